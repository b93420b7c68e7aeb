// The actor's commands, path events and datagram send tasks, on the
// handlers with a fake connection and a manual clock.
#include "ruvo/socket/remote_map/remote_state.hpp"

#include <gtest/gtest.h>

#include "ruvo/socket/remote_map/fake_conn_test.hpp"

namespace ruvo::socket::remote_map {
namespace {

using namespace std::chrono_literals;
using testing::ActorEnv;
using testing::endpoint;
using testing::FakeConn;
using testing::FakeSender;
using testing::relay_url;
using testing::v4;
using testing::established;
using testing::abandoned;
using util::diag::Level;

constexpr auto T = kRemoteStateTarget;

// The relay path carries endpoint(1), the id of the actor under test. The two IP paths differ from
// each other in the address alone.
NetworkPath relay_a() { return relay_path(relay_url("https://r.example.invalid/"), endpoint(1)); }
NetworkPath ip_a() { return ip_path(v4("192.0.2.1", 5000)); }
NetworkPath ip_b() { return ip_path(v4("192.0.2.2", 5000)); }

// Counts the lookups started and hands out a channel with nothing in it. Tests pass results
// straight to handle_address_lookup_item instead of sending them through the channel.
struct FakeLookup final : AddressLookup {
  util::rt::mpsc::Receiver<AddressLookupResult> resolve(const EndpointId&) override {
    ++calls;
    auto [t, r] = util::rt::mpsc::channel<AddressLookupResult>(8);
    // Keeping the sender keeps the channel open, so a started lookup does not end by itself. A
    // later call replaces it.
    tx.emplace(std::move(t));
    return std::move(r);
  }
  int calls = 0;
  std::optional<util::rt::mpsc::Sender<AddressLookupResult>> tx;
};

// The run loop is not started here: commands go directly into the handlers, and finished send
// tasks stay in `tasks` until a test joins them. `env` is declared first because the actor and the
// task set are built from it, and so it is destroyed last.
struct ActorTest : ::testing::Test {
  ActorEnv env;
  util::diag::ScopedCapture cap;
  std::shared_ptr<FakeLookup> lookup = std::make_shared<FakeLookup>();
  std::unique_ptr<RemoteStateActor> actor = std::make_unique<RemoteStateActor>(endpoint(1), env.deps(lookup));
  SendTasks tasks{env.io.get_executor()};
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();

  // The path is added before the command, so on_add_connection finds path 0 and opens it at once.
  // The caller should hold on to the returned pointer, because the actor's record has just a weak
  // reference.
  std::shared_ptr<FakeConn> add_conn(std::uint64_t id, ConnSide side, std::optional<NetworkPath> first = ip_a(),
                                     std::optional<Duration> rtt = 20ms) {
    auto c = std::make_shared<FakeConn>(id, side);
    if (first) c->add_path(*first, rtt);
    auto [tx, rx] = util::rt::oneshot::channel<PathWatcherConnHandle>();
    actor->handle_message(AddConnection{c, std::move(tx)}, tasks);
    // The reply is there without running the executor, since the handler sends it before
    // returning.
    EXPECT_TRUE(rx.try_recv());
    return c;
  }
  // Several tests ignore the returned receiver and use this call to fill the address book.
  util::rt::oneshot::Receiver<ResolveOutcome> resolve(std::set<TransportAddress> addrs) {
    auto [tx, rx] = util::rt::oneshot::channel<ResolveOutcome>();
    actor->handle_message(ResolveRemote{std::move(addrs), std::move(tx)}, tasks);
    return std::move(rx);
  }
  // The batch is empty because these tests look at destinations, not at contents.
  void datagram() { actor->handle_message(SendDatagram{DatagramBatch{}, sender}, tasks); }
};

// ---------------------------------------------------------------- SendDatagram

TEST_F(ActorTest, DatagramGoesToTheSelectedPathOnlyWithoutItsLocalAddress) {
  // Two other addresses are known, so a send to all known paths would show up as more than one
  // entry below.
  resolve({TransportAddress(v4("192.0.2.9", 1)), TransportAddress(relay_url("https://r.example.invalid/"))});
  actor->selected_path = ip_path(v4("192.0.2.1", 5000), boost::asio::ip::make_address("10.0.0.1"));
  datagram();
  env.run();
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0], ip_a());
}

