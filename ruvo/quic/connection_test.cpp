#include "ruvo/quic/connection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <queue>
#include <random>
#include <set>

#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/packet.hpp"
#include "ruvo/quic/test_keys.hpp"
#include "ruvo/quic/test_streams.hpp"

namespace ruvo::quic {
namespace {

using namespace std::chrono_literals;

using test::make_key;

const SocketAddr kClientAddr = SocketAddr::v4(10, 0, 0, 1, 5000);
const SocketAddr kServerAddr = SocketAddr::v4(10, 0, 0, 2, 443);

// One direction of a link: a bottleneck of `rate` bits per second with a
// bounded queue, a base delay, random loss, duplication and jitter (which
// reorders).  Seeded: every run is the same.
struct LinkConfig {
  double loss = 0;
  double duplicate = 0;
  Duration delay = 10ms;
  Duration jitter = 0ms;
  double rate_bps = 100e6;
  Duration max_queue = 50ms;
  std::size_t mtu = 65535;  // larger datagrams are dropped
  bool bleach = false;       // ECN marks are cleared on the way
  double ce = 0;             // share of ECN-capable datagrams marked CE
};

struct InFlight {
  Instant at;
  std::uint64_t seq;
  bool to_server;
  Buffer data;
  SocketAddr from;
  Ecn ecn = Ecn::NotEct;
  bool operator>(const InFlight& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

struct Harness {
  LinkConfig link;
  std::mt19937_64 rng{42};
  Instant now = Instant{} + 1000s;
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> wire;
  std::uint64_t seq = 0;
  Instant free_at[2] = {Instant{}, Instant{}};
  ClientConfig ccfg;
  ServerConfig scfg;
  std::unique_ptr<Connection> client, server;
  bool server_gone = false;  // drop server state (for stateless reset)
  std::function<bool(bool to_server, Buffer&)> filter;  // false drops the datagram
  std::uint64_t server_bytes_sent = 0;
  RawKeyPair ckey = make_key(1), skey = make_key(2);
  SocketAddr client_addr = kClientAddr;
  std::vector<SocketAddr> server_destinations;
  // Client datagrams to anywhere but the server (off-path probes): kept
  // here, not sent.
  std::vector<Transmit> client_offpath;
  // Datagrams are built back to back into one buffer (poll_transmit_into).
  bool batched = false;
  std::uint64_t ecn_capable_sent[2] = {0, 0};  // datagrams that left ECT-marked: to the server, to the client

  // Received stream data per side.
  std::map<StreamId, Buffer> client_data, server_data;
  std::set<StreamId> server_no_read;  // streams the server leaves unread
  std::map<StreamId, bool> client_fin, server_fin;
  std::vector<Event> client_events, server_events;

  Harness() {
    ccfg.tls = {*TlsCredentials::create(ckey), {"/ruvo-bytes/4"}, identity::server_verifier(nullptr)};
    ccfg.server_name = identity::encode_server_name(skey.public_key);
    scfg.tls = {*TlsCredentials::create(skey), {"/ruvo-bytes/4"}, identity::client_verifier(), nullptr};
    scfg.reset_key.fill(7);
    ccfg.reset_key.fill(8);
  }

  void start() {
    auto c = Connection::connect(ccfg, kServerAddr, now);
    ASSERT_TRUE(c) << c.error().display();
    client = std::move(*c);
  }

  void send(bool to_server, Buffer data, const SocketAddr& from, Ecn ecn = Ecn::NotEct) {
    if (filter && !filter(to_server, data)) return;
    if (data.size() > link.mtu) return;
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng) < link.loss) return;
    if (ecn != Ecn::NotEct) {
      ++ecn_capable_sent[to_server ? 0 : 1];
      if (link.bleach) ecn = Ecn::NotEct;
      if (link.ce > 0 && u(rng) < link.ce) ecn = Ecn::Ce;
    }
    int dir = to_server ? 0 : 1;
    Instant start = std::max(now, free_at[dir]);
    if (start - now > link.max_queue) return;  // queue full: tail drop
    Duration tx = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(data.size() * 8.0 / link.rate_bps));
    free_at[dir] = start + tx;
    Duration jit{0};
    if (link.jitter.count() > 0) {
      jit = Duration(static_cast<std::int64_t>(u(rng) * static_cast<double>(link.jitter.count())));
    }
    Instant at = start + tx + link.delay + jit;
    bool dup = u(rng) < link.duplicate;
    if (dup) wire.push({at + 1ms, seq++, to_server, data, from, ecn});
    wire.push({at, seq++, to_server, std::move(data), from, ecn});
  }

  // The next datagrams of `c`: one, or with `batched` up to three built
  // back to back into one buffer after bytes already in it.
  std::vector<Transmit> poll(Connection& c) {
    std::vector<Transmit> out;
    if (!batched) {
      if (auto t = c.poll_transmit(now)) out.push_back(std::move(*t));
      return out;
    }
    Buffer batch = {0xee, 0xee, 0xee};
    for (int i = 0; i < 3; ++i) {
      const Buffer before = batch;
      Ecn ecn = Ecn::NotEct;
      auto to = c.poll_transmit_into(now, batch, &ecn);
      EXPECT_TRUE(std::equal(before.begin(), before.end(), batch.begin()));
      if (!to) {
        EXPECT_EQ(batch.size(), before.size());
        break;
      }
      out.push_back({*to, Buffer(batch.begin() + static_cast<std::ptrdiff_t>(before.size()), batch.end()), ecn});
    }
    return out;
  }

  void flush() {
    for (int i = 0; i < 10000; ++i) {
      bool any = false;
      if (client) {
        for (auto ts = poll(*client); !ts.empty(); ts = poll(*client)) {
          for (auto& t : ts) {
            if (t.remote != kServerAddr) {
              client_offpath.push_back(std::move(t));
              continue;
            }
            send(true, std::move(t.data), client_addr, t.ecn);
          }
          any = true;
        }
      }
      if (server && !server_gone) {
        for (auto ts = poll(*server); !ts.empty(); ts = poll(*server)) {
          for (auto& t : ts) {
            server_bytes_sent += t.data.size();
            server_destinations.push_back(t.remote);
            send(false, std::move(t.data), kServerAddr, t.ecn);
          }
          any = true;
        }
      }
      drain_events();
      if (!any) break;
    }
  }

  // Decrypts in place: `d` is used up.
  void deliver(InFlight& d) {
    if (d.to_server) {
      if (server_gone) {
        // No state: answer with a stateless reset for the id it was sent to.
        auto h = parse_header(d.data, 8);
        if (!h || h->long_header()) return;
        Buffer reset = build_stateless_reset(stateless_reset_token(scfg.reset_key, h->dcid), d.data.size());
        if (!reset.empty()) send(false, std::move(reset), kServerAddr);
        return;
      }
      if (!server) {
        auto h = parse_header(d.data, 8);
        if (!h || h->type != PacketType::Initial) return;
        auto s = Connection::accept(scfg, *h, d.from, now);
        if (!s) return;
        server = std::move(*s);
      }
      server->receive_in_place(d.data, d.from, now, d.ecn);
    } else if (client) {
      client->receive_in_place(d.data, d.from, now, d.ecn);
    }
  }

  void drain_events() {
    auto pump = [&](Connection& c, std::map<StreamId, Buffer>& data, std::map<StreamId, bool>& fin,
                    std::vector<Event>& log) {
      while (auto e = c.poll_event()) {
        if ((e->kind == Event::Kind::StreamReadable || e->kind == Event::Kind::StreamOpened) &&
            !(&c == server.get() && server_no_read.contains(e->stream))) {
          read_all(c, e->stream, data, fin);
        }
        log.push_back(std::move(*e));
      }
    };
    if (client) pump(*client, client_data, client_fin, client_events);
    if (server) pump(*server, server_data, server_fin, server_events);
  }

  static void read_all(Connection& c, StreamId id, std::map<StreamId, Buffer>& data,
                       std::map<StreamId, bool>& fin) {
    while (true) {
      auto r = c.read(id, 65536);
      if (!r) return;
      auto& b = data[id];
      b.insert(b.end(), r->data.begin(), r->data.end());
      if (r->fin) {
        fin[id] = true;
        return;
      }
      if (r->data.empty()) return;
    }
  }

