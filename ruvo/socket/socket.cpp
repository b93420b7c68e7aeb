/*
 * Fills the socket record from the options and the IP transports, and joins the transports'
 * separate local address watchers into a single watched list.
 */
#include "ruvo/socket/socket.hpp"

namespace ruvo::socket {

util::rt::Watcher<std::vector<TransportsAddr>> ip_local_addrs_watch(const transports::IpTransports& ip) {
  std::vector<util::rt::Watcher<SocketAddr>> ws;
  // The watchers are handed to the join with the IPv4 transports first, then the IPv6 ones.
  for (const auto& t : ip.v4) ws.push_back(t.local_addr().watch());
  for (const auto& t : ip.v6) ws.push_back(t.local_addr().watch());
  return util::rt::join(ws).map([](const std::vector<SocketAddr>& addrs) {
    std::vector<TransportsAddr> out;
    out.reserve(addrs.size());
    for (const auto& a : addrs) out.push_back(TransportsAddr::ip(a));
    return out;
  });
}

// opts is taken by value and its fields are moved out. Without opts.home_relay the watcher comes
// from no_home_relay_, so readers have one to watch either way.
Socket::Socket(const transports::IpTransports& ip, SocketRecordOptions opts)
    : mapped_addrs(std::move(opts.mapped_addrs)),
      local_addrs_watch(ip_local_addrs_watch(ip)),
      home_relay_watch(opts.home_relay ? std::move(*opts.home_relay) : no_home_relay_.watch()),
      ip_bind_addrs(ip.bind_addrs()),
      dns_resolver(std::move(opts.dns_resolver)),
      relay_map(std::move(opts.relay_map)),
      tls_config(std::move(opts.tls_config)),
      proxy_url(std::move(opts.proxy_url)),
      metrics(std::move(opts.metrics)),
      hooks(std::move(opts.hooks)),
      span(util::diag::Span::current()),
      user_data_(std::move(opts.user_data)),
      configured_addrs_(std::move(opts.configured_addrs)) {}

}  // namespace ruvo::socket
