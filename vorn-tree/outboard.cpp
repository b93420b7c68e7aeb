/*
 * Builds the pre-order list of hash pairs for a blob and uses such a list to find which stored
 * groups still match the root. Building walks the tree children first, keeping unfinished hashes
 * on a stack, and outboard_pair_offset tells where each parent's pair belongs. Scanning goes from
 * the root down: a pair is checked against the hash expected of its node before its two halves
 * become the expected hashes of the children. The scan's stack and done flag carry its progress
 * from one next() call to the next.
 */
#include "vorn-tree/outboard.hpp"

#include <algorithm>
#include <bit>

#include "vorn-tree/group_hash.hpp"

namespace vorn_tree {

std::array<std::uint8_t, 64> HashPair::to_bytes() const {
  std::array<std::uint8_t, 64> b;
  std::copy(left.begin(), left.end(), b.begin());
  std::copy(right.begin(), right.end(), b.begin() + 32);
  return b;
}

HashPair HashPair::from_bytes(util::ByteView b) {
  HashPair p;
  std::copy_n(b.begin(), 32, p.left.begin());
  std::copy_n(b.begin() + 32, 32, p.right.begin());
  return p;
}

std::optional<std::uint64_t> outboard_pair_offset(VornTree tree, TreeNode node) {
  const std::uint64_t mask = tree.group_mask();
  const std::uint64_t n = node.value;
  // Nodes below the group level lack some of the low one bits. After the shift, an even m is a
  // parent directly over two groups and an odd m a higher parent.
  if ((n & mask) != mask) return std::nullopt;
  const std::uint64_t m = n >> tree.chunk_group_log;
  if ((m & 1) == 0) {
    // A half leaf has its mid at or beyond the end of the blob.
    const std::uint64_t mid = n + 1;
    // The first two tests keep mid * CHUNK_LEN from overflowing, as 2^54 chunks of 1024 bytes are
    // 2^64 bytes.
    if (mid == 0 || mid >= (std::uint64_t{1} << 54) || mid * CHUNK_LEN >= tree.size) return std::nullopt;
  }
  const std::uint64_t f = tree.filled_size();
  const unsigned l = static_cast<unsigned>(std::countr_one(m));
  if (l >= 63) return std::nullopt;
  std::uint64_t s = std::uint64_t{1} << l;
  const std::uint64_t left = m + 1 - s;
  // Count the ancestors that exist in the filled tree.
  std::uint64_t c = 0;
  std::uint64_t o = m;
  for (;;) {
    if (s >= (std::uint64_t{1} << 63)) break;
    const std::uint64_t p = s << 1;
    // With bit p set the node is a right child and its parent lies s to the left, otherwise s to
    // the right. A parent at or past f is not counted, yet one above it may be: with f = 5, node 4
    // climbs through 5 to 3.
    o = (o & p) != 0 ? o - s : o + s;
    if (o < f) ++c;
    if (p >= f) break;
    s = p;
  }
  // left is the number of nodes before the subtree, and its one bits count the ancestors among
  // them, which are taken out before the existing ancestors are added. In a five-group blob m = 2
  // has left = 2, one ancestor on its left (1) and two in all (1 and 3), so its index is 2 - 1 + 2
  // = 3.
  return left - static_cast<std::uint64_t>(std::popcount(left)) + c;
}

util::IoResult<std::optional<HashPair>> MemOutboard::load(TreeNode node) const {
  const auto idx = outboard_pair_offset(tree_, node);
  if (!idx) return std::optional<HashPair>();
  // An entry beyond the stored bytes is an error, unlike a node that has no entry.
  if (*idx >= data_.size() / 64) return util::unexpected(fill_buffer_eof());
  return std::optional<HashPair>(HashPair::from_bytes(util::ByteView(data_).subspan(*idx * 64, 64)));
}

util::IoResult<Hash32> outboard_from_data(PositionedReader& data, std::uint64_t size, std::uint8_t log,
                                          std::span<std::uint8_t> outboard) {
  const VornTree tree(size, log);
  if (outboard.size() != tree.outboard_size()) util::panic("outboard_from_data: outboard of the wrong size");
  // Whole groups are read and hashed up to MAX_WIDE_GROUPS at a time (in
  // the walk's order, which is ascending); the last, short group and a
  // lone root group are hashed on their own.
  const std::uint64_t group_bytes = tree.chunk_group_bytes();
  // hash_whole_groups gives non-root values and needs log of at least 1, and MAX_WIDE_GROUPS
  // groups fit its limit just while log is at most CHUNK_GROUP_LOG.
  const bool wide = log >= 1 && log <= CHUNK_GROUP_LOG && tree.chunk_groups() > 1;
  const std::uint64_t whole_groups = wide ? size / group_bytes : 0;
  const std::size_t batch = static_cast<std::size_t>(std::min<std::uint64_t>(MAX_WIDE_GROUPS, std::max<std::uint64_t>(whole_groups, 1)));
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(group_bytes * batch, std::max<std::uint64_t>(size, 1))));
  Hash32 cvs[MAX_WIDE_GROUPS];
  std::size_t cv_pos = 0, cv_len = 0;
  auto fail_read = [](const util::IoError& e) {
    return e.kind() == util::IoKind::UnexpectedEof ? fill_buffer_eof() : e;
  };
  SmallVec<Hash32, 10> stack;
  OutboardWalk walk(tree);
  while (auto item = walk.next()) {
    if (!item->is_parent()) {
      const std::uint64_t group = item->start_chunk.value >> log;
      if (group < whole_groups) {
        // The hashes of one batch are handed out over the following group items, which relies on
        // the walk giving groups in ascending order without gaps.
        if (cv_pos == cv_len) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(batch, whole_groups - group));
          auto bytes = data.read_view_at(item->start_chunk.to_bytes(), static_cast<std::size_t>(n * group_bytes), buf);
          if (!bytes) return util::unexpected(fail_read(bytes.error()));
          hash_whole_groups(item->start_chunk.value, *bytes, log, std::span<Hash32>(cvs, n));
          cv_pos = 0;
          cv_len = n;
        }
        stack.push_back(cvs[cv_pos++]);
        continue;
      }
      auto bytes = data.read_view_at(item->start_chunk.to_bytes(), static_cast<std::size_t>(item->size), buf);
      if (!bytes) return util::unexpected(fail_read(bytes.error()));
      stack.push_back(hash_subtree_data(item->start_chunk, *bytes, item->is_root));
      continue;
    }
    // Both children are finished before their parent, and the right one was pushed last.
    const Hash32 right = stack.back();
    stack.pop_back();
    const Hash32 left = stack.back();
    stack.pop_back();
    if (const auto idx = outboard_pair_offset(tree, item->node)) {
      std::uint8_t* p = outboard.data() + *idx * 64;
      std::copy(left.begin(), left.end(), p);
      std::copy(right.begin(), right.end(), p + 32);
    }
    stack.push_back(combine_parent_hash(left, right, item->is_root));
  }
  return stack.back();
}

