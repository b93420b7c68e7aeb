#pragma once
// The socket actor: the one task per socket that reacts to what happens
// around the datagram path (requests, network changes, the port mapper,
// new reports, new local addresses, its timers).  It decides when a
// network report runs and why, recomputes and publishes the direct
// addresses, rebinds the UDP sockets and tells QUIC and the remote actors
// that the network changed.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ruvo/quic/paths.hpp"
#include "ruvo/socket/local_info.hpp"
#include "ruvo/socket/remote_map/remote_map.hpp"
#include "ruvo/socket/socket.hpp"
#include "util/netmon.hpp"
#include "util/rt.hpp"

namespace ruvo::socket {

using namespace std::chrono_literals;

inline constexpr std::string_view kActorTarget = "ruvo::socket::actor";
inline constexpr std::string_view kLinkChangeEventTarget = "ruvo::_events::link_change";
inline constexpr std::size_t kActorInboxCapacity = 256;
inline constexpr std::size_t kUpdateDoneCapacity = 8;
inline constexpr util::rt::Duration kPeriodicReportMin = 20s;
inline constexpr util::rt::Duration kPeriodicReportMax = 26s;
inline constexpr util::rt::Duration kNetReportTimeout = 10s;

enum class UpdateReason : std::uint8_t {
  None = 0,
  Periodic = 1,
  PortmapUpdated = 2,
  LinkChangeMajor = 3,
  LinkChangeMinor = 4,
  RelayMapChange = 5,
};
std::string_view update_reason_name(UpdateReason r);

struct SocketActorMessage {
  struct NetworkChange {};
  struct RelayMapChange {};
  struct ResolveRemote {
    EndpointId endpoint_id;
    remote_map::ResolveRemote cmd;
  };
  struct AddConnection {
    EndpointId endpoint_id;
    remote_map::AddConnection cmd;
  };
  struct DirectAddrRefresh {};
  std::variant<NetworkChange, RelayMapChange, ResolveRemote, AddConnection, DirectAddrRefresh> v;
  // The variant's name; "(..)" for the two with payloads.
  std::string to_text() const;
};

// The network monitor as the actor uses it (util::netmon::Monitor in the
// program, a fake in tests).
class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  virtual util::netmon::State current() const = 0;
  virtual util::rt::Watcher<util::netmon::State> watch() const = 0;
  // Asks for a re-check now.
  virtual void network_changed() = 0;
};
std::shared_ptr<NetworkMonitor> netmon_monitor(std::shared_ptr<util::netmon::Monitor> m);

// A relay transport's actor inbox, for the two notices the socket sends;
// both never wait (a full or closed inbox drops them).
class RelayActorInbox {
 public:
  virtual ~RelayActorInbox() = default;
  virtual void network_change() = 0;
  virtual void new_report(const Report& report) = 0;
};

// Answers QUIC whether a path survives a network change, from the host's
// addresses at the time of the notice.
class Hint final : public quic::io::NetworkChangeHint {
 public:
  explicit Hint(std::set<IpAddr> local_addrs) : local_addrs_(std::move(local_addrs)) {}
  bool is_path_recoverable(const quic::SocketAddr& remote, const std::optional<quic::SocketAddr>& local_ip) const override;
  bool recoverable(const SocketAddr& remote, const std::optional<IpAddr>& local_ip) const;
  const std::set<IpAddr>& local_addrs() const { return local_addrs_; }

 private:
  std::set<IpAddr> local_addrs_;
};

// A network-change notice that waits for a default route: retried after
// 100 ms, doubling up to 1 s, sent once a route shows or 5 s have passed.
struct PendingNetworkChange {
  std::optional<util::rt::Instant> deadline;
  util::rt::Duration interval{};
  util::rt::Instant started_at{};
  bool is_major = false;

  // A change without a route: starts the wait, or folds into the running one.
  void start(util::rt::Instant now, bool major);
  // The retry timer fired: the notice's is_major when it is due now.
  std::optional<bool> on_retry(util::rt::Instant now, bool has_route);
};

// Report runs one at a time: a request during a run is remembered (the
// latest wins) and started when the run ends.
struct ReportRuns {
  bool running = false;
  std::optional<UpdateReason> want_update;
  // True: start a run now (the permit is taken).
  bool try_start(UpdateReason r) {
    if (running) {
      want_update = r;
      return false;
    }
    running = true;
    return true;
  }
  // A run ended: the reason of the next one, its permit taken.
  std::optional<UpdateReason> finished() {
    running = false;
    if (!want_update) return std::nullopt;
    running = true;
    return std::exchange(want_update, std::nullopt);
  }
};

struct SocketActorConfig {
  std::shared_ptr<Socket> sock;
  std::shared_ptr<NetworkMonitor> monitor;
  std::shared_ptr<PortMapper> port_mapper;
  std::shared_ptr<NetReportClient> net_report;
  std::shared_ptr<EndpointInfoPublisher> publisher;
  std::function<bool()> relay_map_is_empty;
  // The QUIC endpoint's network-change operation.
  std::function<void(const quic::io::NetworkChangeHint&)> quic_network_change;
  transports::RebindHandles rebind;
  std::vector<std::shared_ptr<RelayActorInbox>> relay_inboxes;
  std::function<void()> dns_on_link_change;  // may be empty
  std::unique_ptr<remote_map::RemoteMap> remote_map;
  util::rt::Clock clock;
  util::rt::Executor executor;  // for the report runs
  util::rt::CancellationToken close_start;  // a child of at_close_start
};

class SocketActor {
 public:
  explicit SocketActor(SocketActorConfig cfg);

  // Until `shutdown` is cancelled.
  static util::rt::awaitable<void> run(std::unique_ptr<SocketActor> self,
                                       util::rt::mpsc::Receiver<SocketActorMessage> inbox,
                                       util::rt::CancellationToken shutdown,
                                       util::rt::Watcher<std::vector<TransportsAddr>> local_addrs);

  // A periodic timer of a fresh random period of 20 to 26 s, its first tick
  // after that period or at once.
  util::rt::Interval schedule_periodic_net_report(bool initial_delay);
  void arm_periodic(bool initial_delay) { periodic_.emplace(schedule_periodic_net_report(initial_delay)); }
  void update_direct_addrs_now(const std::optional<Report>& report);
  remote_map::RemoteMap& remote_map() { return *cfg_.remote_map; }

 private:
  util::rt::awaitable<void> handle_message(SocketActorMessage msg);
  void request_net_report(UpdateReason reason);
  void start_direct_addr_update(UpdateReason reason, bool have_v4, bool have_v6);
  void handle_link_change(bool is_major);
  void handle_net_report(std::optional<Report> report);
  void notify_network_change(bool is_major);
  bool has_route() const;

  SocketActorConfig cfg_;
  util::netmon::State current_;
  std::optional<util::rt::Interval> periodic_;
  PendingNetworkChange pending_;
  ReportRuns runs_;
  std::pair<util::rt::mpsc::Sender<bool>, util::rt::mpsc::Receiver<bool>> update_done_;
  std::optional<util::rt::JoinHandle<void>> report_task_;
};

}  // namespace ruvo::socket
