#pragma once
// A small transactional key-value store over SQLite, shaped to what the
// metadata database needs: named tables ordered by key, declared key and
// value types that are stored with each table and checked when it is
// opened, one write transaction at a time, read snapshots that may be used
// on another thread, and five kinds of failure.
//
// On disk: one SQLite file in WAL mode.  Each table is
//   CREATE TABLE "<name>" (k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) [WITHOUT ROWID]
// (see Layout), so rows are ordered by memcmp of the key, a key that is a
// prefix of another first.  The declarations live in the table "__types";
// the file's format version is SQLite's user_version.
//
// All SQL is constant text with bound parameters.  Table names are part of
// that text, so they must come from the program's own constant TableDefs
// (lower-case letters, digits, '-' and '_'), never from input.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace ruvo_blobs::store::fs::meta::kv {

enum class KvErrorKind { Database, Transaction, Table, Storage, Commit };
std::pair<std::string_view, std::string_view> error_names(KvErrorKind k);

// What exactly went wrong, where callers need to tell cases apart.
enum class KvReason {
  Sqlite,                 // SQLite reported it; sqlite_code() says which
  TableMissing,           // a read transaction asked for a table nobody created
  TypeMismatch,           // stored key or value type name (or kind) differs
  TypeDefinitionChanged,  // same names, other width or alignment
  UpgradeRequired,        // the file's format is too old to be opened
  NewerFormat,            // the file was written by a newer format
  Busy,                   // a second write transaction while one is open
  WalRefused,             // the file system does not allow WAL mode
  Injected,               // a test's fault hook
};

// The adapter's error: the kind says which step failed, the text is the
// database's own message.
class KvError : public util::TypedError<KvErrorKind> {
 public:
  KvError() = default;
  KvError(KvErrorKind kind, std::string text, KvReason reason = KvReason::Sqlite, int sqlite_code = 0,
          std::source_location loc = std::source_location::current())
      : util::TypedError<KvErrorKind>(kind, std::move(text), loc),
        reason_(reason),
        sqlite_code_(sqlite_code) {}
  KvReason reason() const { return reason_; }
  int sqlite_code() const { return sqlite_code_; }
  // For UpgradeRequired: the format version found in the file.
  std::int64_t format_version() const { return format_version_; }
  KvError& with_format_version(std::int64_t v) {
    format_version_ = v;
    return *this;
  }

 private:
  KvReason reason_ = KvReason::Sqlite;
  int sqlite_code_ = 0;
  std::int64_t format_version_ = 0;
};

template <class T>
using KvResult = util::Result<T, KvError>;

// The format this code writes, and the oldest it still opens.
inline constexpr std::int64_t FORMAT_VERSION = 1;
inline constexpr std::int64_t OLDEST_FORMAT_VERSION = 1;

enum class TypeKind : std::uint8_t { UserDefined = 0, BuiltIn = 1 };

// A key or value type as stored with a table's definition.
struct TypeDecl {
  std::string_view name;
  TypeKind kind = TypeKind::UserDefined;
  std::optional<std::uint32_t> fixed_width;  // absent: variable width
  std::uint32_t alignment = 1;
};

// The database's own text and byte-string types.
inline constexpr TypeDecl TEXT_TYPE{"text", TypeKind::BuiltIn, std::nullopt, 1};
inline constexpr TypeDecl BYTES_TYPE{"bytes", TypeKind::BuiltIn, std::nullopt, 1};

// Where a table's rows sit in the file.  Chosen when the table is created;
// an existing table keeps the layout it was made with.  Both layouts run the
// same statements with the same results (order, conflicts, ranges), so the
// layout is not part of the declarations checked on open, and a file holding
// either opens with any TableDef.
enum class Layout : std::uint8_t {
  // WITHOUT ROWID: one b-tree ordered by k holding whole rows.  For small
  // rows: a lookup is one descent.
  KeyOrdered,
  // A rowid table with k as a unique index: rows are appended in insertion
  // order and only the small index takes keys in random order.  For rows of
  // kilobytes, which in a WITHOUT ROWID tree are keys themselves: each
  // spills to overflow pages inside the key order, and random inserts split
  // and rebalance those large cells.
  RowidWithKeyIndex,
};

struct TableDef {
  std::string_view name;
  TypeDecl key;
  TypeDecl value;
  Layout layout = Layout::KeyOrdered;
};

// Operations a fault hook can fail (tests only).
enum class Op { BeginWrite, BeginRead, OpenTable, Get, Insert, Remove, Iterate, Commit };
// Returns an error to make the operation fail with it, nothing to let it run.
// `table` is empty for operations that name no table.
using FaultHook = std::function<std::optional<KvError>(Op op, std::string_view table)>;

namespace detail {
struct Conn;
struct Shared;
struct TableStmts;
// The lifetime of one transaction, shared with the views opened in it.
struct TxnLife;
}  // namespace detail

struct Row {
  util::Bytes key;
  util::Bytes value;
};

