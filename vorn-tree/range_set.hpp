#pragma once
// Sets of chunk ranges, held as a strictly increasing list of boundaries
// b0 < b1 < …: the selected chunks are [b0, b1) ∪ [b2, b3) ∪ …, and an odd
// count leaves the last range open.  The empty set has no boundaries, the
// full set is the single boundary 0.  Truncation and splitting work on
// borrowed boundary slices and never allocate.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "vorn-tree/small_vec.hpp"
#include "vorn-tree/tree.hpp"

namespace vorn_tree {

using RangesSlice = std::span<const std::uint64_t>;

// One range of a set; `end` is absent for the open last range.
struct RangeOfSet {
  std::uint64_t start;
  std::optional<std::uint64_t> end;
  friend bool operator==(const RangeOfSet&, const RangeOfSet&) = default;
};

class ChunkRangeSet {
 public:
  using Boundaries = SmallVec<std::uint64_t, 2>;

  ChunkRangeSet() = default;
  static ChunkRangeSet empty() { return {}; }
  static ChunkRangeSet all() { return from(0); }
  // [start, end); empty when end <= start.
  static ChunkRangeSet range(std::uint64_t start, std::uint64_t end);
  // [start, ∞).
  static ChunkRangeSet from(std::uint64_t start);
  // From a boundary list; nothing unless strictly increasing.
  static std::optional<ChunkRangeSet> from_boundaries(RangesSlice b);

  RangesSlice boundaries() const { return b_.span(); }
  bool is_empty() const { return b_.empty(); }
  // The single boundary 0.
  bool is_all() const { return b_.size() == 1 && b_[0] == 0; }
  bool contains(std::uint64_t chunk) const;
  bool contains(ChunkNum chunk) const { return contains(chunk.value); }
  // Every chunk of this set is in `other`.
  bool is_subset_of(const ChunkRangeSet& other) const;
  bool intersects(const ChunkRangeSet& other) const;
  std::size_t range_count() const { return (b_.size() + 1) / 2; }
  RangeOfSet range_at(std::size_t i) const;

  ChunkRangeSet& operator|=(const ChunkRangeSet& o);
  ChunkRangeSet& operator&=(const ChunkRangeSet& o);
  ChunkRangeSet& operator-=(const ChunkRangeSet& o);
  ChunkRangeSet& operator^=(const ChunkRangeSet& o);
  friend ChunkRangeSet operator|(ChunkRangeSet a, const ChunkRangeSet& b) { return a |= b; }
  friend ChunkRangeSet operator&(ChunkRangeSet a, const ChunkRangeSet& b) { return a &= b; }
  friend ChunkRangeSet operator-(ChunkRangeSet a, const ChunkRangeSet& b) { return a -= b; }
  friend ChunkRangeSet operator^(ChunkRangeSet a, const ChunkRangeSet& b) { return a ^= b; }
  friend bool operator==(const ChunkRangeSet& a, const ChunkRangeSet& b) { return a.b_ == b.b_; }

  // "{}", "{0..}", "{2..7, 10..11}".
  std::string debug() const;

 private:
  Boundaries b_;
};

// A set of byte ranges in the same boundary form (offsets in bytes).
using ByteRangeSet = ChunkRangeSet;

// Each bounded byte range [s, e) becomes [floor(s/1024), ceil(e/1024)) when
// that is not empty, an open range [s, ∞) becomes [floor(s/1024), ∞); the
// result is their union.
ChunkRangeSet chunk_range_set_from_byte_ranges(const ByteRangeSet& bytes);

// Cuts the boundaries at the blob's last chunk L (ceil(size/1024) - 1, 0 for
// an empty blob): what the set selects inside the blob is kept, and
// whatever it selects at or past L leaves one open range, so that a walk
// delivers the last chunk.  The result is a prefix of the input.
RangesSlice truncate_ranges_slice(RangesSlice ranges, std::uint64_t size);
ChunkRangeSet truncate_ranges_to_size(const ChunkRangeSet& ranges, std::uint64_t size);

// The shared full set [0].
RangesSlice full_ranges();
inline bool is_full(RangesSlice r) { return r.size() == 1 && r[0] == 0; }

// Splits the slice of a node whose chunks start at `start` with its mid at
// `mid` into the slices of its left half (chunks before mid) and right half
// (chunks from mid on).  Both are sub-slices of the input, or the full set
// when that half is selected entirely.  A slice is read relative to its
// node: only chunks inside it count.
std::pair<RangesSlice, RangesSlice> split_ranges_at(RangesSlice ranges, std::uint64_t start,
                                                    std::uint64_t mid);
std::pair<RangesSlice, RangesSlice> split_ranges_at(RangesSlice ranges, TreeNode node);

}  // namespace vorn_tree
