/*
 * Checks the sizes file at byte level: where slots lie, what a partial write leaves behind, how
 * odd lengths read and how a rebuild replaces old content. The tests write through one path and
 * read the raw bytes back through another, so an error shared by writer and reader would still
 * show.
 */
#include "ruvo-blobs/store/fs/sizes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "ruvo-blobs/store/fs/meta/test_support.hpp"

namespace ruvo_blobs::store::fs {
namespace {

using Bytes = std::vector<std::uint8_t>;
using meta::testing::TempDir;

Bytes file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The expected bytes are built here and not taken from the code under test.
Bytes le(std::uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

TEST(SizesFile, NameAndSlots) {
  EXPECT_EQ(sizes_file_name(EMPTY_HASH), EMPTY_HASH.to_hex() + ".sizes4");
  // 16383 and 16384 lie on either side of a group border, and 40000 / 16384 is 2, so its slot is
  // at 16. The largest offset shows that dividing before multiplying keeps the result in range.
  struct Case {
    std::uint64_t leaf_offset, slot_offset;
  } cases[] = {{0, 0}, {16383, 0}, {16384, 8}, {40000, 16}, {16384 * 1000 + 5, 8000}, {~0ull, ((~0ull) >> 14) * 8}};
  for (auto c : cases) EXPECT_EQ(sizes_slot_offset(c.leaf_offset), c.slot_offset) << c.leaf_offset;
}

TEST(SizesFile, LeavesWriteTheirSlotsAndTheLastSlotIsTheSize) {
  TempDir dir;
  auto path = dir / sizes_file_name(EMPTY_HASH);
  auto fd = open_sizes_file(path);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_u64_at_chunk_offset({0, 100000}, *fd));
  // Offset 40000 writes bytes 16 to 23, which makes the file 24 bytes long and leaves the slot at
  // 8 as a hole.
  ASSERT_TRUE(write_u64_at_chunk_offset({40000, 100000}, *fd));
  auto bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), le(100000));
  EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 16), le(0));  // never written
  EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.end()), le(100000));
  EXPECT_EQ(read_size(*fd), 100000u);
  EXPECT_EQ(read_size_at(path), 100000u);
  // Reopening keeps what the file holds.
  auto again = open_sizes_file(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(read_size(*again), 100000u);
  EXPECT_EQ(file_bytes(path).size(), 24u);
}

TEST(SizesFile, ReadingOddLengthsAndMissingFiles) {
  TempDir dir;
  struct Case {
    Bytes content;
    std::uint64_t size;
  } cases[] = {
      {{}, 0},
      {Bytes(7, 0xaa), 0},
      {[] {
         Bytes b = le(12345);
         b.insert(b.end(), {1, 2, 3, 4, 5});
         return b;
       }(),
       12345},  // 13 bytes: the size is in bytes 0 to 7
      {[] {
         Bytes b = le(1);
         auto s = le(777);
         b.insert(b.end(), s.begin(), s.end());
         return b;
       }(),
       777},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto p = dir / ("f" + std::to_string(i++));
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before it is read.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(c.content.data()),
                                             static_cast<std::streamsize>(c.content.size()));
    EXPECT_EQ(read_size_at(p), c.size) << c.content.size();
  }
  EXPECT_EQ(read_size_at(dir / "missing"), 0u);
  // Querying the length of an invalid descriptor fails, and read_size reports that as 0.
  EXPECT_EQ(read_size(-1), 0u);
}

TEST(SizesFile, RecoveryRebuild) {
  TempDir dir;
  auto path = dir / "x.sizes4";
  // Without the truncation the last complete slot would be bytes 88 to 95 of this filler, and its
  // value would be read as the size.
  std::ofstream(path, std::ios::binary) << std::string(100, 'z');  // emptied first
  struct Case {
    std::uint64_t size;
    std::size_t length;
  } cases[] = {{16384 * 3 + 1, 32}, {16384, 8}, {0, 8}, {1, 8}, {16385, 16}};
  // The cases share one path, and the first makes the longest file, so the later ones check that a
  // rebuild also shrinks it.
  for (auto c : cases) {
    ASSERT_TRUE(rebuild_sizes_file(path, c.size));
    auto bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), c.length) << c.size;
    EXPECT_EQ(Bytes(bytes.end() - 8, bytes.end()), le(c.size));
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end() - 8, [](auto b) { return b == 0; }));
    EXPECT_EQ(read_size_at(path), c.size);
  }
  // A path through a regular file cannot be created.
  auto r = rebuild_sizes_file(path / "sub.sizes4", 5);
  // The parent of this path is a regular file, so the open fails before anything is written.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "creating sizes");
  ASSERT_NE(r.error().source(), nullptr);
  EXPECT_EQ(r.error().source()->variant_name(), "NotADirectory");
}

}  // namespace
}  // namespace ruvo_blobs::store::fs
