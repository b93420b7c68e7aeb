// Options and file names, the bitfield rules, the bitfield file and the
// loading of a partial blob's files with the rebuild of its bitfield.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "ruvo-blobs/store/fs/bitfield.hpp"
#include "ruvo-blobs/store/fs/bitfield_file.hpp"
#include "ruvo-blobs/store/fs/meta/test_support.hpp"
#include "ruvo-blobs/store/fs/options.hpp"
#include "ruvo-blobs/store/fs/partial_file.hpp"
#include "ruvo-blobs/store/fs/sizes.hpp"
#include "util/diag.hpp"
#include "vorn-tree/outboard.hpp"

namespace ruvo_blobs::store::fs {
namespace {

using Buf = std::vector<std::uint8_t>;
using meta::testing::TempDir;
using R = ChunkRangeSet;

using meta::testing::file_bytes;
using meta::testing::put_file;
// A fixed seed gives the same bytes on each run, so the hashes and ranges derived from them are
// repeatable.
Buf random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Buf b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}
// Boundaries alternate between the start and the end of a range, and an odd count leaves the last
// range open: {0, 80, 96} means 0 to 80 and everything from 96 on. The result is dereferenced
// unchecked, so the list must be one that from_boundaries accepts.
R bounds(std::initializer_list<std::uint64_t> b) {
  std::vector<std::uint64_t> v(b);
  return *R::from_boundaries(v);
}

TEST(StoreOptions, DefaultsAndFileNames) {
  const std::filesystem::path root = "/nonexistent/store-root";
  const Options o = Options::new_(root);
  // Building the options must not touch the disk.
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(o.path.data_dir, root / "data");
  EXPECT_EQ(o.path.temp_dir, root / "temp");
  EXPECT_EQ(o.inline_limits.max_data_inline, 16384u);
  EXPECT_EQ(o.inline_limits.max_outboard_inline, 16384u);
  EXPECT_EQ(o.batch.max_read_batch, 10000u);
  EXPECT_EQ(o.batch.max_write_batch, 1000u);
  EXPECT_EQ(o.batch.max_read_duration, std::chrono::milliseconds(1000));
  EXPECT_EQ(o.batch.max_write_duration, std::chrono::milliseconds(500));
  EXPECT_FALSE(o.gc.has_value());
  EXPECT_FALSE(o.sync_files);
  const Hash h = Hash::of(std::string_view("abc"));
  EXPECT_EQ(o.path.sizes_path(h), root / "data" / (h.to_hex() + ".sizes4"));
  EXPECT_EQ(o.path.data_path(h), root / "data" / (h.to_hex() + ".data"));
  EXPECT_EQ(o.path.outboard_path(h), root / "data" / (h.to_hex() + ".ovorn4"));
  EXPECT_EQ(o.path.bitfield_path(h), root / "data" / (h.to_hex() + ".bitfield"));
}

TEST(BitfieldRules, NormalFormAndState) {
  // Chunks are 1024 bytes, so 3000 bytes are chunks 0 to 2. Holding chunk 2 proves the size even
  // when others are missing; holding chunks 0 and 1 proves nothing about it. For size 0 only an
  // open range counts as complete, and 1025 bytes need a second chunk.
  struct Case {
    std::uint64_t size;
    R ranges;
    R normal;
    bool complete;
    std::optional<std::uint64_t> validated;
  } cases[] = {
      {3000, R::range(0, 3), R::all(), true, 3000},
      {3000, R::range(2, 3), R::from(2), false, 3000},
      {3000, R::range(0, 2), R::range(0, 2), false, std::nullopt},
      {0, R::all(), R::all(), true, 0},
      {0, R::range(0, 5), R::range(0, 5), false, std::nullopt},
      {1024, R::range(0, 1), R::all(), true, 1024},
      {1025, R::range(0, 1), R::range(0, 1), false, std::nullopt},
      {1048576, bounds({0, 16, 1023}), bounds({0, 16, 1023}), false, 1048576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.ranges.debug());
    // Built without bitfield_new, so the state must come out right for ranges that are not in
    // normal form as well.
    const Bitfield raw{c.size, c.ranges};
    EXPECT_EQ(is_complete(raw), c.complete);
    EXPECT_EQ(validated_size(raw), c.validated);
    const Bitfield n = bitfield_new(c.ranges, c.size);
    EXPECT_EQ(n.ranges, c.normal);
    EXPECT_EQ(n.size, c.size);
    EXPECT_EQ(bitfield_state(n), (BitfieldState{c.complete, c.validated}));
  }
  EXPECT_EQ(bitfield_debug(Bitfield{5000, R::all()}), "Bitfield { size: 5000, ranges: {0..} }");
}

TEST(BitfieldRules, Merge) {
  using K = BitfieldUpdate::Kind;
  {
    Bitfield a{1048576, R::range(0, 16)};
    // 1048576 bytes are 1024 chunks. The merged set grows to 32 chunks but lacks chunk 1023, so
    // the size stays unproven and the state is the same.
    auto u = bitfield_update(a, Bitfield{1048576, R::range(16, 32)});
    EXPECT_EQ(u.kind, K::RangesChanged);
    EXPECT_EQ(u.state, (BitfieldState{false, std::nullopt}));
    EXPECT_EQ(a.ranges, R::range(0, 32));
  }
  {
    Bitfield a{1048576, R::range(0, 16)};
    // Chunk 1023 is the last one, so this small addition proves the size and changes the state
    // while most chunks are still missing.
    auto u = bitfield_update(a, Bitfield{1048576, R::range(1023, 1024)});
    EXPECT_EQ(u.kind, K::StateChanged);
    EXPECT_EQ(u.old_state.validated_size, std::nullopt);
    EXPECT_EQ(u.state.validated_size, 1048576u);
    EXPECT_TRUE(R::from(1023).is_subset_of(a.ranges));
  }
  {
    Bitfield a{1048576, R::range(0, 16)};
    // bitfield_update changes its first argument, so the comparison needs a copy taken beforehand.
    const Bitfield before = a;
    auto u = bitfield_update(a, before);
    EXPECT_EQ(u.kind, K::Unchanged);
    EXPECT_EQ(a, before);
  }
  {
    // The other's set reaches further, so its size wins; one chunk of 100
    // bytes is the whole blob.
    Bitfield a{5000, R()};
    auto u = bitfield_update(a, Bitfield{100, R::range(0, 1)});
    EXPECT_EQ(u.kind, K::StateChanged);
    EXPECT_EQ(a, (Bitfield{100, R::all()}));
    EXPECT_TRUE(u.state.complete);
  }
  {
    // An unbounded set's size wins over a bounded one's.
    Bitfield a{2048, R::range(0, 1)};
    bitfield_update(a, Bitfield{9000, R::from(8)});
    EXPECT_EQ(a.size, 9000u);
  }
  // What remains is the chunks that exactly one side holds, here 2 to 4.
  const Bitfield d = symmetric_difference(Bitfield{5000, R::range(0, 5)}, Bitfield{5000, R::range(0, 2)});
  EXPECT_EQ(d, (Bitfield{5000, R::range(2, 5)}));
  EXPECT_TRUE(is_empty(Bitfield{}));
  EXPECT_FALSE(is_empty(Bitfield{0, R::all()}));
  EXPECT_TRUE(contains_last_chunk(R::range(2, 3), 3000));
  EXPECT_FALSE(contains_last_chunk(R::range(0, 2), 3000));
  // An empty blob has no last chunk to look for, so the test is whether the set is open-ended:
  // {7..} passes and {0..7} does not.
  EXPECT_TRUE(contains_last_chunk(R::from(7), 0));
  EXPECT_FALSE(contains_last_chunk(R::range(0, 7), 0));
  EXPECT_FALSE(contains_last_chunk(R(), 0));
}

TEST(BitfieldFile, PayloadBytes) {
  // The leading 3 counts the size and two boundaries. The size is a varint with the low seven bits
  // first: 0x40 shifted left by 14 is 1048576. The boundaries 0 and 16 follow.
  EXPECT_EQ(encode_bitfield_payload(Bitfield{1048576, R::range(0, 16)}), (Buf{0x03, 0x80, 0x80, 0x40, 0x00, 0x10}));
  // All five chunks of 5000 bytes are held, so the normal form has the single boundary 0 and the
  // count is 2. The size is 0x88 0x27, which is 8 + 39 * 128.
  EXPECT_EQ(encode_bitfield_payload(bitfield_new(R::range(0, 5), 5000)), (Buf{0x02, 0x88, 0x27, 0x00}));
  // Refused: count 0, boundaries 5, 5, a cut varint, an eleven-byte varint.
  for (const Buf& bad : {Buf{0x00}, Buf{0x03, 0x01, 0x05, 0x05}, Buf{0x02, 0x80}, Buf{}, Buf(12, 0x80)}) {
    EXPECT_FALSE(decode_bitfield_payload(bad)) << bad.size();
  }
  // A huge count with nothing behind it fails without reserving for it.
  EXPECT_FALSE(decode_bitfield_payload(Buf{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x01}));
  // The count covers the size 16 and the boundary 0; the two bytes after them are ignored.
  auto extra = decode_bitfield_payload(Buf{0x02, 0x10, 0x00, 0xaa, 0xbb});
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, (Bitfield{16, R::all()}));
}

