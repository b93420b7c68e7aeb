/*
 * Keeps one blob's state, from missing through partial to complete, in a cell shared by its
 * readers and writers. A batch takes the state out under the exclusive lock, writes leaves and
 * pairs, merges its bitfield and puts back the partial or complete state that results. Readers
 * lock for each read and look at the state anew, so they can carry on while a partial blob becomes
 * complete. Finished parts within the inline limits are held in memory and larger ones in files.
 * Changes meant for the database are returned by the state functions and sent after unlocking.
 */
#include "ruvo-blobs/store/fs/vorn_file.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "util/diag.hpp"
#include "vorn-tree/outboard.hpp"
#include "vorn-tree/tree.hpp"

namespace ruvo_blobs::store::fs {

using util::unexpected;
namespace diag = util::diag;
namespace os = util::os;

// Both ends go through the same conversion, so the ranges of adjacent spans meet without gap or
// overlap: 16384 bytes at offset 16384 give chunks 16 to 32. The sum of offset and length must fit
// in 64 bits.
ChunkRangeSet chunk_range_for_bytes(std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t start = vorn_tree::bytes_to_chunks(offset);
  const std::uint64_t end = vorn_tree::bytes_to_chunks(offset + length);
  return ChunkRangeSet::range(start, end);
}

// ---------------------------------------------------------------- sparse memory

void SparseMemFile::write_at(std::uint64_t offset, util::ByteView bytes) {
  // An empty write would otherwise leave a segment of length zero in the map.
  if (bytes.empty()) return;
  const std::uint64_t end = offset + bytes.size();
  // Every segment that overlaps or touches [offset, end) joins the new one.
  auto first = segs_.upper_bound(offset);
  // upper_bound gives the first segment that starts after `offset`, so the one before it may still
  // reach the new bytes. A segment of 10 bytes at 0 joins a write at 10, since 0 + 10 >= 10.
  if (first != segs_.begin()) {
    auto prev = std::prev(first);
    if (prev->first + prev->second.size() >= offset) first = prev;
  }
  auto last = first;
  std::uint64_t start = offset;
  std::uint64_t stop = end;
  while (last != segs_.end() && last->first <= end) {
    start = std::min(start, last->first);
    stop = std::max<std::uint64_t>(stop, last->first + last->second.size());
    ++last;
  }
  // Each joined segment overlaps or touches the new bytes, so old and new together cover the
  // merged buffer without a hole.
  std::vector<std::uint8_t> merged(static_cast<std::size_t>(stop - start));
  for (auto it = first; it != last; ++it) {
    std::copy(it->second.begin(), it->second.end(), merged.begin() + static_cast<std::ptrdiff_t>(it->first - start));
  }
  // The new bytes are copied last, so they win where they overlap older ones.
  std::copy(bytes.begin(), bytes.end(), merged.begin() + static_cast<std::ptrdiff_t>(offset - start));
  segs_.erase(first, last);
  segs_.emplace(start, std::move(merged));
}

vorn_tree::ByteRangeSet SparseMemFile::written() const {
  vorn_tree::ByteRangeSet s;
  for (const auto& [o, b] : segs_) s |= vorn_tree::ByteRangeSet::range(o, o + b.size());
  return s;
}

// Holes and anything past the last segment come out as zero, because the buffer starts zeroed. A
// caller that needs real data must know that the prefix was written.
std::vector<std::uint8_t> SparseMemFile::read_prefix(std::uint64_t len) const {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  for (const auto& [o, b] : segs_) {
    if (o >= len) break;
    // A segment that crosses the end is cut: with `len` 100, 20 bytes at offset 90 give 10.
    const std::uint64_t n = std::min<std::uint64_t>(b.size(), len - o);
    std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n), out.begin() + static_cast<std::ptrdiff_t>(o));
  }
  return out;
}

std::uint64_t SparseMemFile::held_bytes() const {
  std::uint64_t n = 0;
  for (const auto& [o, b] : segs_) n += b.size();
  return n;
}

// ---------------------------------------------------------------- writes

namespace {

// Where a pair lies depends on the size the tree is built for, so a batch must use its own
// declared size for all its parents. Nodes that have no stored pair give nullopt.
std::optional<std::uint64_t> pair_offset(std::uint64_t size, vorn_tree::TreeNode node) {
  auto idx = vorn_tree::outboard_pair_offset(vorn_tree::VornTree(size, vorn_tree::CHUNK_GROUP_LOG), node);
  if (!idx) return std::nullopt;
  if (*idx > UINT64_MAX / 64) util::panic("u64 overflow multiplying to hash pair offset");
  return *idx * 64;
}

// Nothing is truncated, so bytes already in an existing file stay until they are overwritten.
os::OpenOptions rw_create() {
  auto o = os::OpenOptions::read_write();
  o.create = true;
  return o;
}

// Each segment goes to its own offset, and the gaps between segments are left unwritten.
util::IoResult<void> write_segments(const SparseMemFile& mem, os::FdRef file) {
  for (const auto& [o, b] : mem.segments()) {
    if (auto w = os::write_all_at(file, b, o); !w) return w;
  }
  return {};
}

// Reads exactly `len` bytes from the start of `file` in reads of at most
// 4096 bytes; a file that ends first is an error, not a short blob.
util::IoResult<util::Bytes> read_prefix_of_file(os::FdRef file, std::uint64_t len) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  std::uint64_t pos = 0;
  while (pos < len) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(4096, len - pos));
    auto got = os::read_at(file, std::span<std::uint8_t>(out.data() + pos, n), pos);
    if (!got) return unexpected(std::move(got.error()));
    if (*got == 0) return unexpected(util::IoError(util::IoKind::UnexpectedEof, "failed to fill whole buffer"));
    // A read may return fewer bytes than asked for, so the position moves by what arrived.
    pos += *got;
  }
  return util::Bytes(std::move(out));
}

