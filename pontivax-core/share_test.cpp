/*
 * Runs the sending side against file stores in temporary folders: the import and the collection it
 * records, the preparing and closing of a share, and the turning of connection events into
 * receiver events. The import cases share one helper, which gathers the progress reports and reads
 * the collection back from the store, so they can assert on plain values afterwards. Coroutines
 * are driven by blocking calls, and whatever is checked after such a call is written to locals
 * declared before it.
 */
#include "pontivax-core/share.hpp"

#include <gtest/gtest.h>

#include "pontivax-core/store_test_support.hpp"
#include "pontivax-core/test_dir.hpp"
#include "ruvo-blobs/api/collection.hpp"
#include "ruvo-blobs/store/fs/actor/test_support.hpp"

namespace pontivax_core {
namespace {

namespace api = ruvo_blobs::api;
namespace provider = ruvo_blobs::provider;
namespace rt = util::rt;
namespace fs = std::filesystem;
using ruvo_blobs::store::fs::testing::with_store;
using testing::TestDir;
using testing::write_text;

struct Imported {
  // Starts as an error, so a run that never reaches the assignment cannot pass for a success.
  CoreResult<ImportedShare> result = util::unexpected(CoreError::message("not run"));
  std::vector<SendImportProgress> events;
  // Stays empty when the import fails or the collection cannot be loaded.
  std::optional<ruvo_blobs::Collection> stored;  // the collection as the store gives it back
};

// Imports `files` into a store under `t`, on a clock that stands still.
Imported run_import(TestDir& t, std::vector<SendFile> files, std::size_t concurrency) {
  Imported out;
  with_store(t / "store", [&](api::Store store) -> rt::awaitable<void> {
    rt::ManualClock clock;
    // std::get throws on any other alternative, so an event that is not import progress breaks the
    // run instead of going unnoticed.
    SendCallback cb = [&](SendEvent ev) { out.events.push_back(std::get<SendImportProgress>(ev)); };
    auto importing = import_share(store, files, concurrency, cb, clock.clock());
    out.result = co_await std::move(importing);
    if (!out.result) co_return;
    // Loaded while the result still holds root_tag, which is what keeps the collection in the
    // store.
    auto loading = api::collection_load(store, out.result->root_tag.hash());
    auto loaded = co_await std::move(loading);
    if (loaded) out.stored = std::move(*loaded);
  });
  return out;
}

TEST(ImportShare, ImportsInPlaceAndRecordsTheCollectionInNameOrder) {
  TestDir t;
  const std::string big(300 * 1024 + 5, 'e');
  write_text(t / "pick" / "dossier" / "a b.txt", "alpha");
  write_text(t / "pick" / "dossier" / "sous dossier" / "été.bin", big);
  write_text(t / "pick" / "dossier" / "vide.txt", "");
  write_text(t / "pick" / "Z.txt", "zed");
  auto files = collect_files({t / "pick" / "dossier", t / "pick" / "Z.txt"});
  ASSERT_TRUE(files.has_value());
  // Listed out of order: the collection is in name order whatever order
  // the imports end in.
  std::reverse(files->begin(), files->end());
  auto r = run_import(t, *files, 2);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().display();
  // 5 + 307205 + 0 + 3 = 307213 bytes; the metadata and root blobs of the collection are not part
  // of the total.
  const std::uint64_t total = 5 + big.size() + 0 + 3;
  EXPECT_EQ(r.result->total, total);
  std::vector<std::string> names;
  for (const auto& f : r.result->files) names.push_back(f.name);
  // Byte order, not alphabetical order: 'Z' (0x5A) sorts before 'd' (0x64). Files found in a
  // chosen folder carry that folder's name in front, a file chosen directly has only its own.
  const std::vector<std::string> want = {"Z.txt", "dossier/a b.txt", "dossier/sous dossier/été.bin",
                                         "dossier/vide.txt"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(r.result->files[2].size, big.size());
  EXPECT_EQ(r.result->files[2].hash, ruvo_blobs::Hash::of(big));
  // The empty file keeps its entry, with the hash of zero bytes.
  EXPECT_EQ(r.result->files[3].hash, ruvo_blobs::Hash::of(std::string_view()));
  ASSERT_TRUE(r.stored.has_value());
  EXPECT_EQ(r.stored->names, want);
  // One blob per name: the metadata blob is not among them, so blobs[i] belongs to names[i].
  ASSERT_EQ(r.stored->blobs.size(), 4u);
  EXPECT_EQ(r.stored->blobs[0], ruvo_blobs::Hash::of(std::string_view("zed")));
  // The user's files stay where they are.
  EXPECT_TRUE(fs::exists(t / "pick" / "dossier" / "sous dossier" / "été.bin"));
  // With time standing still only the first and the last report go out.
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].done, 0u);
  EXPECT_EQ(r.events[0].total, total);
  EXPECT_EQ(r.events[1].done, total);
  EXPECT_EQ(r.events[1].total, total);
}

TEST(ImportShare, OneEmptyFile) {
  TestDir t;
  write_text(t / "vide", "");
  auto files = collect_files({t / "vide"});
  ASSERT_TRUE(files.has_value());
  auto r = run_import(t, *files, 0);  // 0 counts as 1
  ASSERT_TRUE(r.result.has_value()) << r.result.error().display();
  ASSERT_EQ(r.result->files.size(), 1u);
  EXPECT_EQ(r.result->files[0].size, 0u);
  // The first and the last report both go out although each says 0 of 0.
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].done, 0u);
  EXPECT_EQ(r.events[1].total, 0u);
}

