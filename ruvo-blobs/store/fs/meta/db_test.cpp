/*
 * Runs the opening, the verdicts and the end of a run against real database files in temporary
 * folders. Store joins such a folder with a recording delete set and a stub recovery pass; a test
 * first plays a previous run through clean_run or unclean_run, then opens again under a boot id of
 * its choice. Results are checked through the captured events, the counters of the stub and the
 * delete set, and the run record read back from the file.
 */
#include "ruvo-blobs/store/fs/meta/db.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ruvo-blobs/store/fs/meta/test_support.hpp"
#include "util/diag.hpp"

namespace ruvo_blobs::store::fs::meta {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::RecordingDeleteSet;
using testing::TempDir;
using util::diag::Level;

// These texts are spelled out again because the constants in db.cpp have internal linkage; a
// change of wording has to be made in both places.
constexpr std::string_view kKept =
    "the blob store was not shut down cleanly, but the machine kept running, so nothing that was written got lost";
constexpr std::string_view kSynced =
    "the blob store was not shut down cleanly, but its last run synced its files, so an OS crash cannot have "
    "damaged entries";
constexpr std::string_view kMayHaveGoneDown =
    "the blob store was not shut down cleanly, and the machine may have gone down too, so entries are checked "
    "again in case an OS crash lost data";

util::ByteView run_key() { return {reinterpret_cast<const std::uint8_t*>(RUN_KEY.data()), RUN_KEY.size()}; }

// One store folder with everything an opening needs. The members are initialised in order, and
// paths is built from dir, so dir has to stay in front of it.
struct Store {
  TempDir dir;
  std::shared_ptr<RecordingDeleteSet> ds = std::make_shared<RecordingDeleteSet>();
  std::shared_ptr<StorePaths> paths = std::make_shared<StorePaths>(StorePaths{dir / "data", dir / "temp"});
  int recoveries = 0;
  // What the stub reports, not a count of real rows: it yields "2 complete and 1 partial" in the
  // event, and the 0 suppresses the warning about external data.
  RecoveryCounts counts{2, 1, 0};
  std::optional<ActorError> recovery_error;

  std::filesystem::path db_path() const { return dir / "blobs.db"; }

  OpenHooks hooks(std::optional<std::string> boot) {
    OpenHooks h;
    h.boot_id = [boot] { return boot; };
    // Captures this, so the hooks may only be used while the Store is alive and in place.
    h.recover_entries = [this](Tables& t, const StorePaths& p) -> ActorResult<RecoveryCounts> {
      ++recoveries;
      EXPECT_EQ(p.data_dir, paths->data_dir);
      // Recovery writes into the opening transaction.
      EXPECT_TRUE(t.blobs.insert(EMPTY_HASH.view(), EntryState::partial(7).to_db_bytes().value()));
      schedule_delete(*t.delete_after_commit, EMPTY_HASH, {FilePart::Bitfield});
      // Fails only after the row and the removal are in place, so a test can see that both are
      // undone.
      if (recovery_error) return util::unexpected(*recovery_error);
      return counts;
    };
    return h;
  }

  ActorResult<MetaDbState> open(std::optional<std::string> boot, bool sync_files = false) {
    return open_meta_database(db_path(), ds, paths, BatchLimits{}, sync_files, hooks(std::move(boot)));
  }

  // A run that ends without removing its record (a killed process).
  void unclean_run(std::optional<std::string> boot, bool sync_files) {
    // The state is destroyed on return, which closes the database and leaves the record behind. A
    // failed ASSERT leaves only this helper; the calling test goes on.
    auto s = open(std::move(boot), sync_files);
    ASSERT_TRUE(s) << s.error().report();
  }
  // Ends the run in the proper order: the record is removed while the database is still open, and
  // the state closes it on return.
  void clean_run(std::optional<std::string> boot) {
    auto s = open(std::move(boot));
    ASSERT_TRUE(s);
    ASSERT_TRUE(write_run_record(s->database()));
  }

