/*
 * Sorts incoming datagrams to connections, vets new connection attempts and queues the few replies
 * an endpoint sends on its own behalf. A datagram is looked up by connection id; one that misses
 * is tried as a stateless reset, answered without state, or opened and held as a pending attempt
 * until accept, retry, refuse, ignore or its deadline. Accepting turns the attempt into a
 * connection entry that keeps the same deadline and admission slot until its handshake ends. The
 * routing tables mirror what each connection reports, so a connection that has been worked on has
 * to be refreshed before its new ids can be found.
 */
#include "ruvo/quic/endpoint_core.hpp"

#include <algorithm>
#include <cstring>

#include "ruvo/quic/crypto.hpp"
#include "ruvo/quic/frame.hpp"
#include "ruvo/quic/packet.hpp"

namespace ruvo::quic {

// Each call draws a new key. Reset tokens derive from it, so an endpoint created later with
// another key cannot produce tokens that peers of this one would recognise.
EndpointConfig EndpointConfig::with_random_reset_key() {
  EndpointConfig c;
  random_bytes(c.reset_key);
  return c;
}

// Builds a complete server Initial that closes an attempt for which no connection exists. The keys
// come from the destination id the client chose, which is how the client derives them too; the ids
// swap direction, so the client's source id becomes the destination.
Buffer build_initial_close(const PacketHeader& h, std::uint64_t code, const ConnectionId& scid) {
  KeyPair kp = initial_keys(h.dcid, Side::Server);
  Buffer pkt;
  Writer w(pkt);
  write_long_header_prefix(w, PacketType::Initial, kVersion1, h.scid, scid, {}, 2);
  std::size_t len_pos = pkt.size();
  // Two bytes are reserved for the length because the payload size is not known yet; the
  // fixed-width varint lets it be filled in afterwards without moving anything.
  w.varint_fixed(0, 2);
  std::size_t pn_offset = pkt.size();
  write_packet_number(w, 0, 2);
  ConnectionCloseFrame f;
  f.error_code = code;
  encode_frame(w, f);
  // Room for the header-protection sample.
  while (pkt.size() < pn_offset + 4) w.u8(0);
  // The length covers packet number, payload and the tag that is about to be appended: a 2-byte
  // number, 4 bytes of frame and a 16-byte tag give 22. It has to be written before sealing, since
  // the header is authenticated.
  put_varint_fixed(pkt.data() + len_pos, pkt.size() - pn_offset + kAeadTagLen, 2);
  pkt.resize(pkt.size() + kAeadTagLen);
  seal_packet(kp.local, pkt, pn_offset, 2, 0);
  return pkt;
}

namespace {
// The keys are random for each endpoint, so where a token lands in the table cannot be predicted
// from its bytes alone. That matters because the tokens stored there are chosen by peers.
ResetTokenHash keyed_token_hash() {
  std::array<std::uint8_t, 16> k{};
  random_bytes(k);
  ResetTokenHash hash;
  std::memcpy(&hash.k0, k.data(), 8);
  std::memcpy(&hash.k1, k.data() + 8, 8);
  return hash;
}
// The smallest stateless reset: 5 bytes that look like a header, 16 of token.
constexpr std::size_t kMinReset = 21;
}  // namespace

EndpointCore::EndpointCore(EndpointConfig cfg, std::optional<ServerConfig> server)
    : cfg_(cfg),
      server_(std::move(server)),
      reset_routes_(16, keyed_token_hash()),
      reset_credit_(cfg.resets_per_second, std::chrono::seconds(1), cfg.reset_burst) {}

std::size_t ResetTokenHash::operator()(const StatelessResetToken& t) const {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, t.data(), 8);
  std::memcpy(&b, t.data() + 8, 8);
  std::uint64_t h = (a ^ k0) * 0x9e3779b97f4a7c15ull;
  h ^= (b ^ k1) * 0xc2b2ae3d27d4eb4full;
  h ^= h >> 29;
  return static_cast<std::size_t>(h * 0xbf58476d1ce4e5b9ull);
}

