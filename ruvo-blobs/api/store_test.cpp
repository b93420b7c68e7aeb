#include "ruvo-blobs/api/store.hpp"

#include <gtest/gtest.h>

#include <map>

#include "ruvo-blobs/api/collection.hpp"
#include "ruvo-blobs/api/stream.hpp"
#include "util/diag.hpp"
#include "vorn-tree/encode.hpp"
#include "vorn-tree/outboard.hpp"

namespace ruvo_blobs::api {
namespace {

namespace rt = util::rt;
using IP = ImportProgressItem;

template <class F>
void run(F&& f) {
  // The closure behind f must outlive the coroutine it returns, because a lambda coroutine reads
  // its captures through the closure object. Blocking here until the coroutine ends guarantees
  // that, even for a temporary lambda with reference captures.
  rt::block_on(f());
}

awaitable<rt::Executor> executor() { co_return co_await boost::asio::this_coro::executor; }

using Handler = std::function<awaitable<void>(Request)>;

// A stand-in for the store's actor that answers every request with `h`.
struct FakeStore {
  // The client handle under test. The serving loop ends once this handle and its copies are gone,
  // since the receiver then reports the end.
  Store store;
  rt::JoinHandle<void> task;
  // Shared with the serving coroutine, which appends the tag of a request before handling it. A
  // shared pointer keeps both sides on the same vector when the FakeStore itself is moved.
  std::shared_ptr<std::vector<std::size_t>> tags = std::make_shared<std::vector<std::size_t>>();

