#pragma once
// A set of disjoint half-open ranges [start, end) of 64-bit numbers: packet
// numbers received, stream bytes received, acknowledged or to resend.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace ruvo::quic {

class RangeSet {
 public:
  using Map = std::map<std::uint64_t, std::uint64_t>;  // start -> end

  // Adds [start, end); returns the number of values that were not yet in.
  std::uint64_t insert(std::uint64_t start, std::uint64_t end);
  void remove(std::uint64_t start, std::uint64_t end);
  bool contains(std::uint64_t v) const;
  // Whether all of [start, end) is in the set.
  bool contains_all(std::uint64_t start, std::uint64_t end) const;
  bool empty() const { return ranges_.empty(); }
  std::size_t size() const { return ranges_.size(); }
  void clear() { ranges_.clear(); }
  std::optional<std::uint64_t> min() const;
  std::optional<std::uint64_t> max() const;  // largest value in the set
  // The first range, removed.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> pop_front();
  // Drops the lowest ranges until at most `n` remain.
  void keep_highest(std::size_t n);
  // The end of the range that starts at or covers `v` from `v` on (v when
  // `v` is not in the set).
  std::uint64_t contiguous_end(std::uint64_t v) const;
  const Map& ranges() const { return ranges_; }

 private:
  Map ranges_;
};

}  // namespace ruvo::quic
