/*
 * Drives the ping tracker on a manual clock, so that round trips and deadlines can be checked to
 * the millisecond. The first two tests call the tracker directly. The last two run coroutines
 * under block_on and yield or join to let the spawned waits make progress.
 */
#include "ruvo-relay/ping_tracker.hpp"

#include <gtest/gtest.h>

#include "util/codec.hpp"
#include "util/diag.hpp"
#include "util/rt.hpp"

namespace ruvo_relay {
namespace {

using namespace std::chrono_literals;
namespace rt = util::rt;
using rt::awaitable;

TEST(PingTracker, DeadlineFollowsTheLastRtt) {
  rt::ManualClock mc;
  PingTracker t(mc);
  struct Case {
    rt::Duration rtt;
    rt::Duration next_timeout;
  };
  // 3 × RTT, raised to 500 ms and lowered to 5 s.
  const Case cases[] = {{100ms, 500ms}, {1s, 3s}, {2s, 5s}, {166ms, 500ms}, {200ms, 600ms}};
  auto start = mc.now();
  EXPECT_EQ(t.deadline(), std::nullopt);
  t.new_ping();
  EXPECT_EQ(*t.deadline(), start + 5s);
  for (const auto& c : cases) {
    // In the second case the pong comes 1 s into a ping whose deadline was 500 ms and still
    // counts: pong_received does not look at the deadline, and no arm is waiting to clear the
    // ping.
    auto p = t.new_ping();
    mc.advance(c.rtt);
    t.pong_received(p);
    EXPECT_EQ(t.last_rtt(), c.rtt);
    EXPECT_FALSE(t.outstanding());
    t.new_ping();
    EXPECT_EQ(*t.deadline() - mc.now(), c.next_timeout) << c.rtt.count();
  }
}

TEST(PingTracker, OnlyTheOutstandingPayloadCounts) {
  util::diag::ScopedCapture cap;
  rt::ManualClock mc;
  PingTracker t(mc);
  t.pong_received({1, 2, 3, 4, 5, 6, 7, 8});  // nothing outstanding
  auto first = t.new_ping();
  auto wrong = first;
  wrong[7] ^= 1;
  mc.advance(10ms);
  t.pong_received(wrong);
  EXPECT_EQ(t.outstanding(), first);
  EXPECT_FALSE(t.last_rtt());
  auto second = t.new_ping();
  ASSERT_NE(first, second);
  t.pong_received(first);  // replaced: ignored
  EXPECT_EQ(t.outstanding(), second);
  EXPECT_FALSE(t.last_rtt());
  EXPECT_EQ(cap->count(util::diag::Level::Debug, "ruvo_relay::ping_tracker", "Pong received from relay server"), 0u);
  // The RTT runs from the second ping's start, so the 10 ms spent on the first are not in it.
  mc.advance(20ms);
  t.pong_received(second);
  EXPECT_EQ(t.last_rtt(), 20ms);
  EXPECT_EQ(cap->count(util::diag::Level::Debug, "ruvo_relay::ping_tracker", "Sending ping to relay server."), 2u);
  auto pong = cap->find("Pong received from relay server");
  ASSERT_TRUE(pong);
  EXPECT_NE(pong->field("rtt"), nullptr);
  EXPECT_EQ(*pong->field("data"), util::codec::hex_encode(second));
}

TEST(PingTracker, TimesOutAtTheDeadlineAndKeepsTheRtt) {
  util::diag::ScopedCapture cap;
  rt::ManualClock mc;
  rt::block_on([](rt::ManualClock mc, util::diag::CaptureSink& cap) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    PingTracker t(mc);
    auto p = t.new_ping();
    mc.advance(1s);
    t.pong_received(p);  // RTT 1 s: the next deadline is 3 s out
    auto late = t.new_ping();
    // The tracker is a parameter because parameters live in the coroutine frame, while captures
    // would die with the temporary lambda.
    auto h = rt::spawn(ex, [](PingTracker& t) -> awaitable<void> { co_await t.ping_timed_out(); }(t));
    co_await mc.wait_sleepers(1);
    // One millisecond short of the 3 s deadline; the later 1 ms step lands exactly on it.
    mc.advance(2999ms);
    co_await rt::yield_now();
    EXPECT_FALSE(h.is_finished());
    mc.advance(1ms);
    co_await h.join();
    EXPECT_FALSE(t.outstanding());
    EXPECT_EQ(t.last_rtt(), 1s);
    EXPECT_EQ(cap.count(util::diag::Level::Debug, "ruvo_relay::ping_tracker", "Ping timeout."), 1u);
    t.pong_received(late);  // cleared: ignored
    EXPECT_EQ(t.last_rtt(), 1s);
    t.new_ping();
    EXPECT_EQ(*t.deadline() - mc.now(), 3s);
  }(mc, *cap));
}

TEST(PingTracker, NoTimeoutWithoutAnOutstandingPing) {
  rt::ManualClock mc;
  rt::block_on([](rt::ManualClock mc) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Clock clock = mc;
    PingTracker t(mc);
    auto settle = []() -> awaitable<void> {
      for (int i = 0; i < 5; ++i) co_await rt::yield_now();
    };
    // Nothing outstanding when the wait starts: it never completes, not
    // even for a ping started later.
    auto idle = rt::spawn(ex, [](PingTracker& t) -> awaitable<void> { co_await t.ping_timed_out(); }(t));
    // Lets the task make its arm while nothing is outstanding; if it started later, it would wait
    // on the ping below.
    co_await settle();
    mc.advance(60s);
    t.new_ping();
    mc.advance(60s);
    co_await settle();
    EXPECT_FALSE(idle.is_finished());
    // Long past its 5 s deadline, the ping is still there, as only an arm made for it clears it.
    EXPECT_TRUE(t.outstanding());

    // Answered after the arm was made: the arm never fires.
    auto p = t.new_ping();
    // The arm is made here, not when the task first runs, so it holds this ping's sequence number.
    auto stale = rt::spawn(ex, [](PingTracker::TimeoutArm a) -> awaitable<void> {
      co_await rt::wait(std::move(a));
    }(t.timeout_arm()));
    t.pong_received(p);
    mc.advance(10s);
    co_await settle();
    EXPECT_FALSE(stale.is_finished());

    // A due ping wins over a later timer in the same select.
    t.new_ping();
    // The last pong came with no time passed, so the RTT is 0 and this ping got the 500 ms
    // minimum, which 5 s exceeds.
    mc.advance(5s);
    auto r = co_await rt::select_biased(clock.at(clock.now() + 1s), t.timeout_arm());
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(t.outstanding());
  }(mc));
}

}  // namespace
}  // namespace ruvo_relay
