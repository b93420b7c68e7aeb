#include "ruvo-base/endpoint_addr.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <unordered_set>

namespace ruvo_base {
namespace {

namespace ip = boost::asio::ip;

SocketAddr sa(std::string_view addr, std::uint16_t port) {
  return SocketAddr(ip::make_address(std::string(addr)), port);
}

SocketAddr v6(std::string_view addr, std::uint16_t port, std::uint32_t flow, unsigned long scope) {
  auto a = ip::make_address_v6(std::string(addr));
  a.scope_id(scope);
  SocketAddr s(a, port);
  reinterpret_cast<sockaddr_in6*>(s.data())->sin6_flowinfo = htonl(flow);
  return s;
}

RelayUrl relay(std::string_view u) { return *RelayUrl::parse(u); }

EndpointId some_id() {
  return *public_key_from_bytes(PublicKey::Bytes32{});  // y = 0 is a point
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

TEST(TransportAddress, SetOrderByCase) {
  EndpointAddress addr(some_id());
  addr.addrs.insert(CustomAddr(1, bytes(2, 7)));
  addr.addrs.insert(sa("10.0.0.1", 1));
  addr.addrs.insert(relay("https://b.example/"));
  addr.addrs.insert(relay("https://a.example/"));
  std::vector<std::string> seen;
  for (const auto& a : addr.addrs) seen.push_back(a.debug());
  EXPECT_EQ(seen, (std::vector<std::string>{"Relay(RelayUrl(\"https://a.example/\"))",
                                            "Relay(RelayUrl(\"https://b.example/\"))",
                                            "Ip(10.0.0.1:1)", "Custom(1_0707)"}));
  EXPECT_EQ(addr.first_relay_url()->as_str(), "https://a.example/");
  EXPECT_EQ(addr.relay_urls().size(), 2u);
  EXPECT_EQ(addr.ip_addrs(), std::vector<SocketAddr>{sa("10.0.0.1", 1)});
}

TEST(TransportAddress, IpOrder) {
  // Each row sorts strictly before the next.
  const SocketAddr chain[] = {
      sa("10.0.0.2", 1),
      sa("10.0.0.10", 0),  // the address decides before the port
      sa("10.0.0.10", 5),
      sa("255.255.255.255", 65535),
      sa("::", 0),  // every IPv4 before every IPv6
      v6("::1", 1, 9, 9),
      v6("::2", 0, 0, 0),
      v6("::2", 1, 0, 0),  // then port
      v6("::2", 1, 1, 0),  // then flow info
      v6("::2", 1, 1, 3),  // then scope id
      v6("ff00::", 0, 0, 0),
  };
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    TransportAddress a(chain[i]), b(chain[i + 1]);
    EXPECT_LT(a, b) << a << " < " << b;
    EXPECT_GT(b, a) << a << " < " << b;
    EXPECT_NE(a, b);
  }
  EXPECT_EQ(TransportAddress(v6("::2", 1, 1, 3)), TransportAddress(v6("::2", 1, 1, 3)));
  EXPECT_EQ(socket_addr_flow_info(v6("::2", 1, 77, 3)), 77u);
}

TEST(CustomAddr, StorageAndOrder) {
  CustomAddrData thirty(bytes(30, 0xff)), thirty_one(bytes(31, 0x00));
  EXPECT_TRUE(thirty.is_inline());
  EXPECT_FALSE(thirty_one.is_inline());
  EXPECT_TRUE(CustomAddrData().is_inline());

  // Each row sorts strictly before the next.
  const CustomAddr chain[] = {
      CustomAddr(0, bytes(31, 0xff)),  // id first
      CustomAddr(1, {}),
      CustomAddr(1, bytes(1, 0x02)),
      CustomAddr(1, std::vector<std::uint8_t>{0x01, 0x01}),  // shorter inline data first
      CustomAddr(1, bytes(30, 0xff)),
      CustomAddr(1, bytes(31, 0x00)),  // inline before heap whatever the bytes
      CustomAddr(1, bytes(32, 0x00)),  // heap: a proper prefix first
      CustomAddr(1, bytes(31, 0x01)),  // heap: then bytewise
  };
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(chain[i], chain[i + 1]) << i;
    EXPECT_LT(TransportAddress(chain[i]), TransportAddress(chain[i + 1])) << i;
  }
  EXPECT_EQ(CustomAddr(3, bytes(40, 1)), CustomAddr(3, bytes(40, 1)));
  EXPECT_EQ(std::hash<CustomAddr>{}(CustomAddr(3, bytes(40, 1))),
            std::hash<CustomAddr>{}(CustomAddr(3, bytes(40, 1))));

