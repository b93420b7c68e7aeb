/*
 * Exercises the delete set against real files in a temporary folder, and in the last test against
 * a real database too. A write scope collects removals, the protector can take them back, and
 * consuming the scope either removes the files or drops the list. The tests look at what is left
 * on disk and at the captured log, which shows the order of removal and the failures.
 */
#include "ruvo-blobs/store/fs/meta/delete_set.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "ruvo-blobs/store/fs/meta/handlers.hpp"
#include "ruvo-blobs/store/fs/meta/test_support.hpp"
#include "util/diag.hpp"

namespace ruvo_blobs::store::fs::meta {
namespace {

using testing::TempDir;
using FP = FilePart;

// Member order matters: paths is built from dir, and sides from paths. The constructor creates
// only the data folder, which touch needs before it can open a file there.
struct Fixture {
  TempDir dir;
  std::shared_ptr<StorePaths> paths = std::make_shared<StorePaths>(StorePaths{dir / "data", dir / "temp"});
  std::pair<FileProtector, std::shared_ptr<FileDeleter>> sides = DeleteSet::new_(paths);
  Fixture() { std::filesystem::create_directories(paths->data_dir); }
  void touch(const Hash& h, FP p) { std::ofstream(paths->part_path(h, p)) << "x"; }
  bool exists(const Hash& h, FP p) const { return std::filesystem::exists(paths->part_path(h, p)); }
  const FileProtector& protector() const { return sides.first; }
  FileDeleter& deleter() { return *sides.second; }
};

EntryState owned(std::uint64_t size, OutboardLocation o) { return testing::complete_state(DataOwned{size}, std::move(o)); }

// Owned data of 1048576 bytes with an inline outboard, so of the four part files only Data is
// still in use once this state is stored.
EntryState complete() { return owned(1 << 20, OutboardInline{util::Bytes::copy_from(std::string_view("ob"))}); }

const Hash H1 = Hash::of(std::string_view("one"));
const Hash H2 = Hash::of(std::string_view("two"));

// Protection acts on what is already pending. Scheduling and then protecting keeps the file, while
// protecting and then scheduling still removes it.
TEST(DeleteSet, ProtectAndScheduleOrder) {
  Fixture fx;
  for (auto p : {FP::Data, FP::Outboard}) fx.touch(H1, p);
  {
    auto scope = fx.deleter().begin_write();
    const FP data[] = {FP::Data};
    scope.schedule_delete(H1, data);
    fx.protector().protect_files(H1, {FP::Data});
    std::move(scope).commit_deletes();
  }
  EXPECT_TRUE(fx.exists(H1, FP::Data));
  {
    auto scope = fx.deleter().begin_write();
    fx.protector().protect_files(H1, {FP::Data});
    // The part is listed twice on purpose; the single log line expected below shows that pending
    // removals form a set.
    const FP parts[] = {FP::Data, FP::Data};
    scope.schedule_delete(H1, parts);
    util::diag::ScopedCapture cap;
    std::move(scope).commit_deletes();
    EXPECT_EQ(cap->count(util::diag::Level::Debug, DELETE_SET_TARGET, "deleting Data for " + H1.to_hex()), 1u);
  }
  EXPECT_FALSE(fx.exists(H1, FP::Data));
  // Outboard was never scheduled, so removing Data for the same hash must leave it alone.
  EXPECT_TRUE(fx.exists(H1, FP::Outboard));
}

TEST(DeleteSet, CommitOrderMissingFilesAndFailures) {
  Fixture fx;
  // Sorting the two hashes first lets the test state the expected order without knowing their
  // values.
  const Hash& small = std::min(H1, H2);
  const Hash& large = std::max(H1, H2);
  for (auto p : {FP::Outboard, FP::Data, FP::Sizes}) fx.touch(large, p);
  // A part that cannot be removed: a folder in its place.
  std::filesystem::create_directory(fx.paths->part_path(small, FP::Sizes));
  util::diag::ScopedCapture cap;
  auto scope = fx.deleter().begin_write();
  // The parts are listed in reverse enum order and the larger hash is scheduled first, so the
  // expected log can only come from sorting by hash and then by part.
  const FP all[] = {FP::Bitfield, FP::Sizes, FP::Data, FP::Outboard};
  scope.schedule_delete(large, all);
  scope.schedule_delete(small, all);
  std::move(scope).commit_deletes();
  std::vector<std::string> deleting;
  std::size_t warns = 0;
  for (const auto& e : cap->events()) {
    if (e.message.rfind("deleting ", 0) == 0) deleting.push_back(e.message);
    if (e.level == util::diag::Level::Warn) {
      ++warns;
      EXPECT_EQ(e.message.rfind("failed to delete Sizes " + fx.paths->part_path(small, FP::Sizes).string() + ": ", 0),
                0u);
    }
  }
  // Two hashes with four parts each give eight lines: the line is logged for missing files as
  // well. Only the folder standing in for Sizes adds a warning, so a missing file counts as no
  // failure.
  ASSERT_EQ(deleting.size(), 8u);
  EXPECT_EQ(deleting[0], "deleting Outboard for " + small.to_hex());
  EXPECT_EQ(deleting[3], "deleting Bitfield for " + small.to_hex());
  EXPECT_EQ(deleting[4], "deleting Outboard for " + large.to_hex());
  EXPECT_EQ(warns, 1u);
  for (auto p : {FP::Outboard, FP::Data, FP::Sizes}) EXPECT_FALSE(fx.exists(large, p));
  // The set ended empty: a second commit removes nothing.
  fx.touch(large, FP::Data);
  fx.deleter().begin_write().commit_deletes();
  EXPECT_TRUE(fx.exists(large, FP::Data));
}

TEST(DeleteSet, RemovalsWaitForTheCommitOfARealDatabase) {
  Fixture fx;
  kv::Database db = kv::Database::open(fx.dir / "blobs.db").value();
  ProtectedHashes protected_hashes;
  for (auto p : {FP::Outboard, FP::Data, FP::Sizes, FP::Bitfield}) fx.touch(H1, p);
  struct Reply {};
  // The blob is partial first.
  {
    auto scope = fx.deleter().begin_write();
    auto tx = db.begin_write().value();
    {
      auto tables = open_tables(tx, fx.deleter()).value();
      ASSERT_TRUE(update_entry(Update<Reply>{H1, EntryState::partial(std::nullopt), std::nullopt}, protected_hashes,
                               tables));
    }
    ASSERT_TRUE(std::move(tx).commit());
    std::move(scope).commit_deletes();
  }
  // A batch that fails to commit: the scheduled files stay.
  {
    auto scope = fx.deleter().begin_write();
    auto tx = db.begin_write().value();
    auto tables = open_tables(tx, fx.deleter()).value();
    ASSERT_TRUE(update_entry(Update<Reply>{H1, complete(), std::nullopt}, protected_hashes, tables));
    // The transaction is left uncommitted and goes out of scope here, so the stored entry is still
    // partial and the next batch repeats the same change from partial to complete.
    std::move(scope).clear_pending_deletes();
  }
  for (auto p : {FP::Outboard, FP::Sizes, FP::Bitfield}) EXPECT_TRUE(fx.exists(H1, p));
  // A committed batch: the files the complete entry no longer uses go, after the commit.
  {
    auto scope = fx.deleter().begin_write();
    auto tx = db.begin_write().value();
    {
      auto tables = open_tables(tx, fx.deleter()).value();
      ASSERT_TRUE(update_entry(Update<Reply>{H1, complete(), std::nullopt}, protected_hashes, tables));
    }
    // update_entry has only scheduled the removals; the files must survive until commit_deletes
    // runs after the database commit.
    for (auto p : {FP::Outboard, FP::Sizes, FP::Bitfield}) EXPECT_TRUE(fx.exists(H1, p));
    ASSERT_TRUE(std::move(tx).commit());
    std::move(scope).commit_deletes();
  }
  for (auto p : {FP::Outboard, FP::Sizes, FP::Bitfield}) EXPECT_FALSE(fx.exists(H1, p));
  EXPECT_TRUE(fx.exists(H1, FP::Data));
}

}  // namespace
}  // namespace ruvo_blobs::store::fs::meta
