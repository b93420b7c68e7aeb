/*
 * Checks a pre-order stream of hash pairs and data leaves against a root hash known beforehand.
 * The decoder pairs a tree walk, which says what comes next and how long it is, with a stack of
 * expected hashes: every item uses up one hash, and a parent adds those of the children to be
 * visited. Bytes can be pushed in pieces, pulled from a source, or taken in runs whose whole chunk
 * groups are hashed together at the end. The stream decoder first reads an eight-byte tree size
 * and then hands over to such a decoder. Any error ends decoding.
 */
#include "vorn-tree/decode.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vorn-tree/group_hash.hpp"
#include "vorn-tree/walk.hpp"

namespace vorn_tree {

std::pair<std::string_view, std::string_view> error_names(VornDecodeErrorKind k) {
  switch (k) {
    case VornDecodeErrorKind::ParentNotFound: return {"VornDecodeError", "ParentNotFound"};
    case VornDecodeErrorKind::LeafNotFound: return {"VornDecodeError", "LeafNotFound"};
    case VornDecodeErrorKind::ParentHashMismatch: return {"VornDecodeError", "ParentHashMismatch"};
    case VornDecodeErrorKind::LeafHashMismatch: return {"VornDecodeError", "LeafHashMismatch"};
    case VornDecodeErrorKind::Io: break;
  }
  return {"VornDecodeError", "Io"};
}

// item_ is set together with node_ here, and with chunk_ in the leaf versions, so that it tells
// which of the two is meaningful.
VornDecodeError VornDecodeError::parent_not_found(TreeNode node) {
  VornDecodeError e(VornDecodeErrorKind::ParentNotFound, "ParentNotFound(" + node.debug() + ")");
  e.item_ = Item::Parent;
  e.node_ = node;
  return e;
}
VornDecodeError VornDecodeError::leaf_not_found(ChunkNum chunk) {
  VornDecodeError e(VornDecodeErrorKind::LeafNotFound, "LeafNotFound(" + chunk.debug() + ")");
  e.item_ = Item::Leaf;
  e.chunk_ = chunk;
  return e;
}
VornDecodeError VornDecodeError::parent_hash_mismatch(TreeNode node) {
  VornDecodeError e(VornDecodeErrorKind::ParentHashMismatch, "ParentHashMismatch(" + node.debug() + ")");
  e.item_ = Item::Parent;
  e.node_ = node;
  return e;
}
VornDecodeError VornDecodeError::leaf_hash_mismatch(ChunkNum chunk) {
  VornDecodeError e(VornDecodeErrorKind::LeafHashMismatch, "LeafHashMismatch(" + chunk.debug() + ")");
  e.item_ = Item::Leaf;
  e.chunk_ = chunk;
  return e;
}
// Leaves item_ unset, since the place of the failure is not known here. The move into io_ comes
// last because both lines before it still read `err`.
VornDecodeError VornDecodeError::io(util::IoError err) {
  VornDecodeError e(VornDecodeErrorKind::Io, "Io(" + err.display() + ")");
  e.Error::with_source(err);
  e.io_ = std::move(err);
  return e;
}

// Adds the place to a plain I/O error; the message stays the one built by io and does not name the
// node.
VornDecodeError VornDecodeError::io_in_parent(util::IoError err, TreeNode node) {
  VornDecodeError e = io(std::move(err));
  e.item_ = Item::Parent;
  e.node_ = node;
  return e;
}
VornDecodeError VornDecodeError::io_in_leaf(util::IoError err, ChunkNum chunk) {
  VornDecodeError e = io(std::move(err));
  e.item_ = Item::Leaf;
  e.chunk_ = chunk;
  return e;
}

// Missing items become UnexpectedEof and hash mismatches InvalidData, with the leaf's chunk given
// as a byte offset. An I/O error comes back as the one it holds.
util::IoError decode_error_to_io(const VornDecodeError& e) {
  switch (e.kind()) {
    case VornDecodeErrorKind::ParentNotFound:
    case VornDecodeErrorKind::LeafNotFound:
      return util::IoError(util::IoKind::UnexpectedEof, e.display());
    case VornDecodeErrorKind::ParentHashMismatch:
      return util::IoError(util::IoKind::InvalidData, fmt::format("parent hash mismatch (level {}, block {})",
                                                                  e.node().level(), e.node().mid().value));
    case VornDecodeErrorKind::LeafHashMismatch:
      return util::IoError(util::IoKind::InvalidData, fmt::format("leaf hash mismatch (offset {})", e.chunk().to_bytes()));
    case VornDecodeErrorKind::Io: break;
  }
  return e.io_error();
}

struct VornDecoder::State {
  State(const ChunkRangeSet& r, VornTree t)
      : ranges(truncate_ranges_to_size(r, t.size)), walk(VornTree(t.size, 0), ranges.boundaries(), t.chunk_group_log) {}
  // Must stay declared before `walk`: members are initialized in declaration order, and the walk
  // is built from these boundaries.
  ChunkRangeSet ranges;
  PreOrderWalk walk;
  // The item whose bytes are due next; empty once the walk has ended.
  std::optional<WalkItem> current;
  // A stack whose last element is the expected hash of `current`.
  SmallVec<Hash32, 10> expected;
};

// The root hash is what the first item must match, and advance then loads that item, so a new
// decoder can take bytes at once.
VornDecoder::VornDecoder(const Hash32& root, const ChunkRangeSet& ranges, VornTree tree)
    : st_(std::make_unique<State>(ranges, tree)), tree_(tree) {
  st_->expected.push_back(root);
  advance();
}

// The moves and the destructor are defined here because State is complete only in this file.
VornDecoder::VornDecoder(VornDecoder&&) noexcept = default;
VornDecoder& VornDecoder::operator=(VornDecoder&&) noexcept = default;
VornDecoder::~VornDecoder() = default;

void VornDecoder::advance() { st_->current = st_->walk.next(); }

// A parent is 64 bytes, two hashes of 32. Nothing is pending after a failure or after the last
// item, so callers must tell these two apart.
std::optional<VornDecoder::Pending> VornDecoder::pending() const {
  if (failed_ || !st_->current) return std::nullopt;
  const WalkItem& w = *st_->current;
  if (w.is_parent()) return Pending{true, w.node, ChunkNum(), 64, w.is_root};
  return Pending{false, TreeNode(), w.start_chunk, static_cast<std::size_t>(w.size), w.is_root};
}

// Verified items of a run may still wait in the queue after the walk has ended, so the walk alone
// does not decide this.
bool VornDecoder::is_done() const { return !failed_ && !st_->current && queue_pos_ == queue_.size(); }

// With 10 bytes of a hash pair already kept, 54 are needed. The result is 0 after a failure too,
// so it does not show that decoding is complete.
std::size_t VornDecoder::bytes_needed() const {
  const auto p = pending();
  return p ? p->bytes - partial_len_ : 0;
}

VornDecodeError VornDecoder::fail(VornDecodeError e) {
  failed_ = true;
  return e;
}

// Takes exactly one whole item. A wrong size, a call after an error and a call past the end are
// caller mistakes and panic; a hash mismatch is returned as an error.
DecodeResult VornDecoder::feed_item(util::Bytes bytes) {
  if (failed_) util::panic("VornDecoder used after an error");
  if (!st_->current) util::panic("VornDecoder fed after its walk ended");
  // A copy, because advance replaces `current` while the item is still needed for the result.
  const WalkItem w = *st_->current;
  if (partial_len_ != 0 || bytes.size() != (w.is_parent() ? 64 : w.size))
    util::panic("VornDecoder fed an item of the wrong size");
  const Hash32 want = st_->expected.back();
  st_->expected.pop_back();
  if (w.is_parent()) {
    const HashPair pair = HashPair::from_bytes(bytes);
    // The right hash goes in first so that the left one, visited next, ends on top. A child
    // outside the requested ranges adds no hash; a leftover one would be compared with the wrong
    // item. Pushing before the check does no harm, since a mismatch stops the decoder for good.
    if (w.right) st_->expected.push_back(pair.right);
    if (w.left) st_->expected.push_back(pair.left);
    if (combine_parent_hash(pair.left, pair.right, w.is_root) != want)
      return util::unexpected(fail(VornDecodeError::parent_hash_mismatch(w.node)));
    advance();
    return ParentItem{w.node, pair};
  }
  if (hash_subtree_data(w.start_chunk, bytes, w.is_root) != want)
    return util::unexpected(fail(VornDecodeError::leaf_hash_mismatch(w.start_chunk)));
  advance();
  return LeafItem{w.start_chunk.to_bytes(), std::move(bytes)};
}

// Blames the item that was due. End of input becomes "not found" for that parent or leaf, while
// other errors keep their cause and gain the place.
VornDecodeError VornDecoder::read_failed(util::IoError e) {
  const auto p = pending();
  if (!p) return fail(VornDecodeError::io(std::move(e)));
  if (e.kind() == util::IoKind::UnexpectedEof)
    return fail(p->is_parent ? VornDecodeError::parent_not_found(p->node)
                             : VornDecodeError::leaf_not_found(p->start_chunk));
  return fail(p->is_parent ? VornDecodeError::io_in_parent(std::move(e), p->node)
                           : VornDecodeError::io_in_leaf(std::move(e), p->start_chunk));
}

// Yields at most one item per call and may leave bytes over, so the caller feeds again from
// `consumed`. For a pair arriving as 40 and then 30 bytes, the first call keeps 40, and the second
// takes 24, returns the pair and leaves 6.
VornDecoder::FeedResult VornDecoder::feed(util::ByteView bytes) {
  FeedResult res;
  const auto p = pending();
  if (!p) return res;
  // A whole item at hand skips the partial buffer. An item of 0 bytes is complete even with empty
  // input.
  if (partial_len_ == 0 && bytes.size() >= p->bytes) {
    res.consumed = p->bytes;
    res.item = feed_item(util::Bytes::copy_from(bytes.first(p->bytes)));
    return res;
  }
  if (partial_len_ == 0) partial_.assign(p->bytes, 0);
  const std::size_t take = std::min(bytes.size(), p->bytes - partial_len_);
  std::copy_n(bytes.begin(), take, partial_.begin() + static_cast<std::ptrdiff_t>(partial_len_));
  partial_len_ += take;
  res.consumed = take;
  if (partial_len_ == p->bytes) {
    // Reset before the call, because feed_item panics while a partial item is open.
    partial_len_ = 0;
    res.item = feed_item(util::Bytes(std::move(partial_)));
    partial_ = {};
  }
  return res;
}

// Input that stops between items reports the next one as not found; input that stops inside an
// item is InvalidData at that item. An item needing no bytes is no error here.
std::optional<VornDecodeError> VornDecoder::end_of_input() {
  if (!pending() || bytes_needed() == 0) return std::nullopt;
  const bool none = partial_len_ == 0;
  partial_len_ = 0;
  return read_failed(util::IoError(none ? util::IoKind::UnexpectedEof : util::IoKind::InvalidData));
}

namespace {

constexpr std::uint64_t GROUP_CHUNKS = std::uint64_t{1} << CHUNK_GROUP_LOG;

// A leaf that is one whole chunk group inside the tree.
bool is_whole_group(const WalkItem& w) {
  // The root is left out because its hash depends on is_root, which the wide hashing in verify has
  // no argument for.
  return !w.is_parent() && !w.is_root && w.size == CHUNK_GROUP_BYTES && w.start_chunk.value % GROUP_CHUNKS == 0;
}

}  // namespace

// Lists the items worth reading together: parents on the way plus up to max_groups whole groups of
// consecutive chunks. The decoder itself does not move. Empty means that nothing is pending;
// otherwise the first item is always included.
std::vector<VornDecoder::Pending> VornDecoder::pending_run(std::size_t max_groups) const {
  max_groups = std::max<std::size_t>(max_groups, 1);
  std::vector<Pending> run;
  auto first = pending();
  if (!first) return run;
  run.push_back(*first);
  // A short or root leaf is hashed on its own, so there is nothing to gather.
  if (!is_whole_group(*st_->current) && st_->current->kind == WalkItem::Kind::Leaf) return run;
  // Look ahead on a copy of the walk.
  PreOrderWalk ahead = st_->walk;
  std::optional<WalkItem> w = st_->current;
  std::size_t groups = 0;
  // Groups must follow one another without a gap, as verify hashes only consecutive ones side by
  // side.
  std::uint64_t next_chunk = 0;
  std::size_t last_leaf = 0;  // items up to the last whole group taken
  for (;;) {
    if (w->is_parent()) {
      // A pair on the way.
    } else if (is_whole_group(*w) && groups < max_groups && (groups == 0 || w->start_chunk.value == next_chunk)) {
      ++groups;
      next_chunk = w->start_chunk.value + GROUP_CHUNKS;
      last_leaf = run.size() - 1;
    } else {
      break;
    }
    w = ahead.next();
    if (!w || groups == max_groups) break;
    // Appended before it is examined, so the run may end in items that do not belong. For pair,
    // pair, group, group, pair, short leaf the loop stops at the leaf with last_leaf 3, and the
    // final resize keeps the first four.
    run.push_back(w->is_parent() ? Pending{true, w->node, ChunkNum(), 64, w->is_root}
                                 : Pending{false, TreeNode(), w->start_chunk, static_cast<std::size_t>(w->size), w->is_root});
  }
  // End the run with its last whole group; fewer than two gain nothing.
  if (groups < 2) {
    run.resize(1);
    return run;
  }
  run.resize(last_leaf + 1);
  return run;
}

// Takes items in walk order, checks pairs and odd leaves at once, and only notes the expected hash
// of each whole group. The walk moves past those groups unchecked, so nothing in the run counts as
// verified until verify has run.
VornDecoder::StagedRun VornDecoder::stage_run(std::span<util::Bytes> items, std::optional<util::IoError> read_error) {
  if (failed_) util::panic("VornDecoder used after an error");
  StagedRun run;
  run.items.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!st_->current) util::panic("VornDecoder fed after its walk ended");
    const WalkItem w = *st_->current;
    if (items[i].size() != (w.is_parent() ? 64 : w.size)) util::panic("VornDecoder fed an item of the wrong size");
    const Hash32 want = st_->expected.back();
    st_->expected.pop_back();
    if (w.is_parent()) {
      const HashPair pair = HashPair::from_bytes(items[i]);
      if (w.right) st_->expected.push_back(pair.right);
      if (w.left) st_->expected.push_back(pair.left);
      if (combine_parent_hash(pair.left, pair.right, w.is_root) != want) {
        // Position `i` is also the number of items staged before it, which lets verify use it as
        // the limit of what to hand out.
        run.fail_at.emplace(i, fail(VornDecodeError::parent_hash_mismatch(w.node)));
        return run;
      }
      run.items.push_back(ParentItem{w.node, pair});
    } else if (is_whole_group(w)) {
      // Must come before the push below: the current size is the index the leaf is about to get.
      run.deferred.push_back({run.items.size(), want});
      run.items.push_back(LeafItem{w.start_chunk.to_bytes(), items[i]});
    } else {
      if (hash_subtree_data(w.start_chunk, items[i], w.is_root) != want) {
        run.fail_at.emplace(i, fail(VornDecodeError::leaf_hash_mismatch(w.start_chunk)));
        return run;
      }
      run.items.push_back(LeafItem{w.start_chunk.to_bytes(), items[i]});
    }
    advance();
  }
  // Comes after the loop so that the walk stands at the item that could not be read, which is the
  // one read_failed names.
  if (read_error) run.read_error = read_failed(std::move(*read_error));
  return run;
}

