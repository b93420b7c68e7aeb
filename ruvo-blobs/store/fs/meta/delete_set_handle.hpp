#pragma once
// What the metadata tables need of the store's delete set: schedule file
// removals that may only happen once the write transaction has committed,
// drop them when it does not, and check the set's lock before a write
// transaction begins.  The delete set (FileDeleter and its DeleteScope)
// implements this; tests use a recording stand-in (test_support.hpp).

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "ruvo-blobs/format/hash.hpp"

namespace ruvo_blobs::store::fs::meta {

// Which file of a blob, in the order pending removals are kept.
enum class FilePart : std::uint8_t { Outboard = 0, Data = 1, Sizes = 2, Bitfield = 3 };

// "Outboard", "Data", "Sizes", "Bitfield".
std::string_view file_part_name(FilePart p);
// ".ovorn4", ".data", ".sizes4", ".bitfield".
std::string_view file_part_extension(FilePart p);
// The file's name in the data folder: 64 lower-case hex digits and the ending.
std::string file_part_file_name(const Hash& hash, FilePart p);

class DeleteSetHandle {
 public:
  virtual ~DeleteSetHandle() = default;
  // Takes the set's lock and releases it at once; a broken lock stops the
  // program.  Called before the tables of a write transaction are opened.
  virtual void delete_set_check() = 0;
  // Adds each (hash, part) pair to the pending removals.
  virtual void schedule_delete(const Hash& hash, std::span<const FilePart> parts) = 0;
  // Drops the pending removals without touching any file.
  virtual void clear_pending_deletes() = 0;
  // After a successful commit: removes the scheduled files (a set that
  // removes nothing just drops them).
  virtual void commit_deletes() { clear_pending_deletes(); }
};

inline void delete_set_check(DeleteSetHandle& h) { h.delete_set_check(); }
inline void schedule_delete(DeleteSetHandle& h, const Hash& hash, std::initializer_list<FilePart> parts) {
  h.schedule_delete(hash, std::span<const FilePart>(parts.begin(), parts.size()));
}
inline void clear_pending_deletes(DeleteSetHandle& h) { h.clear_pending_deletes(); }

}  // namespace ruvo_blobs::store::fs::meta
