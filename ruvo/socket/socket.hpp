#pragma once
// The socket record: the state of one endpoint socket that its parts
// share (receive and send paths, the socket actor, direct addresses,
// close).  Its mutable fields are watchable, locked or atomic.

#include <any>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ruvo-base/url.hpp"
#include "ruvo-dns/resolver.hpp"
#include "ruvo-relay/relay_map.hpp"
#include "ruvo/quic/tls.hpp"
#include "ruvo/socket/direct_addrs.hpp"
#include "ruvo/socket/mapped_addrs.hpp"
#include "ruvo/socket/metrics.hpp"
#include "ruvo/socket/net_report.hpp"
#include "ruvo/socket/transports/ip.hpp"
#include "util/diag.hpp"
#include "util/rt.hpp"

namespace ruvo::socket {

// How far a close has come.
struct ShutdownState {
  util::rt::CancellationToken at_close_start;      // a close has begun
  util::rt::CancellationToken at_endpoint_closed;  // QUIC has drained
  std::atomic<bool> closed{false};                 // the close has finished
};

// The metric groups an endpoint hands its socket.
struct EndpointMetrics {
  std::shared_ptr<SocketMetrics> socket = std::make_shared<SocketMetrics>();
};

// What the socket record takes from the socket options.
struct SocketRecordOptions {
  std::optional<std::string> user_data;
  std::set<SocketAddr, ruvo_base::SocketAddrLess> configured_addrs;
  std::optional<ruvo_base::Url> proxy_url;
  EndpointMetrics metrics;
  MappedAddrs mapped_addrs;  // shared with the remote map
  // The relay transport's home relay; none without a relay transport.
  std::optional<util::rt::Watcher<std::optional<RelayUrl>>> home_relay;
  std::optional<ruvo_dns::DnsResolver> dns_resolver;
  ruvo_relay::RelayMap relay_map;
  std::optional<quic::TlsClientConfig> tls_config;
  std::any hooks;  // the endpoint's hooks, kept for it unread
};

class Socket {
  // Without a relay transport the home relay stays none.  First, as the
  // watcher below may be made from it.
  util::rt::Watchable<std::optional<RelayUrl>> no_home_relay_;

 public:
  // The record of a socket whose IP transports are `ip`; made inside the
  // endpoint's span, which it keeps.
  Socket(const transports::IpTransports& ip, SocketRecordOptions opts);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  ShutdownState shutdown;
  DiscoveredDirectAddrs direct_addrs;
  util::rt::Watchable<std::optional<Report>> net_report;
  std::shared_ptr<std::atomic<bool>> ipv6_reported = std::make_shared<std::atomic<bool>>(false);
  MappedAddrs mapped_addrs;
  // The transports' local addresses; woken only when the list differs.
  util::rt::Watcher<std::vector<TransportsAddr>> local_addrs_watch;
  util::rt::Watcher<std::optional<RelayUrl>> home_relay_watch;
  // The address each IP transport was configured to bind (port 0: any), in
  // the transports' order.
  std::vector<SocketAddr> ip_bind_addrs;
  std::optional<ruvo_dns::DnsResolver> dns_resolver;
  ruvo_relay::RelayMap relay_map;
  std::optional<quic::TlsClientConfig> tls_config;
  std::optional<ruvo_base::Url> proxy_url;
  EndpointMetrics metrics;
  std::any hooks;
  util::diag::Span span;

  std::optional<std::string> user_data() const {
    std::shared_lock lk(mu_);
    return user_data_;
  }
  void set_user_data(std::optional<std::string> d) {
    std::unique_lock lk(mu_);
    user_data_ = std::move(d);
  }
  std::set<SocketAddr, ruvo_base::SocketAddrLess> configured_addrs() const {
    std::shared_lock lk(mu_);
    return configured_addrs_;
  }

 private:
  mutable std::shared_mutex mu_;  // user data and configured addresses
  std::optional<std::string> user_data_;
  std::set<SocketAddr, ruvo_base::SocketAddrLess> configured_addrs_;
};

// The IP transports' local addresses as one watcher of the list.
util::rt::Watcher<std::vector<TransportsAddr>> ip_local_addrs_watch(const transports::IpTransports& ip);

}  // namespace ruvo::socket
