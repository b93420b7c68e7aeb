/*
 * Exercises the IP transports against real loopback sockets: choosing configs, binding them in
 * prefix order, canonicalising addresses, receiving and rebinding. Several tests run tables of
 * named cases; those that open sockets share one pattern, a one-thread runtime whose executor is
 * passed to bind, then checks on the transports that come back. Where a later check would
 * dereference a result, an ASSERT ends the test first. Log output is read through a scoped
 * capture, which has to be in place before the call that logs.
 */
#include "ruvo/socket/transports/ip.hpp"

#include <gtest/gtest.h>

#include "ruvo/socket/test_util.hpp"
#include "util/diag.hpp"

namespace ruvo::socket::transports {
namespace {

namespace asio = boost::asio;
namespace rt = util::rt;
using socket::testing::sa;

// Port 0 lets the system choose a free port, so a test reads the real one back from the bound
// transport.
IpConfig v4(const char* ip, std::uint8_t prefix, bool required, bool is_default, std::uint16_t port = 0) {
  return IpConfig::V4{asio::ip::make_address_v4(ip), prefix, port, required, is_default};
}
IpConfig v6(const char* ip, std::uint8_t prefix, bool required, bool is_default) {
  return IpConfig::V6{asio::ip::make_address_v6(ip), prefix, 0, 0, required, is_default};
}
// The tests append these after the built-in list, with the flag set to true, as configs added by
// the user.
TransportConfig user(IpConfig c) { return TransportConfig{TransportConfig::Ip{std::move(c), true}}; }

// A user config marked as default pushes out the built-in entry of its own family, and a
// non-default one is added beside it. List order is otherwise kept: adding d4 to {b4, b6} removes
// b4 and leaves {b6, d4}.
TEST(IpTransport, SelectsUserDefaultsOverBuiltInEntries) {
  const auto builtin = TransportConfig::default_list();
  // The built-in list is expected to hold IPv4 at index 0 and IPv6 at index 1; std::get throws if
  // an entry holds another alternative.
  const IpConfig b4 = std::get<TransportConfig::Ip>(builtin[0].entry).config;
  const IpConfig b6 = std::get<TransportConfig::Ip>(builtin[1].entry).config;
  EXPECT_EQ(b4.bind_addr(), sa("0.0.0.0", 0));
  EXPECT_TRUE(b4.is_required());
  EXPECT_EQ(b6.bind_addr(), sa("::", 0));
  EXPECT_FALSE(b6.is_required());

  const IpConfig d4 = v4("127.0.0.1", 0, true, true), n4 = v4("127.0.0.2", 0, true, false);
  const IpConfig d6 = v6("::1", 0, true, true);
  struct Case {
    const char* name;
    std::vector<TransportConfig> extra;
    std::vector<IpConfig> want;
  };
  const Case cases[] = {
      {"built-in only", {}, {b4, b6}},
      {"user IPv4 default replaces the built-in IPv4", {user(d4)}, {b6, d4}},
      {"user IPv4 non-default adds to it", {user(n4)}, {b4, b6, n4}},
      {"user IPv6 default replaces the built-in IPv6", {user(d6)}, {b4, d6}},
      {"both", {user(d4), user(n4), user(d6)}, {d4, n4, d6}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so entries added for one do not carry over to the next.
    auto list = builtin;
    list.insert(list.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(select_ip_configs(list), c.want) << c.name;
  }
}

// Sockets come out from the longest prefix to the shortest, and the default index counts in that
// sorted order, not in the config list. In the second case the prefixes 24, 16, 24, 0 give
// positions 0, 2, 1, 3; the default is config 2, so it is found at index 1.
TEST(IpTransport, BindOrdersByPrefixAndFindsTheDefault) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  auto metrics = std::make_shared<SocketMetrics>();
  struct Case {
    const char* name;
    std::vector<IpConfig> configs;
    std::vector<std::size_t> want_order;  // positions in `configs`
    std::optional<std::size_t> want_default;
  };
  const Case cases[] = {
      {"/16 /24 /0", {v4("127.0.0.1", 16, true, false), v4("127.0.0.1", 24, true, false),
                      v4("127.0.0.1", 0, true, false)},
       {1, 0, 2}, std::nullopt},
      {"equal prefixes keep list order, default counted after sorting",
       {v4("127.0.0.1", 24, true, false), v4("127.0.0.1", 16, true, false), v4("127.0.0.2", 24, true, true),
        v4("127.0.0.1", 0, true, false)},
       {0, 2, 1, 3}, 1},
      {"no default", {v4("127.0.0.1", 0, true, false)}, {0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = IpTransports::bind(runtime.executor(), c.configs, metrics);
    ASSERT_TRUE(t) << c.name << ": " << t.error().display();
    // The sizes must agree before the loop indexes v4 by the expected order.
    ASSERT_EQ(t->v4.size(), c.want_order.size()) << c.name;
    for (std::size_t i = 0; i < c.want_order.size(); ++i) {
      EXPECT_EQ(t->v4[i].config(), c.configs[c.want_order[i]]) << c.name << " at " << i;
      // The configs ask for port 0, so a nonzero port shows that the address was read back after
      // the bind.
      EXPECT_NE(t->v4[i].local_addr().get().port(), 0) << c.name;
    }
    EXPECT_EQ(t->default_v4_index, c.want_default) << c.name;
    EXPECT_TRUE(t->v6.empty());
    EXPECT_FALSE(t->default_v6_index);
    EXPECT_EQ(t->v4[0].to_text(), "IpTransport(v4)");
    // The senders mirror the transports.
    IpTransportsSender s(*t);
    // The default index is shared by both lists, so an index must mean the same socket in each.
    ASSERT_EQ(s.v4.size(), t->v4.size());
    EXPECT_EQ(s.default_v4_index, t->default_v4_index);
    for (std::size_t i = 0; i < s.v4.size(); ++i) EXPECT_EQ(s.v4[i].sender, t->v4[i].socket());
  }
}

TEST(IpTransport, BindFailures) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  auto metrics = std::make_shared<SocketMetrics>();
  {
    // Not required: skipped with an info event.
    util::diag::ScopedCapture cap;
    // The IPv6 address is from the range reserved for documentation, so the host is not expected
    // to own it and its bind fails. The IPv4 socket must survive that.
    std::vector<IpConfig> cs{v4("127.0.0.1", 0, true, false), v6("2001:db8::77", 0, false, false)};
    auto t = IpTransports::bind(runtime.executor(), cs, metrics);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->v4.size(), 1u);
    EXPECT_TRUE(t->v6.empty());
    auto ev = cap->find("ignoring non required bind failure: ");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->level, util::diag::Level::Info);
    EXPECT_TRUE(cap->find("failed to bind: "));
  }
  {
    // Required: the bind fails with that error.
    std::vector<IpConfig> cs{v4("127.0.0.1", 0, true, false), v4("192.0.2.77", 0, true, false)};
    auto t = IpTransports::bind(runtime.executor(), cs, metrics);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), util::IoKind::AddrNotAvailable);
  }
  // Two defaults in one family are refused even though both addresses can be bound.
  for (bool family_v4 : {true, false}) {
    std::vector<IpConfig> cs;
    if (family_v4) {
      cs = {v4("127.0.0.1", 0, true, true), v4("127.0.0.2", 0, true, true)};
    } else {
      // Both ask for port 0, so the same address can be bound twice and the failure comes from the
      // second default.
      cs = {v6("::1", 0, true, true), v6("::1", 0, true, true)};
    }
    auto t = IpTransports::bind(runtime.executor(), cs, metrics);
    // Without IPv6 loopback the bind itself fails, with a kind other than Other. IPv4 runs first,
    // so its half is already checked when the test is skipped.
    if (!family_v4 && !t && t.error().kind() != util::IoKind::Other) GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), util::IoKind::Other);
    EXPECT_EQ(t.error().display(), family_v4 ? "can only have a single IPv4 default transport"
                                             : "can only have a single IPv6 default transport");
  }
}

