// Garbage collection against a scripted store: a task that serves the
// store's request channel from tags, temporary tags and blobs held in
// memory, answers vorn exports with the real encoder, and fails any
// request kind on demand.

#include "ruvo-blobs/store/gc/gc.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "util/diag.hpp"
#include "vorn-tree/encode.hpp"
#include "vorn-tree/io.hpp"
#include "vorn-tree/outboard.hpp"

namespace ruvo_blobs::store::gc {
namespace {

namespace rt = util::rt;
namespace diag = util::diag;
using namespace std::chrono_literals;
using api::Request;
using api::RequestKind;
using rt::awaitable;

// The primary template is declared but has no body, so asking for the index of a type in something
// other than a std::variant fails to compile.
template <class T, class V>
struct IndexOf;
template <class T, class... A>
struct IndexOf<T, std::variant<A...>> {
  // A lambda run at compile time compares T with each alternative and returns the first match. A
  // type that is not an alternative gives sizeof...(A), one past the last valid index, rather than
  // a compile error.
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, A>...};
    for (std::size_t i = 0; i < sizeof...(A); ++i)
      if (same[i]) return i;
    return sizeof...(A);
  }();
};
template <class Msg>
constexpr std::size_t kind_of = IndexOf<Msg, RequestKind>::value;

// These constants are compared with Request::tag() in handle(), so both must number the
// alternatives of RequestKind the same way. They also serve as keys of fail_after and as the
// entries of FakeState::requests.
constexpr std::size_t LIST_BLOBS = kind_of<api::ListBlobsMsg>;
constexpr std::size_t DELETE_BLOBS = kind_of<api::DeleteBlobsMsg>;
constexpr std::size_t EXPORT_VORN = kind_of<api::ExportVornMsg>;
constexpr std::size_t LIST_TAGS = kind_of<api::ListTagsMsg>;
constexpr std::size_t LIST_TEMP_TAGS = kind_of<api::ListTempTagsMsg>;
constexpr std::size_t SYNC_DB = kind_of<api::SyncDbMsg>;
constexpr std::size_t CLEAR_PROTECTED = kind_of<api::ClearProtectedMsg>;

// The tests compare this text literally, for example "scripted ListTags failure", both in event
// lines and in the error a pass returns.
util::IoError scripted_failure(std::size_t kind) {
  return util::IoError(util::IoKind::Other, fmt::format("scripted {} failure", api::request_kind_name(kind)));
}

// What the scripted store holds and what it was asked.
struct FakeState {
  std::map<Hash, util::Bytes> blobs;  // listed in hash order
  std::vector<api::TagEntry> tags;    // listed in this order
  std::vector<HashAndFormat> temp_tags;
  std::set<Hash> protected_hashes;  // a delete without force skips them
  // Request kind → how many items (streams) or answered requests
  // (one-shot replies) go well before the store fails it.
  std::map<std::size_t, std::size_t> fail_after;
  // Runs when a ListBlobs request arrives (a blob appearing mid-pass).
  std::function<void(FakeState&)> on_list_blobs;
  // Holds SyncDb replies instead of answering them.
  bool hold_sync = false;
  // Keeping the reply here leaves its requester waiting until a test sends on it, which makes a
  // pass last as long as the test wants.
  std::vector<api::Reply<api::ApiResult>> held_syncs;

  // Every request is recorded before it is answered, so failed and held ones are counted too,
  // unlike in `deletes`.
  std::vector<std::size_t> requests;  // kinds, in arrival order
  // One entry for each delete that was carried out, holding the hashes as sent. Protected hashes
  // appear here although their blobs stay.
  std::vector<std::vector<Hash>> deletes;
  std::vector<Hash> exports;
  // Counts one-shot requests of the kinds that have a fail_after entry; other kinds are not
  // counted.
  std::map<std::size_t, std::size_t> answered;

  std::size_t count(std::size_t kind) const { return std::count(requests.begin(), requests.end(), kind); }
  // Whether a one-shot request of `kind` fails now.
  bool fails_now(std::size_t kind) {
    auto f = fail_after.find(kind);
    // The old count is compared and then raised. With a limit of 1, the first request sees 0 >= 1
    // and succeeds, the second sees 1 >= 1 and fails, and so does each later one. A limit of 0
    // fails the first.
    return f != fail_after.end() && answered[kind]++ >= f->second;
  }
  // No value means the listing ends normally. For exports the mere presence of a limit makes them
  // fail, whatever its number.
  std::optional<std::size_t> stream_limit(std::size_t kind) const {
    auto f = fail_after.find(kind);
    if (f == fail_after.end()) return std::nullopt;
    return f->second;
  }
  std::set<Hash> stored() const {
    std::set<Hash> s;
    for (auto& [h, _] : blobs) s.insert(h);
    return s;
  }

