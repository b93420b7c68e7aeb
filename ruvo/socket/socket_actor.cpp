/*
 * Runs the loop that turns outside events into network reports, direct address updates and
 * network-change notices. Monitor states, port mapping changes, periodic ticks and relay map
 * messages lead to request_net_report(), where runs_ grants one run at a time. A run is a separate
 * task that stores its report in sock->net_report and then sends on update_done_; the loop picks
 * up the report through a watcher and uses the done message to free the permit or pass it on. The
 * run gets copies of what it needs, so current_, pending_ and runs_ stay with the actor and carry
 * no lock.
 */
#include "ruvo/socket/socket_actor.hpp"

#include <random>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ruvo/socket/remote_map/quic_conn_adapter.hpp"
#include "util/diag.hpp"

namespace ruvo::socket {

namespace diag = util::diag;
namespace rt = util::rt;
using util::rt::Duration;
using util::rt::Instant;

std::string_view update_reason_name(UpdateReason r) {
  switch (r) {
    case UpdateReason::None: return "None";
    case UpdateReason::Periodic: return "Periodic";
    case UpdateReason::PortmapUpdated: return "PortmapUpdated";
    case UpdateReason::LinkChangeMajor: return "LinkChangeMajor";
    case UpdateReason::LinkChangeMinor: return "LinkChangeMinor";
    case UpdateReason::RelayMapChange: return "RelayMapChange";
  }
  return "None";
}

std::string SocketActorMessage::to_text() const {
  // Indexed by the alternative's position in v, so both orders must match: index 3 is
  // AddConnection.
  static constexpr std::string_view names[] = {"NetworkChange", "RelayMapChange", "ResolveRemote(..)",
                                               "AddConnection(..)", "DirectAddrRefresh"};
  return std::string(names[v.index()]);
}

namespace {

class NetmonMonitor final : public NetworkMonitor {
 public:
  explicit NetmonMonitor(std::shared_ptr<util::netmon::Monitor> m) : m_(std::move(m)) {}
  util::netmon::State current() const override { return m_->current(); }
  rt::Watcher<util::netmon::State> watch() const override { return m_->watch(); }
  void network_changed() override { m_->network_changed(); }

 private:
  std::shared_ptr<util::netmon::Monitor> m_;
};

// Loopback addresses are included because Hint answers false for a local address missing from this
// set, which would give up paths that start at ::1 or 127.0.0.1.
std::set<IpAddr> host_addrs(const util::netmon::State& s) {
  std::set<IpAddr> out;
  for (const auto& a : s.local_addresses()) out.insert(a);
  for (const auto& a : s.loopback_addresses()) out.insert(a);
  return out;
}

}  // namespace

std::shared_ptr<NetworkMonitor> netmon_monitor(std::shared_ptr<util::netmon::Monitor> m) {
  return std::make_shared<NetmonMonitor>(std::move(m));
}

bool Hint::recoverable(const SocketAddr& remote, const std::optional<IpAddr>& local_ip) const {
  switch (MappedAddr::from_socket_addr(remote).kind()) {
    case MappedAddr::Kind::Mixed:
      diag::error(kActorTarget, "A mixed address can not be used for network changes");
      return false;
    case MappedAddr::Kind::Relay: return true;
    case MappedAddr::Kind::Custom: return false;
    case MappedAddr::Kind::Ip: break;
  }
  if (!local_ip) return true;
  IpAddr l = *local_ip;
  if (l.is_v6() && l.to_v6().is_v4_mapped())
    l = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, l.to_v6());
  return local_addrs_.contains(l);
}

bool Hint::is_path_recoverable(const quic::SocketAddr& remote, const std::optional<quic::SocketAddr>& local_ip) const {
  std::optional<IpAddr> l;
  if (local_ip) l = remote_map::from_quic_addr(*local_ip).address();
  return recoverable(remote_map::from_quic_addr(remote), l);
}

// A change during a wait leaves deadline, interval and started_at alone, so a series of changes
// cannot keep putting the notice off. Once one of them was major, the notice stays major.
void PendingNetworkChange::start(Instant now, bool major) {
  if (deadline) {
    is_major = is_major || major;
    return;
  }
  interval = 100ms;
  deadline = now + interval;
  started_at = now;
  is_major = major;
}

