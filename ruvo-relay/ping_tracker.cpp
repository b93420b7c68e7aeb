/*
 * Keeps at most one ping in flight and uses each answer to time the next one. new_ping stores a
 * random payload with a deadline and a sequence number. A matching pong records the round trip and
 * clears the ping, while a timeout arm holding that number clears it through expire.
 */
#include "ruvo-relay/ping_tracker.hpp"

#include <algorithm>

#include "util/codec.hpp"
#include "util/diag.hpp"
#include "util/os.hpp"

namespace ruvo_relay {

namespace {
constexpr std::string_view kTarget = "ruvo_relay::ping_tracker";

std::string hex(const PingTracker::Payload& p) { return util::codec::hex_encode(p); }

std::string fmt_duration(util::rt::Duration d) {
  return fmt::format("{}ms", std::chrono::duration<double, std::milli>(d).count());
}
}  // namespace

PingTracker::PingTracker(util::rt::Clock clock, Duration default_timeout)
    : clock_(std::move(clock)), default_timeout_(std::max(default_timeout, MIN_TIMEOUT)) {}

PingTracker::Payload PingTracker::new_ping() {
  // An RTT of 1 s gives 3 s, while 100 ms is raised to 500 ms. The constructor keeps the default
  // at or above MIN_TIMEOUT, as clamp needs its bounds in order.
  Duration timeout = last_rtt_ ? std::clamp(*last_rtt_ * 3, MIN_TIMEOUT, default_timeout_)
                               : default_timeout_;
  Payload data;
  util::os::thread_rng_fill(data);
  util::diag::debug(kTarget, "Sending ping to relay server.", {{"data", hex(data)}});
  Instant now = clock_.now();
  ping_ = Outstanding{data, now + timeout, now, next_seq_++};
  return data;
}

void PingTracker::pong_received(const Payload& payload) {
  if (!ping_ || ping_->data != payload) return;
  Duration rtt = clock_.now() - ping_->sent_at;
  util::diag::debug(kTarget, "Pong received from relay server",
                    {{"data", hex(payload)}, {"rtt", fmt_duration(rtt)}});
  last_rtt_ = rtt;
  ping_.reset();
}

void PingTracker::expire(std::uint64_t seq) {
  // An arm made for a replaced ping holds an older number and so cannot clear the newer ping.
  if (!is_current(seq)) return;
  util::diag::debug(kTarget, "Ping timeout.", {{"data", hex(ping_->data)}});
  ping_.reset();
}

PingTracker::TimeoutArm PingTracker::timeout_arm() {
  if (!ping_) return TimeoutArm(nullptr, clock_, Instant{}, 0);
  return TimeoutArm(this, clock_, ping_->deadline, ping_->seq);
}

util::rt::awaitable<void> PingTracker::ping_timed_out() { co_await util::rt::wait(timeout_arm()); }

}  // namespace ruvo_relay
