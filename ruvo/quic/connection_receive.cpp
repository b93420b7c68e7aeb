// Datagrams in: packets opened, frames handled, acknowledgements
// scheduled, stateless resets recognised, migration followed.
#include "ruvo/quic/connection_impl.hpp"
#include "util/diag.hpp"

namespace ruvo::quic {

// Takes received datagrams from raw bytes to updated connection state. Both receive and
// receive_in_place end in one loop that cuts a datagram into packets; process_packet picks the
// number space and keys for each, decrypts it in the buffer, drops duplicates and hands the frames
// one by one to on_frame. A packet number is recorded and schedule_ack run only after the frames
// have been accepted, so a packet with a failing frame is not recorded for acknowledgement. The
// receive time, ECN mark and datagram size are kept in members set at the start of
// receive_in_place, and the later steps depend on them. A datagram in which no packet opens may
// still be recognised as a stateless reset by its last 16 bytes.
WireResult<void> Connection::Impl::on_crypto(Level level, const CryptoFrame& f) {
  auto& lv = levels[static_cast<std::size_t>(level)];
  // The limit is measured from the read offset, not from zero, so a handshake may carry more than
  // kMaxCryptoBuffer in total. Only the span beyond what TLS has already consumed is bounded.
  if (f.offset + f.data.size() > lv.recv.read_offset() + kMaxCryptoBuffer) {
    return wire_error(ErrorCode::CryptoBufferExceeded, "too much crypto data", frame_type::Crypto);
  }
  lv.recv.insert(f.offset, f.data);
  // Only contiguous data is readable, so bytes after a gap wait in the buffer until the missing
  // part arrives, and one frame that fills a gap can release several chunks.
  while (lv.recv.readable() > 0) {
    util::Bytes chunk = lv.recv.read(SIZE_MAX);
    auto r = tls->provide(level, chunk);
    // Runs before the result is checked, so what TLS produced while handling the chunk is
    // collected even when provide reports an error.
    pull_tls();
    if (!r) return r;
  }
  if (level == Level::OneRtt) {
    if (auto t = tls->take_session_ticket()) {
      Event e{Event::Kind::SessionTicket};
      e.token = std::move(*t);
      emit(std::move(e));
    }
  }
  if (!c.handshake_complete_ && tls->handshake_complete()) return on_handshake_complete();
  return {};
}

WireResult<void> Connection::Impl::on_frame(SpaceIdx si, Path& p, const DecodedFrame& df, bool& non_probing) {
  const std::uint64_t t = df.type;
  // The flag gathers over all frames of a packet: one frame outside this list makes the whole
  // packet non-probing. process_packet lets a server follow the client to a new address only for
  // such packets, so adding a type here stops it from triggering migration.
  if (!(t == frame_type::Padding || t == frame_type::PathChallenge || t == frame_type::PathResponse ||
        t == frame_type::NewConnectionId || t == frame_type::ObservedAddressV4 ||
        t == frame_type::ObservedAddressV6)) {
    non_probing = true;
  }
  return std::visit(
      [&](const auto& f) -> WireResult<void> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, PaddingFrame> || std::is_same_v<F, PingFrame>) {
          return {};
        } else if constexpr (std::is_same_v<F, AckFrame>) {
          // In 1-RTT packets, ACK is path 0's whatever path carried it.
          if (si == kApp) extension_frames_acked(0, f);
          return on_ack(si, si == kApp ? path0() : p, f);
        } else if constexpr (std::is_same_v<F, CryptoFrame>) {
          return on_crypto(level_of_space(si), f);
        } else if constexpr (std::is_same_v<F, StreamFrame>) {
          return on_stream_frame(f, t);
        } else if constexpr (std::is_same_v<F, ResetStreamFrame>) {
          auto sr = peer_stream(f.stream_id, false, t);
          if (!sr) return std::unexpected(sr.error());
          Stream* s = *sr;
          // A null stream without an error means there is nothing left to act on, and the frame is
          // accepted and ignored. The other stream frames below treat it the same way.
          if (!s) return {};
          // A final size may neither change once known nor lie below data already received: with
          // bytes seen up to 600, a reset claiming 500 is an error.
          if ((s->final_size && *s->final_size != f.final_size) || f.final_size < s->recv.max_offset()) {
            return wire_error(ErrorCode::FinalSizeError, "reset with another final size", t);
          }
          if (f.final_size > s->recv_max) return wire_error(ErrorCode::FlowControlError, "stream flow control", t);
          std::uint64_t before = s->recv.max_offset();
          // Bytes the peer counted but that never arrived still use up connection credit. With 600
          // as the highest offset received and a final size of 1000, 400 more are charged to
          // data_received.
          if (f.final_size > before) {
            data_received += f.final_size - before;
            if (data_received > local_max_data) {
              return wire_error(ErrorCode::FlowControlError, "connection flow control", t);
            }
          }
          // A reset matters only while the end of the stream has not been read and no earlier
          // reset was taken; otherwise the application would get a second ending for the same
          // stream.
          if (!s->peer_reset_code && !s->fin_read) {
            s->final_size = f.final_size;
            s->peer_reset_code = f.error_code;
            // Unread data is released for connection flow control.
            release_credit(f.final_size - s->recv.read_offset());
            emit(Event{Event::Kind::StreamReset, s->id, f.error_code});
            // No further data is expected on this stream, so a waiting STOP_SENDING or window
            // update for it has no purpose.
            s->stop_pending = false;
            s->max_data_pending = false;
            maybe_free_stream(s->id);
          }
          return {};
        } else if constexpr (std::is_same_v<F, StopSendingFrame>) {
          auto sr = peer_stream(f.stream_id, true, t);
          if (!sr) return std::unexpected(sr.error());
          Stream* s = *sr;
          if (!s) return {};
          if (!s->stopped_code) {
            s->stopped_code = f.error_code;
            emit(Event{Event::Kind::StreamStopped, s->id, f.error_code});
            // A stop request is answered with a reset carrying the peer's own code, unless the
            // stream was already reset or its end acknowledged. The final size is the offset sent
            // so far, so data still queued but unsent is not counted.
            if (!s->reset_code && !s->fin_acked) {
              s->reset_code = f.error_code;
              s->reset_final_size = s->send.sent_offset();
              s->reset_pending = true;
              ctl_streams.insert(s->id);
            }
          }
          return {};
        } else if constexpr (std::is_same_v<F, NewTokenFrame>) {
          if (c.side_ == Side::Server) return wire_error(ErrorCode::ProtocolViolation, "NEW_TOKEN from a client", t);
          Event e{Event::Kind::NewToken};
          e.token.assign(f.token.begin(), f.token.end());
          emit(std::move(e));
          return {};
        } else if constexpr (std::is_same_v<F, MaxDataFrame>) {
          // Limits only grow: a smaller or equal value, as from a reordered packet, is ignored.
          // Streams held back by the connection limit are queued again, but only those with data
          // that their own send_max lets out.
          if (f.maximum > peer_max_data) {
            peer_max_data = f.maximum;
            for (auto& [id, s] : streams) {
              if (s.send.has_pending(s.send_max)) queue_send(s);
            }
          }
          return {};
        } else if constexpr (std::is_same_v<F, MaxStreamDataFrame>) {
          auto sr = peer_stream(f.stream_id, true, t);
          if (!sr) return std::unexpected(sr.error());
          Stream* s = *sr;
          if (s && f.maximum > s->send_max) {
            s->send_max = f.maximum;
            if (s->send.has_pending(s->send_max)) queue_send(*s);
            // The wish to hear about writability is used up by one event, so further limit
            // increases stay silent until it is set again.
            if (s->writable_wanted) {
              s->writable_wanted = false;
              emit(Event{Event::Kind::StreamWritable, s->id});
            }
          }
          return {};
        } else if constexpr (std::is_same_v<F, MaxStreamsFrame>) {
          int d = f.bidi ? 0 : 1;
          if (f.maximum > peer_max_streams[d]) {
            peer_max_streams[d] = f.maximum;
            Event e{Event::Kind::StreamsAvailable};
            e.dir = f.bidi ? Dir::Bi : Dir::Uni;
            emit(std::move(e));
          }
          return {};
        } else if constexpr (std::is_same_v<F, DataBlockedFrame> ||
                             std::is_same_v<F, StreamsBlockedFrame>) {
          return {};
        } else if constexpr (std::is_same_v<F, StreamDataBlockedFrame>) {
          // The frame changes no window; looking up the stream only serves to reject an id that is
          // not valid for the peer to send on.
          auto sr = peer_stream(f.stream_id, false, t);
          if (!sr) return std::unexpected(sr.error());
          return {};
        } else if constexpr (std::is_same_v<F, NewConnectionIdFrame>) {
          auto r = on_new_cid(f);
          // A fresh peer id may be what a waiting path needed, so the NAT paths are tried again
          // once the id has been accepted.
          if (r) open_nat_paths();
          return r;
        } else if constexpr (std::is_same_v<F, RetireConnectionIdFrame>) {
          // Sequences are handed out in increasing order, so next_local_seq itself has not been
          // issued yet: when it is 5, retiring 5 is an error.
          if (f.sequence >= next_local_seq) {
            return wire_error(ErrorCode::ProtocolViolation, "retiring an id never issued", t);
          }
          if (auto lc = local_cids.find(f.sequence); lc != local_cids.end() && lc->second.cid == current_dcid) {
            return wire_error(ErrorCode::ProtocolViolation, "retiring the id this packet was sent to", t);
          }
          if (local_cids.size() == 1 && local_cids.contains(f.sequence)) {
            // Never run out of ids: issue the replacement first.
            issue_cid();
            new_cid_pending.insert(next_local_seq - 1);
          }
          // A repeated frame for an id already removed erases nothing, so it neither bumps
          // cid_generation nor issues another id. Otherwise the set is refilled up to the smaller
          // of our own and the peer's limit. With only sequence 4 left and both limits at least 2,
          // retiring it issues 5 above and 6 here.
          bool retired = local_cids.erase(f.sequence) != 0;
          if (retired) ++cid_generation;
          if (retired && local_cids.size() < kMaxLocalCids && c.peer_params_ &&
              local_cids.size() < c.peer_params_->active_connection_id_limit) {
            issue_cid();
            new_cid_pending.insert(next_local_seq - 1);
          }
          return {};
        } else if constexpr (std::is_same_v<F, PathChallengeFrame>) {
          if (answer_offpath_challenge(f)) return {};
          // At most four answers wait per path. Further challenges are dropped without an error,
          // so a flood of them cannot grow the list.
          if (p.responses.size() < 4) p.responses.push_back(f.data);
          return {};
        } else if constexpr (std::is_same_v<F, PathResponseFrame>) {
          // Answers to the NAT traversal's off-path probes are its own.
          if (nat_claims_path_response(f)) return {};
          // The data must match the challenge outstanding on the path this packet was assigned to;
          // a late answer to a challenge since replaced is ignored. Clearing the deadline together
          // with the challenge ends the attempt.
          if (p.challenge && *p.challenge == f.data) {
            p.challenge.reset();
            p.challenge_deadline.reset();
            p.validated = true;
            Event e{Event::Kind::PathValidated};
            e.path = p.id;
            emit(std::move(e));
            path_validated(p);
          }
          return {};
        } else if constexpr (std::is_same_v<F, ConnectionCloseFrame>) {
          CloseReason r;
          r.kind = f.application ? CloseReason::Kind::RemoteApplication : CloseReason::Kind::RemoteTransport;
          r.code = f.error_code;
          r.frame_type = f.frame_type;
          r.reason.assign(f.reason.begin(), f.reason.end());
          drain(std::move(r));
          return {};
        } else if constexpr (std::is_same_v<F, HandshakeDoneFrame>) {
          if (c.side_ == Side::Server) {
            return wire_error(ErrorCode::ProtocolViolation, "HANDSHAKE_DONE from a client", t);
          }
          confirm_handshake();
          return {};
        } else {
          return on_extension_frame(si, df);
        }
      },
      df.frame);
}