// Constant time, so that a lookup with a guessed token does not reveal by its duration how many
// bytes matched.
bool ResetTokenEq::operator()(const StatelessResetToken& a, const StatelessResetToken& b) const {
  return constant_time_equal(a, b);
}

// The server's configured key wins over the one generated here, and the result is null until one
// of them exists. If a configured key appears later, tokens sealed with the generated one no
// longer open and their senders count as unvalidated.
const std::shared_ptr<const TokenKey>& EndpointCore::token_key() const {
  if (server_ && server_->token_key) return server_->token_key;
  return own_token_key_;
}

// Reduces an address to the unit that admission counts: the first 8 bytes for IPv6, the 4 address
// bytes for IPv4, and no port. Hosts within one IPv6 /64 therefore share a single allowance, as do
// different ports of one host.
EndpointCore::SourceKey EndpointCore::source_of(const SocketAddr& a) {
  SourceKey k{a.ip, a.v6};
  if (a.v6) {
    std::fill(k.first.begin() + 8, k.first.end(), 0);
  } else {
    std::fill(k.first.begin() + 4, k.first.end(), 0);
  }
  return k;
}

// Only the sign of `delta` matters. A source whose count falls to zero is erased, so the map holds
// no more entries than there are attempts in flight.
void EndpointCore::count_attempt(const SourceKey& s, int delta) {
  if (delta > 0) {
    ++attempts_by_source_[s];
    return;
  }
  auto it = attempts_by_source_.find(s);
  if (it == attempts_by_source_.end()) return;
  if (--it->second == 0) attempts_by_source_.erase(it);
}

std::size_t EndpointCore::attempts_from(const SourceKey& s) const {
  auto it = attempts_by_source_.find(s);
  return it == attempts_by_source_.end() ? 0 : it->second;
}

// An attempt counts as in flight both while it waits for a decision and while its accepted
// connection still shakes hands: 3 waiting and 2 handshaking give 5. Those 2 are included in
// `connections` as well.
EndpointStats EndpointCore::stats() const {
  EndpointStats st = counters_;
  st.attempts_waiting = incoming_.size();
  st.attempts_in_flight = incoming_.size() + handshaking_;
  st.connections = conns_.size();
  return st;
}

// Both sets are ordered by time, so their first elements are the earliest. Timers inside the
// connections are not consulted here.
std::optional<Instant> EndpointCore::next_timeout() const {
  std::optional<Instant> t;
  if (!incoming_deadlines_.empty()) t = incoming_deadlines_.begin()->first;
  if (!handshake_deadlines_.empty() && (!t || handshake_deadlines_.begin()->first < *t)) {
    t = handshake_deadlines_.begin()->first;
  }
  return t;
}

// Each pass must remove the front entry or the loop would not end. For connections that rests on
// an invariant: a pair in handshake_deadlines_ exists exactly while the entry's handshake_deadline
// holds the same instant.
void EndpointCore::handle_timeout(Instant now) {
  while (!incoming_deadlines_.empty() && incoming_deadlines_.begin()->first <= now) {
    auto it = incoming_.find(incoming_deadlines_.begin()->second);
    if (it == incoming_.end()) {
      incoming_deadlines_.erase(incoming_deadlines_.begin());
      continue;
    }
    ++counters_.handshakes_timed_out;
    drop_pending(it);
  }
  while (!handshake_deadlines_.empty() && handshake_deadlines_.begin()->first <= now) {
    ConnHandle h = handshake_deadlines_.begin()->second;
    auto it = conns_.find(h);
    if (it == conns_.end()) {
      handshake_deadlines_.erase(handshake_deadlines_.begin());
      continue;
    }
    ++counters_.handshakes_timed_out;
    it->second.conn->abandon("handshake timed out");
    // Ended here rather than left to refresh_entry, so that the front deadline goes away whatever
    // state the connection reports after being abandoned.
    end_handshake(h, it->second);
    refresh_entry(h, it->second);
  }
}

