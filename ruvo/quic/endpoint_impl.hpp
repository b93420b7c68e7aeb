#pragma once
// The async endpoint's shared state (internal): what the driver tasks and
// every handle of the endpoint and its connections share.
//
// Two kinds of lock: the endpoint's (`EndpointShared::mu`: the core's
// tables, the queues of attempts, the token stores) and one per connection
// (`ConnState::mu`: the sans-I/O connection and its shared state).  A
// connection is touched only under its own lock; whatever changes what the
// core routes (`process`) holds both, the endpoint's taken first.  Nobody
// waits for the endpoint's lock while holding a connection's.

#include <atomic>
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
  std::mutex mu;
  ConnHandle handle = 0;
  // Owned by the core; valid until `gone` is set.
  ruvo::quic::Connection* quic = nullptr;
  // Set when the connection has a driver of its own (on this executor),
  // before any other thread sees the state.
  std::optional<rt::Executor> own;
  std::unique_ptr<DatagramSender> sender;  // its driver's, until that starts
  rt::Notify wake;  // its own driver has something to do
  std::size_t spread_slot = 0;  // of EndpointShared::spread, under the endpoint's lock
  // The core's tables were brought in step with the ids of this
  // generation; a driver of its own takes the endpoint's lock only when
  // that changed (or the connection closed, or tokens came).
  std::uint64_t cids_synced = 0;
  std::vector<Buffer> tokens_in, sessions_in;
  std::uint64_t stable_id = 0;
  Side side = Side::Client;
  rt::Notify changed;
  std::deque<StreamId> incoming_bi, incoming_uni;
  std::map<StreamId, std::uint64_t> stopped;
  // The peer's reset codes, kept for a read that comes after the stream was
  // freed (it would otherwise look like a clean end): dropped once read
  // there, the oldest dropped beyond kMaxResetCodes.
  std::map<StreamId, std::uint64_t> reset;
  static constexpr std::size_t kMaxResetCodes = 4096;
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
  std::atomic<bool> closed = false;
  std::atomic<bool> stopped = false;  // the driver ended (read under a connection's lock only, too)
  rt::Executor home;                  // the endpoint's own executor
  std::vector<rt::Executor> spread;   // spread_connections()
  std::uint64_t next_stable_id = 1;
  // NEW_TOKEN tokens by server name, newest last; a few per name.
  std::map<std::string, std::deque<Buffer>> tokens;
  std::map<std::string, std::deque<Buffer>> sessions;  // resumption, same bounds
  static constexpr std::size_t kTokensPerName = 4;
  static constexpr std::size_t kTokenNames = 256;

  EndpointShared(EndpointConfig cfg, std::optional<ServerConfig> server, rt::Clock c,
                 std::shared_ptr<DatagramTransport> t, rt::Executor ex)
      : core(cfg, std::move(server)), clock(std::move(c)), transport(std::move(t)), home(std::move(ex)) {}

  // A new connection of the core: its state, and where it is driven (with
  // a sender of its own when that is on another context); start_driver()
  // starts that driver.  Lock held.
  std::shared_ptr<ConnState> add(ConnHandle h);

  // Wakes whoever drives the connection.
  void wake_driver(const ConnState& st) const { (st.own ? st.wake : wake).notify_waiters(); }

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

  // Moves the connection's events into its shared state and keeps the
  // core's tables in step; removes it once closed.  Both locks held.
  void process(ConnHandle h);

  // Null once the connection is gone or the endpoint stopped: nothing
  // would make progress on it any more.  The connection's lock held.
  Quic* conn(const ConnState& st) const { return st.gone || stopped ? nullptr : st.quic; }

  StreamIoError lost(const ConnState& st) const {
    StreamIoError e;
    e.kind = StreamIoError::Kind::ConnectionLost;
    e.reason = st.closed;
    return e;
  }
};


// A connection's events into its shared state, without the endpoint's
// lock: true when the endpoint's part must follow (process()), because the
// connection closed, has new ids or gave tokens.  The connection's lock held.
bool take_events(ConnState& st, ruvo::quic::Connection& c);

// Starts the driver of a connection that has one of its own.
void start_driver(const std::shared_ptr<EndpointShared>& ep, const std::shared_ptr<ConnState>& st);

// The endpoint's lock, then the connection's: for what calls process().
struct BothLocks {
  BothLocks(EndpointShared& ep, ConnState& st) : a(ep.mu), b(st.mu) {}
  std::unique_lock<std::mutex> a, b;
};

struct Endpoint::Inner {
  std::shared_ptr<EndpointShared> shared;
  rt::Executor strand;
  rt::JoinHandle<void> receiver, driver;
  ~Inner();
};

// ---- paths (endpoint_paths.cpp); the connection's lock held for all ----

// Every path's statistics, for the close information.
std::vector<std::pair<PathId, PathStats>> final_path_stats(const ruvo::quic::Connection& c);
// A connection event about paths, published to the path event streams.
void publish_path_event(ConnState& st, ruvo::quic::Connection& c, const Event& e);
void publish_nat_events(ConnState& st, ruvo::quic::Connection& c);
// A report of our address that came as no path event: path 0's.
void publish_observed_address(ConnState& st, const SocketAddr& addr);
// The endpoint stopped under every connection still there.  The
// endpoint's lock held.
void end_all(EndpointShared& s, const CloseReason& why);

}  // namespace ruvo::quic::io