  Hash add_blob(util::Bytes data) {
    // The hash must be taken before the data is moved into the map. Adding the same content twice
    // leaves a single blob.
    Hash h = Hash::of(data.view());
    blobs[h] = std::move(data);
    return h;
  }
  Hash add_raw(std::string_view text) { return add_blob(util::Bytes::copy_from(text)); }
  Hash add_seq(const std::vector<Hash>& entries) {
    // A hash sequence is its entries' 32-byte hashes laid end to end with no header, so two
    // entries make a 64-byte blob. The entries need not be stored themselves.
    std::vector<std::uint8_t> b(entries.size() * 32);
    for (std::size_t i = 0; i < entries.size(); ++i) std::memcpy(b.data() + i * 32, entries[i].as_bytes().data(), 32);
    return add_blob(util::Bytes(std::move(b)));
  }
  // The hash is not checked against `blobs`, which lets a test tag content the store does not
  // have. The same hash may be tagged repeatedly, with different kinds.
  void tag(std::string_view name, const Hash& h, BlobKind k) { tags.push_back({Tag::from(name), h, k}); }
};

// Sends `items`, failing after the kind's limit when it has one; a
// vanished reader stops it.
template <class Item>
awaitable<void> send_items(api::Items<Item> tx, std::vector<Item> items, std::optional<std::size_t> limit,
                           std::size_t kind, Item done) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    // With five items and a limit of 2, items 0 and 1 are sent and then the failure, with no done
    // item after it.
    if (limit && i == *limit) break;
    auto sent = co_await tx.send(std::move(items[i]));
    if (!sent) co_return;
  }
  // Moved-from items still count in size(), so the comparison holds after the loop. A limit equal
  // to the item count sends everything and then fails; a larger one is never reached and the
  // listing ends with `done`.
  auto last = limit && *limit <= items.size() ? Item::fail(api::Error(scripted_failure(kind))) : std::move(done);
  (void)co_await tx.send(std::move(last));
}

// Encodes the whole blob against a freshly built outboard, so a reader that validates gets a
// genuine stream. An encoding failure is recorded as a test failure, and whatever items were
// collected are still returned.
std::vector<vorn_tree::VornItem> encode_all(const util::Bytes& data) {
  auto ob = vorn_tree::create_outboard(data);
  vorn_tree::MemReader reader(data);
  vorn_tree::VecSink sink;
  EXPECT_TRUE(vorn_tree::encode_ranges_validated(reader, ob, vorn_tree::ChunkRangeSet::all(), sink));
  return std::move(sink.items);
}

// No closing item is sent here, unlike in send_items: the stream ends when this coroutine finishes
// and its sender is destroyed. An export error travels as an ordinary item in `items`.
awaitable<void> send_vorn(api::Items<vorn_tree::VornItem> tx, std::vector<vorn_tree::VornItem> items) {
  for (auto& it : items) {
    auto sent = co_await tx.send(std::move(it));
    if (!sent) co_return;
  }
}

// Answers one request; item streams are answered by tasks of their own
// (as the real store's listings are), so a reader may send further
// requests meanwhile.
void handle(FakeState& st, Request r, rt::TaskSet<void>& streams) {
  const std::size_t kind = r.tag();
  // Recording comes first so that a test sees the request even when the branch below fails it,
  // holds it or returns early.
  st.requests.push_back(kind);
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        // The branches are chosen at compile time because the message types differ in their fields
        // and reply channels.
        if constexpr (std::is_same_v<M, api::ListTempTagsMsg>) {
          // The listing is copied out before the sending task is spawned. Later changes to the
          // state therefore neither alter a listing under way nor invalidate anything that task
          // uses.
          std::vector<api::ListTempTagsItem> items;
          for (auto& t : st.temp_tags) items.push_back(api::ListTempTagsItem::of(t));
          streams.spawn(send_items(std::move(m.tx), std::move(items), st.stream_limit(kind), kind,
                                   api::ListTempTagsItem::done()));
        } else if constexpr (std::is_same_v<M, api::ListTagsMsg>) {
          std::vector<api::ListTagsItem> items;
          for (auto& t : st.tags) items.push_back(api::ListTagsItem::of(t));
          streams.spawn(send_items(std::move(m.tx), std::move(items), st.stream_limit(kind), kind,
                                   api::ListTagsItem::done()));
        } else if constexpr (std::is_same_v<M, api::ListBlobsMsg>) {
          // The hook must run before the snapshot below, so that a blob it adds is part of this
          // very listing and the sweep has to deal with it.
          if (st.on_list_blobs) st.on_list_blobs(st);
          std::vector<api::ListBlobsItem> items;
          for (auto& [h, _] : st.blobs) items.push_back(api::ListBlobsItem::of(h));
          streams.spawn(send_items(std::move(m.tx), std::move(items), st.stream_limit(kind), kind,
                                   api::ListBlobsItem::done()));
        } else if constexpr (std::is_same_v<M, api::ExportVornMsg>) {
          // Recorded before the lookup, so exports of absent blobs and failing exports show up as
          // well. A test can thus count how often each root was read.
          st.exports.push_back(m.msg.hash);
          std::vector<vorn_tree::VornItem> items;
          auto b = st.blobs.find(m.msg.hash);
          // A blob that is not stored reports "blob not found" even when an export failure is
          // scripted.
          if (st.stream_limit(kind) || b == st.blobs.end()) {
            auto io = b == st.blobs.end() ? util::IoError(util::IoKind::NotFound, "blob not found")
                                          : scripted_failure(kind);
            items.emplace_back(vorn_tree::ErrorItem{vorn_tree::VornEncodeError::io(std::move(io))});
          } else {
            items = encode_all(b->second);
          }
          streams.spawn(send_vorn(std::move(m.tx), std::move(items)));
        } else if constexpr (std::is_same_v<M, api::DeleteBlobsMsg>) {
          // A failing delete leaves both `deletes` and `blobs` untouched, so a test can tell the
          // batches carried out from the ones merely requested.
          if (st.fails_now(kind)) {
            (void)m.tx.send(util::unexpected(api::Error(scripted_failure(kind))));
            return;
          }
          // Collection must never force a delete, since that would override the protection of
          // blobs written during a pass.
          EXPECT_FALSE(m.msg.force);
          st.deletes.push_back(m.msg.hashes);
          // Protected hashes are skipped silently and the reply is still a success, so the sender
          // does not learn which blobs stayed.
          for (auto& h : m.msg.hashes)
            if (m.msg.force || !st.protected_hashes.contains(h)) st.blobs.erase(h);
          (void)m.tx.send(api::ApiResult{});
        } else if constexpr (std::is_same_v<M, api::SyncDbMsg>) {
          // A scripted failure takes precedence over holding, so a sync that is due to fail is
          // answered at once.
          if (st.fails_now(kind)) {
            (void)m.tx.send(util::unexpected(api::Error(scripted_failure(kind))));
          } else if (st.hold_sync) {
            st.held_syncs.push_back(std::move(m.tx));
          } else {
            (void)m.tx.send(api::ApiResult{});
          }
        } else if constexpr (std::is_same_v<M, api::ClearProtectedMsg>) {
          if (st.fails_now(kind)) {
            (void)m.tx.send(util::unexpected(api::Error(scripted_failure(kind))));
            return;
          }
          st.protected_hashes.clear();
          (void)m.tx.send(api::ApiResult{});
        } else {
          // Any other request kind compiles but fails the test when it arrives, which pins down
          // the set of requests collection may make.
          ADD_FAILURE() << "unexpected request " << api::request_kind_name(kind);
        }
      },
      r.kind);
}

