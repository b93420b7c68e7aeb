// Nothing lost, nothing corrupt: a child process imports and is killed
// (SIGKILL) at a random moment; every reopening finds the blob absent,
// partial with exactly verified data, or complete and byte-identical, and
// a second import of what is missing completes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "ruvo-blobs/store/fs/actor/test_support.hpp"

namespace ruvo_blobs::store::fs {
namespace {

using namespace testing;
namespace fsys = std::filesystem;
using vorn_tree::ChunkRangeSet;

constexpr int KILL_POINTS = 20;
constexpr std::size_t BLOB_SIZE = 64u << 20;

// Runs `work` in a child, which writes one byte to the pipe at each step;
// kills it after `steps` bytes (plus up to 2 ms) or lets it end.  True when
// the child was killed before it ended by itself.
template <class Work>
bool run_and_kill(int steps, std::mt19937_64& rng, Work work) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const bool ok = work(fds[1]);
    ::_exit(ok ? 0 : 3);
  }
  ::close(fds[1]);
  int seen = 0;
  char c;
  while (seen < steps && ::read(fds[0], &c, 1) == 1) ++seen;
  ::usleep(static_cast<useconds_t>(rng() % 2000));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  return WIFSIGNALED(status);
}

void step(int fd) { (void)!::write(fd, "s", 1); }

// What a reopened store holds of `blob`: checks it and completes it.
rt::awaitable<void> check_and_complete(api::Store store, const VornFixture& blob, bool partial_allowed, int point) {
  auto seen = co_await bitfield_of(store, blob.hash);
  EXPECT_TRUE(seen) << "kill point " << point;
  if (!seen) co_return;
  const ChunkRangeSet all = ChunkRangeSet::range(0, blob.chunks());
  const ChunkRangeSet have = seen->ranges & all;
  std::fprintf(stderr, "kill point %d: %s\n", point,
               have.is_empty() ? "absent" : have == all ? "complete" : ("partial " + have.debug()).c_str());
  if (!have.is_empty()) {
    EXPECT_EQ(seen->size, blob.data.size()) << "kill point " << point;
    if (!partial_allowed) {
      EXPECT_EQ(have, all) << "kill point " << point;
    }
    // What the store says it has is checked by the final read, which
    // verifies every chunk against the hash and compares it with the
    // original: a wrong chunk kept as present would fail it.
  }
  if (have != all) {
    auto r = co_await import_items(store, blob.hash, blob.data.size(), blob.items(all - have));
    EXPECT_TRUE(r) << "kill point " << point << ": " << (r ? "" : r.error().display());
  }
  auto bytes = co_await store.blobs().get_bytes(blob.hash);
  EXPECT_TRUE(bytes && *bytes == blob.data) << "kill point " << point;
}

TEST(FileStoreKill, ImportVornKilledAtRandomLosesAndCorruptsNothing) {
  ASSERT_TRUE(wait_stores_ended());
  const VornFixture blob(BLOB_SIZE, 11);
  const auto items = blob.items(ChunkRangeSet::all());
  const int total_steps = static_cast<int>(items.size() / 64);
  const std::uint64_t seed = std::random_device()();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int point = 0; point < KILL_POINTS; ++point) {
    TempDir dir;
    const int steps = static_cast<int>(rng() % static_cast<std::uint64_t>(total_steps + 1));
    const bool killed = run_and_kill(steps, rng, [&](int fd) {
      return rt::block_on([&]() -> rt::awaitable<bool> {
        auto opened = co_await FileStore::load(dir.path());
        if (!opened) co_return false;
        auto open = opened->blobs().import_vorn(blob.hash, blob.data.size());
        auto handle = co_await std::move(open);
        if (!handle) co_return false;
        for (std::size_t i = 0; i < items.size(); ++i) {
          auto item = items[i];
          auto aw = handle->items.send(std::move(item));
          if (!co_await std::move(aw)) co_return false;
          if (i % 64 == 63) step(fd);
        }
        { auto done = std::move(handle->items); }
        auto reply = co_await handle->reply.recv();
        for (;;) step(fd);  // finished: wait to be killed
        co_return reply && *reply;
      }());
    });
    EXPECT_TRUE(killed) << "the child failed before it was killed, kill point " << point;
    with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
      co_await check_and_complete(store, blob, true, point);
    });
  }
}

