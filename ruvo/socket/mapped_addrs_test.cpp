/*
 * Tests of the two-way maps between destinations and mapped addresses, and of the conversions
 * built on them. Most tests make their own maps, fill them through get_or_insert or
 * network_path_to_quic, then read the addresses back by lookup, classification or
 * network_path_from_quic. The reverse direction works only with the maps that made the address,
 * because its random half carries nothing about the key. Addresses made directly with generate()
 * are well formed but in no map, which is how the unknown cases are produced.
 */
#include "ruvo/socket/mapped_addrs.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "ruvo/socket/test_util.hpp"

namespace ruvo::socket {
namespace {

using testing::endpoint_id;
using testing::relay;
using testing::sa;

// The six prefix bytes and the two kind bytes. The other eight are random, so only this half can
// be compared with constants.
std::array<std::uint8_t, 8> head(const boost::asio::ip::address_v6& a) {
  auto b = a.to_bytes();
  return {b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]};
}

TEST(MappedAddrs, EachKindHasItsPrefixAndPort) {
  MappedAddrs m;
  auto e = m.endpoint_addrs.get_or_insert(endpoint_id(1));
  auto r = m.relay_addrs.get_or_insert({relay("https://r.invalid/"), endpoint_id(1)});
  auto c = m.custom_addrs.get_or_insert(CustomAddr(7, util::ByteView()));
  EXPECT_EQ(head(e.addr()), (std::array<std::uint8_t, 8>{0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b, 0x00, 0x00}));
  EXPECT_EQ(head(r.addr()), (std::array<std::uint8_t, 8>{0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b, 0x00, 0x01}));
  EXPECT_EQ(head(c.addr()), (std::array<std::uint8_t, 8>{0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b, 0x00, 0x03}));
  // The three address types differ, but socket_addr() gives one common type, so a single loop can
  // check them all.
  for (auto s : {e.socket_addr(), r.socket_addr(), c.socket_addr()}) {
    EXPECT_EQ(s.port(), 12345);
    EXPECT_EQ(s.address().to_v6().scope_id(), 0u);
    EXPECT_EQ(ruvo_base::socket_addr_flow_info(s), 0u);
  }
}

TEST(MappedAddrs, GetOrInsertIsStableAndDistinct) {
  MappedAddrs m;
  auto a1 = m.endpoint_addrs.get_or_insert(endpoint_id(1));
  EXPECT_EQ(m.endpoint_addrs.get_or_insert(endpoint_id(1)), a1);
  auto a2 = m.endpoint_addrs.get_or_insert(endpoint_id(2));
  // Distinct by construction: get_or_insert draws again while the new address is already in the
  // reverse map.
  EXPECT_NE(a1, a2);
  EXPECT_EQ(m.endpoint_addrs.lookup(a1), endpoint_id(1));
  EXPECT_EQ(m.endpoint_addrs.lookup(a2), endpoint_id(2));
  // A copy of the handle shares the map.
  auto copy = m.endpoint_addrs;
  EXPECT_EQ(copy.get_or_insert(endpoint_id(1)), a1);

  // Relay keys: equal URL text (distinct objects) shares, another id does not.
  auto u1 = relay("https://r.invalid/");
  auto u2 = relay("https://r.invalid/");
  // Guards the next checks: with one shared object, equal addresses would not show that keys
  // compare by URL text.
  ASSERT_FALSE(u1.same_object(u2));
  auto r1 = m.relay_addrs.get_or_insert({u1, endpoint_id(1)});
  EXPECT_EQ(m.relay_addrs.get_or_insert({u2, endpoint_id(1)}), r1);
  EXPECT_NE(m.relay_addrs.get_or_insert({u1, endpoint_id(2)}), r1);
  auto back = m.relay_addrs.lookup(r1);
  ASSERT_TRUE(back);
  // The map keeps the key of the first insert. The call with u2 found that entry and stored
  // nothing, so the object that comes back is u1's.
  EXPECT_TRUE(back->url.same_object(u1));  // a second reference, not a copy
  EXPECT_EQ(back->endpoint_id, endpoint_id(1));

  // Custom keys compare id and data.
  std::uint8_t d1[] = {1, 2};
  // Differs from d1 in the last byte only, so the data as a whole must take part in the
  // comparison.
  std::uint8_t d2[] = {1, 3};
  auto c1 = m.custom_addrs.get_or_insert(CustomAddr(9, d1));
  EXPECT_EQ(m.custom_addrs.get_or_insert(CustomAddr(9, d1)), c1);
  EXPECT_NE(m.custom_addrs.get_or_insert(CustomAddr(9, d2)), c1);
  EXPECT_NE(m.custom_addrs.get_or_insert(CustomAddr(8, d1)), c1);
}

TEST(MappedAddrs, ConcurrentGetOrInsertOfOneKeyGivesOneAddress) {
  MappedAddrs m;
  constexpr int kThreads = 8;
  // MappedIp has no default constructor, so the slots start with a filler address. It is in no
  // map, so if only some threads stored a result, the comparison below would fail.
  std::vector<EndpointIdMappedAddr> seen(kThreads, EndpointIdMappedAddr::generate());
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      // All threads walk the same keys in the same order, which makes them likely to meet on a key
      // that is still new.
      for (std::uint8_t k = 0; k < 50; ++k) {
        auto a = m.endpoint_addrs.get_or_insert(endpoint_id(k));
        // Each thread writes only its own slot, and the slots are read after the joins, so the
        // vector needs no lock.
        if (k == 42) seen[static_cast<std::size_t>(i)] = a;
      }
    });
  }
  for (auto& t : ts) t.join();
  for (auto& a : seen) EXPECT_EQ(a, seen[0]);
  // 8 threads times 50 keys is 400 calls, yet only the first call for each key adds an entry.
  EXPECT_EQ(m.endpoint_addrs.size(), 50u);
}