// Both parameters are taken by value and so live in the coroutine's frame. The task shares
// ownership of the state and does not depend on the FakeStore object staying alive.
awaitable<void> serve(api::mpsc::Receiver<Request> rx, std::shared_ptr<FakeState> st) {
  auto ex = co_await boost::asio::this_coro::executor;
  rt::TaskSet<void> streams(ex);
  for (;;) {
    // An empty result means that no sender is left, which is how dropping the store ends this
    // task. handle() does not suspend, so each request is fully applied to the state before the
    // next one is taken.
    auto r = co_await rx.recv();
    if (!r) break;
    handle(*st, std::move(*r), streams);
  }
  // Listings and exports still being sent are waited for, so the task ends after its streams do.
  while (co_await streams.join_next()) {
  }
}

// start() has to be awaited before `store` or `task` is used, since both are empty until then.
// State can be filled before or after it, because the serving task reads it at the moment a
// request arrives.
struct FakeStore {
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::optional<api::Store> store;
  std::optional<rt::JoinHandle<void>> task;

  FakeState& st() { return *state; }
  // Starts serving on the current executor.
  awaitable<void> start() {
    // The sender goes into `store` and the receiver into the serving task. Resetting `store`
    // therefore closes the channel, provided nothing else holds the store strongly.
    auto [tx, rx] = api::mpsc::channel<Request>(api::REQUEST_CAPACITY);
    auto ex = co_await boost::asio::this_coro::executor;
    task.emplace(rt::spawn(ex, serve(std::move(rx), state)));
    store.emplace(std::move(tx));
  }
};

// The callable stays alive until block_on returns, so the coroutine it creates cannot outlive it.
// The ASSERT_ macros contain a plain return, which a coroutine does not allow, so test bodies must
// use the EXPECT_ ones.
template <class F>
void run(F&& f) {
  rt::block_on(f());
}

// One event as a line: "D text", "W text", "E error".
template <class Phase>
std::string line(const PhaseEvent<Phase>& e) {
  using Kind = typename PhaseEvent<Phase>::Kind;
  // `error` is optional on a warning and is merely flagged there, but an Error event must carry
  // one, as it is dereferenced unchecked.
  switch (e.kind) {
    case Kind::Debug: return "D " + e.text;
    case Kind::Warning: return "W " + e.text + (e.error ? " +error" : "");
    case Kind::Error: return "E " + e.error->display();
  }
  return "?";
}

template <class Phase>
awaitable<std::vector<std::string>> lines_of(rt::Generator<PhaseEvent<Phase>> g) {
  // The generator advances only while it is being awaited here, and it may hold references such as
  // the live set, which must outlive this call.
  std::vector<std::string> out;
  for (;;) {
    auto e = co_await g.next();
    if (!e) break;
    out.push_back(line(*e));
  }
  co_return out;
}

// The gc events captured, as "LEVEL message".
std::vector<std::string> gc_log(diag::ScopedCapture& cap) {
  // Events of other targets are dropped, so logging elsewhere does not disturb the exact
  // comparisons. Event fields are not part of the line; tests read them from the capture.
  std::vector<std::string> out;
  for (auto& e : cap->events())
    if (e.target == TARGET) out.push_back(std::string(diag::level_name(e.level)) + " " + e.message);
  return out;
}

// Builds the text with the same debug() call that the mark phase uses, so the expected lines hold
// no hash literals.
std::string root(const Hash& h, BlobKind k) { return HashAndFormat{h, k}.debug(); }