// Looks at all leaves, so their order does not matter; a batch of parents alone gives nullopt.
std::optional<std::uint64_t> largest_leaf_end(std::span<const VornContentItem> items) {
  std::optional<std::uint64_t> end;
  for (const auto& item : items) {
    const auto* leaf = std::get_if<vorn_tree::LeafItem>(&item);
    if (!leaf) continue;
    if (leaf->offset > UINT64_MAX - leaf->data.size()) util::panic("u64 overflow for leaf end");
    const std::uint64_t e = leaf->offset + leaf->data.size();
    end = std::max(end.value_or(0), e);
  }
  return end;
}

std::uint64_t outboard_bytes(std::uint64_t size) {
  return vorn_tree::VornTree(size, vorn_tree::CHUNK_GROUP_LOG).outboard_size();
}
// Rounds up: 0 bytes are no group, 16384 are one and 16385 are two.
std::uint64_t group_count(std::uint64_t size) { return (size + vorn_tree::CHUNK_GROUP_BYTES - 1) / vorn_tree::CHUNK_GROUP_BYTES; }

}  // namespace

util::IoResult<void> PartialMemoryState::write_batch(std::uint64_t size, std::span<const VornContentItem> items) {
  for (const auto& item : items) {
    if (const auto* leaf = std::get_if<vorn_tree::LeafItem>(&item)) {
      // Keeps the claim of the leaf furthest into the blob, since the last slot of the sizes file
      // is the one that counts. With >=, a leaf at offset 0 replaces the initial entry, and a
      // repeated offset takes the newer size.
      if (leaf->offset >= size_info.offset) size_info = SizeInfo{leaf->offset, size};
      data.write_at(leaf->offset, leaf->data.view());
    } else {
      const auto& parent = std::get<vorn_tree::ParentItem>(item);
      auto off = pair_offset(size, parent.node);
      if (!off) continue;
      const auto bytes = parent.pair.to_bytes();
      outboard.write_at(*off, bytes);
    }
  }
  return {};
}

util::IoResult<PartialFileStorage> PartialMemoryState::persist(const StorageContext& ctx) {
  // The hook is told of all four parts before the first file is opened, so it is in force by the
  // time they exist.
  if (ctx.protect) ctx.protect(ctx.hash, {FilePart::Outboard, FilePart::Data, FilePart::Sizes, FilePart::Bitfield});
  const auto& paths = ctx.options->path;
  auto d = os::open(paths.data_path(ctx.hash), rw_create());
  if (!d) return unexpected(std::move(d.error()));
  auto o = os::open(paths.outboard_path(ctx.hash), rw_create());
  if (!o) return unexpected(std::move(o.error()));
  auto s = os::open(paths.sizes_path(ctx.hash), rw_create());
  if (!s) return unexpected(std::move(s.error()));
  if (auto w = write_segments(data, *d); !w) return unexpected(std::move(w.error()));
  if (auto w = write_segments(outboard, *o); !w) return unexpected(std::move(w.error()));
  // Memory holds a single size claim, so one slot is written; in a new file the slots before it
  // read as zero.
  if (auto w = write_u64_at_chunk_offset(size_info, *s); !w) return unexpected(std::move(w.error()));
  if (ctx.options->sync_files) {
    for (const os::Fd* f : {&*d, &*o, &*s}) {
      if (auto r = os::sync_all(*f); !r) return unexpected(std::move(r.error()));
    }
  }
  // The bitfield is moved out, so this state must not be used afterwards. The bitfield file is not
  // written here.
  return PartialFileStorage{std::move(bitfield), std::move(*d), std::move(*o), std::move(*s)};
}

namespace {

// A blob that arrives in long runs gets its data file's blocks allocated a
// step ahead of the writes: ext4 then skips its delayed allocation per 4 KiB
// block, a third of what the kernel spends on each written byte.  Never past
// the size the blob claims, and one step at most past what was written, so
// a peer that lies about the size or stops costs at most one step of disk.
constexpr std::uint64_t RESERVE_MIN_RUN = 256 << 10;
constexpr std::uint64_t RESERVE_STEP = 8 << 20;

void reserve_ahead(PartialFileStorage& storage, std::uint64_t size, std::uint64_t start, std::uint64_t end) {
  // Short runs are not worth a call, and a run inside the reserved part needs none. With 1 MiB
  // written at the start of a 100 MiB blob, blocks up to 9 MiB are reserved, and later runs ending
  // by 9 MiB return here.
  if (end - start < RESERVE_MIN_RUN || end <= storage.data_reserved || end > size) return;
  const std::uint64_t from = std::max(start, storage.data_reserved);
  // `end` is at most `size` here, so the result lies between the two. The outer max holds it at
  // `end` even if adding the step wraps.
  const std::uint64_t to = std::max(end, std::min(size, end + RESERVE_STEP));
  (void)os::reserve_blocks(storage.data, from, to - from);
  // The mark moves even when the reservation failed: it is only a speed-up, and the same range is
  // not asked for again.
  storage.data_reserved = to;
}

}  // namespace

