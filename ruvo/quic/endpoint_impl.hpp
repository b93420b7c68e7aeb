#pragma once
// The async endpoint's shared state (internal): what the driver tasks and
// every handle of the endpoint and its connections share, under one lock.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ruvo/quic/endpoint.hpp"
#include "ruvo/quic/event_stream.hpp"
#include "ruvo/quic/paths.hpp"

namespace ruvo::quic::io {

// What handles of one connection share with the driver.
struct ConnState {
  ConnHandle handle = 0;
  std::uint64_t stable_id = 0;
  Side side = Side::Client;
  rt::Notify changed;
  std::deque<StreamId> incoming_bi, incoming_uni;
  std::map<StreamId, std::uint64_t> stopped;
  bool handshake_done = false;
  bool gone = false;  // removed from the endpoint core
  std::optional<CloseReason> closed;
  std::string alpn;
  std::vector<Buffer> peer_certs;
  std::string server_name;  // client: for the token and session stores
  bool resumed = false;
  PathStats final_stats;
  // Paths and their events.
  EventPublisher<PathEvent> path_events{kPathEventBuffer};
  EventPublisher<NatTraversalEvent> nat_events{kNatEventBuffer};
  CloseFuture close_signal;
  std::set<PathId> established{0};
  std::map<PathId, PathAbandonReason> abandoned;
  std::map<PathId, PathStatus> path_status;
  std::map<PathId, std::optional<Duration>> path_idle;
  // Set when the connection's end is known: its close reason, and the
  // final statistics of every path.
  void finish(const CloseReason& why, std::vector<std::pair<PathId, PathStats>> stats);
};

struct EndpointShared {
  using Quic = ruvo::quic::Connection;
  std::mutex mu;
  EndpointCore core;
  rt::Clock clock;
  std::shared_ptr<DatagramTransport> transport;
  rt::Notify wake;         // the driver has something to do
  rt::Notify incoming_changed;
  rt::Notify conns_changed;
  std::deque<std::pair<IncomingId, IncomingInfo>> incoming;
  std::map<ConnHandle, std::shared_ptr<ConnState>> conns;
  bool closed = false;
  bool stopped = false;  // the driver ended
  std::uint64_t next_stable_id = 1;
  // NEW_TOKEN tokens by server name, newest last; a few per name.
  std::map<std::string, std::deque<Buffer>> tokens;
  std::map<std::string, std::deque<Buffer>> sessions;  // resumption, same bounds
  static constexpr std::size_t kTokensPerName = 4;
  static constexpr std::size_t kTokenNames = 256;

  EndpointShared(EndpointConfig cfg, std::optional<ServerConfig> server, rt::Clock c,
                 std::shared_ptr<DatagramTransport> t)
      : core(cfg, std::move(server)), clock(std::move(c)), transport(std::move(t)) {}

  std::shared_ptr<ConnState> add(ConnHandle h) {
    auto st = std::make_shared<ConnState>();
    st->handle = h;
    st->stable_id = next_stable_id++;
    st->side = core.connection(h)->side();
    conns[h] = st;
    return st;
  }

  static void keep(std::map<std::string, std::deque<Buffer>>& store, const std::string& name, Buffer b) {
    if (name.empty() || (store.size() >= kTokenNames && !store.contains(name))) return;
    auto& q = store[name];
    q.push_back(std::move(b));
    if (q.size() > kTokensPerName) q.pop_front();
  }

  // Used once: a second use would let observers link connections.
  static Buffer take(std::map<std::string, std::deque<Buffer>>& store, const std::string& name) {
    auto it = store.find(name);
    if (it == store.end() || it->second.empty()) return {};
    Buffer b = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) store.erase(it);
    return b;
  }

  // Moves the connection's events into its shared state.  Lock held.
  void process(ConnHandle h);

  // Null once the connection is gone or the endpoint stopped: nothing
  // would make progress on it any more.
  Quic* conn(const ConnState& st) { return st.gone || stopped ? nullptr : core.connection(st.handle); }

  StreamIoError lost(const ConnState& st) const {
    StreamIoError e;
    e.kind = StreamIoError::Kind::ConnectionLost;
    e.reason = st.closed;
    return e;
  }
};


struct Endpoint::Inner {
  std::shared_ptr<EndpointShared> shared;
  rt::Executor strand;
  rt::JoinHandle<void> receiver, driver;
  ~Inner();
};

// ---- paths (endpoint_paths.cpp); lock held for all ----

// Every path's statistics, for the close information.
std::vector<std::pair<PathId, PathStats>> final_path_stats(const ruvo::quic::Connection& c);
// A connection event about paths, published to the path event streams.
void publish_path_event(ConnState& st, ruvo::quic::Connection& c, const Event& e);
void publish_nat_events(ConnState& st, ruvo::quic::Connection& c);
// A report of our address that came as no path event: path 0's.
void publish_observed_address(ConnState& st, const SocketAddr& addr);
// The endpoint stopped under every connection still there.
void end_all(EndpointShared& s, const CloseReason& why);

}  // namespace ruvo::quic::io
