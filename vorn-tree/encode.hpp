#pragma once
// The vorn range encoding: the blob's size as 8 bytes little-endian, then,
// in the pre-order of the walk over the wanted ranges, each parent's 64-byte
// pair and each leaf's data, unframed.  The encoder checks every pair and
// every byte against the hashes above it before it emits anything.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "vorn-tree/io.hpp"
#include "vorn-tree/outboard.hpp"
#include "vorn-tree/range_set.hpp"
#include "vorn-tree/tree.hpp"

namespace vorn_tree {

enum class VornEncodeErrorKind { ParentHashMismatch, LeafHashMismatch, Io };
std::pair<std::string_view, std::string_view> error_names(VornEncodeErrorKind k);

// Text: the variant name with its value in parentheses,
// "ParentHashMismatch(TreeNode(15))", "LeafHashMismatch(16)", "Io(...)".
class VornEncodeError : public util::TypedError<VornEncodeErrorKind> {
 public:
  VornEncodeError() = default;
  static VornEncodeError parent_hash_mismatch(TreeNode node);
  static VornEncodeError leaf_hash_mismatch(ChunkNum chunk);
  static VornEncodeError io(util::IoError e);

  TreeNode node() const { return node_; }
  ChunkNum chunk() const { return chunk_; }
  // The I/O error of an `Io` error.
  const util::IoError& io_error() const { return io_; }

 private:
  VornEncodeError(VornEncodeErrorKind k, std::string text) : TypedError(k, std::move(text)) {}
  TreeNode node_;
  ChunkNum chunk_;
  util::IoError io_;
};

struct SizeItem {
  std::uint64_t size = 0;
  friend bool operator==(const SizeItem&, const SizeItem&) = default;
};
struct ParentItem {
  TreeNode node;
  HashPair pair;
  friend bool operator==(const ParentItem&, const ParentItem&) = default;
};
struct LeafItem {
  // Byte offset of the first byte.
  std::uint64_t offset = 0;
  util::Bytes data;
  friend bool operator==(const LeafItem&, const LeafItem&) = default;
};
struct ErrorItem {
  VornEncodeError error;
};
struct DoneItem {
  friend bool operator==(const DoneItem&, const DoneItem&) = default;
};

// What the encoder emits: Size first, then parents and leaves, then Done,
// or Error after a failure.
using VornItem = std::variant<SizeItem, ParentItem, LeafItem, ErrorItem, DoneItem>;

// Where the encoder sends its items.  A failed send means the receiver is
// gone: the encoder stops at once and returns that error.
class VornSink {
 public:
  virtual ~VornSink() = default;
  virtual util::Result<void, util::Error> send(VornItem item) = 0;
};

// Collects the items.
class VecSink final : public VornSink {
 public:
  util::Result<void, util::Error> send(VornItem item) override {
    items.push_back(std::move(item));
    return {};
  }
  std::vector<VornItem> items;
};

// Appends the wire form of Size, Parent and Leaf items to `out`, and keeps
// the error of an Error item.
class WireSink final : public VornSink {
 public:
  explicit WireSink(std::vector<std::uint8_t>& out) : out_(out) {}
  util::Result<void, util::Error> send(VornItem item) override;
  const std::optional<VornEncodeError>& error() const { return error_; }
  bool done() const { return done_; }

 private:
  std::vector<std::uint8_t>& out_;
  std::optional<VornEncodeError> error_;
  bool done_ = false;
};

// Appends the wire bytes of one item (nothing for Error and Done).
void append_wire(const VornItem& item, std::vector<std::uint8_t>& out);

// The validated encoder as a state machine the caller pulls: next() gives
// Size, then each verified Parent and Leaf as the walk reaches it, then
// Done, or Error after the items that were good; nothing after Done or
// Error.  It holds at most one chunk group's items at a time, so whatever
// drives it (a synchronous sink, a bounded channel) decides how much of the
// encoding is in memory.  `data` and `outboard` must outlive it; the
// ranges are copied.
class VornEncoder {
 public:
  VornEncoder(PositionedReader& data, const Outboard& outboard, const ChunkRangeSet& ranges);
  VornEncoder(VornEncoder&&) noexcept;
  VornEncoder& operator=(VornEncoder&&) noexcept;
  ~VornEncoder();

  std::optional<VornItem> next();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Encodes `ranges` of the blob read through `data` with the pairs of
// `outboard`: Size, the verified items, then Done, or Error after the items
// that were good.  Returns the sink's failure, if any.  The asynchronous
// form, which waits for room in a bounded channel, is in encode_async.hpp.
util::Result<void, util::Error> encode_ranges_validated(PositionedReader& data, const Outboard& outboard,
                                                        const ChunkRangeSet& ranges, VornSink& sink);

// The wire bytes of `ranges` of a blob in memory.
util::Result<std::vector<std::uint8_t>, VornEncodeError> encode_ranges_to_wire(const util::Bytes& data,
                                                                               const Outboard& outboard,
                                                                               const ChunkRangeSet& ranges);

// Encodes the wanted chunks of one group or less (`data` starts at
// `start_chunk`) below the group level: appends a Parent for every node
// whose chunks are wanted only in part (or wholly, at `min_level` and
// above), and, when `emit_data`, a Leaf for every wanted chunk; returns the
// hash of `data` as a subtree.  Parents are appended with their pairs
// filled in.
Hash32 encode_selected_ranges(ChunkNum start_chunk, const util::Bytes& data, bool is_root, RangesSlice ranges,
                              std::uint8_t min_level, bool emit_data, std::vector<VornItem>& out);

}  // namespace vorn_tree
