// Loading a blob's state through a real metadata actor, and write batches
// whose entry change reaches the database.
#include "ruvo-blobs/store/fs/vorn_file_load.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "ruvo-blobs/store/fs/meta/delete_set.hpp"
#include "ruvo-blobs/store/fs/meta/test_support.hpp"
#include "ruvo-blobs/store/fs/sizes.hpp"
#include "vorn-tree/outboard.hpp"

namespace ruvo_blobs::store::fs {
namespace {

namespace rt = util::rt;
using meta::testing::TempDir;
using Buf = std::vector<std::uint8_t>;

// Outcomes copied out of the coroutine. ASSERT macros leave a function with a plain return, which
// a coroutine does not allow, so the checks run in the test body after block_on.
struct Results {
  std::string first, second, reconstructed, written;
  std::optional<EntryState> stored_after_load, stored_after_write;
};

// Runs the actor as a task on the same executor as its callers and takes three entries through a
// load, the last also through a write. The actor has to be spawned first, since each load waits
// for its replies.
rt::awaitable<void> scenario(meta::MetaActor actor, meta::MetaClient client, std::shared_ptr<Options> options,
                             Hash missing, Hash partial, Results* out) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto handle = rt::spawn(ex, meta::meta_actor_task(std::move(actor)));
  StorageContext none{missing, options, {}};
  VornFileEntry e1;
  // Two loaders at once: one asks the actor, the other waits for it.
  auto a = rt::spawn(ex, load_vorn_file_state(none, e1, client));
  auto b = rt::spawn(ex, load_vorn_file_state(none, e1, client));
  (void)co_await a.join();
  (void)co_await b.join();
  out->first = std::string(e1.state_name());

  // A partial entry whose files hold the whole blob loads as complete, and
  // the database learns it.
  (void)co_await client.set(partial, EntryState::partial(std::nullopt));
  StorageContext pctx{partial, options, {}};
  VornFileEntry e2;
  co_await load_vorn_file_state(pctx, e2, client);
  out->reconstructed = std::string(e2.state_name());
  auto got = co_await client.get(partial);
  if (got) out->stored_after_load = *got;

  // A new small blob written in one batch is recorded as complete.
  const util::Bytes bytes = util::Bytes::copy_from(std::string_view("hello, small blob"));
  auto ob = vorn_tree::create_outboard(bytes);
  const Hash small(ob.root());
  StorageContext sctx{small, options, {}};
  VornFileEntry e3;
  co_await load_vorn_file_state(sctx, e3, client);
  out->second = std::string(e3.state_name());
  std::vector<VornContentItem> items{vorn_tree::LeafItem{0, bytes}};
  auto w = co_await write_batch(sctx, e3, items, Bitfield{bytes.size(), ChunkRangeSet::range(0, 1)}, client);
  out->written = w ? std::string(e3.state_name()) : w.error().display();
  // The update was sent without waiting for a reply, so reading the entry back is what shows that
  // the actor received and applied it.
  auto after = co_await client.get(small);
  if (after) out->stored_after_write = *after;

  // The actor is told to stop and then joined, so its task has ended before block_on returns and
  // the temporary directory is removed.
  auto [stx, srx] = rt::oneshot::channel<meta::Ack>();
  meta::MetaCommand sd{meta::ControlCommand{meta::cmd::Shutdown{std::move(stx)}}};
  (void)co_await client.send(std::move(sd));
  (void)co_await srx.recv();
  (void)co_await handle.join();
}

TEST(BlobLoading, ThroughTheMetadataActor) {
  TempDir dir;
  auto options = std::make_shared<Options>(Options::new_(dir.path()));
  // Needed before the files below are written: an ofstream does not create missing directories.
  std::filesystem::create_directories(options->path.data_dir);
  auto paths = std::make_shared<meta::StorePaths>(options->path);
  auto ds = meta::DeleteSet::new_(paths);
  auto state = meta::open_meta_database(dir / "blobs.db", ds.second, paths, options->batch, false, meta::OpenHooks{});
  ASSERT_TRUE(state);
  auto [tx, rx] = rt::mpsc::channel<meta::MetaCommand>(100);
  meta::MetaActor actor{meta::PeekableInbox(std::move(rx)), std::move(*state)};
  // A short limit on a write transaction keeps requests that wait for a commit from holding up the
  // test.
  actor.state.limits.max_write_duration = std::chrono::milliseconds(10);

  // 12000 bytes fit in one 16 KiB chunk group, so no outboard is needed and the test writes none.
  Buf data(12000);
  std::mt19937 rng(3);
  for (auto& x : data) x = static_cast<std::uint8_t>(rng());
  auto ob = vorn_tree::create_outboard(util::Bytes::copy_from(util::ByteView(data)));
  const Hash partial(ob.root());
  {
    std::ofstream f(options->path.data_path(partial), std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  {
    // The data file alone does not prove the blob's size. This record, at chunk offset 0, gives it
    // as 12000, which lets the load find the blob complete.
    auto sizes = open_sizes_file(options->path.sizes_path(partial));
    ASSERT_TRUE(write_u64_at_chunk_offset(SizeInfo{0, data.size()}, *sizes));
  }
  // The coroutine writes through a pointer to this local, which is sound because block_on returns
  // only when the scenario has finished.
  Results r;
  auto body = scenario(std::move(actor), meta::MetaClient(std::move(tx)), options, Hash::of(std::string_view("none")),
                       partial, &r);
  rt::block_on(std::move(body));
  EXPECT_EQ(r.first, "NonExisting");
  EXPECT_EQ(r.reconstructed, "Complete");
  ASSERT_TRUE(r.stored_after_load);
  EXPECT_EQ(*r.stored_after_load, EntryState::complete(meta::DataInline{util::Bytes::copy_from(util::ByteView(data))},
                                                       meta::OutboardNotNeeded{}));
  EXPECT_EQ(r.second, "NonExisting");
  EXPECT_EQ(r.written, "Complete");
  ASSERT_TRUE(r.stored_after_write);
  EXPECT_TRUE(r.stored_after_write->is_complete());
}

}  // namespace
}  // namespace ruvo_blobs::store::fs