  // The stored run record, read straight from the file.
  std::optional<Bytes> run_record() const {
    // Gives nothing both when the table cannot be opened and when it has no record, so a file that
    // was never opened as a store can be asked too.
    auto db = kv::Database::open(db_path()).value();
    auto rx = db.begin_read().value();
    auto meta = rx.open_table(META_TABLE);
    if (!meta) return std::nullopt;
    auto v = meta->get(run_key()).value();
    if (!v) return std::nullopt;
    // Copied out, because the read transaction and the database end with this call.
    return v->to_vector();
  }
  // In these tests only the stub recovery writes this key, so finding the row shows that
  // recovery's writes were committed.
  bool has_recovered_row() const {
    auto db = kv::Database::open(db_path()).value();
    auto rx = db.begin_read().value();
    return open_read_tables(rx).value().blobs.get(EMPTY_HASH.view()).value().has_value();
  }
};

using Events = std::vector<std::pair<Level, std::string>>;

// Keeps only the events of the opening code's own target, so that events logged under other
// targets cannot upset the exact comparisons.
Events events_of(const util::diag::CaptureSink& sink) {
  Events out;
  for (const auto& e : sink.events()) {
    if (e.target == TARGET) out.emplace_back(e.level, e.message);
  }
  return out;
}

// Each case plays a previous run with before, then opens under boot. In "killed, machine
// restarted" the first run leaves {A, not synced}; opening under "B" matches neither the id nor
// the synced flag, so recovery runs once and a warning and the counts are logged. With synced set,
// the same restart logs one info event and skips recovery.
TEST(OpenMetaDb, Verdicts) {
  std::string open_event_prefix = "creating or opening meta database at ";
  std::string counts_event = "2 complete and 1 partial entries are checked against their files when next loaded";
  struct Case {
    std::string name;
    std::function<void(Store&)> before;
    std::optional<std::string> boot;
    RecoveryCounts counts;
    Events after_open;  // besides the DEBUG open event
    bool recovery;
  } cases[] = {
      {"new folder", [](Store&) {}, "A", {}, {}, false},
      {"clean shutdown", [](Store& s) { s.clean_run("A"); }, "B", {}, {}, false},
      {"killed, same boot", [](Store& s) { s.unclean_run("A", false); }, "A", {}, {{Level::Info, std::string(kKept)}},
       false},
      {"killed, machine restarted",
       [](Store& s) { s.unclean_run("A", false); },
       "B",
       {2, 1, 0},
       {{Level::Warn, std::string(kMayHaveGoneDown)}, {Level::Info, counts_event}},
       true},
      {"killed, restarted, external data",
       [](Store& s) { s.unclean_run("A", false); },
       "B",
       {2, 1, 3},
       {{Level::Warn, std::string(kMayHaveGoneDown)},
        {Level::Info, counts_event},
        {Level::Warn, "3 entries with external data are not checked, since the data is not ours"}},
       true},
      {"killed, restarted, synced", [](Store& s) { s.unclean_run("A", true); }, "B", {},
       {{Level::Info, std::string(kSynced)}}, false},
      {"stored boot id missing, not synced",
       [](Store& s) { s.unclean_run(std::nullopt, false); },
       "A",
       {2, 1, 0},
       {{Level::Warn, std::string(kMayHaveGoneDown)}, {Level::Info, counts_event}},
       true},
      {"current boot id missing, synced", [](Store& s) { s.unclean_run("A", true); }, std::nullopt, {},
       {{Level::Info, std::string(kSynced)}}, false},
      {"both boot ids missing, synced", [](Store& s) { s.unclean_run(std::nullopt, true); }, std::nullopt, {},
       {{Level::Info, std::string(kSynced)}}, false},
      {"record of form 1",
       [](Store& s) {
         // The clean run leaves a file with its tables but no record, so the bytes inserted below
         // are the only record the opening finds. Both openings use boot "A", so the expected
         // recovery shows that these bytes do not yield a matching boot id.
         s.clean_run("A");
         auto db = kv::Database::open(s.db_path()).value();
         auto tx = db.begin_write().value();
         ASSERT_TRUE(open_meta_table(tx)->insert(run_key(), Bytes{0x01, 0x00, 0x00}));
         ASSERT_TRUE(std::move(tx).commit());
       },
       "A",
       {2, 1, 0},
       {{Level::Warn, std::string(kMayHaveGoneDown)}, {Level::Info, counts_event}},
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    c.before(s);
    // The runs played by before also go through open, so the counters are reset or noted here to
    // measure the tested opening alone.
    s.recoveries = 0;
    s.counts = c.counts;
    int clears = s.ds->clears;
    Events events;
    {
      util::diag::ScopedCapture cap;
      auto state = s.open(c.boot);
      ASSERT_TRUE(state) << state.error().report();
      // Copied while the state is still open; its destruction at the end of this block would add
      // the two closing events.
      events = events_of(*cap);
      EXPECT_TRUE(state->protected_hashes.empty());
      EXPECT_TRUE(state->database_open());
    }
    ASSERT_FALSE(events.empty());
    // Compared apart from the rest, because its text contains the path of the temporary folder.
    EXPECT_EQ(events[0].first, Level::Debug);
    EXPECT_EQ(events[0].second, open_event_prefix + s.db_path().string());
    EXPECT_EQ(Events(events.begin() + 1, events.end()), c.after_open);
    EXPECT_EQ(s.recoveries, c.recovery ? 1 : 0);
    // Recovery's writes were committed with the opening; its scheduled
    // removals were dropped after the commit.
    EXPECT_EQ(s.has_recovered_row(), c.recovery);
    EXPECT_TRUE(s.ds->pending.empty());
    EXPECT_EQ(s.ds->clears, clears + 1);
    // The new record: this run's boot id, synced = false.
    EXPECT_EQ(s.run_record(), encode_run_record({c.boot, false}));
  }
}

// The stored {A, not synced} under boot "B" demands recovery, which fails before the commit. If
// the new record were committed ahead of recovery, the second attempt would find "B", take the
// machine for kept running and skip the check; two recoveries show that this does not happen.
TEST(OpenMetaDb, FailingRecoveryLeavesTheOldRunRecord) {
  Store s;
  s.unclean_run("A", false);
  auto old = s.run_record();
  ASSERT_TRUE(old);
  s.recovery_error = ActorError::inconsistent("inline part missing for x");
  auto inbox = std::make_shared<int>(0);
  int clears = s.ds->clears;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = open_meta_db(s.db_path(), inbox, s.ds, s.paths, BatchLimits{}, false, s.hooks("B"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "inconsistent database state: inline part missing for x");
  }
  EXPECT_EQ(inbox.use_count(), 1);  // the inbox went with the failed calls
  // Each attempt judged the same and ran recovery again; nothing reached
  // the file, and the removals it scheduled were dropped.
  EXPECT_EQ(s.recoveries, 2);
  EXPECT_EQ(s.run_record(), old);
  EXPECT_FALSE(s.has_recovered_row());
  EXPECT_TRUE(s.ds->pending.empty());
  EXPECT_EQ(s.ds->clears, clears + 2);
}

// A file that cannot be opened gives an empty result, not an error.
Bytes file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenMetaDb, ATableOfOtherTypesIsRefusedAndTheFileStaysAsItWas) {
  // Two key types that must each be refused: one under another name, and one named
  // ruvo_blobs::Hash that has 16 where the first has 32.
  for (kv::TypeDecl key : {kv::TypeDecl{"other", kv::TypeKind::UserDefined, 32, 1},
                           kv::TypeDecl{"ruvo_blobs::Hash", kv::TypeKind::UserDefined, 16, 1}}) {
    Store s;
    {
      auto db = kv::Database::open(s.db_path()).value();
      auto tx = db.begin_write().value();
      ASSERT_TRUE(tx.open_table(kv::TableDef{"blobs-0", key, ENTRY_STATE_TYPE}));
      ASSERT_TRUE(std::move(tx).commit());
    }
    // Read after the block above has closed the database. Equal bytes later on show that the
    // refused opening left no trace in the file, although it had begun a write transaction.
    auto before = file_bytes(s.db_path());
    auto r = s.open("A");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ActorErrorKind::Table);
    EXPECT_TRUE(r.error().display().starts_with("table error: ")) << r.error().display();
    EXPECT_EQ(file_bytes(s.db_path()), before);
    EXPECT_FALSE(std::filesystem::exists(s.dir / "blobs.db-wal"));
    EXPECT_EQ(s.run_record(), std::nullopt);
  }
}

