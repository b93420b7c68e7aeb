// Multipath on a deterministic in-memory network: two addresses on each
// side, links that can be cut, a virtual clock.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <queue>
#include <set>

#include "ruvo/quic/connection.hpp"
#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/packet.hpp"
#include "ruvo/quic/test_keys.hpp"
#include "ruvo/quic/test_streams.hpp"

namespace ruvo::quic {
namespace {

using namespace std::chrono_literals;

const SocketAddr kC1 = SocketAddr::v4(10, 0, 0, 1, 5000);
const SocketAddr kC2 = SocketAddr::v4(10, 0, 1, 1, 5000);
const SocketAddr kS1 = SocketAddr::v4(10, 0, 0, 2, 443);
const SocketAddr kS2 = SocketAddr::v4(10, 0, 1, 2, 443);

struct Datagram {
  Instant at;
  std::uint64_t seq;
  bool to_server;
  SocketAddr from, to;
  Buffer data;
  bool operator>(const Datagram& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

// The network: every pair of addresses is a link of `delay` one way and
// `rate_bps` in each direction; a cut link drops everything.
struct Net {
  Instant now = Instant{} + 1000s;
  Duration delay = 10ms;
  double rate_bps = 50e6;
  std::priority_queue<Datagram, std::vector<Datagram>, std::greater<>> wire;
  std::uint64_t seq = 0;
  std::map<std::pair<SocketAddr, SocketAddr>, Instant> free_at;
  std::set<std::pair<SocketAddr, SocketAddr>> cut;  // (client address, server address)
  ClientConfig ccfg;
  ServerConfig scfg;
  std::unique_ptr<Connection> client, server;
  RawKeyPair ckey = test::make_key(1), skey = test::make_key(2);
  std::vector<Event> client_events, server_events;
  std::map<StreamId, Buffer> server_data;
  std::map<StreamId, bool> server_fin;
  // Stream bytes the client sent on each link (counted from the datagrams).
  std::map<std::pair<SocketAddr, SocketAddr>, std::uint64_t> bytes_to_server;
  std::function<void(Datagram&)> tap;  // sees every datagram before the link
  std::uint64_t sent(const SocketAddr& c, const SocketAddr& s) { return bytes_to_server[std::pair{c, s}]; }

  Net() {
    ccfg.tls = {*TlsCredentials::create(ckey), {"/ruvo-bytes/4"}, identity::server_verifier(nullptr)};
    ccfg.server_name = identity::encode_server_name(skey.public_key);
    scfg.tls = {*TlsCredentials::create(skey), {"/ruvo-bytes/4"}, identity::client_verifier(), nullptr};
    scfg.reset_key.fill(7);
    ccfg.reset_key.fill(8);
    for (TransportConfig* t : {&ccfg.transport, &scfg.transport}) {
      t->extensions.initial_max_path_id = 7;
      t->path_idle_timeout = 2s;
      t->path_keep_alive_interval = 500ms;
    }
  }

  void send(bool to_server, Transmit t) {
    SocketAddr from = t.local.port ? t.local : (to_server ? kC1 : kS1);
    Datagram d{now, seq++, to_server, from, t.remote, std::move(t.data)};
    if (tap) tap(d);
    auto key = to_server ? std::pair{d.from, d.to} : std::pair{d.to, d.from};
    if (cut.contains(key)) return;
    if (to_server && d.to != kS1 && d.to != kS2) return;  // nobody there
    if (to_server) bytes_to_server[key] += d.data.size();
    auto dir = std::pair{d.from, d.to};
    Instant start = std::max(now, free_at[dir]);
    Duration tx = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(d.data.size() * 8.0 / rate_bps));
    free_at[dir] = start + tx;
    d.at = start + tx + delay;
    wire.push(std::move(d));
  }

  void flush() {
    for (int i = 0; i < 100000; ++i) {
      bool any = false;
      if (client) {
        while (auto t = client->poll_transmit(now)) {
          send(true, std::move(*t));
          any = true;
        }
      }
      if (server) {
        while (auto t = server->poll_transmit(now)) {
          send(false, std::move(*t));
          any = true;
        }
      }
      drain();
      if (!any) break;
    }
  }

  void drain() {
    if (client) {
      while (auto e = client->poll_event()) client_events.push_back(std::move(*e));
    }
    if (server) {
      while (auto e = server->poll_event()) {
        if (e->kind == Event::Kind::StreamReadable || e->kind == Event::Kind::StreamOpened) {
          while (auto r = server->read(e->stream, 1 << 20)) {
            auto& b = server_data[e->stream];
            b.insert(b.end(), r->data.begin(), r->data.end());
            if (r->fin) server_fin[e->stream] = true;
            if (r->fin || r->data.empty()) break;
          }
        }
        server_events.push_back(std::move(*e));
      }
    }
  }

  void deliver(Datagram& d) {
    if (d.to_server) {
      if (!server) {
        auto h = parse_header(d.data, 8);
        if (!h || h->type != PacketType::Initial) return;
        auto s = Connection::accept(scfg, *h, d.from, now);
        if (!s) return;
        server = std::move(*s);
      }
      server->receive(d.data, d.from, now, Ecn::NotEct, d.to);
    } else if (client) {
      client->receive(d.data, d.from, now, Ecn::NotEct, d.to);
    }
  }

  bool step(Instant limit, const std::function<void()>& each) {
    flush();
    std::optional<Instant> next;
    auto take = [&](std::optional<Instant> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    if (!wire.empty()) take(wire.top().at);
    if (client) take(client->next_timeout());
    if (server) take(server->next_timeout());
    if (!next || *next > limit) return false;
    now = std::max(now, *next);
    while (!wire.empty() && wire.top().at <= now) {
      Datagram d = wire.top();
      wire.pop();
      deliver(d);
    }
    if (client && client->next_timeout() && *client->next_timeout() <= now) client->handle_timeout(now);
    if (server && server->next_timeout() && *server->next_timeout() <= now) server->handle_timeout(now);
    if (each) each();
    flush();
    return true;
  }

  bool run_until(const std::function<bool()>& done, Duration max = 30s, const std::function<void()>& each = {}) {
    Instant limit = now + max;
    for (int i = 0; i < 5'000'000; ++i) {
      if (done()) return true;
      if (!step(limit, each)) return done();
    }
    return done();
  }

  void connect() {
    auto c = Connection::connect(ccfg, kS1, now);
    ASSERT_TRUE(c) << c.error().display();
    client = std::move(*c);
    ASSERT_TRUE(run_until([&] { return client->is_handshake_confirmed() && server && server->is_handshake_confirmed(); }));
    // Let the path ids' connection ids cross.
    run_until([] { return false; }, 100ms);
  }

  // Path events of one kind a side saw.
  std::vector<PathEvent> path_events(const std::vector<Event>& log, PathEvent::Kind k) const {
    std::vector<PathEvent> out;
    for (const Event& e : log) {
      if (e.kind == Event::Kind::Path && e.path_event.kind == k) out.push_back(e.path_event);
    }
    return out;
  }

  // Opens path C2 -> S2 from the client and waits until both sides have it.
  PathId open_second(PathStatus status = PathStatus::Available) {
    auto r = client->open_path(FourTuple{kS2, kC2}, status, now);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    if (!r) return 0;
    EXPECT_TRUE(r->new_path);
    const PathId id = r->path_id;
    EXPECT_TRUE(run_until([&] {
      return !path_events(client_events, PathEvent::Kind::Established).empty() &&
             !path_events(server_events, PathEvent::Kind::Established).empty();
    }, 5s));
    return id;
  }
};

using test::encoded_frame;
using Upload = test::StreamWriter;

Buffer pattern(std::size_t n) { return test::pattern(7, n); }

TEST(Multipath, SecondPathOpensAndBothCarryData) {
  Net n;
  n.connect();
  ASSERT_TRUE(n.client->is_multipath());
  ASSERT_TRUE(n.server->is_multipath());
  const PathId id = n.open_second();
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(n.client->path_ids(), (std::vector<PathId>{0, 1}));
  EXPECT_EQ(n.server->path_ids(), (std::vector<PathId>{0, 1}));
  EXPECT_EQ(n.client->path_four_tuple(1), (FourTuple{kS2, kC2}));
  EXPECT_EQ(n.server->path_four_tuple(1), (FourTuple{kC2, kS2}));
  // Opening the same four-tuple again finds the path.
  auto again = n.client->open_path(FourTuple{kS2, kC2}, PathStatus::Available, n.now);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path_id, 1u);
  EXPECT_FALSE(again->new_path);

  // Keys change midway (one key phase for all paths): twice, so each side
  // starts one.
  Upload up{*n.client->open_stream(Dir::Bi), pattern(4 << 20)};
  int updates = 0;
  ASSERT_TRUE(n.run_until([&] { return n.server_fin[up.id]; }, 30s, [&] {
    up.pump(*n.client);
    const std::size_t got = n.server_data[up.id].size();
    if (updates == 0 && got > (1u << 20) && n.client->initiate_key_update()) ++updates;
    if (updates == 1 && got > (3u << 20) && n.server->initiate_key_update()) ++updates;
  }));
  EXPECT_EQ(n.server_data[up.id], up.data);
  EXPECT_EQ(updates, 2);
  n.run_until([] { return false; }, 200ms);
  EXPECT_EQ(n.server->key_phase_count(), 2u);
  EXPECT_EQ(n.client->key_phase_count(), 2u);
  // Both links carried a good share of it.
  EXPECT_GT(n.sent(kC1, kS1), 1u << 20);
  EXPECT_GT(n.sent(kC2, kS2), 1u << 20);
  EXPECT_GE(n.client->path_stats(1).min_rtt, 20ms);
  EXPECT_LT(n.client->path_stats(1).min_rtt, 30ms);
}

// Either path cut in the middle of a transfer: the path is abandoned (no
// answer for its PTOs), what it had in flight goes on the other, and the
// data arrives whole.
TEST(Multipath, TransferSurvivesEitherPathBlackholed) {
  for (int cut_path : {0, 1}) {
    SCOPED_TRACE(cut_path);
    Net n;
    n.connect();
    n.open_second();
    Upload up{*n.client->open_stream(Dir::Bi), pattern(8 << 20)};
    bool cut = false;
    const auto link = cut_path == 0 ? std::pair{kC1, kS1} : std::pair{kC2, kS2};
    ASSERT_TRUE(n.run_until([&] { return n.server_fin[up.id]; }, 60s, [&] {
      up.pump(*n.client);
      if (!cut && n.server_data[up.id].size() > (2u << 20)) {
        n.cut.insert(link);
        cut = true;
      }
    }));
    ASSERT_TRUE(cut);
    EXPECT_EQ(n.server_data[up.id], up.data);
    auto abandoned = n.path_events(n.client_events, PathEvent::Kind::Abandoned);
    ASSERT_EQ(abandoned.size(), 1u);
    EXPECT_EQ(abandoned[0].id, static_cast<PathId>(cut_path));
    // Whichever side gave up first told the other.
    EXPECT_TRUE(abandoned[0].reason.kind == PathAbandonReason::Kind::TimedOut ||
                abandoned[0].reason.kind == PathAbandonReason::Kind::RemoteAbandoned);
    EXPECT_EQ(n.client->path_ids(), (std::vector<PathId>{static_cast<PathId>(1 - cut_path)}));
    // The abandoned path's state goes after a while, with its statistics.
    ASSERT_TRUE(n.run_until([&] { return !n.path_events(n.client_events, PathEvent::Kind::Discarded).empty(); }, 10s));
    auto gone = n.path_events(n.client_events, PathEvent::Kind::Discarded);
    ASSERT_TRUE(gone[0].stats);
    EXPECT_GT(gone[0].stats->sent_packets, 0u);
  }
}

TEST(Multipath, BackupPathCarriesNoDataWhileAnAvailableOneWorks) {
  Net n;
  n.connect();
  const PathId id = n.open_second(PathStatus::Backup);
  EXPECT_EQ(n.client->path_status(id), PathStatus::Backup);
  ASSERT_TRUE(n.run_until([&] { return n.server->path_remote_status(id) == PathStatus::Backup; }, 2s));
  auto status = n.path_events(n.server_events, PathEvent::Kind::RemoteStatus);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].status, PathStatus::Backup);

