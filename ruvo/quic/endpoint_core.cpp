#include "ruvo/quic/endpoint_core.hpp"

#include "ruvo/quic/crypto.hpp"
#include "ruvo/quic/packet.hpp"

namespace ruvo::quic {

EndpointConfig EndpointConfig::with_random_reset_key() {
  EndpointConfig c;
  random_bytes(c.reset_key);
  return c;
}

Buffer build_initial_close(const PacketHeader& h, std::uint64_t code, const ConnectionId& scid) {
  KeyPair kp = initial_keys(h.dcid, Side::Server);
  Buffer pkt;
  Writer w(pkt);
  write_long_header_prefix(w, PacketType::Initial, kVersion1, h.scid, scid, {}, 2);
  std::size_t len_pos = pkt.size();
  w.varint_fixed(0, 2);
  std::size_t pn_offset = pkt.size();
  write_packet_number(w, 0, 2);
  ConnectionCloseFrame f;
  f.error_code = code;
  encode_frame(w, f);
  // Room for the header-protection sample.
  while (pkt.size() < pn_offset + 4) w.u8(0);
  put_varint_fixed(pkt.data() + len_pos, pkt.size() - pn_offset + kAeadTagLen, 2);
  pkt.resize(pkt.size() + kAeadTagLen);
  seal_packet(kp.local, pkt, pn_offset, 2, 0);
  return pkt;
}

EndpointCore::EndpointCore(EndpointConfig cfg, std::optional<ServerConfig> server)
    : cfg_(cfg), server_(std::move(server)) {}

std::optional<Transmit> EndpointCore::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  Transmit t = std::move(out_.front());
  out_.pop_front();
  return t;
}

Connection* EndpointCore::connection(ConnHandle h) {
  auto it = conns_.find(h);
  return it == conns_.end() ? nullptr : it->second.conn.get();
}

std::vector<ConnHandle> EndpointCore::handles() const {
  std::vector<ConnHandle> v;
  for (const auto& [h, e] : conns_) v.push_back(h);
  return v;
}

void EndpointCore::refresh(ConnHandle h) {
  auto it = conns_.find(h);
  if (it == conns_.end()) return;
  refresh_entry(h, it->second);
}

void EndpointCore::refresh_entry(ConnHandle h, Entry& e) {
  if (e.conn->is_closed() && e.cids.empty()) return;
  const bool closed = e.conn->is_closed();
  if (!closed && e.cids_generation == e.conn->local_cids_generation()) return;
  e.cids_generation = e.conn->local_cids_generation();
  std::vector<ConnectionId> now_cids = e.conn->local_cids();
  for (const auto& c : e.cids) {
    if (std::find(now_cids.begin(), now_cids.end(), c) == now_cids.end()) routes_.erase(c);
  }
  for (const auto& c : now_cids) routes_[c] = h;
  e.cids = std::move(now_cids);
  if (closed) {
    for (const auto& c : e.cids) routes_.erase(c);
    if (!e.initial_dcid.empty()) routes_.erase(e.initial_dcid);
    e.cids.clear();
    e.initial_dcid = ConnectionId();
  }
}

void EndpointCore::remove(ConnHandle h) {
  auto it = conns_.find(h);
  if (it == conns_.end()) return;
  for (const auto& c : it->second.cids) routes_.erase(c);
  if (!it->second.initial_dcid.empty()) routes_.erase(it->second.initial_dcid);
  conns_.erase(it);
}

WireResult<ConnHandle> EndpointCore::connect(const ClientConfig& cfg, const SocketAddr& remote, Instant now) {
  ClientConfig c = cfg;
  c.reset_key = cfg_.reset_key;
  c.transport.cid_len = cfg_.cid_len;
  auto conn = Connection::connect(c, remote, now);
  if (!conn) return std::unexpected(conn.error());
  ConnHandle h = next_handle_++;
  conns_[h].conn = std::move(*conn);
  refresh(h);
  return h;
}

