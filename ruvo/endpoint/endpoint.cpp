/*
 * Runs an endpoint's life: dialling, accepting, authenticating connections and closing. An
 * outgoing connect passes the hooks, resolves the address and starts a QUIC handshake; an accepted
 * Incoming starts one from the other side. Both end in Connecting::complete, which authenticates
 * the peer, registers the connection and asks the hooks again. The shared core holds a shutdown
 * token, cancelled when closing begins, and a closed flag, set when it has ended; new work checks
 * the token, waiting closers the flag.
 */
#include "ruvo/endpoint/endpoint.hpp"

#include <sodium.h>

#include "ruvo/endpoint/endpoint_impl.hpp"
#include "ruvo/quic/identity.hpp"
#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace ruvo::endpoint {

namespace rt = util::rt;
namespace diag = util::diag;
using namespace std::chrono_literals;

namespace {
// How long close lets the connections send their close and drain.
constexpr auto kCloseDrainLimit = 3s;

// As a default argument, current() is evaluated at the call site, so the error records where it
// arose and not this helper.
ConnectError connect_err(ConnectSetupError e, std::source_location loc = std::source_location::current()) {
  return ConnectError(ConnectErrorKind::Connect, std::move(e), loc);
}
ConnectError connecting_err(ConnectingError e, std::source_location loc = std::source_location::current()) {
  return ConnectError(ConnectErrorKind::Connecting, std::move(e), loc);
}
}  // namespace

// One handshake from start to result, for either direction. `pending` holds it while it runs and
// `handshake` holds its outcome. The state sits on the heap, so moving a Connecting moves only the
// pointer and the running handshake's references stay good.
struct Connecting::State {
  explicit State(Endpoint e) : ep(std::move(e)) {}
  Endpoint ep;
  // What the QUIC layer's handshake refers to, kept at a stable place.
  std::shared_ptr<const quic::io::Endpoint> quic;
  quic::ClientConfig cfg;
  quic::SocketAddr remote;
  std::optional<quic::io::Incoming> incoming;
  std::optional<ruvo_base::EndpointId> dialled;
  std::optional<rt::awaitable<util::Result<quic::io::Connection, quic::io::ConnectError>>> pending;
  std::optional<util::Result<quic::io::Connection, quic::io::ConnectError>> handshake;
  bool completed = false;

  // Later calls return at once with the stored outcome, which lets alpn() and complete() share one
  // handshake. Two callers must not wait at the same time, because the first moves `pending` out.
  rt::awaitable<void> wait_handshake() {
    if (handshake) co_return;
    auto r = co_await std::move(*pending);
    pending.reset();
    handshake.emplace(std::move(r));
    // The QUIC endpoint is needed only during the handshake; letting go here keeps a finished
    // Connecting from holding it open.
    quic.reset();
  }
};

// ------------------------------------------------------------------ Endpoint

Endpoint::Handle::~Handle() {
  // A destructor can't await, so this path aborts tasks and binding without the drain that close()
  // gives its connections.
  EndpointCore& c = *core;
  if (c.closed.load()) return;
  diag::error("ruvo::socket", "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.");
  diag::Span span(diag::Level::Info, "ruvo::socket", "abort");
  auto guard = span.enter();
  if (c.shutdown.is_cancelled()) return;
  diag::trace("ruvo::socket", "socket aborting...");
  c.shutdown.cancel();
  c.runtime.abort();
  if (c.binding) c.binding->abort();
  // Set before the notification, so a woken waiter that checks the flag finds it true.
  c.closed.store(true);
  c.close_done.notify_waiters();
  diag::trace("ruvo::socket", "socket closed");
}

EndpointCore& Endpoint::core() const { return *h_->core; }
const ruvo_base::EndpointId& Endpoint::id() const { return core().id; }
const ruvo_base::SecretKey& Endpoint::secret_key() const { return core().key; }
Runtime& Endpoint::runtime() const { return core().runtime; }
std::vector<ruvo_base::SocketAddr> Endpoint::bound_sockets() const { return core().binding->local_addrs(); }
// True as soon as closing starts, not only when it has finished.
bool Endpoint::is_closed() const { return core().closed.load() || core().shutdown.is_cancelled(); }

util::Result<ruvo_dns::DnsResolver, Closed> Endpoint::dns_resolver() const {
  if (is_closed()) return std::unexpected(Closed(ClosedKind::Closed));
  return *core().dns_resolver;
}
const std::optional<ruvo_base::Url>& Endpoint::proxy_url() const { return core().proxy_url; }
const std::optional<ruvo_dns::AddrFilter>& Endpoint::addr_filter() const { return core().addr_filter; }
const std::optional<std::string>& Endpoint::user_data_for_address_lookup() const { return core().user_data; }

