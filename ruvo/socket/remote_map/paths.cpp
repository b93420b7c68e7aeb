// Path events, path selection and path opening of the remote actor.
#include <fmt/format.h>

#include "ruvo/socket/remote_map/remote_state.hpp"

namespace ruvo::socket::remote_map {

namespace diag = util::diag;

namespace {
std::string conn_text(ConnId id) { return fmt::format("ConnId({})", id); }

std::string open_error_text(const OpenPathError& e) { return e.display(); }
}  // namespace

// ---------------------------------------------------------------- path events

void RemoteStateActor::handle_path_event(ConnId id, PathEventItem item) {
  std::string ev = std::holds_alternative<quic::io::Lagged>(item) ? "Lagged" : quic::io::path_event_text(std::get<PathEvent>(item));
  diag::Span span(diag::Level::Info, kRemoteStateTarget, "handle_path_event", {{"conn_id", conn_text(id)}, {"event", ev}});
  auto g = span.enter();
  if (std::holds_alternative<quic::io::Lagged>(item)) {
    diag::warn(kRemoteStateTarget, "missed a PathEvent, RemoteStateActor lagging");
    return;
  }
  auto& e = std::get<PathEvent>(item);
  // Events can still be queued when handle_connection_closed has erased the record, so a missing
  // id is normal.
  auto it = connections.find(id);
  if (it == connections.end()) {
    diag::trace(kRemoteStateTarget, "event for removed connection");
    return;
  }
  // The strong reference keeps the connection alive for the rest of the handler.
  auto conn = it->second.conn.lock();
  if (!conn) {
    diag::trace(kRemoteStateTarget, "event for closed connection");
    return;
  }
  diag::trace(kRemoteStateTarget, "path event");
  auto& rec = it->second;
  switch (e.kind) {
    case PathEvent::Kind::Established:
      // The path can be gone again by the time its event is handled; recording it then would offer
      // a dead path to the selection.
      if (!conn->has_path(e.id)) {
        diag::trace(kRemoteStateTarget, "path open event for unknown path");
        return;
      }
      handle_path_opened(id, rec, *conn, e.id);
      // Runs after the path entered path_id_map, because the selection draws its candidates from
      // there.
      select_path();
      return;
    case PathEvent::Kind::Abandoned: {
      auto pit = rec.path_id_map.find(e.id);
      if (pit == rec.path_id_map.end()) {
        diag::debug(kRemoteStateTarget, "path not in path_id_map", {{"id", e.id}});
        return;
      }
      // Copied, since the erase below destroys the entry while the address is still needed for the
      // book and the log.
      NetworkPath removed = pit->second;
      rec.path_id_map.erase(pit);
      rec.watcher.watch_path_event(e.id);
      auto remote = remote_addr(removed);
      // The address book knows remotes only, while two paths of this connection may reach one
      // remote from different local addresses. The remote is marked closed when the last such path
      // goes.
      bool others = false;
      for (auto& [pid, np] : rec.path_id_map)
        if (remote_addr(np) == remote) others = true;
      if (!others) address_book.mark_path_closed(remote);
      diag::debug("ruvo::_events::path::abandoned", "path::abandoned",
                  {{"remote", endpoint_id.fmt_short()},
                   {"conn_id", conn_text(id)},
                   {"path_id", e.id},
                   {"network_path", removed.to_text()},
                   {"reason", e.reason.display()}});
      // The abandoned path has left the map, so it can no longer be a candidate.
      select_path();
      return;
    }
    // Only logged: the bookkeeping for a path that ends is done under Abandoned.
    case PathEvent::Kind::Discarded:
      diag::trace(kRemoteStateTarget, "path discarded",
                  {{"id", e.id}, {"path_stats", e.stats ? fmt::format("rtt {}ns", e.stats->rtt.count()) : std::string("none")}});
      return;
    case PathEvent::Kind::RemoteStatus:
    case PathEvent::Kind::ObservedAddr:
      return;
  }
}

std::optional<NetworkPath> RemoteStateActor::handle_path_opened(ConnId id, ConnRecord& rec, QuicConn& conn,
                                                                PathId path) {
  // Without a network path nothing is counted or recorded, and the caller gets nullopt.
  auto np = conn.path_network_path(path);
  if (!np) return std::nullopt;
  diag::debug("ruvo::_events::path::open", "path::open",
              {{"remote", endpoint_id.fmt_short()}, {"conn_id", conn_text(id)}, {"path_id", path}, {"network_path", np->to_text()}});
  auto& m = *deps_.metrics;
  if (is_ip(*np)) {
    m.paths_direct++;
    // Counts the connection once, at its first direct path: three direct paths on one connection
    // add 3 to paths_direct and 1 to num_conns_direct.
    if (!rec.has_had_ip_path) {
      rec.has_had_ip_path = true;
      m.num_conns_direct++;
    }
  } else if (is_relay(*np)) {
    m.paths_relay++;
  } else {
    m.paths_custom++;
  }
  rec.path_id_map.insert_or_assign(path, *np);
  if (auto live = rec.conn.lock(); live && live->has_path(path)) rec.watcher.watch_path_stats(rec.conn, path, *np);
  if (is_relay(*np)) {
    if (auto r = conn.set_path_max_idle_timeout(path, kRelayPathIdleTimeout); !r)
      diag::debug(kRemoteStateTarget, "failed to set relay path idle timeout", {{"e", r.error().display()}});
  }
  // Judged by the selection as it stands now; when select_path runs afterwards, it sets the status
  // again if the choice changes.
  set_path_status(id, conn, path, *np);
  // Also answers resolve requests that were waiting for a first address.
  address_book.mark_path_opened(remote_addr(*np), Source::quic_path());
  return np;
}

void RemoteStateActor::handle_connection_closed(ConnId id, const ConnCloseInfo& info) {
  diag::debug("ruvo::_events::conn::closed", "conn::closed",
              {{"conn_id", conn_text(id)}, {"remote_id", endpoint_id.fmt_short()}, {"reason", info.reason.display()}});
  auto it = connections.find(id);
  if (it != connections.end()) {
    deps_.metrics->num_conns_closed++;
    // Must come before the erase: destroying the record releases the watcher, which would close it
    // without checking the final statistics.
    it->second.watcher.watch_connection_closed(info);
    connections.erase(it);
  }
  // The selection is shared by all connections to this remote, so it outlives any single one and
  // is dropped with the last.
  if (connections.empty()) {
    diag::trace(kRemoteStateTarget, "last connection closed - clearing selected_path");
    selected_path.reset();
  }
}

// ---------------------------------------------------------------- selection

void RemoteStateActor::select_path() {
  diag::Span span(diag::Level::Info, kRemoteStateTarget, "select_path");
  auto g = span.enter();
  std::vector<std::shared_ptr<QuicConn>> live;  // keeps the candidates' connections for the call
  std::vector<PathCandidate> candidates;
  // First pass: gather the paths of every live connection, so that one choice is made across all
  // of them.
  for (auto& [id, rec] : connections) {
    auto c = rec.conn.lock();
    if (!c) continue;
    for (auto& [pid, np] : rec.path_id_map) candidates.push_back(PathCandidate{np, c.get(), pid});
    live.push_back(std::move(c));
  }
  // The selector is given the current path as well; a result without a path means that the current
  // one stays, even if that is none.
  auto sel = deps_.path_selector->select(candidates, selected_path);
  if (auto& p = sel.path()) {
    if (selected_path && *selected_path == *p) {
      diag::trace(kRemoteStateTarget, "keeping current path", {{"current_path", p->to_text()}});
    } else {
      std::string prev = selected_path ? selected_path->to_text() : "None";
      selected_path = *p;
      diag::debug("ruvo::_events::path::selected", "path::selected",
                  {{"remote", endpoint_id.fmt_short()}, {"network_path", p->to_text()}, {"prev_network_path", prev}});
    }
  } else {
    diag::trace(kRemoteStateTarget, "keeping current path",
                {{"current_path", selected_path ? selected_path->to_text() : "None"}});
  }
  if (!selected_path) return;
  NetworkPath sel_path = *selected_path;
  // Second pass: apply the choice to each live connection, even when it did not change, so that
  // connections or paths added since are brought into line.
  for (auto& [id, rec] : connections) {
    auto conn = rec.conn.lock();
    if (!conn) continue;
    // Makes sure this connection has the selected path too. A newly opened one joins path_id_map
    // through its Established event, not here.
    open_path(id, rec, *conn, sel_path);
    bool client = conn->side() == ConnSide::Client;
    std::size_t ip_entries = 0;
    bool other_backup = false;  // a live relay or custom path that could carry on
    for (auto& [pid, np] : rec.path_id_map) {
      if (is_ip(np))
        ++ip_entries;
      else if (conn->has_path(pid))
        other_backup = true;
    }
    // Without a relay or custom path, closing every other direct path
    // leaves nothing to fail over to when the selected one dies: keep one.
    std::optional<PathId> spare;
    if (client && ip_entries >= 2 && !other_backup) spare = spare_direct_path(id, rec, *conn, sel_path);
    // Copy: closing a path must not disturb the walk.
    auto entries = rec.path_id_map;
    for (auto& [pid, np] : entries) {
      if (!conn->has_path(pid)) continue;
      // Only clients close paths. Take direct paths A, B and C with A selected: a live relay path
      // lets both B and C be closed; without one, a spare such as B stays and only C is closed. An
      // empty spare compares unequal to every id, so it exempts nothing. A single direct path is
      // never closed.
      if (client && is_ip(np) && !(np == sel_path) && ip_entries >= 2 && pid != spare) {
        diag::trace(kRemoteStateTarget, "closing direct path",
                    {{"path_fourtuple", np.to_text()}, {"conn_id", conn_text(id)}, {"path_id", pid}});
        // The map entry stays for now; it is erased when the Abandoned event arrives.
        auto r = conn->close_path(pid);
        if (!r) {
          if (r.error().kind() == PathErrorKind::MultipathNotNegotiated)
            diag::error(kRemoteStateTarget, "multipath not negotiated");
          else if (r.error().kind() == PathErrorKind::LastOpenPath)
            diag::error(kRemoteStateTarget, "could not close last open path");
        }
      } else {
        // Every live path that was not closed is marked here: the selected one Available, the
        // others Backup.
        set_path_status(id, *conn, pid, np);
      }
    }
    // If this connection has not registered the selected path yet, the watcher clears its own
    // selection instead.
    rec.watcher.watch_path_selected(sel_path);
  }
}

std::optional<PathId> RemoteStateActor::spare_direct_path(ConnId id, const ConnRecord& rec, QuicConn& conn,
                                                         const NetworkPath& selected) const {
  std::vector<PathCandidate> others;
  // Paths that are already gone are left out, as they could not take over.
  for (auto& [pid, np] : rec.path_id_map)
    if (is_ip(np) && !(np == selected) && conn.has_path(pid)) others.push_back(PathCandidate{np, &conn, pid});
  if (others.empty()) return std::nullopt;
  // Ranked as the selection ranks (no current path, so no hysteresis);
  // without any measured RTT the first one.
  PathId spare = others.front().path_id;
  auto best = deps_.path_selector->select(others, std::nullopt);
  if (best.path())
    for (auto& c : others)
      if (c.network_path == *best.path()) {
        // The selector answers with a network path rather than an id, so it is matched back to a
        // candidate; among equal paths the first wins.
        spare = c.path_id;
        break;
      }
  diag::trace(kRemoteStateTarget, "keeping spare direct path",
              {{"conn_id", conn_text(id)}, {"path_id", spare}});
  return spare;
}

void RemoteStateActor::set_path_status(ConnId id, QuicConn& conn, PathId path, const NetworkPath& np) {
  QuicPathStatus status =
      selected_path && *selected_path == np ? QuicPathStatus::Available : QuicPathStatus::Backup;
  // Returns the previous status, so the event below is logged only on a real change and repeated
  // selections stay quiet.
  auto prev = conn.set_path_status(path, status);
  if (!prev) {
    diag::warn(kRemoteStateTarget, "set_status failed",
               {{"error", prev.error().display()}, {"network_path", np.to_text()}, {"status", path_status_text(status)}});
    return;
  }
  if (*prev != status)
    diag::debug("ruvo::_events::path::set_status", "path::set_status",
                {{"remote", endpoint_id.fmt_short()},
                 {"conn_id", conn_text(id)},
                 {"path_id", path},
                 {"network_path", np.to_text()},
                 {"status", path_status_text(status)},
                 {"prev_status", path_status_text(*prev)}});
}

// ---------------------------------------------------------------- opening

void RemoteStateActor::open_path(ConnId id, ConnRecord& rec, QuicConn& conn, const NetworkPath& path) {
  // Opening paths is left to the client side; on a server this does nothing.
  if (conn.side() == ConnSide::Server) return;
  // Already open on this connection. This check lets select_path and the retries call in
  // repeatedly without opening duplicates.
  for (auto& [pid, np] : rec.path_id_map)
    if (np == path) return;
  QuicPathStatus status =
      selected_path && *selected_path == path ? QuicPathStatus::Available : QuicPathStatus::Backup;
  auto r = conn.open_path_ensure(path, status);
  if (r) {
    diag::trace(kRemoteStateTarget, "opening new path",
                {{"conn_id", conn_text(id)}, {"path_id", *r}, {"path_status", path_status_text(status)}});
    return;
  }
  auto& e = r.error();
  if (e.is_temporary()) {
    // One deadline serves the whole queue, and each further temporary failure pushes it back by
    // the full retry delay.
    scheduled_open_path = deps_.clock.now() + kOpenPathRetry;
    // Several connections may fail on the same path; one entry is enough, because the retry tries
    // every connection again.
    bool queued = false;
    for (auto& p : pending_open_paths)
      if (p == path) queued = true;
    if (!queued) pending_open_paths.push_back(path);
    diag::trace(kRemoteStateTarget, "scheduling open_path", {{"open_4tuple", path.to_text()}, {"ret", open_error_text(e)}});
    return;
  }
  // Other errors are final for this attempt: the path is not queued for a retry.
  diag::warn(kRemoteStateTarget, "Opening path failed", {{"ret", open_error_text(e)}});
}

void RemoteStateActor::trigger_scheduled_path_open(const NetworkPath& path) {
  for (auto& [id, rec] : connections) {
    auto conn = rec.conn.lock();
    // Connections that have the path by now return early, so only those still lacking it try
    // again.
    if (conn) open_path(id, rec, *conn, path);
  }
}

void RemoteStateActor::run_scheduled_path_open() {
  diag::trace(kRemoteStateTarget, "triggering scheduled path_open");
  // Reset before the retries, since a new temporary failure sets it again; clearing it afterwards
  // would lose that deadline.
  scheduled_open_path.reset();
  // Moved out first because open_path may append to pending_open_paths during the loop. Walking
  // the member itself could invalidate the iteration, and clearing it after the loop would drop
  // the paths just queued again.
  auto queue = std::move(pending_open_paths);
  pending_open_paths.clear();
  for (auto& p : queue) trigger_scheduled_path_open(p);
}

}  // namespace ruvo::socket::remote_map
