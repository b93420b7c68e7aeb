// The store end to end with its handlers: an import of a large file by
// copy, verified data received in two halves across a restart, a blob
// served while it is received, and the spans of per-hash commands.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>

#include "ruvo-blobs/store/fs/actor/test_support.hpp"
#include "ruvo-blobs/store/fs/bitfield_file.hpp"
#include "util/codec.hpp"

namespace ruvo_blobs::store::fs {
namespace {

using namespace testing;
namespace fsys = std::filesystem;
using vorn_tree::ChunkRangeSet;

std::vector<std::uint8_t> read_whole(const fsys::path& p) { return meta::testing::file_bytes(p); }

TEST(FileStoreEndToEnd, AddPathOfALargeFileByCopyEndsInDone) {
  TempDir dir;
  const VornFixture blob(100u << 20, 7);
  const fsys::path source = dir / "source.bin";
  meta::testing::put_file(source, std::vector<std::uint8_t>(blob.data.begin(), blob.data.end()));
  with_store(dir / "store", [&](api::Store store) -> rt::awaitable<void> {
    auto progress = store.blobs().add_path(api::ImportPathRequest{source, api::ImportMethod::Copy, BlobKind::Raw, {}});
    auto stream = std::move(progress).stream();
    std::vector<api::ImportProgressItem::Kind> kinds;
    std::optional<TempTag> tag;
    while (auto item = co_await stream.next()) {
      // Collapses runs of the same kind, so items arriving as A, B, B, C are kept as A, B, C. The
      // list stays short however many progress items a large copy reports, and its two ends still
      // show the first and last kind.
      if (kinds.empty() || kinds.back() != item->kind) kinds.push_back(item->kind);
      if (item->kind == api::ImportProgressItem::Kind::Error) ADD_FAILURE() << item->error->display();
      // The tag has to be moved out and kept: the loop destroys the item on its next turn, and the
      // blob's protection ends with the tag, as the reset further down shows.
      if (item->tag) tag = std::move(item->tag);
    }
    using K = api::ImportProgressItem::Kind;
    // The checked stream let every item through: the rules held.
    EXPECT_FALSE(kinds.empty());
    // A plain failure plus co_return, because gtest's ASSERT macros expand to a plain return,
    // which a coroutine can't contain. Going on would dereference an empty tag.
    if (kinds.empty() || !tag) {
      ADD_FAILURE() << "no Done";
      co_return;
    }
    EXPECT_EQ(kinds.front(), K::Size);
    EXPECT_EQ(kinds.back(), K::Done);
    EXPECT_EQ(tag->hash(), blob.hash);
    // Held: listed and protected; the temporary folder is empty again.
    EXPECT_TRUE(contains(co_await temp_tags(store), HashAndFormat::raw(blob.hash)));
    EXPECT_TRUE(fsys::is_empty(dir / "store" / "temp"));
    auto bytes = co_await store.blobs().get_bytes(blob.hash);
    EXPECT_TRUE(bytes && *bytes == blob.data);
    // Ends the protection while the store is still running; the listing requested right after must
    // already lack the hash.
    tag.reset();
    EXPECT_FALSE(contains(co_await temp_tags(store), HashAndFormat::raw(blob.hash)));
  });
}

TEST(FileStoreEndToEnd, HalfThenRestAcrossARestartWithAValidBitfieldFile) {
  TempDir dir;
  const VornFixture blob(4u << 20, 3);
  // Counted in chunks of 1024 bytes: 4 MiB is 4096 chunks, so the first half is chunks 0 to 2047
  // and the rest starts at 2048.
  const std::uint64_t half = blob.chunks() / 2;
  const ChunkRangeSet first = ChunkRangeSet::range(0, half);
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    auto r = co_await import_items(store, blob.hash, blob.data.size(), blob.items(first));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
  });
  // Written back when the store ended: checksum, then size and ranges.
  const auto file = read_whole(Options::new_(dir.path()).path.bitfield_path(blob.hash));
  // Must come before the split: with a file shorter than the checksum the subtraction below would
  // wrap around to a huge length.
  ASSERT_GT(file.size(), BITFIELD_HASH_LEN);
  const util::ByteView payload(file.data() + BITFIELD_HASH_LEN, file.size() - BITFIELD_HASH_LEN);
  Hash::Bytes32 stored{};
  std::memcpy(stored.data(), file.data(), stored.size());
  // The checksum covers only the bytes after it, so it is recomputed over the payload and not over
  // the whole file.
  EXPECT_EQ(Hash::of(payload).as_bytes(), stored);
  auto decoded = decode_bitfield_payload(payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size, blob.data.size());
  EXPECT_EQ(decoded->ranges, first);

