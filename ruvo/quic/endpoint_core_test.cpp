/*
 * Runs a client and a server endpoint against each other in one thread on a simulated clock, and
 * checks routing, Retry, refusal, version negotiation, admission limits, time-outs and stateless
 * resets. Net carries the traffic: pump_out() collects what both sides want to send into a
 * time-ordered queue, run() moves the clock to the next arrival or timer, and deliver() hands a
 * datagram over and applies the test's policy to a new attempt. Tests of whole handshakes wait in
 * run() for a condition. The others skip the link, pass hand-built datagrams to the server's
 * handle() and read its answers with poll_transmit().
 */
#include "ruvo/quic/endpoint_core.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <queue>

#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/packet.hpp"
#include "ruvo/quic/test_initial.hpp"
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
  // Simulated time. It moves only in run() or where a test sets it, so time-outs are exact and
  // cost no real waiting.
  Instant now = Instant{} + 500s;
  struct D {
    Instant at;
    std::uint64_t seq;
    bool to_server;
    Buffer data;
    // With std::greater this puts the earliest arrival on top of the queue. Equal times fall back
    // to seq, so datagrams sent at the same instant arrive in the order they were sent.
    bool operator>(const D& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  std::priority_queue<D, std::vector<D>, std::greater<>> wire;
  std::uint64_t seq = 0;
  enum class Decision { Accept, Retry, Refuse, Ignore };
  std::function<Decision(const IncomingInfo&)> policy = [](const IncomingInfo&) { return Decision::Accept; };
  std::vector<ConnHandle> accepted;
  // Counted before the policy decides, so a client sent through a Retry counts twice: once without
  // and once with its token.
  int incoming_seen = 0;

  // The client gets no server configuration, as it only connects. The token key is stored in scfg,
  // so a server rebuilt from scfg still accepts tokens issued by the one before.
  Net() {
    ccfg.tls = {*TlsCredentials::create(ckey), {"/ruvo-qad/0"}, identity::server_verifier(nullptr)};
    ccfg.server_name = identity::encode_server_name(skey.public_key);
    scfg.tls = {*TlsCredentials::create(skey), {"/ruvo-qad/0"}, identity::client_verifier(), nullptr};
    scfg.token_key = TokenKey::generate(Aead::Aes256Gcm);
    client = std::make_unique<EndpointCore>(EndpointConfig::with_random_reset_key(), std::nullopt);
    server = std::make_unique<EndpointCore>(server_ep, scfg);
  }
  // Default member initializers run before the constructor's body, so this is ready when the
  // server is built from it, although it is declared further down. Keeping it lets a test rebuild
  // the server with the same reset key.
  EndpointConfig server_ep = EndpointConfig::with_random_reset_key();

  // A new server endpoint with `change` made to its configuration.
  void configure_server(const std::function<void(EndpointConfig&)>& change) {
    // Changes add up over several calls. The old server is destroyed with its connections, so call
    // this before connecting.
    change(server_ep);
    server = std::make_unique<EndpointCore>(server_ep, scfg);
  }

  void pump_out() {
    for (int side = 0; side < 2; ++side) {
      // An endpoint's own datagrams (Retry, refusals, resets) go out before those of its
      // connections. The address in the Transmit is not used: whatever one side sends reaches the
      // other side.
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
    // All traffic of one side shows the same address, so several connections of the client can be
    // told apart only by their ids or reset tokens.
    const SocketAddr& from = d.to_server ? kClient : kServer;
    auto r = d.seq % 2 ? ep.handle_in_place(d.data, from, now) : ep.handle(d.data, from, now);
    if (r.kind == EndpointCore::Routed::Kind::Incoming) {
      ++incoming_seen;
      switch (policy(*ep.incoming(r.incoming))) {
        case Decision::Accept: {
          auto h = ep.accept(r.incoming, now);
          // A failed ASSERT returns from deliver() only; run() carries on, with the failure
          // recorded.
          ASSERT_TRUE(h);
          accepted.push_back(*h);
          break;
        }
        // retry() returns false once the address is proven, so a policy may choose Retry only for
        // attempts that are not validated.
        case Decision::Retry: EXPECT_TRUE(ep.retry(r.incoming, now)); break;
        case Decision::Refuse: ep.refuse(r.incoming); break;
        case Decision::Ignore: ep.ignore(r.incoming); break;
      }
    }
  }

  // Returns true as soon as `done` holds, which is checked after each round of sending. `max` is
  // simulated time, and the loop count stops a test whose timers keep firing without progress.
  bool run(const std::function<bool()>& done, Duration max = 30s) {
    Instant limit = now + max;
    for (int i = 0; i < 100000; ++i) {
      pump_out();
      if (done()) return true;
      std::optional<Instant> next;
      if (!wire.empty()) next = wire.top().at;
      for (EndpointCore* ep : {client.get(), server.get()}) {
        if (auto t = ep->next_timeout(); t && (!next || *t < *next)) next = t;
        for (ConnHandle h : ep->handles()) {
          auto t = ep->connection(h)->next_timeout();
          if (t && (!next || *t < *next)) next = t;
        }
      }
      // Nothing left to wait for, or the next event lies past the limit. The clock then stays at
      // the last event handled; it is not moved on to the limit.
      if (!next || *next > limit) return done();
      // A timer may already be overdue; the clock must not run backwards for it.
      now = std::max(now, *next);
      while (!wire.empty() && wire.top().at <= now) {
        // A copy, because top() is const and deliver() may decrypt the bytes in place. Answers are
        // queued only by the next pump_out(), so this loop ends.
        D d = wire.top();
        wire.pop();
        deliver(d);
      }
      for (EndpointCore* ep : {client.get(), server.get()}) {
        // Before the connections' loop: the endpoint only closes a connection whose handshake
        // timed out, and the loop below then finds it closed and removes it.
        if (auto t = ep->next_timeout(); t && *t <= now) ep->handle_timeout(now);
        // handles() returns its own vector, so removing a connection inside the loop does not
        // disturb the iteration.
        for (ConnHandle h : ep->handles()) {
          Connection* c = ep->connection(h);
          if (c->next_timeout() && *c->next_timeout() <= now) c->handle_timeout(now);
          ep->refresh(h);
          // As the async endpoint does; the client's are kept for the checks.
          if (ep == server.get() && c->is_closed()) ep->remove(h);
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
  // The pointer taken from this handle stays usable through run(), which never removes the
  // client's connections.
  auto h = n.client->connect(n.ccfg, kServer, n.now);
  ASSERT_TRUE(h);
  Connection* c = n.client->connection(*h);
  ASSERT_TRUE(n.run([&] { return c->is_handshake_confirmed(); }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].address_validated);
  EXPECT_TRUE(seen[1].address_validated);
  EXPECT_TRUE(seen[1].retried);
  ASSERT_EQ(n.accepted.size(), 1u);
  // A server includes this transport parameter only when it sent a Retry, so it shows the client
  // went through one.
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
  // The first connection already took two attempts, one before and one after its Retry, hence the
  // difference below.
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
  // The condition never holds: this only lets 3 s pass, enough for the client to send its Initial
  // again. Nothing is remembered of an ignored attempt, so the repeat arrives as a new one.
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
  // 1200 bytes is the smallest datagram that gets an answer; one byte less is tried below.
  pkt.resize(1200);
  auto r = n.server->handle(pkt, kClient, n.now);
  EXPECT_EQ(r.kind, EndpointCore::Routed::Kind::Handled);
  auto t = n.server->poll_transmit();
  ASSERT_TRUE(t);
  auto h = parse_header(t->data, 8);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::VersionNegotiation);
  // The answer goes back to the id the client gave as its source.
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
  // An idle client would send nothing, and a reset is only ever an answer to a packet.
  c->ping();
  ASSERT_TRUE(n.run([&] { return c->is_closed(); }, 10s));
  EXPECT_EQ(c->close_reason()->kind, CloseReason::Kind::StatelessReset);
}

TEST(EndpointCoreTest, ResetWithAnotherKeyIsIgnored) {
  Net n;
  // Set before connect(), which takes the configuration. With no reset it can recognise, the
  // client has to end by this time-out, well within the 60 s allowed below.
  n.ccfg.transport.max_idle_timeout_ms = 4000;
  auto h = n.client->connect(n.ccfg, kServer, n.now);
  Connection* c = n.client->connection(*h);
  ASSERT_TRUE(n.run([&] { return c->is_handshake_confirmed(); }));
  n.server = std::make_unique<EndpointCore>(EndpointConfig::with_random_reset_key(), n.scfg);
  c->ping();
  ASSERT_TRUE(n.run([&] { return c->is_closed(); }, 60s));
  EXPECT_EQ(c->close_reason()->kind, CloseReason::Kind::IdleTimeout);
}

// ---------------------------------------------------------------- admission

ConnectionId random_cid() {
  // Eight bytes is the shortest first destination id a QUIC client may choose. Random ids make
  // each Initial an attempt of its own, not a repeat of an earlier one.
  Buffer b(8);
  random_bytes(b);
  return ConnectionId(b);
}

// An Initial that opens with the keys of its id and starts a ClientHello
// that never ends: the costliest thing a stranger can send.
Buffer bogus_initial() {
  Buffer filler(64);
  random_bytes(filler);
  return test::protected_initial(random_cid(), random_cid(), test::unfinished_client_hello(filler));
}

// Attempts are counted by address without the port: a new `last` is a new source, a new port is
// not.
SocketAddr host(std::uint8_t last, std::uint16_t port) { return SocketAddr::v4(10, 9, 0, last, port); }

using Kind = EndpointCore::Routed::Kind;

TEST(EndpointCoreAdmission, InitialsThatDoNotOpenLeaveNoState) {
  Net n;
  auto frames = [](const Frame& f) {
    Buffer b;
    Writer w(b);
    encode_frame(w, f);
    return b;
  };
  const Buffer not_hello_data{0x02, 0, 0, 4, 1, 2, 3, 4};  // a ServerHello
  Buffer tampered = bogus_initial();
  tampered[100] ^= 1;
  Buffer other_keys = bogus_initial();
  // Byte 0 holds the flags, 1 to 4 the version and 5 the id's length, so byte 6 is the id's first.
  // The server derives the Initial keys from that id and gets the wrong ones.
  other_keys[6] ^= 1;  // the destination id, whose keys sealed it
  Buffer random(1200);
  random_bytes(random);
  const std::uint8_t v1_initial[] = {0xc3, 0, 0, 0, 1, 8};
  std::copy(std::begin(v1_initial), std::end(v1_initial), random.begin());
  const struct {
    const char* what;
    Buffer datagram;
  } cases[] = {
      {"random bytes behind a v1 Initial header", random},
      {"payload changed after sealing", tampered},
      {"sealed with the keys of another id", other_keys},
      {"no CRYPTO frame", test::protected_initial(random_cid(), random_cid(), frames(PingFrame{}))},
      {"CRYPTO that is no ClientHello",
       test::protected_initial(random_cid(), random_cid(), frames(CryptoFrame{0, not_hello_data}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(n.server->handle(c.datagram, kClient, n.now).kind, Kind::Dropped);
    EXPECT_FALSE(n.server->poll_transmit());
    EXPECT_EQ(n.server->stats().attempts_in_flight, 0u);
    EXPECT_FALSE(n.server->next_timeout());
  }
  // Not 5: in the random datagram the source id's length (byte 14) is random too, so its header
  // may be rejected before any key is tried.
  EXPECT_GE(n.server->stats().initials_dropped, 4u);
  // What a client would send is an attempt.
  EXPECT_EQ(n.server->handle(bogus_initial(), kClient, n.now).kind, Kind::Incoming);
}

TEST(EndpointCoreAdmission, AttemptsAreLimitedPerSourceAndInAll) {
  Net n;
  n.configure_server([](EndpointConfig& c) {
    c.max_handshakes = 6;
    c.max_handshakes_per_source = 4;
    c.retry_percent = 100;  // no Retry before the limits
  });
  auto send = [&](SocketAddr from) { return n.server->handle(bogus_initial(), from, n.now); };
  for (std::uint16_t i = 0; i < 4; ++i) {
    auto r = send(host(1, 1000 + i));
    ASSERT_EQ(r.kind, Kind::Incoming);
    // Accepted, the attempt still counts until its handshake completes.
    if (i % 2) {
      ASSERT_TRUE(n.server->accept(r.incoming, n.now));
    }
  }
  EXPECT_EQ(send(host(1, 2000)).kind, Kind::Handled);  // the source's limit
  auto refusal = n.server->poll_transmit();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(parse_header(refusal->data, 8)->type, PacketType::Initial);
  EXPECT_EQ(send(host(2, 1000)).kind, Kind::Incoming);
  EXPECT_EQ(send(host(3, 1000)).kind, Kind::Incoming);
  EXPECT_EQ(send(host(4, 1000)).kind, Kind::Handled);  // the limit in all
  EndpointStats st = n.server->stats();
  EXPECT_EQ(st.attempts_in_flight, 6u);
  // Attempts 0 and 2 of host 1, plus those of hosts 2 and 3. Attempts 1 and 3 were accepted and
  // make up the 6 in flight.
  EXPECT_EQ(st.attempts_waiting, 4u);
  EXPECT_EQ(st.refused, 2u);
}

TEST(EndpointCoreAdmission, RetryNearTheLimitStillLetsARealClientIn) {
  Net n;
  n.configure_server([](EndpointConfig& c) {
    c.max_handshakes_per_source = 8;
    c.retry_percent = 50;
  });
  // Half the source's room is taken by handshakes that will never finish,
  // from the real client's own address.
  for (std::uint16_t i = 0; i < 4; ++i) {
    // Same address as kClient with other ports, so these use up the real client's share.
    auto r = n.server->handle(bogus_initial(), SocketAddr::v4(10, 1, 0, 1, 9000 + i), n.now);
    ASSERT_EQ(r.kind, Kind::Incoming);
    ASSERT_TRUE(n.server->accept(r.incoming, n.now));
  }
  // 4 of 8 is the 50 percent at which the endpoint sends a Retry by itself, so the caller sees
  // Handled and no incoming attempt.
  EXPECT_EQ(n.server->handle(bogus_initial(), SocketAddr::v4(10, 1, 0, 1, 9100), n.now).kind, Kind::Handled);
  auto retry = n.server->poll_transmit();
  ASSERT_TRUE(retry);
  EXPECT_EQ(parse_header(retry->data, 8)->type, PacketType::Retry);
  EXPECT_EQ(n.server->stats().attempts_in_flight, 4u);  // a Retry keeps nothing
  // The application accepts whatever comes; the endpoint asks for the
  // address proof itself.
  std::vector<IncomingInfo> seen;
  n.policy = [&](const IncomingInfo& i) {
    seen.push_back(i);
    return Net::Decision::Accept;
  };
  auto h = n.client->connect(n.ccfg, kServer, n.now);
  ASSERT_TRUE(h);
  Connection* c = n.client->connection(*h);
  ASSERT_TRUE(n.run([&] { return c->is_handshake_confirmed(); }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].retried);
  // One for the bogus Initial from port 9100, one for the real client's first Initial.
  EXPECT_EQ(n.server->stats().retries_sent, 2u);
  // A completed handshake is no longer an attempt.
  EXPECT_EQ(n.server->stats().attempts_in_flight, 4u);
}

TEST(EndpointCoreAdmission, HandshakeTimeOutFreesTheState) {
  Net n;
  const Instant start = n.now;
  auto accepted = n.server->handle(bogus_initial(), host(1, 1), n.now);
  ASSERT_EQ(accepted.kind, Kind::Incoming);
  auto h = n.server->accept(accepted.incoming, n.now);
  ASSERT_TRUE(h);
  n.now += 2s;
  auto waiting = n.server->handle(bogus_initial(), host(1, 2), n.now);
  ASSERT_EQ(waiting.kind, Kind::Incoming);
  EXPECT_EQ(n.server->stats().attempts_in_flight, 2u);
  // The accepted attempt is due first; the second came 2 s later and is due at 12 s.
  ASSERT_EQ(n.server->next_timeout(), start + 10s);
  n.server->handle_timeout(start + 10s);
  Connection* c = n.server->connection(*h);
  ASSERT_TRUE(c && c->is_closed());
  EXPECT_EQ(c->close_reason()->kind, CloseReason::Kind::IdleTimeout);
  n.server->remove(*h);
  EXPECT_EQ(n.server->connection_count(), 0u);
  EXPECT_EQ(n.server->stats().attempts_in_flight, 1u);
  // The undecided attempt goes too, 10 s after its Initial.
  ASSERT_EQ(n.server->next_timeout(), start + 12s);
  n.server->handle_timeout(start + 12s);
  EXPECT_EQ(n.server->incoming(waiting.incoming), nullptr);
  EXPECT_FALSE(n.server->accept(waiting.incoming, n.now));
  EXPECT_EQ(n.server->stats().attempts_in_flight, 0u);
  EXPECT_EQ(n.server->stats().handshakes_timed_out, 2u);
  EXPECT_FALSE(n.server->next_timeout());
}

// ---------------------------------------------------------------- stateless resets

TEST(EndpointCoreResets, AreRateLimited) {
  Net n;
  n.configure_server([](EndpointConfig& c) {
    c.resets_per_second = 10;
    c.reset_burst = 5;
  });
  auto flood = [&](int n_datagrams = 50) {
    int sent = 0;
    for (int i = 0; i < n_datagrams; ++i) {
      Buffer d(40);
      random_bytes(d);
      // Clears the top bit and sets the next one, which makes a short header. Its random id
      // belongs to no connection, so it asks for a reset.
      d[0] = 0x40 | (d[0] & 0x3f);
      n.server->handle(d, kClient, n.now);
      while (n.server->poll_transmit()) ++sent;
    }
    return sent;
  };
  EXPECT_EQ(flood(), 5);  // the burst
  // At 10 a second this would earn 10 resets, but the burst of 5 caps what is saved.
  n.now += 1s;
  EXPECT_EQ(flood(), 5);  // no more than a burst saved up
  // Then one every 100 ms, however many ask.
  int spread = 0;
  // 20 steps of 50 ms are 1 s, worth 10 resets. Each step earns half a reset, so about every
  // second step sends one, although 3 datagrams ask each time.
  for (int i = 0; i < 20; ++i) {
    n.now += 50ms;
    spread += flood(3);
  }
  EXPECT_EQ(spread, 10);
  EXPECT_EQ(n.server->stats().resets_sent, 20u);
  // 45 of each flood of 50, and 50 of the 60 datagrams in the last loop.
  EXPECT_EQ(n.server->stats().resets_limited, 140u);
}

TEST(EndpointCoreResets, OnlyTokensOfIdsInUseEndAConnection) {
  Net n;
  auto h1 = n.client->connect(n.ccfg, kServer, n.now);
  auto h2 = n.client->connect(n.ccfg, kServer, n.now);
  ASSERT_TRUE(h1 && h2);
  Connection* c1 = n.client->connection(*h1);
  Connection* c2 = n.client->connection(*h2);
  ASSERT_TRUE(n.run([&] { return c1->is_handshake_confirmed() && c2->is_handshake_confirmed(); }));
  ASSERT_TRUE(n.run([&] { return c2->peer_params() && n.server->connection(n.accepted.at(1))->local_cids().size() > 1; }));
  // The server's ids for the second client, oldest first: the client sends
  // to the first; the others it was given but never used.
  Connection* s2 = n.server->connection(n.accepted.at(1));
  // Makes sure the second accepted connection is the second client's, since the ids below are
  // taken from it.
  ASSERT_EQ(s2->original_dcid(), c2->original_dcid());
  const std::vector<ConnectionId> ids = s2->local_cids();
  // Builds the reset the server itself would send for `id`: the token depends only on the reset
  // key and the id.
  auto reset_for = [&](const ConnectionId& id) {
    return build_stateless_reset(stateless_reset_token(n.server_ep.reset_key, id), 60);
  };
  EXPECT_NE(n.client->handle(reset_for(ids.at(1)), kServer, n.now).kind, Kind::Connection);
  EXPECT_FALSE(c2->close_reason());
  auto r = n.client->handle(reset_for(ids.at(0)), kServer, n.now);
  EXPECT_EQ(r.kind, Kind::Connection);
  // Both connections have the same remote address, so the token at the datagram's end is what
  // picks the second.
  EXPECT_EQ(r.conn, *h2);
  ASSERT_TRUE(c2->close_reason());
  EXPECT_EQ(c2->close_reason()->kind, CloseReason::Kind::StatelessReset);
  EXPECT_FALSE(c1->close_reason());
}

}  // namespace
}  // namespace ruvo::quic