TEST(BitfieldFile, ReadEmptiesTheFileAndChecksEverything) {
  TempDir dir;
  const auto p = dir / "x.bitfield";
  const Bitfield b{1048576, R::range(0, 16)};
  ASSERT_TRUE(write_checksummed_file(p, b));
  Buf payload{0x03, 0x80, 0x80, 0x40, 0x00, 0x10};
  // The file is the 32-byte hash of the payload followed by the payload, 38 bytes here.
  const Hash sum = Hash::of(util::ByteView(payload));
  Buf expect(sum.as_bytes().begin(), sum.as_bytes().end());
  expect.insert(expect.end(), payload.begin(), payload.end());
  EXPECT_EQ(file_bytes(p), expect);

  auto got = read_checksummed_file(p, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, b);
  EXPECT_EQ(std::filesystem::file_size(p), 0u);
  // The first read left the file empty, which is how a bitfield that may be out of date is told
  // from a stored one.
  auto again = read_checksummed_file(p, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), util::IoKind::InvalidData);
  EXPECT_EQ(again.error().display(), "File marked dirty");

  put_file(p, Buf(31, 1));
  EXPECT_EQ(read_checksummed_file(p, false).error().display(), "File too short");
  {
    // The checksum of an empty payload is right here, so the failure comes from decoding and has a
    // different kind from a checksum mismatch.
    const Hash empty = Hash::of(util::ByteView());
    put_file(p, Buf(empty.as_bytes().begin(), empty.as_bytes().end()));
    auto e = read_checksummed_file(p, false);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), util::IoKind::Other);
  }
  Buf flipped = expect;
  // This turns the boundary 16 into 17, which would still decode, so the checksum alone can catch
  // it.
  flipped.back() ^= 1;
  put_file(p, flipped);
  auto m = read_checksummed_file(p, false);
  EXPECT_EQ(m.error().kind(), util::IoKind::InvalidData);
  EXPECT_EQ(m.error().display(), "Hash mismatch");
  EXPECT_EQ(read_checksummed_file(dir / "missing", false).error().kind(), util::IoKind::NotFound);
}