std::optional<bool> PendingNetworkChange::on_retry(Instant now, bool has_route) {
  if (!has_route && now - started_at < 5s) {
    diag::trace(kActorTarget, "no default route yet, retrying",
                {{"interval", fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(interval))},
                 {"elapsed", fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at))}});
    // Doubled before it is added: the retry at 100 ms sets 200 ms, so the next comes at 300, then
    // 700 and 1500 ms. There 1600 ms is cut to 1 s, giving 2500 ms.
    interval = std::min<Duration>(2 * interval, 1s);
    deadline = now + interval;
    return std::nullopt;
  }
  deadline.reset();
  return is_major;
}

SocketActor::SocketActor(SocketActorConfig cfg)
    : cfg_(std::move(cfg)), update_done_(rt::mpsc::channel<bool>(kUpdateDoneCapacity)) {
  current_ = cfg_.monitor->current();
}

// One random period serves as both the first delay and the spacing. With 22 s, a delayed timer
// ticks at 22 and 44 s and an immediate one at 0 and 22 s, unless it is armed again in between.
rt::Interval SocketActor::schedule_periodic_net_report(bool initial_delay) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> dist(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kPeriodicReportMin).count(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(kPeriodicReportMax).count());
  const auto d = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(dist(rng)));
  const auto secs = std::chrono::duration<double>(d).count();
  if (initial_delay) {
    diag::debug(kActorTarget, fmt::format("scheduling periodic_stun to run in {:.9}s", secs));
    return cfg_.clock.interval_at(cfg_.clock.now() + d, d);
  }
  diag::debug(kActorTarget, fmt::format("scheduling periodic_stun to run immediately and in {:.9}s", secs));
  return cfg_.clock.interval_at(cfg_.clock.now(), d);
}

void SocketActor::update_direct_addrs_now(const std::optional<Report>& report) {
  update_direct_addrs(*cfg_.sock, *cfg_.publisher, *cfg_.port_mapper, current_, report, cfg_.clock.now());
}

bool SocketActor::has_route() const {
  return current_.default_route_interface.has_value() && (current_.have_v4 || current_.have_v6);
}

void SocketActor::request_net_report(UpdateReason reason) {
  // With an empty relay map no run starts, so no report would come back to refresh the addresses
  // and re-arm the timer; both happen here instead.
  if (cfg_.relay_map_is_empty && cfg_.relay_map_is_empty()) {
    update_direct_addrs_now(std::nullopt);
    arm_periodic(true);
    return;
  }
  if (!runs_.try_start(reason)) return;
  start_direct_addr_update(reason, current_.have_v4, current_.have_v6);
}

void SocketActor::start_direct_addr_update(UpdateReason reason, bool have_v4, bool have_v6) {
  diag::debug(kActorTarget, fmt::format("starting direct addr update ({})", update_reason_name(reason)));
  const bool closing = cfg_.close_start.is_cancelled();
  // The map is checked here too because a follow-up run after finished() does not pass through
  // request_net_report().
  if (closing || (cfg_.relay_map_is_empty && cfg_.relay_map_is_empty())) {
    diag::debug(kActorTarget,
                closing ? "skipping net_report, socket is shutting down" : "skipping net_report, empty RelayMap");
    // The caller took the permit, and with no task spawned no done message will return it. Left
    // set, it would make try_start() refuse each later request.
    runs_.running = false;
    return;
  }
  cfg_.port_mapper->procure_mapping();
  diag::debug(kActorTarget, "requesting net_report report");
  NetReportRequest req{reason == UpdateReason::LinkChangeMajor || reason == UpdateReason::RelayMapChange, have_v4,
                       have_v6};
  // What the coroutine needs comes in as parameters, which are copied into its frame. Captures
  // would live in the lambda object, which is gone while the run is still waiting.
  auto run = [](std::shared_ptr<NetReportClient> client, std::shared_ptr<Socket> sock, rt::Clock clock,
                NetReportRequest req, rt::mpsc::Sender<bool> done) -> rt::awaitable<void> {
    auto report = client->get_report(req);
    auto r = co_await clock.timeout(kNetReportTimeout, std::move(report));
    // A timeout leaves r empty, a client without a result leaves *r empty, and both keep the
    // previous report. The done message follows either way, so such a run still ends and frees the
    // permit.
    if (r && *r) sock->net_report.set(std::move(*r));
    (void)done.try_send(true);
  };
  auto aw = run(cfg_.net_report, cfg_.sock, cfg_.clock, req, update_done_.first);
  report_task_.emplace(rt::spawn(cfg_.executor, std::move(aw), {.span = diag::Span::current()}));
}

