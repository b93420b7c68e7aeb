/*
 * Checks the chunk range set operations, the rounding of byte ranges to chunks, and the slice
 * truncation and splitting. Random sets go through the set operators and are compared, chunk by
 * chunk, with a bit model built through contains(), so a wrong contains() would distort both
 * sides. The remaining tests use tables of literal boundary lists, which set_of turns into sets
 * and vec turns back into vectors for comparison. Truncation and splitting are called directly on
 * the table's vectors, because their results borrow that storage.
 */
#include "vorn-tree/range_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vorn_tree {
namespace {

using B = std::vector<std::uint64_t>;

// A list that is not increasing is recorded as a failure and replaced by the empty set, so the
// test runs on without dereferencing an empty optional.
ChunkRangeSet set_of(const B& b) {
  auto s = ChunkRangeSet::from_boundaries(b);
  EXPECT_TRUE(s) << "not increasing";
  return s ? *s : ChunkRangeSet();
}
B vec(RangesSlice s) { return B(s.begin(), s.end()); }

// A reference model: membership of the chunks [0, 64) plus the state past
// them (every test set keeps its boundaries below 64).
struct Bits {
  std::vector<bool> in;
  // Sampled at chunk 1000. With all boundaries below 64 the state cannot change after chunk 63, so
  // one sample stands for the whole open end.
  bool tail;
};
Bits bits(const ChunkRangeSet& s) {
  Bits b{std::vector<bool>(64), s.contains(1000)};
  for (std::uint64_t i = 0; i < 64; ++i) b.in[i] = s.contains(i);
  return b;
}

TEST(ChunkRangeSet, OperationsMatchAModel) {
  std::mt19937_64 rng(7);
  // Draws 0 to 5 boundaries with steps of 1 to 10, so the largest is 50 and the model's limit of
  // 64 holds. An odd count gives an open last range.
  auto random_set = [&] {
    B b;
    std::uint64_t x = 0;
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      x += 1 + rng() % 10;
      // One time in three the first boundary becomes x - x = 0, so sets that select chunk 0 occur
      // too. x is then reset to the value pushed, which keeps the next boundary strictly greater.
      b.push_back(x - (i == 0 && rng() % 3 == 0 ? x : 0));
      x = b.back();
    }
    return set_of(b);
  };
  for (int round = 0; round < 300; ++round) {
    const ChunkRangeSet a = random_set(), b = random_set();
    const Bits ba = bits(a), bb = bits(b);
    struct Op {
      ChunkRangeSet got;
      bool (*f)(bool, bool);
    };
    // Pairs an operator's result with the truth function it must follow for a single chunk. The
    // operators copy their left operand, so a and b stay unchanged for the checks below.
    const Op ops[] = {
        {a | b, [](bool x, bool y) { return x || y; }},
        {a & b, [](bool x, bool y) { return x && y; }},
        {a - b, [](bool x, bool y) { return x && !y; }},
        {a ^ b, [](bool x, bool y) { return x != y; }},
    };
    // Starting values for an empty a: it is a subset of anything and intersects nothing.
    bool subset = true, meet = false;
    for (std::uint64_t i = 0; i < 64; ++i) {
      subset = subset && (!ba.in[i] || bb.in[i]);
      meet = meet || (ba.in[i] && bb.in[i]);
    }
    // Two sets can differ or meet only past chunk 63, so the open ends must be counted as well.
    subset = subset && (!ba.tail || bb.tail);
    meet = meet || (ba.tail && bb.tail);
    EXPECT_EQ(a.is_subset_of(b), subset) << a.debug() << " " << b.debug();
    EXPECT_EQ(a.intersects(b), meet) << a.debug() << " " << b.debug();
    for (const auto& op : ops) {
      const Bits g = bits(op.got);
      for (std::uint64_t i = 0; i < 64; ++i) ASSERT_EQ(g.in[i], op.f(ba.in[i], bb.in[i])) << i;
      ASSERT_EQ(g.tail, op.f(ba.tail, bb.tail));
      // The result is canonical: strictly increasing boundaries.
      ASSERT_TRUE(ChunkRangeSet::from_boundaries(op.got.boundaries()));
    }
  }
}

TEST(ChunkRangeSet, BasicsAndText) {
  EXPECT_TRUE(ChunkRangeSet::all().is_all());
  EXPECT_EQ(vec(ChunkRangeSet::all().boundaries()), B{0});
  EXPECT_TRUE(ChunkRangeSet::range(5, 5).is_empty());
  EXPECT_EQ(set_of({2, 7, 10, 11}).debug(), "{2..7, 10..11}");
  EXPECT_EQ(ChunkRangeSet::from(15).debug(), "{15..}");
  EXPECT_EQ(ChunkRangeSet().debug(), "{}");
  EXPECT_FALSE(ChunkRangeSet::from_boundaries(B{3, 3}));
  // Selects 2..7 and everything from 10. Membership is the parity of the boundaries at or below
  // the chunk: 7 has two (2 and 7), so it is out, while UINT64_MAX has three and is in.
  const auto s = set_of({2, 7, 10});
  EXPECT_FALSE(s.contains(1));
  EXPECT_TRUE(s.contains(2));
  EXPECT_FALSE(s.contains(7));
  EXPECT_TRUE(s.contains(UINT64_MAX));
  EXPECT_TRUE(ChunkRangeSet::range(3, 5).is_subset_of(s));
  EXPECT_TRUE(ChunkRangeSet().is_subset_of(ChunkRangeSet()));
  EXPECT_FALSE(ChunkRangeSet::all().is_subset_of(s));
}

