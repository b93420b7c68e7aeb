/*
 * Turns a blob's data and its outboard into a verified sequence: the size, then hash pairs and
 * leaves in pre-order, closed by a done or an error item. Each pull on the encoder advances a tree
 * walk, and what was read is checked against a hash already proven by its parent, starting from
 * the root, before it is handed out. A chunk group wanted only in part is read whole, hashed
 * recursively while its wanted pieces are collected, and then queued. The functions at the end
 * drive the encoder into a sink, or into plain wire bytes.
 */
#include "vorn-tree/encode.hpp"

#include <bit>

#include <fmt/format.h>

#include "vorn-tree/walk.hpp"

namespace vorn_tree {

std::pair<std::string_view, std::string_view> error_names(VornEncodeErrorKind k) {
  switch (k) {
    case VornEncodeErrorKind::ParentHashMismatch: return {"VornEncodeError", "ParentHashMismatch"};
    case VornEncodeErrorKind::LeafHashMismatch: return {"VornEncodeError", "LeafHashMismatch"};
    case VornEncodeErrorKind::Io: break;
  }
  return {"VornEncodeError", "Io"};
}

VornEncodeError VornEncodeError::parent_hash_mismatch(TreeNode node) {
  VornEncodeError e(VornEncodeErrorKind::ParentHashMismatch, "ParentHashMismatch(" + node.debug() + ")");
  e.node_ = node;
  return e;
}

VornEncodeError VornEncodeError::leaf_hash_mismatch(ChunkNum chunk) {
  VornEncodeError e(VornEncodeErrorKind::LeafHashMismatch, "LeafHashMismatch(" + chunk.debug() + ")");
  e.chunk_ = chunk;
  return e;
}

VornEncodeError VornEncodeError::io(util::IoError err) {
  VornEncodeError e(VornEncodeErrorKind::Io, "Io(" + err.display() + ")");
  // The error is copied in as the source here, so the move into io_ has to come last.
  e.Error::with_source(err);
  e.io_ = std::move(err);
  return e;
}

// Only payload reaches the wire: offsets and node numbers are dropped because a decoder walking
// the same ranges derives them. Done and error items append nothing.
void append_wire(const VornItem& item, std::vector<std::uint8_t>& out) {
  if (const auto* s = std::get_if<SizeItem>(&item)) {
    // Little-endian, low byte first: a size of 258 becomes 2, 1, 0, 0, 0, 0, 0, 0.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(s->size >> (8 * i)));
  } else if (const auto* p = std::get_if<ParentItem>(&item)) {
    const auto b = p->pair.to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (const auto* l = std::get_if<LeafItem>(&item)) {
    out.insert(out.end(), l->data.begin(), l->data.end());
  }
}

// Always succeeds, even for an error item, which is stored instead. Callers must look at error()
// afterwards to learn whether the bytes are complete.
util::Result<void, util::Error> WireSink::send(VornItem item) {
  if (auto* e = std::get_if<ErrorItem>(&item))
    error_ = std::move(e->error);
  else if (std::holds_alternative<DoneItem>(item))
    done_ = true;
  else
    append_wire(item, out_);
  return {};
}

namespace {

// Recursion of encode_selected_ranges over a run of chunks starting at `s`.
Hash32 encode_selected(std::uint64_t s, const util::Bytes& data, bool is_root, RangesSlice ranges,
                       std::uint8_t min_level, bool emit_data, std::vector<VornItem>& out) {
  const std::size_t len = data.size();
  if (len <= CHUNK_LEN) {
    // The hash is needed by the parent whether or not the chunk is wanted; only the item depends
    // on the ranges.
    if (emit_data && !ranges.empty()) out.push_back(LeafItem{s * CHUNK_LEN, data});
    return hash_subtree_data(ChunkNum(s), data, is_root);
  }
  const std::uint64_t c = bytes_to_chunks(len);
  // The left child takes the largest power of two that leaves something for the right. With 5
  // chunks p is 8, half is 4 and level is 2, so the split is 4 and 1. More than one chunk is
  // present here, so p is at least 2 and level cannot wrap below zero.
  const std::uint64_t p = std::bit_ceil(c);
  const std::uint64_t half = p / 2;
  const std::uint32_t level = static_cast<std::uint32_t>(std::countr_zero(p)) - 1;
  const bool full = is_full(ranges);
  if (ranges.empty() || (full && level < min_level)) {
    // Nothing of this subtree needs a pair: hash it in one pass, and send
    // its chunks when it is wanted.
    if (emit_data && full)
      for (std::size_t off = 0; off < len; off += CHUNK_LEN)
        out.push_back(LeafItem{(s * CHUNK_LEN) + off, data.slice(off, off + CHUNK_LEN)});
    return hash_subtree_data(ChunkNum(s), data, is_root);
  }
  // The pair must precede its children in the output, but its hashes are known only after them, so
  // an empty item holds the place. It is kept as an index because the recursive calls may
  // reallocate `out`.
  const std::size_t place = out.size();
  out.push_back(ParentItem{TreeNode(s + half - 1), {}});
  const auto [l, r] = split_ranges_at(ranges, s, s + half);
  const std::size_t split = static_cast<std::size_t>(half * CHUNK_LEN);
  // Children are never the root, whatever this subtree is; the flag enters only the topmost hash.
  const Hash32 left = encode_selected(s, data.slice(0, split), false, l, min_level, emit_data, out);
  const Hash32 right = encode_selected(s + half, data.slice_from(split), false, r, min_level, emit_data, out);
  std::get<ParentItem>(out[place]).pair = {left, right};
  return combine_parent_hash(left, right, is_root);
}

}  // namespace

Hash32 encode_selected_ranges(ChunkNum start_chunk, const util::Bytes& data, bool is_root, RangesSlice ranges,
                              std::uint8_t min_level, bool emit_data, std::vector<VornItem>& out) {
  return encode_selected(start_chunk.value, data, is_root, ranges, min_level, emit_data, out);
}

struct VornEncoder::State {
  State(PositionedReader& d, const Outboard& o, const ChunkRangeSet& r)
      : data(d),
        outboard(o),
        tree(o.tree()),
        ranges(r),
        walk(tree, truncate_ranges_slice(ranges.boundaries(), tree.size), 0) {
    // The root is the one hash trusted from the start; every later entry comes from a pair that
    // was checked.
    expected.push_back(outboard.root());
  }

  PositionedReader& data;
  const Outboard& outboard;
  VornTree tree;
  // The walk borrows these boundaries.
  ChunkRangeSet ranges;
  // Must stay declared after `tree` and `ranges`: members are initialised in declaration order,
  // and the walk is built from both.
  PreOrderWalk walk;
  // Stack of hashes for the items the walk has still to visit, with the next one on top.
  SmallVec<Hash32, 10> expected;
  bool size_sent = false;
  bool ended = false;
  // The items of a partly wanted chunk group, handed out one by one.
  std::vector<VornItem> group_items;
  std::size_t group_pos = 0;

  VornItem fail(VornEncodeError e) {
    ended = true;
    return ErrorItem{std::move(e)};
  }

  // The next item of the walk (Done at its end).
  VornItem step() {
    auto item = walk.next();
    if (!item) {
      ended = true;
      return DoneItem{};
    }
    if (item->is_parent()) {
      const TreeNode node = item->node;
      // A node for which this tree has no stored pair is reported just like a load that yields
      // nothing, without asking the outboard.
      if (!outboard_pair_offset(tree, node))
        return fail(VornEncodeError::io(util::IoError(
            util::IoKind::InvalidData, fmt::format("outboard returned no hash pair for node {}", node.value))));
      auto pair = outboard.load(node);
      if (!pair) return fail(VornEncodeError::io(std::move(pair.error())));
      if (!*pair)
        return fail(VornEncodeError::io(util::IoError(
            util::IoKind::InvalidData, fmt::format("outboard returned no hash pair for node {}", node.value))));
      const HashPair hp = **pair;
      const Hash32 want = expected.back();
      expected.pop_back();
      if (combine_parent_hash(hp.left, hp.right, item->is_root) != want)
        return fail(VornEncodeError::parent_hash_mismatch(node));
      // Right goes in first so that left is on top, as pre-order visits it next. A child the walk
      // skips must not be pushed, or its hash would be compared with a later item.
      if (item->right) expected.push_back(hp.right);
      if (item->left) expected.push_back(hp.left);
      return ParentItem{node, hp};
    }
    const Hash32 want = expected.back();
    expected.pop_back();
    // The whole group is read even if one chunk is wanted, since its hash covers all of its bytes.
    auto bytes = data.read_bytes_at(item->start_chunk.to_bytes(), static_cast<std::size_t>(item->size));
    if (!bytes) return fail(VornEncodeError::io(std::move(bytes.error())));
    if (is_full(item->ranges)) {
      if (hash_subtree_data(item->start_chunk, *bytes, item->is_root) != want)
        return fail(VornEncodeError::leaf_hash_mismatch(item->start_chunk));
      return LeafItem{item->start_chunk.to_bytes(), std::move(*bytes)};
    }
    group_items.clear();
    group_pos = 0;
    // Fully wanted subtrees below level 4 go out without pairs. For 16 chunks from chunk 0 with 0
    // to 7 wanted, this gives the pair of node 7 and eight single-chunk leaves, while the right
    // half is only hashed.
    const Hash32 got =
        encode_selected_ranges(item->start_chunk, *bytes, item->is_root, item->ranges, 4, true, group_items);
    if (got != want) {
      // next() drains queued items before it looks at `ended`, so unverified ones left here would
      // still be handed out after the error.
      group_items.clear();
      return fail(VornEncodeError::leaf_hash_mismatch(item->start_chunk));
    }
    if (group_items.empty()) return step();
    return take_group_item();
  }

  VornItem take_group_item() {
    VornItem it = std::move(group_items[group_pos++]);
    if (group_pos == group_items.size()) {
      group_items.clear();
      group_pos = 0;
    }
    return it;
  }
};

// `data` and `outboard` are held by reference and must outlive the encoder; the ranges are copied.
// State sits on the heap, so moving the encoder leaves the walk's borrowed boundaries in place.
VornEncoder::VornEncoder(PositionedReader& data, const Outboard& outboard, const ChunkRangeSet& ranges)
    : st_(std::make_unique<State>(data, outboard, ranges)) {}
VornEncoder::VornEncoder(VornEncoder&&) noexcept = default;
VornEncoder& VornEncoder::operator=(VornEncoder&&) noexcept = default;
VornEncoder::~VornEncoder() = default;

// The final done or error item is returned once, and calls after it give nothing.
std::optional<VornItem> VornEncoder::next() {
  State& s = *st_;
  if (!s.size_sent) {
    s.size_sent = true;
    return SizeItem{s.tree.size};
  }
  if (s.group_pos < s.group_items.size()) return s.take_group_item();
  if (s.ended) return std::nullopt;
  return s.step();
}

// Stops early only when the sink refuses an item. An encoding failure is delivered to the sink as
// its last item, and the return value is still success.
util::Result<void, util::Error> encode_ranges_validated(PositionedReader& data, const Outboard& outboard,
                                                        const ChunkRangeSet& ranges, VornSink& sink) {
  VornEncoder enc(data, outboard, ranges);
  while (auto item = enc.next())
    if (auto r = sink.send(std::move(*item)); !r) return r;
  return {};
}

util::Result<std::vector<std::uint8_t>, VornEncodeError> encode_ranges_to_wire(const util::Bytes& data,
                                                                               const Outboard& outboard,
                                                                               const ChunkRangeSet& ranges) {
  std::vector<std::uint8_t> out;
  WireSink sink(out);
  MemReader reader(data);
  (void)encode_ranges_validated(reader, outboard, ranges, sink);
  // On failure the bytes gathered so far are discarded, so a caller never gets a truncated
  // encoding.
  if (sink.error()) return util::unexpected(*sink.error());
  return out;
}

}  // namespace vorn_tree
