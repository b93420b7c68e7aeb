#pragma once
// Paths of an async connection (multipath): handles to one path, its
// events, the refusals of opening and closing one, and what a connection
// leaves behind when it ends.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ruvo/quic/addr.hpp"
#include "ruvo/quic/connection.hpp"
#include "ruvo/quic/event_stream.hpp"
#include "ruvo/quic/nat_traversal.hpp"
#include "util/error.hpp"

namespace ruvo::quic {
std::pair<std::string_view, std::string_view> error_names(PathError k);
}  // namespace ruvo::quic

namespace ruvo::quic::io {

// The connection's path values, as the sans-I/O connection has them:
// PathStatus (Available carries application data, Backup only while no
// available path exists), PathAbandonReason, PathEvent (Discarded events
// carry the path's last statistics).
using quic::PathAbandonReason;
using quic::PathEvent;
using quic::PathStatus;
using quic::path_status_name;
// "Established { id: 1 }" and the like, for diagnostics.
std::string path_event_text(const PathEvent& e);

using PathEvents = EventStream<PathEvent>;
using NatTraversalEvents = EventStream<NatTraversalEvent>;
// Events a reader may fall behind by before it sees a Lagged marker.
inline constexpr std::size_t kPathEventBuffer = 64;
inline constexpr std::size_t kNatEventBuffer = 64;

// How a connection ended: the reason and every path's final statistics.
struct ConnectionCloseInfo {
  CloseReason reason;
  std::vector<std::pair<PathId, PathStats>> path_stats;
};

// ClosedPath (gone, or never was), MultipathNotNegotiated (only path 0
// exists), LastOpenPath (closing it would leave the connection no path).
using PathErrorKind = quic::PathError;

class PathError : public util::TypedError<PathErrorKind> {
 public:
  PathError() = default;
  explicit PathError(PathErrorKind kind, std::source_location loc = std::source_location::current());
};

struct ConnRef;
class Connection;
class WeakPath;

// One path of a live connection.  It keeps the connection open (as a
// Connection handle does); the path itself may go at any time, after which
// its operations fail with ClosedPath and stats() gives nothing.
class Path {
 public:
  PathId id() const { return id_; }
  // The remote address and, when known, the local one; nothing once gone.
  std::optional<FourTuple> four_tuple() const;
  // Statistics (RTT among them); nothing once the path is gone.
  std::optional<PathStats> stats() const;
  // Sends a PING on this path soon.
  util::Result<void, PathError> ping() const;
  // Returns the status it had.
  util::Result<PathStatus, PathError> set_status(PathStatus s) const;
  std::optional<PathStatus> status() const;
  // Abandons the path (PATH_ABANDON with APPLICATION_ABANDON_PATH).
  util::Result<void, PathError> close() const;
  // The path's own idle time-out (none: the connection's); returns the one
  // it had.
  util::Result<std::optional<Duration>, PathError> set_max_idle_timeout(std::optional<Duration> t) const;
  WeakPath downgrade() const;
  Connection connection() const;

 private:
  friend class Connection;
  friend class WeakPath;
  friend class PendingPath;
  Path(std::shared_ptr<ConnRef> r, PathId id) : ref_(std::move(r)), id_(id) {}
  std::shared_ptr<ConnRef> ref_;
  PathId id_;
};

// Keeps neither the connection nor the path.
class WeakPath {
 public:
  PathId id() const { return id_; }
  // The path while both it and its connection live.
  std::optional<Path> upgrade() const;

 private:
  friend class Path;
  std::weak_ptr<ConnRef> ref_;
  PathId id_ = 0;
};

// A path being opened: its id at once, the outcome later.
class PendingPath {
 public:
  PathId id() const { return id_; }
  // The path once established, or why it failed (ValidationFailed,
  // EndpointStopping when the connection or endpoint ended first).
  util::rt::awaitable<util::Result<Path, OpenPathError>> established() const;

 private:
  friend class Connection;
  PendingPath(std::shared_ptr<ConnRef> r, PathId id) : ref_(std::move(r)), id_(id) {}
  std::shared_ptr<ConnRef> ref_;
  PathId id_;
};

// Answers, for a network change, whether a path can still be used: given
// the path's remote address and our local IP address when known.
class NetworkChangeHint {
 public:
  virtual ~NetworkChangeHint() = default;
  virtual bool is_path_recoverable(const SocketAddr& remote, const std::optional<SocketAddr>& local_ip) const = 0;
};

}  // namespace ruvo::quic::io