WireResult<void> Connection::Impl::on_new_cid(const NewConnectionIdFrame& f) {
  auto it = peer_cids.find(f.sequence);
  // A retransmitted frame for an id still held returns here, before the limits below, so repeats
  // cost nothing. The same sequence with a different id breaks the protocol.
  if (it != peer_cids.end()) {
    if (it->second.cid != f.cid) {
      return wire_error(ErrorCode::ProtocolViolation, "sequence reused for another id", frame_type::NewConnectionId);
    }
    return {};
  }
  // Retirements waiting to be sent are bounded: a peer that keeps sending
  // stale ids would otherwise grow the queue without end.
  if (retire_pending.size() >= 4 * cfg.active_connection_id_limit) {
    return wire_error(ErrorCode::ConnectionIdLimitError, "too many ids to retire", frame_type::NewConnectionId);
  }
  // The id was already retired by an earlier retire_prior_to and this frame merely arrived late.
  // It is never stored, but the peer still has to be told that it is retired.
  if (f.sequence < peer_retire_prior_to) {
    retire_pending.insert(f.sequence);
    return {};
  }
  peer_cids[f.sequence] = {f.cid, f.reset_token, 0};
  if (f.retire_prior_to > peer_retire_prior_to) {
    peer_retire_prior_to = f.retire_prior_to;
    for (auto i = peer_cids.begin(); i != peer_cids.end();) {
      if (i->first < peer_retire_prior_to) {
        retire_pending.insert(i->first);
        i = peer_cids.erase(i);
      } else {
        ++i;
      }
    }
    for (auto& path : paths) {
      // Path 0 must not go on sending to an id just erased, so it moves to the lowest sequence
      // still held.
      if (path->id == 0 && path->peer_cid_seq < peer_retire_prior_to) path->peer_cid_seq = peer_cids.begin()->first;
    }
  }
  // Checked after the retirements, so a frame may replace an id while the set is full. With a
  // limit of 2 and ids 0 and 1 held, sequence 2 with retire_prior_to 1 leaves 1 and 2 and passes;
  // with retire_prior_to 0 it leaves three and fails.
  if (peer_cids.size() > cfg.active_connection_id_limit) {
    return wire_error(ErrorCode::ConnectionIdLimitError, "too many connection ids", frame_type::NewConnectionId);
  }
  return {};
}