// Returns a copy made under the lock, since set_alpns may replace the list at the same time.
std::vector<std::string> Endpoint::alpns() const {
  std::lock_guard lk(core().mu);
  return core().alpns;
}

void Endpoint::set_alpns(std::vector<std::string> alpns) const {
  auto& c = core();
  auto q = c.binding->quic();
  if (is_closed() || !q) {
    diag::warn(kEndpointTarget, "Attempting to set ALPNs for a closed endpoint. Ignoring.");
    return;
  }
  // Held across both the list and the server configuration, so concurrent calls can't leave the
  // two out of step.
  std::lock_guard lk(c.mu);
  c.alpns = std::move(alpns);
  q->set_server_config(make_quic_server_config(c.cfg, c.alpns));
}

void Endpoint::spread_connections(std::vector<util::rt::Executor> executors) const {
  if (auto q = core().binding->quic()) q->spread_connections(std::move(executors));
}

rt::awaitable<util::Result<Connection, ConnectError>> Endpoint::connect(ruvo_base::EndpointAddress addr,
                                                                        std::string alpn) const {
  return connect_with_opts(std::move(addr), std::move(alpn), {});
}

rt::awaitable<util::Result<Connection, ConnectError>> Endpoint::connect_with_opts(ruvo_base::EndpointAddress addr,
                                                                                  std::string alpn,
                                                                                  ConnectOptions opts) const {
  // The span's fields read `addr` and `alpn`, so it must be built before the next statement moves
  // them away.
  diag::Span span(diag::Level::Info, kEndpointTarget, "connect",
                  {{"me", id().fmt_short()}, {"remote", addr.id.fmt_short()}, {"alpn", util::utf8_lossy(alpn)}});
  return rt::with_span(std::move(span), connect_in_span(std::move(addr), std::move(alpn), std::move(opts)));
}

rt::awaitable<util::Result<Connection, ConnectError>> Endpoint::connect_in_span(ruvo_base::EndpointAddress addr,
                                                                                std::string alpn,
                                                                                ConnectOptions opts) const {
  // A coroutine's frame holds only the `this` pointer; the copy keeps the endpoint alive across
  // the awaits even if the caller drops its own.
  Endpoint self = *this;
  auto& c = self.core();
  if (self.is_closed()) co_return std::unexpected(connect_err(ConnectSetupError(ConnectSetupErrorKind::EndpointClosed)));
  const std::string alpn_text = util::utf8_lossy(alpn);
  // Hooks run in order and the first refusal ends the attempt before anything is resolved. They
  // come before the two checks below, so a hook may see the endpoint's own id or an empty ALPN.
  for (const auto& hook : c.hooks) {
    if (!co_await hook->before_connect(addr, alpn)) {
      co_return std::unexpected(connect_err(ConnectSetupError(ConnectSetupErrorKind::LocallyRejected)));
    }
  }
  if (addr.id == c.id) co_return std::unexpected(connect_err(ConnectSetupError(ConnectSetupErrorKind::SelfConnect)));
  if (alpn.empty()) co_return std::unexpected(connect_err(ConnectSetupError(ConnectSetupErrorKind::InvalidAlpn)));

  diag::debug("ruvo::_events::conn::connecting", "", {{"remote_id", addr.id.fmt_short()}, {"alpn", alpn_text}});
  {
    std::string relay, ips;
    for (const auto& t : addr.addrs) {
      if (t.is_relay() && relay.empty()) relay = t.to_text();
      if (t.is_ip()) ips += (ips.empty() ? "" : ", ") + t.to_text();
    }
    diag::debug(kEndpointTarget, "connecting", {{"relay_url", relay}, {"ip_addresses", "[" + ips + "]"}});
  }

  auto dest = co_await c.binding->resolve_remote(addr);
  if (!dest) co_return std::unexpected(connect_err(std::move(dest.error())));
  // Hooks and resolving may have taken a while, so a QUIC endpoint that has gone in the meantime
  // is caught here as closed.
  auto q = c.binding->quic();
  if (!q) co_return std::unexpected(connect_err(ConnectSetupError(ConnectSetupErrorKind::EndpointClosed)));

  // The requested ALPN leads and the extras follow in the caller's order: "x" with {"y", "z"}
  // gives x, y, z.
  std::vector<std::string> alpns{alpn};
  alpns.insert(alpns.end(), opts.additional_alpns.begin(), opts.additional_alpns.end());
  auto st = std::make_unique<Connecting::State>(self);
  st->quic = q;
  st->cfg = make_quic_client_config(c.cfg, alpns, opts.transport ? *opts.transport : *c.cfg.transport);
  st->cfg.server_name = quic::identity::encode_server_name(addr.id.as_bytes());
  st->remote = *dest;
  st->dialled = addr.id;
  // The handshake refers to the configuration and address inside the state, so both must be
  // complete before this line.
  st->pending.emplace(q->connect(st->cfg, st->remote));
  q.reset();
  Connecting connecting(std::move(st));

  co_await connecting.s_->wait_handshake();
  // An attempt that could not even be started is reported as a connect error. Failures of a
  // handshake that did start go on to complete(), which turns them into connecting errors.
  if (auto& hs = *connecting.s_->handshake; !hs && !hs.error().reason && hs.error().setup) {
    co_return std::unexpected(connect_err(quic_connect(*hs.error().setup)));
  }
  auto done = co_await connecting.complete();
  if (!done) co_return std::unexpected(connecting_err(std::move(done.error())));
  diag::debug(kEndpointTarget, "Connection established.",
              {{"me", c.id.fmt_short()}, {"remote", addr.id.fmt_short()}, {"alpn", alpn_text}});
  co_return std::move(*done);
}

