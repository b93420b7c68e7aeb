// Channels, select, clocks, tokens and notify of the runtime kit.

#include "util/rt.hpp"

#include <gtest/gtest.h>

#include <map>

namespace rt = util::rt;
using namespace std::chrono_literals;
using rt::awaitable;
using rt::Executor;

namespace {

using Item = std::pair<int, int>;  // producer, sequence number

// The sender is taken by value, so each producer's frame keeps the channel open until it ends. A
// failed send throws, which the test sees as a failed join.
awaitable<void> produce(rt::mpsc::Sender<Item> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    auto r = co_await tx.send({producer, i});
    if (!r) throw std::runtime_error("receiver gone");
  }
}

// Every item each producer sent before the last sender left is received,
// in each producer's order, then the channel reports closed.
TEST(RtChannel, DrainsEverythingSentBeforeTheLastSenderLeft) {
  constexpr int kProducers = 8;
  constexpr int kItems = 400;
  struct Case {
    const char* name;
    std::size_t capacity;  // 0: unbounded
    // When true, the producers are joined before the first receive. The channel must then hold all
    // 8 * 400 = 3200 items, or the producers would wait for room that nobody makes.
    bool producers_finish_first;
  };
  for (const Case& c : {Case{"bounded, racing the receiver", 3, false},
                        Case{"bounded, receiver joins late", kProducers * kItems, true},
                        Case{"unbounded, receiver joins late", 0, true}}) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime({.threads = 4});
    auto seen = runtime.block_on([](Executor ex, Case c) -> awaitable<std::vector<std::vector<int>>> {
      auto [tx, rx] = c.capacity ? rt::mpsc::channel<Item>(c.capacity) : rt::mpsc::unbounded_channel<Item>();
      std::vector<rt::JoinHandle<void>> producers;
      // Each task gets a copy of the sender. The original is dropped right after the loop, since
      // the receive loop below would otherwise never see the channel close.
      for (int p = 0; p < kProducers; ++p) producers.push_back(rt::spawn(ex, produce(tx, p, kItems)));
      { auto last = std::move(tx); }
      if (c.producers_finish_first) {
        for (auto& h : producers) EXPECT_TRUE(co_await h.join());
      }
      // Sorted by producer, because the order between producers is left open and only the order
      // within each one is checked.
      std::vector<std::vector<int>> seen(kProducers);
      while (auto m = co_await rx.recv()) seen[m->first].push_back(m->second);
      EXPECT_TRUE(rx.is_closed());
      // With room for 3 items the producers cannot finish until the receiver drains, so in this
      // case they are joined after the loop.
      if (!c.producers_finish_first) {
        for (auto& h : producers) EXPECT_TRUE(co_await h.join());
      }
      co_return seen;
    }(runtime.executor(), c));
    std::vector<int> expected(kItems);
    for (int i = 0; i < kItems; ++i) expected[i] = i;
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(seen[p], expected) << "producer " << p;
  }
}

TEST(RtChannel, TrySendTellsFullFromClosed) {
  auto [tx, rx] = rt::mpsc::channel<std::string>(2);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  // capacity() is the room left, not the size given at creation: two slots, two items, 0 left.
  EXPECT_EQ(tx.capacity(), 0u);
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_full());
  // A refused value comes back in the error, so the caller can try again without having kept a
  // copy.
  EXPECT_EQ(full.error().value, "c");

  EXPECT_EQ(*rx.try_recv(), "a");
  EXPECT_TRUE(tx.try_send("c"));

  { auto gone = std::move(rx); }
  // The buffer held "b" and "c" and was full when the receiver went, yet the answer must be
  // closed: a caller told full would retry for ever.
  auto closed = tx.try_send("d");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(closed.error().value, "d");
  EXPECT_TRUE(tx.is_closed());
}

TEST(RtChannel, TrySendRangeMovesWhatFitsInOrder) {
  auto [tx, rx] = rt::mpsc::channel<std::string>(3);
  EXPECT_TRUE(tx.try_send("a"));
  std::vector<std::string> batch{"b", "c", "d"};
  auto sent = tx.try_send_range(batch.begin(), batch.end());
  ASSERT_TRUE(sent);
  // The result points at the first item not sent: of three slots one was taken, so "b" and "c"
  // went in and the iterator stands at "d".
  EXPECT_EQ(*sent - batch.begin(), 2);  // room for two
  EXPECT_EQ(**sent, "d");  // the rest stays the caller's
  for (const char* want : {"a", "b", "c"}) EXPECT_EQ(*rx.try_recv(), want);
  // Starting from the returned iterator continues the batch with nothing sent twice or left out.
  auto rest = tx.try_send_range(*sent, batch.end());
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, batch.end());
  EXPECT_EQ(*rx.try_recv(), "d");

  { auto gone = std::move(rx); }
  std::vector<std::string> late{"e"};
  auto closed = tx.try_send_range(late.begin(), late.end());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), rt::TrySendKind::Closed);
  // On a closed channel nothing is moved from, so the caller still owns its items.
  EXPECT_EQ(late.front(), "e");
}

