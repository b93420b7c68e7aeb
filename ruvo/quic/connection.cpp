// The public `Connection`: creation, and the calls that reach its state.
#include "ruvo/quic/connection.hpp"

#include <gnutls/crypto.h>

#include <cstring>

#include <fmt/format.h>

#include "ruvo/quic/connection_impl.hpp"

namespace ruvo::quic {

// Creates QUIC connections for either side and forwards the public calls into the shared `Impl`,
// next to a few helpers for close texts and stateless resets. connect() and accept() set up ids,
// Initial keys and a TLS session, and hand out a connection only if that succeeds. The driver then
// feeds datagrams and timeouts in, and polls datagrams and events out. Stream calls don't send:
// they check the stream's state, change its buffers or pending flags and queue it for a later
// poll_transmit(). The caller passes in the time, and `Impl` keeps it.
std::string CloseReason::display() const {
  switch (kind) {
    case Kind::LocalTransport:
    case Kind::RemoteTransport:
      return fmt::format("{} transport error {}{}{}", kind == Kind::LocalTransport ? "local" : "peer",
                         error_code_name(code), reason.empty() ? "" : ": ", reason);
    case Kind::LocalApplication:
    case Kind::RemoteApplication:
      // Application codes are printed as numbers because their meaning belongs to the application,
      // while transport codes get a name. Code 7 from the peer with reason "bye" gives "peer
      // application close 7: bye"; with an empty reason the colon goes too.
      return fmt::format("{} application close {}{}{}",
                         kind == Kind::LocalApplication ? "local" : "peer", code,
                         reason.empty() ? "" : ": ", reason);
    case Kind::IdleTimeout: return "idle timeout";
    case Kind::StatelessReset: return "stateless reset";
    case Kind::VersionMismatch: return "no common QUIC version";
  }
  return "closed";
}

// Returns string literals, so the pointer stays valid and must not be freed. The "?" is reached
// only by a value outside the enum.
const char* stream_error_name(StreamError e) {
  switch (e) {
    case StreamError::UnknownStream: return "UnknownStream";
    case StreamError::WrongDirection: return "WrongDirection";
    case StreamError::Finished: return "Finished";
    case StreamError::Reset: return "Reset";
    case StreamError::Stopped: return "Stopped";
    case StreamError::Blocked: return "Blocked";
    case StreamError::Closed: return "Closed";
  }
  return "?";
}

// The token is the start of an HMAC-SHA256 over the connection id, keyed with the endpoint's key.
// The same key and id give the same token, so it can be recomputed without any connection state; a
// changed key makes tokens already given out useless.
StatelessResetToken stateless_reset_token(const std::array<std::uint8_t, 32>& key,
                                          const ConnectionId& cid) {
  std::uint8_t digest[32];
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), cid.data(), cid.size(), digest);
  StatelessResetToken t{};
  std::memcpy(t.data(), digest, t.size());
  return t;
}

Buffer build_stateless_reset(const StatelessResetToken& token, std::size_t trigger_len) {
  // At least 5 unpredictable bytes before the token, and smaller than the
  // trigger so resets cannot loop or amplify.
  constexpr std::size_t kMin = 21;
  if (trigger_len <= kMin) return {};
  // A 22-byte trigger gives 21 bytes: 5 random ones and the 16 of the token. A 100-byte trigger is
  // capped at 43: 27 random and 16 of token.
  std::size_t len = std::min<std::size_t>(trigger_len - 1, 43);
  Buffer out(len);
  random_bytes(std::span<std::uint8_t>(out).first(len - 16));
  // Clears the top bit (short header) and sets the next one (QUIC's fixed bit), keeping six random
  // bits: 0xff becomes 0x7f.
  out[0] = static_cast<std::uint8_t>((out[0] & 0x3f) | 0x40);
  std::memcpy(out.data() + len - 16, token.data(), 16);
  return out;
}


// ==================================================================== Connection

Connection::Connection() : impl_(std::make_unique<Impl>(*this)) {}
Connection::~Connection() = default;

