#pragma once
// Verified decoding of a vorn encoding.  The decoder knows only the blob's
// hash, the wanted ranges and the received size; it walks the same tree as
// the encoder, expects every pair and leaf at the place the walk gives, and
// checks each against a hash it already trusts before yielding it.
//
// The core is a synchronous state machine that never reads by itself:
// pending() tells what comes next and how many bytes it takes, and the
// caller hands over exactly those bytes (feed_item, without copying) or any
// amount (feed, buffered).  It never asks for a byte beyond the walk, so
// callers can go on reading the same stream after it.  An asynchronous
// reader drives it like next() does from a ByteSource:
//
//   while (auto p = dec.pending()) {
//     auto bytes = co_await read_exact(stream, p->bytes);   // exact buffer
//     if (!bytes) { report(dec.read_failed(bytes.error())); break; }
//     auto item = dec.feed_item(std::move(*bytes));         // verified
//     if (!item) { report(item.error()); break; }
//     deliver(*item);
//   }
//
// VornStreamDecoder adds the 8 size bytes in front for a whole response.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "vorn-tree/encode.hpp"
#include "vorn-tree/group_hash.hpp"
#include "vorn-tree/io.hpp"
#include "vorn-tree/range_set.hpp"
#include "vorn-tree/tree.hpp"

namespace vorn_tree {

enum class VornDecodeErrorKind { ParentNotFound, LeafNotFound, ParentHashMismatch, LeafHashMismatch, Io };
std::pair<std::string_view, std::string_view> error_names(VornDecodeErrorKind k);

// Text: "ParentNotFound(TreeNode(15))", "LeafNotFound(16)",
// "ParentHashMismatch(TreeNode(15))", "LeafHashMismatch(16)", "Io(...)".
class VornDecodeError : public util::TypedError<VornDecodeErrorKind> {
 public:
  VornDecodeError() = default;
  static VornDecodeError parent_not_found(TreeNode node);
  static VornDecodeError leaf_not_found(ChunkNum chunk);
  static VornDecodeError parent_hash_mismatch(TreeNode node);
  static VornDecodeError leaf_hash_mismatch(ChunkNum chunk);
  static VornDecodeError io(util::IoError e);
  // An I/O error met while reading the pair of `node` or the leaf that
  // starts at `chunk`: node() or chunk() tells which, as for not found.
  static VornDecodeError io_in_parent(util::IoError e, TreeNode node);
  static VornDecodeError io_in_leaf(util::IoError e, ChunkNum chunk);

  // The item an error is about; for Io, the item being read (Nothing when
  // the error came from outside an item).
  enum class Item { Nothing, Parent, Leaf };
  Item item() const { return item_; }
  TreeNode node() const { return node_; }
  ChunkNum chunk() const { return chunk_; }
  const util::IoError& io_error() const { return io_; }

 private:
  VornDecodeError(VornDecodeErrorKind k, std::string text) : TypedError(k, std::move(text)) {}
  Item item_ = Item::Nothing;
  TreeNode node_;
  ChunkNum chunk_;
  util::IoError io_;
};

// Not-found errors: unexpected end of file carrying the decoder's text;
// "parent hash mismatch (level {}, block {})" and "leaf hash mismatch
// (offset {})": invalid data; Io: the error itself.
util::IoError decode_error_to_io(const VornDecodeError& e);

using VornVerifiedItem = std::variant<ParentItem, LeafItem>;
using DecodeResult = util::Result<VornVerifiedItem, VornDecodeError>;

class VornDecoder {
 public:
  // What the walk expects next.
  struct Pending {
    bool is_parent;
    TreeNode node;          // parent
    ChunkNum start_chunk;   // leaf
    std::size_t bytes;      // 64 for a parent, the leaf's size
    bool is_root;
  };
  struct FeedResult {
    std::size_t consumed = 0;
    // Set when the fed bytes completed an item (or it failed).
    std::optional<DecodeResult> item;
  };

  // `tree` is the received size with the chunk-group log (4).  The ranges
  // are truncated to that size here.
  VornDecoder(const Hash32& root, const ChunkRangeSet& ranges, VornTree tree);
  VornDecoder(VornDecoder&&) noexcept;
  VornDecoder& operator=(VornDecoder&&) noexcept;
  ~VornDecoder();

  VornTree tree() const { return tree_; }
  // Nothing once the walk has ended.
  std::optional<Pending> pending() const;
  bool is_done() const;
  bool failed() const { return failed_; }
  // Bytes still needed to complete the pending item (0 when done).
  std::size_t bytes_needed() const;

  // Exactly the pending item's bytes (bytes_needed() must be its size: no
  // partial feed in progress).  Verifies and advances.
  DecodeResult feed_item(util::Bytes bytes);
  // Reading the pending item failed: an unexpected end of file before its
  // first byte is the item's not-found error, anything else is Io naming
  // the item (a stream cut inside it is invalid data).
  VornDecodeError read_failed(util::IoError e);
  // Takes up to bytes_needed() bytes of `bytes`, buffering a partial item.
  // A pending item of zero bytes (the empty blob's one leaf) completes on a
  // feed of no bytes.
  FeedResult feed(util::ByteView bytes);
  // The input ended: the error for the pending item (not found when none of
  // its bytes arrived, else Io of kind invalid data); nothing when done or
  // when the pending item needs no bytes.
  std::optional<VornDecodeError> end_of_input();

