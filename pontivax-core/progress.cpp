/*
 * Turns a growing byte count into a smoothed rate, a peak, an average and a time left.
 * Construction fixes the starting time and count, and each update measures from the last sample,
 * which moves only once enough time has passed.
 */
#include "pontivax-core/progress.hpp"

#include <algorithm>
#include <cmath>

namespace pontivax_core {

namespace {

double seconds(util::rt::Duration d) {
  return std::chrono::duration_cast<std::chrono::duration<double>>(d).count();
}

}  // namespace

ProgressMeter::ProgressMeter(util::rt::Clock clock, std::uint64_t start, std::uint64_t total,
                             std::uint64_t attempt_local)
    : clock_(std::move(clock)),
      total_(total),
      start_(start),
      base_(attempt_local),
      last_bytes_(attempt_local) {
  started_ = clock_.now();
  last_sample_ = started_;
}

ProgressRecord ProgressMeter::update(std::uint64_t done, const ConnInfo& conn) {
  auto now = clock_.now();
  auto dt = std::max(now - last_sample_, util::rt::Duration::zero());
  if (dt >= kSampleSpacing) {
    // A count that went down gives 0 here instead of wrapping round as unsigned.
    double inst = static_cast<double>(done > last_bytes_ ? done - last_bytes_ : 0) / seconds(dt);
    // A sample of 2000 after an average of 4000 gives 3500.
    ema_ = ema_ == 0.0 ? inst : 0.75 * ema_ + 0.25 * inst;
    if (inst > max_) max_ = inst;
    last_sample_ = now;
    last_bytes_ = done;
  }
  double t = seconds(std::max(now - started_, util::rt::Duration::zero()));

  ProgressRecord rec;
  rec.done = done;
  rec.total = total_;
  rec.start = start_;
  rec.rate = ema_;
  rec.max = max_;
  rec.conn = conn;
  if (ema_ > 1.0) {
    double remaining = static_cast<double>(total_ > done ? total_ - done : 0);
    double ns = std::round(remaining / ema_ * 1e9);
    // A huge remainder at a crawl must not overflow the duration.
    constexpr double kMaxNs = 9.2e18;
    rec.eta = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(ns, kMaxNs)));
  }
  // The floor of 1 ms avoids dividing by zero when the first update comes at once.
  rec.avg = static_cast<double>(done > base_ ? done - base_ : 0) / std::max(t, 0.001);
  return rec;
}

}  // namespace pontivax_core
