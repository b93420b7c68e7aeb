/*
 * Stores byte keys and values in named SQLite tables, with one writer connection and a pool of
 * reader connections on the same write-ahead-logged file. Opening the database checks or lays out
 * the file and keeps that first connection as the writer; each read transaction borrows a pooled
 * connection or opens one, and gives it back when released. A transaction opens tables, which
 * checks their declared types against the stored ones, and the tables and range iterators it hands
 * out share a life record that tells them when it has ended. Connections refer back to the shared
 * state that pools them, so closing the database has to empty the pool. Before the main operations
 * a fault hook is asked whether to fail them.
 */
#include "ruvo-blobs/store/fs/meta/kv.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ruvo-blobs/store/fs/meta/wal_vfs.hpp"
#include "util/error.hpp"

namespace ruvo_blobs::store::fs::meta::kv {

std::pair<std::string_view, std::string_view> error_names(KvErrorKind k) {
  switch (k) {
    case KvErrorKind::Database: return {"KvError", "Database"};
    case KvErrorKind::Transaction: return {"KvError", "Transaction"};
    case KvErrorKind::Table: return {"KvError", "Table"};
    case KvErrorKind::Storage: return {"KvError", "Storage"};
    case KvErrorKind::Commit: return {"KvError", "Commit"};
  }
  // Reached only by a value outside the enumerators, which is named like a storage error.
  return {"KvError", "Storage"};
}

namespace {

using util::unexpected;

// A reader connection kept for the next snapshot; more than this are closed.
constexpr std::size_t kIdleReaders = 4;
// How long SQLite keeps retrying on a lock held by another connection before it gives up with
// SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

// Non-null pointer for binding empty blobs: SQLite binds NULL for a null
// pointer, and an empty key (an empty tag) is a valid key.
constexpr std::uint8_t kEmpty[1] = {0};

// Copies the connection's message, which describes the latest SQLite call on it, so call this
// before a finalize or ROLLBACK that could replace the text. Without a connection the text comes
// from the code alone. The default argument records the caller's position, not this function's.
KvError sqlite_error(KvErrorKind kind, sqlite3* db, int rc,
                     std::source_location loc = std::source_location::current()) {
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return KvError(kind, std::move(text), KvReason::Sqlite, rc, loc);
}

// SQLITE_STATIC makes SQLite read the caller's bytes in place, so they must stay alive until the
// statement is reset and its bindings cleared. The callers do that with a ResetGuard in the same
// scope.
void bind_blob(sqlite3_stmt* s, int index, util::ByteView v) {
  const void* p = v.empty() ? static_cast<const void*>(kEmpty) : static_cast<const void*>(v.data());
  sqlite3_bind_blob64(s, index, p, v.size(), SQLITE_STATIC);
}

// The column pointer is good only until the next step, reset or finalize, hence the copy. SQLite
// gives a null pointer for a zero-length blob, which comes out as empty bytes.
util::Bytes column_bytes(sqlite3_stmt* s, int col) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, col));
  if (!p || n == 0) return util::Bytes();
  return util::Bytes(std::vector<std::uint8_t>(p, p + n));
}

// Resets a cached statement when the operation ends, whatever the path.
struct ResetGuard {
  sqlite3_stmt* s;
  // Runs after the return value has been built, so column values and error texts are read before
  // the reset. The reset ends the statement's hold on the transaction; clearing the bindings drops
  // pointers into the caller's memory.
  ~ResetGuard() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

// Names become part of SQL text: only our own constant names qualify.
void check_table_name(std::string_view name) {
  // One to 64 characters, and the "__" prefix is kept for internal tables such as __types. For
  // example "tags-2" passes, while "Tags", "a b" and "__types" panic.
  bool ok = !name.empty() && name.size() <= 64 && name.substr(0, 2) != "__";
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  if (!ok) util::panic("table names are the program's own constants");
}

// The quotes are needed because a name may hold a hyphen, which SQL would read as a minus, or
// start with a digit. Nothing is escaped here: check_table_name has already refused any name with
// a quote in it.
std::string quoted_name(std::string_view name) { return fmt::format("\"{}\"", name); }

std::string_view kind_text(TypeKind k) { return k == TypeKind::BuiltIn ? "built-in" : "user-defined"; }

std::string width_text(std::optional<std::uint32_t> w) {
  return w ? fmt::format("fixed {} bytes", *w) : std::string("variable");
}

// The width columns are NOT NULL, so a variable width is stored as -1, a value no unsigned width
// can take: 32 is stored as 32, no width as -1.
std::int64_t width_code(std::optional<std::uint32_t> w) { return w ? static_cast<std::int64_t>(*w) : -1; }

}  // namespace

namespace detail {

// Statements for one table on one connection. The first three are prepared together by stmts_for,
// the range deletes one by one when first used.
struct TableStmts {
  std::string name;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* remove = nullptr;
  // remove_range by bounds: none, from, to, both
  sqlite3_stmt* remove_range[4] = {nullptr, nullptr, nullptr, nullptr};

