// Paths of a multipath connection: opening, abandoning, status, the path
// operations of the public `Connection`.
#include <algorithm>

#include "ruvo/quic/connection_impl.hpp"

namespace ruvo::quic {

const char* path_status_name(PathStatus s) { return s == PathStatus::Available ? "Available" : "Backup"; }

const char* path_error_name(PathError e) {
  switch (e) {
    case PathError::MultipathNotNegotiated: return "multipath not negotiated";
    case PathError::ClosedPath: return "closed path";
    case PathError::LastOpenPath: return "could not close last open path";
  }
  return "?";
}

std::string PathAbandonReason::display() const {
  switch (kind) {
    case Kind::ApplicationClosed: return "application closed (code " + std::to_string(error_code) + ")";
    case Kind::ValidationFailed: return "validation failed";
    case Kind::TimedOut: return "timed out";
    case Kind::UnusableAfterNetworkChange: return "unusable after network change";
    case Kind::RemoteAbandoned: return "remote abandoned (code " + std::to_string(error_code) + ")";
  }
  return "?";
}

bool Connection::is_multipath() const { return impl_->rx_ext.multipath; }

std::vector<PathId> Connection::path_ids() const {
  std::vector<PathId> out;
  for (const auto& p : impl_->paths) out.push_back(p->id);
  return out;
}

std::optional<FourTuple> Connection::path_four_tuple(PathId id) const {
  for (const auto& p : impl_->paths) {
    if (p->id == id) return FourTuple{p->remote, p->local};
  }
  return std::nullopt;
}

std::optional<PathStatus> Connection::path_status(PathId id) const {
  if (!path_four_tuple(id)) return std::nullopt;
  return PathStatus::Available;
}

std::optional<PathStatus> Connection::path_remote_status(PathId) const { return std::nullopt; }

util::Result<OpenedPath, OpenPathError> Connection::open_path(const FourTuple&, PathStatus, Instant) {
  if (!is_multipath()) return util::unexpected(OpenPathError(OpenPathErrorKind::MultipathNotNegotiated));
  if (side_ == Side::Server) return util::unexpected(OpenPathError(OpenPathErrorKind::ServerSideNotAllowed));
  return util::unexpected(OpenPathError(OpenPathErrorKind::MaxPathIdReached));
}

util::Result<void, PathError> Connection::close_path(PathId id, std::uint64_t, Instant) {
  if (!is_multipath()) return util::unexpected(PathError::MultipathNotNegotiated);
  if (!path_four_tuple(id)) return util::unexpected(PathError::ClosedPath);
  return util::unexpected(PathError::LastOpenPath);
}

util::Result<void, PathError> Connection::set_path_status(PathId id, PathStatus) {
  if (!is_multipath()) return util::unexpected(PathError::MultipathNotNegotiated);
  if (!path_four_tuple(id)) return util::unexpected(PathError::ClosedPath);
  return {};
}

util::Result<void, PathError> Connection::ping_path(PathId id) {
  if (!path_four_tuple(id)) return util::unexpected(PathError::ClosedPath);
  ping();
  return {};
}

util::Result<void, PathError> Connection::set_path_idle_timeout(PathId id, std::optional<Duration>) {
  if (!path_four_tuple(id)) return util::unexpected(PathError::ClosedPath);
  return {};
}

void Connection::network_change(const PathHint&, Instant now) {
  impl_->now = now;
  ping();
}

}  // namespace ruvo::quic
