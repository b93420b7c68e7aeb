#pragma once
// The delete set: files of blobs whose entries a write batch dropped or
// changed, removed only once that batch has committed.  The metadata actor
// holds the write side (`FileDeleter`, which opens one `DeleteScope` per
// write batch); per-hash handlers hold the protect side (`FileProtector`)
// and take the files they are about to create or fill out of the set, so a
// removal scheduled in a batch still open cannot hit fresh files.  One lock
// guards the set; the commit holds it while it removes the files.

#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include "ruvo-blobs/format/hash.hpp"
#include "ruvo-blobs/store/fs/meta/db.hpp"
#include "ruvo-blobs/store/fs/meta/delete_set_handle.hpp"

namespace ruvo_blobs::store::fs::meta {

inline constexpr std::string_view DELETE_SET_TARGET = "ruvo_blobs::store::fs::delete_set";

namespace detail {
struct DeleteSetShared {
  std::mutex mu;
  // By the hash bytes, then the part: the order files are removed in.
  std::set<std::pair<Hash, FilePart>> pending;
  std::shared_ptr<const StorePaths> paths;
};
}  // namespace detail

class FileProtector {
 public:
  // Takes each (hash, part) pair out of the set; without an open batch
  // there is nothing to take.
  void protect_files(const Hash& hash, std::initializer_list<FilePart> parts) const;
  void protect_files(const Hash& hash, std::span<const FilePart> parts) const;

 private:
  friend struct DeleteSet;
  explicit FileProtector(std::shared_ptr<detail::DeleteSetShared> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::DeleteSetShared> s_;
};

class FileDeleter;

// The write scope of one batch.  Ends by commit_deletes (after a successful
// commit) or clear_pending_deletes; dropping it unended clears the set.
class DeleteScope {
 public:
  DeleteScope(DeleteScope&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  DeleteScope& operator=(DeleteScope&&) = delete;
  ~DeleteScope();

  void schedule_delete(const Hash& hash, std::span<const FilePart> parts);
  // Removes every scheduled file in order (a missing file is fine, another
  // failure is a WARN event) and empties the set.
  void commit_deletes() &&;
  // Empties the set without touching a file.
  void clear_pending_deletes() &&;

 private:
  friend class FileDeleter;
  explicit DeleteScope(detail::DeleteSetShared* s) : s_(s) {}
  detail::DeleteSetShared* s_;
};

// The write side; also what the tables of a write batch schedule through.
class FileDeleter final : public DeleteSetHandle {
 public:
  // Checks the lock and opens the scope of one write batch.
  DeleteScope begin_write();

  void delete_set_check() override;
  void schedule_delete(const Hash& hash, std::span<const FilePart> parts) override;
  void clear_pending_deletes() override;
  // Removes the scheduled files: only after the commit.
  void commit_deletes() override;

 private:
  friend struct DeleteSet;
  explicit FileDeleter(std::shared_ptr<detail::DeleteSetShared> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::DeleteSetShared> s_;
};

struct DeleteSet {
  // Both sides of one new, empty set; paths come from the store's folders.
  static std::pair<FileProtector, std::shared_ptr<FileDeleter>> new_(std::shared_ptr<const StorePaths> paths);
};

}  // namespace ruvo_blobs::store::fs::meta
