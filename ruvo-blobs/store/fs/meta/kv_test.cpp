/*
 * Exercises the key-value store against real SQLite files, from key order and returned values
 * through transactions, snapshots and stored declarations to refused files and injected faults.
 * The cases follow one path: open a database in a fresh temporary folder, begin a transaction,
 * open a table in it, then read or write through that view. Because the write transaction is
 * exclusive and rolls back when dropped, the inner scopes are part of the logic: they decide when
 * a writer is freed, a snapshot is released or the file is closed. Several cases close the
 * database and open it again, so that what they check comes from the file and not from memory.
 */
#include "ruvo-blobs/store/fs/meta/kv.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ruvo-blobs/store/fs/meta/test_support.hpp"

namespace ruvo_blobs::store::fs::meta::kv {
namespace {

using testing::TempDir;

// The declaration cases further down differ from this one in a single field at a time, so changing
// a field here changes which error they should expect.
constexpr TypeDecl KEY32{"key32", TypeKind::UserDefined, 32, 1};
constexpr TableDef T_BYTES{"t-0", BYTES_TYPE, BYTES_TYPE};
constexpr TableDef T_FIXED{"fixed-0", KEY32, BYTES_TYPE};

constexpr Layout kLayouts[] = {Layout::KeyOrdered, Layout::RowidWithKeyIndex};
// Names the layout in SCOPED_TRACE, so a failure inside a loop over both layouts tells which one
// broke.
const char* layout_name(Layout l) { return l == Layout::KeyOrdered ? "key-ordered" : "rowid"; }
TableDef bytes_table(Layout l) { return TableDef{"t-0", BYTES_TYPE, BYTES_TYPE, l}; }

// The view doesn't own its bytes, so the string must live until the call using it returns; a
// temporary in the same expression does. The length comes from the string_view: a std::string
// keeps embedded zero bytes, while a plain literal would be cut at the first one.
util::ByteView bv(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string str(const util::Bytes& b) { return std::string(b.as_string_view()); }

// Takes the iterator by value and drains it. An error is recorded as a test failure and ends the
// loop, so the caller then compares the keys gathered so far.
std::vector<std::string> keys_of(RangeIter it) {
  std::vector<std::string> out;
  while (true) {
    auto row = it.next();
    EXPECT_TRUE(row.has_value());
    // The result is tested before the optional inside it: the first is false on an error, the
    // second at the end of the range.
    if (!row || !*row) break;
    out.push_back(str((*row)->key));
  }
  return out;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so can't be used in a
// function that returns a Database.
Database open_db(const TempDir& dir) {
  auto db = Database::open(dir / "blobs.db");
  EXPECT_TRUE(db.has_value()) << db.error().display();
  return std::move(*db);
}

TEST(Kv, RowsOrderBytewiseWithPrefixFirstAndRangesAreHalfOpen) {
  for (Layout layout : kLayouts) {
    SCOPED_TRACE(layout_name(layout));
    TempDir dir;
    auto db = open_db(dir);
    auto tx = db.begin_write();
    ASSERT_TRUE(tx);
    auto t = tx->open_table(bytes_table(layout));
    ASSERT_TRUE(t);
    // The keys go in out of order, so sorted output can't come from insertion order. The explicit
    // length 2 keeps the zero byte in "a\0", which would otherwise arrive as a second "a". The
    // 0xff byte shows that bytes compare as unsigned: as signed chars, "a\xff" would sort before
    // "ab".
    for (const std::string& k : std::vector<std::string>{"b", "a", "ab", "", std::string("a\xff", 2),
                                                      std::string("a\0", 2), "abc"}) {
      ASSERT_TRUE(t->insert(bv(k), bv("v")));
    }
    EXPECT_EQ(keys_of(*t->iter()),
              (std::vector<std::string>{"", "a", std::string("a\0", 2), "ab", "abc", std::string("a\xff", 2), "b"}));

    struct Case {
      std::optional<std::string> from, to;
      std::vector<std::string> keys;
    } cases[] = {
        {"ab", "b", {"ab", "abc", std::string("a\xff", 2)}},
        {std::nullopt, "ab", {"", "a", std::string("a\0", 2)}},
        {"abc", std::nullopt, {"abc", std::string("a\xff", 2), "b"}},
        {"b", "a", {}},  // an inverted range is empty, not an error
        {"b", "b", {}},
    };
    // The bounds point into the strings held by the case, which outlive the call. A bound left as
    // nullopt leaves that side open, which differs from an empty string: that is a real key here.
    for (const auto& c : cases) {
      std::optional<util::ByteView> f, e;
      if (c.from) f = bv(*c.from);
      if (c.to) e = bv(*c.to);
      EXPECT_EQ(keys_of(*t->range(f, e)), c.keys);
    }
    EXPECT_EQ(t->remove_range(bv("b"), bv("a")).value(), 0u);
    // From "ab" up to but not including "b" lie "ab", "abc" and "a\xff", so 3 of the 7 rows go and
    // the unbounded removal below finds the other 4.
    EXPECT_EQ(t->remove_range(bv("ab"), bv("b")).value(), 3u);
    EXPECT_EQ(keys_of(*t->iter()), (std::vector<std::string>{"", "a", std::string("a\0", 2), "b"}));
    EXPECT_EQ(t->remove_range(std::nullopt, std::nullopt).value(), 4u);
  }
}

TEST(Kv, InsertAndRemoveReturnThePreviousValue) {
  for (Layout layout : kLayouts) {
    SCOPED_TRACE(layout_name(layout));
    TempDir dir;
    auto db = open_db(dir);
    auto tx = db.begin_write();
    auto t = tx->open_table(bytes_table(layout));
    // Two layers are checked: value() takes the optional out of a successful result, and the empty
    // optional means the key had no earlier value.
    EXPECT_FALSE(t->insert(bv("k"), bv("one")).value());
    EXPECT_EQ(str(**t->insert(bv("k"), bv("two"))), "one");
    EXPECT_EQ(str(**t->get(bv("k"))), "two");
    EXPECT_EQ(str(**t->remove(bv("k"))), "two");
    EXPECT_FALSE(t->remove(bv("k")).value());  // removing a missing row is success
    EXPECT_FALSE(t->get(bv("k")).value());
    // Empty values and very long keys are rows like any other.
    std::string long_key(100000, 'x');
    // The key is larger than SQLite's largest page (65536 bytes), so it has to spill to overflow
    // pages. The empty value must come back as a present but empty row, which is why presence and
    // emptiness are checked separately.
    ASSERT_TRUE(t->insert(bv(long_key), bv("")));
    auto got = t->get(bv(long_key));
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE((*got)->empty());
  }
}

TEST(Kv, CommitAbandonAndOneWriterAtATime) {
  TempDir dir;
  auto db = open_db(dir);
  {
    auto tx = db.begin_write();
    ASSERT_TRUE(tx->open_table(T_BYTES)->insert(bv("kept"), bv("1")));
    // The first transaction is still open here, so this must fail at once. The commit below then
    // shows that the refused attempt did the open one no harm.
    auto second = db.begin_write();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), KvErrorKind::Transaction);
    ASSERT_TRUE(std::move(*tx).commit());
  }
  {
    // Beginning again works because the commit above freed the writer. This scope ends without a
    // commit, so the row must be missing from the read below.
    auto tx = db.begin_write();
    ASSERT_TRUE(tx->open_table(T_BYTES)->insert(bv("dropped"), bv("1")));
    // dropped without commit
  }
  auto rx = db.begin_read();
  ASSERT_TRUE(rx);
  auto t = rx->open_table(T_BYTES);
  ASSERT_TRUE(t);
  EXPECT_EQ(keys_of(*t->iter()), std::vector<std::string>{"kept"});
}

TEST(Kv, ReadSnapshotSeesTheLastCommitBeforeItAndWorksOnAnotherThread) {
  TempDir dir;
  auto db = open_db(dir);
  {
    auto tx = db.begin_write();
    ASSERT_TRUE(tx->open_table(T_BYTES)->insert(bv("a"), bv("1")));
    ASSERT_TRUE(std::move(*tx).commit());
  }
  auto snap = db.begin_read();
  ASSERT_TRUE(snap);
  {
    // The snapshot has run no query yet when this commit lands. SQLite's deferred transactions fix
    // their view at the first read, so begin_read must have pinned the state before returning, or
    // the thread below would see "b" and "changed".
    auto tx = db.begin_write();
    auto t = tx->open_table(T_BYTES);
    ASSERT_TRUE(t->insert(bv("b"), bv("2")));
    ASSERT_TRUE(t->insert(bv("a"), bv("changed")));
    ASSERT_TRUE(std::move(*tx).commit());
  }
  std::vector<std::string> seen;
  std::string a;
  // The thread is joined at once, so the snapshot is used by one thread at a time and the captured
  // results can be read afterwards. An ASSERT in the lambda leaves only the lambda; the
  // comparisons after the join would then fail on the empty results.
  std::thread([&] {
    auto t = snap->open_table(T_BYTES);
    ASSERT_TRUE(t);
    seen = keys_of(*t->iter());
    a = str(**t->get(bv("a")));
  }).join();
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  EXPECT_EQ(a, "1");
  // A snapshot outlives the database handle.
  Database moved = std::move(db);
  {
    // The handle is destroyed at the end of this scope while the snapshot is still open. The read
    // after it works because the snapshot owns its connection.
    Database gone = std::move(moved);
  }
  EXPECT_EQ(str(**snap->open_table(T_BYTES)->get(bv("a"))), "1");
}

// The log's writes are gathered in memory: a commit far larger than that
// buffer (overflow pages included) must be in the file once commit()
// returns, for another connection and for the next opening alike.
TEST(Kv, LargeCommitsReachTheLogForOtherConnectionsAndTheNextOpening) {
  TempDir dir;
  // Length and letter both depend on the index, so a truncated or swapped value shows up. Row 8,
  // for example, is 4097 bytes of 'i' (8 % 7 = 1, 8 % 26 = 8).
  auto value_of = [](int i) { return std::string(4096 + i % 7, static_cast<char>('a' + i % 26)); };
  constexpr int kRows = 600;
  // Reads through a snapshot, which has its own connection, so data still held back by the
  // writer's side would be missed here.
  auto check = [&](Database& db) {
    auto rx = db.begin_read();
    ASSERT_TRUE(rx);
    auto t = rx->open_table(T_BYTES);
    ASSERT_TRUE(t);
    for (int i = 0; i < kRows; ++i) {
      auto v = t->get(bv(fmt::format("k{:04}", i)));
      ASSERT_TRUE(v && *v) << i;
      ASSERT_EQ(str(**v), value_of(i)) << i;
    }
  };
  {
    auto db = open_db(dir);
    for (int round = 0; round < 2; ++round) {
      auto tx = db.begin_write();
      auto t = tx->open_table(T_BYTES);
      // Round 0 writes the even rows and round 1 the odd ones, 300 rows or about 1.2 MB per
      // commit. The zero-padded keys sort by number, so the second commit inserts between rows of
      // the first.
      for (int i = round; i < kRows; i += 2) ASSERT_TRUE(t->insert(bv(fmt::format("k{:04}", i)), bv(value_of(i))));
      ASSERT_TRUE(std::move(*tx).commit());
    }
    check(db);
  }
  // The first handle was closed at the end of the scope above, so this opening has only what is on
  // disk.
  auto reopened = open_db(dir);
  check(reopened);
}

TEST(Kv, DeclarationsAreStoredAndCheckedOnOpen) {
  TempDir dir;
  {
    auto db = open_db(dir);
    auto tx = db.begin_write();
    ASSERT_TRUE(tx->open_table(T_FIXED));
    ASSERT_TRUE(std::move(*tx).commit());
    auto rx = db.begin_read();
    // The file exists but holds just the fixed-width table. A read transaction can't create the
    // missing one, as a write transaction would.
    auto missing = rx->open_table(T_BYTES);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), KvErrorKind::Table);
    EXPECT_EQ(missing.error().reason(), KvReason::TableMissing);
  }
  auto db = open_db(dir);
  // A different name or kind is a mismatch; the same name and kind with another width or alignment
  // is a changed definition. Dropping the width altogether counts as the latter.
  struct Case {
    TypeDecl key;
    KvReason reason;
  } cases[] = {
      {{"other", TypeKind::UserDefined, 32, 1}, KvReason::TypeMismatch},
      {{"key32", TypeKind::BuiltIn, 32, 1}, KvReason::TypeMismatch},
      {{"key32", TypeKind::UserDefined, 16, 1}, KvReason::TypeDefinitionChanged},
      {{"key32", TypeKind::UserDefined, std::nullopt, 1}, KvReason::TypeDefinitionChanged},
      {{"key32", TypeKind::UserDefined, 32, 8}, KvReason::TypeDefinitionChanged},
  };
  for (const auto& c : cases) {
    // The transaction is dropped at the end of the pass, which frees the writer for the next case.
    auto tx = db.begin_write();
    auto t = tx->open_table(TableDef{"fixed-0", c.key, BYTES_TYPE});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), KvErrorKind::Table);
    EXPECT_EQ(t.error().reason(), c.reason) << t.error().display();
  }
  auto tx = db.begin_write();
  // The original declaration still opens after the five refusals, so they left the stored one as
  // it was.
  auto t = tx->open_table(T_FIXED);
  ASSERT_TRUE(t);
  // A fixed-width type takes values of its width only.
  auto bad = t->insert(bv("short"), bv("v"));
  // "short" has 5 bytes where the key type declares 32. The table itself opened, so the error is
  // of kind Storage and not Table.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), KvErrorKind::Storage);
}