// Notes that an acknowledgement is owed and decides how soon. A packet that elicits none sets
// ack_needed but neither a deadline nor the immediate flag, since answering acknowledgements with
// acknowledgements would never end.
void Connection::Impl::schedule_ack(SpaceIdx si, Space& sp, bool eliciting, bool out_of_order) {
  sp.ack_needed = true;
  if (!eliciting) return;
  ++sp.unacked_eliciting;
  if (si != kApp || out_of_order || sp.unacked_eliciting >= 2) {
    sp.ack_immediate = true;
  } else if (!sp.ack_deadline) {
    sp.ack_deadline = now + ack_delay();
  }
}

Duration Connection::Impl::ack_delay() const {
  // A quarter of the round trip, within what we advertised: on a short path
  // a packet that arrives alone (a small window, the one after a loss) is
  // not held for many round trips, and a window of data is still
  // acknowledged every second packet.
  const Duration most = ms(cfg.max_ack_delay_ms);
  const RttEstimator& rtt = (rx_path ? *rx_path : path0()).rtt;
  if (!rtt.has_sample()) return most;
  // With 25 ms advertised, a smoothed round trip of 40 ms gives 10 ms, and one of 200 ms gives 50
  // ms, cut to 25. Taking the larger of the two as upper bound keeps it from falling below the
  // lower one, which std::clamp requires.
  return std::clamp<Duration>(rtt.smoothed() / 4, kGranularity, std::max(most, kGranularity));
}

