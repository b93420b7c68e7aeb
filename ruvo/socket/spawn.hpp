#pragma once
// Socket construction and close: the options an endpoint hands over become
// bound transports, the shared record, the QUIC endpoint over the socket
// and the running socket actor; the handle closes them in a fixed order.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ruvo/quic/endpoint.hpp"
#include "ruvo/socket/socket_actor.hpp"
#include "ruvo/socket/transports/ip.hpp"

namespace ruvo::socket {

inline constexpr std::string_view kSocketTarget = "ruvo::socket";
inline constexpr util::rt::Duration kActorShutdownLimit = 100ms;

enum class BindFailureKind { Sockets, CreateQuicEndpoint, CreateNetmonMonitor, InvalidTransportConfig };
std::pair<std::string_view, std::string_view> error_names(BindFailureKind k);
class BindFailure : public util::TypedError<BindFailureKind> {
 public:
  explicit BindFailure(BindFailureKind k, std::source_location loc = std::source_location::current());
};

struct SocketOptions {
  std::vector<transports::TransportConfig> transports = transports::TransportConfig::default_list();
  std::optional<std::string> user_data;
  std::optional<ruvo_base::Url> proxy_url;
  EndpointMetrics metrics;
  std::shared_ptr<const PathSelector> path_selector;
  std::optional<quic::ServerConfig> server_config;
  std::set<SocketAddr, ruvo_base::SocketAddrLess> configured_addrs;
  bool port_mapping = false;  // only the disabled placeholder exists so far
  util::udp::Options udp;
  // The neighbours the socket drives; tests pass fakes.  No monitor: the
  // host's (rtnetlink).
  std::shared_ptr<NetReportClient> net_report;
  std::shared_ptr<EndpointInfoPublisher> publisher;
  std::shared_ptr<NetworkMonitor> monitor;
  std::function<bool()> relay_map_is_empty = [] { return true; };
  util::rt::Clock clock;
  // Runs the making of the sockets and of the network monitor (tests make
  // them inside a network namespace); empty: in place.
  std::function<void(const std::function<void()>&)> bind_context;
};

// The QUIC-facing socket: the IP transports as one poll-based socket.
// (Relay and custom transports join it with their own components.)
class Transport final : public quic::io::PollSocket {
 public:
  Transport(std::shared_ptr<Socket> sock, std::shared_ptr<transports::IpTransports> ip,
            remote_map::ReadOnlyMap remote_actors, util::rt::Clock clock = {});
  std::unique_ptr<quic::io::PollSender> create_sender() override;
  quic::io::Poll<util::IoResult<std::size_t>> poll_recv(quic::io::PollContext& cx,
                                                        std::span<const std::span<std::uint8_t>> bufs,
                                                        std::span<quic::io::RecvMeta> meta) override;
  util::IoResult<quic::SocketAddr> local_addr() const override;
  std::size_t max_receive_segments() const override;
  bool may_fragment() const override { return false; }

 private:
  std::shared_ptr<Socket> sock_;
  std::shared_ptr<transports::IpTransports> ip_;
  remote_map::ReadOnlyMap remote_actors_;
  util::rt::Clock clock_;
  std::size_t next_ = 0;  // the transport polled first, in turn
  // Calls in a row in which every transport failed, and since when.
  std::size_t total_failures_ = 0;
  util::rt::Instant failing_since_{};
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
  // The socket's runtime: the tasks spawned through it and its token.
  util::rt::TaskTracker tasks;
  util::rt::CancellationToken runtime_cancel;
  util::rt::Clock clock;

 private:
  SocketHandle(std::shared_ptr<Socket> s, util::rt::mpsc::Sender<SocketActorMessage> tx)
      : sock(std::move(s)), inbox(std::move(tx)) {}
  std::mutex actor_mu_;
  std::optional<util::rt::JoinHandle<void>> actor_task_;
  std::shared_ptr<transports::IpTransports> ip_;
};

}  // namespace ruvo::socket
