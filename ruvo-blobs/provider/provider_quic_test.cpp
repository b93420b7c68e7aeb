// The provider over two of our QUIC endpoints on loopback, ALPN
// "/ruvo-bytes/4": a collection fetched over one stream per request decodes
// with the verified decoder; a refused client sees its connection closed
// with code 1 "permission"; a hostile requester (bodies that never end,
// more streams than a connection is served at once, thousands of requests
// for hashes the store cannot have, an oversized request) is bounded while
// another requester is served.
#include <gtest/gtest.h>

#include <cstring>

#include "ruvo-blobs/format/hash_seq.hpp"
#include "ruvo-blobs/protocol/quic_stream.hpp"
#include "ruvo-blobs/provider/protocol_handler.hpp"
#include "ruvo-blobs/provider/quic_test_support.hpp"
#include "ruvo-blobs/store/fs/actor/test_support.hpp"
#include "vorn-tree/decode.hpp"

namespace ruvo_blobs::provider {
namespace {

namespace rt = util::rt;
namespace q = ruvo::quic;
using namespace std::chrono_literals;
using store::fs::testing::TempDir;

using testing::serve_one;
using Pair = testing::QuicPair;

// One Get on its own stream; the whole response.
rt::awaitable<util::Bytes> get(q::io::Connection& conn, const GetRequest& req) {
  auto opened = conn.open_bi();
  auto streams = co_await std::move(opened);
  EXPECT_TRUE(streams);
  if (!streams) co_return util::Bytes();
  auto ex = co_await boost::asio::this_coro::executor;
  auto send = protocol::quic_send_stream(std::move(streams->first), ex);
  auto recv = protocol::quic_recv_stream(std::move(streams->second));
  auto bytes = protocol::encode_request(req).value();
  auto w = send->write_chunk(bytes);
  EXPECT_TRUE(co_await std::move(w));
  EXPECT_TRUE(send->finish());
  auto read = api::recv_stream_read_bytes(*recv, 64 << 20);
  auto all = co_await std::move(read);
  EXPECT_TRUE(all);
  co_return all ? *all : util::Bytes();
}

TEST(ProviderOverQuic, ServesACollection) {
  TempDir dir;
  Pair p;
  p.runtime.block_on([&]() -> rt::awaitable<void> {
    auto opened = co_await store::fs::FileStore::load(dir.path());
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto store = opened->store();
    std::vector<util::Bytes> blobs;
    std::vector<Hash> hashes;
    for (std::size_t i = 0; i < 3; ++i) {
      std::vector<std::uint8_t> v(i * 70000 + 11);
      for (std::size_t j = 0; j < v.size(); ++j) v[j] = static_cast<std::uint8_t>(j * 13 + i);
      blobs.emplace_back(std::move(v));
      auto add = store.blobs().add_bytes(api::ImportBytes{blobs.back(), BlobKind::Raw, {}}).temp_tag();
      auto tag = co_await std::move(add);
      EXPECT_TRUE(tag);
      hashes.push_back(tag->hash());
    }
    const auto seq = HashSeq::from_hashes(hashes);
    auto add_root = store.blobs().add_bytes(api::ImportBytes{seq.bytes(), BlobKind::HashSeq, {}}).temp_tag();
    auto root_tag = co_await std::move(add_root);
    EXPECT_TRUE(root_tag);
    const Hash root = root_tag->hash();

    auto ex = co_await boost::asio::this_coro::executor;
    auto server_task = rt::spawn(ex, serve_one(*p.server, BlobsProtocol(store)));
    const auto server_addr = p.server->local_addr();
    auto connecting = p.client->connect(p.ccfg, server_addr);
    auto conn = co_await std::move(connecting);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    EXPECT_EQ(conn->alpn(), protocol::ALPN);
    const GetRequest req{root, ChunkRangeSetSeq::all()};
    auto fetched = get(*conn, req);
    auto response = co_await std::move(fetched);
    std::size_t pos = 0;
    auto section = [&](const Hash& h, const util::Bytes& data) {
      auto dec = vorn_tree::decode_ranges_from_buffer(h.as_bytes(), ChunkRangeSet::all(), response.slice_from(pos));
      EXPECT_TRUE(dec);
      if (!dec) return;
      EXPECT_EQ(dec->size, data.size());
      std::vector<std::uint8_t> got;
      for (const auto& item : dec->items)
        if (auto* l = std::get_if<vorn_tree::LeafItem>(&item)) got.insert(got.end(), l->data.begin(), l->data.end());
      EXPECT_EQ(util::Bytes(std::move(got)), data);
      pos += dec->consumed;
    };
    section(root, seq.bytes());
    for (std::size_t i = 0; i < 3; ++i) section(hashes[i], blobs[i]);
    EXPECT_EQ(pos, response.size());
    conn->close(0, "done");
    auto joined = co_await server_task.join();
    EXPECT_TRUE(joined);
    auto down = store.shutdown();
    (void)co_await std::move(down);
  }());
}

TEST(ProviderOverQuic, RefusedClientSeesPermission) {
  TempDir dir;
  Pair p;
  p.runtime.block_on([&]() -> rt::awaitable<void> {
    auto opened = co_await store::fs::FileStore::load(dir.path());
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto store = opened->store();
    EventMask mask;
    mask.connected = ConnectMode::Intercept;
    auto [tx, rx] = mpsc::channel<ProviderProto>(4);
    // A listener that refuses every connection.
    auto ex = co_await boost::asio::this_coro::executor;
    auto listener = rt::spawn(ex, [](mpsc::Receiver<ProviderProto> rx) -> rt::awaitable<int> {
      int closed = 0;
      while (auto m = co_await rx.recv()) {
        if (auto* c = std::get_if<ClientConnected>(&*m)) {
          EXPECT_EQ(c->info.endpoint_id, std::optional<EndpointId>(q::test::make_key(5).public_key));
          (void)c->reply.send(EventResult(util::unexpected(AbortReason::Permission)));
        }
        if (std::holds_alternative<ConnectionClosed>(*m)) ++closed;
      }
      co_return closed;
    }(std::move(rx)));
    auto server_task = rt::spawn(ex, serve_one(*p.server, BlobsProtocol(store, EventSender(mask, tx))));
    tx = mpsc::channel<ProviderProto>(1).first;
    const auto server_addr = p.server->local_addr();
    auto connecting = p.client->connect(p.ccfg, server_addr);
    auto conn = co_await std::move(connecting);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto timed = rt::Clock().timeout(10s, conn->closed());
    auto reason = co_await std::move(timed);
    EXPECT_TRUE(reason);
    if (reason) {
      EXPECT_EQ(reason->kind, q::CloseReason::Kind::RemoteApplication);
      EXPECT_EQ(reason->code, 1u);
      EXPECT_EQ(reason->reason, "permission");
    }
    auto joined = co_await server_task.join();
    EXPECT_TRUE(joined);
    auto heard = co_await listener.join();
    EXPECT_EQ(heard, 0);  // no ConnectionClosed for a refused connection
    auto down = store.shutdown();
    (void)co_await std::move(down);
  }());
}


// A stream of `conn` that carries `bytes` and, if `finish`, ends there.
rt::awaitable<std::optional<std::pair<std::unique_ptr<api::SendStream>, std::unique_ptr<api::RecvStream>>>> open_with(
    q::io::Connection conn, std::vector<std::uint8_t> bytes, bool finish) {
  auto opened = conn.open_bi();
  auto streams = co_await std::move(opened);
  EXPECT_TRUE(streams);
  if (!streams) co_return std::nullopt;
  auto ex = co_await boost::asio::this_coro::executor;
  auto send = protocol::quic_send_stream(std::move(streams->first), ex);
  auto recv = protocol::quic_recv_stream(std::move(streams->second));
  auto w = send->write_all(bytes);
  EXPECT_TRUE(co_await std::move(w));
  if (finish) { EXPECT_TRUE(send->finish()); }
  co_return std::make_pair(std::move(send), std::move(recv));
}

rt::awaitable<util::IoResult<util::Bytes>> response_of(api::RecvStream& recv) {
  auto read = api::recv_stream_read_bytes(recv, 64 << 20);
  co_return co_await std::move(read);
}

rt::awaitable<void> real_sleep(std::chrono::milliseconds d) {
  auto aw = rt::Clock().sleep_for(d);
  co_await std::move(aw);
}

// The receive half's read that does not wait takes what has arrived; an end
// or a reset it comes upon is what the next read_chunk gives, so nothing is
// lost between the two kinds of read.  A reset keeps its code even when it
// freed the stream (a unidirectional one has no side of ours left).
TEST(QuicStreamHalves, AReadThatDoesNotWaitLeavesTheEndOrTheResetToTheNextRead) {
  Pair p;
  p.runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::optional<q::io::Connection> served;
    auto accepting = rt::spawn(ex, [](q::io::Endpoint server, std::optional<q::io::Connection>* out) -> rt::awaitable<void> {
      auto inc = co_await server.accept();
      if (!inc) co_return;
      auto accepted = inc->accept();
      auto conn = co_await std::move(accepted);
      if (conn) out->emplace(std::move(*conn));
    }(*p.server, &served));
    auto conn_aw = p.connect();
    auto conn = co_await std::move(conn_aw);
    if (!conn) co_return;
    enum class Way { Ends, ResetUni, ResetBi };
    const auto bytes = [](const char* s) { return util::ByteView(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)); };
    for (const Way way : {Way::Ends, Way::ResetUni, Way::ResetBi}) {
      std::optional<q::io::SendStream> send;
      if (way == Way::ResetUni) {
        auto opened = conn->open_uni();
        auto s = co_await std::move(opened);
        EXPECT_TRUE(s);
        if (s) send = *s;
      } else {
        auto opened = conn->open_bi();
        auto s = co_await std::move(opened);
        EXPECT_TRUE(s);
        if (s) send = s->first;
      }
      if (!send) co_return;
      auto w = send->write_all(bytes(way == Way::Ends ? "abc" : "xy"));
      EXPECT_TRUE(co_await std::move(w));
      EXPECT_TRUE(way == Way::Ends ? send->finish() : send->reset(way == Way::ResetUni ? 7 : 8));
    }
    for (int i = 0; i < 500 && !served; ++i) co_await real_sleep(2ms);
    EXPECT_TRUE(served);
    if (!served) co_return;
    for (const Way way : {Way::Ends, Way::ResetUni, Way::ResetBi}) {
      std::optional<q::io::RecvStream> half;
      if (way == Way::ResetUni) {
        auto accepted = served->accept_uni();
        auto s = co_await std::move(accepted);
        EXPECT_TRUE(s);
        if (s) half = *s;
      } else {
        auto accepted = served->accept_bi();
        auto s = co_await std::move(accepted);
        EXPECT_TRUE(s);
        if (s) half = s->second;
      }
      if (!half) co_return;
      auto recv = protocol::quic_recv_stream(std::move(*half));
      std::string got;
      for (int i = 0; i < 500 && got.size() < (way == Way::Ends ? 3u : 2u); ++i) {
        if (auto c = recv->try_read_chunk(64)) {
          got.append(reinterpret_cast<const char*>(c->data()), c->size());
        } else if (way != Way::Ends && i >= 20) {
          break;  // a reset may drop what was sent before it
        } else {
          co_await real_sleep(2ms);
        }
      }
      // By now the end or the reset is here: the non-waiting read meets it.
      co_await real_sleep(20ms);
      EXPECT_FALSE(recv->try_read_chunk(64));
      auto r_aw = recv->read_chunk(64);
      auto r = co_await std::move(r_aw);
      if (way == Way::Ends) {
        EXPECT_EQ(got, "abc");
        EXPECT_TRUE(r && !*r) << "the end, not more bytes or an error";
      } else {
        EXPECT_TRUE(got.empty() || got == "xy") << got;
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(r.error().kind(), util::IoKind::ConnectionReset);
          EXPECT_EQ(r.error().display(),
                    way == Way::ResetUni ? "stream reset by peer: error 7" : "stream reset by peer: error 8");
        }
      }
    }
    conn->close(0, "done");
    served->close(0, "done");
    (void)co_await accepting.join();
  }());
}

