#pragma once
// Opening "blobs.db": create or open the file and its tables, judge from the
// run record how the last run ended, run the recovery pass when the machine
// may have gone down since, mark the new run, and hand over the state the
// metadata actor starts from.  Also the end of a run: removing the run
// record and closing the database.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ruvo-blobs/format/hash.hpp"
#include "ruvo-blobs/store/fs/meta/delete_set_handle.hpp"
#include "ruvo-blobs/store/fs/meta/error.hpp"
#include "ruvo-blobs/store/fs/meta/kv.hpp"
#include "ruvo-blobs/store/fs/meta/tables.hpp"
#include "util/error.hpp"

namespace ruvo_blobs::store::fs::meta {

inline constexpr std::string_view TARGET = "ruvo_blobs::store::fs::meta";
inline constexpr std::string_view DB_FILE_NAME = "blobs.db";

// The folders of a store and the files of a blob in its data folder.
struct StorePaths {
  std::filesystem::path data_dir;
  std::filesystem::path temp_dir;

  // data_dir / "<64 hex>.data", ".ovorn4", ".sizes4", ".bitfield".
  std::filesystem::path data_path(const Hash& hash) const;
  std::filesystem::path outboard_path(const Hash& hash) const;
  std::filesystem::path sizes_path(const Hash& hash) const;
  std::filesystem::path bitfield_path(const Hash& hash) const;
  std::filesystem::path part_path(const Hash& hash, FilePart part) const;
};

// How many commands share one transaction, and for how long a batch takes
// further commands.
struct BatchLimits {
  std::size_t max_read_batch = 10000;
  std::chrono::milliseconds max_read_duration{1000};
  std::size_t max_write_batch = 1000;
  std::chrono::milliseconds max_write_duration{500};
};

// What the recovery pass reports, in this order.
struct RecoveryCounts {
  std::uint64_t complete = 0;  // complete entries demoted to partial
  std::uint64_t partial = 0;   // partial entries whose bitfield went
  std::uint64_t external = 0;  // entries with external data, left alone
};

// The recovery pass: works on the tables of the opening transaction.
using RecoverEntries = std::function<ActorResult<RecoveryCounts>(Tables& tables, const StorePaths& paths)>;
// The machine's boot id; nothing when it cannot be read.
using BootIdSource = std::function<std::optional<std::string>()>;
// Takes the store folder's lock before the file is opened; the returned
// guard is held until the database is closed.
using FolderLock = std::function<util::IoResult<std::shared_ptr<void>>(const std::filesystem::path& db_path)>;

// The kernel's id of this boot; nothing when it cannot be read.
std::optional<std::string> read_boot_id();

enum class RunVerdict { CleanShutdown, MachineKeptRunning, LastRunSynced, MachineMayHaveGoneDown };
std::string_view run_verdict_name(RunVerdict v);

// The verdict on the stored run record (nothing: no record) for the boot id
// of this run.
RunVerdict judge_run(const std::optional<util::ByteView>& stored, const std::optional<std::string>& current_boot_id);

using ProtectedHashes = std::unordered_set<Hash>;

// The recovery pass the store uses (recovery.hpp).
ActorResult<RecoveryCounts> recover_entries(Tables& tables, const StorePaths& paths);

struct OpenHooks {
  RecoverEntries recover_entries = meta::recover_entries;
  BootIdSource boot_id = read_boot_id;
  FolderLock folder_lock;          // none: the folder is not locked
};

// The metadata actor's state that the opening builds: the open database
// (until close_database), the delete set, the store paths, the batch limits
// and an empty set of protected hashes.  Dropping it closes the database
// without removing the run record.
class MetaDbState {
 public:
  MetaDbState(kv::Database db, std::shared_ptr<DeleteSetHandle> delete_set, std::shared_ptr<const StorePaths> paths,
              BatchLimits limits, std::shared_ptr<void> folder_lock);
  MetaDbState(MetaDbState&& o) noexcept;
  MetaDbState& operator=(MetaDbState&& o) noexcept;
  ~MetaDbState();

  // The open database; stops the program with "database not open" after
  // close_database.
  kv::Database& database();
  const kv::Database& database() const;
  bool database_open() const { return db_.has_value(); }
  // Closes the database if it is open (DEBUG "closing database", then
  // "database closed"); does nothing otherwise.
  void close_database();

  std::shared_ptr<DeleteSetHandle> delete_set;
  std::shared_ptr<const StorePaths> paths;
  BatchLimits limits;
  ProtectedHashes protected_hashes;

 private:
  std::optional<kv::Database> db_;
  std::shared_ptr<void> folder_lock_;
};

inline void close_database(MetaDbState& state) { state.close_database(); }

// The opening without the inbox (open_meta_db below carries it along).
ActorResult<MetaDbState> open_meta_database(const std::filesystem::path& db_path,
                                            std::shared_ptr<DeleteSetHandle> delete_set,
                                            std::shared_ptr<const StorePaths> paths, BatchLimits limits,
                                            bool sync_files, const OpenHooks& hooks);

template <class Inbox>
struct MetaActorInit {
  Inbox inbox;
  MetaDbState state;
};

// Opens the database and returns the actor's initial state with its inbox.
// On failure the inbox is dropped with the call, which closes the actor's
// command channel.
template <class Inbox>
ActorResult<MetaActorInit<Inbox>> open_meta_db(const std::filesystem::path& db_path, Inbox inbox,
                                               std::shared_ptr<DeleteSetHandle> delete_set,
                                               std::shared_ptr<const StorePaths> paths, BatchLimits limits,
                                               bool sync_files, const OpenHooks& hooks) {
  auto state = open_meta_database(db_path, std::move(delete_set), std::move(paths), limits, sync_files, hooks);
  if (!state) return util::unexpected(std::move(state.error()));
  return MetaActorInit<Inbox>{std::move(inbox), std::move(*state)};
}

// Removes the run record in a write transaction of its own: the end of a
// clean run.  On failure the record stays.
ActorResult<void> write_run_record(kv::Database& db);

}  // namespace ruvo_blobs::store::fs::meta