WireResult<std::unique_ptr<Connection>> Connection::connect(const ClientConfig& cfg,
                                                            const SocketAddr& remote, Instant now) {
  std::unique_ptr<Connection> c(new Connection());
  c->side_ = Side::Client;
  Impl& m = *c->impl_;
  m.now = now;
  m.last_activity = now;
  m.init_common(cfg);
  m.path0().remote = remote;
  m.path0().validated = true;
  // At least 8 bytes even when our own ids are shorter, since accept() refuses an Initial with a
  // shorter destination id. The Initial keys are derived from this id, so it has to be random and
  // set before they are installed.
  Buffer d(std::max<std::size_t>(cfg.transport.cid_len, 8));
  random_bytes(d);
  m.initial_dcid = ConnectionId(d);
  c->original_dcid_ = m.initial_dcid;
  m.issue_cid();
  m.token = cfg.token;
  m.install_initial_keys(m.initial_dcid);
  // The transport parameters are encoded once, here, so whatever local_params() reads has to be
  // set before this line.
  auto tls = TlsSession::client(cfg.tls, cfg.server_name, encode_transport_params(m.local_params()), cfg.session);
  if (!tls) return std::unexpected(tls.error());
  m.tls = std::move(*tls);
  // The client speaks first: starting the session produces its opening handshake data, which
  // pull_tls() then collects. accept() has no such step because a server waits for the client's
  // data.
  if (auto r = m.tls->start(); !r) return std::unexpected(r.error());
  m.pull_tls();
  m.reset_idle();
  return c;
}

// Uses only the packet's header. The datagram itself must still be passed to receive(), or the
// client's first handshake data is lost.
WireResult<std::unique_ptr<Connection>> Connection::accept(const ServerConfig& cfg, const PacketHeader& hdr,
                                                           const SocketAddr& remote, Instant now,
                                                           std::optional<ConnectionId> original_dcid,
                                                           std::optional<ConnectionId> retry_scid,
                                                           bool address_validated,
                                                           std::optional<KeyPair> initial) {
  if (hdr.type != PacketType::Initial || hdr.version != kVersion1 || hdr.dcid.size() < 8) {
    return wire_error(ErrorCode::ProtocolViolation, "not a client Initial");
  }
  std::unique_ptr<Connection> c(new Connection());
  c->side_ = Side::Server;
  Impl& m = *c->impl_;
  m.now = now;
  m.last_activity = now;
  m.init_common(cfg);
  m.token_key = cfg.token_key;
  m.path0().remote = remote;
  m.path0().validated = address_validated;
  m.initial_dcid = hdr.dcid;
  // After a Retry the client's first id differs from the one in this header. The first is kept as
  // the original id, while the Initial keys below belong to `hdr.dcid`.
  c->original_dcid_ = original_dcid ? *original_dcid : hdr.dcid;
  m.retry_scid = retry_scid;
  m.peer_initial_scid = hdr.scid;
  m.peer_cids[0] = {hdr.scid, std::nullopt, 0};
  m.issue_cid();
  // Keys the caller already derived are moved in to save deriving them again; they must be those
  // of `hdr.dcid`.
  if (initial) {
    m.levels[0].local = std::move(initial->local);
    m.levels[0].remote = std::move(initial->remote);
  } else {
    m.install_initial_keys(hdr.dcid);
  }
  auto tls = TlsSession::server(cfg.tls, encode_transport_params(m.local_params()));
  if (!tls) return std::unexpected(tls.error());
  m.tls = std::move(*tls);
  m.reset_idle();
  return c;
}

void Connection::receive(ByteView datagram, const SocketAddr& from, Instant now, Ecn ecn, const SocketAddr& local) {
  impl_->last_activity = now;
  // The local address travels through this field and not as an argument, so it must be set before
  // the call below.
  impl_->rx_local = local;
  impl_->receive(datagram, from, now, ecn);
}

void Connection::receive_in_place(std::span<std::uint8_t> datagram, const SocketAddr& from, Instant now, Ecn ecn,
                                  const SocketAddr& local) {
  impl_->last_activity = now;
  impl_->rx_local = local;
  impl_->receive_in_place(datagram, from, now, ecn);
}

std::optional<SocketAddr> Connection::poll_transmit_into(Instant now, Buffer& out, Ecn* ecn, SocketAddr* local) {
  // Cleared first, so that an address left by an earlier call is not reported for this one.
  impl_->tx_local = SocketAddr{};
  auto to = impl_->poll_transmit_into(now, out);
  // Counts as activity only when a datagram was produced; polling with nothing to send leaves the
  // time alone.
  if (to) impl_->last_activity = now;
  // `tx_ecn` counts only together with a datagram, hence the check of `to`.
  if (ecn) *ecn = to && impl_->tx_ecn ? Ecn::Ect0 : Ecn::NotEct;
  if (local) *local = impl_->tx_local;
  return to;
}

