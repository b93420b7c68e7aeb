#pragma once
// Outboards: the hash pairs of a blob's chunk-group tree kept apart from its
// data, 64 bytes per parent node (left hash, right hash) in pre-order, with
// no header.  Building one is a single pass over the data; the scan tells
// which groups of stored data still verify.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "vorn-tree/io.hpp"
#include "vorn-tree/range_set.hpp"
#include "vorn-tree/small_vec.hpp"
#include "vorn-tree/tree.hpp"
#include "vorn-tree/walk.hpp"

namespace vorn_tree {

struct HashPair {
  Hash32 left{};
  Hash32 right{};

  // left || right, as stored and sent.
  std::array<std::uint8_t, 64> to_bytes() const;
  static HashPair from_bytes(util::ByteView b64);
  friend bool operator==(const HashPair&, const HashPair&) = default;
};

// The entry index of `node`'s pair (times 64 for the byte offset), or
// nothing for a node without an entry (below the group level, a half leaf).
// Constant time.
std::optional<std::uint64_t> outboard_pair_offset(VornTree tree, TreeNode node);

class Outboard {
 public:
  virtual ~Outboard() = default;
  virtual VornTree tree() const = 0;
  virtual Hash32 root() const = 0;
  // The node's pair, or nothing when the node has no entry.
  virtual util::IoResult<std::optional<HashPair>> load(TreeNode node) const = 0;
};

// An outboard held in memory.
class MemOutboard final : public Outboard {
 public:
  MemOutboard() = default;
  MemOutboard(Hash32 root, VornTree tree, std::vector<std::uint8_t> data)
      : root_(root), tree_(tree), data_(std::move(data)) {}

  VornTree tree() const override { return tree_; }
  Hash32 root() const override { return root_; }
  util::IoResult<std::optional<HashPair>> load(TreeNode node) const override;
  const std::vector<std::uint8_t>& data() const { return data_; }
  std::vector<std::uint8_t>& data() { return data_; }

 private:
  Hash32 root_{};
  VornTree tree_;
  std::vector<std::uint8_t> data_;
};

// Reads the data group by group from offset 0, fills every entry of
// `outboard` (exactly tree.outboard_size() bytes) in place, and returns the
// root.  Data shorter than `size`: unexpected end of file, "failed to fill
// whole buffer" (the entries written are then meaningless).
util::IoResult<Hash32> outboard_from_data(PositionedReader& data, std::uint64_t size,
                                          std::uint8_t chunk_group_log, std::span<std::uint8_t> outboard);

// The outboard of data in memory.
MemOutboard create_outboard(const util::Bytes& data, std::uint8_t chunk_group_log = CHUNK_GROUP_LOG);

// Lazily checks stored data against an outboard: each next() verifies as
// much as needed to produce one chunk range that verifies (one per group,
// ascending, not merged), or an I/O error of the readers as the last item.
// Missing data, missing pairs and mismatches produce nothing.  Borrows the
// outboard and the reader.
class ValidRangesScan {
 public:
  ValidRangesScan(const Outboard& outboard, PositionedReader& data, const ChunkRangeSet& ranges);
  std::optional<util::IoResult<ChunkRange>> next();

 private:
  struct Check {
    Hash32 expected;
    std::uint64_t shifted;
    bool is_root;
    // A group check of [start, end) bytes instead of a subtree check.
    bool group;
    std::uint64_t start;
    std::uint64_t end;
    RangesSlice ranges;
  };
  // Runs the group check; a range, nothing, or an error.
  std::optional<util::IoResult<ChunkRange>> check_group(const Check& c);

  const Outboard& outboard_;
  PositionedReader& data_;
  VornTree tree_;
  // On the heap: the stack's slices borrow it, and the scan may move.
  std::unique_ptr<ChunkRangeSet> ranges_;
  SmallVec<Check, 8> stack_;
  std::vector<std::uint8_t> buf_;
  bool single_group_ = false;
  bool done_ = false;
};

inline ValidRangesScan scan_valid_ranges(const Outboard& outboard, PositionedReader& data,
                                         const ChunkRangeSet& ranges) {
  return ValidRangesScan(outboard, data, ranges);
}

}  // namespace vorn_tree
