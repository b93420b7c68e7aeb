#pragma once
// Mapped addresses: private IPv6 addresses (port 12345) that stand, inside
// QUIC, for destinations without a socket address of their own: a remote
// endpoint as a whole, one relay path, one custom-transport address.  Each
// kind has a two-way map; mappings are only ever added, so an address handed
// to QUIC keeps its meaning for the socket's life.

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "ruvo/socket/transports/addr.hpp"
#include "util/diag.hpp"
#include "util/error.hpp"

namespace ruvo::socket {

using transports::CustomAddr;
using transports::EndpointId;
using transports::IpAddr;
using transports::NetworkPath;
using transports::RelayPathKey;
using transports::RelayUrl;
using transports::SocketAddr;
using transports::TransportsAddr;

// Bytes 0 to 5 of every mapped address.
inline constexpr std::array<std::uint8_t, 6> kMappedPrefix = {0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b};
// The port of every mapped socket address.
inline constexpr std::uint16_t kMappedPort = 12345;

// Bytes 6 and 7 of a mapped address.
enum class MappedKind : std::uint16_t { Endpoint = 0x0000, Relay = 0x0001, Custom = 0x0003 };

// The address does not belong to the asked kind.
struct NotMappedAddr {};

// A new address of `kind`: the prefix, the kind, 8 random bytes.
boost::asio::ip::address_v6 generate_mapped_addr(MappedKind kind);
// Whether `ip` is IPv6 with the prefix and the kind bytes of `kind`.
bool is_mapped_of_kind(const IpAddr& ip, MappedKind kind);

// One mapped address of a fixed kind: the 16 address bytes only.
template <MappedKind K>
class MappedIp {
 public:
  static constexpr MappedKind kind = K;
  using Bytes = std::array<std::uint8_t, 16>;

  static MappedIp generate() { return MappedIp(generate_mapped_addr(K).to_bytes()); }
  static util::Result<MappedIp, NotMappedAddr> from_ip(const IpAddr& ip) {
    if (!is_mapped_of_kind(ip, K)) return std::unexpected(NotMappedAddr{});
    return MappedIp(ip.to_v6().to_bytes());
  }
  // From the bytes as they are (classification checked them).
  static MappedIp from_bytes(const Bytes& b) { return MappedIp(b); }

  const Bytes& bytes() const { return bytes_; }
  boost::asio::ip::address_v6 addr() const { return boost::asio::ip::address_v6(bytes_); }
  // [addr]:12345, flow info 0, scope id 0.
  SocketAddr socket_addr() const { return SocketAddr(addr(), kMappedPort); }

  friend bool operator==(const MappedIp&, const MappedIp&) = default;

 private:
  explicit MappedIp(const Bytes& b) : bytes_(b) {}
  Bytes bytes_;
};

using EndpointIdMappedAddr = MappedIp<MappedKind::Endpoint>;
using RelayMappedAddr = MappedIp<MappedKind::Relay>;
using CustomMappedAddr = MappedIp<MappedKind::Custom>;

template <MappedKind K>
struct MappedIpHash {
  std::size_t operator()(const MappedIp<K>& a) const noexcept {
    std::uint64_t tail;  // the random half
    std::memcpy(&tail, a.bytes().data() + 8, 8);
    return static_cast<std::size_t>(tail);
  }
};

// A socket address as QUIC sees it, classified.
class MappedAddr {
 public:
  enum class Kind { Mixed = 0, Relay = 1, Ip = 2, Custom = 3 };

  // Looks at the address bytes only: port, flow info and scope id are not
  // examined and no map is consulted.
  static MappedAddr from_socket_addr(const SocketAddr& addr);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const EndpointIdMappedAddr* mixed() const { return std::get_if<0>(&v_); }
  const RelayMappedAddr* relay() const { return std::get_if<1>(&v_); }
  const SocketAddr* ip() const { return std::get_if<2>(&v_); }
  const CustomMappedAddr* custom() const { return std::get_if<3>(&v_); }

