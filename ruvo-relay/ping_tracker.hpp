#pragma once
// The one outstanding relay ping of a connection: its payload, its
// deadline from the round-trip times seen so far, and the last RTT.  Plain
// state owned by the connection loop's task; the caller sends the Ping
// frame with the payload new_ping returns.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "util/rt_core.hpp"

namespace ruvo_relay {

class PingTracker {
 public:
  using Payload = std::array<std::uint8_t, 8>;
  using Duration = util::rt::Duration;
  using Instant = util::rt::Instant;

  static constexpr Duration DEFAULT_TIMEOUT = std::chrono::seconds(5);
  static constexpr Duration MIN_TIMEOUT = std::chrono::milliseconds(500);

  explicit PingTracker(util::rt::Clock clock = {}, Duration default_timeout = DEFAULT_TIMEOUT);

  // Starts a ping (replacing any outstanding one) with a deadline of 3 × the
  // last RTT clamped to [500 ms, default timeout], or the default timeout
  // before the first answer.
  Payload new_ping();
  // Only the outstanding ping's own payload counts; anything else is
  // ignored without a word.
  void pong_received(const Payload& payload);

  // Completes once the ping outstanding now passes its deadline, and then
  // clears it.  Never completes when none is outstanding, or when that ping
  // is answered or replaced meanwhile.  Usable as a select arm; the arm
  // points at this tracker, which must stay in place while it lives.
  class TimeoutArm;
  TimeoutArm timeout_arm();
  util::rt::awaitable<void> ping_timed_out();

  std::optional<Duration> last_rtt() const { return last_rtt_; }
  std::optional<Instant> deadline() const {
    return ping_ ? std::optional<Instant>(ping_->deadline) : std::nullopt;
  }
  std::optional<Payload> outstanding() const {
    return ping_ ? std::optional<Payload>(ping_->data) : std::nullopt;
  }
  Duration default_timeout() const { return default_timeout_; }

 private:
  struct Outstanding {
    Payload data;
    Instant deadline;
    Instant sent_at;
    std::uint64_t seq;
  };
  bool is_current(std::uint64_t seq) const { return ping_ && ping_->seq == seq; }
  // The ping `seq` timed out: logged and cleared.
  void expire(std::uint64_t seq);

  util::rt::Clock clock_;
  Duration default_timeout_;
  std::optional<Duration> last_rtt_;
  std::optional<Outstanding> ping_;
  std::uint64_t next_seq_ = 0;
};

class PingTracker::TimeoutArm final : public util::rt::detail::ArmBase {
 public:
  using output = std::monostate;
  TimeoutArm(TimeoutArm&& o) noexcept
      : tracker_(o.tracker_), sleep_(std::move(o.sleep_)), seq_(o.seq_) {}

  bool poll() override { return live() && sleep_.poll(); }
  void subscribe(util::rt::detail::Waker& w) override {
    // The tracker changes only on its owner's task, which is the one
    // waiting here: a ping that is not live now stays so while we wait.
    if (!live()) return;
    sleep_.subscribe(w);
    subscribed_ = true;
  }
  void unsubscribe() override {
    if (subscribed_) sleep_.unsubscribe();
    subscribed_ = false;
  }
  output take() {
    tracker_->expire(seq_);
    return {};
  }

 private:
  friend class PingTracker;
  TimeoutArm(PingTracker* t, util::rt::Clock clock, Instant deadline, std::uint64_t seq)
      : tracker_(t), sleep_(std::move(clock), deadline), seq_(seq) {}
  bool live() const { return tracker_ && tracker_->is_current(seq_); }

  PingTracker* tracker_;
  util::rt::Clock::SleepArm sleep_;
  std::uint64_t seq_;
  bool subscribed_ = false;
};

}  // namespace ruvo_relay
