#include "ruvo/socket/spawn.hpp"

#include <gtest/gtest.h>

#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/test_keys.hpp"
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

TEST(SocketSpawn, ActorShutdownWaitIsBounded) {
  struct Case {
    const char* name;
    int kind;  // 0 ends, 1 panics, 2 hangs
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ends in time", 0, {"tasks finished in time, shutdown complete"}},
      {"panicked", 1, {"unexpected error in task shutdown: ", "tasks finished in time, shutdown complete"}},
      {"hangs", 2, {"tasks didn't finish in time, aborting"}},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    rt::ManualClock clock;
    diag::ScopedCapture cap;
    auto body = [](int kind, rt::Clock clk) -> rt::awaitable<void> {
      if (kind == 1) util::panic("boom");
      if (kind == 2) co_await clk.sleep_for(std::chrono::hours(1));
    };
    auto task = rt::spawn(io.get_executor(), body(c.kind, clock.clock()));
    bool done = false;
    auto wait = [](rt::Clock clk, rt::JoinHandle<void> t, bool& d) -> rt::awaitable<void> {
      co_await shutdown_socket_tasks(clk, std::move(t));
      d = true;
    };
    auto waiter = rt::spawn(io.get_executor(), wait(clock.clock(), std::move(task), done));
    io.poll();
    if (c.kind == 2) {
      EXPECT_FALSE(done) << c.name;
      clock.advance(kActorShutdownLimit - 1ms);
      io.restart();
      io.poll();
      EXPECT_FALSE(done) << c.name;
      clock.advance(1ms);
      io.restart();
      io.poll();
    }
    EXPECT_TRUE(done) << c.name;
    std::vector<std::string> got;
    for (const auto& e : cap->events())
      if (e.target == kSocketTarget) got.push_back(e.message.substr(0, c.kind == 1 && got.empty() ? 35 : std::string::npos));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SocketSpawn, TwoSocketsCarryAQuicConnection) {
  namespace q = quic::io;
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 2});
  auto ckey = quic::test::make_key(5), skey = quic::test::make_key(6);
  quic::ClientConfig ccfg;
  ccfg.tls = {*quic::TlsCredentials::create(ckey), {"/ruvo-bytes/4"}, quic::identity::server_verifier(nullptr)};
  ccfg.server_name = quic::identity::encode_server_name(skey.public_key);
  quic::ServerConfig scfg;
  scfg.tls = {*quic::TlsCredentials::create(skey), {"/ruvo-bytes/4"}, quic::identity::client_verifier(), nullptr};
  auto so = loopback_options();
  so.server_config = scfg;
  auto server = runtime.block_on(SocketHandle::spawn(runtime.executor(), std::move(so)));
  auto client = runtime.block_on(SocketHandle::spawn(runtime.executor(), loopback_options()));
  ASSERT_TRUE(server && client);
  // The socket's own transport: an IPv4-only socket shows in IPv4-mapped form.
  const auto server_addr = (*server)->endpoint->local_addr();
  EXPECT_TRUE(server_addr.v6 && server_addr.ip[10] == 0xff && server_addr.ip[11] == 0xff) << server_addr.to_string();
  std::vector<std::uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131);
  auto body = [&]() -> rt::awaitable<bool> {
    auto serve = [&]() -> rt::awaitable<void> {
      auto inc = co_await (*server)->endpoint->accept();
      if (!inc) co_return;
      auto conn = co_await inc->accept();
      if (!conn) co_return;
      auto bi = co_await conn->accept_bi();
      if (!bi) co_return;
      auto got = co_await bi->second.read_to_end(8 << 20);
      if (!got) co_return;
      (void)co_await bi->first.write_chunk(util::Bytes(std::move(*got)));
      (void)bi->first.finish();
      (void)co_await conn->closed();
    };
    auto task = rt::spawn(runtime.executor(), serve());
    auto conn = co_await (*client)->endpoint->connect(ccfg, server_addr);
    if (!conn) co_return false;
    auto [send, recv] = *co_await conn->open_bi();
    (void)co_await send.write_all(data);
    (void)send.finish();
    auto echoed = co_await recv.read_to_end(8 << 20);
    conn->close(0, "");
    co_return echoed && *echoed == data;
  };
  auto ok = runtime.block_on(runtime.clock().timeout(std::chrono::seconds(30), body()));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_GE((*client)->sock->metrics.socket->send_ipv4.load(), data.size());
  runtime.block_on((*client)->close());
  runtime.block_on((*server)->close());
  EXPECT_TRUE((*client)->closed_flag() && (*server)->closed_flag());
}

}  // namespace
}  // namespace ruvo::socket
