// Acknowledgements, loss detection, PTO and ECN validation (RFC 9002,
// RFC 9000 §13.4).
#include "ruvo/quic/connection_impl.hpp"
#include "util/diag.hpp"

namespace ruvo::quic {

void Connection::Impl::on_packet_acked(SpaceIdx si, Path& p, std::uint64_t pn, SentPacket& pkt) {
  (void)pn;
  if (pkt.in_flight) {
    p.bytes_in_flight -= pkt.size;
    p.cc->on_ack(now, pkt.time, pkt.size, p.rtt, false);
  }
  if (pkt.ack_eliciting) {
    Space& sp = si == kApp ? p.space : spaces[si];
    if (sp.ack_eliciting_in_flight) --sp.ack_eliciting_in_flight;
  }
  // The current keys are confirmed by any packet sealed with them; the
  // number check (path 0's numbers) only rules out a phase two updates old.
  if (si == kApp && pkt.key_phase == (local_phase ? 1 : 0) && (p.id != 0 || pn >= phase_first_pn)) {
    phase_acked = true;
  }
  if (pkt.ecn_marked) ++p.ecn_marked_acked;
  if (pkt.mtu_probe) {
    p.mtu_probe_in_flight = false;
    p.mtu = std::max<std::size_t>(p.mtu, pkt.size);
    on_datagram_size(p);
    p.mtu_index = p.mtu_candidates.size();  // largest first: done
  } else if (p.mtu_fallback_from && si == kApp && pkt.size > p.mtu) {
    // A datagram above the safe size got through after all: the PTOs that
    // made the path fall back were losses (or an outage), not a black hole.
    // That size is proven; the one before the fallback is probed at once.
    p.mtu = std::min<std::size_t>(pkt.size, p.mtu_fallback_from);
    p.mtu_candidates.clear();
    if (p.mtu_fallback_from > p.mtu) p.mtu_candidates.push_back(p.mtu_fallback_from);
    p.mtu_index = 0;
    p.mtu_tries = 0;
    p.mtu_started = true;
    p.mtu_search_again.reset();
    p.mtu_fallback_from = 0;
    on_datagram_size(p);
  }
  ack_frames(pkt);
}

void Connection::Impl::ack_frames(const SentPacket& pkt) {
  for (const auto& f : pkt.frames) {
    switch (f.kind) {
      case SentFrame::Crypto:
        levels[f.level].send.on_acked(f.off, static_cast<std::size_t>(f.len));
        break;
      case SentFrame::Stream: {
        auto it = streams.find(f.id);
        if (it == streams.end()) break;
        Stream& s = it->second;
        s.send.on_acked(f.off, static_cast<std::size_t>(f.len));
        if (f.fin) s.fin_frame_acked = true;
        if (s.fin_frame_acked && s.send.all_acked()) s.fin_acked = true;
        if (s.writable_wanted) {
          s.writable_wanted = false;
          emit(Event{Event::Kind::StreamWritable, s.id});
        }
        maybe_free_stream(f.id);
        break;
      }
      case SentFrame::ResetStream: {
        auto it = streams.find(f.id);
        if (it != streams.end()) {
          it->second.reset_acked = true;
          maybe_free_stream(f.id);
        }
        break;
      }
      default:
        break;
    }
  }
}

void Connection::Impl::on_packet_lost(SpaceIdx si, Path& p, SentPacket& pkt) {
  if (pkt.in_flight) p.bytes_in_flight -= pkt.size;
  // A lost size probe says nothing about the marks.
  if (pkt.ecn_marked && !pkt.mtu_probe && ++p.ecn_marked_lost >= kEcnTestingPackets && p.ecn_marked_acked == 0) {
    ecn_fail(p);
  }
  Space& sp = si == kApp ? p.space : spaces[si];
  if (pkt.mtu_probe) {
    if (sp.ack_eliciting_in_flight) --sp.ack_eliciting_in_flight;
    p.mtu_probe_in_flight = false;
    if (++p.mtu_tries >= 3) {
      p.mtu_tries = 0;
      ++p.mtu_index;
    }
    return;
  }
  ++p.stats.lost_packets;
  if (pkt.ack_eliciting && sp.ack_eliciting_in_flight) --sp.ack_eliciting_in_flight;
  requeue(pkt);
}

void Connection::Impl::requeue(const SentPacket& pkt) {
  for (const auto& f : pkt.frames) {
    switch (f.kind) {
      case SentFrame::Crypto:
        levels[f.level].send.on_lost(f.off, static_cast<std::size_t>(f.len));
        break;
      case SentFrame::Stream: {
        auto it = streams.find(f.id);
        if (it == streams.end() || it->second.reset_code) break;
        Stream& s = it->second;
        s.send.on_lost(f.off, static_cast<std::size_t>(f.len));
        if (f.fin && !s.fin_frame_acked) s.fin_sent = false;
        queue_send(s);
        break;
      }
      case SentFrame::MaxData: max_data_pending = true; break;
      case SentFrame::MaxStreamData: {
        auto it = streams.find(f.id);
        if (it != streams.end() && !it->second.final_size) {
          it->second.max_data_pending = true;
          ctl_streams.insert(f.id);
        }
        break;
      }
      case SentFrame::MaxStreams: max_streams_pending[f.level ? 0 : 1] = true; break;
      case SentFrame::NewCid:
        if (local_cids.contains(f.id)) new_cid_pending.insert(f.id);
        break;
      case SentFrame::RetireCid: retire_pending.insert(f.id); break;
      case SentFrame::ResetStream: {
        auto it = streams.find(f.id);
        if (it != streams.end()) {
          it->second.reset_pending = true;
          ctl_streams.insert(f.id);
        }
        break;
      }
      case SentFrame::StopSending: {
        auto it = streams.find(f.id);
        if (it != streams.end() && !it->second.recv_done()) {
          it->second.stop_pending = true;
          ctl_streams.insert(f.id);
        }
        break;
      }
      case SentFrame::HandshakeDone: handshake_done_pending = true; break;
      case SentFrame::NewToken: break;  // a lost token is not worth resending
      case SentFrame::DataBlocked: break;
      case SentFrame::StreamDataBlocked: break;
      case SentFrame::Ack: break;
    }
  }
}

void Connection::Impl::detect_lost(SpaceIdx si, Path& p) {
  Space& sp = si == kApp ? p.space : spaces[si];
  sp.loss_time.reset();
  if (!sp.largest_acked) return;
  Duration delay = p.rtt.loss_delay(p.time_eighths);
  Instant lost_before = now - delay;
  std::optional<Instant> last_lost;
  std::vector<std::uint64_t> lost_now;
  for (std::uint64_t pn = sp.sent.lowest(); pn < sp.sent.end() && pn <= *sp.largest_acked; ++pn) {
    SentPacket* found = sp.sent.find(pn);
    if (!found) continue;
    SentPacket& pkt = *found;
    std::uint64_t distance = *sp.largest_acked - pn;
    if (pkt.time <= lost_before || distance >= static_cast<std::uint64_t>(p.packet_threshold)) {
      bool counts = pkt.in_flight && !pkt.mtu_probe;
      if (counts) {
        last_lost = pkt.time;
      }
      on_packet_lost(si, p, pkt);
      if (counts) {
        lost_now.push_back(pn);
        sp.recently_lost[pn] =
            LostRecord{std::move(pkt), 0, distance, distance < static_cast<std::uint64_t>(p.packet_threshold)};
      }
      sp.sent.erase(pn);
    } else {
      Instant t = pkt.time + delay;
      if (!sp.loss_time || t < *sp.loss_time) sp.loss_time = t;
    }
  }
  if (last_lost) {
    std::uint64_t before = p.cc->window();
    const bool random = loss_looks_random(p.rtt, before, p.mtu);
    p.cc->on_congestion_event(now, *last_lost, random);
    if (p.cc->window() < before) {
      ++p.stats.congestion_events;
      if (random) ++p.stats.random_events;
      ++p.congestion_event;
      p.recovery_packet = true;
      p.event_lost = 0;
      p.event_spurious = 0;
    }
    p.event_lost += lost_now.size();
    for (std::uint64_t pn : lost_now) {
      if (auto r = sp.recently_lost.find(pn); r != sp.recently_lost.end()) r->second.event = p.congestion_event;
    }
    if (persistent_congestion(p, sp, lost_now)) {
      ++p.stats.persistent_congestion;
      p.cc->on_persistent_congestion();
    }
  }
  while (sp.recently_lost.size() > 256) sp.recently_lost.erase(sp.recently_lost.begin());
}

bool Connection::Impl::persistent_congestion(const Path& p, const Space& sp,
                                             std::span<const std::uint64_t> lost) const {
  if (!p.first_rtt_sample) return false;
  const Duration pc = (p.rtt.pto_base() + peer_max_ack_delay) * 3;
  // Every packet between `a` and `b` (both lost) was declared lost too: one
  // acknowledged in between shows the path carried packets then.
  auto all_lost_between = [&](std::uint64_t a, std::uint64_t b) {
    auto it = sp.recently_lost.find(a);
    for (std::uint64_t want = a + 1; want <= b; ++want) {
      if (it == sp.recently_lost.end() || ++it == sp.recently_lost.end() || it->first != want) return false;
    }
    return true;
  };
  std::optional<Instant> run_start;
  std::optional<std::uint64_t> prev;
  for (std::uint64_t pn : lost) {
    auto it = sp.recently_lost.find(pn);
    if (it == sp.recently_lost.end()) {
      run_start.reset();
      prev.reset();
      continue;
    }
    if (prev && !all_lost_between(*prev, pn)) run_start.reset();
    prev = pn;
    const SentPacket& pkt = it->second.pkt;
    // Packets sent before the first RTT sample do not count: the duration
    // rests on an estimate that did not exist yet.
    if (!pkt.ack_eliciting || pkt.time <= *p.first_rtt_sample) continue;
    if (!run_start) {
      run_start = pkt.time;
    } else if (pkt.time - *run_start > pc) {
      return true;
    }
  }
  return false;
}

void Connection::Impl::on_spurious_loss(Path& p, LostRecord& r) {
  ++p.stats.spurious_losses;
  ack_frames(r.pkt);
  // Once the packet threshold took a reordering for a loss, the time
  // threshold does the work: reordering measured in packets deepens as the
  // rate grows (a threshold that followed the deepest seen was passed again
  // and again in slow start).  The time threshold grows by 1/8 RTT (up to 2)
  // only for its own mistakes.
  if (r.by_time) {
    p.time_eighths = std::min(p.time_eighths + 1, 16);
  } else {
    p.packet_threshold = static_cast<int>(kMaxPacketThreshold);
  }
  if (r.event == p.congestion_event && r.event != 0 && ++p.event_spurious == p.event_lost) {
    p.cc->undo_congestion_event();
    ++p.stats.undone_events;
  }
}

WireResult<void> Connection::Impl::on_ack(SpaceIdx si, Path& p, const AckFrame& ack) {
  Space& sp = si == kApp ? p.space : spaces[si];
  if (ack.largest() >= sp.next_pn) {
    return wire_error(ErrorCode::ProtocolViolation, "ACK of a packet never sent", frame_type::Ack);
  }
  p.recovery_packet = false;  // the acknowledgement opens the window instead
  const bool raises_largest = !sp.largest_acked || ack.largest() > *sp.largest_acked;
  if (raises_largest) sp.largest_acked = ack.largest();
  bool largest_newly = false, eliciting_newly = false;
  Instant largest_time{};
  std::uint64_t marked_newly = 0;
  Instant largest_marked_time{};
  for (const auto& r : ack.ranges) {
    for (std::uint64_t pn = std::max(r.smallest, sp.sent.lowest()); pn < sp.sent.end() && pn <= r.largest; ++pn) {
      SentPacket* pkt = sp.sent.find(pn);
      if (!pkt) continue;
      if (pn == ack.largest()) {
        largest_newly = true;
        largest_time = pkt->time;
      }
      eliciting_newly = eliciting_newly || pkt->ack_eliciting;
      if (pkt->ecn_marked) {
        if (marked_newly++ == 0 || pkt->time > largest_marked_time) largest_marked_time = pkt->time;
      }
      on_packet_acked(si, p, pn, *pkt);
      sp.sent.erase(pn);
    }
    for (auto lit = sp.recently_lost.lower_bound(r.smallest);
         lit != sp.recently_lost.end() && lit->first <= r.largest;) {
      on_spurious_loss(p, lit->second);
      lit = sp.recently_lost.erase(lit);
    }
  }
  if (largest_newly && eliciting_newly) {
    Duration delay{0};
    if (si == kApp) {
      delay = std::chrono::microseconds(ack.ack_delay << std::min<std::uint64_t>(peer_ack_delay_exponent, 20));
      if (c.handshake_confirmed_) delay = std::min(delay, peer_max_ack_delay);
    }
    if (!p.rtt.has_sample()) p.first_rtt_sample = now;
    p.rtt.update(now - largest_time, delay);
  }
  // Counts in an ACK that arrives out of order could only mislead.
  if (si == kApp && raises_largest) on_ecn_counts(p, ack.ecn, marked_newly, largest_marked_time);
  detect_lost(si, p);
  p.pto_count = 0;
  return {};
}

void Connection::Impl::ecn_fail(Path& p) {
  if (p.ecn == EcnState::Failed) return;
  util::diag::debug("ruvo::quic", "ECN marks not carried by the path; sending without them");
  p.ecn = EcnState::Failed;
}

void Connection::Impl::on_ecn_counts(Path& p, const std::optional<EcnCounts>& counts, std::uint64_t marked, Instant largest_sent) {
  if (p.ecn == EcnState::Failed) return;
  if (!counts) {
    if (marked > 0) ecn_fail(p);
    return;
  }
  const EcnCounts& now_c = *counts;
  const EcnCounts& was = p.ecn_peer;
  // Counts never go down; ECT(1) was never sent; the peer cannot count
  // more marked packets than we sent; and every newly acknowledged marked
  // packet must show up as ECT(0) or CE.
  if (now_c.ect0 < was.ect0 || now_c.ect1 < was.ect1 || now_c.ce < was.ce || now_c.ect1 > 0 ||
      now_c.ect0 + now_c.ce > p.ecn_marked_sent || (now_c.ect0 - was.ect0) + (now_c.ce - was.ce) < marked) {
    ecn_fail(p);
    return;
  }
  const std::uint64_t new_ce = now_c.ce - was.ce;
  p.ecn_peer = now_c;
  if (marked > 0 && p.ecn == EcnState::Unknown) p.ecn = EcnState::Capable;
  if (marked > 0 && p.ecn == EcnState::Testing) p.ecn = EcnState::Capable;
  if (new_ce > 0) {
    // A congestion mark: the network's signal to slow down, as a loss
    // would be, with nothing to resend.
    p.stats.ecn_ce += new_ce;
    // Always a full reduction: the network itself says it is congested.
    p.cc->on_congestion_event(now, largest_sent, false);
  }
}

std::optional<Connection::Impl::PtoChoice> Connection::Impl::pto_time_of(std::size_t index) const {
  const Path& p = *paths[index];
  const int backoff = 1 << std::min(p.pto_count, 16);
  // Doubling stops at kMaxPtoPeriod (or twice the first period, when
  // longer) once the path has an RTT sample; before it, as in the
  // handshake towards a peer that may not be there, it goes on.
  auto period = [&](Duration first) {
    const Duration d = first * backoff;
    return p.rtt.has_sample() ? std::min(d, std::max(2 * first, kMaxPtoPeriod)) : d;
  };
  const Duration base = period(p.rtt.pto_base());
  std::optional<PtoChoice> best;
  bool any_in_flight = false;
  for (SpaceIdx si : {kInitial, kHandshake, kApp}) {
    if (si != kApp && index != 0) continue;
    const Space& sp = si == kApp ? p.space : spaces[si];
    if (si != kApp && sp.discarded) continue;
    if (sp.ack_eliciting_in_flight == 0 || !sp.last_ack_eliciting_sent) continue;
    any_in_flight = true;
    if (si == kApp && !c.handshake_confirmed_) continue;
    const Duration d = si == kApp ? period(p.rtt.pto_base() + peer_max_ack_delay) : base;
    Instant t = *sp.last_ack_eliciting_sent + d;
    if (!best || t < best->time) best = PtoChoice{t, si, index};
  }
  if (index == 0 && !any_in_flight && c.side_ == Side::Client && !c.handshake_confirmed_ &&
      !c.handshake_complete_) {
    // Anti-deadlock: the server may be blocked by its amplification limit.
    SpaceIdx si = levels[2].local ? kHandshake : kInitial;
    Instant from = last_activity;
    return PtoChoice{from + base, si, 0};
  }
  return best;
}

std::optional<Connection::Impl::PtoChoice> Connection::Impl::pto_time() const {
  std::optional<PtoChoice> best;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i]->abandoned) continue;
    auto t = pto_time_of(i);
    if (t && (!best || t->time < best->time)) best = t;
  }
  return best;
}