TEST(RtChannel, ReceiverGoneFailsWaitingSendAndSignalsClosed) {
  rt::block_on([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    // Blocked on a full channel until the receiver goes.
    auto sending = rt::spawn(ex, [](rt::mpsc::Sender<int> tx) -> awaitable<int> {
      // Gives -1 if the send went through and otherwise the value handed back, so the 2 expected
      // below proves both the failure and the return of the value.
      auto r = co_await tx.send(2);
      co_return r ? -1 : r.error().value;
    }(tx));
    auto watching = rt::spawn(ex, [](rt::mpsc::Sender<int> tx) -> awaitable<void> {
      co_await tx.closed();
    }(tx));
    // Lets both tasks run up to their waits before the receiver goes.
    co_await rt::yield_now();
    { auto gone = std::move(rx); }
    EXPECT_EQ(*co_await sending.join(), 2);  // the value comes back
    EXPECT_TRUE(co_await watching.join());
  }());
}

TEST(RtChannel, CloseRefusesSendsButKeepsBufferedItems) {
  rt::block_on([]() -> awaitable<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(4);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    rx.close();
    // Refused although two of the four slots are free: closing, not lack of room, is the reason.
    EXPECT_TRUE(tx.try_send(3).error().is_closed());
    EXPECT_EQ(*co_await rx.recv(), 1);
    EXPECT_EQ(*co_await rx.recv(), 2);
    EXPECT_FALSE(co_await rx.recv());  // sender still alive, but closed
  }());
}

TEST(RtChannel, RecvManyTakesUpToTheLimit) {
  rt::block_on([]() -> awaitable<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(8);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.try_send(i));
    std::vector<int> buf;
    EXPECT_EQ(co_await rx.recv_many(buf, 3), 3u);
    // Returns what is there without waiting for the limit: five items with a limit of 3 come as 3
    // and 2. The buffer is appended to, not cleared.
    EXPECT_EQ(co_await rx.recv_many(buf, 3), 2u);
    EXPECT_EQ(buf, (std::vector<int>{0, 1, 2, 3, 4}));
    { auto gone = std::move(tx); }
    // With a limit above zero, 0 marks the end of the channel.
    EXPECT_EQ(co_await rx.recv_many(buf, 3), 0u);  // closed and drained
  }());
}

// Never ready; counts the rounds of the select it sits in, that is how
// often that waiter was woken.
struct CountingArm final : rt::detail::ArmBase {
  using output = std::monostate;
  explicit CountingArm(int* n) : polls(n) {}
  // A pointer, since the arm itself is handed to the select while the test reads the count from
  // outside.
  int* polls;
  bool poll() override {
    ++*polls;
    return false;
  }
  // Registers no waker, so this arm never causes a round itself; the rounds it counts come from
  // the arm beside it.
  void subscribe(rt::detail::Waker&) override {}
  void unsubscribe() override {}
  // Part of what a select asks of an arm, though never needed here because poll() never reports
  // ready.
  output take() { return {}; }
};

// Senders parked on a full channel: each freed slot wakes one of them, the
// end of the receiver wakes all.
TEST(RtChannel, AFreedSlotWakesOneWaitingSender) {
  constexpr int kSenders = 5;
  struct Case {
    const char* name;
    std::size_t capacity;
    int taken;  // items the receiver takes (0: it goes instead)
    // How many of the five senders must have been polled again: as many as slots were freed, or
    // all five when the receiver goes.
    int woken;
  };
  for (const Case& c : {Case{"one taken", 1, 1, 1}, Case{"two taken at once", 4, 2, 2},
                        Case{"receiver gone", 2, 0, kSenders}}) {
    SCOPED_TRACE(c.name);
    rt::block_on([](Case c) -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [tx, rx] = rt::mpsc::channel<int>(c.capacity);
      // Fills the channel so that each sender started below has to park.
      for (std::size_t i = 0; i < c.capacity; ++i) EXPECT_TRUE(tx.try_send(-1));
      // Sized once, before the tasks take pointers to its elements; growing it later would leave
      // those pointers dangling.
      std::vector<int> polls(kSenders);
      std::vector<rt::JoinHandle<bool>> senders;
      for (int i = 0; i < kSenders; ++i) {
        senders.push_back(rt::spawn(ex, [](rt::mpsc::Sender<int> tx, int* n, int v) -> awaitable<bool> {
          // The counting arm stands first, so it is polled in each round, before the send arm can
          // win and end the select.
          auto r = co_await rt::select_biased(CountingArm(n), tx.send_arm(v));
          co_return std::get<1>(r).has_value();
        }(tx, &polls[i], i)));
      }
      for (int k = 0; k < 4; ++k) co_await rt::yield_now();
      // Taken after the senders have parked, so a later difference comes from the wake-ups under
      // test and not from their first poll.
      const std::vector<int> before = polls;
      // Held in an optional so that one case can drop the receiver at this point and the others
      // later.
      std::optional<rt::mpsc::Receiver<int>> keep(std::move(rx));
      if (c.taken == 0) {
        keep.reset();
      } else {
        std::vector<int> got;
        EXPECT_EQ(co_await keep->recv_many(got, static_cast<std::size_t>(c.taken)), static_cast<std::size_t>(c.taken));
      }
      for (int k = 0; k < 4; ++k) co_await rt::yield_now();
      int woken = 0, sent = 0;
      for (int i = 0; i < kSenders; ++i) {
        // Counts the senders that were woken, not how often: two rounds of the same sender still
        // add 1.
        woken += polls[i] != before[i];
        // When the receiver went, finished senders have failed, so they are not counted as sent.
        if (senders[i].is_finished()) sent += c.taken != 0;
      }
      EXPECT_EQ(woken, c.woken);
      EXPECT_EQ(sent, c.taken);
      // Senders still parked would wait for ever and the joins below with them; dropping the
      // receiver ends them. Their tasks return false and do not throw, so the joins succeed.
      keep.reset();  // the rest fail and end
      for (auto& h : senders) EXPECT_TRUE(co_await h.join());
    }(c));
  }
}

