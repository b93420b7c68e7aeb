// The sweep: deletes every listed blob outside the live set, a batch at a
// time, then syncs the database once.

#include <fmt/format.h>

#include "ruvo-blobs/store/gc/gc.hpp"

namespace ruvo_blobs::store::gc {

util::rt::Generator<SweepEvent> gc_sweep(api::Store store, const LiveSet& live) {
  auto aw = store.blobs().list();
  auto listing = co_await std::move(aw);
  if (!listing) {
    auto ev = SweepEvent::fail(api::rpc_error_to_io(listing.error()));
    co_yield std::move(ev);
    co_return;
  }
  std::vector<Hash> batch;
  batch.reserve(SWEEP_BATCH);
  // Hashes put into delete requests; a delete without force skips the
  // store's protected hashes, so more may be counted than are removed.
  std::uint32_t count = 0;
  std::optional<util::IoError> failure;
  for (;;) {
    auto item = co_await listing->next();
    if (!item) break;
    if (!*item) {
      failure = std::move(item->error());
      break;
    }
    const Hash hash = **item;
    // The listing puts the empty blob first, which is never stored: there
    // is nothing to delete.
    if (hash == EMPTY_HASH || live.contains(hash)) continue;
    batch.push_back(hash);
    ++count;
    if (batch.size() == SWEEP_BATCH) {
      auto del = store.blobs().delete_blobs(std::exchange(batch, {}));
      auto r = co_await std::move(del);
      batch.reserve(SWEEP_BATCH);
      if (!r) {
        failure = api::rpc_error_to_io(r.error());
        break;
      }
    }
  }
  if (!failure && !batch.empty()) {
    auto del = store.blobs().delete_blobs(std::move(batch));
    auto r = co_await std::move(del);
    if (!r) failure = api::rpc_error_to_io(r.error());
  }
  if (!failure) {
    auto sync = store.sync_db();
    auto r = co_await std::move(sync);
    if (!r) failure = api::rpc_error_to_io(r.error());
  }
  if (failure) {
    auto ev = SweepEvent::fail(std::move(*failure));
    co_yield std::move(ev);
    co_return;
  }
  auto ev = SweepEvent::debug(fmt::format("deleted {} blobs", count));
  co_yield std::move(ev);
}

}  // namespace ruvo_blobs::store::gc
