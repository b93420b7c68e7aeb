#include "ruvo/socket/remote_map/network_path.hpp"

#include <fmt/format.h>

namespace ruvo::socket::remote_map {

SocketAddr canonical_socket_addr(const SocketAddr& a) {
  auto ip = a.address();
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) return SocketAddr(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), a.port());
    return SocketAddr(boost::asio::ip::address_v6(v6.to_bytes()), a.port());
  }
  return a;
}

bool socket_addr_equal(const SocketAddr& a, const SocketAddr& b) {
  return ruvo_base::socket_addr_cmp(a, b) == 0;
}

namespace {
std::string relay_text(const RelayUrl& url, const EndpointId& id) {
  return fmt::format("Relay({}, {})", url.redacted(), id.fmt_short());
}
}  // namespace

bool operator==(const TransportsAddr& a, const TransportsAddr& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (auto* x = a.as_ip()) return socket_addr_equal(*x, *b.as_ip());
  if (auto* x = a.as_relay()) return *x == *b.as_relay();
  return *a.as_custom() == *b.as_custom();
}

std::string TransportsAddr::text() const {
  if (auto* x = as_ip()) return fmt::format("Ip({})", ruvo_base::socket_addr_to_text(*x));
  if (auto* x = as_relay()) return relay_text(x->url, x->endpoint_id);
  return fmt::format("Custom({})", ruvo_base::custom_addr_to_text(*as_custom()));
}

std::size_t TransportsAddr::hash() const {
  std::size_t h;
  if (auto* x = as_ip()) h = ruvo_base::socket_addr_hash(*x);
  else if (auto* x = as_relay()) h = std::hash<RelayUrl>{}(x->url) ^ (std::hash<EndpointId>{}(x->endpoint_id) << 1);
  else h = std::hash<CustomAddr>{}(*as_custom());
  return h * 3 + v_.index();
}

bool operator==(const NetworkPath& a, const NetworkPath& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (auto* x = a.as_ip()) {
    auto* y = b.as_ip();
    return socket_addr_equal(x->remote, y->remote) && x->local == y->local;
  }
  if (auto* x = a.as_relay()) {
    auto* y = b.as_relay();
    return x->url == y->url && x->endpoint_id == y->endpoint_id;
  }
  auto* x = a.as_custom();
  auto* y = b.as_custom();
  return x->remote == y->remote && x->local == y->local;
}

TransportsAddr NetworkPath::remote_addr() const {
  if (auto* x = as_ip()) return TransportsAddr::ip(x->remote);
  if (auto* x = as_relay()) return TransportsAddr::relay(x->url, x->endpoint_id);
  return TransportsAddr::custom(as_custom()->remote);
}

NetworkPath NetworkPath::without_local() const {
  if (auto* x = as_ip()) return IpPath{x->remote, std::nullopt};
  if (auto* x = as_custom()) return CustomPath{x->remote, std::nullopt};
  return *this;
}

std::string NetworkPath::text() const {
  if (auto* x = as_ip()) {
    if (x->local) return fmt::format("Ip({}->{})", x->local->to_string(), ruvo_base::socket_addr_to_text(x->remote));
    return fmt::format("Ip({})", ruvo_base::socket_addr_to_text(x->remote));
  }
  if (auto* x = as_relay()) return relay_text(x->url, x->endpoint_id);
  auto* c = as_custom();
  if (c->local)
    return fmt::format("Custom({}->{})", ruvo_base::custom_addr_to_text(*c->local),
                       ruvo_base::custom_addr_to_text(c->remote));
  return fmt::format("Custom({})", ruvo_base::custom_addr_to_text(c->remote));
}

TransportType TransportType::of(const NetworkPath& p) {
  if (auto* x = p.as_ip()) return {x->remote.address().is_v4() ? Kind::IpV4 : Kind::IpV6, 0};
  if (p.is_relay()) return {Kind::Relay, 0};
  return {Kind::Custom, p.as_custom()->remote.id};
}

std::string TransportType::text() const {
  switch (kind) {
    case Kind::IpV4: return "IpV4";
    case Kind::IpV6: return "IpV6";
    case Kind::Relay: return "Relay";
    case Kind::Custom: return fmt::format("Custom({})", custom_id);
  }
  return {};
}

std::string socket_addr_set_text(const SocketAddrSet& s) {
  std::string out = "{";
  bool first = true;
  for (auto& a : s) {
    if (!first) out += ", ";
    first = false;
    out += ruvo_base::socket_addr_to_text(a);
  }
  return out + "}";
}

}  // namespace ruvo::socket::remote_map
