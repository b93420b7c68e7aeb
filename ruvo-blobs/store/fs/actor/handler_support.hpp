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

// The trace every handler starts with: the command's diagnostic form.
template <class Request>
void trace_command(const Request& req) {
  util::diag::trace_with(STORE_TARGET, [&] { return req.debug(); });
}

}  // namespace ruvo_blobs::store::fs
