// A rebind under a live connection, against a real kernel: two network
// namespaces of our own joined by a veth pair, a socket in each.  The
// client's address is replaced under its socket; the host's monitor sees a
// major change, the socket rebinds, and the QUIC connection carries data
// on from the new address.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "ruvo/socket/spawn.hpp"
#include "ruvo/socket/spawn_test_util.hpp"
#include "ruvo/socket/test_util.hpp"
#include "testing/netns/netns.hpp"
#include "util/diag.hpp"

namespace ruvo::socket {
namespace {

namespace diag = util::diag;
namespace rt = util::rt;
using transports::TransportConfig;

SocketOptions wildcard_v4() {
  SocketOptions o;
  o.transports = {TransportConfig{TransportConfig::Ip{
      transports::IpConfig::V4{boost::asio::ip::address_v4::any(), 0, 0, true, false}, false}}};
  o.path_selector = std::make_shared<BiasedRttPathSelector>(BiasedRttPathSelector::make_default());
  return o;  // no monitor given: the namespace's own (rtnetlink)
}

// One stream there and back.
rt::awaitable<bool> echo(const quic::io::Connection& conn, std::uint8_t seed) {
  std::vector<std::uint8_t> data(64 << 10);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + seed);
  auto bi = co_await conn.open_bi();
  if (!bi) co_return false;
  if (!co_await bi->first.write_all(data)) co_return false;
  (void)bi->first.finish();
  auto got = co_await bi->second.read_to_end(1 << 20);
  co_return got && *got == data;
}

TEST(SocketNetns, ConnectionSurvivesAMajorChangeThatRebindsTheSocket) {
  auto ns_a = testing_netns::Netns::create("sockrb-a");
  auto ns_b = testing_netns::Netns::create("sockrb-b");
  if (!ns_a || !ns_b) GTEST_SKIP() << "network namespaces need root and iproute2";
  // The pair and nothing else; the default route leads into the peer
  // namespace only.  A deleted primary address hands over to the
  // secondary one.
  ASSERT_TRUE(ns_a->run("ip link add va type veth peer name vb netns " + ns_b->name() +
                        " && echo 1 > /proc/sys/net/ipv4/conf/va/promote_secondaries"
                        " && ip addr add 10.97.0.1/24 dev va && ip link set va up && ip route add default dev va"));
  ASSERT_TRUE(ns_b->run("ip addr add 10.97.0.2/24 dev vb && ip link set vb up"));

  // Each runtime's threads start inside its namespace, so every socket
  // (the rebound ones too) and the monitor's netlink socket belong there.
  auto rt_a = ns_a->enter([] { return std::make_unique<rt::Runtime>(rt::RuntimeOptions{.threads = 2}); });
  auto rt_b = ns_b->enter([] { return std::make_unique<rt::Runtime>(rt::RuntimeOptions{.threads = 2}); });
  ASSERT_TRUE(rt_a && rt_b);
  auto& client_rt = **rt_a;
  auto& server_rt = **rt_b;

  const auto cfgs = testing::quic_configs();
  const auto& ccfg = cfgs.client;
  const auto& scfg = cfgs.server;
  auto so = wildcard_v4();
  so.server_config = scfg;
  auto server = server_rt.block_on(SocketHandle::spawn(server_rt.executor(), std::move(so)));
  ASSERT_TRUE(server) << server.error().display();
  auto client = client_rt.block_on(SocketHandle::spawn(client_rt.executor(), wildcard_v4()));
  ASSERT_TRUE(client) << client.error().display();
  const auto server_port = (*server)->sock->local_addrs_watch.get().at(0).ip_addr()->port();
  const auto client_port = (*client)->sock->local_addrs_watch.get().at(0).ip_addr()->port();

  // The server echoes every stream and notes where the client was seen.
  std::mutex mu;
  std::vector<quic::SocketAddr> seen;
  auto serve = [&]() -> rt::awaitable<void> {
    auto inc = co_await (*server)->endpoint->accept();
    if (!inc) co_return;
    auto conn = co_await inc->accept();
    if (!conn) co_return;
    for (;;) {
      auto bi = co_await conn->accept_bi();
      if (!bi) co_return;
      auto got = co_await bi->second.read_to_end(1 << 20);
      if (!got) co_return;
      {
        std::lock_guard lk(mu);
        seen.push_back(conn->remote_address());
      }
      (void)co_await bi->first.write_chunk(util::Bytes(std::move(*got)));
      (void)bi->first.finish();
    }
  };
  auto serving = rt::spawn(server_rt.executor(), serve());

  const auto to = [](const char* ip, std::uint16_t port) { return quic::from_asio(socket::testing::sa(ip, port)); };
  std::optional<quic::io::Connection> conn;
  auto first = client_rt.block_on(client_rt.clock().timeout(20s, [&]() -> rt::awaitable<bool> {
    auto c = co_await (*client)->endpoint->connect(ccfg, to("10.97.0.2", server_port));
    if (!c) co_return false;
    conn.emplace(std::move(*c));
    co_return co_await echo(*conn, 1);
  }()));
  ASSERT_TRUE(first && *first);

  diag::ScopedCapture cap;
  ASSERT_TRUE(ns_a->run("ip addr add 10.97.0.3/24 dev va && ip addr del 10.97.0.1/24 dev va"));
  EXPECT_TRUE(testing::eventually([&] { return cap->find("rebound from").has_value(); })) << "no rebind";
  // The rebound socket keeps its port.
  EXPECT_EQ((*client)->sock->local_addrs_watch.get().at(0).ip_addr()->port(), client_port);

  auto second = client_rt.block_on(client_rt.clock().timeout(20s, echo(*conn, 2)));
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], to("::ffff:10.97.0.1", client_port));
    EXPECT_EQ(seen[1], to("::ffff:10.97.0.3", client_port));
  }

  conn->close(0, "");
  conn.reset();
  client_rt.block_on((*client)->close());
  server_rt.block_on((*server)->close());
  serving.abort();
}

}  // namespace
}  // namespace ruvo::socket
