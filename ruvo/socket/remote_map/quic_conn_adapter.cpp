/*
 * Implements the connection interface the remote actors use by forwarding to a QUIC connection and
 * translating addresses at the border. Paths are looked up by id on each call, so a path that has
 * gone shows as an empty optional or a ClosedPath error. Path addresses take two steps, between
 * QUIC tuple and socket tuple, then through the mapped addresses in maps_. The NAT-traversal calls
 * take only the first step and deal in plain socket addresses.
 */
#include "ruvo/socket/remote_map/quic_conn_adapter.hpp"

#include "ruvo/quic/addr_asio.hpp"

#include <algorithm>

namespace ruvo::socket::remote_map {

namespace asio = boost::asio;

quic::SocketAddr to_quic_addr(const SocketAddr& in) { return quic::from_asio(canonical_socket_addr(in)); }

SocketAddr from_quic_addr(const quic::SocketAddr& a) { return canonical_socket_addr(quic::to_asio(a)); }

namespace {
// Looks at the IP bytes only, so a zero IP with a nonzero port still counts as unspecified.
bool unspecified(const quic::SocketAddr& a) {
  return std::all_of(a.ip.begin(), a.ip.end(), [](std::uint8_t b) { return b == 0; });
}
}  // namespace

quic::FourTuple to_quic_tuple(const FourTuple& t) {
  quic::FourTuple q;
  q.remote = to_quic_addr(t.remote);
  // Without a local IP, q.local keeps its default value, which from_quic_tuple reads back as none.
  // With one, the port is 0 because a socket four-tuple carries no local port.
  if (t.local_ip) q.local = to_quic_addr(SocketAddr(*t.local_ip, 0));
  return q;
}

FourTuple from_quic_tuple(const quic::FourTuple& q) {
  FourTuple t{from_quic_addr(q.remote), std::nullopt};
  if (!unspecified(q.local)) t.local_ip = from_quic_addr(q.local).address();
  return t;
}

namespace {
// Passes an error on unchanged, otherwise converts the addresses in their given order.
template <class T>
quic::NatResult<std::vector<SocketAddr>> convert(quic::NatResult<std::vector<T>> r) {
  if (!r) return util::unexpected(std::move(r.error()));
  std::vector<SocketAddr> out;
  out.reserve(r->size());
  for (auto& a : *r) out.push_back(from_quic_addr(a));
  return out;
}
}  // namespace

ConnSide QuicConnAdapter::side() const {
  return conn_.side() == quic::Side::Client ? ConnSide::Client : ConnSide::Server;
}

// The closure holds the connection weakly, so a WeakQuicConn does not keep it open. Each
// successful upgrade returns a different adapter object, so compare connections by conn_id(), not
// by pointer.
WeakQuicConn QuicConnAdapter::downgrade() {
  return WeakQuicConn([weak = conn_.downgrade(), maps = maps_]() -> std::shared_ptr<QuicConn> {
    auto c = weak.upgrade();
    if (!c) return nullptr;
    return make(std::move(*c), maps);
  });
}

// Empty both when the path is gone and when it is there but has no four-tuple.
std::optional<NetworkPath> QuicConnAdapter::path_network_path(PathId id) const {
  auto p = conn_.path(id);
  if (!p) return std::nullopt;
  auto ft = p->four_tuple();
  if (!ft) return std::nullopt;
  return network_path_from_quic(maps_, from_quic_tuple(*ft));
}

std::optional<PathStats> QuicConnAdapter::path_stats(PathId id) const {
  auto p = conn_.path(id);
  if (!p) return std::nullopt;
  return p->stats();
}

namespace {
// `f` on the live path `id`, or ClosedPath when it is gone.
template <class F>
auto on_path(const quic::io::Connection& c, PathId id, F f) -> decltype(f(*c.path(id))) {
  auto p = c.path(id);
  if (!p) return util::unexpected(PathError(PathErrorKind::ClosedPath));
  return f(*p);
}
}  // namespace

util::Result<void, PathError> QuicConnAdapter::ping_path(PathId id) {
  return on_path(conn_, id, [](const quic::io::Path& p) { return p.ping(); });
}

util::Result<QuicPathStatus, PathError> QuicConnAdapter::set_path_status(PathId id, QuicPathStatus s) {
  return on_path(conn_, id, [s](const quic::io::Path& p) { return p.set_status(s); });
}

util::Result<void, PathError> QuicConnAdapter::close_path(PathId id) {
  return on_path(conn_, id, [](const quic::io::Path& p) { return p.close(); });
}

util::Result<void, PathError> QuicConnAdapter::set_path_max_idle_timeout(PathId id, Duration d) {
  // The return type is spelled out because the two returns differ in type; the value
  // set_max_idle_timeout gives on success is dropped.
  return on_path(conn_, id, [d](const quic::io::Path& p) -> util::Result<void, PathError> {
    auto r = p.set_max_idle_timeout(d);
    if (!r) return util::unexpected(std::move(r.error()));
    return {};
  });
}

util::Result<PathId, OpenPathError> QuicConnAdapter::open_path_ensure(const NetworkPath& path, QuicPathStatus status) {
  // The reverse of path_network_path: mapped addresses are resolved first, then the tuple is made
  // canonical for QUIC.
  auto r = conn_.open_path_ensure(to_quic_tuple(network_path_to_quic(maps_, path)), status);
  if (!r) return util::unexpected(std::move(r.error()));
  return r->id();
}

quic::NatResult<std::vector<SocketAddr>> QuicConnAdapter::nat_remote_addresses() {
  return convert(conn_.nat_traversal_remote_addresses());
}
quic::NatResult<std::vector<SocketAddr>> QuicConnAdapter::nat_local_addresses() {
  return convert(conn_.nat_traversal_local_addresses());
}
quic::NatResult<void> QuicConnAdapter::nat_add_local_address(const SocketAddr& a) {
  return conn_.add_nat_traversal_address(to_quic_addr(a));
}
quic::NatResult<void> QuicConnAdapter::nat_remove_local_address(const SocketAddr& a) {
  return conn_.remove_nat_traversal_address(to_quic_addr(a));
}
quic::NatResult<std::vector<SocketAddr>> QuicConnAdapter::nat_initiate_round() {
  return convert(conn_.initiate_nat_traversal_round());
}

}  // namespace ruvo::socket::remote_map
