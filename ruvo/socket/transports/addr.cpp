/*
 * Compares, hashes, prints and classifies the address variants by asking each pointer getter in
 * turn which alternative is held. The last alternative is dereferenced without a test, because the
 * earlier ones have been ruled out by then. Relay addresses and relay paths print alike, while IP
 * and custom paths put the local address in front when there is one.
 */
#include "ruvo/socket/transports/addr.hpp"

namespace ruvo::socket::transports {

namespace {
std::string ip_text(const IpAddr& a) {
  return a.to_string();
}
}  // namespace

std::string TransportsAddr::to_text() const {
  if (auto* a = ip_addr()) return "Ip(" + ruvo_base::socket_addr_to_text(*a) + ")";
  if (auto* r = relay_path()) return fmt::format("Relay({}, {})", r->url, r->endpoint_id.fmt_short());
  return "Custom(" + ruvo_base::custom_addr_to_text(*custom_addr()) + ")";
}

bool operator==(const TransportsAddr& a, const TransportsAddr& b) {
  // Past this check both sides hold the same alternative, so a getter that succeeds on `a` can be
  // dereferenced on `b`.
  if (a.v_.index() != b.v_.index()) return false;
  if (auto* x = a.ip_addr()) return socket_addr_eq(*x, *b.ip_addr());
  if (auto* x = a.relay_path()) return *x == *b.relay_path();
  return *a.custom_addr() == *b.custom_addr();
}

std::string NetworkPath::to_text() const {
  if (auto* p = ip()) {
    std::string remote = ruvo_base::socket_addr_to_text(p->remote);
    if (!p->local) return "Ip(" + remote + ")";
    return "Ip(" + ip_text(*p->local) + "->" + remote + ")";
  }
  if (auto* p = relay()) return fmt::format("Relay({}, {})", p->url, p->endpoint_id.fmt_short());
  const Custom& c = *custom();
  std::string remote = ruvo_base::custom_addr_to_text(c.remote);
  if (!c.local) return "Custom(" + remote + ")";
  return "Custom(" + ruvo_base::custom_addr_to_text(*c.local) + "->" + remote + ")";
}

TransportType TransportType::of(const NetworkPath& path) {
  // The remote address alone decides the family; the local one is ignored.
  if (auto* p = path.ip()) return p->remote.address().is_v4() ? ip_v4() : ip_v6();
  if (path.relay()) return relay();
  return custom(path.custom()->remote.id);
}

}  // namespace ruvo::socket::transports

std::size_t std::hash<ruvo::socket::transports::TransportsAddr>::operator()(
    const ruvo::socket::transports::TransportsAddr& a) const noexcept {
  using K = ruvo::socket::transports::TransportsAddr::Kind;
  std::size_t h = 0;
  switch (a.kind()) {
    case K::Ip: h = ruvo_base::socket_addr_hash(*a.ip_addr()); break;
    case K::Relay: h = std::hash<ruvo::socket::transports::RelayPathKey>{}(*a.relay_path()); break;
    case K::Custom: h = std::hash<ruvo_base::CustomAddr>{}(*a.custom_addr()); break;
  }
  // Mixes in the kind, so equal inner hashes of different kinds differ: 10 becomes 30, 31 or 32.
  return h * 3 + static_cast<std::size_t>(a.kind());
}
