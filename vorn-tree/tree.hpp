#pragma once
// The vorn tree: BLAKE3's own binary tree over a blob's 1024-byte chunks,
// of which only the levels at and above the chunk groups (2^G chunks) are
// ever stored or sent.  Nodes are numbered in order over chunks; every node
// computation is constant-time bit arithmetic, no tree is materialised.

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "blake3/blake3.hpp"
#include "util/bytes.hpp"

namespace vorn_tree {

inline constexpr std::uint64_t CHUNK_LEN = 1024;
// Every tree the program builds, stores, sends or receives uses groups of
// 16 chunks (16384 bytes).
inline constexpr std::uint8_t CHUNK_GROUP_LOG = 4;
inline constexpr std::uint64_t CHUNK_GROUP_BYTES = CHUNK_LEN << CHUNK_GROUP_LOG;

// A 32-byte BLAKE3 output: a chaining value or a root hash.
using Hash32 = blake3::Digest;

// n * 1024, saturating at 2^64 - 1.
constexpr std::uint64_t chunks_to_bytes(std::uint64_t n) {
  return n >= (std::uint64_t{1} << 54) ? UINT64_MAX : n * CHUNK_LEN;
}
// ceil(bytes / 1024), without overflow.
constexpr std::uint64_t bytes_to_chunks(std::uint64_t bytes) {
  return bytes / CHUNK_LEN + (bytes % CHUNK_LEN != 0 ? 1 : 0);
}

// The index of a 1024-byte chunk.
struct ChunkNum {
  std::uint64_t value = 0;

  constexpr ChunkNum() = default;
  constexpr explicit ChunkNum(std::uint64_t v) : value(v) {}
  // The chunk's byte offset, saturating at 2^64 - 1.
  constexpr std::uint64_t to_bytes() const { return chunks_to_bytes(value); }
  // The chunk holding byte `offset`.
  static constexpr ChunkNum containing(std::uint64_t offset) { return ChunkNum(offset / CHUNK_LEN); }
  // The number of chunks of `size` bytes (the last may be short).
  static constexpr ChunkNum count(std::uint64_t size) { return ChunkNum(bytes_to_chunks(size)); }

  // The decimal number; alternate: "ChunkNum(0x<hex>)".
  std::string debug(bool alternate = false) const;

  friend constexpr auto operator<=>(ChunkNum, ChunkNum) = default;
};

struct ChunkRange {
  ChunkNum start;
  ChunkNum end;
  friend constexpr bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// A node number in in-order numbering over chunks.  Level L = number of
// trailing one bits; the node covers 2^(L+1) chunks with its mid at n + 1.
struct TreeNode {
  std::uint64_t value = 0;

  constexpr TreeNode() = default;
  constexpr explicit TreeNode(std::uint64_t v) : value(v) {}

  constexpr std::uint32_t level() const { return static_cast<std::uint32_t>(std::countr_one(value)); }
  constexpr bool is_leaf() const { return (value & 1) == 0; }
  // The first chunk of the right half.
  constexpr ChunkNum mid() const { return ChunkNum(value + 1); }
  // [n + 1 - 2^L, n + 1 + 2^L); the end saturates at 2^64 - 1.
  constexpr ChunkRange chunk_range() const {
    const std::uint32_t l = level();
    if (l >= 63) return {ChunkNum(0), ChunkNum(UINT64_MAX)};
    const std::uint64_t half = std::uint64_t{1} << l;
    const std::uint64_t end = value + 1 + half;
    return {ChunkNum(value + 1 - half), ChunkNum(end < value ? UINT64_MAX : end)};
  }
  constexpr std::optional<TreeNode> left_child() const {
    const std::uint32_t l = level();
    if (l == 0 || l > 63) return std::nullopt;
    return TreeNode(value - (std::uint64_t{1} << (l - 1)));
  }
  constexpr std::optional<TreeNode> right_child() const {
    const std::uint32_t l = level();
    if (l == 0 || l > 63) return std::nullopt;
    return TreeNode(value + (std::uint64_t{1} << (l - 1)));
  }
  constexpr std::optional<TreeNode> parent() const {
    const std::uint32_t l = level();
    if (l >= 63) return std::nullopt;
    const std::uint64_t s = std::uint64_t{1} << l;
    return TreeNode((value & (s << 1)) == 0 ? value + s : value - s);
  }

