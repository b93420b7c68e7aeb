#pragma once
// UTF-8 for every component: reading one code point at a time, the validity
// check, lossy conversion of bytes to text and appending a code point.
//
// Well formed means what Unicode allows: no overlong forms, no surrogates
// (U+D800 to U+DFFF), nothing above U+10FFFF, no truncated sequence.  Lossy
// conversion replaces each maximal ill-formed subpart by U+FFFD, Unicode's
// recommended practice: a truncated sequence becomes one U+FFFD, and every
// other byte that cannot begin or continue a character becomes one each.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace util {

inline constexpr std::string_view UTF8_REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8CodePoint {
  char32_t cp;
  std::size_t len;  // bytes of its UTF-8 sequence (1 to 4)
};

// The code point at the front of `s`; nothing when `s` is empty or does not
// begin with a well-formed sequence.
std::optional<Utf8CodePoint> utf8_decode_front(std::string_view s);

bool is_utf8(std::string_view s);

// `s` with each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Appends the encoding of `cp` (a scalar value: not a surrogate, at most
// U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace util