// A blob's data, outboard and sizes files as a partial blob leaves them.
struct BlobFiles {
  Hash hash;
  Buf data;
  Buf outboard;
};
// The files are named by the root hash, so the outboard has to be computed before a path can be
// formed. No bitfield file is written, which makes the first load rebuild it.
BlobFiles write_blob_files(const Options& o, std::size_t size, unsigned seed) {
  std::filesystem::create_directories(o.path.data_dir);
  BlobFiles f;
  f.data = random_bytes(size, seed);
  auto ob = vorn_tree::create_outboard(util::Bytes::copy_from(util::ByteView(f.data)));
  f.hash = Hash(ob.root());
  f.outboard = ob.data();
  put_file(o.path.data_path(f.hash), f.data);
  put_file(o.path.outboard_path(f.hash), f.outboard);
  auto sizes = open_sizes_file(o.path.sizes_path(f.hash));
  // One slot is enough, that of the group holding the last byte. `size` must not be 0, or size - 1
  // would wrap.
  EXPECT_TRUE(write_u64_at_chunk_offset(SizeInfo{size - 1, size}, *sizes));
  return f;
}

TEST(PartialFiles, RebuildsTheBitfieldFromDataAndOutboard) {
  TempDir dir;
  const Options o = Options::new_(dir.path());
  // 1 MiB is 64 chunk groups of 16 chunks each, 1024 chunks in all.
  const auto f = write_blob_files(o, 1 << 20, 7);
  {
    util::diag::ScopedCapture cap;
    auto s = PartialFileStorage::load(f.hash, o);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->bitfield, complete_bitfield(1 << 20));
    // The message shows the ranges as the scan found them, with an end, while the loaded bitfield
    // has the open normal form.
    EXPECT_EQ(cap->count(util::diag::Level::Info, VORN_FILE_TARGET, "reconstructed range is {0..1024}"), 1u);
    EXPECT_EQ(s->current_size().value(), 1u << 20);
  }
  // One flipped byte in chunk group 5 loses exactly chunks [80, 96).
  Buf bad = f.data;
  bad[16384 * 5 + 3] ^= 0x40;
  put_file(o.path.data_path(f.hash), bad);
  {
    // The load above stored no bitfield, so this one scans the data again and meets the changed
    // byte.
    auto s = PartialFileStorage::load(f.hash, o);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->bitfield.ranges, bounds({0, 80, 96}));
    EXPECT_EQ(s->bitfield.size, 1u << 20);
    // The last chunk, 1023, still verifies, so the size remains proven although there is a hole.
    EXPECT_EQ(validated_size(s->bitfield), 1u << 20);
  }
}