rt::awaitable<void> Endpoint::wait_for_addr() const {
  rt::Notify never;
  co_await never.wait();
}

rt::awaitable<std::optional<Incoming>> Endpoint::accept() const {
  Endpoint self = *this;
  auto& c = self.core();
  auto q = c.binding->quic();
  if (!q || self.is_closed()) co_return std::nullopt;
  // The outer optional is empty when shutdown came first, the inner one when the QUIC endpoint has
  // no more connections to give; callers see both as the end.
  auto got = co_await c.shutdown.run_until_cancelled(q->accept());
  q.reset();
  if (!got || !*got) co_return std::nullopt;
  Incoming inc(self, std::move(**got));
  diag::debug("ruvo::_events::conn::incoming", "", {{"remote_addr", inc.remote_addr().to_text()}});
  co_return std::optional<Incoming>(std::move(inc));
}

rt::awaitable<void> Endpoint::close() const {
  Endpoint self = *this;
  auto& c = self.core();
  if (c.shutdown.is_cancelled()) {
    // A close is under way (or done): wait for its end.
    while (!c.closed.load()) {
      // The ticket is taken before the flag is read again, so a notification arriving between that
      // check and the wait is not lost.
      auto n = c.close_done.notified();
      if (c.closed.load()) break;
      co_await n.wait();
    }
    co_return;
  }
  c.shutdown.cancel();
  if (auto q = c.binding->quic()) {
    q->close(0, "");
    rt::Clock clock;
    // The result is ignored on purpose: connections still draining after 3 s do not hold up the
    // rest. This precedes closing the binding because the close messages leave through its
    // sockets.
    co_await clock.timeout(kCloseDrainLimit, q->wait_idle());
  }
  co_await c.binding->close();
  co_await c.runtime.shutdown();
  c.binding->abort();
  // Set last, so other callers of close() return only when everything above is done, and the
  // handle's destructor then has nothing to abort.
  c.closed.store(true);
  c.close_done.notify_waiters();
}

// ---------------------------------------------------------------- Connecting

Connecting::Connecting(std::unique_ptr<State> s) : s_(std::move(s)) {}
// The special members are defined here because the unique_ptr needs the complete State type, which
// only this source file has.
Connecting::Connecting(Connecting&&) noexcept = default;
Connecting& Connecting::operator=(Connecting&&) noexcept = default;
Connecting::~Connecting() = default;

// Leaves the outcome in place for complete(). Call it before that one, which moves the connection
// out.
rt::awaitable<util::Result<std::string, AlpnError>> Connecting::alpn() {
  co_await s_->wait_handshake();
  auto& hs = *s_->handshake;
  if (!hs) co_return std::unexpected(AlpnError(AlpnErrorKind::ConnectionError, quic_error(hs.error())));
  auto a = hs->alpn();
  if (a.empty()) co_return std::unexpected(AlpnError(AlpnErrorKind::Unavailable));
  co_return a;
}

