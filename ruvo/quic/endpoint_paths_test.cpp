/*
 * Checks event streams, path handles, close information, network changes, NAT traversal and
 * poll-based sockets against the behaviour their callers see. The connection tests run a coroutine
 * on a `Pair` of endpoints, get both ends from connect_pair() and leave early if that failed.
 * Effects that the driver brings about later are awaited through events or futures, or polled for
 * a bounded time through the packet counters. The last tests replace the socket or its sender with
 * scripted ones, and one replaces the clock, so that pending and failing I/O comes in a known
 * order.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ruvo/quic/endpoint.hpp"
#include "ruvo/quic/io_test_pair.hpp"
#include "ruvo/quic/test_poll_udp.hpp"

namespace ruvo::quic::io {
namespace {

using namespace std::chrono_literals;

// A path id limit above zero makes these connections multipath; a `Pair` without these parameters
// gets MultipathNotNegotiated in the tests below. `nat` 0 leaves NAT traversal out, while 8 lets
// the sides exchange candidate addresses.
ExtensionParams multipath(std::uint8_t nat = 0) {
  ExtensionParams e;
  e.initial_max_path_id = 7;
  e.address_discovery = AddressDiscoveryMode::Both;
  e.nat_traversal = nat;
  return e;
}

// ------------------------------------------------------------------ event streams

std::vector<std::string> drain(EventStream<int>& s) {
  std::vector<std::string> out;
  // try_recv() does not wait, so the loop ends when nothing is queued, whether or not the
  // publisher has closed. Tests that care about the end ask is_finished() as well.
  while (auto v = s.try_recv()) {
    if (auto* lag = std::get_if<Lagged>(&*v)) {
      out.push_back("lagged " + std::to_string(lag->missed));
    } else {
      out.push_back(std::to_string(std::get<int>(*v)));
    }
  }
  return out;
}

TEST(EventStreams, ReaderThatFallsBehindSeesOneLaggedMarkerThenTheNewest) {
  // The buffer holds three items. `slow` reads nothing while five are published, so 5 - 3 = 2 are
  // lost and it sees "lagged 2" and then 3, 4 and 5.
  EventPublisher<int> pub(3);
  auto slow = pub.subscribe();
  auto fast = pub.subscribe();
  std::vector<std::string> fast_seen;
  for (int i = 1; i <= 5; ++i) {
    pub.publish(i);
    // Drained after each publish, this reader has at most one item waiting and is not affected by
    // the slow one.
    for (auto& s : drain(fast)) fast_seen.push_back(s);
  }
  EXPECT_EQ(drain(slow), (std::vector<std::string>{"lagged 2", "3", "4", "5"}));
  EXPECT_EQ(fast_seen, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // Caught up: no marker for what was already reported.
  pub.publish(6);
  EXPECT_EQ(drain(slow), (std::vector<std::string>{"6"}));
  pub.publish(7);
  pub.close();
  EXPECT_FALSE(slow.is_finished());  // 7 is still there
  EXPECT_EQ(drain(slow), (std::vector<std::string>{"7"}));
  EXPECT_TRUE(slow.is_finished());
  // Subscribing after the close gives a stream that is finished from the start, so a late reader
  // does not wait for events that cannot come.
  EXPECT_TRUE(pub.subscribe().is_finished());
}

TEST(EventStreams, WaitingReaderIsWokenFromAnotherThreadAndSeesTheEnd) {
  rt::Runtime runtime{rt::RuntimeOptions{2}};
  EventPublisher<int> pub(4);
  std::mutex mu;  // the publisher's owner lock
  auto stream = pub.subscribe();
  std::thread writer([&] {
    // Gives the reader time to start waiting, so that the publish has to wake it rather than be
    // found in the buffer.
    std::this_thread::sleep_for(20ms);
    std::lock_guard lk(mu);
    pub.publish(42);
    pub.close();
  });
  // The stream is a parameter, not a capture, so the coroutine frame holds its own copy across the
  // suspensions.
  auto got = runtime.block_on([](EventStream<int> s) -> rt::awaitable<std::vector<std::optional<EventItem<int>>>> {
    std::vector<std::optional<EventItem<int>>> out;
    out.push_back(co_await s.recv());
    // In a select, beside a timer that must not win.
    auto r = co_await rt::select_biased(s.recv_arm(), rt::Clock().at(rt::Clock().now() + 10s));
    // Index 0 is the stream's arm. The publisher has closed by then, so that arm completes with
    // nullopt long before the ten seconds are over.
    out.push_back(std::get<0>(r));
    co_return out;
  }(stream));
  // Joined before the ASSERT lines, which may return early: destroying a std::thread that is still
  // joinable ends the program.
  writer.join();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(std::get<int>(*got[0]), 42);
  EXPECT_FALSE(got[1]);
}

// ------------------------------------------------------------------ path handles

// The client's connection and the server's, after the handshake.
struct Connected {
  Connection client, server;
};

// Gives both ends of one new connection, or nullopt after recording a failure. It can be called
// again on the same pair for a second connection.
rt::awaitable<std::optional<Connected>> connect_pair(Pair& p) {
  auto serve = [](Endpoint server) -> rt::awaitable<std::optional<Connection>> { co_return co_await accept_one(server, false); };
  // The accepting side runs as a task of its own, because connect() below cannot complete until
  // the server takes part in the handshake.
  auto server_task = rt::spawn(p.runtime.executor(), serve(*p.server));
  auto c = co_await p.client->connect(p.ccfg, p.server->local_addr());
  auto s = co_await server_task.join();
  if (!c || !s || !*s) {
    // ADD_FAILURE and not an ASSERT macro: those leave with a plain return, which a coroutine does
    // not allow.
    ADD_FAILURE() << "no connection" << (c ? "" : ": " + c.error().display());
    co_return std::nullopt;
  }
  co_return Connected{std::move(*c), std::move(**s)};
}

TEST(AsyncPaths, FirstPathHandleWithMultipathNegotiated) {
  Pair p(UdpOptions{}, multipath());
  p.run([&]() -> rt::awaitable<void> {
    auto cs = co_await connect_pair(p);
    if (!cs) co_return;
    EXPECT_EQ(cs->client.path_ids(), std::vector<PathId>{0});
    auto path = cs->client.path(0);
    EXPECT_FALSE(cs->client.path(1));
    if (!path) {
      ADD_FAILURE() << "no path 0";
      co_return;
    }
    EXPECT_EQ(path->four_tuple()->remote, p.server->local_addr());
    auto stats = path->stats();
    CO_ASSERT(stats);
    EXPECT_GT(stats->rtt.count(), 0);
    // The ping shows only in the packet counter, and only once the driver has run. The loop below
    // therefore polls up to 100 times, 5 ms apart, which is about half a second before the test
    // gives up.
    const auto sent = stats->sent_packets;
    EXPECT_TRUE(path->ping());
    for (int i = 0; i < 100 && path->stats()->sent_packets == sent; ++i) co_await rt::Clock().sleep_for(5ms);
    EXPECT_GT(path->stats()->sent_packets, sent);

    // The fallback differs from the expected value, so an error result fails the comparison too:
    // it would give Backup where Available is wanted. The line that sets Available again uses the
    // same trick the other way round.
    auto prev = path->set_status(PathStatus::Backup);
    EXPECT_EQ(prev.value_or(PathStatus::Backup), PathStatus::Available);
    EXPECT_EQ(path->status(), PathStatus::Backup);
    EXPECT_EQ(path->set_status(PathStatus::Available).value_or(PathStatus::Available), PathStatus::Backup);
    auto idle = path->set_max_idle_timeout(30s);
    // Two layers: the call succeeded, and the earlier timeout it returns is empty because none had
    // been set.
    EXPECT_TRUE(idle && !*idle);
    EXPECT_EQ(path->set_max_idle_timeout(std::nullopt).value_or(std::nullopt), std::optional<Duration>(30s));
    auto closed = path->close();
    CO_ASSERT(!(closed));
    // Path 0 is the sole path, so closing it is refused, and the path goes on working for the
    // checks that follow.
    EXPECT_EQ(closed.error().kind(), PathErrorKind::LastOpenPath);

    // A weak path reference keeps nothing and comes back while both live.
    auto weak = path->downgrade();
    EXPECT_EQ(weak.upgrade()->id(), 0u);
    EXPECT_EQ(path->connection().stable_id(), cs->client.stable_id());
  });
}

TEST(AsyncPaths, OpenEnsureFindsTheExistingPathOrRefuses) {
  Pair p(UdpOptions{}, multipath());
  p.run([&]() -> rt::awaitable<void> {
    auto cs = co_await connect_pair(p);
    if (!cs) co_return;
    const SocketAddr server_addr = p.server->local_addr();
    // The local address is left unset, and the call still finds path 0 by its remote address.
    // `established` holds 0 from the start, so the wait below ends without a new validation.
    auto same = cs->client.open_path_ensure(FourTuple{server_addr, SocketAddr{}}, PathStatus::Available);
    EXPECT_TRUE(same);
    if (same) {
      EXPECT_EQ(same->id(), 0u);
      // The outcome may be awaited after the PendingPath is gone.
      auto outcome = std::optional<PendingPath>(*same)->established();
      auto est = co_await std::move(outcome);
      EXPECT_TRUE(est && est->id() == 0u);
    }
    struct Case {
      const char* what;
      const Connection* conn;
      SocketAddr remote;
      OpenPathErrorKind want;
    };
    // Each row breaks one rule. The server row has a usable address, so that the side is the
    // reason for the refusal; the client rows fail on the port and on the all-zero address.
    const Case cases[] = {
        {"server side", &cs->server, SocketAddr::v4(127, 0, 0, 1, 9), OpenPathErrorKind::ServerSideNotAllowed},
        {"port 0", &cs->client, SocketAddr::v4(127, 0, 0, 1, 0), OpenPathErrorKind::InvalidRemoteAddress},
        {"unspecified", &cs->client, SocketAddr::v4(0, 0, 0, 0, 4433), OpenPathErrorKind::InvalidRemoteAddress},
    };
    for (const Case& c : cases) {
      auto r = c.conn->open_path_ensure(FourTuple{c.remote, SocketAddr{}}, PathStatus::Backup);
      EXPECT_FALSE(r) << c.what;
      if (!r) {
        EXPECT_EQ(r.error().kind(), c.want) << c.what;
      }
    }
    p.client->close(0, "");
    // The same address succeeded above. close() has marked the endpoint closed before it returned,
    // and open_path_ensure() checks that first.
    auto stopping = cs->client.open_path_ensure(FourTuple{server_addr, SocketAddr{}}, PathStatus::Backup);
    EXPECT_FALSE(stopping);
    if (!stopping) {
      EXPECT_EQ(stopping.error().kind(), OpenPathErrorKind::EndpointStopping);
    }
  });
}

TEST(AsyncPaths, WithoutMultipathPathsCannotBeOpenedClosedOrGivenAStatus) {
  Pair p;
  p.run([&]() -> rt::awaitable<void> {
    auto cs = co_await connect_pair(p);
    if (!cs) co_return;
    // Port and address are valid and the client asks, so the lack of multipath is the one thing
    // left to refuse.
    auto r = cs->client.open_path_ensure(FourTuple{SocketAddr::v4(127, 0, 0, 2, 9), SocketAddr{}}, PathStatus::Backup);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind(), OpenPathErrorKind::MultipathNotNegotiated);
    }
    auto path = cs->client.path(0);
    CO_ASSERT(path);
    auto st = path->set_status(PathStatus::Backup);
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_EQ(st.error().kind(), PathErrorKind::MultipathNotNegotiated);
    }
    auto cl = path->close();
    EXPECT_FALSE(cl);
    if (!cl) {
      EXPECT_EQ(cl.error().kind(), PathErrorKind::MultipathNotNegotiated);
    }
    EXPECT_TRUE(path->ping());  // the one path is still pinged
  });
}

// ------------------------------------------------------------------ close information

TEST(AsyncPaths, CloseFutureGivesTheReasonAndFinalPathStatistics) {
  Pair p(UdpOptions{}, multipath());
  p.run([&]() -> rt::awaitable<void> {
    auto cs = co_await connect_pair(p);
    if (!cs) co_return;
    // Taken while the connection is open, as are the events and the weak path, to see how handles
    // obtained earlier behave after the end.
    auto future = cs->client.close_future();
    auto events = cs->client.path_events();
    auto path = cs->client.path(0);
    auto weak = path->downgrade();
    auto [send, recv] = *co_await cs->client.open_bi();
    Buffer data = pattern(200000, 3);
    EXPECT_TRUE(co_await send.write_all(data));
    auto [ssend, srecv] = *co_await cs->server.accept_bi();
    // Reads into the buffer that was just sent; write_all() has completed, so its contents are no
    // longer needed. Receiving the whole of it also ensures that the client's counters cover the
    // transfer before the close.
    auto got = co_await srecv.read_exact(std::span<std::uint8_t>(data.data(), data.size()));
    EXPECT_TRUE(got);
    EXPECT_FALSE(future.get());
    cs->server.close(7, "bye");

    ConnectionCloseInfo info = co_await future.wait();
    EXPECT_EQ(info.reason.kind, CloseReason::Kind::RemoteApplication);
    EXPECT_EQ(info.reason.code, 7u);
    EXPECT_EQ(info.reason.reason, "bye");
    CO_ASSERT((info.path_stats.size()) == (1u));
    EXPECT_EQ(info.path_stats[0].first, 0u);
    // More than the 200000 bytes of payload, because packet and frame headers are counted as well.
    EXPECT_GT(info.path_stats[0].second.sent_bytes, 200000u);
    EXPECT_GT(info.path_stats[0].second.rtt.count(), 0);

    // The path is gone: absent, not an error of the reader.
    EXPECT_FALSE(path->stats());
    EXPECT_FALSE(path->four_tuple());
    EXPECT_FALSE(weak.upgrade());
    auto ping = path->ping();
    EXPECT_FALSE(ping);
    if (!ping) {
      EXPECT_EQ(ping.error().kind(), PathErrorKind::ClosedPath);
    }
    EXPECT_FALSE(cs->client.path(0));
    // The event stream ends (after what came before the close).
    int left = 0;
    while (co_await events.recv()) ++left;
    // How many events came before the close is not fixed, so the bound is loose; what matters is
    // that the loop ended.
    EXPECT_LT(left, 10);
    EXPECT_TRUE(events.is_finished());
  });
}

TEST(AsyncPaths, CloseFutureKeepsTheConnectionNeitherOpenNorAlive) {
  Pair p;
  p.run([&]() -> rt::awaitable<void> {
    auto cs = co_await connect_pair(p);
    if (!cs) co_return;
    auto future = cs->client.close_future();
    auto server_future = cs->server.close_future();
    auto weak = cs->client.downgrade();
    // cs.reset() drops both ends. This copy keeps the server's end open, so that it is closed by
    // the peer and not by its own last handle.
    Connection server = cs->server;
    cs.reset();  // the client's last handle: it closes
    EXPECT_FALSE(weak.upgrade());
    auto mine = co_await future.wait();
    // Dropping the last handle counts as a local close by the application, with code 0 as the
    // server sees it below. The future did not prevent it, yet still delivers the reason.
    EXPECT_EQ(mine.reason.kind, CloseReason::Kind::LocalApplication);
    auto theirs = co_await server_future.wait();
    EXPECT_EQ(theirs.reason.kind, CloseReason::Kind::RemoteApplication);
    EXPECT_EQ(theirs.reason.code, 0u);
    // A future taken after the end completes at once.
    EXPECT_TRUE(server.close_future().get());
  });
}

TEST(AsyncEndpoint, CloseReturnsAtOnceAndWaitIdleEndsWhenConnectionsAreGone) {
  Pair p;
  p.run([&]() -> rt::awaitable<void> {
    // With no connections there is nothing to wait for; the call after the close below has to wait
    // for both to go.
    co_await p.client->wait_idle();  // none yet: at once
    auto a = co_await connect_pair(p);
    auto b = co_await connect_pair(p);
    if (!a || !b) co_return;
    EXPECT_EQ(p.client->connection_count(), 2u);
    p.client->close(3, "going");
    // Checked without a co_await in between, so the reason must have been recorded by close()
    // itself and not later by the driver.
    EXPECT_TRUE(a->client.close_reason());  // known before close returned
    for (auto* s : {&a->server, &b->server}) {
      auto r = co_await s->closed();
      EXPECT_EQ(r.kind, CloseReason::Kind::RemoteApplication);
      EXPECT_EQ(r.code, 3u);
      EXPECT_EQ(r.reason, "going");
    }
    co_await p.client->wait_idle();
    EXPECT_EQ(p.client->connection_count(), 0u);
    // A closed endpoint stays closed: a new connection is refused even though the old ones are
    // gone.
    auto again = co_await p.client->connect(p.ccfg, p.server->local_addr());
    EXPECT_FALSE(again);
  });
}

// ------------------------------------------------------------------ network change

struct RecordingHint final : NetworkChangeHint {
  bool answer = true;
  // Mutable because the interface's method is const and the recording has to happen inside it.
  mutable std::vector<SocketAddr> asked;
  bool is_path_recoverable(const SocketAddr& remote, const std::optional<SocketAddr>&) const override {
    asked.push_back(remote);
    return answer;
  }
};

TEST(AsyncPaths, NetworkChangeAsksTheHintPerPathAndPingsTheLastPath) {
  Pair p(UdpOptions{}, multipath());
  p.run([&]() -> rt::awaitable<void> {
    auto cs = co_await connect_pair(p);
    if (!cs) co_return;
    auto path = cs->client.path(0);
    // Both answers must lead to the same outcome here, since a connection's last path is not given
    // up on the hint's word.
    for (bool answer : {true, false}) {
      RecordingHint hint;
      hint.answer = answer;
      const auto sent = path->stats()->sent_packets;
      p.client->network_change(&hint);
      // One connection with one path means one question. It can be checked right away because
      // network_change() asks the hint before it returns, which also lets the hint live on the
      // stack.
      EXPECT_EQ(hint.asked, std::vector<SocketAddr>{p.server->local_addr()});
      // Its only path is kept, whatever the hint says, and pinged.
      for (int i = 0; i < 100 && path->stats()->sent_packets == sent; ++i) co_await rt::Clock().sleep_for(5ms);
      EXPECT_GT(path->stats()->sent_packets, sent) << answer;
      EXPECT_TRUE(cs->client.path(0)) << answer;
    }
    // A null hint is allowed: network_change() then treats the paths as recoverable.
    p.client->network_change(nullptr);
    EXPECT_FALSE(cs->client.close_reason());
  });
}

// ------------------------------------------------------------------ NAT traversal

TEST(AsyncPaths, NatTraversalAddressesReachTheClientAsEvents) {
  Pair p(UdpOptions{}, multipath(8));
  p.run([&]() -> rt::awaitable<void> {
    auto cs = co_await connect_pair(p);
    if (!cs) co_return;
    // Subscribed before the server adds the address, so that the event cannot be published ahead
    // of the stream.
    auto events = cs->client.nat_traversal_events();
    const SocketAddr cand = SocketAddr::v4(192, 0, 2, 7, 4433);
    EXPECT_TRUE(cs->server.add_nat_traversal_address(cand));
    auto added = co_await events.recv();
    CO_ASSERT(added);
    EXPECT_EQ(std::get<NatTraversalEvent>(*added), (NatTraversalEvent{NatTraversalEvent::Kind::AddressAdded, cand}));
    // The event has arrived, so the client's list must be up to date already. An error would
    // become an empty list and fail the comparison.
    EXPECT_EQ(cs->client.nat_traversal_remote_addresses().value_or(std::vector<SocketAddr>{}),
              std::vector<SocketAddr>{cand});
    EXPECT_EQ(cs->server.nat_traversal_local_addresses().value_or(std::vector<SocketAddr>{}),
              std::vector<SocketAddr>{cand});
    EXPECT_TRUE(cs->server.remove_nat_traversal_address(cand));
    auto removed = co_await events.recv();
    CO_ASSERT(removed);
    EXPECT_EQ(std::get<NatTraversalEvent>(*removed), (NatTraversalEvent{NatTraversalEvent::Kind::AddressRemoved, cand}));
    // The server side starts no rounds.
    auto round = cs->server.initiate_nat_traversal_round();
    EXPECT_FALSE(round);
    if (!round) {
      EXPECT_EQ(round.error().kind(), NatTraversalErrorKind::WrongConnectionSide);
    }
  });
}

TEST(AsyncPaths, NatTraversalOperationsWithoutTheExtension) {
  Pair p(UdpOptions{}, multipath(0));
  p.run([&]() -> rt::awaitable<void> {
    auto cs = co_await connect_pair(p);
    if (!cs) co_return;
    auto r = cs->client.nat_traversal_local_addresses();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind(), NatTraversalErrorKind::ExtensionNotNegotiated);
    }
    cs->client.close(0, "");
    // The extension is still missing, but with_nat() checks the connection first, so the error is
    // now ConnectionClosed.
    auto closed = cs->client.add_nat_traversal_address(SocketAddr::v4(192, 0, 2, 1, 1));
    EXPECT_FALSE(closed);
    if (!closed) {
      EXPECT_EQ(closed.error().kind(), NatTraversalErrorKind::ConnectionClosed);
    }
  });
}

// ------------------------------------------------------------------ the poll socket

Pair::MakeTransports poll_sockets(std::shared_ptr<TestUdpPollSocket>& client, std::vector<SocketAddr> client_addrs,
                                  std::shared_ptr<TestUdpPollSocket>& server) {
  // The factory keeps references to the caller's two pointers and fills them when it is called.
  // They must therefore be declared before the `Pair` and outlive that call. Port 0 lets the
  // system choose a free port.
  return [&client, &server, client_addrs](rt::Executor ex) {
    client = TestUdpPollSocket::bind(ex, client_addrs);
    server = TestUdpPollSocket::bind(ex, {SocketAddr::v4(127, 0, 0, 1, 0)});
    return std::pair{poll_socket_transport(client), poll_socket_transport(server)};
  };
}

TEST(PollSocket, EndpointsTransferOverPollSocketsAndTheServerFollowsARebinding) {
  std::shared_ptr<TestUdpPollSocket> cs_sock, ss_sock;
  Pair p(poll_sockets(cs_sock, {SocketAddr::v4(127, 0, 0, 1, 0), SocketAddr::v4(127, 0, 0, 2, 0)}, ss_sock),
         multipath(), multipath());
  p.run([&]() -> rt::awaitable<void> {
    auto cs = co_await connect_pair(p);
    if (!cs) co_return;
    EXPECT_EQ(cs->server.remote_address(), cs_sock->addrs()[0]);
    auto observed = cs->client.path_events();
    auto [send, recv] = *co_await cs->client.open_bi();
    Buffer data = pattern(1 << 20, 9);
    EXPECT_TRUE(co_await send.write_all(data));
    EXPECT_TRUE(send.finish());
    auto [ssend, srecv] = *co_await cs->server.accept_bi();
    // The limit of 2 MiB is above the 1 MiB that was sent, so the read ends at the stream's end
    // and not at the limit.
    auto got = co_await srecv.read_to_end(2 << 20);
    EXPECT_TRUE(got && *got == data);

    // A NAT on the way maps the client anew: the server follows and reports it.
    cs_sock->send_all_from(1);
    // The server can notice the new address only from a packet that comes from it, and the ping
    // provides one.
    EXPECT_TRUE(cs->client.path(0)->ping());
    std::optional<PathEvent> report;
    while (!report) {
      auto item = co_await observed.recv();
      // An ended stream leaves the loop without a report, so the test fails at the check below
      // instead of spinning.
      if (!item) break;
      // The report of the first address may come first.
      auto* e = std::get_if<PathEvent>(&*item);
      if (e && e->kind == PathEvent::Kind::ObservedAddr && e->addr == cs_sock->addrs()[1]) report = *e;
    }
    CO_ASSERT(report);
    // The new address does not make a new path: path 0 continues from there, and the report
    // carries its id.
    EXPECT_EQ(report->id, 0u);
    EXPECT_EQ(cs->server.remote_address(), cs_sock->addrs()[1]);
  });
  cs_sock.reset();
  ss_sock.reset();
}

// A socket that fails: the endpoint's driver ends on the error.
class FailingSocket final : public PollSocket {
 public:
  struct NoSender final : PollSender {
    // Claims success and sends nothing, so that receiving is the one source of errors in this
    // test.
    Poll<util::IoResult<void>> poll_send(PollContext&, const PollTransmit&) override { return util::IoResult<void>{}; }
    std::size_t max_transmit_segments() const override { return 1; }
  };
  std::unique_ptr<PollSender> create_sender() override { return std::make_unique<NoSender>(); }
  Poll<util::IoResult<std::size_t>> poll_recv(PollContext&, std::span<const std::span<std::uint8_t>>,
                                              std::span<RecvMeta>) override {
    // Nothing now, twice; then the failure.
    if (++polls <= 2) return util::IoResult<std::size_t>(0);
    return util::IoResult<std::size_t>(std::unexpected(util::IoError(util::IoKind::Other, "all failed")));
  }
  util::IoResult<SocketAddr> local_addr() const override { return SocketAddr::v4(127, 0, 0, 1, 1); }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return false; }
  // Atomic because the driver counts on a runtime thread while the test body reads.
  std::atomic<int> polls{0};
};

// A sender whose poll_send answers as scripted.
struct ScriptedSender final : PollSender {
  enum Answer { Sent, Pending, Failed };
  explicit ScriptedSender(std::vector<Answer> s) : script(std::move(s)) {}
  Poll<util::IoResult<void>> poll_send(PollContext&, const PollTransmit&) override {
    // at() throws when there are more polls than scripted answers, so a surplus poll shows up
    // instead of reading past the end.
    switch (script.at(polls++)) {
      case Sent: return util::IoResult<void>{};
      case Pending: return Poll<util::IoResult<void>>::pending();
      case Failed: break;
    }
    return util::IoResult<void>(std::unexpected(util::IoError(util::IoKind::Other, "failed")));
  }
  std::size_t max_transmit_segments() const override { return 1; }
  std::vector<Answer> script;
  std::size_t polls = 0;
};

TEST(PollSocket, ABatchIsSentOneByOneUntilATransmitIsNotTaken) {
  using A = ScriptedSender::Answer;
  struct Case {
    std::vector<A> script;
    std::optional<std::size_t> taken;  // none: pending
    bool failed;
  };
  const Case cases[] = {
      {{A::Sent, A::Sent, A::Sent}, 3, false},
      // What was taken counts; the next call meets the one that was not.
      {{A::Sent, A::Pending}, 1, false},
      {{A::Sent, A::Failed}, 1, false},
      {{A::Pending}, std::nullopt, false},
      {{A::Failed}, std::nullopt, true},
  };
  // Three empty transmits; the scripted sender does not look at them, so only their number
  // matters.
  const PollTransmit batch[3] = {};
  for (const auto& c : cases) {
    ScriptedSender s(c.script);
    PollContext cx;
    auto r = s.poll_send_batch(cx, batch);
    // The batch stops at the first transmit that is not taken. With Sent, Pending there are two
    // polls and a result of 1, and the third transmit is not tried.
    EXPECT_EQ(s.polls, c.script.size());
    if (c.failed) {
      ASSERT_TRUE(r.is_ready());
      // A failure is reported only when nothing was taken before it; after one Sent, the same
      // failure gives a count of 1.
      EXPECT_FALSE(r.value());
    } else if (!c.taken) {
      EXPECT_TRUE(r.is_pending());
    } else {
      ASSERT_TRUE(r.is_ready() && r.value());
      EXPECT_EQ(*r.value(), *c.taken);
    }
  }
}

TEST(PollSocket, NothingNowIsAskedAgainAfterAMillisecondAndAnErrorEndsTheEndpoint) {
  rt::Runtime runtime{rt::RuntimeOptions{2}};
  // Time stands still until the test advances it, so the pause between polls can be checked
  // without real waiting.
  rt::ManualClock clock;
  auto sock = std::make_shared<FailingSocket>();
  auto ep = Endpoint::create(EndpointConfig::with_random_reset_key(), std::nullopt, sock, runtime.executor(),
                             clock.clock());
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->local_addr(), SocketAddr::v4(127, 0, 0, 1, 1));
  auto body = [](rt::ManualClock& clock, FailingSocket& sock, Endpoint ep) -> rt::awaitable<int> {
    // Each ready-with-nothing waits for the clock; no poll meanwhile.
    for (int polls = 1; polls <= 2; ++polls) {
      // Waits until the driver sleeps on the clock. By then it has polled, so the count is
      // settled: 1 in the first pass and 2 in the second. Advancing by 1 ms then releases exactly
      // that sleep.
      co_await clock.wait_sleepers(1);
      EXPECT_EQ(sock.polls, polls);
      clock.advance(1ms);
    }
    auto inc = co_await ep.accept();
    EXPECT_FALSE(inc);  // the driver ended on the error
    // Two empty polls and the failing one; after the error the socket is not polled again.
    EXPECT_EQ(sock.polls, 3);
    co_return 0;
  };
  // The limit uses a real clock, because a hang would leave the manual one standing still and the
  // test would not end.
  auto r = runtime.block_on(rt::Clock().timeout(10s, body(clock, *sock, *ep)));
  EXPECT_TRUE(r.has_value()) << "timed out";
}

}  // namespace
}  // namespace ruvo::quic::io