  // Finalizing a null statement does nothing, so a set that was only partly prepared can be
  // destroyed too.
  ~TableStmts() {
    sqlite3_finalize(get);
    sqlite3_finalize(upsert);
    sqlite3_finalize(remove);
    for (auto* s : remove_range) sqlite3_finalize(s);
  }
};

struct Shared {
  std::filesystem::path path;
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // guarded by mu
  // Once set, released readers are closed instead of going back to the pool.
  bool closed = false;                      // guarded by mu
  FaultHook hook;                           // guarded by mu
  bool write_open = false;                  // the writer's thread only

  // Copies the hook under the lock and calls it after unlocking: the mutex is not recursive, so a
  // hook that calls set_fault_hook would otherwise deadlock, and a slow hook would hold up the
  // reader pool.
  std::optional<KvError> fault(Op op, std::string_view table) {
    FaultHook h;
    {
      std::lock_guard lock(mu);
      if (!hook) return std::nullopt;
      h = hook;
    }
    return h(op, table);
  }
};

// One SQLite connection with the statements cached on it. It is opened without SQLite's own mutex,
// so two threads must not use it at the same time.
struct Conn {
  sqlite3* db = nullptr;
  // Keeps the shared state alive for as long as a connection exists. For a pooled connection this
  // forms a cycle, Shared to idle to Conn to Shared, which Database::close breaks by emptying the
  // pool.
  std::shared_ptr<Shared> shared;
  // Held by pointer so that a TableStmts keeps its address when the map grows; open tables keep
  // that raw address.
  std::unordered_map<std::string, std::unique_ptr<TableStmts>> tables;
  sqlite3_stmt* types_get = nullptr;
  sqlite3_stmt* types_put = nullptr;

  // The statements go first, in the body, because members are destroyed only after it.
  // sqlite3_close_v2 would keep the connection open behind the scenes while any statement
  // remained.
  ~Conn() {
    tables.clear();
    sqlite3_finalize(types_get);
    sqlite3_finalize(types_put);
    if (db) sqlite3_close_v2(db);
  }

  int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

  // The persistent flag tells SQLite that the statement will be kept and reused for a long time.
  int prepare(const std::string& sql, sqlite3_stmt** out) {
    return sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, out,
                              nullptr);
  }

  // Finds the statements by table name alone, so the types must have been checked before, as
  // open_table_on does. The table must already exist, since preparing compiles against the schema.
  // On failure nothing is cached and the partial set is finalized. A cached set may outlive a
  // rolled back CREATE TABLE: SQLite prepares such statements again when the schema has changed.
  KvResult<TableStmts*> stmts_for(const TableDef& def, KvErrorKind kind) {
    auto it = tables.find(std::string(def.name));
    if (it != tables.end()) return it->second.get();
    auto t = std::make_unique<TableStmts>();
    t->name = std::string(def.name);
    auto q = quoted_name(def.name);
    int rc = prepare(fmt::format("SELECT v FROM {} WHERE k = ?1", q), &t->get);
    if (rc == SQLITE_OK) {
      rc = prepare(fmt::format("INSERT INTO {} (k, v) VALUES (?1, ?2) ON CONFLICT (k) DO UPDATE SET v = excluded.v", q),
                   &t->upsert);
    }
    // RETURNING hands back the deleted value, so remove needs no lookup of its own.
    if (rc == SQLITE_OK) rc = prepare(fmt::format("DELETE FROM {} WHERE k = ?1 RETURNING v", q), &t->remove);
    if (rc != SQLITE_OK) return unexpected(sqlite_error(kind, db, rc));
    auto* raw = t.get();
    tables.emplace(t->name, std::move(t));
    return raw;
  }
};

// Ends with its transaction; the iterators still open in it are finalized
// then, so a pooled connection never carries a stale statement.
struct TxnLife {
  Conn* conn = nullptr;
  // Tables and iterators hold this record through a shared pointer, so they can outlive the
  // transaction and still find out here that it has ended, without touching conn.
  bool alive = true;
  std::vector<sqlite3_stmt*> iters;

  // A second call does nothing, so each statement is finalized once.
  void end() {
    if (!alive) return;
    for (auto* s : iters) sqlite3_finalize(s);
    iters.clear();
    alive = false;
  }
};

}  // namespace detail

namespace {

using detail::Conn;
using detail::Shared;

// Opens a connection and applies the settings every connection needs.
KvResult<std::unique_ptr<Conn>> open_conn(const std::shared_ptr<Shared>& shared, KvErrorKind kind) {
  auto conn = std::make_unique<Conn>();
  conn->shared = shared;
  // SQLite usually sets the handle even when opening fails. The error text can then be read from
  // it, and the Conn destructor closes it.
  int rc = sqlite3_open_v2(shared->path.c_str(), &conn->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, wal_vfs_name());
  if (rc != SQLITE_OK) return unexpected(sqlite_error(kind, conn->db, rc));
  sqlite3_busy_timeout(conn->db, kBusyTimeoutMs);
  return conn;
}

// Runs a one-row query returning an integer.
KvResult<std::int64_t> query_int(Conn& c, const char* sql, KvErrorKind kind) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(c.db, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return unexpected(sqlite_error(kind, c.db, rc));
  }
  rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) {
    // The error is built before the finalize, while the connection's message still belongs to the
    // failed step.
    auto e = sqlite_error(kind, c.db, rc);
    sqlite3_finalize(s);
    return unexpected(e);
  }
  std::int64_t v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return v;
}