  // "TreeNode(n)"; alternate: "TreeNode::Branch(n, level=L)" for odd n,
  // "TreeNode::Leaf(n)" for even n.
  std::string debug(bool alternate = false) const;
  std::string display() const { return std::to_string(value); }

  friend constexpr auto operator<=>(TreeNode, TreeNode) = default;
};

struct NodeByteRanges {
  std::uint64_t start;
  std::uint64_t mid;
  std::uint64_t end;
};

// The descriptor of one blob's tree.  Owns nothing: the hashes live in an
// outboard or in a stream.
struct VornTree {
  std::uint64_t size = 0;
  std::uint8_t chunk_group_log = CHUNK_GROUP_LOG;

  constexpr VornTree() = default;
  constexpr VornTree(std::uint64_t size_, std::uint8_t log) : size(size_), chunk_group_log(log) {}

  constexpr std::uint64_t chunks() const { return bytes_to_chunks(size); }
  constexpr std::uint64_t chunk_group_bytes() const {
    return chunk_group_log > 53 ? UINT64_MAX : CHUNK_LEN << chunk_group_log;
  }
  // At least 1: an empty blob has one empty group.
  constexpr std::uint64_t chunk_groups() const {
    const std::uint64_t b = chunk_group_bytes();
    const std::uint64_t g = size / b + (size % b != 0 ? 1 : 0);
    return g == 0 ? 1 : g;
  }
  // Byte size of the outboard: 64 bytes per parent node.
  constexpr std::uint64_t outboard_size() const { return (chunk_groups() - 1) * 64; }
  constexpr TreeNode root() const { return shifted_to_node(shifted_root()); }
  NodeByteRanges node_byte_ranges(TreeNode node) const;
  // Whether `node` (a node of this tree) is a stored parent node: low G bits
  // all ones, and either above the group level or its mid inside the blob.
  bool is_stored(TreeNode node) const;

  // Shifted numbering: node n of level >= G is shifted node n >> G.
  constexpr std::uint64_t group_mask() const {
    return chunk_group_log >= 64 ? UINT64_MAX : (std::uint64_t{1} << chunk_group_log) - 1;
  }
  constexpr TreeNode shifted_to_node(std::uint64_t m) const {
    return TreeNode((m << chunk_group_log) | group_mask());
  }
  // 2^k - 1, with 2^k the smallest power of two >= ceil(groups / 2).
  constexpr std::uint64_t shifted_root() const {
    const std::uint64_t g = chunk_groups();
    return std::bit_ceil(g / 2 + g % 2) - 1;
  }
  // The shifted numbers below this exist in the tree.
  constexpr std::uint64_t filled_size() const {
    const std::uint64_t g = chunk_groups();
    const std::uint64_t d = g / 2 + g % 2;
    return d + (d > 0 ? d - 1 : 0);
  }
  // Right child of inner shifted node m: the nominal one, or the first node
  // below the filled size reached by taking left children.
  std::uint64_t shifted_right_child(std::uint64_t m) const;
  static constexpr std::uint64_t shifted_left_child(std::uint64_t m) {
    return m - (std::uint64_t{1} << (std::countr_one(m) - 1));
  }

  friend constexpr bool operator==(const VornTree&, const VornTree&) = default;
};

// The chaining value of `data` as the subtree starting at `start_chunk`
// (non-root; `data` is never empty then), or its plain BLAKE3 hash when
// `is_root`.  One pass over the data, never chunk by chunk.
Hash32 hash_subtree_data(ChunkNum start_chunk, util::ByteView data, bool is_root);
// The BLAKE3 parent node over left || right: chaining value, or root hash.
Hash32 combine_parent_hash(const Hash32& left, const Hash32& right, bool is_root);

}  // namespace vorn_tree
