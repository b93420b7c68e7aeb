// Hole punching scheduling and opening paths, on the handlers and on the
// run loop, with a fake connection and a manual clock.
#include <gtest/gtest.h>

#include "ruvo/socket/remote_map/fake_conn_test.hpp"

namespace ruvo::socket::remote_map {
namespace {

using namespace std::chrono_literals;
using testing::ActorEnv;
using testing::endpoint;
using testing::FakeConn;
using testing::relay_url;
using testing::v4;
using util::diag::Level;

constexpr auto T = kRemoteStateTarget;

// Tests call the actor's handlers directly unless they move it into the run loop. env comes first
// because the actor and tasks are built from it, and members are destroyed in reverse order.
struct HolepunchTest : ::testing::Test {
  ActorEnv env;
  util::diag::ScopedCapture cap;
  std::unique_ptr<RemoteStateActor> actor = std::make_unique<RemoteStateActor>(endpoint(1), env.deps());
  SendTasks tasks{env.io.get_executor()};

  // Adds a connection the way the actor receives one, through its message handler, which may start
  // a round or open paths before this returns. The caller must keep the returned pointer, since
  // the actor's record does not keep the connection alive.
  std::shared_ptr<FakeConn> add_conn(std::uint64_t id, ConnSide side,
                                     std::optional<NetworkPath> first = ip_path(v4("192.0.2.1", 5000)),
                                     std::optional<Duration> rtt = 20ms) {
    auto c = std::make_shared<FakeConn>(id, side);
    c->nat_remote = {v4("203.0.113.5", 6000)};
    if (first) c->add_path(*first, rtt);
    auto [tx, rx] = util::rt::oneshot::channel<PathWatcherConnHandle>();
    actor->handle_message(AddConnection{c, std::move(tx)}, tasks);
    return c;
  }
  std::size_t events(Level l, std::string_view msg) { return cap->count(l, T, msg); }
};

TEST_F(HolepunchTest, RepeatGuardHoldsIdenticalRoundsFiveSecondsApart) {
  env.local.set(SocketAddrSet{v4("198.51.100.1", 1000)});
  auto c = add_conn(1, ConnSide::Client);
  ASSERT_EQ(c->rounds.size(), 1u);  // the connection's arrival started one
  // That trace is written only when an earlier attempt exists to compare with, so the first round
  // leaves none.
  EXPECT_EQ(events(Level::Trace, "candidates to holepunch?"), 0u);
  Instant first = env.clock.now();

  env.clock.advance(1s);
  actor->do_holepunching();
  EXPECT_EQ(c->rounds.size(), 1u);
  EXPECT_EQ(events(Level::Trace, "not holepunching: no new addresses"), 1u);
  EXPECT_EQ(actor->scheduled_holepunch, first + 5s);
  // The guard ends 5 s after the first round and 1 s has passed, which leaves 4 s.
  EXPECT_EQ(*cap->find("no new addresses")->field("scheduled_in"), "4000000000ns");

  // 1 ns before the guard ends: still held back.
  env.clock.advance_to(first + 5s - 1ns);
  actor->do_holepunching();
  EXPECT_EQ(c->rounds.size(), 1u);
  // At exactly first + 5 s the guard no longer holds, although the candidates are unchanged.
  env.clock.advance(1ns);
  actor->do_holepunching();
  EXPECT_EQ(c->rounds.size(), 2u);

  // A changed candidate set starts a round at once.
  c->nat_remote.push_back(v4("203.0.113.6", 6000));
  actor->do_holepunching();
  EXPECT_EQ(c->rounds.size(), 3u);
  env.local.set(SocketAddrSet{v4("198.51.100.2", 1000)});
  // Setting env.local changes what the actor reads, but the connection learns the new address only
  // through this call, which also removes the old one.
  actor->handle_local_addrs_update();
  actor->do_holepunching();
  EXPECT_EQ(c->rounds.size(), 4u);
  EXPECT_EQ(c->nat_local, (SocketAddrSet{v4("198.51.100.2", 1000)}));
  // Four rounds started. The two calls held back by the guard are not counted as attempts.
  EXPECT_EQ(env.metrics->holepunch_attempts.load(), 4u);
}

TEST_F(HolepunchTest, NotEnoughAddressesRetryBacksOff) {
  // No local candidates: every round start fails with "Not enough addresses".
  auto c = add_conn(1, ConnSide::Client);
  ASSERT_TRUE(c->rounds.empty());
  std::vector<Duration> delays;
  // The failure on arrival set the first delay. Each pass records the pending delay, jumps to its
  // deadline and fails again, which sets the delay for the next pass.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(actor->scheduled_holepunch);
    delays.push_back(*actor->scheduled_holepunch - env.clock.now());
    env.clock.advance_to(*actor->scheduled_holepunch);
    // Cleared so that the assertion at the top of the next pass proves a new retry was scheduled,
    // not that the old one was left over.
    actor->scheduled_holepunch.reset();
    actor->do_holepunching();
  }
  // The delay doubles from 100 ms up to 3200 ms. The seventh would be 6400 ms and is cut to 5 s,
  // where it stays.
  std::vector<Duration> want = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5s, 5s, 5s};
  EXPECT_EQ(delays, want);
  // One failure from the connection's arrival plus nine from the loop.
  EXPECT_EQ(cap->count(Level::Debug, T, "failed to initiate NAT traversal: Not enough addresses"), 10u);
  // Candidates appear: the round starts and the back-off starts over.
  env.local.set(SocketAddrSet{v4("198.51.100.1", 1000)});
  actor->handle_local_addrs_update();
  actor->do_holepunching();
  EXPECT_EQ(c->rounds.size(), 1u);
  EXPECT_EQ(actor->holepunch_failures, 0u);
}