// A new connection on which the whole blob `h` (of `size` bytes) is served.
rt::awaitable<std::optional<q::io::Connection>> served_by(Pair& p, Hash h, std::size_t size) {
  auto conn_aw = p.connect();
  auto conn = co_await std::move(conn_aw);
  if (!conn) co_return std::nullopt;
  const GetRequest whole{h, ChunkRangeSetSeq::from_root(ChunkRangeSet::all())};
  auto got_aw = get(*conn, whole);
  auto got = co_await std::move(got_aw);
  EXPECT_GT(got.size(), size);
  co_return conn;
}

// Runs `body(pair, hash, size)` with a file store holding one blob of
// 50,000 bytes, served on every connection to the pair's server (the
// provider on `clock`).
template <class Body>
void with_one_blob(rt::Clock clock, Body body) {
  TempDir dir;
  Pair p;
  p.runtime.block_on([&]() -> rt::awaitable<void> {
    auto opened = co_await store::fs::FileStore::load(dir.path());
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto store = opened->store();
    const util::Bytes data(std::vector<std::uint8_t>(50000, 7));
    auto add = store.blobs().add_bytes(api::ImportBytes{data, BlobKind::Raw, {}}).temp_tag();
    auto tag = co_await std::move(add);
    EXPECT_TRUE(tag);
    if (!tag) co_return;
    auto ex = co_await boost::asio::this_coro::executor;
    {
      auto server_task = rt::spawn(ex, testing::serve_all(*p.server, BlobsProtocol(store, std::nullopt, clock)));
      auto run = body(p, tag->hash(), data.size());
      co_await std::move(run);
    }
    auto down = store.shutdown();
    (void)co_await std::move(down);
  }());
}

