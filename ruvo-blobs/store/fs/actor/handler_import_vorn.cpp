// import_vorn: verified pieces of a blob from a client, written in batches
// of a run of parents and the leaves after it.  The pieces were checked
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

// Writes the gathered batch and starts a new one.
awaitable<util::IoResult<void>> write_gathered(const EntryContext& ctx, std::uint64_t size,
                                               std::vector<VornContentItem>& batch, ChunkRangeSet& ranges) {
  Bitfield covered{size, std::exchange(ranges, ChunkRangeSet())};
  co_return co_await write_batch(ctx.storage(), ctx.entry, std::exchange(batch, {}), std::move(covered),
                                 ctx.store->meta);
}

awaitable<util::IoResult<void>> import_vorn_body(const EntryContext& ctx, std::uint64_t size,
                                                 api::mpsc::Receiver<api::VornVerifiedItem>& rx) {
  diag::trace_with(STORE_TARGET,
                   [&] { return fmt::format("importing vorn: {} {} bytes", ctx.hash.fmt_short(), size); });
  std::vector<VornContentItem> batch;
  ChunkRangeSet ranges;
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) {
      // The client closed its side: what was gathered is written.
      if (batch.empty()) co_return util::IoResult<void>();
      co_return co_await write_gathered(ctx, size, batch, ranges);
    }
    auto& item = *next;
    if (std::holds_alternative<vorn_tree::ParentItem>(item) && !batch.empty() &&
        std::holds_alternative<vorn_tree::LeafItem>(batch.back())) {
      if (auto r = co_await write_gathered(ctx, size, batch, ranges); !r) co_return r;
    }
    if (const auto* leaf = std::get_if<vorn_tree::LeafItem>(&item)) {
      auto chunks = chunk_range_for_bytes(leaf->offset, leaf->data.size());
      if (!leaf_fits(*leaf, chunks, size)) co_return unexpected(invalid_size());
      ranges |= chunks;
    }
    batch.push_back(std::move(item));
  }
}

}  // namespace

awaitable<void> import_vorn(EntryContext ctx, api::ImportVornMsg msg) {
  trace_command(msg.msg);
  co_await load_state(ctx);
  auto result = co_await import_vorn_body(ctx, msg.msg.size, msg.updates);
  diag::trace_with(STORE_TARGET, [&] { return result ? std::string("Ok(())") : "Err(" + result.error().display() + ")"; });
  if (result) {
    (void)msg.tx.send(api::ApiResult());
  } else {
    (void)msg.tx.send(unexpected(api::Error(std::move(result.error()))));
  }
}

}  // namespace ruvo_blobs::store::fs
