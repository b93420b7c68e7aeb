// The fetcher against the real provider over two of our QUIC endpoints on
// loopback (ALPN "/ruvo-bytes/4"), file store to file store: a collection
// arrives whole, and a fetch cut halfway by closing the connection resumes
// on a new connection asking only for what is missing.  The 256 MiB resume
// runs only with PONTIVAX_HEAVY_TESTS set (CTest test
// ruvo_blobs_fetch_heavy); a small one always runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "ruvo-blobs/format/hash_seq.hpp"
#include "ruvo-blobs/get/fetch.hpp"
#include "ruvo-blobs/get/local_info.hpp"
#include "ruvo-blobs/get/quic_connection.hpp"
#include "ruvo-blobs/provider/quic_test_support.hpp"
#include "ruvo-blobs/store/fs/actor/test_support.hpp"
#include "vorn-tree/test_util.hpp"

namespace ruvo_blobs::get {
namespace {

namespace rt = util::rt;
namespace q = ruvo::quic;
using provider::testing::QuicPair;
using store::fs::testing::TempDir;
using vorn_tree::testing::test_data;

bool heavy_enabled() { return std::getenv("PONTIVAX_HEAVY_TESTS") != nullptr; }

// What the provider reported of each Get it served: the request and the
// leaf bytes it wrote, once the request ended.
struct Served {
  std::mutex mu;
  std::vector<provider::GetRequest> requests;
  std::vector<std::uint64_t> payload;
  std::size_t ended = 0;