// Bodies that never end hold at most MAX_CONCURRENT_REQUESTS streams of
// their connection, each given up after 30 s on the provider's clock (the
// streams beyond wait in QUIC until then), while another connection is
// served at once.
TEST(ProviderOverQuic, BodiesThatNeverEndAreBoundedAndGivenUp) {
  rt::ManualClock clock;
  with_one_blob(clock.clock(), [&](Pair& p, Hash hash, std::size_t size) -> rt::awaitable<void> {

    auto hostile_aw = p.connect();
    auto hostile = co_await std::move(hostile_aw);
    if (!hostile) co_return;
    constexpr std::size_t extra = 8;
    std::vector<std::pair<std::unique_ptr<api::SendStream>, std::unique_ptr<api::RecvStream>>> held;
    for (std::size_t i = 0; i < MAX_CONCURRENT_REQUESTS + extra; ++i) {
      // A Get's type byte and the start of its hash, never finished.
      auto s_aw = open_with(*hostile, {0, 1, 2, 3}, false);
      auto s = co_await std::move(s_aw);
      if (!s) co_return;
      held.push_back(std::move(*s));
    }
    auto waiting = clock.wait_sleepers(MAX_CONCURRENT_REQUESTS);
    co_await std::move(waiting);
    auto settle = real_sleep(std::chrono::milliseconds(300));
    co_await std::move(settle);
    EXPECT_EQ(clock.sleepers(), MAX_CONCURRENT_REQUESTS);

    // Another requester is served meanwhile.
    auto honest_aw = served_by(p, hash, size);
    auto honest = co_await std::move(honest_aw);
    if (!honest) co_return;

    // 30 s on: the first streams are given up (their responses end empty),
    // the waiting ones are taken up and given up 30 s later.
    clock.advance(std::chrono::seconds(30));
    auto next_wave = clock.wait_sleepers(extra);
    co_await std::move(next_wave);
    clock.advance(std::chrono::seconds(30));
    for (auto& [send, recv] : held) {
      auto r_aw = response_of(*recv);
      auto r = co_await std::move(r_aw);
      EXPECT_TRUE(r && r->empty());
    }
    hostile->close(0, "done");
    honest->close(0, "done");
  });
}

