#pragma once
// Speed and time-left figures of a download: a moving average of samples
// taken at least 250 ms apart, the peak sample, the average since the
// attempt began and the time left.  Also the connection figures every
// record carries.

#include <chrono>
#include <cstdint>
#include <optional>

#include "util/rt_core.hpp"

namespace pontivax_core {

enum class ConnKind : std::uint8_t { None = 0, Direct = 1, Relay = 2 };

struct ConnInfo {
  std::optional<std::chrono::nanoseconds> rtt;  // absent only before the first publication
  ConnKind kind = ConnKind::None;

  friend bool operator==(const ConnInfo&, const ConnInfo&) = default;
};

struct ProgressRecord {
  std::uint64_t done = 0;   // bytes present now
  std::uint64_t total = 0;  // bytes of the whole collection
  std::uint64_t start = 0;  // bytes present when the receive's first size query ran
  double rate = 0;          // moving average, bytes per second
  double avg = 0;           // since this attempt began, bytes per second
  double max = 0;           // highest sample of this attempt, bytes per second
  ConnInfo conn;
  std::optional<std::chrono::nanoseconds> eta;  // absent while rate <= 1 B/s
};

class ProgressMeter {
 public:
  static constexpr std::chrono::milliseconds kSampleSpacing{250};

  // `start` is the receive's start offset, reported in every record.
  // `attempt_local` is what this attempt found present: rates measure only
  // bytes above it, so bytes of earlier attempts never count as having
  // arrived in this attempt's first interval.  Reads the clock once.
  ProgressMeter(util::rt::Clock clock, std::uint64_t start, std::uint64_t total, std::uint64_t attempt_local);
  ProgressMeter(util::rt::Clock clock, std::uint64_t start, std::uint64_t total)
      : ProgressMeter(std::move(clock), start, total, start) {}

  // Reads the clock once; may take a speed sample.  Never fails.
  ProgressRecord update(std::uint64_t done, const ConnInfo& conn);

 private:
  util::rt::Clock clock_;
  std::uint64_t total_;
  std::uint64_t start_;
  std::uint64_t base_;
  std::uint64_t last_bytes_;
  double ema_ = 0;
  double max_ = 0;
  util::rt::Instant started_;
  util::rt::Instant last_sample_;
};

}  // namespace pontivax_core