  // Advances the virtual clock to the next thing that happens.
  bool step(Instant limit) {
    flush();
    std::optional<Instant> next;
    auto take = [&](std::optional<Instant> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    if (!wire.empty()) take(wire.top().at);
    if (client) take(client->next_timeout());
    if (server && !server_gone) take(server->next_timeout());
    if (!next || *next > limit) return false;
    now = std::max(now, *next);
    while (!wire.empty() && wire.top().at <= now) {
      InFlight d = wire.top();
      wire.pop();
      deliver(d);
    }
    if (client && client->next_timeout() && *client->next_timeout() <= now) client->handle_timeout(now);
    if (server && !server_gone && server->next_timeout() && *server->next_timeout() <= now) {
      server->handle_timeout(now);
    }
    flush();
    return true;
  }

  bool run_until(const std::function<bool()>& done, Duration max = 60s) {
    Instant limit = now + max;
    for (int i = 0; i < 5'000'000; ++i) {
      if (done()) return true;
      if (!step(limit)) return done();
    }
    return done();
  }

  bool handshake() {
    start();
    return run_until([&] {
      return client->is_handshake_confirmed() && server && server->is_handshake_confirmed();
    });
  }

  bool has_event(const std::vector<Event>& log, Event::Kind k) const {
    return std::any_of(log.begin(), log.end(), [&](const Event& e) { return e.kind == k; });
  }
};

using test::encoded_frame;
using test::pattern;
using Writer2 = test::StreamWriter;

TEST(Connection, HandshakeCompletesAndBothSidesKnowEachOther) {
  Harness h;
  ASSERT_TRUE(h.handshake());
  EXPECT_EQ(h.client->alpn(), "/ruvo-bytes/4");
  EXPECT_EQ(h.server->alpn(), "/ruvo-bytes/4");
  auto cert = identity::certificate_of(h.skey.public_key);
  ASSERT_EQ(h.client->peer_certificates().size(), 1u);
  EXPECT_EQ(h.client->peer_certificates()[0], Buffer(cert.begin(), cert.end()));
  auto ccert = identity::certificate_of(h.ckey.public_key);
  EXPECT_EQ(h.server->peer_certificates()[0], Buffer(ccert.begin(), ccert.end()));
  EXPECT_TRUE(h.has_event(h.client_events, Event::Kind::HandshakeCompleted));
  EXPECT_TRUE(h.has_event(h.client_events, Event::Kind::HandshakeConfirmed));
  // No packet was lost on a clean link: a datagram that coalesced several
  // packets was parsed as sent.
  EXPECT_EQ(h.client->path_stats().lost_packets, 0u);
  EXPECT_EQ(h.server->path_stats().lost_packets, 0u);
  // The server's transport parameters named the client's first id.
  EXPECT_EQ(*h.client->peer_params()->original_destination_connection_id, h.client->original_dcid());
  // One RTT is 20 ms here; the estimate reflects it, not the 333 ms default.
  EXPECT_LT(h.client->path_stats().rtt, 40ms);
  EXPECT_GE(h.client->path_stats().rtt, 20ms);
}

TEST(Connection, ClientInitialDatagramsArePaddedTo1200) {
  Harness h;
  std::vector<std::size_t> sizes;
  h.filter = [&](bool to_server, Buffer& d) {
    if (to_server && (d[0] & 0xf0) == 0xc0) sizes.push_back(d.size());
    return true;
  };
  ASSERT_TRUE(h.handshake());
  ASSERT_FALSE(sizes.empty());
  for (auto s : sizes) EXPECT_GE(s, 1200u);
}

struct TransferCase {
  const char* name;
  LinkConfig link;
  CongestionAlgorithm cc;
  std::size_t streams;
  std::size_t bytes_per_stream;
  std::uint64_t key_update_interval;
  bool batched = false;  // datagrams built back to back into one buffer
};

class Transfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(Transfer, ManyStreamsArriveIntact) {
  const auto& tc = GetParam();
  Harness h;
  h.link = tc.link;
  h.ccfg.transport.congestion = tc.cc;
  h.scfg.transport.congestion = tc.cc;
  h.ccfg.transport.key_update_interval = tc.key_update_interval;
  h.scfg.transport.key_update_interval = tc.key_update_interval;
  h.batched = tc.batched;
  ASSERT_TRUE(h.handshake());
  std::vector<Writer2> writers;
  for (std::size_t i = 0; i < tc.streams; ++i) {
    Dir d = i % 2 ? Dir::Uni : Dir::Bi;
    auto id = h.client->open_stream(d);
    ASSERT_TRUE(id);
    writers.push_back({*id, pattern(*id, tc.bytes_per_stream)});
  }
  // The server answers on one stream of its own at the same time.
  auto sid = h.server->open_stream(Dir::Bi);
  ASSERT_TRUE(sid);
  Writer2 back{*sid, pattern(*sid, tc.bytes_per_stream)};
  bool ok = h.run_until(
      [&] {
        for (auto& w : writers) w.pump(*h.client);
        back.pump(*h.server);
        for (auto& w : writers) {
          if (!h.server_fin[w.id]) return false;
        }
        return h.client_fin[*sid];
      },
      600s);
  ASSERT_TRUE(ok) << "transfer did not finish: client "
                  << (h.client->close_reason() ? h.client->close_reason()->display() : "open") << ", server "
                  << (h.server->close_reason() ? h.server->close_reason()->display() : "open") << ", key updates "
                  << h.client->key_phase_count() << "/" << h.server->key_phase_count() << ", received "
                  << h.server_data[writers[0].id].size() << ", t " << (h.now - Instant{}).count() / 1e9;
  for (auto& w : writers) {
    EXPECT_EQ(h.server_data[w.id].size(), w.data.size()) << w.id;
    EXPECT_TRUE(h.server_data[w.id] == w.data) << "stream " << w.id << " corrupted";
  }
  EXPECT_TRUE(h.client_data[*sid] == back.data);
  EXPECT_FALSE(h.client->is_closing());
  EXPECT_FALSE(h.server->is_closing());
  if (tc.key_update_interval < 100000) {
    EXPECT_GT(h.client->key_phase_count(), 0u);
    EXPECT_GT(h.server->key_phase_count(), 0u);
  }
  if (tc.link.loss > 0) {
    EXPECT_GT(h.client->path_stats().lost_packets, 0u);
  }
  if (tc.link.loss == 0 && tc.link.max_queue >= 1s) {
    // Nothing is dropped on this link: any loss is a spurious one.  Without
    // reordering there must be none; with it, the thresholds adapt so that
    // only the first few reorderings are taken for losses.
    auto lost = h.client->path_stats().lost_packets;
    auto sent = h.client->path_stats().sent_packets;
    if (tc.link.jitter.count() == 0) {
      EXPECT_EQ(lost, 0u);
      EXPECT_EQ(h.server->path_stats().lost_packets, 0u);
    } else {
      EXPECT_LT(lost * 100, sent);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, Transfer,
    ::testing::Values(
        TransferCase{"clean_cubic", {0, 0, 10ms, 0ms, 100e6, 50ms}, CongestionAlgorithm::Cubic, 4, 2 << 20, 1u << 22},
        TransferCase{"no_drops", {0, 0, 10ms, 0ms, 1e9, 10s}, CongestionAlgorithm::Cubic, 2, 2 << 20, 1u << 22},
        TransferCase{"reordering_only", {0, 0, 10ms, 8ms, 50e6, 10s}, CongestionAlgorithm::Cubic, 2, 2 << 20, 1u << 22},
        TransferCase{"lossy_reordering_cubic", {0.05, 0.02, 10ms, 5ms, 50e6, 50ms}, CongestionAlgorithm::Cubic, 4,
                     1 << 20, 1u << 22},
        TransferCase{"lossy_reordering_newreno", {0.05, 0.02, 10ms, 5ms, 50e6, 50ms}, CongestionAlgorithm::NewReno,
                     3, 1 << 20, 1u << 22},
        TransferCase{"key_updates", {0.01, 0, 5ms, 2ms, 100e6, 50ms}, CongestionAlgorithm::Cubic, 2, 1 << 20, 300},
        TransferCase{"batched_lossy", {0.02, 0.01, 10ms, 3ms, 100e6, 50ms}, CongestionAlgorithm::Cubic, 3, 1 << 20,
                     1u << 22, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Connection, IdleTimeoutClosesBothSidesSilently) {
  Harness h;
  h.ccfg.transport.max_idle_timeout_ms = 5000;
  h.scfg.transport.max_idle_timeout_ms = 3000;
  ASSERT_TRUE(h.handshake());
  Instant start = h.now;
  ASSERT_TRUE(h.run_until([&] { return h.client->is_closed() && h.server->is_closed(); }, 60s));
  ASSERT_TRUE(h.client->close_reason());
  EXPECT_EQ(h.client->close_reason()->kind, CloseReason::Kind::IdleTimeout);
  EXPECT_EQ(h.server->close_reason()->kind, CloseReason::Kind::IdleTimeout);
  // The smaller of the two values applies.
  EXPECT_GE(h.now - start, 2900ms);
  EXPECT_LT(h.now - start, 3500ms);
}

TEST(Connection, KeepAliveKeepsAnIdleConnectionOpen) {
  Harness h;
  h.ccfg.transport.max_idle_timeout_ms = 3000;
  h.scfg.transport.max_idle_timeout_ms = 3000;
  h.ccfg.transport.keep_alive_interval = 1s;
  ASSERT_TRUE(h.handshake());
  Instant until = h.now + 20s;
  h.run_until([&] { return h.now >= until || h.client->is_closing(); }, 21s);
  EXPECT_FALSE(h.client->is_closing());
  EXPECT_FALSE(h.server->is_closing());
}

TEST(Connection, StatelessResetEndsTheClient) {
  Harness h;
  ASSERT_TRUE(h.handshake());
  h.server_gone = true;
  auto id = h.client->open_stream(Dir::Bi);
  ASSERT_TRUE(id);
  ASSERT_TRUE(h.client->write(*id, Buffer(100, 1)));
  ASSERT_TRUE(h.run_until([&] { return h.client->is_closed(); }, 10s));
  EXPECT_EQ(h.client->close_reason()->kind, CloseReason::Kind::StatelessReset);
}

TEST(Connection, ApplicationCloseCarriesCodeAndReason) {
  Harness h;
  ASSERT_TRUE(h.handshake());
  h.client->close(42, "bye now", h.now);
  EXPECT_TRUE(h.client->is_closing());
  ASSERT_TRUE(h.run_until([&] { return h.server->close_reason().has_value(); }, 5s));
  const auto& r = *h.server->close_reason();
  EXPECT_EQ(r.kind, CloseReason::Kind::RemoteApplication);
  EXPECT_EQ(r.code, 42u);
  EXPECT_EQ(r.reason, "bye now");
  EXPECT_TRUE(h.has_event(h.server_events, Event::Kind::Closed));
  // Both reach the closed state after their closing and draining periods.
  ASSERT_TRUE(h.run_until([&] { return h.client->is_closed() && h.server->is_closed(); }, 10s));
  EXPECT_EQ(h.client->close_reason()->kind, CloseReason::Kind::LocalApplication);
}

TEST(Connection, CloseRightAfterTheHandshakeKeepsTheApplicationCode) {
  Harness h;
  h.start();
  // The client closes as soon as it completes, before HANDSHAKE_DONE: its
  // close goes at Handshake level (masked) and at 1-RTT level.
  ASSERT_TRUE(h.run_until([&] { return h.client->is_handshake_complete(); }));
  ASSERT_FALSE(h.client->is_handshake_confirmed());
  h.client->close(5, "early", h.now);
  ASSERT_TRUE(h.run_until([&] { return h.server && h.server->close_reason().has_value(); }, 5s));
  EXPECT_EQ(h.server->close_reason()->kind, CloseReason::Kind::RemoteApplication);
  EXPECT_EQ(h.server->close_reason()->code, 5u);
}

TEST(Connection, CloseBeforeOurFinishedWasSentStillCarriesTheCode) {
  // Driven by hand: the client closes between receiving the server's flight
  // and sending its Finished.
  Harness h;
  h.start();
  auto first = h.client->poll_transmit(h.now);
  ASSERT_TRUE(first);
  auto hd = parse_header(first->data, 8);
  auto server = Connection::accept(h.scfg, *hd, kClientAddr, h.now);
  ASSERT_TRUE(server);
  (*server)->receive(first->data, kClientAddr, h.now);
  while (auto t = (*server)->poll_transmit(h.now)) h.client->receive(t->data, kServerAddr, h.now);
  ASSERT_TRUE(h.client->is_handshake_complete());
  h.client->close(5, "early", h.now);
  while (auto t = h.client->poll_transmit(h.now)) (*server)->receive(t->data, kClientAddr, h.now);
  ASSERT_TRUE((*server)->close_reason());
  EXPECT_EQ((*server)->close_reason()->kind, CloseReason::Kind::RemoteApplication);
  EXPECT_EQ((*server)->close_reason()->code, 5u);
  EXPECT_EQ((*server)->close_reason()->reason, "early");
}

struct PeerErrorCase {
  const char* name;
  std::function<Buffer(Harness&)> frame;  // what the client sends
  ErrorCode code;
  std::uint64_t frame_type;
};


TEST(Connection, PeerViolationsCloseWithTheRightCode) {
  const Buffer data(10, 1);
  PeerErrorCase cases[] = {
      // A client writing on a server-initiated unidirectional stream.
      {"stream on the peer's send-only stream", [&](Harness&) { return encoded_frame(StreamFrame{3, 0, data, false}); },
       ErrorCode::StreamStateError, 0x0a},
      // A server-initiated bidirectional stream the server never opened.
      {"stream the server never opened", [&](Harness&) { return encoded_frame(StreamFrame{1, 0, data, false}); },
       ErrorCode::StreamStateError, 0x0a},
      {"beyond the stream limit", [&](Harness&) { return encoded_frame(StreamFrame{4 * 100, 0, data, false}); },
       ErrorCode::StreamLimitError, 0x0a},
      {"beyond stream flow control",
       [&](Harness& h) {
         return encoded_frame(StreamFrame{0, h.scfg.transport.initial_max_stream_data - 5, data, false});
       },
       ErrorCode::FlowControlError, 0x0e},
      {"data past the final size",
       [&](Harness& h) {
         auto id = h.client->open_stream(Dir::Bi);
         (void)h.client->write(*id, data);
         (void)h.client->finish(*id);
         h.run_until([&] { return h.server_fin[*id]; }, 2s);
         return encoded_frame(StreamFrame{*id, 10, data, false});
       },
       ErrorCode::FinalSizeError, 0x0e},
      {"unknown frame type", [&](Harness&) { return Buffer{0x21}; }, ErrorCode::FrameEncodingError, 0x21},
      // Its length runs past the end of the packet (padding cannot complete it).
      {"truncated frame", [&](Harness&) { return Buffer{0x0a, 0x00, 0x7f, 0xff, 0x01}; },
       ErrorCode::FrameEncodingError, 0x0a},
      {"HANDSHAKE_DONE from a client", [&](Harness&) { return encoded_frame(HandshakeDoneFrame{}); },
       ErrorCode::ProtocolViolation, 0x1e},
      {"NEW_TOKEN from a client", [&](Harness&) { return encoded_frame(NewTokenFrame{data}); },
       ErrorCode::ProtocolViolation, 0x07},
      {"retiring an id never issued", [&](Harness&) { return encoded_frame(RetireConnectionIdFrame{1000}); },
       ErrorCode::ProtocolViolation, 0x19},
      // The client sends to the server's first id (sequence 0).
      {"retiring the id the packet was sent to", [&](Harness&) { return encoded_frame(RetireConnectionIdFrame{0}); },
       ErrorCode::ProtocolViolation, 0x19},
      // The client already gave sequences 0 to 3 (the server's limit is 4).
      {"more ids than the limit",
       [&](Harness&) {
         Buffer all;
         for (std::uint64_t seq = 4; seq <= 5; ++seq) {
           Buffer cid(8, static_cast<std::uint8_t>(seq));
           Buffer one = encoded_frame(NewConnectionIdFrame{seq, 0, ConnectionId(cid), StatelessResetToken{}});
           all.insert(all.end(), one.begin(), one.end());
         }
         return all;
       },
       ErrorCode::ConnectionIdLimitError, 0x18},
      {"a sequence number reused for another id",
       [&](Harness&) {
         Buffer cid(8, 0xee);
         return encoded_frame(NewConnectionIdFrame{1, 0, ConnectionId(cid), StatelessResetToken{}});
       },
       ErrorCode::ProtocolViolation, 0x18},
  };
  for (const auto& c : cases) {
    Harness h;
    ASSERT_TRUE(h.handshake()) << c.name;
    h.client->queue_raw_frame(c.frame(h));
    ASSERT_TRUE(h.run_until([&] { return h.client->close_reason().has_value(); }, 5s)) << c.name;
    const auto& local = *h.server->close_reason();
    EXPECT_EQ(local.kind, CloseReason::Kind::LocalTransport) << c.name;
    EXPECT_EQ(local.code, static_cast<std::uint64_t>(c.code)) << c.name << ": " << local.display();
    const auto& remote = *h.client->close_reason();
    EXPECT_EQ(remote.kind, CloseReason::Kind::RemoteTransport) << c.name;
    EXPECT_EQ(remote.code, static_cast<std::uint64_t>(c.code)) << c.name;
    EXPECT_EQ(remote.frame_type, c.frame_type) << c.name;
  }
}

TEST(Connection, IdsRetiredByThePeerAreReplaced) {
  Harness h;
  ASSERT_TRUE(h.handshake());
  auto before = h.server->local_cids();
  ASSERT_EQ(before.size(), 4u);  // the client's active_connection_id_limit
  EXPECT_EQ(h.client->local_cids().size(), 4u);
  // The client retires the server's sequence 1 and 2 (it sends to 0).
  Buffer frames;
  for (std::uint64_t seq : {1u, 2u}) {
    Buffer b = encoded_frame(RetireConnectionIdFrame{seq});
    frames.insert(frames.end(), b.begin(), b.end());
  }
  h.client->queue_raw_frame(frames);
  h.client->ping();
  ASSERT_TRUE(h.run_until([&] { return h.server->local_cids() != before; }, 2s));
  auto after = h.server->local_cids();
  EXPECT_EQ(after.size(), 4u);
  EXPECT_EQ(std::count(after.begin(), after.end(), before[1]), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), before[2]), 0);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_FALSE(h.server->is_closing());
}

TEST(Connection, StreamLimitsAndFlowControlWindows) {
  Harness h;
  h.scfg.transport.max_streams_bidi = 2;
  h.scfg.transport.initial_max_data = 64 * 1024;
  h.scfg.transport.initial_max_stream_data = 16 * 1024;
  ASSERT_TRUE(h.handshake());
  auto a = h.client->open_stream(Dir::Bi);
  auto b = h.client->open_stream(Dir::Bi);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(h.client->open_stream(Dir::Bi));
  // A write larger than the stream window is taken only in part.
  Buffer big = pattern(*a, 1 << 20);
  auto n = h.client->write(*a, big);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 16u * 1024);
  Writer2 wa{*a, big, *n};
  Writer2 wb{*b, pattern(*b, 10)};
  ASSERT_TRUE(h.run_until(
      [&] {
        wa.pump(*h.client);
        wb.pump(*h.client);
        return h.server_fin[*a] && h.server_fin[*b];
      },
      120s));
  EXPECT_TRUE(h.server_data[*a] == big);
  // The server's own half of the two streams is still open: finish it.
  ASSERT_TRUE(h.server->finish(*a));
  ASSERT_TRUE(h.server->finish(*b));
  ASSERT_TRUE(h.run_until([&] { return h.client_fin[*a] && h.client_fin[*b]; }, 5s));
  // Closed streams let the client open new ones.
  ASSERT_TRUE(h.run_until([&] { return h.has_event(h.client_events, Event::Kind::StreamsAvailable); }, 5s));
  ASSERT_TRUE(h.run_until([&] { return h.client->open_stream(Dir::Bi).has_value(); }, 5s));
}

// What the async endpoint's write_chunk waits on: the bytes of a stream not
// yet sent, not those in flight, which the window already bounds.
TEST(Connection, TheSendBacklogIsWhatWasNeverSent) {
  Harness h;
  ASSERT_TRUE(h.handshake());
  auto id = h.client->open_stream(Dir::Uni);
  ASSERT_TRUE(id);
  const std::uint64_t n = 256 << 10;
  ASSERT_TRUE(h.client->write_chunk(*id, util::Bytes::copy_from(pattern(*id, n))));
  EXPECT_EQ(h.client->stream_send_unsent(*id), n);
  h.flush();  // what pacing lets go leaves; nothing is acknowledged yet
  const std::uint64_t unsent = h.client->stream_send_unsent(*id);
  EXPECT_GT(unsent, 0u);
  EXPECT_LT(unsent, n);
  EXPECT_EQ(h.client->stream_send_buffered(*id), n);
  ASSERT_TRUE(h.run_until([&] { return h.client->stream_send_buffered(*id) == 0; }));
  EXPECT_EQ(h.client->stream_send_unsent(*id), 0u);
}

TEST(Connection, ResetAndStopSending) {
  Harness h;
  ASSERT_TRUE(h.handshake());
  auto a = h.client->open_stream(Dir::Bi);
  ASSERT_TRUE(a);
  ASSERT_TRUE(h.client->write(*a, Buffer(5000, 3)));
  ASSERT_TRUE(h.run_until([&] { return h.server_data[*a].size() == 5000; }, 5s));
  ASSERT_TRUE(h.client->reset(*a, 77));
  ASSERT_TRUE(h.run_until(
      [&] {
        for (const auto& e : h.server_events) {
          if (e.kind == Event::Kind::StreamReset && e.stream == *a && e.code == 77) return true;
        }
        return false;
      },
      5s));
  EXPECT_EQ(h.server->read(*a, 10).error(), StreamError::Reset);

  // STOP_SENDING makes the sender reset with the same code.
  auto b = h.client->open_stream(Dir::Bi);
  ASSERT_TRUE(h.client->write(*b, Buffer(10, 1)));
  ASSERT_TRUE(h.run_until([&] { return h.server_data[*b].size() == 10; }, 5s));
  ASSERT_TRUE(h.server->stop(*b, 9));
  ASSERT_TRUE(h.run_until(
      [&] {
        for (const auto& e : h.client_events) {
          if (e.kind == Event::Kind::StreamStopped && e.stream == *b && e.code == 9) return true;
        }
        return false;
      },
      5s));
  EXPECT_EQ(h.client->write(*b, Buffer(10, 1)).error(), StreamError::Stopped);
}

TEST(Connection, UnreadDataOfStoppedAndResetStreamsGivesBackConnectionCredit) {
  for (bool by_reset : {false, true}) {
    Harness h;
    h.scfg.transport.initial_max_data = 64 * 1024;
    h.scfg.transport.initial_max_stream_data = 64 * 1024;
    ASSERT_TRUE(h.handshake());
    // A stream the server never reads fills the whole connection window.
    auto a = h.client->open_stream(Dir::Uni);
    h.server_no_read.insert(*a);
    Writer2 wa{*a, pattern(*a, 64 * 1024)};
    wa.finished = true;  // no FIN: the stream stays open
    ASSERT_TRUE(h.run_until([&] {
      wa.pump(*h.client);
      return wa.at == wa.data.size() && h.client->stream_send_buffered(*a) == 0;
    }));
    if (by_reset) {
      ASSERT_TRUE(h.client->reset(*a, 2));
    } else {
      ASSERT_TRUE(h.server->stop(*a, 1));
    }
    // Those bytes will never be read: the window must open again.
    auto b = h.client->open_stream(Dir::Uni);
    Writer2 wb{*b, pattern(*b, 200 * 1024)};
    ASSERT_TRUE(h.run_until(
        [&] {
          wb.pump(*h.client);
          return h.server_fin[*b];
        },
        30s))
        << (by_reset ? "reset" : "stop");
    EXPECT_TRUE(h.server_data[*b] == wb.data);
  }
}

// A receiver that only reads sends packets of ACK frames alone, which the
// peer need never acknowledge: they must not count against its congestion
// window, or it can no longer send the MAX_STREAM_DATA the sender waits for.
TEST(Connection, PacketsOfAcksAloneAreNotInFlight) {
  Harness h;
  ASSERT_TRUE(h.handshake());
  // Let the server's own ack-eliciting frames (HANDSHAKE_DONE, ids, token) be acknowledged.
  ASSERT_TRUE(h.run_until([&] { return h.server->path_stats().bytes_in_flight == 0; }));
  auto a = h.client->open_stream(Dir::Uni);
  Writer2 wa{*a, pattern(*a, 3u << 20)};
  std::uint64_t most = 0;
  ASSERT_TRUE(h.run_until([&] {
    wa.pump(*h.client);
    most = std::max(most, h.server->path_stats().bytes_in_flight);
    return h.server_fin[*a];
  }));
  EXPECT_TRUE(h.server_data[*a] == wa.data);
  EXPECT_LT(most, 1200u);  // a control frame or two at most
}

TEST(Connection, DatagramSizeGrowsToWhatThePathCarries) {
  struct Case {
    std::size_t mtu;
    std::size_t expect;
  } cases[] = {{65535, 1452}, {1420, 1400}, {1300, 1280}, {1250, 1200}};
  for (const auto& c : cases) {
    Harness h;
    h.link.mtu = c.mtu;
    h.link.max_queue = 10s;  // no drops but the too-large datagrams
    ASSERT_TRUE(h.handshake());
    auto id = h.client->open_stream(Dir::Uni);
    Writer2 w{*id, pattern(*id, 1 << 20)};
    ASSERT_TRUE(h.run_until([&] {
      w.pump(*h.client);
      return h.server_fin[*id];
    }));
    EXPECT_TRUE(h.server_data[*id] == w.data) << c.mtu;
    // Discovery goes on after the transfer; give it time to try every size.
    h.client->ping();
    Instant until = h.now + 5s;
    h.run_until([&] { return h.now >= until; }, 6s);
    EXPECT_EQ(h.client->path_stats().max_datagram, c.expect) << c.mtu;
    // Lost probes are not losses: nothing else was dropped.
    EXPECT_EQ(h.client->path_stats().lost_packets, 0u) << c.mtu;
  }
}

// A path that stops carrying the size discovery found (a tunnel coming up
// on the route): the connection falls back to the safe size instead of
// stalling, and a later search settles on what the path carries now.
TEST(Connection, DatagramSizeFallsBackWhenThePathShrinks) {
  Harness h;
  h.link.max_queue = 10s;
  h.ccfg.transport.max_idle_timeout_ms = 600000;
  h.scfg.transport.max_idle_timeout_ms = 600000;
  ASSERT_TRUE(h.handshake());
  auto transfer = [&](std::size_t n) {
    auto id = h.client->open_stream(Dir::Uni);
    Writer2 w{*id, pattern(*id, n)};
    bool done = h.run_until([&] {
      w.pump(*h.client);
      return h.server_fin[*id];
    });
    return done && h.server_data[*id] == w.data;
  };
  // Lets `d` pass, idle or not.
  auto settle = [&](Duration d) {
    h.client->ping();
    Instant until = h.now + d;
    h.run_until([&] { return h.now >= until; }, d);
    h.now = std::max(h.now, until);
  };
  ASSERT_TRUE(transfer(1 << 20));
  settle(5s);
  ASSERT_EQ(h.client->path_stats().max_datagram, 1452u);

  h.link.mtu = 1300;
  EXPECT_TRUE(transfer(2 << 20));
  EXPECT_EQ(h.client->path_stats().max_datagram, 1200u);
  // No search before the minute is up, then one that finds 1280.
  settle(30s);
  EXPECT_EQ(h.client->path_stats().max_datagram, 1200u);
  settle(40s);
  EXPECT_TRUE(transfer(256 << 10));
  settle(5s);
  EXPECT_EQ(h.client->path_stats().max_datagram, 1280u);
}

// ECN on a path that carries the marks, one that clears them and one that
// marks congestion: the sender keeps marking, gives up, or slows down on the
// marks without a single loss.
TEST(Connection, EcnIsValidatedAndCongestionMarksSlowTheSender) {
  struct Case {
    const char* name;
    bool bleach;
    double ce;
    bool validated;
  } cases[] = {{"carried", false, 0, true}, {"bleached", true, 0, false}, {"congestion marks", false, 0.02, true}};
  std::uint64_t carried_cwnd = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.link.bleach = c.bleach;
    h.link.ce = c.ce;
    h.link.max_queue = 10s;  // no drops
    ASSERT_TRUE(h.handshake());
    auto id = h.client->open_stream(Dir::Uni);
    Writer2 w{*id, pattern(*id, 4 << 20)};
    ASSERT_TRUE(h.run_until([&] {
      w.pump(*h.client);
      return h.server_fin[*id];
    }));
    EXPECT_TRUE(h.server_data[*id] == w.data);
    const PathStats st = h.client->path_stats();
    EXPECT_EQ(st.ecn, c.validated);
    EXPECT_EQ(st.lost_packets, 0u);
    if (c.ce > 0) {
      EXPECT_GT(st.ecn_ce, 0u);
      EXPECT_LT(st.cwnd, carried_cwnd / 2);
    } else {
      EXPECT_EQ(st.ecn_ce, 0u);
    }
    if (!c.bleach && c.ce == 0) carried_cwnd = st.cwnd;
    // A path that clears the marks gets only the first few.
    if (c.bleach) {
      EXPECT_LE(h.ecn_capable_sent[0], 12u);
    } else {
      EXPECT_GT(h.ecn_capable_sent[0], 1000u);
    }
  }
}

TEST(Connection, EcnOffSendsNoMarks) {
  Harness h;
  h.ccfg.transport.ecn = false;
  ASSERT_TRUE(h.handshake());
  auto id = h.client->open_stream(Dir::Uni);
  Writer2 w{*id, pattern(*id, 256 << 10)};
  ASSERT_TRUE(h.run_until([&] {
    w.pump(*h.client);
    return h.server_fin[*id];
  }));
  EXPECT_FALSE(h.client->path_stats().ecn);
  EXPECT_EQ(h.ecn_capable_sent[0], 0u);
  // The server still marks its own datagrams.
  EXPECT_GT(h.ecn_capable_sent[1], 0u);
}

TEST(Connection, ServerRespectsTheAmplificationLimit) {
  Harness h;
  // Only the client's first datagram ever arrives.
  int client_datagrams = 0;
  h.filter = [&](bool to_server, Buffer&) { return !to_server || client_datagrams++ == 0; };
  h.start();
  h.run_until([] { return false; }, 20s);
  ASSERT_TRUE(h.server);
  EXPECT_GT(h.server_bytes_sent, 0u);
  EXPECT_LE(h.server_bytes_sent, 3u * 1200);
}

TEST(Connection, HandshakeSurvivesHeavyLossOfTheFirstFlights) {
  Harness h;
  int n = 0;
  // Drop the first three datagrams in each direction.
  int to_s = 0, to_c = 0;
  h.filter = [&](bool to_server, Buffer&) {
    ++n;
    return to_server ? to_s++ >= 3 : to_c++ >= 3;
  };
  ASSERT_TRUE(h.handshake());
  EXPECT_GT(n, 6);
}

TEST(Connection, RetryIsFollowedAndCheckedInTransportParameters) {
  Harness h;
  std::optional<ConnectionId> retry_scid, odcid;
  int stage = 0;
  h.start();
  // Answer the first Initial with a Retry, then accept the second with the
  // ids a Retry token would have carried.
  h.filter = [&](bool to_server, Buffer& d) {
    if (!to_server || stage == 2) return true;
    auto hd = parse_header(d, 8);
    if (!hd || hd->type != PacketType::Initial) return true;
    if (stage == 0) {
      stage = 1;
      odcid = hd->dcid;
      Buffer scid(8, 0x5c);
      retry_scid = ConnectionId(scid);
      Buffer token = {1, 2, 3, 4};
      h.wire.push({h.now + 10ms, h.seq++, false, build_retry(*odcid, hd->scid, *retry_scid, token, 0),
                   kServerAddr});
      return false;
    }
    EXPECT_EQ(Buffer(hd->token.begin(), hd->token.end()), (Buffer{1, 2, 3, 4}));
    EXPECT_EQ(hd->dcid, *retry_scid);
    auto s = Connection::accept(h.scfg, *hd, kClientAddr, h.now, odcid, retry_scid, true);
    EXPECT_TRUE(s);
    if (s) h.server = std::move(*s);
    stage = 2;
    return true;
  };
  ASSERT_TRUE(h.run_until([&] {
    return h.client->is_handshake_confirmed() && h.server && h.server->is_handshake_confirmed();
  }));
  EXPECT_EQ(stage, 2);
  EXPECT_EQ(*h.client->peer_params()->retry_source_connection_id, *retry_scid);
}

TEST(Connection, RetryWithABadTagIsIgnored) {
  Harness h;
  h.start();
  auto t = h.client->poll_transmit(h.now);
  ASSERT_TRUE(t);
  auto hd = parse_header(t->data, 8);
  Buffer scid(8, 0x5c);
  Buffer retry = build_retry(hd->dcid, hd->scid, ConnectionId(scid), Buffer{1, 2}, 0);
  retry.back() ^= 1;
  h.client->receive(retry, kServerAddr, h.now);
  // Still the original id: the Retry was dropped.
  h.client->handle_timeout(*h.client->next_timeout());
  auto again = h.client->poll_transmit(*h.client->next_timeout());
  ASSERT_TRUE(again);
  EXPECT_EQ(parse_header(again->data, 8)->dcid, hd->dcid);
}

TEST(Connection, VersionNegotiationWithoutOurVersionEndsTheClient) {
  Harness h;
  h.start();
  auto t = h.client->poll_transmit(h.now);
  ASSERT_TRUE(t);
  auto hd = parse_header(t->data, 8);
  ASSERT_TRUE(hd);
  Buffer vn = build_version_negotiation(hd->dcid, hd->scid, {0x1a2a3a4a, 0xff00001d}, 0x11);
  h.client->receive(vn, kServerAddr, h.now);
  EXPECT_TRUE(h.client->is_closed());
  EXPECT_EQ(h.client->close_reason()->kind, CloseReason::Kind::VersionMismatch);
}

TEST(Connection, WrongServerKeyFailsTheHandshakeWithACryptoError) {
  Harness h;
  h.ccfg.server_name = identity::encode_server_name(make_key(9).public_key);
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.client->close_reason().has_value(); }, 5s));
  EXPECT_EQ(h.client->close_reason()->kind, CloseReason::Kind::LocalTransport);
  EXPECT_EQ(h.client->close_reason()->code, 0x100u + cert_error_alert(CertError::UnknownIssuer));
  ASSERT_TRUE(h.run_until([&] { return h.server && h.server->close_reason().has_value(); }, 5s));
  EXPECT_EQ(h.server->close_reason()->kind, CloseReason::Kind::RemoteTransport);
}