std::optional<Instant> Connection::Impl::loss_timer() const {
  std::optional<Instant> t;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Path& p = *paths[i];
    if (p.abandoned) continue;
    for (SpaceIdx si : {kInitial, kHandshake, kApp}) {
      if (si != kApp && i != 0) continue;
      const Space& sp = si == kApp ? p.space : spaces[si];
      if (sp.loss_time && (!t || *sp.loss_time < *t)) t = sp.loss_time;
    }
  }
  if (t) return t;
  if (auto pto = pto_time()) return pto->time;
  return std::nullopt;
}

void Connection::Impl::on_pto() {
  auto choice = pto_time();
  if (!choice) return;
  Path& p = *paths[choice->path];
  ++p.pto_count;
  ++p.stats.ptos;
  // Nothing acknowledged over two PTOs while datagrams were larger than
  // the safe size: the path may have begun to drop those (a route or
  // tunnel with less room than discovery found).  The probes and what
  // they resend go at the safe size, so the connection carries on.
  if (p.pto_count >= kBlackHolePtos && p.mtu > cfg.max_datagram_size) {
    util::diag::debug("ruvo::quic", "datagrams above the safe size go unanswered; falling back to it",
                      {{"size", std::to_string(p.mtu)}});
    const std::size_t was = p.mtu;
    restart_mtu_discovery(p, now + kMtuSearchAgainAfter);
    p.mtu_fallback_from = was;
  }
  Space& sp = choice->space == kApp ? p.space : spaces[choice->space];
  sp.probes = 2;
  // Resend what the oldest packets in flight carried, so the probes
  // repair rather than only poke.
  int n = 0;
  for (std::uint64_t pn = sp.sent.lowest(); pn < sp.sent.end() && n < 2; ++pn) {
    const SentPacket* pkt = sp.sent.find(pn);
    if (!pkt || !pkt->ack_eliciting) continue;
    requeue(*pkt);
    ++n;
  }
  if (choice->space != kApp && n == 0 && c.side_ == Side::Client) {
    // Anti-deadlock probe: with nothing in flight, resend the handshake data.
    levels[choice->space == kInitial ? 0 : 2].send.resend_all();
  }
}

}  // namespace ruvo::quic
