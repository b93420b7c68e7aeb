#include "ruvo/socket/spawn.hpp"

#include <algorithm>

#include "ruvo/socket/remote_map/quic_conn_adapter.hpp"
#include "ruvo/socket/sender.hpp"
#include <fmt/format.h>

#include "util/diag.hpp"

namespace ruvo::socket {

namespace diag = util::diag;
namespace rt = util::rt;
using quic::io::Poll;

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

BindFailure failure(BindFailureKind k, util::Error src, std::source_location loc = std::source_location::current()) {
  BindFailure f(k, loc);
  f.with_source(std::move(src));
  return f;
}

class NoPublisher final : public EndpointInfoPublisher {
 public:
  void publish(std::set<TransportAddress>, std::optional<std::string>) override {}
  void clear() override {}
};
class NoReports final : public NetReportClient {
 public:
  rt::awaitable<std::optional<Report>> get_report(NetReportRequest) override { co_return std::nullopt; }
};
}  // namespace

BindFailure::BindFailure(BindFailureKind k, std::source_location loc) : TypedError(k, bind_failure_text(k), loc) {}

// ---------------------------------------------------------------- Transport

Transport::Transport(std::shared_ptr<Socket> sock, std::shared_ptr<transports::IpTransports> ip,
                     remote_map::ReadOnlyMap remote_actors, rt::Clock clock)
    : sock_(std::move(sock)), ip_(std::move(ip)), remote_actors_(std::move(remote_actors)), clock_(std::move(clock)) {}

std::unique_ptr<quic::io::PollSender> Transport::create_sender() {
  transports::IpTransportsSender ip(*ip_);
  const auto limit = transmit_segment_limit(ip, {});
  return std::make_unique<Sender>(sock_, remote_actors_,
                                  std::make_unique<TransportsSender>(std::move(ip),
                                                                     std::vector<std::unique_ptr<RelaySender>>{},
                                                                     std::vector<std::shared_ptr<CustomSender>>{},
                                                                     limit));
}

Poll<util::IoResult<std::size_t>> Transport::poll_recv(quic::io::PollContext& cx,
                                                       std::span<const std::span<std::uint8_t>> bufs,
                                                       std::span<quic::io::RecvMeta> meta) {
  if (sock_->shutdown.closed.load(std::memory_order_acquire) || bufs.empty())
    return Poll<util::IoResult<std::size_t>>::pending();
  std::vector<transports::IpTransport*> all;
  for (auto& t : ip_->v4) all.push_back(&t);
  for (auto& t : ip_->v6) all.push_back(&t);
  if (all.empty()) return Poll<util::IoResult<std::size_t>>::pending();
  util::udp::RecvMeta um[1];
  transports::RecvInfo info[1];
  auto& metrics = *sock_->metrics.socket;
  auto try_all = [&]() -> std::optional<util::IoResult<std::size_t>> {
    std::optional<util::IoError> last;
    std::size_t failed = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
      auto* t = all[(next_ + k) % all.size()];
      auto r = t->poll_recv(bufs.first(1), um, info);
      if (!r) {
        last = std::move(r.error());
        ++failed;
        continue;
      }
      if (*r == 0) continue;
      next_ = (next_ + k + 1) % all.size();
      const auto src = info[0].remote.ip_addr() ? *info[0].remote.ip_addr() : um[0].addr;
      meta[0] = quic::io::RecvMeta{remote_map::to_quic_addr(src), um[0].len, um[0].stride ? um[0].stride : um[0].len,
                                   static_cast<quic::Ecn>(um[0].ecn),
                                   um[0].dst_ip ? std::optional(remote_map::to_quic_addr(SocketAddr(*um[0].dst_ip, 0)))
                                                : std::nullopt};
      const std::size_t stride = meta[0].stride ? meta[0].stride : 1;
      const std::size_t count = (um[0].len + stride - 1) / stride;
      SocketMetrics::inc(metrics.recv_datagrams, count);
      if (count > 1) SocketMetrics::inc(metrics.recv_gro_datagrams, count);
      SocketMetrics::inc(src.address().is_v4() ? metrics.recv_data_ipv4 : metrics.recv_data_ipv6, um[0].len);
      return util::IoResult<std::size_t>(1);
    }
    if (failed < all.size() || !last) {
      total_failures_ = 0;
      return std::nullopt;
    }
    // Every transport failed: the endpoint is ended only after the eighth
    // call in a row, and not before a second has passed since the first.
    if (total_failures_++ == 0) failing_since_ = clock_.now();
    diag::debug(kSocketTarget, fmt::format("All transports failed to receive ({} remaining)",
                                           total_failures_ >= 8 ? 0 : 8 - total_failures_));
    if (total_failures_ <= 7 || clock_.now() - failing_since_ < std::chrono::seconds(1))
      return util::IoResult<std::size_t>(0);
    diag::warn(kSocketTarget, "All transports failed to receive. QUIC endpoint will be shutdown.");
    return util::IoResult<std::size_t>(
        std::unexpected(util::IoError(util::IoKind::NotConnected, "All transports failed to receive")));
  };
  if (auto r = try_all()) return std::move(*r);
  // Nothing ready: ask to be woken, then look once more so that a datagram
  // that came in between is not left waiting.
  for (auto* t : all) t->socket()->wake_when_readable([w = cx.waker] { w.wake(); });
  if (auto r = try_all()) return std::move(*r);
  return Poll<util::IoResult<std::size_t>>::pending();
}

