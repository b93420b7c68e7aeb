#pragma once
// Reads a structured fuzz input front to back: numbers of a few bytes and
// byte runs.  Past the end every number is 0 and every run empty, so a
// harness never needs to check for the end in the middle of an operation.

#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

  bool empty() const { return n_ == 0; }
  std::size_t remaining() const { return n_; }

  // The next `bytes` bytes (at most 8) as a big-endian number.
  std::uint64_t take(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes && n_ > 0; ++i, ++p_, --n_) v = (v << 8) | *p_;
    return v;
  }
  std::uint8_t byte() { return static_cast<std::uint8_t>(take(1)); }
  bool flag() { return (take(1) & 1) != 0; }

  // Up to `len` bytes (fewer at the end).
  std::span<const std::uint8_t> bytes(std::size_t len) {
    if (len > n_) len = n_;
    std::span<const std::uint8_t> out(p_, len);
    p_ += len;
    n_ -= len;
    return out;
  }
  // Whatever is left.
  std::span<const std::uint8_t> rest() { return bytes(n_); }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

}  // namespace fuzz
