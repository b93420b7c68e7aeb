// Datagrams out: packet assembly, control frames, size discovery probes,
// amplification and congestion limits.
#include "ruvo/quic/connection_impl.hpp"

namespace ruvo::quic {

// Must stay in step with write_app_control: a pending item tested here but never written there
// makes eliciting_pending ask for packets that build_packet then drops as empty. The const_cast
// only reaches the non-const tx(); nothing is modified.
bool Connection::Impl::control_pending() const {
  const Path& p = const_cast<Impl*>(this)->tx();
  if (handshake_done_pending || max_data_pending || max_streams_pending[0] || max_streams_pending[1] ||
      !new_cid_pending.empty() || !retire_pending.empty() || !new_token_pending.empty() || ping_pending ||
      p.challenge_pending || !p.responses.empty() || p.ping_pending || data_blocked_pending || !raw_frames.empty() ||
      extension_frames_pending() || path_frames_pending(p)) {
    return true;
  }
  // An id in ctl_streams is not proof of work: the stream may be gone or its flags already
  // cleared, so the flags decide. write_app_control prunes such ids; this const method only skips
  // them.
  for (StreamId id : ctl_streams) {
    auto it = streams.find(id);
    if (it == streams.end()) continue;
    const Stream& s = it->second;
    if (s.reset_pending || s.stop_pending || s.max_data_pending) return true;
  }
  return false;
}

bool Connection::Impl::eliciting_pending(Level l) const {
  SpaceIdx si = space_of(l);
  const Path& p = const_cast<Impl*>(this)->tx();
  const Space& sp = si == kApp ? p.space : spaces[si];
  const auto& lv = levels[static_cast<std::size_t>(l)];
  if (!lv.local) return false;
  // An owed probe counts even with no data queued: build_packet then falls back to a PING.
  if (sp.probes > 0) return true;
  if (lv.send.has_pending(UINT64_MAX)) return true;
  if (l == Level::OneRtt) {
    // 1-RTT keys can exist before the handshake completes. Until then only crypto data and probes
    // may ask for a 1-RTT packet, matching the same test in build_packet.
    if (!c.handshake_complete_) return false;
    return control_pending() || (stream_data_pending() && carries_app_data(p));
  }
  return false;
}

// Writes first and measures afterwards: a frame that runs past end is cut off again, so it is
// either whole or absent. The buffer may briefly exceed end. Callers clear their pending state
// only when this returns true, which leaves an unsent frame queued for a later packet.
template <class F>
bool Connection::Impl::try_frame(Buffer& dg, std::size_t end, F&& write) {
  std::size_t before = dg.size();
  Writer w(dg);
  write(w);
  if (dg.size() > end) {
    dg.resize(before);
    return false;
  }
  return true;
}

// Appends one sealed packet to dg, behind any packets already coalesced there. limit and pad_to
// are absolute offsets in dg that include the AEAD tag, not lengths. On false, dg is back at its
// old size and no packet number has been used, so the caller can go on with the next level.
bool Connection::Impl::build_packet(Level l, Buffer& dg, std::size_t limit, bool allow_eliciting, std::size_t pad_to,
                  bool mtu_probe) {
  SpaceIdx si = space_of(l);
  Path& p = si == kApp ? tx() : path0();
  Space& sp = si == kApp ? p.space : spaces[si];
  auto& lv = levels[static_cast<std::size_t>(l)];
  if (!lv.local) return false;
  std::size_t start = dg.size();
  if (limit < start + kMinPacketSpace + 8) return false;
  std::uint64_t pn = sp.next_pn;
  std::size_t pn_len = packet_number_length(pn, sp.largest_acked);
  Writer w(dg);
  std::size_t len_pos = 0;
  bool long_hdr = l != Level::OneRtt;
  if (long_hdr) {
    PacketType pt = l == Level::Initial ? PacketType::Initial : PacketType::Handshake;
    ByteView tok = (l == Level::Initial && c.side_ == Side::Client) ? ByteView(token) : ByteView();
    write_long_header_prefix(w, pt, kVersion1, dcid_for(p), our_scid(), tok, pn_len);
    len_pos = dg.size();
    // The length is not known until the payload is complete. Two bytes are held here and
    // overwritten before sealing; the fixed width keeps everything behind them in place.
    w.varint_fixed(0, 2);
  } else {
    write_short_header_prefix(w, dcid_for(p), pn_len, local_phase);
  }
  std::size_t pn_offset = dg.size();
  write_packet_number(w, pn, pn_len);
  std::size_t payload_start = dg.size();
  std::size_t end = limit - kAeadTagLen;
  if (end <= payload_start + 2) {
    dg.resize(start);
    return false;
  }
  SentPacket sent;
  sent.time = now;
  sent.key_phase = local_phase ? 1 : 0;
  bool eliciting = false;

  // ACK first: it is never held back by congestion control.
  if (sp.ack_needed && !sp.received.empty()) {
    // tx_ack is reused between packets, so the ranges, delay and ECN counts must all be set or
    // reset here, or values from another space's ACK would go out.
    AckFrame& ack = tx_ack;
    ack.ranges.clear();
    ack.ack_delay = 0;
    // Received ranges are half-open and ascending, while an ACK lists inclusive ranges from the
    // highest down. A stored pair 3, 8 becomes 3 to 7.
    for (auto it = sp.received.ranges().rbegin(); it != sp.received.ranges().rend(); ++it) {
      ack.ranges.push_back({it->first, it->second - 1});
    }
    if (si == kApp) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - sp.largest_received_time).count();
      // The delay is sent in units of 2^exponent microseconds: 4000 µs with exponent 3 goes out as
      // 500. A negative difference is raised to 0 first, since the cast to unsigned would turn it
      // into a huge delay.
      ack.ack_delay = static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0)) >> cfg.ack_delay_exponent;
    }
    const EcnCounts& ec = sp.ecn_received;
    if (ec.ect0 || ec.ect1 || ec.ce) {
      ack.ecn = ec;
    } else {
      ack.ecn.reset();
    }
    // Another path's space is acknowledged by PATH_ACK.
    const bool path_ack = si == kApp && p.id != 0;
    auto encode = [&](Writer& fw) {
      if (!path_ack) return encode_ack_frame(fw, ack);
      fw.varint(ack.ecn ? frame_type::PathAckEcn : frame_type::PathAck);
      fw.varint(p.id);
      encode_ack_fields(fw, ack);
    };
    // When the ACK does not fit, the ranges with the lowest packet numbers are dropped one by one.
    // The newest, which the peer's RTT and loss detection depend on, are kept longest.
    while (!ack.ranges.empty() && !try_frame(dg, end, encode)) {
      ack.ranges.pop_back();
    }
    // Only an ACK that really went in settles the debt; otherwise the flags and the deadline stand
    // and the next packet tries again.
    if (!ack.ranges.empty()) {
      record_frame(sent, SentFrame::Ack, 0, false, ack.largest(), 0, 0);
      sp.ack_needed = false;
      sp.ack_immediate = false;
      sp.unacked_eliciting = 0;
      sp.ack_deadline.reset();
    }
  }

  auto write_crypto = [&] {
    while (true) {
      std::size_t room = end > dg.size() ? end - dg.size() : 0;
      // Eight bytes are kept back for the frame header. At offset 70000 with 1000 bytes of data it
      // takes 1 + 4 + 2 = 7; larger offsets can need more, so the length is trimmed again once the
      // real header size is known.
      if (room < 8) break;
      auto next = lv.send.next(room - 8, UINT64_MAX);
      if (!next) break;
      auto [off, len] = *next;
      std::size_t hs = crypto_frame_header_size(off, len);
      if (hs + len > room) len = room - hs;
      if (len == 0) break;
      write_crypto_frame_header(w, off, len);
      lv.send.append_to(off, len, dg);
      lv.send.on_sent(off, len);
      // The record of level, offset and length is what ack_frames and requeue later use to release
      // this range or send it again.
      record_frame(sent, SentFrame::Crypto, static_cast<std::uint8_t>(l), false, 0, off, len);
      eliciting = true;
    }
  };
  if (c.state_ == State::Closing && close_error && l != Level::OneRtt) {
    // Handshake data not yet sent (our Finished) goes first, so the peer
    // gets the keys to read the 1-RTT close with the real code.
    write_crypto();
  }

  if (c.state_ == State::Closing && close_error) {
    ConnectionCloseFrame cf;
    std::string reason = close_error->reason;
    if (close_app && l != Level::OneRtt) {
      // An application close must not leak before the handshake is done.
      cf.application = false;
      cf.error_code = static_cast<std::uint64_t>(ErrorCode::ApplicationError);
      reason.clear();
    } else {
      cf.application = close_app;
      cf.error_code = close_error->code;
      cf.frame_type = close_error->frame_type;
    }
    if (reason.size() > 256) reason.resize(256);
    cf.reason = ByteView(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    try_frame(dg, end, [&](Writer& fw) { encode_frame(fw, cf); });
    allow_eliciting = false;
  }

  if (allow_eliciting) {
    // The order decides who gets the room: control frames first, then crypto data, and stream data
    // takes what is left.
    if (l == Level::OneRtt && c.handshake_complete_) write_app_control(dg, end, p, sent, eliciting);
    write_crypto();
    if (l == Level::OneRtt && c.handshake_complete_ && carries_app_data(p)) write_streams(dg, end, sent, eliciting);
    const bool ping_wanted = l == Level::OneRtt && (p.ping_pending || (ping_pending && p.id == primary().id));
    // A probe must draw an acknowledgement, which an ACK frame alone does not. PING is added only
    // when no other frame already does the job.
    if (!eliciting && (sp.probes > 0 || ping_wanted)) {
      if (try_frame(dg, end, [&](Writer& fw) { fw.u8(frame_type::Ping); })) eliciting = true;
    }
    // Any ack-eliciting packet serves as the wanted ping, so the requests are cleared even when no
    // PING frame was written. The connection-wide request is tied to the primary path.
    if (eliciting && l == Level::OneRtt) {
      p.ping_pending = false;
      if (p.id == primary().id) ping_pending = false;
    }
  }

  // Size probes are built with allow_eliciting false, so apart from a due ACK they hold just this
  // PING and padding. Losing one costs no stream or control data, which is why on_packet_lost
  // requeues nothing for it.
  if (mtu_probe && try_frame(dg, end, [&](Writer& fw) { fw.u8(frame_type::Ping); })) eliciting = true;
  // write_app_control sets full_size after a path challenge or response: those datagrams are
  // expanded so that validation also shows the path carries full-sized ones. The limit still caps
  // this, so the amplification allowance holds.
  if (full_size && l == Level::OneRtt) {
    pad_to = std::max(pad_to, std::min(limit, dg_base + kMinInitialDatagram));
    full_size = false;
  }
  // An empty payload is an error case unless padding was asked for; poll_path uses such a packet
  // to fill up a datagram that holds an Initial.
  bool padding_only = dg.size() == payload_start && pad_to > 0;
  if (dg.size() == payload_start && !padding_only) {
    dg.resize(start);
    return false;
  }
  // The header-protection sample needs 4 bytes after the packet number start.
  std::size_t min_end = pn_offset + 4;
  std::size_t want_end = std::max(min_end, dg.size());
  // pad_to includes the tag, so the plaintext stops short of it: with pad_to at 1200 and a 16-byte
  // tag it is filled to 1184. The zero bytes added below are PADDING frames.
  if (pad_to > 0 && pad_to - kAeadTagLen > want_end) want_end = std::min(pad_to - kAeadTagLen, end);
  // Only ack-eliciting or padded packets count as in flight: a peer need
  // never acknowledge a packet of ACK frames alone, so counting those
  // would fill the congestion window of a receiver that only reads.
  const bool padded = dg.size() < want_end;
  if (padded) dg.resize(want_end, 0);
  // Counts the packet number, payload and tag. It has to be written before sealing, because the
  // header is authenticated along with the payload.
  if (long_hdr) put_varint_fixed(dg.data() + len_pos, dg.size() - pn_offset + kAeadTagLen, 2);
  dg.resize(dg.size() + kAeadTagLen);
  seal_packet(*lv.local, std::span<std::uint8_t>(dg).subspan(start), pn_offset - start, pn_len, pn,
              si == kApp ? p.id : 0);
  ++sp.next_pn;

  sent.size = static_cast<std::uint32_t>(dg.size() - start);
  sent.ack_eliciting = eliciting;
  sent.mtu_probe = mtu_probe;
  // Marks are counted for 1-RTT packets only, as on_ecn_counts is run for that space alone.
  if (tx_ecn && si == kApp) {
    sent.ecn_marked = true;
    // After the first few, wait for the peer's counts before marking more.
    if (++p.ecn_marked_sent >= kEcnTestingPackets && p.ecn == EcnState::Testing) p.ecn = EcnState::Unknown;
  }
  sent.in_flight = eliciting || padded;
  ++p.stats.sent_packets;
  p.stats.sent_bytes += sent.size;
  if (sent.in_flight) {
    p.bytes_in_flight += sent.size;
    p.pacer.on_sent(now, sent.size, p.cc->window(), p.rtt);
  }
  if (eliciting) {
    sp.last_ack_eliciting_sent = now;
    ++sp.ack_eliciting_in_flight;
    if (sp.probes > 0) --sp.probes;
    // Only the first ack-eliciting packet after something was received restarts the idle timer. If
    // each one did, a sender could keep a connection to a vanished peer alive by its own traffic.
    if (!eliciting_since_receive && c.state_ != State::Closing) {
      reset_idle();
      eliciting_since_receive = true;
    }
  }
  // ACK-only packets are recorded too, but not as in flight, so they take no congestion window. A
  // packet with just a close leaves no record.
  if (sent.in_flight || !sent.frames.empty()) sp.sent.add(pn, std::move(sent));
  // The update starts after this packet is sealed and recorded under the old phase, so the new
  // keys apply from the next one.
  if (l == Level::OneRtt && ++phase_packets >= cfg.key_update_interval) start_key_update();
  // A client is done with Initial keys once it sends its first Handshake packet. This can happen
  // in the middle of poll_path's loop, which is why the padding step there checks for discarded
  // spaces.
  if (l == Level::Handshake && c.side_ == Side::Client) discard_space(kInitial);
  return true;
}

