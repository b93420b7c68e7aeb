// Paths of async connections: path handles and their operations, opening
// paths, path and NAT-traversal events, the close information, the NAT
// traversal operations and the endpoint's network change.  Every operation
// takes the connection's lock (and the endpoint's first when it changes
// what the core routes) for its own duration only.
#include <fmt/format.h>

#include <algorithm>

#include "ruvo/quic/endpoint_impl.hpp"

namespace ruvo::quic {

std::pair<std::string_view, std::string_view> error_names(PathError k) {
  switch (k) {
    case PathError::ClosedPath: return {"PathError", "ClosedPath"};
    case PathError::MultipathNotNegotiated: return {"PathError", "MultipathNotNegotiated"};
    case PathError::LastOpenPath: return {"PathError", "LastOpenPath"};
  }
  return {"PathError", "Unknown"};
}

}  // namespace ruvo::quic

namespace ruvo::quic::io {

// Doubled braces are fmt's escape for a literal one, so an Established event of path 3 gives
// "Established { id: 3 }".
std::string path_event_text(const PathEvent& e) {
  switch (e.kind) {
    case PathEvent::Kind::Established: return fmt::format("Established {{ id: {} }}", e.id);
    case PathEvent::Kind::Abandoned: return fmt::format("Abandoned {{ id: {}, reason: {} }}", e.id, e.reason.display());
    case PathEvent::Kind::Discarded:
      // Without statistics the rtt prints as 0 us; otherwise duration_cast cuts off what is below
      // a microsecond and does not round.
      return fmt::format("Discarded {{ id: {}, rtt: {} us }}", e.id,
                         e.stats ? std::chrono::duration_cast<std::chrono::microseconds>(e.stats->rtt).count() : 0);
    case PathEvent::Kind::RemoteStatus:
      return fmt::format("RemoteStatus {{ id: {}, status: {} }}", e.id, path_status_name(e.status));
    case PathEvent::Kind::ObservedAddr: return fmt::format("ObservedAddr {{ id: {}, addr: {} }}", e.id, e.addr.to_string());
  }
  return "PathEvent";
}

PathError::PathError(PathErrorKind kind, std::source_location loc)
    : util::TypedError<PathErrorKind>(kind, path_error_name(kind), loc) {}

// The close signal is set once: a later call finds it set and keeps the first reason and
// statistics. Closing the streams lets their readers take what was already published and then see
// the end.
void ConnState::finish(const CloseReason& why, std::vector<std::pair<PathId, PathStats>> stats) {
  if (!close_signal.get()) close_signal.set(ConnectionCloseInfo{why, std::move(stats)});
  path_events.close();
  nat_events.close();
}

// ------------------------------------------------------------------ the core's paths

namespace {

using Quic = ruvo::quic::Connection;

// PATH_ABANDON's code for a path we close ourselves.
constexpr std::uint64_t kApplicationAbandonPath = 0x3e;

bool core_has_path(const Quic& c, PathId id) { return c.path_four_tuple(id).has_value(); }

// The live connection of a handle, or null once it is closing or gone.
Quic* live(EndpointShared& ep, ConnState& st) {
  // conn() gives null once the connection is gone or the endpoint stopped; this also rules out one
  // that has a close reason but is still in the core. The pointer is good only while the
  // connection's lock is held.
  Quic* c = ep.conn(st);
  return c && !c->close_reason() ? c : nullptr;
}

// The connection of a live path, or null (then the path is gone).
Quic* live_path(EndpointShared& ep, ConnState& st, PathId id) {
  Quic* c = live(ep, st);
  return c && core_has_path(*c, id) ? c : nullptr;
}

bool valid_remote(const SocketAddr& a) {
  if (a.port == 0) return false;
  const std::size_t n = a.v6 ? 16 : 4;
  return std::any_of(a.ip.begin(), a.ip.begin() + static_cast<std::ptrdiff_t>(n), [](std::uint8_t b) { return b != 0; });
}

template <class T>
util::Result<T, io::PathError> lift(util::Result<T, quic::PathError> r) {
  if (!r) return std::unexpected(io::PathError(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

std::vector<std::pair<PathId, PathStats>> final_path_stats(const Quic& c) {
  std::vector<std::pair<PathId, PathStats>> out;
  for (PathId id : c.path_ids()) out.emplace_back(id, c.path_stats(id));
  // A connection always had path 0.
  if (out.empty()) out.emplace_back(0, c.path_stats(0));
  return out;
}

void publish_observed_address(ConnState& st, const SocketAddr& addr) {
  PathEvent pe;
  pe.kind = PathEvent::Kind::ObservedAddr;
  pe.id = 0;
  pe.addr = addr;
  st.path_events.publish(pe);
}

// Updates the sets that wait_established() reads before the event goes out. If path 2 is
// established and then abandoned, it leaves `established` and stays in `abandoned` with its
// reason. `changed` is not notified here, so a waiter looks again only when the caller does that.
void publish_path_event(ConnState& st, Quic& c, const Event& e) {
  (void)c;
  if (e.kind != Event::Kind::Path) return;
  const PathEvent& pe = e.path_event;
  switch (pe.kind) {
    case PathEvent::Kind::Established: st.established.insert(pe.id); break;
    case PathEvent::Kind::Abandoned:
      st.established.erase(pe.id);
      st.abandoned.insert_or_assign(pe.id, pe.reason);
      break;
    default: break;
  }
  st.path_events.publish(pe);
}

void publish_nat_events(ConnState& st, Quic& c) {
  while (auto e = c.nat_traversal().poll_event()) st.nat_events.publish(*e);
}

void end_all(EndpointShared& s, const CloseReason& why) {
  for (auto& [h, st] : s.conns) {
    std::lock_guard lk(st->mu);
    // A reason recorded earlier wins over the endpoint's; finish() below dereferences `closed`, so
    // it must be set by then.
    if (!st->closed) st->closed = why;
    const Quic* c = s.core.connection(h);
    // A connection that the core no longer has is reported as path 0 with the statistics saved in
    // `final_stats`.
    st->finish(*st->closed, c ? final_path_stats(*c) : std::vector<std::pair<PathId, PathStats>>{{0, st->final_stats}});
    st->changed.notify_waiters();
    st->wake.notify_waiters();
  }
}

// ------------------------------------------------------------------ Path

std::optional<FourTuple> Path::four_tuple() const {
  // Held until the return value is made, since the pointer from live_path() may be used only under
  // this lock.
  std::lock_guard lk(ref_->st->mu);
  Quic* c = live_path(*ref_->ep, *ref_->st, id_);
  return c ? c->path_four_tuple(id_) : std::nullopt;
}

std::optional<PathStats> Path::stats() const {
  std::lock_guard lk(ref_->st->mu);
  Quic* c = live_path(*ref_->ep, *ref_->st, id_);
  if (!c) return std::nullopt;
  return c->path_stats(id_);
}

util::Result<void, PathError> Path::ping() const {
  auto& ep = *ref_->ep;
  std::lock_guard lk(ref_->st->mu);
  Quic* c = live(ep, *ref_->st);
  if (!c) return std::unexpected(PathError(PathErrorKind::ClosedPath));
  // An absent path is left to the core, whose error lift() converts. The core does no I/O itself,
  // so the driver must be woken for the ping to leave.
  auto r = lift(c->ping_path(id_));
  ep.wake_driver(*ref_->st);
  return r;
}

std::optional<PathStatus> Path::status() const {
  std::lock_guard lk(ref_->st->mu);
  Quic* c = live_path(*ref_->ep, *ref_->st, id_);
  return c ? c->path_status(id_) : std::nullopt;
}

// Returns the status from before the change, read under the same lock so that no other handle's
// change can come between.
util::Result<PathStatus, PathError> Path::set_status(PathStatus s) const {
  auto& ep = *ref_->ep;
  std::lock_guard lk(ref_->st->mu);
  Quic* c = live(ep, *ref_->st);
  if (!c) return std::unexpected(PathError(PathErrorKind::ClosedPath));
  if (!c->is_multipath()) return std::unexpected(PathError(PathErrorKind::MultipathNotNegotiated));
  const std::optional<PathStatus> prev = c->path_status(id_);
  auto r = lift(c->set_path_status(id_, s));
  if (!r) return std::unexpected(r.error());
  ep.wake_driver(*ref_->st);
  return prev.value_or(PathStatus::Available);
}

util::Result<void, PathError> Path::close() const {
  auto& ep = *ref_->ep;
  BothLocks lk(ep, *ref_->st);
  Quic* c = live(ep, *ref_->st);
  if (!c) return std::unexpected(PathError(PathErrorKind::ClosedPath));
  auto r = lift(c->close_path(id_, kApplicationAbandonPath, ep.clock.now()));
  // Runs after a refusal too, such as that of the last open path. It needs both locks, which is
  // why this method takes more than the connection's.
  ep.process(ref_->st->handle);
  ep.wake_driver(*ref_->st);
  return r;
}

util::Result<std::optional<Duration>, PathError> Path::set_max_idle_timeout(std::optional<Duration> t) const {
  auto& ep = *ref_->ep;
  std::lock_guard lk(ref_->st->mu);
  Quic* c = live(ep, *ref_->st);
  if (!c) return std::unexpected(PathError(PathErrorKind::ClosedPath));
  auto r = lift(c->set_path_idle_timeout(id_, t));
  if (!r) return std::unexpected(r.error());
  ep.wake_driver(*ref_->st);
  // `path_idle` remembers what was last set here. operator[] makes an empty entry for a path
  // without one, so the first call returns nullopt; after 30 s is set, the next call returns 30 s.
  // A refused change has returned above and keeps the old entry.
  return std::exchange(ref_->st->path_idle[id_], t);
}

WeakPath Path::downgrade() const {
  WeakPath w;
  w.ref_ = ref_;
  w.id_ = id_;
  return w;
}

Connection Path::connection() const { return Connection(ref_); }

std::optional<Path> WeakPath::upgrade() const {
  // Declared before the lock guard so that it outlives it: the mutex is reached through r, which
  // may turn out to hold the last strong reference.
  auto r = ref_.lock();
  if (!r) return std::nullopt;
  {
    std::lock_guard lk(r->st->mu);
    if (!live_path(*r->ep, *r->st, id_)) return std::nullopt;
  }
  return Path(std::move(r), id_);
}

namespace {

// Takes its own references: the awaitable may outlive the PendingPath.
rt::awaitable<util::Result<Path, OpenPathError>> wait_established(std::shared_ptr<ConnRef> ref, PathId id) {
  // `changed` is one signal for the whole connection, so a wake may concern something else and the
  // state is checked afresh.
  for (;;) {
    std::optional<rt::Notified> ticket;
    {
      std::lock_guard lk(ref->st->mu);
      ConnState& st = *ref->st;
      // Checked before the connection itself, so an abandoned path gives ValidationFailed even
      // when the connection has ended since.
      if (st.abandoned.contains(id)) co_return std::unexpected(OpenPathError(OpenPathErrorKind::ValidationFailed));
      Quic* c = live(*ref->ep, st);
      if (!c) co_return std::unexpected(OpenPathError(OpenPathErrorKind::EndpointStopping));
      // The set is filled by events while the core may already have dropped the path; then the
      // wait goes on until the abandonment or the connection's end is recorded.
      if (st.established.contains(id) && core_has_path(*c, id)) co_return Path::make(ref, id);
      // Taken under the same lock as the checks, so that a change made between unlocking and
      // waiting is not missed.
      ticket = st.changed.notified();
    }
    // The mutex is released by now: a coroutine may resume on another thread, which must not
    // unlock it.
    co_await ticket->wait();
  }
}

}  // namespace

rt::awaitable<util::Result<Path, OpenPathError>> PendingPath::established() const {
  return wait_established(ref_, id_);
}

// ------------------------------------------------------------------ Connection

CloseFuture Connection::close_future() const { return ref_->st->close_signal; }

std::optional<Path> Connection::path(PathId id) const {
  std::lock_guard lk(ref_->st->mu);
  if (!live_path(*ref_->ep, *ref_->st, id)) return std::nullopt;
  return Path(ref_, id);
}

std::vector<PathId> Connection::path_ids() const {
  std::lock_guard lk(ref_->st->mu);
  Quic* c = live(*ref_->ep, *ref_->st);
  return c ? c->path_ids() : std::vector<PathId>{};
}

// The first check that fails decides the error: a server-side call with port 0 gives
// ServerSideNotAllowed, not InvalidRemoteAddress. Success says only that the path exists or was
// begun; established() on the result tells how it ended.
util::Result<PendingPath, OpenPathError> Connection::open_path_ensure(const FourTuple& addr, PathStatus initial) const {
  auto& ep = *ref_->ep;
  BothLocks lk(ep, *ref_->st);
  ConnState& st = *ref_->st;
  Quic* c = live(ep, st);
  if (ep.closed || !c) return std::unexpected(OpenPathError(OpenPathErrorKind::EndpointStopping));
  if (!c->is_multipath()) return std::unexpected(OpenPathError(OpenPathErrorKind::MultipathNotNegotiated));
  if (st.side != Side::Client) return std::unexpected(OpenPathError(OpenPathErrorKind::ServerSideNotAllowed));
  if (!valid_remote(addr.remote)) return std::unexpected(OpenPathError(OpenPathErrorKind::InvalidRemoteAddress));
  auto r = c->open_path(addr, initial, ep.clock.now());
  if (!r) return std::unexpected(r.error());
  if (r->new_path) {
    // Forgets an earlier failure under this id, which wait_established() would otherwise report
    // for the new attempt. It comes before process(), which moves events in and may record a fresh
    // abandonment.
    st.abandoned.erase(r->path_id);
    ep.process(st.handle);
    ep.wake_driver(st);
  }
  return PendingPath(ref_, r->path_id);
}

PathEvents Connection::path_events() const {
  std::lock_guard lk(ref_->st->mu);
  return ref_->st->path_events.subscribe();
}

NatTraversalEvents Connection::nat_traversal_events() const {
  std::lock_guard lk(ref_->st->mu);
  return ref_->st->nat_events.subscribe();
}

namespace {

// Runs f with both locks held, because process() follows it. The return type is f's own, so
// ConnectionClosed converts to whichever NatResult f gives. f must not take either lock again, as
// std::mutex is not recursive.
template <class F>
auto with_nat(const std::shared_ptr<ConnRef>& ref, F&& f) -> decltype(f(std::declval<NatTraversal&>(), std::declval<Quic&>())) {
  auto& ep = *ref->ep;
  BothLocks lk(ep, *ref->st);
  Quic* c = live(ep, *ref->st);
  if (!c) return std::unexpected(NatTraversalError(NatTraversalErrorKind::ConnectionClosed));
  auto r = f(c->nat_traversal(), *c);
  // Frames or probes may be queued.
  ep.process(ref->st->handle);
  ep.wake_driver(*ref->st);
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

// with_nat() has turned a closing connection away before the lambda runs. The address family for
// the round is that of path 0's remote address.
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
  const Instant now = ep.clock.now();
  // Without a hint, a path counts as recoverable. A default-constructed local address means that
  // none is known, and the hint gets nullopt for it.
  const PathHint survives = [hint](const FourTuple& t) {
    if (!hint) return true;
    std::optional<SocketAddr> local;
    if (t.local != SocketAddr{}) local = t.local;
    return hint->is_path_recoverable(t.remote, local);
  };
  const auto conns = ep.conns;  // process() may remove from it
  for (const auto& [h, st] : conns) {
    std::lock_guard cl(st->mu);
    Quic* c = ep.conn(*st);
    if (!c || c->close_reason()) continue;
    c->network_change(survives, now);
    ep.process(h);
    // Wakes a connection's own driver; the connections that the endpoint's driver serves share the
    // single wake after the loop.
    if (st->own) st->wake.notify_waiters();
  }
  ep.wake.notify_waiters();
}

}  // namespace ruvo::quic::io
