#pragma once
// The address types the remote actors name their paths with: where a
// datagram came from or goes (`TransportsAddr`), one path to a remote
// (`NetworkPath`) and the kind of a path (`TransportType`).

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "ruvo-base/endpoint_addr.hpp"
#include "ruvo-base/key.hpp"
#include "ruvo-base/relay_url.hpp"

namespace ruvo::socket::remote_map {

using SocketAddr = ruvo_base::SocketAddr;
using IpAddr = boost::asio::ip::address;
using ruvo_base::CustomAddr;
using ruvo_base::EndpointId;
using ruvo_base::RelayUrl;
using ruvo_base::TransportAddress;

// An ordered set of socket addresses: IPv4 before IPv6, then address, port,
// flow info and scope id.
using SocketAddrSet = std::set<SocketAddr, ruvo_base::SocketAddrLess>;

// IPv4-mapped IPv6 becomes IPv4 with the same port; other IPv6 addresses
// lose flow info and scope id.
SocketAddr canonical_socket_addr(const SocketAddr& a);
// Whole-address equality: family, address, port, and for IPv6 flow info and
// scope id.
bool socket_addr_equal(const SocketAddr& a, const SocketAddr& b);

struct RelayAddr {
  RelayUrl url;
  EndpointId endpoint_id;
  friend bool operator==(const RelayAddr&, const RelayAddr&) = default;
};

// A source or destination as the transports know it.
class TransportsAddr {
 public:
  static TransportsAddr ip(const SocketAddr& a) { return TransportsAddr(a); }
  static TransportsAddr relay(RelayUrl url, const EndpointId& id) {
    return TransportsAddr(RelayAddr{std::move(url), id});
  }
  static TransportsAddr custom(CustomAddr a) { return TransportsAddr(std::move(a)); }

  const SocketAddr* as_ip() const { return std::get_if<SocketAddr>(&v_); }
  const RelayAddr* as_relay() const { return std::get_if<RelayAddr>(&v_); }
  const CustomAddr* as_custom() const { return std::get_if<CustomAddr>(&v_); }
  bool is_relay() const { return as_relay() != nullptr; }

  // "Ip(addr)", "Relay(url, short id)", "Custom(addr)".
  std::string text() const;
  std::size_t hash() const;

  friend bool operator==(const TransportsAddr& a, const TransportsAddr& b);

 private:
  explicit TransportsAddr(SocketAddr a) : v_(a) {}
  explicit TransportsAddr(RelayAddr a) : v_(std::move(a)) {}
  explicit TransportsAddr(CustomAddr a) : v_(std::move(a)) {}
  std::variant<SocketAddr, RelayAddr, CustomAddr> v_;
};

struct TransportsAddrHash {
  std::size_t operator()(const TransportsAddr& a) const { return a.hash(); }
};

struct IpPath {
  SocketAddr remote;
  std::optional<IpAddr> local;
};
struct RelayPath {
  RelayUrl url;
  EndpointId endpoint_id;
};
struct CustomPath {
  CustomAddr remote;
  std::optional<CustomAddr> local;
};

// One path to a remote endpoint.  Equality compares every field, the
// optional local parts included.
class NetworkPath {
 public:
  NetworkPath(IpPath p) : v_(std::move(p)) {}          // NOLINT(google-explicit-constructor)
  NetworkPath(RelayPath p) : v_(std::move(p)) {}       // NOLINT(google-explicit-constructor)
  NetworkPath(CustomPath p) : v_(std::move(p)) {}      // NOLINT(google-explicit-constructor)
  static NetworkPath ip(const SocketAddr& remote, std::optional<IpAddr> local = std::nullopt) {
    return IpPath{remote, local};
  }
  static NetworkPath relay(RelayUrl url, const EndpointId& id) { return RelayPath{std::move(url), id}; }
  static NetworkPath custom(CustomAddr remote, std::optional<CustomAddr> local = std::nullopt) {
    return CustomPath{std::move(remote), std::move(local)};
  }

  const IpPath* as_ip() const { return std::get_if<IpPath>(&v_); }
  const RelayPath* as_relay() const { return std::get_if<RelayPath>(&v_); }
  const CustomPath* as_custom() const { return std::get_if<CustomPath>(&v_); }
  bool is_ip() const { return as_ip() != nullptr; }
  bool is_relay() const { return as_relay() != nullptr; }

  // The remote part alone.
  TransportsAddr remote_addr() const;
  // The same path without its local part (relay paths have none).
  NetworkPath without_local() const;
  // "Ip(remote)", "Ip(local->remote)", "Relay(url, short id)", "Custom(…)".
  std::string text() const;

  friend bool operator==(const NetworkPath& a, const NetworkPath& b);

 private:
  std::variant<IpPath, RelayPath, CustomPath> v_;
};

// The kind of a path; path selection keys its bias on it.
struct TransportType {
  enum class Kind { IpV4, IpV6, Relay, Custom };
  Kind kind = Kind::IpV4;
  std::uint64_t custom_id = 0;  // Custom only

  static TransportType of(const NetworkPath& p);
  std::string text() const;
  friend bool operator==(const TransportType&, const TransportType&) = default;
  friend auto operator<=>(const TransportType&, const TransportType&) = default;
};

std::string socket_addr_set_text(const SocketAddrSet& s);

}  // namespace ruvo::socket::remote_map

template <>
struct fmt::formatter<ruvo::socket::remote_map::NetworkPath> : fmt::formatter<std::string_view> {
  auto format(const ruvo::socket::remote_map::NetworkPath& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.text(), ctx);
  }
};
template <>
struct fmt::formatter<ruvo::socket::remote_map::TransportsAddr> : fmt::formatter<std::string_view> {
  auto format(const ruvo::socket::remote_map::TransportsAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.text(), ctx);
  }
};
