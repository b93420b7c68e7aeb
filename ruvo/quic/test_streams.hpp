#pragma once
// Tests' stream data: a pseudo-random pattern named by a number, a writer
// that feeds it to a stream as flow control allows, and one frame encoded
// (for a peer that sends what it should not).

#include <algorithm>
#include <cstdint>

#include "ruvo/quic/connection.hpp"

namespace ruvo::quic::test {

inline Buffer pattern(std::uint64_t seed, std::size_t n) {
  Buffer b(n);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = static_cast<std::uint8_t>(x);
  }
  return b;
}

// Writes `data` to stream `id` as flow control allows, finishing at the end.
struct StreamWriter {
  StreamId id;
  Buffer data;
  std::size_t at = 0;
  bool finished = false;
  void pump(Connection& c) {
    while (at < data.size()) {
      auto n = c.write(id, ByteView(data).subspan(at, std::min<std::size_t>(data.size() - at, 65536)));
      if (!n || *n == 0) return;
      at += *n;
    }
    if (!finished) finished = c.finish(id).has_value();
  }
};

inline Buffer encoded_frame(const Frame& f) {
  Buffer b;
  Writer w(b);
  encode_frame(w, f);
  return b;
}

}  // namespace ruvo::quic::test
