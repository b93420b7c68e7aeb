/*
 * Checks the import's hashing stage by comparing its hash and outboard with two independent
 * answers: plain BLAKE3 over the same bytes, and the tree library's own outboard builder. Inputs
 * are made from seeded data, held in memory or written to a scratch directory, then hashed either
 * in one call or by stepping a computation until it reports done. Other tests feed sources that
 * are shorter or longer than recorded, change a file between steps, refuse progress or occupy the
 * helper pool. They then look at the error and at what remains on disk. The last test covers the
 * temporary path type by itself.
 */
#include "ruvo-blobs/store/fs/import/outboard.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>

#include "blake3/blake3.hpp"
#include "util/rt_task.hpp"
#include "vorn-tree/io.hpp"

#include <unistd.h>

namespace ruvo_blobs::store::fs::import {
namespace {

namespace fs = std::filesystem;

// The same size and seed give the same bytes on every run, and a shorter pattern is a prefix of a
// longer one with that seed. The content varies throughout, so groups that were swapped or read
// from the wrong offset would change the hash.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Scratch directory removed with its contents on destruction. Tests declare it before the input
// and the result, so those are destroyed first and their files are dealt with before the directory
// goes.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("import-test-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  // Counts direct children only, without descending into subdirectories.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), fs::directory_iterator()));
  }
};

// ASSERT macros return from the enclosing void function only, so a failure here is recorded but
// the calling test carries on.
void write_file(const fs::path& p, const std::vector<std::uint8_t>& data) {
  auto f = util::os::open(p, util::os::OpenOptions::create_truncate());
  ASSERT_TRUE(f);
  ASSERT_TRUE(util::os::write_all_at(*f, data, 0));
}

// `size` is the recorded size and is not checked against the file. Tests pass a larger or smaller
// value on purpose to imitate a source that shrank or grew. EXPECT is used because ASSERT cannot
// return from a function that yields a value.
ImportInput file_input(const fs::path& p, std::uint64_t size) {
  auto f = util::os::open(p, util::os::OpenOptions::read_only());
  EXPECT_TRUE(f);
  return ImportInput{ExternalInput{p, std::move(*f), size}};
}

std::vector<std::uint8_t> outboard_bytes(const MemoryOrFile& ob) {
  if (ob.is_mem()) return ob.mem().to_vector();
  auto r = util::os::read_file(ob.file().path());
  EXPECT_TRUE(r);
  return *r;
}

// Reference: the tree library's own outboard of the same data.
std::pair<Hash, std::vector<std::uint8_t>> reference(const std::vector<std::uint8_t>& data) {
  vorn_tree::MemReader r(util::Bytes::copy_from(util::ByteView(data)));
  // The 4 is the block size as a power of two in 1 KiB chunks: 2^4 chunks make the 16 KiB group.
  // It has to match the import's grouping, or the outboards would differ although the root hash
  // stayed the same.
  vorn_tree::VornTree tree(data.size(), 4);
  std::vector<std::uint8_t> ob(tree.outboard_size());
  auto root = vorn_tree::outboard_from_data(r, data.size(), 4, ob);
  EXPECT_TRUE(root);
  return {Hash(*root), ob};
}

