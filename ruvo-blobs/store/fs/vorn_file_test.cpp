// Blob storage states and partial writes: batches of verified items moving
// a blob from nothing to memory, files and completion.
#include "ruvo-blobs/store/fs/vorn_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>

#include "ruvo-blobs/store/fs/meta/test_support.hpp"
#include "util/diag.hpp"
#include "vorn-tree/encode.hpp"
#include "vorn-tree/outboard.hpp"

namespace ruvo_blobs::store::fs {
namespace {

using Buf = std::vector<std::uint8_t>;
using meta::testing::TempDir;

using meta::testing::file_bytes;
using meta::testing::put_file;

// A blob of random bytes together with what a download of it would deliver: its hash, its outboard
// and the verified items in batches ready for write_batch.
struct Blob {
  Buf data;
  Hash hash;
  Buf outboard;
  // Items in stream order cut after every leaf, each with its bitfield.
  std::vector<std::pair<std::vector<VornContentItem>, Bitfield>> batches;
};

// The same size and seed give the same blob. The items come from encoding the blob to the wire
// format and decoding it against the root, so they have the order and the shape that a receiver
// sees.
Blob make_blob(std::size_t size, unsigned seed) {
  Blob b;
  std::mt19937 rng(seed);
  b.data.resize(size);
  for (auto& x : b.data) x = static_cast<std::uint8_t>(rng());
  const util::Bytes bytes = util::Bytes::copy_from(util::ByteView(b.data));
  auto ob = vorn_tree::create_outboard(bytes);
  b.hash = Hash(ob.root());
  b.outboard = ob.data();
  auto wire = vorn_tree::encode_ranges_to_wire(bytes, ob, ChunkRangeSet::all());
  EXPECT_TRUE(wire);
  auto decoded = vorn_tree::decode_ranges_from_buffer(ob.root(), ChunkRangeSet::all(), util::Bytes(std::move(*wire)));
  EXPECT_TRUE(decoded);
  std::vector<VornContentItem> cur;
  // Parents gather in cur until a leaf closes the batch. With 64 groups the tree is six levels
  // deep, so batch 0 holds six parents and a leaf, while batch 1 is the second leaf alone.
  for (auto& item : decoded->items) {
    cur.push_back(item);
    if (const auto* leaf = std::get_if<vorn_tree::LeafItem>(&item)) {
      // The leaf pointer refers to the decoded item, not to the copy in cur, so it stays valid
      // when cur is moved out. The clear below gives the moved-from vector a known empty state.
      b.batches.emplace_back(std::move(cur), Bitfield{size, chunk_range_for_bytes(leaf->offset, leaf->data.size())});
      cur.clear();
    }
  }
  return b;
}

// A store directory plus recorders for the two callbacks of a write. dir is declared before
// options because options is built from its path. Both callbacks capture this, so the fixture must
// outlive the contexts and senders it hands out.
struct Fixture {
  TempDir dir;
  std::shared_ptr<Options> options = std::make_shared<Options>(Options::new_(dir.path()));
  std::vector<std::pair<Hash, std::vector<FilePart>>> protected_files;
  std::vector<EntryState> updates;
  Fixture() { std::filesystem::create_directories(options->path.data_dir); }
  StorageContext ctx(const Hash& h) {
    return StorageContext{h, options, [this](const Hash& hash, std::initializer_list<FilePart> parts) {
                            protected_files.emplace_back(hash, std::vector<FilePart>(parts));
                          }};
  }
  // Returning true tells the entry that the update was accepted; FailuresPoisonTheEntry passes a
  // sender that returns false for the other case.
  std::function<bool(const Hash&, EntryState)> sender() {
    return [this](const Hash&, EntryState e) {
      updates.push_back(std::move(e));
      return true;
    };
  }
  std::size_t files_in_data() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(options->path.data_dir), {}));
  }
};

// Chunks are 1024 bytes. An end inside a chunk counts that chunk, since a blob's last chunk may be
// short: 1500 bytes give chunks 0 and 1. An empty span gives nothing, nor do 100 bytes that begin
// inside a chunk. For the last case 16384 / 1024 = 16.
TEST(ChunkRangeForBytes, Cases) {
  struct Case {
    std::uint64_t offset, length;
    ChunkRangeSet want;
  } cases[] = {{0, 1024, ChunkRangeSet::range(0, 1)},
               {0, 1500, ChunkRangeSet::range(0, 2)},
               {1024, 0, ChunkRangeSet()},
               {100, 100, ChunkRangeSet()},
               {16384, 16384, ChunkRangeSet::range(16, 32)}};
  for (const auto& c : cases) EXPECT_EQ(chunk_range_for_bytes(c.offset, c.length), c.want) << c.offset;
}