// Gives back the admission slot: deadline, handshake count and source count change together. The
// cleared deadline makes a second call harmless, and outgoing connections, which have none, pass
// straight through.
void EndpointCore::end_handshake(ConnHandle h, Entry& e) {
  if (!e.handshake_deadline) return;
  handshake_deadlines_.erase({*e.handshake_deadline, h});
  e.handshake_deadline.reset();
  --handshaking_;
  count_attempt(e.source, -1);
}

// Removes an attempt from every index and releases its source count. The attempt itself is erased
// last because the other steps read from it; `it` is invalid afterwards.
void EndpointCore::drop_pending(std::map<IncomingId, Pending>::iterator it) {
  incoming_deadlines_.erase({it->second.deadline, it->first});
  auto d = incoming_by_dcid_.find(it->second.header.dcid);
  // The id may have been taken over by another attempt, whose entry must stay.
  if (d != incoming_by_dcid_.end() && d->second == it->first) incoming_by_dcid_.erase(d);
  count_attempt(source_of(it->second.info.remote), -1);
  incoming_.erase(it);
}

// Hands out, oldest first, the replies the endpoint made itself: version negotiation, Retry,
// refusals and stateless resets. Packets of connections do not pass through this queue.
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

// Two connections may hold the same token, so only the pair belonging to `h` is erased. One pair
// goes per listed token, which matches the one insertion made for each, and the loop must stop
// there because the erase invalidates `i`.
void EndpointCore::drop_reset_tokens(ConnHandle h, const Entry& e) {
  for (const auto& t : e.reset_tokens) {
    auto [b, end] = reset_routes_.equal_range(t);
    for (auto i = b; i != end; ++i) {
      if (i->second == h) {
        reset_routes_.erase(i);
        break;
      }
    }
  }
}

void EndpointCore::sync_reset_tokens(ConnHandle h, Entry& e) {
  e.conn->reset_tokens_into(scratch_tokens_);
  // This runs for every packet received: word compares, not memcmp.
  if (scratch_tokens_.size() == e.reset_tokens.size() &&
      std::equal(scratch_tokens_.begin(), scratch_tokens_.end(), e.reset_tokens.begin(),
                 [](const StatelessResetToken& a, const StatelessResetToken& b) {
                   return fixed_bytes_equal<16>(a.data(), b.data());
                 }))
    return;
  // The old routes are removed by the old list, so this has to happen before e.reset_tokens is
  // overwritten.
  drop_reset_tokens(h, e);
  for (const auto& t : scratch_tokens_) reset_routes_.emplace(t, h);
  e.reset_tokens = scratch_tokens_;
}

// Brings the endpoint's tables in line with the connection. Reset tokens are synced ahead of the
// early returns because they belong to the peer's ids, while the generation checked below tracks
// the local ones.
void EndpointCore::refresh_entry(ConnHandle h, Entry& e) {
  if (e.handshake_deadline && (e.conn->is_handshake_complete() || e.conn->is_closed())) end_handshake(h, e);
  sync_reset_tokens(h, e);
  if (e.conn->is_closed() && e.cids.empty()) return;
  const bool closed = e.conn->is_closed();
  // An unchanged generation means the same ids, which spares the usual packet the work below. A
  // closed connection goes on regardless, since its routes must be withdrawn even if its ids did
  // not change.
  if (!closed && e.cids_generation == e.conn->local_cids_generation()) return;
  e.cids_generation = e.conn->local_cids_generation();
  std::vector<ConnectionId> now_cids = e.conn->local_cids();
  // With ids {A, B} before and {B, C} now, A loses its route, B is written again unchanged and C
  // is added.
  for (const auto& c : e.cids) {
    if (std::find(now_cids.begin(), now_cids.end(), c) == now_cids.end()) routes_.erase(c);
  }
  for (const auto& c : now_cids) routes_[c] = h;
  e.cids = std::move(now_cids);
  if (closed) {
    for (const auto& c : e.cids) routes_.erase(c);
    // The id the client first chose is kept apart from e.cids, so the comparison above does not
    // retire it; it stays routed until the connection closes or is removed.
    if (!e.initial_dcid.empty()) routes_.erase(e.initial_dcid);
    e.cids.clear();
    e.initial_dcid = ConnectionId();
  }
}

