/*
 * Derives a peer's endpoint id from the certificates it presented, and exposes a connection's
 * network paths once it is registered. Both id functions end in the same check, and each failure
 * gives the same error kind, so only the warnings tell a missing certificate from an extra one.
 * The path methods return nothing until set_paths has run.
 */
#include "ruvo/endpoint/connection.hpp"

#include "ruvo/quic/ruvo_keys.hpp"
#include "util/diag.hpp"

namespace ruvo::endpoint {

util::Result<ruvo_base::EndpointId, RemoteEndpointIdError> remote_id_from_certificates(
    std::span<const quic::Buffer> certs) {
  if (certs.empty()) {
    util::diag::warn(kConnectionTarget, "no peer certificate found");
    return std::unexpected(RemoteEndpointIdError(RemoteEndpointIdErrorKind::RemoteEndpointIdError));
  }
  if (certs.size() != 1) {
    util::diag::warn(kConnectionTarget,
                     "expected a single peer certificate, but " + std::to_string(certs.size()) + " found");
    return std::unexpected(RemoteEndpointIdError(RemoteEndpointIdErrorKind::RemoteEndpointIdError));
  }
  auto key = quic::peer_public_key(certs.front());
  if (!key) return std::unexpected(RemoteEndpointIdError(RemoteEndpointIdErrorKind::RemoteEndpointIdError));
  return *key;
}

util::Result<ruvo_base::EndpointId, RemoteEndpointIdError> remote_id_from_certificate(
    const quic::io::Connection& conn) {
  auto certs = conn.peer_certificates();
  return remote_id_from_certificates(certs);
}

std::optional<socket::remote_map::PathSnapshot> Connection::paths() const {
  if (!paths_) return std::nullopt;
  return paths_->watcher.snapshot(paths_->conn);
}

std::optional<util::rt::Notified> Connection::paths_changed() const {
  if (!paths_) return std::nullopt;
  return paths_->watcher.notified();
}

void Connection::set_paths(socket::remote_map::PathWatcherConnHandle watcher,
                           std::shared_ptr<socket::remote_map::QuicConn> conn) {
  // Installs a new immutable object instead of changing the old one. Copies of the Connection made
  // earlier keep what they had, so this has to run before copies are handed out.
  paths_ = std::make_shared<const Paths>(Paths{std::move(watcher), std::move(conn)});
}

}  // namespace ruvo::endpoint