TEST(SparseMemFile, KeepsOnlyWhatWasWrittenAndMergesNeighbours) {
  SparseMemFile f;
  const Buf a(10, 1), b(10, 2), c(4, 3);
  // Ten bytes at 2 GiB must cost ten bytes held, not a buffer that reaches up to them.
  f.write_at(1u << 31, a);
  EXPECT_EQ(f.held_bytes(), 10u);
  f.write_at(0, b);
  f.write_at(10, b);  // touches the first: one segment [0, 20)
  f.write_at(5, c);   // inside it
  // An empty write must not add a segment or split the one around it.
  f.write_at(7, {});
  EXPECT_EQ(f.segments().size(), 2u);
  // Two written ranges have four boundaries: 0 and 20, then 2^31 and 2^31 + 10.
  EXPECT_EQ(f.written().boundaries().size(), 4u);
  // The prefix runs four bytes past the first segment. The four-byte write at 5 replaced bytes 5
  // to 8, so byte 9 is still 2, and the unwritten byte 20 reads as zero.
  const Buf head = f.read_prefix(24);
  EXPECT_EQ(head[4], 2);
  EXPECT_EQ(head[5], 3);
  EXPECT_EQ(head[9], 2);
  EXPECT_EQ(head[19], 2);
  EXPECT_EQ(head[20], 0);
}

TEST(PartialWrites, OneMebibyteBlobBatchByBatchEndsCompleteOnDisk) {
  Fixture fx;
  const Blob blob = make_blob(1 << 20, 5);
  // 2^20 bytes in groups of 16384 make 64 leaves, hence 64 batches.
  ASSERT_EQ(blob.batches.size(), 64u);
  VornFileEntry entry;
  entry.replace(VornFileState{StateNonExisting{}});
  auto ctx = fx.ctx(blob.hash);
  // Every batch but the first, then the first: the size is proven before the
  // blob completes.
  std::vector<std::size_t> order;
  for (std::size_t i = 1; i < blob.batches.size(); ++i) order.push_back(i);
  order.push_back(0);
  for (std::size_t i : order) {
    const auto& [items, bf] = blob.batches[i];
    ASSERT_TRUE(entry.write_batch(ctx, items, bf, fx.sender())) << i;
  }
  EXPECT_EQ(entry.state_name(), "Complete");
  // Of 64 batches, three change the entry. The first creates the files while the size is still
  // unproven, batch 63 carries the last chunk and so proves the size, and batch 0, written last,
  // fills the remaining gap.
  ASSERT_EQ(fx.updates.size(), 3u);
  EXPECT_EQ(fx.updates[0], EntryState::partial(std::nullopt));
  EXPECT_EQ(fx.updates[1], EntryState::partial(1u << 20));
  // The data is too large to inline but the outboard is not: 64 groups have 63 parents of 64 bytes
  // each, which is 4032 bytes.
  EXPECT_EQ(fx.updates[2], EntryState::complete(meta::DataOwned{1u << 20},
                                                meta::OutboardInline{util::Bytes::copy_from(util::ByteView(blob.outboard))}));
  EXPECT_EQ(file_bytes(fx.options->path.data_path(blob.hash)), blob.data);
  EXPECT_EQ(entry.bitfield().value(), complete_bitfield(1 << 20));
  EXPECT_EQ(entry.current_size().value(), 1u << 20);
  // The files were protected once, when the blob first went to disk.
  ASSERT_EQ(fx.protected_files.size(), 1u);
  EXPECT_EQ(fx.protected_files[0].second,
            (std::vector<FilePart>{FilePart::Outboard, FilePart::Data, FilePart::Sizes, FilePart::Bitfield}));
  // The entry's outboard reader verifies the whole blob.
  {
    auto ob = entry.outboard(blob.hash);
    ASSERT_TRUE(ob);
    vorn_tree::MemReader reader(util::Bytes::copy_from(util::ByteView(blob.data)));
    auto scan = vorn_tree::scan_valid_ranges(**ob, reader, ChunkRangeSet::all());
    ChunkRangeSet found;
    while (auto item = scan.next()) {
      ASSERT_TRUE(*item);
      found |= ChunkRangeSet::range((*item)->start.value, (*item)->end.value);
    }
    // 1 MiB is 1024 chunks of 1024 bytes. The scan checks the data against the hashes, so a
    // misplaced pair in the outboard would leave a hole here.
    EXPECT_EQ(found, ChunkRangeSet::range(0, 1024));
  }
  // A batch for a complete blob changes nothing.
  ASSERT_TRUE(entry.write_batch(ctx, blob.batches[3].first, blob.batches[3].second, fx.sender()));
  EXPECT_EQ(fx.updates.size(), 3u);
}

