/*
 * Runs both listings against a real database in a temporary folder and compares the whole item
 * stream, its closing Done included. `Fixture` commits writes and takes snapshots, while `collect`
 * runs a listing as a task and gathers what it sends. The test moves from empty tables to filled
 * ones, then to a write made after a snapshot, and last to range and format filters.
 */
#include "ruvo-blobs/store/fs/meta/listings.hpp"

#include <gtest/gtest.h>

#include "ruvo-blobs/store/fs/meta/test_support.hpp"
#include "ruvo-blobs/store/fs/meta/write_commands.hpp"

namespace ruvo_blobs::store::fs::meta {
namespace {

using testing::RecordingDeleteSet;
using testing::TempDir;

// `db` is declared after `dir` because its file lies in that folder; members are destroyed in
// reverse, so the database goes first.
struct Fixture {
  TempDir dir;
  kv::Database db = kv::Database::open(dir / "blobs.db").value();
  RecordingDeleteSet ds;

  template <class F>
  void write(F&& f) {
    auto tx = db.begin_write().value();
    {
      // The inner block ends the life of the tables before their transaction is committed.
      auto tables = open_tables(tx, ds).value();
      f(tables);
    }
    ASSERT_TRUE(std::move(tx).commit());
  }
  TableSnapshot snapshot() {
    // The transaction moves into the snapshot together with the tables opened from it, so the
    // listing that receives the snapshot also keeps its view of the data alive.
    auto holder = std::make_unique<kv::ReadTransaction>(db.begin_read().value());
    auto tables = open_read_tables(*holder).value();
    return TableSnapshot{std::move(holder), std::move(tables)};
  }
};

// Runs the listing and the receiving loop side by side. The channel has room for 4 items, so a
// stream of 11 could not finish if the listing were awaited before anything was received.
template <class Item, class Task>
std::vector<Item> collect(Task task_of_sender) {
  auto [tx, rx] = rt::mpsc::channel<Item>(4);
  // The callable and both channel ends are parameters, not captures, so the coroutine frame owns
  // them.
  auto body = [](decltype(task_of_sender) make, rt::mpsc::Sender<Item> s,
                 rt::mpsc::Receiver<Item> r) -> rt::awaitable<std::vector<Item>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The sender moves into the task; once the listing ends, the channel closes and `recv` returns
    // nothing, which ends the loop below.
    auto handle = rt::spawn(ex, make(std::move(s)));
    std::vector<Item> out;
    for (;;) {
      auto got = co_await r.recv();
      if (!got) break;
      out.push_back(std::move(*got));
    }
    (void)co_await handle.join();
    co_return out;
  };
  auto aw = body(std::move(task_of_sender), std::move(tx), std::move(rx));
  return rt::block_on(std::move(aw));
}

TEST(Listings, BlobsAndTagsFromASnapshot) {
  Fixture fx;
  fx.write([](Tables&) {});  // the tables exist, as the opening leaves them
  {
    auto snap = fx.snapshot();
    auto items = collect<api::ListBlobsItem>(
        [&](rt::mpsc::Sender<api::ListBlobsItem> s) { return list_blobs(std::move(snap), std::move(s)); });
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, api::ListBlobsItem::Kind::Done);
  }
  std::vector<Hash> hashes;
  for (int i = 0; i < 10; ++i) hashes.push_back(Hash::of(std::to_string(i)));
  fx.write([&](Tables& t) {
    for (const auto& h : hashes) {
      // The listing decodes just the key, so any valid state will do as the value.
      auto b = EntryState::partial(std::nullopt).to_db_bytes().value();
      ASSERT_TRUE(t.blobs.insert(h.view(), b.view()));
    }
    ASSERT_TRUE(set_tag(t, api::SetTagRequest{Tag::from("a"), HashAndFormat::raw(hashes[0])}));
    ASSERT_TRUE(set_tag(t, api::SetTagRequest{Tag::from("ab"), HashAndFormat::hash_seq(hashes[1])}));
    ASSERT_TRUE(set_tag(t, api::SetTagRequest{Tag::from("b"), HashAndFormat::raw(hashes[2])}));
  });
  auto snap = fx.snapshot();
  // Written after the snapshot: not listed.
  fx.write([&](Tables& t) { ASSERT_TRUE(set_tag(t, api::SetTagRequest{Tag::from("c"), HashAndFormat::raw(hashes[3])})); });
  auto blobs = collect<api::ListBlobsItem>(
      [&](rt::mpsc::Sender<api::ListBlobsItem> s) { return list_blobs(fx.snapshot(), std::move(s)); });
  // Ten hashes and the closing Done.
  ASSERT_EQ(blobs.size(), 11u);
  // Rows come back in key order, not in the order of insertion, so the expected hashes are sorted
  // first.
  std::sort(hashes.begin(), hashes.end());
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(blobs[i].item, hashes[i]);
  EXPECT_EQ(blobs[10].kind, api::ListBlobsItem::Kind::Done);

  auto tags = collect<api::ListTagsItem>([&](rt::mpsc::Sender<api::ListTagsItem> s) {
    return list_tags(std::move(snap), api::ListTagsRequest{true, true, std::nullopt, std::nullopt}, std::move(s));
  });
  // The tags "a", "ab" and "b", then Done; "c" was committed after `snap` was taken.
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[1].item->name, Tag::from("ab"));
  EXPECT_EQ(tags[1].item->format, BlobKind::HashSeq);
  auto raw_range = collect<api::ListTagsItem>([&](rt::mpsc::Sender<api::ListTagsItem> s) {
    return list_tags(fx.snapshot(), api::ListTagsRequest{false, true, Tag::from("a"), Tag::from("c")}, std::move(s));
  });
  // "ab" falls to the format filter and "c", present in this newer snapshot, to the exclusive
  // upper bound, which leaves "a", "b" and Done.
  ASSERT_EQ(raw_range.size(), 3u);
  EXPECT_EQ(raw_range[0].item->name, Tag::from("a"));
  EXPECT_EQ(raw_range[1].item->name, Tag::from("b"));
  auto none = collect<api::ListTagsItem>([&](rt::mpsc::Sender<api::ListTagsItem> s) {
    return list_tags(fx.snapshot(), api::ListTagsRequest{false, false, std::nullopt, std::nullopt}, std::move(s));
  });
  // With both formats off, each tag is decoded and passed over, and Done still arrives.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].kind, api::ListTagsItem::Kind::Done);
}

}  // namespace
}  // namespace ruvo_blobs::store::fs::meta
