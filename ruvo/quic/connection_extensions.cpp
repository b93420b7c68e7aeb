// The extensions' side of the connection: negotiation from the transport
// parameters and the frames of multipath, address discovery and NAT
// traversal, both ways.  Multipath frames go to connection_paths; the NAT
// frames go to the extension's state, and the frames and off-path probes
// it asks for go out from here.  Nothing is sent for an extension that was
// not negotiated.
#include <algorithm>

#include "ruvo/quic/connection_impl.hpp"

namespace ruvo::quic {

void Connection::Impl::negotiate_extensions() {
  rx_ext = negotiated_frames(cfg.extensions, peer_ext);
  if (rx_ext.multipath) {
    // Never more path ids ahead than paths we keep at once.
    const PathId most = static_cast<PathId>(std::clamp<std::size_t>(cfg.max_concurrent_paths, 1, kMaxPaths) - 1);
    local_max_path_id = std::min(*cfg.extensions.initial_max_path_id, most);
    peer_max_path_id = *peer_ext.initial_max_path_id;
  }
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
  if (is_extension_frame(t) && t <= frame_type::PathCidsBlocked) return on_path_frame(si, df);
  return std::visit(
      [&](const auto& f) -> WireResult<void> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (false) {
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
          if (multipath() && rx_path) {
            Event pe{Event::Kind::Path};
            pe.path = rx_path->id;
            pe.path_event.kind = PathEvent::Kind::ObservedAddr;
            pe.path_event.id = rx_path->id;
            pe.path_event.addr = f.address;
            emit(std::move(pe));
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

// ---------------------------------------------------------------- sending

namespace {

std::uint64_t challenge_token(const std::array<std::uint8_t, 8>& d) {
  std::uint64_t v = 0;
  for (std::uint8_t b : d) v = (v << 8) | b;
  return v;
}

}  // namespace

bool Connection::Impl::extension_frames_pending() const {
  const Path& p = const_cast<Impl*>(this)->tx();
  if (p.observed_pending) return true;
  if (observed_address_to_peer(cfg.extensions, peer_ext) && !p.abandoned && p.observed_reported != p.remote) {
    return true;
  }
  return nat.next_frame().has_value();
}

void Connection::Impl::write_extension_frames(Buffer& dg, std::size_t end, Path& p, bool& eliciting) {
  const std::uint64_t pn = p.space.next_pn;
  auto add = [&](const Frame& f, PathId on) {
    const std::size_t before = dg.size();
    Writer w(dg);
    encode_frame(w, f);
    if (dg.size() > end) {
      dg.resize(before);
      return false;
    }
    ext_in_flight.push_back({pn, f, on});
    eliciting = true;
    return true;
  };
  // The peer is told where we see it from on each path, and again whenever
  // that changes (a NAT rebinding moves the path); the report goes on the
  // path it is about.
  if (observed_address_to_peer(cfg.extensions, peer_ext) && p.observed_reported != p.remote) {
    p.observed_reported = p.remote;
    p.observed_pending = ObservedAddressFrame{observed_next_seq, p.remote};
    if (observed_next_seq < kVarintMax) ++observed_next_seq;
  }
  if (p.observed_pending && add(*p.observed_pending, p.id)) p.observed_pending.reset();
  // Asked first: building the callback costs more than the question.
  if (path_frames_pending(p)) write_path_frames(dg, end, p, eliciting, add);
  while (auto f = nat.next_frame()) {
    if (!add(*f, p.id)) break;
    nat.pop_frame();
  }
}

void Connection::Impl::extension_frames_acked(PathId path, const AckFrame& ack) {
  if (ext_in_flight.empty()) return;
  std::erase_if(ext_in_flight, [&](const ExtSent& s) {
    return s.path == path && std::any_of(ack.ranges.begin(), ack.ranges.end(), [&](const AckRange& r) {
             return s.pn >= r.smallest && s.pn <= r.largest;
           });
  });
}

void Connection::Impl::extension_frames_lost() {
  if (ext_in_flight.empty()) return;
  for (auto it = ext_in_flight.begin(); it != ext_in_flight.end();) {
    Path* p = find_path(it->path);
    if (p && p->space.sent.find(it->pn)) {
      ++it;
      continue;
    }
    if (const auto* oa = std::get_if<ObservedAddressFrame>(&it->frame)) {
      // Only the latest report is worth sending again, on its path.
      if (p && !p->abandoned && !p->observed_pending && p->observed_reported == oa->address) {
        p->observed_pending = *oa;
      }
    } else if (!path_frame_lost(it->frame)) {
      nat.on_frame_lost(it->frame);
    }
    it = ext_in_flight.erase(it);
  }
}

void Connection::Impl::write_offpath_datagram(Buffer& dg, const Frame& f) {
  auto& lv = levels[static_cast<std::size_t>(Level::OneRtt)];
  Path& p = path0();
  tx_local = p.local;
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
  if (!nat.negotiated() || rx_from == (rx_path ? *rx_path : path0()).remote) return false;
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
  // An answered probe becomes a backup path (or finds the path already
  // there); the temporary refusals keep it pending until more path ids or
  // connection ids arrive.
  nat.nat_open_pending_paths([&](const FourTuple& t) -> util::Result<OpenedPath, OpenPathError> {
    return c.open_path(t, PathStatus::Backup, now);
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