TEST(ComputeOutboard, SizesPlacesAndProgress) {
  struct Case {
    std::size_t size;
    bool in_memory;
    // Expected bytes, 64 for each parent node, and a tree of n groups has n - 1 parents. For
    // example 4210688 bytes are 257 groups, so 256 * 64 = 16384, which still stays in memory; one
    // more byte adds a group and gives 16448, which goes to a file. A 0 skips the explicit size
    // check, while the bytes are still compared with the reference.
    std::size_t outboard;
    unsigned threads;
    std::uint64_t window = 1024;  // groups per thread and window
  };
  const Case cases[] = {
      {0, true, 0, 1},           {1, true, 0, 1},
      {16384, true, 0, 1},       {16385, true, 64, 1},
      {4210688, true, 16384, 1}, {4210689, false, 16448, 1},
      {1 << 20, true, 4032, 1},  // read ahead: the smallest such file, whole windows
      {(1 << 20) + 1, true, 4096, 1},  // ... and a last window of one byte
      {(20 << 20) + 123, false, 0, 4},  // hashed on four threads
      {(9 << 20), false, 0, 3},
      {(9 << 20) + 5000, false, 0, 3, 7},  // many windows, each hashed ahead of the walk
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(from_file ? "file" : "memory");
      TempDir dir;
      auto data = pattern(c.size);
      if (from_file) write_file(dir.path / "src", data);
      ImportInput input = from_file ? file_input(dir.path / "src", c.size)
                                    : ImportInput{MemoryInput{util::Bytes::copy_from(util::ByteView(data))}};
      ImportOptions opts;
      opts.temp_dir = dir.path;
      opts.hash_threads = c.threads;
      opts.window_groups_per_thread = c.window;
      std::vector<std::uint64_t> offsets;
      auto r = compute_outboard_blocking(input, opts, [&](std::uint64_t o) -> util::IoResult<void> {
        offsets.push_back(o);
        return {};
      });
      ASSERT_TRUE(r) << r.error().display();
      auto [want_hash, want_ob] = reference(data);
      EXPECT_EQ(r->first, want_hash);
      // Grouping affects only how much of the tree is stored, so the root must equal the ordinary
      // BLAKE3 hash of the data.
      EXPECT_EQ(r->first, Hash(blake3::hash(data)));
      EXPECT_EQ(r->second.is_mem(), c.in_memory);
      auto ob = outboard_bytes(r->second);
      if (c.outboard) {
        EXPECT_EQ(ob.size(), c.outboard);
      }
      EXPECT_EQ(ob, want_ob);
      // Rounds up to whole groups: 16385 bytes give 2. Empty input rounds to 0 but still reports
      // one group at offset 0, hence the minimum of 1.
      const std::size_t groups = std::max<std::size_t>(1, (c.size + 16383) / 16384);
      // Has to stop the test on a mismatch, since the loop below indexes `offsets` up to `groups`.
      // The loop also proves that progress stays in order when several threads hash.
      ASSERT_EQ(offsets.size(), groups);
      for (std::size_t g = 0; g < groups; ++g) EXPECT_EQ(offsets[g], g * 16384);
    }
  }
}

// 300000 bytes are 19 groups, so at no more than 3 groups a step the walk needs at least 7 turns.
// The tree state must survive between calls for the final hash to match.
TEST(ComputeOutboard, StepsGiveTheSameResult) {
  TempDir dir;
  auto data = pattern(300000);
  ImportInput input{MemoryInput{util::Bytes::copy_from(util::ByteView(data))}};
  ImportOptions opts;
  auto c = OutboardComputation::start(input, opts);
  ASSERT_TRUE(c);
  int turns = 0;
  for (;;) {
    auto r = c->run(3, {});
    ASSERT_TRUE(r);
    ++turns;
    if (*r) break;
  }
  EXPECT_GE(turns, 6);
  auto f = c->finish();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, reference(data).first);
}

TEST(ComputeOutboard, ShortSourceFailsAndLeavesNoOutboardFile) {
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    TempDir dir;
    auto data = pattern(10 << 20);
    // The five missing bytes would form a group of their own after 640 full ones, so the failure
    // comes only at the very end, when the outboard file already exists.
    write_file(dir.path / "src", data);
    // Recorded larger than the file really is.
    ImportInput input = file_input(dir.path / "src", data.size() + 5);
    ImportOptions opts;
    // A separate directory from the source, so that the emptiness check sees only what the import
    // itself created.
    opts.temp_dir = dir.path / "temp";
    fs::create_directories(opts.temp_dir);
    opts.hash_threads = threads;
    opts.window_groups_per_thread = 5;
    auto r = compute_outboard_blocking(input, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), util::IoKind::UnexpectedEof);
    EXPECT_EQ(r.error().display(), "failed to fill whole buffer");
    EXPECT_TRUE(fs::is_empty(opts.temp_dir));
  }
}