TEST(PartialFiles, PersistedBitfieldIsUsedOnceThenRebuilt) {
  TempDir dir;
  const Options o = Options::new_(dir.path());
  const auto f = write_blob_files(o, 100000, 3);
  const auto bpath = o.path.bitfield_path(f.hash);
  {
    auto s = PartialFileStorage::load(f.hash, o);
    ASSERT_TRUE(s);
    // Claim less than the files hold: a used bitfield file is not rechecked.
    s->bitfield = Bitfield{100000, R::range(0, 16)};
    ASSERT_TRUE(s->sync_and_write_bitfield(bpath, true));
  }
  {
    auto s = PartialFileStorage::load(f.hash, o);
    ASSERT_TRUE(s);
    // The files would verify completely, so getting 16 chunks back shows that the stored bitfield
    // was used.
    EXPECT_EQ(s->bitfield, (Bitfield{100000, R::range(0, 16)}));
    EXPECT_EQ(std::filesystem::file_size(bpath), 0u);
  }
  // Dirty now: the next load rebuilds from the files.
  auto s = PartialFileStorage::load(f.hash, o);
  ASSERT_TRUE(s);
  // The narrower claim went with the emptied bitfield file, and the scan finds all chunks again.
  EXPECT_TRUE(is_complete(s->bitfield));
}

TEST(PartialFiles, DamagedFilesAreRebuiltNotTrusted) {
  TempDir dir;
  const Options o = Options::new_(dir.path());
  const auto f = write_blob_files(o, 200000, 11);
  // A bitfield file with a bad checksum claiming everything.
  ASSERT_TRUE(write_checksummed_file(o.path.bitfield_path(f.hash), complete_bitfield(200000)));
  {
    Buf b = file_bytes(o.path.bitfield_path(f.hash));
    // Byte 0 belongs to the checksum, so the payload itself stays intact and still claims a
    // complete blob.
    b[0] ^= 1;
    put_file(o.path.bitfield_path(f.hash), b);
  }
  // An outboard that does not match its data beyond its first pair.
  Buf ob = f.outboard;
  // 200000 bytes are 13 groups and so 12 pairs. With the first pair alone intact, the hashes below
  // it no longer lead down to the data.
  std::fill(ob.begin() + 64, ob.end(), 0);
  put_file(o.path.outboard_path(f.hash), ob);
  auto s = PartialFileStorage::load(f.hash, o);
  ASSERT_TRUE(s);
  EXPECT_FALSE(is_complete(s->bitfield));

  // An outboard cut short and a sizes file shorter than one slot.
  put_file(o.path.outboard_path(f.hash), Buf(f.outboard.begin(), f.outboard.begin() + 100));
  // Under 8 bytes there is no complete slot, so the size reads as 0 whatever the bytes are.
  put_file(o.path.sizes_path(f.hash), Buf(7, 0xff));
  auto t = PartialFileStorage::load(f.hash, o);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->bitfield.size, 0u);
  EXPECT_FALSE(is_complete(t->bitfield));
  EXPECT_EQ(t->current_size().value(), 0u);

  // A size claim far beyond the data: nothing verifies, nothing is sized by it.
  put_file(o.path.outboard_path(f.hash), f.outboard);
  // Little-endian, this is 2 to the power of 62.
  put_file(o.path.sizes_path(f.hash), Buf{0, 0, 0, 0, 0, 0, 0, 0x40});
  auto u = PartialFileStorage::load(f.hash, o);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->bitfield.ranges.is_empty());
}

TEST(PartialFiles, MissingDataFolderFailsTheLoad) {
  TempDir dir;
  const Options o = Options::new_(dir.path());
  // The data folder was not created, and opening with create makes a file but not its parent
  // folder.
  auto s = PartialFileStorage::load(Hash::of(std::string_view("x")), o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), util::IoKind::NotFound);
}

}  // namespace
}  // namespace ruvo_blobs::store::fs
