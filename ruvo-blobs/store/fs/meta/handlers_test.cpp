/*
 * Runs the Update and Set handlers against a real database in a temporary directory and checks
 * what they leave behind. A table of scenarios stores an optional raw entry, runs one command,
 * then compares the reply or refusal, the three tables, the protected hashes and the files
 * scheduled for deletion. Further tests inject a storage fault, compare the trace events and
 * repeat a write, read and delete cycle for both table layouts. The first three tests read their
 * results through the still open write transaction; the last one commits and reopens the file.
 */
#include "ruvo-blobs/store/fs/meta/handlers.hpp"

#include <gtest/gtest.h>

#include "ruvo-blobs/store/fs/meta/actor.hpp"
#include "ruvo-blobs/store/fs/meta/test_support.hpp"
#include "ruvo-blobs/store/fs/meta/write_commands.hpp"
#include "util/diag.hpp"

namespace ruvo_blobs::store::fs::meta {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::RecordingDeleteSet;
using testing::TempDir;

// The reply channel stand-in: the handlers only move it.
struct Reply {
  // A recognisable value, so a test can tell that the very channel it passed in came back.
  int id = 0;
};

const Hash H = Hash::of(std::string_view("blob"));

util::Bytes bytes_of(std::string_view s) { return util::Bytes::copy_from(s); }

EntryState owned(std::uint64_t size, OutboardLocation o = OutboardOwned{}) {
  return EntryState::complete(DataOwned{size}, o);
}

// Member order matters, since members are destroyed in reverse: the tables go before the
// transaction and the delete set they use, and the database before its directory. The transaction
// is never committed here.
struct Fixture {
  TempDir dir;
  kv::Database db = kv::Database::open(dir / "blobs.db").value();
  RecordingDeleteSet ds;
  ProtectedHashes protected_hashes;
  std::optional<kv::WriteTransaction> tx;
  std::optional<Tables> tables;