bool Connection::Impl::is_stateless_reset(ByteView d) const {
  // The shape of a short-header packet: at least 5 bytes before the 16-byte token, and the top bit
  // clear.
  if (d.size() < 21 || (d[0] & 0x80)) return false;
  return is_reset_token(d.last(16));
}

template <class F>
void Connection::Impl::for_each_reset_token_in_use(F&& f) const {
  for (const auto& path : paths) {
    if (path->abandoned) continue;
    const auto& ids = path->id == 0 ? peer_cids : path_cids.at(path->id).peer;
    auto it = ids.find(path->peer_cid_seq);
    if (it != ids.end() && it->second.token) f(*it->second.token);
  }
}

bool Connection::Impl::is_reset_token(ByteView tail) const {
  bool found = false;
  // Goes through all tokens without stopping at a match, and each comparison takes constant time,
  // so timing does not show which token matched or how much of it.
  for_each_reset_token_in_use([&](const StatelessResetToken& t) { found |= constant_time_equal(t, tail); });
  return found;
}

void Connection::Impl::reset_tokens_into(std::vector<StatelessResetToken>& out) const {
  out.clear();
  for_each_reset_token_in_use([&](const StatelessResetToken& t) { out.push_back(t); });
}

bool Connection::Impl::known_dcid(const ConnectionId& dcid) const {
  for (const auto& [seq, lc] : local_cids) {
    if (lc.cid == dcid) return true;
  }
  if (!path_cids.empty() && path_of_dcid(dcid)) return true;
  // A server also answers the client's first ids until it has used ours.
  return c.side_ == Side::Server && (dcid == c.original_dcid_ || dcid == initial_dcid);
}

