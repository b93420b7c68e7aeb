// Fetch planning over what a real file store holds.
#include <gtest/gtest.h>

#include "ruvo-blobs/format/hash_seq.hpp"
#include "ruvo-blobs/get/local_info.hpp"
#include "ruvo-blobs/store/fs/actor/test_support.hpp"
#include "vorn-tree/outboard.hpp"
#include "vorn-tree/test_util.hpp"

namespace ruvo_blobs::get {
namespace {

namespace rt = util::rt;
using store::fs::testing::TempDir;
using store::fs::testing::with_store;
using vorn_tree::testing::test_data;

// Puts the verified items of `ranges` of `data` into the store.
rt::awaitable<void> hold(api::Store store, util::Bytes data, ChunkRangeSet ranges) {
  // The hash is the root that the decode below verifies against and the name under which the store
  // files the import.
  const Hash h = Hash::of(data.view());
  // The empty blob returns here, before an outboard is built or an import opened.
  if (data.empty()) co_return;
  // The data goes through the wire encoding and back, so the store gets the same kind of verified
  // items a download yields, limited to `ranges`.
  auto ob = vorn_tree::create_outboard(data);
  auto wire = vorn_tree::encode_ranges_to_wire(data, ob, ranges);
  EXPECT_TRUE(wire);
  auto dec = vorn_tree::decode_ranges_from_buffer(h.as_bytes(), ranges, util::Bytes(std::move(*wire)));
  EXPECT_TRUE(dec);
  auto open_aw = store.blobs().import_vorn(h, data.size(), 64);
  auto opened = co_await std::move(open_aw);
  EXPECT_TRUE(opened);
  if (!opened || !dec) co_return;
  {
    // The sender is moved into this block and so destroyed at its closing brace, before the reply
    // is awaited.
    auto items = std::move(opened->items);
    for (auto& item : dec->items) {
      auto send_aw = items.send(std::move(item));
      EXPECT_TRUE(co_await std::move(send_aw));
    }
  }
  // Two layers can fail: receiving the reply, and the import's own result inside it.
  auto r = co_await opened->reply.recv();
  EXPECT_TRUE(r && *r);
}

rt::awaitable<LocalInfo> info_of(api::Store store, HashAndFormat content) {
  auto aw = local_info(std::move(store), content);
  auto r = co_await std::move(aw);
  EXPECT_TRUE(r);
  co_return std::move(*r);
}

TEST(LocalInfo, RawContentNotHeldOrHeldWhole) {
  TempDir dir;
  const auto data = test_data(40000);
  const auto raw = HashAndFormat::raw(Hash::of(data.view()));
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    auto none_aw = info_of(store, raw);
    auto none = co_await std::move(none_aw);
    EXPECT_FALSE(none.is_complete());
    EXPECT_EQ(none.local_bytes(), 0u);
    // With nothing held, the missing part equals the request for a raw content: the whole root and
    // no child.
    EXPECT_EQ(none.missing().ranges, ChunkRangeSetSeq::from_root(ChunkRangeSet::all()));
    // Raw content has no child information at all, unlike an absent collection below, which has it
    // but empty.
    EXPECT_FALSE(none.children());
    auto hold_aw = hold(store, data, ChunkRangeSet::all());
    co_await std::move(hold_aw);
    auto all_aw = info_of(store, raw);
    auto all = co_await std::move(all_aw);
    EXPECT_TRUE(all.is_complete());
    EXPECT_EQ(all.local_bytes(), 40000u);
    // Complete means no entries are left, not entries with empty sets.
    EXPECT_TRUE(all.missing().ranges.entries().empty());
  });
}