// Blocks reserved ahead of long runs never reach past the claimed size nor
// more than one step past what was written, and never change the length.
TEST(PartialWrites, BlocksReservedAheadStayBounded) {
  constexpr std::uint64_t KIB = 1024, STEP = 8 << 20;
  struct Case {
    const char* what;
    std::uint64_t claimed, run;  // bytes: the blob's claimed size, one run at 0
    std::uint64_t most;          // bytes the data file may take on disk
  };
  // The first case claims 1 TiB but may take no more than 512 KiB + 8 MiB on disk. In the second
  // the claimed 600 KiB is the tighter bound. In the third a run of 64 KiB is too short to reserve
  // anything, although 64 MiB is claimed.
  const Case cases[] = {
      {"size a peer may lie about", std::uint64_t{1} << 40, 512 * KIB, 512 * KIB + STEP},
      {"claimed size just past the run", 600 * KIB, 512 * KIB, 600 * KIB},
      {"short run reserves nothing", 64 << 20, 64 * KIB, 64 * KIB},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto open = [&](const char* name) {
      auto o = util::os::OpenOptions::read_write();
      o.create = true;
      auto f = util::os::open(dir.path() / name, o);
      EXPECT_TRUE(f);
      return std::move(*f);
    };
    // Built by hand with an empty bitfield, so that write_batch_to_files is tested without the
    // entry's state machine around it.
    PartialFileStorage storage{Bitfield{}, open("data"), open("outboard"), open("sizes")};
    std::vector<VornContentItem> items;
    // These bytes belong to no hash tree. write_batch_to_files gets no root to check them against,
    // so verification has to happen before it is called.
    const Buf leaf(16 * KIB, 7);
    for (std::uint64_t at = 0; at < c.run; at += leaf.size())
      items.push_back(vorn_tree::LeafItem{at, util::Bytes::copy_from(util::ByteView(leaf))});
    ASSERT_TRUE(write_batch_to_files(storage, c.claimed, items)) << c.what;
    struct stat st {};
    ASSERT_EQ(::fstat(storage.data.get(), &st), 0);
    // Blocks reserved past the end show up in st_blocks, which counts units of 512 bytes, but not
    // in st_size. The length must match the run exactly, while the blocks need only stay under the
    // bound.
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.run) << c.what;
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, c.most) << c.what;
  }
}

TEST(PartialWrites, FirstGroupGoesThroughMemoryToFiles) {
  Fixture fx;
  const Blob blob = make_blob(1 << 20, 6);
  auto ctx = fx.ctx(blob.hash);
  // Calls the state transition directly, without an entry, so the new state and the change to be
  // recorded can be examined together.
  auto r = write_batch_state(VornFileState{StateNonExisting{}}, blob.batches[0].first, blob.batches[0].second, ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state.name(), "Partial");
  EXPECT_EQ(r->change, EntryState::partial(std::nullopt));
  const auto& p = fx.options->path;
  EXPECT_EQ(file_bytes(p.data_path(blob.hash)), Buf(blob.data.begin(), blob.data.begin() + 16384));
  const Buf sizes = file_bytes(p.sizes_path(blob.hash));
  // The claimed size 2^20 is 0x100000, stored as a little-endian u64, so the third byte is 0x10.
  // Group 0 keeps its record at offset 0.
  EXPECT_EQ(sizes, (Buf{0, 0, 0x10, 0, 0, 0, 0, 0}));
  // The parents on the way to the first group are at their offsets.
  const Buf ob = file_bytes(p.outboard_path(blob.hash));
  ASSERT_GE(ob.size(), 64u);
  // The first 64 bytes are the root's hash pair, which is among the parents that precede the first
  // leaf.
  EXPECT_TRUE(std::equal(ob.begin(), ob.begin() + 64, blob.outboard.begin()));
  // A batch leaves no bitfield file behind, even though FilePart::Bitfield is among the parts
  // protected when a blob goes to disk.
  EXPECT_FALSE(std::filesystem::exists(p.bitfield_path(blob.hash)));

  // A first batch whose leaf starts at 16384 goes to files at once.
  Fixture fy;
  auto ctx2 = fy.ctx(blob.hash);
  auto s = write_batch_state(VornFileState{StateNonExisting{}}, blob.batches[1].first, blob.batches[1].second, ctx2);
  ASSERT_TRUE(s);
  // Each group has an eight-byte slot. Byte 16384 begins group 1, so its record lies at offset 8
  // and the skipped slot of group 0 reads as zeros.
  EXPECT_EQ(file_bytes(fy.options->path.sizes_path(blob.hash)), (Buf{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0}));
}

