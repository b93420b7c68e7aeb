/*
 * Builds a running socket out of its options and takes it down again. `spawn` checks the relay
 * entries, binds, creates the shared record, then the remote map and the QUIC endpoint over it,
 * and starts the actor task last; a step that fails returns a BindFailure instead of a handle.
 * Teardown hangs on two tokens in the record: close start fires first, endpoint closed later, and
 * the relay transport, the remote map and the actor run on children of the second. `close` waits
 * for QUIC to drain between the two, while `abort` fires both without waiting.
 */
#include "ruvo/socket/spawn.hpp"

#include <algorithm>

#include "ruvo/socket/remote_map/quic_conn_adapter.hpp"
#include "ruvo/socket/sender.hpp"
#include <fmt/format.h>

#include "util/diag.hpp"

namespace ruvo::socket {

namespace diag = util::diag;
namespace rt = util::rt;

// There is no default case, so a compiler can warn when a new kind is not handled; the last return
// only serves values outside the enum.
std::pair<std::string_view, std::string_view> error_names(BindFailureKind k) {
  switch (k) {
    case BindFailureKind::Sockets: return {"BindFailure", "Sockets"};
    case BindFailureKind::CreateQuicEndpoint: return {"BindFailure", "CreateQuicEndpoint"};
    case BindFailureKind::CreateNetmonMonitor: return {"BindFailure", "CreateNetmonMonitor"};
    case BindFailureKind::InvalidTransportConfig: return {"BindFailure", "InvalidTransportConfig"};
  }
  return {"BindFailure", "Sockets"};
}

namespace {
std::string bind_failure_text(BindFailureKind k) {
  switch (k) {
    case BindFailureKind::Sockets: return "Failed to bind sockets";
    case BindFailureKind::CreateQuicEndpoint: return "Failed to create internal QUIC endpoint";
    case BindFailureKind::CreateNetmonMonitor: return "Failed to create netmon monitor";
    case BindFailureKind::InvalidTransportConfig: return "Invalid transport configuration";
  }
  return {};
}

// The default `loc` is evaluated at the call site, so the error points into `spawn`. It has to be
// passed on to BindFailure, whose own default would name this helper.
BindFailure failure(BindFailureKind k, util::Error src, std::source_location loc = std::source_location::current()) {
  BindFailure f(k, loc);
  f.with_source(std::move(src));
  return f;
}

// Fills in for an absent publisher, so the handle and the actor's config get a non-null one.
class NoPublisher final : public EndpointInfoPublisher {
 public:
  void publish(std::set<TransportAddress>, std::optional<std::string>) override {}
  void clear() override {}
};
// Answers each request with "no report"; used when the options yield no report client.
class NoReports final : public NetReportClient {
 public:
  rt::awaitable<std::optional<Report>> get_report(NetReportRequest) override { co_return std::nullopt; }
};
}  // namespace

BindFailure::BindFailure(BindFailureKind k, std::source_location loc) : TypedError(k, bind_failure_text(k), loc) {}

// ---------------------------------------------------------------- spawn

rt::awaitable<util::Result<std::shared_ptr<SocketHandle>, BindFailure>> SocketHandle::spawn(rt::Executor ex,
                                                                                           SocketOptions opts) {
  using Out = util::Result<std::shared_ptr<SocketHandle>, BindFailure>;
  auto publisher = opts.publisher ? opts.publisher : std::make_shared<NoPublisher>();
  // Port mapping on or off: only the disabled placeholder exists so far.
  auto port_mapper = std::make_shared<DisabledPortMapper>();

  // The relay map: the one relay entry's (shared), else a new empty one.
  const transports::RelayTransportConfig* relay_entry = nullptr;
  std::size_t relays = 0;
  // `relay_entry` points into a config held by `opts.transports`. `opts` is a by-value parameter
  // and lives in the coroutine frame, so the pointer stays good until `spawn` ends. Entries are
  // counted apart from the pointer, because one with a null config must still count towards the
  // limit.
  for (const auto& t : opts.transports) {
    if (const auto* r = std::get_if<transports::TransportConfig::Relay>(&t.entry)) {
      ++relays;
      relay_entry = r->config.get();
    }
  }
  // Refused before anything is bound, so there is nothing to undo.
  if (relays >= 2) co_return Out(std::unexpected(BindFailure(BindFailureKind::InvalidTransportConfig)));
  const ruvo_relay::RelayMap relay_map = relay_entry ? relay_entry->relay_map : ruvo_relay::relay_map_new_empty();

  RelayTransportOptions relay_opts;
  relay_opts.settings = opts.relay;
  relay_opts.dns_resolver = opts.dns_resolver;
  relay_opts.proxy_url = opts.proxy_url;
  relay_opts.tls_config = opts.tls_config;
  relay_opts.ipv6_reported = std::make_shared<std::atomic<bool>>(false);
  relay_opts.metrics = opts.metrics.socket;
  relay_opts.relay_map = relay_map;

  auto configs = transports::select_ip_configs(opts.transports);
  // The results travel through optionals because `make` returns nothing and is run by a callback
  // that might not call it; an empty slot means that step did not run.
  std::optional<util::IoResult<transports::IpTransports>> bound_slot;
  std::optional<util::IoResult<std::shared_ptr<util::netmon::Monitor>>> monitor_slot;
  const auto make = [&] {
    bound_slot.emplace(transports::IpTransports::bind(ex, configs, opts.metrics.socket, opts.udp));
    // Made in the same call as the sockets, so that both come from the same context, and only when
    // the bind worked and the caller brought no monitor.
    if (*bound_slot && !opts.monitor) monitor_slot.emplace(util::netmon::Monitor::create(ex, opts.clock));
  };
  if (opts.bind_context)
    opts.bind_context(make);
  else
    make();
  // Reached when `bind_context` returned without running `make`.
  if (!bound_slot)
    co_return Out(std::unexpected(failure(BindFailureKind::Sockets,
                                          util::IoError(util::IoKind::Other, "sockets were not bound"))));
  auto& bound = *bound_slot;
  if (!bound)
    co_return Out(std::unexpected(failure(BindFailureKind::Sockets, bound.error())));
  transports::Transports bound_transports;
  bound_transports.ip = std::move(*bound);
  const auto& ip = bound_transports.ip;

  // `ip` refers into `bound_transports`, which is moved into the QUIC transport further down. The
  // report options need these two facts after that move, so they are read now.
  const bool any_ip = !ip.v4.empty() || !ip.v6.empty();
  const bool any_v6 = !ip.v6.empty();

  // The record first (its direct addresses feed the remote map), then the
  // remote map, whose address maps the record shares.
  SocketRecordOptions rec;
  rec.user_data = std::move(opts.user_data);
  rec.configured_addrs = std::move(opts.configured_addrs);
  rec.proxy_url = opts.proxy_url;
  rec.metrics = opts.metrics;
  rec.dns_resolver = opts.dns_resolver;
  rec.relay_map = relay_map;
  rec.tls_config = opts.tls_config;
  rec.hooks = std::move(opts.hooks);
  // The relay transport sets its home relay through `relay_opts`; the record watches that same
  // value. Without a `make` there is no transport to set it.
  if (relay_entry && relay_entry->make) rec.home_relay = relay_opts.home_relay.watch();
  auto sock = std::make_shared<Socket>(ip, std::move(rec));
  // Replaces the record's own flag with the one in the relay options, so that the record and the
  // relay transport share a single atomic.
  sock->ipv6_reported = relay_opts.ipv6_reported;
  auto endpoint_closed = sock->shutdown.at_endpoint_closed.child();

  // The relay transport, made below the endpoint-closed token.
  std::optional<RelayTransportParts> relay;
  if (relay_entry && relay_entry->make) {
    relay.emplace(relay_entry->make(relay_opts, endpoint_closed.child()));
    if (relay->recv) bound_transports.relay.push_back(relay->recv);
  }

  for (const auto& a : sock->local_addrs_watch.get()) {
    const auto* s = a.ip_addr();
    if (!s || !s->address().is_v4()) continue;
    if (s->port() == 0)
      diag::debug(kSocketTarget, "Skipping port mapping with zero local port");
    else
      port_mapper->update_local_port(s->port());
    break;
  }

  auto [tx, rx] = rt::mpsc::channel<SocketActorMessage>(kActorInboxCapacity);
  auto remote = std::make_unique<remote_map::RemoteMap>(remote_map::RemoteMapConfig{
      remote_map::RemoteStateDeps{ex, opts.clock, opts.metrics.socket, remote_map::watch_local_addrs(sock->direct_addrs),
                                  nullptr, opts.path_selector},
      endpoint_closed.child(), sock->span});
  sock->mapped_addrs = remote->mapped_addrs();

  // The actor keeps the sockets' rebind handles; the transports go to QUIC.
  transports::RebindHandles rebind{ip.rebind_handles(), {}};
  // Kept as a template: each sender made below gets its own clone, so the lambda can be called
  // repeatedly.
  std::shared_ptr<const RelaySender> relay_sender;
  if (relay) {
    if (relay->rebind) rebind.relay_rebind.push_back(relay->rebind);
    if (relay->sender) relay_sender = std::move(relay->sender);
  }
  // Captures a read-only view of the remote map, because the map itself moves into the actor's
  // config.
  auto make_sender = [sock, actors = remote->read_only(), relay_sender](const transports::Transports& t) {
    transports::IpTransportsSender ips(t.ip);
    // Computed before `ips` is moved into the TransportsSender; argument evaluation order would
    // not guarantee that inside the call.
    const auto limit = transmit_segment_limit(ips, {});
    std::vector<std::unique_ptr<RelaySender>> relays;
    if (relay_sender) relays.push_back(relay_sender->clone());
    return std::unique_ptr<quic::io::PollSender>(std::make_unique<Sender>(
        sock, actors,
        std::make_unique<TransportsSender>(std::move(ips), std::move(relays),
                                           std::vector<std::shared_ptr<CustomSender>>{}, limit)));
  };
  auto transport =
      std::make_shared<transports::Transport>(sock, std::move(bound_transports), opts.clock, std::move(make_sender));

  auto endpoint = quic::io::Endpoint::create(quic::EndpointConfig::with_random_reset_key(), opts.server_config,
                                             transport, ex, opts.clock);
  if (!endpoint)
    co_return Out(std::unexpected(failure(BindFailureKind::CreateQuicEndpoint,
                                          util::IoError(util::IoKind::Other, endpoint.error().display()))));

  // The monitor was already made beside the sockets, but its result is looked at only here, so its
  // failure is reported after a bind or endpoint failure.
  std::shared_ptr<NetworkMonitor> monitor = opts.monitor;
  if (!monitor) {
    if (!monitor_slot)
      co_return Out(std::unexpected(failure(BindFailureKind::CreateNetmonMonitor,
                                            util::IoError(util::IoKind::Other, "no network monitor was made"))));
    auto& m = *monitor_slot;
    if (!m)
      co_return Out(std::unexpected(failure(BindFailureKind::CreateNetmonMonitor, m.error())));
    monitor = netmon_monitor(std::move(*m));
  }

  NetReportOptions report_opts;
  report_opts.https = opts.https_probes;
  report_opts.captive_portal = opts.captive_portal_check;
  report_opts.proxy_url = opts.proxy_url;
  report_opts.tls_config = opts.tls_config;
  // Copies the endpoint, so this has to come before the endpoint is moved into the handle.
  if (any_ip) report_opts.quic = QuicAddrDiscovery{*endpoint, opts.tls_config, true, any_v6};
  std::shared_ptr<NetReportClient> net_report =
      opts.make_net_report ? opts.make_net_report(report_opts, relay_map) : opts.net_report;
  // Also covers a `make_net_report` that returned null; `opts.net_report` is not tried in that
  // case.
  if (!net_report) net_report = std::make_shared<NoReports>();

  // The constructor is private, which rules out make_shared.
  auto handle = std::shared_ptr<SocketHandle>(new SocketHandle(sock, tx));
  handle->endpoint = std::move(*endpoint);
  handle->publisher = publisher;
  handle->quic_settings = std::move(opts.quic_settings);
  handle->runtime_id = opts.relay.endpoint_id;
  handle->clock = opts.clock;
  // Collected while `rebind` is still whole; it moves into the actor's config below.
  for (const auto& r : rebind.ip) handle->udp_sockets.push_back(r.socket);

  SocketActorConfig cfg;
  cfg.sock = sock;
  cfg.monitor = monitor;
  cfg.port_mapper = port_mapper;
  cfg.net_report = std::move(net_report);
  cfg.publisher = publisher;
  cfg.relay_map_is_empty = [map = relay_map] { return map.is_empty(); };
  // Holds a copy of the endpoint and not the handle. The handle owns the actor task, so a task
  // that held the handle would keep its destructor from running.
  cfg.quic_network_change = [ep = *handle->endpoint](const quic::io::NetworkChangeHint& h) { ep.network_change(&h); };
  cfg.rebind = std::move(rebind);
  if (relay && relay->inbox) cfg.relay_inboxes.push_back(relay->inbox);
  if (opts.dns_resolver) cfg.dns_on_link_change = [dns = *opts.dns_resolver] { dns.on_link_change(); };
  cfg.remote_map = std::move(remote);
  cfg.clock = opts.clock;
  cfg.executor = ex;
  cfg.close_start = sock->shutdown.at_close_start.child();
  auto actor = std::make_unique<SocketActor>(std::move(cfg));
  actor->arm_periodic(false);
  // Runs before the task exists, so the local direct addresses are in the record by the time
  // `spawn` returns.
  actor->update_direct_addrs_now(std::nullopt);

  diag::Span span(diag::Level::Info, kSocketTarget, "actor");
  // The actor's token hangs below endpoint closed, not close start, so it keeps running while QUIC
  // drains.
  auto run = SocketActor::run(std::move(actor), std::move(rx), endpoint_closed.child(), sock->local_addrs_watch);
  handle->actor_task_.emplace(rt::spawn(ex, std::move(run), {.span = span}));
  co_return Out(std::move(handle));
}

// ---------------------------------------------------------------- close

rt::awaitable<void> shutdown_socket_tasks(rt::Clock clock, rt::JoinHandle<void> task) {
  // Two layers: an empty `joined` means the limit passed, while `*joined` holds the task's own
  // outcome.
  auto joined = co_await clock.timeout(kActorShutdownLimit, task.join());
  if (!joined) {
    diag::warn(kSocketTarget, "tasks didn't finish in time, aborting");
    co_return;  // dropping the handle aborts the task
  }
  // A failed task has still ended, so this warning is followed by the "finished in time" trace.
  if (!*joined) diag::warn(kSocketTarget, "unexpected error in task shutdown: " + joined->error().display());
  diag::trace(kSocketTarget, "tasks finished in time, shutdown complete");
}

rt::awaitable<void> SocketHandle::close() {
  auto& sd = sock->shutdown;
  if (sd.closed.load()) co_return;
  // Another close or an abort has already begun. This call returns at once and does not wait for
  // that one to finish.
  if (sd.at_close_start.is_cancelled()) co_return;
  diag::trace(kSocketTarget, "socket closing...");
  sd.at_close_start.cancel();
  if (publisher) publisher->clear();
  if (endpoint) {
    endpoint->close(0, "");
    diag::trace(kSocketTarget, "wait_all_draining start");
    co_await endpoint->wait_idle();
    diag::trace(kSocketTarget, "wait_all_draining done");
  }
  // Must follow `wait_idle`: the connections that are draining still send through the parts this
  // token stops.
  sd.at_endpoint_closed.cancel();
  std::optional<rt::JoinHandle<void>> task;
  {
    // The lock is released before the next co_await, since a coroutine may resume on another
    // thread and a std::mutex must be unlocked by its owner. The exchange leaves the slot empty,
    // so the task is taken only once.
    std::lock_guard lk(actor_mu_);
    task = std::exchange(actor_task_, std::nullopt);
  }
  if (task) co_await shutdown_socket_tasks(clock, std::move(*task));
  // Cancelled first so that the tracked tasks are told to stop before they are waited for; that
  // wait has no time limit, unlike the actor's.
  runtime_cancel.cancel();
  tasks.close();
  co_await tasks.wait();
  close_udp_sockets();
  // Set last: a true flag means every step above is done, and the destructor then does nothing.
  sd.closed.store(true);
  diag::trace(kSocketTarget, "socket closed");
}

// A destructor cannot co_await, so a handle that was never closed gets the abort instead of the
// graceful path.
SocketHandle::~SocketHandle() {
  if (sock->shutdown.closed.load()) return;
  diag::error(kSocketTarget, "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.");
  abort();
}

void SocketHandle::abort() {
  if (sock->shutdown.closed.load()) return;
  if (sock->shutdown.at_close_start.is_cancelled()) return;
  diag::trace(kSocketTarget, "socket aborting...");
  // Same order as in `close`, but both tokens fire with no wait for draining in between.
  sock->shutdown.at_close_start.cancel();
  if (publisher) publisher->clear();
  sock->shutdown.at_endpoint_closed.cancel();
  runtime_cancel.cancel();
  tasks.close();
  {
    std::lock_guard lk(actor_mu_);
    // Dropping the join handle aborts the task, without the grace period `close` gives it.
    actor_task_.reset();
  }
  close_udp_sockets();
  sock->shutdown.closed.store(true);
  diag::trace(kSocketTarget, "socket closed");
}

void SocketHandle::close_udp_sockets() {
  for (const auto& s : udp_sockets)
    if (s) s->close();
}

}  // namespace ruvo::socket
