// Paths of async connections: path handles and their operations, opening
// paths, path and NAT-traversal events, the close information, the NAT
// traversal operations and the endpoint's network change.  Every operation
// takes the endpoint's lock for its own duration only.
#include <fmt/format.h>

#include <algorithm>

#include "ruvo/quic/endpoint_impl.hpp"

namespace ruvo::quic::io {

const char* path_status_name(PathStatus s) { return s == PathStatus::Available ? "Available" : "Backup"; }

std::string PathAbandonReason::display() const {
  switch (kind) {
    case Kind::ApplicationClosed: return fmt::format("application closed (error {})", error_code);
    case Kind::ValidationFailed: return "validation failed";
    case Kind::TimedOut: return "timed out";
    case Kind::UnusableAfterNetworkChange: return "unusable after network change";
    case Kind::RemoteAbandoned: return fmt::format("remote abandoned (error {})", error_code);
  }
  return "abandoned";
}

std::string PathEvent::display() const {
  switch (kind) {
    case Kind::Established: return fmt::format("Established {{ id: {} }}", id);
    case Kind::Abandoned: return fmt::format("Abandoned {{ id: {}, reason: {} }}", id, reason.display());
    case Kind::Discarded: return fmt::format("Discarded {{ id: {}, rtt: {} us }}", id,
                                             std::chrono::duration_cast<std::chrono::microseconds>(stats.rtt).count());
    case Kind::RemoteStatus: return fmt::format("RemoteStatus {{ id: {}, status: {} }}", id, path_status_name(status));
    case Kind::ObservedAddr: return fmt::format("ObservedAddr {{ id: {}, addr: {} }}", id, addr.to_string());
  }
  return "PathEvent";
}

std::pair<std::string_view, std::string_view> error_names(PathErrorKind k) {
  switch (k) {
    case PathErrorKind::ClosedPath: return {"PathError", "ClosedPath"};
    case PathErrorKind::MultipathNotNegotiated: return {"PathError", "MultipathNotNegotiated"};
    case PathErrorKind::LastOpenPath: return {"PathError", "LastOpenPath"};
  }
  return {"PathError", "Unknown"};
}

namespace {
std::string path_error_text(PathErrorKind k) {
  switch (k) {
    case PathErrorKind::ClosedPath: return "closed path";
    case PathErrorKind::MultipathNotNegotiated: return "multipath not negotiated";
    case PathErrorKind::LastOpenPath: return "last open path";
  }
  return {};
}
}  // namespace

PathError::PathError(PathErrorKind kind, std::source_location loc)
    : util::TypedError<PathErrorKind>(kind, path_error_text(kind), loc) {}

void ConnState::finish(const CloseReason& why, std::vector<std::pair<PathId, PathStats>> stats) {
  if (!close_signal.get()) close_signal.set(ConnectionCloseInfo{why, std::move(stats)});
  path_events.close();
  nat_events.close();
}

// ------------------------------------------------------------------ the core's paths

namespace {

using Quic = ruvo::quic::Connection;

// What the sans-I/O connection knows of its paths.  Only path 0 exists in
// it so far: the rest of the state lives in ConnState until it does.
bool multipath_on(const Quic& c) { return c.negotiated_extensions().multipath; }

std::vector<PathId> core_path_ids(const Quic& c) {
  if (c.close_reason()) return {};
  return {0};
}

bool core_has_path(const Quic& c, PathId id) {
  auto ids = core_path_ids(c);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The live connection of a handle, or null once it is closing or gone.
Quic* live(EndpointShared& ep, ConnState& st) {
  Quic* c = ep.conn(st);
  return c && !c->close_reason() ? c : nullptr;
}

bool valid_remote(const SocketAddr& a) {
  if (a.port == 0) return false;
  const std::size_t n = a.v6 ? 16 : 4;
  return std::any_of(a.ip.begin(), a.ip.begin() + static_cast<std::ptrdiff_t>(n), [](std::uint8_t b) { return b != 0; });
}

}  // namespace

std::vector<std::pair<PathId, PathStats>> final_path_stats(const Quic& c) {
  std::vector<std::pair<PathId, PathStats>> out;
  // The connection's paths as they were when it ended (path 0 at least).
  out.emplace_back(0, c.path_stats(0));
  return out;
}

void publish_path_event(ConnState& st, Quic& c, const Event& e) {
  (void)c;
  if (e.kind == Event::Kind::ObservedAddress) {
    PathEvent pe;
    pe.kind = PathEvent::Kind::ObservedAddr;
    pe.id = e.path;
    pe.addr = e.address;
    st.path_events.publish(pe);
  }
}

void publish_nat_events(ConnState& st, Quic& c) {
  while (auto e = c.nat_traversal().poll_event()) st.nat_events.publish(*e);
}

void end_all(EndpointShared& s, const CloseReason& why) {
  for (auto& [h, st] : s.conns) {
    if (!st->closed) st->closed = why;
    const Quic* c = s.core.connection(h);
    st->finish(*st->closed, c ? final_path_stats(*c) : std::vector<std::pair<PathId, PathStats>>{{0, st->final_stats}});
    st->changed.notify_waiters();
  }
}

// ------------------------------------------------------------------ Path

std::optional<FourTuple> Path::four_tuple() const {
  std::lock_guard lk(ref_->ep->mu);
  Quic* c = live(*ref_->ep, *ref_->st);
  if (!c || !core_has_path(*c, id_)) return std::nullopt;
  return FourTuple{c->remote_address(id_), SocketAddr{}};
}

std::optional<PathStats> Path::stats() const {
  std::lock_guard lk(ref_->ep->mu);
  Quic* c = live(*ref_->ep, *ref_->st);
  if (!c || !core_has_path(*c, id_)) return std::nullopt;
  return c->path_stats(id_);
}

util::Result<void, PathError> Path::ping() const {
  auto& ep = *ref_->ep;
  std::lock_guard lk(ep.mu);
  Quic* c = live(ep, *ref_->st);
  if (!c || !core_has_path(*c, id_)) return std::unexpected(PathError(PathErrorKind::ClosedPath));
  c->ping();
  ep.wake.notify_waiters();
  return {};
}

std::optional<PathStatus> Path::status() const {
  std::lock_guard lk(ref_->ep->mu);
  Quic* c = live(*ref_->ep, *ref_->st);
  if (!c || !core_has_path(*c, id_)) return std::nullopt;
  auto it = ref_->st->path_status.find(id_);
  return it == ref_->st->path_status.end() ? PathStatus::Available : it->second;
}

util::Result<PathStatus, PathError> Path::set_status(PathStatus s) const {
  std::lock_guard lk(ref_->ep->mu);
  Quic* c = live(*ref_->ep, *ref_->st);
  if (!c || !core_has_path(*c, id_)) return std::unexpected(PathError(PathErrorKind::ClosedPath));
  if (!multipath_on(*c)) return std::unexpected(PathError(PathErrorKind::MultipathNotNegotiated));
  auto [it, fresh] = ref_->st->path_status.try_emplace(id_, PathStatus::Available);
  return std::exchange(it->second, s);
}

util::Result<void, PathError> Path::close() const {
  std::lock_guard lk(ref_->ep->mu);
  Quic* c = live(*ref_->ep, *ref_->st);
  if (!c || !core_has_path(*c, id_)) return std::unexpected(PathError(PathErrorKind::ClosedPath));
  if (!multipath_on(*c)) return std::unexpected(PathError(PathErrorKind::MultipathNotNegotiated));
  if (core_path_ids(*c).size() <= 1) return std::unexpected(PathError(PathErrorKind::LastOpenPath));
  return std::unexpected(PathError(PathErrorKind::ClosedPath));
}

util::Result<std::optional<Duration>, PathError> Path::set_max_idle_timeout(std::optional<Duration> t) const {
  std::lock_guard lk(ref_->ep->mu);
  Quic* c = live(*ref_->ep, *ref_->st);
  if (!c || !core_has_path(*c, id_)) return std::unexpected(PathError(PathErrorKind::ClosedPath));
  auto& slot = ref_->st->path_idle[id_];
  return std::exchange(slot, t);
}

WeakPath Path::downgrade() const {
  WeakPath w;
  w.ref_ = ref_;
  w.id_ = id_;
  return w;
}

Connection Path::connection() const { return Connection(ref_); }

std::optional<Path> WeakPath::upgrade() const {
  auto r = ref_.lock();
  if (!r) return std::nullopt;
  {
    std::lock_guard lk(r->ep->mu);
    Quic* c = live(*r->ep, *r->st);
    if (!c || !core_has_path(*c, id_)) return std::nullopt;
  }
  return Path(std::move(r), id_);
}

rt::awaitable<util::Result<Path, OpenPathError>> PendingPath::established() const {
  auto ref = ref_;
  const PathId id = id_;
  for (;;) {
    std::optional<rt::Notified> ticket;
    {
      std::lock_guard lk(ref->ep->mu);
      ConnState& st = *ref->st;
      if (st.abandoned.contains(id)) co_return std::unexpected(OpenPathError(OpenPathErrorKind::ValidationFailed));
      Quic* c = live(*ref->ep, st);
      if (!c) co_return std::unexpected(OpenPathError(OpenPathErrorKind::EndpointStopping));
      if (st.established.contains(id) && core_has_path(*c, id)) co_return Path(ref, id);
      ticket = st.changed.notified();
    }
    co_await ticket->wait();
  }
}

// ------------------------------------------------------------------ Connection

CloseFuture Connection::close_future() const { return ref_->st->close_signal; }

std::optional<Path> Connection::path(PathId id) const {
  std::lock_guard lk(ref_->ep->mu);
  Quic* c = live(*ref_->ep, *ref_->st);
  if (!c || !core_has_path(*c, id)) return std::nullopt;
  return Path(ref_, id);
}

std::vector<PathId> Connection::path_ids() const {
  std::lock_guard lk(ref_->ep->mu);
  Quic* c = live(*ref_->ep, *ref_->st);
  return c ? core_path_ids(*c) : std::vector<PathId>{};
}

util::Result<PendingPath, OpenPathError> Connection::open_path_ensure(const FourTuple& addr, PathStatus initial) const {
  auto& ep = *ref_->ep;
  std::lock_guard lk(ep.mu);
  ConnState& st = *ref_->st;
  Quic* c = live(ep, st);
  if (ep.closed || !c) return std::unexpected(OpenPathError(OpenPathErrorKind::EndpointStopping));
  if (!multipath_on(*c)) return std::unexpected(OpenPathError(OpenPathErrorKind::MultipathNotNegotiated));
  if (st.side != Side::Client) return std::unexpected(OpenPathError(OpenPathErrorKind::ServerSideNotAllowed));
  if (!valid_remote(addr.remote)) return std::unexpected(OpenPathError(OpenPathErrorKind::InvalidRemoteAddress));
  for (PathId id : core_path_ids(*c)) {
    if (c->remote_address(id) == addr.remote) return PendingPath(ref_, id);
  }
  (void)initial;
  return std::unexpected(OpenPathError(OpenPathErrorKind::MaxPathIdReached));
}

PathEvents Connection::path_events() const {
  std::lock_guard lk(ref_->ep->mu);
  return ref_->st->path_events.subscribe();
}

NatTraversalEvents Connection::nat_traversal_events() const {
  std::lock_guard lk(ref_->ep->mu);
  return ref_->st->nat_events.subscribe();
}

namespace {

template <class F>
auto with_nat(const std::shared_ptr<ConnRef>& ref, F&& f) -> decltype(f(std::declval<NatTraversal&>(), std::declval<Quic&>())) {
  auto& ep = *ref->ep;
  std::lock_guard lk(ep.mu);
  Quic* c = live(ep, *ref->st);
  if (!c) return std::unexpected(NatTraversalError(NatTraversalErrorKind::ConnectionClosed));
  auto r = f(c->nat_traversal(), *c);
  // Frames or probes may be queued.
  ep.process(ref->st->handle);
  ep.wake.notify_waiters();
  return r;
}

}  // namespace

NatResult<void> Connection::add_nat_traversal_address(const SocketAddr& a) const {
  return with_nat(ref_, [&](NatTraversal& n, Quic&) { return n.nat_add_local_address(a); });
}

NatResult<void> Connection::remove_nat_traversal_address(const SocketAddr& a) const {
  return with_nat(ref_, [&](NatTraversal& n, Quic&) { return n.nat_remove_local_address(a); });
}

NatResult<std::vector<SocketAddr>> Connection::nat_traversal_local_addresses() const {
  return with_nat(ref_, [&](NatTraversal& n, Quic&) { return n.nat_local_addresses(); });
}

NatResult<std::vector<SocketAddr>> Connection::nat_traversal_remote_addresses() const {
  return with_nat(ref_, [&](NatTraversal& n, Quic&) { return n.nat_remote_addresses(); });
}

NatResult<std::vector<SocketAddr>> Connection::initiate_nat_traversal_round() const {
  auto now = ref_->ep->clock.now();
  return with_nat(ref_, [&](NatTraversal& n, Quic& c) {
    return n.initiate_round(now, c.close_reason().has_value(), c.remote_address(0).v6);
  });
}

// ------------------------------------------------------------------ Endpoint

void Endpoint::network_change(const NetworkChangeHint* hint) const {
  auto& ep = *inner_->shared;
  std::lock_guard lk(ep.mu);
  for (ConnHandle h : ep.core.handles()) {
    Quic* c = ep.core.connection(h);
    if (!c || c->close_reason()) continue;
    const std::vector<PathId> ids = core_path_ids(*c);
    std::vector<PathId> keep, drop;
    for (PathId id : ids) {
      const bool ok = !hint || hint->is_path_recoverable(c->remote_address(id), std::nullopt);
      (ok ? keep : drop).push_back(id);
    }
    // A connection keeps at least one path: with none left that the hint
    // trusts, its paths are pinged and may come back (a rebinding the peer
    // follows).
    if (keep.empty()) std::swap(keep, drop);
    (void)drop;
    if (!keep.empty()) c->ping();
    ep.process(h);
  }
  ep.wake.notify_waiters();
}

}  // namespace ruvo::quic::io