TEST(ImportShare, AFailedImportEndsTheSendAfterEveryImportRan) {
  TestDir t;
  write_text(t / "pick" / "a.txt", "aaaa");
  write_text(t / "pick" / "b.txt", "bbbb");
  auto files = collect_files({t / "pick"});
  ASSERT_TRUE(files.has_value());
  fs::remove(t / "pick" / "a.txt");  // gone after it was listed
  auto r = run_import(t, *files, 1);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().kind(), CoreErrorKind::BlobStore);
  // rfind with position 0 matches only at the start of the text. What follows the prefix is the
  // detail of the underlying error, which the test leaves open.
  EXPECT_EQ(r.result.error().display().rfind("erreur du magasin de blocs : import de pick/a.txt : ", 0), 0u)
      << r.result.error().display();
  // b.txt was still imported (one at a time, after a.txt failed), and the
  // last report counts it.
  ASSERT_FALSE(r.events.empty());
  // The total was fixed from the listed sizes, so a.txt's 4 bytes stay in the 8 but never count as
  // done.
  EXPECT_EQ(r.events.back().done, 4u);
  EXPECT_EQ(r.events.back().total, 8u);
}

TEST(PrepareShare, StoreFolderListenerAndClosing) {
  TestDir t;
  write_text(t / "pick" / "a.txt", "aaaa");
  const Path config = t / "config";
  provider::EndpointId id{};
  // The other bytes stay zero; the listener shows the first five, hence 0f00000000 below.
  id[0] = 0x0f;
  std::vector<std::string> peers;
  std::optional<Path> store_dir;
  rt::block_on([&]() -> rt::awaitable<void> {
    SendCallback cb = [&](SendEvent ev) {
      if (auto* c = std::get_if<SendReceiverConnected>(&ev)) peers.push_back(c->peer);
    };
    auto preparing = prepare_share({t / "pick"}, config, 1u, cb);
    auto share = co_await std::move(preparing);
    CO_ASSERT(share.has_value());
    // Copied out because the share is moved into close_share_store, while the path is checked
    // after the coroutine has ended.
    store_dir = share->store_dir;
    EXPECT_EQ(store_dir->parent_path(), config / "send");
    EXPECT_TRUE(is_send_store_name(store_dir->filename().string()));
    EXPECT_TRUE(fs::is_directory(*store_dir));
    EXPECT_EQ(share->total, 4u);
    // What the blob handler reports reaches the listener as a receiver.
    auto announcing = share->events.client_connected(7, id);
    CO_ASSERT((co_await std::move(announcing)).has_value());
    // The event is handled by the listener's own task, which needs turns of the loop to run. The
    // limit of 100 turns makes a lost event a failed comparison below instead of a test that
    // hangs.
    for (int i = 0; i < 100 && peers.empty(); ++i) co_await rt::yield_now();
    auto closing = close_share_store(std::move(*share));
    co_await std::move(closing);
  }());
  EXPECT_TRUE(ruvo_blobs::store::fs::testing::wait_stores_ended());
  EXPECT_EQ(peers, std::vector<std::string>{"0f00000000"});
  ASSERT_TRUE(store_dir.has_value());
  EXPECT_FALSE(fs::exists(*store_dir));
}

