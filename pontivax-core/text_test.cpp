/*
 * Checks trimming with one-byte, two-byte and three-byte white space, inner spaces kept, and a
 * string of nothing but spaces.
 */
#include "pontivax-core/text.hpp"

#include <gtest/gtest.h>

namespace pontivax_core::text {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t\nabc\r\n"), "abc");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80" "a b" "\xC2\xA0"), "a b");  // U+3000, U+00A0
  EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace pontivax_core::text