// Everything that refers to the handle is undone before the entry is erased. A route left behind
// would lead later datagrams to a connection that no longer exists.
void EndpointCore::remove(ConnHandle h) {
  auto it = conns_.find(h);
  if (it == conns_.end()) return;
  Entry& e = it->second;
  end_handshake(h, e);
  for (const auto& c : e.cids) routes_.erase(c);
  if (!e.initial_dcid.empty()) routes_.erase(e.initial_dcid);
  drop_reset_tokens(h, e);
  conns_.erase(it);
}

WireResult<ConnHandle> EndpointCore::connect(const ClientConfig& cfg, const SocketAddr& remote, Instant now) {
  ClientConfig c = cfg;
  // Both values must be the endpoint's own. Resets for forgotten connections are derived from
  // cfg_.reset_key, and short headers do not carry the length of their id, so one length has to
  // hold for every connection here.
  c.reset_key = cfg_.reset_key;
  c.transport.cid_len = cfg_.cid_len;
  auto conn = Connection::connect(c, remote, now);
  if (!conn) return std::unexpected(conn.error());
  // A handle is taken only once the connection exists. No handshake deadline is set, so outgoing
  // connections do not use up the admission limits.
  ConnHandle h = next_handle_++;
  conns_[h].conn = std::move(*conn);
  refresh(h);
  return h;
}

EndpointCore::Routed EndpointCore::handle(ByteView datagram, const SocketAddr& from, Instant now, Ecn ecn,
                                          const SocketAddr& local) {
  auto hdr = parse_header(datagram, cfg_.cid_len);
  if (!hdr) return {};
  auto it = routes_.find(hdr->dcid);
  if (it != routes_.end()) {
    ConnHandle h = it->second;
    // Relies on every route naming a live entry: operator[] would otherwise insert an empty one
    // and the call would go through a null connection.
    conns_[h].conn->receive(datagram, from, now, ecn, local);
    refresh(h);
    return {Routed::Kind::Connection, h};
  }
  return on_unknown(datagram, from, now);
}