void SocketActor::handle_link_change(bool is_major) {
  diag::debug(kActorTarget, "link change detected", {{"is_major", is_major ? "true" : "false"}});
  UpdateReason reason = UpdateReason::LinkChangeMinor;
  if (is_major) {
    // The rebind comes before the relay notices, the DNS callback and the report request. If it
    // fails, that is only logged and the other steps still follow.
    if (auto r = transports::rebind_transports(cfg_.rebind); !r)
      diag::warn(kActorTarget, "failed to rebind transports: " + r.error().display());
    for (auto& relay : cfg_.relay_inboxes) relay->network_change();
    if (cfg_.dns_on_link_change) cfg_.dns_on_link_change();
    reason = UpdateReason::LinkChangeMajor;
  }
  request_net_report(reason);
  if (has_route()) {
    // Ends a wait left from an earlier change, whose retry would otherwise send a further notice.
    pending_.deadline.reset();
    notify_network_change(is_major);
    return;
  }
  pending_.start(cfg_.clock.now(), is_major);
}

void SocketActor::notify_network_change(bool is_major) {
  Hint hint(host_addrs(current_));
  if (cfg_.quic_network_change) cfg_.quic_network_change(hint);
  cfg_.remote_map->broadcast_network_change(is_major);
}

void SocketActor::handle_net_report(std::optional<Report> report) {
  if (report) {
    cfg_.sock->ipv6_reported->store(report->udp_v6);
    // Filled in before the relay actors get the report, and only in this copy; the one stored in
    // the socket record is not changed.
    if (!report->preferred_relay)
      if (auto home = current_home_relay(*cfg_.sock)) report->preferred_relay = *home;
    for (auto& relay : cfg_.relay_inboxes) relay->new_report(*report);
  }
  update_direct_addrs_now(report);
}

rt::awaitable<void> SocketActor::handle_message(SocketActorMessage msg) {
  auto& m = cfg_.sock->metrics.socket;
  SocketMetrics::inc(m->actor_tick_msg);
  switch (msg.v.index()) {
    // Starts no report by itself: a changed state comes back through the monitor's watcher in
    // run().
    case 0: cfg_.monitor->network_changed(); break;
    case 1: request_net_report(UpdateReason::RelayMapChange); break;
    case 2: {
      auto& p = std::get<2>(msg.v);
      co_await cfg_.remote_map->handle_remote_map_message(p.endpoint_id, std::move(p.cmd));
      break;
    }
    case 3: {
      auto& p = std::get<3>(msg.v);
      co_await cfg_.remote_map->handle_remote_map_message(p.endpoint_id, std::move(p.cmd));
      break;
    }
    case 4: update_direct_addrs_now(cfg_.sock->net_report.get()); break;
  }
}