std::optional<Transmit> Connection::poll_transmit(Instant now) {
  Buffer dg;
  Ecn ecn = Ecn::NotEct;
  SocketAddr local;
  auto to = poll_transmit_into(now, dg, &ecn, &local);
  if (!to) return std::nullopt;
  return Transmit{*to, std::move(dg), ecn, local};
}

std::optional<Instant> Connection::next_timeout() const { return impl_->next_timeout(); }
void Connection::handle_timeout(Instant now) { impl_->handle_timeout(now); }

// Events come out in the order they were queued, one per call, so the driver calls this until it
// returns nothing.
std::optional<Event> Connection::poll_event() {
  if (impl_->events.empty()) return std::nullopt;
  Event e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

bool Connection::matches_stateless_reset(ByteView datagram) const {
  return !is_closed() && impl_->is_stateless_reset(datagram);
}

void Connection::reset_tokens_into(std::vector<StatelessResetToken>& out) const {
  if (is_closed()) {
    out.clear();
    return;
  }
  impl_->reset_tokens_into(out);
}

// Does nothing once closed, so the first close reason stays. `why` is kept in the reason's text,
// but display() prints just "idle timeout" for this kind.
void Connection::abandon(std::string_view why) {
  if (is_closed()) return;
  impl_->terminate(CloseReason(CloseReason::Kind::IdleTimeout, 0, 0, std::string(why)));
}

// Uses `tls` without a null check: connect() and accept() set it before they return a connection.
bool Connection::is_resumed() const { return impl_->tls->resumed(); }

const std::string& Connection::alpn() const { return impl_->tls->alpn(); }
const std::vector<Buffer>& Connection::peer_certificates() const { return impl_->tls->peer_certificates(); }

std::uint64_t Connection::local_cids_generation() const { return impl_->cid_generation; }

// Builds a new list on each call, from the connection's own ids and those issued per path.
// Comparing local_cids_generation() first avoids needless rebuilding.
std::vector<ConnectionId> Connection::local_cids() const {
  std::vector<ConnectionId> out;
  for (const auto& [seq, lc] : impl_->local_cids) out.push_back(lc.cid);
  for (const auto& [id, pc] : impl_->path_cids) {
    for (const auto& [seq, lc] : pc.local) out.push_back(lc.cid);
  }
  return out;
}

// An unknown path gives default statistics, mostly zeros, and not an error.
PathStats Connection::path_stats(PathId id) const {
  const Path* p = impl_->find_path(id);
  return p ? impl_->stats_of(*p) : PathStats{};
}

// Falls back to path 0 for an unknown id. The reference points into the connection's state, so
// copy the address if it must outlive the path.
const SocketAddr& Connection::remote_address(PathId id) const {
  const Path* p = impl_->find_path(id);
  return p ? p->remote : impl_->path0().remote;
}

std::optional<StreamId> Connection::open_stream(Dir dir) {
  Impl& m = *impl_;
  if (state_ != State::Established && state_ != State::Handshake) return std::nullopt;
  if (!handshake_complete_) return std::nullopt;
  int d = dir == Dir::Uni ? 1 : 0;
  // `local_opened` is both the count of streams opened and the next index. At the limit it stays
  // unchanged and the blocked flag is set, so a later call can try again.
  if (m.local_opened[d] >= m.peer_max_streams[d]) {
    m.streams_blocked_pending[d] = true;
    return std::nullopt;
  }
  // The index sits above two type bits: 2 for unidirectional, 1 for server-initiated. A server's
  // third unidirectional stream has index 2, so its id is 8 | 2 | 1 = 11.
  StreamId id = (m.local_opened[d]++ << 2) | (dir == Dir::Uni ? 2u : 0u) | (side_ == Side::Server ? 1u : 0u);
  m.create_stream(id);
  return id;
}

namespace {
// Shortens the early returns below; `T` must be spelled out because it can't be deduced from the
// error.
template <class T>
util::Result<T, StreamError> serr(StreamError e) {
  return std::unexpected(e);
}
}  // namespace

// The order of the checks decides which error is reported when several apply: a closed connection
// comes first, and a stop by the peer outranks our own reset or finish.
util::Result<void, StreamError> Connection::write_chunk(StreamId id, util::Bytes chunk) {
  Impl& m = *impl_;
  if (close_reason_) return serr<void>(StreamError::Closed);
  auto it = m.streams.find(id);
  if (it == m.streams.end()) return serr<void>(StreamError::UnknownStream);
  Stream& s = it->second;
  if (!s.can_send) return serr<void>(StreamError::WrongDirection);
  if (s.stopped_code) return serr<void>(StreamError::Stopped);
  if (s.reset_code) return serr<void>(StreamError::Reset);
  if (s.fin_requested) return serr<void>(StreamError::Finished);
  s.send.write(std::move(chunk));
  m.queue_send(s);
  return {};
}

util::Result<std::size_t, StreamError> Connection::write(StreamId id, ByteView data) {
  Impl& m = *impl_;
  auto it = m.streams.find(id);
  if (it == m.streams.end()) {
    if (close_reason_) return serr<std::size_t>(StreamError::Closed);
    return serr<std::size_t>(StreamError::UnknownStream);
  }
  Stream& s = it->second;
  // Take no more than the peer lets us send soon: flow control plus what
  // is already buffered.
  std::uint64_t buffered = s.send.end() - s.send.sent_offset();
  // Each limit is compared before subtracting, as unsigned values would wrap; write_chunk()
  // ignores flow control, so end() can lie beyond `send_max`. With end 1000, 600 sent and
  // `send_max` 1500, the stream has room for 500. With `peer_max_data` 2000 and `data_sent` 1200,
  // the connection has room for 2000 - 1200 - 400 = 400, so at most 400 bytes are taken.
  std::uint64_t stream_room = s.send_max > s.send.end() ? s.send_max - s.send.end() : 0;
  std::uint64_t conn_room = m.peer_max_data > m.data_sent + buffered ? m.peer_max_data - m.data_sent - buffered : 0;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({data.size(), stream_room, conn_room}));
  if (n == 0 && !data.empty()) {
    if (close_reason_) return serr<std::size_t>(StreamError::Closed);
    // Only a stream that could otherwise be written counts as blocked, and it is marked as waiting
    // for room. The others fall through with zero bytes so that write_chunk() returns the precise
    // error.
    if (s.can_send && !s.stopped_code && !s.reset_code && !s.fin_requested) {
      s.writable_wanted = true;
      return serr<std::size_t>(StreamError::Blocked);
    }
  }
  // Copies because the caller keeps ownership of `data`, and the buffer needs the bytes beyond
  // this call.
  auto r = write_chunk(id, util::Bytes::copy_from(data.first(n)));
  if (!r) return std::unexpected(r.error());
  return n;
}

