/*
 * Translates between network paths and the socket addresses that QUIC works with. Relay and custom
 * paths are represented by generated IPv6 addresses under a common prefix, and MappedAddrs
 * remembers which key each one belongs to. Towards QUIC, entries are created on demand; on the way
 * back they are only looked up, so both directions must use the same maps. The kind of an address
 * can be read from its bytes alone, but its relay or custom destination cannot.
 */
#include "ruvo/socket/mapped_addrs.hpp"

#include <algorithm>

#include "util/os.hpp"

namespace ruvo::socket {

namespace {
constexpr const char* kRemoteMapTarget = "ruvo::socket::remote_map";

bool has_prefix(const std::array<std::uint8_t, 16>& b) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b.begin());
}
std::uint16_t kind_bytes(const std::array<std::uint8_t, 16>& b) {
  return static_cast<std::uint16_t>((b[6] << 8) | b[7]);
}
}  // namespace

// The prefix starts at byte 0, the kind sits in bytes 6 and 7 with the high byte first, and bytes
// 8 to 15 are random. has_prefix and kind_bytes read this same layout, so they have to change
// together.
boost::asio::ip::address_v6 generate_mapped_addr(MappedKind kind) {
  std::array<std::uint8_t, 16> b{};
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), b.begin());
  const auto k = static_cast<std::uint16_t>(kind);
  b[6] = static_cast<std::uint8_t>(k >> 8);
  b[7] = static_cast<std::uint8_t>(k & 0xff);
  util::os::thread_rng_fill(std::span<std::uint8_t>(b.data() + 8, 8));
  return boost::asio::ip::address_v6(b);
}

bool is_mapped_of_kind(const IpAddr& ip, MappedKind kind) {
  if (!ip.is_v6()) return false;
  const auto b = ip.to_v6().to_bytes();
  return has_prefix(b) && kind_bytes(b) == static_cast<std::uint16_t>(kind);
}

// Anything unrecognised is treated as an ordinary IP address at variant index 2, including an
// address that has the prefix but an unknown kind. The full socket address is kept there, whereas
// mapped kinds keep only the address bytes and drop the port.
MappedAddr MappedAddr::from_socket_addr(const SocketAddr& addr) {
  const IpAddr ip = addr.address();
  if (ip.is_v4()) return MappedAddr(V(std::in_place_index<2>, addr));
  const auto b = ip.to_v6().to_bytes();
  if (!has_prefix(b)) return MappedAddr(V(std::in_place_index<2>, addr));
  switch (kind_bytes(b)) {
    case static_cast<std::uint16_t>(MappedKind::Endpoint):
      return MappedAddr(V(std::in_place_index<0>, EndpointIdMappedAddr::from_bytes(b)));
    case static_cast<std::uint16_t>(MappedKind::Relay):
      return MappedAddr(V(std::in_place_index<1>, RelayMappedAddr::from_bytes(b)));
    case static_cast<std::uint16_t>(MappedKind::Custom):
      return MappedAddr(V(std::in_place_index<3>, CustomMappedAddr::from_bytes(b)));
    default:
      return MappedAddr(V(std::in_place_index<2>, addr));
  }
}

namespace detail {
std::string key_text(const EndpointId& k) { return k.fmt_short(); }
std::string key_text(const RelayPathKey& k) { return fmt::format("({}, {})", k.url, k.endpoint_id.fmt_short()); }
std::string key_text(const CustomAddr& k) { return ruvo_base::custom_addr_to_text(k); }
}  // namespace detail

