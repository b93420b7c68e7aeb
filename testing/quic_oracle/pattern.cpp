#include "testing/quic_oracle/pattern.hpp"

#include <algorithm>
#include <cstring>

namespace quic_oracle {

Pattern::Pattern() {
  for (std::size_t j = 0; j < sizeof table_; ++j) table_[j] = static_cast<std::uint8_t>((j * 31) % 251);
  // 251 is prime, so 31 has an inverse and every s has its shift.
  for (unsigned t = 0; t < 251; ++t) shift_[(t * 31) % 251] = static_cast<std::uint8_t>(t);
}

const Pattern& Pattern::get() {
  static const Pattern p;
  return p;
}

std::span<const std::uint8_t> Pattern::at(std::uint64_t stream, std::uint64_t offset, std::size_t len) const {
  // (i*31 + s) = (i + t)*31 (mod 251) with t*31 = s.
  std::size_t start = static_cast<std::size_t>((offset % 251 + shift_[stream % 251]) % 251);
  return {table_ + start, std::min(len, kSpan)};
}

bool Pattern::matches(std::uint64_t stream, std::uint64_t offset, std::span<const std::uint8_t> data) const {
  while (!data.empty()) {
    auto want = at(stream, offset, data.size());
    if (std::memcmp(want.data(), data.data(), want.size()) != 0) return false;
    offset += want.size();
    data = data.subspan(want.size());
  }
  return true;
}

}  // namespace quic_oracle