TEST_F(ActorTest, DatagramWithoutSelectedPathGoesToEveryKnownAddressButOurOwn) {
  env.local.set(SocketAddrSet{v4("198.51.100.1", 1)});
  resolve({TransportAddress(v4("198.51.100.1", 1)), TransportAddress(v4("192.0.2.9", 1)),
           TransportAddress(relay_url("https://r.example.invalid/"))});
  // The actor's copy of our addresses is refreshed by the handlers that read it.
  actor->handle_local_addrs_update();
  datagram();
  env.run();
  // Three addresses are known and one is our own, which leaves one direct and one relay
  // destination.
  EXPECT_EQ(sender->sent.size(), 2u);
  EXPECT_EQ(cap->count(Level::Trace, T, "not sending datagram to our own address"), 1u);
}

TEST_F(ActorTest, DatagramWithNowhereToGoMakesNoTask) {
  datagram();
  EXPECT_EQ(cap->count(Level::Warn, T, "Cannot send datagrams: No paths to remote endpoint known"), 1u);
  EXPECT_EQ(tasks.len(), 0u);
  // Only our own addresses: one event each, no task.
  env.local.set(SocketAddrSet{v4("198.51.100.1", 1), v4("198.51.100.2", 1)});
  // The book now holds two addresses, both ours. Each is skipped with its own trace, and the
  // destination list ends up empty.
  resolve({TransportAddress(v4("198.51.100.1", 1)), TransportAddress(v4("198.51.100.2", 1))});
  actor->handle_local_addrs_update();
  datagram();
  EXPECT_EQ(cap->count(Level::Trace, T, "not sending datagram to our own address"), 2u);
  EXPECT_EQ(tasks.len(), 0u);
}

TEST_F(ActorTest, SeventeenthSendTaskIsDropped) {
  // Sends to a relay stay pending in the fake sender, so with this address alone the tasks do not
  // finish and the set fills up.
  resolve({TransportAddress(relay_url("https://r.example.invalid/"))});
  for (int i = 0; i < 16; ++i) datagram();
  env.run();
  EXPECT_EQ(tasks.len(), 16u);
  EXPECT_EQ(sender->sent.size(), 16u);
  // The set already holds 16 tasks, so this datagram is dropped before a task is made, and the
  // sender's count stays at 16.
  datagram();
  env.run();
  EXPECT_EQ(cap->count(Level::Debug, T, "dropping datagram: send task limit reached"), 1u);
  EXPECT_EQ(tasks.len(), 16u);
  EXPECT_EQ(sender->sent.size(), 16u);
}

TEST_F(ActorTest, RelayOnlySendTimesOutAtThreeSeconds) {
  resolve({TransportAddress(relay_url("https://r.example.invalid/"))});
  datagram();
  // The first run starts the task, which takes its deadline from the manual clock at that moment.
  // The steps below count from there.
  env.run();
  // One nanosecond before the deadline the task must still be waiting; the next step brings the
  // clock exactly to 3 s.
  env.advance(3s - 1ns);
  EXPECT_FALSE(tasks.set().try_join_next());
  EXPECT_EQ(cap->count(Level::Debug, T, "Datagram send timed out"), 0u);
  env.advance(1ns);
  auto done = tasks.set().try_join_next();
  ASSERT_TRUE(done);
  // Running out of time is a normal end of the task, not an error.
  EXPECT_TRUE(done->second.has_value());
  EXPECT_EQ(cap->count(Level::Debug, T, "Datagram send timed out"), 1u);
  EXPECT_EQ(tasks.len(), 0u);
}

TEST_F(ActorTest, SendTaskEndsWhenEverySendEnded) {
  // IP sends are done at once; one failure gives its event and does not hold
  // the others back.
  sender->fail_ip = true;
  resolve({TransportAddress(v4("192.0.2.9", 1)), TransportAddress(v4("192.0.2.10", 1))});
  datagram();
  env.run();
  auto done = tasks.set().try_join_next();
  ASSERT_TRUE(done);
  // The words appear twice because the log message puts its own prefix before an error text that
  // starts the same way.
  auto ev = cap->find("failed to send datagram: failed to send datagram to Ip(");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->level, Level::Debug);
  EXPECT_TRUE(ev->field("target"));
  // The clock was not moved, so the task ended because its sends did and not because of the
  // deadline.
  EXPECT_EQ(cap->count(Level::Debug, T, "Datagram send timed out"), 0u);
  // The task ran inside the span of the command that made it.
  ASSERT_FALSE(ev->spans.empty());
  // The span passes through two spawns: SendTasks::add hands it to the task, and the task hands it
  // to each send.
  EXPECT_EQ(ev->spans.back(), "handle_message");
}

