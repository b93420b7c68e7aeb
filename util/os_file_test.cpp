/*
 * Checks the file functions against a real directory tree, mostly by setting up state with the
 * standard library and reading the outcome back the same way. The fixture gives each test a fresh
 * temporary folder and removes it afterwards, so names such as "a" or "link" can recur without
 * clashes. Failures are told apart by their IoKind, and the message text is compared only where
 * its wording matters. After a refused operation the tests also look at what was left on disk,
 * since an error that still changed a file would be a failure too.
 */
#include "util/os_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "util/os.hpp"

namespace util::os {
namespace {

namespace fs = std::filesystem;

class OsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pontivax-osfile-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and dir_
    // may take the name only afterwards. A fatal failure here keeps the test body from running.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }
  fs::path p(const std::string& rel) const { return dir_ / rel; }
  // Creates missing parent folders and replaces old content. The stream is a temporary, so it is
  // flushed and closed before the call returns and the next step sees the full file.
  void put(const std::string& rel, const std::string& content) {
    fs::create_directories(p(rel).parent_path());
    std::ofstream(p(rel), std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string, so a comparison with "" would not prove
  // that the file exists.
  std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Uses lstat, so a symbolic link would report its own mode and not its target's. The mask keeps
  // the permission bits plus set-id and sticky bits, and drops the file type.
  unsigned mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

// Borrows the string's bytes without copying. A view of a literal's temporary string is good only
// until the end of the full expression, which is enough for a direct call argument.
ByteView view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Both implementations must behave alike, so one body runs over each of them; the trace tells
// which one failed.
TEST_F(OsFile, RenameNoReplaceMovesButNeverReplaces) {
  using Fn = IoResult<void> (*)(const Path&, const Path&);
  const std::pair<const char*, Fn> ways[] = {{"renameat2", rename_noreplace},
                                             {"link+unlink", detail::rename_noreplace_by_link}};
  for (auto [name, fn] : ways) {
    SCOPED_TRACE(name);
    put("a", "first");
    ASSERT_TRUE(fn(p("a"), p("b")));
    EXPECT_FALSE(fs::exists(p("a")));
    EXPECT_EQ(get(p("b")), "first");

    put("a", "second");
    auto r = fn(p("a"), p("b"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoKind::AlreadyExists);
    EXPECT_EQ(get(p("a")), "second");
    EXPECT_EQ(get(p("b")), "first");
    EXPECT_EQ(fn(p("missing"), p("c")).error().kind(), IoKind::NotFound);
    // The next way starts from a clean folder; a leftover "b" would make its first move fail with
    // AlreadyExists.
    fs::remove(p("a"));
    fs::remove(p("b"));
  }
}

TEST_F(OsFile, OpeningRefusesSymbolicLinks) {
  put("target", "data");
  fs::create_symlink(p("target"), p("link"));
  fs::create_symlink(p("nowhere"), p("dangling"));

  EXPECT_FALSE(open(p("link"), OpenOptions::read_only()));
  EXPECT_FALSE(open(p("link"), OpenOptions::create_truncate()));
  EXPECT_EQ(get(p("target")), "data");  // not truncated through the link
  // The same link opens once following is asked for, which shows that the refusals above come from
  // the default options and not from a broken link.
  EXPECT_TRUE(open(p("link"), {.read = true, .follow_symlinks = true}));

  // A new file is never created through a link, not even a dangling one.
  EXPECT_EQ(create_new(p("dangling")).error().kind(), IoKind::AlreadyExists);
  EXPECT_FALSE(fs::exists(p("nowhere")));
  EXPECT_EQ(create_new(p("target")).error().kind(), IoKind::AlreadyExists);
  auto fresh = create_new(p("fresh"), 0640);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(file_info(*fresh)->type, FileType::Regular);
}

TEST_F(OsFile, ExistsLooksAtTheLinkItself) {
  fs::create_symlink(p("nowhere"), p("dangling"));
  // The star unwraps the result to reach the bool inside. Without it the check would only say that
  // the lookup succeeded, which is also the case for a missing entry.
  EXPECT_TRUE(*entry_exists(p("dangling")));
  EXPECT_FALSE(fs::exists(p("dangling")));  // what following the link would say
  EXPECT_EQ((*symlink_info(p("dangling")))->type, FileType::Symlink);
  EXPECT_FALSE(*entry_exists(p("missing")));
  put("file", "12345");
  // Two layers: the outer result carries errors, and the inner optional is empty when nothing has
  // that name.
  auto info = *symlink_info(p("file"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileType::Regular);
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ((*symlink_info(dir_))->type, FileType::Directory);
  // A path through a file is an error, not "absent".
  EXPECT_EQ(entry_exists(p("file/below")).error().kind(), IoKind::NotADirectory);
}

TEST_F(OsFile, LockFileIsExclusiveUntilReleased) {
  {
    auto first = LockFile::acquire(p("lock"));
    ASSERT_TRUE(first) << first.error().display();
    auto second = LockFile::acquire(p("lock"));
    ASSERT_FALSE(second);
    // The second attempt comes from the same process and is still refused, so the lock belongs to
    // the guard and not to the process.
    EXPECT_EQ(second.error().kind(), IoKind::ResourceBusy);
    EXPECT_EQ(second.error().display(), p("lock").string() + " is in use by another process");
    auto third = LockFile::acquire(p("lock"), "store folder is in use by another process");
    EXPECT_EQ(third.error().display(), "store folder is in use by another process");
    // Moving the guard keeps the lock.
    LockFile moved = std::move(*first);
    EXPECT_FALSE(LockFile::acquire(p("lock")));
  }
  // Leaving the block destroyed the guard that held the lock. Releasing does not delete the file,
  // as the next check shows.
  EXPECT_TRUE(LockFile::acquire(p("lock")));
  EXPECT_TRUE(fs::exists(p("lock")));
}

TEST_F(OsFile, VectoredWritesPlaceTheBuffersOneAfterTheOther) {
  // More buffers than one call takes, empty ones among them.
  auto fd = open(p("v"), {.read = true, .write = true, .create_new = true});
  ASSERT_TRUE(fd);
  std::vector<std::string> parts;
  // Every seventh string, from index 3 on, is empty: 21 of the 150.
  for (int i = 0; i < 150; ++i) parts.push_back(i % 7 == 3 ? "" : std::to_string(i) + ",");
  std::vector<ByteView> bufs;
  std::string want = "head:";
  for (const auto& s : parts) {
    // The views point into `parts`, which is complete by now; growing it later could move the
    // strings and leave the views dangling.
    bufs.push_back(view(s));
    want += s;
  }
  ASSERT_TRUE(write_all_at(*fd, view("head:"), 0));
  // Offset 5 is the length of "head:", so the first buffer must land directly behind it.
  ASSERT_TRUE(write_all_vectored_at(*fd, bufs, 5));
  std::vector<std::uint8_t> got(want.size());
  ASSERT_TRUE(read_exact_at(*fd, got, 0));
  EXPECT_EQ(std::string(got.begin(), got.end()), want);
  EXPECT_EQ(file_info(*fd)->size, want.size());
  ASSERT_TRUE(write_all_vectored_at(*fd, {}, 0));
}

TEST_F(OsFile, PositionedReadsAndWrites) {
  auto fd = open(p("f"), {.read = true, .write = true, .create_new = true});
  ASSERT_TRUE(fd);
  // Written back to front: this leaves a gap at bytes 0 to 5, which the six bytes of "hello " then
  // fill exactly.
  ASSERT_TRUE(write_all_at(*fd, view("world"), 6));
  ASSERT_TRUE(write_all_at(*fd, view("hello "), 0));
  std::vector<std::uint8_t> buf(11);
  ASSERT_TRUE(read_exact_at(*fd, buf, 0));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "hello world");

  std::vector<std::uint8_t> tail(4);
  ASSERT_TRUE(read_exact_at(*fd, tail, 7));
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "orld");

  // Offset 8 of 11 leaves "rld" for a buffer of four bytes, and a partial fill counts as an error
  // here. The plain read_at below returns 0 at the end of the file instead.
  auto short_read = read_exact_at(*fd, tail, 8);  // 3 bytes left
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(short_read.error().display(), "failed to fill whole buffer");
  EXPECT_EQ(*read_at(*fd, tail, 11), 0u);

  ASSERT_TRUE(sync_data(*fd));
  ASSERT_TRUE(set_len(*fd, 5));
  ASSERT_TRUE(sync_all(*fd));
  EXPECT_EQ(file_info(*fd)->size, 5u);
  EXPECT_TRUE(fd->close());
  EXPECT_FALSE(fd->valid());
  // `buf` still holds the eleven bytes read before the cut, so its first five are what set_len
  // must have kept.
  EXPECT_EQ(*read_file(p("f")), std::vector<std::uint8_t>(buf.begin(), buf.begin() + 5));
  EXPECT_TRUE(sync_dir(dir_));
}

TEST_F(OsFile, CopyFileCopiesExactBytesWithProgress) {
  // Three full buffers and a rest of 5 bytes, so a buffered copy has to end on a short step.
  std::vector<std::uint8_t> data(3 * kCopyBufferSize + 5);
  thread_rng_fill(data);
  {
    auto fd = create_new(p("src"));
    ASSERT_TRUE(write_all(*fd, data));
  }
  std::vector<std::uint64_t> seen;
  // The callback receives the running total, not the size of each step.
  auto method = clone_or_copy(p("src"), p("dst"), [&](std::uint64_t n) { seen.push_back(n); });
  ASSERT_TRUE(method) << method.error().display();
  EXPECT_EQ(*read_file(p("dst")), data);
  // Which method is used depends on the file system. A buffered copy reports after each buffer,
  // while any other method reports once, with the full size.
  if (*method == CopyMethod::Copied) {
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{kCopyBufferSize, 2 * kCopyBufferSize,
                                                3 * kCopyBufferSize, data.size()}));
  } else {
    EXPECT_EQ(seen, std::vector<std::uint64_t>{data.size()});
  }

  // Never over an existing file; the existing one is left alone.
  put("other", "keep me");
  EXPECT_EQ(clone_or_copy(p("src"), p("other")).error().kind(), IoKind::AlreadyExists);
  EXPECT_EQ(get(p("other")), "keep me");
  // A missing source leaves no target behind.
  EXPECT_EQ(clone_or_copy(p("missing"), p("dst2")).error().kind(), IoKind::NotFound);
  EXPECT_FALSE(fs::exists(p("dst2")));
  // An empty file copies as an empty file.
  put("empty", "");
  ASSERT_TRUE(clone_or_copy(p("empty"), p("empty2")));
  EXPECT_EQ(fs::file_size(p("empty2")), 0u);
}

TEST_F(OsFile, CloneEitherCopiesOrLeavesNothing) {
  put("src", "clone me");
  auto r = clone_file(p("src"), p("dst"));
  // Not every file system can clone, so both outcomes pass; a failure must not leave a partial
  // target.
  if (r) {
    EXPECT_EQ(get(p("dst")), "clone me");
  } else {
    EXPECT_FALSE(fs::exists(p("dst"))) << r.error().display();
  }
}

TEST_F(OsFile, WalkListsRegularFilesSortedWithoutFollowingLinks) {
  put("root/b.txt", "bb");
  put("root/a/x", "x");
  put("root/a/y/z", "zzz");
  put("root/a-b", "");
  fs::create_directories(p("root/empty"));
  fs::create_symlink(p("root/a/x"), p("root/file-link"));
  fs::create_symlink(p("root/a"), p("root/dir-link"));
  fs::create_symlink(p("outside"), p("root/a/dangling"));

  auto w = walk_files(p("root"));
  ASSERT_TRUE(w) << w.error().display();
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (auto& e : *w) {
    got.emplace_back(e.relative.generic_string(), e.size);
    EXPECT_EQ(e.path, p("root") / e.relative);
  }
  // Byte order of the joined names: "a-b" before "a/x" ('-' < '/').
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{
                     {"a-b", 0}, {"a/x", 1}, {"a/y/z", 3}, {"b.txt", 2}}));