// Works like query_int but copies the text out before the finalize, which frees the column's
// memory. A NULL column gives an empty string.
KvResult<std::string> query_text(Conn& c, const char* sql, KvErrorKind kind) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(c.db, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return unexpected(sqlite_error(kind, c.db, rc));
  }
  rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) {
    auto e = sqlite_error(kind, c.db, rc);
    sqlite3_finalize(s);
    return unexpected(e);
  }
  const auto* t = sqlite3_column_text(s, 0);
  std::string v = t ? reinterpret_cast<const char*>(t) : "";
  sqlite3_finalize(s);
  return v;
}

KvResult<void> exec_or(Conn& c, const char* sql, KvErrorKind kind) {
  int rc = c.exec(sql);
  if (rc != SQLITE_OK) return unexpected(sqlite_error(kind, c.db, rc));
  return {};
}

// One row for each declared table, holding the type name, kind, width and alignment of its key and
// its value. A width of -1 stands for variable, see width_code.
constexpr const char* kTypesTableSql =
    "CREATE TABLE __types (name TEXT PRIMARY KEY NOT NULL, "
    "key_type TEXT NOT NULL, key_kind INTEGER NOT NULL, key_width INTEGER NOT NULL, key_align INTEGER NOT NULL, "
    "value_type TEXT NOT NULL, value_kind INTEGER NOT NULL, value_width INTEGER NOT NULL, "
    "value_align INTEGER NOT NULL) WITHOUT ROWID";

// Switches the file to WAL and checks that it took: a file system without
// the shared memory WAL needs leaves the old journal mode, and a store in
// rollback mode would block its writer behind every reader.
KvResult<void> require_wal(Conn& c) {
  auto mode = query_text(c, "PRAGMA journal_mode=WAL", KvErrorKind::Database);
  if (!mode) return unexpected(mode.error());
  // The answer names the mode now in force, which may not be the one asked for. It is lowered so
  // that the comparison does not depend on case.
  for (char& ch : *mode) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (*mode == "wal") return {};
  return unexpected(KvError(KvErrorKind::Database,
                            fmt::format("the folder {} does not allow write-ahead logging for its database (journal "
                                        "mode stays \"{}\"); use a folder on a local file system",
                                        c.shared->path.parent_path().string(), *mode),
                            KvReason::WalRefused));
}

// Checks the file's format, and lays out a new file.
KvResult<void> prepare_file(Conn& c) {
  // SQLite reports user_version 0 for a file that never had one set, so a new file is told by
  // version 0 together with an empty schema. A file with version 0 that already holds objects is
  // not laid out, but judged by its version below.
  auto version = query_int(c, "PRAGMA user_version", KvErrorKind::Database);
  if (!version) return unexpected(version.error());
  auto objects = query_int(c, "SELECT count(*) FROM sqlite_schema", KvErrorKind::Database);
  if (!objects) return unexpected(objects.error());
  if (*version == 0 && *objects == 0) {
    // A new file: WAL first (it cannot change inside a transaction), then
    // the declarations table and the version together.
    if (auto r = require_wal(c); !r) return r;
    if (auto r = exec_or(c, "BEGIN IMMEDIATE", KvErrorKind::Database); !r) return r;
    int rc = c.exec(kTypesTableSql);
    // The version is part of the transaction, so after a crash the file is either still empty, and
    // laid out at the next open, or complete.
    if (rc == SQLITE_OK) rc = c.exec(fmt::format("PRAGMA user_version = {}", FORMAT_VERSION).c_str());
    if (rc == SQLITE_OK) rc = c.exec("COMMIT");
    if (rc != SQLITE_OK) {
      // Taken before the ROLLBACK, which would replace the connection's message.
      auto e = sqlite_error(KvErrorKind::Database, c.db, rc);
      c.exec("ROLLBACK");
      return unexpected(e);
    }
  } else if (*version < OLDEST_FORMAT_VERSION) {
    // Both version checks come before require_wal, so a file that is refused keeps the journal
    // mode it had.
    return unexpected(KvError(KvErrorKind::Database,
                              fmt::format("Manual upgrade required. Migration from format version {} is no longer "
                                          "supported; upgrade the file with an older version of the program first",
                                          *version),
                              KvReason::UpgradeRequired)
                          .with_format_version(*version));
  } else if (*version > FORMAT_VERSION) {
    return unexpected(KvError(KvErrorKind::Database,
                              fmt::format("the file was written by a newer format version ({}; this program "
                                          "reads up to {})",
                                          *version, FORMAT_VERSION),
                              KvReason::NewerFormat));
  } else if (auto r = require_wal(c); !r) {
    return r;
  }
  // FULL syncs the log at every commit before other connections can see
  // its frames, which the log's write buffer (wal_vfs) relies on.
  return exec_or(c, "PRAGMA synchronous=FULL", KvErrorKind::Database);
}

