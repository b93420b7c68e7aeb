/*
 * Carries the endpoint's requests to its socket and brings the answers back. bind_socket spawns
 * the socket and wraps the handle in a Binding. After that, resolve_remote gives the address to
 * dial, and add_connection registers the connection once its handshake is done; both post a
 * message to the socket's actor and wait on a one-use reply channel. The socket handle and the
 * QUIC endpoint are guarded by the mutex because abort empties them, while the address maps and
 * the inbox are set at construction and are read without it.
 */
#include "ruvo/endpoint/binding.hpp"

#include "ruvo/quic/addr_asio.hpp"
#include "ruvo/socket/remote_map/quic_conn_adapter.hpp"

namespace ruvo::endpoint {

namespace rt = util::rt;
namespace rm = socket::remote_map;

quic::SocketAddr to_quic_addr(const ruvo_base::SocketAddr& a) { return quic::from_asio_unmapped(a); }
ruvo_base::SocketAddr from_quic_addr(const quic::SocketAddr& a) { return quic::to_asio(a); }

namespace {

// The lookup failure as the connect's NoAddress source.
util::Error lookup_error(const rm::AddressLookupResolveError& e) {
  if (e.kind == rm::AddressLookupResolveError::Kind::NoServiceConfigured) {
    return util::Error("AddressLookupError", "NoServiceConfigured", "No address lookup configured");
  }
  std::string text = "All address lookup services failed or produced no results";
  // Each service's error goes on its own indented line, so two errors give three lines; with no
  // errors the text is the heading alone.
  for (const auto& s : e.errors) text += "\n    " + s;
  return util::Error("AddressLookupError", "NoResults", std::move(text));
}

// Tries IP, then relay, then custom. The last line dereferences without a test, so it relies on an
// address being one of these three. Of a relay path only the url is kept.
ruvo_base::TransportAddress to_transport_address(const socket::TransportsAddr& a) {
  if (const auto* ip = a.ip_addr()) return ruvo_base::TransportAddress(*ip);
  if (const auto* r = a.relay_path()) return ruvo_base::TransportAddress(r->url);
  return ruvo_base::TransportAddress(*a.custom_addr());
}

BindFailureKind kind_of(socket::BindFailureKind k) {
  switch (k) {
    case socket::BindFailureKind::Sockets: return BindFailureKind::Sockets;
    case socket::BindFailureKind::CreateQuicEndpoint: return BindFailureKind::CreateQuicEndpoint;
    case socket::BindFailureKind::CreateNetmonMonitor: return BindFailureKind::CreateNetmonMonitor;
    case socket::BindFailureKind::InvalidTransportConfig: return BindFailureKind::InvalidTransportConfig;
  }
  // Reached only by a value outside the enumerators; a new enumerator needs its own case or it is
  // reported as Sockets.
  return BindFailureKind::Sockets;
}

}  // namespace

// Members initialise in declaration order, so socket_ must stay declared ahead of the others:
// their initialisers read socket_, since the parameter has been moved from by then.
Binding::Binding(std::shared_ptr<socket::SocketHandle> s)
    : socket_(std::move(s)),
      quic_(std::make_shared<const quic::io::Endpoint>(*socket_->endpoint)),
      maps_(socket_->sock->mapped_addrs),
      inbox_(socket_->inbox) {}

std::shared_ptr<const quic::io::Endpoint> Binding::quic() const {
  std::lock_guard lk(mu_);
  return quic_;
}

std::vector<ruvo_base::SocketAddr> Binding::local_addrs() const {
  std::shared_ptr<socket::SocketHandle> s;
  {
    std::lock_guard lk(mu_);
    s = socket_;
  }
  // After abort there is no socket and the list is empty. The lock is already released here, and
  // the local copy keeps the handle alive while the watch is read.
  if (!s) return {};
  std::vector<ruvo_base::SocketAddr> out;
  for (const auto& a : s->sock->local_addrs_watch.get()) {
    if (const auto* ip = a.ip_addr()) out.push_back(*ip);
  }
  return out;
}

rt::awaitable<util::Result<quic::SocketAddr, ConnectSetupError>> Binding::resolve_remote(
    const ruvo_base::EndpointAddress& addr) const {
  auto [tx, rx] = rt::oneshot::channel<rm::ResolveOutcome>();
  socket::SocketActorMessage msg{socket::SocketActorMessage::ResolveRemote{
      addr.id, rm::ResolveRemote{std::set<ruvo_base::TransportAddress>(addr.addrs.begin(), addr.addrs.end()),
                                 std::move(tx)}}};
  auto sent = co_await inbox_.send(std::move(msg));
  // A failed send and a reply channel dropped unanswered both mean that the actor is gone, so both
  // give the same error.
  if (!sent) co_return std::unexpected(internal_consistency(actor_stopped()));
  auto answer = co_await rx.recv();
  if (!answer) co_return std::unexpected(internal_consistency(actor_stopped()));
  // The reply has two layers: the outer one says whether the actor answered, the inner one whether
  // the lookup succeeded.
  if (!*answer) co_return std::unexpected(no_address(lookup_error(answer->error())));
  co_return to_quic_addr(maps_.endpoint_addrs.get_or_insert(addr.id).socket_addr());
}

std::shared_ptr<rm::QuicConn> Binding::adapt(const quic::io::Connection& conn) const {
  return rm::QuicConnAdapter::make(conn, maps_);
}

rt::awaitable<util::Result<rm::PathWatcherConnHandle, RemoteStateActorStoppedError>> Binding::add_connection(
    const ruvo_base::EndpointId& remote, const quic::io::Connection& conn) const {
  using Out = util::Result<rm::PathWatcherConnHandle, RemoteStateActorStoppedError>;
  auto [tx, rx] = rt::oneshot::channel<rm::PathWatcherConnHandle>();
  socket::SocketActorMessage msg{
      socket::SocketActorMessage::AddConnection{remote, rm::AddConnection{adapt(conn), std::move(tx)}}};
  auto sent = co_await inbox_.send(std::move(msg));
  if (!sent) co_return Out(std::unexpected(actor_stopped()));
  auto answer = co_await rx.recv();
  if (!answer) co_return Out(std::unexpected(actor_stopped()));
  co_return Out(std::move(*answer));
}

ruvo_base::TransportAddress Binding::transport_address(const quic::SocketAddr& a) const {
  const auto addr = from_quic_addr(a);
  // An address without an entry in the maps is taken as a plain IP address and returned as it is.
  if (auto t = socket::lookup_transport_address(maps_, addr)) return to_transport_address(*t);
  return ruvo_base::TransportAddress(addr);
}

rt::awaitable<void> Binding::close() const {
  std::shared_ptr<socket::SocketHandle> s;
  {
    std::lock_guard lk(mu_);
    s = socket_;
  }
  // The mutex is not held across the suspension, as the coroutine may resume on another thread.
  // socket_ stays set, so quic() still returns the endpoint after a close.
  if (s) co_await s->close();
}

void Binding::abort() {
  std::shared_ptr<socket::SocketHandle> s;
  std::shared_ptr<const quic::io::Endpoint> q;
  {
    std::lock_guard lk(mu_);
    // Moving leaves both members null, so a second abort finds nothing to do. The calls below run
    // outside the lock, and connections are closed before the socket's tasks are stopped.
    s = std::move(socket_);
    q = std::move(quic_);
  }
  if (q) q->close(0, "");
  if (s) s->abort();
}

rt::awaitable<util::Result<std::unique_ptr<Binding>, BindFailure>> bind_socket(rt::Executor ex,
                                                                               SocketBindOptions opts) {
  using Out = util::Result<std::unique_ptr<Binding>, BindFailure>;
  socket::SocketOptions so;
  so.transports = std::move(opts.transports);
  so.user_data = std::move(opts.user_data);
  so.proxy_url = std::move(opts.proxy_url);
  so.dns_resolver = std::move(opts.dns_resolver);
  so.path_selector = std::move(opts.path_selector);
  so.server_config = std::move(opts.server);
  so.bind_context = std::move(opts.bind_context);
  so.clock = opts.clock;
  auto spawned = co_await socket::SocketHandle::spawn(ex, std::move(so));
  if (!spawned) {
    const auto& f = spawned.error();
    // The source is optional; it is copied into the new failure while `spawned` still owns it.
    if (const util::Error* src = f.source()) co_return Out(std::unexpected(BindFailure(kind_of(f.kind()), *src)));
    co_return Out(std::unexpected(BindFailure(kind_of(f.kind()))));
  }
  // Held by pointer because a Binding contains a mutex and so cannot be moved.
  co_return Out(std::make_unique<Binding>(std::move(*spawned)));
}

}  // namespace ruvo::endpoint