// An IPv4-mapped address turns into plain IPv4 and a scope id is dropped, while the port is kept;
// addresses already in canonical form pass through unchanged.
TEST(IpTransport, CanonicalAddresses) {
  auto scoped = asio::ip::make_address_v6("fe80::1");
  scoped.scope_id(5);
  struct Case {
    SocketAddr in, want;
  };
  const Case cases[] = {
      {sa("::ffff:10.0.0.1", 53), sa("10.0.0.1", 53)},
      {SocketAddr(scoped, 4000), sa("fe80::1", 4000)},
      {sa("192.0.2.7", 4000), sa("192.0.2.7", 4000)},
      {sa("2001:db8::1", 9), sa("2001:db8::1", 9)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_canonical_addr(c.in), TransportsAddr::ip(c.want)) << c.in;
  }
  SocketAddr flow = sa("2001:db8::1", 9);
  // The flow info is set in the raw sockaddr, in network byte order, and read back on its own to
  // show that it is cleared.
  reinterpret_cast<sockaddr_in6*>(flow.data())->sin6_flowinfo = htonl(7);
  EXPECT_EQ(ruvo_base::socket_addr_flow_info(*to_canonical_addr(flow).ip_addr()), 0u);
}

TEST(IpTransport, ReceiveRewritesSourcesInPlace) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  auto metrics = std::make_shared<SocketMetrics>();
  std::vector<IpConfig> cs{v4("127.0.0.1", 0, true, false)};
  auto t = IpTransports::bind(runtime.executor(), cs, metrics);
  ASSERT_TRUE(t);
  auto peer = util::udp::UdpSocket::bind(runtime.executor(), sa("127.0.0.1", 0));
  ASSERT_TRUE(peer);
  const auto from = *(*peer)->local_addr();
  IpTransport& ip = t->v4[0];
  std::vector<std::uint8_t> storage(2048);
  std::array<std::span<std::uint8_t>, 1> bufs{std::span(storage)};
  std::array<util::udp::RecvMeta, 1> metas;
  std::uint8_t d[] = {1};
  // The record starts with a custom source and a local address, so the checks below prove that a
  // receive overwrites the first and clears the second.
  std::array<RecvInfo, 1> infos{RecvInfo{TransportsAddr::custom(CustomAddr(1, d)), CustomAddr(2, d)}};
  runtime.block_on([&]() -> rt::awaitable<void> {
    std::uint8_t payload[] = {9, 9, 9};
    std::array<util::udp::Transmit, 1> b{util::udp::Transmit{ip.local_addr().get(), payload}};
    EXPECT_TRUE(co_await (*peer)->send(b));
    // The datagram may not have arrived at the first poll. Zero entries means wait for readiness
    // and try again, and an error leaves the loop rather than spinning.
    for (;;) {
      auto n = ip.poll_recv(bufs, metas, infos);
      EXPECT_TRUE(n);
      if (!n || *n > 0) break;
      EXPECT_TRUE(co_await ip.readable());
    }
  }());
  EXPECT_EQ(metas[0].len, 3u);
  // The metadata carries the source in IPv4-mapped form, while the receive record holds the same
  // peer as plain IPv4.
  EXPECT_EQ(metas[0].addr, sa("::ffff:127.0.0.1", from.port()));
  EXPECT_EQ(infos[0].remote, TransportsAddr::ip(from));
  EXPECT_FALSE(infos[0].local);

  // The spans must be equally long, as entry i of each describes the same buffer; a mismatch
  // panics.
  std::array<util::udp::RecvMeta, 2> two_metas;
  try {
    (void)ip.poll_recv(bufs, two_metas, infos);
    ADD_FAILURE() << "no panic";
  } catch (const util::Panic& p) {
    EXPECT_STREQ(p.what(), "non matching bufs & metas");
  }
  // The metadata length is right again here, so the panic can come from the receive records alone.
  std::array<RecvInfo, 2> two_infos;
  try {
    (void)ip.poll_recv(bufs, metas, two_infos);
    ADD_FAILURE() << "no panic";
  } catch (const util::Panic& p) {
    EXPECT_STREQ(p.what(), "non matching bufs & recv_infos");
  }
}