TEST(ComputeOutboard, SourceShortInsideItsLastPageFails) {
  // A source a few bytes short of its recorded size, inside its last page.
  for (unsigned threads : {1u, 4u}) {
    TempDir dir;
    auto data = pattern((9 << 20) + 100);
    write_file(dir.path / "src", data);
    // The last group should hold 105 bytes and only 100 exist. A memory-mapped page would show
    // zeros past the end of the file, so this case demands an error rather than a hash of that
    // padding.
    ImportInput input = file_input(dir.path / "src", data.size() + 5);
    ImportOptions opts;
    opts.temp_dir = dir.path;
    opts.hash_threads = threads;
    auto r = compute_outboard_blocking(input, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "failed to fill whole buffer");
  }
}

TEST(ComputeOutboard, LargeFilesHashOnTheCallersPool) {
  TempDir dir;
  auto data = pattern(20 << 20);
  write_file(dir.path / "src", data);
  // Declared outside the loop, so the pool outlives each import that places jobs on it.
  util::rt::BlockingPool pool;
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    ImportInput input = file_input(dir.path / "src", data.size());
    ImportOptions opts;
    opts.temp_dir = dir.path;
    opts.hash_threads = threads;
    // Small windows make for many handovers: 1280 groups are 80 windows on one thread, or 20 on
    // four.
    opts.window_groups_per_thread = 16;
    opts.hash_pool = &pool;
    auto r = compute_outboard_blocking(input, opts);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->first, Hash(blake3::hash(data)));
    // The helpers (hashing jobs, or on one thread the job reading ahead)
    // are jobs on the given pool, not threads of the import.
    EXPECT_GT(pool.thread_count(), 0u);
  }
}

TEST(ComputeOutboard, ReadingAheadNeverWaitsForAQueuedJob) {
  // The pool's only thread is busy until the import is done and dropped:
  // the job reading ahead stays queued, and the hashing thread reads every
  // window itself rather than wait for it.
  TempDir dir;
  auto data = pattern((3 << 20) + 777);
  write_file(dir.path / "src", data);
  util::rt::BlockingPool pool({.max_threads = 1});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, busy = false;
  pool.execute([&] {
    std::unique_lock lk(mu);
    busy = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  {
    // Waits until the blocking job really holds the only thread, so the import starts with no free
    // worker.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return busy; });
  }
  {
    ImportInput input = file_input(dir.path / "src", data.size());
    ImportOptions opts;
    opts.temp_dir = dir.path;
    opts.hash_pool = &pool;
    auto r = compute_outboard_blocking(input, opts);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->first, Hash(blake3::hash(data)));
  }
  {
    // The flag is set under the mutex the job waits with, so the wakeup cannot be lost between its
    // check and its sleep.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // The queued job now runs after its import is gone and only ends.
  pool.shutdown();
}

TEST(ComputeOutboard, FileChangedWhileReadAheadFailsOrHashesTheRecordedSize) {
  // Cut or extended after the first windows are hashed while the next ones
  // are read ahead: a short read is an error, never a hash of other bytes;
  // bytes past the recorded size are not read.
  struct Case {
    std::uint64_t new_size;
    bool fails;
  };
  const std::size_t size = 4 << 20;
  for (const Case c : {Case{2 << 20, true}, Case{size - 1, true}, Case{size + (1 << 20), false}}) {
    SCOPED_TRACE(c.new_size);
    TempDir dir;
    auto data = pattern(size);
    write_file(dir.path / "src", data);
    ImportInput input = file_input(dir.path / "src", size);
    ImportOptions opts;
    opts.temp_dir = dir.path;
    util::rt::BlockingPool pool;
    opts.hash_pool = &pool;
    auto comp = OutboardComputation::start(input, opts);
    ASSERT_TRUE(comp);
    // Takes at most 20 of the 256 groups, about 320 KiB, so the walk is unfinished and well short
    // of the 2 MiB cut.
    auto step = comp->run(20, {});
    ASSERT_TRUE(step);
    ASSERT_FALSE(*step);
    // Works by path on the same file the input already holds open, so the computation sees the new
    // length. Extending fills the added part with zeros.
    ASSERT_EQ(::truncate((dir.path / "src").c_str(), static_cast<off_t>(c.new_size)), 0);
    // Starts as "not done" so that the loop runs at least once; it then ends on either an error or
    // completion.
    util::IoResult<bool> r = false;
    while (r && !*r) r = comp->run(64, {});
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), util::IoKind::UnexpectedEof);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    auto f = comp->finish();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, Hash(blake3::hash(data)));
  }
}