FourTuple network_path_to_quic(const MappedAddrs& maps, const NetworkPath& path) {
  if (auto* p = path.ip()) {
    SocketAddr remote = p->remote;
    if (remote.address().is_v6()) {
      auto v6 = remote.address().to_v6();
      const auto b = v6.to_bytes();
      const auto first16 = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
      // A scope id matters for link-local fe80::/10 and multicast ff00::/8, and is cleared
      // elsewhere so that it cannot make equal remotes differ. For instance, 0xfebf masks to
      // 0xfe80 and keeps its scope, while 0xfec0 does not.
      const bool keep_scope = (first16 & 0xffc0) == 0xfe80 || first16 >= 0xff00;
      // A fresh endpoint carries flow info 0.
      remote = SocketAddr(boost::asio::ip::address_v6(b, keep_scope ? v6.scope_id() : 0), remote.port());
    }
    return FourTuple{remote, p->local};
  }
  if (auto* p = path.relay()) {
    // This entry is what lookup_transport_address later needs to turn the address back into a
    // relay URL and endpoint id.
    auto addr = maps.relay_addrs.get_or_insert(RelayPathKey{p->url, p->endpoint_id});
    return FourTuple{addr.socket_addr(), std::nullopt};
  }
  const auto& c = *path.custom();
  const SocketAddr remote = maps.custom_addrs.get_or_insert(c.remote).socket_addr();
  std::optional<IpAddr> local;
  // Local and remote custom addresses share one map, because network_path_from_quic resolves both
  // there. The local side is a bare IP without a port.
  if (c.local) local = IpAddr(maps.custom_addrs.get_or_insert(*c.local).addr());
  return FourTuple{remote, local};
}

std::optional<TransportsAddr> lookup_transport_address(const MappedAddrs& maps, const SocketAddr& addr) {
  const MappedAddr m = MappedAddr::from_socket_addr(addr);
  switch (m.kind()) {
    case MappedAddr::Kind::Mixed:
      util::diag::error(kRemoteMapTarget,
                        "Failed to convert addr to transport addr: Mixed mapped addr has no transport address");
      return std::nullopt;
    case MappedAddr::Kind::Relay: {
      auto key = maps.relay_addrs.lookup(*m.relay());
      // The right prefix and kind do not prove that this map holds the address, so a miss is
      // logged and returned as no result.
      if (!key) {
        util::diag::error(kRemoteMapTarget, "Failed to convert addr to transport addr: Unknown relay mapped addr");
        return std::nullopt;
      }
      return TransportsAddr::relay(std::move(key->url), key->endpoint_id);
    }
    case MappedAddr::Kind::Custom: {
      auto key = maps.custom_addrs.lookup(*m.custom());
      if (!key) {
        util::diag::error(kRemoteMapTarget, "Failed to convert addr to transport addr: Unknown custom mapped addr");
        return std::nullopt;
      }
      return TransportsAddr::custom(std::move(*key));
    }
    case MappedAddr::Kind::Ip:
      break;
  }
  const IpAddr ip = addr.address();
  if (ip.is_v6()) {
    const auto b = ip.to_v6().to_bytes();
    if (transports::is_ipv4_mapped(b)) {
      return TransportsAddr::ip(SocketAddr(boost::asio::ip::address_v4({b[12], b[13], b[14], b[15]}), addr.port()));
    }
  }
  return TransportsAddr::ip(addr);
}

std::optional<NetworkPath> network_path_from_quic(const MappedAddrs& maps, const FourTuple& tuple) {
  auto t = lookup_transport_address(maps, tuple.remote);
  if (!t) return std::nullopt;
  if (auto* a = t->ip_addr()) return NetworkPath(NetworkPath::Ip{*a, tuple.local_ip});
  if (auto* r = t->relay_path()) return NetworkPath(NetworkPath::Relay{r->url, r->endpoint_id});
  std::optional<CustomAddr> local;
  // Only the remote has to resolve. A local address that is absent, not a custom mapped one or
  // unknown to the map just leaves the local side empty.
  if (tuple.local_ip && tuple.local_ip->is_v6()) {
    if (auto m = CustomMappedAddr::from_ip(*tuple.local_ip)) local = maps.custom_addrs.lookup(*m);
  }
  return NetworkPath(NetworkPath::Custom{*t->custom_addr(), std::move(local)});
}

}  // namespace ruvo::socket
