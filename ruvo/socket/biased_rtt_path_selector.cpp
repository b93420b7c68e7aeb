/*
 * Turns the measured round-trip times of a remote's candidate paths into at most one path to
 * switch to. In a single pass, select finds each path's transport in the shared bias map, builds a
 * Rank from it, and keeps both the best rank and the rank of the current path. The selection comes
 * back empty both when nothing could be measured and when the current path is good enough, so
 * callers must read empty as "leave things as they are".
 */
#include "ruvo/socket/biased_rtt_path_selector.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace ruvo::socket {

namespace diag = util::diag;

void PathSelection::add(const NetworkPath& p) {
  if (path_) {
    diag::warn(kSelectorTarget, "PathSelection already contains a path; ignoring additional path",
               {{"path", p.to_text()}});
    return;
  }
  path_ = p;
}

BiasedRttPathSelector BiasedRttPathSelector::make_default() {
  using K = TransportType::Kind;
  Biases b;
  b[TransportType{K::IpV4, 0}] = TransportBias{PathPriority::Primary, 0};
  b[TransportType{K::IpV6, 0}] = TransportBias{PathPriority::Primary, -3'000'000};
  b[TransportType{K::Relay, 0}] = TransportBias{PathPriority::Backup, 0};
  return BiasedRttPathSelector(std::move(b));
}

namespace {
std::string i128_text(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Negating the smallest __int128 would overflow, so 1 is added before the negation and again
  // afterwards in unsigned form: -5 goes through 4 to 5.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string s;
  while (u) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return neg ? "-" + s : s;
}

std::string type_text(const TransportType& t) {
  switch (t.kind) {
    case TransportType::Kind::IpV4: return "IpV4";
    case TransportType::Kind::IpV6: return "IpV6";
    case TransportType::Kind::Relay: return "Relay";
    case TransportType::Kind::Custom: return fmt::format("Custom({})", t.custom_id);
  }
  return {};
}

struct Rank {
  PathPriority priority;
  __int128 biased;
  bool better_than(const Rank& o) const {
    // Equal ranks are not better than each other, so select keeps the earlier of two tied
    // candidates.
    if (priority != o.priority) return priority < o.priority;
    return biased < o.biased;
  }
};

constexpr __int128 kI128Max = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);

__int128 saturating_add(__int128 a, __int128 b) {
  __int128 r;
  // Addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which end to clamp to.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI128Max : -kI128Max - 1;
  return r;
}
}  // namespace

std::string BiasedRttPathSelector::debug() const {
  std::string out = "BiasedRttPathSelector { biases: {";
  bool first = true;
  // An unordered_map has no fixed iteration order; sorting a copy keeps the text the same for
  // equal biases.
  std::vector<std::pair<TransportType, TransportBias>> sorted(biases_->begin(), biases_->end());
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) {
    return std::pair(a.first.kind, a.first.custom_id) < std::pair(b.first.kind, b.first.custom_id);
  });
  for (auto& [k, v] : sorted) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: TransportBias {{ transport_type: {}, rtt_bias: {} }}", type_text(k),
                       v.transport_type == PathPriority::Primary ? "Primary" : "Backup", i128_text(v.rtt_bias));
  }
  return out + "} }";
}

PathSelection BiasedRttPathSelector::select(std::span<const PathCandidate> candidates,
                                            const std::optional<NetworkPath>& current) const {
  diag::trace(kSelectorTarget, "dumping path RTTs");
  const PathCandidate* best = nullptr;
  Rank best_rank{};
  std::optional<Rank> current_seen;
  for (auto& c : candidates) {
    auto measured = c.conn->path_rtt(c.path_id);
    if (!measured) continue;
    auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(*measured);
    diag::trace(kSelectorTarget, "path rtt", {{"network_path", c.network_path.to_text()}, {"rtt", rtt.count()}});
    // A transport with no entry counts as Primary without bias, which is what make_default gives
    // custom transports.
    TransportBias bias{};
    if (auto it = biases_->find(TransportType::of(c.network_path)); it != biases_->end()) bias = it->second;
    Rank rank{bias.transport_type, saturating_add(static_cast<__int128>(rtt.count()), bias.rtt_bias)};
    if (current && c.network_path == *current && (!current_seen || rank.better_than(*current_seen)))
      current_seen = rank;
    if (!best || rank.better_than(best_rank)) {
      best = &c;
      best_rank = rank;
    }
  }
  PathSelection sel;
  if (!best) return sel;
  // Both sides include their bias. With the best at 15 ms, a current path at 20 ms fails 20 < 15 +
  // 5 and is replaced. A current path that is itself the best passes, so nothing is reselected. A
  // class difference or an unmeasured current path skips the margin.
  if (current_seen && current_seen->priority == best_rank.priority &&
      current_seen->biased < saturating_add(best_rank.biased, kHysteresisNs))
    return sel;
  sel.add(best->network_path);
  return sel;
}

}  // namespace ruvo::socket
