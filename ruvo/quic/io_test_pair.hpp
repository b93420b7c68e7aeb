/*
 * Builds a client and a server endpoint on one runtime and drives a test coroutine against them
 * under a time limit. Either constructor gets the two transports first, then start() fills both
 * configs and creates the endpoints. The client's config is not bound to its endpoint: a test
 * passes ccfg to connect and can change it before that. accept_one is the server's half of a
 * connection, awaited inside the body given to run().
 */
#pragma once
// Tests' pair of async endpoints inside one runtime: a client and a server
// with test identities, over UDP on 127.0.0.1 or over transports the test
// gives.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "ruvo/quic/endpoint.hpp"
#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/test_keys.hpp"

// ASSERT inside a coroutine: fail and leave it.
#define CO_ASSERT(cond)                  \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)

namespace ruvo::quic::io {

// The same n and salt give the same bytes, so a receiver can rebuild what it expects. The product
// alone repeats every 256 bytes; the shifted index breaks that up: with salt 1, byte 0 is 1 but
// byte 512 is 0.
inline Buffer pattern(std::size_t n, std::uint8_t salt) {
  Buffer b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + salt) ^ (i >> 9));
  return b;
}

// The runtime is declared first, so it is destroyed last, after the endpoints that use its
// executor and clock.
struct Pair {
  rt::Runtime runtime{rt::RuntimeOptions{2}};
  RawKeyPair ckey = test::make_key(5), skey = test::make_key(6);
  ClientConfig ccfg;
  ServerConfig scfg;
  std::optional<Endpoint> client, server;

  // Over UDP on 127.0.0.1; both sides send the extension parameters `ext`.
  explicit Pair(UdpOptions udp = {}, ExtensionParams ext = {}) {
    // Port 0 lets the system pick a free port for each socket, so test processes can run side by
    // side.
    SocketAddr lo = SocketAddr::v4(127, 0, 0, 1, 0);
    auto st = bind_udp(runtime.executor(), lo, udp);
    auto ct = bind_udp(runtime.executor(), lo, udp);
    EXPECT_TRUE(st && ct);
    start(*ct, *st, ext, ext);
  }
  // Over transports the test makes on the pair's runtime.
  using MakeTransports =
      std::function<std::pair<std::shared_ptr<DatagramTransport>, std::shared_ptr<DatagramTransport>>(rt::Executor)>;
  Pair(const MakeTransports& make, ExtensionParams client_ext, ExtensionParams server_ext) {
    // The factory returns the client's transport first, then the server's.
    auto [ct, st] = make(runtime.executor());
    start(ct, st, client_ext, server_ext);
  }

  void start(std::shared_ptr<DatagramTransport> ct, std::shared_ptr<DatagramTransport> st, ExtensionParams cext,
             ExtensionParams sext) {
    ccfg.tls = {*TlsCredentials::create(ckey), {"/ruvo-bytes/4"}, identity::server_verifier(nullptr)};
    // The name must encode the server's own key, since verify_server rebuilds the expected
    // certificate from it.
    ccfg.server_name = identity::encode_server_name(skey.public_key);
    ccfg.transport.extensions = cext;
    scfg.tls = {*TlsCredentials::create(skey), {"/ruvo-bytes/4"}, identity::client_verifier(), nullptr};
    scfg.token_key = TokenKey::generate(Aead::Aes256Gcm);
    scfg.tls.ticket_key = SessionTicketKey::generate();
    scfg.transport.extensions = sext;
    server = *Endpoint::create(EndpointConfig::with_random_reset_key(), scfg, std::move(st), runtime.executor(),
                               runtime.clock());
    client = *Endpoint::create(EndpointConfig::with_random_reset_key(), std::nullopt, std::move(ct),
                               runtime.executor(), runtime.clock());
  }

  // Runs `body` on the runtime, failing instead of hanging.
  void run(std::function<rt::awaitable<void>()> body, Duration limit = std::chrono::seconds(30)) {
    // The parameter keeps the closure alive until block_on returns; a coroutine lambda reaches its
    // captures through that object while it runs.
    auto r = runtime.block_on(runtime.clock().timeout(limit, as_int(body())));
    EXPECT_TRUE(r.has_value()) << "timed out";
  }
  static rt::awaitable<int> as_int(rt::awaitable<void> aw) {
    co_await std::move(aw);
    co_return 0;
  }
};

// Yields nullopt when the endpoint has no more connections to give or the handshake fails; only
// the second counts as a test failure here.
inline rt::awaitable<std::optional<Connection>> accept_one(Endpoint server, bool retry_first) {
  auto inc = co_await server.accept();
  if (!inc) co_return std::nullopt;
  if (retry_first && !inc->remote_address_validated()) {
    EXPECT_TRUE(inc->retry());
    // After a retry the client's next attempt arrives as a new incoming connection, so it has to
    // be accepted afresh, now with its address validated.
    inc = co_await server.accept();
    if (!inc) co_return std::nullopt;
    EXPECT_TRUE(inc->remote_address_validated());
  }
  auto c = co_await inc->accept();
  if (!c) {
    ADD_FAILURE() << c.error().display();
    co_return std::nullopt;
  }
  co_return std::move(*c);
}

}  // namespace ruvo::quic::io
