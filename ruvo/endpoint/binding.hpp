#pragma once
// The seam between the endpoint and what carries its datagrams.  For now
// one UDP socket under one QUIC endpoint ("direct" binding): remotes are
// dialled at the IP addresses they are given.  The socket layer, with its
// transports, remote actors and mapped addresses, takes this place later.

#include <functional>
#include <memory>
#include <vector>

#include "ruvo-base/endpoint_addr.hpp"
#include "ruvo/endpoint/errors.hpp"
#include "ruvo/quic/endpoint.hpp"

namespace ruvo::endpoint {

// Makes the UDP socket of one local address (tests bind it in a network
// namespace); the default is the QUIC library's `bind_udp`.
using SocketFactory = std::function<util::IoResult<std::shared_ptr<quic::io::DatagramTransport>>(
    util::rt::Executor ex, const quic::SocketAddr& local)>;

quic::SocketAddr to_quic_addr(const ruvo_base::SocketAddr& a);
ruvo_base::SocketAddr from_quic_addr(const quic::SocketAddr& a);

class Binding {
 public:
  virtual ~Binding() = default;
  // The QUIC endpoint; null once aborted.  Callers keep the copy for the
  // duration of one operation only.
  virtual std::shared_ptr<const quic::io::Endpoint> quic() const = 0;
  virtual std::vector<ruvo_base::SocketAddr> local_addrs() const = 0;
  // Where a connect to `addr` is sent, or why there is none (the lookup
  // error the connect reports as NoAddress).
  virtual util::Result<quic::SocketAddr, util::Error> resolve_remote(const ruvo_base::EndpointAddress& addr) = 0;
  // The transport address behind the address the QUIC layer knows a remote by.
  virtual ruvo_base::TransportAddress transport_address(const quic::SocketAddr& a) const = 0;
  // Stops at once: every connection is closed, and the QUIC endpoint's
  // tasks and socket end when the last operation using it has returned.
  virtual void abort() = 0;
};

struct DirectBindOptions {
  // The local address to bind (port 0: any); the required IPv4 address of
  // the transports list.
  quic::SocketAddr local;
  std::optional<quic::ServerConfig> server;
  SocketFactory socket_factory;
  util::rt::Clock clock;
};

util::Result<std::unique_ptr<Binding>, BindFailure> bind_direct(util::rt::Executor ex, DirectBindOptions opts);

}  // namespace ruvo::endpoint