// 10000 bytes form a single group, so one batch both proves the size and completes the blob. It
// never passes through Partial, hence one update, no files and nothing to protect.
TEST(PartialWrites, SmallBlobEndsInlineWithoutFiles) {
  Fixture fx;
  const Blob blob = make_blob(10000, 7);
  ASSERT_EQ(blob.batches.size(), 1u);
  VornFileEntry entry;
  entry.replace(VornFileState{StateNonExisting{}});
  ASSERT_TRUE(entry.write_batch(fx.ctx(blob.hash), blob.batches[0].first, blob.batches[0].second, fx.sender()));
  EXPECT_EQ(entry.state_name(), "Complete");
  ASSERT_EQ(fx.updates.size(), 1u);
  EXPECT_EQ(fx.updates[0], EntryState::complete(meta::DataInline{util::Bytes::copy_from(util::ByteView(blob.data))},
                                                meta::OutboardNotNeeded{}));
  EXPECT_EQ(fx.files_in_data(), 0u);
  EXPECT_TRUE(fx.protected_files.empty());
}

TEST(PartialWrites, ParentsFarOutTakeNoMemory) {
  // A blob of 1 TiB: the root's right child has its pair near 2^31.
  const std::uint64_t size = std::uint64_t{1} << 40;
  const vorn_tree::VornTree tree(size, vorn_tree::CHUNK_GROUP_LOG);
  const auto node = *tree.root().right_child();
  const auto idx = vorn_tree::outboard_pair_offset(tree, node);
  ASSERT_TRUE(idx);
  // 2^40 bytes make 2^26 groups. The root and the 2^25 - 1 pairs of its left subtree come first,
  // so the right child's pair has index 2^25 and byte offset 2^25 * 64 = 2^31.
  ASSERT_GE(*idx * 64, std::uint64_t{1} << 31);
  vorn_tree::HashPair pair;
  pair.left.fill(1);
  pair.right.fill(2);
  std::vector<VornContentItem> items{vorn_tree::ParentItem{node, pair}};
  PartialMemoryState m;
  ASSERT_TRUE(m.write_batch(size, items));
  // A buffer filled from offset 0 would need more than 2 GiB for this one pair; the sparse file
  // holds just its 64 bytes.
  EXPECT_LT(m.outboard.held_bytes() + m.data.held_bytes(), 1u << 20);
  EXPECT_EQ(m.outboard.held_bytes(), 64u);

  // Through the state machine the blob leaves memory in the same batch.
  Fixture fx;
  const Hash h = Hash::of(std::string_view("far"));
  // The bitfield has no chunks because the batch has no leaf. The hash is not the root of any such
  // tree, which is fine here since the transition does not verify items.
  auto r = write_batch_state(VornFileState{StateNonExisting{}}, items, Bitfield{size, {}}, fx.ctx(h));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state.name(), "Partial");
  Buf back(64);
  auto f = util::os::open(fx.options->path.outboard_path(h), util::os::OpenOptions::read_only());
  ASSERT_TRUE(f);
  // Reads at the pair's real offset in the outboard file. The left hash fills bytes 0 to 31 and
  // the right one bytes 32 to 63, so the first and last bytes tell them apart.
  ASSERT_TRUE(util::os::read_exact_at(*f, back, *idx * 64));
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[63], 2);
}

