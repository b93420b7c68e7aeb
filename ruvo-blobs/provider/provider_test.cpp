// The provider end to end over in-memory streams with a real file store:
// what it sends decodes with the verified decoder; refusals, malformed and
// hostile requests give the codes and errors they should and leave the
// provider serving.
#include <gtest/gtest.h>

#include <numeric>

#include "ruvo-blobs/api/hash_seq_reader.hpp"
#include "ruvo-blobs/format/hash_seq.hpp"
#include "ruvo-blobs/provider/errors.hpp"
#include "ruvo-blobs/provider/get_walk.hpp"
#include "ruvo-blobs/provider/handle.hpp"
#include "ruvo-blobs/store/fs/actor/test_support.hpp"
#include "vorn-tree/decode.hpp"

namespace ruvo_blobs::provider {
namespace {

namespace rt = util::rt;
using namespace protocol;
using store::fs::testing::TempDir;
using store::fs::testing::with_store;

util::Bytes content(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + seed) ^ (i >> 10));
  return util::Bytes(std::move(v));
}

rt::awaitable<Hash> add(api::Store store, util::Bytes data, BlobKind kind = BlobKind::Raw) {
  auto aw = store.blobs().add_bytes(api::ImportBytes{std::move(data), kind, {}}).temp_tag();
  auto tag = co_await std::move(aw);
  EXPECT_TRUE(tag);
  co_return tag ? tag->hash() : Hash();
}

struct Answer {
  util::Bytes response;
  std::optional<std::string> reset;  // the read error's text when reset
  util::Result<void, util::Error> result;
  std::optional<std::uint64_t> request_stopped;
};

// Everything a receive stream yields until its end or its error.
rt::awaitable<std::pair<util::Bytes, std::optional<std::string>>> read_all(api::RecvStream& s) {
  std::vector<std::uint8_t> out;
  while (true) {
    auto c = co_await s.read_chunk(1 << 20);
    if (!c) co_return std::pair{util::Bytes(std::move(out)), std::optional<std::string>(c.error().display())};
    if (!*c) break;
    out.insert(out.end(), (*c)->begin(), (*c)->end());
  }
  co_return std::pair{util::Bytes(std::move(out)), std::optional<std::string>()};
}

// Sends `request` (and finishes) and serves it to completion.
rt::awaitable<Answer> exchange(api::Store store, util::Bytes request, EventSender events = {}) {
  auto req = api::make_pipe();
  auto resp = api::make_pipe();
  auto w = req.send->write_chunk(std::move(request));
  EXPECT_TRUE(co_await std::move(w));
  (void)req.send->finish();
  StreamPair pair{std::move(req.recv), std::move(resp.send), rt::Clock().now(), 7, 0, 0, std::move(events), {}};
  auto served = handle_stream(store, std::move(pair));
  auto result = co_await std::move(served);
  auto [bytes, reset] = co_await read_all(*resp.recv);
  Answer a{bytes, reset, std::move(result), {}};
  if (auto st = req.send->stopped_state(); st && *st) a.request_stopped = **st;
  co_return a;
}

