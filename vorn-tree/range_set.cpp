#include "vorn-tree/range_set.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorn_tree {
namespace {

constexpr std::uint64_t FULL[1] = {0};

// Boolean combination of two boundary lists in one merge pass: between
// boundaries each side's state is constant, so the result changes state
// only at a boundary of either side.
template <class Op>
ChunkRangeSet::Boundaries combine(RangesSlice a, RangesSlice b, Op op) {
  ChunkRangeSet::Boundaries out;
  std::size_t i = 0, j = 0;
  bool sa = false, sb = false, cur = false;
  while (i < a.size() || j < b.size()) {
    std::uint64_t x;
    if (i == a.size())
      x = b[j];
    else if (j == b.size())
      x = a[i];
    else
      x = std::min(a[i], b[j]);
    if (i < a.size() && a[i] == x) {
      sa = !sa;
      ++i;
    }
    if (j < b.size() && b[j] == x) {
      sb = !sb;
      ++j;
    }
    const bool s = op(sa, sb);
    if (s != cur) {
      out.push_back(x);
      cur = s;
    }
  }
  return out;
}

}  // namespace

ChunkRangeSet ChunkRangeSet::range(std::uint64_t start, std::uint64_t end) {
  ChunkRangeSet s;
  if (start < end) {
    s.b_.push_back(start);
    s.b_.push_back(end);
  }
  return s;
}

ChunkRangeSet ChunkRangeSet::from(std::uint64_t start) {
  ChunkRangeSet s;
  s.b_.push_back(start);
  return s;
}

std::optional<ChunkRangeSet> ChunkRangeSet::from_boundaries(RangesSlice b) {
  for (std::size_t i = 1; i < b.size(); ++i)
    if (b[i] <= b[i - 1]) return std::nullopt;
  ChunkRangeSet s;
  s.b_.assign(b);
  return s;
}

bool ChunkRangeSet::contains(std::uint64_t chunk) const {
  const auto n = std::upper_bound(b_.begin(), b_.end(), chunk) - b_.begin();
  return n % 2 == 1;
}

bool ChunkRangeSet::is_subset_of(const ChunkRangeSet& other) const {
  return combine(b_.span(), other.b_.span(), [](bool a, bool b) { return a && !b; }).empty();
}

bool ChunkRangeSet::intersects(const ChunkRangeSet& other) const {
  return !combine(b_.span(), other.b_.span(), [](bool a, bool b) { return a && b; }).empty();
}

RangeOfSet ChunkRangeSet::range_at(std::size_t i) const {
  RangeOfSet r{b_[2 * i], std::nullopt};
  if (2 * i + 1 < b_.size()) r.end = b_[2 * i + 1];
  return r;
}

ChunkRangeSet& ChunkRangeSet::operator|=(const ChunkRangeSet& o) {
  b_ = combine(b_.span(), o.b_.span(), [](bool a, bool b) { return a || b; });
  return *this;
}
ChunkRangeSet& ChunkRangeSet::operator&=(const ChunkRangeSet& o) {
  b_ = combine(b_.span(), o.b_.span(), [](bool a, bool b) { return a && b; });
  return *this;
}
ChunkRangeSet& ChunkRangeSet::operator-=(const ChunkRangeSet& o) {
  b_ = combine(b_.span(), o.b_.span(), [](bool a, bool b) { return a && !b; });
  return *this;
}
ChunkRangeSet& ChunkRangeSet::operator^=(const ChunkRangeSet& o) {
  b_ = combine(b_.span(), o.b_.span(), [](bool a, bool b) { return a != b; });
  return *this;
}

std::string ChunkRangeSet::debug() const {
  std::string s = "{";
  for (std::size_t i = 0; i < range_count(); ++i) {
    const RangeOfSet r = range_at(i);
    if (i > 0) s += ", ";
    s += r.end ? fmt::format("{}..{}", r.start, *r.end) : fmt::format("{}..", r.start);
  }
  return s + "}";
}

ChunkRangeSet chunk_range_set_from_byte_ranges(const ByteRangeSet& bytes) {
  // Chunk ranges come out in ascending order; neighbours may touch or
  // overlap once rounded outwards, so merge while appending.
  ChunkRangeSet::Boundaries out;
  bool open = false;
  for (std::size_t i = 0; i < bytes.range_count() && !open; ++i) {
    const RangeOfSet r = bytes.range_at(i);
    const std::uint64_t s = r.start / CHUNK_LEN;
    std::uint64_t e = 0;
    if (r.end) {
      e = bytes_to_chunks(*r.end);
      if (e <= s) continue;
    } else {
      open = true;
    }
    if (!out.empty() && out.back() >= s) {
      // Joins the previous range.
      if (open)
        out.pop_back();
      else
        out.back() = std::max(out.back(), e);
    } else {
      out.push_back(s);
      if (!open) out.push_back(e);
    }
  }
  auto set = ChunkRangeSet::from_boundaries(out.span());
  return *set;
}

RangesSlice truncate_ranges_slice(RangesSlice b, std::uint64_t size) {
  const std::uint64_t chunks = bytes_to_chunks(size);
  const std::uint64_t last = chunks == 0 ? 0 : chunks - 1;
  const std::size_t k = static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), last) - b.begin());
  if (k < b.size() && b[k] == last) {
    // A range starts at the last chunk: it becomes open.
    if (k % 2 == 0) return b.first(k + 1);
    // A range ends at the last chunk: reopen it unless nothing follows.
    return k + 1 == b.size() ? b : b.first(k);
  }
  if (k % 2 == 1) return b.first(k);  // the last chunk is selected
  return b.size() > k ? b.first(k + 1) : b;
}

ChunkRangeSet truncate_ranges_to_size(const ChunkRangeSet& ranges, std::uint64_t size) {
  return *ChunkRangeSet::from_boundaries(truncate_ranges_slice(ranges.boundaries(), size));
}

RangesSlice full_ranges() { return RangesSlice(FULL, 1); }

std::pair<RangesSlice, RangesSlice> split_ranges_at(RangesSlice b, std::uint64_t start, std::uint64_t mid) {
  const std::size_t le = static_cast<std::size_t>(std::upper_bound(b.begin(), b.end(), mid) - b.begin());
  RangesSlice left, right;
  if (le > 0 && b[le - 1] == mid) {
    const std::size_t i = le - 1;
    left = b.first(i);
    // A range ends at mid: the right half starts after it; a range starts
    // at mid: it belongs to the right half.
    right = i % 2 == 1 ? b.subspan(i + 1) : b.subspan(i);
  } else {
    left = b.first(le);
    // Mid inside a selected range: its start stays with the right half.
    right = le % 2 == 1 ? b.subspan(le - 1) : b.subspan(le);
  }
  if (left.size() == 1 && left[0] <= start) left = full_ranges();
  if (right.size() == 1 && right[0] <= mid) right = full_ranges();
  return {left, right};
}

std::pair<RangesSlice, RangesSlice> split_ranges_at(RangesSlice b, TreeNode node) {
  return split_ranges_at(b, node.chunk_range().start.value, node.mid().value);
}

}  // namespace vorn_tree
