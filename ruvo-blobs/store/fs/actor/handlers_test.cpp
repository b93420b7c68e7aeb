// The per-hash handler bodies driven directly, each with an EntryContext
// over a real metadata actor on a temporary store folder.
#include "ruvo-blobs/store/fs/actor/handlers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "ruvo-blobs/store/fs/meta/delete_set.hpp"
#include "ruvo-blobs/store/fs/meta/test_support.hpp"
#include "ruvo-blobs/store/fs/sizes.hpp"
#include "util/os_file.hpp"
#include "vorn-tree/encode.hpp"
#include "vorn-tree/outboard.hpp"
#include "vorn-tree/test_util.hpp"

namespace ruvo_blobs::store::fs {
namespace {

namespace rt = util::rt;
namespace fsys = std::filesystem;
using meta::testing::file_bytes;
using meta::testing::put_file;
using meta::testing::TempDir;
using vorn_tree::testing::test_data;
using Buf = std::vector<std::uint8_t>;

constexpr std::uint64_t GROUP = vorn_tree::CHUNK_GROUP_BYTES;
constexpr std::uint64_t MIB = 1 << 20;

// ASSERT for coroutine bodies, which cannot `return`.
#define CO_ASSERT(cond)                   \
  if (!(cond)) {                          \
    ADD_FAILURE() << "failed: " #cond;    \
    co_return;                            \
  }

Buf to_vec(const util::Bytes& b) { return Buf(b.data(), b.data() + b.size()); }
Hash hash_of(const util::Bytes& b) { return Hash(vorn_tree::create_outboard(b).root()); }

// ---------------------------------------------------------------- fixture

// A store folder, its metadata actor and the store context the handlers
// share.  Tests run their body inside `run`, where the actor is up.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() { use_folder(dir.path()); }

  // The store's root from now on (a fresh one gives an empty store).
  void use_folder(const fsys::path& root) {
    options = std::make_shared<Options>(Options::new_(root));
    fsys::create_directories(options->path.data_dir);
    fsys::create_directories(options->path.temp_dir);
  }

  template <class Body>
  void run(Body body) {
    auto paths = std::make_shared<meta::StorePaths>(options->path);
    auto ds = meta::DeleteSet::new_(paths);
    auto state = meta::open_meta_database(options->path.data_dir.parent_path() / "blobs.db", ds.second, paths, options->batch, false, {});
    ASSERT_TRUE(state);
    auto [tx, rx] = rt::mpsc::channel<meta::MetaCommand>(100);
    meta::MetaActor actor{meta::PeekableInbox(std::move(rx)), std::move(*state)};
    actor.state.limits.max_write_duration = std::chrono::milliseconds(5);
    auto [itx, irx] = rt::mpsc::channel<InternalCommand>(100);
    internal = std::move(irx);
    store = std::make_shared<StoreContext>(StoreContext{options, meta::MetaClient(tx), std::move(itx), ds.first});
    rt::block_on([&]() -> rt::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto task = rt::spawn(ex, meta::meta_actor_task(std::move(actor)));
      co_await body();
      auto [stx, srx] = rt::oneshot::channel<meta::Ack>();
      meta::MetaCommand shutdown{meta::ControlCommand{meta::cmd::Shutdown{std::move(stx)}}};
      auto send = store->meta.send(std::move(shutdown));
      (void)co_await std::move(send);
      (void)co_await srx.recv();
      (void)co_await task.join();
    }());
    entries.clear();
    store.reset();
  }

  // The context of `hash`: every command of one hash shares its entry.
  EntryContext ctx(const Hash& hash) { return EntryContext{hash, store, entries[hash]}; }

  rt::awaitable<std::optional<EntryState>> stored(const Hash& hash) {
    auto got = co_await store->meta.get(hash);
    EXPECT_TRUE(got);
    co_return got ? *got : std::nullopt;
  }
  // Whether the entry of `hash` is complete with `paths` as its external
  // data and an owned outboard.
  rt::awaitable<bool> is_external(const Hash& hash, const std::vector<fsys::path>& paths, std::uint64_t size) {
    meta::DataExternal ext;
    ext.paths = paths;
    ext.size = size;
    auto want = meta::testing::complete_state(std::move(ext), meta::OutboardOwned{});
    auto got = co_await stored(hash);
    EXPECT_EQ(got, want);
    co_return got == want;
  }
  rt::awaitable<bool> has_entry(const Hash& hash) {
    auto got = co_await stored(hash);
    co_return got.has_value();
  }

  template <class T>
  static rt::awaitable<std::vector<T>> collect(rt::mpsc::Receiver<T>& rx) {
    std::vector<T> out;
    while (auto item = co_await rx.recv()) out.push_back(std::move(*item));
    co_return out;
  }

  // finish_import of `data` as the import would hand it over: in memory up
  // to the inline limit, else in a temporary file with a file outboard.
  rt::awaitable<api::ImportProgressItem> finish(const util::Bytes& data) {
    const Hash hash = hash_of(data);
    auto ob = vorn_tree::create_outboard(data);
    if (data.size() <= 16384) {
      import::ImportEntry entry{hash, BlobKind::Raw, {}, import::ImportInput{import::MemoryInput{data}},
                                import::MemoryOrFile{util::Bytes(Buf(ob.data()))}};
      co_return co_await finish_entry(entry);
    }
    const auto temp = import::default_temp_file_name(options->path.temp_dir);
    put_file(temp, to_vec(data));
    auto fd = util::os::open(temp, util::os::OpenOptions::read_only());
    const auto temp_ob = import::default_temp_file_name(options->path.temp_dir);
    put_file(temp_ob, ob.data());
    import::ImportEntry entry{
        hash, BlobKind::Raw, {},
        import::ImportInput{import::TempFileInput{import::TempPath(temp), std::move(*fd), data.size()}},
        import::MemoryOrFile{import::TempPath(temp_ob)}};
    co_return co_await finish_entry(entry);
  }
  // The hand-over of an import whose temporary file has disappeared.
  import::ImportEntry vanished_import(const util::Bytes& data) {
    return import::ImportEntry{
        hash_of(data), BlobKind::Raw, {},
        import::ImportInput{
            import::TempFileInput{import::TempPath(options->path.temp_dir / "vanished.temp"), {}, data.size()}},
        import::MemoryOrFile{util::Bytes(Buf(vorn_tree::create_outboard(data).data()))}};
  }

  // finish() ended in Done.
  rt::awaitable<bool> finish_ok(const util::Bytes& data) {
    auto last = co_await finish(data);
    co_return last.kind == api::ImportProgressItem::Kind::Done;
  }

