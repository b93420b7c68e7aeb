#pragma once
// A token bucket in its GCRA form: one Instant (the theoretical arrival
// time) moves on by one interval per token taken and may run ahead of now
// by at most the burst.  Times are injected.

#include <algorithm>
#include <cstdint>

#include "ruvo/quic/recovery.hpp"

namespace ruvo::quic {

class Gcra {
 public:
  // So many tokens a `period` on average, at most `burst` (at least 1) at once.
  Gcra(std::uint32_t per_period, Duration period, std::uint32_t burst)
      : interval_(period / std::max<std::uint32_t>(per_period, 1)),
        burst_(interval_ * std::max<std::uint32_t>(burst, 1)) {}

  bool allows(Instant now) const { return std::max(tat_, now) + interval_ - now <= burst_; }
  // Takes a token if one is there.
  bool take(Instant now) {
    if (!allows(now)) return false;
    tat_ = std::max(tat_, now) + interval_;
    return true;
  }
  // When the next token is there (now, or later).
  Instant available_at(Instant now) const { return std::max(now, tat_ + interval_ - burst_); }

 private:
  Duration interval_;
  Duration burst_;
  Instant tat_{};
};

}  // namespace ruvo::quic
