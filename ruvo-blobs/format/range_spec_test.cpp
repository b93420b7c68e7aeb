/*
 * Pins down how chunk range sets, and sequences of them per index, become widths, deltas and
 * bytes, and how received forms are checked. The set tests go from boundaries to widths and back,
 * then feed in widths with zeros and wrapping sums. The sequence tests encode through from_seq,
 * decode the bytes and let chunk_range_set_seq_from_wire validate the result. The rest look up and
 * walk sequences, build them from maps and compare computed lengths with the bytes written.
 */
#include "ruvo-blobs/format/range_spec.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ruvo_blobs {
namespace {

using B = std::vector<std::uint64_t>;
using Bytes = std::vector<std::uint8_t>;

// Boundaries alternately start and end a selected span, so {2, 7, 10, 11} selects 2..7 and 10..11,
// and {0} selects everything. The result is dereferenced unchecked, so pass only boundaries that
// from_boundaries accepts.
ChunkRangeSet set_of(const B& b) { return *ChunkRangeSet::from_boundaries(b); }
B vec(std::span<const std::uint64_t> s) { return B(s.begin(), s.end()); }

template <class T>
Bytes wire(const T& v) {
  util::codec::Writer w;
  encode(w, v);
  return w.take();
}

TEST(EncodedRangeSet, WidthsOfSets) {
  struct Case {
    B set, widths;
  };
  // In the last case the widths are 2, 7-2=5, 10-7=3 and 11-10=1.
  const Case cases[] = {{{}, {}}, {{0}, {0}}, {{15}, {15}}, {{2, 7, 10, 11}, {2, 5, 3, 1}}};
  for (const auto& c : cases) {
    const auto e = EncodedRangeSet::from_set(set_of(c.set));
    EXPECT_EQ(vec(e.widths()), c.widths);
    EXPECT_EQ(e.to_set(), set_of(c.set));
  }
  // One width of 0 ends the unselected span at once, so selection runs from chunk 0 on; no widths
  // at all leaves everything unselected.
  EXPECT_EQ(wire(EncodedRangeSet::from_set(ChunkRangeSet::all())), (Bytes{0x01, 0x00}));
  EXPECT_EQ(wire(EncodedRangeSet::from_set(ChunkRangeSet())), (Bytes{0x00}));
}

TEST(EncodedRangeSet, PeerWidthsAlwaysGiveAValidSet) {
  struct Case {
    B widths, set;
  };
  const std::uint64_t M = UINT64_MAX;
  // Adding M is the same as subtracting 1 in wrapping arithmetic. So {5, M, 3} has the sums 5, 4,
  // 7: the span 5..4 selects nothing and the open one starts at 7. {10, 5, M - 7, 3} has the sums
  // 10, 15, 7, 10, and 10..15 joined with 7..10 gives 7..15.
  const Case cases[] = {
      {{2, 0, 3}, {5}},
      {{0}, {0}},
      {{4, 0}, {}},
      {{1, 1, 0, 1}, {1, 3}},        // zero width between two selected spans
      {{5, M, 3}, {7}},              // a selected width wraps to before its start: nothing
      {{10, 5, M - 7, 3}, {7, 15}},  // wraps back and overlaps: union
      {{10, 5, M - 14, 3}, {0, 3, 10, 15}},
      {{10, 5, M - 14}, {0}},        // an open span from 0 covers the rest
      {{M, 1, M, 1}, {}},
      {{M, 1, 1}, {1}},
      {{3, M - 1, 2}, {3}},
  };
  for (const auto& c : cases) {
    const ChunkRangeSet s = EncodedRangeSet(c.widths).to_set();
    EXPECT_EQ(vec(s.boundaries()), c.set) << s.debug();
  }
}

TEST(EncodedRangeSet, DecodeNeverTrustsTheCount) {
  // A count of 2^63 with three widths behind it: fails at the end of the
  // input without reserving for the count.
  Bytes b{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 1, 2, 3};
  // Nine continuation bytes supply 63 zero bits and the final 0x01 sets bit 63, which makes the
  // count 2^63.
  util::codec::Reader r(b);
  auto e = decode_encoded_range_set(r);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), util::codec::DecodeErrorKind::UnexpectedEnd);
  // The same ten-byte varint is valid as a width: here the count is 2, followed by 2^63 and 5.
  Bytes s{0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x05};
  util::codec::Reader rs(s);
  auto ok = decode_encoded_range_set(rs);
  ASSERT_TRUE(ok);
  EXPECT_EQ(vec(ok->widths()), (B{std::uint64_t{1} << 63, 5}));
}