  rt::awaitable<api::ImportProgressItem> finish_entry(import::ImportEntry& entry) {
    const Hash hash = entry.hash;
    auto [tx, rx] = rt::mpsc::channel<api::ImportProgressItem>(4);
    auto body = finish_import(ctx(hash), FinishImport{std::move(entry), std::move(tx), {}},
                              TempTag::create(scope, HashAndFormat::raw(hash)));
    co_await std::move(body);
    auto items = co_await collect(rx);
    EXPECT_EQ(items.size(), 1u);
    co_return items.empty() ? api::ImportProgressItem{} : std::move(items.back());
  }

  // Runs import_vorn with the given items fed in order, then the channel
  // closed; the handler's reply.
  rt::awaitable<api::ApiResult> import_items(const Hash& hash, std::uint64_t size,
                                            std::vector<api::VornVerifiedItem>& items) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [utx, urx] = rt::mpsc::channel<api::VornVerifiedItem>(api::ITEM_CAPACITY);
    auto [rtx, rrx] = rt::oneshot::channel<api::ApiResult>();
    auto task = rt::spawn(ex, import_vorn(ctx(hash), api::ImportVornMsg{{hash, size}, std::move(rtx), std::move(urx)}));
    for (auto& item : items) {
      auto send = utx.send(std::move(item));
      EXPECT_TRUE(co_await std::move(send));
    }
    { auto closing = std::move(utx); }
    auto reply = co_await rrx.recv();
    (void)co_await task.join();
    EXPECT_TRUE(reply);
    co_return reply ? std::move(*reply) : api::ApiResult();
  }

  rt::awaitable<std::vector<api::VornItem>> export_items(const Hash& hash, ChunkRangeSet& ranges) {
    auto [tx, rx] = rt::mpsc::channel<api::VornItem>(api::ITEM_CAPACITY);
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = rt::spawn(ex, export_vorn(ctx(hash), api::ExportVornMsg{{hash, ranges}, std::move(tx), {}}));
    auto items = co_await collect(rx);
    (void)co_await task.join();
    co_return items;
  }

  rt::awaitable<std::vector<api::ByteRangesItem>> export_bytes(const Hash& hash, vorn_tree::ByteRangeSet& ranges) {
    auto [tx, rx] = rt::mpsc::channel<api::ByteRangesItem>(api::ITEM_CAPACITY);
    auto ex = co_await boost::asio::this_coro::executor;
    auto task =
        rt::spawn(ex, export_ranges(ctx(hash), api::ExportRangesMsg{{hash, ranges}, std::move(tx), {}}));
    auto items = co_await collect(rx);
    (void)co_await task.join();
    co_return items;
  }

  rt::awaitable<std::vector<api::ExportPathItem>> export_to(const Hash& hash, api::ExportMethod mode,
                                                           fsys::path& target) {
    auto [tx, rx] = rt::mpsc::channel<api::ExportPathItem>(api::ITEM_CAPACITY);
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = rt::spawn(ex, export_path(ctx(hash), api::ExportPathMsg{{hash, mode, target}, std::move(tx), {}}));
    auto items = co_await collect(rx);
    (void)co_await task.join();
    co_return items;
  }

  TempDir dir;
  std::shared_ptr<Options> options;
  std::shared_ptr<StoreContext> store;
  std::map<Hash, VornFileEntry> entries;
  std::optional<rt::mpsc::Receiver<InternalCommand>> internal;
  std::shared_ptr<TempTagScopeState> scope = std::make_shared<TempTagScopeState>();
};

// The verified items of the encoding of `ranges` (what a client that
// decoded them would feed).
std::vector<api::VornVerifiedItem> verified_items(const util::Bytes& data, const ChunkRangeSet& ranges) {
  auto ob = vorn_tree::create_outboard(data);
  vorn_tree::MemReader reader(data);
  vorn_tree::VecSink sink;
  EXPECT_TRUE(vorn_tree::encode_ranges_validated(reader, ob, ranges, sink));
  std::vector<api::VornVerifiedItem> out;
  for (auto& item : sink.items) {
    if (auto* p = std::get_if<vorn_tree::ParentItem>(&item)) out.emplace_back(*p);
    if (auto* l = std::get_if<vorn_tree::LeafItem>(&item)) out.emplace_back(*l);
  }
  return out;
}

// What a client decoding `wire` (the encoding of every chunk) against the
// blob's hash passes on before the decoder stops: the items that verified.
std::vector<api::VornVerifiedItem> decode_prefix(const Hash& hash, std::uint64_t size, const Buf& wire) {
  vorn_tree::VornDecoder dec(hash.as_bytes(), ChunkRangeSet::all(), vorn_tree::VornTree(size, vorn_tree::CHUNK_GROUP_LOG));
  std::vector<api::VornVerifiedItem> out;
  std::size_t pos = 8;
  while (auto p = dec.pending()) {
    if (wire.size() - pos < p->bytes) break;  // the stream was cut
    auto item = dec.feed_item(util::Bytes(Buf(wire.begin() + static_cast<std::ptrdiff_t>(pos),
                                              wire.begin() + static_cast<std::ptrdiff_t>(pos + p->bytes))));
    pos += p->bytes;
    if (!item) break;
    out.push_back(std::move(*item));
  }
  return out;
}

Buf wire_of(const util::Bytes& data) {
  auto r = vorn_tree::encode_ranges_to_wire(data, vorn_tree::create_outboard(data), ChunkRangeSet::all());
  EXPECT_TRUE(r);
  return r ? *r : Buf();
}

std::string error_text(const api::ApiResult& r) { return r ? std::string("ok") : r.error().io().display(); }

ChunkRangeSet groups(std::uint64_t from, std::uint64_t to) { return ChunkRangeSet::range(from * 16, to * 16); }

// ---------------------------------------------------------------- finish_import

