/*
 * Runs DNS lookups for the endpoint and turns client failures into typed lookup errors. A
 * DnsResolver call loads the current Resolver from shared state, spawns the lookup and waits for
 * its result, the deadline or a reset, starting over in the last case. A link change replaces the
 * resolver first and wakes the waiting lookups afterwards, so that restarted ones find the new
 * one. On top of this, relay host resolution runs an IPv4 and an IPv6 lookup side by side and
 * streams addresses as they come in.
 */
#include "ruvo-dns/resolver.hpp"

#include <boost/asio/this_coro.hpp>

#include <deque>

#include "util/rt.hpp"

namespace ruvo_dns {

namespace rt = util::rt;

std::pair<std::string_view, std::string_view> error_names(DnsLookupKind k) {
  switch (k) {
    case DnsLookupKind::Timeout: return {"DnsLookupError", "Timeout"};
    case DnsLookupKind::NoResponse: return {"DnsLookupError", "NoResponse"};
    case DnsLookupKind::ResolveBoth: return {"DnsLookupError", "ResolveBoth"};
    case DnsLookupKind::MissingHost: return {"DnsLookupError", "MissingHost"};
    case DnsLookupKind::Resolve: return {"DnsLookupError", "Resolve"};
    case DnsLookupKind::InvalidResponse: return {"DnsLookupError", "InvalidResponse"};
    case DnsLookupKind::NxDomain: return {"DnsLookupError", "NxDomain"};
  }
  // Reached only when k holds a value outside the enumerators. The switch has no default, which
  // lets compilers warn when a new kind is not handled.
  return {"DnsLookupError", "Unknown"};
}

namespace {
// The ResolveBoth text is only a base; resolve_both() replaces it with one that names both causes.
const char* lookup_text(DnsLookupKind k) {
  switch (k) {
    case DnsLookupKind::Timeout: return "Request timed out";
    case DnsLookupKind::NoResponse: return "No response";
    case DnsLookupKind::ResolveBoth: return "Resolve failed";
    case DnsLookupKind::MissingHost: return "Missing host";
    case DnsLookupKind::Resolve: return "Failed to resolve";
    case DnsLookupKind::InvalidResponse: return "Invalid DNS response: not a query for _ruvo.z32encodedpubkey";
    case DnsLookupKind::NxDomain: return "Domain name does not exist (NXDOMAIN)";
  }
  return "";
}
}  // namespace

DnsLookupError::DnsLookupError(DnsLookupKind k, std::source_location loc) : TypedError(k, lookup_text(k), loc) {}

DnsLookupError DnsLookupError::resolve_both(DnsLookupError ipv4, DnsLookupError ipv6, std::source_location loc) {
  DnsLookupError e(DnsLookupKind::ResolveBoth, loc);
  // The text is built before the two errors are moved from below. With causes that display as
  // "Request timed out" and "No response" it reads "Resolve failed, IPv4: Request timed out, IPv6:
  // No response".
  e.with_text("Resolve failed, IPv4: " + ipv4.display() + ", IPv6: " + ipv6.display());
  // Held by pointer because a class cannot contain itself by value. Copies of the error share
  // these const causes.
  e.ipv4_ = std::make_shared<const DnsLookupError>(std::move(ipv4));
  e.ipv6_ = std::make_shared<const DnsLookupError>(std::move(ipv6));
  return e;
}

// Four client kinds have a direct counterpart, and for those the client error itself is not
// attached.
DnsLookupError DnsLookupError::from_client(const ClientError& c, std::source_location loc) {
  switch (c.kind()) {
    case ClientErrorKind::Timeout: return DnsLookupError(DnsLookupKind::Timeout, loc);
    case ClientErrorKind::NoConnections: return DnsLookupError(DnsLookupKind::NoResponse, loc);
    case ClientErrorKind::NxDomain: return DnsLookupError(DnsLookupKind::NxDomain, loc);
    case ClientErrorKind::InvalidResponse: return DnsLookupError(DnsLookupKind::InvalidResponse, loc);
    // Everything else becomes Resolve, whose fixed text says little, so the client error is
    // attached as the source to keep the detail.
    default: {
      DnsLookupError e(DnsLookupKind::Resolve, loc);
      e.with_source(c);
      return e;
    }
  }
}

std::pair<std::string_view, std::string_view> error_names(TxtLookupKind k) {
  // Any kind other than ParseError is named LookupFailed.
  return {"TxtLookupError", k == TxtLookupKind::ParseError ? "ParseError" : "LookupFailed"};
}

TxtLookupError::TxtLookupError(TxtLookupKind k, util::Error source, std::source_location loc)
    : TypedError(k, k == TxtLookupKind::ParseError ? "Malformed txt from lookup" : "Failed to resolve TXT record", loc) {
  with_source(std::move(source));
}

// ------------------------------------------------------------ DefaultResolver

namespace {
// The coroutine owns its client pointer and host through by-value parameters. A lookup under way
// thus keeps its client alive even after a link change has replaced the resolver that started it.
rt::awaitable<LookupResult<std::vector<IpAddr>>> ip_lookup(std::shared_ptr<DnsClient> c, std::string host, bool v6) {
  auto r = co_await c->lookup_ip(std::move(host), v6);
  if (!r) co_return util::unexpected(DnsLookupError::from_client(r.error()));
  co_return std::move(*r);
}
rt::awaitable<LookupResult<std::vector<TxtRecordData>>> txt_lookup(std::shared_ptr<DnsClient> c, std::string name) {
  auto r = co_await c->lookup_txt(std::move(name));
  if (!r) co_return util::unexpected(DnsLookupError::from_client(r.error()));
  co_return std::move(*r);
}
}  // namespace

// Not a coroutine itself: client_ is copied during the call, so the returned awaitable no longer
// refers to this object. The other two lookups work the same way.
rt::awaitable<LookupResult<std::vector<IpAddr>>> DefaultResolver::lookup_ipv4(std::string host) {
  return ip_lookup(client_, std::move(host), false);
}
rt::awaitable<LookupResult<std::vector<IpAddr>>> DefaultResolver::lookup_ipv6(std::string host) {
  return ip_lookup(client_, std::move(host), true);
}
rt::awaitable<LookupResult<std::vector<TxtRecordData>>> DefaultResolver::lookup_txt(std::string name) {
  return txt_lookup(client_, std::move(name));
}

std::shared_ptr<Resolver> DefaultResolver::reset() {
  // Starts from the settings the client was built with and passes the existing cache on, so
  // answers already obtained survive a link change.
  return std::make_shared<DefaultResolver>(DnsClient::build(client_->settings_as_built(), client_->cache()));
}

// ------------------------------------------------------------ builder

DnsResolverBuilder set_tls_client_config(DnsResolverBuilder b, TlsClientConfig config) {
  b.tls_client_config = std::move(config);
  return b;
}

DnsClientSettings client_settings(const DnsResolverBuilder& b) {
  DnsClientSettings s;
  s.nameservers = b.nameservers;
  s.use_system_config = b.use_system_config;
  s.system_paths = b.system_paths;
  s.clock = b.clock;
  // Without a fallback mode both fallback fields keep their defaults, and a fallback list set in
  // the builder is not passed on.
  if (b.fallback) {
    s.fallback_mode = *b.fallback;
    // With no list of its own the client's built-in fallback list applies,
    // and ours is empty: nothing is sent to servers no one configured.
    s.fallback_nameservers = b.fallback_nameservers;
  }
  s.tls = b.tls_client_config;
  return s;
}

// ------------------------------------------------------------ DnsResolver

struct DnsResolver::State {
  // Atomic because lookups load it while on_link_change() may be swapping it. A loaded pointer
  // keeps the old resolver alive for as long as its user needs it.
  std::atomic<std::shared_ptr<Resolver>> current;
  rt::Notify reset;
  rt::Clock clock;
};

// Copies of a DnsResolver share this state, so a link change reported through one copy also
// restarts lookups begun through another.
DnsResolver::DnsResolver(std::shared_ptr<Resolver> resolver, rt::Clock clock) : st_(std::make_shared<State>()) {
  st_->current.store(std::move(resolver));
  st_->clock = std::move(clock);
}

std::shared_ptr<Resolver> DnsResolver::current() const { return st_->current.load(); }
const rt::Clock& DnsResolver::clock() const { return st_->clock; }

void DnsResolver::on_link_change() const {
  auto old = st_->current.load();
  auto next = old->reset();
  // The swap succeeds only if the resolver is still the one that was reset. When two link changes
  // overlap, the loser discards its new resolver and stays silent, as the winner does the
  // notifying. The store comes before the notification so that woken lookups load the new
  // resolver.
  if (st_->current.compare_exchange_strong(old, next)) st_->reset.notify_waiters();
}

// Runs op against the current resolver until it finishes or times out, starting over after each
// reset. op may be called several times, so it must not use up its captures. slot points into the
// state that keep holds, hence the two must belong together.
template <class T, class Op>
static rt::awaitable<LookupResult<T>> lookup_restarting(std::shared_ptr<void> keep, std::atomic<std::shared_ptr<Resolver>>* slot,
                                                        rt::Notify reset, rt::Clock clock, rt::Duration timeout, Op op) {
  (void)keep;  // the state outlives the lookup
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Registered before the slot is loaded. If a swap falls between the two steps, the load
    // already sees the new resolver; if it comes later, this waiter is notified.
    auto notified = reset.notified();  // before anything can be missed
    // Computed anew in each round: with a timeout of 5 s and a reset after 3 s, the lookup may run
    // until 8 s after its start. Repeated resets can therefore extend the total wait without a
    // fixed bound.
    auto deadline = clock.now() + timeout;
    std::shared_ptr<Resolver> res = slot->load();
    rt::SpawnOptions opts;
    opts.own_strand = false;
    auto task = rt::spawn(ex, op(res), opts);
    // The index of the winner follows the argument order: 0 is the finished task, 1 the deadline,
    // 2 the reset.
    auto won = co_await rt::select_random(task.join_arm(), clock.at(deadline), notified.arm());
    if (won.index() == 0) {
      auto joined = std::get<0>(std::move(won));
      // A failed join means the task itself broke down. An ordinary DNS failure arrives inside the
      // joined value and is returned to the caller as it is.
      if (!joined) util::panic("DNS lookup task failed: " + joined.error().panic_message());
      co_return std::move(*joined);
    }
    if (won.index() == 1) co_return util::unexpected(DnsLookupError(DnsLookupKind::Timeout));
    // Reset: the task is dropped (aborted) with the handle; go again.
  }
}

