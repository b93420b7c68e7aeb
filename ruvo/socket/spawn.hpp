#pragma once
// Socket construction and close: the options an endpoint hands over become
// bound transports, the shared record, the QUIC endpoint over the socket
// and the running socket actor; the handle closes them in a fixed order.

#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ruvo/quic/endpoint.hpp"
#include "ruvo/socket/relay_config.hpp"
#include "ruvo/socket/socket_actor.hpp"
#include "ruvo/socket/transports/transport.hpp"

namespace ruvo::socket {

inline constexpr std::string_view kSocketTarget = "ruvo::socket";
inline constexpr util::rt::Duration kActorShutdownLimit = 100ms;

enum class BindFailureKind { Sockets, CreateQuicEndpoint, CreateNetmonMonitor, InvalidTransportConfig };
std::pair<std::string_view, std::string_view> error_names(BindFailureKind k);
class BindFailure : public util::TypedError<BindFailureKind> {
 public:
  explicit BindFailure(BindFailureKind k, std::source_location loc = std::source_location::current());
};

// What the endpoint hands its socket, by value.
struct SocketOptions {
  // IP, relay (at most one, its RelayTransportConfig brings the relay map)
  // and custom entries.
  std::vector<transports::TransportConfig> transports = transports::TransportConfig::default_list();
  std::optional<std::string> user_data;
  // Refreshed on a major link change; also handed to the relay transport.
  std::optional<ruvo_dns::DnsResolver> dns_resolver;
  std::optional<ruvo_base::Url> proxy_url;
  EndpointMetrics metrics;
  std::any hooks;  // the endpoint's hooks list, kept in the record unread
  std::shared_ptr<const PathSelector> path_selector;
  // For the relay transport and the network report's probes.
  std::optional<quic::TlsClientConfig> tls_config;
  std::optional<quic::ServerConfig> server_config;
  std::any quic_settings;  // handed back unchanged in the handle
  std::set<SocketAddr, ruvo_base::SocketAddrLess> configured_addrs;
  bool port_mapping = false;  // only the disabled placeholder exists so far
  bool https_probes = false;
  bool captive_portal_check = false;
  RelaySettings relay;
  util::udp::Options udp;
  // The neighbours the socket drives; tests pass fakes.  The report client
  // is made from its options when `make_net_report` is given, else
  // `net_report` is used (none: no reports).  No monitor: the host's
  // (rtnetlink).
  std::function<std::shared_ptr<NetReportClient>(const NetReportOptions&, const ruvo_relay::RelayMap&)>
      make_net_report;
  std::shared_ptr<NetReportClient> net_report;
  std::shared_ptr<EndpointInfoPublisher> publisher;
  std::shared_ptr<NetworkMonitor> monitor;
  util::rt::Clock clock;
  // Runs the making of the sockets and of the network monitor (tests make
  // them inside a network namespace); empty: in place.
  std::function<void(const std::function<void()>&)> bind_context;
};

// Waits for the actor task for at most kActorShutdownLimit, then drops the
// handle (which aborts the task).  A task that failed is only logged.
util::rt::awaitable<void> shutdown_socket_tasks(util::rt::Clock clock, util::rt::JoinHandle<void> task);

class SocketHandle {
 public:
  static util::rt::awaitable<util::Result<std::shared_ptr<SocketHandle>, BindFailure>> spawn(util::rt::Executor ex,
                                                                                            SocketOptions opts);
  ~SocketHandle();
  // Stops at once without the close's steps (an endpoint dropped unclosed):
  // tokens fired, runtime and actor ended, marked closed.  The QUIC endpoint
  // is the caller's to close.
  void abort();

  // In order: announce, stop publishing, close QUIC and wait until it
  // drained, stop what lies below, give the actor 100 ms, shut the runtime
  // down, mark closed.  Only the first call does the work.
  util::rt::awaitable<void> close();
  bool is_closing() const { return sock->shutdown.at_close_start.is_cancelled(); }
  bool closed_flag() const { return sock->shutdown.closed.load(); }

  std::shared_ptr<Socket> sock;
  util::rt::mpsc::Sender<SocketActorMessage> inbox;
  std::optional<quic::io::Endpoint> endpoint;
  std::shared_ptr<EndpointInfoPublisher> publisher;
  std::any quic_settings;  // the options' block, unchanged
  // The socket's runtime: named by the endpoint id, the tasks spawned
  // through it and its token.
  std::optional<EndpointId> runtime_id;
  util::rt::TaskTracker tasks;
  util::rt::CancellationToken runtime_cancel;
  util::rt::Clock clock;
  // The bound UDP sockets, closed by close and abort themselves: whoever
  // still holds a transport after that must not keep the port bound.
  std::vector<std::shared_ptr<util::udp::UdpSocket>> udp_sockets;

 private:
  void close_udp_sockets();
  SocketHandle(std::shared_ptr<Socket> s, util::rt::mpsc::Sender<SocketActorMessage> tx)
      : sock(std::move(s)), inbox(std::move(tx)) {}
  std::mutex actor_mu_;
  std::optional<util::rt::JoinHandle<void>> actor_task_;
};

}  // namespace ruvo::socket