// Each item is cleared only after its frame went in; one that does not fit stays pending, while
// smaller ones behind it may still be written. Frames added with record set are restored by
// requeue after a loss, the others are not.
void Connection::Impl::write_app_control(Buffer& dg, std::size_t end, Path& p, SentPacket& sent, bool& eliciting) {
  auto add = [&](const Frame& f, SentFrame rec, bool record) {
    if (!try_frame(dg, end, [&](Writer& fw) { encode_frame(fw, f); })) return false;
    if (record) sent.frames.push_back(rec);
    eliciting = true;
    return true;
  };
  if (handshake_done_pending && add(HandshakeDoneFrame{}, {SentFrame::HandshakeDone}, true)) {
    handshake_done_pending = false;
  }
  // Responses and challenges are not recorded, so a lost one is never repeated from the packet's
  // record.
  while (!p.responses.empty() && add(PathResponseFrame{p.responses.front()}, {}, false)) {
    p.responses.pop_front();
    full_size = true;
  }
  if (p.challenge_pending && p.challenge && add(PathChallengeFrame{*p.challenge}, {}, false)) {
    p.challenge_pending = false;
    full_size = true;
  }
  // The limit is read at writing time. requeue therefore only sets the flag again, and a resend
  // carries the newest value rather than the lost one.
  if (max_data_pending && add(MaxDataFrame{local_max_data}, {SentFrame::MaxData}, true)) max_data_pending = false;
  for (int d = 0; d < 2; ++d) {
    if (max_streams_pending[d] &&
        add(MaxStreamsFrame{d == 0, local_max_streams[d]},
            {SentFrame::MaxStreams, static_cast<std::uint8_t>(d == 0 ? 1 : 0)}, true)) {
      max_streams_pending[d] = false;
    }
  }
  for (auto it = retire_pending.begin(); it != retire_pending.end();) {
    if (!add(RetireConnectionIdFrame{*it}, {SentFrame::RetireCid, 0, false, *it}, true)) break;
    it = retire_pending.erase(it);
  }
  for (auto it = new_cid_pending.begin(); it != new_cid_pending.end();) {
    auto lc = local_cids.find(*it);
    // The id may have been dropped since it was queued; there is then nothing left to announce.
    if (lc == local_cids.end()) {
      it = new_cid_pending.erase(it);
      continue;
    }
    NewConnectionIdFrame f{*it, 0, lc->second.cid, lc->second.token};
    if (!add(f, {SentFrame::NewCid, 0, false, *it}, true)) break;
    it = new_cid_pending.erase(it);
  }
  if (!new_token_pending.empty() && add(NewTokenFrame{new_token_pending}, {SentFrame::NewToken}, true)) {
    new_token_pending.clear();
  }
  for (auto cit = ctl_streams.begin(); cit != ctl_streams.end();) {
    StreamId id = *cit;
    auto sit = streams.find(id);
    if (sit == streams.end()) {
      cit = ctl_streams.erase(cit);
      continue;
    }
    Stream& s = sit->second;
    if (s.reset_pending &&
        add(ResetStreamFrame{id, *s.reset_code, s.reset_final_size}, {SentFrame::ResetStream, 0, false, id}, true)) {
      s.reset_pending = false;
    }
    if (s.stop_pending && add(StopSendingFrame{id, *s.stop_code}, {SentFrame::StopSending, 0, false, id}, true)) {
      s.stop_pending = false;
    }
    if (s.max_data_pending &&
        add(MaxStreamDataFrame{id, s.recv_max}, {SentFrame::MaxStreamData, 0, false, id}, true)) {
      s.max_data_pending = false;
    }
    // The stream stays in the set until all three of its flags are clear, so a frame that did not
    // fit is found again for the next packet.
    if (s.reset_pending || s.stop_pending || s.max_data_pending) {
      ++cit;
    } else {
      cit = ctl_streams.erase(cit);
    }
  }
  if (data_blocked_pending && add(DataBlockedFrame{peer_max_data}, {SentFrame::DataBlocked}, true)) {
    data_blocked_pending = false;
  }
  write_extension_frames(dg, end, p, eliciting);
  // These frames are already encoded and go in whole and in order: one too large for the room left
  // holds back those behind it. They are not recorded, so a loss does not bring them back.
  while (!raw_frames.empty() && dg.size() + raw_frames.front().size() <= end) {
    dg.insert(dg.end(), raw_frames.front().begin(), raw_frames.front().end());
    raw_frames.pop_front();
    eliciting = true;
  }
}