// Rows of a key range in key order.  Ends with its transaction: next()
// after the transaction ended stops the program ("table used after its
// transaction ended"); dropping it later is fine.
class RangeIter {
 public:
  RangeIter(RangeIter&&) noexcept;
  RangeIter& operator=(RangeIter&&) noexcept;
  ~RangeIter();
  // The next row, nothing at the end.  After an error the iterator is done.
  KvResult<std::optional<Row>> next();

 private:
  friend class ReadOnlyTable;
  RangeIter(std::shared_ptr<detail::TxnLife> life, void* stmt, std::string_view table);
  void finish();
  std::shared_ptr<detail::TxnLife> life_;
  void* stmt_ = nullptr;  // sqlite3_stmt, owned while the transaction lives
  std::string_view table_;
};

// A table opened in a read or write transaction.  Cheap to copy; usable
// only while its transaction lives: a call after it ended (committed,
// abandoned or released, its pooled connection perhaps serving another
// snapshot) stops the program instead of reading someone else's state.
class ReadOnlyTable {
 public:
  ReadOnlyTable() = default;
  const TableDef& def() const { return def_; }

  KvResult<std::optional<util::Bytes>> get(util::ByteView key) const;
  // Rows with from <= key < to; an absent bound is open.
  KvResult<RangeIter> range(std::optional<util::ByteView> from, std::optional<util::ByteView> to) const;
  KvResult<RangeIter> iter() const { return range(std::nullopt, std::nullopt); }

 protected:
  friend class WriteTransaction;
  friend class ReadTransaction;
  ReadOnlyTable(std::shared_ptr<detail::TxnLife> life, detail::TableStmts* stmts, const TableDef& def)
      : life_(std::move(life)), stmts_(stmts), def_(def) {}
  // The transaction's connection; stops the program once it ended.
  detail::Conn& conn() const;
  std::shared_ptr<detail::TxnLife> life_;
  detail::TableStmts* stmts_ = nullptr;
  TableDef def_{};
};

// A table opened in the write transaction.
class Table : public ReadOnlyTable {
 public:
  Table() = default;
  // Inserts or replaces; returns the value the key had before.
  KvResult<std::optional<util::Bytes>> insert(util::ByteView key, util::ByteView value);
  // Inserts or replaces without reading what was there.
  KvResult<void> put(util::ByteView key, util::ByteView value);
  // Removes the key; returns the value it had (nothing: there was none).
  KvResult<std::optional<util::Bytes>> remove(util::ByteView key);
  // Removes every row with from <= key < to; returns how many went.
  KvResult<std::uint64_t> remove_range(std::optional<util::ByteView> from, std::optional<util::ByteView> to);

 private:
  friend class WriteTransaction;
  using ReadOnlyTable::ReadOnlyTable;
  KvResult<void> upsert(detail::Conn& c, util::ByteView key, util::ByteView value);
};

// The one write transaction.  Abandoned (rolled back) when dropped without
// commit.  Must not outlive its Database.
class WriteTransaction {
 public:
  WriteTransaction(WriteTransaction&&) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  ~WriteTransaction();

  // Opens `def`, creating it when missing; checks the stored declarations.
  KvResult<Table> open_table(const TableDef& def);
  // Commits; on failure nothing of the transaction is kept.
  KvResult<void> commit() &&;

 private:
  friend class Database;
  explicit WriteTransaction(detail::Conn* conn);
  void abandon();
  detail::Conn* conn_ = nullptr;
  std::shared_ptr<detail::TxnLife> life_;
};

// A read snapshot: sees the last commit before it began.  Owns its own
// connection, so it may be used on another thread (one at a time) and may
// outlive the Database.
class ReadTransaction {
 public:
  ReadTransaction(ReadTransaction&&) noexcept;
  ReadTransaction& operator=(ReadTransaction&&) noexcept;
  ~ReadTransaction();

  // Opens an existing table; a missing one is a Table error.
  KvResult<ReadOnlyTable> open_table(const TableDef& def) const;

 private:
  friend class Database;
  explicit ReadTransaction(std::unique_ptr<detail::Conn> conn);
  void release();
  std::unique_ptr<detail::Conn> conn_;
  std::shared_ptr<detail::TxnLife> life_;
};

class Database {
 public:
  // Opens the file at `path`, creating it when missing.
  static KvResult<Database> open(const std::filesystem::path& path);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Fails with a Transaction error while another write transaction is open.
  KvResult<WriteTransaction> begin_write();
  KvResult<ReadTransaction> begin_read() const;

  const std::filesystem::path& path() const;
  // Tests: makes chosen operations fail (also in snapshots taken later).
  void set_fault_hook(FaultHook hook);

 private:
  Database(std::shared_ptr<detail::Shared> shared, std::unique_ptr<detail::Conn> writer);
  void close();
  std::shared_ptr<detail::Shared> shared_;
  std::unique_ptr<detail::Conn> writer_;
};

}  // namespace ruvo_blobs::store::fs::meta::kv
