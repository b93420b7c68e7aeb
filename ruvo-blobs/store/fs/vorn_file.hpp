#pragma once
// The storage of one blob and its writes.  `VornFileState` says where the
// blob's data and outboard are and how much is verified; `VornFileEntry` is
// the shared cell (read-write lock, version, wake-up) that holds it for one
// hash.  A write batch of verified items moves a blob between the states:
// a new blob is held in memory only inside the batch that creates it
// (complete by that batch: it stays in memory and goes inline; otherwise it
// is moved to its files before the lock is released), so partial data never
// outlives a batch in memory.  Memory holding partial data is sparse: an
// offset from a peer never sizes an allocation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "ruvo-blobs/format/hash.hpp"
#include "ruvo-blobs/store/fs/bitfield.hpp"
#include "ruvo-blobs/store/fs/meta/delete_set_handle.hpp"
#include "ruvo-blobs/store/fs/meta/entry_state.hpp"
#include "ruvo-blobs/store/fs/options.hpp"
#include "ruvo-blobs/store/fs/partial_file.hpp"
#include "ruvo-blobs/store/fs/sizes.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/os_file.hpp"
#include "util/rt_core.hpp"
#include "vorn-tree/decode.hpp"

namespace ruvo_blobs::store::fs {

inline constexpr std::string_view STORE_TARGET = "ruvo_blobs::store::fs";

using meta::EntryState;
using meta::FilePart;
// One verified item of a batch: a parent's hash pair or a leaf's data.
using VornContentItem = vorn_tree::VornVerifiedItem;

// The chunks a verified leaf makes known: [ceil(o / 1024), ceil((o + n) / 1024)).
ChunkRangeSet chunk_range_for_bytes(std::uint64_t offset, std::uint64_t length);

// Bytes written at scattered offsets, kept as disjoint segments: only what
// was written takes memory.
class SparseMemFile {
 public:
  // Overwrites or adds [offset, offset + bytes.size()); empty writes do
  // nothing.
  void write_at(std::uint64_t offset, util::ByteView bytes);
  // The written byte ranges, ascending.
  vorn_tree::ByteRangeSet written() const;
  // Segments in ascending order: (offset, bytes).
  const std::map<std::uint64_t, std::vector<std::uint8_t>>& segments() const { return segs_; }
  // [0, len) with unwritten bytes as zero.
  std::vector<std::uint8_t> read_prefix(std::uint64_t len) const;
  // Bytes held, for tests of the memory bound.
  std::uint64_t held_bytes() const;

 private:
  std::map<std::uint64_t, std::vector<std::uint8_t>> segs_;
};

// Protects the files of a blob that a write is about to create against a
// removal that the metadata actor may still run after a commit.
using ProtectFiles = std::function<void(const Hash&, std::initializer_list<FilePart>)>;

// What a write needs to know of its blob and store.
struct StorageContext {
  Hash hash;
  std::shared_ptr<const Options> options;
  ProtectFiles protect;
};

struct PartialMemoryState {
  SparseMemFile data;
  SparseMemFile outboard;
  Bitfield bitfield;
  SizeInfo size_info;