  // Opens the same folder again, which works only because the first store has ended and released
  // its folder lock. What it knows of the blob now comes from disk.
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    auto before = co_await bitfield_of(store, blob.hash);
    EXPECT_TRUE(before && before->ranges == first) << (before ? before->ranges.debug() : "none");
    auto r = co_await import_items(store, blob.hash, blob.data.size(), blob.items(ChunkRangeSet::from(half)));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    auto after = co_await bitfield_of(store, blob.hash);
    // A complete blob reports the unbounded set, not 0 to 4096: the stored 0 to 2048 joined with
    // the open-ended range from 2048 leaves no gap and no end.
    EXPECT_TRUE(after && after->ranges.is_all()) << (after ? after->ranges.debug() : "none");
    auto bytes = co_await store.blobs().get_bytes(blob.hash);
    EXPECT_TRUE(bytes && *bytes == blob.data);
  });
}

TEST(FileStoreEndToEnd, VerifiedRangesAreServedWhileTheRestArrives) {
  TempDir dir;
  const VornFixture blob(2u << 20, 5);
  const std::uint64_t half = blob.chunks() / 2;
  const ChunkRangeSet first = ChunkRangeSet::range(0, half);
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    auto r = co_await import_items(store, blob.hash, blob.data.size(), blob.items(first));
    EXPECT_TRUE(r);
    auto open = store.blobs().import_vorn(blob.hash, blob.data.size());
    auto handle = co_await std::move(open);
    EXPECT_TRUE(handle);
    if (!handle) co_return;
    auto rest = blob.items(ChunkRangeSet::from(half));
    // Splits the second half's items in two, so that the reads below happen with some of them sent
    // and others still to come.
    const std::size_t part = rest.size() / 2;
    for (std::size_t i = 0; i < part; ++i) {
      auto aw = handle->items.send(std::move(rest[i]));
      EXPECT_TRUE(co_await std::move(aw));
    }
    // The import is still open: the first half is served meanwhile.
    auto served = co_await store.blobs().export_ranges(api::ExportRangesRequest{blob.hash, ChunkRangeSet::range(0, half * 1024)}).read_all();
    EXPECT_TRUE(served);
    if (served) {
      // Byte ranges were requested above, hence half * 1024: 2 MiB is 2048 chunks, half is 1024,
      // and bytes 0 to 1048576 are the same data as the chunks in `first`.
      EXPECT_TRUE(std::vector<std::uint8_t>(served->begin(), served->end()) == blob.bytes_of(first));
    }
    auto vorn = store.blobs().export_vorn(api::ExportVornRequest{blob.hash, first});
    std::size_t leaves = 0;
    bool failed = false;
    while (auto item = co_await vorn.next()) {
      leaves += std::holds_alternative<vorn_tree::LeafItem>(*item);
      failed = failed || std::holds_alternative<vorn_tree::ErrorItem>(*item);
    }
    // Errors arrive as items within the stream, so they are looked for explicitly; the leaf count
    // then rules out a stream that ended without error but also without data.
    EXPECT_FALSE(failed);
    EXPECT_GT(leaves, 0u);
    for (std::size_t i = part; i < rest.size(); ++i) {
      auto aw = handle->items.send(std::move(rest[i]));
      EXPECT_TRUE(co_await std::move(aw));
    }
    { auto done = std::move(handle->items); }
    // The block above destroys the item sender, which tells the import that nothing more will
    // come. Waiting for the reply with the sender still alive could wait forever.
    auto reply = co_await handle->reply.recv();
    // Two layers: the outer check says a reply arrived at all, the inner one that the import
    // succeeded.
    EXPECT_TRUE(reply && *reply);
    auto bytes = co_await store.blobs().get_bytes(blob.hash);
    EXPECT_TRUE(bytes && *bytes == blob.data);
  });
}