// Returns the path to the configured safe size and forgets all search state. It also zeroes
// mtu_fallback_from, so on_pto saves the old size before the call and sets that field after it.
// not_before delays the new search; without it probing may start at once.
void Connection::Impl::restart_mtu_discovery(Path& p, std::optional<Instant> not_before) {
  p.mtu = cfg.max_datagram_size;
  p.mtu_candidates.clear();
  p.mtu_index = 0;
  p.mtu_tries = 0;
  p.mtu_started = false;
  p.mtu_probe_in_flight = false;
  p.mtu_search_again = not_before;
  p.mtu_fallback_from = 0;
  on_datagram_size(p);
}

// Has to run after every change of p.mtu, since the congestion controller and the pacer are told
// the datagram size here. The value is the same minimum that poll_path uses as its limit.
void Connection::Impl::on_datagram_size(Path& p) {
  const std::uint64_t size = std::min<std::uint64_t>(max_datagram, p.mtu);
  p.cc->set_max_datagram(size);
  p.pacer.set_max_datagram(size);
}

// Not a pure query: it clears an expired delay and builds the candidate list on the first call
// after a restart.
bool Connection::Impl::mtu_probe_due(Path& p) {
  if (!c.handshake_confirmed_ || !p.validated || !levels[3].local) return false;
  if (p.mtu_search_again) {
    if (now < *p.mtu_search_again) return false;
    p.mtu_search_again.reset();
  }
  if (!p.mtu_started) {
    p.mtu_started = true;
    std::size_t ceiling = std::min<std::size_t>(cfg.max_probed_datagram_size,
                                                c.peer_params_ ? c.peer_params_->max_udp_payload_size : 0);
    // Largest first, as the first acknowledged size ends the search and three losses move on to
    // the next. With a ceiling of 1400 and a current size of 1200 the list is 1400, 1350, 1280:
    // the find drops the second 1400. Without peer parameters the ceiling is 0 and the list stays
    // empty.
    for (std::size_t size : {ceiling, std::size_t{1400}, std::size_t{1350}, std::size_t{1280}}) {
      if (size > p.mtu && size <= ceiling &&
          std::find(p.mtu_candidates.begin(), p.mtu_candidates.end(), size) == p.mtu_candidates.end()) {
        p.mtu_candidates.push_back(size);
      }
    }
  }
  return !p.mtu_probe_in_flight && p.mtu_index < p.mtu_candidates.size();
}

