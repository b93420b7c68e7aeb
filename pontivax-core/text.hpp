#pragma once
// Text helpers for names and key files beyond util/utf8.hpp: the Unicode
// White_Space property and trimming it.

#include <string_view>

#include "util/utf8.hpp"

namespace pontivax_core::text {

// Unicode's White_Space property.
bool is_white_space(char32_t cp);

// `s` without White_Space at either end (`s` must be UTF-8).
std::string_view trim_white_space(std::string_view s);

}  // namespace pontivax_core::text
