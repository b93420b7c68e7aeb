// The fetcher end to end over in-memory streams: a scripted provider on
// one side, a real file store in a temporary folder on the other.  Whole
// blobs and collections, empty blobs, ranges past the end, a provider that
// tampers with its answer or stalls, resuming a cut fetch, the progress
// stream, and fetch planning over what the store holds.
#include <gtest/gtest.h>

#include <algorithm>

#include "ruvo-blobs/get/fetch.hpp"
#include "ruvo-blobs/get/local_info.hpp"
#include "ruvo-blobs/get/test_provider.hpp"
#include "ruvo-blobs/store/fs/actor/test_support.hpp"
#include "util/diag.hpp"

namespace ruvo_blobs::get {
namespace {

using namespace testing;
using store::fs::testing::TempDir;
using store::fs::testing::with_store;

// Runs one fetch of `req` through the progress stream; every item in order.
rt::awaitable<std::vector<GetProgressItem>> run_fetch(api::Store store, ConnectionRef conn, GetRequest req,
                                                       FetchOptions options = {}) {
  // Starts the fetch with the first next() and drains it to the end. In a fetch that runs its
  // course the vector holds the Progress items in order and then one Done or Error; the loop stops
  // on the empty optional that follows the final item.
  auto stream = fetch_progress_stream(boxed_fetch_future(std::move(store), std::move(conn), std::move(req),
                                                         std::move(options)));
  std::vector<GetProgressItem> items;
  for (;;) {
    auto aw = stream.next();
    auto item = co_await std::move(aw);
    if (!item) break;
    items.push_back(std::move(*item));
  }
  co_return items;
}

// Plans from what the store holds, then fetches what is missing.
rt::awaitable<std::vector<GetProgressItem>> fetch_missing(api::Store store, ConnectionRef conn, HashAndFormat content,
                                                          FetchOptions options = {}) {
  // If planning itself fails, the result is an empty vector, which final_item() then reports as a
  // second failure. The checks here are EXPECT and not ASSERT because ASSERT leaves with a plain
  // return, which a coroutine may not contain; hence the explicit co_return after each one that
  // later code depends on.
  auto info_aw = local_info(store, content);
  auto info = co_await std::move(info_aw);
  EXPECT_TRUE(info);
  if (!info) co_return std::vector<GetProgressItem>{};
  auto aw = run_fetch(std::move(store), std::move(conn), info->missing(), std::move(options));
  co_return co_await std::move(aw);
}

// Takes the first value of the observation, so it is a snapshot and does not follow later changes.
// On failure the test is marked failed and an empty bitfield comes back, which callers read as
// nothing held.
rt::awaitable<api::Bitfield> bitfield_of(api::Store store, Hash hash) {
  auto aw = store.blobs().observe(api::ObserveRequest{hash}).first();
  auto bf = co_await std::move(aw);
  EXPECT_TRUE(bf);
  co_return bf ? *bf : api::Bitfield{};
}

// A failed read is recorded here and returned as empty bytes, so the caller's comparison still
// runs. For an empty blob that comparison would pass, and only the EXPECT here shows the failure.
rt::awaitable<util::Bytes> bytes_of(api::Store store, Hash hash) {
  auto aw = store.blobs().get_bytes(hash);
  auto r = co_await std::move(aw);
  EXPECT_TRUE(r) << (r ? "" : r.error().report());
  co_return r ? *r : util::Bytes();
}

// Every child holds its data.
rt::awaitable<void> expect_stored(api::Store store, const std::vector<Hash>& children,
                                  const std::vector<util::Bytes>& datas) {
  for (std::size_t i = 0; i < children.size(); ++i) {
    auto got_aw = bytes_of(store, children[i]);
    EXPECT_EQ(co_await std::move(got_aw), datas[i]) << "child " << i;
  }
}

// Every chunk range the store holds of `hash` reads back as the original
// bytes, and a store that holds the last chunk knows the true size.
rt::awaitable<void> expect_only_verified(api::Store store, Hash hash, const util::Bytes& truth) {
  // Works on whatever part of the blob the store holds, so it serves after faults and dropped
  // fetches as well as after a full one. It reads each held range back through the store and
  // compares it with the same slice of `truth`.
  auto bf_aw = bitfield_of(store, hash);
  auto bf = co_await std::move(bf_aw);
  if (bf.ranges.is_empty()) co_return;
  // Cutting the set down to the blob's real chunks matters because the store's ranges may be open
  // at the end (a proven size holds everything from the last chunk on). After the cut every range
  // has an end, so `*r.end` below is valid.
  const auto held = bf.ranges & ChunkRangeSet::range(0, vorn_tree::bytes_to_chunks(truth.size()));
  EXPECT_EQ(bf.ranges - held - ChunkRangeSet::from(vorn_tree::bytes_to_chunks(truth.size())), ChunkRangeSet())
      << bf.ranges.debug();
  for (std::size_t i = 0; i < held.range_count(); ++i) {
    const auto r = held.range_at(i);
    const std::uint64_t start = r.start * 1024;
    // The last chunk is usually short, so the byte end is limited to the blob's size. For 40000
    // bytes the held chunks end at 40, which would be byte 40960, and the range read is cut to
    // 40000.
    const std::uint64_t end = std::min<std::uint64_t>(truth.size(), *r.end * 1024);
    auto aw = store.blobs().export_ranges(api::ExportRangesRequest{hash, vorn_tree::ByteRangeSet::range(start, end)}).read_all();
    auto got = co_await std::move(aw);
    EXPECT_TRUE(got);
    if (!got) continue;
    // With both end iterators given, the comparison also fails when the store returns fewer or
    // more bytes than the range covers.
    EXPECT_TRUE(std::equal(got->begin(), got->end(), truth.begin() + static_cast<std::ptrdiff_t>(start),
                           truth.begin() + static_cast<std::ptrdiff_t>(end)))
        << "chunks " << r.start << ".." << *r.end;
  }
  // The size is compared only when the last chunk is held. Without it the store may have nothing
  // better than the size the provider announced, and some cases below announce a wrong one.
  if (bf.ranges.contains(vorn_tree::bytes_to_chunks(truth.size()) - 1)) { EXPECT_EQ(bf.size, truth.size()); }
}

// The reference points into the caller's vector, which must outlive it. For an empty vector it
// gives a static default item whose kind is Progress, so a check for Done or Error fails too
// instead of reading past the end.
const GetProgressItem& final_item(const std::vector<GetProgressItem>& items) {
  static const GetProgressItem none;
  EXPECT_FALSE(items.empty());
  return items.empty() ? none : items.back();
}

// Besides the final Done, this checks that nothing but Progress came before it. The bound is
// written `i + 1 < size` because `size - 1` would wrap around for an empty vector.
void expect_done(const std::vector<GetProgressItem>& items) {
  const auto& last = final_item(items);
  EXPECT_EQ(last.kind, GetProgressItem::Kind::Done) << (last.error ? last.error->report() : "");
  for (std::size_t i = 0; i + 1 < items.size(); ++i) EXPECT_EQ(items[i].kind, GetProgressItem::Kind::Progress);
}

// ---------------------------------------------------------------- whole content

TEST(Fetch, ARawBlobArrivesWholeWithOneProgressItemPerItemInOrder) {
  // 40000 bytes make three chunk groups: 16384, 16384 and 7232 bytes. Three leaves need two parent
  // pairs, so the encoding has five items and the test can predict every progress value.
  TempDir dir;
  auto provider = std::make_shared<ScriptedProvider>();
  const auto data = test_data(40000);
  const Hash h = provider->add(data);
  auto conn = std::make_shared<TestConnection>(provider);
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    auto aw = fetch_missing(store, conn, HashAndFormat::raw(h));
    auto items = co_await std::move(aw);
    expect_done(items);
    // Two parent pairs and three leaves, as they arrive: pairs leave the
    // count unchanged.
    std::vector<std::uint64_t> progress;
    for (const auto& it : items)
      if (it.kind == GetProgressItem::Kind::Progress) progress.push_back(it.progress);
    // The root pair and the pair over the first two leaves both come before any data, which gives
    // the two zeros. Each leaf then adds its length: 16384, 32768 and finally 40000.
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{0, 0, 16384, 32768, 40000}));
    const auto& stats = final_item(items).stats;
    EXPECT_TRUE(stats);
    if (stats) {
      EXPECT_EQ(stats->counters.payload_bytes_read, 40000u);
      // The 8 bytes are the blob's size prefix and each pair is two hashes of 32 bytes, so 136
      // bytes arrive that are not payload.
      EXPECT_EQ(stats->counters.other_bytes_read, 8u + 2 * 64);
      // The middle term is the 32-byte hash and the last one the encoded ranges. Their length
      // depends on what is asked: 6 bytes for this request, 1 byte for the empty one in the last
      // test of this file.
      EXPECT_EQ(stats->counters.other_bytes_written, 1u + 32 + 6);
    }
    auto got_aw = bytes_of(store, h);
    EXPECT_EQ(co_await std::move(got_aw), data);
    auto info_aw = local_info(store, HashAndFormat::raw(h));
    auto info = co_await std::move(info_aw);
    EXPECT_TRUE(info && info->is_complete());
  });
}