TEST_F(HandlerTest, FinishImportPlacesEachKindOfSource) {
  const auto small = test_data(5000, 1);
  const auto large = test_data(200000, 2);
  const auto user = test_data(40000, 3);
  const auto user_path = dir / "user.bin";
  put_file(user_path, to_vec(user));
  run([&]() -> rt::awaitable<void> {
    // In memory: inline data, and an empty outboard is "not needed".
    auto done = co_await finish(small);
    EXPECT_EQ(done.kind, api::ImportProgressItem::Kind::Done);
    CO_ASSERT(done.tag);
    EXPECT_EQ(done.tag->hash(), hash_of(small));
    EXPECT_TRUE(done.tag->has_link());
    EXPECT_EQ(scope->count(HashAndFormat::raw(hash_of(small))), 1u);
    {
      auto stored_now = co_await stored(hash_of(small));
      EXPECT_EQ(stored_now, meta::testing::complete_state(meta::DataInline{small}, meta::OutboardNotNeeded{}));
    }
    EXPECT_FALSE(fsys::exists(options->path.data_path(hash_of(small))));
    EXPECT_EQ(ctx(hash_of(small)).entry.state_name(), std::string("Complete"));

    // A temporary file: moved to the data file, the outboard beside it,
    // no temporary file left.
    done = co_await finish(large);
    EXPECT_EQ(done.kind, api::ImportProgressItem::Kind::Done);
    {
      auto stored_now = co_await stored(hash_of(large));
      EXPECT_EQ(stored_now, meta::testing::complete_state(meta::DataOwned{large.size()}, meta::OutboardOwned{}));
    }
    EXPECT_EQ(file_bytes(options->path.data_path(hash_of(large))), to_vec(large));
    EXPECT_EQ(file_bytes(options->path.outboard_path(hash_of(large))), vorn_tree::create_outboard(large).data());
    EXPECT_TRUE(fsys::is_empty(options->path.temp_dir));

    // The user's own file: recorded by path, left where it is.
    auto ob = vorn_tree::create_outboard(user);
    auto fd = util::os::open(user_path, util::os::OpenOptions::read_only());
    import::ImportEntry ext{hash_of(user), BlobKind::Raw, {},
                            import::ImportInput{import::ExternalInput{user_path, std::move(*fd), user.size()}},
                            import::MemoryOrFile{util::Bytes(Buf(ob.data()))}};
    done = co_await finish_entry(ext);
    EXPECT_EQ(done.kind, api::ImportProgressItem::Kind::Done);
    meta::DataExternal where;
    where.paths = {user_path};
    where.size = user.size();
    {
      auto stored_now = co_await stored(hash_of(user));
      EXPECT_EQ(stored_now, meta::testing::complete_state(where, meta::OutboardInline{util::Bytes(Buf(ob.data()))}));
    }
    EXPECT_EQ(file_bytes(user_path), to_vec(user));
    EXPECT_FALSE(fsys::exists(options->path.data_path(hash_of(user))));
    // What the state serves is the blob.
    auto everything = ChunkRangeSet::all();
    auto bytes = co_await export_bytes(hash_of(user), everything);
    Buf got;
    for (const auto& i : bytes) {
      if (i.kind == api::ByteRangesItem::Kind::Data) got.insert(got.end(), i.data.data(), i.data.data() + i.data.size());
    }
    EXPECT_EQ(got, to_vec(user));

    // A path that is a link to the user's file, as the import followed it:
    // recorded as given, and read (and exported) through the link.
    const auto linked = test_data(30000, 33);
    put_file(dir / "linked.bin", to_vec(linked));
    fsys::create_symlink(dir / "linked.bin", dir / "link.bin");
    auto lfd = util::os::open(dir / "link.bin", util::os::OpenOptions{.read = true, .follow_symlinks = true});
    auto lob = vorn_tree::create_outboard(linked);
    import::ImportEntry via_link{hash_of(linked), BlobKind::Raw, {},
                                 import::ImportInput{import::ExternalInput{dir / "link.bin", std::move(*lfd), linked.size()}},
                                 import::MemoryOrFile{util::Bytes(Buf(lob.data()))}};
    done = co_await finish_entry(via_link);
    EXPECT_EQ(done.kind, api::ImportProgressItem::Kind::Done);
    auto copy_target = dir / "copies" / "linked";
    auto copied = co_await export_to(hash_of(linked), api::ExportMethod::Copy, copy_target);
    EXPECT_TRUE(!copied.empty() && copied.back().kind == api::ExportPathItem::Kind::Done);
    EXPECT_EQ(file_bytes(copy_target), to_vec(linked));
  });
}

TEST_F(HandlerTest, FinishImportReplacesAnOldDataFileAndFailsWithoutOne) {
  const auto blob = test_data(100000, 4);
  const Hash hash = hash_of(blob);
  put_file(options->path.data_path(hash), Buf(blob.size(), 0xee));
  const auto other = test_data(60000, 5);
  run([&]() -> rt::awaitable<void> {
    auto done = co_await finish(blob);
    EXPECT_EQ(done.kind, api::ImportProgressItem::Kind::Done);
    EXPECT_EQ(file_bytes(options->path.data_path(hash)), to_vec(blob));

    // A temporary file that cannot be moved, and no data file to fall back
    // on: the open's not-found error, nothing recorded.
    auto gone = vanished_import(other);
    util::diag::ScopedCapture capture;
    auto failed = co_await finish_entry(gone);
    EXPECT_TRUE(capture->find("failed to move temp file to owned data location " +
                              options->path.data_path(hash_of(other)).string()));
    EXPECT_EQ(failed.kind, api::ImportProgressItem::Kind::Error);
    CO_ASSERT(failed.error);
    EXPECT_EQ(failed.error->kind(), util::IoKind::NotFound);
    EXPECT_FALSE(failed.tag);
    EXPECT_EQ(scope->count(HashAndFormat::raw(hash_of(other))), 0u);
    EXPECT_FALSE(co_await has_entry(hash_of(other)));
  });
}

TEST_F(HandlerTest, FinishImportWithSyncFilesFlushesAndPlaces) {
  options->sync_files = true;
  const auto blob = test_data(300000, 34);
  run([&]() -> rt::awaitable<void> {
    EXPECT_TRUE(co_await finish_ok(blob));
    EXPECT_EQ(file_bytes(options->path.data_path(hash_of(blob))), to_vec(blob));
    EXPECT_TRUE(fsys::is_empty(options->path.temp_dir));
    // A temporary file that is gone fails its flush: nothing recorded.
    const auto other = test_data(70000, 35);
    auto gone = vanished_import(other);
    auto failed = co_await finish_entry(gone);
    EXPECT_EQ(failed.kind, api::ImportProgressItem::Kind::Error);
    EXPECT_FALSE(co_await has_entry(hash_of(other)));
  });
}

// ---------------------------------------------------------------- import_vorn