// The waiter chosen for a free slot takes another arm of its select: the
// slot goes to the next waiting sender instead of being lost.
TEST(RtChannel, ASelectThatLosesPassesTheWakeOn) {
  rt::block_on([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    auto [other_tx, other_rx] = rt::mpsc::channel<int>(1);
    EXPECT_TRUE(tx.try_send(0));
    auto first = rt::spawn(ex, [](rt::mpsc::Sender<int> tx, rt::mpsc::Receiver<int> other) -> awaitable<std::size_t> {
      // The receive arm comes first, so when both arms are ready this task takes the other channel
      // and leaves the free slot unused.
      auto r = co_await rt::select_biased(other.recv_arm(), tx.send_arm(1));
      co_return r.index();
    }(tx, std::move(other_rx)));
    // Lets the first task queue on the full channel before the second is spawned, so the freed
    // slot is offered to it first.
    co_await rt::yield_now();
    auto second = rt::spawn(ex, [](rt::mpsc::Sender<int> tx) -> awaitable<bool> {
      co_return (co_await tx.send(2)).has_value();
    }(tx));
    for (int k = 0; k < 4; ++k) co_await rt::yield_now();
    // One step: a slot frees (the first waiter is chosen) and its other arm
    // becomes ready, which it polls first.
    EXPECT_EQ(*rx.try_recv(), 0);
    // No co_await stands between the receive above and this send, so the first task cannot run in
    // between and finds both arms ready.
    EXPECT_TRUE(other_tx.try_send(9));
    EXPECT_EQ(*co_await first.join(), 0u);
    for (int k = 0; k < 4; ++k) co_await rt::yield_now();
    EXPECT_TRUE(second.is_finished());
    auto got = rx.try_recv();
    // The value is 2 and not 1: the losing send arm put nothing into the channel, and the slot
    // went to the second sender.
    EXPECT_TRUE(got && *got == 2);
    { auto gone = std::move(rx); }  // ends a sender left waiting
    EXPECT_TRUE(co_await second.join());
  }());
}

// A weak sender upgrades only while a strong one lives, and never keeps
// the channel open: the receiver drains and ends although it remains.
TEST(RtChannel, WeakSenderUpgradesOnlyWhileAStrongSenderLives) {
  rt::block_on([]() -> awaitable<void> {
    auto [tx, rx] = rt::mpsc::channel<int>(4);
    // Does not count as a sender, as the strong count of 1 below shows.
    rt::mpsc::WeakSender<int> weak = tx.downgrade();
    EXPECT_EQ(weak.strong_count(), 1u);
    {
      auto up = weak.upgrade();
      EXPECT_TRUE(up);
      if (up) {
        EXPECT_TRUE(up->same_channel(tx));
        EXPECT_TRUE(up->try_send(1));
      }
      // The upgraded sender is a full one and counts until the end of this scope.
      EXPECT_EQ(rx.sender_count(), 2u);
    }
    EXPECT_EQ(rx.sender_count(), 1u);
    EXPECT_TRUE(tx.try_send(2));
    { auto last = std::move(tx); }
    EXPECT_FALSE(weak.upgrade());
    EXPECT_EQ(weak.strong_count(), 0u);
    // Items sent before the last sender left are still delivered; the end comes after them.
    EXPECT_EQ(*co_await rx.recv(), 1);
    EXPECT_EQ(*co_await rx.recv(), 2);
    EXPECT_FALSE(co_await rx.recv());
    // Still nothing once the receiver is gone too; a default one is empty.
    { auto gone = std::move(rx); }
    EXPECT_FALSE(weak.upgrade());
    EXPECT_FALSE(rt::mpsc::WeakSender<int>().upgrade());
  }());
}

