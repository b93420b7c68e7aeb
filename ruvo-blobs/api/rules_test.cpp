/*
 * Feeds short item sequences to each checker and compares the outcome with the expected flag or
 * violation. Most tests are tables whose rows get a fresh checker, so no state leaks from one row
 * to the next, and run plays the row until an item is rejected. RejectedItemLeavesStateAlone keeps
 * one checker across a rejection instead, to see what survives it. The remaining tests cover the
 * error texts and the byte end of a chunk range set.
 */
#include "ruvo-blobs/api/rules.hpp"

#include <gtest/gtest.h>

namespace ruvo_blobs::api {
namespace {

using IP = ImportProgressItem;
using V = ProtocolViolation;

// Feeds items until one is rejected; returns the flag of the last accepted
// item or the violation.
template <class Rules, class Item>
CheckResult run(Rules& r, std::vector<Item> items) {
  // An empty list comes back as accepted with a false flag.
  CheckResult last = false;
  for (auto& it : items) {
    last = r.check(it);
    // This tests acceptance, not the flag: an accepted false still counts as success and the loop
    // goes on. A true flag does not stop it either, so only the last item's flag is seen.
    if (!last) return last;
  }
  return last;
}

TEST(Rules, ViolationTextsAndErrorTemplate) {
  // Pins each text word for word, so a reworded message fails here.
  const std::pair<V, const char*> table[] = {
      {V::DataBeforeSize, "data before the size"},
      {V::SizeSentTwice, "the size was sent twice"},
      {V::DataOutOfOrder, "data out of order"},
      {V::DataPastSize, "data past the size"},
      {V::EmptyHashListed, "the empty hash was listed"},
      {V::ProgressBeforeSize, "progress before the size"},
      {V::ProgressBackwards, "progress went backwards"},
      {V::ProgressPastSize, "progress past the size"},
      {V::DoneBeforeSize, "done before the size"},
      {V::CopyProgressAfterCopy, "copy progress after the copy"},
      {V::CopyDoneBeforeSize, "copy done before the size"},
      {V::CopyDoneAfterCopy, "copy done after the copy"},
      {V::OutboardProgressBeforeSize, "outboard progress before the size"},
  };
  for (auto& [v, text] : table) EXPECT_EQ(violation_text(v), text);
  auto e = violation_error(AddProgressRules::NAME, V::SizeSentTwice);
  EXPECT_EQ(e.kind(), util::IoKind::InvalidData);
  EXPECT_EQ(e.display(),
            "protocol violation in ruvo_blobs::api::proto::rules::AddProgressRules: the size was sent twice");
}

// One row: the kinds with their values, and the result of the last item played. A want of false
// means accepted but not terminal, while a violation is written with util::unexpected.
struct AddCase {
  const char* name;
  std::vector<std::pair<IP::Kind, std::uint64_t>> items;
  CheckResult want;
};

// Done and Error need a tag or an error beside the kind, so they go through their factories and v
// is ignored. The other kinds carry nothing but the number.
IP make(IP::Kind k, std::uint64_t v) {
  switch (k) {
    case IP::Kind::Done: return IP::done(TempTag(HashAndFormat::raw(EMPTY_HASH)));
    case IP::Kind::Error: return IP::fail(util::IoError(util::IoKind::Other, "x"));
    default: return IP{k, v, {}, {}};
  }
}

TEST(Rules, AddProgress) {
  using K = IP::Kind;
  // The first row repeats offset 4 and ends hashing exactly at size 10, so equal steps and the
  // bound itself are accepted. The two "after outboard" rows send no CopyFinished: HashOffset
  // alone has to close the copy phase.
  const AddCase cases[] = {
      {"accepted sequence",
       {{K::Size, 10}, {K::CopyOffset, 4}, {K::CopyOffset, 4}, {K::CopyFinished, 0}, {K::HashOffset, 0},
        {K::HashOffset, 10}, {K::Done, 0}},
       true},
      {"copy before size is fine", {{K::CopyOffset, 5}}, false},
      {"size below copy offset", {{K::CopyOffset, 5}, {K::Size, 4}}, util::unexpected(V::ProgressPastSize)},
      {"copy done after outboard", {{K::Size, 10}, {K::HashOffset, 0}, {K::CopyFinished, 0}},
       util::unexpected(V::CopyDoneAfterCopy)},
      {"copy progress after outboard", {{K::Size, 10}, {K::HashOffset, 0}, {K::CopyOffset, 0}},
       util::unexpected(V::CopyProgressAfterCopy)},
      {"outboard before size", {{K::HashOffset, 0}}, util::unexpected(V::OutboardProgressBeforeSize)},
      {"done before size", {{K::Done, 0}}, util::unexpected(V::DoneBeforeSize)},
      {"error at once is terminal", {{K::Error, 0}}, true},
      {"size twice", {{K::Size, 1}, {K::Size, 1}}, util::unexpected(V::SizeSentTwice)},
      {"copy backwards", {{K::CopyOffset, 5}, {K::CopyOffset, 4}}, util::unexpected(V::ProgressBackwards)},
      {"copy past size", {{K::Size, 3}, {K::CopyOffset, 4}}, util::unexpected(V::ProgressPastSize)},
      {"copy done twice", {{K::Size, 3}, {K::CopyFinished, 0}, {K::CopyFinished, 0}},
       util::unexpected(V::CopyDoneAfterCopy)},
      {"copy done before size", {{K::CopyFinished, 0}}, util::unexpected(V::CopyDoneBeforeSize)},
      {"outboard backwards", {{K::Size, 9}, {K::HashOffset, 5}, {K::HashOffset, 4}},
       util::unexpected(V::ProgressBackwards)},
      {"outboard past size", {{K::Size, 9}, {K::HashOffset, 10}}, util::unexpected(V::ProgressPastSize)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddProgressRules r;
    std::vector<IP> items;
    // Turns the row's pairs into real items, in the same order, because the order is what is being
    // tested.
    for (auto& [k, v] : c.items) items.push_back(make(k, v));
    EXPECT_EQ(run(r, std::move(items)), c.want);
  }
}

// The second size is refused for coming twice, and the first must still be in force afterwards.
TEST(Rules, RejectedItemLeavesStateAlone) {
  AddProgressRules r;
  ASSERT_TRUE(r.check(IP::size(10)));
  EXPECT_FALSE(r.check(IP::size(3)));
  EXPECT_EQ(r.size, 10u);
  // Offset 10 fits only under the original size. Had the rejected 3 been stored, this would fail
  // as past the size.
  EXPECT_TRUE(r.check(IP::copy_offset(10)));
}

TEST(Rules, ExportPath) {
  using E = ExportPathItem;
  struct Case {
    const char* name;
    std::vector<E> items;
    CheckResult want;
  };
  // Positions 0 and 5 are both valid for size 5, while 6 is the first value past it. An error is
  // terminal even when no size has come.
  const Case cases[] = {
      {"complete", {E::size(5), E::copy_offset(0), E::copy_offset(5), E::done()}, true},
      {"progress before size", {E::copy_offset(0)}, util::unexpected(V::ProgressBeforeSize)},
      {"backwards", {E::size(5), E::copy_offset(3), E::copy_offset(2)}, util::unexpected(V::ProgressBackwards)},
      {"past size", {E::size(5), E::copy_offset(6)}, util::unexpected(V::ProgressPastSize)},
      {"done before size", {E::done()}, util::unexpected(V::DoneBeforeSize)},
      {"size twice", {E::size(1), E::size(1)}, util::unexpected(V::SizeSentTwice)},
      {"error", {E::fail(Error(util::IoError(util::IoKind::Other)))}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportPathRules r;
    EXPECT_EQ(run(r, c.items), c.want);
  }
}

// Only the offset and the length matter to the checker, so the bytes are all zero.
VornItem leaf(std::uint64_t offset, std::size_t len) {
  return vorn_tree::LeafItem{offset, util::Bytes(std::vector<std::uint8_t>(len))};
}

TEST(Rules, ExportVorn) {
  using vorn_tree::ParentItem;
  using vorn_tree::SizeItem;
  struct Case {
    const char* name;
    ChunkRangeSet ranges;
    std::vector<VornItem> items;
    CheckResult want;
  };
  // In the 1500-byte rows the request ends at 2048 but the blob at 1500. The first leaf reaches
  // 1024, which is not enough, and 476 more bytes reach 1500 and complete it. In the overflow row
  // the leaf's end wraps to 0, which would look like it lies within the size if the sum were not
  // checked.
  const Case cases[] = {
      {"empty set complete after size", ChunkRangeSet::empty(), {SizeItem{5000}}, true},
      {"empty blob complete after size", ChunkRangeSet::all(), {SizeItem{0}}, true},
      {"1500 bytes of [0,2) not yet complete", ChunkRangeSet::range(0, 2), {SizeItem{1500}, leaf(0, 1024)}, false},
      {"1500 bytes of [0,2) complete", ChunkRangeSet::range(0, 2),
       {SizeItem{1500}, leaf(0, 1024), leaf(1024, 476)}, true},
      {"parent before size", ChunkRangeSet::all(), {ParentItem{}}, util::unexpected(V::DataBeforeSize)},
      {"leaf before size", ChunkRangeSet::all(), {leaf(0, 1)}, util::unexpected(V::DataBeforeSize)},
      {"out of order", ChunkRangeSet::all(), {SizeItem{4096}, leaf(1024, 1024), leaf(0, 1024)},
       util::unexpected(V::DataOutOfOrder)},
      {"past size", ChunkRangeSet::all(), {SizeItem{1000}, leaf(0, 1001)}, util::unexpected(V::DataPastSize)},
      {"overflow", ChunkRangeSet::all(), {SizeItem{UINT64_MAX}, leaf(UINT64_MAX - 1, 2)},
       util::unexpected(V::DataPastSize)},
      {"size twice", ChunkRangeSet::all(), {SizeItem{1}, SizeItem{1}}, util::unexpected(V::SizeSentTwice)},
      {"done completes", ChunkRangeSet::all(), {SizeItem{9000}, vorn_tree::DoneItem{}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The checker takes its requested end from the ranges when it is built, before any item is
    // seen.
    ExportVornRules r(c.ranges);
    EXPECT_EQ(run(r, c.items), c.want);
  }
}

TEST(Rules, RequestedEndBytes) {
  EXPECT_EQ(requested_end_bytes(ChunkRangeSet::empty()), 0u);
  // An open range has a single boundary, the odd count that stands for no end.
  EXPECT_EQ(requested_end_bytes(ChunkRangeSet::from(3)), UINT64_MAX);
  EXPECT_EQ(requested_end_bytes(ChunkRangeSet::range(0, 2)), 2048u);
  // 2^54 chunks of 1024 bytes make 2^64, one more than 64 bits can hold, so the result stays at
  // the maximum rather than wrapping to 0.
  EXPECT_EQ(requested_end_bytes(ChunkRangeSet::range(0, std::uint64_t{1} << 54)), UINT64_MAX);
}

TEST(Rules, ExportRanges) {
  using B = ByteRangesItem;
  auto piece = [](std::uint64_t o, std::size_t n) { return B::piece(o, util::Bytes(std::vector<std::uint8_t>(n))); };
  struct Case {
    const char* name;
    vorn_tree::ByteRangeSet ranges;
    std::vector<B> items;
    CheckResult want;
  };
  // Size 50 cuts [10, 100) to [10, 50). Forty bytes from offset 10 reach 50 and complete it, while
  // 39 stop at 49 and do not. The first piece may start at 10 although position is still 0, since
  // skipping forward is allowed.
  const Case cases[] = {
      {"empty blob complete at once", vorn_tree::ByteRangeSet::range(0, 100), {B::size(0)}, true},
      {"ranges cut to the size", vorn_tree::ByteRangeSet::range(10, 100), {B::size(50), piece(10, 40)}, true},
      {"not yet", vorn_tree::ByteRangeSet::range(10, 100), {B::size(50), piece(10, 39)}, false},
      {"data before size", vorn_tree::ByteRangeSet::all(), {piece(0, 1)}, util::unexpected(V::DataBeforeSize)},
      {"out of order", vorn_tree::ByteRangeSet::all(), {B::size(50), piece(10, 5), piece(9, 1)},
       util::unexpected(V::DataOutOfOrder)},
      {"past size", vorn_tree::ByteRangeSet::all(), {B::size(5), piece(0, 6)}, util::unexpected(V::DataPastSize)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checking a size narrows the checker's own ranges, so each row builds a new checker from its
    // request.
    ExportRangesRules r(c.ranges);
    EXPECT_EQ(run(r, c.items), c.want);
  }
}

// This checker keeps no state, so one instance serves all three calls, and the rejected empty hash
// does not affect the Done after it. The expected values are wrapped in CheckResult to compare the
// flag as well as the acceptance.
TEST(Rules, ListBlobs) {
  ListBlobsRules r;
  EXPECT_EQ(r.check(ListBlobsItem::of(Hash::of("x"))), CheckResult(false));
  EXPECT_EQ(r.check(ListBlobsItem::of(EMPTY_HASH)), CheckResult(util::unexpected(V::EmptyHashListed)));
  EXPECT_EQ(r.check(ListBlobsItem::done()), CheckResult(true));
}

}  // namespace
}  // namespace ruvo_blobs::api
