/*
 * Wraps Linux file calls so that failures come back as IoError values and descriptors are owned by
 * Fd. Most path functions go through open(), which sets close-on-exec and refuses a final symbolic
 * link unless told otherwise; the positioned reads and writes build whole transfers from single
 * calls that may be short. Copies create their target through CopyEnds, which removes it again
 * unless keep() is reached. Secret files depend on a strict order: write, sync, close, rename,
 * then sync the folder.
 */
#include "util/os_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace util::os {

namespace {
// The default argument is evaluated at each call, so a bare os_error() must directly follow the
// failed call. Where other calls come between, errno is saved and passed in.
IoError os_error(int err = errno) { return IoError::from_errno(err); }

// Sockets, pipes and devices keep the default type Other. The mask drops the type bits: st_mode
// 0100644 gives mode 0644.
FileInfo info_from_stat(const struct stat& st) {
  FileInfo i;
  if (S_ISREG(st.st_mode)) {
    i.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    i.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    i.type = FileType::Symlink;
  }
  i.size = static_cast<std::uint64_t>(st.st_size);
  i.mode = st.st_mode & 07777;
  return i;
}
}  // namespace

// ---- Fd ----

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

IoResult<void> Fd::close() {
  // Ownership is given up first, so the destructor cannot close the same number again, which may
  // by then belong to another file. An empty Fd succeeds.
  int fd = release();
  // Linux releases the descriptor even when close() reports an error, so it
  // is never retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return unexpected(os_error());
  return {};
}

// ---- opening and metadata ----

IoResult<Fd> open(const Path& path, const OpenOptions& o) {
  int flags = O_CLOEXEC;
  if (o.read && (o.write || o.append)) {
    flags |= O_RDWR;
  } else if (o.write || o.append) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (o.append) flags |= O_APPEND;
  if (o.truncate) flags |= O_TRUNC;
  // create_new wins over create. O_EXCL also fails on a dangling link, so nothing is created
  // through one.
  if (o.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (o.create) {
    flags |= O_CREAT;
  }
  if (!o.follow_symlinks) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(o.mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(os_error());
  return Fd(fd);
}

IoResult<Fd> create_new(const Path& path, unsigned mode) {
  return open(path, OpenOptions::new_file(mode));
}

IoResult<std::optional<FileInfo>> symlink_info(const Path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absence. A parent that is a file gives ENOTDIR, which stays an error.
    if (errno == ENOENT) return std::optional<FileInfo>();
    return unexpected(os_error());
  }
  return std::optional<FileInfo>(info_from_stat(st));
}

IoResult<bool> entry_exists(const Path& path) {
  auto i = symlink_info(path);
  if (!i) return unexpected(i.error());
  return i->has_value();
}

IoResult<FileInfo> file_info(FdRef fd) {
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return unexpected(os_error());
  return info_from_stat(st);
}

// ---- renaming ----

namespace detail {
// link() itself fails when `to` exists, so no separate check is needed that another process could
// overtake. For a moment both names lead to the same file. Linux does not hard-link directories,
// so this way cannot move a folder.
IoResult<void> rename_noreplace_by_link(const Path& from, const Path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return unexpected(os_error());
  if (::unlink(from.c_str()) != 0) {
    int err = errno;
    ::unlink(to.c_str());  // leave things as they were
    return unexpected(os_error(err));
  }
  return {};
}
}  // namespace detail

IoResult<void> rename_noreplace(const Path& from, const Path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // EINVAL is what a file system without RENAME_NOREPLACE answers.
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    return detail::rename_noreplace_by_link(from, to);
  }
  return unexpected(os_error(err));
}

// ---- lock file ----

IoResult<LockFile> LockFile::acquire(const Path& path, std::string busy_text) {
  auto fd = open(path, {.read = true, .write = true, .create = true});
  if (!fd) return unexpected(fd.error());
  int rc;
  do {
    // LOCK_NB makes a taken lock fail at once instead of waiting. The lock lasts as long as the
    // open file behind fd: moving the Fd into the LockFile keeps it, and an error return closes
    // the descriptor.
    rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      if (busy_text.empty()) busy_text = fmt::format("{} is in use by another process", path.string());
      return unexpected(IoError(IoKind::ResourceBusy, std::move(busy_text)));
    }
    return unexpected(os_error());
  }
  return LockFile(std::move(*fd), path);
}