  // Not a coroutine itself: the conversion to Handler happens here, so the
  // coroutine below gets a Handler of its own.
  static awaitable<FakeStore> start(Handler h) { return start_with(std::move(h)); }
  static awaitable<FakeStore> start_with(Handler h) {
    auto [tx, rx] = mpsc::channel<Request>(REQUEST_CAPACITY);
    auto tags = std::make_shared<std::vector<std::size_t>>();
    // Has no captures on purpose of lifetime: the closure is a local of start_with and is gone
    // while the loop still runs. Receiver, handler and tag list are passed by value, so they live
    // in the coroutine's own frame, and with them whatever the handler captured.
    auto serve = [](mpsc::Receiver<Request> rx, Handler h,
                    std::shared_ptr<std::vector<std::size_t>> tags) -> awaitable<void> {
      for (;;) {
        auto r = co_await rx.recv();
        if (!r) break;
        // The tag has to be read first, since the next line moves the request into the handler.
        tags->push_back(r->tag());
        // Awaited in place, so requests are handled one after another in arrival order. A handler
        // that returns without answering destroys the request and with it the reply sender.
        co_await h(std::move(*r));
      }
    };
    // The actor runs on the executor of the test coroutine that started it.
    auto ex = co_await executor();
    auto task = rt::spawn(ex, serve(std::move(rx), std::move(h), tags));
    co_return FakeStore{Store(std::move(tx)), std::move(task), tags};
  }
};

// A store whose actor is gone.
Store dead_store() {
  // The receiver is destroyed when this function returns, so a later send on the returned Store
  // finds the channel closed. A success on such a store therefore proves that no request was
  // needed.
  auto [tx, rx] = mpsc::channel<Request>(1);
  return Store(std::move(tx));
}

template <class T>
awaitable<void> send_all(mpsc::Sender<T> tx, std::vector<T> items) {
  for (auto& i : items) (void)co_await tx.send(std::move(i));
}

// Uses a dead store, so the results checked here can come from nothing but the client's own
// handling of the empty hash.
TEST(Blobs, EmptyHashShortcutsNeverReachTheStore) {
  run([]() -> awaitable<void> {
    Store store = dead_store();
    auto b = co_await store.blobs().observe(ObserveRequest{EMPTY_HASH}).first();
    EXPECT_TRUE(b);
    EXPECT_EQ(b->size, 0u);
    EXPECT_EQ(b->ranges, ChunkRangeSet::all());

    // The requested ranges make no difference for an empty blob: full, empty and 3 to 9 give the
    // same single size item of 0.
    for (auto ranges : {ChunkRangeSet::all(), ChunkRangeSet::empty(), ChunkRangeSet::range(3, 9)}) {
      auto p = store.blobs().export_vorn(ExportVornRequest{EMPTY_HASH, ranges});
      auto first = co_await p.next();
      EXPECT_TRUE(first && std::holds_alternative<vorn_tree::SizeItem>(*first));
      EXPECT_EQ(std::get<vorn_tree::SizeItem>(*first).size, 0u);
      // The stream ends right after the size, with no DoneItem in between.
      EXPECT_FALSE(co_await p.next());
    }
    auto all = co_await store.blobs().export_ranges(ExportRangesRequest{EMPTY_HASH, ChunkRangeSet::all()}).read_all();
    EXPECT_TRUE(all);
    EXPECT_TRUE(all->empty());
    auto bytes = co_await store.blobs().get_bytes(EMPTY_HASH);
    EXPECT_TRUE(bytes && bytes->empty());
  });
}

TEST(Blobs, ObserveHandsItsChannelToAProviderThatAlsoWatchesThePeer) {
  run([]() -> awaitable<void> {
    // Holds the reply sender beyond the handler's life. The handler's request is destroyed when it
    // returns, and a sender left inside it would close the observation.
    auto held = std::make_shared<std::optional<mpsc::Sender<Bitfield>>>();
    Handler fake_h = [held](Request r) -> awaitable<void> {
      auto& m = std::get<ObserveMsg>(r.kind);
      (void)co_await m.tx.send(Bitfield{5, ChunkRangeSet::all()});
      held->emplace(std::move(m.tx));  // the observation stays open
    };
    auto fake = co_await FakeStore::start(std::move(fake_h));
    auto aw = fake.store.blobs().observe(ObserveRequest{Hash::of(std::string_view("x"))}).stream();
    auto rx = co_await std::move(aw);
    // EXPECT is used rather than ASSERT, because ASSERT expands to a plain return, which a
    // coroutine may not contain. Where going on would dereference a missing value, the test leaves
    // with co_return.
    EXPECT_TRUE(rx);
    if (!rx) co_return;
    Pipe peer = make_pipe();
    // Waits for whichever comes first: index 0 carries the next item or the end of the
    // observation, index 1 the code with which the peer stopped the stream.
    auto first = co_await next_item_or_stopped(*rx, *peer.send);
    EXPECT_EQ(first.index(), 0u);
    if (first.index() == 0) {
      EXPECT_EQ(std::get<0>(first)->size, 5u);
    }
    // No further bitfield is queued and the sender is still held, so this stop is the one event
    // that can end the next wait. Its code 9 must come back unchanged.
    peer.recv->stop(9);
    auto stopped = co_await next_item_or_stopped(*rx, *peer.send);
    EXPECT_EQ(stopped.index(), 1u);
    if (stopped.index() == 1) {
      EXPECT_EQ(*std::get<1>(stopped), 9u);
    }

    // With no actor the failure shows when the stream is opened, as an Rpc error, and not later as
    // an item.
    auto dead = co_await dead_store().blobs().observe(ObserveRequest{Hash::of(std::string_view("x"))}).stream();
    EXPECT_FALSE(dead);
    if (!dead) {
      EXPECT_EQ(dead.error().kind(), RequestErrorKind::Rpc);
    }
  });
}

// Unlike the reads of the empty hash, an export to a path has an effect outside the store, so the
// request must reach the actor even for this hash.
TEST(Blobs, ExportPathOfTheEmptyHashIsSent) {
  run([]() -> awaitable<void> {
    Handler fake_h = [](Request r) -> awaitable<void> {
      auto& m = std::get<ExportPathMsg>(r.kind);
      {
        auto item_ = ExportPathItem::size(0);
        (void)co_await m.tx.send(std::move(item_));
      }
      {
        auto item_ = ExportPathItem::done();
        (void)co_await m.tx.send(std::move(item_));
      }
    };
    auto fake = co_await FakeStore::start(std::move(fake_h));
    ExportPathRequest req{EMPTY_HASH, ExportMethod::Copy, "/x"};
    auto aw = fake.store.blobs().export_path(std::move(req)).finish();
    auto r = co_await std::move(aw);
    EXPECT_TRUE(r);
    // One entry with tag 11 shows that a single request was sent and that it was the path export.
    EXPECT_EQ(*fake.tags, std::vector<std::size_t>{11});
  });
}

// The script announces 10 bytes, reports progress to offset 4 and then lets the sender go.
// finish() must turn that early end into an error and not take the last progress item for success.
TEST(Blobs, ExportPathEndingWithoutDoneIsAnErrorForItsConsumer) {
  run([]() -> awaitable<void> {
    Handler fake_h = [](Request r) -> awaitable<void> {
      auto& m = std::get<ExportPathMsg>(r.kind);
      {
        auto item_ = ExportPathItem::size(10);
        (void)co_await m.tx.send(std::move(item_));
      }
      {
        auto item_ = ExportPathItem::copy_offset(4);
        (void)co_await m.tx.send(std::move(item_));
      }
    };
    auto fake = co_await FakeStore::start(std::move(fake_h));
    auto s = fake.store.blobs().export_path(ExportPathRequest{Hash::of("a"), ExportMethod::Copy, "/x"});
    auto r = co_await std::move(s).finish();
    EXPECT_FALSE(r);
  });
}

// Plays a list of progress kinds as the answer to one byte import. The request is a parameter, so
// its sender lives until the coroutine ends, and the stream closes right after the last scripted
// item.
awaitable<void> import_script(Request r, std::vector<IP::Kind> kinds) {
  using K = IP::Kind;
  auto& m = std::get<ImportBytesMsg>(r.kind);
  for (auto k : kinds) {
    // The tag is built straight from a value, so it is linked to no counters. Kinds other than
    // Done and Error carry offset 0, because the cases depend on their order and not on their
    // numbers.
    IP item = k == K::Done    ? IP::done(TempTag(HashAndFormat::raw(Hash::of("x"))))
              : k == K::Error ? IP::fail(util::IoError(util::IoKind::Other, "boom"))
                              : IP{k, 0, {}, {}};
    (void)co_await m.tx.send(std::move(item));
  }
}

// One scripted import and the outer error text expected from awaiting it.
struct AddCase {
  const char* name;
  std::vector<IP::Kind> items;  // Done carries a tag, Error "boom"
  const char* want_error;       // nullptr: a TempTag
};

// Awaiting an import must see Done to succeed. An error item, a stream that closes early and items
// in a forbidden order all become an inner Io error, so the outer text is the same for the three
// and the wrapped error tells them apart.
TEST(Blobs, AwaitingAnImport) {
  using K = IP::Kind;
  const AddCase cases[] = {
      {"done", {K::Size, K::CopyFinished, K::HashOffset, K::Done}, nullptr},
      {"error", {K::Size, K::Error}, "inner error: Error::Io"},
      {"closed without done", {K::Size, K::CopyFinished}, "inner error: Error::Io"},
      {"violation", {K::HashOffset}, "inner error: Error::Io"},
  };
  // Paired with the cases by index. The first entry belongs to the successful case and is not
  // compared; the last names the broken rule, since that script sends HashOffset with no Size
  // before it.
  const std::string io_texts[] = {"", "boom", "unexpected end of stream",
                                  "protocol violation in ruvo_blobs::api::proto::rules::AddProgressRules: "
                                  "outboard progress before the size"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The lambda copies these pointers, not the arrays. That holds because run blocks until the
    // coroutine is done, while both arrays are still in scope.
    const AddCase* cs = cases;
    const std::string* texts = io_texts;
    run([cs, texts, i]() -> awaitable<void> {
      const AddCase* cases = cs;
      const std::string* io_texts = texts;
      auto kinds = cases[i].items;
      // A plain function that returns a coroutine: the captured list is copied into the parameter
      // of import_script, so the running script does not depend on this closure.
      Handler fake_h = [kinds](Request r) { return import_script(std::move(r), kinds); };
    auto fake = co_await FakeStore::start(std::move(fake_h));
      std::vector<std::uint8_t> bytes{1, 2, 3};
      auto r = co_await fake.store.blobs().add_vec(std::move(bytes)).temp_tag();
      if (!cases[i].want_error) {
        EXPECT_TRUE(r);
        if (r) {
          EXPECT_EQ(r->hash(), Hash::of("x"));
        }
      } else {
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(r.error().display(), cases[i].want_error);
          EXPECT_EQ(r.error().io_error().display(), io_texts[i]);
          // Case 2 is the stream closed without Done. Its kind is Other although the text speaks
          // of an unexpected end; a cut export in GetBytes reports UnexpectedEof instead.
          if (i == 2) {
            EXPECT_EQ(r.error().io_error().kind(), util::IoKind::Other);
          }
        }
      }
    });
  }
}

// An import stream has no separate opening step that could fail, so a closed request channel
// appears as one Error item followed by the end. The temporary store is already gone when the
// stream is read.
TEST(Blobs, ImportOnADeadStoreGivesOneErrorItem) {
  run([]() -> awaitable<void> {
    auto s = dead_store().blobs().add_path(ImportPathRequest{"/a", ImportMethod::TryReference, BlobKind::Raw, {}}).stream();
    auto first = co_await s.next();
    EXPECT_TRUE(first && first->kind == IP::Kind::Error);
    EXPECT_FALSE(co_await s.next());
  });
}

TEST(Blobs, RequestErrorsAfterShutdownAndOnDeadStores) {
  run([]() -> awaitable<void> {
    // The actor takes the request and drops it unanswered.
    Handler fake_h = [](Request) -> awaitable<void> { co_return; };
    auto fake = co_await FakeStore::start(std::move(fake_h));
    std::vector<Hash> one{Hash::of("a")};
    // The request was accepted but its reply sender was destroyed, which gives a different text
    // from the dead store below, although both are reported as channel failures.
    auto r = co_await fake.store.blobs().delete_blobs(one);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RequestErrorKind::Rpc);
    EXPECT_EQ(r.error().display(), "rpc error: the reply channel closed without an answer");
    // An empty list of hashes is not answered locally: the call still tries to send and meets the
    // closed channel.
    auto d = co_await dead_store().blobs().delete_blobs(std::vector<Hash>());
    EXPECT_EQ(d.error().display(), "rpc error: the store is not taking requests");
    auto s = co_await dead_store().shutdown();
    EXPECT_FALSE(s);
    // Here the store does answer, with an error of its own. That must arrive as kind Inner with
    // the original text, so callers can tell a refusal by the store from a broken channel.
    Handler inner_h = [](Request r) -> awaitable<void> {
      (void)std::get<DeleteBlobsMsg>(r.kind).tx.send(
          util::unexpected(Error(util::IoError(util::IoKind::NotFound, "gone"))));
      co_return;
    };
    auto inner = co_await FakeStore::start(std::move(inner_h));
    auto e = co_await inner.store.blobs().delete_blobs(one);
    EXPECT_EQ(e.error().kind(), RequestErrorKind::Inner);
    EXPECT_EQ(e.error().io_error().display(), "gone");
  });
}

