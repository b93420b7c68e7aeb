#pragma once
// The remote actors' connection interface over an async QUIC connection:
// paths by id with their addresses translated through the socket's mapped
// addresses, statuses, opening, events and the NAT-traversal calls.

#include <memory>

#include "ruvo/quic/endpoint.hpp"
#include "ruvo/socket/mapped_addrs.hpp"
#include "ruvo/socket/remote_map/conn_iface.hpp"

namespace ruvo::socket::remote_map {

class QuicConnAdapter final : public QuicConn {
 public:
  QuicConnAdapter(quic::io::Connection conn, MappedAddrs maps) : conn_(std::move(conn)), maps_(std::move(maps)) {}
  static std::shared_ptr<QuicConn> make(quic::io::Connection conn, MappedAddrs maps) {
    return std::make_shared<QuicConnAdapter>(std::move(conn), std::move(maps));
  }

  std::uint64_t conn_id() const override { return conn_.stable_id(); }
  ConnSide side() const override;
  // Upgrading makes a fresh adapter over the live connection.
  WeakQuicConn downgrade() override;

  bool has_path(PathId id) const override { return conn_.path(id).has_value(); }
  std::optional<NetworkPath> path_network_path(PathId id) const override;
  std::optional<PathStats> path_stats(PathId id) const override;
  util::Result<void, PathError> ping_path(PathId id) override;
  util::Result<QuicPathStatus, PathError> set_path_status(PathId id, QuicPathStatus s) override;
  util::Result<void, PathError> close_path(PathId id) override;
  util::Result<void, PathError> set_path_max_idle_timeout(PathId id, Duration d) override;
  util::Result<PathId, OpenPathError> open_path_ensure(const NetworkPath& path, QuicPathStatus status) override;

  quic::io::PathEvents path_events() override { return conn_.path_events(); }
  quic::io::NatTraversalEvents nat_traversal_events() override { return conn_.nat_traversal_events(); }
  quic::io::CloseFuture close_future() override { return conn_.close_future(); }

  quic::NatResult<std::vector<SocketAddr>> nat_remote_addresses() override;
  quic::NatResult<std::vector<SocketAddr>> nat_local_addresses() override;
  quic::NatResult<void> nat_add_local_address(const SocketAddr& a) override;
  quic::NatResult<void> nat_remove_local_address(const SocketAddr& a) override;
  quic::NatResult<std::vector<SocketAddr>> nat_initiate_round() override;

 private:
  quic::io::Connection conn_;
  MappedAddrs maps_;
};

// Socket addresses between the QUIC core's plain form and the socket's.
// Both canonical: IPv4-mapped becomes IPv4, no flow info or scope id.
quic::SocketAddr to_quic_addr(const SocketAddr& a);
SocketAddr from_quic_addr(const quic::SocketAddr& a);
// A path's four-tuple likewise; QUIC's unspecified local address is none.
quic::FourTuple to_quic_tuple(const FourTuple& t);
FourTuple from_quic_tuple(const quic::FourTuple& q);

}  // namespace ruvo::socket::remote_map