TEST(OpenMetaDb, FailuresBeforeTheTablesMapToTheirKinds) {
  Store s;
  // The temporary stream is destroyed at the end of the statement, so the junk is flushed to disk
  // before the opening reads it.
  std::ofstream(s.db_path()) << std::string(4096, 'j');
  auto r = s.open("A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ActorErrorKind::Database);

  Store t;
  t.clean_run("A");
  std::shared_ptr<void> held;
  OpenHooks h = t.hooks("A");
  h.folder_lock = [&](const std::filesystem::path&) -> util::IoResult<std::shared_ptr<void>> {
    if (held) return util::unexpected(util::IoError(util::IoKind::ResourceBusy, "store folder is in use"));
    // The assignment returns held itself, which is copied into the result, so the guard then has
    // two owners: this test and the opening.
    return held = std::make_shared<int>(1);
  };
  auto first = open_meta_database(t.db_path(), t.ds, t.paths, BatchLimits{}, false, h);
  ASSERT_TRUE(first);
  auto second = open_meta_database(t.db_path(), t.ds, t.paths, BatchLimits{}, false, h);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ActorErrorKind::Other);
  EXPECT_EQ(second.error().source()->display(), "store folder is in use");
  // A weak pointer watches the guard without keeping it alive. Once held is reset, the open state
  // is the last owner, and closing its database must release the guard.
  std::weak_ptr<void> lock = held;
  held.reset();
  EXPECT_FALSE(lock.expired());  // held by the open state
  first->close_database();
  EXPECT_TRUE(lock.expired());
}