rt::awaitable<util::Result<Connection, ConnectingError>> Connecting::complete() {
  if (s_->completed) util::panic("Connecting polled after it completed");
  co_await s_->wait_handshake();
  // Marked before the outcome is examined, so a failed attempt counts as completed too and a
  // second call panics.
  s_->completed = true;
  auto& hs = *s_->handshake;
  if (!hs) co_return std::unexpected(ConnectingError(ConnectingErrorKind::ConnectionError, quic_error(hs.error())));
  quic::io::Connection conn = std::move(*hs);

  // Authentication: the remote id first, then the ALPN.
  std::optional<AuthenticationError> auth;
  auto rid = remote_id_from_certificate(conn);
  if (!rid) {
    auth.emplace(AuthenticationErrorKind::RemoteId, std::move(rid.error()));
  } else if (conn.alpn().empty()) {
    auth.emplace(AuthenticationErrorKind::NoAlpn);
  }
  if (auth) {
    // If the connection has already been closed, the close reason explains the missing id or ALPN
    // better than an authentication error, so it takes precedence.
    if (auto reason = conn.close_reason()) {
      co_return std::unexpected(ConnectingError(ConnectingErrorKind::ConnectionError, quic_connection_error(*reason)));
    }
    co_return std::unexpected(ConnectingError(ConnectingErrorKind::HandshakeFailure, std::move(*auth)));
  }
  const std::string alpn = conn.alpn();
  diag::debug("ruvo::_events::conn::connected", "",
              {{"conn_id", std::to_string(conn.stable_id())},
               {"side", conn.side() == quic::Side::Client ? "client" : "server"},
               {"remote_id", rid->fmt_short()},
               {"alpn", util::utf8_lossy(alpn)}});

  // Registration: an endpoint that is shutting down takes no new connection.
  auto& core = s_->ep.core();
  if (core.shutdown.is_cancelled()) {
    co_return std::unexpected(ConnectingError(ConnectingErrorKind::InternalConsistencyError, actor_stopped()));
  }
  auto paths = co_await core.binding->add_connection(*rid, conn);
  if (!paths) {
    co_return std::unexpected(ConnectingError(ConnectingErrorKind::InternalConsistencyError, std::move(paths.error())));
  }
  Connection out(std::move(conn), *rid, alpn);
  // Uses out.quic() because `conn` has been moved from. Done before the hooks run, so they and any
  // copies they keep can see the paths.
  out.set_paths(std::move(*paths), core.binding->adapt(out.quic()));
  for (const auto& hook : core.hooks) {
    auto verdict = co_await hook->after_handshake(out);
    if (!verdict.accept) {
      // The refusing hook picks the code and reason the peer receives, and the hooks after it are
      // not asked.
      out.close(verdict.error_code, verdict.reason);
      co_return std::unexpected(ConnectingError(ConnectingErrorKind::LocallyRejected));
    }
  }
  co_return out;
}

// ------------------------------------------------------------------ Incoming

Incoming::Incoming(Endpoint ep, quic::io::Incoming inc) : ep_(std::move(ep)), inc_(std::move(inc)) {}
Incoming::Incoming(Incoming&& o) noexcept : ep_(std::move(o.ep_)), inc_(std::move(o.inc_)) {
  // A moved-from optional still counts as holding a value; without these resets the source's
  // destructor would refuse an attempt it no longer owns.
  o.ep_.reset();
  o.inc_.reset();
}
Incoming& Incoming::operator=(Incoming&& o) noexcept {
  if (this != &o) {
    // An attempt this object still holds is about to be overwritten, so it is refused first, as
    // the destructor would do.
    if (inc_) inc_->refuse();
    ep_ = std::move(o.ep_);
    inc_ = std::move(o.inc_);
    o.ep_.reset();
    o.inc_.reset();
  }
  return *this;
}
Incoming::~Incoming() {
  // An attempt nobody decided on is refused. The deciding methods clear `inc_`, so this has no
  // effect after them.
  if (inc_) inc_->refuse();
}

// Needs an attempt that is still undecided: accepting, refusing or moving from the object leaves
// both optionals or `inc_` empty.
ruvo_base::TransportAddress Incoming::remote_addr() const {
  return ep_->core().binding->transport_address(inc_->remote_address());
}
bool Incoming::remote_address_validated() const { return inc_->remote_address_validated(); }

Connecting Incoming::accept() && {
  auto st = std::make_unique<Connecting::State>(*ep_);
  // Moved into the state before accept() is called on it, so the handshake refers to the object at
  // its lasting address.
  st->incoming.emplace(std::move(*inc_));
  inc_.reset();
  st->pending.emplace(st->incoming->accept());
  return Connecting(std::move(st));
}

util::Result<void, Incoming> Incoming::retry() && {
  // On failure the attempt goes back to the caller whole, still to be accepted, refused or
  // ignored.
  if (!inc_->retry()) return std::unexpected(std::move(*this));
  inc_.reset();
  return {};
}
void Incoming::refuse() && {
  inc_->refuse();
  inc_.reset();
}
void Incoming::ignore() && {
  inc_->ignore();
  // Without this reset the destructor would refuse the attempt and so answer a peer that was meant
  // to be ignored.
  inc_.reset();
}

}  // namespace ruvo::endpoint
