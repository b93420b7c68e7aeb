/*
 * Fills the tables through an open write transaction, dumps them into memory and compares the
 * whole text at once. Rows go in out of order where that matters, so the comparison also pins the
 * key order within a table. The remaining checks cover state texts that the stored rows do not
 * produce.
 */
#include "ruvo-blobs/store/fs/meta/dump.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "ruvo-blobs/store/fs/meta/test_support.hpp"
#include "ruvo-blobs/store/fs/meta/write_commands.hpp"

namespace ruvo_blobs::store::fs::meta {
namespace {

using testing::RecordingDeleteSet;
using testing::TempDir;

// Captures the dump in a memory stream. The stream sets buf and len when it is flushed or closed,
// so they are read only after fclose, and the buffer then belongs to the caller and must be freed.
std::string dump_text(const ReadOnlyTables& t) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  EXPECT_TRUE(dump_tables(t, f));
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

EntryState complete(DataLocation d, OutboardLocation o) { return testing::complete_state(std::move(d), std::move(o)); }

TEST(Dump, LinesInTheirNotation) {
  TempDir dir;
  auto db = kv::Database::open(dir / "blobs.db").value();
  RecordingDeleteSet ds;
  auto tx = db.begin_write().value();
  auto tables = open_tables(tx, ds).value();
  // Empty tables print nothing at all, not even a heading.
  EXPECT_EQ(dump_text(ReadOnlyTables::of(tables)), "");

  const Hash a = Hash::of(std::string_view("a")), b = Hash::of(std::string_view("b"));
  // The hashes are sorted so that the expected text can name the blob that comes first.
  const Hash& lo = std::min(a, b);
  const Hash& hi = std::max(a, b);
  auto put = [&](const Hash& h, const EntryState& s) {
    auto bytes = s.to_db_bytes().value();
    ASSERT_TRUE(tables.blobs.insert(h.view(), bytes.view()));
  };
  put(lo, complete(DataInline{}, OutboardNotNeeded{}));
  put(hi, EntryState::partial(std::nullopt));
  ASSERT_TRUE(tables.inline_data.insert(lo.view(), std::vector<std::uint8_t>(10)));
  ASSERT_TRUE(tables.inline_outboard.insert(hi.view(), std::vector<std::uint8_t>(64)));
  // Inserted as "ab", ff 00 and the empty tag, but expected in byte order: empty, "ab", ff 00. The
  // bytes ff 00 are not UTF-8, so that tag appears as bare hex without quotes.
  for (const auto& name : {Tag::from("ab"), Tag::copy_from(std::vector<std::uint8_t>{0xff, 0x00}), Tag()}) {
    ASSERT_TRUE(set_tag(tables, api::SetTagRequest{name, HashAndFormat::hash_seq(a)}));
  }
  const std::string hsa = "(" + a.to_hex() + ", HashSeq)";
  const std::string want = "blobs: " + lo.to_hex() +
                           " -> Complete { data_location: Inline(()), outboard_location: NotNeeded }\n"
                           "blobs: " + hi.to_hex() + " -> Partial { size: None }\n"
                           "tags: \"\" -> " + hsa + "\n"
                           "tags: \"ab\" -> " + hsa + "\n"
                           "tags: ff00 -> " + hsa + "\n"
                           "inline_data: " + lo.to_hex() + " -> 10\n"
                           "inline_outboard: " + hi.to_hex() + " -> 64\n";
  EXPECT_EQ(dump_text(ReadOnlyTables::of(tables)), want);

  EXPECT_EQ(entry_state_debug(EntryState::partial(5)), "Partial { size: Some(5) }");
  EXPECT_EQ(entry_state_debug(complete(DataOwned{300}, OutboardOwned{})),
            "Complete { data_location: Owned(300), outboard_location: Owned }");
  // The second path holds a real quote and a real line feed; both must come out as two-character
  // escapes, which keeps the dump at one line per row.
  EXPECT_EQ(entry_state_debug(complete(DataExternal{{"/a b", "/q\"\n"}, 7}, OutboardInline{})),
            "Complete { data_location: External([\"/a b\", \"/q\\\"\\n\"], 7), outboard_location: Inline(()) }");
}

}  // namespace
}  // namespace ruvo_blobs::store::fs::meta
