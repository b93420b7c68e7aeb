/*
 * Prints a socket address as text, with brackets around an IPv6 address so its colons stay apart
 * from the port's.
 */
#include "ruvo/quic/addr.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace ruvo::quic {

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, port);
  }
  inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  return fmt::format("{}:{}", buf, port);
}

}  // namespace ruvo::quic