TEST(Fetch, CollectionsOfNoneOneAndManyBlobsWithEmptyOnes) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
  };
  // The sizes sit on both sides of the 16384-byte group boundary (16384 and 16385) and of a chunk
  // (999 and 1024). The four zeros are one and the same blob, so this collection also names a hash
  // more than once, at the start and between blobs with data.
  const std::vector<Case> cases = {
      {"none", {}},
      {"one", {70000}},
      {"many", {0, 1, 1024, 16384, 16385, 0, 5000, 100000, 3, 40000, 0, 2048, 65536, 7, 33000, 1, 0, 999, 20000, 4096}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto provider = std::make_shared<ScriptedProvider>();
    std::vector<Hash> children;
    std::vector<util::Bytes> datas;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // The seed depends on the position, so blobs of different content are not mistaken for each
      // other when they are read back.
      datas.push_back(test_data(c.sizes[i], static_cast<std::uint32_t>(i + 7)));
      children.push_back(provider->add(datas.back()));
    }
    const Hash root = provider->add_seq(children);
    auto conn = std::make_shared<TestConnection>(provider);
    with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
      auto aw = fetch_missing(store, conn, HashAndFormat::hash_seq(root));
      auto items = co_await std::move(aw);
      expect_done(items);
      auto stored_aw = expect_stored(store, children, datas);
      co_await std::move(stored_aw);
      auto info_aw = local_info(store, HashAndFormat::hash_seq(root));
      auto info = co_await std::move(info_aw);
      EXPECT_TRUE(info && info->is_complete());
      // (Of an empty collection the plan still names child 0, which the
      // provider answers with nothing.)
      if (info && !children.empty()) {
        // With everything stored the plan has no range entries left, neither for the root nor for
        // a child.
        EXPECT_TRUE(info->missing().ranges.entries().empty()) << info->missing().ranges.debug();
      }
      // A second round finds nothing to ask for.
      const auto sent = provider->bytes_sent;
      // This round still opens a fetch and must end in Done. The unchanged byte count shows that
      // the provider had nothing to send, which holds for the empty collection as well, although
      // its plan is not empty.
      auto again_aw = fetch_missing(store, conn, HashAndFormat::hash_seq(root));
      expect_done(co_await std::move(again_aw));
      EXPECT_EQ(provider->bytes_sent, sent);
    });
  }
}