  const std::uint64_t before = n.sent(kC2, kS2);
  Upload up{*n.client->open_stream(Dir::Bi), pattern(2 << 20)};
  ASSERT_TRUE(n.run_until([&] { return n.server_fin[up.id]; }, 30s, [&] { up.pump(*n.client); }));
  EXPECT_EQ(n.server_data[up.id], up.data);
  // Acknowledgements and keep-alives only: far less than one MiB.
  EXPECT_LT(n.sent(kC2, kS2) - before, 64u << 10);

  // Made available, it takes its share.
  ASSERT_TRUE(n.client->set_path_status(id, PathStatus::Available));
  const std::uint64_t mid = n.sent(kC2, kS2);
  Upload up2{*n.client->open_stream(Dir::Bi), pattern(4 << 20)};
  ASSERT_TRUE(n.run_until([&] { return n.server_fin[up2.id]; }, 30s, [&] { up2.pump(*n.client); }));
  EXPECT_GT(n.sent(kC2, kS2) - mid, 1u << 20);
}

TEST(Multipath, RefusalsOfPathOperations) {
  {
    // Without multipath on both sides.
    Net n;
    n.scfg.transport.extensions.initial_max_path_id.reset();
    n.connect();
    EXPECT_FALSE(n.client->is_multipath());
    auto r = n.client->open_path(FourTuple{kS2, kC2}, PathStatus::Available, n.now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OpenPathErrorKind::MultipathNotNegotiated);
    EXPECT_EQ(n.client->close_path(0, 0, n.now).error(), PathError::MultipathNotNegotiated);
    EXPECT_EQ(n.client->set_path_status(0, PathStatus::Backup).error(), PathError::MultipathNotNegotiated);
  }
  Net n;
  n.ccfg.transport.extensions.initial_max_path_id = 1;  // the server may open only path 1 towards us
  n.connect();
  using K = OpenPathErrorKind;
  EXPECT_EQ(n.server->open_path(FourTuple{kC2, kS2}, PathStatus::Available, n.now).error().kind(),
            K::ServerSideNotAllowed);
  EXPECT_EQ(n.client->open_path(FourTuple{SocketAddr{}, kC2}, PathStatus::Available, n.now).error().kind(),
            K::InvalidRemoteAddress);
  EXPECT_EQ(n.client->close_path(0, 0, n.now).error(), PathError::LastOpenPath);
  EXPECT_EQ(n.client->close_path(5, 0, n.now).error(), PathError::ClosedPath);
  EXPECT_EQ(n.client->ping_path(5).error(), PathError::ClosedPath);
  EXPECT_EQ(n.client->set_path_idle_timeout(5, 1s).error(), PathError::ClosedPath);
  n.open_second();
  // Path id 1 was our last: the next open waits for a higher maximum.
  auto r = n.client->open_path(FourTuple{kS1, kC2}, PathStatus::Available, n.now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::MaxPathIdReached);
  EXPECT_TRUE(r.error().is_temporary());

  // Closing path 1 abandons it on both sides, with our code.
  ASSERT_TRUE(n.client->close_path(1, 77, n.now));
  EXPECT_EQ(n.client->path_ids(), (std::vector<PathId>{0}));
  ASSERT_TRUE(n.run_until([&] { return !n.path_events(n.server_events, PathEvent::Kind::Abandoned).empty(); }, 2s));
  auto local = n.path_events(n.client_events, PathEvent::Kind::Abandoned);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].reason, (PathAbandonReason{PathAbandonReason::Kind::ApplicationClosed, 77}));
  auto remote = n.path_events(n.server_events, PathEvent::Kind::Abandoned);
  EXPECT_EQ(remote[0].reason, (PathAbandonReason{PathAbandonReason::Kind::RemoteAbandoned, 77}));
  // Once its state is gone, the peer raises the limit and a new path opens
  // with the next id (ids are never reused).
  ASSERT_TRUE(n.run_until([&] {
    auto o = n.client->open_path(FourTuple{kS1, kC2}, PathStatus::Available, n.now);
    return o && o->path_id == 2;
  }, 10s));
  EXPECT_FALSE(n.client->is_closed());
}

