#pragma once
// What an import produces before the store takes it over: the guard of a
// temporary file, where the data sits (memory, a temporary file, the user's
// own file), where the outboard sits, and the finished ImportEntry.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "ruvo-blobs/api/proto.hpp"
#include "ruvo-blobs/format/hash.hpp"
#include "util/bytes.hpp"
#include "util/diag.hpp"
#include "util/error.hpp"
#include "util/os_file.hpp"

namespace util::rt {
class BlockingPool;
}

namespace ruvo_blobs::store::fs::import {

using Path = std::filesystem::path;
inline constexpr std::string_view TARGET = "ruvo_blobs::store::fs::import";

// Owns one temporary file: removes it when dropped unless the file was moved
// into its final place.
class TempPath {
 public:
  explicit TempPath(Path p) : path_(std::move(p)) {}
  TempPath(TempPath&& o) noexcept : path_(std::exchange(o.path_, std::nullopt)) {}
  TempPath& operator=(TempPath&& o) noexcept {
    if (this != &o) {
      remove();
      path_ = std::exchange(o.path_, std::nullopt);
    }
    return *this;
  }
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath() { remove(); }

  // The held path; a guard whose path is gone is a programming error.
  const Path& path() const;
  bool holds() const { return path_.has_value(); }
  // Renames the file to `target`, replacing a file of that name.  The guard
  // is spent either way: after a failed rename the file is removed.
  static util::IoResult<void> persist_to(TempPath self, const Path& target);
  // The same, but an entry of any kind at `target` (a link included) stays
  // and the rename fails with AlreadyExists.
  static util::IoResult<void> persist_noreplace(TempPath self, const Path& target);
  // "TempPath(Some(\"…\"))" or "TempPath(None)".
  std::string debug() const;

 private:
  void remove() noexcept;
  std::optional<Path> path_;
};

struct TempFileInput {
  TempPath path;
  util::os::Fd file;
  std::uint64_t size = 0;
};
struct ExternalInput {
  Path path;
  util::os::Fd file;
  std::uint64_t size = 0;
};
struct MemoryInput {
  util::Bytes data;
};

// Where the imported data sits before the store takes it over.
struct ImportInput {
  std::variant<TempFileInput, ExternalInput, MemoryInput> v;

  std::uint64_t size() const;
  // The open handle of a file input, -1 for memory.
  int fd() const;
  // "TempFile(path)", "External(path)" or "Memory(n)".
  std::string text() const;
};

// Where the outboard sits: in memory (empty for data of one chunk group or
// less) or in a temporary file.
struct MemoryOrFile {
  std::variant<util::Bytes, TempPath> v;
  bool is_mem() const { return v.index() == 0; }
  const util::Bytes& mem() const { return std::get<0>(v); }
  const TempPath& file() const { return std::get<1>(v); }
  std::string debug() const;
};

struct ImportEntry {
  Hash hash;
  BlobKind format = BlobKind::Raw;
  api::TempTagScope scope;
  ImportInput source;
  MemoryOrFile outboard;
  // "ImportEntry { hash: …, format: …, scope: …, source: …, outboard: … }".
  std::string debug() const;
};

// The limits and paths an import uses of the store's options.
struct ImportOptions {
  // Data of at most this many bytes stays in memory (equal counts as small).
  std::uint64_t max_data_inline = 16384;
  // Outboards of at most this many bytes are computed in memory.
  std::uint64_t max_outboard_inline = 16384;
  // The store's temporary folder.
  Path temp_dir;
  // A fresh path in the temporary folder; by default 32 lower-case hex
  // digits from the thread's generator and ".temp".
  std::function<Path()> temp_file_name;
  // Threads that hash one large input together (0: one per processor):
  // this one and jobs on `hash_pool`.
  unsigned hash_threads = 1;
  // The pool whose threads hash large inputs beside the importing thread;
  // none: the process's shared blocking pool.  An import never starts
  // threads of its own.
  util::rt::BlockingPool* hash_pool = nullptr;
  // Chunk groups each hashing thread takes per window of a large input.
  std::uint64_t window_groups_per_thread = 1024;
  // Chunk groups hashed between two turns given to other tasks.
  std::size_t groups_per_yield = 64;
  // The copy-on-write clone; by default util::os::clone_file (tests inject
  // one that succeeds or fails).
  std::function<util::IoResult<void>(const Path&, const Path&)> clone;

  Path new_temp_path() const;
};

// "{32 hex}.temp" in `dir`.
Path default_temp_file_name(const Path& dir);

}  // namespace ruvo_blobs::store::fs::import