// Sends `ask` on `total` streams of `conn`, a hundred at once; the number
// of answers that hold nothing verifiable: short ones, or the provider's
// reset with its request error (code 3).
rt::awaitable<std::size_t> flood(q::io::Connection conn, std::vector<std::uint8_t> ask, std::size_t total) {
  constexpr std::size_t wave = 100;
  std::size_t answered = 0;
  for (std::size_t done = 0; done < total; done += wave) {
    std::vector<std::pair<std::unique_ptr<api::SendStream>, std::unique_ptr<api::RecvStream>>> streams;
    for (std::size_t i = 0; i < wave; ++i) {
      auto s_aw = open_with(conn, ask, true);
      auto s = co_await std::move(s_aw);
      if (!s) co_return answered;
      streams.push_back(std::move(*s));
    }
    for (auto& [send, recv] : streams) {
      auto r_aw = response_of(*recv);
      auto r = co_await std::move(r_aw);
      if ((r && r->size() < 100) || (!r && r.error().display() == "stream reset by peer: error 3")) ++answered;
    }
  }
  co_return answered;
}

// Thousands of requests on one connection for a hash the store cannot
// have, many at once, and an oversized request: each ends promptly, and
// another requester is served while they run.
TEST(ProviderOverQuic, ThousandsOfStreamsAndAnOversizedRequestAreServedAndRefused) {
  with_one_blob({}, [&](Pair& p, Hash hash, std::size_t size) -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;

    auto hostile_aw = p.connect();
    auto hostile = co_await std::move(hostile_aw);
    if (!hostile) co_return;
    const Hash missing = Hash::of(std::string_view("not in the store"));
    const auto ask = protocol::encode_request(GetRequest{missing, ChunkRangeSetSeq::all()}).value().to_vector();
    constexpr std::size_t total = 2000;
    auto flooding = rt::spawn(ex, flood(*hostile, ask, total));

    auto honest_aw = served_by(p, hash, size);
    auto honest = co_await std::move(honest_aw);
    if (!honest) co_return;

    // A Get body that goes on: the provider stops reading past the 1 MiB
    // limit and ends the response empty; the requester's writes fail once
    // the stop arrives (long before 64 MiB).
    auto big_aw = open_with(*honest, {0}, false);
    auto big = co_await std::move(big_aw);
    if (!big) co_return;
    const std::vector<std::uint8_t> mib(1 << 20, 0);
    util::IoResult<void> w;
    for (int i = 0; i < 64 && w; ++i) {
      auto w_aw = big->first->write_all(mib);
      w = co_await std::move(w_aw);
    }
    EXPECT_FALSE(w);
    if (!w) { EXPECT_EQ(w.error().display(), "stream stopped by peer: error 0"); }
    auto r_aw = response_of(*big->second);
    auto r = co_await std::move(r_aw);
    EXPECT_TRUE(r && r->empty());

    auto flooded = co_await flooding.join();
    EXPECT_TRUE(flooded);
    if (flooded) { EXPECT_EQ(*flooded, total); }
    hostile->close(0, "done");
    honest->close(0, "done");
  });
}

}  // namespace
}  // namespace ruvo_blobs::provider
