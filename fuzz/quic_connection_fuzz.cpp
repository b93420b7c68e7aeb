// A QUIC connection pair after the handshake, fed what a hostile peer or
// network can make of its datagrams.  Most inputs must get past header
// protection and decryption to reach the frame handlers, so the input is a
// program: frames (described field by field, or as raw bytes) that one side
// carries to the other under the real 1-RTT keys, datagrams delivered,
// altered, replayed or dropped, raw datagrams, time passing and application
// calls.
//
// Invariants: nothing crashes; every datagram fits the largest datagram
// size; sending and event queues run dry (no endless output); the heap
// stays within a bound of what flow control lets a peer make us hold; and
// each connection either carries on or is closing with a reason.

#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "fuzz/asan_options.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_input.hpp"
#include "ruvo/quic/connection.hpp"
#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/packet.hpp"
#include "ruvo/quic/test_keys.hpp"

namespace {

using namespace ruvo::quic;
using namespace std::chrono_literals;

const SocketAddr kClientAddr = SocketAddr::v4(10, 0, 0, 1, 5000);
const SocketAddr kServerAddr = SocketAddr::v4(10, 0, 0, 2, 443);
constexpr std::size_t kMaxDatagram = 1452;
// What one input may make both sides hold: the connection-level receive
// windows of both, plus room for state and the handshake.
constexpr std::size_t kHeapBound = 2 * (16u << 20) + (16u << 20);

struct Configs {
  ClientConfig client;
  ServerConfig server;
  Configs() {
    auto ckey = test::make_key(1), skey = test::make_key(2);
    client.tls = {*TlsCredentials::create(ckey), {"/ruvo-bytes/4"}, identity::server_verifier(nullptr)};
    client.server_name = identity::encode_server_name(skey.public_key);
    client.reset_key.fill(8);
    server.tls = {*TlsCredentials::create(skey), {"/ruvo-bytes/4"}, identity::client_verifier(), nullptr};
    server.reset_key.fill(7);
    server.token_key = std::make_shared<TokenKey>(Aead::Aes128Gcm, std::array<std::uint8_t, 32>{});
    // Both sides speak every extension, so that their frames reach the
    // connection's handlers and the NAT-traversal state.
    const ExtensionParams ext{7, AddressDiscoveryMode::Both, 32};
    client.transport.extensions = ext;
    server.transport.extensions = ext;
  }
};

const Configs& configs() {
  static const Configs c;
  return c;
}

std::uint64_t varint_value(fuzz::Input& in) {
  // Mostly small numbers, sometimes any 62-bit one.
  switch (in.take(1) & 3) {
    case 0: return in.take(1);
    case 1: return in.take(2);
    case 2: return in.take(4);
    default: return in.take(8) & kVarintMax;
  }
}

const std::uint8_t* pattern() {
  static const auto* p = [] {
    auto* b = new std::uint8_t[2048];
    for (int i = 0; i < 2048; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
  }();
  return p;
}

// A frame described by the input, every field chosen by it.
Frame make_frame(fuzz::Input& in) {
  auto small = [&] { return in.take(1); };
  auto stream_id = [&] { return in.take(1) & 0x3f; };  // ids of the first few streams of each kind
  switch (in.take(1) % 20) {
    case 0: return PingFrame{};
    case 1: {
      AckFrame a;
      a.ack_delay = varint_value(in);
      std::uint64_t top = in.take(2);
      int n = 1 + static_cast<int>(in.take(1) % 8);
      for (int i = 0; i < n; ++i) {
        std::uint64_t len = small() % 16;
        if (len > top) len = top;
        a.ranges.push_back({top - len, top});
        std::uint64_t gap = 2 + small() % 16;
        if (top - len < gap) break;
        top = top - len - gap;
      }
      if (in.flag()) a.ecn = EcnCounts{small(), small(), small()};
      return a;
    }
    case 2: return ResetStreamFrame{stream_id(), varint_value(in), varint_value(in)};
    case 3: return StopSendingFrame{stream_id(), varint_value(in)};
    case 4: {
      std::uint64_t off = in.take(1) % 4 == 0 ? varint_value(in) : in.take(2);
      return CryptoFrame{off, ByteView(pattern(), in.take(1))};
    }
    case 5: return NewTokenFrame{ByteView(pattern(), in.take(1))};
    case 6:
    case 7: {
      StreamFrame s;
      s.stream_id = stream_id();
      s.offset = in.take(1) % 8 == 0 ? varint_value(in) : in.take(3);
      s.data = ByteView(pattern(), in.take(2) % 1100);
      s.fin = in.flag();
      return s;
    }
    case 8: return MaxDataFrame{varint_value(in)};
    case 9: return MaxStreamDataFrame{stream_id(), varint_value(in)};
    case 10: return MaxStreamsFrame{in.flag(), varint_value(in) % (kMaxStreamCount + 2)};
    case 11: return DataBlockedFrame{varint_value(in)};
    case 12: return StreamDataBlockedFrame{stream_id(), varint_value(in)};
    case 13: return StreamsBlockedFrame{in.flag(), varint_value(in) % (kMaxStreamCount + 2)};
    case 14: {
      NewConnectionIdFrame f;
      f.sequence = small();
      f.retire_prior_to = small() % 4 == 0 ? small() : 0;
      auto id = in.bytes(in.take(1) % (kMaxCidLen + 1));
      f.cid = ConnectionId(id);
      auto tok = in.bytes(16);
      std::copy(tok.begin(), tok.end(), f.reset_token.begin());
      return f;
    }
    case 15: return RetireConnectionIdFrame{small()};
    case 16: {
      PathChallengeFrame f;
      auto d = in.bytes(8);
      std::copy(d.begin(), d.end(), f.data.begin());
      return f;
    }
    case 17: {
      PathResponseFrame f;
      auto d = in.bytes(8);
      std::copy(d.begin(), d.end(), f.data.begin());
      return f;
    }
    case 18: {
      ConnectionCloseFrame f;
      f.application = in.flag();
      f.error_code = varint_value(in);
      f.frame_type = f.application ? 0 : small();
      f.reason = ByteView(pattern(), in.take(1) % 64);
      return f;
    }
    default: return HandshakeDoneFrame{};
  }
}

struct Pair {
  Instant now = Instant{} + 1000s;
  std::unique_ptr<Connection> client, server;
  std::deque<Buffer> captured;  // datagrams kept for replay

  Connection& side(bool server_side) { return server_side ? *server : *client; }

  void check_transmit(const Transmit& t) {
    FUZZ_CHECK(!t.data.empty());
    FUZZ_CHECK(t.data.size() <= kMaxDatagram);
  }

  void drain_events(Connection& c) {
    for (int i = 0;; ++i) {
      FUZZ_CHECK(i < 100000);
      auto e = c.poll_event();
      if (!e) break;
      if (e->kind == Event::Kind::StreamReadable || e->kind == Event::Kind::StreamOpened) {
        for (int j = 0; j < 64; ++j) {
          auto r = c.read(e->stream, 1 << 16);
          if (!r || r->data.empty() || r->fin) break;
        }
      }
    }
  }

  // Delivers one datagram to the other side; false when there was none.
  bool deliver_one(bool from_server, const std::function<void(Buffer&)>& alter = nullptr) {
    Connection& from = side(from_server);
    auto t = from.poll_transmit(now);
    if (!t) return false;
    check_transmit(*t);
    if (alter) alter(t->data);
    if (!t->data.empty()) side(!from_server).receive(t->data, from_server ? kServerAddr : kClientAddr, now, t->ecn);
    return true;
  }

  // Carries everything both sides have to send until neither has more.
  void exchange() {
    for (int round = 0;; ++round) {
      FUZZ_CHECK(round < 1000);
      bool any = false;
      for (int i = 0; deliver_one(false); ++i) {
        FUZZ_CHECK(i < 10000);
        any = true;
      }
      for (int i = 0; deliver_one(true); ++i) {
        FUZZ_CHECK(i < 10000);
        any = true;
      }
      drain_events(*client);
      drain_events(*server);
      if (!any) return;
    }
  }

  void advance(Duration d) {
    now += d;
    for (Connection* c : {client.get(), server.get()}) {
      if (auto t = c->next_timeout(); t && *t <= now) c->handle_timeout(now);
    }
  }

  bool handshake() {
    auto c = Connection::connect(configs().client, kServerAddr, now);
    if (!c) return false;
    client = std::move(*c);
    for (int i = 0; i < 100; ++i) {
      while (auto t = client->poll_transmit(now)) {
        if (!server) {
          auto h = parse_header(t->data, 8);
          if (!h) return false;
          auto s = Connection::accept(configs().server, *h, kClientAddr, now);
          if (!s) return false;
          server = std::move(*s);
        }
        server->receive(t->data, kClientAddr, now);
      }
      if (server) {
        while (auto t = server->poll_transmit(now)) client->receive(t->data, kServerAddr, now);
      }
      drain_events(*client);
      if (server) drain_events(*server);
      if (client->is_handshake_confirmed() && server && server->is_handshake_confirmed()) return true;
      advance(1ms);
    }
    return false;
  }

  void check_state(const Connection& c) {
    if (c.is_closing() || c.is_closed()) FUZZ_CHECK(c.close_reason().has_value());
  }
};

std::size_t heap_bytes() { return __sanitizer_get_current_allocated_bytes(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  configs();
  // A handshake costs far more than an input: the pair is kept for the next
  // inputs until it closes (or has served many).  PONTIVAX_FUZZ_FRESH=1
  // starts every input from a new handshake, to reproduce a finding alone.
  static const bool fresh = std::getenv("PONTIVAX_FUZZ_FRESH") != nullptr;
  static std::unique_ptr<Pair> kept;
  static std::size_t heap_at_start = 0;
  static int served = 0;
  if (!kept || fresh || ++served > 1000 || kept->client->is_closing() || kept->client->is_closed() ||
      kept->server->is_closing() || kept->server->is_closed()) {
    kept.reset();
    heap_at_start = heap_bytes();
    kept = std::make_unique<Pair>();
    if (!kept->handshake()) std::abort();  // the clean handshake must always work
    kept->exchange();
    served = 0;
  }
  Pair& p = *kept;
  p.captured.clear();
  const std::size_t heap0 = heap_bytes();

  fuzz::Input in(data, size);
  for (int ops = 0; !in.empty() && ops < 512; ++ops) {
    const std::uint8_t op = in.byte();
    const bool server_side = (op & 0x80) != 0;  // the side acting (sending, or calling)
    Connection& c = p.side(server_side);
    switch (op & 0x0f) {
      case 0: {  // raw frame bytes in the next 1-RTT packet
        auto b = in.bytes(in.take(1) % 200);
        if (!b.empty()) c.queue_raw_frame(Buffer(b.begin(), b.end()));
        break;
      }
      case 1:
      case 2: {  // a described frame
        Frame f = make_frame(in);
        Buffer enc;
        Writer w(enc);
        encode_frame(w, f);
        if (enc.size() <= 1100) c.queue_raw_frame(std::move(enc));
        break;
      }
      case 3:
      case 4: {  // deliver one datagram, maybe altered or kept for replay
        const std::uint8_t how = in.byte();
        const std::size_t at = in.take(2);
        const std::uint8_t x = in.byte();
        p.deliver_one(server_side, [&](Buffer& d) {
          if (how & 1) d[at % d.size()] ^= (x ? x : 1);  // a corrupted byte
          if (how & 2) d.resize(at % d.size());           // cut short
          if (how & 4) {
            p.captured.push_back(d);
            if (p.captured.size() > 16) p.captured.pop_front();
          }
          if (how & 8) d.clear();  // lost
        });
        break;
      }
      case 5: {  // replay a kept datagram
        if (p.captured.empty()) break;
        Buffer d = p.captured[in.byte() % p.captured.size()];
        p.side(!server_side).receive(d, server_side ? kServerAddr : kClientAddr, p.now);
        break;
      }
      case 6: {  // a datagram of the input's bytes, maybe behind the peer's connection id
        Buffer d;
        if (in.flag()) {
          auto cids = p.side(!server_side).local_cids();
          if (!cids.empty()) {
            Writer w(d);
            write_short_header_prefix(w, cids[in.byte() % cids.size()], 1 + in.byte() % 4, in.flag());
          }
        }
        auto b = in.bytes(in.take(2) % 1500);
        d.insert(d.end(), b.begin(), b.end());
        if (!d.empty()) p.side(!server_side).receive(d, server_side ? kServerAddr : kClientAddr, p.now);
        break;
      }
      case 7:
        p.advance(std::chrono::milliseconds(in.take(2)));
        break;
      case 8:
        p.exchange();
        break;
      case 9: {  // the application opens and writes a stream
        if (auto id = c.open_stream(in.flag() ? Dir::Uni : Dir::Bi)) {
          (void)c.write(*id, ByteView(pattern(), in.take(2) % 2048));
          if (in.flag()) (void)c.finish(*id);
        }
        break;
      }
      case 10: {  // the application acts on a stream the peer may have opened
        const StreamId id = in.take(1) & 0x3f;
        switch (in.take(1) % 5) {
          case 0: (void)c.write(id, ByteView(pattern(), in.take(2) % 2048)); break;
          case 1: (void)c.finish(id); break;
          case 2: (void)c.reset(id, in.take(1)); break;
          case 3: (void)c.stop(id, in.take(1)); break;
          default: (void)c.read(id, in.take(2)); break;
        }
        break;
      }
      case 11:
        (void)c.initiate_key_update();
        break;
      case 12:
        c.ping();
        break;
      case 13:
        c.validate_path(0, p.now);
        break;
      case 14:
        if (in.take(1) == 0xc1) c.close(in.take(1), "done", p.now);
        break;
      default:
        p.drain_events(c);
        break;
    }
    p.check_state(*p.client);
    p.check_state(*p.server);
    FUZZ_CHECK(heap_bytes() < heap0 + kHeapBound);
  }
  // Nor across the inputs one pair serves.
  FUZZ_CHECK(heap_bytes() < heap_at_start + 2 * kHeapBound);

  // Faithful delivery until quiet, then the connection either carries on or
  // has closed with a reason.
  p.exchange();
  for (int i = 0; i < 8; ++i) {
    p.advance(50ms);
    p.exchange();
  }
  p.check_state(*p.client);
  p.check_state(*p.server);
  return 0;
}
