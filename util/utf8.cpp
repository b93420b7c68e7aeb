#include "util/utf8.hpp"

namespace util {

namespace {

struct Scan {
  std::size_t valid;  // length of the well-formed sequence at the front, else 0
  std::size_t bad;    // else the length of its maximal ill-formed subpart (>= 1)
  char32_t cp;
};

// The lead byte fixes the length and the range of the second byte: that
// range is what keeps overlong forms, surrogates and values past U+10FFFF out.
Scan scan_front(std::string_view s) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(0);
  if (b < 0x80) return {1, 0, b};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, 0};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (k >= s.size()) return {0, k, 0};
    const unsigned char c = at(k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {0, k, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {need, 0, cp};
}

}  // namespace

std::optional<Utf8CodePoint> utf8_decode_front(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const Scan r = scan_front(s);
  if (!r.valid) return std::nullopt;
  return Utf8CodePoint{r.cp, r.valid};
}

bool is_utf8(std::string_view s) {
  while (!s.empty()) {
    // Runs of ASCII are the common case.
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const Scan r = scan_front(s);
    if (!r.valid) return false;
    s.remove_prefix(r.valid);
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Scan r = scan_front(s);
    if (r.valid) {
      out.append(s.substr(0, r.valid));
      s.remove_prefix(r.valid);
    } else {
      out.append(UTF8_REPLACEMENT);
      s.remove_prefix(r.bad);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace util