// SyncDb and ClearProtected travel with their own request kind and give
// the store's answer, its error, or the channel's failure.
TEST(Store, SyncDbAndClearProtected) {
  run([]() -> awaitable<void> {
    Handler fake_h = [](Request r) -> awaitable<void> {
      if (auto* m = std::get_if<SyncDbMsg>(&r.kind)) (void)m->tx.send(ApiResult{});
      if (auto* m = std::get_if<ClearProtectedMsg>(&r.kind)) {
        (void)m->tx.send(util::unexpected(Error(util::IoError(util::IoKind::Other, "db gone"))));
      }
      co_return;
    };
    auto fake = co_await FakeStore::start(std::move(fake_h));
    auto synced = co_await fake.store.sync_db();
    EXPECT_TRUE(synced);
    auto cleared = co_await fake.store.clear_protected();
    EXPECT_FALSE(cleared);
    if (!cleared) {
      EXPECT_EQ(cleared.error().kind(), RequestErrorKind::Inner);
      // Converting the request error to an I/O error must give back the store's own message,
      // without the outer wrapping.
      EXPECT_EQ(rpc_error_to_io(cleared.error()).display(), "db gone");
    }
    // Tags appear in sending order: 19 for SyncDb, then 22 for ClearProtected. The calls on dead
    // stores below add nothing, as they use other channels.
    EXPECT_EQ(*fake.tags, (std::vector<std::size_t>{19, 22}));
    auto dead = co_await dead_store().sync_db();
    EXPECT_FALSE(dead);
    if (!dead) {
      EXPECT_EQ(dead.error().kind(), RequestErrorKind::Rpc);
    }
    auto dead2 = co_await dead_store().clear_protected();
    EXPECT_FALSE(dead2);
  });
}