// Looks up and checks the declarations of `def`; creates the table when
// `create` and it does not exist.
KvResult<detail::TableStmts*> open_table_on(Conn& c, const TableDef& def, bool create) {
  if (auto f = c.shared->fault(Op::OpenTable, def.name)) return unexpected(*f);
  check_table_name(def.name);
  auto missing = [&] {
    return KvError(KvErrorKind::Table, fmt::format("table \"{}\" does not exist", def.name),
                   KvReason::TableMissing);
  };
  // Prepared at the first table opened on this connection, then kept with it for later
  // transactions.
  if (!c.types_get) {
    int rc = c.prepare(
        "SELECT key_type, key_kind, key_width, key_align, value_type, value_kind, value_width, value_align "
        "FROM __types WHERE name = ?1",
        &c.types_get);
    if (rc != SQLITE_OK) {
      // Only a file no writer has laid out lacks the declarations table.
      auto e = sqlite_error(KvErrorKind::Table, c.db, rc);
      sqlite3_finalize(c.types_get);
      c.types_get = nullptr;
      if (!create) return unexpected(missing());
      return unexpected(e);
    }
  }
  sqlite3_stmt* s = c.types_get;
  ResetGuard guard{s};
  sqlite3_bind_text(s, 1, def.name.data(), static_cast<int>(def.name.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    struct Stored {
      std::string name;
      std::int64_t kind, width, align;
    };
    // Reads four neighbouring columns starting at col: read(0) takes 0 to 3 for the key, read(4)
    // takes 4 to 7 for the value. The order must match the SELECT above.
    auto read = [&](int col) {
      const auto* t = sqlite3_column_text(s, col);
      return Stored{t ? reinterpret_cast<const char*>(t) : "", sqlite3_column_int64(s, col + 1),
                    sqlite3_column_int64(s, col + 2), sqlite3_column_int64(s, col + 3)};
    };
    Stored key = read(0), value = read(4);
    auto check = [&](const Stored& st, const TypeDecl& want, std::string_view role) -> std::optional<KvError> {
      // The name and kind are compared first, so a different type is reported as a mismatch. Only
      // when they agree does a different width or alignment count as a changed definition of the
      // same type.
      if (st.name != want.name || st.kind != static_cast<std::int64_t>(want.kind)) {
        return KvError(KvErrorKind::Table,
                       fmt::format("table \"{}\" has {} type \"{}\" ({}), not \"{}\" ({})", def.name, role, st.name,
                                   st.kind == 1 ? "built-in" : "user-defined", want.name, kind_text(want.kind)),
                       KvReason::TypeMismatch);
      }
      if (st.width != width_code(want.fixed_width) || st.align != want.alignment) {
        std::optional<std::uint32_t> w;
        // A stored -1 leaves the width empty and prints as "variable"; a stored 32 prints as
        // "fixed 32 bytes".
        if (st.width >= 0) w = static_cast<std::uint32_t>(st.width);
        return KvError(KvErrorKind::Table,
                       fmt::format("the definition of {} type \"{}\" of table \"{}\" changed: stored {} with "
                                   "alignment {}, declared {} with alignment {}",
                                   role, want.name, def.name, width_text(w), st.align, width_text(want.fixed_width),
                                   want.alignment),
                       KvReason::TypeDefinitionChanged);
      }
      return std::nullopt;
    };
    // The key is checked first, so when both differ the caller hears about the key.
    if (auto e = check(key, def.key, "key")) return unexpected(*e);
    if (auto e = check(value, def.value, "value")) return unexpected(*e);
  } else if (rc == SQLITE_DONE) {
    if (!create) return unexpected(missing());
    // A table without declarations (a damaged file) makes CREATE fail.
    auto sql = fmt::format("CREATE TABLE {} (k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL){}", quoted_name(def.name),
                           def.layout == Layout::KeyOrdered ? " WITHOUT ROWID" : "");
    // Runs only for a write transaction, so the table and its row in __types appear together at
    // the commit or vanish together on rollback. The key-ordered layout keeps each row in the
    // primary key's own tree; otherwise SQLite stores rows by rowid and keeps a separate index on
    // k.
    int crc = c.exec(sql.c_str());
    if (crc != SQLITE_OK) return unexpected(sqlite_error(KvErrorKind::Table, c.db, crc));
    if (!c.types_put) {
      crc = c.prepare(
          "INSERT INTO __types (name, key_type, key_kind, key_width, key_align, value_type, value_kind, "
          "value_width, value_align) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          &c.types_put);
      if (crc != SQLITE_OK) return unexpected(sqlite_error(KvErrorKind::Table, c.db, crc));
    }
    sqlite3_stmt* p = c.types_put;
    ResetGuard pguard{p};
    // Binds four parameters in a row: bind_decl(2) fills 2 to 5 with the key's declaration,
    // bind_decl(6) fills 6 to 9 with the value's, and parameter 1 is the table name.
    auto bind_decl = [&](int first, const TypeDecl& d) {
      sqlite3_bind_text(p, first, d.name.data(), static_cast<int>(d.name.size()), SQLITE_STATIC);
      sqlite3_bind_int64(p, first + 1, static_cast<std::int64_t>(d.kind));
      sqlite3_bind_int64(p, first + 2, width_code(d.fixed_width));
      sqlite3_bind_int64(p, first + 3, d.alignment);
    };
    sqlite3_bind_text(p, 1, def.name.data(), static_cast<int>(def.name.size()), SQLITE_STATIC);
    bind_decl(2, def.key);
    bind_decl(6, def.value);
    crc = sqlite3_step(p);
    if (crc != SQLITE_DONE) return unexpected(sqlite_error(KvErrorKind::Table, c.db, crc));
  } else {
    return unexpected(sqlite_error(KvErrorKind::Table, c.db, rc));
  }
  // Comes last because the statements can be prepared only once the table exists.
  return c.stmts_for(def, KvErrorKind::Table);
}

// Values of a fixed-width type must have that width.
std::optional<KvError> check_width(const TypeDecl& d, util::ByteView v, std::string_view table, std::string_view role) {
  // A type without a fixed width accepts any size. With a width of 32, a value of 31 bytes is
  // refused here, before any SQL runs; the column itself, a plain BLOB, would take it.
  if (d.fixed_width && v.size() != *d.fixed_width) {
    return KvError(KvErrorKind::Storage,
                   fmt::format("{} of {} bytes for the fixed {}-byte type \"{}\" of table \"{}\"", role, v.size(),
                               *d.fixed_width, d.name, table),
                   KvReason::Sqlite, SQLITE_MISMATCH);
  }
  return std::nullopt;
}

}  // namespace

namespace {
[[noreturn]] void used_after_end() { util::panic("table used after its transaction ended"); }
}  // namespace

// ---- RangeIter ----

RangeIter::RangeIter(std::shared_ptr<detail::TxnLife> life, void* stmt, std::string_view table)
    : life_(std::move(life)), stmt_(stmt), table_(table) {
  // Registers the statement so that the end of the transaction finalizes it even if the iterator
  // is still around.
  life_->iters.push_back(static_cast<sqlite3_stmt*>(stmt_));
}

// The list in the life record is keyed by statement, not by iterator, so a move needs no new
// registration. The source is left without a statement, and its destructor does nothing.
RangeIter::RangeIter(RangeIter&& o) noexcept
    : life_(std::move(o.life_)), stmt_(std::exchange(o.stmt_, nullptr)), table_(o.table_) {}

RangeIter& RangeIter::operator=(RangeIter&& o) noexcept {
  if (this != &o) {
    // Gives up this iterator's own statement first; overwriting the pointer would leave it open
    // until the transaction ends.
    finish();
    life_ = std::move(o.life_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    table_ = o.table_;
  }
  return *this;
}

RangeIter::~RangeIter() { finish(); }

// Finalizes the statement unless the transaction's end already did.
void RangeIter::finish() {
  // The pointer is cleared before anything else, so finishing twice does nothing.
  auto* s = static_cast<sqlite3_stmt*>(std::exchange(stmt_, nullptr));
  if (!s || !life_ || !life_->alive) return;
  auto& v = life_->iters;
  // Taken off the list before the finalize, or TxnLife::end would finalize the same statement
  // again.
  v.erase(std::remove(v.begin(), v.end(), s), v.end());
  sqlite3_finalize(s);
}

// Gives a row, an empty result at the end, or an error. The end and an error both finish the
// iterator, so a call after an error returns empty as if the rows had run out: callers must look
// at the first error. Calling it after the transaction has ended panics, while a moved-from
// iterator just reports the end.
KvResult<std::optional<Row>> RangeIter::next() {
  if (!life_ || !life_->alive) {
    if (!life_) return std::optional<Row>();  // moved from
    used_after_end();
  }
  auto* s = static_cast<sqlite3_stmt*>(stmt_);
  if (!s) return std::optional<Row>();
  Conn* conn = life_->conn;
  auto done = [&] { finish(); };
  if (auto f = conn->shared->fault(Op::Iterate, table_)) {
    done();
    return unexpected(*f);
  }
  int rc = sqlite3_step(s);
  // Both columns are copied, so the row stays valid after the next step.
  if (rc == SQLITE_ROW) return std::optional<Row>(Row{column_bytes(s, 0), column_bytes(s, 1)});
  if (rc == SQLITE_DONE) {
    done();
    return std::optional<Row>();
  }
  auto e = sqlite_error(KvErrorKind::Storage, conn->db, rc);
  done();
  return unexpected(e);
}

// ---- tables ----

detail::Conn& ReadOnlyTable::conn() const {
  // The operations call this before using stmts_, because the connection that owns those
  // statements may be gone once the transaction has ended.
  if (!life_ || !life_->alive) used_after_end();
  return *life_->conn;
}

namespace {
// Shared by get and insert. The key is unique, so one step settles it. A stored empty value comes
// back as a present but empty byte string, a missing key as no value at all.
KvResult<std::optional<util::Bytes>> lookup(Conn& c, detail::TableStmts& t, util::ByteView key) {
  sqlite3_stmt* s = t.get;
  ResetGuard guard{s};
  bind_blob(s, 1, key);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return std::optional<util::Bytes>(column_bytes(s, 0));
  if (rc == SQLITE_DONE) return std::optional<util::Bytes>();
  return unexpected(sqlite_error(KvErrorKind::Storage, c.db, rc));
}
}  // namespace

KvResult<std::optional<util::Bytes>> ReadOnlyTable::get(util::ByteView key) const {
  Conn& c = conn();
  if (auto f = c.shared->fault(Op::Get, def_.name)) return unexpected(*f);
  return lookup(c, *stmts_, key);
}

// Covers keys from `from` inclusive to `to` exclusive, in ascending byte order; a missing bound
// leaves that side open. With the bounds "a" and "b" it yields "a" and "ab" but not "b".
KvResult<RangeIter> ReadOnlyTable::range(std::optional<util::ByteView> from,
                                         std::optional<util::ByteView> to) const {
  Conn& c = conn();
  if (auto f = c.shared->fault(Op::Iterate, def_.name)) return unexpected(*f);
  auto q = quoted_name(def_.name);
  std::string sql;
  if (from && to) {
    sql = fmt::format("SELECT k, v FROM {} WHERE k >= ?1 AND k < ?2 ORDER BY k", q);
  } else if (from) {
    sql = fmt::format("SELECT k, v FROM {} WHERE k >= ?1 ORDER BY k", q);
  } else if (to) {
    sql = fmt::format("SELECT k, v FROM {} WHERE k < ?1 ORDER BY k", q);
  } else {
    sql = fmt::format("SELECT k, v FROM {} ORDER BY k", q);
  }
  sqlite3_stmt* s = nullptr;
  // Each iterator has a statement of its own, so several may run at once.
  int rc = sqlite3_prepare_v2(c.db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return unexpected(sqlite_error(KvErrorKind::Storage, c.db, rc));
  }
  // Counts the bounds actually given, to match the numbering in the SQL: with only an upper bound,
  // that bound becomes ?1.
  int i = 1;
  // Bound with a copy: the caller's bounds need not outlive this call.
  auto bind_copy = [&](util::ByteView v) {
    const void* p = v.empty() ? static_cast<const void*>(kEmpty) : static_cast<const void*>(v.data());
    sqlite3_bind_blob64(s, i++, p, v.size(), SQLITE_TRANSIENT);
  };
  if (from) bind_copy(*from);
  if (to) bind_copy(*to);
  // The iterator takes over the statement and registers it with the transaction.
  return RangeIter(life_, s, def_.name);
}

// Returns the value the key had before, or nothing if it was new. That takes a read ahead of the
// write; put skips the read. Widths are checked first, so a value of the wrong size changes
// nothing.
KvResult<std::optional<util::Bytes>> Table::insert(util::ByteView key, util::ByteView value) {
  Conn& c = conn();
  if (auto f = c.shared->fault(Op::Insert, def_.name)) return unexpected(*f);
  if (auto e = check_width(def_.key, key, def_.name, "key")) return unexpected(*e);
  if (auto e = check_width(def_.value, value, def_.name, "value")) return unexpected(*e);
  auto old = lookup(c, *stmts_, key);
  if (!old) return old;
  if (auto r = upsert(c, key, value); !r) return unexpected(r.error());
  return old;
}

// Reports to the fault hook as an insert, the same as insert does.
KvResult<void> Table::put(util::ByteView key, util::ByteView value) {
  Conn& c = conn();
  if (auto f = c.shared->fault(Op::Insert, def_.name)) return unexpected(*f);
  if (auto e = check_width(def_.key, key, def_.name, "key")) return unexpected(*e);
  if (auto e = check_width(def_.value, value, def_.name, "value")) return unexpected(*e);
  return upsert(c, key, value);
}

// Expects widths to be checked already by insert or put. The key and value are bound without a
// copy, which is enough because the guard clears them before this returns.
KvResult<void> Table::upsert(detail::Conn& c, util::ByteView key, util::ByteView value) {
  sqlite3_stmt* s = stmts_->upsert;
  ResetGuard guard{s};
  bind_blob(s, 1, key);
  bind_blob(s, 2, value);
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return unexpected(sqlite_error(KvErrorKind::Storage, c.db, rc));
  return {};
}

// Returns the removed value, or nothing if the key was absent, which is not an error. The key is
// unique, so at most one row comes back; the loop still steps on to SQLITE_DONE, so that the
// statement completes and a late error is seen.
KvResult<std::optional<util::Bytes>> Table::remove(util::ByteView key) {
  Conn& c = conn();
  if (auto f = c.shared->fault(Op::Remove, def_.name)) return unexpected(*f);
  sqlite3_stmt* s = stmts_->remove;
  ResetGuard guard{s};
  bind_blob(s, 1, key);
  std::optional<util::Bytes> old;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) old = column_bytes(s, 0);
  if (rc != SQLITE_DONE) return unexpected(sqlite_error(KvErrorKind::Storage, c.db, rc));
  return old;
}

KvResult<std::uint64_t> Table::remove_range(std::optional<util::ByteView> from, std::optional<util::ByteView> to) {
  Conn& c = conn();
  if (auto f = c.shared->fault(Op::Remove, def_.name)) return unexpected(*f);
  // Bit 0 says there is a lower bound and bit 1 an upper one, so no bounds give 0, only `from` 1,
  // only `to` 2 and both 3. The same number picks the cached statement and its WHERE clause.
  int which = (from ? 1 : 0) | (to ? 2 : 0);
  // A reference into the cache, so the statement prepared below is stored there for the next call.
  sqlite3_stmt*& s = stmts_->remove_range[which];
  if (!s) {
    auto q = quoted_name(def_.name);
    static constexpr const char* kWhere[4] = {"", " WHERE k >= ?1", " WHERE k < ?1", " WHERE k >= ?1 AND k < ?2"};
    int rc = c.prepare(fmt::format("DELETE FROM {}{}", q, kWhere[which]), &s);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(s);
      // Leaves the slot empty after a failure, so the next call prepares it again.
      s = nullptr;
      return unexpected(sqlite_error(KvErrorKind::Storage, c.db, rc));
    }
  }
  ResetGuard guard{s};
  int i = 1;
  if (from) bind_blob(s, i++, *from);
  if (to) bind_blob(s, i++, *to);
  int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return unexpected(sqlite_error(KvErrorKind::Storage, c.db, rc));
  // The number of rows removed by the statement just completed, read before another write on this
  // connection replaces it.
  return static_cast<std::uint64_t>(sqlite3_changes64(c.db));
}

