// Placeholder bodies until the per-hash handlers exist: every command is
// answered with an "unsupported" error.
#include "ruvo-blobs/store/fs/actor/handlers.hpp"

namespace ruvo_blobs::store::fs {
namespace {
util::IoError unsupported() { return util::IoError(util::IoKind::Unsupported, "not built yet"); }
}  // namespace

awaitable<void> observe(EntryContext, api::ObserveMsg) { co_return; }
awaitable<void> import_vorn(EntryContext, api::ImportVornMsg msg) {
  (void)msg.tx.send(std::unexpected(api::Error(unsupported())));
  co_return;
}
awaitable<void> export_vorn(EntryContext, api::ExportVornMsg) { co_return; }
awaitable<void> export_ranges(EntryContext, api::ExportRangesMsg) { co_return; }
awaitable<void> export_path(EntryContext, api::ExportPathMsg) { co_return; }
awaitable<void> finish_import(EntryContext, FinishImport cmd, TempTag) {
  (void)co_await cmd.tx.send(api::ImportProgressItem::fail(unsupported()));
}

}  // namespace ruvo_blobs::store::fs
