#pragma once
// Socket addresses as the sans-I/O core sees them: plain values, no sockets.

#include <array>
#include <cstdint>
#include <string>

namespace ruvo::quic {

struct SocketAddr {
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  std::uint16_t port = 0;
  bool v6 = false;

  static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                       std::uint16_t port) {
    SocketAddr s;
    s.ip[0] = a;
    s.ip[1] = b;
    s.ip[2] = c;
    s.ip[3] = d;
    s.port = port;
    return s;
  }
  std::string to_string() const;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

// A path's addresses: the peer's and, when known, our own.
struct FourTuple {
  SocketAddr remote;
  SocketAddr local;
  friend bool operator==(const FourTuple&, const FourTuple&) = default;
};

}  // namespace ruvo::quic