TEST(Connection, PathValidationAndExplicitKeyUpdate) {
  Harness h;
  ASSERT_TRUE(h.handshake());
  h.client->validate_path(0, h.now);
  // The challenge goes in a datagram of at least 1200 bytes.
  auto t = h.client->poll_transmit(h.now);
  ASSERT_TRUE(t);
  EXPECT_GE(t->data.size(), 1200u);
  h.send(true, std::move(t->data), h.client_addr);
  ASSERT_TRUE(h.run_until([&] { return h.has_event(h.client_events, Event::Kind::PathValidated); }, 5s));
  // A key update needs an acknowledged packet in the current phase.
  h.client->ping();
  ASSERT_TRUE(h.run_until([&] { return h.client->initiate_key_update(); }, 5s));
  EXPECT_FALSE(h.client->initiate_key_update());  // not again before the peer follows
  auto id = h.client->open_stream(Dir::Uni);
  ASSERT_TRUE(h.client->write(*id, Buffer(3000, 5)));
  ASSERT_TRUE(h.client->finish(*id));
  ASSERT_TRUE(h.run_until([&] { return h.server_fin[*id]; }, 5s));
  EXPECT_EQ(h.server->key_phase_count(), 1u);
  ASSERT_TRUE(h.run_until([&] { return h.client->key_phase_count() == 1; }, 5s));
}

