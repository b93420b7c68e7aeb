/*
 * Holds the parts of the tree arithmetic that are not inline, plus the hashing of subtrees and
 * parents. Node methods turn a node number into clamped byte offsets or decide whether its hash
 * pair is stored, using the blob size and group level alone. Hashing picks between a wide path for
 * whole aligned subtrees and the general BLAKE3 subtree hasher.
 */
#include "vorn-tree/tree.hpp"

#include <fmt/format.h>

#include "util/error.hpp"
#include "vorn-tree/group_hash.hpp"

namespace vorn_tree {

std::string ChunkNum::debug(bool alternate) const {
  return alternate ? fmt::format("ChunkNum({:#x})", value) : std::to_string(value);
}

std::string TreeNode::debug(bool alternate) const {
  if (!alternate) return fmt::format("TreeNode({})", value);
  if (is_leaf()) return fmt::format("TreeNode::Leaf({})", value);
  return fmt::format("TreeNode::Branch({}, level={})", value, level());
}

// Only mid and end are capped at the blob size, so the node should start inside the blob. For size
// 32769, node 47 gives 32768, 32769, 32769: its right half is empty.
NodeByteRanges VornTree::node_byte_ranges(TreeNode node) const {
  const ChunkRange r = node.chunk_range();
  return {chunks_to_bytes(r.start.value), std::min(chunks_to_bytes(node.mid().value), size),
          std::min(chunks_to_bytes(r.end.value), size)};
}

bool VornTree::is_stored(TreeNode node) const {
  const std::uint64_t mask = group_mask();
  if ((node.value & mask) != mask) return false;
  // A set bit just above the mask means a level above the groups. This returns without a size
  // check, so it relies on the node belonging to this tree.
  if (chunk_group_log < 63 && (node.value >> chunk_group_log & 1) != 0) return true;
  const std::uint64_t mid = node.value + 1;
  if (mid == 0 || mid >= (std::uint64_t{1} << 54)) return false;  // the byte offset overflows
  return mid * CHUNK_LEN < size;
}

// m must be odd, as an even m has no trailing ones and the shift count would be negative. With 5
// groups the filled size is 5 and the root is 3: the nominal child 5 does not exist, so its left
// child 4 is returned.
std::uint64_t VornTree::shifted_right_child(std::uint64_t m) const {
  const std::uint64_t f = filled_size();
  std::uint64_t c = m + (std::uint64_t{1} << (std::countr_one(m) - 1));
  while (c >= f && (c & 1) != 0) c = shifted_left_child(c);
  return c;
}

Hash32 hash_subtree_data(ChunkNum start_chunk, util::ByteView data, bool is_root) {
  if (!is_root && data.empty()) util::panic("hash_subtree_data: empty non-root subtree");
  // A whole aligned subtree of 2 to 256 chunks (a full chunk group above
  // all): the wide path, without a hasher's set-up.
  const std::uint64_t chunks = data.size() / CHUNK_LEN;
  // As chunks is a power of two, chunks - 1 serves as the alignment mask: 16 chunks starting at 8
  // give 8 & 15 = 8 and take the general path below.
  if (!is_root && data.size() % CHUNK_LEN == 0 && chunks >= 2 && chunks <= MAX_WIDE_CHUNKS &&
      std::has_single_bit(chunks) && (start_chunk.value & (chunks - 1)) == 0 &&
      start_chunk.value < (std::uint64_t{1} << 54)) {
    Hash32 out;
    // The group size equals the whole input, for example log 4 for 16 chunks, so exactly one hash
    // is written.
    hash_whole_groups(start_chunk.value, data, static_cast<std::uint8_t>(std::countr_zero(chunks)),
                      std::span<Hash32>(&out, 1));
    return out;
  }
  return blake3::hash_subtree(start_chunk.value, data, is_root);
}

Hash32 combine_parent_hash(const Hash32& left, const Hash32& right, bool is_root) {
  return blake3::parent_cv(left, right, is_root);
}

}  // namespace vorn_tree