EndpointCore::Routed EndpointCore::handle(ByteView datagram, const SocketAddr& from, Instant now, Ecn ecn) {
  auto hdr = parse_header(datagram, cfg_.cid_len);
  if (!hdr) return {};
  auto it = routes_.find(hdr->dcid);
  if (it != routes_.end()) {
    ConnHandle h = it->second;
    conns_[h].conn->receive(datagram, from, now, ecn);
    refresh(h);
    return {Routed::Kind::Connection, h};
  }
  return on_unknown(datagram, from, now);
}

EndpointCore::Routed EndpointCore::handle_in_place(std::span<std::uint8_t> datagram, const SocketAddr& from,
                                                   Instant now, Ecn ecn) {
  // Short headers, nearly every datagram: the id is all routing needs (the
  // connection parses the packet itself).
  if (!datagram.empty() && !(datagram[0] & 0x80) && (datagram[0] & 0x40) && datagram.size() > 1 + cfg_.cid_len) {
    auto it = routes_.find(ConnectionId(ByteView(datagram).subspan(1, cfg_.cid_len)));
    if (it != routes_.end()) {
      ConnHandle h = it->second;
      Entry& e = conns_.at(h);
      e.conn->receive_in_place(datagram, from, now, ecn);
      refresh_entry(h, e);
      return {Routed::Kind::Connection, h};
    }
    return on_unknown(datagram, from, now);
  }
  auto hdr = parse_header(datagram, cfg_.cid_len);
  if (!hdr) return {};
  auto it = routes_.find(hdr->dcid);
  if (it != routes_.end()) {
    ConnHandle h = it->second;
    conns_[h].conn->receive_in_place(datagram, from, now, ecn);
    refresh(h);
    return {Routed::Kind::Connection, h};
  }
  return on_unknown(datagram, from, now);
}

EndpointCore::Routed EndpointCore::on_unknown(ByteView datagram, const SocketAddr& from, Instant now) {
  auto hdr = parse_header(datagram, cfg_.cid_len);
  if (!hdr) return {};
  if (!hdr->long_header()) {
    for (auto& [h, e] : conns_) {
      if (e.conn->matches_stateless_reset(datagram)) {
        e.conn->receive(datagram, from, now);
        refresh(h);
        return {Routed::Kind::Connection, h};
      }
    }
    // Probably a connection we forgot: a stateless reset lets the peer stop
    // at once instead of waiting for its idle timeout.
    Buffer reset = build_stateless_reset(stateless_reset_token(cfg_.reset_key, hdr->dcid), datagram.size());
    if (reset.empty()) return {};
    out_.push_back({from, std::move(reset)});
    return {Routed::Kind::Handled};
  }
  if (!server_) return {};
  if (hdr->version != kVersion1) {
    if (datagram.size() < kMinInitialDatagram) return {};
    std::uint8_t unused = 0;
    random_bytes(std::span<std::uint8_t>(&unused, 1));
    out_.push_back({from, build_version_negotiation(hdr->dcid, hdr->scid, {kVersion1}, unused)});
    return {Routed::Kind::Handled};
  }
  if (hdr->type != PacketType::Initial) return {};
  if (datagram.size() < kMinInitialDatagram || hdr->dcid.size() < 8) return {};
  if (incoming_.size() >= cfg_.max_incoming) {
    refuse_with(*hdr, from, static_cast<std::uint64_t>(ErrorCode::ConnectionRefused));
    return {Routed::Kind::Handled};
  }
  // Several datagrams of one attempt may arrive before a decision: keep the first.
  for (const auto& [id, p] : incoming_) {
    if (p.header.dcid == hdr->dcid && p.info.remote == from) return {Routed::Kind::Dropped};
  }
  Pending p;
  p.info.remote = from;
  p.received = now;
  if (!hdr->token.empty() && server_->token_key) {
    auto tok = open_address_token(*server_->token_key, hdr->token, from, now, cfg_.retry_token_lifetime,
                                  cfg_.new_token_lifetime);
    if (tok && tok->kind == AddressToken::Kind::Retry) {
      if (tok->retry_scid != hdr->dcid) {
        refuse_with(*hdr, from, static_cast<std::uint64_t>(ErrorCode::InvalidToken));
        return {Routed::Kind::Handled};
      }
      p.info.address_validated = true;
      p.info.retried = true;
      p.original_dcid = tok->original_dcid;
      p.retry_scid = tok->retry_scid;
    } else if (tok) {
      p.info.address_validated = true;
    } else {
      // A token we cannot open: a stale NEW_TOKEN token is harmless (proceed
      // without validation); a forged Retry token cannot be told apart, so
      // the attempt goes on unvalidated and may be retried.
    }
  }
  p.datagram.assign(datagram.begin(), datagram.end());
  p.header = *parse_header(p.datagram, cfg_.cid_len);
  IncomingId id = next_incoming_++;
  incoming_.emplace(id, std::move(p));
  return {Routed::Kind::Incoming, 0, id};
}

