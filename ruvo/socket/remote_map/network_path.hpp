#pragma once
// Helpers the remote actors need over the socket's address types.

#include <optional>
#include <set>
#include <string>

#include "ruvo/socket/transports/addr.hpp"

namespace ruvo::socket::remote_map {

using transports::CustomAddr;
using transports::EndpointId;
using transports::IpAddr;
using transports::NetworkPath;
using transports::RelayPathKey;
using transports::RelayUrl;
using transports::SocketAddr;
using transports::TransportsAddr;
using transports::TransportType;
using ruvo_base::TransportAddress;

// An ordered set of socket addresses: IPv4 before IPv6, then address, port,
// flow info and scope id.
using SocketAddrSet = std::set<SocketAddr, ruvo_base::SocketAddrLess>;
std::string socket_addr_set_text(const SocketAddrSet& s);

// IPv4-mapped IPv6 becomes IPv4 with the same port; other IPv6 addresses
// lose flow info and scope id.
SocketAddr canonical_socket_addr(const SocketAddr& a);

inline NetworkPath ip_path(const SocketAddr& remote, std::optional<IpAddr> local = std::nullopt) {
  return NetworkPath::Ip{remote, local};
}
inline NetworkPath relay_path(RelayUrl url, const EndpointId& id) { return NetworkPath::Relay{std::move(url), id}; }
inline NetworkPath custom_path(CustomAddr remote, std::optional<CustomAddr> local = std::nullopt) {
  return NetworkPath::Custom{std::move(remote), std::move(local)};
}

// The remote part of a path alone.
TransportsAddr remote_addr(const NetworkPath& p);
// The same path without its local part (relay paths have none).
NetworkPath without_local(const NetworkPath& p);

struct TransportsAddrHash {
  std::size_t operator()(const TransportsAddr& a) const { return std::hash<TransportsAddr>{}(a); }
};

}  // namespace ruvo::socket::remote_map

namespace ruvo::socket::remote_map {
inline bool is_ip(const NetworkPath& p) { return p.ip() != nullptr; }
inline bool is_relay(const NetworkPath& p) { return p.relay() != nullptr; }
inline bool is_relay(const TransportsAddr& a) { return a.kind() == TransportsAddr::Kind::Relay; }
}  // namespace ruvo::socket::remote_map
