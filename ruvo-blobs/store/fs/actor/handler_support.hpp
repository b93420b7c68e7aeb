#pragma once
// What the per-hash handler bodies share.

#include <fmt/format.h>

#include "ruvo-blobs/store/fs/context.hpp"
#include "ruvo-blobs/store/fs/vorn_file_load.hpp"
#include "util/diag.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::store::fs {

// Loads the hash's state from the database unless it is loaded already;
// afterwards it is neither Initial nor Loading.
inline util::rt::awaitable<void> load_state(const EntryContext& ctx) {
  return load_vorn_file_state(ctx.storage(), ctx.entry, ctx.store->meta);
}

// Sends `item`, waiting for room; false when the receiver is gone.  Items
// are built into named values before any co_await: GCC 12 destroys some
// temporaries of a co_await expression twice (util/rt.hpp).
template <class T>
util::rt::awaitable<bool> send_item(const util::rt::mpsc::Sender<T>& tx, T& item) {
  auto send = tx.send(std::move(item));
  auto sent = co_await std::move(send);
  co_return sent.has_value();
}

// The trace every handler starts with: the command's diagnostic form.
template <class Request>
void trace_command(const Request& req) {
  util::diag::trace_with(STORE_TARGET, [&] { return req.debug(); });
}

}  // namespace ruvo_blobs::store::fs