TEST(RtOneshot, DroppedSenderClosesAndDroppedReceiverFailsSend) {
  rt::block_on([]() -> awaitable<void> {
    {
      auto [tx, rx] = rt::oneshot::channel<int>();
      { auto gone = std::move(tx); }
      // A sender that goes without sending ends the wait with Closed, so the receiver does not
      // hang.
      EXPECT_EQ(co_await rx.recv(), util::unexpected(rt::Closed{}));
    }
    {
      auto [tx, rx] = rt::oneshot::channel<int>();
      EXPECT_FALSE(tx.is_closed());
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      co_await tx.closed();
      auto r = tx.send(7);
      EXPECT_TRUE(!r && r.error() == 7);
    }
    {
      auto [tx, rx] = rt::oneshot::channel<std::string>();
      // The sender still lives, so the answer is Empty and not closed: a value may yet come.
      EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
      EXPECT_TRUE(tx.send("v"));
      EXPECT_EQ(*co_await rx.recv(), "v");
      // The value has been taken, and a second receive reports an error where it might have
      // waited.
      EXPECT_FALSE(co_await rx.recv());  // only once
    }
  }());
}

// ---------------------------------------------------------------- select

TEST(RtSelect, BiasedPollsInOrderAndLosersConsumeNothing) {
  rt::block_on([]() -> awaitable<void> {
    auto [tx1, rx1] = rt::mpsc::channel<int>(8);
    auto [tx2, rx2] = rt::mpsc::channel<int>(8);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(tx1.try_send(10 + i));
      EXPECT_TRUE(tx2.try_send(20 + i));
    }
    std::vector<int> order;
    for (int i = 0; i < 6; ++i) {
      auto r = co_await rt::select_biased(rx1.recv_arm(), rx2.recv_arm());
      order.push_back(r.index() == 0 ? *std::get<0>(r) : *std::get<1>(r));
    }
    // The second channel gets its turn only when the first is empty. Each item appears once, so
    // the arm that lost a round gave up nothing.
    EXPECT_EQ(order, (std::vector<int>{10, 11, 12, 20, 21, 22}));

    // A disabled arm is never chosen, even when ready.
    EXPECT_TRUE(tx1.try_send(13));
    EXPECT_TRUE(tx2.try_send(23));
    // The first channel holds 13 and stands first, so only the condition keeps it from winning.
    auto r = co_await rt::select_biased(rt::when(false, rx1.recv_arm()), rx2.recv_arm());
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(*std::get<1>(r), 23);
    EXPECT_EQ(*rx1.try_recv(), 13);
  }());
}

TEST(RtSelect, RandomStartGivesEveryReadyArmItsTurn) {
  rt::block_on([]() -> awaitable<void> {
    rt::CancellationToken a, b;
    a.cancel();
    b.cancel();
    int wins[2] = {0, 0};
    // Both arms are ready each time. With an even choice of the starting arm, the chance that one
    // of them never wins in 200 rounds is negligible.
    for (int i = 0; i < 200; ++i) {
      auto r = co_await rt::select_random(a.cancelled_arm(), b.cancelled_arm());
      ++wins[r.index()];
    }
    EXPECT_GT(wins[0], 0);
    EXPECT_GT(wins[1], 0);
    // Biased select with the same arms always takes the first.
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ((co_await rt::select_biased(a.cancelled_arm(), b.cancelled_arm())).index(), 0u);
  }());
}

TEST(RtSelect, WaitsUntilAnArmBecomesReady) {
  rt::ManualClock mc;
  rt::Runtime runtime({.threads = 2, .clock = mc});
  runtime.block_on([](rt::ManualClock mc) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Clock clock = mc;
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    // First the channel, then the timer.
    auto waiter = [](rt::mpsc::Receiver<int> rx, rt::Clock clock) -> awaitable<std::vector<int>> {
      std::vector<int> got;
      // Fixed once before the loop, so items that arrive do not push the deadline back although
      // each round arms it anew.
      auto deadline = clock.now() + 10s;
      for (;;) {
        auto r = co_await rt::select_biased(rx.recv_arm(), clock.at(deadline));
        if (r.index() == 1) break;
        got.push_back(*std::get<0>(r));
      }
      co_return got;
    };
    auto h = rt::spawn(ex, waiter(std::move(rx), clock));
    // Returns once the waiter has armed its timer, which means that it has read its start time
    // before the clock moves.
    co_await mc.wait_sleepers(1);
    EXPECT_TRUE(co_await tx.send(5));
    EXPECT_TRUE(co_await tx.send(6));
    co_await mc.wait_sleepers(1);
    // An item still queued at this moment is not lost: the channel arm is polled first, so 6 would
    // be taken before the deadline ends the loop.
    mc.advance(10s);
    auto got = *co_await h.join();
    EXPECT_EQ(got, (std::vector<int>{5, 6}));
  }(mc));
}

