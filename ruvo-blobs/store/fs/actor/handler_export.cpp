// export_vorn and export_ranges: a blob read out of the store without
// changing it, as the verified vorn encoding of chunk ranges or as plain
// bytes of byte ranges.  Both work on partial blobs and give the hash's
// other commands their turns between sends.
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "ruvo-blobs/store/fs/actor/handler_support.hpp"
#include "ruvo-blobs/store/fs/actor/handlers.hpp"
#include "util/rt_internal.hpp"
#include "vorn-tree/encode_async.hpp"

namespace ruvo_blobs::store::fs {
namespace {

namespace diag = util::diag;
using util::unexpected;

// Bytes per Data item of a byte-range export.
constexpr std::uint64_t PIECE_BYTES = 1024;
// Pieces sent between two turns given to the hash's other commands.
constexpr std::size_t PIECES_PER_TURN = 64;

// Bytes of a complete blob read at once for an export: the leaves inside
// are slices of one read rather than a read each.  A window fits in a
// core's second-level cache, so the walk hashes what the read just wrote
// there; a window of 1 MiB did not, and the walk's hashing read it back
// from memory (a third more of the provider store's CPU per GiB).
constexpr std::uint64_t EXPORT_WINDOW = 256 << 10;

// Window buffers of one export, used again once every slice of one is gone
// (the stream holds a leaf until the peer has acknowledged it).  Memory
// fresh from the system costs a page fault per page on first touch, which
// costs more than reading the window into it.
class WindowPool : public std::enable_shared_from_this<WindowPool> {
 public:
  // EXPORT_WINDOW bytes, not zeroed; when its last owner lets go it comes
  // back here while the pool lives (a few kept, the rest freed).
  std::shared_ptr<std::uint8_t[]> take() {
    std::unique_ptr<std::uint8_t[]> buf;
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        buf = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!buf) buf = std::make_unique_for_overwrite<std::uint8_t[]>(EXPORT_WINDOW);
    return std::shared_ptr<std::uint8_t[]>(buf.release(), Back{weak_from_this()});
  }

 private:
  // The windows in flight (as many as the connection's window holds) come
  // back one by one and are taken again at once; more idle ones than this
  // (16 MiB) would only be held memory.
  static constexpr std::size_t MAX_IDLE = (16 << 20) / EXPORT_WINDOW;

  struct Back {
    std::weak_ptr<WindowPool> pool;
    void operator()(std::uint8_t* p) const {
      std::unique_ptr<std::uint8_t[]> buf(p);
      if (auto live = pool.lock()) {
        std::lock_guard lk(live->mu_);
        if (live->idle_.size() < MAX_IDLE) live->idle_.push_back(std::move(buf));
      }
    }
  };

  std::mutex mu_;
  std::vector<std::unique_ptr<std::uint8_t[]>> idle_;
};

// Reads a complete blob's data a window at a time, up to the end of the
// wanted range the read starts in, and hands out slices of it.  Only for a
// complete blob: its data no longer changes, so a window read early holds
// what a read later would give.
class WindowedData final : public vorn_tree::PositionedReader {
 public:
  WindowedData(std::unique_ptr<vorn_tree::PositionedReader> inner, std::uint64_t size, ChunkRangeSet wanted)
      : inner_(std::move(inner)), size_(size), wanted_(std::move(wanted)), pool_(std::make_shared<WindowPool>()) {}

  util::IoResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    return inner_->read_exact_at(offset, buf);
  }
  util::IoResult<util::Bytes> read_bytes_at(std::uint64_t offset, std::size_t len) override {
    if (offset >= start_ && offset - start_ <= window_.size() && window_.size() - (offset - start_) >= len) {
      const auto at = static_cast<std::size_t>(offset - start_);
      return window_.slice(at, at + len);
    }
    const std::uint64_t end = window_end(offset);
    if (end <= offset || end - offset <= len) return inner_->read_bytes_at(offset, len);
    auto w = read_window(offset, static_cast<std::size_t>(end - offset));
    if (!w) return inner_->read_bytes_at(offset, len);
    start_ = offset;
    window_ = std::move(*w);
    return window_.slice(0, len);
  }

 private:
  // A whole window goes into a buffer of the pool; a shorter one (the
  // blob's or a range's end) into one of its own size.
  util::IoResult<util::Bytes> read_window(std::uint64_t offset, std::size_t len) {
    if (len != EXPORT_WINDOW) return inner_->read_bytes_at(offset, len);
    auto buf = pool_->take();
    if (auto r = inner_->read_exact_at(offset, std::span<std::uint8_t>(buf.get(), len)); !r)
      return unexpected(std::move(r.error()));
    const std::uint8_t* p = buf.get();
    return util::Bytes(std::move(buf), p, len);
  }

  // Where a window read at `offset` stops: a window on, the blob's end, or
  // the end of the wanted range holding `offset`, whichever comes first.
  std::uint64_t window_end(std::uint64_t offset) const {
    std::uint64_t end = std::min(size_, offset + EXPORT_WINDOW);
    const std::uint64_t chunk = offset / vorn_tree::CHUNK_LEN;
    for (std::size_t i = 0; i < wanted_.range_count(); ++i) {
      const auto r = wanted_.range_at(i);
      if (chunk < r.start) break;
      if (!r.end || chunk < *r.end) {
        if (r.end && *r.end <= UINT64_MAX / vorn_tree::CHUNK_LEN)
          end = std::min(end, *r.end * vorn_tree::CHUNK_LEN);
        return end;
      }
    }
    return offset;  // not wanted: no window
  }

