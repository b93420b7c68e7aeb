#pragma once
// Small tasks and routines of the main actor: the listing replies that need
// no snapshot, the export of the empty blob, the clean-up of the temporary
// folder at opening, the report of a failed task, and the relay that turns
// a metadata reply into the requester's reply.

#include <filesystem>
#include <vector>

#include "ruvo-blobs/api/proto.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::store::fs {

using util::rt::awaitable;

// One Error item for a listing whose snapshot failed: kind other around
// the snapshot's error (it prints the same), no Done.
template <class T>
awaitable<void> list_error_task(util::IoError snapshot_error, api::mpsc::Sender<api::ListItem<T>> items) {
  util::IoError e(util::IoKind::Other, snapshot_error.display());
  e.with_source(snapshot_error);
  auto item = api::ListItem<T>::fail(api::Error(std::move(e)));
  auto aw = items.send(std::move(item));
  (void)co_await std::move(aw);
}

// Each value as an item, in list order, then Done; stops at the first send
// that fails.
awaitable<void> list_temp_tags_task(std::vector<HashAndFormat> tags, api::mpsc::Sender<api::ListTempTagsItem> items);

// ExportPath of the empty blob: no storage involved.  A relative target is
// "path is not absolute"; missing parent folders are created; the target
// must not exist (not even as a link): it is created empty, then Size 0 and
// Done.
awaitable<void> export_empty_path(api::ExportPathMsg msg);

// Removes every regular file of the temporary folder (links and folders
// stay); failures are warnings.
void clean_temp_dir(const std::filesystem::path& temp_dir);

// ERROR "task failed: {}" for a task that panicked or was cancelled.
void report_task_failure(const util::Result<void, util::rt::JoinError>& outcome);

// Waits for a metadata reply and hands it, converted, to the requester; a
// dropped reply closes the requester's channel too.
template <class From, class To, class Convert>
awaitable<void> relay_reply(api::oneshot::Receiver<From> from, api::oneshot::Sender<To> to, Convert convert) {
  auto got = co_await from.recv();
  if (!got) co_return;
  (void)to.send(convert(std::move(*got)));
}

}  // namespace ruvo_blobs::store::fs
