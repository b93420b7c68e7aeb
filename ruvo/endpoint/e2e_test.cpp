// Two endpoints in two network namespaces joined by a veth pair: connect by
// key and direct address, the blob protocol through the router while a
// second protocol serves its own connections, the errors a user sees, and
// an endpoint dropped without close.
#include <gtest/gtest.h>

#include "ruvo-blobs/format/hash_seq.hpp"
#include "ruvo-blobs/protocol/quic_stream.hpp"
#include "ruvo-blobs/protocol/request.hpp"
#include "ruvo-blobs/provider/router_service.hpp"
#include "ruvo-blobs/store/fs/actor/test_support.hpp"
#include "ruvo/endpoint/test_support.hpp"
#include "testing/netns/netns.hpp"
#include "util/diag.hpp"
#include "vorn-tree/decode.hpp"

namespace ruvo::endpoint {
namespace {

namespace rt = util::rt;
using namespace testing;
using namespace std::chrono_literals;
using pontivax::testing::NetnsPair;
using ruvo_blobs::store::fs::testing::TempDir;

constexpr std::string_view kEcho = "test/echo";

// Returns a hook that runs the bind step inside the named namespace. A socket stays in the
// namespace it was created in, so only the bind needs this; later traffic can run on any thread.
// `ns` is captured by value because the hook outlives the argument.
BindContext in_netns(std::string ns) {
  return [ns](const std::function<void()>& bind) { NetnsPair::run_in(ns, bind); };
}

// `ns` is taken by reference into a coroutine, so the caller's string must live until the await
// ends; the tests pass strings owned by the fixture's pair.
rt::awaitable<Endpoint> bind_in(const std::string& ns, const char* ip, std::uint8_t key) {
  co_return co_await bind_on(ip, key_of(key), in_netns(ns));
}

// One Get of a whole collection: the root hash sequence, then each child,
// every section verified against its hash.
rt::awaitable<bool> get_collection(const Connection& conn, const ruvo_blobs::Hash& root,
                                   std::vector<std::pair<ruvo_blobs::Hash, util::Bytes>> sections) {
  auto streams = co_await conn.quic().open_bi();
  if (!streams) co_return false;
  auto ex = co_await boost::asio::this_coro::executor;
  auto send = ruvo_blobs::protocol::quic_send_stream(std::move(streams->first), ex);
  auto recv = ruvo_blobs::protocol::quic_recv_stream(std::move(streams->second));
  const ruvo_blobs::protocol::GetRequest req{root, ruvo_blobs::ChunkRangeSetSeq::all()};
  auto write = send->write_chunk(ruvo_blobs::protocol::encode_request(req).value());
  auto w = co_await std::move(write);
  // Finishing the send side marks the end of the request; the response is read only after that.
  if (!w || !send->finish()) co_return false;
  // Caps the response at 64 MiB (67108864 bytes), far above the roughly 1.1 MB these tests
  // transfer.
  auto read = ruvo_blobs::api::recv_stream_read_bytes(*recv, 64 << 20);
  auto all = co_await std::move(read);
  if (!all) {
    ADD_FAILURE() << "response: " << all.error().report();
    co_return false;
  }
  // Sections lie back to back without outer framing. Each decode starts at `pos` with the rest of
  // the buffer and reports how much it consumed, which gives the start of the next section.
  std::size_t pos = 0;
  for (const auto& [hash, want] : sections) {
    auto dec = vorn_tree::decode_ranges_from_buffer(hash.as_bytes(), vorn_tree::ChunkRangeSet::all(),
                                                    all->slice_from(pos));
    if (!dec) {
      ADD_FAILURE() << "section at " << pos << " of " << all->size() << " bytes does not decode";
      co_return false;
    }
    std::vector<std::uint8_t> got;
    // Only leaf items carry blob data; the other items the decoder yields are skipped when the
    // content is put together.
    for (const auto& item : dec->items)
      if (auto* l = std::get_if<vorn_tree::LeafItem>(&item)) got.insert(got.end(), l->data.begin(), l->data.end());
    if (util::Bytes(std::move(got)) != want) co_return false;
    pos += dec->consumed;
  }
  // Bytes left over after the last section fail the transfer too, not just missing or wrong ones.
  co_return pos == all->size();
}

// Gives each test its own pair of joined namespaces. Where they can't be created, the skip in
// SetUp keeps the test body from running, so the bodies use `pair_` without a null check.
class E2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = NetnsPair::create(&why);
    if (!pair_) GTEST_SKIP() << why;
  }
  std::unique_ptr<NetnsPair> pair_;
};

