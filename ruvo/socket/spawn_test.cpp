#include "ruvo/socket/spawn.hpp"

#include <gtest/gtest.h>

#include "ruvo/socket/test_util.hpp"
#include "util/diag.hpp"

namespace ruvo::socket {
namespace {

namespace diag = util::diag;
namespace rt = util::rt;
using transports::TransportConfig;

struct StaticMonitor final : NetworkMonitor {
  rt::Watchable<util::netmon::State> state;
  util::netmon::State current() const override { return state.get(); }
  rt::Watcher<util::netmon::State> watch() const override { return state.watch(); }
  void network_changed() override {}
};

SocketOptions loopback_options() {
  SocketOptions o;
  o.transports = {TransportConfig{TransportConfig::Ip{
      transports::IpConfig::V4{boost::asio::ip::make_address_v4("127.0.0.1"), 8, 0, true, true}, true}}};
  o.monitor = std::make_shared<StaticMonitor>();
  o.path_selector = std::make_shared<BiasedRttPathSelector>(BiasedRttPathSelector::make_default());
  return o;
}

TEST(SocketSpawn, TwoRelayConfigurationsAreRefusedBeforeBinding) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  auto o = loopback_options();
  o.transports.push_back(TransportConfig{TransportConfig::Relay{}});
  o.transports.push_back(TransportConfig{TransportConfig::Relay{}});
  auto r = runtime.block_on(SocketHandle::spawn(runtime.executor(), std::move(o)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BindFailureKind::InvalidTransportConfig);
  EXPECT_EQ(r.error().display(), "Invalid transport configuration");
}

TEST(SocketSpawn, StartsWithLocalDirectAddressesAndClosesInOrderOnce) {
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 1});
  diag::ScopedCapture cap;
  auto r = runtime.block_on(SocketHandle::spawn(runtime.executor(), loopback_options()));
  ASSERT_TRUE(r) << r.error().display();
  auto h = *r;
  const auto local = h->sock->local_addrs_watch.get();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(h->sock->direct_addrs.addrs.get(), (std::set<DirectAddr>{{*local[0].ip_addr(), DirectAddrType::Local}}));
  EXPECT_FALSE(h->is_closing());

  cap->clear();
  runtime.block_on(h->close());
  EXPECT_TRUE(h->is_closing());
  EXPECT_TRUE(h->closed_flag());
  std::vector<std::string> order;
  for (const auto& e : cap->events())
    if (e.target == kSocketTarget) order.push_back(e.message);
  EXPECT_EQ(order, (std::vector<std::string>{"socket closing...", "wait_all_draining start", "wait_all_draining done",
                                             "tasks finished in time, shutdown complete", "socket closed"}));
  cap->clear();
  runtime.block_on(h->close());
  EXPECT_EQ(cap->count(diag::Level::Trace, kSocketTarget, "socket closing..."), 0u);
}

}  // namespace
}  // namespace ruvo::socket