// ---- WriteTransaction ----

WriteTransaction::WriteTransaction(detail::Conn* conn)
    : conn_(conn), life_(std::make_shared<detail::TxnLife>(detail::TxnLife{conn, true, {}})) {}

// The source keeps no connection, so its destructor does not roll back the transaction that moved
// here.
WriteTransaction::WriteTransaction(WriteTransaction&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)), life_(std::move(o.life_)) {}

WriteTransaction::~WriteTransaction() { abandon(); }

// Rolls back and frees the writer for the next transaction; does nothing after a commit or a move.
// Some errors, such as a full disk, can make SQLite roll back by itself. The connection is then
// back in autocommit mode, where another ROLLBACK would fail, hence the check.
void WriteTransaction::abandon() {
  if (!conn_) return;
  life_->end();
  if (!sqlite3_get_autocommit(conn_->db)) conn_->exec("ROLLBACK");
  conn_->shared->write_open = false;
  conn_ = nullptr;
}

KvResult<Table> WriteTransaction::open_table(const TableDef& def) {
  if (!conn_) util::panic("write transaction already ended");
  // Creates the table if it is missing. An error here does not end the transaction, so the caller
  // can still commit or drop it.
  auto stmts = open_table_on(*conn_, def, true);
  if (!stmts) return unexpected(stmts.error());
  return Table(life_, *stmts, def);
}