// Gathers copies of the shared state and the host before returning, so the awaitable stays valid
// if this handle is destroyed first.
rt::awaitable<LookupResult<std::vector<IpAddr>>> DnsResolver::lookup_ipv4(std::string host, rt::Duration timeout) const {
  return lookup_restarting<std::vector<IpAddr>>(
      st_, &st_->current, st_->reset, st_->clock, timeout,
      [host = std::move(host)](std::shared_ptr<Resolver> r) -> rt::awaitable<LookupResult<std::vector<IpAddr>>> {
        // The inner lambda captures nothing and takes its values as parameters, which are copied
        // into the coroutine frame. Captures would live in the closure instead and could be gone
        // when the coroutine resumes. The host is copied rather than moved because a restart needs
        // it again.
        return [](std::shared_ptr<Resolver> r, std::string h) -> rt::awaitable<LookupResult<std::vector<IpAddr>>> {
          co_return co_await r->lookup_ipv4(std::move(h));
        }(std::move(r), host);
      });
}

rt::awaitable<LookupResult<std::vector<IpAddr>>> DnsResolver::lookup_ipv6(std::string host, rt::Duration timeout) const {
  return lookup_restarting<std::vector<IpAddr>>(
      st_, &st_->current, st_->reset, st_->clock, timeout,
      [host = std::move(host)](std::shared_ptr<Resolver> r) -> rt::awaitable<LookupResult<std::vector<IpAddr>>> {
        return [](std::shared_ptr<Resolver> r, std::string h) -> rt::awaitable<LookupResult<std::vector<IpAddr>>> {
          co_return co_await r->lookup_ipv6(std::move(h));
        }(std::move(r), host);
      });
}