// Taking self by value keeps the actor in the coroutine frame until the loop returns; the
// reference a relies on that.
rt::awaitable<void> SocketActor::run(std::unique_ptr<SocketActor> self, rt::mpsc::Receiver<SocketActorMessage> inbox,
                                     rt::CancellationToken shutdown,
                                     rt::Watcher<std::vector<TransportsAddr>> local_addrs) {
  SocketActor& a = *self;
  auto& metrics = *a.cfg_.sock->metrics.socket;
  a.current_ = a.cfg_.monitor->current();
  auto portmap = a.cfg_.port_mapper->watch_external_address();
  auto net_report = a.cfg_.sock->net_report.watch();
  auto netmon = a.cfg_.monitor->watch();
  publish_local_endpoint_info(*a.cfg_.sock, *a.cfg_.publisher);
  // A timer armed before the start is kept. Otherwise the first tick is due at once, which brings
  // the first report without a wait of 20 s or more.
  if (!a.periodic_) a.arm_periodic(false);
  // Sources that ended (or closed) are no longer polled.
  bool inbox_closed = false, portmap_closed = false, local_ended = false, report_ended = false,
       done_ended = false, netmon_ended = false;
  for (;;) {
    // Catches a cancel that came while the last event was handled, before another ready arm is
    // served.
    if (shutdown.is_cancelled()) co_return;
    SocketMetrics::inc(metrics.actor_tick_main);
    // Read anew on each turn, since handlers set, move and clear it. The Instant{} below merely
    // fills the argument while the arm is off.
    const auto deadline = a.pending_.deadline;
    // The case numbers below are the positions of these arms, so inserting one in the middle
    // shifts the cases after it.
    auto r = co_await rt::select_random(
        shutdown.cancelled_arm(), rt::when(!inbox_closed, inbox.recv_arm()), a.periodic_->tick_arm(),
        rt::when(!local_ended, local_addrs.updated_arm()), rt::when(!report_ended, net_report.updated_arm()),
        rt::when(!done_ended, a.update_done_.second.recv_arm()), rt::when(!portmap_closed, portmap.updated_arm()),
        rt::when(!netmon_ended, netmon.updated_arm()), a.cfg_.remote_map->tick_arm(),
        rt::when(deadline.has_value(), a.cfg_.clock.at(deadline.value_or(Instant{}))));
    switch (r.index()) {
      case 0:
        diag::debug(kActorTarget, "tick: shutting down");
        co_return;
      case 1: {
        auto& m = std::get<1>(r);
        if (!m) {
          diag::trace(kActorTarget, "tick: socket receiver closed");
          SocketMetrics::inc(metrics.actor_tick_other);
          inbox_closed = true;
          break;
        }
        diag::trace(kActorTarget, "tick: msg", {{"msg", m->to_text()}});
        co_await a.handle_message(std::move(*m));
        break;
      }
      case 2:
        diag::trace(kActorTarget, "tick: re_stun");
        SocketMetrics::inc(metrics.actor_tick_re_stun);
        a.request_net_report(UpdateReason::Periodic);
        break;
      case 3: {
        auto& v = std::get<3>(r);
        if (!v) {
          diag::warn(kActorTarget, "local addr watcher stopped");
          local_ended = true;
        } else if (!v->empty()) {
          diag::trace(kActorTarget, "local addrs", {{"addrs", std::to_string(v->size())}});
          publish_local_endpoint_info(*a.cfg_.sock, *a.cfg_.publisher);
        }
        break;
      }
      case 4: {
        auto& v = std::get<4>(r);
        if (!v) {
          diag::warn(kActorTarget, "net report watcher stopped");
          report_ended = true;
          break;
        }
        a.handle_net_report(std::move(*v));
        // Starts the period over from this report, so one caused by a link change also puts off
        // the next periodic run.
        a.arm_periodic(true);
        break;
      }
      case 5: {
        if (!std::get<5>(r)) {
          diag::warn(kActorTarget, "direct addr watcher died");
          done_ended = true;
          break;
        }
        // Separate from the report arm because a run without a result stores no report and still
        // has to end. The follow-up uses the address families known now, not those at its request.
        if (auto next = a.runs_.finished()) a.start_direct_addr_update(*next, a.current_.have_v4, a.current_.have_v6);
        break;
      }
      case 6: {
        auto& v = std::get<6>(r);
        if (!v) {
          diag::trace(kActorTarget, "tick: portmap watcher closed");
          SocketMetrics::inc(metrics.actor_tick_other);
          portmap_closed = true;
          break;
        }
        diag::trace(kActorTarget, "tick: portmap changed");
        SocketMetrics::inc(metrics.actor_tick_portmap_changed);
        // A lost mapping arrives as an empty value: it counts as a change but not as an updated
        // address, and still asks for a report.
        if (*v) SocketMetrics::inc(metrics.portmap_external_address_updated);
        diag::debug(kActorTarget, "external address updated: " +
                                      (*v ? ruvo_base::socket_addr_to_text(**v) : std::string("None")));
        a.request_net_report(UpdateReason::PortmapUpdated);
        break;
      }
      case 7: {
        auto& v = std::get<7>(r);
        if (!v) {
          diag::trace(kActorTarget, "tick: link change receiver closed");
          SocketMetrics::inc(metrics.actor_tick_other);
          netmon_ended = true;
          break;
        }
        // The comparison needs the old state, so it precedes the move below; handle_link_change()
        // reads the new one from current_, so it follows.
        const bool is_major = util::netmon::is_major_change(a.current_, *v);
        diag::debug(kLinkChangeEventTarget, "",
                    {{"state", v->to_text()}, {"is_major", is_major ? "true" : "false"}});
        a.current_ = std::move(*v);
        SocketMetrics::inc(metrics.actor_link_change);
        a.handle_link_change(is_major);
        break;
      }
      case 8: break;  // the remote map did its work inside the arm
      case 9:
        // Tests whether a value came back, not what it is: a due minor notice is an engaged false
        // and is sent as well.
        if (auto major = a.pending_.on_retry(a.cfg_.clock.now(), a.has_route())) a.notify_network_change(*major);
        break;
    }
  }
}

}  // namespace ruvo::socket
