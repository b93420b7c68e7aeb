#include "ruvo-dns/txt_record.hpp"

#include <gtest/gtest.h>

namespace ruvo_dns {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPrefixOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                // cut three-byte character: one replacement
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98", R},
      {"\xC0\x80", R + R},            // overlong lead byte is invalid on its own
      {"\xED\xA0\x80", R + R + R},    // surrogate: the second byte is out of range
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80\x80", R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(TxtRecordData, DecodesEachStringOnItsOwn) {
  EXPECT_EQ((TxtRecordData{{"relay=", "https://a/"}}).to_text(), "relay=https://a/");
  // A character split across two strings is not joined back together.
  EXPECT_EQ((TxtRecordData{{"x\xE2\x82", "\xAC"}}).to_text(), "x" + R + R);
  EXPECT_EQ(TxtRecordData{}.to_text(), "");
}

}  // namespace
}  // namespace ruvo_dns