  util::IoResult<void> write_batch(std::uint64_t size, std::span<const VornContentItem> items);
  // Moves the blob to its data, outboard and sizes files (no bitfield file).
  util::IoResult<PartialFileStorage> persist(const StorageContext& ctx);
};

util::IoResult<void> write_batch_to_files(PartialFileStorage& storage, std::uint64_t size,
                                          std::span<const VornContentItem> items);

struct FileAndSize {
  util::os::Fd file;
  std::uint64_t size = 0;
};

// Bytes in memory, or an open file (with the blob's size for data).
struct MemoryOrFile {
  std::variant<util::Bytes, FileAndSize> v;
  bool is_mem() const { return v.index() == 0; }
  const util::Bytes& mem() const { return std::get<0>(v); }
  const FileAndSize& file() const { return std::get<1>(v); }
  // The data's size: the bytes' length or the recorded size.
  std::uint64_t size() const { return is_mem() ? mem().size() : file().size; }
};

struct CompleteStorage {
  MemoryOrFile data;
  MemoryOrFile outboard;
  std::uint64_t size() const { return data.size(); }
};

// Converts a partial blob whose bitfield is complete with `size`: data and
// outboard go to memory or stay in their files by the inline limits.  No
// file is removed: the metadata actor deletes what the new entry does not
// use once it is stored.
util::IoResult<std::pair<CompleteStorage, EntryState>> into_complete(PartialFileStorage storage, std::uint64_t size,
                                                                     const StorageContext& ctx);

struct StateInitial {};
struct StateLoading {};
struct StateNonExisting {};
struct StatePoisoned {};

struct VornFileState {
  std::variant<StateInitial, StateLoading, StateNonExisting, PartialMemoryState, PartialFileStorage, CompleteStorage,
               StatePoisoned>
      v;
  // "Initial", "Loading", "NonExisting", "PartialMem", "Partial", "Complete", "Poisoned".
  std::string_view name() const;
  // For loaded states: NonExisting is the empty bitfield; Initial, Loading
  // and Poisoned stop the program.
  Bitfield bitfield() const;
};

// One batch applied to a state: the new state and the entry change to
// report.  On error the caller keeps Poisoned.
struct BatchOutcome {
  VornFileState state;
  std::optional<EntryState> change;
};
util::IoResult<BatchOutcome> write_batch_state(VornFileState state, std::span<const VornContentItem> items,
                                               const Bitfield& batch, const StorageContext& ctx);

// The state a database entry describes (the loading step after the entry
// was read): nothing gives NonExisting; a partial entry loads its files and
// may turn out complete, in which case the entry to store is returned too.
struct LoadedState {
  VornFileState state;
  std::optional<EntryState> replace_entry;
};
util::IoResult<LoadedState> state_from_entry(const std::optional<EntryState>& entry, const StorageContext& ctx);

// Opens the first of `paths` that opens for reading (links followed: the
// paths are the user's own).  Reported on failure:
// the first error that is not "not found", else the last "not found".
util::IoResult<util::os::Fd> open_external_data(std::span<const std::filesystem::path> paths);

// The shared cell of one hash's state.  Copies share the cell.
class VornFileEntry {
 public:
  VornFileEntry();

  std::uint64_t version() const;
  // A ticket for the next change (see util::rt::Notify).
  util::rt::Notified changed() const;

  util::IoResult<std::uint64_t> current_size() const;
  // An outboard reader over this entry for a tree of the current size
  // rooted at `hash`; the error of current_size().
  util::IoResult<std::unique_ptr<vorn_tree::Outboard>> outboard(const Hash& hash) const;
  // A reader of the data from wherever the state keeps it at the moment of
  // each read, so a blob that completes meanwhile stays readable; the error
  // of current_size().  A read past the stored data is an unexpected end of
  // file.
  util::IoResult<std::unique_ptr<vorn_tree::PositionedReader>> data_reader() const;
  // The bytes [offset, offset + len) of the data (shared when in memory).
  util::IoResult<util::Bytes> read_data_at(std::uint64_t offset, std::size_t len) const;
  util::IoResult<Bitfield> bitfield() const;
  // Nothing for Poisoned.
  std::optional<Bitfield> observe_bitfield() const;
  std::string_view state_name() const;

  // Applies one batch under the write lock (Poisoned while it runs and on
  // failure), then sends the change with `send_update` after the lock is
  // released; a failed send is "send update".
  util::IoResult<void> write_batch(const StorageContext& ctx, std::span<const VornContentItem> items,
                                   const Bitfield& batch,
                                   const std::function<bool(const Hash&, EntryState)>& send_update);
  // Installs a finished import's data and outboard unless the state is
  // Initial, Loading or already Complete.
  void complete(MemoryOrFile data, MemoryOrFile outboard);
  // Installs a finished import into an entry nobody has loaded (Initial):
  // the import's own entry update, merged with whatever the database
  // holds, then records it, so reading the database first would tell
  // nothing.  False, and nothing taken, in any other state.
  bool complete_unloaded(MemoryOrFile& data, MemoryOrFile& outboard);
  // Initial becomes Loading and the caller loads; Loading: the caller
  // waits; anything else is loaded.
  enum class LoadStep { Load, Wait, Loaded };
  LoadStep begin_load();
  void replace(VornFileState state);
  // Takes the state out leaving Poisoned, without waking anybody.
  VornFileState take();

 private:
  friend class EntryOutboard;
  friend class EntryData;
  util::IoResult<void> read_data_into(std::uint64_t offset, std::span<std::uint8_t> buf) const;
  struct Cell;
  void bump_locked();
  std::shared_ptr<Cell> cell_;
};

}  // namespace ruvo_blobs::store::fs
