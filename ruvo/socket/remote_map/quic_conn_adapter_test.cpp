// The actor over a real connection on loopback, through the adapter: the
// first path is registered with its address and RTT, selected, and shown
// by the path watcher; NAT-traversal calls reach the connection.
#include "ruvo/socket/remote_map/quic_conn_adapter.hpp"

#include <gtest/gtest.h>

#include "ruvo/quic/addr_asio.hpp"
#include "ruvo/quic/io_test_pair.hpp"
#include "ruvo/socket/remote_map/fake_conn_test.hpp"
#include "ruvo/socket/remote_map/remote_state.hpp"

namespace ruvo::socket::remote_map {
namespace {

namespace qio = quic::io;
namespace rt = util::rt;
using testing::endpoint;

// Path ids up to 7 are allowed, so the ping of path 5 further down fails because that path was
// never opened, not because its id is over the limit.
quic::ExtensionParams multipath_nat() {
  quic::ExtensionParams e;
  e.initial_max_path_id = 7;
  e.nat_traversal = 8;
  return e;
}

TEST(QuicConnAdapter, AddressConversionsRoundTrip) {
  for (const char* text : {"192.0.2.1", "2001:db8::5"}) {
    SocketAddr a(boost::asio::ip::make_address(text), 4433);
    EXPECT_EQ(from_quic_addr(to_quic_addr(a)), a);
  }
  // IPv4-mapped IPv6 comes back as IPv4.
  SocketAddr mapped(boost::asio::ip::make_address("::ffff:192.0.2.1"), 7);
  EXPECT_EQ(from_quic_addr(to_quic_addr(mapped)), SocketAddr(boost::asio::ip::make_address("192.0.2.1"), 7));

  // Four-tuples: no local IP is QUIC's unspecified local address.
  const auto ip = [](const char* t) { return boost::asio::ip::make_address(t); };
  // The cases are IPv4 with a local IP, IPv6 with a local IP, and no local IP at all.
  const FourTuple tuples[] = {{SocketAddr(ip("192.0.2.1"), 7), ip("192.0.2.9")},
                              {SocketAddr(ip("2001:db8::5"), 7), ip("2001:db8::1")},
                              {SocketAddr(ip("192.0.2.1"), 7), std::nullopt}};
  for (const auto& t : tuples) EXPECT_EQ(from_quic_tuple(to_quic_tuple(t)), t);
  EXPECT_EQ(to_quic_tuple(tuples[2]).local, quic::SocketAddr{});
  // The local address skips to_quic_addr, so it is from_quic_tuple that has to turn its mapped
  // form into plain IPv4.
  EXPECT_EQ(from_quic_tuple({to_quic_addr(mapped), quic::from_asio(SocketAddr(ip("::ffff:192.0.2.9"), 0))}),
            (FourTuple{SocketAddr(ip("192.0.2.1"), 7), ip("192.0.2.9")}));
}

// The actor is not started as a task here: the test calls handle_message itself, so the effects
// can be checked right after the call without waiting.
TEST(QuicConnAdapter, ActorRegistersSelectsAndWatchesTheFirstPathOfARealConnection) {
  qio::Pair p(qio::UdpOptions{}, multipath_nat());
  p.run([&]() -> rt::awaitable<void> {
    // The endpoint is a by-value parameter and the lambda captures nothing, so the coroutine frame
    // owns all it needs after the lambda call returns.
    auto serve = [](qio::Endpoint server) -> rt::awaitable<std::optional<qio::Connection>> {
      co_return co_await qio::accept_one(server, false);
    };
    // Accepting has to run as its own task, since the connect awaited next needs a server that
    // answers.
    auto server_task = rt::spawn(p.runtime.executor(), serve(*p.server));
    auto c = co_await p.client->connect(p.ccfg, p.server->local_addr());
    auto s = co_await server_task.join();
    if (!c || !s || !*s) {
      // The fatal gtest assertions use a plain return, which a coroutine cannot contain, hence
      // ADD_FAILURE with co_return.
      ADD_FAILURE() << "no connection";
      co_return;
    }
    MappedAddrs maps;
    auto client = QuicConnAdapter::make(*c, maps);
    auto server = QuicConnAdapter::make(**s, maps);
    EXPECT_EQ(client->side(), ConnSide::Client);
    EXPECT_EQ(server->side(), ConnSide::Server);
    // lock() builds a second adapter, and the equal id shows that it wraps the same connection.
    EXPECT_EQ(client->downgrade().lock()->conn_id(), client->conn_id());

    // Nothing listens on this address. It is only the direct address the actor is told about, and
    // the one local candidate counted below.
    rt::Watchable<LocalAddrs> local{LocalAddrs(SocketAddrSet{testing::v4("127.0.0.1", 40000)})};
    auto metrics = std::make_shared<SocketMetrics>();
    auto ex = co_await boost::asio::this_coro::executor;
    RemoteStateDeps deps{ex, rt::Clock(), metrics, local.watch(), nullptr,
                         std::make_shared<BiasedRttPathSelector>(BiasedRttPathSelector::make_default())};
    RemoteStateActor actor(endpoint(1), deps);
    SendTasks tasks(ex);
    auto [tx, rx] = rt::oneshot::channel<PathWatcherConnHandle>();
    actor.handle_message(AddConnection{client, std::move(tx)}, tasks);
    // try_recv is enough because the actor answers within handle_message.
    auto watcher = rx.try_recv();
    if (!watcher) {
      ADD_FAILURE() << "no watcher";
      co_return;
    }
    SocketAddr server_addr = from_quic_addr(p.server->local_addr());
    CO_ASSERT(actor.selected_path);
    // The selected path holds a plain IP address, equal to the server's once both are canonical.
    EXPECT_EQ(actor.selected_path->ip()->remote, server_addr);
    auto snap = watcher->snapshot(client);
    CO_ASSERT(snap.path_list.size() == 1u);
    EXPECT_EQ(snap.selected, std::optional<PathId>(0));
    EXPECT_EQ(snap.path_list[0].remote, TransportAddress(server_addr));
    // The snapshot is passed along with the path entry to get at its RTT, which over a real
    // handshake must be above zero.
    auto rtt = path_data_upgrade(snap.path_list[0], snap);
    CO_ASSERT(rtt);
    EXPECT_GT(rtt->count(), 0);
    // Our direct address became the client's local candidate; the round of
    // the connection's arrival found no advertised addresses to probe.
    auto locals = client->nat_local_addresses();
    CO_ASSERT(locals);
    EXPECT_EQ(locals->size(), 1u);
    // Path calls reach the path, or say it is gone.
    EXPECT_TRUE(client->ping_path(0));
    // The call returns the status before the change, here Available. Falling back to Backup makes
    // an error fail the comparison too.
    EXPECT_EQ(client->set_path_status(0, QuicPathStatus::Backup).value_or(QuicPathStatus::Backup),
              QuicPathStatus::Available);
    // Path 0 is the only one open, so closing it is refused with LastOpenPath rather than
    // ClosedPath.
    auto last = client->close_path(0);
    CO_ASSERT(!last);
    EXPECT_EQ(last.error().kind(), PathErrorKind::LastOpenPath);
    auto gone = client->ping_path(5);
    CO_ASSERT(!gone);
    EXPECT_EQ(gone.error().kind(), PathErrorKind::ClosedPath);
    EXPECT_FALSE(client->path_network_path(5));
    EXPECT_EQ(metrics->num_conns_opened.load(), 1u);
    EXPECT_EQ(metrics->num_conns_direct.load(), 1u);
  });
}

}  // namespace
}  // namespace ruvo::socket::remote_map