TEST(Connection, ChallengesThatTimeOutUnsentAreNotSentForever) {
  Harness h;
  ASSERT_TRUE(h.handshake());
  // Both sides start a validation, and the deadlines pass before either
  // challenge could leave.
  h.client->validate_path(0, h.now);
  h.server->validate_path(0, h.now);
  h.now += 10s;
  h.client->handle_timeout(h.now);
  h.server->handle_timeout(h.now);
  int datagrams = 0;
  h.filter = [&](bool, Buffer&) { return ++datagrams, true; };
  h.run_until([] { return false; }, 2s);
  EXPECT_TRUE(h.has_event(h.client_events, Event::Kind::PathValidationFailed));
  // Nothing is left to say: no endless exchange of packets.
  EXPECT_LT(datagrams, 10);
}

TEST(Connection, ServerFollowsAClientWhoseAddressChanged) {
  Harness h;
  ASSERT_TRUE(h.handshake());
  auto id = h.client->open_stream(Dir::Bi);
  Writer2 w{*id, pattern(*id, 200000)};
  ASSERT_TRUE(h.run_until([&] {
    w.pump(*h.client);
    return h.server_data[*id].size() > 50000;
  }));
  // A NAT rebinding: the same client, a new port.
  h.client_addr = SocketAddr::v4(10, 0, 0, 1, 6001);
  h.server_destinations.clear();
  ASSERT_TRUE(h.run_until([&] {
    w.pump(*h.client);
    return h.server_fin[*id] && h.has_event(h.server_events, Event::Kind::PathValidated);
  }));
  EXPECT_TRUE(h.server_data[*id] == w.data);
  EXPECT_EQ(h.server->remote_address(), h.client_addr);
  ASSERT_FALSE(h.server_destinations.empty());
  EXPECT_EQ(h.server_destinations.back(), h.client_addr);
}