// ---------------------------------------------------------------- mark

TEST(GcMark, EmptyStoreYieldsThreeProgressTextsAndCountsWhatWasHeldBefore) {
  run([]() -> awaitable<void> {
    FakeStore fake;
    co_await fake.start();
    LiveSet live;
    auto lines = co_await lines_of(gc_mark(*fake.store, live));
    EXPECT_EQ(lines, (std::vector<std::string>{"D traversing temp roots", "D traversing tags",
                                               "D gc mark done. found 0 live blobs"}));
    // The mark phase never lists blobs, and without a hash-sequence root it exports nothing
    // either.
    EXPECT_EQ(fake.st().requests, (std::vector<std::size_t>{LIST_TEMP_TAGS, LIST_TAGS}));

    // Hashes held before the run stay and count.
    LiveSet held{Hash::of("x"), Hash::of("y")};
    auto again = co_await lines_of(gc_mark(*fake.store, held));
    EXPECT_EQ(again.back(), "D gc mark done. found 2 live blobs");
  });
}

TEST(GcMark, RootsFromTempTagsAndTagsAndEachHashSeqReadOnce) {
  run([]() -> awaitable<void> {
    FakeStore fake;
    co_await fake.start();
    auto& st = fake.st();
    Hash a = st.add_raw("a"), b = st.add_raw("b"), c = st.add_raw("c"), t = st.add_raw("temp");
    Hash inner = st.add_raw("inner");
    Hash nested = st.add_seq({inner});          // an entry that is itself a hash sequence
    // The Raw tag alone would keep just this blob; the HashSeq tag is what also keeps `a` and `b`.
    // The two must not cancel each other out, whichever is listed first.
    Hash both = st.add_seq({a, b});            // held as Raw by one tag, HashSeq by another
    Hash thrice = st.add_seq({c, nested});     // held by three tags
    st.temp_tags = {HashAndFormat::raw(t)};
    st.tag("raw", both, BlobKind::Raw);
    st.tag("seq", both, BlobKind::HashSeq);
    for (auto name : {"t1", "t2", "t3"}) st.tag(name, thrice, BlobKind::HashSeq);
    // A name that is not UTF-8 shows as hex.
    st.tags.push_back({Tag::copy_from(util::ByteView(std::vector<std::uint8_t>{0xff, 0x00, 0x41})), a, BlobKind::Raw});

    LiveSet live;
    auto lines = co_await lines_of(gc_mark(*fake.store, live));
    std::vector<std::string> expected{
        "D traversing temp roots",
        "D adding temp root " + root(t, BlobKind::Raw),
        "D traversing tags",
        "D adding root Tag(\"raw\") " + root(both, BlobKind::Raw),
        "D adding root Tag(\"seq\") " + root(both, BlobKind::HashSeq),
        "D adding root Tag(\"t1\") " + root(thrice, BlobKind::HashSeq),
        "D adding root Tag(\"t2\") " + root(thrice, BlobKind::HashSeq),
        "D adding root Tag(\"t3\") " + root(thrice, BlobKind::HashSeq),
        "D adding root Tag(ff0041) " + root(a, BlobKind::Raw),
        "D gc mark done. found 7 live blobs",
    };
    EXPECT_EQ(lines, expected);
    // Seven hashes: the temp root, the two sequences, and their entries a, b, c and nested.
    // `nested` is live as an entry but is no root, so its content is never read.
    EXPECT_EQ(live, (LiveSet{t, both, thrice, a, b, c, nested}));
    EXPECT_FALSE(live.contains(inner));  // not expanded past one level
    // Compared as a set because the order in which roots are read follows the live set's own
    // order, not that of the tags. The size check below then rules out a second read of either
    // one.
    EXPECT_EQ(std::set<Hash>(st.exports.begin(), st.exports.end()), (std::set<Hash>{both, thrice}));
    EXPECT_EQ(st.exports.size(), 2u);
  });
}

TEST(GcMark, BadHashSeqContentWarnsAndTheRunGoesOn) {
  run([]() -> awaitable<void> {
    FakeStore fake;
    co_await fake.start();
    auto& st = fake.st();
    // One whole chunk group of 512 entries, then 8 stray bytes in the next leaf.
    std::vector<std::uint8_t> content(16384 + 8);
    for (std::size_t i = 0; i < 512; ++i) {
      Hash e = Hash::of(fmt::format("entry {}", i));
      std::memcpy(content.data() + i * 32, e.as_bytes().data(), 32);
    }
    Hash ragged = st.add_blob(util::Bytes(std::move(content)));
    // The text is 40 bytes, one 32-byte entry plus 8 left over. All of it sits in one leaf, so not
    // even the first 32 bytes become an entry, as the count of live hashes below confirms.
    Hash short_seq = st.add_raw("forty bytes, which is not a multiple...!");
    // A root's hash becomes live when its tag is read, before its content is asked for, so a tag
    // on absent content still adds to the live set.
    Hash missing = Hash::of("not stored");
    st.tag("ragged", ragged, BlobKind::HashSeq);
    st.tag("short", short_seq, BlobKind::HashSeq);
    st.tag("missing", missing, BlobKind::HashSeq);

    LiveSet live;
    auto lines = co_await lines_of(gc_mark(*fake.store, live));
    std::size_t invalid = 0, not_found = 0, warnings = 0;
    for (auto& l : lines) {
      if (!l.starts_with("W ")) continue;
      ++warnings;
      EXPECT_TRUE(l.starts_with("W error while traversing hashseq: ")) << l;
      if (l == "W error while traversing hashseq: invalid hash sequence") ++invalid;
      if (l == "W error while traversing hashseq: Io(blob not found)") ++not_found;
    }
    // One warning for each bad root: a broken sequence ends its own stream and the next root is
    // still read.
    EXPECT_EQ(warnings, 3u);
    EXPECT_EQ(invalid, 2u);  // the ragged tail and the short one
    EXPECT_EQ(not_found, 1u);
    // The roots stay live; the entries before the bad piece too.
    EXPECT_EQ(live.size(), 3u + 512u);
    EXPECT_TRUE(live.contains(ragged) && live.contains(short_seq) && live.contains(missing));
    EXPECT_EQ(lines.back(), fmt::format("D gc mark done. found {} live blobs", 3 + 512));
  });
}