TEST_F(ActorTest, IpAndRelaySendEndsAtTheDeadline) {
  resolve({TransportAddress(v4("192.0.2.9", 1)), TransportAddress(relay_url("https://r.example.invalid/"))});
  datagram();
  env.run();
  EXPECT_EQ(sender->sent.size(), 2u);
  // The IP send is done already, but the pending relay send keeps the task alive until the
  // deadline.
  EXPECT_FALSE(tasks.set().try_join_next());
  env.advance(3s);
  EXPECT_TRUE(tasks.set().try_join_next());
  EXPECT_EQ(cap->count(Level::Debug, T, "Datagram send timed out"), 1u);
}

// ---------------------------------------------------------------- ResolveRemote and lookup

TEST_F(ActorTest, ResolveWaitsAndStartsOneLookup) {
  // With no address given or known there is nothing to answer with, so the request waits and a
  // lookup starts.
  auto r1 = resolve({});
  EXPECT_FALSE(r1.try_recv());
  EXPECT_EQ(lookup->calls, 1);
  auto r2 = resolve({});
  EXPECT_EQ(lookup->calls, 1);  // one runs already
  AddressLookupItem item{endpoint(1), {TransportAddress(v4("192.0.2.9", 1))}, "dns"};
  actor->handle_address_lookup_item(AddressLookupResult(item));
  // One item answers both requests, although the second one started no lookup of its own.
  EXPECT_TRUE(r1.try_recv()->has_value());
  EXPECT_TRUE(r2.try_recv()->has_value());
  EXPECT_TRUE(actor->lookup_stream);  // still running
  auto& st = actor->address_book.paths().begin()->second;
  EXPECT_TRUE(st.sources.contains(Source::address_lookup("dns")));
  // nullopt stands for the end of the stream. It also clears lookup_stream, so the last check
  // below depends on the selected path alone.
  actor->handle_address_lookup_item(std::nullopt);
  EXPECT_FALSE(actor->lookup_stream);
  // With a path selected no lookup starts.
  actor->selected_path = ip_a();
  resolve({});
  EXPECT_EQ(lookup->calls, 1);
}

TEST_F(ActorTest, LookupErrorsEndTheLookupAndAnswerTheWaitingReplies) {
  auto r = resolve({});
  actor->handle_address_lookup_item(
      AddressLookupResult(AddressLookupResolveError{AddressLookupResolveError::Kind::NoServiceConfigured, {}}));
  EXPECT_EQ(cap->count(Level::Trace, T, "Address Lookup not configured"), 1u);
  auto got = r.try_recv();
  ASSERT_TRUE(got);
  // The waiting request receives the lookup's error itself, not an empty success.
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().kind, AddressLookupResolveError::Kind::NoServiceConfigured);
  EXPECT_FALSE(actor->lookup_stream);
}

TEST_F(ActorTest, LookupItemForAnotherEndpointIsIgnored) {
  resolve({});
  // The actor is for endpoint(1), so this address must not reach its book.
  AddressLookupItem item{endpoint(2), {TransportAddress(v4("192.0.2.9", 1))}, "dns"};
  actor->handle_address_lookup_item(AddressLookupResult(item));
  EXPECT_EQ(cap->count(Level::Warn, T, "Address Lookup emitted item for wrong remote endpoint"), 1u);
  EXPECT_TRUE(actor->address_book.paths().empty());
  // A wrong item does not stop the lookup; an error or the end of the stream does.
  EXPECT_TRUE(actor->lookup_stream);
}

// The request is answered even when there is nothing to list.
TEST_F(ActorTest, RemoteInfoOnAnEmptyBook) {
  auto [tx, rx] = util::rt::oneshot::channel<RemoteSnapshot>();
  actor->handle_message(RemoteInfo{std::move(tx)}, tasks);
  auto snap = rx.try_recv();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->endpoint_id, endpoint(1));
  EXPECT_TRUE(snap->addrs.empty());
}

// ---------------------------------------------------------------- AddConnection