TEST(LocalInfo, ACollectionMissingItsRootWholeOrOneHalfChild) {
  TempDir dir;
  std::vector<util::Bytes> datas;
  std::vector<Hash> children;
  for (std::uint32_t i = 0; i < 5; ++i) {
    // The sizes run from 40000 to 40004, so the five blobs differ and have five different hashes.
    datas.push_back(test_data(40000 + i, i + 1));
    children.push_back(Hash::of(datas.back().view()));
  }
  // Child 1 twice: both indexes share one bitfield.
  children.push_back(children[1]);
  // Six entries of 32 bytes: the root is 192 bytes.
  const auto seq = HashSeq::from_hashes(children);
  const auto content = HashAndFormat::hash_seq(Hash::of(seq.bytes().view()));
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    auto absent_aw = info_of(store, content);
    auto absent = co_await std::move(absent_aw);
    // The child hashes can only be read from the held part of the root; none of it is held, so
    // none is known.
    EXPECT_TRUE(absent.children() && absent.children()->hash_seq.empty());
    EXPECT_FALSE(absent.is_complete());
    // The root whole and, with an open tail, every child whole.
    EXPECT_EQ(absent.missing().ranges, ChunkRangeSetSeq::all());

    auto root_aw = hold(store, seq.bytes(), ChunkRangeSet::all());
    co_await std::move(root_aw);
    for (std::size_t i = 0; i < datas.size(); ++i) {
      // Child 3 gets chunks 0 to 15 only, the first 16384 of its 40003 bytes.
      auto aw = hold(store, datas[i], i == 3 ? ChunkRangeSet::range(0, 16) : ChunkRangeSet::all());
      co_await std::move(aw);
    }
    auto half_aw = info_of(store, content);
    auto half = co_await std::move(half_aw);
    EXPECT_FALSE(half.is_complete());
    // Indexes 1 and 5 name the same hash, so six entries lead to five bitfields.
    EXPECT_EQ(half.children()->hash_seq.size(), 6u);
    EXPECT_EQ(half.children()->bitfields.size(), 5u);
    // Key 4 is child 3, because offset 0 is the root. The difference runs from chunk 16 with no
    // upper end, and the request is finite: with the root held, the number of children is known.
    EXPECT_EQ(half.missing().ranges,
              ChunkRangeSetSeq::from_map_finite({{4, ChunkRangeSet::all() - ChunkRangeSet::range(0, 16)}}));
    std::uint64_t all_bytes = seq.bytes().size();
    // Index 5 has no data of its own and stands for blob 1 again, so a repeated child counts
    // twice: 192 + 200010 + 40001 = 240203 bytes.
    for (std::size_t i = 0; i < children.size(); ++i) all_bytes += datas[i == 5 ? 1 : i].size();
    // Child 3 lacks 40003 - 16384 = 23619 bytes, which leaves 216584 held.
    EXPECT_EQ(half.local_bytes(), all_bytes - (40003 - 16384));

    // This imports all of child 3 over the half already there; the rest of the store stays as it
    // was.
    auto rest_aw = hold(store, datas[3], ChunkRangeSet::all());
    co_await std::move(rest_aw);
    auto whole_aw = info_of(store, content);
    auto whole = co_await std::move(whole_aw);
    EXPECT_TRUE(whole.is_complete());
    EXPECT_TRUE(whole.missing().ranges.entries().empty());
    EXPECT_EQ(whole.local_bytes(), all_bytes);
  });
}

TEST(LocalInfo, AnEmptyRequestIsCompleteAndAsksNothing) {
  // Built by hand without a store: an empty request must count as complete even with a default
  // bitfield that holds nothing.
  LocalInfo info(std::make_shared<const GetRequest>(GetRequest{Hash(), ChunkRangeSetSeq()}), api::Bitfield{}, std::nullopt);
  EXPECT_TRUE(info.is_complete());
  EXPECT_EQ(info.local_bytes(), 0u);
  EXPECT_TRUE(info.missing().ranges.entries().empty());
}

TEST(LocalInfo, WithoutChildrenAsksNothingOfThemAndTheRestAsBefore) {
  const ChunkRangeSet all = ChunkRangeSet::all();
  const ChunkRangeSet tail = ChunkRangeSet::from(3);
  // In an open request the last set goes on for every later offset, so each child is wanted whole.
  const auto open = ChunkRangeSetSeq::from_map_open({{0, all}, {1, all}});
  // Offset 1 is not listed, so child 0 is not wanted; children 1, 2 and 3 sit at offsets 2, 3 and
  // 4, and nothing is wanted after that.
  const auto finite = ChunkRangeSetSeq::from_map_finite({{0, all}, {2, tail}, {3, all}, {4, all}});
  struct Case {
    const char* what;
    ChunkRangeSetSeq ranges;
    std::vector<std::uint64_t> dropped;  // child indices
    std::uint64_t up_to;                 // offsets checked: [0, up_to)
  };
  const std::vector<Case> cases{
      {"nothing dropped", open, {}, 8},
      {"first children of an open request", open, {0, 1, 2}, 8},
      {"scattered, one past the request's end", finite, {1, 3, 6}, 10},
      {"adjacent at an entry's edge", finite, {0, 1, 2}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const GetRequest req{Hash::of(std::string_view("root")), c.ranges};
    // For the scattered case, indices 1, 3 and 6 clear offsets 2, 4 and 7; offset 3 keeps its
    // whole set and offset 7 was empty already.
    const GetRequest out = without_children(req, c.dropped);
    EXPECT_EQ(out.hash, req.hash);
    for (std::uint64_t o = 0; o < c.up_to; ++o) {
      // Child i sits at offset i + 1. The test for o > 0 keeps the root from being dropped and o -
      // 1 from wrapping.
      const bool dropped = o > 0 && std::find(c.dropped.begin(), c.dropped.end(), o - 1) != c.dropped.end();
      EXPECT_EQ(out.ranges.get(o), dropped ? ChunkRangeSet() : req.ranges.get(o)) << o;
    }
    // What an open request wants of every later child stays wanted.
    EXPECT_EQ(out.ranges.get(UINT64_MAX), req.ranges.get(UINT64_MAX));
    // No entry repeats the set before it: the request stays canonical.
    const auto& es = out.ranges.entries();
    for (std::size_t i = 1; i < es.size(); ++i) EXPECT_NE(es[i].set, es[i - 1].set) << i;
    // Dropping nothing must give back the same entries, not just the same sets at the offsets
    // checked.
    if (c.dropped.empty()) {
      EXPECT_EQ(out.ranges, req.ranges);
    }
  }
}

}  // namespace
}  // namespace ruvo_blobs::get
