/*
 * Turns offered datagrams into timed deliveries. An offer runs through the hook, the blackhole
 * check, random loss and the rate limit in that order; a survivor gets a due time and goes into
 * one map, sorted by due time and sequence number, that both directions share. Polling takes from
 * the front of that map. Each direction also lists the keys of its held-back datagrams, and later
 * offers use those keys to move entries to an earlier time.
 */
#include "testing/udp_impair/model.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace udp_impair {

const char* direction_name(Direction d) { return d == Direction::forward ? "forward" : "reverse"; }

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

bool is_probability(double p) { return std::isfinite(p) && p >= 0 && p <= 1; }

// Each direction draws from its own stream, so traffic in one direction
// does not change what happens to the other.
std::uint64_t direction_seed(std::uint64_t seed, Direction d) {
  std::uint64_t x = seed ^ (0xd1b54a32d192ed03ull * (static_cast<std::uint64_t>(d) + 1));
  return splitmix64(x);
}

}  // namespace

Prng::Prng(std::uint64_t seed) {
  for (auto& s : s_) s = splitmix64(seed);
}

std::uint64_t Prng::next() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// Keeps the top 53 bits, so the largest result is 1 - 2^-53. A test of the form draw < p is
// therefore always true for p = 1 and never for p = 0.
double Prng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::uint64_t Prng::below_or_equal(std::uint64_t bound) {
  if (bound == 0) return 0;
  if (bound == UINT64_MAX) return next();
  // Rejection keeps the draw unbiased.
  const std::uint64_t range = bound + 1;
  // The limit is a multiple of range, so each remainder is equally likely below it. For bound 6,
  // range is 7 and UINT64_MAX % 7 is 1, so just the top two values are drawn again.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % range;
  std::uint64_t v;
  do v = next();
  while (v >= limit);
  return v % range;
}

std::optional<const char*> invalid_reason(const Config& c) {
  for (Direction d : kDirections) {
    const DirectionConfig& dc = c.of(d);
    if (!is_probability(dc.loss)) return "loss must be a probability in [0, 1]";
    if (!is_probability(dc.duplicate)) return "duplicate must be a probability in [0, 1]";
    if (!is_probability(dc.reorder)) return "reorder must be a probability in [0, 1]";
    if (dc.delay < Duration::zero() || dc.jitter < Duration::zero() || dc.reorder_delay < Duration::zero())
      return "delays must not be negative";
    if (dc.reorder > 0 && dc.reorder_depth == 0 && dc.reorder_delay == Duration::zero())
      return "reordering needs a hold-back depth or an extra delay";
    const Blackhole& b = dc.blackhole;
    if ((b.for_duration && *b.for_duration < Duration::zero()) || (b.window_from && *b.window_from < Duration::zero()) ||
        b.window_for < Duration::zero())
      return "blackhole times must not be negative";
  }
  return std::nullopt;
}

Impairer::Impairer(Config config, Instant start)
    : config_(std::move(config)),
      start_(start),
      states_{State(direction_seed(config_.seed, Direction::forward)),
              State(direction_seed(config_.seed, Direction::reverse))} {
  if (auto why = invalid_reason(config_)) throw std::invalid_argument(*why);
  for (auto& st : states_) st.link_free = st.last_due = start;
}

bool Impairer::blackholed(Direction dir, Instant now) const {
  const State& st = state(dir);
  if (st.cut) return true;
  const Blackhole& b = config_.of(dir).blackhole;
  // count_cut_since is never cleared, so a timed cut runs once and does not start again.
  if (st.count_cut_since && (!b.for_duration || now < *st.count_cut_since + *b.for_duration)) return true;
  if (b.window_from) {
    const Instant from = start_ + *b.window_from;
    if (now >= from && now < from + b.window_for) return true;
  }
  return false;
}

Impairer::Key Impairer::schedule(Direction dir, Instant due, Bytes data) {
  // The sequence number makes each key unique, so no datagram is lost to another with the same due
  // time.
  Key key{due, seq_++};
  queue_.emplace(key, Item{dir, std::move(data)});
  return key;
}

// Called once for each in-order datagram of the direction, with the key it was scheduled under. An
// entry may stay in held only while its key is still in queue_; extracting a missing key would
// give an empty node.
void Impairer::passed_by(State& st, Direction dir, const Key& later) {
  const unsigned depth = config_.of(dir).reorder_depth;
  if (depth == 0) return;
  for (auto it = st.held.begin(); it != st.held.end();) {
    if (++it->passed < depth) {
      ++it;
      continue;
    }
    // Enough later datagrams are ahead of it: it leaves right after the
    // last of them, unless its own deadline comes sooner.
    if (later.first < it->key.first) {
      auto node = queue_.extract(it->key);
      // The fresh sequence number sorts after the one in later, so at the same instant the held
      // datagram still leaves second.
      node.key() = Key{later.first, seq_++};
      queue_.insert(std::move(node));
    }
    it = st.held.erase(it);
  }
}

