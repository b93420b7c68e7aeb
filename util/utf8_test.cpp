#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace util {
namespace {

const std::string R(UTF8_REPLACEMENT);  // U+FFFD

TEST(Utf8, WellFormedness) {
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {
      {"", true},
      {"abc", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC2\x80", true},              // U+0080, the first two-byte value
      {"\xE0\xA0\x80", true},          // U+0800
      {"\xED\x9F\xBF", true},          // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},          // U+E000, just above them
      {"\xF0\x90\x80\x80", true},      // U+10000
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is a character
      {"\xC3", false},                 // truncated
      {"\xE6\x97", false},
      {"\xF0\x9F\x98", false},
      {"\xC0\xAF", false},             // overlong
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xED\xA0\x80", false},         // surrogates, alone or paired
      {"\xED\xBF\xBF", false},
      {"\xED\xA0\xBD\xED\xB8\x80", false},
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"a\x80", false},                // lone continuation byte
      {"\xC3\xA9\xC3", false},         // good, then cut at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_utf8(c.s), c.ok) << c.s;
    // Lossy conversion changes exactly the ill-formed texts.
    EXPECT_EQ(utf8_lossy(c.s) == c.s, c.ok) << c.s;
  }
}

TEST(Utf8, DecodeFrontAndAppendRoundTrip) {
  EXPECT_FALSE(utf8_decode_front(""));
  for (char32_t cp : {U'\0', U'A', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xD7FF', U'\xE000', U'\xFFFD',
                      U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    std::string s;
    append_utf8(s, cp);
    auto f = utf8_decode_front(s + "rest");
    ASSERT_TRUE(f) << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(f->cp, cp);
    EXPECT_EQ(f->len, s.size());
    EXPECT_TRUE(is_utf8(s));
  }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpartOnce) {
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
      {"\xF0\x9F\x98" "\xC3\xA9", R + "\xC3\xA9"},  // the next character survives
      {"\xC0\x80", R + R},            // overlong lead byte is invalid on its own
      {"\xE0\x80\x80", R + R + R},    // overlong three-byte form: second byte out of range
      {"\xED\xA0\x80", R + R + R},    // surrogate: the second byte is out of range
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80\x80", R + R},
      {"\xE2\x82\xAC\x80", "\xE2\x82\xAC" + R},
  };
  for (const auto& c : cases) {
    auto out = utf8_lossy(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_TRUE(is_utf8(out));
  }
}

}  // namespace
}  // namespace util
