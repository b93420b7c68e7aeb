/*
 * Binds two real loopback UDP sockets and compares what the shared record exposes with what those
 * transports report. Address changes are pushed through a rebind handle and must come out of the
 * record's watcher. The direct-address test needs no sockets and checks ordering, text and change
 * detection on plain values.
 */
#include "ruvo/socket/socket.hpp"

#include <gtest/gtest.h>

#include "ruvo/socket/test_util.hpp"

namespace ruvo::socket {
namespace {

namespace rt = util::rt;
using testing::sa;
using transports::IpConfig;

// Port 0 lets the system pick a free port for each socket, so runs side by side do not collide.
transports::IpTransports bind_two(rt::Runtime& runtime) {
  std::vector<IpConfig> cs{
      IpConfig::V4{boost::asio::ip::make_address_v4("127.0.0.1"), 0, 0, true, false},
      IpConfig::V4{boost::asio::ip::make_address_v4("127.0.0.1"), 8, 0, true, false},
  };
  auto t = transports::IpTransports::bind(runtime.executor(), cs, std::make_shared<SocketMetrics>());
  EXPECT_TRUE(t);
  return std::move(*t);
}

TEST(Socket, RecordStartsEmptyAndKeepsTheBindAddresses) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  auto ip = bind_two(runtime);
  SocketRecordOptions opts;
  opts.user_data = "hello";
  opts.configured_addrs.insert(sa("127.0.0.1", 4000));
  Socket s(ip, std::move(opts));
  EXPECT_FALSE(s.shutdown.at_close_start.is_cancelled());
  EXPECT_FALSE(s.shutdown.at_endpoint_closed.is_cancelled());
  EXPECT_FALSE(s.shutdown.closed.load());
  EXPECT_TRUE(s.direct_addrs.addrs.get().empty());
  EXPECT_FALSE(s.direct_addrs.last_updated());
  EXPECT_FALSE(s.net_report.get());
  EXPECT_FALSE(s.ipv6_reported->load());
  EXPECT_FALSE(s.home_relay_watch.get());
  EXPECT_EQ(s.user_data(), "hello");
  EXPECT_EQ(s.configured_addrs().size(), 1u);
  // The configured addresses, in the transports' (prefix) order: port 0.
  EXPECT_EQ(s.ip_bind_addrs, (std::vector<SocketAddr>{sa("127.0.0.1", 0), sa("127.0.0.1", 0)}));
  // Unlike `ip_bind_addrs`, this watch holds the ports the system assigned, so it is compared with
  // the transports' own addresses.
  auto local = s.local_addrs_watch.get();
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0], TransportsAddr::ip(ip.v4[0].local_addr().get()));
  EXPECT_EQ(local[1], TransportsAddr::ip(ip.v4[1].local_addr().get()));
}

TEST(Socket, LocalAddressWatcherWakesOnlyForADifferentList) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  auto ip = bind_two(runtime);
  Socket s(ip, {});
  auto handles = ip.rebind_handles();
  const auto first = handles[0].local_addr.get();
  const auto moved = sa("127.0.0.1", 1);
  auto got = runtime.block_on([&]() -> rt::awaitable<std::vector<std::optional<std::vector<TransportsAddr>>>> {
    std::vector<std::optional<std::vector<TransportsAddr>>> out;
    // Waits up to 100 ms for one update; a timeout and an update without a value both become
    // nullopt, so "nobody woken" shows up as an empty entry.
    auto next = [&]() -> rt::awaitable<std::optional<std::vector<TransportsAddr>>> {
      auto r = co_await rt::Clock().timeout(std::chrono::milliseconds(100), s.local_addrs_watch.updated());
      if (!r || !*r) co_return std::nullopt;
      co_return **r;
    };
    handles[0].local_addr.set(first);  // equal: nobody woken
    out.push_back(co_await next());
    handles[0].local_addr.set(moved);
    out.push_back(co_await next());
    co_return out;
  }());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0]);
  ASSERT_TRUE(got[1]);
  EXPECT_EQ((*got[1])[0], TransportsAddr::ip(moved));
}

TEST(DirectAddrs, OrderTextAndUpdate) {
  DirectAddr a{sa("10.0.0.1", 5), DirectAddrType::Qad};
  DirectAddr b{sa("10.0.0.1", 5), DirectAddrType::Local};
  DirectAddr c{sa("9.0.0.1", 9), DirectAddrType::Portmapped};
  EXPECT_LT(b, a);  // same address: by type
  EXPECT_LT(c, b);  // by address first
  EXPECT_EQ(a.to_text(), "DirectAddr { addr: 10.0.0.1:5, typ: Qad }");
  DiscoveredDirectAddrs d;
  const auto now = rt::Instant(std::chrono::seconds(7));
  EXPECT_TRUE(d.update({a, b}, now));
  EXPECT_FALSE(d.update({b, a}, now + std::chrono::seconds(1)));  // the same set
  // The refused update still moved the timestamp, from 7 s to 8 s: it records the last check, not
  // the last change.
  EXPECT_EQ(d.last_updated(), now + std::chrono::seconds(1));
}

}  // namespace
}  // namespace ruvo::socket