// A weak handle gives a Store only while another one lives, and does not
// keep the store's client channel open.
TEST(Store, WeakHandleDoesNotKeepTheStoreOpen) {
  auto [tx, rx] = mpsc::channel<Request>(REQUEST_CAPACITY);
  // Kept in an optional so that the one strong handle can be destroyed at a chosen moment.
  std::optional<Store> store(Store(std::move(tx)));
  WeakStore weak = store->downgrade();
  {
    // The upgraded handle is strong itself. It must go out of scope before the reset below, or the
    // channel would stay open and the closed check would fail.
    auto up = weak.upgrade();
    EXPECT_TRUE(up);
    if (up) {
      EXPECT_TRUE(up->client().same_channel(store->client()));
    }
  }
  store.reset();
  EXPECT_TRUE(rx.is_closed());
  EXPECT_FALSE(weak.upgrade());
  // A default-made weak handle refers to no store and upgrades to nothing.
  EXPECT_FALSE(WeakStore().upgrade());
}

// Nobody serves this channel, so the test decides when a slot becomes free. It shows that a full
// queue makes the sender wait rather than fail or drop the request.
TEST(Store, SendingWaitsWhileTheClientChannelIsFull) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = mpsc::channel<Request>(REQUEST_CAPACITY);
    Store store(tx);
    for (std::size_t i = 0; i < REQUEST_CAPACITY; ++i) {
      auto [stx, srx] = oneshot::channel<Empty>();
      // try_send does not wait, so its success on each round proves that the queue takes
      // REQUEST_CAPACITY requests. The reply receivers are dropped at once, as no answer is
      // expected.
      EXPECT_TRUE(tx.try_send(Request{WaitIdleMsg{{}, std::move(stx), {}}, {}}));
    }
    bool sent = false;
    auto ex = co_await executor();
    // The store is copied into the coroutine frame and the flag passed by reference, because the
    // lambda object is gone after this statement. The flag lives in the test's own frame.
    auto task = rt::spawn(ex, [](Store s, bool& flag) -> awaitable<void> {
      auto reply = oneshot::channel<ApiResult>();
      RequestKind kind(SyncDbMsg{{}, std::move(reply.first), {}});
      auto aw = s.send(std::move(kind));
      (void)co_await std::move(aw);
      flag = true;
    }(store, sent));
    // Gives the spawned task several turns to reach its send. A flag still false afterwards means
    // it is suspended on the full queue; without the turns it might simply not have started.
    for (int i = 0; i < 10; ++i) co_await rt::yield_now();
    EXPECT_FALSE(sent);
    // Frees exactly one slot, which the waiting send may now take.
    auto taken = co_await rx.recv();
    for (int i = 0; i < 10 && !sent; ++i) co_await rt::yield_now();
    EXPECT_TRUE(sent);
    // One request was taken and one added, so the queue is full again. The flag was set although
    // nobody answered, which shows that send completes once the request is queued.
    EXPECT_EQ(rx.len(), REQUEST_CAPACITY);
  });
}

// Pins the debug texts and request tags. An import prints the length of its data, here 1000000,
// and not the bytes, which keeps a log line short whatever the blob's size.
TEST(Proto, DiagnosticForms) {
  ImportBytes big{util::Bytes(std::vector<std::uint8_t>(1000000)), BlobKind::Raw, {}};
  EXPECT_EQ(big.debug(), "ImportBytes { data: 1000000, format: Raw, scope: Global }");
  EXPECT_EQ((TempTagScope{5}).debug(), "Scope(5)");
  EXPECT_EQ(ListTagsRequest{}.debug(), "ListTagsRequest { hash_seq: true, raw: true, from: None, to: None }");
  EXPECT_EQ(ShutdownRequest{}.debug(), "ShutdownRequest");
  EXPECT_EQ((ImportPathRequest{"/a/b", ImportMethod::TryReference, BlobKind::HashSeq, {}}).debug(),
            "ImportPathRequest { path: \"/a/b\", mode: TryReference, format: HashSeq, scope: Global }");
  Request r{ImportBytesMsg{std::move(big), mpsc::channel<IP>(1).first, {}}, {}};
  EXPECT_EQ(r.tag(), 8u);
  EXPECT_EQ(r.kind_name(), "ImportBytes");
}

TEST(Errors, LocationsOnlyWhenSwitchedOn) {
  auto r = RequestError::rpc(RpcError(RpcErrorKind::RequestSend));
  // Compared with the switch itself, not with a fixed value, so the test holds whether locations
  // are on or off.
  EXPECT_EQ(r.location().has_value(), util::Error::locations_enabled());
  auto e = ExportVornError::io(util::IoError(util::IoKind::Other, "x"));
  EXPECT_EQ(e.display(), "io error");
  // display gives the outermost message, while report appends the chain of causes.
  EXPECT_EQ(e.report(), "io error\n\nCaused by:\n    x");
  EXPECT_EQ(Error(util::IoError(util::IoKind::Other, "x")).display(), "Error::Io");
}

// ---------------------------------------------------------------- vorn exports

