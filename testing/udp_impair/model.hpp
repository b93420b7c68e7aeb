#pragma once
// A deterministic model of a bad path between two UDP endpoints: loss,
// duplication, reordering, delay with jitter, a rate limit with a bounded
// queue, and a blackhole switch.  It does no I/O and reads no clock: callers
// offer (time, datagram) and poll (time, datagram) back, so the same model
// drives in-memory connection tests on a virtual clock and the loopback
// forwarder on the real one.  Given the same seed, configuration and input
// sequence, the output sequence is always the same.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace udp_impair {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;
using Bytes = std::vector<std::uint8_t>;

// Forward runs from the side that spoke first (the client) to the target;
// reverse runs back.
enum class Direction : std::uint8_t { forward = 0, reverse = 1 };
inline constexpr Direction kDirections[] = {Direction::forward, Direction::reverse};
const char* direction_name(Direction d);

// xoshiro256** seeded through splitmix64: small, fast and the same on every
// platform, unlike the distributions of <random>.
class Prng {
 public:
  explicit Prng(std::uint64_t seed);
  std::uint64_t next();
  // Uniform in [0, 1) with 53 bits.
  double uniform();
  // Uniform in [0, bound]; bound 0 gives 0.
  std::uint64_t below_or_equal(std::uint64_t bound);

 private:
  std::uint64_t s_[4];
};

// Cuts one direction: every datagram offered while it is active is dropped.
// It is active from the moment `after_datagrams` datagrams have been offered
// in the direction (for `for_duration` from then, or for good), and inside
// the time window [start + window_from, start + window_from + window_for),
// where start is the model's start instant.
struct Blackhole {
  std::optional<std::uint64_t> after_datagrams;
  std::optional<Duration> for_duration;  // unset: the count-triggered cut lasts for good
  std::optional<Duration> window_from;
  Duration window_for{0};
};

struct DirectionConfig {
  double loss = 0;       // probability that a datagram is dropped
  double duplicate = 0;  // probability that a delivered datagram is delivered twice
  // Probability that a datagram is held back: it leaves once
  // `reorder_depth` later datagrams of the direction have been scheduled, or
  // `reorder_delay` after its normal delivery time, whichever comes first
  // (depth 0 leaves only the delay).
  double reorder = 0;
  unsigned reorder_depth = 3;
  Duration reorder_delay = std::chrono::milliseconds(20);
  // Every datagram is delayed by `delay` plus a uniform draw from
  // [0, jitter].  Jitter alone never reorders: a datagram never leaves
  // before one offered earlier (except those held back for reordering).
  Duration delay{0};
  Duration jitter{0};
  // Link rate in bytes per second (0: unlimited).  Datagrams wait their turn
  // on the link; one that would find more than `queue_bytes` ahead of it is
  // dropped, as a router's tail drop would.
  std::uint64_t rate_bytes_per_second = 0;
  std::uint64_t queue_bytes = 256 * 1024;
  Blackhole blackhole;
};

struct Config {
  std::uint64_t seed = 1;
  DirectionConfig forward;
  DirectionConfig reverse;

  DirectionConfig& of(Direction d) { return d == Direction::forward ? forward : reverse; }
  const DirectionConfig& of(Direction d) const { return d == Direction::forward ? forward : reverse; }
  // Sets the same settings for both directions.
  void both(const DirectionConfig& c) { forward = reverse = c; }
};

// Whether a configuration is usable; the reason when it is not.
std::optional<const char*> invalid_reason(const Config& c);

struct DirectionStats {
  std::uint64_t offered = 0;        // datagrams handed to offer()
  std::uint64_t dropped_loss = 0;   // lost at random
  std::uint64_t dropped_blackhole = 0;
  std::uint64_t dropped_queue = 0;  // tail drop at the rate limit
  std::uint64_t dropped_hook = 0;   // refused by the hook
  std::uint64_t duplicated = 0;     // extra copies scheduled
  std::uint64_t reordered = 0;      // datagrams held back
  std::uint64_t injected = 0;       // datagrams put in by inject()
  std::uint64_t delivered = 0;      // datagrams handed out by poll()
  std::uint64_t delivered_bytes = 0;
};

struct Delivery {
  Instant at;  // when the datagram leaves the model
  Direction direction;
  Bytes data;
};

class Impairer {
 public:
  // What the hook decides for one offered datagram.
  enum class Verdict { pass, drop };
  // Sees every offered datagram before any impairment and may rewrite it in
  // place, drop it, or call inject() (for instance to forge a stateless
  // reset in its stead).
  using Hook = std::function<Verdict(Direction, Instant, Bytes&)>;

  // `start` anchors the blackhole time windows.  The configuration must be
  // valid (see invalid_reason); an invalid one throws std::invalid_argument.
  Impairer(Config config, Instant start);

  // Offers a datagram travelling in `dir` at `now`.  Times must not go
  // backwards within a direction.
  void offer(Direction dir, Instant now, Bytes datagram);
  // Puts a datagram on the way out at `at`, untouched by any impairment.
  void inject(Direction dir, Instant at, Bytes datagram);

  // The next datagram due at or before `now`, earliest first; datagrams due
  // at the same instant leave in the order they were scheduled.
  std::optional<Delivery> poll(Instant now);
  // Everything due at or before `now`.
  std::vector<Delivery> drain(Instant now);
  // When the next datagram falls due (held-back ones included).
  std::optional<Instant> next_deadline() const;
  // Datagrams still inside the model.
  std::size_t pending() const { return queue_.size(); }

  void set_hook(Hook hook) { hook_ = std::move(hook); }
  // A manual cut, on top of the configured blackhole.
  void set_cut(Direction dir, bool cut) { state(dir).cut = cut; }
  bool cut(Direction dir) const { return state(dir).cut; }
  // Whether `dir` drops everything offered at `now` (manual or configured).
  bool blackholed(Direction dir, Instant now) const;

  const DirectionStats& stats(Direction dir) const { return state(dir).stats; }
  const Config& config() const { return config_; }

 private:
  using Key = std::pair<Instant, std::uint64_t>;  // (due, sequence)
  struct Held {
    Key key;
    unsigned passed = 0;  // later datagrams scheduled since it was held
  };
  struct State {
    explicit State(std::uint64_t seed) : prng(seed) {}
    Prng prng;
    DirectionStats stats;
    bool cut = false;
    std::optional<Instant> count_cut_since;
    Instant link_free{};   // when the rate-limited link is idle again
    Instant last_due{};    // latest due time of an in-order datagram
    std::vector<Held> held;
  };
  struct Item {
    Direction direction;
    Bytes data;
  };

  State& state(Direction d) { return states_[static_cast<int>(d)]; }
  const State& state(Direction d) const { return states_[static_cast<int>(d)]; }
  Key schedule(Direction dir, Instant due, Bytes data);
  void passed_by(State& st, Direction dir, const Key& later);

  Config config_;
  Instant start_;
  State states_[2];
  std::map<Key, Item> queue_;
  std::uint64_t seq_ = 0;
  Hook hook_;
};

}  // namespace udp_impair