TEST_F(ActorTest, AddConnectionOpensRelayPathsOnlyForADirectClientConnection) {
  struct Case {
    const char* name;
    ConnSide side;
    NetworkPath first;
    std::size_t opens;
  };
  const std::vector<Case> cases = {
      {"client, first path direct: one per relay", ConnSide::Client, ip_a(), 2},
      {"client, first path relay: none", ConnSide::Client, relay_a(), 0},
      {"server: none", ConnSide::Server, ip_a(), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh actor for each case, so paths, connections and selection do not carry over.
    actor = std::make_unique<RemoteStateActor>(endpoint(1), env.deps(lookup));
    // Two relays are known, which gives the expected count of 2 in the first case. The direct
    // address is there to show that it is left alone.
    resolve({TransportAddress(relay_url("https://r.example.invalid/")),
             TransportAddress(relay_url("https://s.example.invalid/")), TransportAddress(v4("192.0.2.9", 1))});
    auto conn = add_conn(1, c.side, c.first);
    std::size_t relay_opens = 0;
    for (auto& [p, st] : conn->open_calls)
      if (is_relay(p)) ++relay_opens;
    EXPECT_EQ(relay_opens, c.opens);
    // Adding a connection opens extra paths to relays; a known direct address is not opened by it.
    for (auto& [p, st] : conn->open_calls) EXPECT_FALSE(p == ip_path(v4("192.0.2.9", 1)));
  }
}

TEST_F(ActorTest, AddConnectionRegistersTheFirstPathAndSelectsIt) {
  auto c = add_conn(1, ConnSide::Client);
  EXPECT_EQ(env.metrics->num_conns_opened.load(), 1u);
  ASSERT_TRUE(actor->selected_path);
  // The first path is selected within the AddConnection command itself, with no path event needed.
  EXPECT_EQ(*actor->selected_path, ip_a());
  EXPECT_EQ(c->paths.at(0).status, QuicPathStatus::Available);
  EXPECT_EQ(actor->address_book.paths().at(TransportsAddr::ip(v4("192.0.2.1", 5000))).status.kind,
            PathStatus::Kind::Open);
  // The same connection again replaces its record.
  auto [tx, rx] = util::rt::oneshot::channel<PathWatcherConnHandle>();
  actor->handle_message(AddConnection{c, std::move(tx)}, tasks);
  // The id is the same, so the old record is erased before the new one goes in and the count stays
  // at one.
  EXPECT_EQ(actor->connections.size(), 1u);
}

TEST_F(ActorTest, NetworkChangePingsEveryPathAndHolepunchesOnlyWhenMajor) {
  env.local.set(SocketAddrSet{v4("198.51.100.1", 1)});
  auto c = add_conn(1, ConnSide::Client);
  c->add_path(ip_b(), 30ms);
  // The ping loop goes through the record's path map, so the second path has to be reported as
  // established before it can be pinged.
  actor->handle_path_event(1, established(1));
  std::size_t rounds = c->rounds.size();
  // The last attempt is forgotten so that it cannot hold back the round expected from the major
  // change.
  actor->last_hp.reset();
  actor->handle_message(NetworkChange{false}, tasks);
  // Path 0 and path 1 are pinged once each; the minor change starts no round, as the next line
  // checks.
  EXPECT_EQ(c->pinged.size(), 2u);
  EXPECT_EQ(c->rounds.size(), rounds);
  actor->handle_message(NetworkChange{true}, tasks);
  EXPECT_EQ(c->rounds.size(), rounds + 1);
}

// ---------------------------------------------------------------- path events

TEST_F(ActorTest, PathEventsUpdateMapBookAndSelection) {
  auto c = add_conn(1, ConnSide::Client);
  // Established for a path the connection does not have: only the trace.
  cap->clear();
  actor->handle_path_event(1, established(9));
  EXPECT_EQ(cap->count(Level::Trace, T, "path open event for unknown path"), 1u);
  // The log was cleared after the connection was added, so the missing message shows that the
  // unknown path led to no new selection.
  EXPECT_FALSE(cap->find("keeping current path"));

  // Two paths to one relay: abandoning the first keeps the address open.
  auto r1 = c->add_path(relay_a(), 80ms);
  auto r2 = c->add_path(relay_a(), 90ms);
  actor->handle_path_event(1, established(r1));
  actor->handle_path_event(1, established(r2));
  // Two relay paths were opened and the first path is direct, so exactly two timeouts show that
  // the direct path got none.
  EXPECT_EQ(c->idle_timeouts.size(), 2u);
  EXPECT_EQ(c->idle_timeouts[0].second, 30s);
  EXPECT_EQ(env.metrics->paths_relay.load(), 2u);
  EXPECT_EQ(env.metrics->num_conns_direct.load(), 1u);
  auto key = remote_addr(relay_a());
  // The path leaves the fake connection before the event is handled, as the event reports a path
  // already gone.
  c->paths.erase(r1);
  actor->handle_path_event(1, abandoned(r1));
  // The second path still goes to this relay, so the address counts as open until that one is
  // abandoned too.
  EXPECT_EQ(actor->address_book.paths().at(key).status.kind, PathStatus::Kind::Open);
  c->paths.erase(r2);
  actor->handle_path_event(1, abandoned(r2));
  EXPECT_EQ(actor->address_book.paths().at(key).status.kind, PathStatus::Kind::Inactive);
  EXPECT_EQ(cap->count(Level::Debug, "ruvo::_events::path::abandoned", "path::abandoned"), 2u);
  // Unknown id on Abandoned; lagged marker.
  actor->handle_path_event(1, abandoned(42));
  EXPECT_EQ(cap->count(Level::Debug, T, "path not in path_id_map"), 1u);
  actor->handle_path_event(1, PathEventItem(quic::io::Lagged{1}));
  EXPECT_EQ(cap->count(Level::Warn, T, "missed a PathEvent, RemoteStateActor lagging"), 1u);
  // No connection has the id 77, and such an event is treated like a late one from a removed
  // connection.
  actor->handle_path_event(77, established(0));
  EXPECT_EQ(cap->count(Level::Trace, T, "event for removed connection"), 1u);
}

TEST_F(ActorTest, SelectionClosesSurplusDirectPathsOfClientConnectionsOnly) {
  // Both connections belong to one actor and share its selected path, so the different outcome
  // comes from the side alone.
  auto c = add_conn(1, ConnSide::Client, relay_a(), 50ms);
  auto s = add_conn(2, ConnSide::Server, relay_a(), 50ms);
  for (auto* conn : {c.get(), s.get()}) {
    // The extra paths get the ids 1 to 3 and have no RTT, so none of them can be ranked above the
    // 50 ms relay.
    for (int i = 1; i <= 3; ++i) conn->add_path(ip_path(v4("192.0.2.50", 7000 + i)), std::nullopt);
  }
  for (PathId id = 1; id <= 3; ++id) {
    actor->handle_path_event(1, established(id));
    actor->handle_path_event(2, established(id));
  }
  // No direct path has statistics: the relay stays selected, and every direct
  // path of the client connection is closed; the server closes none.
  ASSERT_TRUE(actor->selected_path);
  EXPECT_TRUE(is_relay(*actor->selected_path));
  // Compared as a set, so neither the order of the closes nor a repeated one matters.
  std::set<PathId> closed(c->closed_paths.begin(), c->closed_paths.end());
  EXPECT_EQ(closed, (std::set<PathId>{1, 2, 3}));
  EXPECT_TRUE(s->closed_paths.empty());
}

// A client connection without a relay or custom path keeps one spare direct
// path besides the selected one (the best-ranked other), so losing the
// selected path does not end the connection; with a relay or custom path
// every other direct path is closed.  The first path (ip_a, 20 ms) is
// selected throughout.
TEST_F(ActorTest, SelectionKeepsOneSpareDirectPathOnlyWithoutARelayOrCustomPath) {
  const std::uint8_t custom_bytes[] = {1, 2};
  const NetworkPath custom = custom_path(CustomAddr(7, util::ByteView(custom_bytes, 2)));
  const NetworkPath ip_c = ip_path(v4("192.0.2.3", 5000));
  // An IPv6 address, in spite of the helper's name; the bias case needs one.
  const NetworkPath ip6_d = ip_path(v4("2001:db8::4", 5000));
  struct Case {
    const char* name;
    std::vector<std::pair<NetworkPath, std::optional<Duration>>> more;  // path ids 1, 2, ...
    std::set<PathId> closed;
    std::optional<PathId> spare;
  };
  // In the bias case the IPv6 path at 32 ms is kept over the IPv4 path at 30 ms, so path 1 closes
  // and path 2 is the spare. By RTT alone it would be the other way round. In the case before it,
  // 30 ms beats 40 ms without the bias.
  const Case cases[] = {
      {"two direct, no relay: the other is the spare", {{ip_b(), 30ms}}, {}, 1},
      {"three direct, no relay: the better other is kept", {{ip_b(), 40ms}, {ip_c, 30ms}}, {1}, 2},
      {"the spare is ranked with the bias", {{ip_b(), 30ms}, {ip6_d, 32ms}}, {1}, 2},
      {"no other RTT known: the first other is kept", {{ip_b(), std::nullopt}, {ip_c, std::nullopt}}, {2}, 1},
      {"two direct and a relay: the other is closed", {{ip_b(), 30ms}, {relay_a(), 80ms}}, {1}, std::nullopt},
      {"two direct and a custom path: the other is closed", {{ip_b(), 30ms}, {custom, 80ms}}, {1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    actor = std::make_unique<RemoteStateActor>(endpoint(1), env.deps(lookup));
    auto conn = add_conn(1, ConnSide::Client);
    // Paths are established one at a time and a selection follows each, so a path can be the spare
    // first and be closed when a better one arrives.
    for (const auto& [np, rtt] : c.more) actor->handle_path_event(1, established(conn->add_path(np, rtt)));
    ASSERT_TRUE(actor->selected_path);
    EXPECT_EQ(*actor->selected_path, ip_a());
    EXPECT_EQ(std::set<PathId>(conn->closed_paths.begin(), conn->closed_paths.end()), c.closed);
    EXPECT_EQ(conn->paths.at(0).status, QuicPathStatus::Available);
    // The spare stays open but is marked Backup, while the selected path is Available.
    if (c.spare) {
      EXPECT_EQ(conn->paths.at(*c.spare).status, QuicPathStatus::Backup);
    }
    // The same connection seen from the server side closes nothing.
    actor = std::make_unique<RemoteStateActor>(endpoint(1), env.deps(lookup));
    auto server = add_conn(1, ConnSide::Server);
    for (const auto& [np, rtt] : c.more) actor->handle_path_event(1, established(server->add_path(np, rtt)));
    EXPECT_TRUE(server->closed_paths.empty());
  }
}

// With its spare kept, losing the selected direct path moves the selection
// to the spare.
TEST_F(ActorTest, AbandonedSelectedDirectPathFailsOverToTheSpare) {
  auto c = add_conn(1, ConnSide::Client);
  // At 30 ms the second path loses to the 20 ms one and becomes the spare, which is not closed.
  actor->handle_path_event(1, established(c->add_path(ip_b(), 30ms)));
  ASSERT_TRUE(c->closed_paths.empty());
  c->paths.erase(0);
  actor->handle_path_event(1, abandoned(0));
  ASSERT_TRUE(actor->selected_path);
  EXPECT_EQ(*actor->selected_path, ip_b());
  // The spare was Backup until now, so the failover has to raise its status as well as select it.
  EXPECT_EQ(c->paths.at(1).status, QuicPathStatus::Available);
  EXPECT_TRUE(c->closed_paths.empty());
}

TEST_F(ActorTest, SingleUnselectedDirectPathStaysOpenAsBackup) {
  auto c = add_conn(1, ConnSide::Client, relay_a(), 50ms);
  // Without an RTT this path cannot replace the 50 ms relay. As the one direct path of the
  // connection it is not surplus either.
  c->add_path(ip_b(), std::nullopt);
  actor->handle_path_event(1, established(1));
  EXPECT_TRUE(c->closed_paths.empty());
  EXPECT_EQ(c->paths.at(1).status, QuicPathStatus::Backup);
  // Its RTT becomes known and better: it is selected and made Available.
  c->set_rtt(1, 5ms);
  // Called directly, because setting the RTT on the fake sends no path event that would start a
  // selection.
  actor->select_path();
  EXPECT_EQ(*actor->selected_path, ip_b());
  EXPECT_EQ(c->paths.at(1).status, QuicPathStatus::Available);
  // The statuses swap: the relay that was selected before is turned down to Backup.
  EXPECT_EQ(c->paths.at(0).status, QuicPathStatus::Backup);
}

TEST_F(ActorTest, ConnectionCloseClearsTheSelectionWithTheLastConnection) {
  auto a = add_conn(1, ConnSide::Client);
  auto b = add_conn(2, ConnSide::Client, ip_b(), 30ms);
  ASSERT_TRUE(actor->selected_path);
  // The remaining connection keeps the selection from being cleared; the check is that some path
  // is selected, not which one.
  actor->handle_connection_closed(1, ConnCloseInfo{{}, {{0, PathStats{}}}});
  EXPECT_TRUE(actor->selected_path);  // one connection left
  EXPECT_EQ(env.metrics->num_conns_closed.load(), 1u);
  actor->handle_connection_closed(2, ConnCloseInfo{{}, {{0, PathStats{}}}});
  EXPECT_FALSE(actor->selected_path);
  // A second close for the same id finds no record, so the closed counter stays at 2.
  actor->handle_connection_closed(2, ConnCloseInfo{});  // already removed
  EXPECT_EQ(env.metrics->num_conns_closed.load(), 2u);
}

}  // namespace
}  // namespace ruvo::socket::remote_map
