#include "app/core/transfers.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/core/handlers.hpp"
#include "app/core/test_support.hpp"

namespace app_core {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;

struct Fixture {
  util::rt::ManualClock clock;
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<Transfers> reg;

  explicit Fixture(bool deferred = false)
      : rec(std::make_shared<Recorder>(deferred)), reg(Transfers::create(rec, clock.clock())) {}

  std::uint64_t add(std::string dir, std::string st) {
    auto id = reg->next_id();
    reg->insert(new_transfer(id, std::move(dir), "t", std::move(st), clock.clock().system_now()));
    return id;
  }
};

TEST(Transfers, IdsStartAtOneAndAreNeverGivenTwice) {
  Fixture f;
  EXPECT_EQ(f.add("out", state::kPreparing), 1u);
  EXPECT_EQ(f.add("out", state::kPreparing), 2u);
  EXPECT_EQ(f.add("out", state::kPreparing), 3u);
  EXPECT_TRUE(f.reg->take(3));
  EXPECT_FALSE(f.reg->take(3));
  EXPECT_EQ(f.add("in", state::kWaiting), 4u);
  std::vector<std::uint64_t> ids;
  for (const auto& v : f.reg->snapshot()) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 4}));
}

TEST(Transfers, EmptyRegistryEmitsAnEmptyList) {
  Fixture f;
  f.reg->emit_transfers(Emit::Forced);
  ASSERT_EQ(f.rec->count(), 1u);
  EXPECT_EQ(f.rec->last().dump(), "[]");
}

TEST(Transfers, ThrottledEmissionsKeepOneHundredMillisecondsApart) {
  Fixture f;
  auto id = f.add("in", state::kWaiting);
  pontivax_core::ProgressRecord p;
  // Each step: advance the clock, then one emission; whether it was sent.
  struct Step {
    std::chrono::milliseconds advance;
    Emit emit;
    bool sent;
  };
  const Step steps[] = {
      {0ms, Emit::Throttled, true},     // nothing emitted before
      {50ms, Emit::Throttled, false},   // 50 ms after
      {0ms, Emit::Forced, true},        // forced: always, and restarts the window
      {99ms, Emit::Throttled, false},   // 99 ms after the forced one
      {1ms, Emit::Throttled, true},     // exactly 100 ms
      {100ms, Emit::Throttled, true},
  };
  std::size_t expected = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    f.clock.advance(steps[i].advance);
    p.done = i;
    if (steps[i].emit == Emit::Throttled) {
      on_receive_progress(*f.reg, id, p);
    } else {
      on_receive_connecting(*f.reg, id);
    }
    if (steps[i].sent) ++expected;
    ASSERT_EQ(f.rec->count(), expected) << "step " << i;
  }
  // A skipped change is carried by the next emission, not resent alone.
  EXPECT_EQ(f.rec->last()[0]["done"], 5);
}

TEST(Transfers, UnknownIdChangesNothingAndStillEmits) {
  Fixture f;
  auto id = f.add("out", state::kSharing);
  EXPECT_FALSE(f.reg->update(id + 10, [](Transfer& t) { t.view.name = "changed"; }, Emit::Forced));
  ASSERT_EQ(f.rec->count(), 1u);
  EXPECT_EQ(f.rec->last()[0]["name"], "t");
}

// Changes from two threads at once: a later payload never shows older state
// than an earlier one (the emitter here builds each payload at once).
TEST(Transfers, PayloadsFollowTheOrderOfTheChanges) {
  Fixture f;
  auto id = f.add("in", state::kWaiting);
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) f.reg->update(id, [i](Transfer& t) { t.view.done = 2 * i; }, Emit::Forced);
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) f.reg->update(id, [i](Transfer& t) { t.view.total = 2 * i + 1; }, Emit::Forced);
  });
  a.join();
  b.join();
  auto all = f.rec->payloads();
  ASSERT_EQ(all.size(), 400u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_GE(all[i][0]["done"], all[i - 1][0]["done"]);
    EXPECT_GE(all[i][0]["total"], all[i - 1][0]["total"]);
  }
  EXPECT_EQ(all.back()[0]["done"], 398);
  EXPECT_EQ(all.back()[0]["total"], 399);
}

// The window builds the payload when it delivers it: a change made after
// the call but before the delivery is in it.
TEST(Transfers, DeferredPayloadIsTakenAtDelivery) {
  Fixture f(/*deferred=*/true);
  auto id = f.add("in", state::kWaiting);
  f.reg->update(id, [](Transfer& t) { t.view.done = 1; }, Emit::Forced);
  f.reg->with(id, [](Transfer& t) { t.view.state = state::kDone; });
  EXPECT_EQ(f.rec->count(), 0u);
  f.rec->deliver();
  ASSERT_EQ(f.rec->count(), 1u);
  EXPECT_EQ(f.rec->last()[0]["state"], "done");
}

}  // namespace
}  // namespace app_core