// Whether it succeeds or fails, the transaction is over afterwards and its tables and iterators
// may no longer be used. A second call panics.
KvResult<void> WriteTransaction::commit() && {
  if (!conn_) util::panic("write transaction already ended");
  if (auto f = conn_->shared->fault(Op::Commit, {})) {
    abandon();
    return unexpected(*f);
  }
  // Views end with the transaction; open iterators would hold it up.
  life_->end();
  int rc = conn_->exec("COMMIT");
  if (rc != SQLITE_OK) {
    // A failed COMMIT can leave the SQLite transaction open, so it is rolled back; otherwise the
    // next BEGIN on the writer would fail. The error is taken before the rollback can replace its
    // message.
    auto e = sqlite_error(KvErrorKind::Commit, conn_->db, rc);
    abandon();
    return unexpected(e);
  }
  conn_->shared->write_open = false;
  conn_ = nullptr;
  return {};
}

// ---- ReadTransaction ----

ReadTransaction::ReadTransaction(std::unique_ptr<detail::Conn> conn)
    : conn_(std::move(conn)), life_(std::make_shared<detail::TxnLife>(detail::TxnLife{conn_.get(), true, {}})) {}
// Moving empties the source's connection pointer, so release does nothing for it.
ReadTransaction::ReadTransaction(ReadTransaction&& o) noexcept = default;
ReadTransaction& ReadTransaction::operator=(ReadTransaction&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    life_ = std::move(o.life_);
  }
  return *this;
}
ReadTransaction::~ReadTransaction() { release(); }