std::vector<VornItem> encode_items(const std::vector<std::uint8_t>& data, const ChunkRangeSet& ranges) {
  util::Bytes b = util::Bytes::copy_from(util::ByteView(data));
  auto ob = vorn_tree::create_outboard(b);
  vorn_tree::MemReader reader(b);
  vorn_tree::VecSink sink;
  EXPECT_TRUE(vorn_tree::encode_ranges_validated(reader, ob, ranges, sink));
  // A member of a local is not moved implicitly on return, so without std::move the vector would
  // be copied.
  return std::move(sink.items);
}

awaitable<void> send_vorn_items(Request r, std::vector<VornItem> items) {
  auto& m = std::get<ExportVornMsg>(r.kind);
  for (auto& it : items) (void)co_await m.tx.send(std::move(it));
}

// Replays the same list for each request, since the items are copied into every call. GetBytes
// relies on this when it queries one fake store twice.
Handler export_vorn_script(std::vector<VornItem> items) {
  return [items](Request r) { return send_vorn_items(std::move(r), items); };
}

// Covers the ways a whole-blob read can end: joined leaves, a single leaf passed through, a stream
// cut short, an error item, and a refusal by the caller's size check.
TEST(Blobs, GetBytes) {
  std::vector<std::uint8_t> data(40000);
  // The cast keeps the low eight bits, so the pattern wraps: index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  run([&]() -> awaitable<void> {
    Handler fake_h = export_vorn_script(encode_items(data, ChunkRangeSet::all()));
    auto fake = co_await FakeStore::start(std::move(fake_h));
    auto got = co_await fake.store.blobs().get_bytes(Hash::of(util::ByteView(data)));
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(got->to_vector(), data);
    }
  });
  run([&]() -> awaitable<void> {
    // One leaf: handed over without a copy.
    util::Bytes leaf = util::Bytes::copy_from(util::ByteView(data.data(), 1000));
    std::vector<VornItem> items{vorn_tree::SizeItem{1000}, vorn_tree::LeafItem{0, leaf}, vorn_tree::DoneItem{}};
    Handler fake_h = export_vorn_script(items);
    auto fake = co_await FakeStore::start(std::move(fake_h));
    // The hash does not belong to the scripted bytes and the read still succeeds, so get_bytes
    // does not hash the items again.
    auto got = co_await fake.store.blobs().get_bytes(Hash::of("whatever"));
    EXPECT_TRUE(got);
    if (got) {
      // Equal addresses, not just equal contents: the result shares the storage of the leaf that
      // was sent.
      EXPECT_EQ(got->data(), leaf.data());
    }
  });
  run([&]() -> awaitable<void> {
    auto items = encode_items(data, ChunkRangeSet::all());
    items.resize(3);  // cut before the end
    Handler fake_h = export_vorn_script(items);
    auto fake = co_await FakeStore::start(std::move(fake_h));
    auto got = co_await fake.store.blobs().get_bytes(Hash::of("x"));
    EXPECT_FALSE(got);
    if (!got) {
      // Running out of items before Done is an I/O failure of the stream, kept apart from an error
      // the store reports in an ErrorItem.
      EXPECT_EQ(got.error().kind(), ExportVornErrorKind::ExportVornIo);
      EXPECT_EQ(got.error().io_error()->kind(), util::IoKind::UnexpectedEof);
      EXPECT_EQ(got.error().io_error()->display(), "export vorn stream ended before all requested data was sent");
    }
  });
  run([&]() -> awaitable<void> {
    std::vector<VornItem> items;
    items.emplace_back(vorn_tree::SizeItem{5000});
    items.emplace_back(vorn_tree::ErrorItem{vorn_tree::VornEncodeError::leaf_hash_mismatch(vorn_tree::ChunkNum(0))});
    Handler fake_h = export_vorn_script(items);
    auto fake = co_await FakeStore::start(std::move(fake_h));
    auto got = co_await fake.store.blobs().get_bytes(Hash::of("x"));
    EXPECT_EQ(got.error().kind(), ExportVornErrorKind::ExportVornInner);
    // The callback sees the announced size before any data. The script is unchanged, but 5000
    // exceeds 100, so the check's error comes back as ExportVornIo and the ErrorItem behind the
    // size is not what the caller sees.
    auto big = co_await fake.store.blobs().get_bytes(Hash::of("x"), [](std::uint64_t s) -> util::Result<void, util::Error> {
      if (s > 100) return util::unexpected(util::Error("T", "V", "too large"));
      return {};
    });
    EXPECT_EQ(big.error().kind(), ExportVornErrorKind::ExportVornIo);
    EXPECT_EQ(big.error().io_error()->display(), "too large");
  });
}

// Cuts leaves into 32-byte hashes and numbers them by their place in the blob. The leaf at 16384
// starts at index 16384 / 32 = 512, so its 64 bytes give 512 and 513.
TEST(Blobs, HashesWithIndex) {
  std::vector<std::uint8_t> seq(64);
  seq[0] = 1;
  seq[32] = 2;
  run([&]() -> awaitable<void> {
    std::vector<VornItem> items;
    items.emplace_back(vorn_tree::SizeItem{1 << 20});
    items.emplace_back(vorn_tree::LeafItem{16384, util::Bytes::copy_from(util::ByteView(seq))});
    // 33 bytes are not a multiple of 32, so this leaf yields one error item and no hashes. The
    // stream goes on, and the leaf at 16448 + 33 = 16481 is still read.
    items.emplace_back(vorn_tree::LeafItem{16448, util::Bytes(std::vector<std::uint8_t>(33))});
    items.emplace_back(vorn_tree::LeafItem{16481, util::Bytes::copy_from(util::ByteView(seq.data(), 32))});
    items.emplace_back(vorn_tree::DoneItem{});
    Handler fake_h = export_vorn_script(items);
    auto fake = co_await FakeStore::start(std::move(fake_h));
    auto s = fake.store.blobs().export_vorn(ExportVornRequest{Hash::of("x"), ChunkRangeSet::from(16)}).hashes_with_index();
    auto a = co_await s.next();
    EXPECT_TRUE(a && *a);
    EXPECT_EQ((*a)->first, 512u);
    EXPECT_EQ((*a)->second.as_bytes()[0], 1);
    auto b = co_await s.next();
    EXPECT_EQ((*b)->first, 513u);
    auto bad = co_await s.next();
    EXPECT_TRUE(bad && !*bad);
    if (bad && !*bad) {
      EXPECT_EQ(bad->error().display(), "invalid hash sequence");
    }
    auto c = co_await s.next();
    EXPECT_TRUE(c && *c);
    // DoneItem ends the sequence without an item of its own.
    EXPECT_FALSE(co_await s.next());
  });
}