rt::awaitable<LookupResult<std::vector<TxtRecordData>>> DnsResolver::lookup_txt(std::string name,
                                                                               rt::Duration timeout) const {
  return lookup_restarting<std::vector<TxtRecordData>>(
      st_, &st_->current, st_->reset, st_->clock, timeout,
      [name = std::move(name)](std::shared_ptr<Resolver> r) -> rt::awaitable<LookupResult<std::vector<TxtRecordData>>> {
        // Same pattern as in the address lookups: the frame owns the resolver and the name, and
        // the outer closure keeps its name for the next round.
        return [](std::shared_ptr<Resolver> r, std::string n) -> rt::awaitable<LookupResult<std::vector<TxtRecordData>>> {
          co_return co_await r->lookup_txt(std::move(n));
        }(std::move(r), name);
      });
}

std::optional<std::string> relay_host(const ruvo_base::Url& url) {
  if (!url.has_authority() || url.host_str().empty()) return std::nullopt;
  // Address literals come first, in their plain text form: "[::1]" in a URL gives "::1", which
  // IpAddr::parse can read back later.
  if (auto ip = url.host_ip()) return ip->to_string();
  // Only domain names remain useful for a lookup; any other kind of host counts as none.
  if (url.host_kind() != ruvo_base::HostKind::Domain) return std::nullopt;
  return std::string(url.host_str());
}