void Connection::Impl::receive(ByteView datagram, const SocketAddr& from, Instant t, Ecn ecn) {
  if (c.state_ == State::Closed || c.state_ == State::Draining) return;
  // Opening a packet rewrites its bytes, so the caller's read-only datagram is copied into a
  // reusable buffer first.
  rx_copy.assign(datagram.begin(), datagram.end());
  receive_in_place(rx_copy, from, t, ecn);
}

void Connection::Impl::receive_in_place(std::span<std::uint8_t> buf, const SocketAddr& from, Instant t, Ecn ecn) {
  now = t;
  rx_ecn = ecn;
  if (c.state_ == State::Closed || c.state_ == State::Draining) return;
  // What a stateless reset is recognised by, before decryption changes it.
  const bool reset_shape = buf.size() >= 21 && !(buf[0] & 0x80);
  std::array<std::uint8_t, 16> tail{};
  if (reset_shape) std::memcpy(tail.data(), buf.data() + buf.size() - 16, 16);
  // Counted on the path of the first packet that opens.
  rx_size = buf.size();
  std::span<std::uint8_t> rest(buf);
  bool any = false;
  while (!rest.empty()) {
    // Without a readable header the length is unknown, so the rest of the datagram cannot be split
    // and is dropped. Packets handled before it keep their effect.
    if (!parse_header_into(rest, cfg.cid_len, rx_header)) break;
    const PacketHeader* h = &rx_header;
    auto pkt = rest.first(h->length);
    rest = rest.subspan(h->length);
    if (h->type == PacketType::VersionNegotiation) {
      on_version_negotiation(*h);
      return;
    }
    if (h->long_header() && h->version != kVersion1) continue;
    if (h->type == PacketType::Retry) {
      on_retry(*h, pkt);
      return;
    }
    // True means the packet was authenticated, even if it was a duplicate or its frames failed.
    // One such packet rules out a stateless reset for the whole datagram.
    if (process_packet(*h, pkt, from)) any = true;
    if (c.state_ == State::Closed || (c.state_ == State::Draining && !masked_app_close())) return;
  }
  if (!any && reset_shape && is_reset_token(tail)) {
    terminate(CloseReason(CloseReason::Kind::StatelessReset));
    return;
  }
  // While closing, a peer that still sends has perhaps not seen our close, so an authenticated
  // packet causes it to be sent again.
  if (any && c.state_ == State::Closing) close_send_pending = true;
}

