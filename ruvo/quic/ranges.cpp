/*
 * Keeps a set of numbers as a map from start to exclusive end, in which ranges neither overlap nor
 * touch. Insertion upholds this by merging, and removal by trimming or splitting. Lookups rely on
 * it: the last range starting at or before a value is the only one that can hold it, hence
 * upper_bound followed by one step back.
 */
#include "ruvo/quic/ranges.hpp"

#include <algorithm>

namespace ruvo::quic {

// With [0,5) and [8,10) stored, inserting [4,9) starts from 5, subtracts 1 for each overlap and
// returns 3, leaving [0,10).
std::uint64_t RangeSet::insert(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return 0;
  std::uint64_t added = end - start;
  auto it = ranges_.upper_bound(start);
  // The range that grows: the previous one when it overlaps or touches,
  // else the first one absorbed (re-keyed in place), else a new one.
  auto host = ranges_.end();
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) {
      if (prev->second >= end) return 0;
      added -= prev->second - start;
      host = prev;
    }
  }
  while (it != ranges_.end() && it->first <= end) {
    std::uint64_t ov_hi = std::min(it->second, end);
    if (ov_hi > it->first) added -= ov_hi - it->first;
    // Growing `end` does not upset the count: the next range starts beyond this one's end, so the
    // loop then stops.
    end = std::max(end, it->second);
    if (host == ranges_.end()) {
      // The iterator moves on before its node leaves the map, and reusing the node avoids an
      // allocation.
      auto node = ranges_.extract(it++);
      node.key() = start;
      host = ranges_.insert(it, std::move(node));
    } else {
      it = ranges_.erase(it);
    }
  }
  if (host == ranges_.end()) {
    ranges_.emplace_hint(it, start, end);
  } else {
    host->second = std::max(host->second, end);
  }
  return added;
}

void RangeSet::remove(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) --it;
  while (it != ranges_.end() && it->first < end) {
    // Copied, because the erase below destroys the entry. Removing [3,6) from [0,10) puts back
    // [0,3) and [6,10).
    auto [s, e] = *it;
    if (e <= start) {
      ++it;
      continue;
    }
    it = ranges_.erase(it);
    if (s < start) ranges_.emplace(s, start);
    if (e > end) {
      ranges_.emplace(end, e);
      break;
    }
  }
}

bool RangeSet::contains(std::uint64_t v) const {
  auto it = ranges_.upper_bound(v);
  if (it == ranges_.begin()) return false;
  --it;
  return v < it->second;
}

// One range must cover the whole span, since adjacent ranges are always merged. An empty span
// counts as contained.
bool RangeSet::contains_all(std::uint64_t start, std::uint64_t end) const {
  if (start >= end) return true;
  auto it = ranges_.upper_bound(start);
  if (it == ranges_.begin()) return false;
  --it;
  return it->first <= start && it->second >= end;
}

std::optional<std::uint64_t> RangeSet::min() const {
  if (ranges_.empty()) return std::nullopt;
  return ranges_.begin()->first;
}

std::optional<std::uint64_t> RangeSet::max() const {
  if (ranges_.empty()) return std::nullopt;
  // Ends are exclusive, so the largest member is one less.
  return std::prev(ranges_.end())->second - 1;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> RangeSet::pop_front() {
  if (ranges_.empty()) return std::nullopt;
  auto r = *ranges_.begin();
  ranges_.erase(ranges_.begin());
  return r;
}

void RangeSet::keep_highest(std::size_t n) {
  while (ranges_.size() > n) ranges_.erase(ranges_.begin());
}

std::uint64_t RangeSet::contiguous_end(std::uint64_t v) const {
  auto it = ranges_.upper_bound(v);
  if (it == ranges_.begin()) return v;
  --it;
  return v < it->second ? it->second : v;
}

}  // namespace ruvo::quic