// ---------------------------------------------------------------- clocks

TEST(RtClock, ManualClockFiresASixtySecondTimerWhenAdvanced) {
  rt::ManualClock mc;
  rt::block_on([](rt::ManualClock mc) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Clock clock = mc;
    auto start = clock.now();
    auto wall_start = clock.system_now();
    auto h = rt::spawn(ex, [](rt::Clock c) -> awaitable<rt::Instant> {
      co_await c.sleep_for(60s);
      co_return c.now();
    }(clock));
    // Time must not move before the task sleeps, or its 60 s would be counted from a later start.
    co_await mc.wait_sleepers(1);
    // One second short of the deadline: the sleeper must still be registered and the task
    // unfinished. The next step of 1 s makes up the 60.
    mc.advance(59s);
    co_await rt::yield_now();
    EXPECT_EQ(mc.sleepers(), 1u);
    EXPECT_FALSE(h.is_finished());
    mc.advance(1s);
    EXPECT_EQ(*co_await h.join(), start + 60s);
    EXPECT_EQ(mc.sleepers(), 0u);
    // The wall clock of the manual clock moves with the same steps, 59 s and 1 s.
    EXPECT_EQ(clock.system_now() - wall_start, 60s);
  }(mc));
}

TEST(RtClock, TimeoutFiresOrNotAndTheLoserConsumesNothing) {
  rt::ManualClock mc;
  rt::block_on([](rt::ManualClock mc) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Clock clock = mc;
    auto [tx, rx] = rt::mpsc::channel<int>(4);
    // Takes the receiver by reference, so it survives the timed-out call and the test can receive
    // from it again.
    auto recv_within = [](rt::mpsc::Receiver<int>& rx, rt::Clock c) -> awaitable<util::Result<int, rt::Elapsed>> {
      auto r = co_await c.timeout(60s, rx.recv());
      if (!r) co_return util::unexpected(r.error());
      // The first star opens the timeout's result, the second the receive's.
      co_return **r;
    };
    // Fires: nothing arrives within 60 s.
    auto h = rt::spawn(ex, recv_within(rx, clock));
    co_await mc.wait_sleepers(1);
    mc.advance(60s);
    auto fired = co_await h.join();
    // The outer result is the join, which succeeds; the inner one is the timeout, which must have
    // elapsed.
    EXPECT_TRUE(fired && !*fired);
    // The cancelled receive took nothing: the next item is still there.
    EXPECT_TRUE(tx.try_send(1));
    // Does not fire: the item is ready.
    auto got = co_await clock.timeout(60s, rx.recv());
    EXPECT_TRUE(got && *got && **got == 1);
    // An exception of the operation is not turned into a timeout.
    auto thrower = []() -> awaitable<int> {
      throw std::runtime_error("bad");
      // Not reached, but it makes the lambda a coroutine, so the exception is thrown inside the
      // timed operation and not while its argument is built.
      co_return 0;
    };
    EXPECT_THROW((void)co_await clock.timeout(60s, thrower()), std::runtime_error);
    // Operations without a value time out the same way.
    auto done = []() -> awaitable<void> { co_return; };
    auto finished = co_await clock.timeout(60s, done());
    EXPECT_TRUE(finished.has_value());
  }(mc));
}

TEST(RtClock, RealClockTimeoutAndSleepComplete) {
  rt::block_on([]() -> awaitable<void> {
    rt::Clock clock;
    auto start = clock.now();
    co_await clock.sleep_for(1ms);
    // Only a lower bound is checked, because a busy machine may wake the sleeper much later.
    EXPECT_GE(clock.now() - start, 1ms);
    auto never = []() -> awaitable<int> {
      rt::CancellationToken t;
      co_await t.cancelled();
      co_return 1;
    };
    EXPECT_FALSE(co_await clock.timeout(1ms, never()));
    // A real-clock deadline as a select arm.
    rt::CancellationToken idle;
    // The first arm can never become ready, so the select can return only through the timer.
    auto r = co_await rt::select_biased(idle.cancelled_arm(), clock.after(1ms));
    EXPECT_EQ(r.index(), 1u);
  }());
}

