/*
 * Trims by whole UTF-8 sequences, first from the front and then from the back, and stops at the
 * first sequence that does not decode or is not white space.
 */
#include "pontivax-core/text.hpp"

#include "util/utf8.hpp"

namespace pontivax_core::text {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    auto c = util::utf8_decode_front(s);
    if (!c || !is_white_space(c->cp)) break;
    s.remove_prefix(c->len);
  }
  // From the back: find the start of the last sequence.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto c = util::utf8_decode_front(s.substr(start));
    // The sequence must reach exactly to the end: a stray continuation byte after a complete
    // character gives a shorter length and ends the trimming.
    if (!c || c->len != s.size() - start || !is_white_space(c->cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace pontivax_core::text
