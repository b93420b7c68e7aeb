/*
 * Keeps a map from transport address to its sources and path status, plus the resolve replies
 * queued while that map is empty. Entries arrive as outside reports, which stop creating entries
 * at a bound, or from opened paths, which are recorded regardless; both can answer the queue and
 * then prune. Closing a path moves Open to Inactive and Unknown to Unusable, and pruning picks its
 * victims by those two results. Nothing here takes a lock, so callers must serialise their calls.
 */
#include "ruvo/socket/remote_map/path_state.hpp"

#include <algorithm>

namespace ruvo::socket::remote_map {

namespace diag = util::diag;

PathState& AddressBook::entry(const TransportsAddr& addr) {
  auto it = paths_.find(addr);
  if (it == paths_.end()) it = paths_.emplace(addr, PathState{}).first;
  return it->second;
}

void AddressBook::add_addressing_info(const std::set<TransportAddress>& addrs, const EndpointId& remote,
                                      const Source& source) {
  Instant now = clock_.now();
  bool was_empty = paths_.empty();
  std::size_t refused = 0;
  for (auto& a : addrs) {
    std::optional<TransportsAddr> key;
    if (auto* r = a.relay()) key = TransportsAddr::relay(*r, remote);
    else if (auto* ip = a.ip()) key = TransportsAddr::ip(canonical_socket_addr(*ip));
    else key = TransportsAddr::custom(*a.custom());
    auto it = paths_.find(*key);
    if (it == paths_.end()) {
      // Only new keys meet the bound; known ones are still refreshed in a full book. With 35
      // entries and 8 new addresses, 5 are added and 3 refused.
      if (paths_.size() >= kMaxReportedEntries) {
        ++refused;
        continue;
      }
      it = paths_.emplace(*key, PathState{}).first;
    }
    it->second.sources[source] = now;
  }
  diag::trace(kPathStateTarget, "added addressing information");
  if (refused > 0)
    diag::debug(kPathStateTarget, "address book full, addresses not added", {{"count", refused}});
  // Replies queue only while the book is empty, so this transition is the moment to answer them;
  // an empty report leaves them waiting.
  if (was_empty && !paths_.empty()) resolve_pending_requests(std::nullopt);
  prune_paths();
}

void AddressBook::queue_resolve_request(ResolveReply reply) {
  if (!paths_.empty()) {
    (void)reply.send(ResolveOutcome{});
    return;
  }
  pending_resolve_.push_back(std::move(reply));
}

void AddressBook::resolve_pending_requests(std::optional<AddressLookupResolveError> failure) {
  if (pending_resolve_.empty()) return;
  ResolveOutcome answer;
  if (paths_.empty()) {
    if (failure) answer = util::unexpected(std::move(*failure));
    else answer = util::unexpected(AddressLookupResolveError{AddressLookupResolveError::Kind::NoResults, {}});
  }
  // Emptied before sending, so no reply can be answered twice.
  auto waiting = std::move(pending_resolve_);
  pending_resolve_.clear();
  for (auto& r : waiting) (void)r.send(ResolveOutcome(answer));
}

void AddressBook::prune_paths() {
  if (paths_.size() < kPruneThreshold) return;
  std::size_t non_relay = 0;
  for (auto& [k, _] : paths_)
    if (!is_relay(k)) ++non_relay;
  if (non_relay < kPruneThreshold) return;

  std::vector<const TransportsAddr*> unusable;
  std::vector<std::pair<const TransportsAddr*, Instant>> inactive;
  for (auto& [k, st] : paths_) {
    if (is_relay(k)) continue;
    if (st.status.kind == PathStatus::Kind::Unusable) unusable.push_back(&k);
    else if (st.status.kind == PathStatus::Kind::Inactive) inactive.emplace_back(&k, st.status.since);
  }
  // Applies only when every entry is unusable, to avoid emptying the book: 31 entries shrink the
  // list to 1 and leave 30. A mix of 20 unusable and 10 inactive is not covered and loses all 30.
  if (unusable.size() == paths_.size()) unusable.resize(paths_.size() - kPruneThreshold);
  // Newest first; the tail holds the ones inactive longest.
  std::stable_sort(inactive.begin(), inactive.end(), [](auto& a, auto& b) { return a.second > b.second; });
  std::size_t take = std::min(inactive.size(), kPruneInactiveMax);
  // Keys are copied because the collected pointers refer into map nodes that erase destroys.
  std::vector<TransportsAddr> remove;
  for (auto* k : unusable) remove.push_back(*k);
  for (std::size_t i = inactive.size() - take; i < inactive.size(); ++i) remove.push_back(*inactive[i].first);
  for (auto& k : remove) paths_.erase(k);
}

void AddressBook::mark_path_opened(const TransportsAddr& addr, const Source& source) {
  if (addr.ip_addr()) metrics_->transport_ip_paths_added++;
  else if (is_relay(addr)) metrics_->transport_relay_paths_added++;
  else metrics_->transport_custom_paths_added++;
  auto& st = entry(addr);
  st.status = PathStatus{PathStatus::Kind::Open, {}};
  st.sources[source] = clock_.now();
  resolve_pending_requests(std::nullopt);
  prune_paths();
}

void AddressBook::mark_path_closed(const TransportsAddr& addr) {
  auto it = paths_.find(addr);
  if (it == paths_.end()) return;
  auto& st = it->second.status;
  switch (st.kind) {
    case PathStatus::Kind::Open:
      if (addr.ip_addr()) metrics_->transport_ip_paths_removed++;
      else if (is_relay(addr)) metrics_->transport_relay_paths_removed++;
      else metrics_->transport_custom_paths_removed++;
      st = PathStatus{PathStatus::Kind::Inactive, clock_.now()};
      break;
    case PathStatus::Kind::Inactive:
      // A repeated close renews the instant, so the entry counts as newer when pruning looks for
      // the longest inactive.
      st.since = clock_.now();
      break;
    case PathStatus::Kind::Unknown:
      // Closed without ever being marked open. No counter moves, since only Open entries were
      // counted as added.
      st = PathStatus{PathStatus::Kind::Unusable, {}};
      break;
    case PathStatus::Kind::Unusable:
      break;
  }
}

void AddressBook::insert_for_test(const TransportsAddr& addr, PathStatus status) {
  auto& st = entry(addr);
  st.status = status;
  st.sources[Source::application()] = clock_.now();
}

}  // namespace ruvo::socket::remote_map