  // A root that is itself a regular file yields one entry, named by its file name. A root that is
  // a link yields none, even though it leads to a folder with files.
  auto single = walk_files(p("root/b.txt"));
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ(single->front().relative, "b.txt");
  EXPECT_EQ(single->front().size, 2u);
  EXPECT_TRUE(walk_files(p("root/dir-link"))->empty());
  EXPECT_TRUE(walk_files(p("root/empty"))->empty());

  auto missing = walk_files(p("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
  // rfind with position 0 is a prefix test; what follows the prefix is not pinned down.
  EXPECT_EQ(missing.error().display().rfind("IO error for operation on " + p("nope").string() + ": ", 0),
            0u)
      << missing.error().display();
}

TEST_F(OsFile, SecretFileIsPrivateAndWrittenThroughATemporaryName) {
  fs::path key = p("cfg/sub/secret.key");
  ASSERT_TRUE(write_secret_file(key, view("first")));
  EXPECT_EQ(get(key), "first");
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(p("cfg")), 0700u);
  EXPECT_EQ(mode_of(p("cfg/sub")), 0700u);
  EXPECT_FALSE(fs::exists(p("cfg/sub/secret.key.tmp")));

  // A stale, too open temporary file does not lend its mode; the key is replaced.
  put("cfg/sub/secret.key.tmp", "stale stale stale");
  ASSERT_EQ(::chmod(p("cfg/sub/secret.key.tmp").c_str(), 0666), 0);
  ASSERT_TRUE(write_secret_file(key, view("second")));
  // The stale content was longer than "second", so any of it surviving in the reused temporary
  // file would show here.
  EXPECT_EQ(get(key), "second");
  EXPECT_EQ(mode_of(key), 0600u);

  // A link planted at the temporary name is not written through.
  put("victim", "untouched");
  fs::create_symlink(p("victim"), p("cfg/sub/secret.key.tmp"));
  EXPECT_FALSE(write_secret_file(key, view("third")));
  EXPECT_EQ(get(p("victim")), "untouched");
  // The failed write left the previous key in place, so a refusal does not cost the user the old
  // secret.
  EXPECT_EQ(get(key), "second");

  // Existing folders keep their mode.
  fs::create_directories(p("open"));
  ASSERT_EQ(::chmod(p("open").c_str(), 0755), 0);
  ASSERT_TRUE(write_secret_file(p("open/secret.key"), view("k")));
  EXPECT_EQ(mode_of(p("open")), 0755u);
  EXPECT_EQ(mode_of(p("open/secret.key")), 0600u);

  put("plain", "file");
  EXPECT_EQ(create_private_dir_all(p("plain/below")).error().kind(), IoKind::NotADirectory);
}

}  // namespace
}  // namespace util::os
