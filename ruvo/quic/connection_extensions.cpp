// The extensions' side of the connection: negotiation from the transport
// parameters and the frames of multipath, address discovery and NAT
// traversal, both ways.  Only path 0 exists so far: multipath frames for it
// act as their single-path forms, those for other paths are dropped; the
// NAT frames go to the extension's state, and the frames and off-path
// probes it asks for go out from here.  Nothing is sent for an extension
// that was not negotiated.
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
          extension_frames_acked(f.ack);
          return on_ack(si, path0(), f.ack);
        } else if constexpr (std::is_same_v<F, PathNewConnectionIdFrame>) {
          if (auto r = above_limit(f.path_id); !r) return r;
          if (f.path_id != 0) return {};
          auto r = on_new_cid(NewConnectionIdFrame{f.sequence, f.retire_prior_to, f.cid, f.reset_token});
          if (r) open_nat_paths();
          return r;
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
          open_nat_paths();
          return {};
        } else if constexpr (std::is_same_v<F, ObservedAddressFrame>) {
          if (!observed_address_from_peer(cfg.extensions, peer_ext)) {
            return wire_error(ErrorCode::ProtocolViolation, "OBSERVED_ADDRESS not asked for", t);
          }
          // Reports may arrive out of order: the latest number wins.
          if (observed_by_peer && f.sequence <= observed_by_peer->sequence) return {};
          observed_by_peer = f;
          Event e{Event::Kind::ObservedAddress};
          e.address = f.address;
          emit(std::move(e));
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

// ---------------------------------------------------------------- sending

namespace {

std::uint64_t challenge_token(const std::array<std::uint8_t, 8>& d) {
  std::uint64_t v = 0;
  for (std::uint8_t b : d) v = (v << 8) | b;
  return v;
}

}  // namespace

bool Connection::Impl::extension_frames_pending() const {
  if (observed_pending) return true;
  if (observed_address_to_peer(cfg.extensions, peer_ext) && observed_reported != path0().remote) return true;
  return nat.next_frame().has_value();
}

void Connection::Impl::write_extension_frames(Buffer& dg, std::size_t end, Path& p, bool& eliciting) {
  const std::uint64_t pn = p.space.next_pn;
  auto add = [&](const Frame& f) {
    const std::size_t before = dg.size();
    Writer w(dg);
    encode_frame(w, f);
    if (dg.size() > end) {
      dg.resize(before);
      return false;
    }
    ext_in_flight.push_back({pn, f});
    eliciting = true;
    return true;
  };
  // The peer is told where we see it from once, and again whenever that
  // changes (a NAT rebinding moves the path).
  if (observed_address_to_peer(cfg.extensions, peer_ext) && observed_reported != p.remote) {
    observed_reported = p.remote;
    observed_pending = ObservedAddressFrame{observed_next_seq, p.remote};
    if (observed_next_seq < kVarintMax) ++observed_next_seq;
  }
  if (observed_pending && add(*observed_pending)) observed_pending.reset();
  while (auto f = nat.next_frame()) {
    if (!add(*f)) break;
    nat.pop_frame();
  }
}

void Connection::Impl::extension_frames_acked(const AckFrame& ack) {
  if (ext_in_flight.empty()) return;
  std::erase_if(ext_in_flight, [&](const ExtSent& s) {
    return std::any_of(ack.ranges.begin(), ack.ranges.end(),
                       [&](const AckRange& r) { return s.pn >= r.smallest && s.pn <= r.largest; });
  });
}

void Connection::Impl::extension_frames_lost() {
  if (ext_in_flight.empty()) return;
  SentPackets& sent = path0().space.sent;
  for (auto it = ext_in_flight.begin(); it != ext_in_flight.end();) {
    if (sent.find(it->pn)) {
      ++it;
      continue;
    }
    if (const auto* oa = std::get_if<ObservedAddressFrame>(&it->frame)) {
      // Only the latest report is worth sending again.
      if (!observed_pending && oa->sequence + 1 == observed_next_seq) observed_pending = *oa;
    } else {
      nat.on_frame_lost(it->frame);
    }
    it = ext_in_flight.erase(it);
  }
}

void Connection::Impl::write_offpath_datagram(Buffer& dg, const Frame& f) {
  auto& lv = levels[static_cast<std::size_t>(Level::OneRtt)];
  Path& p = path0();
  Space& sp = p.space;
  const std::size_t start = dg.size();
  const std::uint64_t pn = sp.next_pn;
  const std::size_t pn_len = packet_number_length(pn, sp.largest_acked);
  Writer w(dg);
  write_short_header_prefix(w, dcid_for(p), pn_len, local_phase);
  const std::size_t pn_offset = dg.size();
  write_packet_number(w, pn, pn_len);
  encode_frame(w, f);
  // Padded to full size like every challenge and response: it also shows
  // the path carries 1200 bytes.
  if (dg.size() < start + kMinInitialDatagram - kAeadTagLen) dg.resize(start + kMinInitialDatagram - kAeadTagLen, 0);
  dg.resize(dg.size() + kAeadTagLen);
  seal_packet(*lv.local, std::span<std::uint8_t>(dg).subspan(start), pn_offset - start, pn_len, pn);
  // Not kept as sent: it is not path 0's traffic, and a lost probe is the
  // extension's to retry.
  ++sp.next_pn;
  // Unmarked: path 0's ECN state says nothing about another path.
  tx_ecn = false;
}

std::optional<SocketAddr> Connection::Impl::send_offpath(Buffer& dg) {
  auto& lv = levels[static_cast<std::size_t>(Level::OneRtt)];
  if (!nat.negotiated() || !c.handshake_complete_ || !lv.local) return std::nullopt;
  if (!offpath_responses.empty()) {
    auto [to, data] = offpath_responses.front();
    offpath_responses.pop_front();
    write_offpath_datagram(dg, PathResponseFrame{data});
    return to;
  }
  auto target = nat.next_probe(now);
  if (!target) return std::nullopt;
  std::array<std::uint8_t, 8> data{};
  random_bytes(data);
  write_offpath_datagram(dg, PathChallengeFrame{data});
  nat.nat_queue_probe(*target, challenge_token(data), now);
  return *target;
}

bool Connection::Impl::answer_offpath_challenge(const PathChallengeFrame& f) {
  if (!nat.negotiated() || rx_from == path0().remote) return false;
  // A few at a time: each is one datagram no larger than the probe.
  if (offpath_responses.size() < 4) offpath_responses.emplace_back(rx_from, f.data);
  return true;
}

bool Connection::Impl::nat_claims_path_response(const PathResponseFrame& f) {
  if (!nat.negotiated()) return false;
  // The local address is not known to the connection.
  if (!nat.nat_handle_path_response(FourTuple{rx_from, SocketAddr{}}, challenge_token(f.data))) return false;
  open_nat_paths();
  return true;
}

void Connection::Impl::open_nat_paths() {
  if (!nat.client() || nat.client()->pending_path_opens.empty()) return;
  const PathId current = path0().id;
  const SocketAddr current_remote = path0().remote;
  nat.nat_open_pending_paths([&](const FourTuple& t) -> util::Result<OpenedPath, OpenPathError> {
    if (nat_canonical_addr(t.remote) == nat_canonical_addr(current_remote)) return OpenedPath{current, false};
    // Only path 0 exists yet: the answered probe waits for a path id.
    return util::unexpected(OpenPathError(OpenPathErrorKind::MaxPathIdReached));
  });
}

FrameExtensions Connection::negotiated_extensions() const { return impl_->rx_ext; }
std::optional<SocketAddr> Connection::observed_address() const {
  if (!impl_->observed_by_peer) return std::nullopt;
  return impl_->observed_by_peer->address;
}
NatTraversal& Connection::nat_traversal() { return impl_->nat; }
const NatTraversal& Connection::nat_traversal() const { return impl_->nat; }

}  // namespace ruvo::quic