TEST_F(HandlerTest, ImportVornOfAWholeBlobCompletesIt) {
  const auto blob = test_data(MIB + 5000, 6);
  const Hash hash = hash_of(blob);
  run([&]() -> rt::awaitable<void> {
    auto whole = verified_items(blob, ChunkRangeSet::all());
    EXPECT_TRUE(co_await import_items(hash, blob.size(), whole));
    EXPECT_EQ(ctx(hash).entry.state_name(), std::string("Complete"));
    auto st = co_await stored(hash);
    EXPECT_TRUE(st && st->is_complete());
    EXPECT_EQ(file_bytes(options->path.data_path(hash)), to_vec(blob));
  });
}

// Each case feeds items and checks the reply and what the blob then holds.
TEST_F(HandlerTest, ImportVornKeepsExactlyWhatVerifiedAndChecksTheSize) {
  const auto blob = test_data(100 * GROUP + 300, 7);  // 101 groups; the last is short
  const Hash hash = hash_of(blob);
  const auto wire = wire_of(blob);
  const auto all = verified_items(blob, ChunkRangeSet::all());
  auto first = verified_items(blob, groups(0, 40));
  // The byte offset in the wire form of the leaf of group `g`.
  auto leaf_pos = [&](std::uint64_t g) {
    std::size_t pos = 8;
    for (const auto& item : all) {
      if (const auto* l = std::get_if<vorn_tree::LeafItem>(&item); l && l->offset == g * GROUP) return pos;
      pos += std::holds_alternative<vorn_tree::ParentItem>(item) ? 64 : std::get<vorn_tree::LeafItem>(item).data.size();
    }
    return pos;
  };
  auto corrupt = [&](std::size_t at) {
    Buf w = wire;
    w[at] ^= 0x40;
    return w;
  };
  const std::size_t leaf40 = leaf_pos(40);
  // The parent pair right before group 40's leaf.
  const std::size_t parent_before_40 = leaf40 - 64;
  const auto upto40 = groups(0, 40);

  struct Case {
    std::string name;
    std::uint64_t size;
    std::vector<api::VornVerifiedItem> items;
    std::string reply;
    ChunkRangeSet kept;
  };
  std::vector<Case> cases{
      {"corrupted leaf", blob.size(), decode_prefix(hash, blob.size(), corrupt(leaf40 + 100)), "ok", upto40},
      {"corrupted parent", blob.size(), decode_prefix(hash, blob.size(), corrupt(parent_before_40 + 3)), "ok",
       upto40},
      {"cut stream", blob.size(), decode_prefix(hash, blob.size(), Buf(wire.begin(), wire.begin() + leaf40 + 9000)),
       "ok", upto40},
      // The last leaf ends at the real size, not at the declared one: the
      // batches before it stay, not its own (groups 98 to 100: the last
      // group hangs right below the parent above 96 to 99).
      {"declared size too large", blob.size() + 700, all, "invalid size", groups(0, 98)},
      {"declared size too small", blob.size() - 1, all, "invalid size", groups(0, 98)},
      {"empty stream", blob.size(), {}, "ok", ChunkRangeSet()},
  };
  std::size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_folder(dir / ("case" + std::to_string(n++)));
    run([&]() -> rt::awaitable<void> {
      auto reply = co_await import_items(hash, c.size, c.items);
      EXPECT_EQ(error_text(reply), c.reply);
      auto bf = ctx(hash).entry.observe_bitfield();
      CO_ASSERT(bf);
      EXPECT_EQ(bf->ranges & groups(0, 101), c.kept);
    });
  }
  use_folder(dir / "halves");
  run([&]() -> rt::awaitable<void> {
    // Half, then the rest in a second import: the blob completes.
    EXPECT_TRUE(co_await import_items(hash, blob.size(), first));
    EXPECT_EQ(ctx(hash).entry.bitfield()->ranges, upto40);
    auto rest = verified_items(blob, ChunkRangeSet::from(40 * 16));
    EXPECT_TRUE(co_await import_items(hash, blob.size(), rest));
    EXPECT_EQ(ctx(hash).entry.state_name(), std::string("Complete"));
    EXPECT_EQ(file_bytes(options->path.data_path(hash)), to_vec(blob));
  });
}

TEST_F(HandlerTest, ImportVornChecksLeavesAgainstTheSize) {
  const auto ten = test_data(10, 8);
  const Hash hash = hash_of(ten);
  struct Case {
    std::uint64_t size;
    std::uint64_t offset;
    std::size_t len;
    std::string reply;
  };
  // A 10-byte blob's one leaf must end at 10; a leaf wholly past the end is
  // refused as well.
  const std::vector<Case> cases{{10, 0, 9, "invalid size"},    {10, 0, 11, "invalid size"},
                                {10, 2048, 5, "invalid size"}, {0, 0, 10, "invalid size"},
                                {10, 0, 10, "ok"}};
  run([&]() -> rt::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.len);
      entries.clear();
      Buf bytes(c.len, 7);
      std::copy_n(ten.data(), std::min<std::size_t>(10, c.len), bytes.begin());
      std::vector<api::VornVerifiedItem> one;
      one.emplace_back(vorn_tree::LeafItem{c.offset, util::Bytes(std::move(bytes))});
      auto reply = co_await import_items(hash, c.size, one);
      EXPECT_EQ(error_text(reply), c.reply);
      if (c.reply != "ok") {
        EXPECT_TRUE(ctx(hash).entry.observe_bitfield()->ranges.is_empty());
        EXPECT_FALSE(co_await has_entry(hash));
      }
    }
    // The accepted leaf made the blob.
    EXPECT_EQ(ctx(hash).entry.state_name(), std::string("Complete"));
    auto st = co_await stored(hash);
    EXPECT_TRUE(st && st->is_complete());
  });
}

TEST_F(HandlerTest, ImportVornWritesParentsThatEndTheStream) {
  const auto blob = test_data(40 * GROUP, 9);
  const Hash hash = hash_of(blob);
  auto items = verified_items(blob, groups(0, 1));
  while (!items.empty() && std::holds_alternative<vorn_tree::LeafItem>(items.back())) items.pop_back();
  ASSERT_GE(items.size(), 2u);
  run([&]() -> rt::awaitable<void> {
    EXPECT_TRUE(co_await import_items(hash, blob.size(), items));
    auto st = co_await stored(hash);
    EXPECT_TRUE(st && st->is_partial());
    // The pairs are there: the leaf alone now verifies against them.
    auto leaf = verified_items(blob, groups(0, 1));
    leaf.erase(leaf.begin(), leaf.end() - 1);
    EXPECT_TRUE(co_await import_items(hash, blob.size(), leaf));
    auto group0 = groups(0, 1);
    auto out = co_await export_items(hash, group0);
    CO_ASSERT(!out.empty());
    EXPECT_TRUE(std::holds_alternative<vorn_tree::DoneItem>(out.back()));
  });
}