// Which path a packet belongs to follows its destination id as ids come
// and go: a late packet to a discarded path's id is dropped, and the ids of
// the next path id name their path at once.
TEST(Multipath, PacketsFollowTheirIdsAcrossDiscardAndReissue) {
  Net n;
  n.connect();
  std::optional<Buffer> late;  // the last datagram the client sent on path 1
  n.tap = [&](Datagram& d) {
    if (d.to_server && d.from == kC2 && d.to == kS2) late = d.data;
  };
  n.open_second();
  n.tap = {};
  ASSERT_TRUE(late);
  // Seen again while the path lives: a duplicate on path 1, nothing more.
  n.server->receive(*late, kC2, n.now, Ecn::NotEct, kS2);
  EXPECT_EQ(n.server->path_ids(), (std::vector<PathId>{0, 1}));
  ASSERT_TRUE(n.client->close_path(1, 0, n.now));
  ASSERT_TRUE(n.run_until([&] { return !n.path_events(n.server_events, PathEvent::Kind::Abandoned).empty(); }, 5s));
  // Nothing else reaches the server until path 1's state goes, so the late
  // packet is the last one it looked up.
  n.cut = {{kC1, kS1}, {kC2, kS2}};
  n.server->receive(*late, kC2, n.now, Ecn::NotEct, kS2);
  ASSERT_TRUE(n.run_until([&] { return !n.path_events(n.server_events, PathEvent::Kind::Discarded).empty(); }, 5s));
  EXPECT_NO_THROW(n.server->receive(*late, kC2, n.now, Ecn::NotEct, kS2));
  n.cut.clear();
  n.flush();
  EXPECT_FALSE(n.server->close_reason());
  EXPECT_EQ(n.server->path_ids(), (std::vector<PathId>{0}));
  // Path id 2 gets new ids, and its first packets open it on the server.
  ASSERT_TRUE(n.run_until([&] {
    auto o = n.client->open_path(FourTuple{kS2, kC2}, PathStatus::Available, n.now);
    return o && o->path_id == 2;
  }, 10s));
  ASSERT_TRUE(n.run_until([&] { return n.server->path_ids() == std::vector<PathId>{0, 2}; }, 5s));
  Upload up{*n.client->open_stream(Dir::Bi), pattern(1 << 20)};
  ASSERT_TRUE(n.run_until([&] { return n.server_fin[up.id]; }, 30s, [&] { up.pump(*n.client); }));
  EXPECT_EQ(n.server_data[up.id], up.data);
  EXPECT_GT(n.sent(kC2, kS2), 100u << 10);
}