void Connection::Impl::on_version_negotiation(const PacketHeader& h) {
  // Version negotiation carries no authentication, so it counts only before the server has been
  // heard from, and only if it echoes both connection ids of our first packet.
  if (c.side_ != Side::Client || got_first_server_packet || retry_scid) return;
  if (!known_dcid(h.dcid) || h.scid != initial_dcid) return;
  // A list that holds our version is forged or stale.
  if (std::find(h.supported_versions.begin(), h.supported_versions.end(), kVersion1) !=
      h.supported_versions.end()) {
    return;
  }
  terminate(CloseReason(CloseReason::Kind::VersionMismatch));
}

void Connection::Impl::on_retry(const PacketHeader& h, std::span<std::uint8_t> pkt) {
  // Remembering retry_scid makes a second Retry fail this test, and one arriving after a real
  // server packet is ignored too.
  if (c.side_ != Side::Client || got_first_server_packet || retry_scid) return;
  if (h.token.empty() || h.scid == initial_dcid) return;
  // The integrity tag is computed over the id the client first chose, so original_dcid_ must stay
  // as it was although initial_dcid changes below.
  if (!retry_tag_valid(c.original_dcid_, pkt)) return;
  retry_scid = h.scid;
  token.assign(h.token.begin(), h.token.end());
  initial_dcid = h.scid;
  peer_cids.clear();
  peer_cids[0] = {h.scid, std::nullopt, 0};
  install_initial_keys(h.scid);
  // Everything sent in Initial packets goes again under the new keys.
  Space& sp = spaces[kInitial];
  Path& p = path0();
  for (std::uint64_t pn = sp.sent.lowest(); pn < sp.sent.end(); ++pn) {
    const SentPacket* sent = sp.sent.find(pn);
    // The old packets will never be acknowledged under the new keys. Their bytes must leave the
    // congestion count before the records are cleared, or they would occupy the window for good.
    if (sent && sent->in_flight) p.bytes_in_flight -= sent->size;
  }
  sp.sent.clear();
  sp.recently_lost.clear();
  sp.ack_eliciting_in_flight = 0;
  sp.loss_time.reset();
  levels[0].send.resend_all();
}

