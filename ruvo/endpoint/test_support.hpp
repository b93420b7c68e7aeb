/*
 * Sets up both ends of a loopback test and checks how they talk. Binding runs through builder_on,
 * which a test can also call itself to change settings before bind. An echo round trip joins two
 * halves: the client helper opens a stream and ends its side, and the service answers once it has
 * read that stream to the end. Connect failures are checked from a table of cases.
 */
#pragma once
// Helpers for the endpoint's tests: endpoints with relays disabled on one
// address, and a service that echoes every stream back.

#include <atomic>
#include <gtest/gtest.h>

#include "ruvo/endpoint/defaults.hpp"
#include "ruvo/endpoint/endpoint.hpp"
#include "ruvo/endpoint/router.hpp"

namespace ruvo::endpoint::testing {

inline ruvo_base::SecretKey key_of(std::uint8_t b) {
  // One byte fills the whole seed, so key_of(1) stands for the same identity wherever a test needs
  // it again.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return ruvo_base::SecretKey::from_seed(seed);
}

inline ruvo_base::SocketAddr v4(const char* ip, std::uint16_t port) {
  return {boost::asio::ip::make_address_v4(ip), port};
}

// Short enough that a handshake towards nobody ends within a test.
inline TransportSettings short_timeouts() {
  TransportSettings s = transport_defaults();
  s.quic.max_idle_timeout_ms = 1500;
  return s;
}

inline EndpointBuilder builder_on(const char* ip, std::optional<ruvo_base::SecretKey> key = {},
                                  BindContext context = {}) {
  auto b = EndpointBuilder().set_default_crypto_provider().set_relay_selection(RelaySelection::disabled());
  if (key) b = std::move(b).set_secret_key(*key);
  b = std::move(b).set_transport_settings(short_timeouts());
  if (context) b = std::move(b).set_bind_context(std::move(context));
  // Port 0 lets the system pick a free port, so tests do not compete for one; the port chosen is
  // read from bound_sockets() after bind.
  auto with_addr = std::move(b).add_bind_addr(v4(ip, 0));
  EXPECT_TRUE(with_addr);
  return std::move(*with_addr);
}

inline util::rt::awaitable<Endpoint> bind_on(const char* ip, std::optional<ruvo_base::SecretKey> key = {},
                                             BindContext context = {}) {
  auto r = co_await builder_on(ip, std::move(key), std::move(context)).bind();
  if (!r) ADD_FAILURE() << r.error().report();
  co_return std::move(*r);
}

inline ruvo_base::EndpointAddress addr_of(const Endpoint& ep) {
  // The endpoint must be bound already, since the port was unknown before; only the first socket
  // is used.
  return ruvo_base::EndpointAddress(ep.id()).with_ip_addr(ep.bound_sockets().front());
}

// Echoes each bidirectional stream; counts connections and remembers the
// last client's id.
class EchoService : public AlpnService {
 public:
  // Shared with the test, which can read it after the service is gone. The flags and the counter
  // are atomic; last_remote needs `mu`, as several connections may be accepted at once.
  struct Seen {
    std::atomic<int> connections{0};
    std::atomic<bool> shut_down{false};
    std::atomic<bool> endpoint_open_at_shutdown{false};
    std::optional<ruvo_base::EndpointId> last_remote;
    std::mutex mu;
  };
  // `open`: asked at shutdown whether the endpoint is still open.
  explicit EchoService(std::shared_ptr<Seen> seen, std::function<bool()> open = {})
      : seen_(std::move(seen)), open_(std::move(open)) {}
  std::string debug() const override { return "EchoService"; }
  util::rt::awaitable<util::Result<void, AcceptError>> accept(Connection conn) const override {
    ++seen_->connections;
    {
      // The block releases the lock before the first co_await, so it is not held while the
      // coroutine is suspended.
      std::lock_guard lk(seen_->mu);
      seen_->last_remote = conn.remote_id();
    }
    // Streams are echoed one after another. A failed accept, read or write ends the loop, and the
    // connection still reports success, so a client closing is no error.
    for (;;) {
      auto streams = co_await conn.quic().accept_bi();
      if (!streams) break;
      auto data = co_await streams->second.read_to_end(1 << 20);
      if (!data) break;
      auto w = co_await streams->first.write_all(*data);
      if (!w) break;
      (void)streams->first.finish();
    }
    co_return util::Result<void, AcceptError>{};
  }
  util::rt::awaitable<void> shutdown() const override {
    // Asked before shut_down is set, so a test that sees that flag also sees the final answer
    // here. Without a callback the answer stays false.
    if (open_) seen_->endpoint_open_at_shutdown = open_();
    seen_->shut_down = true;
    co_return;
  }

