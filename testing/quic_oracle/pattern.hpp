#pragma once
// The traffic pattern: byte i of the stream with sequence number s (its id
// shifted right by two, so 0, 1, 2, ... for the client's bidirectional
// streams in the order they are opened) is (i*31 + s) mod 251.  Because
// the pattern repeats every 251 bytes, one table holds every stream's bytes
// for any offset, so a sender never copies and a checker never recomputes.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quic_oracle {

inline std::uint8_t pattern_byte(std::uint64_t stream, std::uint64_t offset) {
  return static_cast<std::uint8_t>(((offset % 251) * 31 + stream % 251) % 251);
}

class Pattern {
 public:
  // The most a single view from `at` covers.
  static constexpr std::size_t kSpan = 64 * 1024;

  static const Pattern& get();

  // Up to kSpan pattern bytes of `stream` from `offset`; the memory lives
  // for the whole program (senders may hand it to a stack until acked).
  std::span<const std::uint8_t> at(std::uint64_t stream, std::uint64_t offset, std::size_t len) const;

  // Whether `data` is the pattern of `stream` at `offset`.
  bool matches(std::uint64_t stream, std::uint64_t offset, std::span<const std::uint8_t> data) const;

 private:
  Pattern();
  std::uint8_t table_[251 + kSpan];
  std::uint8_t shift_[251];  // shift_[s]: t with t*31 = s (mod 251)
};

}  // namespace quic_oracle