// Awaitables are built into named variables (a GCC 12 coroutine fault
// destroys some temporaries of a co_await expression twice).
#define EXCHANGE(var, ...)          \
  auto var##_aw = exchange(__VA_ARGS__); \
  auto var = co_await std::move(var##_aw)
#define ADD(var, ...)          \
  auto var##_aw = add(__VA_ARGS__); \
  const Hash var = co_await std::move(var##_aw)

util::Bytes get_bytes(const Hash& h, ChunkRangeSetSeq ranges) {
  return encode_request(GetRequest{h, std::move(ranges)}).value();
}

// Decodes one section at `pos` of `response`, checks it against `data` and
// moves `pos` past it.
void expect_section(const util::Bytes& response, std::size_t& pos, const Hash& hash, const ChunkRangeSet& ranges,
                    const util::Bytes& data) {
  auto dec = vorn_tree::decode_ranges_from_buffer(hash.as_bytes(), ranges, response.slice_from(pos));
  ASSERT_TRUE(dec) << dec.error().display();
  EXPECT_EQ(dec->size, data.size());
  for (const auto& item : dec->items) {
    if (const auto* leaf = std::get_if<vorn_tree::LeafItem>(&item)) {
      ASSERT_LE(leaf->offset + leaf->data.size(), data.size());
      EXPECT_EQ(leaf->data, data.slice(leaf->offset, leaf->offset + leaf->data.size()));
    }
  }
  pos += dec->consumed;
}

TEST(Provider, ServesRawBlobsAndRanges) {
  TempDir dir;
  with_store(dir.path(), [](api::Store store) -> rt::awaitable<void> {
    const std::vector<std::size_t> sizes{0, 1, 1024, 16384 + 5, 100000};
    for (auto n : sizes) {
      const auto data = content(n, static_cast<std::uint8_t>(n));
      ADD(h, store, data);
      const std::vector<ChunkRangeSet> sets{ChunkRangeSet::all(), ChunkRangeSet::range(3, 5),
                                    // Wholly past the end: the last chunk comes.
                                    ChunkRangeSet::range(1000, 2000), ChunkRangeSet::from(50)};
      for (const auto& set : sets) {
        EXCHANGE(a, store, get_bytes(h, ChunkRangeSetSeq::from_root(set)));
        EXPECT_TRUE(a.result) << a.result.error().report();
        EXPECT_FALSE(a.reset);
        std::size_t pos = 0;
        expect_section(a.response, pos, h, set, data);
        EXPECT_EQ(pos, a.response.size()) << n << " " << set.debug();
      }
    }
  });
}

TEST(Provider, ServesCollectionsOfZeroOneAndSomeBlobs) {
  TempDir dir;
  with_store(dir.path(), [](api::Store store) -> rt::awaitable<void> {
    const std::vector<std::size_t> counts{0, 1, 5};
    for (std::size_t count : counts) {
      std::vector<util::Bytes> blobs;
      std::vector<Hash> hashes;
      for (std::size_t i = 0; i < count; ++i) {
        // One empty blob among them.
        blobs.push_back(content(i == 1 ? 0 : 3000 * i + 17, static_cast<std::uint8_t>(i)));
        ADD(added, store, blobs.back());
        hashes.push_back(added);
      }
      const auto seq = HashSeq::from_hashes(hashes);
      ADD(root, store, seq.bytes(), BlobKind::HashSeq);
      EXCHANGE(a, store, get_bytes(root, ChunkRangeSetSeq::all()));
      EXPECT_TRUE(a.result) << a.result.error().report();
      std::size_t pos = 0;
      expect_section(a.response, pos, root, ChunkRangeSet::all(), seq.bytes());
      for (std::size_t i = 0; i < count; ++i) expect_section(a.response, pos, hashes[i], ChunkRangeSet::all(), blobs[i]);
      EXPECT_EQ(pos, a.response.size());
      // Only child 1 (offset 2), and offsets past the end of the sequence.
      if (count == 5) {
        EXCHANGE(b, 
            store, get_bytes(root, ChunkRangeSetSeq::from_map_finite({{2, ChunkRangeSet::all()}, {40, ChunkRangeSet::all()}})));
        EXPECT_TRUE(b.result);
        pos = 0;
        expect_section(b.response, pos, hashes[1], ChunkRangeSet::all(), blobs[1]);
        EXPECT_EQ(pos, b.response.size());
        // GetMany: nothing for index 1.
        EXCHANGE(m, 
            store, encode_request(GetManyRequest{{hashes[0], hashes[2], hashes[3]},
                                                 ChunkRangeSetSeq::from_map_open({{0, ChunkRangeSet::all()},
                                                                                  {1, ChunkRangeSet()},
                                                                                  {2, ChunkRangeSet::all()}})})
                       .value());
        EXPECT_TRUE(m.result);
        pos = 0;
        expect_section(m.response, pos, hashes[0], ChunkRangeSet::all(), blobs[0]);
        expect_section(m.response, pos, hashes[3], ChunkRangeSet::all(), blobs[3]);
        EXPECT_EQ(pos, m.response.size());
      }
    }
    EXCHANGE(empty_many, store, encode_request(GetManyRequest{{}, ChunkRangeSetSeq::all()}).value());
    EXPECT_TRUE(empty_many.result);
    EXPECT_EQ(empty_many.response.size(), 0u);
  });
}

TEST(Provider, ChildrenOfARootThatIsNoHashSequence) {
  TempDir dir;
  with_store(dir.path(), [](api::Store store) -> rt::awaitable<void> {
    const auto data = content(100, 1);  // not a multiple of 32
    ADD(h, store, data);
    EXCHANGE(a, store, get_bytes(h, ChunkRangeSetSeq::all()));
    EXPECT_FALSE(a.result);
    if (a.result) co_return;
    EXPECT_EQ(a.result.error().display(), "Invalid hash sequence");
    // (A reset discards what the pipe still held, so the root's section is
    // not checked here.)
    EXPECT_EQ(a.reset, "stream reset by peer: error 3");
  });
}

TEST(Provider, RefusalsAndMalformedRequests) {
  TempDir dir;
  with_store(dir.path(), [](api::Store store) -> rt::awaitable<void> {
    ADD(h, store, content(5000, 3));
    // The default sender refuses Push and Observe with code 1.
    EXCHANGE(push, store, encode_request(PushRequest{h, ChunkRangeSetSeq::from_root(ChunkRangeSet::all())}).value());
    EXPECT_FALSE(push.result);
    EXPECT_EQ(push.reset, "stream reset by peer: error 1");
    EXPECT_EQ(push.request_stopped, 1u);
    EXCHANGE(observe, store, encode_request(ObserveWireRequest{h, {}}).value());
    EXPECT_EQ(observe.reset, "stream reset by peer: error 1");
    // get Disabled: code 1, no section.
    EventMask mask;
    mask.get = RequestMode::Disabled;
    auto [tx, rx] = mpsc::channel<ProviderProto>(4);
    EXCHANGE(disabled, store, get_bytes(h, ChunkRangeSetSeq::all()), EventSender(mask, tx));
    EXPECT_EQ(disabled.reset, "stream reset by peer: error 1");
    EXPECT_EQ(disabled.response.size(), 0u);
    EXPECT_FALSE(rx.try_recv());
    // Types that are no requests, before any body byte is read.
    const std::vector<std::uint8_t> types{2, 7, 10, 127, 128};
    for (std::uint8_t t : types) {
      EXCHANGE(a, store, util::Bytes(std::vector<std::uint8_t>{t, 0, 0, 0}));
      EXPECT_FALSE(a.result);
      if (a.result) co_return;
      EXPECT_EQ(a.result.error().display(), "failed to deserialize request type");
      EXPECT_FALSE(a.reset);
      EXPECT_EQ(a.response.size(), 0u);
      EXPECT_EQ(a.request_stopped, 0u);
    }
    // A body that does not decode.
    EXCHANGE(bad, store, util::Bytes(std::vector<std::uint8_t>{0, 1, 2, 3}));
    EXPECT_FALSE(bad.result);
    if (bad.result) co_return;
    EXPECT_EQ(bad.result.error().variant_name(), "InvalidData");
    // Extra bytes after a valid body are ignored.
    auto body = get_bytes(h, ChunkRangeSetSeq::from_root(ChunkRangeSet::all())).to_vector();
    body.insert(body.end(), {9, 9, 9});
    EXCHANGE(extra, store, util::Bytes(std::move(body)));
    EXPECT_TRUE(extra.result);
    EXPECT_GT(extra.response.size(), 5000u);
  });
}

// A request for a hash the store does not have: a section the requester
// cannot verify, and the next request is served as usual.
TEST(Provider, UnknownHash) {
  TempDir dir;
  with_store(dir.path(), [](api::Store store) -> rt::awaitable<void> {
    const Hash missing = Hash::of(std::string_view("not in the store"));
    EXCHANGE(a, store, get_bytes(missing, ChunkRangeSetSeq::all()));
    auto dec = vorn_tree::decode_ranges_from_buffer(missing.as_bytes(), ChunkRangeSet::all(), a.response);
    EXPECT_FALSE(dec && !dec->items.empty());
    const auto data = content(20000, 5);
    ADD(h, store, data);
    EXCHANGE(b, store, get_bytes(h, ChunkRangeSetSeq::from_root(ChunkRangeSet::all())));
    std::size_t pos = 0;
    expect_section(b.response, pos, h, ChunkRangeSet::all(), data);
  });
}

TEST(Provider, RequestBodyLimits) {
  const Hash h = Hash::of(std::string_view("x"));
  // An Observe whose body is exactly `n` bytes: hash, 3-byte width count, widths of one byte.
  auto observe_body = [&](std::size_t n) {
    std::vector<std::uint64_t> widths(n - 32 - 3, 1);
    util::codec::Writer w;
    w.u8(static_cast<std::uint8_t>(RequestType::Observe));
    encode(w, ObserveWireRequest{h, EncodedRangeSet(widths)});
    return std::optional<util::Bytes>(util::Bytes(w.take()));
  };
  rt::block_on([&]() -> rt::awaitable<void> {
    const std::vector<std::size_t> extras{0, 1};
    for (std::size_t extra : extras) {
      auto req = observe_body(MAX_REQUEST_SIZE);
      EXPECT_TRUE(req);
      if (!(req)) co_return;
      auto bytes = req->to_vector();
      if (extra) bytes.push_back(0);
      auto resp = api::make_pipe();
      StreamPair pair{api::bytes_recv_stream(util::Bytes(std::move(bytes))), std::move(resp.send), {}, 0, 0, 0, {}, {}};
      auto r = co_await read_request(pair);
      if (extra) {
        EXPECT_FALSE(r);
        if (r) co_return;
        EXPECT_EQ(r.error().display(), "unexpected data");
      } else {
        EXPECT_TRUE(r) << r.error().display();
        if (!(r)) co_return;
        EXPECT_EQ(pair.other_bytes_read, MAX_REQUEST_SIZE);
      }
    }
    // Push: a length prefix above the limit, and a varint that does not end.
    const std::vector<std::vector<std::uint8_t>> pushes{{8, 0x81, 0x80, 0x40}, {8, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}};
    const std::vector<const char*> texts{"length prefix too large", "Varint is too large for u64"};
    for (int i = 0; i < 2; ++i) {
      auto resp = api::make_pipe();
      auto recv = api::bytes_recv_stream(util::Bytes(std::vector<std::uint8_t>(pushes[i])));
      auto* raw = recv.get();
      StreamPair pair{std::move(recv), std::move(resp.send), {}, 0, 0, 0, {}, {}};
      auto r = co_await read_request(pair);
      EXPECT_FALSE(r);
      if (r) co_return;
      EXPECT_EQ(r.error().display(), texts[i]);
      // The eleventh byte of the varint is never read.
      if (i == 1) {
        EXPECT_EQ(api::unread_bytes(*raw).size(), 1u);
      }
    }
  }());
}

// A body that never ends holds only what arrived and is given up after
// 30 s; another request is served meanwhile.
TEST(Provider, HostileRequesterIsBounded) {
  TempDir dir;
  with_store(dir.path(), [](api::Store store) -> rt::awaitable<void> {
    rt::ManualClock clock;
    auto req = api::make_pipe();
    auto resp = api::make_pipe();
    const std::vector<std::uint8_t> partial{0, 1, 2, 3};
    auto w = req.send->write_all(partial);
    EXPECT_TRUE(co_await std::move(w));
    StreamPair pair{std::move(req.recv), std::move(resp.send), clock.now(), 1, 0, 0, {}, clock.clock()};
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = rt::spawn(ex, handle_stream(store, std::move(pair)));
    co_await clock.wait_sleepers(1);
    // Meanwhile another request is served.
    const auto data = content(3000, 9);
    ADD(h, store, data);
    EXCHANGE(other, store, get_bytes(h, ChunkRangeSetSeq::from_root(ChunkRangeSet::all())));
    EXPECT_TRUE(other.result);
    clock.advance(std::chrono::seconds(29));
    EXPECT_FALSE(task.is_finished());
    clock.advance(std::chrono::seconds(1));
    auto out = co_await task.join();
    EXPECT_TRUE(out.has_value());
    if (!(out.has_value())) co_return;
    auto& r = out.value();
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_EQ(r.error().variant_name(), "TimedOut");
  });
}

TEST(Provider, ListenerSeesTheTransferAndCanThrottleIt) {
  TempDir dir;
  with_store(dir.path(), [](api::Store store) -> rt::awaitable<void> {
    const auto data = content(5 * 16384, 2);
    ADD(h, store, data);
    EventMask mask;
    mask.get = RequestMode::NotifyLog;
    mask.throttle = ThrottleMode::Intercept;
    auto [tx, rx] = mpsc::channel<ProviderProto>(64);
    auto ex = co_await boost::asio::this_coro::executor;
    // The listener refuses the third throttle question with the limit reason.
    auto listener = rt::spawn(ex, [](mpsc::Receiver<ProviderProto> rx) -> rt::awaitable<std::vector<int>> {
      std::vector<int> seen;
      std::optional<mpsc::Receiver<RequestUpdate>> updates;
      int asked = 0;
      while (auto m = co_await rx.recv()) {
        if (auto* n = std::get_if<GetRequestReceivedNotify>(&*m)) updates.emplace(std::move(n->updates));
        if (auto* t = std::get_if<Throttle>(&*m)) {
          ++asked;
          EXPECT_EQ(t->info.connection_id, 7u);
          (void)t->reply.send(asked == 3 ? EventResult(util::unexpected(AbortReason::RateLimited)) : EventResult());
        }
      }
      if (updates) {
        while (auto u = co_await updates->recv()) seen.push_back(static_cast<int>(u->index()));
      }
      co_return seen;
    }(std::move(rx)));
    EXCHANGE(a, store, get_bytes(h, ChunkRangeSetSeq::from_root(ChunkRangeSet::all())), EventSender(mask, tx));
    tx = mpsc::channel<ProviderProto>(1).first;  // the listener's channel ends
    EXPECT_FALSE(a.result);
    if (a.result) co_return;
    EXPECT_EQ(a.reset, "stream reset by peer: error 2");
    // Three leaves went out before the refusal.
    auto out = co_await listener.join();
    EXPECT_TRUE(out.has_value());
    if (!(out.has_value())) co_return;
    EXPECT_EQ(out.value(), (std::vector<int>{0, 1, 1, 1, 3}));  // Started, 3 Progress, Aborted
  });
}

// Observe, when a mask allows it: the first update is the blob's state;
// the requester stopping the response ends the request without error.
TEST(Provider, ObserveUntilTheRequesterStops) {
  TempDir dir;
  with_store(dir.path(), [](api::Store store) -> rt::awaitable<void> {
    const auto data = content(5000, 4);
    ADD(h, store, data);
    EventMask mask;
    mask.observe = ObserveMode::None;
    auto req = api::make_pipe();
    auto resp = api::make_pipe();
    auto bytes = encode_request(ObserveWireRequest{h, {}}).value();
    auto w = req.send->write_chunk(bytes);
    EXPECT_TRUE(co_await std::move(w));
    (void)req.send->finish();
    StreamPair pair{std::move(req.recv), std::move(resp.send), {}, 1, 0, 0, EventSender(mask), {}};
    auto ex = co_await boost::asio::this_coro::executor;
    auto task = rt::spawn(ex, handle_stream(store, std::move(pair)));
    auto first = co_await resp.recv->read_chunk(1 << 16);
    EXPECT_TRUE(first && *first);
    if (!first || !*first) co_return;
    util::codec::Reader r(**first);
    auto item = decode_observe_update(r);
    EXPECT_TRUE(item);
    if (item) {
      EXPECT_EQ(item->size, 5000u);
      EXPECT_TRUE(item->ranges.to_set().contains(4));
    }
    resp.recv->stop(0);
    auto out = co_await task.join();
    EXPECT_TRUE(out && *out);
  });
}

// Push, when a mask allows it: the root's verified data lands in the
// store; children of a root the store lacks fail with code 3 both ways.
TEST(Provider, PushWhenAllowed) {
  TempDir dir;
  TempDir other;
  with_store(dir.path(), [&](api::Store source) -> rt::awaitable<void> {
    const auto data = content(40000, 6);
    ADD(h, source, data);
    const auto root_only = ChunkRangeSetSeq::from_root(ChunkRangeSet::all());
    EXCHANGE(section, source, get_bytes(h, root_only));
    auto opened = co_await store::fs::FileStore::load(other.path());
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto target = opened->store();
    EventMask mask;
    mask.push = RequestMode::None;
    auto push = encode_request(PushRequest{h, root_only}).value().to_vector();
    push.insert(push.end(), section.response.begin(), section.response.end());
    EXCHANGE(pushed, target, util::Bytes(std::move(push)), EventSender(mask));
    EXPECT_TRUE(pushed.result) << (pushed.result ? "" : pushed.result.error().report());
    EXPECT_FALSE(pushed.reset);
    EXCHANGE(back, target, get_bytes(h, root_only));
    std::size_t pos = 0;
    expect_section(back.response, pos, h, ChunkRangeSet::all(), data);
    // Children of an unknown root.
    const Hash unknown = Hash::of(std::string_view("unknown root"));
    auto children = encode_request(PushRequest{unknown, ChunkRangeSetSeq::from_map_finite({{1, ChunkRangeSet::all()}})}).value();
    EXCHANGE(failed, target, children, EventSender(mask));
    EXPECT_FALSE(failed.result);
    EXPECT_EQ(failed.reset, "stream reset by peer: error 3");
    EXPECT_EQ(failed.request_stopped, 3u);
    co_await store::fs::testing::close_store(std::move(*opened));
  });
}

// The requester stops the response stream: the next write fails and the
// request ends with the export's I/O failure.
TEST(Provider, RequesterStopsReading) {
  TempDir dir;
  with_store(dir.path(), [](api::Store store) -> rt::awaitable<void> {
    const auto data = content(50000, 8);
    ADD(h, store, data);
    auto req = api::make_pipe();
    auto resp = api::make_pipe();
    auto bytes = get_bytes(h, ChunkRangeSetSeq::from_root(ChunkRangeSet::all()));
    auto w = req.send->write_chunk(bytes);
    EXPECT_TRUE(co_await std::move(w));
    (void)req.send->finish();
    resp.recv->stop(5);
    StreamPair pair{std::move(req.recv), std::move(resp.send), {}, 1, 0, 0, {}, {}};
    auto served = handle_stream(store, std::move(pair));
    auto r = co_await std::move(served);
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_EQ(r.error().display(), "HandleGetError::ExportVorn");
    EXPECT_TRUE(r.error().source());
    if (r.error().source()) {
      EXPECT_EQ(r.error().source()->variant_name(), "ExportVornIo");
    }
  });
}

// A store in front of a real one that answers the export of `failing`
// with its size and then an error, and notes the hashes of the exports
// asked of it in order.
struct FailingExportStore {
  Hash failing;
  std::shared_ptr<std::vector<Hash>> exports = std::make_shared<std::vector<Hash>>();

  rt::awaitable<void> serve(mpsc::Receiver<api::Request> rx, api::Store real) {
    for (;;) {
      auto req = co_await rx.recv();
      if (!req) co_return;
      if (auto* m = std::get_if<api::ExportVornMsg>(&req->kind)) {
        exports->push_back(m->msg.hash);
        if (m->msg.hash == failing) {
          api::VornItem size = vorn_tree::SizeItem{5000};
          api::VornItem error = vorn_tree::ErrorItem{vorn_tree::VornEncodeError::io(util::IoError(util::IoKind::Other, "disk read failed"))};
          auto s1 = m->tx.send(std::move(size));
          (void)co_await std::move(s1);
          auto s2 = m->tx.send(std::move(error));
          (void)co_await std::move(s2);
          continue;
        }
      }
      auto aw = real.send(std::move(req->kind));
      (void)co_await std::move(aw);
    }
  }
};

TEST(Provider, AnExportThatFailsMidwayEndsTheGetAfterTheBlobsBeforeIt) {
  // Exports are asked for ahead of their turn: a failure of child 20 must
  // still end the answer after children 0 to 19, and no later child may
  // start.
  TempDir dir;
  with_store(dir.path(), [](api::Store store) -> rt::awaitable<void> {
    std::vector<Hash> hashes;
    for (std::size_t i = 0; i < 40; ++i) {
      ADD(h, store, content(5000 + i, static_cast<std::uint8_t>(i)));
      hashes.push_back(h);
    }
    ADD(root, store, HashSeq::from_hashes(hashes).bytes(), BlobKind::HashSeq);
    FailingExportStore failing{hashes[20]};
    auto [front_tx, front_rx] = mpsc::channel<api::Request>(api::REQUEST_CAPACITY);
    auto ex = co_await boost::asio::this_coro::executor;
    auto serving = rt::spawn(ex, failing.serve(std::move(front_rx), store));

    EventMask mask;
    mask.get = RequestMode::NotifyLog;
    auto [tx, rx] = mpsc::channel<ProviderProto>(64);
    auto listener = rt::spawn(ex, [](mpsc::Receiver<ProviderProto> rx) -> rt::awaitable<std::vector<std::uint64_t>> {
      // The updates are read as they come: a Started waits for room.
      std::vector<std::uint64_t> started;
      while (auto m = co_await rx.recv()) {
        auto* n = std::get_if<GetRequestReceivedNotify>(&*m);
        if (!n) continue;
        auto updates = std::move(n->updates);
        while (auto u = co_await updates.recv()) {
          if (auto* s = std::get_if<Started>(&*u)) started.push_back(s->index);
        }
      }
      co_return started;
    }(std::move(rx)));
    {
      EXCHANGE(a, api::Store(front_tx), get_bytes(root, ChunkRangeSetSeq::all()), EventSender(mask, tx));
      tx = mpsc::channel<ProviderProto>(1).first;  // the listener's channel ends
      EXPECT_FALSE(a.result);
      if (!a.result) { EXPECT_EQ(a.result.error().display(), "HandleGetError::ExportVorn"); }
      EXPECT_EQ(a.reset, "stream reset by peer: error 3");
    }
    front_tx = mpsc::channel<api::Request>(1).first;
    (void)co_await serving.join();
    auto started = co_await listener.join();
    EXPECT_TRUE(started.has_value());
    if (!started.has_value()) co_return;
    // The root, children 0 to 20 in order, and nothing after the failure.
    std::vector<std::uint64_t> want(22);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(started.value(), want);
    // The exports were asked for in order, some ahead of the failure, and
    // within the bound.
    const auto& asked = *failing.exports;
    EXPECT_GT(asked.size(), 22u);
    EXPECT_LE(asked.size(), 22u + GetWalk::MAX_AHEAD);
    EXPECT_EQ(asked.front(), root);
    for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i], hashes[i - 1]) << i;
  });
}

