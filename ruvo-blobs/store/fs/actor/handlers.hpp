#pragma once
// The bodies of the six per-hash commands, run by the entity actor of their
// hash inside the span the command future opens.  Each answers on the reply
// channel it is given and returns nothing; each loads the hash's state
// itself (a no-op when it is already loaded).

#include "ruvo-blobs/format/temp_tag.hpp"
#include "ruvo-blobs/store/fs/context.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::store::fs {

using util::rt::awaitable;

// The blob's bitfield now and after every announced change.
awaitable<void> observe(EntryContext ctx, api::ObserveMsg msg);
// Verified data of a peer into the blob's storage.
awaitable<void> import_vorn(EntryContext ctx, api::ImportVornMsg msg);
// The vorn encoding of chunk ranges, checked as it is read.
awaitable<void> export_vorn(EntryContext ctx, api::ExportVornMsg msg);
// Plain bytes of byte ranges.
awaitable<void> export_ranges(EntryContext ctx, api::ExportRangesMsg msg);
// A copy (or the owned file itself) at a path of the user's.
awaitable<void> export_path(EntryContext ctx, api::ExportPathMsg msg);
// An import's files moved into place and its entry recorded; the last
// progress item is Done with `tag`, or Error.
awaitable<void> finish_import(EntryContext ctx, FinishImport cmd, TempTag tag);

}  // namespace ruvo_blobs::store::fs
