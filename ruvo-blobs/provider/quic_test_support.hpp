#pragma once
// What the tests over real QUIC share: two of our endpoints on loopback
// (ALPN "/ruvo-bytes/4", raw-key identities) on one runtime, and serving
// accepted connections with a `BlobsProtocol`.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ruvo-blobs/provider/protocol_handler.hpp"
#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/test_keys.hpp"

namespace ruvo_blobs::provider::testing {

namespace rt = util::rt;
namespace q = ruvo::quic;

struct QuicPair {
  rt::Runtime runtime{rt::RuntimeOptions{2}};
  q::RawKeyPair ckey = q::test::make_key(5), skey = q::test::make_key(6);
  q::ClientConfig ccfg;
  std::optional<q::io::Endpoint> client, server;
  QuicPair() {
    q::ServerConfig scfg;
    const std::string alpn(protocol::ALPN);
    ccfg.tls = {*q::TlsCredentials::create(ckey), {alpn}, q::identity::server_verifier(nullptr)};
    ccfg.server_name = q::identity::encode_server_name(skey.public_key);
    scfg.tls = {*q::TlsCredentials::create(skey), {alpn}, q::identity::client_verifier(), nullptr};
    scfg.token_key = q::TokenKey::generate(q::Aead::Aes256Gcm);
    scfg.tls.ticket_key = q::SessionTicketKey::generate();
    const auto lo = q::SocketAddr::v4(127, 0, 0, 1, 0);
    auto st = q::io::bind_udp(runtime.executor(), lo);
    auto ct = q::io::bind_udp(runtime.executor(), lo);
    EXPECT_TRUE(st && ct);
    server = *q::io::Endpoint::create(q::EndpointConfig::with_random_reset_key(), scfg, *st, runtime.executor(),
                                      runtime.clock());
    client = *q::io::Endpoint::create(q::EndpointConfig::with_random_reset_key(), std::nullopt, *ct,
                                      runtime.executor(), runtime.clock());
  }

  // A new connection to the server; fails the test when none comes.
  rt::awaitable<std::optional<q::io::Connection>> connect() {
    auto connecting = client->connect(ccfg, server->local_addr());
    auto conn = co_await std::move(connecting);
    EXPECT_TRUE(conn);
    if (!conn) co_return std::nullopt;
    co_return std::move(*conn);
  }
};

// Accepts one connection and serves it with `proto`.
inline rt::awaitable<void> serve_one(q::io::Endpoint server, BlobsProtocol proto) {
  auto inc = co_await server.accept();
  if (!inc) co_return;
  auto accepted = inc->accept();
  auto conn = co_await std::move(accepted);
  EXPECT_TRUE(conn);
  if (!conn) co_return;
  auto served = proto.accept(std::move(*conn));
  co_await std::move(served);
}

// Serves every connection, each in a task of its own, until the endpoint
// stops accepting (or the task is dropped).
inline rt::awaitable<void> serve_all(q::io::Endpoint server, BlobsProtocol proto) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto inc = co_await server.accept();
    if (!inc) co_return;
    rt::spawn_detached(ex, [](q::io::Incoming inc, BlobsProtocol proto) -> rt::awaitable<void> {
      auto accepted = inc.accept();
      auto conn = co_await std::move(accepted);
      if (!conn) co_return;
      auto served = proto.accept(std::move(*conn));
      co_await std::move(served);
    }(std::move(*inc), proto));
  }
}

}  // namespace ruvo_blobs::provider::testing