TEST(MappedAddrs, LookupOfUnknownWellFormedAddressIsNothing) {
  MappedAddrs m;
  (void)m.endpoint_addrs.get_or_insert(endpoint_id(1));
  EXPECT_FALSE(m.endpoint_addrs.lookup(EndpointIdMappedAddr::generate()));
  EXPECT_FALSE(m.relay_addrs.lookup(RelayMappedAddr::generate()));
  EXPECT_FALSE(m.custom_addrs.lookup(CustomMappedAddr::generate()));
}

TEST(MappedAddrs, NewMappingEmitsTraceEvent) {
  util::diag::ScopedCapture cap;
  MappedAddrs m;
  auto a = m.endpoint_addrs.get_or_insert(endpoint_id(3));
  (void)m.endpoint_addrs.get_or_insert(endpoint_id(3));
  // The second call finds the key and returns before the trace, so two calls leave one event.
  EXPECT_EQ(cap->count(util::diag::Level::Trace, "ruvo::socket::mapped_addrs", "generated new addr"), 1u);
  auto ev = cap->find("generated new addr");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->field("addr"), a.addr().to_string());
  EXPECT_EQ(*ev->field("key"), endpoint_id(3).fmt_short());
}

TEST(MappedAddrs, Classification) {
  MappedAddrs m;
  auto relay_addr = m.relay_addrs.get_or_insert({relay("https://r.invalid/"), endpoint_id(1)});
  // Not recorded in any map: classification goes by the bytes alone, so it must still say Custom.
  auto custom_addr = CustomMappedAddr::generate();
  struct Case {
    SocketAddr addr;
    MappedAddr::Kind kind;
  };
  const Case cases[] = {
      {sa("192.0.2.1", 5), MappedAddr::Kind::Ip},
      {sa("fd15:70a:510b:2::1", 12345), MappedAddr::Kind::Ip},  // no kind 2
      {sa("fd15:70a:510b::1", 7), MappedAddr::Kind::Mixed},     // the port is ignored
      {SocketAddr(relay_addr.addr(), 1), MappedAddr::Kind::Relay},
      {SocketAddr(custom_addr.addr(), 12345), MappedAddr::Kind::Custom},
      {sa("fd15:70a:510c::1", 12345), MappedAddr::Kind::Ip},  // another prefix
      {sa("fc15:70a:510b::1", 12345), MappedAddr::Kind::Ip},
      {sa("2001:db8::1", 12345), MappedAddr::Kind::Ip},
  };
  for (const auto& c : cases) {
    auto got = MappedAddr::from_socket_addr(c.addr);
    EXPECT_EQ(got.kind(), c.kind) << c.addr;
    // Only the Ip kind keeps the full socket address. The mapped kinds keep just the 16 address
    // bytes.
    if (c.kind == MappedAddr::Kind::Ip) {
      EXPECT_TRUE(transports::socket_addr_eq(*got.ip(), c.addr));
    }
  }
  EXPECT_EQ(*MappedAddr::from_socket_addr(SocketAddr(relay_addr.addr(), 1)).relay(), relay_addr);
}

