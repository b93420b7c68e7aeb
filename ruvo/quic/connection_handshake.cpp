// Setting a connection up: ids, transport parameters, keys from TLS, the
// handshake's completion and confirmation, and 1-RTT key updates.
#include "ruvo/quic/connection_impl.hpp"

namespace ruvo::quic {

// Sets the local limits and creates the first path. It has to run before issue_cid and
// local_params, which read the cfg and reset_key stored here.
void Connection::Impl::init_common(const ConnectionConfig& cc) {
  cfg = cc.transport;
  // Raised before it is copied into max_datagram and handed to the path, so neither starts below
  // the minimum an Initial datagram needs.
  if (cfg.max_datagram_size < kMinInitialDatagram) cfg.max_datagram_size = kMinInitialDatagram;
  max_datagram = cfg.max_datagram_size;
  reset_key = cc.reset_key;
  paths.push_back(std::make_unique<Path>(cfg.initial_rtt, cfg.congestion, max_datagram));
  paths.back()->mtu = cfg.max_datagram_size;
  local_max_data = cfg.initial_max_data;
  local_max_streams[0] = cfg.max_streams_bidi;
  local_max_streams[1] = cfg.max_streams_uni;
}

// Files a fresh random id under the next sequence number and leaves next_local_seq one past it. A
// caller that needs the number just used takes next_local_seq - 1.
ConnectionId Connection::Impl::issue_cid() {
  Buffer b(cfg.cid_len);
  random_bytes(b);
  ConnectionId id(b);
  std::uint64_t seq = next_local_seq++;
  // The reset token is derived from reset_key and the id, so the same key and id give the same
  // token again.
  local_cids[seq] = {id, stateless_reset_token(reset_key, id), 0};
  ++cid_generation;
  return id;
}

// Needs the id with sequence 0 to have been issued already, since both the source id and the
// server's reset token are read from that entry.
TransportParams Connection::Impl::local_params() const {
  TransportParams p;
  p.max_idle_timeout_ms = cfg.max_idle_timeout_ms;
  p.max_udp_payload_size = 65527;
  p.initial_max_data = cfg.initial_max_data;
  p.initial_max_stream_data_bidi_local = cfg.initial_max_stream_data;
  p.initial_max_stream_data_bidi_remote = cfg.initial_max_stream_data;
  p.initial_max_stream_data_uni = cfg.initial_max_stream_data;
  p.initial_max_streams_bidi = cfg.max_streams_bidi;
  p.initial_max_streams_uni = cfg.max_streams_uni;
  p.ack_delay_exponent = cfg.ack_delay_exponent;
  p.max_ack_delay_ms = cfg.max_ack_delay_ms;
  p.active_connection_id_limit = cfg.active_connection_id_limit;
  p.disable_active_migration = cfg.disable_active_migration;
  p.initial_source_connection_id = local_cids.at(0).cid;
  set_extension_params(p, cfg.extensions);
  // These parameters may only come from a server. They let the client check the ids used before
  // the handshake was authenticated.
  if (c.side_ == Side::Server) {
    p.original_destination_connection_id = c.original_dcid_;
    p.stateless_reset_token = local_cids.at(0).token;
    if (retry_scid) p.retry_source_connection_id = *retry_scid;
  }
  return p;
}

// A second call with another id replaces the keys of both directions.
void Connection::Impl::install_initial_keys(const ConnectionId& dcid) {
  KeyPair kp = initial_keys(dcid, c.side_);
  levels[0].local = std::move(kp.local);
  levels[0].remote = std::move(kp.remote);
}

void Connection::Impl::pull_tls() {
  for (auto& ev : tls->take_secrets()) {
    auto& lv = levels[static_cast<std::size_t>(ev.level)];
    // One event may carry a secret for a single direction; the empty one leaves that direction's
    // keys as they are.
    if (!ev.write.empty()) lv.local = DirectionalKeys::from_secret(ev.aead, ev.hash, ev.write);
    if (!ev.read.empty()) {
      lv.remote = DirectionalKeys::from_secret(ev.aead, ev.hash, ev.read);
      // The following phase's read keys are derived ahead, so on_peer_key_update can switch to
      // them at once.
      if (ev.level == Level::OneRtt) next_remote = lv.remote->next_phase();
    }
  }
  for (Level l : {Level::Initial, Level::Handshake, Level::OneRtt}) {
    Buffer out = tls->take_outgoing(l);
    if (!out.empty()) levels[static_cast<std::size_t>(l)].send.write(util::Bytes(std::move(out)));
  }
}

// Drops a space with its keys and recovery state. Later calls return early, so bytes in flight are
// subtracted only once.
void Connection::Impl::discard_space(SpaceIdx s) {
  Space& sp = spaces[s];
  if (sp.discarded) return;
  Path& p = path0();
  // Must come before sent.clear(), which would lose the sizes still charged to path 0. find() may
  // return null for numbers no longer tracked.
  for (std::uint64_t pn = sp.sent.lowest(); pn < sp.sent.end(); ++pn) {
    const SentPacket* pkt = sp.sent.find(pn);
    if (pkt && pkt->in_flight) p.bytes_in_flight -= pkt->size;
  }
  sp.sent.clear();
  sp.recently_lost.clear();
  sp.loss_time.reset();
  sp.ack_eliciting_in_flight = 0;
  sp.ack_needed = false;
  sp.ack_deadline.reset();
  sp.probes = 0;
  sp.discarded = true;
  auto& lv = levels[static_cast<std::size_t>(level_of_space(s))];
  lv.local.reset();
  lv.remote.reset();
  p.pto_count = 0;
}

// Every error return comes before handshake_complete_ is set, so a rejected peer never reaches the
// Established state or the completion event.
WireResult<void> Connection::Impl::on_handshake_complete() {
  if (c.handshake_complete_) return {};
  auto raw = tls->peer_transport_params();
  if (!raw) return wire_error(ErrorCode::TransportParameterError, "no transport parameters");
  Side peer = c.side_ == Side::Client ? Side::Server : Side::Client;
  auto params = decode_transport_params(*raw, peer);
  if (!params) return std::unexpected(params.error());
  const TransportParams& p = *params;
  auto tp_err = [](const char* why) {
    return wire_error(ErrorCode::TransportParameterError, why);
  };
  if (!p.initial_source_connection_id || *p.initial_source_connection_id != peer_initial_scid) {
    return tp_err("initial_source_connection_id does not match");
  }
  if (c.side_ == Side::Client) {
    if (!p.original_destination_connection_id || *p.original_destination_connection_id != c.original_dcid_) {
      return tp_err("original_destination_connection_id does not match");
    }
    // Presence must agree as well as value: a parameter without a Retry seen fails, and so does a
    // Retry without the parameter.
    if (retry_scid.has_value() != p.retry_source_connection_id.has_value() ||
        (retry_scid && *retry_scid != *p.retry_source_connection_id)) {
      return tp_err("retry_source_connection_id does not match");
    }
    if (p.stateless_reset_token) peer_cids[0].token = p.stateless_reset_token;
  }
  auto ext = decode_extension_params(p);
  if (!ext) return std::unexpected(ext.error());
  // Stored first because negotiate_extensions reads peer_ext.
  peer_ext = *ext;
  negotiate_extensions();
  peer_max_data = p.initial_max_data;
  peer_max_streams[0] = p.initial_max_streams_bidi;
  peer_max_streams[1] = p.initial_max_streams_uni;
  peer_ack_delay_exponent = p.ack_delay_exponent;
  peer_max_ack_delay = ms(p.max_ack_delay_ms);
  // The ceiling for discovery; each path's own size starts at the safe one.
  max_datagram = std::min<std::uint64_t>(std::max(cfg.max_datagram_size, cfg.max_probed_datagram_size),
                                         p.max_udp_payload_size);
  c.peer_params_ = p;
  // Streams opened before the peer's limits were known get their send allowance now.
  for (auto& [id, s] : streams) apply_initial_send_max(s);
  c.handshake_complete_ = true;
  // Only Handshake moves on; a connection already in another state keeps it.
  if (c.state_ == State::Handshake) c.state_ = State::Established;
  emit(Event{Event::Kind::HandshakeCompleted});
  // Spare connection ids for the peer (migration and path changes).
  std::size_t want = std::min<std::size_t>(kMaxLocalCids, p.active_connection_id_limit);
  // Ids already issued count towards the total: with want at 4 and one id present, three more are
  // issued and queued for the peer.
  while (local_cids.size() < want) {
    issue_cid();
    new_cid_pending.insert(next_local_seq - 1);
  }
  if (multipath()) {
    issue_path_cids();
    path0().last_received = now;
    if (cfg.path_keep_alive_interval.count() > 0) path0().keep_alive_at = now + cfg.path_keep_alive_interval;
  }
  // For a server, completion is also confirmation, so the Handshake space goes at once and the
  // client is told through the pending handshake-done flag.
  if (c.side_ == Side::Server) {
    handshake_done_pending = true;
    confirm_handshake();
    if (token_key) new_token_pending = make_new_token();
  }
  reset_idle();
  return {};
}

void Connection::Impl::confirm_handshake() {
  if (c.handshake_confirmed_) return;
  c.handshake_confirmed_ = true;
  discard_space(kHandshake);
  emit(Event{Event::Kind::HandshakeConfirmed});
}

// Rotates the read keys one phase: current becomes previous, next becomes current, and a new next
// is derived. The order matters, as each move empties the source of the step before.
void Connection::Impl::on_peer_key_update(std::uint64_t pn) {
  prev_remote = std::move(levels[3].remote);
  levels[3].remote = std::move(next_remote);
  next_remote = levels[3].remote->next_phase();
  // The old read keys stay for three PTOs so that delayed packets from the previous phase can
  // still be opened.
  prev_remote_discard = now + three_pto();
  phase_first_pn_remote = pn;
  remote_phase = !remote_phase;
  // Tells who began. From false/false, a peer's update makes remote true and local differs, so the
  // write keys follow. Had start_key_update already made local true, the two now match and the
  // write keys stay.
  if (local_phase != remote_phase) {
    // The peer started this update: follow it.
    levels[3].local = levels[3].local->next_phase();
    local_phase = remote_phase;
    phase_first_pn = path0().space.next_pn;
    phase_acked = false;
    phase_packets = 0;
  }
  ++c.key_updates_;
}

// Switches only the write keys; the read keys turn over in on_peer_key_update once the peer
// answers. On false nothing has changed.
bool Connection::Impl::start_key_update() {
  // Not before the previous update completed and was acknowledged.
  if (!c.handshake_confirmed_ || !phase_acked || !levels[3].local || local_phase != remote_phase) {
    return false;
  }
  levels[3].local = levels[3].local->next_phase();
  local_phase = !local_phase;
  // The next packet on path 0 is the first one sealed with the new keys.
  phase_first_pn = path0().space.next_pn;
  // Blocks another update until this phase is acknowledged.
  phase_acked = false;
  phase_packets = 0;
  return true;
}

}  // namespace ruvo::quic