util::IoResult<quic::SocketAddr> Transport::local_addr() const {
  for (const auto& a : sock_->local_addrs_watch.get())
    if (const auto* ip = a.ip_addr()) return remote_map::to_quic_addr(*ip);
  return std::unexpected(util::IoError(util::IoKind::NotConnected, "no local address"));
}

std::size_t Transport::max_receive_segments() const {
  std::size_t n = 0;
  for (const auto& t : ip_->v4) n = n ? std::min(n, t.socket()->max_receive_segments()) : t.socket()->max_receive_segments();
  for (const auto& t : ip_->v6) n = n ? std::min(n, t.socket()->max_receive_segments()) : t.socket()->max_receive_segments();
  return n ? n : 1;
}

// ---------------------------------------------------------------- spawn

rt::awaitable<util::Result<std::shared_ptr<SocketHandle>, BindFailure>> SocketHandle::spawn(rt::Executor ex,
                                                                                           SocketOptions opts) {
  using Out = util::Result<std::shared_ptr<SocketHandle>, BindFailure>;
  auto publisher = opts.publisher ? opts.publisher : std::make_shared<NoPublisher>();
  auto port_mapper = std::make_shared<DisabledPortMapper>();
  const auto relays = std::count_if(opts.transports.begin(), opts.transports.end(), [](const auto& t) {
    return std::holds_alternative<transports::TransportConfig::Relay>(t.entry);
  });
  if (relays >= 2) co_return Out(std::unexpected(BindFailure(BindFailureKind::InvalidTransportConfig)));

  auto configs = transports::select_ip_configs(opts.transports);
  std::optional<util::IoResult<transports::IpTransports>> bound_slot;
  std::optional<util::IoResult<std::shared_ptr<util::netmon::Monitor>>> monitor_slot;
  const auto make = [&] {
    bound_slot.emplace(transports::IpTransports::bind(ex, configs, opts.metrics.socket, opts.udp));
    if (*bound_slot && !opts.monitor) monitor_slot.emplace(util::netmon::Monitor::create(ex, opts.clock));
  };
  if (opts.bind_context)
    opts.bind_context(make);
  else
    make();
  if (!bound_slot)
    co_return Out(std::unexpected(failure(BindFailureKind::Sockets,
                                          util::IoError(util::IoKind::Other, "sockets were not bound"))));
  auto& bound = *bound_slot;
  if (!bound)
    co_return Out(std::unexpected(failure(BindFailureKind::Sockets, bound.error())));
  auto ip = std::make_shared<transports::IpTransports>(std::move(*bound));

  const bool any_ip = !ip->v4.empty() || !ip->v6.empty();
  const bool any_v6 = !ip->v6.empty();
  (void)any_ip;
  (void)any_v6;

  // The record first (its direct addresses feed the remote map), then the
  // remote map, whose address maps the record shares.
  SocketRecordOptions rec;
  rec.user_data = std::move(opts.user_data);
  rec.configured_addrs = std::move(opts.configured_addrs);
  rec.proxy_url = std::move(opts.proxy_url);
  rec.metrics = opts.metrics;
  auto sock = std::make_shared<Socket>(*ip, std::move(rec));
  auto endpoint_closed = sock->shutdown.at_endpoint_closed.child();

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
  auto transport = std::make_shared<Transport>(sock, ip, remote->read_only(), opts.clock);

  auto endpoint = quic::io::Endpoint::create(quic::EndpointConfig::with_random_reset_key(), opts.server_config,
                                             transport, ex, opts.clock);
  if (!endpoint)
    co_return Out(std::unexpected(failure(BindFailureKind::CreateQuicEndpoint,
                                          util::IoError(util::IoKind::Other, endpoint.error().display()))));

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

  auto handle = std::shared_ptr<SocketHandle>(new SocketHandle(sock, tx));
  handle->endpoint = std::move(*endpoint);
  handle->publisher = publisher;
  handle->clock = opts.clock;
  handle->ip_ = ip;

  transports::RebindHandles rebind{ip->rebind_handles(), {}};
  SocketActorConfig cfg;
  cfg.sock = sock;
  cfg.monitor = monitor;
  cfg.port_mapper = port_mapper;
  cfg.net_report = opts.net_report ? opts.net_report : std::make_shared<NoReports>();
  cfg.publisher = publisher;
  cfg.relay_map_is_empty = opts.relay_map_is_empty;
  cfg.quic_network_change = [ep = *handle->endpoint](const quic::io::NetworkChangeHint& h) { ep.network_change(&h); };
  cfg.rebind = std::move(rebind);
  cfg.remote_map = std::move(remote);
  cfg.clock = opts.clock;
  cfg.executor = ex;
  cfg.close_start = sock->shutdown.at_close_start.child();
  auto actor = std::make_unique<SocketActor>(std::move(cfg));
  actor->arm_periodic(false);
  actor->update_direct_addrs_now(std::nullopt);

  diag::Span span(diag::Level::Info, kSocketTarget, "actor");
  auto run = SocketActor::run(std::move(actor), std::move(rx), endpoint_closed.child(), sock->local_addrs_watch);
  handle->actor_task_.emplace(rt::spawn(ex, std::move(run), {.span = span}));
  co_return Out(std::move(handle));
}

