/*
 * The test scripts a connection through its public fields and add_path, then gives it to an actor,
 * which reaches it through the QuicConn overrides. Those overrides answer from the scripted state
 * and append requests to vectors that the test checks afterwards. Scripted refusals and round
 * errors sit in queues and are used up one per call. ActorEnv holds the io_context and the manual
 * clock, so timed work proceeds only when the test moves the clock and then polls. Nothing here
 * locks, so test and actor must share one thread.
 */
#pragma once
// Test doubles: a QUIC connection that behaves as the async QUIC layer
// promises (paths by id, the "ensure" open, NAT-traversal calls, event
// streams and a close future), a datagram sender whose relay sends can be
// held back, and helpers to build addresses and actors.

#include <deque>
#include <map>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ruvo/socket/remote_map/remote_state.hpp"

namespace ruvo::socket::remote_map::testing {

// The seed sets just the first byte of the key seed, so equal seeds give the same id on every run
// and endpoint(1) in two places names the same remote.
inline EndpointId endpoint(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s[0] = seed;
  return ruvo_base::SecretKey::from_seed(std::span<const std::uint8_t, 32>(s)).public_key();
}
inline SocketAddr v4(const char* ip, std::uint16_t port) {
  return SocketAddr(boost::asio::ip::make_address(ip), port);
}
// Dereferences the parse result directly, so the text must be a valid relay URL.
inline RelayUrl relay_url(const char* text) { return *RelayUrl::parse(text); }
inline PathEventItem established(PathId id) {
  PathEvent e;
  e.kind = PathEvent::Kind::Established;
  e.id = id;
  return e;
}
inline PathEventItem abandoned(PathId id) {
  PathEvent e;
  e.kind = PathEvent::Kind::Abandoned;
  e.id = id;
  e.reason.kind = quic::io::PathAbandonReason::Kind::TimedOut;
  return e;
}

class FakeConn final : public QuicConn {
 public:
  struct Path {
    NetworkPath np;
    // While this is empty, path_stats returns nullopt, which lets a test model a path that exists
    // but has no measurement yet.
    std::optional<Duration> rtt;
    QuicPathStatus status = QuicPathStatus::Backup;
  };

  FakeConn(std::uint64_t id, ConnSide side) : id_(id), side_(side) {}

  // ---- scripting
  PathId add_path(const NetworkPath& np, std::optional<Duration> rtt) {
    // Shares its counter with open_path_ensure, so an id already handed out for a started open is
    // not reused here. The first id is 0.
    PathId id = next_path_++;
    paths.emplace(id, Path{np, rtt});
    return id;
  }
  void set_rtt(PathId id, Duration rtt) { paths.at(id).rtt = rtt; }

  std::map<PathId, Path> paths;
  std::vector<std::pair<NetworkPath, QuicPathStatus>> open_calls;
  // Taken from the front, one per open_path_ensure call. An empty queue means opens succeed.
  std::deque<OpenPathErrorKind> open_refusals;  // refuse the next opens with these
  std::vector<PathId> closed_paths;
  std::vector<PathId> pinged;
  std::vector<std::pair<PathId, Duration>> idle_timeouts;
  bool nat_negotiated = true;
  bool panic_in_nat = false;
  std::vector<SocketAddr> nat_remote;
  SocketAddrSet nat_local;
  std::deque<NatTraversalErrorKind> round_errors;  // fail the next rounds with these
  // Only the size carries meaning: each round that starts adds one entry, and a failed start adds
  // none.
  std::vector<int> rounds;

  quic::io::EventPublisher<PathEvent> events{64};
  quic::io::EventPublisher<NatTraversalEvent> nat_events{64};
  quic::io::CloseFuture close;

  // ---- QuicConn
  std::uint64_t conn_id() const override { return id_; }
  ConnSide side() const override { return side_; }
  bool has_path(PathId id) const override { return paths.contains(id); }
  std::optional<NetworkPath> path_network_path(PathId id) const override {
    auto it = paths.find(id);
    if (it == paths.end()) return std::nullopt;
    return it->second.np;
  }
  std::optional<PathStats> path_stats(PathId id) const override {
    auto it = paths.find(id);
    if (it == paths.end() || !it->second.rtt) return std::nullopt;
    PathStats s;
    s.rtt = *it->second.rtt;
    return s;
  }
  util::Result<void, PathError> ping_path(PathId id) override {
    pinged.push_back(id);
    return {};
  }
  util::Result<QuicPathStatus, PathError> set_path_status(PathId id, QuicPathStatus s) override {
    auto it = paths.find(id);
    if (it == paths.end()) return util::unexpected(PathError(PathErrorKind::ClosedPath));
    // Returns the status that was replaced, not the new one.
    return std::exchange(it->second.status, s);
  }
  util::Result<void, PathError> close_path(PathId id) override {
    // The close is only recorded. The path stays in the map, so has_path and path_stats keep
    // answering for it.
    closed_paths.push_back(id);
    return {};
  }
  util::Result<void, PathError> set_path_max_idle_timeout(PathId id, Duration d) override {
    idle_timeouts.emplace_back(id, d);
    return {};
  }
  // The call is logged before the refusal check, so open_calls counts refused opens too. An equal
  // network path yields its existing id. A new one gets a fresh id but no map entry, so has_path
  // stays false for it.
  util::Result<PathId, OpenPathError> open_path_ensure(const NetworkPath& np, QuicPathStatus st) override {
    open_calls.emplace_back(np, st);
    if (!open_refusals.empty()) {
      auto k = open_refusals.front();
      open_refusals.pop_front();
      return util::unexpected(OpenPathError(k));
    }
    for (auto& [id, p] : paths)
      if (p.np == np) return id;
    // Started; established later through an event.
    return next_path_++;
  }
  quic::io::PathEvents path_events() override { return events.subscribe(); }
  quic::io::NatTraversalEvents nat_traversal_events() override { return nat_events.subscribe(); }
  quic::io::CloseFuture close_future() override { return close; }