// ---------------------------------------------------------------- serving while receiving

TEST_F(HandlerTest, VerifiedRangesAreServedWhileTheRestArrives) {
  const auto blob = test_data(64 * GROUP, 10);
  const Hash hash = hash_of(blob);
  auto items = verified_items(blob, ChunkRangeSet::all());
  // The items of the first 32 groups come first in the pre-order walk.
  std::size_t half = 0;
  while (!(std::holds_alternative<vorn_tree::LeafItem>(items[half]) &&
           std::get<vorn_tree::LeafItem>(items[half]).offset == 32 * GROUP)) {
    ++half;
  }
  while (std::holds_alternative<vorn_tree::ParentItem>(items[half - 1])) --half;
  run([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [otx, orx] = rt::mpsc::channel<Bitfield>(1000);
    auto observer = rt::spawn(ex, observe(ctx(hash), api::ObserveMsg{{hash}, std::move(otx), {}}));
    auto [utx, urx] = rt::mpsc::channel<api::VornVerifiedItem>(api::ITEM_CAPACITY);
    auto [rtx, rrx] = rt::oneshot::channel<api::ApiResult>();
    auto importer =
        rt::spawn(ex, import_vorn(ctx(hash), api::ImportVornMsg{{hash, blob.size()}, std::move(rtx), std::move(urx)}));
    // The parent after the first half ends the batch before it.
    for (std::size_t i = 0; i <= half; ++i) EXPECT_TRUE(co_await utx.send(items[i]));
    // The observer wakes on each batch; wait until the first half shows.
    for (;;) {
      auto b = co_await orx.recv();
      EXPECT_TRUE(b);
      if (!b || groups(0, 32).is_subset_of(b->ranges)) break;
    }
    // The import is still open; what verified is served.
    auto first_half = groups(0, 32);
    auto served = co_await export_items(hash, first_half);
    vorn_tree::VecSink want;
    {
      vorn_tree::MemReader r(blob);
      auto ob = vorn_tree::create_outboard(blob);
      EXPECT_TRUE(vorn_tree::encode_ranges_validated(r, ob, groups(0, 32), want));
    }
    EXPECT_EQ(served.size(), want.items.size());
    EXPECT_TRUE(!served.empty() && std::holds_alternative<vorn_tree::DoneItem>(served.back()));
    // A range not yet received fails after the verified part.
    auto across = groups(31, 33);
    auto beyond = co_await export_items(hash, across);
    EXPECT_TRUE(!beyond.empty() && std::holds_alternative<vorn_tree::ErrorItem>(beyond.back()));
    for (const auto& it : beyond) {
      if (const auto* l = std::get_if<vorn_tree::LeafItem>(&it)) {
        EXPECT_LT(l->offset, 32 * GROUP);
      }
    }
    for (std::size_t i = half + 1; i < items.size(); ++i) EXPECT_TRUE(co_await utx.send(items[i]));
    { auto closing = std::move(utx); }
    auto reply = co_await rrx.recv();
    EXPECT_TRUE(reply && *reply);
    // Every item the observer sends holds the one before, up to the whole
    // blob.
    Bitfield last{blob.size(), groups(0, 32)};
    std::size_t seen = 0;
    while (!(last == Bitfield{blob.size(), ChunkRangeSet::all()})) {
      auto b = co_await orx.recv();
      CO_ASSERT(b);
      EXPECT_TRUE(last.ranges.is_subset_of(b->ranges));
      last = *b;
      ++seen;
    }
    EXPECT_GE(seen, 2u);
    { auto gone = std::move(orx); }
    (void)co_await observer.join();
    (void)co_await importer.join();
  });
}

TEST_F(HandlerTest, ASlowExportHoldsItsWalkAndLetsOtherCommandsRun) {
  const auto blob = test_data(MIB, 11);
  run([&]() -> rt::awaitable<void> {
    EXPECT_TRUE(co_await finish_ok(blob));
    const Hash hash = hash_of(blob);
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = rt::mpsc::channel<api::VornItem>(2);
    auto exporter = rt::spawn(ex, export_vorn(ctx(hash), api::ExportVornMsg{{hash, ChunkRangeSet::all()}, std::move(tx), {}}));
    for (int i = 0; i < 50; ++i) co_await rt::yield_now();
    // Two items wait; the walk waits for room instead of running ahead.
    EXPECT_EQ(rx.len(), 2u);
    EXPECT_FALSE(exporter.is_finished());
    // Another command of the hash runs meanwhile.
    auto head = vorn_tree::ByteRangeSet::range(0, 10);
    auto bytes = co_await export_bytes(hash, head);
    EXPECT_EQ(bytes.size(), 2u);
    Buf wire;
    auto rest = co_await collect(rx);
    for (const auto& item : rest) vorn_tree::append_wire(item, wire);
    EXPECT_EQ(wire, wire_of(blob));
    EXPECT_TRUE(std::holds_alternative<vorn_tree::DoneItem>(rest.back()));
    (void)co_await exporter.join();
  });
}

// ---------------------------------------------------------------- export_vorn

TEST_F(HandlerTest, ExportVornCases) {
  const auto blob = test_data(3 * GROUP + 100, 12);
  const Hash hash = hash_of(blob);
  const auto partial = test_data(4 * GROUP, 13);
  const Hash phash = hash_of(partial);
  run([&]() -> rt::awaitable<void> {
    EXPECT_TRUE(co_await finish_ok(blob));
    // Only the first group of the partial blob arrives.
    auto group0_items = verified_items(partial, groups(0, 1));
    EXPECT_TRUE(co_await import_items(phash, partial.size(), group0_items));

    // Past the size: the ranges cut to the size, the last chunk included.
    auto past_end = ChunkRangeSet::range(40, 1000);
    auto cut = co_await export_items(hash, past_end);
    Buf wire;
    for (const auto& i : cut) vorn_tree::append_wire(i, wire);
    auto want = vorn_tree::encode_ranges_to_wire(blob, vorn_tree::create_outboard(blob), ChunkRangeSet::from(40));
    EXPECT_EQ(wire, *want);
    EXPECT_TRUE(std::holds_alternative<vorn_tree::DoneItem>(cut.back()));

    // Empty ranges: Size and Done.
    auto no_ranges = ChunkRangeSet();
    auto none = co_await export_items(hash, no_ranges);
    CO_ASSERT(none.size() == 2u);
    EXPECT_EQ(std::get<vorn_tree::SizeItem>(none[0]).size, blob.size());
    EXPECT_TRUE(std::holds_alternative<vorn_tree::DoneItem>(none[1]));

    // A partial blob asked for both of its first groups: the verified items
    // of the first, then an error, never a leaf of the second.
    auto two_groups = groups(0, 2);
    auto part = co_await export_items(phash, two_groups);
    CO_ASSERT(part.size() >= 3u);
    EXPECT_TRUE(std::holds_alternative<vorn_tree::SizeItem>(part.front()));
    EXPECT_TRUE(std::holds_alternative<vorn_tree::ErrorItem>(part.back()));
    std::size_t leaves = 0;
    for (const auto& i : part) {
      if (const auto* l = std::get_if<vorn_tree::LeafItem>(&i)) {
        EXPECT_LT(l->offset, GROUP);
        ++leaves;
      }
    }
    EXPECT_GE(leaves, 1u);

    // A hash the store does not hold: one Io error.
    auto everything = ChunkRangeSet::all();
    auto unknown = co_await export_items(Hash::of(std::string_view("unknown")), everything);
    CO_ASSERT(unknown.size() == 1u);
    EXPECT_EQ(std::get<vorn_tree::ErrorItem>(unknown[0]).error.kind(), vorn_tree::VornEncodeErrorKind::Io);
  });
}