TEST(GcMark, AFailingListingEndsTheRunWithItsError) {
  struct Case {
    const char* name;
    std::size_t kind;
    // Items delivered before the failure. With the temporary tags z and y and a limit of 1, z is
    // reported, y is not, and tags are never listed.
    std::size_t after;
    std::vector<std::string> tail;  // the lines after "D traversing temp roots"
  };
  run([]() -> awaitable<void> {
    Hash x = Hash::of("x"), y = Hash::of("y"), z = Hash::of("z");
    const std::vector<Case> cases{
        {"temp tags", LIST_TEMP_TAGS, 1,
         {"D adding temp root " + root(z, BlobKind::Raw), "E scripted ListTempTags failure"}},
        {"tags after two", LIST_TAGS, 2,
         {"D adding temp root " + root(z, BlobKind::Raw), "D adding temp root " + root(y, BlobKind::Raw),
          "D traversing tags", "D adding root Tag(\"x\") " + root(x, BlobKind::HashSeq),
          "D adding root Tag(\"y\") " + root(y, BlobKind::Raw),
          "E scripted ListTags failure"}},
    };
    // Each case gets a fresh store and live set, so neither scripted limits nor recorded requests
    // carry over.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      FakeStore fake;
      co_await fake.start();
      auto& st = fake.st();
      st.temp_tags = {HashAndFormat::raw(z), HashAndFormat::raw(y)};
      st.tag("x", x, BlobKind::HashSeq);
      st.tag("y", y, BlobKind::Raw);
      st.tag("z", z, BlobKind::Raw);
      st.fail_after[c.kind] = c.after;
      LiveSet live;
      auto lines = co_await lines_of(gc_mark(*fake.store, live));
      std::vector<std::string> expected{"D traversing temp roots"};
      expected.insert(expected.end(), c.tail.begin(), c.tail.end());
      EXPECT_EQ(lines, expected);
      // In the second case x has already been collected as a HashSeq root, yet the failed listing
      // returns before the stage that reads sequences.
      EXPECT_TRUE(st.exports.empty());  // no hash sequence is read
    }
    // A store that is gone: the request itself fails.
    LiveSet live;
    // The receiver is destroyed when the lambda returns, so the store holds a sender whose channel
    // is already closed.
    api::Store dead = [] {
      auto [tx, rx] = api::mpsc::channel<Request>(1);
      return api::Store(std::move(tx));
    }();
    auto lines = co_await lines_of(gc_mark(dead, live));
    EXPECT_EQ(lines, (std::vector<std::string>{"D traversing temp roots", "E the store is not taking requests"}));
  });
}

// ---------------------------------------------------------------- sweep

TEST(GcSweep, BatchesOfAHundredInListingOrderThenOneSync) {
  struct Case {
    std::size_t dead;
    std::size_t live;
    std::vector<std::size_t> batches;
  };
  run([]() -> awaitable<void> {
    // For 250 dead blobs the batches are 100, 100 and 50. Exactly 100 gives one batch with no
    // empty one after it, and with nothing dead no delete is sent at all.
    for (const Case& c : {Case{0, 0, {}}, Case{100, 0, {100}}, Case{250, 0, {100, 100, 50}},
                          Case{0, 30, {}}, Case{150, 150, {100, 50}}}) {
      SCOPED_TRACE(fmt::format("{} dead, {} live", c.dead, c.live));
      FakeStore fake;
      co_await fake.start();
      auto& st = fake.st();
      LiveSet live;
      std::set<Hash> dead;
      for (std::size_t i = 0; i < c.dead + c.live; ++i) {
        Hash h = st.add_raw(fmt::format("blob {}", i));
        // Liveness goes by creation order while the listing goes by hash, so live and dead blobs
        // are mixed in the listing. Batches count dead blobs alone: 150 dead among 150 live still
        // give 100 and 50.
        if (i < c.live)
          live.insert(h);
        else
          dead.insert(h);
      }
      auto lines = co_await lines_of(gc_sweep(*fake.store, live));
      EXPECT_EQ(lines, (std::vector<std::string>{fmt::format("D deleted {} blobs", c.dead)}));
      std::vector<std::size_t> sizes;
      std::vector<Hash> sent;
      for (auto& d : st.deletes) {
        sizes.push_back(d.size());
        sent.insert(sent.end(), d.begin(), d.end());
      }
      EXPECT_EQ(sizes, c.batches);
      EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));  // listing order
      EXPECT_EQ(std::set<Hash>(sent.begin(), sent.end()), dead);
      // A single sync closes the sweep even when nothing was deleted, and it comes after the last
      // delete.
      EXPECT_EQ(st.count(SYNC_DB), 1u);
      EXPECT_EQ(st.requests.back(), SYNC_DB);
      EXPECT_EQ(st.stored().size(), c.live);
    }
  });
}