// The metadata actor may hold an update without a waiter in its open
// transaction for its whole time limit; the entry of a blob that went to its
// files must not wait there while the data fills the disk.  The child's
// actor gets an hour; once the blob's second MiB is in its file, the kill
// must find the blob partial with its data, not absent with orphan files.
TEST(FileStoreKill, ANewPartialBlobsEntryIsCommittedBeforeItsNextBatch) {
  ASSERT_TRUE(wait_stores_ended());
  const VornFixture blob(16u << 20, 17);
  const auto items = blob.items(ChunkRangeSet::range(0, (4u << 20) / 1024));
  TempDir dir;
  const auto data_file = Options::new_(dir.path()).path.data_path(blob.hash);
  const pid_t pid = ::fork();
  if (pid == 0) {
    rt::block_on([&]() -> rt::awaitable<void> {
      auto options = Options::new_(dir.path());
      options.batch.max_write_duration = std::chrono::hours(1);
      options.batch.max_write_batch = 1'000'000;
      auto opened = co_await FileStore::load_with(std::move(options));
      if (!opened) ::_exit(3);
      auto open = opened->blobs().import_vorn(blob.hash, blob.data.size());
      auto handle = co_await std::move(open);
      if (!handle) ::_exit(3);
      for (auto item : items) {
        auto aw = handle->items.send(std::move(item));
        if (!co_await std::move(aw)) ::_exit(3);
      }
      for (;;) co_await rt::Clock{}.sleep_for(std::chrono::seconds(1));  // wait to be killed
    }());
    ::_exit(3);
  }
  std::error_code ec;
  for (int i = 0; i < 3000 && !(fsys::file_size(data_file, ec) >= (2u << 20) && !ec); ++i) ::usleep(10'000);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed before it was killed";
  ASSERT_GE(fsys::file_size(data_file, ec), 2u << 20) << "the child wrote no second MiB";
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    auto seen = co_await bitfield_of(store, blob.hash);
    EXPECT_TRUE(seen && !seen->ranges.is_empty()) << "the entry of the blob's files was lost";
    co_await check_and_complete(store, blob, true, 0);
  });
}

TEST(FileStoreKill, ImportByCopyKilledAtRandomLeavesNothingOrTheWholeBlob) {
  ASSERT_TRUE(wait_stores_ended());
  TempDir src;
  const VornFixture blob(BLOB_SIZE, 13);
  const fsys::path source = src / "source.bin";
  meta::testing::put_file(source, std::vector<std::uint8_t>(blob.data.begin(), blob.data.end()));
  const std::uint64_t seed = std::random_device()();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Steps: progress items, about one per 16 KiB hashed or 1 MiB copied.
  const int total_steps = 200;
  for (int point = 0; point < KILL_POINTS; ++point) {
    TempDir dir;
    const int steps = static_cast<int>(rng() % static_cast<std::uint64_t>(total_steps + 1));
    const bool killed = run_and_kill(steps, rng, [&](int fd) {
      return rt::block_on([&]() -> rt::awaitable<bool> {
        auto opened = co_await FileStore::load(dir.path());
        if (!opened) co_return false;
        auto p = opened->blobs().add_path(api::ImportPathRequest{source, api::ImportMethod::Copy, BlobKind::Raw, {}});
        auto stream = std::move(p).stream();
        bool done = false;
        while (auto item = co_await stream.next()) {
          step(fd);
          done = done || item->kind == api::ImportProgressItem::Kind::Done;
        }
        for (;;) step(fd);
        co_return done;
      }());
    });
    EXPECT_TRUE(killed) << "the child failed before it was killed, kill point " << point;
    with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
      // Temporary files of the killed import went at the opening.
      EXPECT_TRUE(fsys::is_empty(dir / "temp")) << "kill point " << point;
      co_await check_and_complete(store, blob, false, point);
    });
  }
}

}  // namespace
}  // namespace ruvo_blobs::store::fs