EndpointCore::Routed EndpointCore::handle_in_place(std::span<std::uint8_t> datagram, const SocketAddr& from,
                                                   Instant now, Ecn ecn, const SocketAddr& local) {
  // Short headers, the bulk of the traffic on an established connection, are routed by reading the
  // id directly, without a full parse. On a miss, on_unknown parses the header and tries the reset
  // tokens.
  if (auto id = short_header_id(datagram)) {
    auto it = routes_.find(*id);
    if (it != routes_.end()) {
      ConnHandle h = it->second;
      Entry& e = conns_.at(h);
      e.conn->receive_in_place(datagram, from, now, ecn, local);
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
    conns_[h].conn->receive_in_place(datagram, from, now, ecn, local);
    refresh(h);
    return {Routed::Kind::Connection, h};
  }
  return on_unknown(datagram, from, now);
}

// Needs the long-header bit clear, the fixed bit set and at least one byte after the id: with
// 8-byte ids a datagram of 9 bytes is rejected and one of 10 passes.
std::optional<ConnectionId> EndpointCore::short_header_id(ByteView datagram) const {
  if (datagram.empty() || (datagram[0] & 0x80) || !(datagram[0] & 0x40) || datagram.size() <= 1 + cfg_.cid_len)
    return std::nullopt;
  return ConnectionId(datagram.subspan(1, cfg_.cid_len));
}

// A stateless reset carries its token in the last 16 bytes. If several connections hold that
// token, the first one found is returned.
std::optional<ConnHandle> EndpointCore::reset_route(ByteView datagram) const {
  if (datagram.size() < kMinReset) return std::nullopt;
  StatelessResetToken tail;
  std::copy(datagram.end() - 16, datagram.end(), tail.begin());
  auto [b, end] = reset_routes_.equal_range(tail);
  return b == end ? std::nullopt : std::optional<ConnHandle>(b->second);
}

// Finds the connection without touching any state. The flag is true only for a match on the
// short-header id; matches by parsed header or reset token give false. Long headers are not tried
// as resets, because a reset has the form of a short-header packet.
std::optional<EndpointCore::Route> EndpointCore::route(ByteView datagram) const {
  // As handle_in_place: by id, then by a stateless reset's token.
  if (auto id = short_header_id(datagram)) {
    if (auto it = routes_.find(*id); it != routes_.end()) return Route{it->second, true};
  }
  auto hdr = parse_header(datagram, cfg_.cid_len);
  if (!hdr) return std::nullopt;
  if (auto it = routes_.find(hdr->dcid); it != routes_.end()) return Route{it->second, false};
  if (hdr->long_header()) return std::nullopt;
  if (auto h = reset_route(datagram)) return Route{*h, false};
  return std::nullopt;
}

// Delivers to a connection already found by route(), falling back to the normal path if it has
// been removed since. Unlike handle_in_place it does not refresh, so ids the connection adds or
// retires reach the routing table at the next refresh.
EndpointCore::Routed EndpointCore::receive_routed(ConnHandle conn, std::span<std::uint8_t> datagram,
                                                  const SocketAddr& from, Instant now, Ecn ecn,
                                                  const SocketAddr& local) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return handle_in_place(datagram, from, now, ecn, local);
  it->second.conn->receive_in_place(datagram, from, now, ecn, local);
  return {Routed::Kind::Connection, conn};
}

// Lists the connections whose handshake deadline has passed, earliest first, and changes nothing;
// handle_timeout is what ends them.
std::vector<ConnHandle> EndpointCore::due_connections(Instant now) const {
  std::vector<ConnHandle> v;
  for (auto it = handshake_deadlines_.begin(); it != handshake_deadlines_.end() && it->first <= now; ++it) {
    if (conns_.contains(it->second)) v.push_back(it->second);
  }
  return v;
}

EndpointCore::Routed EndpointCore::on_unknown(ByteView datagram, const SocketAddr& from, Instant now) {
  auto hdr = parse_header(datagram, cfg_.cid_len);
  if (!hdr) return {};
  if (!hdr->long_header()) return on_unknown_short(datagram, *hdr, from, now);
  if (!server_) return {};
  // The version is checked before the packet type, since the type bits of another version may mean
  // something else. Small datagrams get no reply, which keeps the answer from being larger than
  // what asked for it.
  if (hdr->version != kVersion1) {
    if (datagram.size() < kMinInitialDatagram) return {};
    std::uint8_t unused = 0;
    random_bytes(std::span<std::uint8_t>(&unused, 1));
    out_.push_back({from, build_version_negotiation(hdr->dcid, hdr->scid, {kVersion1}, unused)});
    return {Routed::Kind::Handled};
  }
  if (hdr->type != PacketType::Initial) return {};
  // QUIC requires a client's first destination id to have at least 8 bytes, so one of 7 is dropped
  // along with undersized datagrams.
  if (datagram.size() < kMinInitialDatagram || hdr->dcid.size() < 8) return {};
  return on_client_initial(datagram, *hdr, from, now);
}