util::Result<void, StreamError> Connection::finish(StreamId id) {
  Impl& m = *impl_;
  auto it = m.streams.find(id);
  if (it == m.streams.end()) return serr<void>(StreamError::UnknownStream);
  Stream& s = it->second;
  if (!s.can_send) return serr<void>(StreamError::WrongDirection);
  if (s.stopped_code) return serr<void>(StreamError::Stopped);
  if (s.reset_code) return serr<void>(StreamError::Reset);
  if (s.fin_requested) return serr<void>(StreamError::Finished);
  // The end is a flag and not data, so it also works on a stream with nothing written. From here
  // on write_chunk() and a second finish() return Finished.
  s.fin_requested = true;
  m.queue_send(s);
  return {};
}

util::Result<void, StreamError> Connection::reset(StreamId id, std::uint64_t code) {
  Impl& m = *impl_;
  auto it = m.streams.find(id);
  if (it == m.streams.end()) return serr<void>(StreamError::UnknownStream);
  Stream& s = it->second;
  if (!s.can_send) return serr<void>(StreamError::WrongDirection);
  // Resetting again, or after the peer has acknowledged the end, succeeds without effect; the
  // first code stays.
  if (s.reset_code || s.fin_acked) return {};
  s.reset_code = code;
  // The final size covers only what was sent, so both sides agree on flow control: with 5000 bytes
  // written and 3000 sent it is 3000.
  s.reset_final_size = s.send.sent_offset();
  s.reset_pending = true;
  // The flag says what to send, and this set says which streams have such a frame waiting; both
  // are needed.
  m.ctl_streams.insert(id);
  return {};
}