TEST(Multipath, PathIdleTimeoutAbandonsAQuietPathAndKeepAliveKeepsItOpen) {
  Net n;
  n.connect();
  n.open_second();
  // Keep-alives hold both paths open well past their idle time-out.
  n.run_until([] { return false; }, 6s);
  EXPECT_EQ(n.client->path_ids(), (std::vector<PathId>{0, 1}));
  // Without them path 1 goes after its time-out; path 0 stays.
  n.cut.insert({kC2, kS2});
  ASSERT_TRUE(n.run_until([&] { return n.client->path_ids().size() == 1; }, 5s));
  EXPECT_EQ(n.client->path_ids(), (std::vector<PathId>{0}));
  EXPECT_FALSE(n.client->is_closed());
}

TEST(Multipath, NetworkChangeAbandonsThePathsThatDoNotSurvive) {
  Net n;
  n.connect();
  n.open_second();
  n.client->network_change([](const FourTuple& t) { return t.local != kC2; }, n.now);
  auto ab = n.path_events(n.client_events, PathEvent::Kind::Abandoned);
  n.drain();
  ab = n.path_events(n.client_events, PathEvent::Kind::Abandoned);
  ASSERT_EQ(ab.size(), 1u);
  EXPECT_EQ(ab[0].id, 1u);
  EXPECT_EQ(ab[0].reason.kind, PathAbandonReason::Kind::UnusableAfterNetworkChange);
  // The last path never goes this way.
  n.client->network_change([](const FourTuple&) { return false; }, n.now);
  EXPECT_EQ(n.client->path_ids(), (std::vector<PathId>{0}));
}