TEST(RangeSpecSeq, WireExamples) {
  // The bytes are one entry, delta 0, one width, width 0.
  EXPECT_EQ(wire(EncodedRangeSetSeq::from_seq(ChunkRangeSetSeq::all())), (Bytes{0x01, 0x00, 0x01, 0x00}));
  const auto root_only = ChunkRangeSetSeq::from_root(ChunkRangeSet::all());
  EXPECT_TRUE(root_only.is_root_only());
  // Two entries: delta 0 with the single width 0, then delta 1 with a width count of 0, the empty
  // set that stops at the root.
  const Bytes ro{0x02, 0x00, 0x01, 0x00, 0x01, 0x00};
  EXPECT_EQ(wire(EncodedRangeSetSeq::from_seq(root_only)), ro);
  util::codec::Reader r(ro);
  auto enc = decode_encoded_range_set_seq(r);
  ASSERT_TRUE(enc);
  EXPECT_EQ(chunk_range_set_seq_from_wire(*enc).value(), root_only);
}

TEST(RangeSpecSeq, Validation) {
  using E = EncodedRangeSetSeq::Entry;
  const EncodedRangeSet full{B{0}}, none{B{}}, w15{B{15}};
  struct Case {
    std::vector<E> entries;
    const char* error;  // nullptr: valid
  };
  // A lone empty first entry counts as a repeat because the empty set is already in force before
  // it. Deltas are summed, so 1 + UINT64_MAX overflows while 0 + UINT64_MAX still fits. In the
  // last case full returns at offset 2, which is allowed because w15 stands between.
  const Case cases[] = {
      {{}, nullptr},
      {{{5, full}}, nullptr},
      {{{0, full}, {1, none}}, nullptr},
      {{{0, none}}, "range spec seq must not repeat a spec"},
      {{{0, full}, {0, none}}, "range spec seq offsets must be strictly increasing"},
      {{{0, full}, {3, full}}, "range spec seq must not repeat a spec"},
      {{{1, full}, {UINT64_MAX, none}}, "range spec seq offset overflow"},
      {{{0, full}, {UINT64_MAX, none}}, nullptr},
      {{{0, full}, {1, w15}, {1, full}}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = chunk_range_set_seq_from_wire(EncodedRangeSetSeq(c.entries));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a valid result.
      EXPECT_TRUE(r) << r.error().display();
    }
  }
  // [(5, full)] wants nothing of indices 0 to 4.
  auto s = chunk_range_set_seq_from_wire(EncodedRangeSetSeq({{5, full}})).value();
  EXPECT_TRUE(s.get(4).is_empty());
  EXPECT_TRUE(s.get(5).is_all());
  EXPECT_TRUE(s.get(UINT64_MAX).is_all());
}

