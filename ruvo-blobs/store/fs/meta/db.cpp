/*
 * Opens the metadata database inside one write transaction that judges the previous run from its
 * stored record, replaces that record with one for the new run, and calls the recovery pass when
 * the verdict asks for it. The record stays in the file while the run lasts and write_run_record
 * removes it, so finding one at the next opening means that no removal was committed. The
 * resulting MetaDbState owns both the open database and the folder lock, and lets go of the
 * database first.
 */
#include "ruvo-blobs/store/fs/meta/db.hpp"

#include <fmt/format.h>

#include "util/codec.hpp"
#include "util/diag.hpp"
#include "util/os.hpp"

namespace ruvo_blobs::store::fs::meta {

// The four named paths below and the delete set's commit all build their paths here, so the name a
// file is looked up by and the name it is removed by cannot drift apart.
std::filesystem::path StorePaths::part_path(const Hash& hash, FilePart part) const {
  return data_dir / file_part_file_name(hash, part);
}
std::filesystem::path StorePaths::data_path(const Hash& hash) const { return part_path(hash, FilePart::Data); }
std::filesystem::path StorePaths::outboard_path(const Hash& hash) const { return part_path(hash, FilePart::Outboard); }
std::filesystem::path StorePaths::sizes_path(const Hash& hash) const { return part_path(hash, FilePart::Sizes); }
std::filesystem::path StorePaths::bitfield_path(const Hash& hash) const { return part_path(hash, FilePart::Bitfield); }


using util::unexpected;
namespace diag = util::diag;

std::optional<std::string> read_boot_id() {
  auto id = util::os::boot_id();
  if (!id) return std::nullopt;
  return std::move(*id);
}

std::string_view run_verdict_name(RunVerdict v) {
  switch (v) {
    case RunVerdict::CleanShutdown: return "CleanShutdown";
    case RunVerdict::MachineKeptRunning: return "MachineKeptRunning";
    case RunVerdict::LastRunSynced: return "LastRunSynced";
    case RunVerdict::MachineMayHaveGoneDown: return "MachineMayHaveGoneDown";
  }
  return "MachineMayHaveGoneDown";
}

// The order of the checks matters, as a matching boot id wins over the synced flag. A stored {A,
// not synced} gives MachineKeptRunning under boot A and MachineMayHaveGoneDown under boot B; {A,
// synced} under boot B gives LastRunSynced.
RunVerdict judge_run(const std::optional<util::ByteView>& stored, const std::optional<std::string>& current_boot_id) {
  if (!stored) return RunVerdict::CleanShutdown;
  auto record = decode_run_record(*stored);
  // A record that cannot be decoded proves nothing about the last run, so it gets the verdict that
  // triggers recovery.
  if (!record) return RunVerdict::MachineMayHaveGoneDown;
  // Both ids must be present: two empty optionals compare equal and would pass for the same boot.
  if (record->boot_id && current_boot_id && *record->boot_id == *current_boot_id) {
    return RunVerdict::MachineKeptRunning;
  }
  return record->synced ? RunVerdict::LastRunSynced : RunVerdict::MachineMayHaveGoneDown;
}

// ---- MetaDbState ----

MetaDbState::MetaDbState(kv::Database db, std::shared_ptr<DeleteSetHandle> ds, std::shared_ptr<const StorePaths> p,
                         BatchLimits l, std::shared_ptr<void> lock)
    : delete_set(std::move(ds)), paths(std::move(p)), limits(l), db_(std::move(db)), folder_lock_(std::move(lock)) {}

// A moved-from std::optional still holds a value, so db_ is exchanged for nullopt. Otherwise the
// source's destructor would take its database for open and go through closing it.
MetaDbState::MetaDbState(MetaDbState&& o) noexcept
    : delete_set(std::move(o.delete_set)),
      paths(std::move(o.paths)),
      limits(o.limits),
      protected_hashes(std::move(o.protected_hashes)),
      db_(std::exchange(o.db_, std::nullopt)),
      folder_lock_(std::move(o.folder_lock_)) {}

MetaDbState& MetaDbState::operator=(MetaDbState&& o) noexcept {
  if (this != &o) {
    // The database held so far is closed while its own folder lock is still in place; only then do
    // the members below take over the other state.
    close_database();
    delete_set = std::move(o.delete_set);
    paths = std::move(o.paths);
    limits = o.limits;
    protected_hashes = std::move(o.protected_hashes);
    db_ = std::exchange(o.db_, std::nullopt);
    folder_lock_ = std::move(o.folder_lock_);
  }
  return *this;
}

MetaDbState::~MetaDbState() { close_database(); }

kv::Database& MetaDbState::database() {
  if (!db_) util::panic("database not open");
  return *db_;
}

const kv::Database& MetaDbState::database() const {
  if (!db_) util::panic("database not open");
  return *db_;
}

void MetaDbState::close_database() {
  if (!db_) return;
  std::optional<kv::Database> db = std::exchange(db_, std::nullopt);
  diag::debug(TARGET, "closing database");
  // Destroys the database here and not at the end of the scope, which would come after the lock's
  // release and after the second event.
  db.reset();
  // The folder stays locked until the file is closed.
  folder_lock_.reset();
  diag::debug(TARGET, "database closed");
}

// ---- opening ----

namespace {

constexpr std::string_view kKeptRunning =
    "the blob store was not shut down cleanly, but the machine kept running, so nothing that was written got lost";
constexpr std::string_view kLastRunSynced =
    "the blob store was not shut down cleanly, but its last run synced its files, so an OS crash cannot have "
    "damaged entries";
constexpr std::string_view kMayHaveGoneDown =
    "the blob store was not shut down cleanly, and the machine may have gone down too, so entries are checked "
    "again in case an OS crash lost data";

util::ByteView key_bytes(std::string_view s) {
  return util::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Clears the delete set's pending removals when the opening fails after the
// tables were opened.
struct ClearOnFailure {
  // Not owned. The shared pointer held by the opening function outlives this guard on every
  // failing return.
  DeleteSetHandle* handle;
  bool armed = false;
  ~ClearOnFailure() {
    if (armed) clear_pending_deletes(*handle);
  }
};

}  // namespace

// Table creation, the new run record and recovery's changes share one transaction, so they reach
// the file together or not at all. After a failed opening the old record is still there, and the
// next attempt reaches its verdict from the same data.
ActorResult<MetaDbState> open_meta_database(const std::filesystem::path& db_path,
                                            std::shared_ptr<DeleteSetHandle> delete_set,
                                            std::shared_ptr<const StorePaths> paths, BatchLimits limits,
                                            bool sync_files, const OpenHooks& hooks) {
  if (!delete_set || !paths) util::panic("open_meta_db needs the delete set and the store paths");
  if (!hooks.recover_entries) util::panic("open_meta_db needs the recovery pass");
  diag::debug(TARGET, fmt::format("creating or opening meta database at {}", db_path.string()));

  // Declared before the database, so that a failing return destroys it after the database and the
  // folder stays locked until the file is closed.
  std::shared_ptr<void> lock;
  if (hooks.folder_lock) {
    auto l = hooks.folder_lock(db_path);
    if (!l) return unexpected(ActorError::other(std::move(l.error())));
    lock = std::move(*l);
  }

  auto opened = kv::Database::open(db_path);
  if (!opened) return unexpected(ActorError::from_kv(std::move(opened.error())));
  kv::Database db = std::move(*opened);

  // From here on every failure drops the transaction (nothing of it reaches
  // the file) and the database.
  auto tx = db.begin_write();
  if (!tx) return unexpected(ActorError::transaction(std::move(tx.error())));
  ClearOnFailure clear{delete_set.get(), true};

  delete_set_check(*delete_set);
  auto tables = open_tables(*tx, *delete_set);
  if (!tables) return unexpected(ActorError::table(std::move(tables.error())));
  auto meta = open_meta_table(*tx);
  if (!meta) return unexpected(ActorError::table(std::move(meta.error())));

  std::optional<std::string> boot_id = hooks.boot_id ? hooks.boot_id() : std::nullopt;
  // The record holds text: an id that is not UTF-8 counts as unreadable.
  if (boot_id && !util::is_utf8(*boot_id)) boot_id.reset();

  // The old record has to be read and judged before the insert below, which overwrites it under
  // the same key.
  auto stored = meta->get(key_bytes(RUN_KEY));
  if (!stored) return unexpected(ActorError::storage(std::move(stored.error())));
  std::optional<util::ByteView> stored_view;
  if (*stored) stored_view = (*stored)->view();
  RunVerdict verdict = judge_run(stored_view, boot_id);

  // Written after every verdict, a clean shutdown included, so that from this commit on a run
  // counts as unclean until its record is removed. The id is the one judged above, possibly none.
  auto record = encode_run_record(RunRecord{boot_id, sync_files});
  if (auto w = meta->insert(key_bytes(RUN_KEY), record); !w) {
    return unexpected(ActorError::storage(std::move(w.error())));
  }

  switch (verdict) {
    case RunVerdict::CleanShutdown: break;
    case RunVerdict::MachineKeptRunning: diag::info(TARGET, std::string(kKeptRunning)); break;
    case RunVerdict::LastRunSynced: diag::info(TARGET, std::string(kLastRunSynced)); break;
    case RunVerdict::MachineMayHaveGoneDown: {
      diag::warn(TARGET, std::string(kMayHaveGoneDown));
      // Runs in the opening transaction, before the commit. An error returned here therefore also
      // discards the record just inserted.
      auto counts = hooks.recover_entries(*tables, *paths);
      if (!counts) return unexpected(std::move(counts.error()));
      diag::info(TARGET, fmt::format("{} complete and {} partial entries are checked against their files when next "
                                     "loaded",
                                     counts->complete, counts->partial));
      if (counts->external != 0) {
        diag::warn(TARGET,
                   fmt::format("{} entries with external data are not checked, since the data is not ours",
                               counts->external));
      }
      break;
    }
  }

  // The table handles hold nothing the commit waits for; they are not used
  // past this point.
  if (auto c = std::move(*tx).commit(); !c) return unexpected(ActorError::commit(std::move(c.error())));

  // Disarmed first, so that the set is cleared once and not again by the guard. Clearing removes
  // no files: whatever recovery scheduled is forgotten, not carried out.
  clear.armed = false;
  clear_pending_deletes(*delete_set);
  return MetaDbState(std::move(db), std::move(delete_set), std::move(paths), limits, std::move(lock));
}

// judge_run reads a missing record as a clean shutdown, so this belongs after the run's last
// write: a crash later on would go unnoticed at the next opening. Removing a record that is
// already gone succeeds too.
ActorResult<void> write_run_record(kv::Database& db) {
  auto tx = db.begin_write();
  if (!tx) return unexpected(ActorError::transaction(std::move(tx.error())));
  auto meta = open_meta_table(*tx);
  if (!meta) return unexpected(ActorError::table(std::move(meta.error())));
  if (auto r = meta->remove(key_bytes(RUN_KEY)); !r) return unexpected(ActorError::storage(std::move(r.error())));
  if (auto c = std::move(*tx).commit(); !c) return unexpected(ActorError::commit(std::move(c.error())));
  return {};
}

}  // namespace ruvo_blobs::store::fs::meta
