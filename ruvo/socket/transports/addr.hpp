#pragma once
// The addresses the transports speak: where a datagram came from
// (`TransportsAddr`, `RecvInfo`), one path to a remote endpoint
// (`NetworkPath`) and the kind of a path (`TransportType`).

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "ruvo-base/endpoint_addr.hpp"
#include "ruvo-base/key.hpp"
#include "ruvo-base/relay_url.hpp"

namespace ruvo::socket::transports {

using SocketAddr = ruvo_base::SocketAddr;
using IpAddr = boost::asio::ip::address;
using ruvo_base::CustomAddr;
using ruvo_base::EndpointId;
using ruvo_base::RelayUrl;

// Socket addresses equal in address, port, flow info and scope id.
inline bool socket_addr_eq(const SocketAddr& a, const SocketAddr& b) { return ruvo_base::socket_addr_cmp(a, b) == 0; }

// ::ffff:a.b.c.d
inline bool is_ipv4_mapped(const boost::asio::ip::address_v6::bytes_type& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// A relay server together with the remote endpoint it relays for.
struct RelayPathKey {
  RelayUrl url;
  EndpointId endpoint_id;
  friend bool operator==(const RelayPathKey&, const RelayPathKey&) = default;
};

// Where a datagram came from, as the transports report it.
class TransportsAddr {
 public:
  enum class Kind { Ip = 0, Relay = 1, Custom = 2 };

  static TransportsAddr ip(const SocketAddr& a) { return TransportsAddr(V(std::in_place_index<0>, a)); }
  static TransportsAddr relay(RelayUrl url, const EndpointId& id) {
    return TransportsAddr(V(std::in_place_index<1>, RelayPathKey{std::move(url), id}));
  }
  static TransportsAddr custom(CustomAddr a) { return TransportsAddr(V(std::in_place_index<2>, std::move(a))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const SocketAddr* ip_addr() const { return std::get_if<0>(&v_); }
  const RelayPathKey* relay_path() const { return std::get_if<1>(&v_); }
  const CustomAddr* custom_addr() const { return std::get_if<2>(&v_); }

  // "Ip(1.2.3.4:5)", "Relay(<url>, <short id>)", "Custom(<addr>)".
  std::string to_text() const;

  friend bool operator==(const TransportsAddr& a, const TransportsAddr& b);

 private:
  using V = std::variant<SocketAddr, RelayPathKey, CustomAddr>;
  explicit TransportsAddr(V v) : v_(std::move(v)) {}
  V v_;
};

// Per received datagram: its sender and, for custom transports only, the
// custom address it arrived on.
struct RecvInfo {
  TransportsAddr remote = TransportsAddr::ip(SocketAddr());
  std::optional<CustomAddr> local;
  friend bool operator==(const RecvInfo&, const RecvInfo&) = default;
};

// One path to a remote endpoint.
class NetworkPath {
 public:
  struct Ip {
    SocketAddr remote;
    std::optional<IpAddr> local;  // the address to send from
    friend bool operator==(const Ip& a, const Ip& b) {
      return socket_addr_eq(a.remote, b.remote) && a.local == b.local;
    }
  };
  struct Relay {
    RelayUrl url;
    EndpointId endpoint_id;
    friend bool operator==(const Relay&, const Relay&) = default;
  };
  struct Custom {
    CustomAddr remote;
    std::optional<CustomAddr> local;
    friend bool operator==(const Custom&, const Custom&) = default;
  };

  NetworkPath(Ip p) : v_(std::move(p)) {}          // NOLINT(google-explicit-constructor)
  NetworkPath(Relay p) : v_(std::move(p)) {}       // NOLINT(google-explicit-constructor)
  NetworkPath(Custom p) : v_(std::move(p)) {}      // NOLINT(google-explicit-constructor)

  const Ip* ip() const { return std::get_if<Ip>(&v_); }
  const Relay* relay() const { return std::get_if<Relay>(&v_); }
  const Custom* custom() const { return std::get_if<Custom>(&v_); }

  // "Ip(remote)" or "Ip(local->remote)", "Relay(url, short id)",
  // "Custom(remote)" or "Custom(local->remote)".
  std::string to_text() const;

  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;

 private:
  std::variant<Ip, Relay, Custom> v_;
};

// The kind of a path; path selection keys its bias on it.
struct TransportType {
  enum class Kind : std::uint8_t { IpV4, IpV6, Relay, Custom };
  Kind kind = Kind::IpV4;
  std::uint64_t custom_id = 0;  // only for Custom

  static TransportType ip_v4() { return {Kind::IpV4, 0}; }
  static TransportType ip_v6() { return {Kind::IpV6, 0}; }
  static TransportType relay() { return {Kind::Relay, 0}; }
  static TransportType custom(std::uint64_t id) { return {Kind::Custom, id}; }
  static TransportType of(const NetworkPath& path);

  friend bool operator==(const TransportType&, const TransportType&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const TransportsAddr& a) { return os << a.to_text(); }
inline std::ostream& operator<<(std::ostream& os, const NetworkPath& p) { return os << p.to_text(); }

}  // namespace ruvo::socket::transports

template <>
struct std::hash<ruvo::socket::transports::RelayPathKey> {
  std::size_t operator()(const ruvo::socket::transports::RelayPathKey& k) const noexcept {
    return std::hash<ruvo_base::RelayUrl>{}(k.url) * 31 + std::hash<ruvo_base::EndpointId>{}(k.endpoint_id);
  }
};
template <>
struct std::hash<ruvo::socket::transports::TransportType> {
  std::size_t operator()(const ruvo::socket::transports::TransportType& t) const noexcept {
    return std::hash<std::uint64_t>{}(t.custom_id) * 5 + static_cast<std::size_t>(t.kind);
  }
};
template <>
struct std::hash<ruvo::socket::transports::TransportsAddr> {
  std::size_t operator()(const ruvo::socket::transports::TransportsAddr& a) const noexcept;
};

template <>
struct fmt::formatter<ruvo::socket::transports::TransportsAddr> : fmt::formatter<std::string_view> {
  auto format(const ruvo::socket::transports::TransportsAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_text(), ctx);
  }
};
template <>
struct fmt::formatter<ruvo::socket::transports::NetworkPath> : fmt::formatter<std::string_view> {
  auto format(const ruvo::socket::transports::NetworkPath& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_text(), ctx);
  }
};