std::optional<SocketAddr> Connection::Impl::poll_transmit_into(Instant t, Buffer& dg) {
  now = t;
  if (c.state_ == State::Closed || c.state_ == State::Draining) return std::nullopt;
  if (paths.size() == 1) {
    tx_path = &path0();
    auto to = poll_path(path0(), dg);
    tx_path = nullptr;
    return to;
  }
  // Several paths: each datagram goes on the next path, in turn, that has
  // something to send; the close goes on the first path still open.
  std::optional<SocketAddr> to;
  std::optional<Instant> paced;
  for (std::size_t i = 0; i < paths.size() && !to; ++i) {
    // With three paths and tx_rotation at 2 the order is 2, 0, 1. If path 0 sends, the next call
    // starts at 1, so a busy path cannot starve the others.
    const std::size_t k = (tx_rotation + i) % paths.size();
    Path& p = *paths[k];
    // An abandoned first path is still polled until the handshake completes, because Initial and
    // Handshake packets are sent on no other path.
    if (p.abandoned && (k != 0 || c.handshake_complete_)) continue;
    if (c.state_ == State::Closing && &p != &primary()) continue;
    tx_path = &p;
    to = poll_path(p, dg);
    if (to) {
      tx_rotation = k + 1;
    } else if (pace_until && (!paced || *pace_until < *paced)) {
      paced = pace_until;
    }
  }
  tx_path = nullptr;
  if (!to) pace_until = paced;
  return to;
}