// The awaiting task cancelled while its timeout runs: the operation is
// cancelled with it (taking nothing), the deadline is withdrawn, and an
// operation that still returns a value after its deadline keeps it.
TEST(RtClock, TimeoutFollowsTheCallersCancellationAndKeepsALateValue) {
  rt::ManualClock mc;
  rt::Runtime runtime({.threads = 2});
  runtime.block_on([](rt::ManualClock mc) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Clock clock = mc;
    auto [tx, rx] = rt::mpsc::channel<int>(4);
    auto h = rt::spawn(ex, [](rt::mpsc::Receiver<int>& rx, rt::Clock c) -> awaitable<bool> {
      auto aw = c.timeout(60s, rx.recv());
      auto r = co_await std::move(aw);
      co_return r.has_value();
    }(rx, clock));
    // Makes sure the timeout is running when the abort comes; an earlier abort would not test the
    // withdrawal of the deadline.
    co_await mc.wait_sleepers(1);
    h.abort();
    auto out = co_await h.join();
    EXPECT_TRUE(!out && out.error().is_aborted());
    // The hour-hand case of a leak: a deadline left behind by the aborted task would still be
    // counted here.
    EXPECT_EQ(mc.sleepers(), 0u);
    EXPECT_TRUE(tx.try_send(1));
    auto got = co_await clock.timeout(60s, rx.recv());
    EXPECT_TRUE(got && *got && **got == 1);

    // Swallows the cancellation its deadline brings and answers anyway.
    auto stubborn = [](rt::Clock c) -> awaitable<int> {
      // Asio reports cancellation by throwing system_error, which this operation catches to return
      // 7 as if nothing had happened.
      try {
        co_await c.sleep_for(3600s);
      } catch (const boost::system::system_error&) {
        co_return 7;
      }
      co_return 0;
    };
    auto late = rt::spawn(ex, [](rt::Clock c, decltype(stubborn) f) -> awaitable<util::Result<int, rt::Elapsed>> {
      auto aw = c.timeout(10s, f(c));
      co_return co_await std::move(aw);
    }(clock, stubborn));
    // Two sleepers are expected: the operation's own sleep of 3600 s and the timeout's deadline of
    // 10 s.
    co_await mc.wait_sleepers(2);
    // Reaches the deadline but not the long sleep, so the operation can return 7 only through its
    // cancellation.
    mc.advance(10s);
    auto kept = co_await late.join();
    // One star for the join, another for the timeout: although the deadline passed, the late value
    // is kept and no Elapsed is reported.
    EXPECT_TRUE(kept && *kept && **kept == 7);
    EXPECT_EQ(mc.sleepers(), 0u);
  }(mc));
}

// Timeouts that complete first leave no deadline behind, and a later one
// still fires, on the manual clock and on the real one (where a shorter
// deadline arrives after a long one was armed).
TEST(RtClock, TimeoutsThatCompleteFirstLeaveNothingAndLaterOnesStillFire) {
  // Runs on either clock; the pointer is null for the real one, where there are no sleepers to
  // count and time passes by itself.
  auto run = [](rt::Clock clock, rt::ManualClock* mc) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(tx.try_send(i));
      // The item is already there, so each round ends at once and has to withdraw a deadline an
      // hour away.
      auto aw = clock.timeout(3600s, rx.recv());
      auto r = co_await std::move(aw);
      EXPECT_TRUE(r && *r && **r == i);
    }
    if (mc) {
      EXPECT_EQ(mc->sleepers(), 0u);
    }
    auto h = rt::spawn(ex, [](rt::mpsc::Receiver<int>& rx, rt::Clock c) -> awaitable<bool> {
      // Much earlier than the deadlines armed above. If the real clock went on waiting for one of
      // those, the join below would take an hour.
      auto aw = c.timeout(2ms, rx.recv());
      auto r = co_await std::move(aw);
      co_return r.has_value();
    }(rx, clock));
    if (mc) {
      co_await mc->wait_sleepers(1);
      mc->advance(2ms);
    }
    EXPECT_EQ(*co_await h.join(), false);
    EXPECT_TRUE(tx.try_send(5));  // the timed-out receive took nothing
  };
  rt::ManualClock mc;
  rt::block_on(run(mc, &mc));
  rt::Runtime runtime({.threads = 2});
  runtime.block_on(run(rt::Clock(), nullptr));
}

TEST(RtClock, IntervalTicksEveryPeriodAndBurstsAfterADelay) {
  rt::ManualClock mc;
  rt::block_on([](rt::ManualClock mc) -> awaitable<void> {
    rt::Clock clock = mc;
    auto start = clock.now();
    auto iv = clock.interval(5s);
    EXPECT_EQ(co_await iv.tick(), start);  // first tick at once
    // At start+16 the ticks for 5, 10 and 15 are overdue. Each is handed out at once with the time
    // it was due, not the present time, and the one for 20 is still to come.
    mc.advance(16s);                       // three periods missed
    EXPECT_EQ(co_await iv.tick(), start + 5s);
    EXPECT_EQ(co_await iv.tick(), start + 10s);
    EXPECT_EQ(co_await iv.tick(), start + 15s);
    rt::CancellationToken ready;
    ready.cancel();
    auto r = co_await rt::select_biased(iv.tick_arm(), ready.cancelled_arm());
    EXPECT_EQ(r.index(), 1u);  // not due yet
    iv.set_missed_tick(rt::MissedTick::Skip);
    mc.advance(20s);  // now start+36
    // The overdue tick for 20 still comes. Skip then drops those for 25, 30 and 35, so the next is
    // 40, the first multiple of 5 after 36.
    EXPECT_EQ(co_await iv.tick(), start + 20s);
    EXPECT_EQ(iv.next_deadline(), start + 40s);
  }(mc));
}