TEST(OpenMetaDb, CloseDatabaseOnceAndThenNotOpen) {
  Store s;
  auto state = s.open("A");
  ASSERT_TRUE(state);
  // Capturing starts after the opening, so only the events of closing are seen.
  util::diag::ScopedCapture cap;
  state->close_database();
  EXPECT_EQ(events_of(*cap), (Events{{Level::Debug, "closing database"}, {Level::Debug, "database closed"}}));
  cap->clear();
  state->close_database();
  EXPECT_TRUE(events_of(*cap).empty());
  EXPECT_THROW(state->database(), util::Panic);
}

TEST(OpenMetaDb, WriteRunRecordEndsTheRun) {
  Store s;
  {
    auto state = s.open("A", true);
    ASSERT_TRUE(state);
    // Read through a second handle while the state is open: the record is in the file from the
    // opening on, not only once the run ends.
    EXPECT_EQ(s.run_record(), encode_run_record({"A", true}));
    ASSERT_TRUE(write_run_record(state->database()));
    EXPECT_EQ(s.run_record(), std::nullopt);
    // Removing a missing record is no failure.
    ASSERT_TRUE(write_run_record(state->database()));
  }
  auto state = s.open("A");
  ASSERT_TRUE(state);
  // Lets every operation but the commit through, so the removal succeeds inside the transaction
  // and is lost when the commit fails.
  state->database().set_fault_hook([](kv::Op op, std::string_view) -> std::optional<kv::KvError> {
    if (op != kv::Op::Commit) return std::nullopt;
    return kv::KvError(kv::KvErrorKind::Commit, "disk full");
  });
  auto r = write_run_record(state->database());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "commit error: disk full");
  state->close_database();
  EXPECT_TRUE(s.run_record());  // the record stays
}

}  // namespace
}  // namespace ruvo_blobs::store::fs::meta
