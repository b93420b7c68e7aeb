#pragma once
// UTF-8 helpers for names and key files: decoding one code point at a time,
// the Unicode White_Space property, lossy conversion of byte names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pontivax_core::text {

struct CodePoint {
  char32_t cp;
  std::size_t len;  // bytes of its UTF-8 sequence
};

// The code point at the front of `s`; nothing when `s` is empty or does not
// begin with a well-formed sequence (overlong forms, surrogates and values
// above U+10FFFF are not well formed).
std::optional<CodePoint> decode_front(std::string_view s);

bool is_utf8(std::string_view s);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Unicode's White_Space property.
bool is_white_space(char32_t cp);

// `s` without White_Space at either end (`s` must be UTF-8).
std::string_view trim_white_space(std::string_view s);

void append_utf8(std::string& out, char32_t cp);

}  // namespace pontivax_core::text