  std::uint64_t total_payload() {
    std::lock_guard lk(mu);
    std::uint64_t n = 0;
    for (auto p : payload) n += p;
    return n;
  }
  std::size_t ended_count() {
    std::lock_guard lk(mu);
    return ended;
  }
};

rt::awaitable<void> drain_updates(provider::mpsc::Receiver<provider::RequestUpdate> rx, std::shared_ptr<Served> served) {
  while (auto u = co_await rx.recv()) {
    const provider::TransferStats* st = nullptr;
    if (auto* c = std::get_if<provider::Completed>(&*u)) st = &c->stats;
    if (auto* a = std::get_if<provider::Aborted>(&*u)) st = &a->stats;
    if (!st) continue;
    std::lock_guard lk(served->mu);
    served->payload.push_back(st->payload_bytes_written);
    ++served->ended;
  }
}

rt::awaitable<void> listen(provider::mpsc::Receiver<provider::ProviderProto> rx, std::shared_ptr<Served> served) {
  auto ex = co_await boost::asio::this_coro::executor;
  while (auto m = co_await rx.recv()) {
    if (auto* g = std::get_if<provider::GetRequestReceivedNotify>(&*m)) {
      {
        std::lock_guard lk(served->mu);
        served->requests.push_back(g->info.request);
      }
      rt::spawn_detached(ex, drain_updates(std::move(g->updates), served));
    }
  }
}

// A provider store holding a collection of `count` blobs of `size` bytes.
struct Collection {
  std::vector<util::Bytes> blobs;
  std::vector<Hash> hashes;
  Hash root;
  std::uint64_t bytes = 0;  // the children's, the root's sequence included
  std::vector<TempTag> tags;
};

rt::awaitable<Collection> add_collection(api::Store store, std::vector<std::uint64_t> sizes) {
  Collection c;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    c.blobs.push_back(test_data(sizes[i], static_cast<std::uint32_t>(i * 31 + 3)));
    auto add = store.blobs().add_bytes(api::ImportBytes{c.blobs.back(), BlobKind::Raw, {}}).temp_tag();
    auto tag = co_await std::move(add);
    EXPECT_TRUE(tag);
    if (!tag) co_return c;
    c.hashes.push_back(tag->hash());
    c.tags.push_back(std::move(*tag));
    c.bytes += sizes[i];
  }
  const auto seq = HashSeq::from_hashes(c.hashes);
  auto add_root = store.blobs().add_bytes(api::ImportBytes{seq.bytes(), BlobKind::HashSeq, {}}).temp_tag();
  auto root_tag = co_await std::move(add_root);
  EXPECT_TRUE(root_tag);
  if (!root_tag) co_return c;
  c.root = root_tag->hash();
  c.tags.push_back(std::move(*root_tag));
  c.bytes += seq.bytes().size();
  co_return c;
}

// Plans from the fetcher's store, then fetches what is missing over `conn`;
// `cut` (if set) is called once the fetch's payload passes `cut_at` bytes.
struct FetchRun {
  std::vector<GetProgressItem> items;
  std::uint64_t planned_local = 0;
  GetRequest request;
};
rt::awaitable<FetchRun> fetch_missing(api::Store store, q::io::Connection conn, Hash root,
                                      std::optional<std::uint64_t> cut_at = {}) {
  FetchRun run;
  auto info_aw = local_info(store, HashAndFormat::hash_seq(root));
  auto info = co_await std::move(info_aw);
  EXPECT_TRUE(info);
  if (!info) co_return run;
  run.planned_local = info->local_bytes();
  run.request = info->missing();
  auto ex = co_await boost::asio::this_coro::executor;
  auto stream = fetch_progress_stream(boxed_fetch_future(store, quic_connection(conn, ex), run.request));
  bool cut = false;
  for (;;) {
    auto aw = stream.next();
    auto item = co_await std::move(aw);
    if (!item) break;
    if (cut_at && !cut && item->kind == GetProgressItem::Kind::Progress && item->progress >= *cut_at) {
      cut = true;
      conn.close(0, "cut");
    }
    run.items.push_back(std::move(*item));
  }
  co_return run;
}

const GetProgressItem& last_of(const FetchRun& run) {
  static const GetProgressItem none;
  EXPECT_FALSE(run.items.empty());
  return run.items.empty() ? none : run.items.back();
}

rt::awaitable<void> expect_holds(api::Store store, const Collection& c) {
  for (std::size_t i = 0; i < c.hashes.size(); ++i) {
    auto aw = store.blobs().get_bytes(c.hashes[i]);
    auto got = co_await std::move(aw);
    EXPECT_TRUE(got) << "child " << i;
    if (got) { EXPECT_TRUE(*got == c.blobs[i]) << "child " << i; }
  }
  auto info_aw = local_info(store, HashAndFormat::hash_seq(c.root));
  auto info = co_await std::move(info_aw);
  EXPECT_TRUE(info && info->is_complete());
}

// Runs `body(pair, provider_store, fetcher_store, served)` with the
// provider serving every connection of the pair's server endpoint.
template <class Body>
void with_provider(Body body) {
  TempDir pdir, fdir;
  QuicPair pair;
  pair.runtime.block_on([&]() -> rt::awaitable<void> {
    auto popened = co_await store::fs::FileStore::load(pdir.path());
    auto fopened = co_await store::fs::FileStore::load(fdir.path());
    EXPECT_TRUE(popened && fopened);
    if (!popened || !fopened) co_return;
    auto pstore = popened->store();
    auto fstore = fopened->store();
    auto served = std::make_shared<Served>();
    provider::EventMask mask;
    mask.get = provider::RequestMode::NotifyLog;
    auto [tx, rx] = provider::mpsc::channel<provider::ProviderProto>(16);
    auto ex = co_await boost::asio::this_coro::executor;
    auto listener = rt::spawn(ex, listen(std::move(rx), served));
    {
      auto server = rt::spawn(ex, provider::testing::serve_all(
                                      *pair.server, provider::BlobsProtocol(pstore, provider::EventSender(mask, tx))));
      tx = provider::mpsc::channel<provider::ProviderProto>(1).first;
      auto run = body(pair, pstore, fstore, served);
      co_await std::move(run);
    }
    for (auto* s : {&pstore, &fstore}) {
      auto down = s->shutdown();
      (void)co_await std::move(down);
    }
  }());
}

TEST(FetchOverQuic, ACollectionArrivesWholeIntoTheFileStore) {
  with_provider([](QuicPair& pair, api::Store pstore, api::Store fstore,
                   std::shared_ptr<Served>) -> rt::awaitable<void> {
    auto add = add_collection(pstore, {0, 1, 1024, 16385, 300000, 7, 2 << 20});
    auto c = co_await std::move(add);
    auto connecting = pair.connect();
    auto conn = co_await std::move(connecting);
    if (!conn) co_return;
    auto fetch = fetch_missing(fstore, *conn, c.root);
    auto run = co_await std::move(fetch);
    EXPECT_EQ(last_of(run).kind, GetProgressItem::Kind::Done) << (last_of(run).error ? last_of(run).error->report() : "");
    auto check = expect_holds(fstore, c);
    co_await std::move(check);
    if (last_of(run).stats) { EXPECT_EQ(last_of(run).stats->counters.payload_bytes_read, c.bytes); }
    conn->close(0, "done");
  });
}

// A collection of `count` blobs of `size` bytes, fetched up to half, cut by
// closing the connection, then fetched again on a new connection.  Half of
// it must exceed the 4 MiB a QUIC stream may have in flight, or the rest is
// already here when the connection closes and the fetch ends well.
void resume_after_cut(std::size_t count, std::uint64_t size) {
  with_provider([&](QuicPair& pair, api::Store pstore, api::Store fstore,
                    std::shared_ptr<Served> served) -> rt::awaitable<void> {
    auto add = add_collection(pstore, std::vector<std::uint64_t>(count, size));
    auto c = co_await std::move(add);

    auto first_conn_aw = pair.connect();
    auto first_conn = co_await std::move(first_conn_aw);
    if (!first_conn) co_return;
    auto first_aw = fetch_missing(fstore, *first_conn, c.root, c.bytes / 2);
    auto first = co_await std::move(first_aw);
    EXPECT_EQ(last_of(first).kind, GetProgressItem::Kind::Error);
    // The provider has seen the first request end (aborted) before we count.
    for (int i = 0; i < 1000 && served->ended_count() < 1; ++i) {
      auto nap = pair.runtime.clock().sleep_for(std::chrono::milliseconds(10));
      co_await std::move(nap);
    }
    EXPECT_EQ(served->ended_count(), 1u);
    const std::uint64_t first_sent = served->total_payload();

    auto second_conn_aw = pair.connect();
    auto second_conn = co_await std::move(second_conn_aw);
    if (!second_conn) co_return;
    auto second_aw = fetch_missing(fstore, *second_conn, c.root);
    auto second = co_await std::move(second_aw);
    EXPECT_EQ(last_of(second).kind, GetProgressItem::Kind::Done)
        << (last_of(second).error ? last_of(second).error->report() : "");
    for (int i = 0; i < 1000 && served->ended_count() < 2; ++i) {
      auto nap = pair.runtime.clock().sleep_for(std::chrono::milliseconds(10));
      co_await std::move(nap);
    }
    EXPECT_EQ(served->ended_count(), 2u);
    const std::uint64_t second_sent = served->total_payload() - first_sent;

    // Half or more was stored before the cut, and the second request asked
    // for no byte of it: the provider sent exactly what was missing.
    EXPECT_GE(second.planned_local, c.bytes / 2);
    EXPECT_LT(second.planned_local, c.bytes);
    EXPECT_EQ(second_sent, c.bytes - second.planned_local);
    EXPECT_GE(first_sent, second.planned_local);
    {
      std::lock_guard lk(served->mu);
      EXPECT_EQ(served->requests.size(), 2u);
      if (served->requests.size() == 2) { EXPECT_TRUE(served->requests[1] == second.request); }
    }
    auto check = expect_holds(fstore, c);
    co_await std::move(check);
    second_conn->close(0, "done");
  });
}

TEST(FetchOverQuic, AFetchCutHalfwayResumesAskingOnlyForTheMissingRanges) { resume_after_cut(8, (2u << 20) + 5); }

TEST(FetchOverQuicHeavy, A256MiBCollectionCutHalfwayResumesAskingOnlyForTheMissingRanges) {
  if (!heavy_enabled()) GTEST_SKIP() << "set PONTIVAX_HEAVY_TESTS to run";
  resume_after_cut(16, 16u << 20);
}

}  // namespace
}  // namespace ruvo_blobs::get