TEST(GcSweep, FailuresEndTheStreamWithOneErrorAndSendNothingMore) {
  struct Case {
    const char* name;
    std::size_t kind;
    std::size_t after;
    std::size_t deletes_done;
    std::size_t left;
  };
  run([]() -> awaitable<void> {
    // With 250 dead blobs, a listing that fails after 150 has had one batch of 100 deleted; the 50
    // collected since are not sent, leaving 150. A failing second delete also leaves 150. A
    // failing sync comes after all three batches, leaving none.
    for (const Case& c : {Case{"listing", LIST_BLOBS, 150, 1, 150}, Case{"second delete", DELETE_BLOBS, 1, 1, 150},
                          Case{"sync", SYNC_DB, 0, 3, 0}}) {
      SCOPED_TRACE(c.name);
      FakeStore fake;
      co_await fake.start();
      auto& st = fake.st();
      for (int i = 0; i < 250; ++i) st.add_raw(fmt::format("blob {}", i));
      st.fail_after[c.kind] = c.after;
      LiveSet live;
      auto lines = co_await lines_of(gc_sweep(*fake.store, live));
      EXPECT_EQ(lines, (std::vector<std::string>{
                           fmt::format("E scripted {} failure", api::request_kind_name(c.kind))}));
      EXPECT_EQ(st.deletes.size(), c.deletes_done);
      EXPECT_EQ(st.count(SYNC_DB), c.kind == SYNC_DB ? 1u : 0u);
      EXPECT_EQ(st.stored().size(), c.left);  // what was deleted stays deleted
    }
  });
}

// ---------------------------------------------------------------- pass

TEST(GcPass, LogsEachStepAndTheProtectCallbackAddsOrAborts) {
  run([]() -> awaitable<void> {
    FakeStore fake;
    co_await fake.start();
    auto& st = fake.st();
    Hash kept = st.add_raw("kept"), rescued = st.add_raw("rescued"), gone = st.add_raw("gone");
    Hash bad = st.add_raw("not a hash sequence");
    st.tag("k", kept, BlobKind::Raw);
    st.tag("bad", bad, BlobKind::HashSeq);

    diag::ScopedCapture cap;
    LiveSet live;
    // The captured hash lives in the lambda object, not in the coroutine's frame, so `add` must
    // stay alive until the pass has finished with the callback.
    ProtectCallback add = [rescued](LiveSet& l) -> awaitable<ProtectResult> {
      l.insert(rescued);
      co_return ProtectResult::Continue;
    };
    auto ok = co_await gc_run_once(*fake.store, live, &add);
    EXPECT_TRUE(ok);
    // `bad` survives although its content is no valid sequence: a traversal warning costs the
    // entries, not the root.
    EXPECT_EQ(st.stored(), (std::set<Hash>{kept, rescued, bad}));
    EXPECT_FALSE(st.stored().contains(gone));
    std::vector<std::string> expected{
        "DEBUG gc: start",
        "DEBUG traversing temp roots",
        "DEBUG traversing tags",
        "DEBUG adding root Tag(\"k\") " + root(kept, BlobKind::Raw),
        "DEBUG adding root Tag(\"bad\") " + root(bad, BlobKind::HashSeq),
        "WARN error while traversing hashseq: invalid hash sequence: None",
        "DEBUG gc mark done. found 2 live blobs",
        "DEBUG gc: sweep",
        "DEBUG deleted 1 blobs",
        "DEBUG gc: done",
    };
    EXPECT_EQ(gc_log(cap), expected);
    auto events = cap->events();
    for (auto& e : events) {
      if (e.message == "gc: start") {
        EXPECT_EQ(*e.field("externally_protected"), "0");
      }
      if (e.message == "gc: sweep") {
        // Marking found two blobs and logged that number; the callback then added `rescued`, which
        // makes three. It therefore runs after the mark phase and before the sweep.
        EXPECT_EQ(*e.field("total_protected"), "3");
      }
    }
    // Protection is cleared before anything is marked, so that blobs protected while the pass runs
    // keep their protection through the sweep.
    EXPECT_EQ(st.requests.front(), CLEAR_PROTECTED);

    // Abort: nothing is listed, deleted or synced.
    cap->clear();
    // Without this reset, the counts below would include the requests of the first pass.
    st.requests.clear();
    st.add_raw("another");
    live = LiveSet{Hash::of("from outside")};
    ProtectCallback abort = [](LiveSet&) -> awaitable<ProtectResult> { co_return ProtectResult::Abort; };
    auto aborted = co_await gc_run_once(*fake.store, live, &abort);
    // An abort asked for by the callback is a normal outcome, not an error, so a loop running
    // passes would carry on.
    EXPECT_TRUE(aborted);
    EXPECT_EQ(st.count(LIST_BLOBS) + st.count(DELETE_BLOBS) + st.count(SYNC_DB), 0u);
    auto log = gc_log(cap);
    EXPECT_EQ(log.back(), "INFO abort gc run: protect callback indicated abort");
    for (auto& e : cap->events())
      if (e.message == "gc: start") {
        // The count is taken from the live set as the caller handed it over, before marking adds
        // to it.
        EXPECT_EQ(*e.field("externally_protected"), "1");
      }
  });
}