// A complete blob in files is read a window at a time (data) and its pairs
// a window at a time (outboard): what goes out is the encoding of exactly
// the wanted ranges, whichever windows they start, end or cross in.
TEST_F(HandlerTest, ExportVornOfAFileBlobReadInWindows) {
  const auto blob = test_data(17 * MIB + 5000, 16);  // pairs beyond one outboard window too
  const Hash hash = hash_of(blob);
  const auto outboard = vorn_tree::create_outboard(blob);
  const std::uint64_t kib_per_mib = MIB / vorn_tree::CHUNK_LEN;
  std::vector<std::pair<std::string, ChunkRangeSet>> cases{
      {"whole", ChunkRangeSet::all()},
      {"scattered", ChunkRangeSet::range(0, 3) | ChunkRangeSet::range(kib_per_mib - 20, 2 * kib_per_mib + 7) |
                        ChunkRangeSet::range(5 * kib_per_mib + 1, 5 * kib_per_mib + 2) |
                        ChunkRangeSet::from(17 * kib_per_mib - 1)},
      {"single chunks", ChunkRangeSet::range(15, 16) | ChunkRangeSet::range(9000, 9001)},
  };
  run([&]() -> rt::awaitable<void> {
    EXPECT_TRUE(co_await finish_ok(blob));
    EXPECT_EQ(ctx(hash).entry.state_name(), std::string("Complete"));
    for (auto& [name, ranges] : cases) {
      SCOPED_TRACE(name);
      auto items = co_await export_items(hash, ranges);
      CO_ASSERT(!items.empty());
      EXPECT_TRUE(std::holds_alternative<vorn_tree::DoneItem>(items.back()));
      Buf wire;
      for (const auto& i : items) vorn_tree::append_wire(i, wire);
      auto want = vorn_tree::encode_ranges_to_wire(blob, outboard, ranges);
      CO_ASSERT(want);
      EXPECT_EQ(wire, *want);
    }
  });
}

// ---------------------------------------------------------------- export_ranges

TEST_F(HandlerTest, ExportRangesCutsPiecesOfAKilobyte) {
  const auto blob = test_data(10000, 14);
  const Hash hash = hash_of(blob);
  const auto partial = test_data(4 * GROUP, 15);
  const Hash phash = hash_of(partial);
  struct Case {
    std::string name;
    bool partial;
    vorn_tree::ByteRangeSet ranges;
    std::vector<std::pair<std::uint64_t, std::size_t>> pieces;  // (offset, length) of each Data
    bool error;
  };
  std::vector<Case> cases{
      {"0..3000", false, vorn_tree::ByteRangeSet::range(0, 3000), {{0, 1024}, {1024, 1024}, {2048, 952}}, false},
      {"from 500", false, vorn_tree::ByteRangeSet::range(500, 3000), {{500, 1024}, {1524, 1024}, {2548, 452}}, false},
      {"open end", false, vorn_tree::ByteRangeSet::from(9000), {{9000, 1000}}, false},
      {"past the size", false, vorn_tree::ByteRangeSet::range(20000, 30000), {{10000, 0}}, false},
      {"a missing chunk", true,
       vorn_tree::ByteRangeSet::range(100, 200) | vorn_tree::ByteRangeSet::range(GROUP - 10, GROUP + 10),
       {{100, 100}}, true},
  };
  run([&]() -> rt::awaitable<void> {
    EXPECT_TRUE(co_await finish_ok(blob));
    auto group0_items = verified_items(partial, groups(0, 1));
    EXPECT_TRUE(co_await import_items(phash, partial.size(), group0_items));
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto& data = c.partial ? partial : blob;
      auto items = co_await export_bytes(c.partial ? phash : hash, c.ranges);
      CO_ASSERT(!items.empty());
      EXPECT_EQ(items[0].kind, api::ByteRangesItem::Kind::Size);
      EXPECT_EQ(items[0].value, c.partial ? partial.size() : blob.size());
      std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
      for (std::size_t i = 1; i < items.size(); ++i) {
        if (items[i].kind != api::ByteRangesItem::Kind::Data) break;
        pieces.emplace_back(items[i].value, items[i].data.size());
        EXPECT_TRUE(std::equal(items[i].data.data(), items[i].data.data() + items[i].data.size(),
                               data.data() + items[i].value));
      }
      EXPECT_EQ(pieces, c.pieces);
      EXPECT_EQ(items.back().kind == api::ByteRangesItem::Kind::Error, c.error);
      if (c.error) {
        EXPECT_NE(items.back().error->io().display().find("missing range: "), std::string::npos);
      }
      EXPECT_EQ(items.size(), 1 + c.pieces.size() + (c.error ? 1 : 0));
    }
  });
}

// ---------------------------------------------------------------- observe

