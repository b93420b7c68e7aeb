// The remote map and the actors' lifecycle on the run loop, on a manual
// clock: idle end and clean-up, restart with the commands that came during
// the end, connections keeping an actor alive.
#include "ruvo/socket/remote_map/remote_map.hpp"

#include <gtest/gtest.h>

#include "ruvo/socket/remote_map/fake_conn_test.hpp"

namespace ruvo::socket::remote_map {
namespace {

using namespace std::chrono_literals;
using testing::ActorEnv;
using testing::endpoint;
using testing::FakeConn;
using testing::v4;
using util::diag::Level;
namespace rt = util::rt;

// Run as a spawned task, so the map and out must outlive it; out stays empty until an entry is
// removed.
rt::awaitable<void> reap_one(RemoteMap& map, std::optional<EndpointId>& out) {
  out = co_await map.remote_map_actor_tick();
}
rt::awaitable<void> deliver(RemoteMap& map, EndpointId id, RemoteStateCommand cmd, bool& done) {
  co_await map.handle_remote_map_message(id, std::move(cmd));
  done = true;
}

// Member order matters: map is built from env.deps(), so env has to be declared first and is
// destroyed after it.
struct RemoteMapTest : ::testing::Test {
  ActorEnv env;
  util::diag::ScopedCapture cap;
  RemoteMap map{RemoteMapConfig{env.deps(), rt::CancellationToken(), {}}};
  EndpointId id = endpoint(1);

  // Delivers through the same path the socket actor uses. The done check shows that the delivery
  // finished within one run of the loop and is not still waiting for inbox space or an ended
  // actor.
  void send(RemoteStateCommand cmd) {
    bool done = false;
    auto t = rt::spawn(env.io.get_executor(), deliver(map, id, std::move(cmd), done));
    env.run();
    ASSERT_TRUE(done);
  }
  // Asks the actor for its state, starting one if the remote has none. Uses EXPECT and a fallback
  // value because a fatal assertion cannot return from a non-void function.
  RemoteSnapshot info() {
    auto [tx, rx] = rt::oneshot::channel<RemoteSnapshot>();
    send(RemoteInfo{std::move(tx)});
    env.run();
    auto s = rx.try_recv();
    EXPECT_TRUE(s);
    return s ? std::move(*s) : RemoteSnapshot{id, {}};
  }
};

TEST_F(RemoteMapTest, IdleActorEndsAfterSixtySecondsAndIsCleanedUp) {
  // The reaper waits while there is no actor at all, and wakes for the first.
  std::optional<EndpointId> reaped;
  // Started before any actor exists, so it first waits on an empty task set and depends on the
  // notification sent when an actor is created.
  auto reaper = rt::spawn(env.io.get_executor(), reap_one(map, reaped));
  env.run();
  EXPECT_EQ(map.mapped_addrs().endpoint_addrs.size(), 0u);
  map.get_or_start(id);
  EXPECT_EQ(map.mapped_addrs().endpoint_addrs.size(), 1u);
  auto mapped = map.mapped_addrs().endpoint_addrs.get_or_insert(id);
  env.run();
  EXPECT_EQ(cap->count(Level::Trace, kRemoteStateTarget, "actor started"), 1u);
  // Stops one nanosecond short of the limit; the single nanosecond added below must then end the
  // actor, which pins the timeout to exactly 60 seconds.
  env.advance(60s - 1ns);
  EXPECT_FALSE(reaped);
  EXPECT_TRUE(map.read_only().get(id));
  env.advance(1ns);
  ASSERT_TRUE(reaped);
  EXPECT_EQ(*reaped, id);
  EXPECT_FALSE(map.read_only().get(id));
  EXPECT_EQ(cap->count(Level::Trace, kRemoteStateTarget, "idle timeout expired and still idle: terminate actor"), 1u);
  auto ev = cap->find("cleaned up RemoteStateActor");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->field("remote_id"), id.to_hex());
  // The next command starts a fresh actor.
  EXPECT_TRUE(info().addrs.empty());
  // The remote keeps its mapped address across actors.
  EXPECT_EQ(map.mapped_addrs().endpoint_addrs.get_or_insert(id), mapped);
}

// Covers the failed-send branch of handle_remote_map_message, with no reaper task that could take
// the ended actor first.
TEST_F(RemoteMapTest, ResolveRemoteArrivingWhileTheActorEndsReachesTheRestartedActor) {
  map.get_or_start(id);
  env.run();
  env.advance(60s);  // the actor ends; nobody has reaped it yet
  auto stale = map.read_only().get(id);
  // The entry outlives its actor until someone reaps it, which is why the lookup still finds a
  // sender, though a closed one.
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->is_closed());