  CustomAddrData small(std::vector<std::uint8_t>{0x01, 0xff});
  EXPECT_EQ(small.debug(), "[01ff]");
  EXPECT_EQ(small.debug(true), "Inline[01ff]");
  std::string ab31;
  for (int i = 0; i < 31; ++i) ab31 += "ab";
  EXPECT_EQ(CustomAddrData(bytes(31, 0xab)).debug(true), "Heap[" + ab31 + "]");
  EXPECT_EQ(CustomAddrData(bytes(31, 0xab)).debug(), "[" + ab31 + "]");
}

TEST(CustomAddr, Text) {
  EXPECT_EQ(custom_addr_to_text(CustomAddr(10, std::vector<std::uint8_t>{0x01, 0xff})), "a_01ff");
  EXPECT_EQ(custom_addr_to_text(CustomAddr(0, {})), "0_");
  EXPECT_EQ(custom_addr_to_text(CustomAddr(~0ull, bytes(1, 0))), "ffffffffffffffff_00");
  EXPECT_EQ(fmt::format("{}", CustomAddr(0x1f, bytes(1, 0xa0))), "1f_a0");

  struct Case {
    std::string_view text;
    std::optional<CustomAddr> value;
    CustomAddrParseError err = CustomAddrParseError::NoSeparator;
  } cases[] = {
      {"a_01ff", CustomAddr(10, std::vector<std::uint8_t>{0x01, 0xff})},
      {"A_01ff", CustomAddr(10, std::vector<std::uint8_t>{0x01, 0xff})},
      {"+a_01ff", CustomAddr(10, std::vector<std::uint8_t>{0x01, 0xff})},
      {"a_", CustomAddr(10, {})},
      {"0_", CustomAddr(0, {})},
      {"00000000000000000000ff_", CustomAddr(255, {})},  // leading zeros are fine
      {"ffffffffffffffff_", CustomAddr(~0ull, {})},
      {"a_01FF", {}, CustomAddrParseError::BadData},
      {"a_1ff", {}, CustomAddrParseError::BadData},
      {"a_b_c", {}, CustomAddrParseError::BadData},  // split at the first "_"
      {"a01ff", {}, CustomAddrParseError::NoSeparator},
      {"", {}, CustomAddrParseError::NoSeparator},
      {"_01", {}, CustomAddrParseError::BadId},
      {"+_01", {}, CustomAddrParseError::BadId},
      {"-_01", {}, CustomAddrParseError::BadId},
      {"-1_01", {}, CustomAddrParseError::BadId},
      {"++1_01", {}, CustomAddrParseError::BadId},
      {"0x1_01", {}, CustomAddrParseError::BadId},
      {"10000000000000000_", {}, CustomAddrParseError::BadId},  // 2^64
  };
  for (const auto& c : cases) {
    auto r = custom_addr_from_text(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.err) << c.text;
    }
  }
  // 31 bytes and more round-trip through the heap form.
  CustomAddr big(7, bytes(40, 0x5a));
  auto back = custom_addr_from_text(custom_addr_to_text(big));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
  EXPECT_FALSE(back->data.is_inline());
}

TEST(EndpointAddress, BuildersInsertOnce) {
  auto addr = EndpointAddress(some_id())
                  .with_relay_url(relay("https://r.example"))
                  .with_relay_url(relay("https://r.example/"))
                  .with_ip_addr(sa("192.0.2.1", 443))
                  .with_ip_addr(sa("192.0.2.1", 443));
  EXPECT_EQ(addr.addrs.size(), 2u);
  EXPECT_FALSE(addr.is_id_only());
  EXPECT_TRUE(EndpointAddress(some_id()).is_id_only());
  EXPECT_FALSE(EndpointAddress(some_id()).first_relay_url());
  EXPECT_FALSE(EndpointAddress(some_id()).with_ip_addr(sa("::1", 1)).first_relay_url());
}

TEST(TransportAddress, HashAndText) {
  std::unordered_set<TransportAddress> set;
  set.insert(relay("https://r.example/"));
  set.insert(relay("HTTPS://r.example"));  // another object, equal text
  set.insert(sa("192.0.2.1", 1));
  set.insert(sa("192.0.2.1", 1));
  set.insert(CustomAddr(1, bytes(3, 1)));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(TransportAddress(sa("::1", 7)).to_text(), "[::1]:7");
  EXPECT_EQ(fmt::format("{}", TransportAddress(sa("192.0.2.1", 1))), "192.0.2.1:1");
  EXPECT_EQ(TransportAddress(relay("https://u:p@r.example/")).to_text(), "https://***:***@r.example/");
  EXPECT_EQ(TransportAddress(CustomAddr(10, bytes(1, 1))).to_text(), "a_01");
}

}  // namespace
}  // namespace ruvo_base