// One dead socket must not keep the others from being rebound, nor the relays from being told; the
// error is still handed back at the end.
TEST(IpTransport, RebindGoesOnPastAFailureAndReturnsIt) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  auto metrics = std::make_shared<SocketMetrics>();
  std::vector<IpConfig> cs{v4("127.0.0.1", 0, true, false), v4("127.0.0.1", 0, true, false)};
  auto t = IpTransports::bind(runtime.executor(), cs, metrics);
  ASSERT_TRUE(t);
  t->v4[0].socket()->close();  // its rebind fails
  auto watcher = t->v4[1].local_addr().watch();
  // Taken before the rebind, to check afterwards that the port did not change.
  const auto second = t->v4[1].local_addr().get();
  int relay_told = 0;
  RebindHandles h{t->rebind_handles(), {[&] { ++relay_told; }, [&] { ++relay_told; }}};
  util::diag::ScopedCapture cap;
  auto r = rebind_transports(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), util::IoKind::NotConnected);
  // Both relay callbacks run although an IP socket failed before.
  EXPECT_EQ(relay_told, 2);
  EXPECT_EQ(cap->count(util::diag::Level::Warn, "ruvo::socket::transports::ip",
                       "failed to rebind " + r.error().display()),
            1u);
  // The second socket was rebound to its port and still works.
  EXPECT_EQ(t->v4[1].local_addr().get(), second);
  EXPECT_TRUE(cap->find("rebound from " + ruvo_base::socket_addr_to_text(second)));
  // The handle can be used again after a successful rebind.
  auto again = IpTransport::rebind(h.ip[1]);
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace ruvo::socket::transports
