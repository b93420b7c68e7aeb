/*
 * Converts network paths and socket addresses into the forms the rest of the module uses for
 * addressing, comparing and logging, without keeping any state.
 */
#include "ruvo/socket/remote_map/network_path.hpp"

#include "ruvo/socket/transports/ip.hpp"

namespace ruvo::socket::remote_map {

SocketAddr canonical_socket_addr(const SocketAddr& a) { return *transports::to_canonical_addr(a).ip_addr(); }

TransportsAddr remote_addr(const NetworkPath& p) {
  if (auto* x = p.ip()) return TransportsAddr::ip(x->remote);
  if (auto* x = p.relay()) return TransportsAddr::relay(x->url, x->endpoint_id);
  // Reached only when the path is neither IP nor relay, so the custom pointer is dereferenced
  // without a check.
  return TransportsAddr::custom(p.custom()->remote);
}

// Rebuilds IP and custom paths from their remote part alone, and returns relay paths unchanged.
NetworkPath without_local(const NetworkPath& p) {
  if (auto* x = p.ip()) return ip_path(x->remote);
  if (auto* x = p.custom()) return custom_path(x->remote);
  return p;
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