TEST(Connection, SessionTicketsResumeAndTheServerIsStillVerified) {
  auto ticket_key = SessionTicketKey::generate();
  Buffer session;
  {
    Harness h;
    h.scfg.tls.ticket_key = ticket_key;
    ASSERT_TRUE(h.handshake());
    EXPECT_FALSE(h.client->is_resumed());
    ASSERT_TRUE(h.run_until([&] {
      for (const auto& e : h.client_events) {
        if (e.kind == Event::Kind::SessionTicket) session = e.token;
      }
      return !session.empty();
    }, 5s));
  }
  {
    Harness h;
    h.scfg.tls.ticket_key = ticket_key;
    h.ccfg.session = session;
    ASSERT_TRUE(h.handshake());
    EXPECT_TRUE(h.client->is_resumed());
    EXPECT_TRUE(h.server->is_resumed());
    // The identities are those of the first handshake.
    auto scert = identity::certificate_of(h.skey.public_key);
    EXPECT_EQ(h.client->peer_certificates().at(0), Buffer(scert.begin(), scert.end()));
    auto ccert = identity::certificate_of(h.ckey.public_key);
    EXPECT_EQ(h.server->peer_certificates().at(0), Buffer(ccert.begin(), ccert.end()));
    auto id = h.client->open_stream(Dir::Uni);
    ASSERT_TRUE(h.client->write(*id, Buffer(5000, 4)));
    ASSERT_TRUE(h.client->finish(*id));
    ASSERT_TRUE(h.run_until([&] { return h.server_fin[*id]; }, 5s));
  }
  {
    // The session is for another key than the one this client expects now.
    Harness h;
    h.scfg.tls.ticket_key = ticket_key;
    h.ccfg.session = session;
    h.ccfg.server_name = identity::encode_server_name(make_key(9).public_key);
    h.start();
    ASSERT_TRUE(h.run_until([&] { return h.client->close_reason().has_value(); }, 5s));
    EXPECT_EQ(h.client->close_reason()->code, 0x100u + cert_error_alert(CertError::UnknownIssuer));
  }
  {
    // Without the ticket key the server does a full handshake.
    Harness h;
    h.ccfg.session = session;
    ASSERT_TRUE(h.handshake());
    EXPECT_FALSE(h.client->is_resumed());
  }
}

