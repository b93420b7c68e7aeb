#pragma once
// Stand-ins for tests of the metadata layer and the store files: a delete set
// that records what it is asked to do, a fresh temporary folder, and whole-file
// reads and writes.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ruvo-blobs/store/fs/meta/delete_set_handle.hpp"
#include "ruvo-blobs/store/fs/meta/entry_state.hpp"

namespace ruvo_blobs::store::fs::meta::testing {

// A complete state, built in place (GCC 12 warns about some temporaries of
// these variants).
inline EntryState complete_state(DataLocation d, OutboardLocation o) {
  EntryState e;
  e.state.emplace<Complete>();
  auto& c = std::get<Complete>(e.state);
  c.data_location = std::move(d);
  c.outboard_location = std::move(o);
  return e;
}

// A file's whole content; empty when it cannot be read.
inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces a file's content.
inline void put_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class RecordingDeleteSet final : public DeleteSetHandle {
 public:
  void delete_set_check() override { ++checks; }
  void schedule_delete(const Hash& hash, std::span<const FilePart> parts) override {
    for (auto p : parts) pending.emplace_back(hash, p);
    scheduled.insert(scheduled.end(), parts.begin(), parts.end());
  }
  void clear_pending_deletes() override {
    pending.clear();
    ++clears;
  }

  // Pairs scheduled since the last clear, in call order.
  std::vector<std::pair<Hash, FilePart>> pending;
  // Every part ever scheduled, in call order.
  std::vector<FilePart> scheduled;
  int checks = 0;
  int clears = 0;
};

// A new empty folder under the system's temporary folder, removed with the
// object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ruvo-meta-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whether SQLite keeps `table` of the database file `db` as a rowid table
// (made without WITHOUT ROWID); nothing when there is no such table.
inline std::optional<bool> is_rowid_table(const std::filesystem::path& db, std::string_view table) {
  sqlite3* c = nullptr;
  std::optional<std::string> sql;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(c, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
    if (sqlite3_step(s) == SQLITE_ROW) sql = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(c);
  if (!sql) return std::nullopt;
  return sql->find("WITHOUT ROWID") == std::string::npos;
}

}  // namespace ruvo_blobs::store::fs::meta::testing