util::IoResult<void> write_batch_to_files(PartialFileStorage& storage, std::uint64_t size,
                                          std::span<const VornContentItem> items) {
  // Leaves that follow one another go out in one vectored write, their size
  // slots (next to each other too) in one more: a run of leaves costs two
  // calls, not two per leaf.  Pairs whose places follow one another (the
  // walk's pre-order is the outboard's) go out in one write too.
  std::vector<std::uint8_t> pairs;
  std::uint64_t pairs_start = 0;
  // Writes the collected pairs and starts over. Pairs at 0, 64 and 128 go out as one write of 192
  // bytes, and a following pair at 640 has to begin a new one.
  auto flush_pairs = [&]() -> util::IoResult<void> {
    if (pairs.empty()) return {};
    auto w = os::write_all_at(storage.outboard, pairs, pairs_start);
    pairs.clear();
    return w;
  };
  std::vector<util::ByteView> run;
  std::uint64_t run_start = 0, run_end = 0;
  std::uint64_t first_slot = 0, last_slot = 0;  // the run's size slots
  auto flush = [&]() -> util::IoResult<void> {
    if (run.empty()) return {};
    reserve_ahead(storage, size, run_start, run_end);
    // The data goes before its size slots, so a failed data write leaves no new size claim for
    // this run.
    if (auto w = os::write_all_vectored_at(storage.data, run, run_start); !w) return w;
    run.clear();
    // Covers the first slot to the last inclusive: a run over groups 2 to 5 has slots at 16 to 40,
    // so 40 - 16 + 8 is 32 bytes, each slot holding the same size.
    std::vector<std::uint8_t> slots(static_cast<std::size_t>(last_slot - first_slot + 8));
    for (std::size_t at = 0; at < slots.size(); at += 8) {
      for (std::size_t i = 0; i < 8; ++i) slots[at + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    return os::write_all_at(storage.sizes, slots, first_slot);
  };
  for (const auto& item : items) {
    if (const auto* leaf = std::get_if<vorn_tree::LeafItem>(&item)) {
      diag::trace_with(VORN_FILE_TARGET, [&] {
        return fmt::format("write_batch f={} o={} l={}", storage.data.get(), leaf->offset, leaf->data.size());
      });
      const std::uint64_t slot = sizes_slot_offset(leaf->offset);
      // A leaf joins the run when its bytes and its slot both follow on.
      if (!run.empty() && (leaf->offset != run_end || slot > last_slot + 8)) {
        // The slot test matters for leaves longer than a group. After a leaf of 32768 bytes at 0,
        // the next has its slot at 16, and joining them would also fill slot 8, where no leaf
        // begins.
        if (auto w = flush(); !w) return w;
      }
      if (run.empty()) {
        run_start = leaf->offset;
        first_slot = slot;
      }
      // The run keeps views and not copies; the items outlive it because both flushes happen
      // within this call.
      run.push_back(leaf->data.view());
      run_end = leaf->offset + leaf->data.size();
      last_slot = slot;
    } else {
      const auto& parent = std::get<vorn_tree::ParentItem>(item);
      auto off = pair_offset(size, parent.node);
      if (!off) continue;
      if (!pairs.empty() && pairs_start + pairs.size() != *off) {
        if (auto w = flush_pairs(); !w) return w;
      }
      if (pairs.empty()) pairs_start = *off;
      const auto bytes = parent.pair.to_bytes();
      pairs.insert(pairs.end(), bytes.begin(), bytes.end());
    }
  }
  // Whatever was collected last has met no gap to force it out, so pairs and leaves each need a
  // final flush.
  if (auto w = flush_pairs(); !w) return w;
  return flush();
}

// ---------------------------------------------------------------- completion

namespace {

EntryState complete_entry(const CompleteStorage& c) {
  meta::DataLocation d = c.data.is_mem() ? meta::DataLocation(meta::DataInline{c.data.mem()})
                                         : meta::DataLocation(meta::DataOwned{c.data.size()});
  meta::OutboardLocation o;
  if (!c.outboard.is_mem()) {
    o = meta::OutboardOwned{};
  } else if (c.outboard.mem().empty()) {
    // An empty outboard in memory means a blob of at most one chunk group, which the root hash
    // checks by itself. The entry then records that none is needed, instead of an inline value of
    // no bytes.
    o = meta::OutboardNotNeeded{};
  } else {
    o = meta::OutboardInline{c.outboard.mem()};
  }
  return EntryState::complete(std::move(d), std::move(o));
}

// Completion of a blob still in memory: parts that stay inline are copied
// out, a part too large for the database goes to its file.
util::IoResult<std::pair<CompleteStorage, EntryState>> complete_in_memory(PartialMemoryState& m, std::uint64_t size,
                                                                          const StorageContext& ctx) {
  const auto& opt = *ctx.options;
  const auto& paths = opt.path;
  auto to_file = [&](const SparseMemFile& mem, const std::filesystem::path& p) -> util::IoResult<os::Fd> {
    auto f = os::open(p, rw_create());
    if (!f) return unexpected(std::move(f.error()));
    if (auto w = write_segments(mem, *f); !w) return unexpected(std::move(w.error()));
    if (opt.sync_files) {
      if (auto s = os::sync_all(*f); !s) return unexpected(std::move(s.error()));
    }
    return std::move(*f);
  };
  MemoryOrFile data;
  // Data and outboard are placed independently. With both limits at 16384, a blob of 1 MiB has its
  // data in a file, while its 63 pairs, 4032 bytes, stay in memory.
  if (size <= opt.inline_limits.max_data_inline) {
    data.v = util::Bytes(m.data.read_prefix(size));
  } else {
    // Only a part that is about to get a file is announced.
    if (ctx.protect) ctx.protect(ctx.hash, {FilePart::Data});
    auto f = to_file(m.data, paths.data_path(ctx.hash));
    if (!f) return unexpected(std::move(f.error()));
    data.v = FileAndSize{std::move(*f), size};
  }
  MemoryOrFile outboard;
  const std::uint64_t ob = outboard_bytes(size);
  if (ob <= opt.inline_limits.max_outboard_inline) {
    // A blob of fewer than two groups has no pairs to copy.
    outboard.v = group_count(size) >= 2 ? util::Bytes(m.outboard.read_prefix(ob)) : util::Bytes();
  } else {
    if (ctx.protect) ctx.protect(ctx.hash, {FilePart::Outboard});
    auto f = to_file(m.outboard, paths.outboard_path(ctx.hash));
    if (!f) return unexpected(std::move(f.error()));
    outboard.v = FileAndSize{std::move(*f), ob};
  }
  CompleteStorage c{std::move(data), std::move(outboard)};
  EntryState e = complete_entry(c);
  return std::make_pair(std::move(c), std::move(e));
}

}  // namespace

// Takes the storage by value, so its descriptors are either handed on or closed, also when an
// error returns early. Small parts are read back from their files into memory, and large ones keep
// the descriptor they were written through.
util::IoResult<std::pair<CompleteStorage, EntryState>> into_complete(PartialFileStorage storage, std::uint64_t size,
                                                                     const StorageContext& ctx) {
  const auto& opt = *ctx.options;
  MemoryOrFile data;
  if (size <= opt.inline_limits.max_data_inline) {
    auto bytes = read_prefix_of_file(storage.data, size);
    if (!bytes) return unexpected(std::move(bytes.error()));
    data.v = std::move(*bytes);
    // Closes the descriptor; the file itself is not removed here.
    storage.data.reset();
  } else {
    if (opt.sync_files) {
      // From here on the entry will claim complete data, so the file is flushed before that state
      // is built.
      if (auto s = os::sync_all(storage.data); !s) return unexpected(std::move(s.error()));
    }
    data.v = FileAndSize{std::move(storage.data), size};
  }
  MemoryOrFile outboard;
  const std::uint64_t ob = outboard_bytes(size);
  if (ob <= opt.inline_limits.max_outboard_inline) {
    if (group_count(size) >= 2) {
      diag::trace_with(VORN_FILE_TARGET,
                       [&] { return fmt::format("read outboard from file: {}", storage.outboard.get()); });
      auto bytes = read_prefix_of_file(storage.outboard, ob);
      if (!bytes) return unexpected(std::move(bytes.error()));
      outboard.v = std::move(*bytes);
    } else {
      outboard.v = util::Bytes();
    }
    storage.outboard.reset();
  } else {
    if (opt.sync_files) {
      if (auto s = os::sync_all(storage.outboard); !s) return unexpected(std::move(s.error()));
    }
    outboard.v = FileAndSize{std::move(storage.outboard), ob};
  }
  // The sizes file served to recover the size of a partial blob; the complete state carries the
  // size itself.
  storage.sizes.reset();
  CompleteStorage c{std::move(data), std::move(outboard)};
  EntryState e = complete_entry(c);
  return std::make_pair(std::move(c), std::move(e));
}

// ---------------------------------------------------------------- states

std::string_view VornFileState::name() const {
  // The order must match the alternatives of the variant. The switches over index() in this code
  // rely on the same numbers, from 0 for initial to 6 for poisoned.
  static constexpr std::string_view names[] = {"Initial", "Loading",  "NonExisting", "PartialMem",
                                               "Partial", "Complete", "Poisoned"};
  return names[v.index()];
}

// Returns a copy, or panics for states that have no bitfield to give. A blob known to be missing
// has an empty one, and a complete blob's is derived from its size.
Bitfield VornFileState::bitfield() const {
  switch (v.index()) {
    case 0: util::panic("initial storage should not be used");
    case 1: util::panic("loading storage should not be used");
    case 2: return empty_bitfield();
    case 3: return std::get<PartialMemoryState>(v).bitfield;
    case 4: return std::get<PartialFileStorage>(v).bitfield;
    case 5: return complete_bitfield(std::get<CompleteStorage>(v).size());
    default: util::panic("poisoned storage should not be used");
  }
}

namespace {

util::IoError poisoned_error() { return util::IoError(util::IoKind::Other, "poisoned storage"); }

util::IoResult<BatchOutcome> complete_or_partial(PartialFileStorage fs, const StorageContext& ctx) {
  if (is_complete(fs.bitfield)) {
    // A complete bitfield includes the last chunk, so the validated size is present.
    const std::uint64_t size = *validated_size(fs.bitfield);
    // Blocks reserved past the end for a larger size claimed before are
    // given back (a truncate to the length frees them).
    if (fs.data_reserved > size) (void)os::set_len(fs.data, size);
    auto c = into_complete(std::move(fs), size, ctx);
    if (!c) return unexpected(std::move(c.error()));
    return BatchOutcome{VornFileState{std::move(c->first)}, std::move(c->second)};
  }
  // The partial entry is returned even while the size is unproven, in which case it carries no
  // size.
  auto change = EntryState::partial(validated_size(fs.bitfield));
  return BatchOutcome{VornFileState{std::move(fs)}, std::move(change)};
}

util::IoResult<BatchOutcome> write_new(PartialMemoryState m, std::span<const VornContentItem> items,
                                       const Bitfield& batch, const StorageContext& ctx) {
  const auto end = largest_leaf_end(items);
  // A leaf that ends past the inline limit shows that the data cannot stay inline, so the batch
  // goes straight to files and is not buffered first. With a limit of 16384, a leaf of 16384 bytes
  // at offset 16384 ends at 32768 and takes this way.
  if (end && *end > ctx.options->inline_limits.max_data_inline) {
    auto fs = m.persist(ctx);
    if (!fs) return unexpected(std::move(fs.error()));
    if (auto w = write_batch_to_files(*fs, batch.size, items); !w) return unexpected(std::move(w.error()));
    bitfield_update(fs->bitfield, batch);
    return complete_or_partial(std::move(*fs), ctx);
  }
  if (auto w = m.write_batch(batch.size, items); !w) return unexpected(std::move(w.error()));
  bitfield_update(m.bitfield, batch);
  // A small blob that arrives whole in one batch can be finished without creating any file.
  if (is_complete(m.bitfield)) {
    auto c = complete_in_memory(m, *validated_size(m.bitfield), ctx);
    if (!c) return unexpected(std::move(c.error()));
    return BatchOutcome{VornFileState{std::move(c->first)}, std::move(c->second)};
  }
  // An incomplete blob moves to files at once, so the memory form does not outlast the batch, and
  // readers under the lock meet partial data in files.
  auto fs = m.persist(ctx);
  if (!fs) return unexpected(std::move(fs.error()));
  auto change = EntryState::partial(validated_size(fs->bitfield));
  return BatchOutcome{VornFileState{std::move(*fs)}, std::move(change)};
}

}  // namespace

// Owns the state while it works: on an error the state is dropped with its descriptors, and the
// caller decides what takes its place.
util::IoResult<BatchOutcome> write_batch_state(VornFileState state, std::span<const VornContentItem> items,
                                               const Bitfield& batch, const StorageContext& ctx) {
  switch (state.v.index()) {
    case 0:
    case 1:
    // Initial, loading and complete states come back as they were, with the items ignored and no
    // change to report.
    case 5: return BatchOutcome{std::move(state), std::nullopt};
    case 6: return unexpected(poisoned_error());
    case 2: return write_new(PartialMemoryState{}, items, batch, ctx);
    case 3: return write_new(std::move(std::get<PartialMemoryState>(state.v)), items, batch, ctx);
    default: break;
  }
  auto& fs = std::get<PartialFileStorage>(state.v);
  if (auto w = write_batch_to_files(fs, batch.size, items); !w) return unexpected(std::move(w.error()));
  const BitfieldUpdate u = bitfield_update(fs.bitfield, batch);
  if (is_complete(fs.bitfield)) return complete_or_partial(std::move(fs), ctx);
  // The entry of a partial blob records its validated size and not its ranges, so it has to change
  // only when the size becomes proven. Further chunks show up in the bitfield alone.
  if (u.kind == BitfieldUpdate::Kind::StateChanged && !u.old_state.validated_size && u.state.validated_size) {
    return BatchOutcome{std::move(state), EntryState::partial(u.state.validated_size)};
  }
  return BatchOutcome{std::move(state), std::nullopt};
}

// ---------------------------------------------------------------- loading

util::IoResult<os::Fd> open_external_data(std::span<const std::filesystem::path> paths) {
  if (paths.empty()) return unexpected(util::IoError(util::IoKind::Other, "no external data path"));
  std::optional<util::IoError> kept;
  // The user's file at the path they named: the import followed a link
  // there, so the store does too.
  auto follow = os::OpenOptions::read_only();
  follow.follow_symlinks = true;
  for (const auto& p : paths) {
    auto f = os::open(p, follow);
    if (f) return std::move(*f);
    diag::debug(VORN_FILE_TARGET, fmt::format("failed to open external data file {}: {}", p.string(),
                                              f.error().display()));
    // Keeps the most telling error: the first that is not NotFound, or else the last NotFound. A
    // missing path, a refused one and another missing one report the refusal.
    if (!kept || kept->kind() == util::IoKind::NotFound) kept = std::move(f.error());
  }
  // The list is not empty, so a loop that opened nothing has kept an error.
  return unexpected(std::move(*kept));
}

// Turns a database entry into a state with its files open. A second value is returned only when a
// partial blob proves complete, so that the caller can bring the entry up to date.
util::IoResult<LoadedState> state_from_entry(const std::optional<EntryState>& entry, const StorageContext& ctx) {
  if (!entry) return LoadedState{VornFileState{StateNonExisting{}}, std::nullopt};
  const auto& paths = ctx.options->path;
  if (const auto* c = entry->as_complete()) {
    MemoryOrFile data;
    if (const auto* in = std::get_if<meta::DataInline>(&c->data_location)) {
      data.v = in->data;
    } else if (const auto* own = std::get_if<meta::DataOwned>(&c->data_location)) {
      auto f = os::open(paths.data_path(ctx.hash), os::OpenOptions::read_only());
      if (!f) return unexpected(std::move(f.error()));
      // The size comes from the entry and not from the length of the file.
      data.v = FileAndSize{std::move(*f), own->size};
    } else {
      const auto& ext = std::get<meta::DataExternal>(c->data_location);
      auto f = open_external_data(ext.paths);
      if (!f) return unexpected(std::move(f.error()));
      data.v = FileAndSize{std::move(*f), ext.size};
    }
    MemoryOrFile outboard;
    if (const auto* in = std::get_if<meta::OutboardInline>(&c->outboard_location)) {
      outboard.v = in->data;
    } else if (std::holds_alternative<meta::OutboardOwned>(c->outboard_location)) {
      auto f = os::open(paths.outboard_path(ctx.hash), os::OpenOptions::read_only());
      if (!f) return unexpected(std::move(f.error()));
      // The entry holds no outboard length; it follows from the data size, so the data has to be
      // settled first.
      const std::uint64_t ob = outboard_bytes(data.size());
      outboard.v = FileAndSize{std::move(*f), ob};
    } else {
      outboard.v = util::Bytes();
    }
    return LoadedState{VornFileState{CompleteStorage{std::move(data), std::move(outboard)}}, std::nullopt};
  }
  auto fs = PartialFileStorage::load(ctx.hash, *ctx.options);
  if (!fs) return unexpected(std::move(fs.error()));
  // The bitfield may be complete although the entry still says partial, for instance after a
  // rebuild from the files. The blob is then finished here.
  if (!is_complete(fs->bitfield)) return LoadedState{VornFileState{std::move(*fs)}, std::nullopt};
  const std::uint64_t size = fs->bitfield.size;
  auto c = into_complete(std::move(*fs), size, ctx);
  if (!c) return unexpected(std::move(c.error()));
  diag::debug(VORN_FILE_TARGET, "File was reconstructed as complete");
  return LoadedState{VornFileState{std::move(c->first)}, std::move(c->second)};
}

// ---------------------------------------------------------------- the cell

struct VornFileEntry::Cell {
  // Guards `state`: shared for reading, exclusive for replacing it. `version` is atomic, so it can
  // be read without the lock.
  mutable std::shared_mutex mu;
  VornFileState state;
  std::atomic<std::uint64_t> version{0};
  util::rt::Notify notify;
};

// The cell is behind a shared pointer, so copies of an entry, such as those held by its readers,
// see the same state.
VornFileEntry::VornFileEntry() : cell_(std::make_shared<Cell>()) {}

std::uint64_t VornFileEntry::version() const { return cell_->version.load(std::memory_order_acquire); }
util::rt::Notified VornFileEntry::changed() const { return cell_->notify.notified(); }
// Called with the exclusive lock held, so the new version and the new state appear together to
// whoever locks next.
void VornFileEntry::bump_locked() { cell_->version.fetch_add(1, std::memory_order_acq_rel); }

std::string_view VornFileEntry::state_name() const {
  std::shared_lock lock(cell_->mu);
  return cell_->state.name();
}

namespace {
// Gives the error for states that have nothing to read, and nullopt for the partial and complete
// ones. A missing blob is the one case reported as NotFound.
std::optional<util::IoError> not_loaded_error(const VornFileState& s) {
  switch (s.v.index()) {
    case 0: return util::IoError(util::IoKind::Other, "initial");
    case 1: return util::IoError(util::IoKind::Other, "loading");
    case 2: return util::IoError(util::IoKind::NotFound);
    case 6: return poisoned_error();
    default: return std::nullopt;
  }
}
}  // namespace

util::IoResult<std::uint64_t> VornFileEntry::current_size() const {
  std::shared_lock lock(cell_->mu);
  const auto& s = cell_->state;
  if (auto e = not_loaded_error(s)) return unexpected(std::move(*e));
  if (const auto* m = std::get_if<PartialMemoryState>(&s.v)) return m->bitfield.size;
  // For a blob in files the size is read from the sizes file under the lock, and a failed read is
  // returned as an error, not as 0.
  if (const auto* p = std::get_if<PartialFileStorage>(&s.v)) return p->current_size();
  return std::get<CompleteStorage>(s.v).size();
}

// Pairs read at once from a complete blob's outboard file: the walk takes
// them in the file's order, so one read serves many parents.
constexpr std::size_t OUTBOARD_WINDOW = 64 << 10;

// Reads pairs from wherever the entry's state keeps its outboard at the
// moment of each read.  A complete blob's outboard file no longer changes:
// its pairs are read a window at a time.
class EntryOutboard final : public vorn_tree::Outboard {
 public:
  EntryOutboard(VornFileEntry entry, vorn_tree::Hash32 root, vorn_tree::VornTree tree)
      : entry_(std::move(entry)), root_(root), tree_(tree) {}
  vorn_tree::VornTree tree() const override { return tree_; }
  vorn_tree::Hash32 root() const override { return root_; }
  util::IoResult<std::optional<vorn_tree::HashPair>> load(vorn_tree::TreeNode node) const override {
    const auto idx = vorn_tree::outboard_pair_offset(tree_, node);
    if (!idx) return std::optional<vorn_tree::HashPair>();
    const std::uint64_t off = *idx * 64;
    // Locked anew for each pair, so the blob may go from partial to complete between two loads and
    // the walk continues from the new place.
    std::shared_lock lock(entry_.cell_->mu);
    const auto& st = entry_.cell_->state;
    std::array<std::uint8_t, 64> buf{};
    int fd = -1;
    // The outboard of a partial blob is still being written, so its pairs are read one at a time
    // and not kept in the window.
    if (const auto* p = std::get_if<PartialFileStorage>(&st.v)) {
      fd = p->outboard.get();
    } else if (const auto* c = std::get_if<CompleteStorage>(&st.v)) {
      if (c->outboard.is_mem()) {
        const auto& m = c->outboard.mem();
        if (off + 64 > m.size()) return unexpected(vorn_tree::fill_buffer_eof());
        std::copy_n(m.data() + off, 64, buf.begin());
        return std::optional<vorn_tree::HashPair>(vorn_tree::HashPair::from_bytes(buf));
      }
      // A window read at offset 0 covers 1024 pairs. The pair at 65472 still fits, since 65472 +
      // 64 is 65536; the one at 65536 causes the next read, as does any pair before the window.
      if (off < window_start_ || off - window_start_ + 64 > window_.size()) {
        window_.resize(OUTBOARD_WINDOW);
        auto n = os::read_at(c->outboard.file().file.get(), window_, off);
        if (!n) {
          // The buffer was already resized, so after a failed read it must be emptied, or later
          // loads would take its contents for pairs.
          window_.clear();
          return unexpected(std::move(n.error()));
        }
        // Near the end of the file fewer bytes arrive, and shrinking the window keeps the range
        // test above true to what was read.
        window_.resize(*n);
        window_start_ = off;
        if (*n < 64) return unexpected(vorn_tree::fill_buffer_eof());
      }
      std::copy_n(window_.data() + (off - window_start_), 64, buf.begin());
      return std::optional<vorn_tree::HashPair>(vorn_tree::HashPair::from_bytes(buf));
    } else if (auto e = not_loaded_error(st)) {
      return unexpected(std::move(*e));
    } else {
      return unexpected(util::IoError(util::IoKind::Other, "no outboard"));
    }
    // A pair past the end is an error here, unlike in FileOutboard, where it counts as missing.
    if (auto r = os::read_exact_at(fd, buf, off); !r) return unexpected(std::move(r.error()));
    return std::optional<vorn_tree::HashPair>(vorn_tree::HashPair::from_bytes(buf));
  }

 private:
  // Changed by the const load under a shared lock, which does not keep other readers out. One
  // object therefore serves one walk at a time.
  mutable std::vector<std::uint8_t> window_;
  mutable std::uint64_t window_start_ = 0;
  VornFileEntry entry_;
  vorn_tree::Hash32 root_;
  vorn_tree::VornTree tree_;
};

// The tree is built for the size at this moment and keeps it, even if a later batch declares
// another size.
util::IoResult<std::unique_ptr<vorn_tree::Outboard>> VornFileEntry::outboard(const Hash& hash) const {
  auto size = current_size();
  if (!size) return unexpected(std::move(size.error()));
  return std::unique_ptr<vorn_tree::Outboard>(
      new EntryOutboard(*this, hash.as_bytes(), vorn_tree::VornTree(*size, vorn_tree::CHUNK_GROUP_LOG)));
}

util::IoResult<void> VornFileEntry::read_data_into(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  std::shared_lock lock(cell_->mu);
  const auto& st = cell_->state;
  int fd = -1;
  if (const auto* p = std::get_if<PartialFileStorage>(&st.v)) {
    fd = p->data.get();
  } else if (const auto* c = std::get_if<CompleteStorage>(&st.v)) {
    if (c->data.is_mem()) {
      const auto& m = c->data.mem();
      // Comparing by subtraction avoids overflow in offset + length; the first test keeps the
      // subtraction from wrapping.
      if (offset > m.size() || m.size() - offset < buf.size()) return unexpected(vorn_tree::fill_buffer_eof());
      std::copy_n(m.data() + offset, buf.size(), buf.begin());
      return {};
    }
    fd = c->data.file().file.get();
  } else if (auto e = not_loaded_error(st)) {
    return unexpected(std::move(*e));
  } else {
    // Partial data lives in memory only while its batch holds the write lock.
    return unexpected(util::IoError(util::IoKind::Other, "no data"));
  }
  // The lock is still held, so no writer can replace the state and close this descriptor during
  // the read.
  return os::read_exact_at(fd, buf, offset);
}

util::IoResult<util::Bytes> VornFileEntry::read_data_at(std::uint64_t offset, std::size_t len) const {
  if (len == 0) return util::Bytes();
  {
    // This lock ends with its block because read_data_into takes the same lock, and a thread must
    // not lock a shared mutex it already holds. The state may change in between, which is why
    // read_data_into looks at it again.
    std::shared_lock lock(cell_->mu);
    if (const auto* c = std::get_if<CompleteStorage>(&cell_->state.v); c && c->data.is_mem()) {
      const auto& m = c->data.mem();
      if (offset > m.size() || m.size() - offset < len) return unexpected(vorn_tree::fill_buffer_eof());
      return m.slice(static_cast<std::size_t>(offset), static_cast<std::size_t>(offset) + len);
    }
  }
  // The read fills the buffer whole, so it is not zeroed first.
  auto mem = std::make_shared_for_overwrite<std::uint8_t[]>(len);
  if (auto r = read_data_into(offset, std::span<std::uint8_t>(mem.get(), len)); !r) return unexpected(std::move(r.error()));
  // The pointer is taken before `mem` is moved into the result.
  const std::uint8_t* p = mem.get();
  return util::Bytes(std::move(mem), p, len);
}

// The data side of the encoder's readers, over the entry.
class EntryData final : public vorn_tree::PositionedReader {
 public:
  explicit EntryData(VornFileEntry entry) : entry_(std::move(entry)) {}
  util::IoResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    return entry_.read_data_into(offset, buf);
  }
  util::IoResult<util::Bytes> read_bytes_at(std::uint64_t offset, std::size_t len) override {
    return entry_.read_data_at(offset, len);
  }

 private:
  VornFileEntry entry_;
};

util::IoResult<std::unique_ptr<vorn_tree::PositionedReader>> VornFileEntry::data_reader() const {
  // The size itself is not used; asking for it refuses entries that have nothing to read.
  if (auto size = current_size(); !size) return unexpected(std::move(size.error()));
  return std::unique_ptr<vorn_tree::PositionedReader>(new EntryData(*this));
}

util::IoResult<Bitfield> VornFileEntry::bitfield() const {
  std::shared_lock lock(cell_->mu);
  // Filters out the states for which VornFileState::bitfield would panic.
  if (auto e = not_loaded_error(cell_->state)) return unexpected(std::move(*e));
  return cell_->state.bitfield();
}

std::optional<Bitfield> VornFileEntry::observe_bitfield() const {
  std::shared_lock lock(cell_->mu);
  // Only poisoning is answered with nullopt. Asking an initial or loading entry ends in a panic,
  // so the load must have finished before this is called.
  if (std::holds_alternative<StatePoisoned>(cell_->state.v)) return std::nullopt;
  return cell_->state.bitfield();
}

util::IoResult<void> VornFileEntry::write_batch(const StorageContext& ctx, std::span<const VornContentItem> items,
                                                const Bitfield& batch,
                                                const std::function<bool(const Hash&, EntryState)>& send_update) {
  diag::trace_with(STORE_TARGET, [&] {
    return fmt::format("write_batch bitfield={} batch={}", bitfield_debug(batch), items.size());
  });
  std::optional<EntryState> change;
  std::optional<util::IoError> error;
  {
    std::unique_lock lock(cell_->mu);
    // The cell holds the poisoned state while the batch runs, so a failure on the way leaves it
    // there instead of a state whose files and bitfield may disagree.
    VornFileState taken = std::exchange(cell_->state, VornFileState{StatePoisoned{}});
    auto r = write_batch_state(std::move(taken), items, batch, ctx);
    if (r) {
      cell_->state = std::move(r->state);
      change = std::move(r->change);
    } else {
      diag::error(STORE_TARGET, fmt::format("failed to write batch for {}, poisoning: {}", ctx.hash.to_hex(),
                                            r.error().display()));
      error = std::move(r.error());
    }
    // Bumped after a failure too, so that observers learn of the poisoning.
    bump_locked();
  }
  // Waiters are woken after the lock is released, so they do not run straight into it.
  cell_->notify.notify_waiters();
  if (error) return unexpected(std::move(*error));
  // The new state is already in place when the update goes out. A missing callback or one that
  // returns false makes the call fail without undoing the write.
  if (change && !(send_update && send_update(ctx.hash, std::move(*change)))) {
    return unexpected(util::IoError(util::IoKind::Other, "send update"));
  }
  return {};
}

void VornFileEntry::complete(MemoryOrFile data, MemoryOrFile outboard) {
  {
    std::unique_lock lock(cell_->mu);
    const auto i = cell_->state.v.index();
    // Replaces missing, partial and poisoned states. Initial, loading and already complete entries
    // keep theirs, and the arguments are then dropped, though the version still moves and waiters
    // are woken.
    if (i == 2 || i == 3 || i == 4 || i == 6) {
      cell_->state = VornFileState{CompleteStorage{std::move(data), std::move(outboard)}};
    }
    bump_locked();
  }
  cell_->notify.notify_waiters();
}

// Succeeds only for an entry whose load has not begun. The arguments are moved from on success
// alone, so after false the caller still has them.
bool VornFileEntry::complete_unloaded(MemoryOrFile& data, MemoryOrFile& outboard) {
  {
    std::unique_lock lock(cell_->mu);
    if (!std::holds_alternative<StateInitial>(cell_->state.v)) return false;
    cell_->state = VornFileState{CompleteStorage{std::move(data), std::move(outboard)}};
    bump_locked();
  }
  cell_->notify.notify_waiters();
  return true;
}

// Testing and marking happen under one exclusive lock, so of several callers that meet an initial
// entry one gets Load and the others Wait. The one with Load has to put a final state in place, as
// replace does, or the entry stays loading.
VornFileEntry::LoadStep VornFileEntry::begin_load() {
  {
    std::unique_lock lock(cell_->mu);
    if (std::holds_alternative<StateLoading>(cell_->state.v)) return LoadStep::Wait;
    if (!std::holds_alternative<StateInitial>(cell_->state.v)) return LoadStep::Loaded;
    cell_->state = VornFileState{StateLoading{}};
    bump_locked();
  }
  cell_->notify.notify_waiters();
  return LoadStep::Load;
}

// Sets the state whatever it was before, including loading and poisoned.
void VornFileEntry::replace(VornFileState state) {
  {
    std::unique_lock lock(cell_->mu);
    cell_->state = std::move(state);
    bump_locked();
  }
  cell_->notify.notify_waiters();
}

// Leaves the entry poisoned, so reads fail until another state is put in. Unlike the other
// changes, this one neither moves the version nor wakes waiters.
VornFileState VornFileEntry::take() {
  std::unique_lock lock(cell_->mu);
  return std::exchange(cell_->state, VornFileState{StatePoisoned{}});
}

}  // namespace ruvo_blobs::store::fs