TEST(Fetch, ARangePastTheEndBringsOnlyTheLastChunkGroup) {
  TempDir dir;
  auto provider = std::make_shared<ScriptedProvider>();
  const auto data = test_data(50000);
  const Hash h = provider->add(data);
  auto conn = std::make_shared<TestConnection>(provider);
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    // Chunk 1000 starts at byte 1024000, far beyond the 50000 bytes of the blob. The provider
    // answers such a range with the last group, which is enough to prove the size. The request is
    // built by hand because a plan for the whole blob would ask for every chunk.
    GetRequest req{h, ChunkRangeSetSeq::from_root(ChunkRangeSet::from(1000))};
    auto aw = run_fetch(store, conn, req);
    auto items = co_await std::move(aw);
    expect_done(items);
    auto bf_aw = bitfield_of(store, h);
    auto bf = co_await std::move(bf_aw);
    // The last group starts at chunk 48, byte 49152, and holds the remaining 848 bytes. Having it
    // verified fixes the size, although the 48 chunks before it are absent.
    EXPECT_EQ(bf.size, 50000u);
    // The last group is chunks 48..49; in normal form a proven size holds
    // everything from the last chunk on.
    EXPECT_EQ(bf.ranges, ChunkRangeSet::from(48));
    auto check_aw = expect_only_verified(store, h, data);
    co_await std::move(check_aw);
  });
}

// ---------------------------------------------------------------- a provider that misbehaves

TEST(Fetch, ATamperingProviderGivesAClearErrorAndLeavesOnlyVerifiedData) {
  // A collection of three blobs; the answer is: root section (8 + 96), then
  // child 0 (8 + 40000 bytes with two pairs in front), then the others.
  const auto d0 = test_data(40000, 1);
  // 20000 bytes span two groups, so this child has one pair and two leaves, while the 3000 bytes
  // of the next one are a single leaf without pairs. The swap and size cases below depend on these
  // shapes.
  const auto d1 = test_data(20000, 2);
  const auto d2 = test_data(3000, 3);
  // The root's section is its 8-byte size and three child hashes of 32 bytes, without pairs.
  // Offsets in the table count from the start of the whole answer, so a change to the number of
  // children moves them all.
  const std::uint64_t child0 = 8 + 96;  // where child 0's section starts
  // One fault and what the fetch must report for it. `set` gets the child hashes because swaps and
  // false sizes are keyed by hash, and those exist only once the blobs were added. `decode` stays
  // empty where the error is no decode error or its exact kind is left open; `kept` of 0 skips the
  // check for stored chunks.
  struct Case {
    const char* name;
    std::function<void(Tamper&, const std::vector<Hash>&)> set;
    GetErrorKind kind;
    std::optional<DecodeErrorKind> decode;
    // Chunks of child 0 that arrived verified before the fault: stored.
    std::uint64_t kept = 0;
  };
  // Child 0 is laid out as size (8), two pairs (128), then leaves. Data offset 20000 lies in the
  // second leaf (16384 to 32767), so the first leaf's 16 chunks are verified and kept. Pair offset
  // 70 is byte 6 of the second pair. A cut exactly before a pair gives ParentNotFound, one 10
  // bytes into it gives Read. The false size 33000 still spans three groups like the true 40000,
  // while 60000 spans four.
  const std::vector<Case> cases = {
      {"flipped byte in a leaf", [&](Tamper& t, auto&) { t.flip_at = child0 + 8 + 128 + 20000; }, GetErrorKind::Decode,
       DecodeErrorKind::LeafHashMismatch, 16},
      {"flipped byte in a pair", [&](Tamper& t, auto&) { t.flip_at = child0 + 8 + 70; }, GetErrorKind::Decode,
       DecodeErrorKind::ParentHashMismatch},
      {"cut inside a leaf", [&](Tamper& t, auto&) { t.cut_at = child0 + 8 + 128 + 20000; }, GetErrorKind::Decode,
       DecodeErrorKind::LeafNotFound, 16},
      {"cut before a pair", [&](Tamper& t, auto&) { t.cut_at = child0 + 8; }, GetErrorKind::Decode,
       DecodeErrorKind::ParentNotFound},
      {"cut inside a pair", [&](Tamper& t, auto&) { t.cut_at = child0 + 8 + 10; }, GetErrorKind::Decode,
       DecodeErrorKind::Read},
      {"cut inside a size", [&](Tamper& t, auto&) { t.cut_at = child0 + 5; }, GetErrorKind::AtBlobHeaderNext,
       std::nullopt},
      {"cut before a size", [&](Tamper& t, auto&) { t.cut_at = child0; }, GetErrorKind::AtBlobHeaderNext, std::nullopt},
      {"another blob", [&](Tamper& t, auto& c) { t.swap = {c[1], c[2]}; }, GetErrorKind::Decode,
       DecodeErrorKind::LeafHashMismatch},
      {"wrong size prefix, smaller", [&](Tamper& t, auto& c) { t.size_of = {c[0], 33000}; }, GetErrorKind::Decode,
       std::nullopt},
      {"wrong size prefix, larger", [&](Tamper& t, auto& c) { t.size_of = {c[0], 60000}; }, GetErrorKind::Decode,
       std::nullopt},
      {"wrong size prefix, one byte", [&](Tamper& t, auto& c) { t.size_of = {c[1], 20001}; }, GetErrorKind::Decode,
       DecodeErrorKind::LeafHashMismatch},
      {"empty blob announced", [&](Tamper& t, auto& c) { t.size_of = {c[2], 0}; }, GetErrorKind::Decode,
       DecodeErrorKind::LeafHashMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto provider = std::make_shared<ScriptedProvider>();
    const std::vector<Hash> children{provider->add(d0), provider->add(d1), provider->add(d2)};
    const std::vector<util::Bytes> datas{d0, d1, d2};
    const Hash root = provider->add_seq(children);
    // The tampering is set after the blobs were added, since it needs their hashes, and before the
    // fetch starts reading.
    c.set(provider->tamper, children);
    auto conn = std::make_shared<TestConnection>(provider);
    with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
      auto aw = fetch_missing(store, conn, HashAndFormat::hash_seq(root));
      auto items = co_await std::move(aw);
      const auto& last = final_item(items);
      EXPECT_EQ(last.kind, GetProgressItem::Kind::Error);
      if (last.error) {
        EXPECT_EQ(last.error->kind(), c.kind) << last.error->report();
        if (c.decode) {
          // Only a Decode error carries a DecodeError as its step, so this lookup is made just for
          // the cases that name a decode kind.
          const auto* d = last.error->step_as<DecodeError>();
          EXPECT_TRUE(d);
          if (d) { EXPECT_EQ(d->kind(), *c.decode) << last.error->report(); }
        }
      }
      // All children are checked, not just the damaged one, because the fault may sit in any of
      // them and whatever the store holds must match the true bytes.
      for (std::size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(i);
        auto check_aw = expect_only_verified(store, children[i], datas[i]);
        co_await std::move(check_aw);
      }
      if (c.kept > 0) {
        auto bf_aw = bitfield_of(store, children[0]);
        auto bf = co_await std::move(bf_aw);
        // The subset test asks for at least the kept chunks. It guards against a fetch that throws
        // away verified data when a later item of the same blob fails.
        EXPECT_TRUE(ChunkRangeSet::range(0, c.kept).is_subset_of(bf.ranges)) << bf.ranges.debug();
      }
      // An honest provider then completes the collection byte for byte.
      provider->tamper = {};
      // The plan is made again from the store, so this also shows that what a failed fetch left
      // behind can be continued from.
      auto again_aw = fetch_missing(store, conn, HashAndFormat::hash_seq(root));
      expect_done(co_await std::move(again_aw));
      auto stored_aw = expect_stored(store, children, datas);
      co_await std::move(stored_aw);
    });
  }
}