 private:
  std::shared_ptr<Seen> seen_;
  std::function<bool()> open_;
};

// One stream: sends `msg`, reads the whole answer.
inline util::rt::awaitable<std::string> echo(const Connection& conn, std::string msg) {
  auto streams = co_await conn.quic().open_bi();
  // Failures come back as bracketed text, so a comparison with the sent message fails and shows
  // which step broke.
  if (!streams) co_return "<open failed>";
  auto w = co_await streams->first.write_all(quic::ByteView(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
  if (!w) co_return "<write failed>";
  (void)streams->first.finish();
  // The finish above must come first: the service writes nothing until the stream ends, and both
  // sides would wait on each other.
  auto back = co_await streams->second.read_to_end(1 << 20);
  if (!back) co_return "<read failed>";
  co_return std::string(back->begin(), back->end());
}

// A connect that must fail: the outer kind, the wrapped error's text and,
// when it wraps the QUIC layer's error, that error's variant.
struct ConnectFailure {
  const char* name;
  ruvo_base::EndpointAddress addr;
  std::string alpn;
  ConnectErrorKind outer;
  std::string text;
  // Left empty, the check of the inner error is skipped.
  std::string cause{};
};

// Each attempt fails as it should, and within `within`.
inline util::rt::awaitable<void> expect_connect_failures(Endpoint client, std::vector<ConnectFailure> cases,
                                                         std::chrono::milliseconds within) {
  for (auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // Two results are nested: the outer one is empty when 10 s pass, the inner one is the
    // connect's own. A hang is thus reported apart from a connect that wrongly succeeds.
    auto r = co_await util::rt::Clock().timeout(std::chrono::seconds(10), client.connect(c.addr, c.alpn));
    EXPECT_TRUE(r) << c.name << ": hung";
    if (!r) continue;
    EXPECT_FALSE(*r) << c.name;
    if (*r) continue;
    const auto& e = r->error();
    EXPECT_EQ(e.kind(), c.outer) << c.name;
    EXPECT_EQ(e.display(), c.outer == ConnectErrorKind::Connect ? "ConnectError::Connect" : "ConnectError::Connecting")
        << c.name;
    EXPECT_NE(e.source(), nullptr) << c.name;
    if (!e.source()) continue;
    EXPECT_EQ(e.source()->display(), c.text) << c.name << ": " << e.report();
    if (!c.cause.empty()) {
      const util::Error* quic = e.source()->source();
      EXPECT_NE(quic, nullptr) << c.name;
      if (quic) {
        EXPECT_EQ(quic->variant_name(), c.cause) << c.name << ": " << e.report();
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, within) << c.name;
  }
}

// `ep` serving the echo service under `alpn`.
inline ProtocolRouter echo_router(const Endpoint& ep, util::rt::Executor ex, std::string alpn,
                                  std::shared_ptr<EchoService::Seen> seen = std::make_shared<EchoService::Seen>()) {
  // No callback is given to the service, so endpoint_open_at_shutdown stays false with this
  // router.
  return ProtocolRouterBuilder(ep).accept(std::move(alpn), std::make_shared<EchoService>(std::move(seen))).spawn(ex);
}

}  // namespace ruvo::endpoint::testing