TEST(Connection, NewTokenReachesTheClient) {
  Harness h;
  h.scfg.token_key = TokenKey::generate(Aead::Aes256Gcm);
  ASSERT_TRUE(h.handshake());
  ASSERT_TRUE(h.run_until([&] { return h.has_event(h.client_events, Event::Kind::NewToken); }, 5s));
}

// ---------------------------------------------------------------- recovery under loss

// Lets the virtual clock run `d` even when nothing is scheduled.
void run_for(Harness& h, Duration d) {
  const Instant until = h.now + d;
  h.run_until([&] { return h.now >= until; }, d);
  h.now = std::max(h.now, until);
}

// `n` bytes on a new unidirectional stream of the client, written as flow
// control allows; `each` runs at every step.  True once they all arrived
// intact.
bool send_all(Harness& h, std::size_t n, const std::function<void()>& each = [] {}) {
  auto id = h.client->open_stream(Dir::Uni);
  if (!id) return false;
  Writer2 w{*id, pattern(*id, n)};
  return h.run_until([&] {
    w.pump(*h.client);
    each();
    return h.server_fin[*id];
  }, 120s) && h.server_data[*id] == w.data;
}

TEST(Recovery, ALonePacketIsAcknowledgedWithinAQuarterOfTheRoundTrip) {
  Harness h;  // 10 ms each way
  h.scfg.transport.max_ack_delay_ms = 25;
  ASSERT_TRUE(h.handshake());
  run_for(h, 500ms);
  std::optional<Instant> sent, acked;
  h.filter = [&](bool to_server, Buffer&) {
    if (to_server && !sent) sent = h.now;
    if (!to_server && sent && !acked) acked = h.now;
    return true;
  };
  auto id = h.client->open_stream(Dir::Uni);
  ASSERT_TRUE(id);
  const Buffer small(100, 7);
  ASSERT_TRUE(h.client->write(*id, small));
  ASSERT_TRUE(h.run_until([&] { return acked.has_value(); }, 1s));
  // 10 ms on the way and a quarter of the 20 ms round trip at the server,
  // not the 25 ms it may take at most.
  EXPECT_GE(*acked - *sent, 14ms);
  EXPECT_LE(*acked - *sent, 16ms);
}

// Two PTOs with nothing acknowledged make the path fall back to the safe
// datagram size (a black hole for the larger ones?).  When it was only the
// acknowledgements that were lost, the first that arrives acknowledges
// large datagrams, and the size comes back at once instead of a minute
// later.
TEST(Recovery, AFallbackIsUndoneWhenALargerDatagramIsAcknowledged) {
  Harness h;
  h.link.max_queue = 10s;
  ASSERT_TRUE(h.handshake());
  ASSERT_TRUE(send_all(h, 1 << 20));
  run_for(h, 5s);
  ASSERT_EQ(h.client->path_stats().max_datagram, 1452u);
  const Instant t0 = h.now + 30ms;
  h.filter = [&](bool to_server, Buffer&) { return to_server || h.now < t0 || h.now >= t0 + 400ms; };
  bool fell_back = false;
  ASSERT_TRUE(send_all(h, 2 << 20, [&] { fell_back = fell_back || h.client->path_stats().max_datagram == 1200; }));
  EXPECT_TRUE(fell_back);
  EXPECT_GE(h.client->path_stats().ptos, 2u);
  EXPECT_EQ(h.client->path_stats().max_datagram, 1452u);
}