  // Batched verification.  pending_run() lists the pending item and the
  // items after it whose whole chunk groups can be hashed side by side (up
  // to `max_groups` groups with the pairs between them, hashed 16 at a
  // time; just the pending item when batching gains nothing).  The caller reads them in order, each in an
  // exact buffer, and hands the buffers of the first ones it got to
  // feed_run(), with the read error of the next one if reading stopped
  // there.  feed_run() appends the verified items to `out` in order and
  // returns the error of the first item that failed verification, or else
  // the read error mapped as read_failed() does.
  std::vector<Pending> pending_run(std::size_t max_groups = MAX_WIDE_GROUPS) const;
  std::optional<VornDecodeError> feed_run(std::span<util::Bytes> items, std::optional<util::IoError> read_error,
                                          std::vector<VornVerifiedItem>& out);

  // feed_run() in two steps, so that a reader can go on with the next run
  // while this one is hashed elsewhere.  stage_run() checks the pairs and
  // walks past the items (the walk's shape does not depend on leaf bytes);
  // StagedRun::verify() hashes the whole groups, needs nothing of the
  // decoder and may run on another thread.  The decoder may stage the next
  // run at once; a run that fails verify() ends the walk for the caller
  // (the decoder does not know: what it staged after it is to be dropped).
  class StagedRun;
  StagedRun stage_run(std::span<util::Bytes> items, std::optional<util::IoError> read_error);

  // Reads and verifies the next item from `src`; nothing when the walk has
  // ended.  Reads and verifies runs of whole groups in one go and hands
  // their items out one by one; do not mix with the calls above.
  std::optional<DecodeResult> next(ByteSource& src);

 private:
  VornDecodeError fail(VornDecodeError e);
  void advance();

  // The walk borrows the truncated ranges, so both live on the heap and the
  // decoder can move.
  struct State;
  std::unique_ptr<State> st_;
  VornTree tree_;
  std::vector<std::uint8_t> partial_;
  std::size_t partial_len_ = 0;
  bool failed_ = false;
  // next(): verified items not yet handed out, then the error after them.
  std::vector<VornVerifiedItem> queue_;
  std::size_t queue_pos_ = 0;
  std::optional<VornDecodeError> queued_error_;
};

class VornDecoder::StagedRun {
 public:
  // Appends the verified items to `out` in order; the error of the first
  // that failed, or else the run's read error.  Once.
  std::optional<VornDecodeError> verify(std::vector<VornVerifiedItem>& out);

 private:
  friend class VornDecoder;
  // The whole groups to hash: where they stand in `items` and what they
  // must hash to.
  struct Deferred {
    std::size_t index;
    Hash32 expected;
  };
  std::vector<VornVerifiedItem> items;
  std::vector<Deferred> deferred;
  // The first failure found while staging (a pair or a partial leaf), by
  // item index, and the read error after the last item.
  std::optional<std::pair<std::size_t, VornDecodeError>> fail_at;
  std::optional<VornDecodeError> read_error;
};

// One blob's whole encoding: the 8 size bytes (yielded as a SizeItem once
// read), then the verified items of the walk over that size.  Failures to
// read the size are Io errors (unexpected end of file before its first
// byte, invalid data inside it).
using VornStreamItem = std::variant<SizeItem, ParentItem, LeafItem>;
using StreamResult = util::Result<VornStreamItem, VornDecodeError>;

class VornStreamDecoder {
 public:
  struct FeedResult {
    std::size_t consumed = 0;
    std::optional<StreamResult> item;
  };

  VornStreamDecoder(const Hash32& root, ChunkRangeSet ranges) : root_(root), ranges_(std::move(ranges)) {}

  // The size, once its 8 bytes have been read.
  std::optional<std::uint64_t> size() const;
  // The item decoder, once the size is known.
  VornDecoder* items() { return dec_ ? &*dec_ : nullptr; }
  bool is_done() const { return dec_ && dec_->is_done(); }
  std::size_t bytes_needed() const { return dec_ ? dec_->bytes_needed() : 8 - size_got_; }

  FeedResult feed(util::ByteView bytes);
  std::optional<VornDecodeError> end_of_input();
  std::optional<StreamResult> next(ByteSource& src);

 private:
  StreamResult take_size(util::ByteView eight);

  Hash32 root_;
  ChunkRangeSet ranges_;
  std::uint8_t size_buf_[8] = {};
  std::size_t size_got_ = 0;
  std::optional<VornDecoder> dec_;
};

// Everything a buffer holds for one blob: the 8 size bytes, then the items.
struct DecodedBuffer {
  std::uint64_t size = 0;
  std::vector<VornVerifiedItem> items;
  // Bytes of the buffer the encoding took (size prefix included).
  std::uint64_t consumed = 0;
};
util::Result<DecodedBuffer, VornDecodeError> decode_ranges_from_buffer(const Hash32& root,
                                                                       const ChunkRangeSet& ranges,
                                                                       const util::Bytes& buffer);

}  // namespace vorn_tree