  auto [tx, rx] = rt::oneshot::channel<ResolveOutcome>();
  // The send to the stale inbox fails and returns the command. The ended actor is then reaped with
  // no commands of its own, this one is added, and the list of one causes a restart instead of a
  // clean-up.
  send(ResolveRemote{{TransportAddress(v4("192.0.2.7", 9))}, std::move(tx)});
  env.run();
  auto ev = cap->find("restarting terminated RemoteStateActor: messages received during shutdown");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->field("remote_id"), id.to_hex());
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->has_value());
  auto snap = info();
  ASSERT_EQ(snap.addrs.size(), 1u);
  EXPECT_EQ(snap.addrs[0].addr, TransportAddress(v4("192.0.2.7", 9)));
  // The restart replaced the closed sender in the table, so new lookups reach the live actor.
  EXPECT_FALSE(map.read_only().get(id)->is_closed());
}

TEST_F(RemoteMapTest, ConnectionKeepsTheActorUntilSixtySecondsAfterItCloses) {
  std::optional<EndpointId> reaped;
  auto reaper = rt::spawn(env.io.get_executor(), reap_one(map, reaped));
  auto conn = std::make_shared<FakeConn>(1, ConnSide::Client);
  conn->add_path(ip_path(v4("192.0.2.1", 1)), 20ms);
  auto [tx, rx] = rt::oneshot::channel<PathWatcherConnHandle>();
  send(AddConnection{conn, std::move(tx)});
  env.run();
  auto watcher = rx.try_recv();
  ASSERT_TRUE(watcher);
  // Three times the idle limit, with the connection still open.
  env.advance(180s);
  EXPECT_FALSE(reaped);
  // The idle time counts from the close, not from the actor's start or its last command, so the
  // deadline is taken from this instant.
  Instant closed_at = env.clock.now();
  conn->close.set(ConnCloseInfo{{}, {{0, PathStats{}}}});
  env.run();
  EXPECT_TRUE(watcher->snapshot(conn).closed);
  // An absolute target: 60 seconds less one nanosecond after the close, just before the actor may
  // end.
  env.clock.advance_to(closed_at + 60s - 1ns);
  env.run();
  EXPECT_FALSE(reaped);
  env.advance(1ns);
  EXPECT_TRUE(reaped);
}

TEST_F(RemoteMapTest, BroadcastDropsForAFullInboxWithoutWaiting) {
  // Without a run of the loop nothing takes commands out, so the sends below fill the inbox
  // exactly.
  auto tx = map.get_or_start(id);  // the actor has not run yet
  for (std::size_t i = 0; i < kInboxCapacity; ++i) ASSERT_TRUE(tx.try_send(NetworkChange{false}));
  map.broadcast_network_change(true);
  // Still full: the broadcast returned without queuing its command or waiting for space.
  EXPECT_EQ(tx.capacity(), 0u);
}

// The panic passes from the actor's task to reap_step, which logs and stores it, and then through
// take() into the reaper's own task.
TEST_F(RemoteMapTest, PanickedActorIsReportedAndItsPanicGoesOnInTheReaper) {
  std::optional<EndpointId> reaped;
  auto reaper = rt::spawn(env.io.get_executor(), reap_one(map, reaped));
  auto conn = std::make_shared<FakeConn>(1, ConnSide::Client);
  conn->panic_in_nat = true;
  auto [tx, rx] = rt::oneshot::channel<PathWatcherConnHandle>();
  // Delivery still succeeds, since it ends once the command is in the inbox; the panic comes when
  // the actor handles it.
  send(AddConnection{conn, std::move(tx)});
  env.run();
  EXPECT_EQ(cap->count(Level::Error, kRemoteMapTarget, "RemoteStateActor panicked."), 1u);
  ASSERT_TRUE(reaper.is_finished());
  // The reaper itself ended by the panic, so joining it gives an error, and its result was not
  // assigned.
  auto out = rt::block_on(reaper.join());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_panic());
  EXPECT_FALSE(reaped);
}