const IncomingInfo* EndpointCore::incoming(IncomingId id) const {
  auto it = incoming_.find(id);
  return it == incoming_.end() ? nullptr : &it->second.info;
}

WireResult<ConnHandle> EndpointCore::accept(IncomingId id, Instant now) {
  auto it = incoming_.find(id);
  if (it == incoming_.end()) return wire_error(ErrorCode::InternalError, "no such incoming attempt");
  if (!server_) return wire_error(ErrorCode::InternalError, "not a server");
  Pending p = std::move(it->second);
  incoming_.erase(it);
  ServerConfig sc = *server_;
  sc.reset_key = cfg_.reset_key;
  sc.transport.cid_len = cfg_.cid_len;
  p.header = *parse_header(p.datagram, cfg_.cid_len);
  auto conn = Connection::accept(sc, p.header, p.info.remote, now, p.original_dcid, p.retry_scid,
                                 p.info.address_validated);
  if (!conn) return std::unexpected(conn.error());
  ConnHandle h = next_handle_++;
  Entry& e = conns_[h];
  e.conn = std::move(*conn);
  e.initial_dcid = p.header.dcid;
  routes_[p.header.dcid] = h;
  e.conn->receive(p.datagram, p.info.remote, now);
  refresh(h);
  return h;
}

bool EndpointCore::retry(IncomingId id, Instant now) {
  auto it = incoming_.find(id);
  if (it == incoming_.end() || it->second.info.retried || !server_ || !server_->token_key) return false;
  Pending& p = it->second;
  Buffer scid(cfg_.cid_len);
  random_bytes(scid);
  ConnectionId rscid(scid);
  Buffer token = make_retry_token(*server_->token_key, p.info.remote, p.header.dcid, rscid, now);
  std::uint8_t unused = 0;
  random_bytes(std::span<std::uint8_t>(&unused, 1));
  out_.push_back({p.info.remote, build_retry(p.header.dcid, p.header.scid, rscid, token, unused)});
  incoming_.erase(it);
  return true;
}

void EndpointCore::refuse(IncomingId id) {
  auto it = incoming_.find(id);
  if (it == incoming_.end()) return;
  refuse_with(it->second.header, it->second.info.remote, static_cast<std::uint64_t>(ErrorCode::ConnectionRefused));
  incoming_.erase(it);
}

void EndpointCore::ignore(IncomingId id) { incoming_.erase(id); }

void EndpointCore::refuse_with(const PacketHeader& h, const SocketAddr& to, std::uint64_t code) {
  Buffer scid(cfg_.cid_len);
  random_bytes(scid);
  out_.push_back({to, build_initial_close(h, code, ConnectionId(scid))});
}

}  // namespace ruvo::quic
