#include "ruvo/quic/recovery.hpp"

#include <algorithm>
#include <cmath>

namespace ruvo::quic {

void RttEstimator::update(Duration sample, Duration ack_delay) {
  latest_ = sample;
  if (!has_sample_) {
    has_sample_ = true;
    min_ = sample;
    smoothed_ = sample;
    rttvar_ = sample / 2;
    return;
  }
  min_ = std::min(min_, sample);
  Duration adjusted = sample;
  if (sample >= min_ + ack_delay) adjusted = sample - ack_delay;
  Duration diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  rttvar_ = (rttvar_ * 3 + diff) / 4;
  smoothed_ = (smoothed_ * 7 + adjusted) / 8;
}

Duration RttEstimator::pto_base() const { return smoothed_ + std::max(rttvar_ * 4, kGranularity); }

Duration RttEstimator::loss_delay(int eighths) const {
  Duration d = std::max(smoothed_, latest_);
  return std::max(d * eighths / 8, kGranularity);
}

namespace {

// HyStart++ (RFC 9406): leaves slow start when the RTT of a round grows,
// instead of when the buffer overflows.  Rounds are told apart by send
// times: a round ends with the acknowledgement of a packet sent after it
// began.
class HyStart {
 public:
  enum class Phase { SlowStart, Conservative, Done };

  // Returns the bytes the window may grow by for `bytes` acknowledged.
  std::uint64_t on_ack(Instant now, Instant sent_time, std::uint64_t bytes, const RttEstimator& rtt) {
    if (phase_ == Phase::Done) return bytes;
    if (!round_start_ || sent_time >= *round_start_) {
      // A new round.
      round_start_ = now;
      last_min_ = current_min_;
      current_min_.reset();
      samples_ = 0;
      if (phase_ == Phase::Conservative && ++css_rounds_ >= kCssRounds) {
        phase_ = Phase::Done;
        return 0;
      }
    }
    if (rtt.has_sample()) {
      Duration l = rtt.latest();
      if (!current_min_ || l < *current_min_) current_min_ = l;
      ++samples_;
    }
    if (phase_ == Phase::SlowStart) {
      if (samples_ >= kSamples && current_min_ && last_min_) {
        Duration thresh = std::clamp<Duration>(*last_min_ / 8, std::chrono::milliseconds(4), std::chrono::milliseconds(16));
        if (*current_min_ >= *last_min_ + thresh) {
          phase_ = Phase::Conservative;
          css_baseline_ = *current_min_;
          css_rounds_ = 0;
        }
      }
      return phase_ == Phase::SlowStart ? bytes : bytes / kCssDivisor;
    }
    // Conservative slow start: back to slow start if the delay went away.
    if (samples_ >= kSamples && current_min_ && *current_min_ < css_baseline_) {
      phase_ = Phase::SlowStart;
      return bytes;
    }
    return bytes / kCssDivisor;
  }
  bool done() const { return phase_ == Phase::Done; }
  // A loss ends slow start for good.
  void on_congestion() { phase_ = Phase::Done; }
  void reset() { *this = HyStart(); }

