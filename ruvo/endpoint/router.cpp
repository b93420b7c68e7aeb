/*
 * Runs the accept loop of an endpoint and the tasks that serve its connections. The builder
 * collects services and a filter, and spawn() freezes them into a shared map and starts the loop.
 * The loop waits for cancellation, finished tasks and new attempts, and gives each attempt the
 * filter accepts a task that finds the service by ALPN. The router and its loop share the endpoint
 * and a cancellation token; cancelling the token, or closing the endpoint, makes the loop leave
 * and run its shutdown steps in order.
 */
#include "ruvo/endpoint/router.hpp"

#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace ruvo::endpoint {

namespace rt = util::rt;
namespace diag = util::diag;

// A failed handshake comes back as AcceptError::Connecting with the original error as its source.
rt::awaitable<util::Result<Connection, AcceptError>> AlpnService::handle_connecting(Connecting connecting) const {
  auto done = co_await connecting.complete();
  if (!done) co_return std::unexpected(AcceptError(AcceptErrorKind::Connecting, std::move(done.error())));
  co_return std::move(*done);
}

void AlpnServiceMap::insert(std::string alpn, std::shared_ptr<const AlpnService> service) {
  // Copied here because the next line moves the string. Registering the same ALPN twice lists it
  // twice but keeps one service, the later one.
  alpns.push_back(alpn);
  services[std::move(alpn)] = std::move(service);
}

// Callable only on an rvalue, so calls are chained and each one moves the whole builder into its
// result.
ProtocolRouterBuilder ProtocolRouterBuilder::accept(std::string alpn, std::shared_ptr<const AlpnService> service) && {
  map_.insert(std::move(alpn), std::move(service));
  return std::move(*this);
}

ProtocolRouterBuilder ProtocolRouterBuilder::incoming_filter(IncomingFilter f) && {
  filter_ = std::move(f);
  return std::move(*this);
}

