#include "pontivax-core/text.hpp"

#include <gtest/gtest.h>

namespace pontivax_core::text {
namespace {

TEST(Text, Utf8WellFormedness) {
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {
      {"", true},          {"abc", true},        {"\xC3\xA9", true},      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},     {"\xC0\xAF", false},  {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
      {"\xFF", false},     {"a\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.s), c.ok) << c.s;
}

TEST(Text, LossyReplacesEachBadRun) {
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t\nabc\r\n"), "abc");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80" "a b" "\xC2\xA0"), "a b");  // U+3000, U+00A0
  EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace pontivax_core::text