bool Connection::Impl::process_packet(const PacketHeader& h, std::span<std::uint8_t> pkt, const SocketAddr& from) {
  rx_from = from;
  Level level = Level::OneRtt;
  switch (h.type) {
    case PacketType::Initial: level = Level::Initial; break;
    case PacketType::Handshake: level = Level::Handshake; break;
    case PacketType::ZeroRtt: return false;  // no 0-RTT yet
    default: level = Level::OneRtt; break;
  }
  SpaceIdx si = space_of(level);
  auto& lv = levels[static_cast<std::size_t>(level)];
  if (si != kApp && spaces[si].discarded) return false;
  if (!lv.remote) return false;
  if (!known_dcid(h.dcid)) return false;
  // With multipath the destination id names the path, and with it the
  // packet number space.
  Path* pp = si == kApp && multipath() ? rx_path_for(h.dcid, from) : &path0();
  if (!pp) return false;
  Path& p = *pp;
  // Remembered for the rest of the processing: ack_delay takes the round trip from this path. In
  // the same way, current_dcid lets on_frame refuse to retire the id the packet was sent to.
  rx_path = pp;
  Space& sp = si == kApp ? p.space : spaces[si];
  current_dcid = h.dcid;
  auto u = remove_header_protection(lv.remote->header, pkt, h.pn_offset);
  if (!u) return false;
  // Only the low bits of the number travel in the packet; the full value is the one closest to
  // what is expected after the largest received in this space. This is why the space has to be
  // chosen first.
  std::uint64_t pn = decode_packet_number(sp.largest_received, u->truncated_pn, static_cast<unsigned>(8 * u->pn_len));
  std::size_t header_len = h.pn_offset + u->pn_len;
  std::optional<std::span<std::uint8_t>> payload;
  bool phase_changed = false;
  if (level == Level::OneRtt) {
    bool bit = (u->first_byte & 0x04) != 0;
    // Key phases count in path 0's numbers; another path's packets are
    // opened with the current keys, else the next.
    const std::uint32_t path_id = p.id;
    if (bit == remote_phase) {
      payload = open_payload(lv.remote->packet, pkt, header_len, pn, path_id);
    } else if (prev_remote && (path_id != 0 || pn < phase_first_pn_remote)) {
      payload = open_payload(prev_remote->packet, pkt, header_len, pn, path_id);
      if (!payload && path_id != 0 && next_remote) {
        payload = open_payload(next_remote->packet, pkt, header_len, pn, path_id);
        phase_changed = payload.has_value();
      }
    } else if (next_remote) {
      payload = open_payload(next_remote->packet, pkt, header_len, pn, path_id);
      phase_changed = payload.has_value();
    }
  } else {
    payload = open_payload(lv.remote->packet, pkt, header_len, pn);
  }
  if (!payload) {
    // Failures are counted over the whole connection because the cipher's integrity limit is about
    // the total number of failed openings.
    if (++auth_failures >= aead_integrity_limit(lv.remote->aead)) {
      fail(TransportError(ErrorCode::AeadLimitReached, "too many forged packets"));
    }
    return false;
  }
  if (c.side_ == Side::Client && level != Level::OneRtt && !c.handshake_complete_ &&
      nat_canonical_addr(from) != nat_canonical_addr(p.remote)) {
    // The server answering from another address than we sent to: taken as
    // its new address only when configured so.
    if (!cfg.accept_server_migration) {
      util::diag::trace("ruvo::quic", "discarding packet with unexpected remote during handshake",
                        {{"remote", from.to_string()}});
      return false;
    }
    util::diag::trace("ruvo::quic", "server migrated to new remote", {{"remote", from.to_string()}});
    p.remote = from;
  }
  // The bits are masked by header protection and covered by authentication, so they mean something
  // only after the payload has opened. Long headers keep them in 0x0c, short ones in 0x18.
  std::uint8_t reserved = (u->first_byte & 0x80) ? (u->first_byte & 0x0c) : (u->first_byte & 0x18);
  if (reserved) {
    fail(TransportError(ErrorCode::ProtocolViolation, "reserved header bits set"));
    return true;
  }
  const bool newest = sp.largest_received && pn > *sp.largest_received;  // the usual case: no lookup
  // Below the lowest range kept, with the range list full, it can no longer be told whether a
  // number was seen, so it counts as a duplicate rather than risk handling its frames twice.
  if (!newest && (sp.received.contains(pn) ||
                  (sp.received.min() && pn < *sp.received.min() && sp.received.size() >= kMaxAckRanges))) {
    return true;  // duplicate
  }
  // Done only after authentication and the duplicate test, so neither a forged nor a replayed
  // packet can move the keys on. The update is placed in path 0's numbers; for another path the
  // next expected number there stands in.
  if (phase_changed) on_peer_key_update(p.id == 0 ? pn : path0().space.largest_received.value_or(0) + 1);
  // Clearing the size counts a datagram once, however many packets it holds, and bytes that did
  // not authenticate do not count until some packet in it opens.
  if (rx_size) {
    p.bytes_received += rx_size;
    p.stats.recv_bytes += rx_size;
    rx_size = 0;
  }
  p.last_received = now;
  if (p.local.port == 0 && rx_local.port != 0) p.local = rx_local;

  if (c.side_ == Side::Client && !got_first_server_packet && level == Level::Initial) {
    got_first_server_packet = true;
    peer_initial_scid = h.scid;
    // The server picks its own id in its first Initial, so sequence 0 is overwritten and replaces
    // the id used until then.
    peer_cids[0] = {h.scid, std::nullopt, 0};
  }
  if (c.side_ == Side::Server && level == Level::Handshake) {
    // The client used keys it can only have from our Initial: its
    // address is proven, and Initial keys are no longer needed.
    p.validated = true;
    discard_space(kInitial);
  }
  auto nframes = decode_frames_into(*payload, h.type, rx_frames, rx_ext);
  if (!nframes) {
    fail(nframes.error());
    return true;
  }
  bool eliciting = false, non_probing = false;
  for (std::size_t i = 0; i < *nframes; ++i) {
    const DecodedFrame& f = rx_frames[i];
    if (ack_eliciting(f.type)) eliciting = true;
    auto r = on_frame(si, p, f, non_probing);
    if (!r) {
      fail(r.error());
      return true;
    }
    if (c.state_ == State::Closed || (c.state_ == State::Draining && !masked_app_close())) return true;
  }
  // Computed before largest_received moves on. After 7, packet 8 is in order, while 9 shows a gap
  // and 6 fills one; both of the latter are acknowledged at once if they elicit it.
  bool out_of_order = sp.largest_received && pn != *sp.largest_received + 1;
  if (!sp.largest_received || pn > *sp.largest_received) {
    sp.largest_received = pn;
    sp.largest_received_time = now;
    // Only the newest packet may move the path, so a delayed one from the old address cannot pull
    // it back. Only this packet's size is passed on, not the whole datagram's.
    if (c.side_ == Side::Server && si == kApp && non_probing && from != p.remote) on_peer_migrated(p, from, pkt.size());
  }
  sp.received.insert(pn, pn + 1);
  sp.received.keep_highest(kMaxAckRanges);
  switch (rx_ecn) {
    case Ecn::Ect0: ++sp.ecn_received.ect0; break;
    case Ecn::Ect1: ++sp.ecn_received.ect1; break;
    case Ecn::Ce:
      ++sp.ecn_received.ce;
      // A congestion mark is worth reporting at once.
      if (eliciting) sp.ack_immediate = true;
      break;
    case Ecn::NotEct: break;
  }
  schedule_ack(si, sp, eliciting, out_of_order);
  if (c.state_ != State::Closing) reset_idle();
  eliciting_since_receive = false;
  return true;
}