// Checks what a restart depends on: commands still in the inbox come back in the task's output in
// the order they were sent.
TEST(RemoteStateRun, CancelledActorReturnsItsQueuedCommandsInOrder) {
  ActorEnv env;
  util::diag::ScopedCapture cap;
  auto actor = std::make_unique<RemoteStateActor>(endpoint(1), env.deps());
  auto [tx, rx] = rt::mpsc::channel<RemoteStateCommand>(kInboxCapacity);
  ASSERT_TRUE(tx.try_send(NetworkChange{true}));
  auto [rtx, rrx] = rt::oneshot::channel<RemoteSnapshot>();
  ASSERT_TRUE(tx.try_send(RemoteInfo{std::move(rtx)}));
  rt::CancellationToken token;
  // Cancelled before the actor first runs, so both queued commands are left unhandled.
  token.cancel();
  auto task = rt::spawn(env.io.get_executor(), RemoteStateActor::run(std::move(actor), std::move(rx), {}, token));
  env.run();
  ASSERT_TRUE(task.is_finished());
  auto out = rt::block_on(task.join());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->second.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<NetworkChange>(out->second[0]));
  EXPECT_TRUE(std::holds_alternative<RemoteInfo>(out->second[1]));
  EXPECT_EQ(cap->count(Level::Trace, kRemoteStateTarget, "actor cancelled"), 1u);
  EXPECT_EQ(cap->count(Level::Trace, kRemoteStateTarget, "actor terminating"), 1u);
  // The inbox is closed: later sends fail at once.
  EXPECT_TRUE(tx.try_send(NetworkChange{false}).error().is_closed());
}

// The clock is not moved in this test, so the idle timeout cannot be what ends the actor.
TEST(RemoteStateRun, EndsWhenTheDirectAddressWatcherIsGone) {
  ActorEnv env;
  util::diag::ScopedCapture cap;
  // Held by pointer so that the test can destroy the source while the actor still watches it.
  auto local = std::make_unique<rt::Watchable<LocalAddrs>>(LocalAddrs{});
  auto deps = env.deps();
  deps.local_direct_addrs = local->watch();
  auto actor = std::make_unique<RemoteStateActor>(endpoint(1), deps);
  auto [tx, rx] = rt::mpsc::channel<RemoteStateCommand>(kInboxCapacity);
  auto task =
      rt::spawn(env.io.get_executor(), RemoteStateActor::run(std::move(actor), std::move(rx), {}, rt::CancellationToken()));
  env.run();
  // Shows that the actor was waiting normally, so its end below comes from the reset.
  EXPECT_FALSE(task.is_finished());
  local.reset();
  env.run();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(cap->count(Level::Trace, kRemoteStateTarget, "direct address watcher disconnected, shutting down"), 1u);
}

TEST(WatchLocalAddrs, SocketAddressesOfTheDirectAddresses) {
  DiscoveredDirectAddrs direct;
  auto w = watch_local_addrs(direct);
  EXPECT_EQ(w.get(), LocalAddrs(SocketAddrSet{}));
  // The watcher was made before this update and still follows it; the address type is dropped on
  // the way.
  direct.update({DirectAddr{v4("192.0.2.1", 1), DirectAddrType::Local}}, Instant{});
  EXPECT_EQ(w.get(), LocalAddrs(SocketAddrSet{v4("192.0.2.1", 1)}));
}

TEST(RemoteStateActorStoppedError, Text) { EXPECT_EQ(RemoteStateActorStoppedError().display(), "endpoint state actor stopped"); }

}  // namespace
}  // namespace ruvo::socket::remote_map