// Hashes the deferred groups, moves the items before the first failure to `out` and returns that
// failure, or nothing when all is well.
std::optional<VornDecodeError> VornDecoder::StagedRun::verify(std::vector<VornVerifiedItem>& out) {
  // Groups of consecutive chunks are hashed up to MAX_WIDE_GROUPS side by
  // side; the first mismatch by position wins over a later staging failure.
  std::size_t fail_index = fail_at ? fail_at->first : items.size();
  std::optional<VornDecodeError> mismatch;
  const auto chunk_of = [&](const Deferred& d) { return std::get<LeafItem>(items[d.index]).offset / CHUNK_LEN; };
  // Staging stops at its own failure, so every deferred index starts out below the limit. The test
  // matters once a mismatch has lowered it: later batches need no hashing.
  for (std::size_t b = 0; b < deferred.size() && deferred[b].index < fail_index;) {
    const std::uint64_t start = chunk_of(deferred[b]);
    std::size_t n = 1;
    while (b + n < deferred.size() && n < MAX_WIDE_GROUPS && chunk_of(deferred[b + n]) == start + n * GROUP_CHUNKS) ++n;
    const std::uint8_t* data[MAX_WIDE_GROUPS];
    for (std::size_t k = 0; k < n; ++k) data[k] = std::get<LeafItem>(items[deferred[b + k].index]).data.data();
    Hash32 got[MAX_WIDE_GROUPS];
    hash_groups_at(start, std::span<const std::uint8_t* const>(data, n), CHUNK_GROUP_LOG, std::span<Hash32>(got, n));
    for (std::size_t k = 0; k < n; ++k) {
      if (got[k] == deferred[b + k].expected) continue;
      if (deferred[b + k].index < fail_index) {
        fail_index = deferred[b + k].index;
        mismatch = VornDecodeError::leaf_hash_mismatch(ChunkNum(chunk_of(deferred[b + k])));
      }
      // Indexes rise within a batch, so the first mismatch is the earliest.
      break;
    }
    b += n;
  }
  // With a mismatch at index 3 of 6, items 0 to 2 are handed out and the rest are dropped.
  for (std::size_t i = 0; i < fail_index; ++i) out.push_back(std::move(items[i]));
  items.clear();
  // A mismatch lies before any staging failure, and a read error lies after all staged items, so
  // this order returns the earliest.
  if (mismatch) return mismatch;
  if (fail_at) return std::move(fail_at->second);
  return std::move(read_error);
}