TEST(MappedAddrs, FromIpChecksPrefixAndKind) {
  auto e = EndpointIdMappedAddr::generate();
  IpAddr ip(e.addr());
  EXPECT_TRUE(EndpointIdMappedAddr::from_ip(ip));
  EXPECT_FALSE(RelayMappedAddr::from_ip(ip));
  EXPECT_FALSE(CustomMappedAddr::from_ip(ip));
  // The IPv4 case must be refused before any conversion, since asio's to_v6() throws on an IPv4
  // address.
  EXPECT_FALSE(CustomMappedAddr::from_ip(boost::asio::ip::make_address("10.0.0.1")));
  EXPECT_FALSE(CustomMappedAddr::from_ip(boost::asio::ip::make_address("fd15:70a:510b:2::1")));
}

TEST(MappedAddrs, NetworkPathToQuic) {
  MappedAddrs m;
  auto url = relay("https://r.invalid/");
  NetworkPath rp = NetworkPath::Relay{url, endpoint_id(1)};
  auto t1 = network_path_to_quic(m, rp);
  EXPECT_EQ(t1.remote.port(), 12345);
  EXPECT_FALSE(t1.local_ip);
  // The second conversion finds the recorded mapping. A fresh address each time would make one
  // relay path look like two to QUIC.
  EXPECT_EQ(network_path_to_quic(m, rp), t1);
  EXPECT_EQ(MappedAddr::from_socket_addr(t1.remote).kind(), MappedAddr::Kind::Relay);

  struct Case {
    const char* ip;
    unsigned scope_in;
    unsigned scope_out;
  };
  // Link-local is decided by the top ten bits: febf still begins with 1111111010 like fe80, while
  // fec0 begins with 1111111011.
  const Case cases[] = {
      {"2001:db8::1", 4, 0},  // global: scope dropped
      {"fe80::1", 4, 4},      // link-local keeps it
      {"febf::1", 4, 4},      // still fe80::/10
      {"fec0::1", 4, 0},      // past link-local
      {"ff02::1", 4, 4},      // multicast keeps it
  };
  for (const auto& c : cases) {
    auto v6 = boost::asio::ip::make_address_v6(c.ip);
    v6.scope_id(c.scope_in);
    SocketAddr remote(v6, 9);
    // Asio has no setter for flow info, so it is written into the raw sockaddr, in network byte
    // order. The cast holds because the address was built from IPv6.
    reinterpret_cast<sockaddr_in6*>(remote.data())->sin6_flowinfo = htonl(0x12345);
    auto t = network_path_to_quic(m, NetworkPath::Ip{remote, std::nullopt});
    EXPECT_EQ(t.remote.address().to_v6().scope_id(), c.scope_out) << c.ip;
    EXPECT_EQ(ruvo_base::socket_addr_flow_info(t.remote), 0u) << c.ip;
    EXPECT_EQ(t.remote.port(), 9);
  }
  auto local = boost::asio::ip::make_address("192.0.2.9");
  EXPECT_EQ(network_path_to_quic(m, NetworkPath::Ip{sa("192.0.2.1", 4), local}).local_ip, local);

  std::uint8_t d[] = {5};
  NetworkPath cp = NetworkPath::Custom{CustomAddr(1, d), CustomAddr(2, d)};
  auto tc = network_path_to_quic(m, cp);
  // The conversion already recorded this key, so get_or_insert here acts as a plain read of the
  // mapping.
  EXPECT_EQ(tc.remote, m.custom_addrs.get_or_insert(CustomAddr(1, d)).socket_addr());
  ASSERT_TRUE(tc.local_ip);
  EXPECT_EQ(*tc.local_ip, IpAddr(m.custom_addrs.get_or_insert(CustomAddr(2, d)).addr()));
}