TEST(PartialWrites, FailuresPoisonTheEntry) {
  Fixture fx;
  const Blob blob = make_blob(100000, 8);
  VornFileEntry entry;
  entry.replace(VornFileState{StateNonExisting{}});
  // Without the directory the blob's files cannot be created. Batch 1 is used because its leaf
  // begins at 16384 and therefore goes to files at once.
  std::filesystem::remove_all(fx.options->path.data_dir);
  util::diag::ScopedCapture cap;
  auto r = entry.write_batch(fx.ctx(blob.hash), blob.batches[1].first, blob.batches[1].second, fx.sender());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), util::IoKind::NotFound);
  EXPECT_EQ(entry.state_name(), "Poisoned");
  EXPECT_TRUE(cap->find("failed to write batch for " + blob.hash.to_hex() + ", poisoning: "));
  EXPECT_FALSE(entry.observe_bitfield());
  // Poisoning is lasting: a later batch gets a fixed error instead of another attempt at the disk,
  // and neither failure may send an update.
  auto again = entry.write_batch(fx.ctx(blob.hash), blob.batches[1].first, blob.batches[1].second, fx.sender());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "poisoned storage");
  EXPECT_TRUE(fx.updates.empty());

  // A closed metadata inbox: the state is kept, the caller hears of it.
  Fixture fy;
  VornFileEntry e2;
  e2.replace(VornFileState{StateNonExisting{}});
  // The sender refuses the change after the batch is already on disk. The entry therefore stays
  // Partial, matching its files, and the failure reaches the caller only as an error.
  auto s = e2.write_batch(fy.ctx(blob.hash), blob.batches[0].first, blob.batches[0].second,
                          [](const Hash&, EntryState) { return false; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "send update");
  EXPECT_EQ(e2.state_name(), "Partial");
}

TEST(BlobStates, ReadsByState) {
  VornFileEntry entry;
  EXPECT_EQ(entry.current_size().error().display(), "initial");
  EXPECT_EQ(entry.outboard(Hash()).error().display(), "initial");
  // The first call moves Initial to Loading and makes its caller the loader; the second finds
  // Loading and is told to wait. This is what keeps a single loader per entry.
  EXPECT_EQ(entry.begin_load(), VornFileEntry::LoadStep::Load);
  EXPECT_EQ(entry.begin_load(), VornFileEntry::LoadStep::Wait);
  EXPECT_EQ(entry.bitfield().error().display(), "loading");
  const auto v = entry.version();
  // Taken before replace, so the ticket must already be notified when it is checked, without any
  // wait.
  auto ticket = entry.changed();
  entry.replace(VornFileState{StateNonExisting{}});
  EXPECT_GT(entry.version(), v);
  EXPECT_TRUE(ticket.is_notified());
  // A blob known not to exist has no size, yet observers get an empty bitfield to start from. A
  // poisoned entry, by contrast, gives them none.
  EXPECT_EQ(entry.current_size().error().kind(), util::IoKind::NotFound);
  EXPECT_EQ(entry.observe_bitfield(), empty_bitfield());
  entry.complete(MemoryOrFile{util::Bytes::copy_from(std::string_view("abc"))}, MemoryOrFile{util::Bytes()});
  EXPECT_EQ(entry.bitfield().value(), complete_bitfield(3));
  // Complete already: a second completion is dropped.
  entry.complete(MemoryOrFile{util::Bytes::copy_from(std::string_view("abcdef"))}, MemoryOrFile{util::Bytes()});
  EXPECT_EQ(entry.current_size().value(), 3u);
}

TEST(BlobStates, AnUnloadedEntryCompletesOnlyFromInitial) {
  auto data = [] { return MemoryOrFile{util::Bytes::copy_from(std::string_view("abc"))}; };
  // Initial: installed, and the waiters hear of it.
  {
    VornFileEntry entry;
    auto ticket = entry.changed();
    auto d = data();
    MemoryOrFile ob{util::Bytes()};
    // Both arguments are named variables because the call takes them over only when it succeeds;
    // after a refusal the caller still owns them.
    EXPECT_TRUE(entry.complete_unloaded(d, ob));
    EXPECT_TRUE(ticket.is_notified());
    EXPECT_EQ(entry.bitfield().value(), complete_bitfield(3));
    // A loader arriving later sees a loaded state, so it does not query the database and overwrite
    // the completed one.
    EXPECT_EQ(entry.begin_load(), VornFileEntry::LoadStep::Loaded);
  }
  // A load under way (its result would overwrite) or any loaded state:
  // refused, the data left with the caller.
  for (int step = 0; step < 2; ++step) {
    VornFileEntry entry;
    ASSERT_EQ(entry.begin_load(), VornFileEntry::LoadStep::Load);
    if (step == 1) entry.replace(VornFileState{StateNonExisting{}});
    auto d = data();
    MemoryOrFile ob{util::Bytes()};
    EXPECT_FALSE(entry.complete_unloaded(d, ob));
    EXPECT_EQ(d.mem().size(), 3u);
    EXPECT_EQ(entry.state_name(), step == 0 ? "Loading" : "NonExisting");
  }
}