TEST(ChunkRangeSet, FromByteRanges) {
  struct Case {
    B bytes, chunks;
  };
  // Starts round down and ends round up, so ranges apart in bytes can touch in chunks. In the last
  // case 5000..6000 gives 4..6 and 7000..9000 gives 6..9, which join as 4..9. In {0, 1, 1000} the
  // open range starts in chunk 0, so the end already written is dropped and {0} remains.
  const Case cases[] = {
      {{0, 1}, {0, 1}},
      {{0, 1, 1023, 1025}, {0, 2}},
      {{1024, 1025}, {1, 2}},
      {{3000}, {2}},
      {{10, 20, 3000}, {0, 1, 2}},
      {{0, 1, 1000}, {0}},
      {{5000, 6000, 7000, 9000}, {4, 9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vec(chunk_range_set_from_byte_ranges(set_of(c.bytes)).boundaries()), c.chunks)
        << set_of(c.bytes).debug();
  }
  // An empty byte range adds nothing.
  EXPECT_TRUE(chunk_range_set_from_byte_ranges(ChunkRangeSet::range(1024, 1024)).is_empty());
}

TEST(ChunkRangeSet, TruncateToSize) {
  struct Case {
    B in;
    std::uint64_t size;
    B out;
  };
  // Twenty full chunks, so the last chunk is 19. In {10, 19, 25, 30} the end at 19 is dropped
  // because a later range follows, leaving 10 open so that chunk 19 is still delivered. In {10,
  // 19} nothing follows, so the end stays. {100} lies wholly past the blob and is kept as an open
  // range.
  const std::uint64_t twenty = 20 * 1024;
  const Case cases[] = {
      {{10, 19, 25, 30}, twenty, {10}},
      {{100}, twenty, {100}},
      {{10, 19}, twenty, {10, 19}},
      {{0, 25}, twenty, {0}},
      {{3, 7, 9, 12, 15, 25, 30, 40}, twenty, {3, 7, 9, 12, 15}},
      {{19, 25}, twenty, {19}},
      {{5, 10}, twenty, {5, 10}},
      {{0, 5}, 0, {0}},
      {{5, 9}, 0, {5}},
      {{}, twenty, {}},
      {{0}, twenty, {0}},
      // A size that is not a multiple of the chunk: the last chunk is 19.
      {{10, 19, 25, 30}, twenty - 1, {10}},
      {{0, 20}, twenty - 1, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(set_of(c.in).debug() + " size " + std::to_string(c.size));
    const RangesSlice t = truncate_ranges_slice(c.in, c.size);
    EXPECT_EQ(vec(t), c.out);
    EXPECT_EQ(t.data(), c.in.data());  // a prefix, not a copy
    EXPECT_EQ(vec(truncate_ranges_to_size(set_of(c.in), c.size).boundaries()), c.out);
  }
}

TEST(ChunkRangeSet, SplitAtNode) {
  struct Case {
    B in;
    std::uint64_t start, mid;
    B left, right;
  };
  // A half that is selected entirely is normalised to {0}. For {0, 24} with start 16 and mid 24,
  // the left part {0} starts at or before 16 and counts as full, and the right part is empty
  // because the range ends exactly at mid. {10, 19} split at 16 gives the right half {10, 19}: the
  // start before mid is kept, since only chunks inside the node count.
  const Case cases[] = {
      {{0, 24}, 16, 24, {0}, {}},
      {{0, 40}, 0, 32, {0}, {0, 40}},
      {{100}, 0, 16, {}, {100}},
      {{10, 19}, 0, 16, {10}, {10, 19}},
      {{16}, 0, 16, {}, {0}},
      {{8, 16}, 0, 16, {8}, {}},
      {{5, 16, 20, 30}, 0, 16, {5}, {20, 30}},
      {{5, 10, 16, 20}, 0, 16, {5, 10}, {16, 20}},
      {{0}, 0, 16, {0}, {0}},
      {{}, 0, 16, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(set_of(c.in).debug() + " at " + std::to_string(c.start) + "/" + std::to_string(c.mid));
    const auto [l, r] = split_ranges_at(c.in, c.start, c.mid);
    EXPECT_EQ(vec(l), c.left);
    EXPECT_EQ(vec(r), c.right);
  }
  // Held in a variable because the returned slices may point into it.
  const B b{0, 24};
  const auto [l, r] = split_ranges_at(b, TreeNode(23));  // chunks 16..32, mid 24
  EXPECT_TRUE(is_full(l));
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace vorn_tree