MemOutboard create_outboard(const util::Bytes& data, std::uint8_t log) {
  const VornTree tree(data.size(), log);
  std::vector<std::uint8_t> ob(static_cast<std::size_t>(tree.outboard_size()));
  MemReader reader(data);
  auto root = outboard_from_data(reader, data.size(), log, ob);
  if (!root) util::panic("create_outboard: " + root.error().display());
  return MemOutboard(*root, tree, std::move(ob));
}

ValidRangesScan::ValidRangesScan(const Outboard& outboard, PositionedReader& data, const ChunkRangeSet& ranges)
    : outboard_(outboard), data_(data), tree_(outboard.tree()) {
  if (ranges.is_empty()) {
    done_ = true;
    return;
  }
  buf_.resize(static_cast<std::size_t>(std::min(tree_.chunk_group_bytes(), tree_.size)));
  if (tree_.chunk_groups() == 1) {
    // One group: checked whole against the root, whatever the ranges.
    single_group_ = true;
    return;
  }
  ranges_ = std::make_unique<ChunkRangeSet>(truncate_ranges_to_size(ranges, tree_.size));
  stack_.push_back({outboard.root(), tree_.shifted_root(), true, false, 0, 0, ranges_->boundaries()});
}

std::optional<util::IoResult<ChunkRange>> ValidRangesScan::check_group(const Check& c) {
  auto bytes = data_.read_view_at(c.start, static_cast<std::size_t>(c.end - c.start), buf_);
  if (!bytes) {
    // Missing data just drops this group and the scan goes on; another error sets done_ and ends
    // it.
    if (bytes.error().kind() == util::IoKind::UnexpectedEof) return std::nullopt;
    done_ = true;
    return util::IoResult<ChunkRange>(util::unexpected(bytes.error()));
  }
  if (hash_subtree_data(ChunkNum(c.start / CHUNK_LEN), *bytes, c.is_root) != c.expected) return std::nullopt;
  return util::IoResult<ChunkRange>(ChunkRange{ChunkNum(c.start / CHUNK_LEN), ChunkNum(bytes_to_chunks(c.end))});
}

std::optional<util::IoResult<ChunkRange>> ValidRangesScan::next() {
  if (done_) return std::nullopt;
  if (single_group_) {
    done_ = true;
    return check_group({outboard_.root(), 0, true, true, 0, tree_.size, {}});
  }
  while (!stack_.empty() && !done_) {
    const Check c = stack_.back();
    stack_.pop_back();
    if (c.group) {
      if (auto r = check_group(c)) return r;
      continue;
    }
    // No wanted chunks lie below, so the pair is not even loaded.
    if (c.ranges.empty()) continue;
    const TreeNode n = tree_.shifted_to_node(c.shifted);
    const NodeByteRanges br = tree_.node_byte_ranges(n);
    if (!outboard_pair_offset(tree_, n)) {
      // A half leaf: its only group stands in its place.
      if (auto r = check_group({c.expected, c.shifted, c.is_root, true, br.start, br.end, {}})) return r;
      continue;
    }
    auto pair = outboard_.load(n);
    if (!pair) {
      done_ = true;
      return util::IoResult<ChunkRange>(util::unexpected(pair.error()));
    }
    if (!*pair) continue;
    const HashPair& hp = **pair;
    // A mismatch drops the whole subtree, since neither half can then vouch for a child.
    if (combine_parent_hash(hp.left, hp.right, c.is_root) != c.expected) continue;
    const auto [l, r] = split_ranges_at(c.ranges, n);
    // Pushed right first so that the left side comes out first.
    if ((c.shifted & 1) == 0) {
      if (!r.empty()) stack_.push_back({hp.right, c.shifted, false, true, br.mid, br.end, {}});
      if (!l.empty()) stack_.push_back({hp.left, c.shifted, false, true, br.start, br.mid, {}});
    } else {
      // An empty side is pushed too and dropped when it is popped.
      stack_.push_back({hp.right, tree_.shifted_right_child(c.shifted), false, false, 0, 0, r});
      stack_.push_back({hp.left, VornTree::shifted_left_child(c.shifted), false, false, 0, 0, l});
    }
  }
  done_ = true;
  return std::nullopt;
}

}  // namespace vorn_tree