 private:
  static constexpr std::uint32_t kSamples = 8;
  static constexpr std::uint64_t kCssDivisor = 4;
  static constexpr int kCssRounds = 5;
  Phase phase_ = Phase::SlowStart;
  std::optional<Instant> round_start_;
  std::optional<Duration> current_min_, last_min_;
  std::uint32_t samples_ = 0;
  Duration css_baseline_{0};
  int css_rounds_ = 0;
};

std::uint64_t initial_window(std::uint64_t mss) {
  return std::min<std::uint64_t>(10 * mss, std::max<std::uint64_t>(14720, 2 * mss));
}

// Whether an acknowledgement of a packet sent at `sent_time` falls in the
// recovery period and must not grow the window (RFC 9002 §7.3.2).  After a
// random loss it grows all the same: the window was not too large, and with
// a loss every two or three round trips, a round trip without growth per
// loss cost as much as the reduction itself.  (Only one reduction per
// recovery period still holds.)
bool in_recovery(const std::optional<Instant>& recovery_start, Instant sent_time, bool random) {
  return recovery_start && sent_time <= *recovery_start && !random;
}

class NewReno final : public CongestionController {
 public:
  explicit NewReno(std::uint64_t mss) : mss_(mss), window_(initial_window(mss)) {}
  void on_ack(Instant now, Instant sent_time, std::uint64_t bytes, const RttEstimator& rtt,
              bool app_limited) override {
    if (in_recovery(recovery_start_, sent_time, random_)) return;
    if (app_limited) return;
    if (window_ < ssthresh_) {
      window_ += hystart_.on_ack(now, sent_time, bytes, rtt);
      if (hystart_.done()) ssthresh_ = window_;
    } else {
      acked_ += bytes;
      if (acked_ >= window_) {
        acked_ -= window_;
        window_ += mss_;
      }
    }
  }
  void on_congestion_event(Instant now, Instant sent_time, bool random) override {
    if (recovery_start_ && sent_time <= *recovery_start_) return;
    saved_ = Saved{window_, ssthresh_, recovery_start_, random_, hystart_};
    recovery_start_ = now;
    random_ = random;
    window_ = std::max(random ? window_ * 4 / 5 : window_ / 2, 2 * mss_);
    ssthresh_ = window_;
    acked_ = 0;
    hystart_.on_congestion();
  }
  void undo_congestion_event() override {
    if (!saved_) return;
    window_ = std::max(window_, saved_->window);
    ssthresh_ = saved_->ssthresh;
    recovery_start_ = saved_->recovery_start;
    random_ = saved_->random;
    hystart_ = saved_->hystart;
    saved_.reset();
  }
  void on_persistent_congestion() override {
    window_ = 2 * mss_;
    recovery_start_.reset();
    hystart_.reset();
    ssthresh_ = UINT64_MAX;
    saved_.reset();
  }
  void set_max_datagram(std::uint64_t mss) override { mss_ = mss; }
  std::uint64_t window() const override { return window_; }
  const char* name() const override { return "NewReno"; }

 private:
  // What an undone event gives back, slow start included: a reordering
  // taken for a loss must not end it for good.
  struct Saved {
    std::uint64_t window, ssthresh;
    std::optional<Instant> recovery_start;
    bool random;
    HyStart hystart;
  };
  std::optional<Saved> saved_;
  HyStart hystart_;
  std::uint64_t mss_;
  std::uint64_t window_;
  std::uint64_t ssthresh_ = UINT64_MAX;
  std::uint64_t acked_ = 0;
  std::optional<Instant> recovery_start_;
  bool random_ = false;  // the last reduction was for a random loss
};

// CUBIC (RFC 9438) with its Reno-friendly region and fast convergence.
class Cubic final : public CongestionController {
 public:
  explicit Cubic(std::uint64_t mss) : mss_(mss), window_(initial_window(mss)) {}

