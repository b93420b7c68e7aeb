#pragma once
// The seam between the endpoint and its socket (ruvo/socket): the QUIC
// endpoint over the socket's transports, the remote actors that resolve a
// remote's addresses and watch each connection's paths, and the socket's
// ordered close.  The endpoint dials a remote at its mapped address; the
// remote's actor carries the datagrams to the addresses it knows.

#include <functional>
#include <memory>
#include <vector>

#include "ruvo-base/endpoint_addr.hpp"
#include "ruvo/endpoint/errors.hpp"
#include "ruvo/quic/endpoint.hpp"
#include "ruvo/socket/remote_map/path_watcher.hpp"
#include "ruvo/socket/spawn.hpp"

namespace ruvo::endpoint {

// Runs `bind` where the endpoint's sockets should be made (tests bind them
// inside a network namespace); empty: in place.
using BindContext = std::function<void(const std::function<void()>& bind)>;

quic::SocketAddr to_quic_addr(const ruvo_base::SocketAddr& a);
ruvo_base::SocketAddr from_quic_addr(const quic::SocketAddr& a);

class Binding {
 public:
  explicit Binding(std::shared_ptr<socket::SocketHandle> socket);

  // The QUIC endpoint; null once aborted.  Callers keep the copy for the
  // duration of one operation only.
  std::shared_ptr<const quic::io::Endpoint> quic() const;
  std::vector<ruvo_base::SocketAddr> local_addrs() const;
  // Hands the address to the remote's actor and waits for its answer; on
  // success the remote's mapped address, where a connect is sent.
  util::rt::awaitable<util::Result<quic::SocketAddr, ConnectSetupError>> resolve_remote(
      const ruvo_base::EndpointAddress& addr) const;
  // Puts a finished handshake under the watch of the remote's actor; its
  // answer is the connection's path watcher.
  util::rt::awaitable<util::Result<socket::remote_map::PathWatcherConnHandle, RemoteStateActorStoppedError>>
  add_connection(const ruvo_base::EndpointId& remote, const quic::io::Connection& conn) const;
  // The connection as the remote actors see it (paths through the mapped
  // addresses).
  std::shared_ptr<socket::remote_map::QuicConn> adapt(const quic::io::Connection& conn) const;
  // The transport address behind the address the QUIC layer knows a remote by.
  ruvo_base::TransportAddress transport_address(const quic::SocketAddr& a) const;
  // The socket's ordered close (QUIC, the actor, its tasks).
  util::rt::awaitable<void> close() const;
  // Stops at once: every connection is closed, the socket's tasks end, and
  // the QUIC endpoint's tasks end when the last operation using it returned.
  void abort();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<socket::SocketHandle> socket_;  // null once aborted
  std::shared_ptr<const quic::io::Endpoint> quic_;
  socket::MappedAddrs maps_;
  util::rt::mpsc::Sender<socket::SocketActorMessage> inbox_;
};

struct SocketBindOptions {
  std::vector<socket::transports::TransportConfig> transports;
  std::optional<quic::ServerConfig> server;
  std::shared_ptr<const socket::PathSelector> path_selector;
  std::optional<ruvo_base::Url> proxy_url;
  std::optional<std::string> user_data;
  std::optional<ruvo_dns::DnsResolver> dns_resolver;
  BindContext bind_context;
  util::rt::Clock clock;
};

util::rt::awaitable<util::Result<std::unique_ptr<Binding>, BindFailure>> bind_socket(util::rt::Executor ex,
                                                                                     SocketBindOptions opts);

}  // namespace ruvo::endpoint
