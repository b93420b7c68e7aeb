#pragma once
// File primitives for the blob store, the export and the identity file:
// an owning descriptor, opening without following links, "exists" that looks
// at the link itself, renames that never replace, an exclusive lock file,
// positioned I/O that copes with EINTR and short counts, syncing, a file copy
// that tries a copy-on-write clone first, a recursive walker and the writer
// for secret files.  All calls block; errors carry the OS error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace util::os {

using Path = std::filesystem::path;

// An owned file descriptor, closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (errors ignored) and holds `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and reports what close() said (data written through this
  // descriptor may fail to reach the file only here, on some file systems).
  IoResult<void> close();

 private:
  int fd_ = -1;
};

// A descriptor argument: an Fd or a raw descriptor, not owned.
struct FdRef {
  int fd;
  FdRef(int f) : fd(f) {}               // NOLINT(google-explicit-constructor)
  FdRef(const Fd& f) : fd(f.get()) {}   // NOLINT(google-explicit-constructor)
};

// How to open.  Symbolic links in the last component are refused unless
// `follow_symlinks`; descriptors are always close-on-exec.
struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;      // create when missing
  bool create_new = false;  // create, failing with AlreadyExists when present
  bool follow_symlinks = false;
  unsigned mode = 0644;     // for created files, before the umask

  static OpenOptions read_only() { return {.read = true}; }
  static OpenOptions read_write() { return {.read = true, .write = true}; }
  // Write-only, a new file or AlreadyExists.
  static OpenOptions new_file(unsigned mode = 0644) {
    return {.write = true, .create_new = true, .mode = mode};
  }
  // Write-only, created or truncated.
  static OpenOptions create_truncate(unsigned mode = 0644) {
    return {.write = true, .truncate = true, .create = true, .mode = mode};
  }
};

IoResult<Fd> open(const Path& path, const OpenOptions& options);
// open(path, OpenOptions::new_file(mode)).
IoResult<Fd> create_new(const Path& path, unsigned mode = 0644);

enum class FileType { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits
};

// lstat(): the entry itself, a symbolic link is not followed.  Nothing when
// there is no entry at that path.
IoResult<std::optional<FileInfo>> symlink_info(const Path& path);
// Whether an entry of any kind, a dangling link included, is at `path`
// (named apart from std::filesystem::exists, which follows links).
IoResult<bool> entry_exists(const Path& path);
IoResult<FileInfo> file_info(FdRef fd);

// Renames `from` to `to`, failing with AlreadyExists when `to` exists.  Uses
// renameat2(RENAME_NOREPLACE); on file systems without it, a hard link to the
// new name and the removal of the old one.
IoResult<void> rename_noreplace(const Path& from, const Path& to);
namespace detail {
// The fallback on its own (tests exercise both ways).
IoResult<void> rename_noreplace_by_link(const Path& from, const Path& to);
}  // namespace detail

// An exclusive lock on a file (created when missing), held until the object
// goes.  The lock belongs to this open file: a second acquire of the same
// file fails even inside the same process.  The file is left in place.
class LockFile {
 public:
  // ResourceBusy with `busy_text` (default: "{path} is in use by another
  // process") when someone else holds the lock.
  static IoResult<LockFile> acquire(const Path& path, std::string busy_text = {});

  const Path& path() const { return path_; }

 private:
  LockFile(Fd fd, Path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  Path path_;
};

// ---- positioned I/O ----

// One pread/pwrite, retried on EINTR; may transfer fewer bytes than asked.
IoResult<std::size_t> read_at(FdRef fd, std::span<std::uint8_t> buf, std::uint64_t offset);
IoResult<std::size_t> write_at(FdRef fd, ByteView buf, std::uint64_t offset);
// Fills `buf` whole: UnexpectedEof "failed to fill whole buffer" when the file
// ends first.
IoResult<void> read_exact_at(FdRef fd, std::span<std::uint8_t> buf, std::uint64_t offset);
// Writes `buf` whole: WriteZero "failed to write whole buffer" when the file
// stops taking bytes.
IoResult<void> write_all_at(FdRef fd, ByteView buf, std::uint64_t offset);
// The buffers one after the other from `offset`, in as few pwritev calls as
// the kernel allows (same errors as write_all_at).
IoResult<void> write_all_vectored_at(FdRef fd, std::span<const ByteView> bufs, std::uint64_t offset);
// Sequential write at the descriptor's position.
IoResult<void> write_all(FdRef fd, ByteView buf);
// Allocates disk blocks for [offset, offset + len) without changing the
// file's length, so that later writes there skip the file system's
// allocation per block.  False where the file system cannot (or the disk is
// full); the writes then allocate as usual, so callers after speed ignore it.
bool reserve_blocks(FdRef fd, std::uint64_t offset, std::uint64_t len);

IoResult<void> sync_all(FdRef fd);   // fsync
IoResult<void> sync_data(FdRef fd);  // fdatasync
// fsync of a folder, so that entries created or renamed in it last.
IoResult<void> sync_dir(const Path& dir);
IoResult<void> set_len(FdRef fd, std::uint64_t len);

// The whole content of a file (symbolic links followed).
IoResult<std::vector<std::uint8_t>> read_file(const Path& path);

// ---- copying ----

// A copy-on-write clone of the whole of `from` at the new path `to`
// (ioctl FICLONE).  Fails where the file system cannot clone; `to` is then
// removed again.  AlreadyExists when `to` exists.
IoResult<void> clone_file(const Path& from, const Path& to);

enum class CopyMethod { Cloned, Copied };
// Told the number of bytes copied so far: after each chunk of the copy loop,
// or once with the whole size after a clone.
using CopyProgress = std::function<void(std::uint64_t copied)>;
inline constexpr std::size_t kCopyBufferSize = 1 << 20;

// Copies `from` to the new path `to`: a clone when the file system can, else
// a loop of 1 MiB chunks.  AlreadyExists when `to` exists; on any failure a
// partly written `to` is removed.
IoResult<CopyMethod> clone_or_copy(const Path& from, const Path& to, const CopyProgress& progress = {});

// ---- walking ----

struct WalkEntry {
  Path path;             // root / relative
  Path relative;         // below the root; a root that is a file gives its own name
  std::uint64_t size = 0;
};

// Every regular file under `root`, depth first, symbolic links neither
// followed nor listed (a root that is a link yields nothing), sorted by the
// bytes of the relative path with "/" between components.  The first error
// stops the walk: "IO error for operation on {path}: {os error}".
IoResult<std::vector<WalkEntry>> walk_files(const Path& root);

// ---- secrets ----

// Creates `dir` and its missing parents; folders created here get mode 0700.
// Existing folders are left as they are.
IoResult<void> create_private_dir_all(const Path& dir);

// Writes `data` to `file` with mode 0600 through "{file}.tmp" (created or
// truncated, never through a link), synced, then renamed over `file`.  The
// folder is created with create_private_dir_all when missing.
IoResult<void> write_secret_file(const Path& file, ByteView data);

}  // namespace util::os
