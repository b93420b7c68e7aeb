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

inline EndpointId endpoint(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s[0] = seed;
  return ruvo_base::SecretKey::from_seed(std::span<const std::uint8_t, 32>(s)).public_key();
}
inline SocketAddr v4(const char* ip, std::uint16_t port) {
  return SocketAddr(boost::asio::ip::make_address(ip), port);
}
inline RelayUrl relay_url(const char* text) { return *RelayUrl::parse(text); }

class FakeConn final : public QuicConn {
 public:
  struct Path {
    NetworkPath np;
    std::optional<Duration> rtt;
    QuicPathStatus status = QuicPathStatus::Backup;
  };

  FakeConn(std::uint64_t id, ConnSide side) : id_(id), side_(side) {
    auto ev = util::rt::mpsc::channel<PathEventItem>(64);
    ev_tx = std::move(ev.first);
    ev_rx_.emplace(std::move(ev.second));
    auto nat = util::rt::mpsc::channel<NatTraversalEvent>(64);
    nat_tx = std::move(nat.first);
    nat_rx_.emplace(std::move(nat.second));
    auto cl = util::rt::oneshot::channel<ConnCloseInfo>();
    close_tx.emplace(std::move(cl.first));
    close_rx_.emplace(std::move(cl.second));
  }

  // ---- scripting
  PathId add_path(const NetworkPath& np, std::optional<Duration> rtt) {
    PathId id = next_path_++;
    paths.emplace(id, Path{np, rtt});
    return id;
  }
  void set_rtt(PathId id, Duration rtt) { paths.at(id).rtt = rtt; }

  std::map<PathId, Path> paths;
  std::vector<std::pair<NetworkPath, QuicPathStatus>> open_calls;
  std::deque<OpenPathErrorKind> open_refusals;  // refuse the next opens with these
  std::vector<PathId> closed_paths;
  std::vector<PathId> pinged;
  std::vector<std::pair<PathId, Duration>> idle_timeouts;
  bool nat_negotiated = true;
  std::vector<SocketAddr> nat_remote;
  SocketAddrSet nat_local;
  std::deque<NatTraversalErrorKind> round_errors;  // fail the next rounds with these
  std::vector<Instant> rounds;

  util::rt::mpsc::Sender<PathEventItem> ev_tx{util::rt::mpsc::channel<PathEventItem>(1).first};
  util::rt::mpsc::Sender<NatTraversalEvent> nat_tx{util::rt::mpsc::channel<NatTraversalEvent>(1).first};
  std::optional<util::rt::oneshot::Sender<ConnCloseInfo>> close_tx;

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
  util::Result<void, std::string> ping_path(PathId id) override {
    pinged.push_back(id);
    return {};
  }
  util::Result<QuicPathStatus, std::string> set_path_status(PathId id, QuicPathStatus s) override {
    auto it = paths.find(id);
    if (it == paths.end()) return util::unexpected(std::string("ClosedPath"));
    return std::exchange(it->second.status, s);
  }
  util::Result<void, ClosePathError> close_path(PathId id) override {
    closed_paths.push_back(id);
    return {};
  }
  util::Result<void, std::string> set_path_max_idle_timeout(PathId id, Duration d) override {
    idle_timeouts.emplace_back(id, d);
    return {};
  }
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
  // A second subscription gets streams of its own (the first ones end).
  util::rt::mpsc::Receiver<PathEventItem> path_events() override {
    if (!ev_rx_) {
      auto ev = util::rt::mpsc::channel<PathEventItem>(64);
      ev_tx = std::move(ev.first);
      return std::move(ev.second);
    }
    return take(ev_rx_);
  }
  util::rt::mpsc::Receiver<NatTraversalEvent> nat_traversal_events() override {
    if (!nat_rx_) {
      auto nat = util::rt::mpsc::channel<NatTraversalEvent>(64);
      nat_tx = std::move(nat.first);
      return std::move(nat.second);
    }
    return take(nat_rx_);
  }
  util::rt::oneshot::Receiver<ConnCloseInfo> close_future() override {
    if (!close_rx_) {
      auto cl = util::rt::oneshot::channel<ConnCloseInfo>();
      close_tx.emplace(std::move(cl.first));
      return std::move(cl.second);
    }
    return take(close_rx_);
  }

  quic::NatResult<std::vector<SocketAddr>> nat_remote_addresses() override {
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
  quic::NatResult<std::vector<SocketAddr>> nat_initiate_round(Instant now) override {
    if (!round_errors.empty()) {
      auto k = round_errors.front();
      round_errors.pop_front();
      if (k == NatTraversalErrorKind::Paths)
        return util::unexpected(NatTraversalError::paths(OpenPathError(OpenPathErrorKind::MaxPathIdReached)));
      return util::unexpected(NatTraversalError(k));
    }
    if (nat_local.empty()) return util::unexpected(NatTraversalError(NatTraversalErrorKind::NotEnoughAddresses));
    rounds.push_back(now);
    return nat_remote;
  }

 private:
  template <class R>
  static R take(std::optional<R>& slot) {
    R r = std::move(*slot);
    slot.reset();
    return r;
  }
  std::uint64_t id_;
  ConnSide side_;
  PathId next_path_ = 0;
  std::optional<util::rt::mpsc::Receiver<PathEventItem>> ev_rx_;
  std::optional<util::rt::mpsc::Receiver<NatTraversalEvent>> nat_rx_;
  std::optional<util::rt::oneshot::Receiver<ConnCloseInfo>> close_rx_;
};

// IP sends succeed at once; relay sends wait until released (a full relay
// queue).
class FakeSender final : public DatagramSender {
 public:
  util::rt::awaitable<util::IoResult<void>> send(const NetworkPath& dst, const DatagramBatch&) override {
    sent.push_back(dst);
    if (dst.is_relay()) {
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

  RemoteStateDeps deps(std::shared_ptr<AddressLookup> lookup = nullptr) {
    return RemoteStateDeps{io.get_executor(), clock.clock(), metrics, local.watch(), std::move(lookup), selector};
  }
  void run() {
    io.restart();
    io.poll();
  }
  void advance(Duration d) {
    clock.advance(d);
    run();
  }
};

}  // namespace ruvo::socket::remote_map::testing