// Ends the iterators, then the snapshot, and only then offers the connection to the pool. A reader
// waiting there with an open snapshot would keep the log from being fully checkpointed and reused.
void ReadTransaction::release() {
  if (!conn_) return;
  life_->end();
  if (!sqlite3_get_autocommit(conn_->db)) conn_->exec("ROLLBACK");
  // A copy of its own, because the connection may hold the last reference. It is declared before
  // the lock, so the mutex is still there when the lock lets go.
  auto shared = conn_->shared;
  std::lock_guard lock(shared->mu);
  // With three readers idle this one becomes the fourth; with four it is closed below. After
  // Database::close nothing may be added, since no one would empty the pool again.
  if (!shared->closed && shared->idle.size() < kIdleReaders) {
    shared->idle.push_back(std::move(conn_));
  }
  // Closes the connection if it was not pooled; after the move above the pointer is already empty.
  conn_.reset();
}

KvResult<ReadOnlyTable> ReadTransaction::open_table(const TableDef& def) const {
  if (!conn_) util::panic("read transaction already released");
  // A reader does not create tables, so a missing one comes back as a TableMissing error.
  auto stmts = open_table_on(*conn_, def, false);
  if (!stmts) return unexpected(stmts.error());
  return ReadOnlyTable(life_, *stmts, def);
}