  std::unique_ptr<vorn_tree::PositionedReader> inner_;
  std::uint64_t size_;
  ChunkRangeSet wanted_;
  std::shared_ptr<WindowPool> pool_;
  std::uint64_t start_ = 0;
  util::Bytes window_;
};

struct Readers {
  std::unique_ptr<vorn_tree::PositionedReader> data;
  std::unique_ptr<vorn_tree::Outboard> outboard;
  std::uint64_t size = 0;
};

util::IoResult<Readers> readers(const EntryContext& ctx) {
  auto size = ctx.entry.current_size();
  if (!size) return unexpected(std::move(size.error()));
  auto data = ctx.entry.data_reader();
  if (!data) return unexpected(std::move(data.error()));
  auto outboard = ctx.entry.outboard(ctx.hash);
  if (!outboard) return unexpected(std::move(outboard.error()));
  return Readers{std::move(*data), std::move(*outboard), *size};
}

awaitable<util::IoResult<void>> send_ranges(const EntryContext& ctx, const vorn_tree::ByteRangeSet& requested,
                                            const api::mpsc::Sender<api::ByteRangesItem>& tx) {
  auto bitfield = ctx.entry.bitfield();
  if (!bitfield) co_return unexpected(std::move(bitfield.error()));
  const std::uint64_t size = bitfield->size;
  diag::trace_with(STORE_TARGET, [&] {
    return fmt::format("exporting ranges: {} {} size={}", ctx.hash.fmt_short(), requested.debug(), size);
  });
  auto size_item = api::ByteRangesItem::size(size);
  if (!co_await send_item(tx, size_item)) co_return unexpected(api::receiver_closed());
  std::size_t since_turn = 0;
  for (std::size_t i = 0; i < requested.range_count(); ++i) {
    const auto range = requested.range_at(i);
    const std::uint64_t start = std::min(range.start, size);
    const std::uint64_t end = std::min(range.end.value_or(size), size);
    const auto needed = start == end ? ChunkRangeSet()
                                     : ChunkRangeSet::range(start / vorn_tree::CHUNK_LEN,
                                                            vorn_tree::bytes_to_chunks(end));
    if (!needed.is_subset_of(bitfield->ranges)) {
      co_return unexpected(util::IoError(util::IoKind::NotFound, fmt::format("missing range: {}, present: {}",
                                                                             needed.debug(),
                                                                             bitfield_debug(*bitfield))));
    }
    // The first piece goes before the test: an empty range is one empty
    // piece at its start.
    std::uint64_t pos = start;
    do {
      const std::uint64_t piece_end = std::min(pos + PIECE_BYTES, end);
      auto bytes = ctx.entry.read_data_at(pos, static_cast<std::size_t>(piece_end - pos));
      if (!bytes) co_return unexpected(std::move(bytes.error()));
      auto piece = api::ByteRangesItem::piece(pos, std::move(*bytes));
      if (!co_await send_item(tx, piece)) {
        co_return unexpected(api::receiver_closed());
      }
      pos = piece_end;
      if (++since_turn == PIECES_PER_TURN) {
        since_turn = 0;
        co_await util::rt::yield_now();
      }
    } while (pos < end);
  }
  co_return util::IoResult<void>();
}

}  // namespace

namespace {

// The walk of one encoded export.  It owns its context and its message, so
// a command dropped while it runs leaves it nothing to dangle on.
awaitable<void> export_vorn_walk(EntryContext ctx, api::ExportVornMsg msg) {
  auto r = readers(ctx);
  if (!r) {
    api::VornItem error = vorn_tree::ErrorItem{vorn_tree::VornEncodeError::io(std::move(r.error()))};
    (void)co_await send_item(msg.tx, error);
    co_return;
  }
  diag::trace_with(STORE_TARGET, [&] {
    return fmt::format("exporting vorn: {} {} size={}", ctx.hash.fmt_short(), msg.msg.ranges.debug(), r->size);
  });
  if (ctx.entry.state_name() == "Complete") {
    r->data = std::make_unique<WindowedData>(std::move(r->data), r->size, msg.msg.ranges);
  }
  // Items go out one by one as the walk reaches them; a full channel holds
  // the walk, a gone client ends it.
  auto encode = vorn_tree::send_ranges_validated(*r->data, *r->outboard, msg.msg.ranges, msg.tx);
  (void)co_await std::move(encode);
}

}  // namespace

awaitable<void> export_vorn(EntryContext ctx, api::ExportVornMsg msg) {
  trace_command(msg.msg);
  co_await load_state(ctx);
  // The walk reads and hashes on a strand of its own: several receivers of
  // one blob are served on several threads instead of taking turns on the
  // hash's strand.  The entry's state is read under its lock, as the
  // hash's other commands (which still get their turns) expect.
  auto ex = co_await boost::asio::this_coro::executor;
  util::rt::SpawnOptions opts;
  opts.span = diag::Span::current();
  auto walk = util::rt::spawn(util::rt::detail::context_executor(ex), export_vorn_walk(std::move(ctx), std::move(msg)), std::move(opts));
  auto joining = walk.join();
  auto joined = co_await std::move(joining);
  if (!joined && joined.error().is_panic()) util::panic(joined.error().panic_message());
}

awaitable<void> export_ranges(EntryContext ctx, api::ExportRangesMsg msg) {
  trace_command(msg.msg);
  co_await load_state(ctx);
  auto result = co_await send_ranges(ctx, msg.msg.ranges, msg.tx);
  if (!result) {
    auto error = api::ByteRangesItem::fail(api::Error(std::move(result.error())));
    (void)co_await send_item(msg.tx, error);
  }
}

}  // namespace ruvo_blobs::store::fs
