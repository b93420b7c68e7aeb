#pragma once
// Shared by the tests of spawned sockets: a client and a server QUIC
// configuration that trust each other, and a bounded wait for a condition.

#include <chrono>
#include <functional>
#include <thread>

#include "ruvo/quic/endpoint.hpp"
#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/test_keys.hpp"

namespace ruvo::socket::testing {

struct QuicConfigs {
  quic::ClientConfig client;
  quic::ServerConfig server;
};

inline QuicConfigs quic_configs() {
  auto ckey = quic::test::make_key(5), skey = quic::test::make_key(6);
  QuicConfigs c;
  c.client.tls = {*quic::TlsCredentials::create(ckey), {"/ruvo-bytes/4"}, quic::identity::server_verifier(nullptr)};
  c.client.server_name = quic::identity::encode_server_name(skey.public_key);
  c.server.tls = {*quic::TlsCredentials::create(skey), {"/ruvo-bytes/4"}, quic::identity::client_verifier(), nullptr};
  return c;
}

// Polls `done` for up to 10 s; its last answer.
inline bool eventually(const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

}  // namespace ruvo::socket::testing