  Fixture() {
    tx.emplace(db.begin_write().value());
    tables.emplace(open_tables(*tx, ds).value());
  }
  // Inserts bytes without going through the encoder, so a case can start from a value that does
  // not decode. A failed ASSERT leaves only this helper, not the test that called it.
  void store_raw(const Bytes& value) { ASSERT_TRUE(tables->blobs.insert(H.view(), value)); }
  // Copies the value out, and keeps a missing row (nullopt) apart from a row that holds zero
  // bytes.
  std::optional<Bytes> row(kv::Table& t) {
    auto v = t.get(H.view()).value();
    if (!v) return std::nullopt;
    return v->to_vector();
  }
};

// Uses the same encoder as the handlers, so expectations built with it check which state was
// stored, not how it is encoded. The cases with literal bytes pin the encoding.
Bytes encoded(const EntryState& s) {
  auto b = s.to_db_bytes().value();
  return Bytes(b.view().begin(), b.view().end());
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

enum class Cmd { Update, UpdateNoReply, Set };

TEST(Handlers, UpdateAndSetScenarios) {
  using FP = FilePart;
  struct Case {
    std::string name;
    // An absent value means the handler finds no entry, which is a different path from a stored
    // entry of unknown size.
    std::optional<Bytes> stored;  // raw "blobs-0" value before
    Cmd cmd;
    EntryState carried;
    std::string error;  // display of the expected error, empty for success
    std::optional<Bytes> blob_after;
    // Follows the carried state, not the merged one. In the complete onto complete case the entry
    // stays owned(100), yet the rows "d" and "ob" are written.
    std::optional<Bytes> inline_data_after;
    std::optional<Bytes> inline_outboard_after;
    // Compared in order: Sizes and Bitfield come first, then Data if the result holds its data
    // inline, then Outboard unless the outboard is owned. Inline data without an outboard
    // therefore gives all four, owned data with an owned outboard just the first two.
    std::vector<FilePart> scheduled;
  } cases[] = {
      {"update, nothing stored", {}, Cmd::Update, EntryState::partial(std::nullopt), "", Bytes{0x01, 0x00}, {}, {}, {}},
      {"update keeps a known size", encoded(EntryState::partial(5)), Cmd::Update, EntryState::partial(std::nullopt), "",
       encoded(EntryState::partial(5)), {}, {}, {}},
      {"update with a conflicting size", encoded(EntryState::partial(8)), Cmd::Update, EntryState::partial(7),
       "inconsistent database state: validated size mismatch 8 7", encoded(EntryState::partial(8)), {}, {}, {}},
      {"partial to owned", encoded(EntryState::partial(std::nullopt)), Cmd::Update, owned(100), "",
       Bytes{0x00, 0x01, 0x64, 0x01}, {}, {}, {FP::Sizes, FP::Bitfield}},
      {"partial to inline data, no outboard", encoded(EntryState::partial(5)), Cmd::Update,
       EntryState::complete(DataInline{bytes_of("hello")}, OutboardNotNeeded{}), "", Bytes{0x00, 0x00, 0x02},
       text("hello"), {}, {FP::Sizes, FP::Bitfield, FP::Data, FP::Outboard}},
      {"complete onto complete: stored locations stay, carried rows are written", encoded(owned(100)), Cmd::Update,
       EntryState::complete(DataInline{bytes_of("d")}, OutboardInline{bytes_of("ob")}), "", encoded(owned(100)),
       text("d"), text("ob"), {FP::Sizes, FP::Bitfield}},
      {"update without a reply: a complete result drops the files it does not use",
       encoded(EntryState::partial(std::nullopt)), Cmd::UpdateNoReply, owned(3, OutboardNotNeeded{}), "",
       encoded(owned(3, OutboardNotNeeded{})), {}, {}, {FP::Sizes, FP::Bitfield, FP::Outboard}},
      // A fresh import: no earlier run left files behind, none is removed.
      {"complete onto nothing: nothing scheduled", {}, Cmd::Update,
       EntryState::complete(DataInline{bytes_of("hello")}, OutboardNotNeeded{}), "", Bytes{0x00, 0x00, 0x02},
       text("hello"), {}, {}},
      {"update onto a value that does not decode", Bytes{0x02}, Cmd::Update, EntryState::partial(1), "", Bytes{0x02},
       {}, {}, {}},
      {"update with a path that has no UTF-8 form", {}, Cmd::Update,
       EntryState::complete(DataExternal{{std::string("/x\xff", 3)}, 1}, OutboardNotNeeded{}), "ActorError::Other", {},
       {}, {}, {}},
      {"set, nothing stored", {}, Cmd::Set, owned(9), "", encoded(owned(9)), {}, {}, {}},
      {"set partial onto complete: no merge, nothing scheduled", encoded(owned(100)), Cmd::Set,
       EntryState::partial(std::nullopt), "", Bytes{0x01, 0x00}, {}, {}, {}},
      {"set complete onto partial", encoded(EntryState::partial(10)), Cmd::Set,
       EntryState::complete(DataOwned{10}, OutboardInline{bytes_of("tree")}), "", Bytes{0x00, 0x01, 0x0a, 0x00}, {},
       text("tree"), {FP::Sizes, FP::Bitfield, FP::Outboard}},
      // A damaged row tells nothing about files: replaced, nothing scheduled.
      {"set repairs a value that does not decode", Bytes{0x01, 0x07}, Cmd::Set, owned(1), "", encoded(owned(1)), {},
       {}, {}},
      {"set complete onto a value that does not decode", Bytes{0x00, 0x09}, Cmd::Set,
       EntryState::complete(DataInline{bytes_of("d")}, OutboardNotNeeded{}), "", Bytes{0x00, 0x00, 0x02}, text("d"),
       {}, {}},
      {"set with a path that has no UTF-8 form", encoded(EntryState::partial(1)), Cmd::Set,
       EntryState::complete(DataExternal{{std::string("/x\xff/f", 5)}, 1}, OutboardNotNeeded{}), "ActorError::Other",
       encoded(EntryState::partial(1)), {}, {}, {}},
  };
  // The undecodable update fails with an inconsistent-state error naming
  // the hash; the text depends on the decoder's message.
  for (auto& c : cases) {
    // Matched by name, so renaming that case here or in the table leaves its error empty and the
    // test would then expect success.
    if (c.name == "update onto a value that does not decode") {
      c.error = "inconsistent database state: stored entry state of " + H.to_hex() + " does not decode: ";
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so rows, protected hashes and scheduled files cannot carry
    // over from the case before.
    Fixture f;
    if (c.stored) f.store_raw(*c.stored);
    // Must exist before the handler runs, or the error event looked up below would be missed.
    util::diag::ScopedCapture cap;
    ActorResult<WriteOutcome<Reply>> r;
    if (c.cmd == Cmd::Set) {
      r = set_entry(Set<Reply>{H, c.carried, Reply{7}}, f.protected_hashes, *f.tables);
    } else {
      // Stays empty for UpdateNoReply. The handler then succeeds and still returns no reply, so a
      // missing reply alone does not mean a refusal; the refused field decides.
      std::optional<Reply> tx;
      if (c.cmd == Cmd::Update) tx = Reply{7};
      r = update_entry(Update<Reply>{H, c.carried, tx}, f.protected_hashes, *f.tables);
    }
    // None of these is a database failure: none may end the actor.
    ASSERT_TRUE(r) << r.error().display();
    if (c.error.empty()) {
      EXPECT_FALSE(r->refused) << r->refused->display();
      // The reply goes back to the caller, to be answered after the commit.
      EXPECT_EQ(r->reply.has_value(), c.cmd != Cmd::UpdateNoReply);
      if (r->reply) {
        EXPECT_EQ(r->reply->id, 7);
      }
    } else {
      // This request fails: its channel is dropped, an error event says why.
      ASSERT_TRUE(r->refused);
      // Compares the start only, because the undecodable case knows its text just up to the
      // decoder's own message.
      EXPECT_TRUE(r->refused->display().starts_with(c.error)) << r->refused->display();
      EXPECT_FALSE(r->reply);
      // Leaves out the command name at the front, so one pattern fits both "update of" and "set
      // of".
      auto ev = cap->find(" of " + H.to_hex() + " failed: ");
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->level, util::diag::Level::Error);
    }
    // The hash is protected whether or not the command succeeded.
    EXPECT_TRUE(f.protected_hashes.contains(H));
    // For a refused command the expected value equals the stored one, which shows that the refusal
    // came before any write.
    EXPECT_EQ(f.row(f.tables->blobs), c.blob_after);
    EXPECT_EQ(f.row(f.tables->inline_data), c.inline_data_after);
    EXPECT_EQ(f.row(f.tables->inline_outboard), c.inline_outboard_after);
    EXPECT_EQ(f.ds.scheduled, c.scheduled);
    // The scheduled list holds parts without their hash, so the pending pairs are checked for it
    // separately.
    for (const auto& [hash, part] : f.ds.pending) EXPECT_EQ(hash, H);
  }
}

TEST(Handlers, StorageFailuresSurfaceAsStorageErrors) {
  Fixture f;
  // Fails inserts into the inline data table alone. The put into the blobs table comes first and
  // goes through, so the fault strikes in the middle of the update.
  f.db.set_fault_hook([](kv::Op op, std::string_view table) -> std::optional<kv::KvError> {
    if (op == kv::Op::Insert && table == "inline-data-0") return kv::KvError(kv::KvErrorKind::Storage, "disk I/O error");
    return std::nullopt;
  });
  auto r = update_entry(Update<Reply>{H, EntryState::complete(DataInline{bytes_of("x")}, OutboardNotNeeded{}), Reply{}},
                        f.protected_hashes, *f.tables);
  // The result itself is an error here, not a success holding a refusal: that is how a database
  // failure is told apart from a problem of one entry.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ActorErrorKind::Storage);
  EXPECT_EQ(r.error().display(), "storage error: disk I/O error");
  EXPECT_EQ(r.error().source()->display(), "disk I/O error");
  // The entry written before the failing step stays in the transaction.
  EXPECT_EQ(f.row(f.tables->blobs), (Bytes{0x00, 0x00, 0x02}));
}

TEST(Handlers, TraceEventsCarryTheCommandsDebugText) {
  Fixture f;
  // Set up before the commands, since the handlers build their trace texts only when Trace is
  // enabled for TARGET.
  util::diag::ScopedCapture cap;
  ASSERT_TRUE(update_entry(Update<Reply>{H, EntryState::partial(7), Reply{}}, f.protected_hashes, *f.tables));
  ASSERT_TRUE(set_entry(Set<Reply>{H, owned(7), Reply{}}, f.protected_hashes, *f.tables));
  std::vector<std::string> traces;
  for (const auto& e : cap->events()) {
    if (e.level == util::diag::Level::Trace && e.target == TARGET) traces.push_back(e.message);
  }
  // Three events for two commands: Update traces its debug text and then the "updating hash" line,
  // while Set traces once. The text shows "tx: true" because a reply was passed.
  EXPECT_EQ(traces, (std::vector<std::string>{
                        "Update { hash: " + H.to_hex() + ", state: Partial { size: Some(7) }, tx: true }",
                        "updating hash " + H.to_hex() + " to Partial { size: Some(7) }",
                        "Set { hash: " + H.to_hex() + ", state: Complete { data: Owned(7), outboard: Owned } }",
                    }));
}

// Inline rows are written, read and removed alike in a new file (rowid
// inline tables) and in one whose inline tables were made WITHOUT ROWID by
// an earlier version; each file keeps its layout.
TEST(Handlers, InlineRowsWorkInEitherLayoutOfTheInlineTables) {
  for (bool old_file : {true, false}) {
    SCOPED_TRACE(old_file ? "old file" : "new file");
    TempDir dir;
    const util::Bytes data = util::Bytes(std::vector<std::uint8_t>(4096, 0x5a));
    const util::Bytes outboard = bytes_of("outboard pairs");
    // A second blob with the same payloads; it must survive the deletion of the first.
    const Hash other = Hash::of(std::string_view("other"));
    {
      // The inner scope ends the transaction and closes the database before the file is opened
      // again below.
      auto db = kv::Database::open(dir / "blobs.db").value();
      auto tx = db.begin_write().value();
      if (old_file) {
        // def is a copy, so changing its layout leaves the shared table definitions as they are.
        // Creating the tables before open_tables runs is what gives the file the older layout.
        for (kv::TableDef def : {INLINE_DATA_TABLE, INLINE_OUTBOARD_TABLE}) {
          def.layout = kv::Layout::KeyOrdered;
          ASSERT_TRUE(tx.open_table(def));
        }
      }
      RecordingDeleteSet ds;
      ProtectedHashes ph;
      auto tables = open_tables(tx, ds).value();
      for (const Hash& h : {H, other}) {
        auto r = update_entry(Update<Reply>{h, testing::complete_state(DataInline{data}, OutboardInline{outboard}),
                                            Reply{1}},
                              ph, tables);
        ASSERT_TRUE(r && r->reply && !r->refused);
      }
      // Unlike in the fixture, the changes must be committed here, or the reopened database would
      // hold neither blob.
      ASSERT_TRUE(std::move(tx).commit());
    }
    auto db = kv::Database::open(dir / "blobs.db").value();
    {
      auto rx = db.begin_read().value();
      auto entry = lookup_entry(open_read_tables(rx).value(), H).value();
      ASSERT_TRUE(entry && entry->is_complete());
      const auto& c = *entry->as_complete();
      // The handler empties inline bytes out of the stored entry, so getting the full payload back
      // proves that lookup_entry joined it in from the inline table.
      EXPECT_EQ(std::get<DataInline>(c.data_location).data, data);
      EXPECT_EQ(std::get<OutboardInline>(c.outboard_location).data, outboard);
    }
    {
      auto tx = db.begin_write().value();
      RecordingDeleteSet ds;
      auto tables = open_tables(tx, ds).value();
      // Passes an empty protected set on purpose: the updates above put both hashes into ph, and
      // protection would stand in the way of this deletion.
      ASSERT_TRUE(delete_blobs(tables, ProtectedHashes{}, api::BlobDeleteRequest{{H}, false}));
      EXPECT_FALSE(tables.inline_data.get(H.view()).value());
      EXPECT_FALSE(tables.inline_outboard.get(H.view()).value());
      EXPECT_EQ(*tables.inline_data.get(other.view()).value(), data);
      ASSERT_TRUE(std::move(tx).commit());
    }
    // Checked after the second commit, so opening, writing and deleting have all had their chance
    // to change the layout. A new file is expected to have rowid tables, an old one not.
    for (const char* t : {"inline-data-0", "inline-outboard-0"}) EXPECT_EQ(testing::is_rowid_table(dir / "blobs.db", t), !old_file) << t;
    // These two tables are expected to be without rowid in both runs; only the inline tables
    // differ between old and new files.
    for (const char* t : {"blobs-0", "tags-0"}) EXPECT_EQ(testing::is_rowid_table(dir / "blobs.db", t), false) << t;
  }
}

}  // namespace
}  // namespace ruvo_blobs::store::fs::meta
