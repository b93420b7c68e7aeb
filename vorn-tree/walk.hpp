#pragma once
// Walks over a tree's shifted nodes: the pre-order walk restricted to a
// range set that encoders and decoders follow, and the post-order walk over
// every group that builds outboards.

#include <cstdint>
#include <memory>
#include <optional>

#include "vorn-tree/range_set.hpp"
#include "vorn-tree/small_vec.hpp"
#include "vorn-tree/tree.hpp"

namespace vorn_tree {

struct WalkItem {
  enum class Kind : std::uint8_t { Parent, Leaf };
  Kind kind = Kind::Leaf;
  bool is_root = false;
  // Parent: whether each half holds a wanted chunk.
  bool left = false;
  bool right = false;
  // Parent: the chunk-level node number.
  TreeNode node;
  // Leaf: its first chunk and its byte size.
  ChunkNum start_chunk;
  std::uint64_t size = 0;
  // The range slice of this node or piece (borrowed from the walk's set).
  RangesSlice ranges;

  bool is_parent() const { return kind == Kind::Parent; }
};

// Pre-order walk of the nodes of `tree` that lead to chunks of `ranges`
// (already truncated to the size).  Nodes selected entirely below
// `min_full_level` come out as one leaf.  Borrows `ranges`.
class PreOrderWalk {
 public:
  PreOrderWalk(VornTree tree, RangesSlice ranges, std::uint8_t min_full_level);
  std::optional<WalkItem> next();

 private:
  struct Entry {
    std::uint64_t shifted;
    RangesSlice ranges;
  };
  VornTree tree_;
  std::uint64_t root_;
  std::uint8_t min_full_level_;
  SmallVec<Entry, 8> stack_;
  WalkItem buf_[2];
  std::uint8_t buf_len_ = 0;
  std::uint8_t buf_pos_ = 0;
};

// Post-order walk over every chunk group: leaves in ascending byte order,
// each parent right after its right subtree.
class OutboardWalk {
 public:
  explicit OutboardWalk(VornTree tree);
  std::optional<WalkItem> next();

 private:
  struct Entry {
    std::uint64_t shifted;
    bool expanded;
  };
  VornTree tree_;
  std::uint64_t root_;
  SmallVec<Entry, 16> stack_;
  WalkItem buf_[3];
  std::uint8_t buf_len_ = 0;
  std::uint8_t buf_pos_ = 0;
};

inline PreOrderWalk preorder_walk_init(VornTree tree, RangesSlice ranges, std::uint8_t min_full_level) {
  return PreOrderWalk(tree, ranges, min_full_level);
}
inline OutboardWalk outboard_walk_new(VornTree tree) { return OutboardWalk(tree); }
// The decoder's walk over the chunk-level tree (log 0) of `size` bytes, on
// the heap so that it can move while it borrows `ranges`.
inline std::unique_ptr<PreOrderWalk> new_preorder_walk(std::uint64_t size, RangesSlice ranges,
                                                       std::uint8_t min_full_level) {
  return std::make_unique<PreOrderWalk>(VornTree(size, 0), ranges, min_full_level);
}

}  // namespace vorn_tree
