#pragma once
// The actor of one remote endpoint: its connections, address book, paths,
// selected path, address lookup, hole punching and datagram send tasks.
// Handlers run on the actor's task one at a time and never wait; the run
// loop serves the inbox and the event sources in a fixed order.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ruvo/socket/biased_rtt_path_selector.hpp"
#include "ruvo/socket/remote_map/conn_iface.hpp"
#include "ruvo/socket/remote_map/path_state.hpp"
#include "ruvo/socket/remote_map/path_watcher.hpp"

namespace ruvo::socket::remote_map {

using namespace std::chrono_literals;

inline constexpr std::string_view kRemoteStateTarget = "ruvo::socket::remote_map::remote_state";

inline constexpr std::size_t kInboxCapacity = 16;
inline constexpr std::size_t kMaxSendTasks = 16;
inline constexpr Duration kIdleTimeout = 60s;
inline constexpr Duration kHolepunchInterval = 60s;
inline constexpr Duration kHolepunchRepeatGuard = 5s;
inline constexpr Duration kHolepunchRetry = 100ms;
// The "Not enough addresses" retry doubles from kHolepunchRetry up to this.
inline constexpr Duration kHolepunchRetryMax = 5s;
inline constexpr Duration kOpenPathRetry = 333ms;
inline constexpr Duration kSendTimeout = 3s;
inline constexpr Duration kRelayPathIdleTimeout = 30s;
inline constexpr std::size_t kMergedEventsCapacity = 32;

using ConnId = std::uint64_t;

struct SendDatagram {
  DatagramBatch batch;
  std::shared_ptr<DatagramSender> sender;
};
struct AddConnection {
  std::shared_ptr<QuicConn> conn;
  util::rt::oneshot::Sender<PathWatcherConnHandle> reply;
};
struct ResolveRemote {
  std::set<TransportAddress> addrs;
  ResolveReply reply;
};
struct KnownAddr {
  TransportAddress addr;
  bool in_use = false;
};
struct RemoteSnapshot {
  EndpointId endpoint_id;
  std::vector<KnownAddr> addrs;
};
struct RemoteInfo {
  util::rt::oneshot::Sender<RemoteSnapshot> reply;
};
struct NetworkChange {
  bool is_major = false;
};
using RemoteStateCommand = std::variant<SendDatagram, AddConnection, ResolveRemote, RemoteInfo, NetworkChange>;
std::string command_text(const RemoteStateCommand& c);

struct HolepunchAttempt {
  Instant when{};
  SocketAddrSet local_candidates;
  SocketAddrSet remote_candidates;
  std::string to_text() const;
};

struct ConnRecord {
  WeakQuicConn conn;
  PathWatcherActorHandle watcher;
  std::map<PathId, NetworkPath> path_id_map;
  bool has_had_ip_path = false;
};

// The run loop's bounded set of datagram send tasks.
class SendTasks {
 public:
  explicit SendTasks(util::rt::Executor ex) : set_(std::move(ex)) {}
  bool full() const { return set_.len() >= kMaxSendTasks; }
  std::size_t len() const { return set_.len(); }
  // The task runs inside the span current now.
  void add(util::rt::awaitable<void> task) {
    set_.spawn(std::move(task), {.span = util::diag::Span::current(), .token = {}, .own_strand = true});
  }
  util::rt::TaskSet<void>& set() { return set_; }

 private:
  util::rt::TaskSet<void> set_;
};

// What every actor is built from.
struct RemoteStateDeps {
  util::rt::Executor executor;
  util::rt::Clock clock;
  std::shared_ptr<SocketMetrics> metrics;
  LocalAddrsWatcher local_direct_addrs;
  std::shared_ptr<AddressLookup> address_lookup;  // null: no service configured
  std::shared_ptr<const PathSelector> path_selector;
};

class RemoteStateActor {
 public:
  using RunOutput = std::pair<EndpointId, std::vector<RemoteStateCommand>>;

  RemoteStateActor(const EndpointId& id, RemoteStateDeps deps);
  RemoteStateActor(const RemoteStateActor&) = delete;
  RemoteStateActor& operator=(const RemoteStateActor&) = delete;