  void on_ack(Instant now, Instant sent_time, std::uint64_t bytes, const RttEstimator& rtt,
              bool app_limited) override {
    if (in_recovery(recovery_start_, sent_time, random_)) return;
    if (app_limited) return;
    if (window_ < ssthresh_) {
      window_ += hystart_.on_ack(now, sent_time, bytes, rtt);
      if (hystart_.done()) ssthresh_ = window_;
      return;
    }
    if (!epoch_start_) {
      epoch_start_ = now;
      double w = segs(window_);
      if (w_max_ < w) {
        k_ = 0;
        w_max_ = w;
      } else {
        k_ = std::cbrt((w_max_ - w) / kC);
      }
      w_est_ = w;
    }
    double t = std::chrono::duration<double>(now - *epoch_start_).count();
    double rtt_s = std::chrono::duration<double>(rtt.smoothed()).count();
    double target = w_cubic(t + rtt_s);
    double w = segs(window_);
    target = std::clamp(target, w, 1.5 * w);
    // Reno-friendly estimate, grown per acknowledged segment: at the rate
    // that matches Reno's average with our β until it is back at the window
    // before the last reduction, then at Reno's own rate (RFC 9438 §4.3).
    // After a random loss at Reno's rate at once: the slower rate only
    // balances β's smaller cut against a queue's losses, and with a loss
    // every few round trips it held the window where the tenth cut it.
    const double alpha = random_ || w_est_ >= w_prior_ ? 1.0 : kAlphaReno;
    w_est_ += alpha * (static_cast<double>(bytes) / static_cast<double>(mss_)) / w;
    double next = w;
    if (w_cubic(t) < w_est_) {
      next = w_est_;
    } else {
      next = w + (target - w) / w * (static_cast<double>(bytes) / static_cast<double>(mss_));
    }
    window_ = std::max<std::uint64_t>(static_cast<std::uint64_t>(next * static_cast<double>(mss_)), window_);
  }

  void on_congestion_event(Instant now, Instant sent_time, bool random) override {
    if (recovery_start_ && sent_time <= *recovery_start_) return;
    saved_ = Saved{window_, ssthresh_, recovery_start_, epoch_start_, w_max_, k_, w_est_, w_prior_, random_, hystart_};
    recovery_start_ = now;
    random_ = random;
    double w = segs(window_);
    w_prior_ = w;
    // Fast convergence: release bandwidth to newer flows (not for a random
    // loss, which says nothing about them).
    w_max_ = w < w_max_ && !random ? w * (1 + kBeta) / 2 : w;
    const double beta = random ? kBetaRandom : kBeta;
    window_ = std::max<std::uint64_t>(static_cast<std::uint64_t>(w * beta * static_cast<double>(mss_)), 2 * mss_);
    ssthresh_ = window_;
    epoch_start_.reset();
    hystart_.on_congestion();
  }

  void undo_congestion_event() override {
    if (!saved_) return;
    window_ = std::max(window_, saved_->window);
    ssthresh_ = saved_->ssthresh;
    recovery_start_ = saved_->recovery_start;
    epoch_start_ = saved_->epoch_start;
    w_max_ = saved_->w_max;
    k_ = saved_->k;
    w_est_ = saved_->w_est;
    w_prior_ = saved_->w_prior;
    random_ = saved_->random;
    hystart_ = saved_->hystart;
    saved_.reset();
  }

  void on_persistent_congestion() override {
    window_ = 2 * mss_;
    epoch_start_.reset();
    recovery_start_.reset();
    hystart_.reset();
    ssthresh_ = UINT64_MAX;
    saved_.reset();
  }
  void set_max_datagram(std::uint64_t mss) override {
    if (mss == mss_ || mss == 0) return;
    // The window's history is kept in segments: rescale it so that it
    // stands for the same bytes.
    const double f = static_cast<double>(mss_) / static_cast<double>(mss);
    w_max_ *= f;
    w_est_ *= f;
    w_prior_ *= f;
    if (saved_) {
      saved_->w_max *= f;
      saved_->w_est *= f;
      saved_->w_prior *= f;
    }
    mss_ = mss;
  }
  std::uint64_t window() const override { return window_; }
  const char* name() const override { return "CUBIC"; }

 private:
  static constexpr double kC = 0.4;
  static constexpr double kBeta = 0.7;
  static constexpr double kBetaRandom = 0.9;
  static constexpr double kAlphaReno = 3 * (1 - kBeta) / (1 + kBeta);
  double segs(std::uint64_t bytes) const { return static_cast<double>(bytes) / static_cast<double>(mss_); }
  double w_cubic(double t) const { return kC * (t - k_) * (t - k_) * (t - k_) + w_max_; }