// ---------------------------------------------------------------- watch

TEST(RtWatch, VersionsDecideWhoIsWoken) {
  rt::block_on([]() -> awaitable<void> {
    auto [tx, rx] = rt::watch::channel<int>(0);
    // The value given at creation counts as seen.
    EXPECT_FALSE(*rx.has_changed());
    // The closure's return value decides whether receivers are told. With false the edit stays, as
    // the borrow below shows, but no receiver sees a change.
    EXPECT_FALSE(tx.send_if_modified([](int& v) {
      v = 5;  // edited, but not announced
      return false;
    }));
    EXPECT_FALSE(*rx.has_changed());
    EXPECT_EQ(*rx.borrow(), 5);

    // Copied before 6 is sent, so both receivers have the change unseen, and reading it through
    // one leaves it unseen for the other.
    auto rx2 = rx;  // copies keep the seen version
    EXPECT_TRUE(tx.send(6));
    EXPECT_TRUE(*rx.has_changed());
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_FALSE(*rx.has_changed());
    {
      // The reference tells whether the value was new to this receiver when borrowed, and taking
      // it marks the value as seen. The scope ends the borrow before the next write.
      auto r = rx2.borrow_and_update();
      EXPECT_TRUE(r.has_changed());
      EXPECT_EQ(*r, 6);
    }
    EXPECT_EQ(tx.send_replace(7), 6);
    // The value is already 7, so this returns without waiting for another send.
    auto seven = co_await rx.wait_for([](int v) { return v == 7; });
    EXPECT_EQ(*seven, 7);

    // The last writer gone: an unseen change is still reported, then Closed.
    tx.send_modify([](int& v) { v = 8; });
    { auto gone = std::move(tx); }
    // The 8 was written before the writer went and has not been seen, so one change is reported
    // before the error.
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_FALSE(co_await rx.changed());
  }());
}

TEST(RtWatch, SendFailsWithoutReceiversAndClosedWaitsForThem) {
  rt::block_on([]() -> awaitable<void> {
    auto [tx, rx] = rt::watch::channel<std::string>("a");
    EXPECT_EQ(tx.receiver_count(), 1u);
    { auto gone = std::move(rx); }
    co_await tx.closed();
    auto r = tx.send("b");
    EXPECT_TRUE(!r && r.error().value == "b");
    // A send that fails leaves the stored value as it was and hands the new one back.
    EXPECT_EQ(*tx.borrow(), "a");
    // A sender without receivers can gain a new one, and sending works again.
    auto sub = tx.subscribe();
    EXPECT_TRUE(tx.send("c"));
    EXPECT_EQ(*sub.borrow(), "c");
  }());
}

TEST(RtWatchable, EqualStoreWakesNobody) {
  rt::block_on([]() -> awaitable<void> {
    rt::Watchable<int> value(1);
    auto w = value.watch();
    // The mapped watcher compares mapped values: 1 and 2 both give 0, and 25 gives 2, the first
    // result that counts as an update.
    auto tens = w.map([](int v) { return v / 10; });
    // Cancelled at once, so its arm is ready in each select below. Index 1 then means that the
    // watcher had nothing to report, which is checked without sleeping.
    rt::CancellationToken fallback;
    fallback.cancel();

    auto version = value.version();
    EXPECT_FALSE(value.set(1));
    EXPECT_EQ(value.version(), version);
    // Nothing to report: the always-ready fallback arm wins.
    EXPECT_EQ((co_await rt::select_biased(w.updated_arm(), fallback.cancelled_arm())).index(), 1u);

    EXPECT_TRUE(value.set(2));
    EXPECT_EQ(*co_await w.updated(), 2);
    // 1 -> 2 maps to the same tens: the mapped watcher stays quiet.
    EXPECT_EQ((co_await rt::select_biased(tens.updated_arm(), fallback.cancelled_arm())).index(), 1u);
    EXPECT_TRUE(value.set(25));
    EXPECT_EQ(*co_await tens.updated(), 2);

    rt::Watchable<int> other(7);
    auto both = rt::join(std::vector<rt::Watcher<int>>{value.watch(), other.watch()});
    auto stream = both.stream();
    auto first = *co_await stream.next();
    // The stream starts with the current values, in the order the watchers were given, before
    // anything has changed.
    EXPECT_EQ(first, (std::vector<int>{25, 7}));
    EXPECT_TRUE(other.set(8));
    auto second = *co_await stream.next();
    EXPECT_EQ(second, (std::vector<int>{25, 8}));
  }());
}