  static util::rt::awaitable<RunOutput> run(std::unique_ptr<RemoteStateActor> self,
                                            util::rt::mpsc::Receiver<RemoteStateCommand> inbox,
                                            std::vector<RemoteStateCommand> initial,
                                            util::rt::CancellationToken token);

  // ---- handlers (the run loop calls them; tests call them directly)
  void handle_message(RemoteStateCommand cmd, SendTasks& send_tasks);
  void handle_address_lookup_item(std::optional<AddressLookupResult> item);
  void handle_path_event(ConnId id, PathEventItem item);
  std::optional<NetworkPath> handle_path_opened(ConnId id, ConnRecord& rec, QuicConn& conn, PathId path);
  void handle_connection_closed(ConnId id, const ConnCloseInfo& info);
  void do_holepunching();
  void check_connections_need_holepunch();
  void handle_local_addrs_update();
  void update_local_nat_candidates(QuicConn& conn, const SocketAddrSet& set);
  void select_path();
  void set_path_status(ConnId id, QuicConn& conn, PathId path, const NetworkPath& np);
  // The direct path a client connection without a relay or custom path
  // keeps besides `selected`: the best of its other direct paths.
  std::optional<PathId> spare_direct_path(ConnId id, const ConnRecord& rec, QuicConn& conn,
                                          const NetworkPath& selected) const;
  void open_path(ConnId id, ConnRecord& rec, QuicConn& conn, const NetworkPath& path);
  void trigger_scheduled_path_open(const NetworkPath& path);
  // The retry arm: every queued path, front to back.
  void run_scheduled_path_open();

  // ---- state (read by tests)
  const EndpointId endpoint_id;
  std::map<ConnId, ConnRecord> connections;
  AddressBook address_book;
  std::deque<NetworkPath> pending_open_paths;
  std::optional<Instant> scheduled_open_path;
  std::optional<Instant> scheduled_holepunch;
  std::optional<HolepunchAttempt> last_hp;
  std::optional<NetworkPath> selected_path;
  std::optional<util::rt::mpsc::Receiver<AddressLookupResult>> lookup_stream;
  // Consecutive retried round failures; sets the next retry's delay.
  unsigned holepunch_failures = 0;

 private:
  friend class RemoteStateActorTest;
  SocketAddrSet read_local_candidates();
  void on_send_datagram(SendDatagram cmd, SendTasks& send_tasks);
  void on_add_connection(AddConnection cmd);
  void on_resolve_remote(ResolveRemote cmd);
  void on_network_change(bool is_major);
  void start_forwarders(ConnId id, QuicConn& conn);

  RemoteStateDeps deps_;
  LocalAddrs local_copy_;
  util::rt::TaskSet<void> forwarders_;
  // Merged per-connection streams; the actor keeps one sender of each so
  // that they never end.
  using PathEvents = std::pair<ConnId, PathEventItem>;
  using NatEvents = std::pair<ConnId, NatTraversalEvent>;
  using Closes = std::pair<ConnId, ConnCloseInfo>;
  std::pair<util::rt::mpsc::Sender<PathEvents>, util::rt::mpsc::Receiver<PathEvents>> path_events_;
  std::pair<util::rt::mpsc::Sender<NatEvents>, util::rt::mpsc::Receiver<NatEvents>> nat_events_;
  std::pair<util::rt::mpsc::Sender<Closes>, util::rt::mpsc::Receiver<Closes>> closed_connections_;
  // Stands in for lookup_stream while none runs (never ready).
  std::pair<util::rt::mpsc::Sender<AddressLookupResult>, util::rt::mpsc::Receiver<AddressLookupResult>> no_lookup_;
};

// A datagram send task: the batch to every destination at once, giving up
// on what is left after kSendTimeout.
util::rt::awaitable<void> datagram_send_task(util::rt::Clock clock, std::shared_ptr<DatagramSender> sender,
                                             DatagramBatch batch,
                                             boost::container::small_vector<NetworkPath, 8> dests);

}  // namespace ruvo::socket::remote_map
