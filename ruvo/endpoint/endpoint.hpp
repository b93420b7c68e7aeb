#pragma once
// A bound endpoint: its identity, TLS configurations, task runtime and the
// binding that carries its datagrams.  `Endpoint` is a shared handle; when
// the last handle goes without `close`, the endpoint aborts: everything is
// stopped at once and the misuse is reported.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ruvo-base/endpoint_addr.hpp"
#include "ruvo/endpoint/builder.hpp"
#include "ruvo/endpoint/connection.hpp"
#include "ruvo/endpoint/runtime.hpp"

namespace ruvo::endpoint {

struct EndpointCore;  // endpoint_impl.hpp

inline constexpr std::string_view kEndpointTarget = "ruvo::endpoint";

struct ConnectOptions {
  std::optional<TransportSettings> transport;  // absent: the endpoint's own
  std::vector<std::string> additional_alpns;   // offered after the first
};

class Connecting;
class Incoming;

class Endpoint {
 public:
  const ruvo_base::EndpointId& id() const;
  const ruvo_base::SecretKey& secret_key() const;
  std::vector<ruvo_base::SocketAddr> bound_sockets() const;
  bool is_closed() const;
  // Replaces the ALPNs accepted from now on; ignored (with a warning) once
  // closed.
  void set_alpns(std::vector<std::string> alpns) const;
  std::vector<std::string> alpns() const;
  // Connections from now on are driven on these executors, each on the
  // one with the fewest (their
  // QUIC work and, through the router, their protocol handler): one
  // thread per executor's context spreads connections over cores.
  void spread_connections(std::vector<util::rt::Executor> executors) const;

  util::rt::awaitable<util::Result<Connection, ConnectError>> connect(ruvo_base::EndpointAddress addr,
                                                                      std::string alpn) const;
  util::rt::awaitable<util::Result<Connection, ConnectError>> connect_with_opts(ruvo_base::EndpointAddress addr,
                                                                                std::string alpn,
                                                                                ConnectOptions opts) const;
  // Completes once one of the endpoint's relay connections is up.  No
  // relay transport exists yet, so it stays pending: callers bound it.
  util::rt::awaitable<void> wait_for_addr() const;

  // The next incoming attempt; nothing once the endpoint is closed.
  util::rt::awaitable<std::optional<Incoming>> accept() const;

  // Closes every connection (code 0), waits briefly for them to end, stops
  // the runtime's tasks and the socket.  A second close does nothing.
  util::rt::awaitable<void> close() const;

  Runtime& runtime() const;

  // The settings fixed at bind that address lookup and the socket's HTTPS
  // requests take: the resolver (Closed once the endpoint closed), the
  // proxy, the filter of published addresses and the published user data.
  util::Result<ruvo_dns::DnsResolver, Closed> dns_resolver() const;
  const std::optional<ruvo_base::Url>& proxy_url() const;
  const std::optional<ruvo_dns::AddrFilter>& addr_filter() const;
  const std::optional<std::string>& user_data_for_address_lookup() const;

 private:
  friend util::rt::awaitable<util::Result<Endpoint, BindFailure>> bind_endpoint(EndpointBuilder b,
                                                                             ruvo_base::SecretKey key,
                                                                             BindContext context);
  friend class Connecting;
  friend class Incoming;
  struct Handle;
  explicit Endpoint(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  EndpointCore& core() const;
  util::rt::awaitable<util::Result<Connection, ConnectError>> connect_in_span(ruvo_base::EndpointAddress addr,
                                                                              std::string alpn,
                                                                              ConnectOptions opts) const;
  std::shared_ptr<Handle> h_;
};

// A connection whose handshake has not finished; waited for once.
class Connecting {
 public:
  Connecting(Connecting&&) noexcept;
  Connecting& operator=(Connecting&&) noexcept;
  ~Connecting();

  // The negotiated ALPN, once the handshake data is there.
  util::rt::awaitable<util::Result<std::string, AlpnError>> alpn();
  // Handshake, authentication, registration and the after-handshake hooks.
  util::rt::awaitable<util::Result<Connection, ConnectingError>> complete();

  struct State;

 private:
  friend class Endpoint;
  friend class Incoming;
  explicit Connecting(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// An incoming attempt not yet answered.  Dropped unanswered, it is refused.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  ruvo_base::TransportAddress remote_addr() const;
  bool remote_address_validated() const;
  Connecting accept() &&;
  // Gives the attempt back when a retry is impossible (already validated).
  util::Result<void, Incoming> retry() &&;
  void refuse() &&;
  void ignore() &&;

 private:
  friend class Endpoint;
  Incoming(Endpoint ep, quic::io::Incoming inc);
  std::optional<Endpoint> ep_;
  std::optional<quic::io::Incoming> inc_;
};

}  // namespace ruvo::endpoint
