// The provider over two of our QUIC endpoints on loopback, ALPN
// "/ruvo-bytes/4": a collection fetched over one stream per request decodes
// with the verified decoder; a refused client sees its connection closed
// with code 1 "permission".
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ruvo_blobs::provider