// Tries the datagram as a reset for one of our connections first, and only then considers
// answering with one. At exactly 21 bytes it can still match a token but gets no answer; from 22
// bytes on it may.
EndpointCore::Routed EndpointCore::on_unknown_short(ByteView datagram, const PacketHeader& hdr,
                                                    const SocketAddr& from, Instant now) {
  if (datagram.size() < kMinReset) return {};
  if (auto routed = reset_route(datagram)) {
    ConnHandle h = *routed;
    Entry& e = conns_.at(h);
    e.conn->receive(datagram, from, now);
    refresh_entry(h, e);
    return {Routed::Kind::Connection, h};
  }
  // Probably a connection we forgot: a stateless reset lets the peer stop
  // at once instead of waiting for its idle timeout.  Rate-limited: each
  // one costs a keyed hash and a datagram, and anyone can ask.
  // One no longer than the smallest reset is not answered: ours is shorter
  // than what triggers it, so two endpoints cannot answer each other forever.
  if (datagram.size() <= kMinReset) return {};
  if (!take_reset_credit(now)) {
    ++counters_.resets_limited;
    return {};
  }
  // The token follows from the key and the id alone, so nothing about the lost connection has to
  // be remembered.
  Buffer reset = build_stateless_reset(stateless_reset_token(cfg_.reset_key, hdr.dcid), datagram.size());
  if (reset.empty()) return {};
  ++counters_.resets_sent;
  out_.push_back({from, std::move(reset)});
  return {Routed::Kind::Handled};
}

// A rate of 0 turns resets off entirely, even when a burst is configured.
bool EndpointCore::take_reset_credit(Instant now) {
  if (cfg_.resets_per_second == 0) return false;
  return reset_credit_.take(now);
}

// Checks that a first Initial really decrypts and holds plausible CRYPTO data before any state is
// kept. The derived keys are returned so that accept() can pass them on to the connection.
std::optional<KeyPair> EndpointCore::open_first_initial(ByteView datagram, const PacketHeader& hdr) {
  KeyPair keys = initial_keys(hdr.dcid, Side::Server);
  // Works on a copy because removing header protection alters the bytes, and accept() must later
  // feed the untouched datagram to the connection. Only the first packet is copied; others
  // coalesced behind it are not examined.
  scratch_.assign(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(hdr.length));
  auto u = remove_header_protection(keys.remote.header, scratch_, hdr.pn_offset);
  if (!u) return std::nullopt;
  // Reserved bits set would close the connection at once: not worth one.
  if (u->first_byte & 0x0c) return std::nullopt;
  const std::size_t header_len = hdr.pn_offset + u->pn_len;
  // The truncated packet number is used as the full one: this is the first packet seen, so there
  // is no earlier number to expand it from.
  auto payload = open_payload(keys.remote.packet, scratch_, header_len, u->truncated_pn);
  if (!payload) return std::nullopt;
  auto n = decode_frames_into(*payload, PacketType::Initial, scratch_frames_);
  if (!n) return std::nullopt;
  // A client's first flight carries its ClientHello in CRYPTO frames (a
  // long one may start in a later datagram, which can come first).
  bool crypto = false;
  // Only the first *n elements belong to this packet; the scratch vector is reused between calls.
  for (std::size_t i = 0; i < *n; ++i) {
    const auto* cf = std::get_if<CryptoFrame>(&scratch_frames_[i].frame);
    if (!cf) continue;
    constexpr std::uint8_t kClientHello = 1;
    if (cf->offset == 0 && !cf->data.empty() && cf->data[0] != kClientHello) return std::nullopt;
    crypto = true;
  }
  if (!crypto) return std::nullopt;
  return keys;
}

// The token seals the client's address, its original id, the new id and the time, so nothing is
// stored here. The client returns with the new id as its destination, which on_client_initial
// compares with the token. token_key() must not be null.
void EndpointCore::send_retry(const PacketHeader& h, const SocketAddr& to, Instant now) {
  Buffer scid(cfg_.cid_len);
  random_bytes(scid);
  ConnectionId rscid(scid);
  Buffer token = make_retry_token(*token_key(), to, h.dcid, rscid, now);
  std::uint8_t unused = 0;
  random_bytes(std::span<std::uint8_t>(&unused, 1));
  out_.push_back({to, build_retry(h.dcid, h.scid, rscid, token, unused)});
}