// ---------------------------------------------------------------- close

rt::awaitable<void> shutdown_socket_tasks(rt::Clock clock, rt::JoinHandle<void> task) {
  auto joined = co_await clock.timeout(kActorShutdownLimit, task.join());
  if (!joined) {
    diag::warn(kSocketTarget, "tasks didn't finish in time, aborting");
    co_return;  // dropping the handle aborts the task
  }
  if (!*joined) diag::warn(kSocketTarget, "unexpected error in task shutdown: " + joined->error().display());
  diag::trace(kSocketTarget, "tasks finished in time, shutdown complete");
}

rt::awaitable<void> SocketHandle::close() {
  auto& sd = sock->shutdown;
  if (sd.closed.load()) co_return;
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
  sd.at_endpoint_closed.cancel();
  std::optional<rt::JoinHandle<void>> task;
  {
    std::lock_guard lk(actor_mu_);
    task = std::exchange(actor_task_, std::nullopt);
  }
  if (task) co_await shutdown_socket_tasks(clock, std::move(*task));
  runtime_cancel.cancel();
  tasks.close();
  co_await tasks.wait();
  sd.closed.store(true);
  diag::trace(kSocketTarget, "socket closed");
}

SocketHandle::~SocketHandle() {
  if (sock->shutdown.closed.load()) return;
  diag::error(kSocketTarget, "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.");
  abort();
}

void SocketHandle::abort() {
  if (sock->shutdown.closed.load()) return;
  if (sock->shutdown.at_close_start.is_cancelled()) return;
  diag::trace(kSocketTarget, "socket aborting...");
  sock->shutdown.at_close_start.cancel();
  if (publisher) publisher->clear();
  sock->shutdown.at_endpoint_closed.cancel();
  runtime_cancel.cancel();
  tasks.close();
  {
    std::lock_guard lk(actor_mu_);
    actor_task_.reset();
  }
  sock->shutdown.closed.store(true);
  diag::trace(kSocketTarget, "socket closed");
}

}  // namespace ruvo::socket