 private:
  using V = std::variant<EndpointIdMappedAddr, RelayMappedAddr, SocketAddr, CustomMappedAddr>;
  explicit MappedAddr(V v) : v_(std::move(v)) {}
  V v_;
};

namespace detail {
// Marks a mutex whose holder failed while holding it: later users stop.
struct PoisonFlag {
  bool poisoned = false;
};
class PoisonGuard {
 public:
  PoisonGuard(std::mutex& mu, PoisonFlag& flag) : lk_(mu), flag_(flag), uncaught_(std::uncaught_exceptions()) {
    if (flag_.poisoned) util::panic("poisoned");
  }
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > uncaught_) flag_.poisoned = true;
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;

 private:
  std::lock_guard<std::mutex> lk_;
  PoisonFlag& flag_;
  int uncaught_;
};
std::string key_text(const EndpointId& k);
std::string key_text(const RelayPathKey& k);
std::string key_text(const CustomAddr& k);
}  // namespace detail

// A two-way map from destinations to mapped addresses of one kind.  Copies
// share the map.  There is no removal.
template <class Key, MappedKind K>
class AddrMap {
 public:
  using Addr = MappedIp<K>;

  AddrMap() : inner_(std::make_shared<Inner>()) {}

  // The key's address, made and recorded when the key is new.  Atomic: two
  // callers with one new key get one address.
  Addr get_or_insert(const Key& key) const {
    detail::PoisonGuard g(inner_->mu, inner_->poison);
    if (auto it = inner_->addrs.find(key); it != inner_->addrs.end()) return it->second;
    Addr addr = Addr::generate();
    while (inner_->lookup.contains(addr)) addr = Addr::generate();
    inner_->addrs.emplace(key, addr);
    inner_->lookup.emplace(addr, key);
    util::diag::trace_with("ruvo::socket::mapped_addrs", [&] {
      return std::pair(std::string("generated new addr"),
                       util::diag::Fields{{"addr", addr.addr().to_string()}, {"key", detail::key_text(key)}});
    });
    return addr;
  }

  // A copy of the key of `addr`; nothing when it was never handed out.
  std::optional<Key> lookup(const Addr& addr) const {
    detail::PoisonGuard g(inner_->mu, inner_->poison);
    if (auto it = inner_->lookup.find(addr); it != inner_->lookup.end()) return it->second;
    return std::nullopt;
  }

  std::size_t size() const {
    detail::PoisonGuard g(inner_->mu, inner_->poison);
    return inner_->addrs.size();
  }

 private:
  struct Inner {
    std::mutex mu;
    detail::PoisonFlag poison;
    std::unordered_map<Key, Addr> addrs;
    std::unordered_map<Addr, Key, MappedIpHash<K>> lookup;
  };
  std::shared_ptr<Inner> inner_;
};

// The socket's three maps.  Copies share them.
struct MappedAddrs {
  AddrMap<EndpointId, MappedKind::Endpoint> endpoint_addrs;
  AddrMap<RelayPathKey, MappedKind::Relay> relay_addrs;
  AddrMap<CustomAddr, MappedKind::Custom> custom_addrs;
};

// QUIC's address of one path: the remote socket address and, when known,
// the local IP address.
struct FourTuple {
  SocketAddr remote;
  std::optional<IpAddr> local_ip;
  friend bool operator==(const FourTuple& a, const FourTuple& b) {
    return transports::socket_addr_eq(a.remote, b.remote) && a.local_ip == b.local_ip;
  }
};

// The four-tuple under which QUIC knows `path` (relay and custom paths get
// their mapped addresses, made when new).
FourTuple network_path_to_quic(const MappedAddrs& maps, const NetworkPath& path);
// The path of a QUIC four-tuple; nothing for a Mixed address or a mapped
// address missing from its map.
std::optional<NetworkPath> network_path_from_quic(const MappedAddrs& maps, const FourTuple& tuple);

// A socket address as QUIC sees it turned into the transport address it
// stands for: plain IP (IPv4-mapped IPv6 made IPv4), or the relay path or
// custom address of a mapped one.  A Mixed address, and a mapped address
// missing from its map, give nothing with an error event.
std::optional<TransportsAddr> lookup_transport_address(const MappedAddrs& maps, const SocketAddr& addr);

}  // namespace ruvo::socket