TEST(RtWatchable, WatcherDisconnectsWhenTheLastWriterGoes) {
  rt::block_on([]() -> awaitable<void> {
    // In an optional so that the test can destroy the only writer while the watcher lives on.
    std::optional<rt::Watchable<int>> value(std::in_place, 0);
    auto w = value->watch();
    EXPECT_TRUE(w.is_connected());
    value.reset();
    EXPECT_FALSE(w.is_connected());
    EXPECT_FALSE(co_await w.updated());
    // The last value stays readable after the disconnect; only updates end.
    EXPECT_EQ(w.get(), 0);
  }());
}

// ---------------------------------------------------------------- tokens

TEST(RtToken, CancellingAParentCancelsChildrenNeverUpward) {
  rt::CancellationToken root;
  auto a = root.child();
  auto b = root.child();
  auto a1 = a.child();
  int called = 0;
  auto cb = a1.on_cancel([&] { ++called; });

  // Cancelled in the middle of the tree: it reaches the child below, but neither the parent nor
  // the sibling.
  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(a1.is_cancelled());
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());

  root.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());  // born cancelled
  // Cancelling again does nothing more, so the callback's count stays at 1.
  a1.cancel();
  EXPECT_EQ(called, 1);

  // A child outliving its parent's handles is still cancelled by the root.
  rt::CancellationToken top;
  // The token in the middle is a temporary that is gone after this line, so the cancellation must
  // pass through a level that no handle holds.
  rt::CancellationToken leaf = top.child().child();
  top.cancel();
  EXPECT_TRUE(leaf.is_cancelled());
}

TEST(RtToken, RunUntilCancelledCancelsTheOperation) {
  rt::Runtime runtime({.threads = 2});
  runtime.block_on([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::CancellationToken token;
    auto [tx, rx] = rt::mpsc::channel<int>(2);
    // The receiver is borrowed, so the test can check afterwards that the cancelled receive took
    // no item.
    auto h = rt::spawn(ex, [](rt::CancellationToken t, rt::mpsc::Receiver<int>& rx) -> awaitable<bool> {
      auto r = co_await t.run_until_cancelled(rx.recv());
      co_return r.has_value();
    }(token, rx));
    // Waits on a child token, so the one cancel below must both stop the operation and reach down
    // the tree.
    auto waiter = rt::spawn(ex, [](rt::CancellationToken t) -> awaitable<void> { co_await t.cancelled(); }(token.child()));
    co_await rt::yield_now();
    token.cancel();
    EXPECT_EQ(*co_await h.join(), false);
    EXPECT_TRUE(co_await waiter.join());
    EXPECT_TRUE(tx.try_send(3));
    EXPECT_EQ(*co_await rx.recv(), 3);
    // Completes normally when not cancelled.
    rt::CancellationToken idle;
    EXPECT_TRUE(tx.try_send(4));
    auto r = co_await idle.run_until_cancelled(rx.recv());
    // The outer result says that the token did not interfere, the inner one that the channel was
    // open.
    EXPECT_TRUE(r && *r && **r == 4);
  }());
}

// ---------------------------------------------------------------- notify

TEST(RtNotify, WakesEveryWaiterAndLosesNothingBetweenCheckAndWait) {
  rt::Runtime runtime({.threads = 3});
  runtime.block_on([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Notify notify;
    rt::TaskSet<int> waiters(ex);
    constexpr int kWaiters = 5;
    std::vector<rt::Notified> tickets;
    // Tickets are taken before the notification, and each task gets a copy. What counts is when
    // the ticket was taken, not when its wait began.
    for (int i = 0; i < kWaiters; ++i) tickets.push_back(notify.notified());
    for (int i = 0; i < kWaiters; ++i)
      waiters.spawn([](rt::Notified n, int i) -> awaitable<int> {
        co_await n.wait();
        co_return i;
      }(tickets[i], i));
    notify.notify_waiters();  // possibly before some waiter started waiting
    int done = 0;
    while (auto r = co_await waiters.join_next()) {
      EXPECT_TRUE(*r);
      ++done;
    }
    // A waiter that missed the notification would keep the join loop above from ending, so a lost
    // wake-up appears as a hang.
    EXPECT_EQ(done, kWaiters);
    // A ticket taken after the notification is not notified.
    auto late = notify.notified();
    EXPECT_FALSE(late.is_notified());
    notify.notify_waiters();
    EXPECT_TRUE(late.is_notified());
    co_await late.wait();
  }());
}

}  // namespace