TEST_F(E2e, BlobsThroughTheRouterBesideASecondProtocolThenCleanClose) {
  TempDir dir;
  util::diag::ScopedCapture cap;
  rt::Runtime runtime(rt::RuntimeOptions{2});
  // The coroutine reaches the test's locals through the closure's references. The closure is a
  // temporary that lives until block_on returns, so those references hold for the whole run.
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto opened = co_await ruvo_blobs::store::fs::FileStore::load(dir.path());
    EXPECT_TRUE(opened);
    // Checks here pair EXPECT with co_return because gtest's ASSERT macros use a plain return,
    // which a coroutine may not contain.
    if (!opened) co_return;
    auto store = opened->store();
    // A collection of two blobs, as a share serves it.
    std::vector<std::pair<ruvo_blobs::Hash, util::Bytes>> sections;
    std::vector<ruvo_blobs::Hash> children;
    std::vector<ruvo_blobs::TempTag> tags;
    // One blob is exactly 1 MiB; the other is no multiple of 1024 (68 * 1024 + 379), so it ends in
    // a partial block.
    for (std::size_t size : {std::size_t{1} << 20, std::size_t{70011}}) {
      std::vector<std::uint8_t> v(size);
      // i * 31 alone would repeat every 256 bytes, so i >> 12 shifts the pattern for each
      // 4096-byte stretch and misplaced data is noticed. Adding the size makes the blobs differ:
      // byte 0 is 0 in the first and 123 (70011 mod 256) in the second.
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12) + size);
      const util::Bytes data(std::move(v));
      auto add = store.blobs().add_bytes(ruvo_blobs::api::ImportBytes{data, ruvo_blobs::BlobKind::Raw, {}}).temp_tag();
      auto tag = co_await std::move(add);
      EXPECT_TRUE(tag);
      if (!tag) co_return;
      children.push_back(tag->hash());
      sections.emplace_back(tag->hash(), data);
      tags.push_back(std::move(*tag));
    }
    const auto seq = ruvo_blobs::HashSeq::from_hashes(children);
    auto add_root = store.blobs().add_bytes(ruvo_blobs::api::ImportBytes{seq.bytes(), ruvo_blobs::BlobKind::HashSeq, {}}).temp_tag();
    auto root_tag = co_await std::move(add_root);
    EXPECT_TRUE(root_tag);
    if (!root_tag) co_return;
    // The root goes in front because the response carries the hash sequence before its children,
    // and get_collection checks sections in this order.
    sections.insert(sections.begin(), {root_tag->hash(), seq.bytes()});

    auto server = co_await bind_in(pair_->ns_a(), NetnsPair::kAddrA, 1);
    auto client = co_await bind_in(pair_->ns_b(), NetnsPair::kAddrB, 2);
    auto echo_seen = std::make_shared<EchoService::Seen>();
    auto router = ruvo_blobs::provider::register_blobs(ProtocolRouterBuilder(server),
                                                       ruvo_blobs::provider::BlobsProtocol(store))
                      .accept(std::string(kEcho), std::make_shared<EchoService>(echo_seen))
                      .spawn(ex);
    // Spawning the router has put the ALPNs of both protocols on the endpoint.
    EXPECT_EQ(server.alpns(), (std::vector<std::string>{std::string(ruvo_blobs::protocol::ALPN), std::string(kEcho)}));

    const auto target = addr_of(server);
    EXPECT_EQ(target.addrs.begin()->ip()->address().to_string(), NetnsPair::kAddrA);
    auto blobs_conn = co_await client.connect(target, std::string(ruvo_blobs::protocol::ALPN));
    EXPECT_TRUE(blobs_conn) << (blobs_conn ? "" : blobs_conn.error().report());
    if (!blobs_conn) co_return;
    EXPECT_EQ(blobs_conn->remote_id(), server.id());

    // The second protocol serves its own connection while the blob
    // request runs.
    auto echo_task = rt::spawn(ex, [](Endpoint c, ruvo_base::EndpointAddress a) -> rt::awaitable<std::string> {
      // The endpoint and address arrive as parameters, not captures: the closure is gone once the
      // spawn statement ends, while parameters live in the coroutine's frame.
      auto conn = co_await c.connect(a, std::string(kEcho));
      // The failure travels back as the result text, so the comparison with the expected echo
      // prints the cause.
      if (!conn) co_return "<connect failed: " + conn.error().report() + ">";
      co_return co_await echo(*conn, "beside the blobs");
    }(client, target));
    const bool got = co_await get_collection(*blobs_conn, root_tag->hash(), sections);
    EXPECT_TRUE(got);
    if (!got) {
      for (const auto& e : cap->events())
        if (e.level >= util::diag::Level::Debug && e.target.find("blobs") != std::string::npos)
          ADD_FAILURE() << e.target << ": " << e.message << [&] { std::string f; for (auto& x : e.fields) f += " " + x.name + "=" + x.value; return f; }();
    }
    auto echoed = co_await echo_task.join();
    EXPECT_TRUE(echoed);
    if (echoed) {
      EXPECT_EQ(*echoed, "beside the blobs");
    }
    // Exactly one: the blob connection went to its own handler and did not reach the echo service.
    EXPECT_EQ(echo_seen->connections.load(), 1);

    blobs_conn->close(0, "done");
    // The time limit turns a hanging shutdown into a test failure. Shutting down the router closes
    // the server endpoint as well, as the next check expects.
    auto stopped = co_await rt::Clock().timeout(20s, router.shutdown());
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(server.is_closed());
    co_await client.close();
    EXPECT_TRUE(client.is_closed());
  }());
}