// Persistent congestion (RFC 9002 §7.6.2) collapses the window only when
// every packet over three PTOs was lost: one acknowledged in between shows
// the path carried packets, and the losses count as one congestion event.
TEST(Recovery, PersistentCongestionNeedsEveryPacketBetweenTheLossesLost) {
  for (bool one_through : {false, true}) {
    Harness h;
    h.link.rate_bps = 10e9;
    h.link.max_queue = 10s;
    ASSERT_TRUE(h.handshake());
    // Both directions go dark 50 ms into the transfer for 800 ms.  The
    // client's probes (two at each PTO) are lost, or with `one_through`
    // the first of each pair from 100 ms on gets through; the server's
    // acknowledgements of those are lost, so the client learns of them only
    // once the outage is over, with those of what it sent then.
    const Instant t0 = h.now + 50ms;
    int probes = 0;
    h.filter = [&](bool to_server, Buffer&) {
      if (h.now < t0) return true;
      if (to_server) {
        if (one_through && h.now >= t0 + 100ms && h.now < t0 + 800ms && probes++ % 2 == 0) return true;
        return h.now >= t0 + 800ms;
      }
      return h.now >= t0 + 820ms;
    };
    ASSERT_TRUE(send_all(h, 2 << 20));
    EXPECT_EQ(h.client->path_stats().persistent_congestion, one_through ? 0u : 1u) << one_through;
    EXPECT_GT(h.client->path_stats().lost_packets, 4u);
  }
}

// Entering recovery, one packet may leave past the window (RFC 9002
// §7.3.2): the resend of what was lost goes at once, not after the
// acknowledgements of what is still in flight.
TEST(Recovery, OnePacketLeavesAtOnceOnEnteringRecovery) {
  Harness h;
  h.link.rate_bps = 1e9;
  h.link.max_queue = 10s;
  ASSERT_TRUE(h.handshake());
  auto id = h.client->open_stream(Dir::Uni);
  ASSERT_TRUE(id);
  Writer2 w{*id, pattern(*id, 4 << 20)};
  int n = 0;
  std::optional<Instant> last_client_send;
  h.filter = [&](bool to_server, Buffer&) {
    if (!to_server) return true;
    last_client_send = h.now;
    return ++n != 300;  // one loss, well into the transfer
  };
  std::optional<Instant> event;
  ASSERT_TRUE(h.run_until([&] {
    w.pump(*h.client);
    if (!event && h.client->path_stats().congestion_events > 0) event = h.now;
    return event.has_value();
  }));
  const PathStats st = h.client->path_stats();
  ASSERT_GE(st.bytes_in_flight, st.cwnd) << "the window must be full for this to show anything";
  EXPECT_EQ(last_client_send, event) << "a datagram left when the loss was found " << (*event - *last_client_send).count() << " inflight " << st.bytes_in_flight << " cwnd " << st.cwnd << " lost " << st.lost_packets;
  ASSERT_TRUE(h.run_until([&] {
    w.pump(*h.client);
    return h.server_fin[*id];
  }));
  EXPECT_TRUE(h.server_data[*id] == w.data);
}

TEST(StatelessReset, TokensAndPackets) {
  std::array<std::uint8_t, 32> key{};
  Buffer a(8, 1), b(8, 2);
  EXPECT_EQ(stateless_reset_token(key, ConnectionId(a)), stateless_reset_token(key, ConnectionId(a)));
  EXPECT_NE(stateless_reset_token(key, ConnectionId(a)), stateless_reset_token(key, ConnectionId(b)));
  auto tok = stateless_reset_token(key, ConnectionId(a));
  Buffer r = build_stateless_reset(tok, 100);
  EXPECT_LT(r.size(), 100u);
  EXPECT_GE(r.size(), 21u);
  EXPECT_EQ(r[0] & 0xc0, 0x40);
  EXPECT_TRUE(std::equal(tok.begin(), tok.end(), r.end() - 16));
  EXPECT_TRUE(build_stateless_reset(tok, 21).empty());  // would not be smaller than the trigger
  EXPECT_EQ(build_stateless_reset(tok, 30).size(), 29u);
}

// The extensions' frames: unknown unless negotiated; once negotiated, the
// NAT-traversal frames reach the extension, which refuses those of the
// wrong side, and an OBSERVED_ADDRESS nobody asked for is refused.
TEST(QuicConnectionExtensions, FramesFollowNegotiation) {
  const SocketAddr advertised = SocketAddr::v4(192, 0, 2, 1, 5000);
  struct Case {
    const char* name;
    ExtensionParams client, server;
    bool server_sends;
    Frame frame;
    std::optional<ErrorCode> closes;  // by the receiver
    std::string reason;
  };
  const ExtensionParams nat{7, std::nullopt, 32};
  const ExtensionParams nat_no_mp{std::nullopt, std::nullopt, 32};
  const ExtensionParams provide{std::nullopt, AddressDiscoveryMode::Provide, 0};
  const ExtensionParams receive{std::nullopt, AddressDiscoveryMode::Receive, 0};
  const std::vector<Case> cases = {
      {"not negotiated", {}, {}, true, AddAddress{0, advertised}, ErrorCode::FrameEncodingError, "unknown frame type"},
      {"NAT without multipath", nat_no_mp, nat_no_mp, true, AddAddress{0, advertised}, ErrorCode::FrameEncodingError,
       "unknown frame type"},
      {"ADD_ADDRESS to the client", nat, nat, true, AddAddress{0, advertised}, std::nullopt, ""},
      {"ADD_ADDRESS to the server", nat, nat, false, AddAddress{0, advertised}, ErrorCode::ProtocolViolation,
       "Nat traversal(ADD_ADDRESS): Not allowed for this endpoint's connection side"},
      {"REACH_OUT to the client", nat, nat, true, ReachOut{1, advertised}, ErrorCode::ProtocolViolation,
       "Nat traversal(REACH_OUT): Not allowed for this endpoint's connection side"},
      {"PATH_ACK beyond our maximum path id", nat, nat, true,
       PathAckFrame{8, AckFrame{0, {{0, 0}}, std::nullopt}}, ErrorCode::ProtocolViolation, "path id above our maximum"},
      {"OBSERVED_ADDRESS asked for", receive, provide, true, ObservedAddressFrame{0, advertised}, std::nullopt, ""},
      {"OBSERVED_ADDRESS not asked for", provide, provide, true, ObservedAddressFrame{0, advertised},
       ErrorCode::ProtocolViolation, "OBSERVED_ADDRESS not asked for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.ccfg.transport.extensions = c.client;
    h.scfg.transport.extensions = c.server;
    ASSERT_TRUE(h.handshake());
    Connection& sender = c.server_sends ? *h.server : *h.client;
    Connection& receiver = c.server_sends ? *h.client : *h.server;
    sender.queue_raw_frame(encoded_frame(c.frame));
    sender.ping();
    if (c.closes) {
      ASSERT_TRUE(h.run_until([&] { return receiver.close_reason().has_value(); }, 5s));
      const auto& r = *receiver.close_reason();
      EXPECT_EQ(r.kind, CloseReason::Kind::LocalTransport);
      EXPECT_EQ(r.code, static_cast<std::uint64_t>(*c.closes)) << r.display();
      EXPECT_EQ(r.reason, c.reason);
      continue;
    }
    h.run_until([] { return false; }, 1s);
    EXPECT_FALSE(receiver.close_reason());
    EXPECT_FALSE(sender.close_reason());
  }

  // What the client was told is in its extension's state.
  Harness h;
  h.ccfg.transport.extensions = nat;
  h.scfg.transport.extensions = nat;
  ASSERT_TRUE(h.handshake());
  EXPECT_TRUE(h.client->negotiated_extensions().nat_traversal);
  ASSERT_TRUE(h.server->nat_traversal().server());
  h.server->queue_raw_frame(encoded_frame(AddAddress{4, SocketAddr::v4(192, 0, 2, 1, 5000)}));
  h.server->ping();
  ASSERT_TRUE(h.run_until([&] { return !h.client->nat_traversal().nat_remote_addresses()->empty(); }, 5s));
  auto ev = h.client->nat_traversal().poll_event();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, NatTraversalEvent::Kind::AddressAdded);
  EXPECT_EQ(ev->address, SocketAddr::v4(192, 0, 2, 1, 5000));
}

