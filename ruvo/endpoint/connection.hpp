#pragma once
// One authenticated QUIC connection to a remote endpoint: the QUIC
// connection, the remote's id read from its certificate and the negotiated
// ALPN.  Copies share the connection; when the last copy (and every stream
// of it) is gone, an open connection is closed with code 0.

#include <span>
#include <string>

#include "ruvo-base/key.hpp"
#include "ruvo/endpoint/errors.hpp"
#include "ruvo/quic/endpoint.hpp"
#include "ruvo/socket/remote_map/path_watcher.hpp"

namespace ruvo::endpoint {

inline constexpr std::string_view kConnectionTarget = "ruvo::endpoint::connection";

class Connection {
 public:
  Connection(quic::io::Connection conn, ruvo_base::EndpointId remote, std::string alpn)
      : conn_(std::move(conn)), remote_(remote), alpn_(std::move(alpn)) {}

  const ruvo_base::EndpointId& remote_id() const { return remote_; }
  const std::string& alpn() const { return alpn_; }
  // Streams, statistics and the rest of the QUIC connection.
  const quic::io::Connection& quic() const { return conn_; }
  std::uint64_t stable_id() const { return conn_.stable_id(); }

  // Waits for the close and gives its reason (at once when closed).
  util::rt::awaitable<quic::CloseReason> closed() const { return conn_.closed(); }
  std::optional<quic::CloseReason> close_reason() const { return conn_.close_reason(); }
  void close(std::uint64_t code, std::string_view reason) const { conn_.close(code, reason); }

  // The connection's paths and the selected one as the remote's actor last
  // wrote them (a copy); none for a connection that was never registered.
  // A path's RTT: `socket::remote_map::path_data_upgrade(entry, snapshot)`.
  std::optional<socket::remote_map::PathSnapshot> paths() const;
  // Completes at the next change of the paths (take it before reading).
  std::optional<util::rt::Notified> paths_changed() const;
  // Registration's answer: the watcher and the connection as the actor sees it.
  void set_paths(socket::remote_map::PathWatcherConnHandle watcher, std::shared_ptr<socket::remote_map::QuicConn> conn);

 private:
  quic::io::Connection conn_;
  ruvo_base::EndpointId remote_;
  std::string alpn_;
  struct Paths {
    socket::remote_map::PathWatcherConnHandle watcher;
    std::shared_ptr<socket::remote_map::QuicConn> conn;
  };
  std::shared_ptr<const Paths> paths_;
};

// The remote's id from the certificates it presented: exactly one, the
// 44-byte raw-key form of a valid key.  Logs the warnings of a missing or
// extra certificate.
util::Result<ruvo_base::EndpointId, RemoteEndpointIdError> remote_id_from_certificates(
    std::span<const quic::Buffer> certs);
util::Result<ruvo_base::EndpointId, RemoteEndpointIdError> remote_id_from_certificate(
    const quic::io::Connection& conn);

}  // namespace ruvo::endpoint