TEST_F(E2e, ConnectErrorsAcrossTheVethAreThePlainVariantsWithinTheirTimeOuts) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = co_await bind_in(pair_->ns_a(), NetnsPair::kAddrA, 1);
    auto client = co_await bind_in(pair_->ns_b(), NetnsPair::kAddrB, 2);
    auto router = echo_router(server, ex, std::string(kEcho));
    // The server's real address and port, reused in the first case below with a key that isn't the
    // server's.
    const auto server_sock = server.bound_sockets().front();
    const auto connecting = ConnectErrorKind::Connecting;
    const std::string failed = "ConnectingError::ConnectionError";
    // Within the client's idle time-out (1.5 s here) and some slack.
    // Built outside the coroutine: GCC 12 cannot brace-initialise these
    // members from literals inside one.
    auto cases = [&] {
      return std::vector<ConnectFailure>{
            // Someone else answers at the address: the key itself never does.
            {"key that does not answer", ruvo_base::EndpointAddress(key_of(7).public_key()).with_ip_addr(server_sock),
             std::string(kEcho), connecting, failed, "TransportError"},
            // An address on the veth's subnet where no host is.
            {"unreachable address", ruvo_base::EndpointAddress(server.id()).with_ip_addr(v4("10.99.0.77", 4433)),
             std::string(kEcho), connecting, failed, "TimedOut"},
            // An address no route leads to.
            {"no route", ruvo_base::EndpointAddress(server.id()).with_ip_addr(v4("192.0.2.1", 4433)),
             std::string(kEcho), connecting, failed, "TimedOut"},
            {"ALPN nobody serves", addr_of(server), "test/nobody", connecting, failed, "ConnectionClosed"},
        };
    }();
    co_await expect_connect_failures(client, std::move(cases), 4s);
    co_await client.close();
    // The closed check comes first in connect, so this fails without resolving or sending
    // anything. The outer error is the general connect kind; its source carries the specific text.
    auto after = co_await client.connect(addr_of(server), std::string(kEcho));
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error().source()->display(), "Endpoint is closed");
    }
    co_await router.shutdown();
  }());
}

TEST_F(E2e, DroppingAnEndpointWithoutCloseTearsItDown) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = co_await bind_in(pair_->ns_a(), NetnsPair::kAddrA, 1);
    auto router = echo_router(server, ex, std::string(kEcho));
    // Declared outside the inner block so that both can still be examined after the client is
    // gone.
    rt::TaskTracker tasks;
    std::optional<quic::io::WeakConnection> weak;
    {
      auto client = co_await bind_in(pair_->ns_b(), NetnsPair::kAddrB, 2);
      auto conn = co_await client.connect(addr_of(server), std::string(kEcho));
      EXPECT_TRUE(conn);
      if (conn) {
        EXPECT_EQ(co_await echo(*conn, "x"), "x");
        // A weak handle does not keep the connection open, so a failed upgrade later proves that
        // the last strong one went.
        weak = conn->quic().downgrade();
      }
      // Sleeps for an hour, far past the 5 s wait below, so that wait succeeds only if dropping
      // the endpoint aborts its tasks.
      client.runtime().spawn([]() -> rt::awaitable<void> { co_await rt::Clock().sleep_for(1h); }());
      tasks = client.runtime().tasks();
    }
    // Nothing of the client is left running: its runtime's task ended and
    // the connection is gone once the last handle went.
    auto idle = co_await rt::Clock().timeout(5s, tasks.wait());
    EXPECT_TRUE(idle);
    EXPECT_TRUE(tasks.is_closed());
    if (weak) {
      EXPECT_FALSE(weak->upgrade());
    }
    co_await router.shutdown();
  }());
}

}  // namespace
}  // namespace ruvo::endpoint
