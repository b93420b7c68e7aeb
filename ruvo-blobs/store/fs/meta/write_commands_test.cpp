/*
 * Runs the handlers against a real database in a temporary folder, inside one write transaction
 * per test that is never committed. Scheduled file deletions go to a recording delete set, so the
 * tests compare what was asked for and no blob files are needed. Rows are mostly planted directly
 * in the tables, which also allows states the handlers should report as inconsistent.
 */
#include "ruvo-blobs/store/fs/meta/write_commands.hpp"

#include <gtest/gtest.h>

#include "ruvo-blobs/store/fs/meta/test_support.hpp"

namespace ruvo_blobs::store::fs::meta {
namespace {

using testing::RecordingDeleteSet;
using testing::TempDir;
using FP = FilePart;

// The member order matters: destruction runs backwards, so the tables go before their transaction,
// the transaction before the database, and the folder last.
struct Fixture {
  TempDir dir;
  kv::Database db = kv::Database::open(dir / "blobs.db").value();
  RecordingDeleteSet ds;
  std::optional<kv::WriteTransaction> tx;
  std::optional<Tables> tables;
  Fixture() {
    tx.emplace(db.begin_write().value());
    tables.emplace(open_tables(*tx, ds).value());
  }
  void put(const Hash& h, const EntryState& s) {
    auto b = s.to_db_bytes().value();
    ASSERT_TRUE(tables->blobs.insert(h.view(), b.view()));
  }
  void tag(std::string_view name, const Hash& h) {
    ASSERT_TRUE(set_tag(*tables, api::SetTagRequest{Tag::from(name), HashAndFormat::raw(h)}));
  }
  std::vector<std::string> tag_names() {
    std::vector<std::string> out;
    // The names come out in the table's key order, which the expected lists below rely on.
    auto it = tables->tags.iter().value();
    while (auto row = it.next().value()) out.emplace_back(row->key.view().begin(), row->key.view().end());
    return out;
  }
};

EntryState complete(DataLocation d, OutboardLocation o) { return testing::complete_state(std::move(d), std::move(o)); }

const Hash A = Hash::of(std::string_view("a")), B = Hash::of(std::string_view("b")),
           C = Hash::of(std::string_view("c")), D = Hash::of(std::string_view("d"));

TEST(WriteCommands, DeleteBlobsByLocationAndProtection) {
  Fixture fx;
  fx.put(A, complete(DataInline{}, OutboardInline{}));
  ASSERT_TRUE(fx.tables->inline_data.insert(A.view(), std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(fx.tables->inline_outboard.insert(A.view(), std::vector<std::uint8_t>{2}));
  // External data with an owned outboard: only the outboard may be scheduled, and the data path
  // need not exist.
  fx.put(B, complete(DataExternal{{"/somewhere"}, 9}, OutboardOwned{}));
  fx.put(C, EntryState::partial(std::nullopt));
  fx.put(D, complete(DataOwned{1 << 20}, OutboardOwned{}));
  ProtectedHashes protected_hashes{D};
  // C is listed twice to show that the repeat schedules nothing more, and D is protected while
  // `force` is off.
  ASSERT_TRUE(delete_blobs(*fx.tables, protected_hashes, api::BlobDeleteRequest{{A, B, C, C, D}, false}));
  EXPECT_FALSE(fx.tables->blobs.get(A.view()).value());
  EXPECT_FALSE(fx.tables->inline_data.get(A.view()).value());
  EXPECT_FALSE(fx.tables->inline_outboard.get(A.view()).value());
  EXPECT_FALSE(fx.tables->blobs.get(C.view()).value());
  EXPECT_TRUE(fx.tables->blobs.get(D.view()).value());  // protected
  const std::vector<std::pair<Hash, FP>> want{
      {B, FP::Outboard}, {C, FP::Outboard}, {C, FP::Data}, {C, FP::Sizes}, {C, FP::Bitfield}};
  EXPECT_EQ(fx.ds.pending, want);
  ASSERT_TRUE(delete_blobs(*fx.tables, protected_hashes, api::BlobDeleteRequest{{D}, true}));
  EXPECT_FALSE(fx.tables->blobs.get(D.view()).value());
  // Nothing clears the recorder between the calls, so the five earlier pairs stay and D adds its
  // owned data and outboard: 5 + 2 = 7.
  EXPECT_EQ(fx.ds.pending.size(), 7u);
  // An empty request succeeds.
  ASSERT_TRUE(delete_blobs(*fx.tables, protected_hashes, api::BlobDeleteRequest{{}, false}));
}

TEST(WriteCommands, TagRangesAndRenames) {
  Fixture fx;
  for (auto n : {"a", "ab", "abc", "b"}) fx.tag(n, A);
  // The bounds are inverted, since "ab" sorts before "b", so the count is zero and all four tags
  // remain for the next call.
  EXPECT_EQ(delete_tags(*fx.tables, api::DeleteTagsRequest{Tag::from("b"), Tag::from("ab")}).value(), 0u);
  // Takes "ab" and "abc"; "a" lies below the range and "b" is its excluded end.
  EXPECT_EQ(delete_tags(*fx.tables, api::DeleteTagsRequest{Tag::from("ab"), Tag::from("b")}).value(), 2u);
  EXPECT_EQ(fx.tag_names(), (std::vector<std::string>{"a", "b"}));

  auto missing = rename_tag(*fx.tables, api::RenameTagRequest{Tag::from("zz"), Tag::from("y")}).value();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), util::IoKind::NotFound);
  EXPECT_EQ(missing.error().display(), "tag not found");
  // Giving "b" a different hash from "a" lets the final check tell a moved value from the one it
  // replaced.
  fx.tag("b", B);
  // Renaming a tag to itself must succeed and keep it, or the next rename would find no "b".
  EXPECT_TRUE(rename_tag(*fx.tables, api::RenameTagRequest{Tag::from("b"), Tag::from("b")}).value());
  EXPECT_TRUE(rename_tag(*fx.tables, api::RenameTagRequest{Tag::from("b"), Tag::from("a")}).value());
  EXPECT_EQ(fx.tag_names(), (std::vector<std::string>{"a"}));
  auto v = fx.tables->tags.get(Tag::from("a").view()).value();
  ASSERT_TRUE(v);
  EXPECT_EQ(hash_and_format_from_stored(v->view()).value(), HashAndFormat::raw(B));

  // Without bounds the range covers the whole table, which holds just "a" by now.
  EXPECT_EQ(delete_tags(*fx.tables, api::DeleteTagsRequest{}).value(), 1u);
  EXPECT_TRUE(fx.tag_names().empty());
}

TEST(WriteCommands, AutomaticTagNames) {
  Fixture fx;
  // 09:05:07.042 UTC on 31 January 2025.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1738314307042));
  // Asking for a name does not reserve it, so the first create below still gets the plain one.
  EXPECT_EQ(unique_auto_tag(t, fx.tables->tags), Tag::from("auto-2025-01-31T09:05:07.042Z"));
  EXPECT_EQ(create_tag(*fx.tables, api::CreateTagRequest{HashAndFormat::raw(A)}, t).value(),
            Tag::from("auto-2025-01-31T09:05:07.042Z"));
  EXPECT_EQ(create_tag(*fx.tables, api::CreateTagRequest{HashAndFormat::raw(A)}, t).value(),
            Tag::from("auto-2025-01-31T09:05:07.042Z-1"));
  // Occupying "-2" by hand makes the search step over it: the plain name, "-1" and "-2" are taken,
  // so "-3" is next.
  fx.tag("auto-2025-01-31T09:05:07.042Z-2", B);
  EXPECT_EQ(create_tag(*fx.tables, api::CreateTagRequest{HashAndFormat::raw(A)}, t).value(),
            Tag::from("auto-2025-01-31T09:05:07.042Z-3"));
}

TEST(WriteCommands, BlobStatus) {
  Fixture fx;
  using K = api::BlobStatus::Kind;
  fx.put(A, EntryState::partial(700));
  fx.put(B, complete(DataOwned{5000}, OutboardNotNeeded{}));
  fx.put(C, complete(DataInline{}, OutboardNotNeeded{}));
  ASSERT_TRUE(fx.tables->inline_data.insert(C.view(), std::vector<std::uint8_t>(42)));
  // D claims inline data but gets no row, which sets up the inconsistent state checked at the end.
  fx.put(D, complete(DataInline{}, OutboardNotNeeded{}));
  const auto ro = ReadOnlyTables::of(*fx.tables);
  const Hash none = Hash::of(std::string_view("none"));
  EXPECT_EQ(blob_status(ro, none).value().kind, K::NotFound);
  // For a partial blob the size comes from the entry itself; no data row was stored for A.
  EXPECT_EQ(blob_status(ro, A).value().size, 700u);
  EXPECT_EQ(blob_status(ro, B).value().size, 5000u);
  EXPECT_EQ(blob_status(ro, C).value().size, 42u);
  auto d = blob_status(ro, D);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "inconsistent database state: " + D.to_hex() + " not found");
}

}  // namespace
}  // namespace ruvo_blobs::store::fs::meta
