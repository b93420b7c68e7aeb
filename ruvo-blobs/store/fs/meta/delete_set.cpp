/*
 * Holds the blob files awaiting removal and unlinks them on commit. The public classes share one
 * set and reach it through the helpers below, each of which holds the same lock until its work on
 * the set is done. Committing has to follow the database commit, since no rollback brings back an
 * unlinked file.
 */
#include "ruvo-blobs/store/fs/meta/delete_set.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/diag.hpp"
#include "util/error.hpp"

namespace ruvo_blobs::store::fs::meta {

namespace diag = util::diag;

namespace {

// Waits while a commit is unlinking, so files created after this returns are not hit by that
// commit. It does not bar the pair from being scheduled again later.
void protect(detail::DeleteSetShared& s, const Hash& hash, std::span<const FilePart> parts) {
  std::lock_guard lock(s.mu);
  for (auto p : parts) s.pending.erase({hash, p});
}

void schedule(detail::DeleteSetShared& s, const Hash& hash, std::span<const FilePart> parts) {
  std::lock_guard lock(s.mu);
  for (auto p : parts) s.pending.insert({hash, p});
}

void clear(detail::DeleteSetShared& s) {
  // Declared before the lock, so the old entries are freed after the lock is released.
  std::set<std::pair<Hash, FilePart>> old;
  std::lock_guard lock(s.mu);
  old.swap(s.pending);
}

void commit(detail::DeleteSetShared& s) {
  std::lock_guard lock(s.mu);
  for (const auto& [hash, part] : s.pending) {
    diag::debug(DELETE_SET_TARGET, fmt::format("deleting {} for {}", file_part_name(part), hash.to_hex()));
    const auto path = s.paths->part_path(hash, part);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      // Reads errno before formatting and logging can change it. The entry is dropped below all
      // the same, so a failed removal is not retried.
      const auto e = util::IoError::last_os_error();
      diag::warn(DELETE_SET_TARGET,
                 fmt::format("failed to delete {} {}: {}", file_part_name(part), path.string(), e.display()));
    }
  }
  std::set<std::pair<Hash, FilePart>>().swap(s.pending);
}

}  // namespace

void FileProtector::protect_files(const Hash& hash, std::initializer_list<FilePart> parts) const {
  protect(*s_, hash, std::span<const FilePart>(parts.begin(), parts.size()));
}
void FileProtector::protect_files(const Hash& hash, std::span<const FilePart> parts) const {
  protect(*s_, hash, parts);
}

DeleteScope::~DeleteScope() {
  if (s_) clear(*s_);
}
void DeleteScope::schedule_delete(const Hash& hash, std::span<const FilePart> parts) { schedule(*s_, hash, parts); }
// Either ending leaves s_ null, which keeps the destructor from clearing again; the scope must not
// schedule anything afterwards.
void DeleteScope::commit_deletes() && {
  commit(*s_);
  clear(*std::exchange(s_, nullptr));
}
void DeleteScope::clear_pending_deletes() && { clear(*std::exchange(s_, nullptr)); }

DeleteScope FileDeleter::begin_write() {
  delete_set_check();
  // The scope gets a plain pointer, so the shared set has to outlive it.
  return DeleteScope(s_.get());
}
void FileDeleter::delete_set_check() { std::lock_guard lock(s_->mu); }
void FileDeleter::schedule_delete(const Hash& hash, std::span<const FilePart> parts) { schedule(*s_, hash, parts); }
void FileDeleter::clear_pending_deletes() { clear(*s_); }
void FileDeleter::commit_deletes() {
  commit(*s_);
  clear(*s_);
}

std::pair<FileProtector, std::shared_ptr<FileDeleter>> DeleteSet::new_(std::shared_ptr<const StorePaths> paths) {
  auto s = std::make_shared<detail::DeleteSetShared>();
  s->paths = std::move(paths);
  return {FileProtector(s), std::shared_ptr<FileDeleter>(new FileDeleter(s))};
}

}  // namespace ruvo_blobs::store::fs::meta
