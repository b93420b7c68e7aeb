#pragma once
// QUIC's plain socket addresses to and from Asio's UDP endpoints, the form
// every socket of the program uses.  Kept apart from addr.hpp so that the
// sans-I/O core does not pull in Asio.

#include <boost/asio/ip/udp.hpp>

#include "ruvo/quic/addr.hpp"

namespace ruvo::quic {

// Family as it is: an IPv4-mapped IPv6 address stays IPv6.
SocketAddr from_asio(const boost::asio::ip::udp::endpoint& ep);
// An IPv4-mapped IPv6 address becomes the IPv4 address it carries.
SocketAddr from_asio_unmapped(const boost::asio::ip::udp::endpoint& ep);
// IPv6 with flow info and scope id 0 (QUIC's address has neither).
boost::asio::ip::udp::endpoint to_asio(const SocketAddr& a);

}  // namespace ruvo::quic