util::Result<void, StreamError> Connection::stop(StreamId id, std::uint64_t code) {
  Impl& m = *impl_;
  auto it = m.streams.find(id);
  if (it == m.streams.end()) return serr<void>(StreamError::UnknownStream);
  Stream& s = it->second;
  if (!s.can_recv) return serr<void>(StreamError::WrongDirection);
  // A repeated stop returns here, which also keeps the credit below from being released twice.
  if (s.stop_code || s.recv_done()) return {};
  s.stop_code = code;
  s.stop_pending = true;
  m.ctl_streams.insert(id);
  // What is buffered will never be read: release it for flow control.
  m.release_credit(s.recv.max_offset() - s.recv.read_offset());
  return {};
}

util::Result<ReadResult, StreamError> Connection::read(StreamId id, std::size_t max) {
  Impl& m = *impl_;
  auto it = m.streams.find(id);
  if (it == m.streams.end()) return serr<ReadResult>(StreamError::UnknownStream);
  Stream& s = it->second;
  if (!s.can_recv) return serr<ReadResult>(StreamError::WrongDirection);
  // A reset by the peer comes before buffered data: what was not read by then is no longer
  // returned.
  if (s.peer_reset_code) return serr<ReadResult>(StreamError::Reset);
  ReadResult r;
  r.data = s.recv.read(max);
  if (!r.data.empty()) {
    // Remembers which credit updates were already pending, so that `has_update` reports only those
    // this read caused.
    const bool conn_update = m.max_data_pending, stream_update = s.max_data_pending;
    m.on_stream_consumed(s, r.data.size());
    r.has_update = (m.max_data_pending && !conn_update) || (s.max_data_pending && !stream_update);
  }
  // The end can come with the last bytes or alone with empty data. With a final size of 1000 and
  // 600 read, read(500) returns 400 bytes and `fin` at once.
  if (s.final_size && s.recv.read_offset() == *s.final_size) {
    r.fin = true;
    r.has_update = true;
    s.fin_read = true;
    // May free the stream, so `s` must not be used after this call.
    m.maybe_free_stream(id);
  } else if (r.data.empty()) {
    // Closed is reported only once nothing is left to read, so data that arrived before the close
    // can still be drained.
    if (close_reason_) return serr<ReadResult>(StreamError::Closed);
    return serr<ReadResult>(StreamError::Blocked);
  }
  return r;
}

// Zero for an unknown stream too, so it can't tell a finished stream from one with everything
// acknowledged.
std::uint64_t Connection::stream_send_buffered(StreamId id) const {
  auto it = impl_->streams.find(id);
  return it == impl_->streams.end() ? 0 : it->second.send.unacked_bytes();
}

std::uint64_t Connection::stream_send_unsent(StreamId id) const {
  auto it = impl_->streams.find(id);
  return it == impl_->streams.end() ? 0 : it->second.send.end() - it->second.send.sent_offset();
}

void Connection::close(std::uint64_t app_code, std::string_view reason, Instant now) {
  Impl& m = *impl_;
  m.now = now;
  // The first close wins: later calls change neither the code nor the reason.
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  m.close_error = TransportError{};
  m.close_error->code = app_code;
  m.close_error->reason = std::string(reason);
  // `close_error` holds transport and application errors alike; this flag marks the code as the
  // application's.
  m.close_app = true;
  m.close_send_pending = true;
  state_ = State::Closing;
  // The connection stays in Closing until this deadline instead of ending here, so the driver must
  // keep polling and serving timeouts for the close to go out.
  m.close_deadline = now + m.three_pto();
  m.enter_closed_reason(CloseReason(CloseReason::Kind::LocalApplication, app_code, 0, std::string(reason)));
}

bool Connection::initiate_key_update() { return impl_->start_key_update(); }

void Connection::validate_path(PathId id, Instant now) {
  impl_->now = now;
  // An unknown path is ignored without an error.
  if (Path* p = impl_->find_path(id)) impl_->start_validation(*p);
}

void Connection::ping() { impl_->ping_pending = true; }

// The bytes are queued as they are, with no check here, so the caller must pass a complete, valid
// frame.
void Connection::queue_raw_frame(Buffer encoded) { impl_->raw_frames.push_back(std::move(encoded)); }

}  // namespace ruvo::quic