TEST_F(HandlerTest, ObserveFollowsTheBlobUntilTheClientGoes) {
  const auto blob = test_data(3 * GROUP, 16);
  const Hash hash = hash_of(blob);
  const auto done_blob = test_data(2000, 17);
  run([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    EXPECT_TRUE(co_await finish_ok(done_blob));
    {
      // A complete blob: one item, nothing more.
      auto [tx, rx] = rt::mpsc::channel<Bitfield>(8);
      auto task = rt::spawn(ex, observe(ctx(hash_of(done_blob)), api::ObserveMsg{{hash_of(done_blob)}, std::move(tx), {}}));
      auto first = co_await rx.recv();
      EXPECT_EQ(*first, (Bitfield{2000, ChunkRangeSet::all()}));
      for (int i = 0; i < 10; ++i) co_await rt::yield_now();
      EXPECT_TRUE(rx.is_empty());
      // Dropping the stream ends the handler while it waits for a change.
      { auto gone = std::move(rx); }
      for (int i = 0; i < 10 && !task.is_finished(); ++i) co_await rt::yield_now();
      EXPECT_TRUE(task.is_finished());
    }
    // An unknown hash: size 0 and nothing; a client that stopped reading
    // gets the newest state when it reads again.
    auto [tx, rx] = rt::mpsc::channel<Bitfield>(1);
    auto task = rt::spawn(ex, observe(ctx(hash), api::ObserveMsg{{hash}, std::move(tx), {}}));
    for (int i = 0; i < 10; ++i) co_await rt::yield_now();
    for (std::uint64_t g = 0; g < 3; ++g) {
      auto group_items = verified_items(blob, groups(g, g + 1));
      EXPECT_TRUE(co_await import_items(hash, blob.size(), group_items));
    }
    auto first = co_await rx.recv();
    EXPECT_TRUE(first && first->size == 0 && first->ranges.is_empty());
    Bitfield newest;
    while (!(newest == Bitfield{blob.size(), ChunkRangeSet::all()})) {
      auto b = co_await rx.recv();
      CO_ASSERT(b);
      newest = *b;
    }
    // A failed state ends the stream without an error item.
    VornFileEntry e = ctx(hash).entry;
    e.replace(VornFileState{StatePoisoned{}});
    EXPECT_FALSE(co_await rx.recv());
    (void)co_await task.join();
  });
}

// ---------------------------------------------------------------- export_path

std::vector<std::uint64_t> offsets(const std::vector<api::ExportPathItem>& items) {
  std::vector<std::uint64_t> out;
  for (const auto& i : items) {
    if (i.kind == api::ExportPathItem::Kind::CopyOffset) out.push_back(i.value);
  }
  return out;
}
std::string outcome(const std::vector<api::ExportPathItem>& items) {
  if (items.empty()) return "nothing";
  if (items.back().kind == api::ExportPathItem::Kind::Done) return "done";
  if (items.back().kind == api::ExportPathItem::Kind::Error) return items.back().error->io().display();
  return "no end";
}
// Hidden entries of a folder: what an export's temporary files would be.
std::size_t stray_files(const fsys::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fsys::directory_iterator(folder)) n += e.path().filename().string().starts_with(".") ? 1 : 0;
  return n;
}

TEST_F(HandlerTest, ExportPathCopiesInlineAndFileData) {
  const auto small = test_data(3000, 20);
  const auto mib = test_data(MIB, 21);
  const auto mib1 = test_data(MIB + 1, 22);
  const fsys::path out = dir / "out";
  run([&]() -> rt::awaitable<void> {
    const std::vector<const util::Bytes*> blobs{&small, &mib, &mib1};
    for (const auto* b : blobs) EXPECT_TRUE(co_await finish_ok(*b));
    struct Case {
      const util::Bytes* blob;
      std::string target;
      std::vector<std::uint64_t> offsets;
    };
    // Copies made by the loop report where each MiB began; inline data is
    // written in one piece.  Missing parents are created.
    const std::vector<Case> cases{{&small, "a/b/small", {}}, {&mib, "mib", {0}}, {&mib1, "mib1", {0, MIB}}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      auto target = out / c.target;
      auto items = co_await export_to(hash_of(*c.blob), api::ExportMethod::Copy, target);
      EXPECT_EQ(outcome(items), std::string("done"));
      EXPECT_EQ(items.front().kind, api::ExportPathItem::Kind::Size);
      EXPECT_EQ(items.front().value, c.blob->size());
      EXPECT_EQ(offsets(items), c.offsets);
      api::ExportPathRules rules;
      for (const auto& i : items) EXPECT_TRUE(rules.check(i));
      EXPECT_EQ(file_bytes(out / c.target), to_vec(*c.blob));
    }
    // A copy changes nothing in the store.
    EXPECT_TRUE(fsys::exists(options->path.data_path(hash_of(mib))));
    {
      auto stored_now = co_await stored(hash_of(mib));
      EXPECT_EQ(stored_now, meta::testing::complete_state(meta::DataOwned{MIB}, meta::OutboardOwned{}));
    }
    EXPECT_EQ(stray_files(out), 0u);
  });
}

TEST_F(HandlerTest, ExportPathByReferenceMovesOwnedDataAndCopiesExternal) {
  const auto blob = test_data(MIB + 10, 23);
  const Hash hash = hash_of(blob);
  const fsys::path out = dir / "out";
  run([&]() -> rt::awaitable<void> {
    EXPECT_TRUE(co_await finish_ok(blob));
    // Owned data: one rename, no progress, the entry names the target.
    auto moved_to = out / "moved";
    auto moved = co_await export_to(hash, api::ExportMethod::TryReference, moved_to);
    EXPECT_EQ(outcome(moved), std::string("done"));
    EXPECT_TRUE(offsets(moved).empty());
    EXPECT_FALSE(fsys::exists(options->path.data_path(hash)));
    EXPECT_EQ(file_bytes(moved_to), to_vec(blob));
    const std::vector<fsys::path> one{moved_to};
    EXPECT_TRUE(co_await is_external(hash, one, blob.size()));
    // External data: copied, and the target joins the sorted list.
    auto another = out / "another";
    auto copied = co_await export_to(hash, api::ExportMethod::TryReference, another);
    EXPECT_EQ(outcome(copied), std::string("done"));
    EXPECT_EQ(offsets(copied), (std::vector<std::uint64_t>{0, MIB}));
    EXPECT_EQ(file_bytes(another), to_vec(blob));
    const std::vector<fsys::path> two{another, moved_to};
    EXPECT_TRUE(co_await is_external(hash, two, blob.size()));
  });
}

TEST_F(HandlerTest, ExportPathByReferenceToAnotherFileSystemCopies) {
  struct stat a {}, b {};
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  char tmpl[] = "/dev/shm/ruvo-export-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fsys::path other = tmpl;
  const auto blob = test_data(MIB + 10, 24);
  const Hash hash = hash_of(blob);
  run([&]() -> rt::awaitable<void> {
    EXPECT_TRUE(co_await finish_ok(blob));
    auto there = other / "there";
    auto items = co_await export_to(hash, api::ExportMethod::TryReference, there);
    EXPECT_EQ(outcome(items), std::string("done"));
    EXPECT_EQ(offsets(items), (std::vector<std::uint64_t>{0, MIB}));
    EXPECT_EQ(file_bytes(there), to_vec(blob));
    const std::vector<fsys::path> one{there};
    EXPECT_TRUE(co_await is_external(hash, one, blob.size()));
    EXPECT_EQ(stray_files(other), 0u);
  });
  fsys::remove_all(other);
}