EndpointCore::Routed EndpointCore::on_client_initial(ByteView datagram, const PacketHeader& hdr,
                                                     const SocketAddr& from, Instant now) {
  // Several datagrams of one attempt may arrive before a decision: keep the first.
  if (incoming_by_dcid_.contains(hdr.dcid)) return {Routed::Kind::Dropped};
  // Only what opens with the keys of its own id is an attempt: anyone can
  // send 1200 random bytes, and each attempt may become a TLS session.
  auto keys = open_first_initial(datagram, hdr);
  if (!keys) {
    ++counters_.initials_dropped;
    return {Routed::Kind::Dropped};
  }
  Pending p;
  p.info.remote = from;
  // One deadline spans both the wait for a decision and the handshake: with 10 s allowed and 4 s
  // spent waiting, the accepted connection has 6 s left.
  p.deadline = now + cfg_.handshake_timeout;
  if (!hdr.token.empty() && token_key()) {
    auto tok = open_address_token(*token_key(), hdr.token, from, now, cfg_.retry_token_lifetime,
                                  cfg_.new_token_lifetime);
    if (tok && tok->kind == AddressToken::Kind::Retry) {
      // A Retry token is valid only together with the id issued alongside it; another destination
      // id means it was not used as handed out.
      if (tok->retry_scid != hdr.dcid) {
        refuse_with(hdr, from, static_cast<std::uint64_t>(ErrorCode::InvalidToken));
        return {Routed::Kind::Handled};
      }
      p.info.address_validated = true;
      p.info.retried = true;
      // Kept for the connection: after a Retry, QUIC has the server state both ids in its
      // transport parameters so that the client can check them.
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
  // Admission.  Attempts whose address is not proven may only fill part of
  // the limits: past it they get a Retry, which costs us no state, so the
  // rest stays free for clients that came back with a token.
  const SourceKey src = source_of(from);
  const std::size_t total = incoming_.size() + handshaking_;
  const std::size_t from_src = attempts_from(src);
  // The hard limit applies to proven addresses too. It is tested before the Retry threshold, so a
  // full endpoint refuses instead of inviting the client back.
  if (total >= cfg_.max_handshakes || from_src >= cfg_.max_handshakes_per_source) {
    ++counters_.refused;
    refuse_with(hdr, from, static_cast<std::uint64_t>(ErrorCode::ConnectionRefused));
    return {Routed::Kind::Handled};
  }
  // Multiplied out to avoid rounding in integer division. With max_handshakes 100 and
  // retry_percent 50, the check at 50 in flight compares 5000 with 5000 and sends a Retry; at 49
  // the attempt is admitted if its source is below its share too. A percentage of 0 retries every
  // unproven attempt.
  if (!p.info.address_validated && !p.info.retried &&
      (total * 100 >= cfg_.max_handshakes * cfg_.retry_percent ||
       from_src * 100 >= cfg_.max_handshakes_per_source * cfg_.retry_percent)) {
    // Generated on first need and then kept, since the token has to open with the same key when
    // the client returns.
    if (!token_key()) own_token_key_ = TokenKey::generate(Aead::Aes256Gcm);
    ++counters_.retries_sent;
    send_retry(hdr, from, now);
    return {Routed::Kind::Handled};
  }
  p.keys = std::move(keys);
  p.datagram.assign(datagram.begin(), datagram.end());
  // Parsed again from the stored copy, so that nothing in the header depends on the caller's
  // buffer, which may be reused after this call.
  p.header = *parse_header(p.datagram, cfg_.cid_len);
  IncomingId id = next_incoming_++;
  // These indexes and the source count are the counterpart of drop_pending; a new one added here
  // has to be undone there.
  incoming_by_dcid_[p.header.dcid] = id;
  incoming_deadlines_.insert({p.deadline, id});
  count_attempt(src, +1);
  incoming_.emplace(id, std::move(p));
  return {Routed::Kind::Incoming, 0, id};
}

// The pointer holds until the attempt is decided or times out.
const IncomingInfo* EndpointCore::incoming(IncomingId id) const {
  auto it = incoming_.find(id);
  return it == incoming_.end() ? nullptr : &it->second.info;
}

// Both checks come before anything is removed, so without a server config the attempt stays
// pending. Past them it is used up, even if the connection cannot be created.
WireResult<ConnHandle> EndpointCore::accept(IncomingId id, Instant now) {
  auto it = incoming_.find(id);
  if (it == incoming_.end()) return wire_error(ErrorCode::InternalError, "no such incoming attempt");
  if (!server_) return wire_error(ErrorCode::InternalError, "not a server");
  Pending p = std::move(it->second);
  drop_pending(it);
  ServerConfig sc = *server_;
  sc.reset_key = cfg_.reset_key;
  sc.transport.cid_len = cfg_.cid_len;
  p.header = *parse_header(p.datagram, cfg_.cid_len);
  auto conn = Connection::accept(sc, p.header, p.info.remote, now, p.original_dcid, p.retry_scid,
                                 p.info.address_validated, std::move(p.keys));
  if (!conn) return std::unexpected(conn.error());
  ConnHandle h = next_handle_++;
  Entry& e = conns_[h];
  e.conn = std::move(*conn);
  e.initial_dcid = p.header.dcid;
  // Still an attempt in flight until the handshake completes, with what is
  // left of its time.
  e.source = source_of(p.info.remote);
  e.handshake_deadline = p.deadline;
  handshake_deadlines_.insert({p.deadline, h});
  // Replaces the count that drop_pending just released, so acceptance leaves the source's total
  // unchanged and needs no new admission check.
  count_attempt(e.source, +1);
  ++handshaking_;
  // The client keeps sending to the id it chose until it learns one of ours, so that id needs a
  // route of its own.
  routes_[p.header.dcid] = h;
  // The datagram that started the attempt has not been processed by the connection yet. The
  // refresh after it registers the connection's own ids and frees the handshake slot if it has
  // already closed.
  e.conn->receive(p.datagram, p.info.remote, now);
  refresh(h);
  return h;
}

// Needs a key in the server config; the one generated for admission does not count here. On false
// the attempt stays pending and can still be decided otherwise. The Retry is built before the drop
// because it reads the stored header.
bool EndpointCore::retry(IncomingId id, Instant now) {
  auto it = incoming_.find(id);
  if (it == incoming_.end() || it->second.info.retried || !server_ || !server_->token_key) return false;
  send_retry(it->second.header, it->second.info.remote, now);
  drop_pending(it);
  return true;
}

void EndpointCore::refuse(IncomingId id) {
  auto it = incoming_.find(id);
  if (it == incoming_.end()) return;
  refuse_with(it->second.header, it->second.info.remote, static_cast<std::uint64_t>(ErrorCode::ConnectionRefused));
  drop_pending(it);
}

// Sends nothing. With the id index cleared, a retransmission by the client can come in as a new
// attempt.
void EndpointCore::ignore(IncomingId id) {
  auto it = incoming_.find(id);
  if (it != incoming_.end()) drop_pending(it);
}

// The source id is random and gets no route: the close is the whole exchange, and no state remains
// for replies to it.
void EndpointCore::refuse_with(const PacketHeader& h, const SocketAddr& to, std::uint64_t code) {
  Buffer scid(cfg_.cid_len);
  random_bytes(scid);
  out_.push_back({to, build_initial_close(h, code, ConnectionId(scid))});
}

}  // namespace ruvo::quic