TEST(Provider, HashSeqReaderPages) {
  TempDir dir;
  with_store(dir.path(), [](api::Store store) -> rt::awaitable<void> {
    std::vector<Hash> hashes;
    for (int i = 0; i < 40; ++i) hashes.push_back(Hash::of(std::to_string(i)));
    ADD(root, store, HashSeq::from_hashes(hashes).bytes(), BlobKind::HashSeq);
    api::HashSeqReader r(store, root);
    // (index, expected entry, store exports made after it)
    struct Step {
      std::uint64_t index;
      std::optional<Hash> want;
      std::uint64_t loads;
    };
    std::vector<Step> steps;
    for (std::uint64_t i = 0; i < 32; ++i) steps.push_back({i, hashes[i], 1});
    steps.push_back({39, hashes[39], 2});
    steps.push_back({40, std::nullopt, 2});
    steps.push_back({5, hashes[5], 3});
    steps.push_back({1ull << 60, std::nullopt, 3});
    for (const auto& st : steps) {
      auto got = co_await r.get(st.index);
      EXPECT_TRUE(got) << st.index;
      if (!(got)) co_return;
      EXPECT_EQ(*got, st.want) << st.index;
      EXPECT_EQ(r.loads(), st.loads) << st.index;
    }
    ADD(odd, store, content(100, 0));
    api::HashSeqReader bad(store, odd);
    auto b = co_await bad.get(0);
    EXPECT_FALSE(b);
    if (b) co_return;
    EXPECT_EQ(b.error().kind(), api::LazyHashSeqErrorKind::InvalidHashSeq);
  });
}