TEST(Blobs, ListAndTagListings) {
  run([]() -> awaitable<void> {
    Handler fake_h = [](Request r) -> awaitable<void> {
      if (auto* m = std::get_if<ListBlobsMsg>(&r.kind)) {
        {
          auto item_ = ListBlobsItem::of(Hash::of("a"));
          (void)co_await m->tx.send(std::move(item_));
        }
        {
          auto item_ = ListBlobsItem::of(EMPTY_HASH);
          (void)co_await m->tx.send(std::move(item_));
        }
      } else if (auto* t = std::get_if<ListTagsMsg>(&r.kind)) {
        // Sends the three tags but no done item, so the listing must report an early end after
        // them.
        for (const char* n : {"a", "b", "c"}) {
          TagEntry e{Tag::from(n), Hash::of(n), BlobKind::Raw};
          auto item = ListTagsItem::of(std::move(e));
          (void)co_await t->tx.send(std::move(item));
        }
      } else if (auto* tt = std::get_if<ListTempTagsMsg>(&r.kind)) {
        {
          auto item_ = ListTempTagsItem::done();
          (void)co_await tt->tx.send(std::move(item_));
        }
      }
    };
    auto fake = co_await FakeStore::start(std::move(fake_h));
    auto list = co_await fake.store.blobs().list();
    EXPECT_TRUE(list);
    auto first = co_await list->next();
    // The script sends "a" first, yet the empty hash leads the list: the client puts it there
    // itself.
    EXPECT_EQ(**first, EMPTY_HASH);
    auto second = co_await list->next();
    EXPECT_EQ(**second, Hash::of("a"));
    auto third = co_await list->next();
    // As the client already supplies the empty hash, a store that lists it breaks the protocol.
    // The listing gives one error and then stops.
    EXPECT_TRUE(third && !*third);
    EXPECT_EQ(third->error().display(),
              "protocol violation in ruvo_blobs::api::proto::rules::ListBlobsRules: the empty hash was listed");
    EXPECT_FALSE(co_await list->next());

    auto tags = co_await fake.store.tags().list();
    std::vector<std::string> names;
    std::string last_error;
    for (;;) {
      auto t = co_await tags->next();
      if (!t) break;
      if (*t) {
        names.emplace_back((*t)->name.bytes().as_string_view());
      } else {
        last_error = t->error().io().display();
      }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(last_error, "tag listing ended before completion");

    auto temp = co_await fake.store.tags().list_temp_tags();
    // A lone done item is a complete, empty listing and leaves no error behind, unlike the tag
    // listing above.
    EXPECT_FALSE(co_await temp->next());
    auto dead = co_await dead_store().tags().list();
    EXPECT_FALSE(dead);
  });
}

// A count is kept per value, rising with each tag created for it and falling when a tag is
// dropped. The inner scopes show 2, then 1, then 0.
TEST(TempTags, CountsAndLinks) {
  auto counters = std::make_shared<TempTagScopeState>();
  auto v = HashAndFormat::raw(Hash::of("v"));
  {
    TempTag a = TempTag::create(counters, v);
    {
      TempTag b = TempTag::create(counters, v);
      EXPECT_EQ(counters->count(v), 2u);
    }
    EXPECT_EQ(counters->count(v), 1u);
  }
  EXPECT_EQ(counters->count(v), 0u);
  TempTag late = TempTag::create(counters, v);
  counters.reset();  // the scope ended: dropping the tag does nothing
  // The tag does not own the counters, so it outlives them and merely loses its link.
  EXPECT_FALSE(late.has_link());
  TempTag unlinked(HashAndFormat::raw(EMPTY_HASH));
  EXPECT_FALSE(unlinked.has_link());
}

// ---------------------------------------------------------------- collections

// A tiny in-memory store: imports of bytes and full vorn exports.
awaitable<void> mem_store_serve(Request r, std::shared_ptr<std::map<Hash, util::Bytes>> blobs,
                                std::shared_ptr<TempTagScopeState> counters) {
  {
    if (auto* m = std::get_if<ImportBytesMsg>(&r.kind)) {
      Hash h = Hash::of(m->msg.data.view());
      (*blobs)[h] = m->msg.data;
      {
        auto item_ = IP::size(m->msg.data.size());
        (void)co_await m->tx.send(std::move(item_));
      }
      {
        auto item_ = IP::copy_finished();
        (void)co_await m->tx.send(std::move(item_));
      }
      {
        // Creates a counted tag in the format the request asked for; the tests read the counters
        // to see which tags are still alive.
        auto item_ = IP::done(TempTag::create(counters, HashAndFormat{h, m->msg.format}));
        (void)co_await m->tx.send(std::move(item_));
      }
    } else if (auto* e = std::get_if<ExportVornMsg>(&r.kind)) {
      auto it = blobs->find(e->msg.hash);
      // A hash that is not in the map is exported as an empty blob and not as an error.
      std::vector<std::uint8_t> data = it == blobs->end() ? std::vector<std::uint8_t>{} : it->second.to_vector();
      auto items = encode_items(data, e->msg.ranges);
      for (auto& item : items) (void)co_await e->tx.send(std::move(item));
    }
  }
}

// The map and counters are shared with the test, which can fill the map beforehand or inspect it
// afterwards.
Handler mem_store(std::shared_ptr<std::map<Hash, util::Bytes>> blobs, std::shared_ptr<TempTagScopeState> counters) {
  return [blobs, counters](Request r) { return mem_store_serve(std::move(r), blobs, counters); };
}

TEST(Collections, StoreAndLoad) {
  run([]() -> awaitable<void> {
    auto blobs = std::make_shared<std::map<Hash, util::Bytes>>();
    auto counters = std::make_shared<TempTagScopeState>();
    Handler fake_h = mem_store(blobs, counters);
    auto fake = co_await FakeStore::start(std::move(fake_h));
    std::vector<std::pair<std::string, Hash>> pairs{{"a", Hash::of("1")}, {"bc", Hash::of("2")}};
    Collection c = Collection::from_pairs(std::move(pairs));
    auto tag = co_await collection_store(c, fake.store);
    EXPECT_TRUE(tag);
    EXPECT_EQ(tag->format(), BlobKind::HashSeq);
    // Only the root stays protected.
    EXPECT_EQ(counters->live(), 1u);
    const util::Bytes& root = blobs->at(tag->hash());
    // Three hashes of 32 bytes, 96 in total: the metadata blob first, then one for each of the two
    // entries.
    EXPECT_EQ(root.size(), 32u * 3);
    // Expected metadata: a 13-byte header, the number of names (2), then each name behind its
    // length: 1 and "a", 2 and "bc".
    std::vector<std::uint8_t> meta = {'C', 'o', 'l', 'l', 'e', 'c', 't', 'i', 'o', 'n', 'V', '0', '.',
                                      0x02, 0x01, 0x61, 0x02, 0x62, 0x63};
    EXPECT_EQ(Hash::of(util::ByteView(root.data(), 32)).as_bytes().size(), 32u);
    EXPECT_EQ(blobs->at(Hash(*reinterpret_cast<const Hash::Bytes32*>(root.data()))).to_vector(), meta);
    // The blobs the two entries point to were never imported, so loading needs just the root and
    // the metadata.
    auto loaded = co_await collection_load(fake.store, tag->hash());
    EXPECT_TRUE(loaded);
    if (loaded) {
      EXPECT_EQ(*loaded, c);
    }
  });
}

// The awaitables are made now and run later, after the arguments that built
// them are gone: they must own what they use.
TEST(Collections, AwaitablesOutliveTheirArguments) {
  run([]() -> awaitable<void> {
    auto blobs = std::make_shared<std::map<Hash, util::Bytes>>();
    auto counters = std::make_shared<TempTagScopeState>();
    auto fake = co_await FakeStore::start(mem_store(blobs, counters));
    // Holds the awaitable, not its result, so that it can be made inside the inner scope and
    // started after that scope has ended.
    std::optional<awaitable<util::Result<TempTag, CollectionStoreError>>> storing;
    {
      Store store = fake.store;
      storing.emplace(collection_store(Collection::from_pairs({{"a", Hash::of("1")}}), store));
    }
    auto tag = co_await std::move(*storing);
    EXPECT_TRUE(tag);
    if (!tag) co_return;
    std::optional<awaitable<util::Result<Collection, CollectionLoadError>>> loading;
    {
      Store store = fake.store;
      Hash root = tag->hash();
      loading.emplace(collection_load(store, root));
    }
    auto loaded = co_await std::move(*loading);
    EXPECT_TRUE(loaded);
    if (loaded) {
      EXPECT_EQ(loaded->names, std::vector<std::string>{"a"});
    }
  });
}

// Lets the first import succeed with a counted tag and fails later ones with StorageFull. The
// counter is shared because each request runs in a new coroutine.
awaitable<void> fail_second(Request r, std::shared_ptr<TempTagScopeState> counters, std::shared_ptr<int> n) {
  auto& m = std::get<ImportBytesMsg>(r.kind);
  {
    auto item_ = IP::size(m.msg.data.size());
    (void)co_await m.tx.send(std::move(item_));
  }
  if ((*n)++ == 0) {
    {
      auto item_ = IP::done(TempTag::create(counters, HashAndFormat::raw(Hash::of(m.msg.data.view()))));
      (void)co_await m.tx.send(std::move(item_));
    }
  } else {
    {
      auto item_ = IP::fail(util::IoError(util::IoKind::StorageFull, "full"));
      (void)co_await m.tx.send(std::move(item_));
    }
  }
}

// Storing a collection takes more than one import. The first leaves a live tag and the second
// fails, so a count of 0 shows that the failed store released what it had already protected.
TEST(Collections, FailedStoreLeavesNoTemporaryTag) {
  run([]() -> awaitable<void> {
    auto counters = std::make_shared<TempTagScopeState>();
    auto n = std::make_shared<int>(0);
    Handler fake_h = [counters, n](Request r) { return fail_second(std::move(r), counters, n); };
    auto fake = co_await FakeStore::start(std::move(fake_h));
    std::vector<std::pair<std::string, Hash>> pairs{{"a", Hash::of("1")}};
    Collection c = Collection::from_pairs(std::move(pairs));
    auto tag = co_await collection_store(c, fake.store);
    EXPECT_FALSE(tag);
    EXPECT_EQ(counters->live(), 0u);
  });
}

// Exports known blobs normally. For an unknown hash it sends just a size of 32 * 1048576 + 1 =
// 33554433 bytes, one more than 32 MiB, and no data.
awaitable<void> huge_metadata(Request r, std::shared_ptr<std::map<Hash, util::Bytes>> blobs) {
  auto& e = std::get<ExportVornMsg>(r.kind);
  auto it = blobs->find(e.msg.hash);
  if (it != blobs->end()) {
    auto items = encode_items(it->second.to_vector(), e.msg.ranges);
    for (auto& item : items) (void)co_await e.tx.send(std::move(item));
  } else {
    VornItem size = vorn_tree::SizeItem{(std::uint64_t{32} << 20) + 1};
    (void)co_await e.tx.send(std::move(size));
  }
}

TEST(Collections, MetadataBlobAboveTheLimitIsRefusedBeforeItIsRead) {
  run([]() -> awaitable<void> {
    auto blobs = std::make_shared<std::map<Hash, util::Bytes>>();
    Hash meta = Hash::of("not stored here");
    // The root is exactly one hash long: a link to the metadata and no entries.
    util::Bytes root = util::Bytes::copy_from(meta.view());
    Hash root_hash = Hash::of(root.view());
    (*blobs)[root_hash] = root;
    Handler h = [blobs](Request r) { return huge_metadata(std::move(r), blobs); };
    auto fake = co_await FakeStore::start(std::move(h));
    auto r = co_await collection_load(fake.store, root_hash);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(error_text(r.error()).find("io error"), std::string::npos);
      auto& e = std::get<ExportVornError>(r.error());
      // "too large" shows that the announced size was refused. Had the loader gone on reading, it
      // would have met the end of the stream and reported that instead.
      EXPECT_NE(e.io_error()->display().find("too large"), std::string::npos) << e.io_error()->display();
    }
  });
}