// A copy that cannot be finished (the user's file shrank since it was
// imported) leaves nothing at the target that could pass for the blob.
TEST_F(HandlerTest, ExportPathOfAShrunkFileLeavesNoTarget) {
  const auto blob = test_data(2 * MIB + 100, 36);
  const auto user_path = dir / "user.bin";
  put_file(user_path, to_vec(blob));
  const fsys::path out = dir / "out";
  run([&]() -> rt::awaitable<void> {
    auto fd = util::os::open(user_path, util::os::OpenOptions::read_only());
    import::ImportEntry ext{hash_of(blob), BlobKind::Raw, {},
                            import::ImportInput{import::ExternalInput{user_path, std::move(*fd), blob.size()}},
                            import::MemoryOrFile{util::Bytes(Buf(vorn_tree::create_outboard(blob).data()))}};
    auto done = co_await finish_entry(ext);
    EXPECT_EQ(done.kind, api::ImportProgressItem::Kind::Done);
    fsys::resize_file(user_path, MIB + MIB / 2);
    for (const auto mode : {api::ExportMethod::Copy, api::ExportMethod::TryReference}) {
      auto target = out / "blob";
      auto items = co_await export_to(hash_of(blob), mode, target);
      EXPECT_EQ(outcome(items), std::string("failed to fill whole buffer"));
      EXPECT_FALSE(fsys::exists(target));
      EXPECT_EQ(stray_files(out), 0u);
    }
  });
}

// Every refused export leaves the target, the store's files and its entry
// as they were, and no temporary file behind.
// The database holds the entry as partial while its files hold the whole
// blob (a stop before the completion was recorded): the export loads the
// state, which records it complete, and exports it.
TEST_F(HandlerTest, ExportPathOfAPartialEntryWhoseFilesAreWhole) {
  const auto blob = test_data(12000, 28);
  const Hash hash = hash_of(blob);
  put_file(options->path.data_path(hash), to_vec(blob));
  {
    auto sizes = open_sizes_file(options->path.sizes_path(hash));
    ASSERT_TRUE(sizes);
    ASSERT_TRUE(write_u64_at_chunk_offset(SizeInfo{0, blob.size()}, *sizes));
  }
  fsys::path target = dir / "out" / "whole";
  run([&]() -> rt::awaitable<void> {
    EXPECT_TRUE(co_await store->meta.set(hash, EntryState::partial(std::nullopt)));
    auto items = co_await export_to(hash, api::ExportMethod::Copy, target);
    EXPECT_EQ(outcome(items), std::string("done"));
    EXPECT_EQ(file_bytes(target), to_vec(blob));
    auto now = co_await stored(hash);
    EXPECT_TRUE(now && now->is_complete());
  });
}

TEST_F(HandlerTest, ExportPathRefusals) {
  const auto blob = test_data(100000, 25);
  const Hash hash = hash_of(blob);
  const auto tiny = test_data(100, 26);
  const auto partial = test_data(4 * GROUP, 27);
  const fsys::path out = dir / "out";
  fsys::create_directories(out);
  put_file(out / "taken", Buf{1, 2, 3});
  put_file(out / "pointee", Buf{4, 5});
  fsys::create_symlink(out / "pointee", out / "link");
  fsys::create_symlink(out / "nowhere", out / "dangling");
  put_file(out / "file", Buf{6});
  struct Case {
    std::string name;
    Hash hash;
    api::ExportMethod mode;
    fsys::path target;
    std::string error;
  };
  const auto C = api::ExportMethod::Copy;
  const auto R = api::ExportMethod::TryReference;
  std::vector<Case> cases{
      {"relative", hash, C, "relative/path", "path is not absolute"},
      {"no entry, parents made", Hash::of(std::string_view("none")), C, out / "made" / "x", "no entry found"},
      {"partial", hash_of(partial), C, out / "p", "cannot export partial entry"},
      {"existing file, copy", hash, C, out / "taken", "target exists: " + (out / "taken").string()},
      {"existing file, move", hash, R, out / "taken", "target exists: " + (out / "taken").string()},
      {"inline onto a file", hash_of(tiny), C, out / "taken", "target exists: " + (out / "taken").string()},
      {"link to a file", hash, C, out / "link", "target exists: " + (out / "link").string()},
      {"dangling link, move", hash, R, out / "dangling", "target exists: " + (out / "dangling").string()},
      {"a folder", hash, C, out, "target exists: " + out.string()},
  };
  run([&]() -> rt::awaitable<void> {
    EXPECT_TRUE(co_await finish_ok(blob));
    EXPECT_TRUE(co_await finish_ok(tiny));
    auto group0_items = verified_items(partial, groups(0, 1));
    EXPECT_TRUE(co_await import_items(hash_of(partial), partial.size(), group0_items));
    const auto before = co_await stored(hash);
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto items = co_await export_to(c.hash, c.mode, c.target);
      EXPECT_EQ(items.size(), 1u);
      EXPECT_EQ(outcome(items), c.error);
    }
    // A parent that runs through a file cannot be made.
    auto through_file = out / "file" / "x";
    auto through = co_await export_to(hash, C, through_file);
    EXPECT_EQ(outcome(through).find("target exists"), std::string::npos);
    EXPECT_EQ(through.back().kind, api::ExportPathItem::Kind::Error);

    EXPECT_TRUE(fsys::is_directory(out / "made"));
    EXPECT_EQ(file_bytes(out / "taken"), (Buf{1, 2, 3}));
    EXPECT_EQ(file_bytes(out / "pointee"), (Buf{4, 5}));
    EXPECT_TRUE(fsys::is_symlink(out / "link"));
    EXPECT_TRUE(fsys::is_symlink(out / "dangling"));
    EXPECT_FALSE(fsys::exists(out / "nowhere"));
    {
      auto stored_now = co_await stored(hash);
      EXPECT_EQ(stored_now, before);
    }
    EXPECT_EQ(file_bytes(options->path.data_path(hash)), to_vec(blob));
    EXPECT_EQ(stray_files(out), 0u);
  });
}

}  // namespace
}  // namespace ruvo_blobs::store::fs