TEST(Fetch, AFaultDeepInALongRunOfChunkGroupsKeepsTheGroupsBeforeIt) {
  // 80 whole groups and a tail: runs of 32 groups are read and verified
  // away from the reading thread, the next run read while the last ones
  // are hashed.  The fault is in the first run (the runs read after it must
  // not reach the store) or in the second (the first one must).
  constexpr std::uint64_t GROUPS = 80;
  // With 1311720 bytes there are 81 groups, the last of 1000 bytes. In runs of 32 these are groups
  // 0 to 31, 32 to 63 and 64 to 80, so group 6 is in the first run and group 40 in the second.
  const auto data = test_data(GROUPS * 16384 + 1000, 7);
  struct Case {
    const char* name;
    bool cut;  // else a flipped byte
    std::uint64_t group;
    DecodeErrorKind decode;
  };
  const std::vector<Case> cases = {{"flipped byte in the first run", false, 6, DecodeErrorKind::LeafHashMismatch},
                                   {"cut in the first run", true, 6, DecodeErrorKind::LeafNotFound},
                                   {"flipped byte in the second run", false, 40, DecodeErrorKind::LeafHashMismatch},
                                   {"cut in the second run", true, 40, DecodeErrorKind::LeafNotFound}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first 64 bytes of the damaged group serve as a search key. Its place in the answer
    // cannot be had from `group * 16384` alone, because pairs are mixed in between the leaves.
    const auto group = util::ByteView(data).subspan(c.group * 16384, 64);
    TempDir dir;
    auto provider = std::make_shared<ScriptedProvider>();
    const Hash h = provider->add(data);
    // This answer is made before any tampering is set, so it is the honest encoding in which the
    // key can be found.
    const auto wire = provider->answer(GetRequest{h, ChunkRangeSetSeq::from_root(ChunkRangeSet::all())});
    const auto at = std::search(wire.begin(), wire.end(), group.begin(), group.end());
    // ASSERT is possible here because the test body itself is a plain function; the code inside
    // with_store is a coroutine and is not.
    ASSERT_NE(at, wire.end());
    // Going 100 bytes past the start of the group puts the fault inside its leaf. A cut there
    // leaves a partial leaf and not a clean end between two items, so the error must be
    // LeafNotFound.
    const auto fault = static_cast<std::uint64_t>(at - wire.begin()) + 100;
    (c.cut ? provider->tamper.cut_at : provider->tamper.flip_at) = fault;
    auto conn = std::make_shared<TestConnection>(provider);
    with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
      auto aw = fetch_missing(store, conn, HashAndFormat::raw(h));
      auto items = co_await std::move(aw);
      const auto& last = final_item(items);
      EXPECT_EQ(last.kind, GetProgressItem::Kind::Error);
      const auto* d = last.error ? last.error->step_as<DecodeError>() : nullptr;
      EXPECT_TRUE(d);
      if (d) {
        EXPECT_EQ(d->kind(), c.decode) << last.error->report();
      }
      auto check_aw = expect_only_verified(store, h, data);
      co_await std::move(check_aw);
      auto bf_aw = bitfield_of(store, h);
      auto bf = co_await std::move(bf_aw);
      // The comparison is exact in both directions: groups before the fault must all be stored and
      // none after it. For group 6 that is chunks 0 to 95, for group 40 chunks 0 to 639. Limiting
      // the set to 1280 chunks leaves the short tail group out.
      EXPECT_EQ(bf.ranges & ChunkRangeSet::range(0, GROUPS * 16), ChunkRangeSet::range(0, c.group * 16))
          << bf.ranges.debug();
      provider->tamper = {};
      auto again_aw = fetch_missing(store, conn, HashAndFormat::raw(h));
      expect_done(co_await std::move(again_aw));
      auto got_aw = bytes_of(store, h);
      EXPECT_EQ(co_await std::move(got_aw), data);
    });
  }
}