// ---- positioned I/O ----

IoResult<std::size_t> read_at(FdRef fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd.fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(os_error());
  }
}

// On Linux a descriptor opened with append ignores the offset and writes at the end of the file.
IoResult<std::size_t> write_at(FdRef fd, ByteView buf, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pwrite(fd.fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(os_error());
  }
}

// Asked for 10 bytes at offset 100, a pread that returns 6 leaves 4 to read at 106. An empty buf
// succeeds without a read, and after an error the front of buf may already be overwritten.
IoResult<void> read_exact_at(FdRef fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  while (!buf.empty()) {
    auto n = read_at(fd, buf, offset);
    if (!n) return unexpected(n.error());
    if (*n == 0) return unexpected(IoError(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    buf = buf.subspan(*n);
    offset += *n;
  }
  return {};
}

IoResult<void> write_all_at(FdRef fd, ByteView buf, std::uint64_t offset) {
  while (!buf.empty()) {
    auto n = write_at(fd, buf, offset);
    if (!n) return unexpected(n.error());
    if (*n == 0) return unexpected(IoError(IoKind::WriteZero, "failed to write whole buffer"));
    buf = buf.subspan(*n);
    offset += *n;
  }
  return {};
}

// Each round builds an iovec list from the position (first, skip), writes it and moves that
// position past the bytes taken. With buffers of 10, 0 and 20 bytes and a write that takes 15, the
// inner loop passes the first two and ends with first = 2 and skip = 5; the next round writes the
// last 15 bytes at offset + 15.
IoResult<void> write_all_vectored_at(FdRef fd, std::span<const ByteView> bufs, std::uint64_t offset) {
  constexpr std::size_t MAX_IOV = 64;
  std::size_t first = 0;    // the buffer being written
  std::size_t skip = 0;     // bytes of it already written
  while (first < bufs.size()) {
    iovec iov[MAX_IOV];
    int n_iov = 0;
    for (std::size_t i = first; i < bufs.size() && n_iov < static_cast<int>(MAX_IOV); ++i) {
      const std::size_t from = i == first ? skip : 0;
      // Empty buffers take no slot, so n_iov is 0 only when nothing is left to write.
      if (bufs[i].size() == from) continue;
      iov[n_iov++] = iovec{const_cast<std::uint8_t*>(bufs[i].data() + from), bufs[i].size() - from};
    }
    if (n_iov == 0) break;
    const ssize_t n = ::pwritev(fd.fd, iov, n_iov, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error());
    }
    if (n == 0) return unexpected(IoError(IoKind::WriteZero, "failed to write whole buffer"));
    offset += static_cast<std::uint64_t>(n);
    std::size_t left = static_cast<std::size_t>(n);
    while (first < bufs.size() && left >= bufs[first].size() - skip) {
      left -= bufs[first].size() - skip;
      skip = 0;
      ++first;
    }
    skip += left;
  }
  return {};
}

bool reserve_blocks(FdRef fd, std::uint64_t offset, std::uint64_t len) {
  // fallocate rejects a zero length with EINVAL, though there is nothing to reserve.
  if (len == 0) return true;
  for (;;) {
    if (::fallocate(fd.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(len)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

IoResult<void> write_all(FdRef fd, ByteView buf) {
  while (!buf.empty()) {
    ssize_t n = ::write(fd.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error());
    }
    if (n == 0) return unexpected(IoError(IoKind::WriteZero, "failed to write whole buffer"));
    buf = buf.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> sync_all(FdRef fd) {
  if (::fsync(fd.fd) != 0) return unexpected(os_error());
  return {};
}

IoResult<void> sync_data(FdRef fd) {
  if (::fdatasync(fd.fd) != 0) return unexpected(os_error());
  return {};
}

IoResult<void> sync_dir(const Path& dir) {
  auto fd = open(dir, {.read = true, .follow_symlinks = true});
  if (!fd) return unexpected(fd.error());
  return sync_all(*fd);
}

IoResult<void> set_len(FdRef fd, std::uint64_t len) {
  int rc;
  do {
    rc = ::ftruncate(fd.fd, static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return unexpected(os_error());
  return {};
}

IoResult<std::vector<std::uint8_t>> read_file(const Path& path) {
  auto fd = open(path, {.read = true, .follow_symlinks = true});
  if (!fd) return unexpected(fd.error());
  std::vector<std::uint8_t> out;
  // The size only saves reallocations. The loop reads until pread returns 0, so a file that grows
  // meanwhile or reports size 0 is still read to its end.
  if (auto i = file_info(*fd); i && i->type == FileType::Regular) out.reserve(i->size);
  std::uint8_t chunk[65536];
  for (;;) {
    auto n = read_at(*fd, chunk, out.size());
    if (!n) return unexpected(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), chunk, chunk + *n);
  }
}

// ---- copying ----

namespace {
// Opens the source and creates the target; the target is removed again
// unless `keep()` is called.
struct CopyEnds {
  Fd src;
  Fd dst;
  Path to;
  bool kept = false;
  ~CopyEnds() {
    // dst is set only once open_ends has created the target. When create_new fails because `to`
    // exists, dst is empty and the existing file is left alone.
    if (!kept && dst) {
      dst.reset();
      ::unlink(to.c_str());
    }
  }
  IoResult<void> keep() {
    // Set first, so that the destructor leaves the target to this method. A failed close removes
    // it here, since the data may not have reached the file.
    kept = true;
    auto r = dst.close();
    if (!r) ::unlink(to.c_str());
    return r;
  }
};

IoResult<void> open_ends(CopyEnds& e, const Path& from, const Path& to) {
  auto src = open(from, {.read = true, .follow_symlinks = true});
  if (!src) return unexpected(src.error());
  auto dst = create_new(to);
  if (!dst) return unexpected(dst.error());
  e.src = std::move(*src);
  e.dst = std::move(*dst);
  e.to = to;
  return {};
}

bool try_clone(const Fd& src, const Fd& dst, int& err) {
  if (::ioctl(dst.get(), FICLONE, src.get()) == 0) return true;
  err = errno;
  return false;
}
}  // namespace

IoResult<void> clone_file(const Path& from, const Path& to) {
  CopyEnds e;
  if (auto r = open_ends(e, from, to); !r) return r;
  int err = 0;
  if (!try_clone(e.src, e.dst, err)) return unexpected(os_error(err));
  return e.keep();
}

IoResult<CopyMethod> clone_or_copy(const Path& from, const Path& to, const CopyProgress& progress) {
  CopyEnds e;
  if (auto r = open_ends(e, from, to); !r) return unexpected(r.error());
  int clone_err = 0;
  if (try_clone(e.src, e.dst, clone_err)) {
    // When the size cannot be read the clone still counts as done, and progress is not called.
    auto info = file_info(e.src);
    if (auto r = e.keep(); !r) return unexpected(r.error());
    if (progress && info) progress(info->size);
    return CopyMethod::Cloned;
  }
  // Whatever made the clone fail, the copy is tried. A source of 2.5 MiB read in full chunks
  // reports 1048576, 2097152 and 2621440; an empty one ends at the first read without a report.
  std::vector<std::uint8_t> buf(kCopyBufferSize);
  std::uint64_t offset = 0;
  for (;;) {
    auto n = read_at(e.src, buf, offset);
    if (!n) return unexpected(n.error());
    if (*n == 0) break;
    if (auto w = write_all_at(e.dst, ByteView(buf.data(), *n), offset); !w) {
      return unexpected(w.error());
    }
    offset += *n;
    if (progress) progress(offset);
  }
  if (auto r = e.keep(); !r) return unexpected(r.error());
  return CopyMethod::Copied;
}

// ---- walking ----

namespace {
IoError walk_error(const Path& p, int err) {
  IoError e = IoError::from_errno(err);
  e.with_text(fmt::format("IO error for operation on {}: {}", p.string(), e.text()));
  return e;
}

// The names in a folder opened without following a link.
IoResult<std::vector<std::string>> list_dir(const Path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected(walk_error(dir, errno));
  // From here d owns fd and closedir closes it; only when fdopendir fails is fd closed by hand.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return unexpected(walk_error(dir, err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) break;
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err) return unexpected(walk_error(dir, err));
  return names;
}
}  // namespace

IoResult<std::vector<WalkEntry>> walk_files(const Path& root) {
  std::vector<WalkEntry> out;
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return unexpected(walk_error(root, errno));
  if (S_ISREG(st.st_mode)) {
    out.push_back({root, root.filename(), static_cast<std::uint64_t>(st.st_size)});
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;

  // Folders still to list, as paths below the root.  An explicit stack: the
  // depth of a tree is not bounded.
  std::vector<Path> pending{Path()};
  while (!pending.empty()) {
    Path rel = std::move(pending.back());
    pending.pop_back();
    // Appending an empty path would add a trailing slash: "data" / "" is "data/".
    Path dir = rel.empty() ? root : root / rel;
    auto names = list_dir(dir);
    if (!names) return unexpected(names.error());
    for (auto& name : *names) {
      Path child_rel = rel / name;
      Path child = root / child_rel;
      if (::lstat(child.c_str(), &st) != 0) return unexpected(walk_error(child, errno));
      if (S_ISREG(st.st_mode)) {
        out.push_back({std::move(child), std::move(child_rel), static_cast<std::uint64_t>(st.st_size)});
      } else if (S_ISDIR(st.st_mode)) {
        pending.push_back(std::move(child_rel));
      }
    }
  }
  // Whole strings are compared, not components: "a-b" sorts before "a/b" because '-' is below '/',
  // whereas comparing the paths themselves would put "a/b" first. Sorting also hides the order in
  // which the stack visited the folders.
  std::sort(out.begin(), out.end(), [](const WalkEntry& a, const WalkEntry& b) {
    return a.relative.generic_string() < b.relative.generic_string();
  });
  return out;
}

// ---- secrets ----

IoResult<void> create_private_dir_all(const Path& dir) {
  Path cur;
  for (const auto& part : dir) {
    // For "/a/b", cur is "/", then "/a", then "/a/b". An empty dir runs no round and succeeds.
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) {
      // Exactly 0700 whatever the umask.
      if (::chmod(cur.c_str(), 0700) != 0) return unexpected(os_error());
      continue;
    }
    int err = errno;
    if (err != EEXIST) return unexpected(os_error(err));
    struct stat st{};
    // stat follows links, so a link to a folder is accepted as an existing folder, as is one that
    // another process has just made.
    if (::stat(cur.c_str(), &st) != 0) return unexpected(os_error());
    if (!S_ISDIR(st.st_mode)) return unexpected(os_error(ENOTDIR));
  }
  return {};
}

IoResult<void> write_secret_file(const Path& file, ByteView data) {
  Path dir = file.parent_path();
  if (!dir.empty()) {
    if (auto r = create_private_dir_all(dir); !r) return r;
  }
  Path tmp = file;
  // The temporary file sits in the same folder as `file`, because rename works only within one
  // file system; there it replaces the old file in one step.
  tmp += ".tmp";
  auto fd = open(tmp, OpenOptions::create_truncate(0600));
  if (!fd) return unexpected(fd.error());
  // A left-over temporary file keeps its old mode through O_TRUNC.
  if (::fchmod(fd->get(), 0600) != 0) return unexpected(os_error());
  if (auto r = write_all(*fd, data); !r) return r;
  // The data must be on disk before the rename. Otherwise a crash could leave the final name on an
  // incomplete file, with the old content gone.
  if (auto r = sync_all(*fd); !r) return r;
  if (auto r = fd->close(); !r) return r;
  if (::rename(tmp.c_str(), file.c_str()) != 0) return unexpected(os_error());
  // The rename is sure to last only once the folder is synced. An error from this step comes after
  // `file` has been replaced.
  return sync_dir(dir.empty() ? Path(".") : dir);
}

}  // namespace util::os