  quic::NatResult<std::vector<SocketAddr>> nat_remote_addresses() override {
    // Checks run in a fixed order: the panic first, then negotiation, then the side. A server
    // connection therefore reports WrongConnectionSide only when NAT traversal is negotiated.
    if (panic_in_nat) util::panic("fake connection broke");
    if (!nat_negotiated) return util::unexpected(NatTraversalError(NatTraversalErrorKind::ExtensionNotNegotiated));
    if (side_ == ConnSide::Server) return util::unexpected(NatTraversalError(NatTraversalErrorKind::WrongConnectionSide));
    return nat_remote;
  }
  quic::NatResult<std::vector<SocketAddr>> nat_local_addresses() override {
    if (!nat_negotiated) return util::unexpected(NatTraversalError(NatTraversalErrorKind::ExtensionNotNegotiated));
    return std::vector<SocketAddr>(nat_local.begin(), nat_local.end());
  }
  quic::NatResult<void> nat_add_local_address(const SocketAddr& a) override {
    if (!nat_negotiated) return util::unexpected(NatTraversalError(NatTraversalErrorKind::ExtensionNotNegotiated));
    nat_local.insert(a);
    return {};
  }
  quic::NatResult<void> nat_remove_local_address(const SocketAddr& a) override {
    if (!nat_negotiated) return util::unexpected(NatTraversalError(NatTraversalErrorKind::ExtensionNotNegotiated));
    nat_local.erase(a);
    return {};
  }
  quic::NatResult<std::vector<SocketAddr>> nat_initiate_round() override {
    // A scripted error wins over the state of the connection. Without one, an empty nat_local
    // fails with NotEnoughAddresses, so candidates must have been registered before a round can
    // start.
    if (!round_errors.empty()) {
      auto k = round_errors.front();
      round_errors.pop_front();
      // The Paths kind is built by its own factory because it carries the open error that caused
      // it.
      if (k == NatTraversalErrorKind::Paths)
        return util::unexpected(NatTraversalError::paths(OpenPathError(OpenPathErrorKind::MaxPathIdReached)));
      return util::unexpected(NatTraversalError(k));
    }
    if (nat_local.empty()) return util::unexpected(NatTraversalError(NatTraversalErrorKind::NotEnoughAddresses));
    rounds.push_back(1);
    return nat_remote;
  }

 private:
  std::uint64_t id_;
  ConnSide side_;
  PathId next_path_ = 0;
};

// IP sends succeed at once; relay sends wait until released (a full relay
// queue).
class FakeSender final : public DatagramSender {
 public:
  util::rt::awaitable<util::IoResult<void>> send(const NetworkPath& dst, const DatagramBatch&) override {
    // Recorded before any wait, so a test can see a relay send that is still held back. fail_ip
    // has no effect on relay sends, which return earlier.
    sent.push_back(dst);
    if (is_relay(dst)) {
      co_await release.wait();
      co_return util::IoResult<void>{};
    }
    if (fail_ip) co_return util::unexpected(util::IoError(util::IoKind::ConnectionRefused));
    co_return util::IoResult<void>{};
  }
  std::vector<NetworkPath> sent;
  util::rt::Notify release;
  bool fail_ip = false;
};

// An io_context on the test thread, a manual clock, the local addresses
// and the shared pieces every actor is built from.
struct ActorEnv {
  boost::asio::io_context io;
  util::rt::ManualClock clock;
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  util::rt::Watchable<LocalAddrs> local{LocalAddrs(SocketAddrSet{})};
  std::shared_ptr<const PathSelector> selector =
      std::make_shared<BiasedRttPathSelector>(BiasedRttPathSelector::make_default());

  // Each call takes a new watch on the local addresses but shares the metrics, clock and selector,
  // so counters add up across actors built from the same environment.
  RemoteStateDeps deps(std::shared_ptr<AddressLookup> lookup = nullptr) {
    return RemoteStateDeps{io.get_executor(), clock.clock(), metrics, local.watch(), std::move(lookup), selector};
  }
  void run() {
    // poll leaves the context stopped once it runs out of work, and a stopped context runs no
    // handlers. The restart makes repeated calls work.
    io.restart();
    io.poll();
  }
  void advance(Duration d) {
    // The clock moves first so that timers falling due are handled by the poll that follows.
    // Moving env.clock directly skips that poll.
    clock.advance(d);
    run();
  }
  void advance_to_time(Instant t) {
    clock.advance_to(t);
    run();
  }
};

}  // namespace ruvo::socket::remote_map::testing