TEST(Fetch, AStalledProviderEndsTheFetchOnceTheIdleLimitPasses) {
  TempDir dir;
  auto provider = std::make_shared<ScriptedProvider>();
  const auto data = test_data(100000);
  const Hash h = provider->add(data);
  // 100000 bytes are seven groups, and three pairs lead down to the first leaf. The stall thus
  // comes 100 bytes into the second leaf: size, three pairs and one whole leaf have arrived by
  // then.
  provider->tamper.stall_at = 8 + 64 * 3 + 16384 + 100;
  auto conn = std::make_shared<TestConnection>(provider);
  // Time stands still unless the test moves it, so the 30 seconds cost no real waiting and do not
  // depend on the machine's speed.
  rt::ManualClock clock;
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    // The idle limit and the fetch use the same manual clock. With a real clock in either place,
    // advancing this one would not bring the time-out about.
    FetchOptions options{IdleLimit{clock.clock(), std::chrono::seconds(30)}, clock.clock()};
    auto stream = fetch_progress_stream(boxed_fetch_future(store, conn, request_for_content(HashAndFormat::raw(h)),
                                                           options));
    // Time moves 10 s whenever the fetch waits for the provider: reads
    // that get their data in time start the wait afresh, the stall does not.
    bool ended = false;
    int advances = 0;
    // The lambda holds its captures by reference and the coroutine uses them through the lambda
    // object, so `ticker` must outlive the task. It is declared before `ticking` and therefore
    // destroyed after it.
    auto ticker = [&]() -> rt::awaitable<void> {
      while (!ended) {
        // Time moves only while something sleeps on the clock. Advancing without a sleeper would
        // use up time before the fetch had begun to wait.
        auto wait_aw = clock.wait_sleepers(1);
        co_await std::move(wait_aw);
        if (ended) break;
        clock.advance(std::chrono::seconds(10));
        ++advances;
        // Yielding lets the woken fetch run before the next look at the sleepers, so a read whose
        // data came can start its wait afresh.
        auto y = rt::yield_now();
        co_await std::move(y);
      }
    };
    auto ex = co_await boost::asio::this_coro::executor;
    // The handle is kept for the whole loop, since dropping it stops the task. That also ends a
    // ticker still waiting for a sleeper once the fetch is over.
    auto ticking = rt::spawn(ex, ticker());
    std::vector<GetProgressItem> items;
    for (;;) {
      auto next_aw = stream.next();
      auto ready = co_await std::move(next_aw);
      if (!ready) break;
      items.push_back(std::move(*ready));
    }
    ended = true;
    // The stall alone takes three steps of 10 s to reach 30 s. More are possible because earlier
    // reads may have waited on the clock too.
    EXPECT_GE(advances, 3);
    // Three pairs and the first leaf arrived before the stall.
    EXPECT_EQ(items.size(), 5u);
    // The stall ends as a Read error holding a TimedOut I/O error, unlike a stream cut inside a
    // leaf, which gives LeafNotFound. The five items are four Progress values and this error.
    const auto& last = final_item(items);
    EXPECT_EQ(last.kind, GetProgressItem::Kind::Error);
    if (last.error) {
      const auto* d = last.error->step_as<DecodeError>();
      EXPECT_TRUE(d && d->kind() == DecodeErrorKind::Read) << last.error->report();
      if (d && d->io()) { EXPECT_EQ(d->io()->kind(), util::IoKind::TimedOut); }
      EXPECT_NE(last.error->report().find("no data from the provider for 30000 ms"), std::string::npos)
          << last.error->report();
    }
    auto check_aw = expect_only_verified(store, h, data);
    co_await std::move(check_aw);
    auto bf_aw = bitfield_of(store, h);
    // The one whole leaf is 16 chunks. The 100 bytes of the second leaf were never verified, so
    // they must not show up as held.
    EXPECT_EQ((co_await std::move(bf_aw)).ranges, ChunkRangeSet::range(0, 16));
  });
}

// ---------------------------------------------------------------- imports in flight

// A store in front of a real one that holds back its answers to imports
// until `release_at` imports were opened (so several are in flight at
// once), and fails the import of `failing` (after taking all its items).
// It counts the imports opened and the answers given.
struct HoldingStore {
  // Shared between the serving task, the answer tasks and the test. The shared pointer keeps the
  // counters readable after stop().
  struct State {
    // With 0 the store counts as released from the start and answers are passed on at once. Any
    // other value needs a caller that opens that many imports without waiting for an answer;
    // otherwise the fetch would wait for ever.
    std::size_t release_at = 0;
    std::optional<Hash> failing;
    std::size_t opened = 0;
    std::size_t answered = 0;
    std::size_t most_pending = 0;
    // Imports of one hash opened and not answered yet, and the most seen.
    std::map<Hash, std::size_t> pending_of;
    std::size_t most_of_one_hash = 0;
    rt::Notify released;
    // Once true it stays true, because `opened` only grows. Later imports are then answered
    // without delay.
    bool is_released() const { return opened >= release_at; }
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  std::optional<api::Store> front;
  std::optional<rt::JoinHandle<void>> serving;

  // Requests sent to `front` go through a channel to serve(), which passes them to the real store.
  // This must run before `front` is used and before stop(), as both optionals are empty until
  // then.
  rt::awaitable<void> start(api::Store real) {
    auto [tx, rx] = api::mpsc::channel<api::Request>(api::REQUEST_CAPACITY);
    front.emplace(std::move(tx));
    auto ex = co_await boost::asio::this_coro::executor;
    serving.emplace(rt::spawn(ex, serve(std::move(rx), std::move(real), state)));
  }
  // Drops the front handle and waits until every request went through.
  rt::awaitable<void> stop() {
    // Dropping the handle lets serve() see the end of its channel once no other copy of the store
    // sends on it. serve() then joins its answer tasks, so after this call every reply has gone
    // out.
    front.reset();
    auto aw = serving->join();
    (void)co_await std::move(aw);
  }

