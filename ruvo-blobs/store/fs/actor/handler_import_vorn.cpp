// import_vorn: verified pieces of a blob from a client, written in batches
// of whole runs (a run of parents and the leaves after it).  The pieces were checked
// against the blob's hash by the client; the one check here is that no leaf
// disagrees with the declared size.
#include <fmt/format.h>

#include "ruvo-blobs/store/fs/actor/handler_support.hpp"
#include "ruvo-blobs/store/fs/actor/handlers.hpp"

namespace ruvo_blobs::store::fs {
namespace {

namespace diag = util::diag;
using util::unexpected;

util::IoError invalid_size() { return util::IoError(util::IoKind::InvalidData, "invalid size"); }

// A leaf that covers the blob's last chunk must end exactly at `size`; one
// that reaches past `size` elsewhere (wholly past the last chunk) would
// write data the blob does not have.
bool leaf_fits(const vorn_tree::LeafItem& leaf, const ChunkRangeSet& chunks, std::uint64_t size) {
  const std::uint64_t len = leaf.data.size();
  if (leaf.offset > size || size - leaf.offset < len) return false;
  return !contains_last_chunk(chunks, size) || leaf.offset + len == size;
}

// Leaf bytes gathered before the runs in hand are written even though more
// items wait: one write per run of parents and leaves (two leaves, 32 KiB)
// would cost several calls per 32 KiB; a MiB at most stays in memory.
constexpr std::uint64_t BATCH_LEAF_BYTES = 1 << 20;
// Items taken from the channel at once.
constexpr std::size_t RECV_MANY = 64;

// Writes the gathered batch and starts a new one.  The commit of the entry
// the last batch created (the blob went to its files) is waited for first:
// it ran while this batch arrived.
awaitable<util::IoResult<void>> write_gathered(const EntryContext& ctx, std::uint64_t size,
                                               std::vector<VornContentItem>& batch, ChunkRangeSet& ranges,
                                               std::optional<meta::CommitWait>& created) {
  if (created) {
    auto committed = co_await created->wait();
    created.reset();
    if (!committed) co_return committed;
  }
  Bitfield covered{size, std::exchange(ranges, ChunkRangeSet())};
  auto write =
      write_batch(ctx.storage(), ctx.entry, std::exchange(batch, {}), std::move(covered), ctx.store->meta, &created);
  co_return co_await std::move(write);
}

// A run is the parents on the way down to a chunk group and the leaves
// after them; it ends where the next parent comes.  Whole runs are gathered
// and written together once a MiB of leaves is in hand, or before waiting
// for the client when nothing more waits (so nothing verified sits in
// memory while the client is slow), or when the stream ends.  A bad leaf
// drops only its own run: the whole runs before it are written first.
class Gathered {
 public:
  Gathered(const EntryContext& ctx, std::uint64_t size) : ctx_(ctx), size_(size) {}

  bool empty() const { return batch_.empty(); }
  bool has_whole_runs() const { return run_start_ > 0; }
  bool full() const { return whole_leaf_bytes_ >= BATCH_LEAF_BYTES; }

  // Adds an item; a parent after a leaf ends the open run.  Leaves come
  // checked against the size.
  void add(VornContentItem item) {
    if (std::holds_alternative<vorn_tree::ParentItem>(item) && !batch_.empty() &&
        std::holds_alternative<vorn_tree::LeafItem>(batch_.back())) {
      ranges_ |= std::exchange(run_ranges_, ChunkRangeSet());
      run_start_ = batch_.size();
      whole_leaf_bytes_ += std::exchange(run_leaf_bytes_, 0);
    }
    if (const auto* leaf = std::get_if<vorn_tree::LeafItem>(&item)) {
      run_ranges_ |= chunk_range_for_bytes(leaf->offset, leaf->data.size());
      run_leaf_bytes_ += leaf->data.size();
    }
    batch_.push_back(std::move(item));
  }

  // Writes the whole runs; the open one stays.
  awaitable<util::IoResult<void>> write_whole_runs() {
    std::vector<VornContentItem> rest(std::make_move_iterator(batch_.begin() + static_cast<std::ptrdiff_t>(run_start_)),
                                      std::make_move_iterator(batch_.end()));
    batch_.resize(run_start_);
    run_start_ = 0;
    whole_leaf_bytes_ = 0;
    auto r = co_await write_gathered(ctx_, size_, batch_, ranges_, created_);
    batch_ = std::move(rest);
    co_return r;
  }

  // Writes everything, the open run too (the stream ended).
  awaitable<util::IoResult<void>> write_all() {
    ranges_ |= std::exchange(run_ranges_, ChunkRangeSet());
    run_start_ = batch_.size();
    co_return co_await write_whole_runs();
  }

 private:
  const EntryContext& ctx_;
  std::uint64_t size_;
  std::vector<VornContentItem> batch_;
  ChunkRangeSet ranges_;      // of the whole runs
  ChunkRangeSet run_ranges_;  // of the open run
  std::size_t run_start_ = 0;  // where the open run starts in `batch_`
  std::uint64_t whole_leaf_bytes_ = 0;
  std::uint64_t run_leaf_bytes_ = 0;
  std::optional<meta::CommitWait> created_;  // of the entry the last write created
};

awaitable<util::IoResult<void>> import_vorn_body(const EntryContext& ctx, std::uint64_t size,
                                                 api::mpsc::Receiver<api::VornVerifiedItem>& rx) {
  diag::trace_with(STORE_TARGET,
                   [&] { return fmt::format("importing vorn: {} {} bytes", ctx.hash.fmt_short(), size); });
  Gathered gathered(ctx, size);
  std::vector<api::VornVerifiedItem> incoming;
  for (;;) {
    if (gathered.has_whole_runs() && (gathered.full() || rx.is_empty())) {
      auto w = co_await gathered.write_whole_runs();
      if (!w) co_return w;
    }
    incoming.clear();
    if (co_await rx.recv_many(incoming, RECV_MANY) == 0) {
      // The client closed its side: what was gathered is written.
      if (gathered.empty()) co_return util::IoResult<void>();
      co_return co_await gathered.write_all();
    }
    for (auto& item : incoming) {
      if (const auto* leaf = std::get_if<vorn_tree::LeafItem>(&item)) {
        if (!leaf_fits(*leaf, chunk_range_for_bytes(leaf->offset, leaf->data.size()), size)) {
          // The runs before this leaf's own stay; the rest is dropped.
          if (gathered.has_whole_runs()) {
            auto w = co_await gathered.write_whole_runs();
            if (!w) co_return w;
          }
          co_return unexpected(invalid_size());
        }
      }
      gathered.add(std::move(item));
      if (gathered.full()) {
        auto w = co_await gathered.write_whole_runs();
        if (!w) co_return w;
      }
    }
  }
}

}  // namespace

awaitable<void> import_vorn(EntryContext ctx, api::ImportVornMsg msg) {
  trace_command(msg.msg);
  co_await load_state(ctx);
  auto body = import_vorn_body(ctx, msg.msg.size, msg.updates);
  auto result = co_await std::move(body);
  diag::trace_with(STORE_TARGET, [&] { return result ? std::string("Ok(())") : "Err(" + result.error().display() + ")"; });
  if (result) {
    (void)msg.tx.send(api::ApiResult());
  } else {
    (void)msg.tx.send(unexpected(api::Error(std::move(result.error()))));
  }
}

}  // namespace ruvo_blobs::store::fs