// Builds at most one datagram for p behind what dg already holds and returns its destination, or
// nothing when there is nothing to send or sending is not allowed yet. Only one kind leaves per
// call: a close, an off-path probe, a size probe, or coalesced packets of the levels.
std::optional<SocketAddr> Connection::Impl::poll_path(Path& p, Buffer& dg) {
  tx_local = p.local;
  // A path the peer gave no id for yet waits (the server's answer to a new
  // path, before the client's ids for it arrive).
  if (p.id != 0) {
    auto pc = path_cids.find(p.id);
    if (pc == path_cids.end() || !pc->second.peer.contains(p.peer_cid_seq)) {
      if (pc != path_cids.end() && !pc->second.peer.empty()) {
        p.peer_cid_seq = pc->second.peer.begin()->first;
      } else {
        return std::nullopt;
      }
    }
  }
  std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(max_datagram), p.mtu);
  if (c.side_ == Side::Server && !p.validated) {
    // Before validation a server may send three times what it received. With 1200 bytes in and
    // 3000 out, 3600 - 3000 leaves a limit of 600. The comparison keeps the unsigned subtraction
    // from wrapping once the allowance is used up.
    std::uint64_t allowance = 3 * p.bytes_received;
    allowance = allowance > p.bytes_sent ? allowance - p.bytes_sent : 0;
    if (allowance < limit) limit = static_cast<std::size_t>(allowance);
    if (limit < kMinPacketSpace + 16) return std::nullopt;
  }
  const std::size_t base = dg.size();
  dg_base = base;
  tx_ecn = ecn_marking(p);
  // Growing to at least twice the capacity keeps a caller that appends many datagrams to one
  // buffer from reallocating for each of them.
  if (dg.capacity() < base + limit) dg.reserve(std::max(base + limit, 2 * dg.capacity()));
  auto sent_len = [&] { return dg.size() - base; };
  if (c.state_ == State::Closing) {
    if (!close_send_pending) return std::nullopt;
    // One request gives one datagram; the flag must be set again before another close is sent.
    close_send_pending = false;
    // The close is repeated at each level that still has keys, since the peer may not yet be able
    // to read the later ones.
    for (Level l : {Level::Initial, Level::Handshake, Level::OneRtt}) {
      SpaceIdx si = space_of(l);
      if (si != kApp && (spaces[si].discarded || p.id != 0)) continue;
      if (l == Level::OneRtt && !c.handshake_complete_) continue;
      build_packet(l, dg, base + limit, false, 0);
    }
    if (sent_len() == 0) return std::nullopt;
    p.bytes_sent += sent_len();
    return p.remote;
  }
  extension_frames_lost();
  // Off-path probes go to their own targets, outside path 0's limits.
  if (p.id == primary().id) {
    if (auto to = send_offpath(dg)) return to;
  }
  // PTO probes pass both the congestion window and the pacer: they are what gets acknowledgements
  // flowing again when the window is full of lost packets.
  bool probing = (p.id == 0 && (spaces[kInitial].probes > 0 || spaces[kHandshake].probes > 0)) || p.space.probes > 0;
  bool cc_ok = probing || p.bytes_in_flight < p.cc->window();
  // Entering recovery, one packet may leave before the reduced window takes
  // hold (RFC 9002 §7.3.2): the resend of what was lost goes now rather
  // than after acknowledgements that may never come.  One packet is no
  // burst: it is not paced either.
  const bool recovery_packet = !cc_ok && p.recovery_packet;
  if (recovery_packet) cc_ok = true;
  bool paced = false;
  if (cc_ok && !probing && !recovery_packet) {
    Instant when = p.pacer.next_send_time(now, limit, p.cc->window(), p.rtt);
    if (when > now) {
      pace_until = when;
      paced = true;
    }
  }
  if (!paced) pace_until.reset();
  // Holds back ack-eliciting frames only. The loop below still sends a due ACK while the path is
  // paced or its window is full.
  bool allow = cc_ok && !paced;
  if (allow && !recovery_packet && mtu_probe_due(p)) {
    std::size_t size = p.mtu_candidates[p.mtu_index];
    // The candidate size serves as both limit and padding target, so the datagram has exactly that
    // size. It deliberately ignores limit, which is no larger than the size already in use. If
    // nothing is built, normal sending follows.
    if (build_packet(Level::OneRtt, dg, base + size, false, base + size, true)) {
      p.mtu_probe_in_flight = true;
      p.bytes_sent += sent_len();
      return p.remote;
    }
  }
  bool has_initial = false;
  bool initial_eliciting = false;
  bool last_short = false;
  // Datagrams with Initial packets are padded to 1200 bytes: always from a
  // client, and from a server when they elicit an acknowledgement.  A
  // 1-RTT packet runs to the end of its datagram, so it must pad itself;
  // only long-header packets can be followed by a padding packet.
  auto must_pad = [&] { return has_initial && (c.side_ == Side::Client || initial_eliciting); };
  for (Level l : {Level::Initial, Level::Handshake, Level::OneRtt}) {
    SpaceIdx si = space_of(l);
    if (si != kApp && p.id != 0) continue;
    Space& sp = si == kApp ? p.space : spaces[si];
    if (!levels[static_cast<std::size_t>(l)].local) continue;
    if (si != kApp && sp.discarded) continue;
    bool el = allow && eliciting_pending(l);
    if (!el && !ack_ready(sp)) continue;
    std::size_t pad =
        (l == Level::OneRtt && must_pad() && limit >= kMinInitialDatagram) ? base + kMinInitialDatagram : 0;
    if (build_packet(l, dg, base + limit, allow, pad)) {
      last_short = l == Level::OneRtt;
      if (l == Level::Initial) {
        has_initial = true;
        initial_eliciting = initial_eliciting || el;
      }
    }
  }
  if (sent_len() == 0) return std::nullopt;
  // A client Initial of 300 bytes, for example, is followed by a padding packet from 300 to 1200.
  // Nothing is added if the amplification allowance is below the minimum.
  if (must_pad() && !last_short && sent_len() < kMinInitialDatagram && limit >= kMinInitialDatagram) {
    Level pad_level = levels[2].local && !spaces[kHandshake].discarded ? Level::Handshake : Level::Initial;
    if (pad_level == Level::Initial && spaces[kInitial].discarded) pad_level = Level::Handshake;
    build_packet(pad_level, dg, base + kMinInitialDatagram, false, base + kMinInitialDatagram);
  }
  // Reached only when a datagram was built, so the one-packet permission survives a call that had
  // nothing to send.
  if (recovery_packet && allow) p.recovery_packet = false;
  p.bytes_sent += sent_len();
  return p.remote;
}

}  // namespace ruvo::quic