namespace {

using Map = std::shared_ptr<const AlpnServiceMap>;

// The handler runs where the connection is driven: every hand-off between
// its streams and the QUIC driver then stays on one thread.  Cancelling
// the caller aborts it.
rt::awaitable<util::Result<void, AcceptError>> serve_where_driven(std::shared_ptr<const AlpnService> service,
                                                                  Connection conn) {
  // Taken before conn is moved into the handler below.
  const rt::Executor home = conn.quic().executor();
  const rt::Executor here = co_await boost::asio::this_coro::executor;
  if (rt::same_context(home, here)) {
    co_return co_await service->accept(std::move(conn));
  }
  auto task = rt::spawn(home, service->accept(std::move(conn)));
  auto joined = co_await task.join();
  if (joined) co_return std::move(*joined);
  // A handler's panic is raised again in this task instead of being reported as an AcceptError.
  if (joined.error().is_panic()) util::panic(joined.error().panic_message());
  co_return std::unexpected(AcceptError(AcceptErrorKind::Connection, std::move(joined.error())));
}

rt::awaitable<void> handle_connection(Incoming incoming, Map map) {
  auto connecting = std::move(incoming).accept();
  auto alpn = co_await connecting.alpn();
  if (!alpn) {
    diag::warn(kRouterTarget, "Ignoring connection: invalid handshake: " + alpn.error().debug());
    co_return;
  }
  // The lossy text is for log fields only; the lookup below uses the ALPN as received.
  const std::string alpn_text = util::utf8_lossy(*alpn);
  auto it = map->services.find(*alpn);
  if (it == map->services.end()) {
    diag::warn(kRouterTarget, "Ignoring connection: unsupported ALPN protocol", {{"alpn", alpn_text}});
    co_return;
  }
  // This reference stays valid across the awaits because the coroutine holds the map, which nobody
  // changes after spawn().
  const auto& service = it->second;
  auto conn = co_await service->handle_connecting(std::move(connecting));
  if (!conn) {
    diag::warn(kRouterTarget, "Accepting incoming connection ended with error: " + conn.error().debug(),
               {{"alpn", alpn_text}});
    co_return;
  }
  // Read now, since conn is moved away before the failure message needs it.
  const std::string remote = conn->remote_id().fmt_short();
  auto served = co_await serve_where_driven(service, std::move(*conn));
  if (!served) {
    diag::warn(kRouterTarget, "Handling incoming connection ended with error: " + served.error().debug(),
               {{"alpn", alpn_text}, {"remote", remote}});
  }
}

rt::awaitable<std::optional<Incoming>> next_incoming(Endpoint ep) { co_return co_await ep.accept(); }

void report_joined(const util::Result<void, rt::JoinError>& r) {
  if (r) {
    diag::trace(kRouterTarget, "Task finished");
  } else if (r.error().is_panic()) {
    diag::error(kRouterTarget, "Task panicked: " + r.error().display());
  } else if (r.error().is_aborted()) {
    diag::trace(kRouterTarget, "Task cancelled: " + r.error().display());
  } else {
    diag::trace(kRouterTarget, "Task cancelled");
  }
}

rt::awaitable<void> accept_loop(Endpoint ep, Map map, IncomingFilter filter, rt::CancellationToken cancel) {
  auto ex = co_await boost::asio::this_coro::executor;
  rt::TaskSet<void> tasks(ex);
  // The pending accept is a task of its own, so waking up for a finished connection does not drop
  // it.
  auto next = rt::spawn(ex, next_incoming(ep));
  const std::string me = ep.id().fmt_short();
  for (bool running = true; running;) {
    // Arms are ranked: cancellation first, then finished tasks, then new attempts. The join arm is
    // switched off for an empty set, where join_next() has nothing to wait for.
    auto woke = co_await rt::select_biased(cancel.cancelled_arm(), rt::when(!tasks.is_empty(), tasks.join_next_arm()),
                                           next.join_arm());
    switch (woke.index()) {
      case 0: running = false; break;
      case 1: {
        auto& joined = std::get<1>(woke);
        if (joined) report_joined(joined->second);
        break;
      }
      case 2: {
        auto got = std::move(std::get<2>(woke));
        // Either the accept task failed or the endpoint gave no further attempt, as after a close
        // from elsewhere; both end the loop.
        if (!got || !*got) {
          running = false;
          break;
        }
        Incoming inc = std::move(**got);
        // The next accept starts before this attempt is filtered.
        next = rt::spawn(ex, next_incoming(ep));
        const auto outcome = filter ? filter(inc) : IncomingFilterOutcome::Accept;
        switch (outcome) {
          case IncomingFilterOutcome::Accept: {
            rt::SpawnOptions opts;
            opts.token = cancel.child();
            opts.span = diag::Span(diag::Level::Info, kRouterTarget, "router.accept", {{"me", me}});
            tasks.spawn(handle_connection(std::move(inc), map), std::move(opts));
            break;
          }
          case IncomingFilterOutcome::Retry: {
            if (inc.remote_address_validated()) {
              diag::debug(kRouterTarget, "filter returned Retry for an already validated connection");
            }
            // When a retry is not possible the error hands the attempt back, and it is refused.
            auto r = std::move(inc).retry();
            if (!r) std::move(r.error()).refuse();
            break;
          }
          case IncomingFilterOutcome::Refuse: std::move(inc).refuse(); break;
          case IncomingFilterOutcome::Ignore: std::move(inc).ignore(); break;
        }
        break;
      }
    }
  }
  next.abort();

  // Services first, all at once; then the connection tasks' tokens, the
  // endpoint, and whatever tasks are left.
  {
    rt::TaskSet<void> shutdowns(ex);
    for (const auto& [alpn, service] : map->services) shutdowns.spawn(service->shutdown());
    // Waits for every service, so one slow service keeps the endpoint open.
    while (co_await shutdowns.join_next()) {
    }
  }
  // After shutdown() the token is already cancelled. When the endpoint closed by itself, this call
  // stops the connection tasks and makes is_shutdown() true.
  cancel.cancel();
  co_await ep.close();
  diag::debug(kRouterTarget, "Shutting down remaining tasks");
  tasks.abort_all();
  // Drains the set so that the loop ends after its tasks; cancellations are expected here and only
  // panics are logged.
  while (auto r = co_await tasks.join_next()) {
    if (!*r && r->error().is_panic()) diag::error(kRouterTarget, "Task panicked: " + r->error().display());
  }
}

}  // namespace

ProtocolRouter ProtocolRouterBuilder::spawn(rt::Executor ex) && {
  // Must come before the next line, which moves the map out.
  ep_.set_alpns(map_.alpns);
  auto map = std::make_shared<const AlpnServiceMap>(std::move(map_));
  rt::CancellationToken cancel;
  auto loop = std::make_shared<ProtocolRouter::LoopHandle>();
  loop->task.emplace(rt::spawn(ex, accept_loop(ep_, map, std::move(filter_), cancel)));
  return ProtocolRouter(std::move(ep_), std::move(cancel), std::move(loop));
}

rt::awaitable<util::Result<void, rt::JoinError>> ProtocolRouter::shutdown() const {
  if (cancel_.is_cancelled()) co_return util::Result<void, rt::JoinError>{};
  cancel_.cancel();
  std::optional<rt::JoinHandle<void>> task;
  {
    // The lock covers only taking the handle and is released before the await below.
    std::lock_guard lk(loop_->mu);
    task = std::move(loop_->task);
    // A moved-from optional still counts as engaged, so the reset is what tells a racing caller
    // that the handle is taken.
    loop_->task.reset();
  }
  if (!task) co_return util::Result<void, rt::JoinError>{};
  co_return co_await task->join();
}

}  // namespace ruvo::endpoint