TEST(ProviderObserve, Differences) {
  struct Case {
    api::Bitfield prev, next;
    api::Bitfield want;
  };
  const auto R = [](std::uint64_t a, std::uint64_t b) { return ChunkRangeSet::range(a, b); };
  const Case cases[] = {
      {{0, {}}, {5000, R(0, 5)}, {5000, R(0, 5)}},
      {{5000, R(0, 2)}, {5000, R(0, 5)}, {5000, R(2, 5)}},
      // Nothing changed: size and ranges as they were, so nothing is sent.
      {{5000, R(0, 5)}, {5000, R(0, 5)}, {5000, {}}},
      {{100, ChunkRangeSet::from(3)}, {900, R(0, 4)}, {100, ChunkRangeSet::from(4) | R(0, 3)}},
      {{100, R(0, 9)}, {900, R(0, 4)}, {100, R(4, 9)}},
  };
  for (const auto& c : cases) {
    const auto d = bitfield_diff(c.prev, c.next);
    EXPECT_EQ(d.size, c.want.size) << c.next.ranges.debug();
    EXPECT_EQ(d.ranges, c.want.ranges) << c.next.ranges.debug();
  }
}

TEST(ProviderErrors, CodesAndTexts) {
  using E = api::ExportVornError;
  struct Case {
    E error;
    std::uint64_t code;
    bool warns;
  };
  const Case cases[] = {
      {E::client(ProgressError::permission()), 1, false},
      {E::client(ProgressError::limit()), 2, false},
      {E::client(ProgressError::internal(util::Error("X", "Y"))), 3, true},
      {E::io(util::IoError(util::IoKind::UnexpectedEof)), 3, false},
      {E::send(util::Error("X", "Y")), 3, true},
      {E::inner(vorn_tree::VornEncodeError::io(util::IoError(util::IoKind::NotFound))), 3, false},
      {E::inner(vorn_tree::VornEncodeError::io(util::IoError(util::IoKind::PermissionDenied))), 3, true},
  };
  for (const auto& c : cases) {
    const auto g = HandleGetError::export_vorn(c.error);
    EXPECT_EQ(g.display(), "HandleGetError::ExportVorn");
    EXPECT_EQ(g.code(), c.code) << c.error.debug();
    EXPECT_EQ(HandleGetManyError::export_vorn(c.error).code(), c.code);
    EXPECT_EQ(export_error_warns(c.error), c.warns) << c.error.debug();
  }
  EXPECT_EQ(HandleGetError::invalid_hash_seq().display(), "Invalid hash sequence");
  EXPECT_EQ(HandleGetError::invalid_hash_seq().code(), 3u);
  EXPECT_EQ(HandleGetManyError::export_vorn(E::io(util::IoError(util::IoKind::UnexpectedEof))).display(),
            "HandleGetManyError::ExportVorn");
  EXPECT_EQ(HandleObserveError::observe_stream_closed().display(), "observe stream closed");
  EXPECT_EQ(HandleObserveError::remote_closed(util::IoError(util::IoKind::BrokenPipe)).display(),
            "HandleObserveError::RemoteClosed");
  EXPECT_EQ(ProgressError::internal(util::Error("X", "Y")).display(), "ProgressError::Internal");
  EXPECT_EQ(ProgressError::limit().close_reason(), "limit");
  EXPECT_EQ(EventMask().debug(),
            "EventMask { connected: None, get: None, get_many: None, push: Disabled, observe: Disabled, throttle: None }");
}

}  // namespace
}  // namespace ruvo_blobs::provider
