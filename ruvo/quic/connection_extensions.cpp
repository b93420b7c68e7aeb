// The extensions' side of the connection: negotiation from the transport
// parameters and the frames of multipath, address discovery and NAT
// traversal.  Only path 0 exists so far: multipath frames for it act as
// their single-path forms, those for other paths are dropped; the NAT
// frames go to the extension's state.
#include <algorithm>

#include "ruvo/quic/connection_impl.hpp"

namespace ruvo::quic {

void Connection::Impl::negotiate_extensions() {
  rx_ext = negotiated_frames(cfg.extensions, peer_ext);
  NatTraversalLimits limits;
  limits.initial_rtt = cfg.initial_rtt;
  nat = NatTraversal(limits);
  nat.negotiate(c.side_, cfg.extensions.nat_traversal, peer_ext.nat_traversal, rx_ext.multipath);
}

bool Connection::Impl::has_ipv6_path() const {
  return std::any_of(paths.begin(), paths.end(), [](const auto& p) { return p->remote.v6; });
}

WireResult<void> Connection::Impl::on_extension_frame(SpaceIdx si, const DecodedFrame& df) {
  const std::uint64_t t = df.type;
  // The largest path id we accept (we send no MAX_PATH_ID yet).
  const PathId limit = cfg.extensions.initial_max_path_id.value_or(0);
  const auto above_limit = [&](PathId id) -> WireResult<void> {
    if (id > limit) return wire_error(ErrorCode::ProtocolViolation, "path id above our maximum", t);
    return {};
  };
  return std::visit(
      [&](const auto& f) -> WireResult<void> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, PathAckFrame>) {
          if (auto r = above_limit(f.path_id); !r) return r;
          if (f.path_id != 0) return {};
          return on_ack(si, path0(), f.ack);
        } else if constexpr (std::is_same_v<F, PathNewConnectionIdFrame>) {
          if (auto r = above_limit(f.path_id); !r) return r;
          if (f.path_id != 0) return {};
          return on_new_cid(NewConnectionIdFrame{f.sequence, f.retire_prior_to, f.cid, f.reset_token});
        } else if constexpr (std::is_same_v<F, PathRetireConnectionIdFrame>) {
          if (auto r = above_limit(f.path_id); !r) return r;
          if (f.path_id != 0) return {};
          bool non_probing = false;
          return on_frame(si, path0(), DecodedFrame{frame_type::RetireConnectionId, RetireConnectionIdFrame{f.sequence}},
                          non_probing);
        } else if constexpr (std::is_same_v<F, PathAbandonFrame> || std::is_same_v<F, PathStatusFrame>) {
          return above_limit(f.path_id);
        } else if constexpr (std::is_same_v<F, PathCidsBlockedFrame>) {
          if (auto r = above_limit(f.path_id); !r) return r;
          if (f.path_id == 0 && f.next_sequence > next_local_seq) {
            return wire_error(ErrorCode::ProtocolViolation, "blocked on a connection id never to be issued", t);
          }
          return {};
        } else if constexpr (std::is_same_v<F, PathsBlockedFrame>) {
          return above_limit(f.maximum);
        } else if constexpr (std::is_same_v<F, MaxPathIdFrame>) {
          if (f.maximum < peer_ext.initial_max_path_id.value_or(0)) {
            return wire_error(ErrorCode::ProtocolViolation, "MAX_PATH_ID below the initial maximum", t);
          }
          return {};
        } else if constexpr (std::is_same_v<F, ObservedAddressFrame>) {
          if (!observed_address_from_peer(cfg.extensions, peer_ext)) {
            return wire_error(ErrorCode::ProtocolViolation, "OBSERVED_ADDRESS not asked for", t);
          }
          return {};
        } else if constexpr (std::is_same_v<F, AddAddress>) {
          return nat.on_add_address(f);
        } else if constexpr (std::is_same_v<F, RemoveAddress>) {
          return nat.on_remove_address(f);
        } else if constexpr (std::is_same_v<F, ReachOut>) {
          return nat.on_reach_out(f, has_ipv6_path(), now);
        } else {
          return {};
        }
      },
      df.frame);
}

FrameExtensions Connection::negotiated_extensions() const { return impl_->rx_ext; }
NatTraversal& Connection::nat_traversal() { return impl_->nat; }
const NatTraversal& Connection::nat_traversal() const { return impl_->nat; }

}  // namespace ruvo::quic