std::optional<VornDecodeError> VornDecoder::feed_run(std::span<util::Bytes> items,
                                                     std::optional<util::IoError> read_error,
                                                     std::vector<VornVerifiedItem>& out) {
  auto run = stage_run(items, std::move(read_error));
  auto err = run.verify(out);
  // verify works on the run alone, so a mismatch in a deferred group has to be recorded in the
  // decoder here.
  if (err) failed_ = true;
  return err;
}

// Hands out queued items first, then the error that followed them, and only then reads more.
// Returns nothing at the end of the walk; a call after the error was handed out panics.
std::optional<DecodeResult> VornDecoder::next(ByteSource& src) {
  if (queue_pos_ < queue_.size()) {
    DecodeResult r = std::move(queue_[queue_pos_++]);
    if (queue_pos_ == queue_.size()) {
      queue_.clear();
      queue_pos_ = 0;
    }
    return r;
  }
  if (queued_error_) {
    DecodeResult r = util::unexpected(std::move(*queued_error_));
    queued_error_.reset();
    return r;
  }
  const auto run = pending_run();
  if (run.empty()) {
    if (failed_) util::panic("VornDecoder used after an error");
    return std::nullopt;
  }
  if (run.size() == 1) {
    auto bytes = src.read_exact(run[0].bytes);
    if (!bytes) return DecodeResult(util::unexpected(read_failed(std::move(bytes.error()))));
    return feed_item(std::move(*bytes));
  }
  std::vector<util::Bytes> bufs;
  bufs.reserve(run.size());
  std::optional<util::IoError> read_error;
  for (const Pending& p : run) {
    auto bytes = src.read_exact(p.bytes);
    if (!bytes) {
      read_error = std::move(bytes.error());
      // What was read before the failure is still checked and delivered; the error waits behind
      // it.
      break;
    }
    bufs.push_back(std::move(*bytes));
  }
  queued_error_ = feed_run(bufs, std::move(read_error), queue_);
  // Recurses once only: feed_run has left at least one item in the queue or an error, and either
  // is returned at once.
  return next(src);
}

