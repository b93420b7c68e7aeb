#pragma once
// One connection's paths as the rest of the system sees them: the usable
// paths, the one path selection chose and whether the connection closed.
// The remote actor writes through its handle; the application's connection
// takes snapshots through the other.

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/container/small_vector.hpp>

#include "ruvo/socket/remote_map/conn_iface.hpp"

namespace ruvo::socket::remote_map {

inline constexpr std::string_view kPathWatcherTarget = "ruvo::socket::remote_map::remote_state::path_watcher";

using PathLocal = std::variant<IpAddr, RelayUrl, CustomAddr>;

struct PathData {
  TransportAddress remote;
  std::optional<PathLocal> local;
  // Keeps neither the connection nor the path alive.
  WeakQuicConn conn;
  PathId path_id = 0;

  static PathData from(const NetworkPath& p, WeakQuicConn conn, PathId id);
  bool same_addresses(const PathData& o) const;
};

using PathList = boost::container::small_vector<PathData, 4>;

struct PathWatcherState {
  util::rt::Notify changed;
  std::mutex mu;
  PathList path_list;
  std::optional<PathId> selected;
  bool closed = false;
};

struct PathSnapshot {
  PathList path_list;
  std::optional<PathId> selected;
  bool closed = false;
  // The connection it was taken from; must outlive the snapshot's use.
  std::shared_ptr<QuicConn> conn;
};

// The connection-side handle: snapshots only.
class PathWatcherConnHandle {
 public:
  explicit PathWatcherConnHandle(std::shared_ptr<PathWatcherState> s) : s_(std::move(s)) {}
  PathSnapshot snapshot(std::shared_ptr<QuicConn> conn) const;
  // A ticket that completes at the next change (take it before reading).
  util::rt::Notified notified() const { return s_->changed.notified(); }

 private:
  std::shared_ptr<PathWatcherState> s_;
};

// The actor-side handle: the only writer.  Releasing it marks the watcher
// closed.
class PathWatcherActorHandle {
 public:
  explicit PathWatcherActorHandle(std::shared_ptr<PathWatcherState> s) : s_(std::move(s)) {}
  PathWatcherActorHandle(PathWatcherActorHandle&&) noexcept = default;
  PathWatcherActorHandle& operator=(PathWatcherActorHandle&&) noexcept;
  ~PathWatcherActorHandle() { release(); }

  void watch_path_stats(WeakQuicConn conn, PathId id, const NetworkPath& path);
  void watch_path_event(PathId id);
  void watch_path_selected(const NetworkPath& selected);
  // Checks the final statistics, closes the watcher and releases the handle.
  void watch_connection_closed(const ConnCloseInfo& info);

 private:
  void release();
  std::shared_ptr<PathWatcherState> s_;
};

std::pair<PathWatcherActorHandle, PathWatcherConnHandle> path_watcher_new();

// The path's current round-trip time; none once the path is gone.  The
// snapshot's connection must be the path's own.
std::optional<Duration> path_data_upgrade(const PathData& data, const PathSnapshot& snapshot);

}  // namespace ruvo::socket::remote_map