TEST(BlobStates, LoadingFromEntries) {
  Fixture fx;
  const Blob blob = make_blob(12000, 9);
  auto ctx = fx.ctx(blob.hash);
  const auto& p = fx.options->path;
  EXPECT_EQ(state_from_entry(std::nullopt, ctx)->state.name(), "NonExisting");
  // A partial entry whose files hold the whole blob loads as complete, inline.
  put_file(p.data_path(blob.hash), blob.data);
  {
    auto sizes = open_sizes_file(p.sizes_path(blob.hash));
    // Records size 12000 at chunk offset 0. Together with the full data file this is enough to
    // recognise the blob as complete; no outboard file is needed for a single group.
    ASSERT_TRUE(write_u64_at_chunk_offset(SizeInfo{0, 12000}, *sizes));
  }
  util::diag::ScopedCapture cap;
  auto l = state_from_entry(EntryState::partial(std::nullopt), ctx);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->state.name(), "Complete");
  // The stored entry still says partial, so the load also returns the entry that should take its
  // place; load_vorn_file_state writes it to the database.
  ASSERT_TRUE(l->replace_entry);
  EXPECT_EQ(*l->replace_entry, EntryState::complete(meta::DataInline{util::Bytes::copy_from(util::ByteView(blob.data))},
                                                    meta::OutboardNotNeeded{}));
  EXPECT_EQ(cap->count(util::diag::Level::Debug, VORN_FILE_TARGET, "File was reconstructed as complete"), 1u);
  // A complete entry whose owned data file is missing fails to load.
  std::filesystem::remove(p.data_path(blob.hash));
  auto m = state_from_entry(EntryState::complete(meta::DataOwned{12000}, meta::OutboardNotNeeded{}), ctx);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), util::IoKind::NotFound);
  // A 20-byte sizes file: the size is the u64 at offset 8.
  Buf sizes(20, 0);
  // Twenty bytes hold two whole eight-byte slots and four spare bytes. The last whole slot counts:
  // 0x34, 0x12 in little-endian order is 0x1234, or 4660. The spare bytes are ignored.
  sizes[8] = 0x34;
  sizes[9] = 0x12;
  put_file(p.sizes_path(blob.hash), sizes);
  auto q = state_from_entry(EntryState::partial(std::nullopt), ctx);
  ASSERT_TRUE(q);
  // std::get throws if the state is not partial file storage, so this line checks the kind of
  // state as well as the size.
  EXPECT_EQ(std::get<PartialFileStorage>(q->state.v).current_size().value(), 0x1234u);
}

TEST(BlobStates, ExternalDataPaths) {
  TempDir dir;
  const auto missing = dir / "missing";
  put_file(dir / "file", Buf{1});
  const auto not_dir = dir / "file" / "below";  // a path through a file: not a directory
  const auto readable = dir / "readable";
  put_file(readable, Buf{1, 2, 3});
  EXPECT_EQ(open_external_data({}).error().display(), "no external data path");
  {
    // The telling error sits between two missing paths, so returning either the first or the last
    // error would fail. NotFound is reported only when no path fails in another way.
    std::vector<std::filesystem::path> paths{missing, not_dir, missing};
    EXPECT_EQ(open_external_data(paths).error().kind(), util::IoKind::NotADirectory);
  }
  {
    std::vector<std::filesystem::path> paths{missing, missing};
    EXPECT_EQ(open_external_data(paths).error().kind(), util::IoKind::NotFound);
  }
  {
    // A missing path does not end the search. The length 3 shows that the handle belongs to the
    // readable file and not to the one-byte file next to it.
    std::vector<std::filesystem::path> paths{missing, readable};
    auto f = open_external_data(paths);
    ASSERT_TRUE(f);
    EXPECT_EQ(util::os::file_info(*f)->size, 3u);
  }
}

}  // namespace
}  // namespace ruvo_blobs::store::fs
