/*
 * Shares one connection's path list, selected path id and closed flag between a writing and a
 * reading handle. Writers change the state under its mutex and then wake the waiters, except where
 * a removal or selection changed nothing; readers copy the whole state at once. The writer closes
 * the watcher either with the connection's final statistics or by being released, and then drops
 * its state pointer, so no other watch call may follow on that handle.
 */
#include "ruvo/socket/remote_map/path_watcher.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ruvo::socket::remote_map {

namespace diag = util::diag;

PathData PathData::from(const NetworkPath& p, WeakQuicConn conn, PathId id) {
  if (auto* x = p.ip()) {
    std::optional<PathLocal> local;
    if (x->local) local = PathLocal(*x->local);
    return PathData{TransportAddress(x->remote), local, std::move(conn), id};
  }
  // A relay path has the URL on both sides, so its local part is never empty.
  if (auto* x = p.relay()) return PathData{TransportAddress(x->url), PathLocal(x->url), std::move(conn), id};
  auto* c = p.custom();
  std::optional<PathLocal> local;
  if (c->local) local = PathLocal(*c->local);
  return PathData{TransportAddress(c->remote), local, std::move(conn), id};
}

// Ignores connection and path id, which lets a selected path be looked up by its addresses alone.
bool PathData::same_addresses(const PathData& o) const { return remote == o.remote && local == o.local; }

std::pair<PathWatcherActorHandle, PathWatcherConnHandle> path_watcher_new() {
  auto s = std::make_shared<PathWatcherState>();
  return {PathWatcherActorHandle(s), PathWatcherConnHandle(s)};
}

PathSnapshot PathWatcherConnHandle::snapshot(std::shared_ptr<QuicConn> conn) const {
  std::lock_guard lk(s_->mu);
  return PathSnapshot{s_->path_list, s_->selected, s_->closed, std::move(conn)};
}

PathWatcherActorHandle& PathWatcherActorHandle::operator=(PathWatcherActorHandle&& o) noexcept {
  if (this != &o) {
    // Closes the watcher held so far; otherwise its readers would never learn that its writer is
    // gone.
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

void PathWatcherActorHandle::release() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->closed) {
      s_->closed = true;
      s_->changed.notify_waiters();
    }
  }
  s_.reset();
}

void PathWatcherActorHandle::watch_path_stats(WeakQuicConn conn, PathId id, const NetworkPath& path) {
  auto data = PathData::from(path, std::move(conn), id);
  {
    std::lock_guard lk(s_->mu);
    auto it = std::find_if(s_->path_list.begin(), s_->path_list.end(), [&](auto& d) { return d.path_id == id; });
    if (it != s_->path_list.end()) *it = std::move(data);
    else s_->path_list.push_back(std::move(data));
  }
  s_->changed.notify_waiters();
}

void PathWatcherActorHandle::watch_path_event(PathId id) {
  {
    std::lock_guard lk(s_->mu);
    // The selected id is always one in the list, so when the lookup below finds nothing, this
    // cleared nothing either and the silent return hides no change.
    if (s_->selected == id) s_->selected.reset();
    auto it = std::find_if(s_->path_list.begin(), s_->path_list.end(), [&](auto& d) { return d.path_id == id; });
    if (it == s_->path_list.end()) return;
    s_->path_list.erase(it);
  }
  s_->changed.notify_waiters();
}

void PathWatcherActorHandle::watch_path_selected(const NetworkPath& selected) {
  auto want = PathData::from(selected, {}, 0);
  {
    std::lock_guard lk(s_->mu);
    auto it = std::find_if(s_->path_list.begin(), s_->path_list.end(),
                           [&](auto& d) { return d.same_addresses(want); });
    if (it != s_->path_list.end()) {
      if (s_->selected == it->path_id) return;
      s_->selected = it->path_id;
    } else {
      // The selected path is not one of this connection's: clear the selection, and wake readers
      // only if there was one.
      if (!s_->selected) return;
      s_->selected.reset();
    }
  }
  s_->changed.notify_waiters();
}

void PathWatcherActorHandle::watch_connection_closed(const ConnCloseInfo& info) {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->closed) {
      for (auto& d : s_->path_list) {
        bool found = std::any_of(info.path_stats.begin(), info.path_stats.end(),
                                 [&](auto& p) { return p.first == d.path_id; });
        if (!found)
          diag::warn(kPathWatcherTarget,
                     fmt::format("Connection close event is missing path stats for path {}", d.path_id));
      }
      s_->closed = true;
      s_->changed.notify_waiters();
    }
  }
  // Done after the lock scope ends: if this is the last owner, the mutex is destroyed here and
  // must already be unlocked.
  s_.reset();
}

std::optional<Duration> path_data_upgrade(const PathData& data, const PathSnapshot& snapshot) {
  auto conn = data.conn.lock();
  // A dead connection on either side counts as a wrong reference too, not as a path that is gone.
  if (!conn || !snapshot.conn || conn->conn_id() != snapshot.conn->conn_id()) util::panic("Wrong Connection reference passed to PathData::upgrade");
  auto stats = conn->path_stats(data.path_id);
  if (!stats) return std::nullopt;
  return stats->rtt;
}

}  // namespace ruvo::socket::remote_map
