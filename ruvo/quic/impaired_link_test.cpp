// Two sans-I/O connections through the impairment model (testing/udp_impair)
// on a virtual clock: the same loss, reordering, delay and blackout the
// forwarder applies on loopback, but deterministic and instant.  One stream
// of data goes from client to server; the tests look at how recovery and
// congestion control cope.
#include <gtest/gtest.h>


#include "ruvo/quic/connection.hpp"
#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/packet.hpp"
#include "ruvo/quic/test_keys.hpp"
#include "ruvo/quic/test_streams.hpp"
#include "testing/udp_impair/model.hpp"

namespace ruvo::quic {
namespace {

using namespace std::chrono_literals;
using udp_impair::Direction;

const SocketAddr kClientAddr = SocketAddr::v4(10, 0, 0, 1, 5000);
const SocketAddr kServerAddr = SocketAddr::v4(10, 0, 0, 2, 443);

struct Outcome {
  bool done = false;
  Duration elapsed{0};  // from the first byte written to the last read
  PathStats sender;
};

// Moves `bytes` from client to server through an impairer set up with
// `link` (forward: client to server).
Outcome transfer(const udp_impair::Config& link, std::size_t bytes, Duration limit = 600s) {
  Outcome out;
  const RawKeyPair ckey = test::make_key(1), skey = test::make_key(2);
  ClientConfig ccfg;
  ccfg.tls = {*TlsCredentials::create(ckey), {"/ruvo-bytes/4"}, identity::server_verifier(nullptr)};
  ccfg.server_name = identity::encode_server_name(skey.public_key);
  ccfg.reset_key.fill(8);
  ServerConfig scfg;
  scfg.tls = {*TlsCredentials::create(skey), {"/ruvo-bytes/4"}, identity::client_verifier(), nullptr};
  scfg.reset_key.fill(7);

  Instant now = Instant{} + 1000s;
  udp_impair::Impairer wire(link, now);
  auto c = Connection::connect(ccfg, kServerAddr, now);
  if (!c) return out;
  std::unique_ptr<Connection> client = std::move(*c), server;

  Buffer buf;
  auto flush = [&](Connection& conn, Direction dir) {
    for (;;) {
      buf.clear();
      Ecn ecn = Ecn::NotEct;
      auto to = conn.poll_transmit_into(now, buf, &ecn);
      if (!to) return;
      wire.offer(dir, now, udp_impair::Bytes(buf.begin(), buf.end()));
    }
  };
  test::StreamWriter writer{0, test::pattern(3, bytes)};
  std::optional<StreamId> sid;
  std::size_t received = 0;
  bool fin = false;
  std::optional<Instant> started;
  const Instant deadline = now + limit;
  while (now < deadline) {
    if (client->is_handshake_confirmed() && !sid) {
      auto id = client->open_stream(Dir::Bi);
      if (!id) return out;
      sid = *id;
      writer.id = *id;
      started = now;
    }
    if (sid) writer.pump(*client);
    flush(*client, Direction::forward);
    if (server) flush(*server, Direction::reverse);
    if (server) {
      while (auto e = server->poll_event()) {
        if (e->kind != Event::Kind::StreamReadable && e->kind != Event::Kind::StreamOpened) continue;
        for (;;) {
          auto r = server->read(e->stream, 1 << 20);
          if (!r || (r->data.empty() && !r->fin)) break;
          received += r->data.size();
          if (r->fin) {
            fin = true;
            break;
          }
        }
      }
    }
    while (client->poll_event()) {
    }
    if (fin) break;
    std::optional<Instant> next = wire.next_deadline();
    auto take = [&](std::optional<Instant> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    take(client->next_timeout());
    if (server) take(server->next_timeout());
    if (!next) break;
    now = std::max(now, *next);
    while (auto d = wire.poll(now)) {
      if (d->direction == Direction::forward) {
        if (!server) {
          auto h = parse_header(d->data, 8);
          if (!h || h->type != PacketType::Initial) continue;
          auto s = Connection::accept(scfg, *h, kClientAddr, now);
          if (!s) continue;
          server = std::move(*s);
        }
        server->receive_in_place(d->data, kClientAddr, now, Ecn::NotEct);
      } else {
        client->receive_in_place(d->data, kServerAddr, now, Ecn::NotEct);
      }
    }
    if (auto t = client->next_timeout(); t && *t <= now) client->handle_timeout(now);
    if (server) {
      if (auto t = server->next_timeout(); t && *t <= now) server->handle_timeout(now);
    }
  }
  out.done = fin && received == bytes;
  if (started) out.elapsed = now - *started;
  out.sender = client->path_stats();
  return out;
}

udp_impair::DirectionConfig loss5() {
  udp_impair::DirectionConfig d;
  d.loss = 0.05;
  d.reorder = 0.05;
  d.delay = 5ms;
  d.jitter = 2ms;
  return d;
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// 5 % of datagrams lost at random each way, 5 % reordered, on a path with
// no queue to speak of: the losses cost a tenth of the window each, not
// three tenths, and the window grows back at Reno's rate, recovery periods
// included, so 4 MiB go in under 2.5 s (6.3 to 7.4 s when every loss was
// met as congestion, 3.1 to 3.5 s when the growth after a random loss was
// CUBIC's slower Reno-friendly rate, 2.5 to 2.8 s when it waited for the
// recovery period to end).
TEST(ImpairedLink, RandomLossIsNotMetAsCongestion) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    udp_impair::Config cfg;
    cfg.seed = seed;
    cfg.both(loss5());
    auto o = transfer(cfg, 4 << 20);
    ASSERT_TRUE(o.done) << seed;
    EXPECT_GT(o.sender.congestion_events, 50u) << seed;
    EXPECT_GE(o.sender.random_events * 4, o.sender.congestion_events * 3) << seed;
    EXPECT_LT(o.elapsed, 2500ms) << "seed " << seed << ": " << seconds(o.elapsed) << " s";
  }
}

// A link of 2 MB/s with a queue in front: the losses come from the queue
// we fill, so they are met as congestion, not as random, and the link
// stays busy without losing much.  (A queue of a few datagrams cannot be
// told from jitter: its overflows are taken for random.)
TEST(ImpairedLink, LossesFromAFullQueueAreMetAsCongestion) {
  for (std::uint64_t queue : {16'000u, 256'000u}) {
    udp_impair::Config cfg;
    udp_impair::DirectionConfig d;
    d.delay = 5ms;
    cfg.both(d);
    cfg.forward.rate_bytes_per_second = 2'000'000;
    cfg.forward.queue_bytes = queue;
    const std::size_t bytes = 4 << 20;
    auto o = transfer(cfg, bytes);
    ASSERT_TRUE(o.done) << queue;
    EXPECT_GT(o.sender.congestion_events, 0u) << queue;
    EXPECT_EQ(o.sender.random_events, 0u) << queue;
    EXPECT_LT(o.sender.lost_packets * 50, o.sender.sent_packets) << queue;
    EXPECT_LT(seconds(o.elapsed), 1.1 * static_cast<double>(bytes) / 2e6) << queue;
  }
}

// Reordering alone (5 % held back behind three later datagrams or 20 ms)
// is taken for a loss now and then; each such event is undone, slow start
// included, so the transfer takes about what it takes on a clean path.
TEST(ImpairedLink, ReorderingAloneCostsNextToNothing) {
  udp_impair::Config clean;
  udp_impair::DirectionConfig d;
  d.delay = 5ms;
  d.jitter = 2ms;
  clean.both(d);
  const auto base = transfer(clean, 4 << 20);
  ASSERT_TRUE(base.done);
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    udp_impair::Config cfg = clean;
    cfg.seed = seed;
    cfg.forward.reorder = cfg.reverse.reorder = 0.05;
    auto o = transfer(cfg, 4 << 20);
    ASSERT_TRUE(o.done) << seed;
    EXPECT_GT(o.sender.spurious_losses, 0u) << seed;
    EXPECT_LT(seconds(o.elapsed), 1.3 * seconds(base.elapsed))
        << "seed " << seed << ": " << seconds(o.elapsed) << " s against " << seconds(base.elapsed) << " s clean";
  }
}

// The data direction goes dark for a while in the middle: the sender's
// probes back off, but not so far that the transfer waits long after the
// path came back, whatever the outage's length.
TEST(ImpairedLink, TransferResumesSoonAfterAnOutage) {
  for (Duration outage : {2s, 3s, 5s, 7s}) {
    udp_impair::Config cfg;
    udp_impair::DirectionConfig d;
    d.delay = 5ms;
    cfg.both(d);
    cfg.forward.blackhole.after_datagrams = 1000;
    cfg.forward.blackhole.for_duration = outage;
    auto o = transfer(cfg, 4 << 20);
    ASSERT_TRUE(o.done) << seconds(outage);
    EXPECT_LT(o.elapsed, outage + 600ms) << seconds(outage) << " s outage: " << seconds(o.elapsed) << " s";
  }
}

}  // namespace
}  // namespace ruvo::quic