TEST(ComputeOutboard, GrownFileHashesOnlyTheRecordedSize) {
  TempDir dir;
  auto data = pattern(50000);
  write_file(dir.path / "src", data);
  // Hashes 40000 of the 50000 bytes: two full groups and a last one of 7232 bytes, which must stop
  // at the recorded size although more data follows.
  ImportInput input = file_input(dir.path / "src", 40000);
  auto r = compute_outboard_blocking(input, ImportOptions{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, Hash(blake3::hash(util::ByteView(data.data(), 40000))));
}

TEST(ComputeOutboard, ProgressFailureStopsAndRemovesTheOutboardFile) {
  TempDir dir;
  // 320 groups need 319 * 64 = 20416 outboard bytes, too many for memory, so there is a temporary
  // file to clean up. The input is in memory, which leaves the directory empty once that file is
  // gone.
  auto data = pattern(5 << 20);
  ImportInput input{MemoryInput{util::Bytes::copy_from(util::ByteView(data))}};
  ImportOptions opts;
  opts.temp_dir = dir.path;
  int calls = 0;
  auto r = compute_outboard_blocking(input, opts, [&](std::uint64_t) -> util::IoResult<void> {
    ++calls;
    return util::unexpected(util::IoError(util::IoKind::BrokenPipe, "Receiver closed"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Receiver closed");
  // The first refusal ends the run; no further group is announced.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dir.entries(), 0u);
}

TEST(TempPath, RemovesUnlessPersisted) {
  TempDir dir;
  {
    write_file(dir.path / "a.temp", {1, 2, 3});
    TempPath p(dir.path / "a.temp");
    EXPECT_EQ(p.debug(), "TempPath(Some(\"" + (dir.path / "a.temp").string() + "\"))");
  }
  EXPECT_FALSE(fs::exists(dir.path / "a.temp"));
  write_file(dir.path / "b.temp", {1});
  write_file(dir.path / "target", {9, 9});
  // Persisting replaces an existing target: the two old bytes give way to the single new one.
  ASSERT_TRUE(TempPath::persist_to(TempPath(dir.path / "b.temp"), dir.path / "target"));
  EXPECT_EQ(*util::os::read_file(dir.path / "target"), std::vector<std::uint8_t>{1});
  write_file(dir.path / "c.temp", {1});
  // The target's parent directory does not exist, so persisting fails, and the temporary file is
  // removed even then.
  EXPECT_FALSE(TempPath::persist_to(TempPath(dir.path / "c.temp"), dir.path / "missing" / "x"));
  EXPECT_FALSE(fs::exists(dir.path / "c.temp"));
  // No file "d" is ever created; only ownership of the path matters here. After the move the
  // source holds no path, and asking it for one panics.
  TempPath moved(dir.path / "d");
  TempPath taken = std::move(moved);
  try {
    (void)moved.path();  // NOLINT(bugprone-use-after-move)
    ADD_FAILURE() << "no panic";
  } catch (const util::Panic& p) {
    EXPECT_NE(std::string(p.what()).find("temp path already persisted"), std::string::npos);
  }
}

}  // namespace
}  // namespace ruvo_blobs::store::fs::import