TEST_F(HolepunchTest, RoundFailuresAndTheirRetries) {
  struct Case {
    NatTraversalErrorKind err;
    std::optional<Duration> retry;
  };
  const std::vector<Case> cases = {
      {NatTraversalErrorKind::Paths, 100ms},
      {NatTraversalErrorKind::NotEnoughAddresses, 100ms},
      {NatTraversalErrorKind::ConnectionClosed, std::nullopt},
      {NatTraversalErrorKind::ExtensionNotNegotiated, std::nullopt},
      {NatTraversalErrorKind::TooManyAddresses, std::nullopt},
  };
  env.local.set(SocketAddrSet{v4("198.51.100.1", 1000)});
  for (auto& cs : cases) {
    SCOPED_TRACE(static_cast<int>(cs.err));
    // A new actor per case starts with no failures counted, which is why NotEnoughAddresses also
    // gets the base delay of 100 ms here.
    actor = std::make_unique<RemoteStateActor>(endpoint(1), env.deps());
    auto c = std::make_shared<FakeConn>(1, ConnSide::Client);
    // Must be queued before the AddConnection message, because handling that message already
    // starts the round. This is why add_conn is not used.
    c->round_errors.push_back(cs.err);
    c->add_path(ip_path(v4("192.0.2.1", 5000)), 20ms);
    auto [tx, rx] = util::rt::oneshot::channel<PathWatcherConnHandle>();
    actor->handle_message(AddConnection{c, std::move(tx)}, tasks);
    // A failed start must not be remembered as an attempt, or the repeat guard could hold back its
    // own retry.
    EXPECT_FALSE(actor->last_hp);
    if (cs.retry) {
      EXPECT_EQ(actor->scheduled_holepunch, env.clock.now() + *cs.retry);
    } else {
      EXPECT_FALSE(actor->scheduled_holepunch);
    }
  }
}

TEST_F(HolepunchTest, SmallestLiveClientConnectionIsChosen) {
  env.local.set(SocketAddrSet{v4("198.51.100.1", 1000)});
  auto server = add_conn(2, ConnSide::Server);
  auto dead = add_conn(3, ConnSide::Client);
  auto five = add_conn(5, ConnSide::Client);
  auto seven = add_conn(7, ConnSide::Client);
  // Adding connections can already start rounds, so the checks below compare against these counts
  // instead of fixed numbers.
  std::size_t five_before = five->rounds.size();
  std::size_t seven_before = seven->rounds.size();
  // Drops the last strong reference, so the actor's weak pointer to connection 3 no longer locks.
  // Connection 2 is lower still but is a server, which leaves 5 as the first match.
  dead.reset();
  // Without this the guard would hold the call back, since the candidates are the same and the
  // clock has not moved.
  actor->last_hp.reset();
  actor->do_holepunching();
  EXPECT_EQ(five->rounds.size(), five_before + 1);
  EXPECT_EQ(seven->rounds.size(), seven_before);
  EXPECT_TRUE(server->rounds.empty());
}