namespace {
rt::awaitable<rt::Executor> current_executor() { co_return co_await boost::asio::this_coro::executor; }

// Parameters are taken by value because the generator's body runs after the call that created it
// has returned. Each path that ends without an address yields exactly one error, so a consumer
// that reads to the end never sees an empty stream.
rt::Generator<RelayHostItem> relay_host_items(DnsResolver resolver, std::optional<std::string> host,
                                              rt::Duration timeout) {
  if (!host) {
    co_yield RelayHostItem(util::unexpected(DnsLookupError(DnsLookupKind::MissingHost)));
    co_return;
  }
  // A literal address ends the stream after one item and starts no task.
  if (auto lit = IpAddr::parse(*host)) {
    co_yield RelayHostItem(*lit);
    co_return;
  }
  auto ex = co_await current_executor();
  rt::SpawnOptions opts;
  opts.own_strand = false;
  // Both tasks are started before either is awaited, so the slower family does not delay the
  // faster one. Each has its own timeout.
  auto v4 = rt::spawn(ex, resolver.lookup_ipv4(*host, timeout), opts);
  auto v6 = rt::spawn(ex, resolver.lookup_ipv6(*host, timeout), opts);
  bool run4 = true, run6 = true, yielded = false;
  std::deque<IpAddr> queue;
  std::optional<DnsLookupError> err4, err6;
  for (;;) {
    // The queue is emptied before waiting again, so addresses of the first family reach the
    // consumer while the other lookup is still running.
    if (!queue.empty()) {
      IpAddr a = queue.front();
      queue.pop_front();
      yielded = true;
      co_yield RelayHostItem(a);
      continue;
    }
    // Checked only with an empty queue, so addresses from the last lookup are yielded before the
    // loop ends.
    if (!run4 && !run6) break;
    // A finished task's arm is switched off through its flag, since its result has already been
    // taken and it must not be joined a second time.
    auto won = co_await rt::select_random(rt::when(run4, v4.join_arm()), rt::when(run6, v6.join_arm()));
    auto& joined = won.index() == 0 ? std::get<0>(won) : std::get<1>(won);
    if (!joined) util::panic("address lookup task failed");
    (won.index() == 0 ? run4 : run6) = false;
    if (*joined) {
      // A successful lookup may return no addresses. It then adds nothing here and records no
      // error either.
      queue.insert(queue.end(), (*joined)->begin(), (*joined)->end());
    } else {
      (won.index() == 0 ? err4 : err6) = std::move(joined->error());
    }
  }
  // Both errors set means that nothing was yielded. If only one family failed, its error is
  // dropped: with addresses from the other the stream simply ends, and with an empty answer from
  // the other the result is NoResponse.
  if (err4 && err6) {
    co_yield RelayHostItem(util::unexpected(DnsLookupError::resolve_both(std::move(*err4), std::move(*err6))));
  } else if (!yielded) {
    co_yield RelayHostItem(util::unexpected(DnsLookupError(DnsLookupKind::NoResponse)));
  }
}

}  // namespace

// The host is extracted during this call, so the URL need not outlive it even though the generator
// runs later.
rt::Generator<RelayHostItem> resolve_relay_host(DnsResolver resolver, const ruvo_base::Url& url, rt::Duration timeout) {
  return relay_host_items(std::move(resolver), relay_host(url), timeout);
}

rt::Generator<RelayHostItem> resolve_relay_host(DnsResolver resolver, std::string_view url, rt::Duration timeout) {
  auto parsed = ruvo_base::Url::parse(url);
  // Text that does not parse is treated like a URL without a host and shows up as a MissingHost
  // item in the stream, not as a failure of this call.
  return relay_host_items(std::move(resolver), parsed ? relay_host(*parsed) : std::nullopt, timeout);
}

DnsResolver dns_resolver_build(DnsResolverBuilder b) {
  // The same clock goes to the client through the settings and to the resolver's deadlines, so a
  // test clock controls both.
  auto clock = b.clock;
  return DnsResolver(std::make_shared<DefaultResolver>(DnsClient::build(client_settings(b))), clock);
}

// Uses the builder's defaults: the system configuration is read and fallback is Deferred.
DnsResolver dns_resolver_default() { return dns_resolver_build(DnsResolverBuilder{}); }

}  // namespace ruvo_dns
