/*
 * Runs the watcher against a fake connection on a manual clock, so an interval passes only when a
 * test advances it. After each change the tests let the task run before they look at the published
 * value. The use count of the shared connection tells whether the task still holds it: 2 while it
 * runs, 1 once it has ended.
 */
#include "pontivax-core/conn_watch.hpp"

#include "pontivax-core/download.hpp"

#include <mutex>

#include <gtest/gtest.h>

namespace pontivax_core {
namespace {

namespace rt = util::rt;
using namespace std::chrono_literals;

// A connection whose state the test dictates: set replaces the snapshot the next paths() call
// returns, and close cancels the token that closed() waits on. The mutex covers the snapshot
// alone.
class FakeConnection : public WatchedConnection {
 public:
  PathsSnapshot paths() const override {
    std::lock_guard lock(mu_);
    return snapshot_;
  }
  rt::awaitable<void> closed() const override { co_await closed_.cancelled(); }

  void set(PathsSnapshot s) {
    std::lock_guard lock(mu_);
    snapshot_ = std::move(s);
  }
  void close() { closed_.cancel(); }

 private:
  mutable std::mutex mu_;
  PathsSnapshot snapshot_;
  rt::CancellationToken closed_;
};

// Gives other ready tasks twenty turns on the executor without moving the clock, so a watcher
// waiting for its interval stays asleep.
rt::awaitable<void> settle() {
  for (int i = 0; i < 20; ++i) co_await rt::yield_now();
}

// The second field is the id that a snapshot's selected value refers to, not a position in the
// list.
const PathEntry kRelay{PathTransport::Relay, 0, 40ms};
const PathEntry kDirect4{PathTransport::Ip4, 1, 5ms};

TEST(ConnWatcher, FollowsTheSelectedPath) {
  rt::block_on([]() -> rt::awaitable<void> {
    rt::ManualClock clock;
    auto conn = std::make_shared<FakeConnection>();
    conn->set({{kRelay, kDirect4}, std::nullopt});
    auto ex = co_await boost::asio::this_coro::executor;
    auto w = spawn_conn_watcher(ex, conn, clock.clock());
    co_await settle();
    // No selected path yet: the initial value stays.
    EXPECT_EQ(w.current(), ConnInfo{});
    conn->set({{kRelay, kDirect4}, 0});
    // The task sleeps between passes, so the new selection is not seen until the interval has run
    // out.
    clock.advance(kConnWatchInterval);
    co_await settle();
    EXPECT_EQ(w.current(), (ConnInfo{40ms, ConnKind::Relay}));
    // The connection moves to the direct path: seen within one interval.
    conn->set({{kRelay, kDirect4}, 1});
    // One millisecond short of the interval the relay is still reported; the last one triggers the
    // pass that finds the direct path.
    clock.advance(kConnWatchInterval - 1ms);
    co_await settle();
    EXPECT_EQ(w.current().kind, ConnKind::Relay);
    clock.advance(1ms);
    co_await settle();
    EXPECT_EQ(w.current(), (ConnInfo{5ms, ConnKind::Direct}));
    // The selected path gone, or named but absent: the last value stays.
    conn->set({{PathEntry{PathTransport::Ip6, 1, std::nullopt}}, 1});
    clock.advance(kConnWatchInterval);
    co_await settle();
    // Id 7 matches no entry, whereas the snapshot before it listed the selected id but without a
    // round-trip time.
    conn->set({{kRelay}, 7});
    clock.advance(kConnWatchInterval);
    co_await settle();
    EXPECT_EQ(w.current(), (ConnInfo{5ms, ConnKind::Direct}));
    // Closing ends the task at once; the value stays readable.
    conn->close();
    // The clock is not advanced here: the close alone must wake the waiting task, or this join
    // would not finish.
    auto joining = w.task.join();
    auto joined = co_await std::move(joining);
    EXPECT_TRUE(joined.has_value());
    EXPECT_EQ(w.current(), (ConnInfo{5ms, ConnKind::Direct}));
  }());
}

TEST(ConnWatcher, EndsWithoutReadersAndReleasesItsConnectionWhenAborted) {
  rt::block_on([]() -> rt::awaitable<void> {
    rt::ManualClock clock;
    auto ex = co_await boost::asio::this_coro::executor;
    {
      auto conn = std::make_shared<FakeConnection>();
      conn->set({{kDirect4}, 1});
      auto w = spawn_conn_watcher(ex, conn, clock.clock());
      co_await settle();
      { auto gone = std::move(w.info); }
      // Not before its next publication.
      EXPECT_EQ(conn.use_count(), 2);
      // The next pass tries to publish, finds no receiver and returns, which drops the task's
      // share of the connection.
      clock.advance(kConnWatchInterval);
      co_await settle();
      EXPECT_EQ(conn.use_count(), 1);
    }
    {
      auto conn = std::make_shared<FakeConnection>();
      {
        // No path is selected, so this watcher does not publish and cannot end for want of a
        // reader; only the release of its handle can stop it.
        auto w = spawn_conn_watcher(ex, conn, clock.clock());
        co_await settle();
        EXPECT_EQ(conn.use_count(), 2);
      }  // the handle goes: the waiting task is aborted
      // The aborted coroutine needs a turn on the executor before it lets go of the connection.
      co_await settle();
      EXPECT_EQ(conn.use_count(), 1);
    }
  }());
}

TEST(ConnWatcher, HeldByTheAttemptsConnection) {
  rt::block_on([]() -> rt::awaitable<void> {
    rt::ManualClock clock;
    auto ex = co_await boost::asio::this_coro::executor;
    auto conn = std::make_shared<FakeConnection>();
    conn->set({{kRelay}, 0});
    {
      // The blob connection is null because only path() is used. The result shares ownership of
      // the watcher, so the end of this scope releases the task handle as well.
      SenderConnection sc = watched_sender_connection(nullptr, spawn_conn_watcher(ex, conn, clock.clock()));
      co_await settle();
      EXPECT_EQ(sc.path(), (ConnInfo{40ms, ConnKind::Relay}));
      EXPECT_EQ(conn.use_count(), 2);
    }
    co_await settle();
    EXPECT_EQ(conn.use_count(), 1);  // the attempt's end stopped the watcher
  }());
}

}  // namespace
}  // namespace pontivax_core
