/*
 * Checks node numbering, tree shape, byte offsets near overflow, and that the different hashing
 * routes agree. Shape tests walk the tree, look up each parent's outboard entry and compare the
 * resulting order with literal tables. Hash tests use plain BLAKE3 as the reference, both for
 * whole blobs and for single groups on each available backend. Expected node numbers follow from
 * the in-order numbering with groups of 16 chunks.
 */
#include "vorn-tree/tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "blake3/blake3_impl.hpp"
#include "util/codec.hpp"
#include "vorn-tree/group_hash.hpp"
#include "vorn-tree/outboard.hpp"
#include "vorn-tree/test_util.hpp"
#include "vorn-tree/walk.hpp"

namespace vorn_tree {
namespace {

// The stored parent nodes in outboard (pre-order) order, from the
// post-order walk and the entry lookup.
std::vector<std::uint64_t> parents_in_preorder(VornTree tree) {
  // Keyed by entry index, so iterating it turns the walk's order into outboard order.
  std::map<std::uint64_t, std::uint64_t> by_index;
  OutboardWalk walk(tree);
  while (auto it = walk.next()) {
    if (!it->is_parent()) continue;
    EXPECT_TRUE(tree.is_stored(it->node)) << it->node.value;
    auto idx = outboard_pair_offset(tree, it->node);
    if (!idx) {
      ADD_FAILURE() << "no entry for parent " << it->node.value;
      // Skips the node, since idx holds no value to read.
      continue;
    }
    // A failed insert means two parents were given the same entry.
    EXPECT_TRUE(by_index.emplace(*idx, it->node.value).second);
  }
  std::vector<std::uint64_t> out;
  for (auto [i, n] : by_index) {
    // Indices must run from 0 without gaps, so the entries fill the outboard exactly.
    EXPECT_EQ(i, out.size());
    out.push_back(n);
  }
  return out;
}

TEST(VornTree, ShapeTable) {
  struct Case {
    std::uint64_t size, chunks, groups, root;
    std::vector<std::uint64_t> parents;
  };
  // For 100000 bytes there are 98 chunks, hence 7 groups. Half of that rounded up is 4, so the
  // shifted root is 3 and the node is 3 * 16 + 15 = 63. The last group has no sibling, so node 111
  // above it is not stored: its mid, chunk 112, lies past the end.
  const Case cases[] = {
      {0, 0, 1, 15, {}},
      {1, 1, 1, 15, {}},
      {1024, 1, 1, 15, {}},
      {1025, 2, 1, 15, {}},
      {16384, 16, 1, 15, {}},
      {16385, 17, 2, 15, {15}},
      {32768, 32, 2, 15, {15}},
      {32769, 33, 3, 31, {31, 15}},
      {49153, 49, 4, 31, {31, 15, 47}},
      {65536, 64, 4, 31, {31, 15, 47}},
      {100000, 98, 7, 63, {63, 31, 15, 47, 95, 79}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const VornTree t(c.size, CHUNK_GROUP_LOG);
    EXPECT_EQ(t.chunks(), c.chunks);
    EXPECT_EQ(t.chunk_groups(), c.groups);
    EXPECT_EQ(t.root().value, c.root);
    EXPECT_EQ(t.outboard_size(), 64 * c.parents.size());
    EXPECT_EQ(parents_in_preorder(t), c.parents);
  }
  // Half leaves have no entry.
  EXPECT_FALSE(outboard_pair_offset(VornTree(32769, 4), TreeNode(47)));
  // Node 47 sits at group level with its mid at byte 48 * 1024 = 49152, past the blob's end, so
  // only its left half holds data and there is no pair to store.
  EXPECT_FALSE(VornTree(32769, 4).is_stored(TreeNode(47)));
  EXPECT_FALSE(outboard_pair_offset(VornTree(100000, 4), TreeNode(16)));
}

TEST(VornTree, RootEqualsPlainHash) {
  // The sizes sit at and around chunk and group borders, where an off-by-one would change the
  // shape; 262145 is 256 chunks plus one byte.
  for (std::uint64_t size : {0ull, 1ull, 1023ull, 1024ull, 16384ull, 16385ull, 32769ull, 100000ull, 262145ull,
                             1000000ull}) {
    SCOPED_TRACE(size);
    const auto data = testing::test_data(size);
    const MemOutboard ob = create_outboard(data);
    EXPECT_EQ(ob.root(), blake3::hash(data));
    EXPECT_EQ(ob.data().size(), VornTree(size, 4).outboard_size());
  }
}

TEST(VornTree, WideGroupHashingMatchesTheHasher) {
  const auto data = testing::test_data(256 * 1024);
  struct Case {
    std::uint8_t log;
    std::size_t groups;
    std::uint64_t start;
  };
  // A case uses at most 256 chunks, the length of the data, and its start is a multiple of its
  // group size, as the wide hasher requires.
  const Case cases[] = {{4, 1, 0}, {4, 16, 32}, {4, 7, 48}, {1, 3, 2}, {3, 5, 8}, {8, 1, 256}, {2, 64, 4}};
  // Copied so the backend in use before the loop can be selected again afterwards.
  const std::string active(blake3::implementation_name());
  for (const auto& be : blake3::detail::available_backends()) {
    for (const auto& c : cases) {
      ASSERT_TRUE(blake3::detail::use_backend(be.name));
      SCOPED_TRACE(std::string(be.name) + " " + std::to_string(c.log) + "/" + std::to_string(c.groups));
      const std::size_t group_bytes = std::size_t{1024} << c.log;
      std::vector<Hash32> out(c.groups);
      const auto bytes = data.view().first(c.groups * group_bytes);
      hash_whole_groups(c.start, bytes, c.log, out);
      for (std::size_t i = 0; i < c.groups; ++i) {
        const auto g = bytes.subspan(i * group_bytes, group_bytes);
        // The group's own first chunk, which enters the hash: group 2 of case {4, 7, 48} starts at
        // 48 + 32 = 80.
        const std::uint64_t start = c.start + (i << c.log);
        EXPECT_EQ(out[i], blake3::hash_subtree(start, g, false));
        // Groups here are aligned and 2 to 256 chunks long, so this call takes the wide path with
        // one group and must match the batch result.
        EXPECT_EQ(hash_subtree_data(ChunkNum(start), g, false), out[i]);
      }
    }
  }
  blake3::detail::use_backend(active);
  std::vector<Hash32> one(1);
  EXPECT_THROW(hash_whole_groups(8, data.view().first(16384), 4, one), util::Panic);  // misaligned
}

TEST(VornTree, EmptyRootIsHashOfNothing) {
  const auto root = hash_subtree_data(ChunkNum(0), {}, true);
  EXPECT_EQ(util::codec::hex_encode(root), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // Only the root may be empty; an empty subtree elsewhere panics before any hashing.
  EXPECT_THROW(hash_subtree_data(ChunkNum(16), {}, false), util::Panic);
}

TEST(VornTree, ByteRangesAndSaturation) {
  const VornTree t(32769, 4);
  const auto r31 = t.node_byte_ranges(TreeNode(31));
  EXPECT_EQ(r31.start, 0u);
  EXPECT_EQ(r31.mid, 32768u);
  EXPECT_EQ(r31.end, 32769u);
  const auto r47 = t.node_byte_ranges(TreeNode(47));
  EXPECT_EQ(r47.start, 32768u);
  // The nominal mid is 49152, capped to the size.
  EXPECT_EQ(r47.mid, 32769u);
  EXPECT_EQ(ChunkNum(std::uint64_t{1} << 54).to_bytes(), UINT64_MAX);
  // The largest chunk index that does not saturate: (2^54 - 1) * 1024 = 2^64 - 1024.
  EXPECT_EQ(ChunkNum((std::uint64_t{1} << 54) - 1).to_bytes(), UINT64_MAX - 1023);
  EXPECT_EQ(VornTree(0, 60).chunk_group_bytes(), UINT64_MAX);
  // Near the top of the number range the mid must not overflow.
  const VornTree huge(UINT64_MAX, 4);
  // Its mid is chunk 2^54 - 16, whose byte offset 2^64 - 16384 still fits below the size. The next
  // node has its mid at 2^54 + 16, where multiplying by 1024 would wrap.
  EXPECT_TRUE(huge.is_stored(TreeNode((std::uint64_t{1} << 54) - 17)));
  EXPECT_FALSE(huge.is_stored(TreeNode((std::uint64_t{1} << 54) + 15)));
  EXPECT_EQ(huge.chunks(), std::uint64_t{1} << 54);
  EXPECT_FALSE(VornTree(UINT64_MAX, 4).is_stored(TreeNode(UINT64_MAX - 16)));
}

TEST(TreeNode, Relations) {
  // 15 is 01111 in binary: four trailing ones give level 4, so each half spans 16 chunks and the
  // children lie 8 away, at 7 and 23.
  const TreeNode n(15);
  EXPECT_EQ(n.level(), 4u);
  EXPECT_EQ(n.mid().value, 16u);
  EXPECT_EQ(n.chunk_range(), (ChunkRange{ChunkNum(0), ChunkNum(32)}));
  EXPECT_EQ(n.left_child()->value, 7u);
  EXPECT_EQ(n.right_child()->value, 23u);
  EXPECT_EQ(n.parent()->value, 31u);
  // The bit above the level decides the direction. 15 has bit 5 clear and goes up to 15 + 16,
  // while 47 has it set and goes down to 47 - 16, so both reach 31.
  EXPECT_EQ(TreeNode(47).parent()->value, 31u);
  EXPECT_EQ(TreeNode(47).chunk_range(), (ChunkRange{ChunkNum(32), ChunkNum(64)}));
  EXPECT_FALSE(TreeNode(8).left_child());
  // 63 trailing ones is the level at which parent() stops, as the next step would need a 64-bit
  // shift.
  EXPECT_FALSE(TreeNode(UINT64_MAX >> 1).parent());
}

TEST(TreeNode, TextForms) {
  EXPECT_EQ(TreeNode(7).debug(), "TreeNode(7)");
  // The alternate form splits on parity: odd numbers are branches and show a level, even ones are
  // leaves.
  EXPECT_EQ(TreeNode(7).debug(true), "TreeNode::Branch(7, level=3)");
  EXPECT_EQ(TreeNode(8).debug(true), "TreeNode::Leaf(8)");
  EXPECT_EQ(TreeNode(7).display(), "7");
  EXPECT_EQ(ChunkNum(255).debug(), "255");
  EXPECT_EQ(ChunkNum(255).debug(true), "ChunkNum(0xff)");
}

}  // namespace
}  // namespace vorn_tree