TEST(MappedAddrs, NetworkPathFromQuic) {
  MappedAddrs m;
  auto url = relay("https://r.invalid/");
  std::uint8_t d[] = {5};
  const NetworkPath paths[] = {
      NetworkPath::Ip{sa("192.0.2.1", 4), boost::asio::ip::make_address("192.0.2.9")},
      NetworkPath::Relay{url, endpoint_id(1)},
      NetworkPath::Custom{CustomAddr(1, d), CustomAddr(2, d)},
      NetworkPath::Custom{CustomAddr(1, d), std::nullopt},
  };
  for (const auto& p : paths) {
    // Both directions must use the same maps: the first call records the mappings that the second
    // one looks up.
    auto back = network_path_from_quic(m, network_path_to_quic(m, p));
    ASSERT_TRUE(back) << p;
    EXPECT_EQ(*back, p);
  }
  // A custom path whose local address is IPv4, or IPv6 but not mapped.
  auto remote = m.custom_addrs.get_or_insert(CustomAddr(1, d)).socket_addr();
  // A local address that is no mapped custom one does not cost the path: the remote still resolves
  // and the local side is left empty.
  for (const char* local : {"10.0.0.1", "2001:db8::1"}) {
    auto got = network_path_from_quic(m, FourTuple{remote, boost::asio::ip::make_address(local)});
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->custom());
    EXPECT_FALSE(got->custom()->local);
  }
  // Unknown mapped addresses and the Mixed kind have no path.
  EXPECT_FALSE(network_path_from_quic(m, FourTuple{RelayMappedAddr::generate().socket_addr(), std::nullopt}));
  // This address is in its map and still gives nothing, because it stands for the endpoint as a
  // whole and not for one path.
  EXPECT_FALSE(network_path_from_quic(m, FourTuple{m.endpoint_addrs.get_or_insert(endpoint_id(1)).socket_addr(),
                                                   std::nullopt}));
  // An IPv4-mapped IPv6 remote becomes IPv4.
  auto got = network_path_from_quic(m, FourTuple{sa("::ffff:192.0.2.1", 7), std::nullopt});
  // ip() is null for the other path kinds, so both are checked before the dereference below.
  ASSERT_TRUE(got && got->ip());
  EXPECT_TRUE(transports::socket_addr_eq(got->ip()->remote, sa("192.0.2.1", 7)));
}

TEST(MappedAddrs, LookupTransportAddressFailuresAreLogged) {
  // Capturing starts before the failing lookups, so their events are recorded.
  util::diag::ScopedCapture cap;
  MappedAddrs m;
  // The address is recorded, so this failure comes from its kind. The next two have a usable kind
  // but no entry.
  EXPECT_FALSE(lookup_transport_address(m, m.endpoint_addrs.get_or_insert(endpoint_id(1)).socket_addr()));
  EXPECT_FALSE(lookup_transport_address(m, RelayMappedAddr::generate().socket_addr()));
  EXPECT_FALSE(lookup_transport_address(m, CustomMappedAddr::generate().socket_addr()));
  using L = util::diag::Level;
  // These errors carry the remote_map target, unlike the trace event for new mappings.
  const char* t = "ruvo::socket::remote_map";
  EXPECT_EQ(cap->count(L::Error, t, "Failed to convert addr to transport addr: Mixed mapped addr has no transport address"), 1u);
  EXPECT_EQ(cap->count(L::Error, t, "Failed to convert addr to transport addr: Unknown relay mapped addr"), 1u);
  EXPECT_EQ(cap->count(L::Error, t, "Failed to convert addr to transport addr: Unknown custom mapped addr"), 1u);
}

}  // namespace
}  // namespace ruvo::socket