TEST(Collections, LoadErrors) {
  // One stored pair of root and metadata blobs and the text expected in the error; a null text
  // means that loading succeeds.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> root;  // empty: use the metadata's hash only
    std::vector<std::uint8_t> meta;
    const char* want;
    std::size_t files = 0;  // entries after the metadata's in a built root
  };
  // Names two entries, while the root built for this case holds the metadata's hash alone: 2 names
  // against 0 links.
  std::vector<std::uint8_t> two_names = {'C', 'o', 'l', 'l', 'e', 'c', 't', 'i', 'o', 'n', 'V', '0', '.',
                                         2,   1,   'a', 1,   'b'};
  // Thirteen other bytes in place of the header, then a count of 0. Loading accepts this and gives
  // a collection of size 0.
  std::vector<std::uint8_t> zero_names = {'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 0};
  // Announces one name of 5 bytes but has just 1. The case sets one file, so names and links agree
  // in number and the damaged name is what must be reported.
  std::vector<std::uint8_t> cut = {'C', 'o', 'l', 'l', 'e', 'c', 't', 'i', 'o', 'n', 'V', '0', '.', 1, 5, 'a'};
  const Case cases[] = {
      {"mismatch", {}, two_names, "names and links length mismatch"},
      {"empty collection with any header", {}, zero_names, nullptr},
      {"cut inside a name", {}, cut, "invalid collection metadata", 1},
      {"not a hash sequence", std::vector<std::uint8_t>(33), {}, "invalid hash sequence"},
  };
  for (auto& cc : cases) {
    SCOPED_TRACE(cc.name);
    const Case* cp = &cc;
    run([cp]() -> awaitable<void> {
      const Case& c = *cp;
      auto blobs = std::make_shared<std::map<Hash, util::Bytes>>();
      Hash meta_hash = Hash::of(util::ByteView(c.meta));
      (*blobs)[meta_hash] = util::Bytes::copy_from(util::ByteView(c.meta));
      std::vector<std::uint8_t> root = c.root;
      // Builds the root from the metadata's hash plus one filler link per file. With one file that
      // is 64 bytes: the hash, then 32 bytes of value 1. The case with 33 bytes of its own skips
      // this, as that length cannot be split into hashes.
      if (root.empty()) {
        root.assign(meta_hash.as_bytes().begin(), meta_hash.as_bytes().end());
        for (std::size_t i = 0; i < c.files; ++i) root.insert(root.end(), 32, static_cast<std::uint8_t>(i + 1));
      }
      Hash root_hash = Hash::of(util::ByteView(root));
      (*blobs)[root_hash] = util::Bytes::copy_from(util::ByteView(root));
      Handler fake_h = mem_store(blobs, std::make_shared<TempTagScopeState>());
    auto fake = co_await FakeStore::start(std::move(fake_h));
      auto r = co_await collection_load(fake.store, root_hash);
      if (!c.want) {
        EXPECT_TRUE(r);
        if (r) {
          EXPECT_EQ(r->size(), 0u);
        }
      } else {
        EXPECT_FALSE(r);
        if (!r) {
          // Searches for a part of the text, so the wrapping around the message may vary between
          // error kinds.
          EXPECT_NE(error_text(r.error()).find(c.want), std::string::npos) << error_text(r.error());
        }
      }
    });
  }
}

}  // namespace
}  // namespace ruvo_blobs::api