TEST(Kv, ATableKeepsTheLayoutItWasMadeWithAndWorksUnderEither) {
  TempDir dir;
  auto name = [](Layout l) { return l == Layout::KeyOrdered ? "made-key-ordered" : "made-rowid"; };
  auto other = [](Layout l) { return l == Layout::KeyOrdered ? Layout::RowidWithKeyIndex : Layout::KeyOrdered; };
  {
    auto db = open_db(dir);
    auto tx = db.begin_write();
    for (Layout l : kLayouts) {
      auto t = tx->open_table(TableDef{name(l), BYTES_TYPE, BYTES_TYPE, l});
      ASSERT_TRUE(t);
      ASSERT_TRUE(t->put(bv("c"), bv("3")));
      ASSERT_TRUE(t->put(bv("a"), bv("1")));
    }
    ASSERT_TRUE(std::move(*tx).commit());
  }
  // Looks the table up in the file by path, independently of the layout passed to open_table.
  auto is_rowid = [&](Layout made) { return testing::is_rowid_table(dir / "blobs.db", name(made)); };
  for (Layout l : kLayouts) EXPECT_EQ(is_rowid(l), l == Layout::RowidWithKeyIndex) << name(l);

  // Declared with the other layout (a file from before the choice changed,
  // or opened by an older program): every operation behaves the same.
  {
    auto db = open_db(dir);
    auto tx = db.begin_write();
    for (Layout made : kLayouts) {
      SCOPED_TRACE(name(made));
      // Starting from "a" and "c", the steps replace "a", add "b", read "b" and "c" from "b"
      // onwards, then remove "c", leaving "a" and "b".
      auto t = tx->open_table(TableDef{name(made), BYTES_TYPE, BYTES_TYPE, other(made)});
      ASSERT_TRUE(t);
      EXPECT_EQ(str(**t->insert(bv("a"), bv("one"))), "1");
      ASSERT_TRUE(t->put(bv("b"), bv("2")));
      EXPECT_EQ(keys_of(*t->range(bv("b"), std::nullopt)), (std::vector<std::string>{"b", "c"}));
      EXPECT_EQ(str(**t->remove(bv("c"))), "3");
      EXPECT_EQ(keys_of(*t->iter()), (std::vector<std::string>{"a", "b"}));
    }
    ASSERT_TRUE(std::move(*tx).commit());
    auto rx = db.begin_read();
    for (Layout made : kLayouts) {
      auto t = rx->open_table(TableDef{name(made), BYTES_TYPE, BYTES_TYPE, other(made)});
      ASSERT_TRUE(t);
      EXPECT_EQ(str(**t->get(bv("a"))), "one");
      EXPECT_EQ(keys_of(*t->iter()), (std::vector<std::string>{"a", "b"}));
    }
  }
  // Repeats the check made before the reopening: using the other layout must not have converted
  // either table.
  for (Layout l : kLayouts) EXPECT_EQ(is_rowid(l), l == Layout::RowidWithKeyIndex) << name(l);
}