void Impairer::offer(Direction dir, Instant now, Bytes datagram) {
  State& st = state(dir);
  const DirectionConfig& c = config_.of(dir);
  ++st.stats.offered;
  // The same four draws for every datagram keep the stream of decisions
  // tied to the datagram's position, whatever the hook or blackhole did.
  const double loss_draw = st.prng.uniform();
  const double reorder_draw = st.prng.uniform();
  const double dup_draw = st.prng.uniform();
  const std::uint64_t jitter_draw = st.prng.next();

  if (hook_ && hook_(dir, now, datagram) == Verdict::drop) {
    ++st.stats.dropped_hook;
    return;
  }
  const Blackhole& b = c.blackhole;
  // The datagram that exceeds the count is itself cut: with after_datagrams 4 the fifth starts the
  // blackhole and is dropped.
  if (b.after_datagrams && !st.count_cut_since && st.stats.offered > *b.after_datagrams) st.count_cut_since = now;
  if (blackholed(dir, now)) {
    ++st.stats.dropped_blackhole;
    return;
  }
  if (loss_draw < c.loss) {
    ++st.stats.dropped_loss;
    return;
  }

  Instant departs = now;
  if (c.rate_bytes_per_second > 0) {
    const Instant begins = std::max(now, st.link_free);
    const auto backlog_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(begins - now).count();
    const long double backlog_bytes =
        static_cast<long double>(backlog_ns) * static_cast<long double>(c.rate_bytes_per_second) / 1e9L;
    // The backlog is the time until the link is free, turned back into bytes, and the datagram's
    // own size counts as well. At 100000 bytes per second a 40 ms wait is 4000 bytes, so 1000 more
    // just fit in a queue of 5000.
    if (backlog_bytes + static_cast<long double>(datagram.size()) > static_cast<long double>(c.queue_bytes)) {
      ++st.stats.dropped_queue;
      return;
    }
    const auto wire = std::chrono::nanoseconds(static_cast<std::int64_t>(
        std::ceil(static_cast<long double>(datagram.size()) * 1e9L / static_cast<long double>(c.rate_bytes_per_second))));
    departs = begins + wire;
    st.link_free = departs;
  }

  Duration extra{0};
  // A plain remainder uses exactly the one draw made above, where a redraw would shift all later
  // decisions. Adding 1 makes the full jitter a possible result.
  if (c.jitter > Duration::zero()) extra = Duration(static_cast<Duration::rep>(jitter_draw % (static_cast<std::uint64_t>(c.jitter.count()) + 1)));
  // A datagram that drew a short jitter waits for the one before it: if that is due at 9 ms, a
  // computed 7 ms becomes 9.
  const Instant normal_due = std::max(departs + c.delay + extra, st.last_due);

  const bool hold = reorder_draw < c.reorder;
  const bool dup = dup_draw < c.duplicate;
  Bytes copy;
  if (dup) copy = datagram;

  if (hold) {
    ++st.stats.reordered;
    // last_due does not take this later time, or the datagrams behind would wait for the held one
    // and never overtake it.
    Key key = schedule(dir, normal_due + c.reorder_delay, std::move(datagram));
    // A copy travels in order, so it can arrive before the held original.
    if (dup) {
      ++st.stats.duplicated;
      st.last_due = normal_due;
      passed_by(st, dir, schedule(dir, normal_due, std::move(copy)));
    }
    // Listed only now, so its own copy does not count as having passed it.
    st.held.push_back(Held{key});
    return;
  }
  st.last_due = normal_due;
  Key key = schedule(dir, normal_due, std::move(datagram));
  passed_by(st, dir, key);
  // The copy skips passed_by, so a duplicated datagram counts once towards the depth.
  if (dup) {
    ++st.stats.duplicated;
    schedule(dir, normal_due, std::move(copy));
  }
}

void Impairer::inject(Direction dir, Instant at, Bytes datagram) {
  // Neither last_due nor the held list is touched, so an injected datagram can leave ahead of
  // queued ones.
  ++state(dir).stats.injected;
  schedule(dir, at, std::move(datagram));
}

std::optional<Delivery> Impairer::poll(Instant now) {
  if (queue_.empty() || queue_.begin()->first.first > now) return std::nullopt;
  auto node = queue_.extract(queue_.begin());
  State& st = state(node.mapped().direction);
  // A held datagram leaving on its own deadline stops counting passers-by.
  std::erase_if(st.held, [&](const Held& h) { return h.key == node.key(); });
  ++st.stats.delivered;
  st.stats.delivered_bytes += node.mapped().data.size();
  return Delivery{node.key().first, node.mapped().direction, std::move(node.mapped().data)};
}

std::vector<Delivery> Impairer::drain(Instant now) {
  std::vector<Delivery> out;
  while (auto d = poll(now)) out.push_back(std::move(*d));
  return out;
}

std::optional<Instant> Impairer::next_deadline() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.begin()->first.first;
}

}  // namespace udp_impair