TEST(GcPass, FailuresEndThePassWithTheirError) {
  struct Case {
    const char* name;
    std::size_t kind;
    std::string logged;  // the pass's own error line, if any
  };
  run([]() -> awaitable<void> {
    // A limit of 0 fails the first request of that kind. Failing to clear protection is returned
    // without an error line from the pass itself, while mark and sweep failures are both logged
    // and returned.
    for (const Case& c : {Case{"clear protected", CLEAR_PROTECTED, ""},
                          Case{"mark", LIST_TAGS, "ERROR error during gc mark: scripted ListTags failure"},
                          Case{"sweep", SYNC_DB, "ERROR error during gc sweep: scripted SyncDb failure"}}) {
      SCOPED_TRACE(c.name);
      FakeStore fake;
      co_await fake.start();
      fake.st().add_raw("x");
      fake.st().fail_after[c.kind] = 0;
      diag::ScopedCapture cap;
      LiveSet live;
      auto r = co_await gc_run_once(*fake.store, live, nullptr);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().display(), fmt::format("scripted {} failure", api::request_kind_name(c.kind)));
      }
      auto log = gc_log(cap);
      std::vector<std::string> errors;
      for (auto& l : log)
        if (l.starts_with("ERROR")) errors.push_back(l);
      EXPECT_EQ(errors, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
      EXPECT_TRUE(std::find(log.begin(), log.end(), "DEBUG gc: done") == log.end());
    }
  });
}

// A blob that appears while the pass runs is protected by the store and
// survives; everything reachable through a tagged hash sequence stays.
TEST(GcPass, RemovesExactlyTheUnreferencedBlobs) {
  run([]() -> awaitable<void> {
    FakeStore fake;
    co_await fake.start();
    auto& st = fake.st();
    Hash meta = st.add_raw("CollectionV0. names"), f1 = st.add_raw("file one"), f2 = st.add_raw("file two");
    Hash collection = st.add_seq({meta, f1, f2});
    Hash temp = st.add_raw("being imported");
    // The sequence is tagged Raw, so it is kept as a plain blob and its entry is not followed.
    // That entry has no other reference and must go.
    Hash seq_raw = st.add_seq({st.add_raw("behind a raw tag")});
    Hash behind_raw = Hash::of("behind a raw tag");
    // The last one is an untagged sequence naming f1. It protects nothing and is removed itself,
    // while f1 stays because the tagged collection lists it.
    std::set<Hash> junk{st.add_raw("junk 1"), st.add_raw("junk 2"), st.add_seq({f1})};
    st.tag("collection", collection, BlobKind::HashSeq);
    st.tag("raw view", seq_raw, BlobKind::Raw);
    st.temp_tags = {HashAndFormat::raw(temp)};
    Hash fresh;
    st.protected_hashes.insert(st.add_raw("protected before the pass"));  // cleared first
    // `fresh` is listed but not in the live set, so the sweep does ask for its deletion; the
    // store's protection is what keeps it. The variable is captured by reference and must outlive
    // the pass.
    st.on_list_blobs = [&fresh](FakeState& s) {
      fresh = s.add_raw("written during the pass");
      s.protected_hashes.insert(fresh);
    };
    LiveSet live;
    auto r = co_await gc_run_once(*fake.store, live, nullptr);
    EXPECT_TRUE(r);
    EXPECT_EQ(st.stored(), (std::set<Hash>{meta, f1, f2, collection, temp, seq_raw, fresh}));
    EXPECT_FALSE(st.stored().contains(behind_raw));
    for (auto& j : junk) EXPECT_FALSE(st.stored().contains(j));
  });
}

// ---------------------------------------------------------------- task

// Spawns the task on `mc` over the fake's store, held weakly.
awaitable<rt::JoinHandle<void>> start_loop(FakeStore& fake, rt::ManualClock& mc, rt::Duration interval,
                                           std::shared_ptr<const ProtectCallback> protect = nullptr) {
  GcSettings settings;
  settings.interval = interval;
  // Time stands still until a test advances this clock, so the pauses can be checked to the
  // nanosecond without real waiting.
  settings.clock = mc.clock();
  settings.protect_callback = std::move(protect);
  auto ex = co_await boost::asio::this_coro::executor;
  // The loop gets a downgraded handle, so the FakeStore keeps the strong one and decides when the
  // store goes away.
  co_return rt::spawn(ex, gc_loop(fake.store->downgrade(), std::move(settings)));
}

