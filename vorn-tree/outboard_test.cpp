/*
 * Checks outboards and the valid-range scan on small blobs of 16384-byte groups. Expected pairs
 * are rebuilt by hashing the byte ranges directly, and scan results are collected by scan_all and
 * compared with literal chunk ranges. Failures are brought in through shortened data, a flipped
 * byte in data or outboard, a different root and a reader that fails past a set offset.
 */
#include "vorn-tree/outboard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vorn-tree/test_util.hpp"

namespace vorn_tree {
namespace {

using testing::test_data;

// The non-root chaining value of bytes [from, to); from must be a multiple of 1024, since it is
// turned into a chunk number.
Hash32 cv(const util::Bytes& d, std::uint64_t from, std::uint64_t to) {
  return hash_subtree_data(ChunkNum(from / 1024), d.view().subspan(from, to - from), false);
}

TEST(Outboard, EntriesHoldTheChildHashes) {
  {
    const auto d = test_data(16385);
    const auto ob = create_outboard(d);
    ASSERT_EQ(ob.data().size(), 64u);
    EXPECT_EQ(ob.load(TreeNode(15)).value(), (HashPair{cv(d, 0, 16384), cv(d, 16384, 16385)}));
  }
  {
    const auto d = test_data(32769);
    const auto ob = create_outboard(d);
    ASSERT_EQ(ob.data().size(), 128u);
    const HashPair p15{cv(d, 0, 16384), cv(d, 16384, 32768)};
    const HashPair p31{combine_parent_hash(p15.left, p15.right, false), cv(d, 32768, 32769)};
    EXPECT_EQ(HashPair::from_bytes(util::ByteView(ob.data()).first(64)), p31);
    EXPECT_EQ(HashPair::from_bytes(util::ByteView(ob.data()).subspan(64)), p15);
    EXPECT_EQ(combine_parent_hash(p31.left, p31.right, true), ob.root());
    // Node 47 would split at chunk 48, byte 49152, past the end of the blob, so it is a half leaf
    // without an entry.
    EXPECT_FALSE(ob.load(TreeNode(47)).value());
  }
  for (std::uint64_t size : {0u, 1u, 16384u}) EXPECT_TRUE(create_outboard(test_data(size)).data().empty());
}

TEST(Outboard, ShortDataFails) {
  const auto d = test_data(40000);
  // Groups 0 and 1 are whole and can be read; the last group, bytes 32768 to 40000, is one byte
  // short.
  MemReader r(d.slice(0, 39999));
  std::vector<std::uint8_t> ob(VornTree(40000, 4).outboard_size());
  auto root = outboard_from_data(r, 40000, 4, ob);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind(), util::IoKind::UnexpectedEof);
  EXPECT_EQ(root.error().display(), "failed to fill whole buffer");
}

// Runs the scan to its end. An error goes to err if given and is otherwise dropped, so a test that
// cares about errors must pass err.
std::vector<ChunkRange> scan_all(ValidRangesScan scan, std::optional<util::IoError>* err = nullptr) {
  std::vector<ChunkRange> out;
  while (auto r = scan.next()) {
    if (!*r) {
      if (err) *err = r->error();
      EXPECT_FALSE(scan.next()) << "items after an error";
      break;
    }
    out.push_back(**r);
  }
  return out;
}

std::vector<ChunkRange> ranges(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> l) {
  std::vector<ChunkRange> v;
  for (auto [a, b] : l) v.push_back({ChunkNum(a), ChunkNum(b)});
  return v;
}

TEST(ValidRangesScan, WhatVerifies) {
  const auto d = test_data(65536 + 100);  // five groups, the last of 100 bytes
  const auto ob = create_outboard(d);
  {
    MemReader r(d);
    EXPECT_EQ(scan_all(scan_valid_ranges(ob, r, ChunkRangeSet::all())),
              ranges({{0, 16}, {16, 32}, {32, 48}, {48, 64}, {64, 65}}));
  }
  {
    // Only the groups the ranges touch are checked.
    MemReader r(d);
    // Chunks 20 to 40 touch groups 1 and 2, and a touched group is reported whole, not cut to the
    // asked range.
    EXPECT_EQ(scan_all(scan_valid_ranges(ob, r, ChunkRangeSet::range(20, 40))), ranges({{16, 32}, {32, 48}}));
  }
  {
    // Data present for the first group only.
    MemReader r(d.slice(0, 16384));
    EXPECT_EQ(scan_all(scan_valid_ranges(ob, r, ChunkRangeSet::all())), ranges({{0, 16}}));
  }
  {
    // A damaged group is left out, the others still verify.
    auto v = d.to_vector();
    // Byte 20000 lies in group 1, chunks 16 to 32.
    v[20000] ^= 1;
    MemReader r(util::Bytes(std::move(v)));
    EXPECT_EQ(scan_all(scan_valid_ranges(ob, r, ChunkRangeSet::all())),
              ranges({{0, 16}, {32, 48}, {48, 64}, {64, 65}}));
  }
  {
    // A wrong root: nothing, and no error.
    MemOutboard bad(blake3::hash({}), ob.tree(), ob.data());
    MemReader r(d);
    std::optional<util::IoError> err;
    EXPECT_TRUE(scan_all(scan_valid_ranges(bad, r, ChunkRangeSet::all()), &err).empty());
    EXPECT_FALSE(err);
  }
  {
    // A damaged pair hides its subtree.
    auto obd = ob.data();
    obd[64 * 1] ^= 1;  // pre-order entry 1 is node 31 (groups 0 to 3)
    MemOutboard bad(ob.root(), ob.tree(), obd);
    MemReader r(d);
    // The root pair still matches, so group 4, on its right side, verifies.
    EXPECT_EQ(scan_all(scan_valid_ranges(bad, r, ChunkRangeSet::all())), ranges({{64, 65}}));
  }
}

TEST(ValidRangesScan, SingleGroupAndEmpty) {
  const auto d = test_data(5000);
  const auto ob = create_outboard(d);
  MemReader r(d);
  // With one group the ranges are not consulted once they are not empty.
  EXPECT_EQ(scan_all(scan_valid_ranges(ob, r, ChunkRangeSet::range(100, 200))), ranges({{0, 5}}));
  EXPECT_TRUE(scan_all(scan_valid_ranges(ob, r, ChunkRangeSet())).empty());
  MemReader short_r(d.slice(0, 4999));
  EXPECT_TRUE(scan_all(scan_valid_ranges(ob, short_r, ChunkRangeSet::all())).empty());

  const auto empty = create_outboard(util::Bytes());
  MemReader er{util::Bytes()};
  // The empty blob counts as one group of zero bytes that matches its root, so it yields the range
  // 0 to 0 rather than no item.
  EXPECT_EQ(scan_all(scan_valid_ranges(empty, er, ChunkRangeSet::all())), ranges({{0, 0}}));
}

// Fails every read from `bad_from` on with a plain error.
class FailingReader final : public PositionedReader {
 public:
  FailingReader(util::Bytes d, std::uint64_t bad_from) : inner_(std::move(d)), bad_from_(bad_from) {}
  // The scan calls the inherited read_view_at, which reads through this override and so meets the
  // failure.
  util::IoResult<void> read_exact_at(std::uint64_t off, std::span<std::uint8_t> buf) override {
    if (off + buf.size() > bad_from_) return util::unexpected(util::IoError(util::IoKind::Other, "disk on fire"));
    return inner_.read_exact_at(off, buf);
  }

 private:
  MemReader inner_;
  std::uint64_t bad_from_;
};

TEST(ValidRangesScan, ReadErrorIsTheLastItem) {
  const auto d = test_data(65536);
  const auto ob = create_outboard(d);
  FailingReader r(d, 40000);
  std::optional<util::IoError> err;
  // Group 2 spans bytes 32768 to 49152 and crosses 40000, so its read fails; group 3 is never
  // tried.
  EXPECT_EQ(scan_all(scan_valid_ranges(ob, r, ChunkRangeSet::all()), &err), ranges({{0, 16}, {16, 32}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->display(), "disk on fire");
}

TEST(ValidRangesScan, OverAFile) {
  const auto d = test_data(50000);
  const auto ob = create_outboard(d);
  char path[] = "/tmp/vorn-scan-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // The 40000 bytes end inside group 2 (32768 to 49152), so both it and group 3 come up short.
  ASSERT_EQ(::write(fd, d.data(), 40000), 40000);  // the last group is missing
  FileReader r(fd);
  EXPECT_EQ(scan_all(scan_valid_ranges(ob, r, ChunkRangeSet::all())), ranges({{0, 16}, {16, 32}}));
  ::close(fd);
}

}  // namespace
}  // namespace vorn_tree