std::optional<std::uint64_t> VornStreamDecoder::size() const {
  if (!dec_) return std::nullopt;
  return dec_->tree().size;
}

// The size is little-endian: bytes 2C 01 followed by six zeros give 44 + 256 = 300. It is reported
// before any hash has been checked.
StreamResult VornStreamDecoder::take_size(util::ByteView eight) {
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= std::uint64_t{eight[i]} << (8 * i);
  dec_.emplace(root_, ranges_, VornTree(size, CHUNK_GROUP_LOG));
  return SizeItem{size};
}

namespace {
// Moves a decoder's parent or leaf into the wider variant that can also hold a size; an error
// passes through unchanged.
StreamResult widen(DecodeResult r) {
  if (!r) return util::unexpected(std::move(r.error()));
  return std::visit([](auto&& v) -> VornStreamItem { return std::move(v); }, std::move(*r));
}
}  // namespace

VornStreamDecoder::FeedResult VornStreamDecoder::feed(util::ByteView bytes) {
  FeedResult res;
  if (dec_) {
    auto f = dec_->feed(bytes);
    res.consumed = f.consumed;
    if (f.item) res.item = widen(std::move(*f.item));
    return res;
  }
  // Takes no more than is missing from the eight size bytes. After 5 bytes, a piece of 10 gives up
  // 3 and leaves 7 for the next call, which goes to the new decoder.
  const std::size_t take = std::min(bytes.size(), 8 - size_got_);
  std::copy_n(bytes.begin(), take, size_buf_ + size_got_);
  size_got_ += take;
  res.consumed = take;
  if (size_got_ == 8) res.item = take_size(size_buf_);
  return res;
}

