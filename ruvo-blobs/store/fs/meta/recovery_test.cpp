/*
 * Checks recovery at two levels: called directly on tables inside an open transaction, and
 * triggered by opening a database again under another boot id. The direct tests store hand-made
 * entries, run `recover_entries` once and then look at the counts, the rows and the files. Between
 * them they cover entries that stay, entries that are demoted, and errors from a missing row, a
 * failed file step and a damaged value.
 */
#include "ruvo-blobs/store/fs/meta/recovery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ruvo-blobs/store/fs/meta/test_support.hpp"

namespace ruvo_blobs::store::fs::meta {
namespace {

using Buf = std::vector<std::uint8_t>;
using testing::RecordingDeleteSet;
using testing::TempDir;

using testing::file_bytes;

// The order of members matters: `tables` is destroyed before `tx`, and `tx` before `db`. The
// transaction is never committed; tests read the results through the same open tables.
struct Fixture {
  TempDir dir;
  StorePaths paths{dir / "data", dir / "temp"};
  kv::Database db = kv::Database::open(dir / "blobs.db").value();
  RecordingDeleteSet ds;
  // Optional, because both are filled in the constructor body, after the data folder exists.
  std::optional<kv::WriteTransaction> tx;
  std::optional<Tables> tables;
  Fixture() {
    std::filesystem::create_directories(paths.data_dir);
    tx.emplace(db.begin_write().value());
    tables.emplace(open_tables(*tx, ds).value());
  }
  void put(const Hash& h, const EntryState& s) {
    auto b = s.to_db_bytes().value();
    ASSERT_TRUE(tables->blobs.insert(h.view(), b.view()));
  }
  std::optional<EntryState> get(const Hash& h) { return read_entry(tables->blobs, h).value(); }
  // The content is of no interest, just that the file exists and can be found removed.
  void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }
};

Hash H(std::string_view s) { return Hash::of(s); }

EntryState complete(DataLocation d, OutboardLocation o) { return testing::complete_state(std::move(d), std::move(o)); }

TEST(Recovery, EmptyTablesTouchNothing) {
  Fixture fx;
  auto c = recover_entries(*fx.tables, fx.paths);
  ASSERT_TRUE(c);
  // The counts are unsigned, so a sum of zero means that each one is zero.
  EXPECT_EQ(c->complete + c->partial + c->external, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(fx.paths.data_dir));
}

TEST(Recovery, DemotesWhatLiesInOurFiles) {
  Fixture fx;
  const auto& p = fx.paths;
  // One entry for each way through recovery, told apart by where data and outboard lie.
  const Hash small = H("small"), owned = H("owned"), exact = H("exact"), partial = H("partial"), ext = H("ext"),
             mixed = H("mixed");
  fx.put(small, complete(DataInline{}, OutboardNotNeeded{}));
  ASSERT_TRUE(fx.tables->inline_data.insert(small.view(), Buf{1, 2, 3}));
  // 49153 bytes, one past three full groups of 16384, so the sizes file needs a fourth slot.
  fx.put(owned, complete(DataOwned{16384 * 3 + 1}, OutboardOwned{}));
  fx.touch(p.bitfield_path(owned));
  // Exactly one group, with an outboard that has to move from its row to a file.
  fx.put(exact, complete(DataOwned{16384}, OutboardInline{}));
  ASSERT_TRUE(fx.tables->inline_outboard.insert(exact.view(), Buf(64, 7)));
  fx.put(partial, EntryState::partial(std::nullopt));
  // The path need not exist, since recovery does not open external data.
  fx.put(ext, complete(DataExternal{{"/nowhere/file"}, 5}, OutboardNotNeeded{}));
  // Inline data beside an owned outboard: the one mix in which the data itself must be written
  // out.
  fx.put(mixed, complete(DataInline{}, OutboardOwned{}));
  ASSERT_TRUE(fx.tables->inline_data.insert(mixed.view(), Buf(20000, 9)));

  auto c = recover_entries(*fx.tables, p);
  ASSERT_TRUE(c) << c.error().display();
  // These are `owned`, `exact` and `mixed`; `small` is left alone and counted nowhere.
  EXPECT_EQ(c->complete, 3u);
  EXPECT_EQ(c->partial, 1u);
  EXPECT_EQ(c->external, 1u);

  EXPECT_EQ(fx.get(small), complete(DataInline{}, OutboardNotNeeded{}));
  EXPECT_FALSE(std::filesystem::exists(p.sizes_path(small)));

  Buf sizes = file_bytes(p.sizes_path(owned));
  // Four slots of 8 bytes. The first three are zero and the last holds the size in little-endian
  // order: 0x01, 0xc0 is 0xc001, or 49153.
  ASSERT_EQ(sizes.size(), 32u);
  EXPECT_EQ(Buf(sizes.begin(), sizes.begin() + 24), Buf(24, 0));
  EXPECT_EQ(Buf(sizes.begin() + 24, sizes.end()), (Buf{0x01, 0xc0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fx.get(owned), EntryState::partial(16384 * 3 + 1));
  EXPECT_FALSE(std::filesystem::exists(p.bitfield_path(owned)));

  // A size of 16384 fills a single group, hence one slot of 8 bytes.
  EXPECT_EQ(file_bytes(p.sizes_path(exact)).size(), 8u);
  EXPECT_EQ(file_bytes(p.outboard_path(exact)), Buf(64, 7));
  // The row must be gone once its bytes are in the file.
  EXPECT_FALSE(fx.tables->inline_outboard.get(exact.view()).value());
  EXPECT_EQ(fx.get(exact), EntryState::partial(16384));

  EXPECT_EQ(file_bytes(p.data_path(mixed)), Buf(20000, 9));
  EXPECT_FALSE(fx.tables->inline_data.get(mixed.view()).value());
  // The size comes from the length of the inline row, as the complete state carried none.
  EXPECT_EQ(fx.get(mixed), EntryState::partial(20000));

  EXPECT_EQ(fx.get(partial), EntryState::partial(std::nullopt));
  EXPECT_EQ(fx.get(ext), complete(DataExternal{{"/nowhere/file"}, 5}, OutboardNotNeeded{}));
}

TEST(Recovery, FailuresStopWithTheirErrors) {
  {
    Fixture fx;
    const Hash h = H("lost");
    // The state claims inline data, but no row is put into `inline_data`.
    fx.put(h, complete(DataInline{}, OutboardOwned{}));
    auto c = recover_entries(*fx.tables, fx.paths);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ActorErrorKind::Inconsistent);
    EXPECT_EQ(c.error().display(), "inconsistent database state: inline part missing for " + h.to_hex());
  }
  {
    // The data folder is gone: the first file step fails as Other.
    Fixture fx;
    const Hash h = H("owned");
    fx.put(h, complete(DataOwned{100000}, OutboardOwned{}));
    std::filesystem::remove_all(fx.paths.data_dir);
    auto c = recover_entries(*fx.tables, fx.paths);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display(), "ActorError::Other");
    ASSERT_NE(c.error().source(), nullptr);
    // Owned data and an owned outboard need no copying, so making the sizes file is the first step
    // to touch the folder.
    EXPECT_EQ(c.error().source()->display(), "creating sizes");
  }
  {
    // A damaged row stops recovery with an error instead of ending the program.
    Fixture fx;
    // The value fails to decode while the rows are being copied, before any file or row is
    // changed.
    ASSERT_TRUE(fx.tables->blobs.insert(H("bad").view(), Buf{0xff, 0xff}));
    EXPECT_FALSE(recover_entries(*fx.tables, fx.paths));
  }
}

TEST(Recovery, RunsWhenTheMachineMayHaveGoneDown) {
  TempDir dir;
  auto paths = std::make_shared<StorePaths>(StorePaths{dir / "data", dir / "temp"});
  std::filesystem::create_directories(paths->data_dir);
  auto ds = std::make_shared<RecordingDeleteSet>();
  const Hash h = H("owned");
  // The hook captures its own copy of `boot`, because the parameter ends with this call while the
  // hook is used later.
  auto hooks = [](std::string boot) {
    OpenHooks o;
    o.boot_id = [boot] { return std::optional<std::string>(boot); };
    return o;
  };
  {
    auto state = open_meta_database(dir / "blobs.db", ds, paths, {}, false, hooks("A"));
    ASSERT_TRUE(state);
    auto tx = state->database().begin_write().value();
    {
      auto tables = open_tables(tx, *ds).value();
      auto b = complete(DataOwned{40000}, OutboardOwned{}).to_db_bytes().value();
      ASSERT_TRUE(tables.blobs.insert(h.view(), b.view()));
    }
    ASSERT_TRUE(std::move(tx).commit());
    // Dropped without the end-of-run record: an unclean end.
  }
  // The recorded boot id "A" differs from "B", so the machine may have gone down after the unclean
  // end, and opening runs recovery.
  auto state = open_meta_database(dir / "blobs.db", ds, paths, {}, false, hooks("B"));
  ASSERT_TRUE(state);
  auto rtx = state->database().begin_read().value();
  auto tables = open_read_tables(rtx).value();
  EXPECT_EQ(read_entry(tables.blobs, h).value(), EntryState::partial(40000));
  // 40000 bytes reach into a third group of 16384, which gives three slots of 8 bytes.
  EXPECT_EQ(file_bytes(paths->sizes_path(h)).size(), 24u);
}

}  // namespace
}  // namespace ruvo_blobs::store::fs::meta