// Whether a datagram holds a short-header (1-RTT) packet first.
bool short_header(const Buffer& d) { return !d.empty() && (d[0] & 0x80) == 0; }

std::vector<SocketAddr> observed_events(const std::vector<Event>& log) {
  std::vector<SocketAddr> out;
  for (const auto& e : log) {
    if (e.kind == Event::Kind::ObservedAddress) out.push_back(e.address);
  }
  return out;
}

// Address discovery: each side that asked is told where it is seen from,
// once after the handshake (sent again when lost) and again after a NAT
// rebinding; a report older than the latest is ignored; a side that did
// not ask is told nothing.
TEST(QuicConnectionExtensions, ObservedAddressesAreReported) {
  const ExtensionParams both{std::nullopt, AddressDiscoveryMode::Both, 0};
  const ExtensionParams provide{std::nullopt, AddressDiscoveryMode::Provide, 0};
  {
    Harness h;
    h.ccfg.transport.extensions = both;
    h.scfg.transport.extensions = both;
    // The server's first 1-RTT datagrams are lost: its report goes again.
    int dropped = 0;
    h.filter = [&](bool to_server, Buffer& d) {
      if (to_server || !short_header(d) || dropped >= 3) return true;
      ++dropped;
      return false;
    };
    ASSERT_TRUE(h.handshake());
    ASSERT_TRUE(h.run_until([&] { return h.client->observed_address() && h.server->observed_address(); }, 10s));
    EXPECT_EQ(dropped, 3);
    EXPECT_EQ(*h.client->observed_address(), kClientAddr);
    EXPECT_EQ(*h.server->observed_address(), kServerAddr);
    h.filter = nullptr;

    // A NAT rebinding: the server tells the client its new address.
    auto id = h.client->open_stream(Dir::Bi);
    Writer2 w{*id, pattern(*id, 100000)};
    ASSERT_TRUE(h.run_until([&] {
      w.pump(*h.client);
      return h.server_data[*id].size() > 20000;
    }));
    h.client_addr = SocketAddr::v4(10, 0, 0, 1, 6001);
    ASSERT_TRUE(h.run_until([&] {
      w.pump(*h.client);
      return h.server_fin[*id] && h.client->observed_address() == h.client_addr;
    }));
    EXPECT_EQ(observed_events(h.client_events), (std::vector<SocketAddr>{kClientAddr, h.client_addr}));
    EXPECT_EQ(observed_events(h.server_events), (std::vector<SocketAddr>{kServerAddr}));

    // An older report arriving late changes nothing.
    h.server->queue_raw_frame(encoded_frame(ObservedAddressFrame{0, SocketAddr::v4(192, 0, 2, 9, 1)}));
    h.server->ping();
    h.run_until([] { return false; }, 1s);
    EXPECT_EQ(*h.client->observed_address(), h.client_addr);
    EXPECT_EQ(observed_events(h.client_events).size(), 2u);
    EXPECT_FALSE(h.client->close_reason());
  }
  {
    // Only the client asked: the client reports nothing.
    Harness h;
    h.ccfg.transport.extensions = both;
    h.scfg.transport.extensions = provide;
    ASSERT_TRUE(h.handshake());
    ASSERT_TRUE(h.run_until([&] { return h.client->observed_address().has_value(); }, 5s));
    h.run_until([] { return false; }, 1s);
    EXPECT_FALSE(h.server->observed_address());
    EXPECT_FALSE(h.server->close_reason());
  }
}

// NAT traversal through the connection: the server's ADD_ADDRESS reaches
// the client (sent again when lost); a client round sends REACH_OUT, which
// makes the server probe the client's candidate, and probes the server's
// advertised address off-path, retried by the timer the connection keeps;
// only a PATH_RESPONSE from the probed address is the extension's, and a
// probe from another address than the path's is answered there.
TEST(QuicConnectionExtensions, NatTraversalFramesAndProbesGoOut) {
  const ExtensionParams nat{7, std::nullopt, 32};
  const SocketAddr advertised = SocketAddr::v4(192, 0, 2, 1, 5000);
  const SocketAddr candidate = SocketAddr::v4(198, 51, 100, 7, 4000);
  Harness h;
  h.ccfg.transport.extensions = nat;
  h.scfg.transport.extensions = nat;
  ASSERT_TRUE(h.handshake());
  int dropped = 0;
  h.filter = [&](bool to_server, Buffer&) {
    if (to_server || dropped >= 2) return true;
    ++dropped;
    return false;
  };
  ASSERT_TRUE(h.server->nat_traversal().nat_add_local_address(advertised));
  ASSERT_TRUE(h.run_until([&] { return !h.client->nat_traversal().nat_remote_addresses()->empty(); }, 10s));
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(*h.client->nat_traversal().nat_remote_addresses(), std::vector<SocketAddr>{advertised});
  h.filter = nullptr;

  ASSERT_TRUE(h.client->nat_traversal().nat_add_local_address(candidate));
  auto probed = h.client->nat_traversal().initiate_round(h.now, false, false);
  ASSERT_TRUE(probed);
  EXPECT_EQ(*probed, std::vector<SocketAddr>{advertised});
  const Instant round_start = h.now;
  ASSERT_TRUE(h.client->nat_traversal().next_timeout());
  h.flush();
  ASSERT_EQ(h.client_offpath.size(), 1u);
  EXPECT_EQ(h.client_offpath[0].remote, advertised);
  EXPECT_GE(h.client_offpath[0].data.size(), kMinInitialDatagram);
  EXPECT_EQ(h.client_offpath[0].ecn, Ecn::NotEct);
  // The retry timer is the connection's too.
  EXPECT_LE(*h.client->next_timeout(), *h.client->nat_traversal().next_timeout());

  // The server reaches out to the candidate.
  ASSERT_TRUE(h.run_until([&] {
    return std::find(h.server_destinations.begin(), h.server_destinations.end(), candidate) !=
           h.server_destinations.end();
  }, 5s));

  // Unanswered, the probe is retried by the timer until its attempts are
  // used up, then the timer stops.
  ASSERT_TRUE(h.run_until([&] { return !h.client->nat_traversal().next_timeout(); }, 10s));
  EXPECT_GT(h.client_offpath.size(), 2u);
  EXPECT_LT(h.now - round_start, 10s);
  for (const auto& t : h.client_offpath) EXPECT_EQ(t.remote, advertised);

  // A probe that reaches the server is answered; the answer from another
  // address than the probed one stays in flight, from the probed one it is
  // the extension's and path validation never sees it.
  const std::size_t in_flight = h.client->nat_traversal().client()->probes_in_flight.size();
  ASSERT_GT(in_flight, 0u);
  // Two distinct probes: the server drops a packet it has seen.  Its
  // answer may wait for pacing: the clock moves on until it leaves.
  // A probe that arrives from elsewhere than the path is answered there.
  auto answer = [&](const Buffer& probe, const SocketAddr& probe_from, const SocketAddr& answer_from) {
    h.server->receive(probe, probe_from, h.now);
    std::vector<SocketAddr> to;
    for (int i = 0; i < 20 && to.empty(); ++i, h.now += 5ms) {
      while (auto t = h.server->poll_transmit(h.now)) {
        h.client->receive(t->data, answer_from, h.now);
        to.push_back(t->remote);
      }
    }
    return to;
  };
  EXPECT_FALSE(answer(h.client_offpath[h.client_offpath.size() - 2].data, h.client_addr, kServerAddr).empty());
  EXPECT_EQ(h.client->nat_traversal().client()->probes_in_flight.size(), in_flight);
  const auto to = answer(h.client_offpath.back().data, candidate, advertised);
  ASSERT_FALSE(to.empty());
  EXPECT_EQ(to.front(), candidate);
  EXPECT_EQ(h.server->remote_address(), h.client_addr);
  EXPECT_EQ(h.client->nat_traversal().client()->probes_in_flight.size(), in_flight - 1);
  // The answered address becomes a new backup path.
  EXPECT_TRUE(h.client->nat_traversal().client()->pending_path_opens.empty());
  ASSERT_EQ(h.client->path_ids(), (std::vector<PathId>{0, 1}));
  EXPECT_EQ(h.client->path_four_tuple(1)->remote, advertised);
  EXPECT_EQ(h.client->path_status(1), PathStatus::Backup);
  h.drain_events();
  EXPECT_FALSE(h.has_event(h.client_events, Event::Kind::PathValidated));
  EXPECT_FALSE(h.has_event(h.client_events, Event::Kind::PathValidationFailed));
  h.run_until([] { return false; }, 1s);
  EXPECT_FALSE(h.client->close_reason());
  EXPECT_FALSE(h.server->close_reason());
}

}  // namespace
}  // namespace ruvo::quic
