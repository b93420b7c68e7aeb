/*
 * Runs IPv4, IPv6 and IPv4-mapped addresses through both conversions into the core's form and back
 * to Asio, checking the family chosen, the port and the endpoint that results.
 */
#include "ruvo/quic/addr_asio.hpp"

#include <gtest/gtest.h>

namespace ruvo::quic {
namespace {

namespace asio = boost::asio;

// make_address throws on text that is no address, so a mistyped table entry fails the test.
asio::ip::udp::endpoint ep(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(AddrAsio, ConversionsTable) {
  struct Case {
    const char* in;
    bool exact_v6;     // from_asio keeps the family
    bool unmapped_v6;  // from_asio_unmapped
    const char* back;  // to_asio(from_asio_unmapped(in))
  };
  const Case cases[] = {
      {"192.0.2.7", false, false, "192.0.2.7"},
      {"2001:db8::7", true, true, "2001:db8::7"},
      {"::ffff:192.0.2.7", true, false, "192.0.2.7"},
      {"::", true, true, "::"},
      {"0.0.0.0", false, false, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    const auto in = ep(c.in, 4242);
    const SocketAddr exact = from_asio(in), unmapped = from_asio_unmapped(in);
    EXPECT_EQ(exact.v6, c.exact_v6) << c.in;
    EXPECT_EQ(unmapped.v6, c.unmapped_v6) << c.in;
    EXPECT_EQ(exact.port, 4242) << c.in;
    EXPECT_EQ(to_asio(exact), in) << c.in;  // exact round trip
    // Only the mapped row comes back different from its input, as a plain IPv4 endpoint.
    EXPECT_EQ(to_asio(unmapped), ep(c.back, 4242)) << c.in;
  }
  EXPECT_EQ(from_asio(ep("192.0.2.7", 1)), SocketAddr::v4(192, 0, 2, 7, 1));
  // QUIC's address has no scope id: it is dropped.
  asio::ip::address_v6 scoped = asio::ip::make_address_v6("fe80::1");
  scoped.scope_id(3);
  // Asio compares scope ids as well as bytes, so this would fail if the 3 came through.
  EXPECT_EQ(to_asio(from_asio({scoped, 9})), ep("fe80::1", 9));
}

}  // namespace
}  // namespace ruvo::quic
