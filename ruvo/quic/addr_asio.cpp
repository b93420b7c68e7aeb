/*
 * Copies addresses between the core's plain value and Asio's endpoint as raw bytes in network
 * order; the v6 flag tells how many of the 16 bytes count.
 */
#include "ruvo/quic/addr_asio.hpp"

#include <cstring>

namespace ruvo::quic {

namespace asio = boost::asio;

SocketAddr from_asio(const asio::ip::udp::endpoint& ep) {
  SocketAddr a;
  a.port = ep.port();
  const auto ip = ep.address();
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    // The other 12 bytes stay zero from the initializer, so equal IPv4 addresses also compare
    // equal over the whole array.
    std::memcpy(a.ip.data(), b.data(), 4);
  } else {
    const auto b = ip.to_v6().to_bytes();
    std::memcpy(a.ip.data(), b.data(), 16);
    a.v6 = true;
  }
  return a;
}

SocketAddr from_asio_unmapped(const asio::ip::udp::endpoint& ep) {
  const auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return from_asio({asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), ep.port()});
  return from_asio(ep);
}

asio::ip::udp::endpoint to_asio(const SocketAddr& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.ip.data(), 16);
    return {asio::ip::address_v6(b), a.port};
  }
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), a.ip.data(), 4);
  return {asio::ip::address_v4(b), a.port};
}

}  // namespace ruvo::quic
