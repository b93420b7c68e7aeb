/*
 * Pins down the stored forms that must stay readable: the order of tags, the 33 bytes of a hash
 * with its format, and the exact bytes of a run record. Database tests write and read through real
 * transactions, while the decoder tests feed in hand-made bytes, valid and damaged. The last test
 * covers the text forms and the ordering of tags.
 */
#include "ruvo-blobs/store/fs/meta/tables.hpp"

#include <gtest/gtest.h>

#include "ruvo-blobs/format/tag.hpp"
#include "ruvo-blobs/store/fs/meta/test_support.hpp"

namespace ruvo_blobs::store::fs::meta {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::RecordingDeleteSet;
using testing::TempDir;

TEST(Tables, TagsListInByteOrderAndHashAndFormatIsStoredIn33Bytes) {
  TempDir dir;
  auto db = kv::Database::open(dir / "blobs.db").value();
  RecordingDeleteSet ds;
  auto tx = db.begin_write();
  auto tables = open_tables(*tx, ds).value();
  EXPECT_EQ(tables.delete_after_commit, &ds);
  auto value = HashAndFormat::hash_seq(EMPTY_HASH);
  auto stored = hash_and_format_to_db_value(value);
  // The hash takes bytes 0 to 31, and the last byte is 1 for HashSeq.
  EXPECT_EQ(stored[32], 0x01);
  EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 32, EMPTY_HASH.as_bytes().begin()));
  // Inserted out of order on purpose, so that a sorted result can only come from the table.
  for (const char* t : {"b", "a", "ab"}) ASSERT_TRUE(tables.tags.insert(Tag::from(t).view(), stored));
  ASSERT_TRUE(std::move(*tx).commit());

  // Begun after the commit, so this transaction sees the new rows.
  auto rx = db.begin_read();
  auto ro = open_read_tables(*rx).value();
  auto it = ro.tags.iter().value();
  std::vector<std::string> names;
  // An empty row ends the loop; a read error would make `value()` fail the test instead.
  while (auto row = it.next().value()) {
    names.push_back(Tag(row->key).text());
    EXPECT_EQ(hash_and_format_from_stored(row->value).value(), value);
  }
  // "a" sorts before "ab" because a prefix comes first. The quotes are part of the text form.
  EXPECT_EQ(names, (std::vector<std::string>{"\"a\"", "\"ab\"", "\"b\""}));
}

TEST(Tables, DamagedStoredValuesAreInconsistentErrors) {
  // One byte short in both cases: 31 for a hash, 32 for a hash with its format.
  EXPECT_EQ(hash_from_stored(Bytes(31)).error().kind(), ActorErrorKind::Inconsistent);
  EXPECT_EQ(hash_and_format_from_stored(Bytes(32)).error().kind(), ActorErrorKind::Inconsistent);
  Bytes bad_kind(33);
  // The length is right here, and 2 is the first kind out of range.
  bad_kind[32] = 2;
  EXPECT_EQ(hash_and_format_from_stored(bad_kind).error().kind(), ActorErrorKind::Inconsistent);
  auto e = entry_state_from_stored(EMPTY_HASH, Bytes{0x02});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ActorErrorKind::Inconsistent);
  // The message must name the blob, or the damaged row could not be found.
  EXPECT_NE(e.error().msg().find(EMPTY_HASH.to_hex()), std::string::npos);
}

TEST(Tables, ReadTransactionsNeverCreateTables) {
  TempDir dir;
  auto db = kv::Database::open(dir / "blobs.db").value();
  auto rx = db.begin_read();
  // The database is new and no write transaction has opened a table in it, so the first lookup
  // already fails.
  auto r = open_read_tables(*rx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason(), kv::KvReason::TableMissing);
}

TEST(RunRecord, Encoding) {
  // The bytes are written out by hand, so a change of encoding shows up even if encoder and
  // decoder still agree with each other.
  struct Case {
    RunRecord record;
    Bytes bytes;
  } cases[] = {
      {{"57", false}, {0x00, 0x01, 0x02, 0x35, 0x37, 0x00}},
      {{std::nullopt, true}, {0x00, 0x00, 0x01}},
      {{"4294967295", false}, {0x00, 0x01, 0x0a, '4', '2', '9', '4', '9', '6', '7', '2', '9', '5', 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_run_record(c.record), c.bytes);
    EXPECT_EQ(decode_run_record(c.bytes).value(), c.record);
  }
  // Form, presence and length take one byte each, the text ten and `synced` one: 14 in all.
  EXPECT_EQ(encode_run_record({"4294967295", false}).size(), 14u);

  // The extra 0xee after the `synced` byte must not disturb the result.
  Bytes trailing = {0x00, 0x00, 0x01, 0xee};
  EXPECT_EQ(decode_run_record(trailing).value(), (RunRecord{std::nullopt, true}));
  // The cases without a note are cut short: a length of 5 with one character left, no `synced`
  // byte, and no bytes at all.
  for (Bytes bad : std::vector<Bytes>{{0x01, 0x00, 0x00},  // form 1
                                      {0x00, 0x02, 0x00},  // presence byte
                                      {0x00, 0x01, 0x05, 'a'},
                                      {0x00, 0x01, 0x01, 0xff, 0x00},  // not UTF-8
                                      {0x00, 0x00, 0x02},              // synced byte
                                      {0x00, 0x00},
                                      {}}) {
    EXPECT_FALSE(decode_run_record(bad));
  }
}

TEST(Tag, TextForms) {
  EXPECT_EQ(Tag::from("ab").text(), "\"ab\"");
  EXPECT_EQ(Tag::from("").text(), "\"\"");
  // 0xff cannot occur in UTF-8, so the tag is shown as hex without quotes.
  EXPECT_EQ(Tag::copy_from(Bytes{0xff, 0x00}).text(), "ff00");
  EXPECT_EQ(Tag::from("x").debug(), "Tag(\"x\")");
  // Tags compare in the same order in which the table lists them.
  EXPECT_LT(Tag::from("a"), Tag::from("ab"));
  EXPECT_LT(Tag::from("ab"), Tag::from("b"));
}

}  // namespace
}  // namespace ruvo_blobs::store::fs::meta
