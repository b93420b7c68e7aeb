// A server EndpointCore (routing, admission, version negotiation, Retry,
// stateless resets) on a virtual clock, fed datagrams from a few addresses:
// the input's own bytes, long headers it shapes (version, ids, token, size),
// Initials carrying tokens sealed with the server's key, short headers for
// the ids in use, and the datagrams of real clients, maybe altered.  Each
// attempt that reaches the caller is accepted, retried, refused, ignored or
// left waiting as the input says.
//
// Invariants: nothing crashes; what the endpoint sends by itself (not its
// connections) is never more than three times what the address it answers
// sent, and a stateless reset is smaller than its trigger; every datagram
// fits the largest size; the heap stays within a bound; and every
// connection either carries on or is closing with a reason.

#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "fuzz/asan_options.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_input.hpp"
#include "ruvo/quic/endpoint_core.hpp"
#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/packet.hpp"
#include "ruvo/quic/test_keys.hpp"

namespace {

using namespace ruvo::quic;
using namespace std::chrono_literals;

const SocketAddr kServerAddr = SocketAddr::v4(10, 0, 0, 2, 443);
constexpr std::size_t kMaxDatagram = 1452;
constexpr std::size_t kHeapBound = 64u << 20;

SocketAddr peer_addr(std::uint8_t i) {
  return SocketAddr::v4(10, 0, 1, static_cast<std::uint8_t>(1 + (i & 3)), static_cast<std::uint16_t>(5000 + (i >> 2 & 1)));
}

struct Setup {
  std::shared_ptr<TokenKey> token_key =
      std::make_shared<TokenKey>(Aead::Aes128Gcm, std::array<std::uint8_t, 32>{9});
  ServerConfig server;
  ClientConfig client;
  Setup() {
    auto ckey = test::make_key(1), skey = test::make_key(2);
    server.tls = {*TlsCredentials::create(skey), {"/ruvo-bytes/4"}, identity::client_verifier(), nullptr};
    server.token_key = token_key;
    client.tls = {*TlsCredentials::create(ckey), {"/ruvo-bytes/4"}, identity::server_verifier(nullptr)};
    client.server_name = identity::encode_server_name(skey.public_key);
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

ConnectionId cid_from(fuzz::Input& in, std::size_t max = kMaxCidLen) {
  return ConnectionId(in.bytes(in.take(1) % (max + 1)));
}

struct World {
  Instant now = Instant{} + 1000s;
  EndpointCore server{[] {
                        EndpointConfig c;
                        c.reset_key.fill(5);
                        c.max_handshakes = 8;  // small, so the limits are reached
                        c.max_handshakes_per_source = 4;
                        return c;
                      }(),
                      setup().server};
  // Real clients, each with its own endpoint at its own address.
  struct Client {
    std::unique_ptr<EndpointCore> ep;
    ConnHandle h = 0;
    SocketAddr addr;
  };
  std::vector<Client> clients;
  std::map<std::uint64_t, std::uint64_t> received_from;  // address key -> bytes
  std::size_t accepted = 0;

  static std::uint64_t key(const SocketAddr& a) { return (std::uint64_t{a.ip[3]} << 16) | a.port; }

  // The endpoint's own datagrams after a datagram of `trigger` bytes from
  // `from`: go to the client at that address when there is one.
  void take_endpoint_output(const SocketAddr& from, std::size_t trigger, bool short_header) {
    std::uint64_t sent = 0;
    while (auto t = server.poll_transmit()) {
      FUZZ_CHECK(!t->data.empty() && t->data.size() <= kMaxDatagram);
      FUZZ_CHECK(t->remote == from);
      if (short_header) FUZZ_CHECK(t->data.size() < trigger);  // a reset never amplifies
      sent += t->data.size();
      deliver_to_client(t->remote, t->data);
    }
    FUZZ_CHECK(sent <= 3 * received_from[key(from)]);
  }

  void deliver_to_client(const SocketAddr& to, const Buffer& d) {
    for (auto& c : clients) {
      if (c.addr == to) {
        c.ep->handle(d, kServerAddr, now);
        c.ep->refresh(c.h);
      }
    }
  }

  void decide(const EndpointCore::Routed& r, fuzz::Input& in, const SocketAddr& from) {
    if (r.kind != EndpointCore::Routed::Kind::Incoming) return;
    FUZZ_CHECK(server.incoming(r.incoming) != nullptr);
    FUZZ_CHECK(server.incoming(r.incoming)->remote == from);
    switch (in.take(1) % 5) {
      case 0:
      case 1:
        if (server.accept(r.incoming, now)) ++accepted;
        break;
      case 2: (void)server.retry(r.incoming, now); break;
      case 3: server.refuse(r.incoming); break;
      default: break;  // left waiting (or ignored below)
    }
    if (in.take(1) == 0x77) server.ignore(r.incoming);
  }

  void to_server(Buffer d, const SocketAddr& from, fuzz::Input& in, bool in_place) {
    if (d.empty()) return;
    received_from[key(from)] += d.size();
    const std::size_t n = d.size();
    const bool short_header = !(d[0] & 0x80);
    auto r = in_place ? server.handle_in_place(d, from, now) : server.handle(d, from, now);
    take_endpoint_output(from, n, short_header);
    decide(r, in, from);
    take_endpoint_output(from, n, short_header);
    flush_connections();
  }

  // What the server's connections send goes to the clients, and back.
  void flush_connections() {
    for (int round = 0; round < 64; ++round) {
      bool any = false;
      for (ConnHandle h : server.handles()) {
        Connection* c = server.connection(h);
        for (int i = 0; auto t = c->poll_transmit(now); ++i) {
          FUZZ_CHECK(i < 10000);
          FUZZ_CHECK(t->data.size() <= kMaxDatagram);
          deliver_to_client(t->remote, t->data);
          any = true;
        }
        while (c->poll_event()) {
        }
        server.refresh(h);
      }
      for (auto& cl : clients) {
        Connection* c = cl.ep->connection(cl.h);
        if (!c) continue;
        for (int i = 0; auto t = c->poll_transmit(now); ++i) {
          FUZZ_CHECK(i < 10000);
          received_from[key(cl.addr)] += t->data.size();
          auto r = server.handle(t->data, cl.addr, now);
          take_endpoint_output(cl.addr, t->data.size(), !(t->data[0] & 0x80));
          if (r.kind == EndpointCore::Routed::Kind::Incoming && server.accept(r.incoming, now)) ++accepted;
          any = true;
        }
        while (c->poll_event()) {
        }
        cl.ep->refresh(cl.h);
      }
      if (!any) return;
    }
  }

  void advance(Duration d) {
    now += d;
    for (ConnHandle h : server.handles()) {
      Connection* c = server.connection(h);
      if (auto t = c->next_timeout(); t && *t <= now) c->handle_timeout(now);
      server.refresh(h);
      if (c->is_closed() && in_closed_removal) server.remove(h);
    }
    for (auto& cl : clients) {
      Connection* c = cl.ep->connection(cl.h);
      if (auto t = c->next_timeout(); t && *t <= now) c->handle_timeout(now);
      cl.ep->refresh(cl.h);
    }
    flush_connections();
  }
  bool in_closed_removal = true;

  // A long header shaped by the input, padded as the input says.
  Buffer long_header(fuzz::Input& in) {
    Buffer d;
    Writer w(d);
    static constexpr std::uint32_t kVersions[] = {kVersion1, 0, 0x6b3343cf, 0x1a2a3a4a, 0xff00001d};
    std::uint32_t version = kVersions[in.take(1) % 5];
    auto type = static_cast<PacketType>(in.take(1) % 4);  // Initial, 0-RTT, Handshake, Retry
    ConnectionId dcid = cid_from(in), scid = cid_from(in);
    Buffer token;
    if (in.flag()) {
      // A token sealed with the server's key, for this or another address,
      // now or long ago.
      SocketAddr for_addr = peer_addr(in.byte());
      Instant at = now - std::chrono::seconds(in.take(1));
      token = in.flag() ? make_retry_token(*setup().token_key, for_addr, cid_from(in), dcid, at)
                        : make_new_token(*setup().token_key, for_addr, at);
    } else {
      auto b = in.bytes(in.take(1) % 64);
      token.assign(b.begin(), b.end());
    }
    write_long_header_prefix(w, type, version, dcid, scid, type == PacketType::Initial ? ByteView(token) : ByteView{},
                             1 + in.take(1) % 4);
    w.varint(in.take(2) & 0x3fff);  // Length: anything
    auto body = in.bytes(in.take(1));
    d.insert(d.end(), body.begin(), body.end());
    if (in.flag()) d.resize(std::max<std::size_t>(d.size(), kMinInitialDatagram), 0);
    return d;
  }

  void add_client(fuzz::Input& in) {
    if (clients.size() >= 3) return;
    Client c;
    EndpointConfig ec;
    ec.reset_key.fill(static_cast<std::uint8_t>(20 + clients.size()));
    c.ep = std::make_unique<EndpointCore>(ec, std::nullopt);
    c.addr = peer_addr(in.byte());
    for (const auto& o : clients) {
      if (o.addr == c.addr) return;
    }
    auto h = c.ep->connect(setup().client, kServerAddr, now);
    if (!h) return;
    c.h = *h;
    clients.push_back(std::move(c));
  }

  // One datagram of a real client, maybe altered, to the server.
  void client_datagram(fuzz::Input& in) {
    if (clients.empty()) return;
    auto& cl = clients[in.byte() % clients.size()];
    Connection* c = cl.ep->connection(cl.h);
    auto t = c->poll_transmit(now);
    if (!t) return;
    const std::uint8_t how = in.byte();
    const std::size_t at = in.take(2);
    if (how & 1) t->data[at % t->data.size()] ^= static_cast<std::uint8_t>(1 + (how >> 1));
    if (how & 2) t->data.resize(std::max<std::size_t>(1, at % t->data.size()));
    SocketAddr from = (how & 4) ? peer_addr(in.byte()) : cl.addr;  // maybe from elsewhere
    to_server(std::move(t->data), from, in, (how & 8) != 0);
    cl.ep->refresh(cl.h);
  }

  void check_all() {
    for (ConnHandle h : server.handles()) {
      Connection* c = server.connection(h);
      if (c->is_closing() || c->is_closed()) FUZZ_CHECK(c->close_reason().has_value());
    }
    for (auto& cl : clients) {
      Connection* c = cl.ep->connection(cl.h);
      if (c->is_closing() || c->is_closed()) FUZZ_CHECK(c->close_reason().has_value());
    }
    FUZZ_CHECK(server.connection_count() <= accepted);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setup();
  // Handshakes cost far more than an input: the world (endpoint, clients,
  // connections) is kept for the next inputs, and begun again after a while.
  // PONTIVAX_FUZZ_FRESH=1 begins it for every input, to reproduce a finding
  // alone.
  static const bool fresh = std::getenv("PONTIVAX_FUZZ_FRESH") != nullptr;
  static std::unique_ptr<World> kept;
  static std::size_t heap0 = 0;
  static int served = 0;
  if (!kept || fresh || ++served > 64 || kept->server.connection_count() > 16) {
    kept.reset();
    heap0 = __sanitizer_get_current_allocated_bytes();
    kept = std::make_unique<World>();
    served = 0;
  }
  World& w = *kept;
  fuzz::Input in(data, size);
  for (int ops = 0; !in.empty() && ops < 256; ++ops) {
    const std::uint8_t op = in.byte();
    switch (op % 8) {
      case 0: {  // the input's bytes as a datagram
        SocketAddr from = peer_addr(in.byte());
        auto b = in.bytes(in.take(2) % 1500);
        w.to_server(Buffer(b.begin(), b.end()), from, in, (op & 0x80) != 0);
        break;
      }
      case 1: {  // a shaped long header
        SocketAddr from = peer_addr(in.byte());
        w.to_server(w.long_header(in), from, in, (op & 0x80) != 0);
        break;
      }
      case 2: {  // a short header for an id in use, or any id
        SocketAddr from = peer_addr(in.byte());
        Buffer d;
        Writer wr(d);
        auto handles = w.server.handles();
        ConnectionId dcid;
        if (!handles.empty() && in.flag()) {
          auto cids = w.server.connection(handles[in.byte() % handles.size()])->local_cids();
          if (!cids.empty()) dcid = cids[in.byte() % cids.size()];
        }
        if (dcid.empty()) dcid = ConnectionId(in.bytes(8));
        write_short_header_prefix(wr, dcid, 1 + in.take(1) % 4, in.flag());
        auto b = in.bytes(in.take(2) % 1400);
        d.insert(d.end(), b.begin(), b.end());
        w.to_server(std::move(d), from, in, (op & 0x80) != 0);
        break;
      }
      case 3:
        w.add_client(in);
        break;
      case 4:
        w.client_datagram(in);
        break;
      case 5:
        w.flush_connections();
        break;
      case 6:
        w.in_closed_removal = (op & 0x80) != 0;
        w.advance(std::chrono::milliseconds(in.take(2)));
        break;
      default: {  // the server's connections answer the clients' other datagrams
        for (auto& cl : w.clients) {
          if (Connection* c = cl.ep->connection(cl.h)) c->ping();
        }
        w.flush_connections();
        break;
      }
    }
    w.check_all();
    FUZZ_CHECK(__sanitizer_get_current_allocated_bytes() < heap0 + kHeapBound);
  }
  w.flush_connections();
  w.check_all();
  return 0;
}
