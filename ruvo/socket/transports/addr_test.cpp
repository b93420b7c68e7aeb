/*
 * Checks equality, hashing, text forms and classification of the transport addresses and paths.
 * Most values are built afresh on each side of a comparison, so the tests exercise comparison by
 * value.
 */
#include "ruvo/socket/transports/addr.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "ruvo/socket/test_util.hpp"

namespace ruvo::socket::transports {
namespace {

using socket::testing::endpoint_id;
using socket::testing::relay;
using socket::testing::sa;

TEST(TransportsAddr, EqualityAndHash) {
  // Two separately parsed URLs show that a relay address compares by content and not by which URL
  // object it came from.
  auto u1 = relay("https://r.invalid/");
  auto u2 = relay("https://r.invalid/");
  EXPECT_EQ(TransportsAddr::relay(u1, endpoint_id(1)), TransportsAddr::relay(u2, endpoint_id(1)));
  EXPECT_NE(TransportsAddr::relay(u1, endpoint_id(1)), TransportsAddr::relay(u1, endpoint_id(2)));
  // Equal keys must hash alike, or an unordered container would miss an entry that is present.
  EXPECT_EQ(std::hash<TransportsAddr>{}(TransportsAddr::relay(u1, endpoint_id(1))),
            std::hash<TransportsAddr>{}(TransportsAddr::relay(u2, endpoint_id(1))));

  // IP: the whole socket address, scope id included.
  auto v6 = boost::asio::ip::make_address_v6("fe80::1");
  // The endpoint takes its own copy of the address, so setting the scope id on `v6` afterwards
  // leaves `a` with scope 0 and gives only `b` scope 3.
  auto a = SocketAddr(v6, 4);
  v6.scope_id(3);
  auto b = SocketAddr(v6, 4);
  EXPECT_NE(TransportsAddr::ip(a), TransportsAddr::ip(b));
  EXPECT_EQ(TransportsAddr::ip(sa("1.2.3.4", 5)), TransportsAddr::ip(sa("1.2.3.4", 5)));
  EXPECT_NE(TransportsAddr::ip(sa("1.2.3.4", 5)), TransportsAddr::ip(sa("1.2.3.4", 6)));
  std::uint8_t d[] = {1};
  // Different kinds are unequal whatever they contain, since the variant index is compared first.
  EXPECT_NE(TransportsAddr::custom(CustomAddr(1, d)), TransportsAddr::ip(sa("1.2.3.4", 5)));
  EXPECT_EQ(TransportsAddr::custom(CustomAddr(1, d)), TransportsAddr::custom(CustomAddr(1, d)));
}

TEST(TransportsAddr, TextForms) {
  auto id = endpoint_id(1);
  std::uint8_t d[] = {0x01, 0xff};
  EXPECT_EQ(TransportsAddr::ip(sa("1.2.3.4", 5)).to_text(), "Ip(1.2.3.4:5)");
  // IPv6 addresses are bracketed to keep the port apart from the colons of the address.
  EXPECT_EQ(TransportsAddr::ip(sa("::1", 5)).to_text(), "Ip([::1]:5)");
  EXPECT_EQ(TransportsAddr::relay(relay("https://r.invalid/"), id).to_text(),
            "Relay(https://r.invalid/, " + id.fmt_short() + ")");
  // The custom id prints in hexadecimal, so 10 becomes `a`, followed by the data bytes as two
  // digits each: 01 and ff.
  EXPECT_EQ(TransportsAddr::custom(CustomAddr(10, d)).to_text(), "Custom(a_01ff)");

  auto local = boost::asio::ip::make_address("10.0.0.2");
  EXPECT_EQ(NetworkPath(NetworkPath::Ip{sa("1.2.3.4", 5), std::nullopt}).to_text(), "Ip(1.2.3.4:5)");
  EXPECT_EQ(NetworkPath(NetworkPath::Ip{sa("1.2.3.4", 5), local}).to_text(), "Ip(10.0.0.2->1.2.3.4:5)");
  EXPECT_EQ(NetworkPath(NetworkPath::Relay{relay("https://r.invalid/"), id}).to_text(),
            "Relay(https://r.invalid/, " + id.fmt_short() + ")");
  EXPECT_EQ(NetworkPath(NetworkPath::Custom{CustomAddr(10, d), std::nullopt}).to_text(), "Custom(a_01ff)");
  // Local and remote share the same data and differ in id, so the expected text proves that the
  // local address comes before the arrow.
  EXPECT_EQ(NetworkPath(NetworkPath::Custom{CustomAddr(10, d), CustomAddr(1, d)}).to_text(),
            "Custom(1_01ff->a_01ff)");
}

TEST(NetworkPath, LocalAddressTellsPathsApart) {
  auto p1 = NetworkPath(NetworkPath::Ip{sa("1.2.3.4", 5), std::nullopt});
  auto p2 = NetworkPath(NetworkPath::Ip{sa("1.2.3.4", 5), boost::asio::ip::make_address("10.0.0.2")});
  auto p3 = NetworkPath(NetworkPath::Ip{sa("1.2.3.4", 5), boost::asio::ip::make_address("10.0.0.3")});
  EXPECT_NE(p1, p2);
  EXPECT_NE(p2, p3);
  EXPECT_EQ(p2, NetworkPath(NetworkPath::Ip{sa("1.2.3.4", 5), boost::asio::ip::make_address("10.0.0.2")}));
}

TEST(TransportType, OfPath) {
  std::uint8_t d[] = {1};
  // `of` takes a `NetworkPath`; the alternatives passed here convert through its implicit
  // constructors.
  EXPECT_EQ(TransportType::of(NetworkPath::Ip{sa("1.2.3.4", 5), std::nullopt}), TransportType::ip_v4());
  EXPECT_EQ(TransportType::of(NetworkPath::Ip{sa("::1", 5), std::nullopt}), TransportType::ip_v6());
  EXPECT_EQ(TransportType::of(NetworkPath::Relay{relay("https://r.invalid/"), endpoint_id(1)}),
            TransportType::relay());
  // The type keeps the id of the remote custom address, so two custom transports with different
  // ids count as different types.
  EXPECT_EQ(TransportType::of(NetworkPath::Custom{CustomAddr(77, d), std::nullopt}), TransportType::custom(77));
  EXPECT_NE(TransportType::custom(1), TransportType::custom(2));
}

}  // namespace
}  // namespace ruvo::socket::transports