TEST(GcLoop, FirstPassAfterOneIntervalAndStopsWhenTheStoreIsDropped) {
  run([]() -> awaitable<void> {
    rt::ManualClock mc;
    FakeStore fake;
    co_await fake.start();
    auto& st = fake.st();
    st.add_raw("garbage");
    diag::ScopedCapture cap;
    // Adds a new hash every pass: the live set must be empty again at the
    // start of the next.
    auto calls = std::make_shared<int>(0);
    auto protect = std::make_shared<const ProtectCallback>([calls](LiveSet& l) -> awaitable<ProtectResult> {
      l.insert(Hash::of(fmt::format("pass {}", ++*calls)));
      co_return ProtectResult::Continue;
    });
    auto task = co_await start_loop(fake, mc, 1500ms, protect);

    // The loop must already be asleep before the clock moves; otherwise its pause would start from
    // the advanced time and end later than the test expects.
    co_await mc.wait_sleepers(1);
    mc.advance(1500ms - 1ns);
    // Yielding repeatedly gives the loop the chance to run if it had woken too early; a check made
    // straight away could pass by accident.
    for (int i = 0; i < 20; ++i) co_await rt::yield_now();
    EXPECT_TRUE(st.requests.empty());  // not before one full interval
    mc.advance(1ns);
    co_await mc.wait_sleepers(1);  // the pass is over, the next pause began
    EXPECT_EQ(st.count(CLEAR_PROTECTED), 1u);
    EXPECT_TRUE(st.stored().empty());

    // A pass longer than the interval: the next pause still lasts a full
    // interval from its end.
    st.hold_sync = true;
    mc.advance(1500ms);
    while (st.held_syncs.empty()) co_await rt::yield_now();
    // The pass is stuck on its sync while ten seconds go by, well over the 1.5s interval. Were the
    // pauses measured from the start of a pass, the next one would be due immediately.
    mc.advance(10s);
    (void)st.held_syncs.back().send(api::ApiResult{});
    co_await mc.wait_sleepers(1);
    // Turned off before the clock moves again, or the third pass would hang on its sync as well.
    st.hold_sync = false;
    const std::size_t passes = st.count(CLEAR_PROTECTED);
    mc.advance(1500ms - 1ns);
    for (int i = 0; i < 20; ++i) co_await rt::yield_now();
    EXPECT_EQ(st.count(CLEAR_PROTECTED), passes);
    mc.advance(1ns);
    co_await mc.wait_sleepers(1);
    EXPECT_EQ(st.count(CLEAR_PROTECTED), passes + 1);

    // Between passes the task holds the store only weakly.
    fake.store.reset();
    // Joined while the loop is still asleep, which shows that the sleeping loop keeps no sender
    // open.
    auto served = co_await fake.task->join();  // the store's channel ended
    EXPECT_TRUE(served);
    // The loop notices the missing store when its pause runs out, so the clock has to complete one
    // more interval before the task can end.
    mc.advance(1500ms);
    auto ended = co_await task.join();
    EXPECT_TRUE(ended);
    auto log = gc_log(cap);
    EXPECT_EQ(log.front(), "DEBUG gc enabled with interval 1.5s");
    EXPECT_EQ(log.back(), "DEBUG gc: store dropped, stopping");
    EXPECT_EQ(*calls, 3);
    std::size_t starts = 0;
    for (auto& e : cap->events()) {
      if (e.message == "gc: start") {
        ++starts;
        // The callback inserted a hash in each of the three passes; a live set carried over would
        // show 1 and then more here.
        EXPECT_EQ(*e.field("externally_protected"), "0");
      }
    }
    EXPECT_EQ(starts, 3u);
  });
}

TEST(GcLoop, AFailedPassEndsCollectionForGood) {
  run([]() -> awaitable<void> {
    rt::ManualClock mc;
    FakeStore fake;
    co_await fake.start();
    auto& st = fake.st();
    st.fail_after[CLEAR_PROTECTED] = 1;  // the second pass fails
    diag::ScopedCapture cap;
    auto task = co_await start_loop(fake, mc, 60s);
    co_await mc.wait_sleepers(1);
    mc.advance(60s);
    // Waits for the first, successful pass to finish and the second pause to begin, so that the
    // next advance triggers exactly the failing pass.
    co_await mc.wait_sleepers(1);
    mc.advance(60s);
    auto ended = co_await task.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(st.count(CLEAR_PROTECTED), 2u);
    // The store is still held here, so it is the error that ended the task, and no further pause
    // was started.
    EXPECT_EQ(mc.sleepers(), 0u);
    auto log = gc_log(cap);
    // The pass does not log this failure itself, so the line comes from the loop.
    EXPECT_EQ(log.back(), "ERROR error during gc run: scripted ClearProtected failure");
    EXPECT_EQ(std::count(log.begin(), log.end(), "DEBUG gc: done"), 1);
  });
}

TEST(GcLoop, DurationDebugText) {
  struct Case {
    rt::Duration d;
    const char* text;
  };
  // The unit is the largest of s, ms, µs and ns that gives at least 1, so 250ms is not written as
  // 0.25s. The fraction is exact with trailing zeros dropped: 1ms + 500ns is 1.0005ms. Zero falls
  // through to ns, and there is no unit above seconds.
  for (const Case& c : {Case{60s, "60s"}, Case{1500ms, "1.5s"}, Case{1s + 5ns, "1.000000005s"}, Case{250ms, "250ms"},
                        Case{1ms + 500ns, "1.0005ms"}, Case{3us, "3µs"}, Case{1500ns, "1.5µs"}, Case{7ns, "7ns"},
                        Case{0ns, "0ns"}}) {
    EXPECT_EQ(duration_debug(c.d), c.text);
  }
}

}  // namespace
}  // namespace ruvo_blobs::store::gc