TEST(RangeSpecSeq, LookupsAndWalks) {
  // Each set holds until the next offset: indices 1 and 2 want 0..4, 3 and 4 nothing, 5
  // everything, and 6 onwards nothing.
  const auto seq = *ChunkRangeSetSeq::from_entries({{1, ChunkRangeSet::range(0, 4)}, {3, ChunkRangeSet()},
                                                   {5, ChunkRangeSet::all()}, {6, ChunkRangeSet()}});
  EXPECT_TRUE(seq.get(0).is_empty());
  EXPECT_EQ(seq.get(2), ChunkRangeSet::range(0, 4));
  EXPECT_TRUE(seq.get(4).is_empty());
  EXPECT_TRUE(seq.get(5).is_all());
  EXPECT_TRUE(seq.get(100).is_empty());
  EXPECT_FALSE(seq.is_root_only());

  auto inf = seq.iter_infinite();
  std::vector<bool> empties;
  // Eight steps cover indices 0 to 7, one past the last entry, to show that its set carries on.
  for (int i = 0; i < 8; ++i) empties.push_back(inf.next().is_empty());
  EXPECT_EQ(empties, (std::vector<bool>{true, false, false, true, true, false, true, true}));

  std::vector<std::uint64_t> idx;
  auto ne = seq.iter_non_empty();
  while (auto x = ne.next()) idx.push_back(x->first);
  EXPECT_EQ(idx, (std::vector<std::uint64_t>{1, 2, 5}));

  // An open last entry goes on to the last index.
  const auto open = *ChunkRangeSetSeq::from_entries({{UINT64_MAX - 1, ChunkRangeSet::all()}});
  auto ne2 = open.iter_non_empty();
  EXPECT_EQ(ne2.next()->first, UINT64_MAX - 1);
  EXPECT_EQ(ne2.next()->first, UINT64_MAX);
  // The walk must stop after the largest index instead of wrapping to 0.
  EXPECT_FALSE(ne2.next());
  EXPECT_FALSE(ChunkRangeSetSeq::from_entries({{2, ChunkRangeSet()}, {2, ChunkRangeSet()}}));
}

TEST(RangeSpecSeq, FromMaps) {
  const std::map<std::uint64_t, ChunkRangeSet> m{
      {0, ChunkRangeSet::all()}, {1, ChunkRangeSet::all()}, {4, ChunkRangeSet::range(0, 1)}};
  const auto fin = ChunkRangeSetSeq::from_map_finite(m);
  // Index 1 repeats the set of 0 and is merged. The gap at 2 and the end at 5 need empty entries,
  // or the earlier sets would carry on.
  EXPECT_EQ(fin.debug(), "[(0, {0..}), (2, {}), (4, {0..1}), (5, {})]");
  const auto open = ChunkRangeSetSeq::from_map_open(m);
  // Here gaps are not closed: indices 2 and 3 keep the set in force from 0.
  EXPECT_EQ(open.debug(), "[(0, {0..}), (4, {0..1})]");
  for (const auto& s : {fin, open})
    EXPECT_TRUE(chunk_range_set_seq_from_wire(EncodedRangeSetSeq::from_seq(s))) << s.debug();
  EXPECT_EQ(ChunkRangeSetSeq::from_root(ChunkRangeSet()), ChunkRangeSetSeq());
}

TEST(RangeSpecSeq, EntryLength) {
  struct Case {
    std::uint64_t value;
    B widths;
  };
  // The expected lengths are 1+1=2, 1+1+1=3, 2+1+4=7 and 10+1+10+1=22 bytes; 127 and 128 lie on
  // either side of the step from one varint byte to two.
  const Case cases[] = {{0, {}}, {127, {0}}, {128, {2, 5, 3, 1}}, {UINT64_MAX, {std::uint64_t{1} << 63, 1}}};
  for (const auto& c : cases) {
    util::codec::Writer w;
    encode_range_set_entry(w, c.value, EncodedRangeSet(c.widths));
    EXPECT_EQ(w.buffer().size(), encoded_range_set_entry_encoded_len(c.value, EncodedRangeSet(c.widths)));
  }
  EXPECT_EQ(encoded_range_set_entry_encoded_len(UINT64_MAX, EncodedRangeSet()), 11u);
}

}  // namespace
}  // namespace ruvo_blobs
