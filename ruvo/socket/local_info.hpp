#pragma once
// This endpoint's direct addresses, computed from their sources (port
// mapping, the network report's observed addresses, the local interfaces
// with the bound ports, configured addresses), and its record handed to
// the address lookup services.  Also the stand-ins for the neighbours the
// socket actor drives: the port mapper (disabled placeholder) and the
// network report client.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ruvo/quic/endpoint.hpp"
#include "ruvo/socket/socket.hpp"
#include "util/netmon.hpp"
#include "util/rt.hpp"

namespace ruvo::socket {

using ruvo_base::TransportAddress;

inline constexpr std::string_view kDirectAddrsEventTarget = "ruvo::_events::direct_addrs";

// Where the endpoint's record goes: the address lookup services.
class EndpointInfoPublisher {
 public:
  virtual ~EndpointInfoPublisher() = default;
  // Filters and publishes to every service; never waits.
  virtual void publish(std::set<TransportAddress> addrs, std::optional<std::string> user_data) = 0;
  // Drops every service: nothing is published or looked up after.
  virtual void clear() = 0;
};

// The port-mapping client as the socket uses it.
class PortMapper {
 public:
  virtual ~PortMapper() = default;
  // The external IPv4 address, when there is a mapping.
  virtual util::rt::Watcher<std::optional<SocketAddr>> watch_external_address() const = 0;
  virtual void update_local_port(std::uint16_t port) = 0;
  virtual void procure_mapping() = 0;
};

// Port mapping switched off: no client, never an external address.
class DisabledPortMapper final : public PortMapper {
 public:
  util::rt::Watcher<std::optional<SocketAddr>> watch_external_address() const override { return none_.watch(); }
  void update_local_port(std::uint16_t) override {}
  void procure_mapping() override {}

 private:
  util::rt::Watchable<std::optional<SocketAddr>> none_;
};

// What one report run is given.
struct NetReportRequest {
  bool full = false;  // forget earlier results
  bool have_v4 = false;
  bool have_v6 = false;
};

// What the network report client is made with.  Probes by QUIC address
// discovery run over the socket's own QUIC endpoint, for the families that
// are switched on.
struct QuicAddrDiscovery {
  quic::io::Endpoint endpoint;
  std::optional<quic::TlsClientConfig> tls_config;
  bool ipv4 = true;
  bool ipv6 = false;
};
struct NetReportOptions {
  std::optional<QuicAddrDiscovery> quic;  // none without an IP transport
  bool https = false;
  bool captive_portal = false;
  std::optional<ruvo_base::Url> proxy_url;
  std::optional<quic::TlsClientConfig> tls_config;
};

// The network report generator as the socket actor drives it.
class NetReportClient {
 public:
  virtual ~NetReportClient() = default;
  // One run; none when it produced no report (timed out, failed).
  virtual util::rt::awaitable<std::optional<Report>> get_report(NetReportRequest req) = 0;
};

// The inputs of one computation, copied out of their owners.
struct DirectAddrSources {
  std::optional<SocketAddr> portmapped;
  std::optional<Report> report;
  std::vector<SocketAddr> ip_bind_addrs;
  std::vector<TransportsAddr> local_addrs;
  util::netmon::State netmon;
  std::set<SocketAddr, ruvo_base::SocketAddrLess> configured;
};

// The set of direct addresses (deprecated IPv6 interface addresses left
// out).  The first source to yield an address decides its type:
// port-mapped, observed IPv4, observed IPv4 with the bound port, observed
// IPv6, local, configured.
std::set<DirectAddr> compute_direct_addrs(const DirectAddrSources& in);

// The relay of the first relay entry among the transports' local
// addresses.
std::optional<RelayUrl> current_home_relay(const Socket& sock);

// Hands the record (direct addresses, home relay, user data) to the
// publisher; nothing when there is neither an address nor user data.
void publish_local_endpoint_info(const Socket& sock, EndpointInfoPublisher& publisher);

// Recomputes the socket's direct addresses and stores them with the time;
// when the set changed, an event and a publication.
void update_direct_addrs(Socket& sock, EndpointInfoPublisher& publisher, const PortMapper& port_mapper,
                         const util::netmon::State& netmon, const std::optional<Report>& report,
                         util::rt::Instant now);

}  // namespace ruvo::socket
