/*
 * Flattens a tree over a blob into a stream of parent and leaf items, one for each next() call,
 * without recursion. Both walks keep a stack of pending nodes and a small buffer, because a
 * lowest-level node can yield several items at once; the buffer is drained before the stack is
 * touched again. The pre-order walk splits its range slice on the way down and drops halves with
 * nothing wanted, while the post-order walk visits both halves and emits a parent after its
 * children.
 */
#include "vorn-tree/walk.hpp"

namespace vorn_tree {
namespace {

WalkItem leaf_item(ChunkNum start, std::uint64_t size, bool is_root, RangesSlice ranges) {
  WalkItem w;
  w.kind = WalkItem::Kind::Leaf;
  w.start_chunk = start;
  w.size = size;
  w.is_root = is_root;
  w.ranges = ranges;
  return w;
}

WalkItem parent_item(TreeNode node, bool is_root, bool left, bool right, RangesSlice ranges) {
  WalkItem w;
  w.kind = WalkItem::Kind::Parent;
  w.node = node;
  w.is_root = is_root;
  w.left = left;
  w.right = right;
  w.ranges = ranges;
  return w;
}

}  // namespace

PreOrderWalk::PreOrderWalk(VornTree tree, RangesSlice ranges, std::uint8_t min_full_level)
    : tree_(tree), root_(tree.shifted_root()), min_full_level_(min_full_level) {
  // With nothing selected the stack stays empty, so the first next() already ends the walk.
  if (!ranges.empty()) stack_.push_back({root_, ranges});
}

std::optional<WalkItem> PreOrderWalk::next() {
  if (buf_pos_ < buf_len_) return buf_[buf_pos_++];
  buf_len_ = buf_pos_ = 0;
  if (stack_.empty()) return std::nullopt;
  const Entry e = stack_.back();
  stack_.pop_back();
  const std::uint64_t m = e.shifted;
  const TreeNode n = tree_.shifted_to_node(m);
  const ChunkRange cr = n.chunk_range();
  const std::uint64_t size = tree_.size;
  const std::uint64_t a = cr.start.value;
  const std::uint64_t c = n.mid().value;
  const bool is_root = m == root_;
  // The last node's chunk range can reach past the blob, hence the clamp.
  const std::uint64_t end_bytes = std::min(chunks_to_bytes(cr.end.value), size);
  // Tested before the node is split, so a fully selected subtree gives one leaf and no parent
  // items.
  if (is_full(e.ranges) && n.level() < min_full_level_)
    return leaf_item(ChunkNum(a), end_bytes - a * CHUNK_LEN, is_root, e.ranges);
  if ((m & 1) != 0) {
    const auto [l, r] = split_ranges_at(e.ranges, a, c);
    // Right is pushed first so that left is popped first.
    if (!r.empty()) stack_.push_back({tree_.shifted_right_child(m), r});
    if (!l.empty()) stack_.push_back({VornTree::shifted_left_child(m), l});
    return parent_item(n, is_root, !l.empty(), !r.empty(), e.ranges);
  }
  const std::uint64_t mid_bytes = chunks_to_bytes(c);
  // With one-chunk groups and a three-chunk blob, the node starting at chunk 2 has its middle at
  // chunk 3, the blob's end, so it has no right part.
  if (mid_bytes < size) {
    const auto [l, r] = split_ranges_at(e.ranges, a, c);
    // These wait in the buffer until the parent has been returned, and the parent carries the root
    // flag.
    if (!l.empty()) buf_[buf_len_++] = leaf_item(ChunkNum(a), mid_bytes - a * CHUNK_LEN, false, l);
    if (!r.empty()) buf_[buf_len_++] = leaf_item(ChunkNum(c), end_bytes - mid_bytes, false, r);
    return parent_item(n, is_root, !l.empty(), !r.empty(), e.ranges);
  }
  // A half leaf: its left part is the rest of the blob.
  return leaf_item(ChunkNum(a), size - a * CHUNK_LEN, is_root, e.ranges);
}

OutboardWalk::OutboardWalk(VornTree tree) : tree_(tree), root_(tree.shifted_root()) {
  stack_.push_back({root_, false});
}

std::optional<WalkItem> OutboardWalk::next() {
  if (buf_pos_ < buf_len_) return buf_[buf_pos_++];
  buf_len_ = buf_pos_ = 0;
  while (!stack_.empty()) {
    Entry& top = stack_.back();
    const std::uint64_t m = top.shifted;
    const TreeNode n = tree_.shifted_to_node(m);
    const bool is_root = m == root_;
    if ((m & 1) == 0) {
      stack_.pop_back();
      const std::uint64_t size = tree_.size;
      const std::uint64_t a = n.chunk_range().start.value;
      const std::uint64_t mid_bytes = chunks_to_bytes(n.mid().value);
      if (mid_bytes < size) {
        const std::uint64_t end_bytes = std::min(chunks_to_bytes(n.chunk_range().end.value), size);
        buf_[buf_len_++] = leaf_item(ChunkNum(a), mid_bytes - a * CHUNK_LEN, false, {});
        buf_[buf_len_++] = leaf_item(n.mid(), end_bytes - mid_bytes, false, {});
        buf_[buf_len_++] = parent_item(n, is_root, true, true, {});
      } else {
        buf_[buf_len_++] = leaf_item(ChunkNum(a), size - a * CHUNK_LEN, is_root, {});
      }
      return buf_[buf_pos_++];
    }
    // Second visit: both subtrees are done.
    if (top.expanded) {
      stack_.pop_back();
      return parent_item(n, is_root, true, true, {});
    }
    // Set before the pushes, which may move the stack's storage and invalidate top.
    top.expanded = true;
    const std::uint64_t right = tree_.shifted_right_child(m);
    const std::uint64_t left = VornTree::shifted_left_child(m);
    stack_.push_back({right, false});
    stack_.push_back({left, false});
  }
  return std::nullopt;
}

}  // namespace vorn_tree