TEST(Multipath, AddressReportsOnEveryPath) {
  Net n;
  for (TransportConfig* t : {&n.ccfg.transport, &n.scfg.transport}) {
    t->extensions.address_discovery = AddressDiscoveryMode::Both;
  }
  n.connect();
  n.open_second();
  ASSERT_TRUE(n.run_until([&] { return n.path_events(n.client_events, PathEvent::Kind::ObservedAddr).size() >= 2; }, 2s));
  std::map<PathId, SocketAddr> seen;
  for (const auto& e : n.path_events(n.client_events, PathEvent::Kind::ObservedAddr)) seen[e.id] = e.addr;
  EXPECT_EQ(seen[0], kC1);
  EXPECT_EQ(seen[1], kC2);
}


// A peer that breaks the rules: the frames below, sent by the client, each
// close the connection with the code the extension gives.
TEST(Multipath, HostilePeerFramesCloseTheConnection) {
  const ConnectionId cid(Buffer(8, 0xab));
  auto many_ids = [&](PathId path) {
    std::vector<Frame> out;
    for (std::uint64_t seq = 10; seq < 15; ++seq) {
      out.push_back(PathNewConnectionIdFrame{path, seq, 0, ConnectionId(Buffer(8, static_cast<std::uint8_t>(seq))), {}});
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"ids for a path id above our maximum", {PathNewConnectionIdFrame{8, 0, 0, cid, {}}}, ErrorCode::ProtocolViolation},
      {"PATH_ACK above our maximum", {PathAckFrame{9, AckFrame{0, {{0, 0}}, {}}}}, ErrorCode::ProtocolViolation},
      {"PATH_ABANDON above our maximum", {PathAbandonFrame{8, 0}}, ErrorCode::ProtocolViolation},
      {"more ids on one path than the limit", many_ids(1), ErrorCode::ConnectionIdLimitError},
      {"MAX_PATH_ID below the initial value", {MaxPathIdFrame{3}}, ErrorCode::ProtocolViolation},
      {"PATHS_BLOCKED above our maximum", {PathsBlockedFrame{9}}, ErrorCode::ProtocolViolation},
      {"PATH_CIDS_BLOCKED on an id never to be issued", {PathCidsBlockedFrame{1, 50}}, ErrorCode::ProtocolViolation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net n;
    n.connect();
    for (const Frame& f : c.frames) n.client->queue_raw_frame(encoded_frame(f));
    ASSERT_TRUE(n.run_until([&] { return n.server->close_reason().has_value(); }, 2s));
    EXPECT_EQ(n.server->close_reason()->kind, CloseReason::Kind::LocalTransport);
    EXPECT_EQ(n.server->close_reason()->code, static_cast<std::uint64_t>(c.code));
  }
}

// However many addresses a client asks for, paths stay within the limit,
// and frames about path ids within it but unknown change nothing.
TEST(Multipath, PathsStayWithinTheLimit) {
  Net n;
  n.connect();
  std::vector<PathId> opened;
  for (std::uint8_t i = 0; i < 12; ++i) {
    auto r = n.client->open_path(FourTuple{SocketAddr::v4(10, 0, 2, i, 443), kC2}, PathStatus::Backup, n.now);
    if (!r) {
      EXPECT_EQ(r.error().kind(), OpenPathErrorKind::MaxPathIdReached);
      continue;
    }
    opened.push_back(r->path_id);
  }
  EXPECT_EQ(opened, (std::vector<PathId>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(n.client->path_ids().size(), 8u);
  // Statuses and abandons for ids the server has no path for are harmless.
  n.client->queue_raw_frame(encoded_frame(PathStatusFrame{true, 6, 0}));
  n.client->queue_raw_frame(encoded_frame(PathAbandonFrame{7, 0}));
  n.run_until([] { return false; }, 200ms);
  EXPECT_FALSE(n.server->close_reason());
  EXPECT_LE(n.server->path_ids().size(), 8u);
  // The unanswered paths fail their validation, one by one.
  ASSERT_TRUE(n.run_until([&] { return n.client->path_ids().size() == 1; }, 20s))
      << n.client->path_ids().size() << " " << (n.client->close_reason() ? n.client->close_reason()->display() : "")
      << (n.server->close_reason() ? n.server->close_reason()->display() : "");
  for (const auto& e : n.path_events(n.client_events, PathEvent::Kind::Abandoned)) {
    EXPECT_EQ(e.reason.kind, PathAbandonReason::Kind::ValidationFailed);
  }
  EXPECT_FALSE(n.client->is_closed());
}

// The server's answers come from another address than the client sent to
// (a server behind a load balancer, or a relay that changed): the client
// follows only when told to.
TEST(Multipath, ServerAddressChangingDuringTheHandshake) {
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    Net n;
    n.ccfg.transport.accept_server_migration = accept;
    n.tap = [](Datagram& d) {
      if (!d.to_server) d.from = kS2;
    };
    auto c = Connection::connect(n.ccfg, kS1, n.now);
    ASSERT_TRUE(c);
    n.client = std::move(*c);
    const bool done = n.run_until([&] { return n.client->is_handshake_complete(); }, 3s);
    EXPECT_EQ(done, accept);
    EXPECT_EQ(n.client->remote_address(), accept ? kS2 : kS1);
  }
}

}  // namespace
}  // namespace ruvo::quic
