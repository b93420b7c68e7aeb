/*
 * Polls a connection and publishes the figures of its selected path on a watch channel. The
 * spawned coroutine owns the sender and a share of the connection, so both live until it ends; the
 * caller keeps the receiver and the task handle.
 */
#include "pontivax-core/conn_watch.hpp"

namespace pontivax_core {

namespace {
namespace rt = util::rt;

// Empty when nothing is selected, the selected id is not listed or its path has no round-trip
// time; readers then keep the last value. Transports other than Relay count as Direct.
std::optional<ConnInfo> selected_info(const PathsSnapshot& s) {
  if (!s.selected) return std::nullopt;
  for (const auto& e : s.entries) {
    if (e.id != *s.selected) continue;
    if (!e.rtt) return std::nullopt;
    return ConnInfo{*e.rtt, e.transport == PathTransport::Relay ? ConnKind::Relay : ConnKind::Direct};
  }
  return std::nullopt;
}

rt::awaitable<void> watch(std::shared_ptr<const WatchedConnection> conn, rt::watch::Sender<ConnInfo> tx,
                          rt::Clock clock) {
  for (;;) {
    if (auto info = selected_info(conn->paths())) {
      if (!tx.send(*info)) co_return;  // nobody reads any more
    }
    // Empty means the interval ran out and another pass is due.
    auto waiting = clock.timeout(kConnWatchInterval, conn->closed());
    auto closed = co_await std::move(waiting);
    if (closed) co_return;
  }
}
}  // namespace

ConnWatcher spawn_conn_watcher(rt::Executor ex, std::shared_ptr<const WatchedConnection> conn, rt::Clock clock) {
  auto [tx, rx] = rt::watch::channel<ConnInfo>(ConnInfo{});
  auto task = rt::spawn(std::move(ex), watch(std::move(conn), std::move(tx), std::move(clock)));
  return ConnWatcher{std::move(rx), std::move(task)};
}

}  // namespace pontivax_core
