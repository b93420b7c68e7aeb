#pragma once
// Round-trip estimation, congestion control (NewReno and CUBIC) and pacing
// (RFC 9002, RFC 9438).  Times are injected; nothing here reads a clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace ruvo::quic {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

inline constexpr Duration kGranularity = std::chrono::milliseconds(1);
inline constexpr Duration kDefaultInitialRtt = std::chrono::milliseconds(333);
inline constexpr int kPacketThreshold = 3;

class RttEstimator {
 public:
  explicit RttEstimator(Duration initial = kDefaultInitialRtt) : smoothed_(initial), rttvar_(initial / 2) {}
  // `ack_delay` is the peer's reported delay, already capped by the caller
  // at max_ack_delay once the handshake is confirmed.
  void update(Duration sample, Duration ack_delay);
  bool has_sample() const { return has_sample_; }
  Duration latest() const { return latest_; }
  Duration smoothed() const { return smoothed_; }
  Duration rttvar() const { return rttvar_; }
  Duration min() const { return min_; }
  // smoothed + max(4 * rttvar, granularity)
  Duration pto_base() const;
  // The loss delay: `eighths`/8 (9/8 by default) of the larger of smoothed
  // and latest, at least the granularity.
  Duration loss_delay(int eighths = 9) const;

 private:
  bool has_sample_ = false;
  Duration latest_{0};
  Duration smoothed_;
  Duration rttvar_;
  Duration min_{0};
};

enum class CongestionAlgorithm : std::uint8_t { NewReno, Cubic };

class CongestionController {
 public:
  virtual ~CongestionController() = default;
  virtual void on_ack(Instant now, Instant sent_time, std::uint64_t bytes, const RttEstimator& rtt,
                      bool app_limited) = 0;
  // A loss or ECN congestion signal for a packet sent at `sent_time`.
  // `random`: a loss while the path's queues hold next to nothing of ours
  // (see loss_looks_random), met with a smaller reduction.
  virtual void on_congestion_event(Instant now, Instant sent_time, bool random) = 0;
  virtual void on_persistent_congestion() = 0;
  // Every loss of the last congestion event proved spurious: back to the
  // window before it (when nothing else happened since).
  virtual void undo_congestion_event() = 0;
  // The path's datagram size changed (discovery, or a fallback): the window
  // is counted in bytes, its growth and floor in datagrams of this size.
  virtual void set_max_datagram(std::uint64_t mss) = 0;
  virtual std::uint64_t window() const = 0;
  virtual const char* name() const = 0;
};

std::unique_ptr<CongestionController> make_congestion_controller(CongestionAlgorithm a,
                                                                 std::uint64_t mss);

// Whether a loss seen with this window and RTT estimate looks random
// rather than caused by a queue we filled: what the flow keeps queued,
// window × (smoothed − min RTT − RTT variation) / smoothed, is under 3
// datagrams.
bool loss_looks_random(const RttEstimator& rtt, std::uint64_t window, std::uint64_t mss);

// A token bucket that spreads a window over the smoothed RTT.  Until the
// first RTT sample nothing is paced: the initial window may leave at once
// instead of at the rate of the 333 ms default.
class Pacer {
 public:
  explicit Pacer(std::uint64_t mss) : mss_(mss) {}
  // When `bytes` may leave, given the window and the RTT (now, or later).
  Instant next_send_time(Instant now, std::uint64_t bytes, std::uint64_t window,
                         const RttEstimator& rtt);
  void on_sent(Instant now, std::uint64_t bytes, std::uint64_t window, const RttEstimator& rtt);
  void set_max_datagram(std::uint64_t mss) { mss_ = mss; }

 private:
  void refill(Instant now, std::uint64_t window, const RttEstimator& rtt);
  std::uint64_t mss_;
  double tokens_ = -1;  // bytes; negative: not yet initialised
  std::optional<Instant> last_;
};

}  // namespace ruvo::quic
