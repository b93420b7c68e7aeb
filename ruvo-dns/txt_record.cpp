#include "ruvo-dns/txt_record.hpp"

namespace ruvo_dns {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// How many bytes starting at `i` form a valid character (0 when none do),
// and how many form the longest prefix of one (at least 1) otherwise.
std::pair<std::size_t, std::size_t> scan(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, 0};
  std::size_t need;
  int lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {0, 1};
  }
  int c1 = at(1);
  if (c1 < lo || c1 > hi) return {0, 1};
  for (std::size_t k = 2; k < need; ++k) {
    int c = at(k);
    if (c < 0 || !cont(static_cast<unsigned char>(c))) return {0, k};
  }
  return {need, 0};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto [ok, bad] = scan(bytes, i);
    if (ok) {
      out.append(bytes.substr(i, ok));
      i += ok;
    } else {
      out.append(REPLACEMENT);
      i += bad;
    }
  }
  return out;
}

std::string TxtRecordData::to_text() const {
  std::string out;
  for (const auto& s : strings) out += utf8_lossy(s);
  return out;
}

}  // namespace ruvo_dns
