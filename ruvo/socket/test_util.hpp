/*
 * Builds endpoint ids, relay URLs and socket addresses from short literals, so that separate calls
 * with equal arguments give equal values.
 */
#pragma once
// Small helpers shared by the socket's tests.

#include <array>
#include <cstdint>
#include <string_view>

#include "ruvo-base/key.hpp"
#include "ruvo-base/relay_url.hpp"
#include "ruvo/socket/transports/addr.hpp"

namespace ruvo::socket::testing {

// Only the first of the 32 seed bytes varies, which gives 256 reproducible ids.
inline ruvo_base::EndpointId endpoint_id(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  return ruvo_base::SecretKey::from_seed(seed).public_key();
}

inline ruvo_base::RelayUrl relay(std::string_view text) { return *ruvo_base::RelayUrl::parse(text); }

inline transports::SocketAddr sa(std::string_view ip, std::uint16_t port) {
  return transports::SocketAddr(boost::asio::ip::make_address(ip), port);
}

}  // namespace ruvo::socket::testing