 private:
  static rt::awaitable<void> answer(Hash hash, api::oneshot::Receiver<api::ApiResult> from,
                                    api::oneshot::Sender<api::ApiResult> to, std::shared_ptr<State> st) {
    // The real store's reply is awaited first and only then held back, so the import itself is
    // finished while the caller still sees it as pending.
    auto r = co_await from.recv();
    while (!st->is_released()) {
      auto aw = st->released.wait();
      co_await std::move(aw);
    }
    // The counters change before the reply is sent. The fetch may continue as soon as it has the
    // reply, and the test compares `answered` with `opened` right after it.
    ++st->answered;
    --st->pending_of[hash];
    (void)to.send(r ? std::move(*r) : api::ApiResult(util::unexpected(api::Error(util::IoError(util::IoKind::Other, "gone")))));
  }
  static rt::awaitable<void> fail(api::ImportVornMsg m, api::oneshot::Sender<api::ApiResult> reply) {
    // Reads the import's items to their end before failing, so the sender is never stuck on a full
    // channel and the failure comes as the answer to a complete import. Nothing is forwarded, so
    // the real store never learns of this blob.
    std::vector<api::VornVerifiedItem> items;
    while (co_await m.updates.recv_many(items, 64) > 0) items.clear();
    (void)reply.send(util::unexpected(api::Error(util::IoError(util::IoKind::Other, "no space left on the disk"))));
  }
  static rt::awaitable<void> serve(api::mpsc::Receiver<api::Request> rx, api::Store real, std::shared_ptr<State> st) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<rt::JoinHandle<void>> answers;
    for (;;) {
      auto req = co_await rx.recv();
      if (!req) break;
      // Only imports are held back and counted. Everything else, such as the reads behind
      // planning, goes straight to the real store.
      if (auto* m = std::get_if<api::ImportVornMsg>(&req->kind)) {
        const Hash hash = m->msg.hash;
        ++st->opened;
        // This import is already counted in `opened`, so the peak includes it. The difference
        // cannot go below zero, as only an opened import is ever answered.
        st->most_pending = std::max(st->most_pending, st->opened - st->answered);
        st->most_of_one_hash = std::max(st->most_of_one_hash, ++st->pending_of[hash]);
        // A second reply channel is put in the middle: the real store or fail() answers into `tx`,
        // and answer() passes the result on to the caller's own sender. That sender has to be
        // taken out of the message before it is replaced or moved away.
        auto [tx, reply_rx] = api::oneshot::channel<api::ApiResult>();
        auto to = std::move(m->tx);
        if (st->failing == m->msg.hash) {
          answers.push_back(rt::spawn(ex, fail(std::move(*m), std::move(tx))));
        } else {
          // `m` points into `req->kind`, so the sender set here travels with the request forwarded
          // below.
          m->tx = std::move(tx);
          auto aw = real.send(std::move(req->kind));
          (void)co_await std::move(aw);
        }
        // The handles are collected because dropping one would stop its task and leave a caller
        // without an answer.
        answers.push_back(rt::spawn(ex, answer(hash, std::move(reply_rx), std::move(to), st)));
        if (st->is_released()) st->released.notify_waiters();
        continue;
      }
      auto aw = real.send(std::move(req->kind));
      (void)co_await std::move(aw);
    }
    for (auto& a : answers) {
      auto aw = a.join();
      (void)co_await std::move(aw);
    }
  }
};

TEST(Fetch, ImportsInFlightAreAllAnsweredBeforeTheFetchEndsAndAFailedOneEndsIt) {
  // Ten children; the store fails the third one's import while the ones
  // after it are on their way.
  TempDir dir;
  auto provider = std::make_shared<ScriptedProvider>();
  std::vector<Hash> children;
  std::vector<util::Bytes> datas;
  for (std::uint32_t i = 0; i < 10; ++i) {
    datas.push_back(test_data(3000 + i * 5000, i + 1));
    children.push_back(provider->add(datas.back()));
  }
  const Hash root = provider->add_seq(children);
  auto conn = std::make_shared<TestConnection>(provider);
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    // The root first, answered at once.
    auto root_aw = run_fetch(store, conn, GetRequest{root, ChunkRangeSetSeq::from_root(ChunkRangeSet::all())});
    // The root goes to the real store directly. Through the holding store its answer would wait
    // for four open imports, but the children's hashes are read from the stored root, so no
    // further import could open.
    expect_done(co_await std::move(root_aw));

    HoldingStore holding;
    // Answers start to flow only when four children are being imported together. A fetch that
    // waited for each answer before the next child would hang here.
    holding.state->release_at = 4;
    holding.state->failing = children[2];
    auto start_aw = holding.start(store);
    co_await std::move(start_aw);
    auto fetch_aw = fetch_missing(*holding.front, conn, HashAndFormat::hash_seq(root));
    auto items = co_await std::move(fetch_aw);
    // Every import opened was answered when the final item came.
    const auto opened = holding.state->opened;
    // Both counts are taken before stop(), which waits for the outstanding answers and would make
    // them equal whatever the fetch did.
    const auto answered = holding.state->answered;
    auto stop_aw = holding.stop();
    co_await std::move(stop_aw);
    EXPECT_EQ(answered, opened);
    EXPECT_GE(opened, 4u);
    EXPECT_GE(holding.state->most_pending, 4u);
    const auto& last = final_item(items);
    EXPECT_EQ(last.kind, GetProgressItem::Kind::Error);
    if (last.error) {
      EXPECT_EQ(last.error->kind(), GetErrorKind::LocalFailure) << last.error->report();
      EXPECT_NE(last.error->report().find("no space left on the disk"), std::string::npos) << last.error->report();
    }
    // What came before and after the failed child, as far as it was
    // imported, is in the store; of the failed one nothing.
    for (std::size_t i : {0u, 1u, 3u}) {
      auto got_aw = bytes_of(store, children[i]);
      EXPECT_EQ(co_await std::move(got_aw), datas[i]) << "child " << i;
    }
    auto bf_aw = bitfield_of(store, children[2]);
    EXPECT_TRUE((co_await std::move(bf_aw)).ranges.is_empty());
    // The next fetch asks for what is missing and completes the collection.
    auto again_aw = fetch_missing(store, conn, HashAndFormat::hash_seq(root));
    expect_done(co_await std::move(again_aw));
    auto stored_aw = expect_stored(store, children, datas);
    co_await std::move(stored_aw);
  });
}