// Goes straight to SQLite, bypassing the store, to make files the store would not write itself.
// The ASSERTs return from this helper only, not from the calling test.
void raw_exec(const std::filesystem::path& p, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(Kv, FilesThatAreNotOursAreRefused) {
  TempDir dir;
  {
    // The temporary stream is flushed and closed at the end of this statement, before the open
    // reads the file. Its contents lack SQLite's header.
    std::ofstream(dir / "junk.db") << std::string(4096, 'j');
    auto r = Database::open(dir / "junk.db");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KvErrorKind::Database);
  }
  {
    // SQLite leaves user_version at 0 unless told otherwise, which is below the oldest accepted
    // format, 1. The table makes this an existing database and not a blank file to set up.
    raw_exec(dir / "old.db", "CREATE TABLE x (a)");
    auto r = Database::open(dir / "old.db");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason(), KvReason::UpgradeRequired);
    EXPECT_EQ(r.error().format_version(), 0);
    EXPECT_NE(r.error().display().find("format version 0"), std::string::npos);
  }
  {
    raw_exec(dir / "new.db", "PRAGMA user_version = 99");
    auto r = Database::open(dir / "new.db");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason(), KvReason::NewerFormat);
  }
}

// A file system without shared memory: files whose methods stop at the
// first version, so SQLite cannot use WAL on them.  Installed as the
// default VFS for the guard's lifetime.
class NoSharedMemoryVfs {
 public:
  // Copies the default VFS and swaps in forwarding methods. SQLite keeps a pointer to vfs_, so
  // this object must stay in place until it is unregistered.
  NoSharedMemoryVfs() {
    root_ = sqlite3_vfs_find(nullptr);
    vfs_ = *root_;
    vfs_.iVersion = 1;
    // SQLite allocates this many bytes per open file: the wrapper first, then room for the real
    // VFS's own file object right behind it.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + root_->szOsFile;
    vfs_.zName = "no-shm";
    vfs_.pNext = nullptr;
    vfs_.xOpen = &open;
    // The forwarders pass root_ and not the pointer they receive, because the real methods expect
    // their own VFS. They capture nothing, as they must convert to plain function pointers, so
    // root_ is static.
    vfs_.xDelete = [](sqlite3_vfs*, const char* n, int sync) { return root_->xDelete(root_, n, sync); };
    vfs_.xAccess = [](sqlite3_vfs*, const char* n, int f, int* out) { return root_->xAccess(root_, n, f, out); };
    vfs_.xFullPathname = [](sqlite3_vfs*, const char* n, int size, char* out) {
      return root_->xFullPathname(root_, n, size, out);
    };
    vfs_.xDlOpen = nullptr;
    vfs_.xDlError = nullptr;
    vfs_.xDlSym = nullptr;
    vfs_.xDlClose = nullptr;
    vfs_.xRandomness = [](sqlite3_vfs*, int n, char* out) { return root_->xRandomness(root_, n, out); };
    vfs_.xSleep = [](sqlite3_vfs*, int us) { return root_->xSleep(root_, us); };
    vfs_.xCurrentTime = [](sqlite3_vfs*, double* out) { return root_->xCurrentTime(root_, out); };
    vfs_.xGetLastError = [](sqlite3_vfs*, int n, char* out) { return root_->xGetLastError(root_, n, out); };
    // The 1 makes this the default, so opens that name no VFS go through it.
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  // Connections opened through this VFS must be closed first, since they still point into it.
  ~NoSharedMemoryVfs() { sqlite3_vfs_unregister(&vfs_); }

 private:
  // The base must be the first member: SQLite passes around a pointer to it, and the methods cast
  // that pointer back to File.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    int rc = root_->xOpen(root_, name, file->real, flags, out_flags);
    // SQLite calls xClose after a failed open too if pMethods is set. Mirroring the real file's
    // state keeps the wrapper from closing something that was never opened.
    file->base.pMethods = file->real->pMethods ? &kMethods : nullptr;
    return rc;
  }
  // The entries are positional, in the order of SQLite's struct. Version 1 ends before the
  // shared-memory methods, so those and the later mapping methods stay null. WAL needs shared
  // memory for its index unless locking is exclusive.
  static constexpr sqlite3_io_methods kMethods = {
      1,
      [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); },
      [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return real(f)->pMethods->xWrite(real(f), b, n, o);
      },
      [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); },
      [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); },
      [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); },
      [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); },
      [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
      [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
      [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  static inline sqlite3_vfs* root_ = nullptr;
  sqlite3_vfs vfs_{};
};

TEST(Kv, OpenFailsWhereWalIsRefused) {
  TempDir dir;
  {
    NoSharedMemoryVfs no_wal;
    // Declared after the guard, so the result is destroyed before the VFS is unregistered.
    auto r = Database::open(dir / "blobs.db");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KvErrorKind::Database);
    EXPECT_EQ(r.error().reason(), KvReason::WalRefused);
    EXPECT_NE(r.error().display().find(dir.path().string()), std::string::npos) << r.error().display();
    EXPECT_NE(r.error().display().find("write-ahead logging"), std::string::npos);
  }
  // The same folder on a file system that allows WAL opens.
  auto db = Database::open(dir / "blobs.db");
  // The same path is used again, so the refused attempt must not have left anything behind that
  // stops a normal open.
  ASSERT_TRUE(db) << db.error().display();
}

TEST(Kv, ViewsThatOutliveTheirTransactionAreCaught) {
  TempDir dir;
  auto db = open_db(dir);
  {
    auto tx = db.begin_write();
    auto t = tx->open_table(T_BYTES);
    ASSERT_TRUE(t->insert(bv("a"), bv("old")));
    ASSERT_TRUE(t->insert(bv("b"), bv("old")));
    ASSERT_TRUE(std::move(*tx).commit());
    // The write view ended with the commit.
    EXPECT_THROW((void)t->get(bv("a")), util::Panic);
    EXPECT_THROW((void)t->insert(bv("c"), bv("late")), util::Panic);
  }
  // Declared outside the scope so that both views outlive the read transaction they come from.
  std::optional<ReadOnlyTable> stale;
  std::optional<RangeIter> stale_iter;
  {
    auto rx = db.begin_read();
    auto t = rx->open_table(T_BYTES);
    stale = *t;
    stale_iter.emplace(std::move(*t->iter()));
    // Reading one row leaves the scan in the middle, with "b" still to come, when the transaction
    // ends.
    ASSERT_EQ(str((*stale_iter->next())->key), "a");
  }
  // The released connection goes back to the pool and serves the next
  // snapshot, which sees a newer commit: the old views must not read it.
  {
    auto tx = db.begin_write();
    ASSERT_TRUE(tx->open_table(T_BYTES)->insert(bv("a"), bv("new")));
    ASSERT_TRUE(std::move(*tx).commit());
  }
  // The new snapshot is open before the stale views are tried, so a view that failed to notice its
  // ended transaction could read "new" through a reused connection.
  auto rx = db.begin_read();
  auto fresh = rx->open_table(T_BYTES);
  EXPECT_THROW((void)stale->get(bv("a")), util::Panic);
  EXPECT_THROW((void)stale->iter(), util::Panic);
  EXPECT_THROW((void)stale_iter->next(), util::Panic);
  stale_iter.reset();  // dropping it late is fine
  EXPECT_EQ(str(**fresh->get(bv("a"))), "new");
  EXPECT_EQ(keys_of(std::move(*fresh->iter())), (std::vector<std::string>{"a", "b"}));
  // A default-constructed table never had a transaction and is caught in the same way.
  EXPECT_THROW((void)ReadOnlyTable().get(bv("a")), util::Panic);
}

TEST(Kv, FaultHookFailsChosenOperations) {
  TempDir dir;
  auto db = open_db(dir);
  Op failing = Op::Get;
  // The hook holds a reference to the variable, so assigning to it later picks another operation
  // to fail without installing the hook again. Operations that don't match return nothing and run
  // as usual.
  db.set_fault_hook([&](Op op, std::string_view table) -> std::optional<KvError> {
    if (op != failing) return std::nullopt;
    return KvError(op == Op::Commit ? KvErrorKind::Commit : KvErrorKind::Storage,
                   "injected in " + std::string(table), KvReason::Injected);
  });
  auto tx = db.begin_write();
  auto t = tx->open_table(T_BYTES);
  ASSERT_TRUE(t->insert(bv("k"), bv("v")));  // insert is not a Get
  auto g = t->get(bv("k"));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().display(), "injected in t-0");
  failing = Op::Commit;
  auto c = std::move(*tx).commit();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), KvErrorKind::Commit);
  // An empty function takes the hook out before the checks below.
  db.set_fault_hook({});
  // The failed commit kept nothing, not even the new table, and a new
  // write can begin.
  auto rx = db.begin_read();
  // The table was created inside the transaction whose commit failed, so it went with it.
  auto gone = rx->open_table(T_BYTES);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().reason(), KvReason::TableMissing);
  // The read snapshot is still open here; in WAL mode a reader doesn't block a writer. The new
  // transaction is a temporary and rolls back at the end of the statement.
  EXPECT_TRUE(db.begin_write());
}

}  // namespace
}  // namespace ruvo_blobs::store::fs::meta::kv
