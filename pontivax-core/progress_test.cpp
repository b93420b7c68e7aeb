#include "pontivax-core/progress.hpp"

#include <gtest/gtest.h>

namespace pontivax_core {
namespace {

using namespace std::chrono_literals;

const ConnInfo kDirect{std::chrono::nanoseconds(12ms), ConnKind::Direct};

// One step: advance the clock, feed `done`, expect the figures.
struct Step {
  std::chrono::milliseconds advance;
  std::uint64_t done;
  double rate;
  double max;
  double avg;
  std::optional<std::chrono::nanoseconds> eta;
};

void run(const char* what, std::uint64_t start, std::uint64_t total, std::uint64_t local,
         const std::vector<Step>& steps) {
  util::rt::ManualClock clock;
  ProgressMeter meter(clock, start, total, local);
  int i = 0;
  for (const auto& s : steps) {
    clock.advance(s.advance);
    auto r = meter.update(s.done, kDirect);
    SCOPED_TRACE(std::string(what) + " step " + std::to_string(i++));
    EXPECT_EQ(r.done, s.done);
    EXPECT_EQ(r.total, total);
    EXPECT_EQ(r.start, start);
    EXPECT_EQ(r.conn, kDirect);
    EXPECT_DOUBLE_EQ(r.rate, s.rate);
    EXPECT_DOUBLE_EQ(r.max, s.max);
    EXPECT_DOUBLE_EQ(r.avg, s.avg);
    EXPECT_EQ(r.eta, s.eta);
  }
}

TEST(ProgressMeter, Table) {
  // Before 250 ms nothing is sampled; avg uses the elapsed time, at least 1 ms.
  run("early", 0, 1000, 0, {{0ms, 10, 0, 0, 10 / 0.001, std::nullopt}, {100ms, 50, 0, 0, 500, std::nullopt}});
  // First sample becomes the average; the next is smoothed 0.75/0.25; eta
  // from the average.
  run("smoothing", 0, 10000, 0,
      {{250ms, 1000, 4000, 4000, 4000, 2250ms},
       {250ms, 1500, 0.75 * 4000 + 0.25 * 2000, 4000, 3000, std::chrono::nanoseconds(2'428'571'429)}});
  // Bytes between samples count in the next sample over its whole interval.
  run("between samples", 0, 1000, 0,
      {{100ms, 100, 0, 0, 1000, std::nullopt}, {150ms, 250, 1000, 1000, 1000, 750ms}});
  // No byte in the first interval keeps the average at 0, so the next
  // non-zero sample replaces it outright.
  run("zero then data", 0, 1000, 0,
      {{250ms, 0, 0, 0, 0, std::nullopt}, {250ms, 100, 400, 400, 200, 2250ms}});
  // Equal counts: the average decays by 0.75, the peak stays.
  run("decay", 0, 1000, 0, {{250ms, 100, 400, 400, 400, 2250ms}, {250ms, 100, 300, 400, 200, 3000ms}});
  // A rate of exactly 1 B/s gives no eta; 1.5 B/s with 3 B left gives 2 s.
  run("eta threshold", 0, 10, 0, {{1000ms, 1, 1, 1, 1, std::nullopt}});
  run("eta 2 s", 0, 6, 0, {{2000ms, 3, 1.5, 1.5, 1.5, 2s}});
  // done beyond total: zero time left while the rate is above 1.
  run("overshoot", 0, 100, 0, {{1000ms, 150, 150, 150, 150, 0ns}});
}

TEST(ProgressMeter, RetryMeasuresOnlyThisAttemptsBytes) {
  // The receive started with 0 bytes; an earlier attempt fetched 900 MB.
  // This attempt's first sample must not count them as arriving in 250 ms.
  const std::uint64_t earlier = 900'000'000;
  run("retry", 0, 1'000'000'000, earlier,
      {{250ms, earlier + 1000, 4000, 4000, 4000, std::chrono::nanoseconds(24'999'750'000'000)}});
}

TEST(ProgressMeter, ClockReadsOncePerUpdateAndStartsAtCreation) {
  util::rt::ManualClock clock;
  clock.advance(5s);  // time before the meter is created does not count
  ProgressMeter meter(clock, 10, 100);
  clock.advance(500ms);
  auto r = meter.update(60, ConnInfo{});
  EXPECT_DOUBLE_EQ(r.rate, 100);
  EXPECT_DOUBLE_EQ(r.avg, 100);
  EXPECT_EQ(r.start, 10u);
  EXPECT_EQ(r.conn, ConnInfo{});
  EXPECT_EQ(r.eta, 400ms);
}

}  // namespace
}  // namespace pontivax_core