TEST(Fetch, KeptChildrenAreImportedSeveralAtOnceAndTheFirstFailureIsReported) {
  // The sizes query keeps eight children whole; the store fails the third
  // one's import while the others are in flight.
  TempDir dir;
  auto provider = std::make_shared<ScriptedProvider>();
  std::vector<Hash> children;
  std::vector<util::Bytes> datas;
  for (std::uint32_t i = 0; i < 8; ++i) {
    // The children have 1000 to 15000 bytes, so each one fits in a single chunk group of 16384.
    datas.push_back(test_data(1000 + i * 2000, i + 1));
    children.push_back(provider->add(datas.back()));
  }
  const Hash root = provider->add_seq(children);
  auto conn = std::make_shared<TestConnection>(provider);
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    auto sized_aw = request::get_hash_seq_and_sizes(conn, root, 1024, IdleLimit{}, 1 << 20);
    auto sized = co_await std::move(sized_aw);
    EXPECT_TRUE(sized && sized->kept.size() == children.size());
    // Everything below indexes the kept blobs alongside the children, so the test stops if one is
    // missing.
    if (!sized || sized->kept.size() != children.size()) co_return;
    const std::uint64_t sent = provider->bytes_sent;

    HoldingStore holding;
    holding.state->release_at = 4;
    holding.state->failing = children[2];
    auto start_aw = holding.start(store);
    co_await std::move(start_aw);
    // The kept blobs are passed by value from a variable that is still needed, so this call gets a
    // copy and the second import below can use them again.
    auto import_aw = import_verified(*holding.front, sized->kept);
    auto imported = co_await std::move(import_aw);
    const auto opened = holding.state->opened;
    const auto answered = holding.state->answered;
    auto stop_aw = holding.stop();
    co_await std::move(stop_aw);
    EXPECT_EQ(answered, opened);
    EXPECT_GE(holding.state->most_pending, 4u);
    EXPECT_FALSE(imported);
    if (!imported) {
      EXPECT_EQ(imported.error().kind(), GetErrorKind::LocalFailure);
      EXPECT_NE(imported.error().report().find("no space left on the disk"), std::string::npos);
    }
    for (std::size_t i : {0u, 1u, 3u}) {
      auto got_aw = bytes_of(store, children[i]);
      EXPECT_EQ(co_await std::move(got_aw), datas[i]) << "child " << i;
    }
    auto bf_aw = bitfield_of(store, children[2]);
    EXPECT_TRUE((co_await std::move(bf_aw)).ranges.is_empty());

    // Imported again, whole, straight into the store: every child is
    // there, and nothing more came from the provider.
    auto again_aw = import_verified(store, sized->kept);
    // The children imported in the first round are handed over again together with the failed one,
    // so this also covers importing blobs the store already holds.
    auto again = co_await std::move(again_aw);
    EXPECT_TRUE(again) << again.error().report();
    // The count was taken after the sizes query. That it has not moved shows both rounds worked
    // from memory alone.
    EXPECT_EQ(provider->bytes_sent, sent);
    for (std::size_t i = 0; i < children.size(); ++i) {
      auto got_aw = bytes_of(store, children[i]);
      EXPECT_EQ(co_await std::move(got_aw), datas[i]) << "child " << i;
    }
  });
}

TEST(Fetch, ACollectionThatNamesOneBlobManyTimesImportsItOneAtATime) {
  // The store's per-hash inbox holds 32 commands (a full one refuses the
  // next): imports of one hash opened side by side could overflow it.
  TempDir dir;
  auto provider = std::make_shared<ScriptedProvider>();
  const auto data = test_data(20000, 9);
  const Hash h = provider->add(data);
  const auto other = test_data(5000, 10);
  const Hash o = provider->add(other);
  // 99 entries name the same blob and the one at position 50 another, so the fetch must cope both
  // with a long run of one hash and with a different import in between.
  std::vector<Hash> children(100, h);
  children[50] = o;
  const Hash root = provider->add_seq(children);
  auto conn = std::make_shared<TestConnection>(provider);
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    // `release_at` keeps its 0, so the root's import is answered at once and can pass through the
    // holding store here.
    HoldingStore holding;
    auto start_aw = holding.start(store);
    co_await std::move(start_aw);
    // The request asks for the whole content and is not planned from the store, so no child is
    // left out for being present already.
    auto fetch_aw = run_fetch(*holding.front, conn, request_for_content(HashAndFormat::hash_seq(root)));
    auto items = co_await std::move(fetch_aw);
    auto stop_aw = holding.stop();
    co_await std::move(stop_aw);
    expect_done(items);
    // A repeated child is imported each time it arrives, even when the store already has it: one
    // root and 100 children.
    EXPECT_EQ(holding.state->opened, 101u);  // the root and every child
    EXPECT_EQ(holding.state->most_of_one_hash, 1u);
    auto got_aw = bytes_of(store, h);
    EXPECT_EQ(co_await std::move(got_aw), data);
    auto info_aw = local_info(store, HashAndFormat::hash_seq(root));
    auto info = co_await std::move(info_aw);
    EXPECT_TRUE(info && info->is_complete());
  });
}

// ---------------------------------------------------------------- resume