TEST(PrepareShare, Failures) {
  TestDir t;
  write_text(t / "pick" / "a.txt", "aaaa");
  const Path config = t / "config";
  struct Case {
    const char* what;
    std::vector<Path> chosen;
    CoreErrorKind kind;
    const char* text;  // start of the text
    bool leaves_store;
  };
  // Both cases fail while the chosen files are being listed, before the store folder is made, so
  // config/send must not exist afterwards. The cases share one config folder, so a folder left by
  // the first would also fail the second.
  const std::vector<Case> cases = {
      {"nothing chosen", {}, CoreErrorKind::Message, "aucun fichier à envoyer", false},
      {"missing path", {t / "absent"}, CoreErrorKind::Message, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoreResult<PreparedShare> r = util::unexpected(CoreError::message("not run"));
    rt::block_on([&]() -> rt::awaitable<void> {
      auto preparing = prepare_share(c.chosen, config, 1u, {});
      r = co_await std::move(preparing);
    }());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display().rfind(c.text, 0), 0u) << r.error().display();
    EXPECT_EQ(fs::exists(config / "send"), c.leaves_store);
  }
}

TEST(ImportConcurrency, Table) {
  EXPECT_EQ(import_concurrency(0u), 1u);
  EXPECT_EQ(import_concurrency(3u), 3u);
  // The processor count depends on the machine, so only the lower bound can be checked.
  EXPECT_GE(import_concurrency(std::nullopt), 1u);
}

TEST(WatchProviderEvents, AnnouncedConnectionsComeAndGo) {
  provider::EndpointId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  std::vector<std::string> seen;
  rt::block_on([&]() -> rt::awaitable<void> {
    // The seven events below fit in the capacity of 64, so try_send cannot meet a full channel
    // although nothing receives yet.
    auto [tx, rx] = rt::mpsc::channel<provider::ProviderProto>(kProviderEventCapacity);
    std::vector<provider::ProviderProto> script;
    script.emplace_back(provider::ClientConnectedNotify{{1, id}});
    script.emplace_back(provider::ClientConnectedNotify{{2, std::nullopt}});
    script.emplace_back(provider::ClientConnectedNotify{{3, id}});  // the same receiver again
    script.emplace_back(provider::ConnectionClosed{9});             // never announced
    script.emplace_back(provider::ConnectionClosed{2});
    script.emplace_back(provider::ConnectionClosed{1});
    script.emplace_back(provider::ConnectionClosed{1});  // already gone
    for (auto& ev : script) EXPECT_TRUE(tx.try_send(std::move(ev)).has_value());
    { auto drop = std::move(tx); }  // the listener ends once the channel closes
    // Records connects as "+peer" and disconnects as "-peer" in one list, so that their order is
    // checked too.
    SendCallback cb = [&](SendEvent ev) {
      std::visit(
          [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, SendReceiverConnected>) seen.push_back("+" + e.peer);
            if constexpr (std::is_same_v<E, SendReceiverDisconnected>) seen.push_back("-" + e.peer);
          },
          ev);
    };
    auto watching = watch_provider_events(std::move(rx), cb);
    co_await std::move(watching);
  }());
  // Reports go by connection, not by receiver: 1 and 3 have the same id and each gets its own "+".
  // Closing 9 and closing 1 a second time add nothing, and 3, still open when the channel closes,
  // gets no "-".
  EXPECT_EQ(seen, (std::vector<std::string>{"+a0a1a2a3a4", "+?", "+a0a1a2a3a4", "-?", "-a0a1a2a3a4"}));
}

}  // namespace
}  // namespace pontivax_core