// ---- Database ----

Database::Database(std::shared_ptr<detail::Shared> shared, std::unique_ptr<detail::Conn> writer)
    : shared_(std::move(shared)), writer_(std::move(writer)) {}

// The writer connection stays at the same address, so an open write transaction goes on working
// after the database object is moved.
Database::Database(Database&&) noexcept = default;

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    close();
    shared_ = std::move(o.shared_);
    writer_ = std::move(o.writer_);
  }
  return *this;
}

Database::~Database() { close(); }

// May be called twice, or on a moved-from object. Read transactions still open keep the shared
// state alive through their connection and close that connection on release. A write transaction
// holds only a plain pointer to the writer, so it must be over before this runs.
void Database::close() {
  if (!shared_) return;
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    // Takes the idle readers out under the lock and closes them after it, so the lock is not held
    // while SQLite closes files.
    idle.swap(shared_->idle);
  }
  idle.clear();
  writer_.reset();
  shared_.reset();
}

KvResult<Database> Database::open(const std::filesystem::path& path) {
  auto shared = std::make_shared<Shared>();
  shared->path = path;
  auto conn = open_conn(shared, KvErrorKind::Database);
  if (!conn) return unexpected(conn.error());
  if (auto r = prepare_file(**conn); !r) return unexpected(r.error());
  // The writer looks up every entry it changes: a page cache that holds the
  // tables' upper levels (small blobs' rows fill pages fast) saves a read
  // of the file per level.
  if (auto r = exec_or(**conn, "PRAGMA cache_size=-32768", KvErrorKind::Database); !r) return unexpected(r.error());
  // Checkpoints every 32 MiB of log rather than every 4 MiB: a page that
  // many commits rewrote (an upper level, a full leaf) is copied back once.
  if (auto r = exec_or(**conn, "PRAGMA wal_autocheckpoint=8192", KvErrorKind::Database); !r) {
    return unexpected(r.error());
  }
  // These two settings belong to the writer's connection alone; readers opened by begin_read keep
  // the defaults. A negative cache size counts KiB, so -32768 means 32 MiB.
  return Database(std::move(shared), std::move(*conn));
}

KvResult<WriteTransaction> Database::begin_write() {
  if (auto f = shared_->fault(Op::BeginWrite, {})) return unexpected(*f);
  // Reports a second writer in this process at once and with a clear text; a BEGIN inside the open
  // transaction would fail as a general SQLite error.
  if (shared_->write_open) {
    return unexpected(
        KvError(KvErrorKind::Transaction, "a write transaction is already open", KvReason::Busy, SQLITE_BUSY));
  }
  // IMMEDIATE takes the write lock now, waiting up to the busy timeout for another process. The
  // later writes then cannot fail for want of that lock.
  int rc = writer_->exec("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return unexpected(sqlite_error(KvErrorKind::Transaction, writer_->db, rc));
  shared_->write_open = true;
  return WriteTransaction(writer_.get());
}

// Takes the reader released last, if there is one, and otherwise opens a new connection. The lock
// covers only the pool, not the opening, so a slow open does not hold up other readers.
KvResult<ReadTransaction> Database::begin_read() const {
  if (auto f = shared_->fault(Op::BeginRead, {})) return unexpected(*f);
  std::unique_ptr<Conn> conn;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->idle.empty()) {
      conn = std::move(shared_->idle.back());
      shared_->idle.pop_back();
    }
  }
  if (!conn) {
    auto opened = open_conn(shared_, KvErrorKind::Transaction);
    if (!opened) return unexpected(opened.error());
    conn = std::move(*opened);
  }
  // A deferred transaction takes its snapshot at the first read: read now,
  // so the snapshot is the state at this call.
  int rc = conn->exec("BEGIN");
  if (rc == SQLITE_OK) rc = conn->exec("SELECT count(*) FROM sqlite_schema");
  if (rc != SQLITE_OK) {
    // The text is copied here because the connection is destroyed on return.
    auto e = sqlite_error(KvErrorKind::Transaction, conn->db, rc);
    return unexpected(e);  // the connection is closed, not pooled
  }
  return ReadTransaction(std::move(conn));
}

// Needs an open database: after close or a move there is no shared state to read the path from.
const std::filesystem::path& Database::path() const { return shared_->path; }

// Replaces the hook for all connections of this database; an empty one turns faults off. An
// operation that has already copied the old hook still calls it.
void Database::set_fault_hook(FaultHook hook) {
  std::lock_guard lock(shared_->mu);
  shared_->hook = std::move(hook);
}

}  // namespace ruvo_blobs::store::fs::meta::kv