TEST(Fetch, AFetchCutHalfwayResumesWithOnlyTheMissingRanges) {
  TempDir dir;
  auto provider = std::make_shared<ScriptedProvider>();
  std::vector<Hash> children;
  std::vector<util::Bytes> datas;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < 8; ++i) {
    // The lengths differ by 1000 bytes from child to child, so most of them end inside a chunk
    // group and not on its boundary.
    datas.push_back(test_data(256 * 1024 + i * 1000, i + 1));
    total += datas.back().size();
    children.push_back(provider->add(datas.back()));
  }
  const Hash root = provider->add_seq(children);
  // This is the length on the wire, with sizes and pairs, so it is a little more than the
  // children's 2125152 bytes in `total`.
  const auto full = provider->answer(request_for_content(HashAndFormat::hash_seq(root))).size();
  provider->tamper.cut_at = full / 2;
  auto conn = std::make_shared<TestConnection>(provider);
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    auto aw = fetch_missing(store, conn, HashAndFormat::hash_seq(root));
    auto first = co_await std::move(aw);
    EXPECT_EQ(final_item(first).kind, GetProgressItem::Kind::Error);
    const auto first_sent = provider->bytes_sent;
    EXPECT_EQ(first_sent, full / 2);

    auto info_aw = local_info(store, HashAndFormat::hash_seq(root));
    auto info = co_await std::move(info_aw);
    EXPECT_TRUE(info);
    if (!info) co_return;
    EXPECT_FALSE(info->is_complete());
    // All but the group that was cut is held.
    EXPECT_GT(info->local_bytes(), total / 2 - 24000);
    // The margin of 24000 bytes covers the group lost at the cut, up to 16384 bytes, and the
    // pairs, sizes and root that make half the wire differ from half the data.
    EXPECT_LT(info->local_bytes(), total / 2 + 24000);

    provider->tamper = {};
    // The plan already made is used as it stands, so the bytes counted next belong to exactly this
    // list of missing ranges.
    auto again_aw = run_fetch(store, conn, info->missing());
    expect_done(co_await std::move(again_aw));
    const auto second_sent = provider->bytes_sent - first_sent;
    // The second answer is the other half, give or take the cut group and
    // the pairs and sizes in front of what is left.
    EXPECT_LT(second_sent, full - full / 2 + 16384 + 4096) << second_sent << " of " << full;
    // The lower bound shows that the second fetch really had about half left to do, so the upper
    // one is not met merely because little was sent.
    EXPECT_GT(second_sent, full - full / 2 - 16384);
    auto stored_aw = expect_stored(store, children, datas);
    co_await std::move(stored_aw);
  });
}

// ---------------------------------------------------------------- the progress stream

TEST(Fetch, AFetchThatCannotOpenAStreamYieldsOneErrorItem) {
  TempDir dir;
  auto provider = std::make_shared<ScriptedProvider>();
  const Hash h = provider->add(test_data(1000));
  auto conn = std::make_shared<TestConnection>(provider);
  // The failure comes before any byte is read, so there is no Progress item and the error belongs
  // to the first step of the get client.
  conn->fail_open = true;
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    auto aw = run_fetch(store, conn, request_for_content(HashAndFormat::raw(h)));
    auto items = co_await std::move(aw);
    EXPECT_EQ(items.size(), 1u);
    const auto& last = final_item(items);
    EXPECT_EQ(last.kind, GetProgressItem::Kind::Error);
    if (last.error) { EXPECT_EQ(last.error->kind(), GetErrorKind::InitialNext); }
  });
}

TEST(Fetch, NothingHappensBeforeTheStreamIsReadAndDroppingItStopsTheFetch) {
  TempDir dir;
  auto provider = std::make_shared<ScriptedProvider>();
  const auto data = test_data(200000);
  const Hash h = provider->add(data);
  auto conn = std::make_shared<TestConnection>(provider);
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    {
      // The packaged fetch is dropped at the end of the block without being read. The yield gives
      // a task that had been started by mistake the chance to open a stream, which the count of 0
      // would then reveal.
      auto unread = boxed_fetch_future(store, conn, request_for_content(HashAndFormat::raw(h)));
      auto y = rt::yield_now();
      co_await std::move(y);
    }
    EXPECT_EQ(provider->streams, 0u);
    {
      // Reading one item starts the fetch, and the end of the block drops the stream while most of
      // the 200000 bytes are still to come.
      auto stream = fetch_progress_stream(boxed_fetch_future(store, conn, request_for_content(HashAndFormat::raw(h))));
      auto aw = stream.next();
      auto first = co_await std::move(aw);
      EXPECT_TRUE(first && first->kind == GetProgressItem::Kind::Progress);
    }
    EXPECT_EQ(provider->streams, 1u);
    // What the store got is verified, and planning again asks for the rest.
    auto check_aw = expect_only_verified(store, h, data);
    co_await std::move(check_aw);
    // The fetch must complete after the drop, so an import broken off halfway may not block a
    // later one of the same blob.
    auto again_aw = fetch_missing(store, conn, HashAndFormat::raw(h));
    expect_done(co_await std::move(again_aw));
    auto got_aw = bytes_of(store, h);
    EXPECT_EQ(co_await std::move(got_aw), data);
  });
}

TEST(Fetch, ARequestForNothingIsOneDoneItemAndAnExtraByteOnlyADiagnostic) {
  TempDir dir;
  auto provider = std::make_shared<ScriptedProvider>();
  const Hash h = provider->add(test_data(3000));
  provider->tamper.extra_byte = true;
  auto conn = std::make_shared<TestConnection>(provider);
  // The capture is set up before the first fetch and read after the last, so it sees the
  // diagnostics of both.
  util::diag::ScopedCapture capture;
  with_store(dir.path(), [&](api::Store store) -> rt::awaitable<void> {
    auto none_aw = run_fetch(store, conn, GetRequest{h, ChunkRangeSetSeq()});
    auto none = co_await std::move(none_aw);
    EXPECT_EQ(none.size(), 1u);
    expect_done(none);
    if (!none.empty() && none.back().stats) {
      // Only the request was written: 34 bytes, of which the empty ranges take one. Nothing was
      // read as payload, size or pair, and the extra byte is not counted either.
      EXPECT_EQ(none.back().stats->counters, (fsm::RequestCounters{0, 1 + 32 + 1, 0, 0}));
    }
    auto aw = fetch_missing(store, conn, HashAndFormat::raw(h));
    expect_done(co_await std::move(aw));
  });
  // One message per fetch: the empty request and the whole blob each found the extra byte, and
  // both still ended in Done.
  EXPECT_EQ(capture->count(util::diag::Level::Error, fsm::TARGET, "Unexpected extra data at the end of the stream"), 2u);
}

}  // namespace
}  // namespace ruvo_blobs::get