  struct Saved {
    std::uint64_t window, ssthresh;
    std::optional<Instant> recovery_start, epoch_start;
    double w_max, k, w_est, w_prior;
    bool random;
    HyStart hystart;  // slow start too, as for NewReno
  };
  std::optional<Saved> saved_;
  HyStart hystart_;
  std::uint64_t mss_;
  std::uint64_t window_;
  std::uint64_t ssthresh_ = UINT64_MAX;
  std::optional<Instant> recovery_start_;
  std::optional<Instant> epoch_start_;
  double w_max_ = 0;
  double k_ = 0;
  double w_est_ = 0;
  double w_prior_ = 0;  // window before the last reduction, in segments
  bool random_ = false;  // the last reduction was for a random loss
};

}  // namespace

std::unique_ptr<CongestionController> make_congestion_controller(CongestionAlgorithm a,
                                                                 std::uint64_t mss) {
  if (a == CongestionAlgorithm::NewReno) return std::make_unique<NewReno>(mss);
  return std::make_unique<Cubic>(mss);
}

bool loss_looks_random(const RttEstimator& rtt, std::uint64_t window, std::uint64_t mss) {
  if (!rtt.has_sample() || mss == 0 || rtt.smoothed() <= Duration::zero()) return false;
  const double srtt = std::chrono::duration<double>(rtt.smoothed()).count();
  // Delay above the floor that the RTT's own variation explains is noise
  // (jitter, scheduling), not a queue.
  const double queueing =
      std::max(0.0, std::chrono::duration<double>(rtt.smoothed() - rtt.min() - rtt.rttvar()).count());
  const double queued = static_cast<double>(window) / static_cast<double>(mss) * queueing / srtt;
  return queued < 3.0;
}

// ---- pacing ----

namespace {
// Pace at 5/4 of window per RTT so that pacing alone never limits the window.
constexpr double kPacingGain = 1.25;
// Bursts: a quarter window, from 2 to 16 datagrams, or what the rate
// delivers in a timer tick when that is more, up to one offloaded send (64).
// A sender woken once a tick, or once per round of sends, cannot go faster
// than its bucket holds: 16 a round made a fast path cost a round of
// system calls per 16 datagrams.
constexpr double kMinBurst = 2, kBurst = 16, kMaxBurst = 64;

double pacing_rate(std::uint64_t window, const RttEstimator& rtt) {
  return kPacingGain * static_cast<double>(window) /
         std::max(1e-6, std::chrono::duration<double>(rtt.smoothed()).count());
}
}  // namespace

void Pacer::refill(Instant now, std::uint64_t window, const RttEstimator& rtt) {
  const double mss = static_cast<double>(mss_);
  const double rate = pacing_rate(window, rtt);
  const double tick = rate * std::chrono::duration<double>(kGranularity).count();
  const double burst = std::clamp(tick, kBurst * mss, kMaxBurst * mss);
  const double capacity = std::max(kMinBurst * mss, std::min(static_cast<double>(window) / 4.0, burst));
  if (tokens_ < 0 || !last_) {
    tokens_ = capacity;
    last_ = now;
    return;
  }
  if (now > *last_) {
    double secs = std::chrono::duration<double>(now - *last_).count();
    tokens_ = std::min(capacity, tokens_ + secs * rate);
    last_ = now;
  }
}

Instant Pacer::next_send_time(Instant now, std::uint64_t bytes, std::uint64_t window,
                              const RttEstimator& rtt) {
  if (!rtt.has_sample()) return now;
  refill(now, window, rtt);
  if (tokens_ >= static_cast<double>(bytes)) return now;
  double wait = (static_cast<double>(bytes) - tokens_) / pacing_rate(window, rtt);
  return now + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(wait));
}

void Pacer::on_sent(Instant now, std::uint64_t bytes, std::uint64_t window, const RttEstimator& rtt) {
  if (!rtt.has_sample()) return;
  refill(now, window, rtt);
  tokens_ -= static_cast<double>(bytes);
  if (tokens_ < 0) tokens_ = 0;
}

}  // namespace ruvo::quic
