/*
 * Answers listings and empty-blob exports by sending items into the requester's channel, and does
 * two plain jobs for the main actor: clearing leftovers from the temporary folder and logging
 * failed tasks. The coroutines own their arguments, so the actor can spawn them and move on.
 * StoreActor::init calls the clean-up only once it holds the folder lock, since another open store
 * may still be using those files.
 */
#include "ruvo-blobs/store/fs/actor/routines.hpp"

#include <fmt/format.h>

#include <system_error>

#include "ruvo-blobs/store/fs/vorn_file.hpp"
#include "util/os_file.hpp"

namespace ruvo_blobs::store::fs {

namespace fs = std::filesystem;

awaitable<void> list_temp_tags_task(std::vector<HashAndFormat> tags, api::mpsc::Sender<api::ListTempTagsItem> items) {
  for (const auto& t : tags) {
    auto item = api::ListTempTagsItem::of(t);
    auto aw = items.send(std::move(item));
    if (!co_await std::move(aw)) co_return;
  }
  auto done = api::ListTempTagsItem::done();
  auto aw = items.send(std::move(done));
  (void)co_await std::move(aw);
}

namespace {

util::IoResult<void> create_empty_target(const fs::path& target) {
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return util::unexpected(util::IoError::from_errno(ec.value()));
  }
  // Never over an existing file or through a link: a new file or an error.
  auto f = util::os::open(target, util::os::OpenOptions::new_file());
  if (!f) return util::unexpected(std::move(f.error()));
  // The result of the close is passed on, so an error reported only then still fails the export.
  return f->close();
}

// Ignores a failed send: a requester that has gone does not undo the file already created.
awaitable<void> send_export_item(const api::mpsc::Sender<api::ExportPathItem>& tx, api::ExportPathItem item) {
  auto aw = tx.send(std::move(item));
  (void)co_await std::move(aw);
}

}  // namespace

awaitable<void> export_empty_path(api::ExportPathMsg msg) {
  const fs::path& target = msg.msg.target;
  // Checked before any folder is made, or a relative target would create folders under the
  // process's current directory.
  if (!target.is_absolute()) {
    auto item = api::ExportPathItem::fail(api::Error(util::IoError(util::IoKind::InvalidInput, "path is not absolute")));
    auto aw = send_export_item(msg.tx, std::move(item));
    co_await std::move(aw);
    co_return;
  }
  if (auto made = create_empty_target(target); !made) {
    auto item = api::ExportPathItem::fail(api::Error(std::move(made.error())));
    auto aw = send_export_item(msg.tx, std::move(item));
    co_await std::move(aw);
    co_return;
  }
  auto size = send_export_item(msg.tx, api::ExportPathItem::size(0));
  co_await std::move(size);
  auto done = send_export_item(msg.tx, api::ExportPathItem::done());
  co_await std::move(done);
}

void clean_temp_dir(const fs::path& temp_dir) {
  std::error_code ec;
  fs::directory_iterator it(temp_dir, ec);
  if (ec) {
    util::diag::warn(STORE_TARGET, fmt::format("failed to read directory {}: {}", temp_dir.string(),
                                               util::IoError::from_errno(ec.value()).display()));
    return;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::error_code sec;
    // symlink_status does not follow links, so a link to a regular file counts as a link and is
    // skipped; an entry whose status cannot be read is skipped too.
    if (!fs::is_regular_file(it->symlink_status(sec))) continue;
    std::error_code rec;
    fs::remove(path, rec);
    if (rec) {
      util::diag::warn(STORE_TARGET, fmt::format("failed to remove file {}: {}", path.string(),
                                                 util::IoError::from_errno(rec.value()).display()));
    }
  }
}

// Success logs nothing. Counted tasks arrive with id 0, so a panic with message "x" logs "task
// failed: task 0 panicked: x".
void report_task_failure(const util::Result<void, util::rt::JoinError>& outcome) {
  if (outcome) return;
  const auto& e = outcome.error();
  std::string what = e.is_panic() ? fmt::format("task {} panicked: {}", e.id(), e.panic_message())
                                  : fmt::format("task {} was cancelled", e.id());
  util::diag::error(STORE_TARGET, fmt::format("task failed: {}", what));
}

}  // namespace ruvo_blobs::store::fs