void Connection::Impl::on_peer_migrated(Path& p, const SocketAddr& from, std::size_t received) {
  // The packet itself is still processed, but replies keep going to the old address.
  if (cfg.disable_active_migration) return;
  p.remote = from;
  if (!(rx_local.port == 0)) p.local = rx_local;
  // The new address is unproven: the amplification limit applies again,
  // counted from what arrived on it.
  p.validated = false;
  p.bytes_received = received;
  p.bytes_sent = 0;
  // A new path may carry less: start again from the safe size, and try
  // its ECN afresh.
  restart_mtu_discovery(p, std::nullopt);
  p.ecn = EcnState::Testing;
  p.ecn_marked_acked = p.ecn_marked_lost = 0;
  start_validation(p);
}

// Starts proving that the peer receives at the path's address: fresh random data is queued as a
// challenge and replaces an earlier one, whose answer then no longer matches.
void Connection::Impl::start_validation(Path& p) {
  std::array<std::uint8_t, 8> d{};
  random_bytes(d);
  p.challenge = d;
  p.challenge_pending = true;
  // The wait covers three probe timeouts but never less than six initial round trips, in case the
  // new path is slower than the old estimate. With an initial_rtt of 100 ms it is at least 600 ms.
  Duration t = std::max<Duration>(three_pto(), cfg.initial_rtt * 6);
  p.challenge_deadline = now + t;
}

}  // namespace ruvo::quic