// A blob is served in full the moment its import has answered: nothing of
// the import's own clean-up may race the first reader.
TEST(FileStoreEndToEnd, ARawBlobIsServedInFullRightAfterItsImport) {
  TempDir dir;
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    for (std::uint64_t round = 0; round < 40; ++round) {
      // Even rounds use 1 MiB and odd rounds 16 KiB, twenty of each, and the second argument runs
      // from 100 to 139, so no two rounds build their blob from the same arguments.
      const VornFixture blob(round % 2 ? (16u << 10) : (1u << 20), 100 + round);
      auto add = store.blobs().add_bytes(api::ImportBytes{blob.data, BlobKind::Raw, {}}).temp_tag();
      auto tag = co_await std::move(add);
      EXPECT_TRUE(tag);
      if (!tag) co_return;
      // Must follow the import's answer directly; any wait or other request in between would give
      // clean-up time to finish and hide the race. `tag` lives until the round ends, so the blob
      // stays protected while it is read.
      auto vorn = store.blobs().export_vorn(api::ExportVornRequest{blob.hash, ChunkRangeSet::all()});
      std::size_t leaves = 0;
      while (auto item = co_await vorn.next()) {
        leaves += std::holds_alternative<vorn_tree::LeafItem>(*item);
        if (const auto* e = std::get_if<vorn_tree::ErrorItem>(&*item)) {
          ADD_FAILURE() << "round " << round << ": " << e->error.display();
          co_return;
        }
      }
      EXPECT_GT(leaves, 0u);
    }
  });
}

// Records, for every event, the spans entered with their `hash` field.
class SpanSink final : public util::diag::Sink {
 public:
  // Lets every level through, since a filtered event would leave its spans unrecorded.
  bool enabled(util::diag::Level, std::string_view) const override { return true; }
  void event(const util::diag::Event&) override {
    // Events may come from the store's threads while the test's own thread asks, so both methods
    // take the lock.
    std::lock_guard lk(mu_);
    // Spans are seen only through events logged inside them: one that is entered and left silently
    // never shows up here.
    for (const auto& s : util::diag::current_spans()) {
      std::string hash;
      for (const auto& f : s->fields)
        if (f.name == "hash") hash = f.value;
      // The key is name, space, hash; a span without a `hash` field is stored with the trailing
      // space.
      seen_.insert(s->name + " " + hash);
    }
  }
  bool saw(const std::string& s) {
    std::lock_guard lk(mu_);
    return seen_.count(s) > 0;
  }

 private:
  std::mutex mu_;
  std::set<std::string> seen_;
};

TEST(FileStoreEndToEnd, PerHashWorkRunsInSpansNamedAfterIt) {
  TempDir dir;
  auto sink = std::make_shared<SpanSink>();
  auto previous = util::diag::current_sink();
  util::diag::set_sink(sink);
  const VornFixture blob(1u << 20, 9);
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    // Sends 64 of the blob's 1024 chunks, so it is still partial when the store ends.
    auto r = co_await import_items(store, blob.hash, blob.data.size(), blob.items(ChunkRangeSet::range(0, 64)));
    EXPECT_TRUE(r);
  });
  // Restored only after with_store has returned, because the write-back logs while the store is
  // ending.
  util::diag::set_sink(previous);
  // The partial blob's write-back logs inside `persist`.
  EXPECT_TRUE(sink->saw("persist " + blob.hash.fmt_short()));
  EXPECT_TRUE(sink->saw("import_vorn " + blob.hash.fmt_short()));
}

}  // namespace
}  // namespace ruvo_blobs::store::fs
