/*
 * Works out the addresses at which this endpoint may be reached and hands them on when they
 * change. update_direct_addrs gathers the sources, compute_direct_addrs merges them into one map
 * keyed by address, and a changed set leads to an event and a publication. The publishing step
 * reads the set back from the socket, so it must run after the set has been stored.
 */
#include "ruvo/socket/local_info.hpp"

#include <map>

#include <fmt/format.h>

#include "util/diag.hpp"

namespace ruvo::socket {

namespace diag = util::diag;
namespace ip = boost::asio::ip;
using util::netmon::Ipv6AddrFlags;

namespace {

struct Candidate {
  DirectAddrType typ;
  std::optional<Ipv6AddrFlags> flags;
};
using Candidates = std::map<SocketAddr, Candidate, ruvo_base::SocketAddrLess>;

// An existing key keeps both its type and its flags, so the order of the insert calls in
// compute_direct_addrs is the order of precedence.
void insert(Candidates& c, const SocketAddr& a, DirectAddrType t, std::optional<Ipv6AddrFlags> f = {}) {
  c.emplace(a, Candidate{t, f});  // the first source keeps it
}

bool mapping_varies(const Report& r) {
  const auto& v4 = r.mapping_varies_by_dest_ipv4;
  const auto& v6 = r.mapping_varies_by_dest_ipv6;
  // A family without a verdict leaves the answer to the other, and with neither the answer is
  // false.
  if (!v4) return v6.value_or(false);
  if (!v6) return *v4;
  return *v4 || *v6;
}

bool is_wildcard(const SocketAddr& a) { return a.address().is_unspecified(); }

}  // namespace

std::set<DirectAddr> compute_direct_addrs(const DirectAddrSources& in) {
  Candidates c;
  if (in.portmapped) insert(c, *in.portmapped, DirectAddrType::Portmapped);
  if (in.report) {
    if (const auto& g4 = in.report->global_v4) {
      insert(c, *g4, DirectAddrType::Qad);
      for (const auto& b : in.ip_bind_addrs) {
        if (b.port() == 0) continue;
        if (mapping_varies(*in.report)) insert(c, SocketAddr(g4->address(), b.port()), DirectAddrType::Qad4LocalPort);
        break;
      }
    }
    if (const auto& g6 = in.report->global_v6) insert(c, *g6, DirectAddrType::Qad);
  }

  // (configured bind address, actual local address), as far as both go.
  std::vector<std::pair<SocketAddr, SocketAddr>> pairs;
  std::size_t i = 0;
  for (const auto& l : in.local_addrs) {
    if (i >= in.ip_bind_addrs.size()) break;
    // The index advances only on IP entries, so relay or custom entries in between do not shift
    // the pairing.
    if (const auto* a = l.ip_addr()) pairs.emplace_back(in.ip_bind_addrs[i++], *a);
  }
  std::optional<std::uint16_t> port4, port6;
  for (const auto& [bind, local] : pairs) {
    // The first wildcard socket of each family supplies the port for all interface addresses of
    // that family.
    if (!port4 && local.address() == ip::address(ip::address_v4::any())) port4 = local.port();
    if (!port6 && local.address() == ip::address(ip::address_v6::any())) port6 = local.port();
  }
  if (port4 || port6) {
    auto addrs = in.netmon.local_addresses();
    // Loopback is a last resort: a port-mapped or observed address already collected is enough to
    // keep it out.
    if (addrs.empty() && c.empty()) addrs = in.netmon.loopback_addresses();
    for (const auto& a : addrs) {
      if (a.is_v4() && port4) insert(c, SocketAddr(a, *port4), DirectAddrType::Local);
      if (a.is_v6() && port6)
        insert(c, SocketAddr(ip::address_v6(a.to_v6().to_bytes(), 0), *port6), DirectAddrType::Local,
               in.netmon.ipv6_flags(a));
    }
  }
  for (const auto& [bind, local] : pairs) {
    // Wildcard binds were expanded into interface addresses above; a specific bind contributes its
    // actual local address and port.
    if (is_wildcard(bind)) continue;
    insert(c, local, DirectAddrType::Local,
           local.address().is_v6() ? in.netmon.ipv6_flags(local.address()) : std::nullopt);
  }
  for (const auto& a : in.configured) insert(c, a, DirectAddrType::Config);

  std::set<DirectAddr> out;
  // Deprecated entries hold their key until this point, so configuring the same address and port
  // does not bring one back.
  for (const auto& [addr, cand] : c)
    if (!(cand.flags && cand.flags->deprecated)) out.insert(DirectAddr{addr, cand.typ});
  return out;
}

std::optional<RelayUrl> current_home_relay(const Socket& sock) {
  for (const auto& a : sock.local_addrs_watch.get())
    if (const auto* r = a.relay_path()) return r->url;
  return std::nullopt;
}

void publish_local_endpoint_info(const Socket& sock, EndpointInfoPublisher& publisher) {
  const auto relay = current_home_relay(sock);
  std::set<TransportAddress> addrs;
  for (const auto& d : sock.direct_addrs.addrs.get()) addrs.insert(TransportAddress(d.addr));
  auto user_data = sock.user_data();
  if (relay)
    addrs.insert(TransportAddress(*relay));
  else if (addrs.empty() && !user_data)
    return;
  publisher.publish(std::move(addrs), std::move(user_data));
}

void update_direct_addrs(Socket& sock, EndpointInfoPublisher& publisher, const PortMapper& port_mapper,
                         const util::netmon::State& netmon, const std::optional<Report>& report,
                         util::rt::Instant now) {
  DirectAddrSources in{port_mapper.watch_external_address().get(),
                       report,
                       sock.ip_bind_addrs,
                       sock.local_addrs_watch.get(),
                       netmon,
                       sock.configured_addrs()};
  auto set = compute_direct_addrs(in);
  // The text must be built before the set is moved away below, and is skipped when nobody would
  // log it.
  const std::string text = diag::enabled(diag::Level::Debug, kDirectAddrsEventTarget) ? [&] {
    std::vector<std::string> parts;
    for (const auto& d : set) parts.push_back(d.to_text());
    return fmt::format("{{{}}}", fmt::join(parts, ", "));
  }() : std::string();
  // The time is renewed even when the set is unchanged and the function stops here.
  if (!sock.direct_addrs.update(std::move(set), now)) return;
  diag::debug(kDirectAddrsEventTarget, "", {{"addrs", text}});
  publish_local_endpoint_info(sock, publisher);
}

}  // namespace ruvo::socket