TEST_F(HolepunchTest, ServerOnlyActorRegistersCandidatesButNeverStartsARound) {
  env.local.set(SocketAddrSet{v4("198.51.100.1", 1000), v4("198.51.100.2", 1000)});
  // With no path there is no round-trip time to judge, so the quality check below cannot pass.
  auto s = add_conn(1, ConnSide::Server, std::nullopt);
  EXPECT_EQ(s->nat_local.size(), 2u);
  EXPECT_TRUE(s->rounds.empty());
  actor->check_connections_need_holepunch();
  EXPECT_EQ(cap->count(Level::Debug, T, "connections are not good enough, triggering holepunching"), 1u);
  // One from the connection's arrival and one from the quality check. The check does trigger, and
  // do_holepunching then stops because it finds no client.
  EXPECT_EQ(events(Level::Trace, "not holepunching: no client connection"), 2u);
}

TEST_F(HolepunchTest, QualityCheckThreshold) {
  struct Case {
    const char* name;
    std::optional<NetworkPath> path;
    Duration rtt;
    bool triggers;
  };
  const std::vector<Case> cases = {
      {"10 ms is good", ip_path(v4("192.0.2.1", 1)), 10ms, false},
      {"10 ms + 1 ns is not", ip_path(v4("192.0.2.1", 1)), 10ms + 1ns, true},
      {"a relay path does not count", relay_path(relay_url("https://r.example.invalid/"), endpoint(1)), 1ms,
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    actor = std::make_unique<RemoteStateActor>(endpoint(1), env.deps());
    // The pointer has to live through the check. An expired connection counts as not good, which
    // would make the 10 ms case trigger.
    auto conn = add_conn(1, ConnSide::Client, c.path, c.rtt);
    // Drops what the arrival logged, so only the explicit check is counted.
    cap->clear();
    actor->check_connections_need_holepunch();
    EXPECT_EQ(cap->count(Level::Debug, T, "connections are not good enough, triggering holepunching"),
              c.triggers ? 1u : 0u);
  }
  // No connection: nothing at all.
  actor = std::make_unique<RemoteStateActor>(endpoint(1), env.deps());
  cap->clear();
  actor->check_connections_need_holepunch();
  // The check returns before logging when there are no connections. Had it gone on to
  // do_holepunching, a trace would appear here.
  EXPECT_TRUE(cap->events().empty());
}

TEST_F(HolepunchTest, LocalCandidateSync) {
  auto c = std::make_shared<FakeConn>(1, ConnSide::Client);
  c->nat_local = {v4("198.51.100.1", 1), v4("198.51.100.2", 1)};
  // The connection was never added to the actor, as this method works on the one it is given.
  // Address .1 is removed, .2 is kept and .3 is added.
  actor->update_local_nat_candidates(*c, {v4("198.51.100.2", 1), v4("198.51.100.3", 1)});
  EXPECT_EQ(c->nat_local, (SocketAddrSet{v4("198.51.100.2", 1), v4("198.51.100.3", 1)}));
  EXPECT_EQ(events(Level::Trace, "updated local QNT addresses"), 1u);

  c->nat_negotiated = false;
  cap->clear();
  actor->update_local_nat_candidates(*c, {v4("198.51.100.9", 1)});
  EXPECT_EQ(cap->count(Level::Warn, T, "failed to get local nat candidates: q9's nat traversal was not negotiated"),
            1u);
  // When the current candidates cannot be read, the update stops after the warning, so the closing
  // trace must be absent.
  EXPECT_EQ(events(Level::Trace, "updated local QNT addresses"), 0u);
}

// ---------------------------------------------------------------- opening paths

NetworkPath relay_r() { return relay_path(relay_url("https://r.example.invalid/"), endpoint(1)); }
// Differs from relay_r only in its URL, which is enough to make it a separate path to the same
// endpoint.
NetworkPath relay_s() { return relay_path(relay_url("https://s.example.invalid/"), endpoint(1)); }

TEST_F(HolepunchTest, OpenPathRules) {
  auto c = add_conn(1, ConnSide::Client);
  auto& rec = actor->connections.at(1);
  // Forgets any opens made while the connection was being added, so the counts below cover only
  // the direct calls.
  c->open_calls.clear();
  // Already a path to it: no call.
  actor->open_path(1, rec, *c, ip_path(v4("192.0.2.1", 5000)));
  EXPECT_TRUE(c->open_calls.empty());
  // Not selected: Backup; the selected path: Available.
  actor->open_path(1, rec, *c, relay_r());
  actor->selected_path = relay_s();
  actor->open_path(1, rec, *c, relay_s());
  ASSERT_EQ(c->open_calls.size(), 2u);
  EXPECT_EQ(c->open_calls[0].second, QuicPathStatus::Backup);
  EXPECT_EQ(c->open_calls[1].second, QuicPathStatus::Available);
  // A lasting refusal: a warning, nothing queued.
  c->open_refusals.push_back(OpenPathErrorKind::ValidationFailed);
  // The refusal is used up by this call. Unlike MaxPathIdReached and RemoteCidsExhausted in the
  // tests below, this kind is not put in the retry queue.
  actor->open_path(1, rec, *c, ip_path(v4("192.0.2.7", 1)));
  EXPECT_EQ(cap->count(Level::Warn, T, "Opening path failed"), 1u);
  EXPECT_TRUE(actor->pending_open_paths.empty());
  EXPECT_FALSE(actor->scheduled_open_path);
  // A server connection never opens.
  auto s = add_conn(2, ConnSide::Server);
  s->open_calls.clear();
  actor->open_path(2, actor->connections.at(2), *s, relay_r());
  EXPECT_TRUE(s->open_calls.empty());
}

TEST_F(HolepunchTest, MaxPathIdReachedTwiceQueuesOnceAndRetries333msAfterTheLaterRefusal) {
  env.local.set(SocketAddrSet{v4("198.51.100.1", 1000)});
  auto c = add_conn(1, ConnSide::Client);
  auto& rec = actor->connections.at(1);
  c->open_calls.clear();
  c->open_refusals = {OpenPathErrorKind::MaxPathIdReached, OpenPathErrorKind::MaxPathIdReached};
  actor->open_path(1, rec, *c, relay_r());
  env.clock.advance(100ms);
  actor->open_path(1, rec, *c, relay_r());
  Instant later = env.clock.now();
  ASSERT_EQ(actor->pending_open_paths.size(), 1u);
  // The second refusal came 100 ms after the first and moved the deadline, so the retry is due 433
  // ms after the first refusal. The path itself is queued only once.
  EXPECT_EQ(actor->scheduled_open_path, later + 333ms);
  EXPECT_EQ(cap->count(Level::Trace, T, "scheduling open_path"), 2u);

  // The run loop's retry arm fires at the deadline, not before.
  c->open_calls.clear();
  auto [tx, rx] = util::rt::mpsc::channel<RemoteStateCommand>(kInboxCapacity);
  util::rt::CancellationToken token;
  // The loop takes over the actor, so the actor pointer is empty from here on and the test can
  // observe only the connection and the captured log.
  auto task = util::rt::spawn(env.io.get_executor(),
                              RemoteStateActor::run(std::move(actor), std::move(rx), {}, token));
  // Lets the loop start and wait on its timers before the clock moves.
  env.run();
  env.advance(332ms);
  EXPECT_TRUE(c->open_calls.empty());
  env.advance(1ms);
  ASSERT_EQ(c->open_calls.size(), 1u);
  EXPECT_EQ(c->open_calls[0].first, relay_r());
  EXPECT_EQ(cap->count(Level::Trace, T, "triggering scheduled path_open"), 1u);
  // The cancel is only a signal. The task needs another poll to notice it and finish.
  token.cancel();
  env.run();
  EXPECT_TRUE(task.is_finished());
}

TEST_F(HolepunchTest, RefusalsOfTwoPathsAreRetriedTogetherAfterTheSecond) {
  auto c = add_conn(1, ConnSide::Client);
  auto& rec = actor->connections.at(1);
  c->open_refusals = {OpenPathErrorKind::MaxPathIdReached, OpenPathErrorKind::RemoteCidsExhausted};
  actor->open_path(1, rec, *c, relay_r());
  env.clock.advance(200ms);
  actor->open_path(1, rec, *c, relay_s());
  // Both paths share one deadline, set by the later refusal, so the first path waits 200 ms + 333
  // ms in all.
  EXPECT_EQ(actor->scheduled_open_path, env.clock.now() + 333ms);
  c->open_calls.clear();
  // Called directly, so the deadline need not be reached. The queued paths are retried in the
  // order they were refused.
  actor->run_scheduled_path_open();
  ASSERT_EQ(c->open_calls.size(), 2u);
  EXPECT_EQ(c->open_calls[0].first, relay_r());
  EXPECT_EQ(c->open_calls[1].first, relay_s());
}

TEST_F(HolepunchTest, RetryArmOpensEveryQueuedPathOnEveryConnection) {
  auto a = add_conn(1, ConnSide::Client);
  auto b = add_conn(2, ConnSide::Client);
  a->open_calls.clear();
  b->open_calls.clear();
  actor->pending_open_paths = {relay_r(), relay_s()};
  actor->scheduled_open_path = env.clock.now();
  actor->run_scheduled_path_open();
  // Two queued paths on two connections make four opens, and the queue and its deadline are
  // cleared afterwards.
  EXPECT_EQ(a->open_calls.size() + b->open_calls.size(), 4u);
  EXPECT_TRUE(actor->pending_open_paths.empty());
  EXPECT_FALSE(actor->scheduled_open_path);
}

TEST_F(HolepunchTest, RunLoopTriggersRounds) {
  env.local.set(SocketAddrSet{v4("198.51.100.1", 1000)});
  auto c = add_conn(1, ConnSide::Client);  // 20 ms: not good enough
  ASSERT_EQ(c->rounds.size(), 1u);
  Instant t0 = env.clock.now();
  auto [tx, rx] = util::rt::mpsc::channel<RemoteStateCommand>(kInboxCapacity);
  util::rt::CancellationToken token;
  auto task = util::rt::spawn(env.io.get_executor(), RemoteStateActor::run(std::move(actor), std::move(rx), {}, token));
  env.run();
  // The first interval tick is due at once: the check runs and meets the
  // repeat guard.
  EXPECT_EQ(cap->count(Level::Debug, T, "connections are not good enough, triggering holepunching"), 1u);
  EXPECT_EQ(c->rounds.size(), 1u);

  // The server advertises an address: a new round at once.
  c->nat_remote.push_back(v4("203.0.113.9", 6000));
  // nat_remote is changed before the event is published because the round reads its candidates
  // from the connection. With the old list the repeat guard would hold the round back.
  c->nat_events.publish(NatTraversalEvent{NatTraversalEvent::Kind::AddressAdded, quic::SocketAddr::v4(203, 0, 113, 9, 6000)});
  env.run();
  EXPECT_EQ(cap->count(Level::Trace, T, "remote addrs updated, triggering holepunching"), 1u);
  EXPECT_EQ(c->rounds.size(), 2u);

  // Our direct addresses change: candidates pushed, then a round.
  auto local_updates = cap->count(Level::Trace, T, "local addrs updated, triggering holepunching");
  std::size_t rounds = c->rounds.size();
  // The candidate set differs from the one in the last round, so the guard lets this round through
  // although the clock still stands at t0.
  env.local.set(SocketAddrSet{v4("198.51.100.1", 1000), v4("198.51.100.2", 1000)});
  env.run();
  EXPECT_EQ(cap->count(Level::Trace, T, "local addrs updated, triggering holepunching"), local_updates + 1);
  EXPECT_EQ(c->nat_local.size(), 2u);
  EXPECT_EQ(c->rounds.size(), rounds + 1);

  // The guard's schedule from the first check fires 5 s after the start.
  env.advance_to_time(t0 + 5s);
  EXPECT_EQ(cap->count(Level::Trace, T, "triggering scheduled holepunching"), 1u);
  // The latest round also ran at t0, so its guard ends at exactly this moment and the same
  // candidates may be tried again.
  EXPECT_EQ(c->rounds.size(), rounds + 2);

  // Every 60 s the check runs again.
  env.advance_to_time(t0 + 60s);
  EXPECT_EQ(cap->count(Level::Debug, T, "connections are not good enough, triggering holepunching"), 2u);
  // The previous round is 55 s old by now, so this check is not held back as the first one was.
  EXPECT_EQ(c->rounds.size(), rounds + 3);
  token.cancel();
  env.run();
  EXPECT_TRUE(task.is_finished());
}

}  // namespace
}  // namespace ruvo::socket::remote_map
