#include "ruvo/quic/endpoint_core.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <queue>

#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/packet.hpp"
#include "ruvo/quic/test_keys.hpp"

namespace ruvo::quic {
namespace {

using namespace std::chrono_literals;

using test::make_key;

const SocketAddr kClient = SocketAddr::v4(10, 1, 0, 1, 7000);
const SocketAddr kServer = SocketAddr::v4(10, 1, 0, 2, 7842);

// Two endpoints joined by a 5 ms link; the server decides on each incoming
// attempt with `policy`.
struct Net {
  RawKeyPair ckey = make_key(3), skey = make_key(4);
  std::unique_ptr<EndpointCore> client, server;
  ClientConfig ccfg;
  ServerConfig scfg;
  Instant now = Instant{} + 500s;
  struct D {
    Instant at;
    std::uint64_t seq;
    bool to_server;
    Buffer data;
    bool operator>(const D& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  std::priority_queue<D, std::vector<D>, std::greater<>> wire;
  std::uint64_t seq = 0;
  enum class Decision { Accept, Retry, Refuse, Ignore };
  std::function<Decision(const IncomingInfo&)> policy = [](const IncomingInfo&) { return Decision::Accept; };
  std::vector<ConnHandle> accepted;
  int incoming_seen = 0;

  Net() {
    ccfg.tls = {*TlsCredentials::create(ckey), {"/ruvo-qad/0"}, identity::server_verifier(nullptr)};
    ccfg.server_name = identity::encode_server_name(skey.public_key);
    scfg.tls = {*TlsCredentials::create(skey), {"/ruvo-qad/0"}, identity::client_verifier(), nullptr};
    scfg.token_key = TokenKey::generate(Aead::Aes256Gcm);
    client = std::make_unique<EndpointCore>(EndpointConfig::with_random_reset_key(), std::nullopt);
    server = std::make_unique<EndpointCore>(server_ep, scfg);
  }
  EndpointConfig server_ep = EndpointConfig::with_random_reset_key();

  void pump_out() {
    for (int side = 0; side < 2; ++side) {
      EndpointCore& ep = side == 0 ? *client : *server;
      while (auto t = ep.poll_transmit()) wire.push({now + 5ms, seq++, side == 0, std::move(t->data)});
      for (ConnHandle h : ep.handles()) {
        Connection* c = ep.connection(h);
        while (auto t = c->poll_transmit(now)) wire.push({now + 5ms, seq++, side == 0, std::move(t->data)});
        ep.refresh(h);
      }
    }
  }

  // Every other datagram is decrypted in place (`d` is then used up).
  void deliver(D& d) {
    EndpointCore& ep = d.to_server ? *server : *client;
    const SocketAddr& from = d.to_server ? kClient : kServer;
    auto r = d.seq % 2 ? ep.handle_in_place(d.data, from, now) : ep.handle(d.data, from, now);
    if (r.kind == EndpointCore::Routed::Kind::Incoming) {
      ++incoming_seen;
      switch (policy(*ep.incoming(r.incoming))) {
        case Decision::Accept: {
          auto h = ep.accept(r.incoming, now);
          ASSERT_TRUE(h);
          accepted.push_back(*h);
          break;
        }
        case Decision::Retry: EXPECT_TRUE(ep.retry(r.incoming, now)); break;
        case Decision::Refuse: ep.refuse(r.incoming); break;
        case Decision::Ignore: ep.ignore(r.incoming); break;
      }
    }
  }

  bool run(const std::function<bool()>& done, Duration max = 30s) {
    Instant limit = now + max;
    for (int i = 0; i < 100000; ++i) {
      pump_out();
      if (done()) return true;
      std::optional<Instant> next;
      if (!wire.empty()) next = wire.top().at;
      for (EndpointCore* ep : {client.get(), server.get()}) {
        for (ConnHandle h : ep->handles()) {
          auto t = ep->connection(h)->next_timeout();
          if (t && (!next || *t < *next)) next = t;
        }
      }
      if (!next || *next > limit) return done();
      now = std::max(now, *next);
      while (!wire.empty() && wire.top().at <= now) {
        D d = wire.top();
        wire.pop();
        deliver(d);
      }
      for (EndpointCore* ep : {client.get(), server.get()}) {
        for (ConnHandle h : ep->handles()) {
          Connection* c = ep->connection(h);
          if (c->next_timeout() && *c->next_timeout() <= now) c->handle_timeout(now);
          ep->refresh(h);
        }
      }
    }
    return done();
  }
};

TEST(EndpointCoreTest, RetryThenAcceptValidatesTheAddress) {
  Net n;
  std::vector<IncomingInfo> seen;
  n.policy = [&](const IncomingInfo& i) {
    seen.push_back(i);
    return i.address_validated ? Net::Decision::Accept : Net::Decision::Retry;
  };
  auto h = n.client->connect(n.ccfg, kServer, n.now);
  ASSERT_TRUE(h);
  Connection* c = n.client->connection(*h);
  ASSERT_TRUE(n.run([&] { return c->is_handshake_confirmed(); }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].address_validated);
  EXPECT_TRUE(seen[1].address_validated);
  EXPECT_TRUE(seen[1].retried);
  ASSERT_EQ(n.accepted.size(), 1u);
  EXPECT_TRUE(c->peer_params()->retry_source_connection_id.has_value());
  EXPECT_EQ(n.server->connection_count(), 1u);
}

TEST(EndpointCoreTest, NewTokenSkipsTheRetryNextTime) {
  Net n;
  n.policy = [&](const IncomingInfo& i) {
    return i.address_validated ? Net::Decision::Accept : Net::Decision::Retry;
  };
  auto h = n.client->connect(n.ccfg, kServer, n.now);
  Connection* c = n.client->connection(*h);
  Buffer token;
  ASSERT_TRUE(n.run([&] {
    while (auto e = c->poll_event()) {
      if (e->kind == Event::Kind::NewToken) token = e->token;
    }
    return !token.empty();
  }));
  int before = n.incoming_seen;
  ClientConfig again = n.ccfg;
  again.token = token;
  auto h2 = n.client->connect(again, kServer, n.now);
  Connection* c2 = n.client->connection(*h2);
  ASSERT_TRUE(n.run([&] { return c2->is_handshake_confirmed(); }));
  EXPECT_EQ(n.incoming_seen - before, 1);  // validated at once, no Retry round
}

TEST(EndpointCoreTest, RefusedAttemptClosesTheClient) {
  Net n;
  n.policy = [](const IncomingInfo&) { return Net::Decision::Refuse; };
  auto h = n.client->connect(n.ccfg, kServer, n.now);
  Connection* c = n.client->connection(*h);
  ASSERT_TRUE(n.run([&] { return c->close_reason().has_value(); }));
  EXPECT_EQ(c->close_reason()->kind, CloseReason::Kind::RemoteTransport);
  EXPECT_EQ(c->close_reason()->code, static_cast<std::uint64_t>(ErrorCode::ConnectionRefused));
  EXPECT_EQ(n.server->connection_count(), 0u);
}

TEST(EndpointCoreTest, IgnoredAttemptLeavesTheClientWaiting) {
  Net n;
  n.policy = [](const IncomingInfo&) { return Net::Decision::Ignore; };
  auto h = n.client->connect(n.ccfg, kServer, n.now);
  Connection* c = n.client->connection(*h);
  n.run([&] { return false; }, 3s);
  EXPECT_FALSE(c->close_reason().has_value());
  EXPECT_GE(n.incoming_seen, 2);  // the client kept trying
  EXPECT_EQ(n.server->connection_count(), 0u);
}

TEST(EndpointCoreTest, UnknownVersionGetsVersionNegotiation) {
  Net n;
  Buffer pkt;
  Writer w(pkt);
  Buffer d(8, 0xdd), s(8, 0x55);
  w.u8(0xc0);
  w.u32(0x1a2a3a4a);
  w.u8(8);
  w.bytes(d);
  w.u8(8);
  w.bytes(s);
  pkt.resize(1200);
  auto r = n.server->handle(pkt, kClient, n.now);
  EXPECT_EQ(r.kind, EndpointCore::Routed::Kind::Handled);
  auto t = n.server->poll_transmit();
  ASSERT_TRUE(t);
  auto h = parse_header(t->data, 8);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::VersionNegotiation);
  EXPECT_EQ(h->dcid, ConnectionId(s));
  EXPECT_EQ(h->supported_versions, (std::vector<std::uint32_t>{kVersion1}));
  // Too small to answer: dropped.
  pkt.resize(1199);
  EXPECT_EQ(n.server->handle(pkt, kClient, n.now).kind, EndpointCore::Routed::Kind::Dropped);
}

TEST(EndpointCoreTest, RestartedServerResetsTheOldConnection) {
  Net n;
  auto h = n.client->connect(n.ccfg, kServer, n.now);
  Connection* c = n.client->connection(*h);
  ASSERT_TRUE(n.run([&] { return c->is_handshake_confirmed(); }));
  // The server restarts with the same reset key and no connections: the
  // client's next packet is answered with a stateless reset.
  n.server = std::make_unique<EndpointCore>(n.server_ep, n.scfg);
  c->ping();
  ASSERT_TRUE(n.run([&] { return c->is_closed(); }, 10s));
  EXPECT_EQ(c->close_reason()->kind, CloseReason::Kind::StatelessReset);
}

TEST(EndpointCoreTest, ResetWithAnotherKeyIsIgnored) {
  Net n;
  n.ccfg.transport.max_idle_timeout_ms = 4000;
  auto h = n.client->connect(n.ccfg, kServer, n.now);
  Connection* c = n.client->connection(*h);
  ASSERT_TRUE(n.run([&] { return c->is_handshake_confirmed(); }));
  n.server = std::make_unique<EndpointCore>(EndpointConfig::with_random_reset_key(), n.scfg);
  c->ping();
  ASSERT_TRUE(n.run([&] { return c->is_closed(); }, 60s));
  EXPECT_EQ(c->close_reason()->kind, CloseReason::Kind::IdleTimeout);
}

}  // namespace
}  // namespace ruvo::quic