// Ending before the size is complete is always an error: UnexpectedEof with no bytes at all,
// InvalidData after some.
std::optional<VornDecodeError> VornStreamDecoder::end_of_input() {
  if (dec_) return dec_->end_of_input();
  return VornDecodeError::io(util::IoError(size_got_ == 0 ? util::IoKind::UnexpectedEof : util::IoKind::InvalidData));
}

std::optional<StreamResult> VornStreamDecoder::next(ByteSource& src) {
  if (dec_) {
    auto r = dec_->next(src);
    if (!r) return std::nullopt;
    return widen(std::move(*r));
  }
  auto head = src.read_exact(8);
  if (!head) return StreamResult(util::unexpected(VornDecodeError::io(std::move(head.error()))));
  size_got_ = 8;
  return take_size(*head);
}

// All or nothing: the first error discards the items already decoded.
util::Result<DecodedBuffer, VornDecodeError> decode_ranges_from_buffer(const Hash32& root,
                                                                       const ChunkRangeSet& ranges,
                                                                       const util::Bytes& buffer) {
  DecodedBuffer out;
  BytesSource src(buffer);
  VornStreamDecoder dec(root, ranges);
  while (auto item = dec.next(src)) {
    if (!*item) return util::unexpected(std::move(item->error()));
    if (const auto* s = std::get_if<SizeItem>(&**item)) {
      out.size = s->size;
      continue;
    }
    if (auto* p = std::get_if<ParentItem>(&**item))
      out.items.push_back(*p);
    else
      out.items.push_back(std::move(std::get<LeafItem>(**item)));
  }
  // Bytes left after the last item are not an error; this tells the caller where the encoding
  // ended.
  out.consumed = src.consumed();
  return out;
}

}  // namespace vorn_tree
