#include "ruvo/quic/connection.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <unordered_map>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "ruvo/quic/address_token.hpp"
#include "ruvo/quic/packet.hpp"
#include "util/diag.hpp"

namespace ruvo::quic {

namespace {

constexpr std::size_t kMaxAckRanges = 32;
constexpr std::uint64_t kMaxPacketThreshold = 1000;
constexpr std::uint64_t kMaxCryptoBuffer = 64 * 1024;
constexpr std::size_t kMaxLocalCids = 8;
constexpr std::size_t kMinPacketSpace = 1 + 20 + 4 + 16;  // tiny packet: header, pn, tag
// After falling back to the safe datagram size, discovery tries again this
// much later (the path may have changed back).
constexpr Duration kMtuSearchAgainAfter = std::chrono::seconds(60);
// Consecutive PTOs, with datagrams above the safe size, that count as a
// black hole for them.
constexpr int kBlackHolePtos = 2;
// Datagrams marked while a path's ECN is tried out; if every one of them is
// lost, the path drops the marks (or the packets).
constexpr std::uint64_t kEcnTestingPackets = 10;

enum SpaceIdx : std::uint8_t { kInitial = 0, kHandshake = 1, kApp = 2 };

SpaceIdx space_of(Level l) {
  switch (l) {
    case Level::Initial: return kInitial;
    case Level::Handshake: return kHandshake;
    default: return kApp;
  }
}

Level level_of_space(SpaceIdx s) {
  return s == kInitial ? Level::Initial : s == kHandshake ? Level::Handshake : Level::OneRtt;
}

// What a sent packet carried that may need sending again or acknowledging.
struct SentFrame {
  enum Kind : std::uint8_t {
    Crypto,
    Stream,
    MaxData,
    MaxStreamData,
    MaxStreams,
    NewCid,
    RetireCid,
    ResetStream,
    StopSending,
    HandshakeDone,
    NewToken,
    DataBlocked,
    StreamDataBlocked,
    Ack,
  };
  Kind kind;
  std::uint8_t level = 0;  // Crypto: encryption level; MaxStreams: 1 = bidi
  bool fin = false;
  std::uint64_t id = 0;    // stream id, sequence number, or the ACK's largest
  std::uint64_t off = 0;
  std::uint64_t len = 0;
};

struct SentPacket;
void record_frame(SentPacket& p, SentFrame::Kind kind, std::uint8_t level, bool fin, std::uint64_t id,
                  std::uint64_t off, std::uint64_t len);

struct SentPacket {
  Instant time;
  std::uint32_t size = 0;
  bool ack_eliciting = false;
  bool in_flight = false;
  bool mtu_probe = false;  // its loss says nothing about congestion
  bool ecn_marked = false;  // left in an ECT(0) datagram
  std::uint8_t key_phase = 0;
  boost::container::small_vector<SentFrame, 3> frames;
};

// Field by field into place: a temporary assembled from narrow stores and
// then copied whole stalls on store forwarding, on every packet.
void record_frame(SentPacket& p, SentFrame::Kind kind, std::uint8_t level, bool fin, std::uint64_t id,
                  std::uint64_t off, std::uint64_t len) {
  SentFrame& f = p.frames.emplace_back();
  f.kind = kind;
  f.level = level;
  f.fin = fin;
  f.id = id;
  f.off = off;
  f.len = len;
}

// Packets sent and not yet acknowledged or lost, by number: a ring from the
// lowest number kept.  Numbers only grow, so this is a queue with holes.
class SentPackets {
 public:
  bool empty() const { return count_ == 0; }
  // The range of numbers held: [lowest(), end()).
  std::uint64_t lowest() const { return base_; }
  std::uint64_t end() const { return base_ + len_; }
  SentPacket* find(std::uint64_t pn) {
    if (pn < base_ || pn - base_ >= len_) return nullptr;
    Slot& s = slot(pn);
    return s.present ? &s.pkt : nullptr;
  }
  // `pn` is above every number added before.
  void add(std::uint64_t pn, SentPacket&& pkt) {
    if (count_ == 0) {
      base_ = pn;
      head_ = 0;
      len_ = 0;
    }
    if (pn < end()) util::panic("packet numbers out of order");
    std::size_t need = static_cast<std::size_t>(pn - base_) + 1;
    if (need > ring_.size()) grow(need);
    while (len_ < need) slot(base_ + len_++).present = false;
    Slot& s = slot(pn);
    s.pkt = std::move(pkt);
    s.present = true;
    ++count_;
  }
  void erase(std::uint64_t pn) {
    Slot& s = slot(pn);
    s.present = false;
    s.pkt.frames.clear();
    --count_;
    while (len_ > 0 && !slot(base_).present) {
      ++base_;
      head_ = (head_ + 1) & (ring_.size() - 1);
      --len_;
    }
  }
  void clear() {
    for (std::uint64_t pn = base_; pn < end(); ++pn) slot(pn) = Slot{};
    len_ = count_ = 0;
  }

 private:
  struct Slot {
    bool present = false;
    SentPacket pkt;
  };
  Slot& slot(std::uint64_t pn) { return ring_[(head_ + static_cast<std::size_t>(pn - base_)) & (ring_.size() - 1)]; }
  void grow(std::size_t need) {
    std::vector<Slot> bigger(std::bit_ceil(std::max<std::size_t>({need, 2 * ring_.size(), 64})));
    for (std::size_t i = 0; i < len_; ++i) bigger[i] = std::move(slot(base_ + i));
    ring_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<Slot> ring_;  // size a power of two
  std::size_t head_ = 0;    // slot of base_
  std::size_t len_ = 0;     // numbers held from base_
  std::size_t count_ = 0;   // packets present
  std::uint64_t base_ = 0;
};

// A packet declared lost, kept for a while in case its acknowledgement
// arrives after all (reordering): then the loss was spurious.
struct LostRecord {
  SentPacket pkt;
  std::uint64_t event = 0;     // the congestion event it counted in
  std::uint64_t distance = 0;  // largest acknowledged minus its number, when declared
};

struct Space {
  std::uint64_t next_pn = 0;
  std::map<std::uint64_t, LostRecord> recently_lost;
  std::optional<std::uint64_t> largest_acked;
  SentPackets sent;
  std::optional<Instant> loss_time;
  std::optional<Instant> last_ack_eliciting_sent;
  std::uint64_t ack_eliciting_in_flight = 0;
  // receiving
  RangeSet received;
  std::optional<std::uint64_t> largest_received;
  Instant largest_received_time{};
  bool ack_needed = false;          // something to acknowledge
  bool ack_immediate = false;       // send it without waiting
  std::uint32_t unacked_eliciting = 0;
  std::optional<Instant> ack_deadline;
  bool discarded = false;
  int probes = 0;                   // PTO probes owed
  EcnCounts ecn_received;           // marks of the packets received, for our ACKs
};

// Whether a path carries ECN marks (RFC 9000 §13.4.2): tried on the first
// packets, then confirmed by the peer's counts or given up.
enum class EcnState : std::uint8_t { Testing, Unknown, Capable, Failed };

struct LevelState {
  SendBuffer send;
  RecvBuffer recv;
  std::optional<DirectionalKeys> local;
  std::optional<DirectionalKeys> remote;
};

struct Path {
  PathId id = 0;
  SocketAddr remote;
  RttEstimator rtt;
  std::unique_ptr<CongestionController> cc;
  Pacer pacer;
  Space space;  // 1-RTT packet numbers of this path
  std::uint64_t bytes_in_flight = 0;
  bool validated = false;
  std::uint64_t bytes_received = 0;  // for the anti-amplification limit
  std::uint64_t bytes_sent = 0;
  std::optional<std::array<std::uint8_t, 8>> challenge;
  bool challenge_pending = false;
  std::optional<Instant> challenge_deadline;
  std::deque<std::array<std::uint8_t, 8>> responses;
  int pto_count = 0;
  // Loss thresholds, widened when reordering made losses spurious.
  int packet_threshold = kPacketThreshold;
  int time_eighths = 9;
  std::uint64_t congestion_event = 0;
  std::uint64_t event_lost = 0, event_spurious = 0;
  std::uint64_t peer_cid_seq = 0;  // the peer's id this path sends to
  // Datagram size discovery: candidates tried largest first, a few times
  // each; the first acknowledged becomes the size.
  std::size_t mtu = 1200;
  std::vector<std::size_t> mtu_candidates;
  std::size_t mtu_index = 0;
  int mtu_tries = 0;
  bool mtu_probe_in_flight = false;
  bool mtu_started = false;
  std::optional<Instant> mtu_search_again;  // after a black-hole fallback
  EcnState ecn = EcnState::Testing;
  std::uint64_t ecn_marked_sent = 0;   // 1-RTT packets sent with ECT(0)
  std::uint64_t ecn_marked_acked = 0, ecn_marked_lost = 0;
  EcnCounts ecn_peer;                  // the peer's counts as last validated
  PathStats stats;
  Path(Duration initial_rtt, CongestionAlgorithm algo, std::uint64_t mss)
      : rtt(initial_rtt), cc(make_congestion_controller(algo, mss)), pacer(mss) {}
};

struct Stream {
  StreamId id = 0;
  bool can_send = false, can_recv = false;
  // send side
  SendBuffer send;
  std::uint64_t send_max = 0;
  bool fin_requested = false, fin_sent = false, fin_acked = false;
  bool fin_frame_acked = false;  // the frame with FIN was acknowledged (data may still be missing)
  std::optional<std::uint64_t> reset_code;  // we reset it
  bool reset_pending = false, reset_acked = false;
  std::uint64_t reset_final_size = 0;
  std::optional<std::uint64_t> stopped_code;  // the peer sent STOP_SENDING
  bool blocked_pending = false;
  bool writable_wanted = false;
  bool in_send_queue = false;  // its id is in the connection's send queue
  // receive side
  RecvBuffer recv;
  std::uint64_t recv_max = 0;
  std::uint64_t recv_window = 0;
  std::optional<std::uint64_t> final_size;
  bool fin_read = false;
  std::optional<std::uint64_t> peer_reset_code;
  std::optional<std::uint64_t> stop_code;  // we asked the peer to stop
  bool stop_pending = false;
  bool max_data_pending = false;
  bool send_done() const {
    return !can_send || fin_acked || reset_acked || (reset_code && stopped_code && reset_acked);
  }
  bool recv_done() const { return !can_recv || fin_read || peer_reset_code.has_value(); }
};

// Ids carry the path they belong to: with multipath each path has its own.
struct LocalCid {
  ConnectionId cid;
  StatelessResetToken token;
  PathId path = 0;
};
struct PeerCid {
  ConnectionId cid;
  std::optional<StatelessResetToken> token;
  PathId path = 0;
};

Duration ms(std::uint64_t v) { return std::chrono::milliseconds(v); }

}  // namespace

std::string CloseReason::display() const {
  switch (kind) {
    case Kind::LocalTransport:
    case Kind::RemoteTransport:
      return fmt::format("{} transport error {}{}{}", kind == Kind::LocalTransport ? "local" : "peer",
                         error_code_name(code), reason.empty() ? "" : ": ", reason);
    case Kind::LocalApplication:
    case Kind::RemoteApplication:
      return fmt::format("{} application close {}{}{}",
                         kind == Kind::LocalApplication ? "local" : "peer", code,
                         reason.empty() ? "" : ": ", reason);
    case Kind::IdleTimeout: return "idle timeout";
    case Kind::StatelessReset: return "stateless reset";
    case Kind::VersionMismatch: return "no common QUIC version";
  }
  return "closed";
}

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
  std::size_t len = std::min<std::size_t>(trigger_len - 1, 43);
  Buffer out(len);
  random_bytes(std::span<std::uint8_t>(out).first(len - 16));
  out[0] = static_cast<std::uint8_t>((out[0] & 0x3f) | 0x40);
  std::memcpy(out.data() + len - 16, token.data(), 16);
  return out;
}

struct Connection::Impl {
  Connection& c;
  TransportConfig cfg;
  std::array<std::uint8_t, 32> reset_key{};
  std::shared_ptr<const TokenKey> token_key;
  std::unique_ptr<TlsSession> tls;
  std::array<LevelState, 4> levels;  // by Level
  std::array<Space, 2> spaces;       // Initial, Handshake; 1-RTT spaces live in paths
  std::vector<std::unique_ptr<Path>> paths;
  std::deque<Event> events;
  Instant now{};

  // ids
  ConnectionId initial_dcid;   // client: the random first destination id
  ConnectionId peer_initial_scid;
  std::optional<ConnectionId> retry_scid;
  bool got_first_server_packet = false;
  Buffer token;                // client: sent in Initial packets
  std::map<std::uint64_t, LocalCid> local_cids;
  std::uint64_t cid_generation = 0;  // bumped whenever local_cids changes
  std::uint64_t next_local_seq = 0;
  std::set<std::uint64_t> new_cid_pending;
  std::map<std::uint64_t, PeerCid> peer_cids;
  std::uint64_t peer_retire_prior_to = 0;
  std::set<std::uint64_t> retire_pending;
  ConnectionId current_dcid;  // destination id of the packet being processed

  // 1-RTT keys and key update
  std::optional<DirectionalKeys> next_remote;
  std::optional<DirectionalKeys> prev_remote;
  std::optional<Instant> prev_remote_discard;
  bool local_phase = false;   // key phase bit we send
  bool remote_phase = false;  // key phase of the peer's current keys
  std::uint64_t phase_first_pn = 0;
  bool phase_acked = false;
  std::uint64_t phase_packets = 0;
  std::uint64_t auth_failures = 0;

  // streams and flow control
  // Hashed: a lookup per STREAM frame, with hundreds of streams, costs too
  // much in a tree of large nodes.  References stay valid across inserts.
  std::unordered_map<StreamId, Stream> streams;
  // Streams that may have RESET_STREAM, STOP_SENDING or MAX_STREAM_DATA to
  // send (a superset: entries are dropped when found to have none), so that
  // a packet does not look at every stream.
  std::set<StreamId> ctl_streams;
  std::deque<StreamId> send_queue;
  std::uint64_t peer_max_data = 0, data_sent = 0;
  std::uint64_t local_max_data = 0, data_received = 0, data_consumed = 0;
  bool max_data_pending = false, data_blocked_pending = false;
  std::uint64_t local_opened[2] = {0, 0};       // bidi, uni
  std::uint64_t peer_max_streams[2] = {0, 0};
  std::uint64_t remote_opened[2] = {0, 0};      // count opened by the peer
  std::uint64_t local_max_streams[2] = {0, 0};  // limit we advertised
  std::uint64_t remote_closed[2] = {0, 0};
  bool max_streams_pending[2] = {false, false};
  bool streams_blocked_pending[2] = {false, false};

  // misc control
  bool handshake_done_pending = false;
  Buffer new_token_pending;
  bool ping_pending = false;
  std::deque<Buffer> raw_frames;
  std::optional<TransportError> close_error;  // frame to send when closing
  bool close_app = false;
  bool close_send_pending = false;
  std::optional<Instant> close_deadline;
  std::optional<Instant> idle_deadline;
  std::optional<Instant> keep_alive_at;
  bool eliciting_since_receive = false;
  std::optional<Instant> pace_until;
  std::uint64_t peer_ack_delay_exponent = 3;
  Duration peer_max_ack_delay = ms(25);
  std::uint64_t max_datagram = 1200;

  explicit Impl(Connection& conn) : c(conn) {}

  Path& path0() { return *paths[0]; }
  const Path& path0() const { return *paths[0]; }

  // ---------------------------------------------------------------- setup

  void init_common(const ConnectionConfig& cc) {
    cfg = cc.transport;
    if (cfg.max_datagram_size < kMinInitialDatagram) cfg.max_datagram_size = kMinInitialDatagram;
    max_datagram = cfg.max_datagram_size;
    reset_key = cc.reset_key;
    paths.push_back(std::make_unique<Path>(cfg.initial_rtt, cfg.congestion, max_datagram));
    paths.back()->mtu = cfg.max_datagram_size;
    local_max_data = cfg.initial_max_data;
    local_max_streams[0] = cfg.max_streams_bidi;
    local_max_streams[1] = cfg.max_streams_uni;
  }

  ConnectionId issue_cid() {
    Buffer b(cfg.cid_len);
    random_bytes(b);
    ConnectionId id(b);
    std::uint64_t seq = next_local_seq++;
    local_cids[seq] = {id, stateless_reset_token(reset_key, id), 0};
    ++cid_generation;
    return id;
  }

  TransportParams local_params() const {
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
    if (c.side_ == Side::Server) {
      p.original_destination_connection_id = c.original_dcid_;
      p.stateless_reset_token = local_cids.at(0).token;
      if (retry_scid) p.retry_source_connection_id = *retry_scid;
    }
    return p;
  }

  void install_initial_keys(const ConnectionId& dcid) {
    KeyPair kp = initial_keys(dcid, c.side_);
    levels[0].local = std::move(kp.local);
    levels[0].remote = std::move(kp.remote);
  }

  // ---------------------------------------------------------------- events and close

  void emit(Event e) { events.push_back(std::move(e)); }

  Duration pto_duration(const Path& p, bool with_ack_delay) const {
    Duration d = p.rtt.pto_base();
    if (with_ack_delay) d += peer_max_ack_delay;
    return d;
  }

  Duration three_pto() const { return pto_duration(path0(), true) * 3; }

  void enter_closed_reason(CloseReason r) {
    if (c.close_reason_) return;
    c.close_reason_ = std::move(r);
    emit(Event{Event::Kind::Closed});
  }

  // A connection error detected locally: send CONNECTION_CLOSE, then close.
  void fail(const TransportError& e) {
    if (c.state_ == State::Closing || c.state_ == State::Draining || c.state_ == State::Closed) return;
    close_error = e;
    close_app = false;
    close_send_pending = true;
    c.state_ = State::Closing;
    close_deadline = now + three_pto();
    enter_closed_reason(CloseReason(CloseReason::Kind::LocalTransport, e.code, e.frame_type, e.reason));
  }

  // The peer's close before 1-RTT hides the application's code behind
  // APPLICATION_ERROR; the 1-RTT copy that often follows in the same
  // datagram carries the real one.
  bool masked_app_close() const {
    return c.state_ == State::Draining && c.close_reason_ &&
           c.close_reason_->kind == CloseReason::Kind::RemoteTransport &&
           c.close_reason_->code == static_cast<std::uint64_t>(ErrorCode::ApplicationError);
  }

  void drain(CloseReason r) {
    if (masked_app_close() && r.kind == CloseReason::Kind::RemoteApplication) {
      c.close_reason_ = std::move(r);
      return;
    }
    if (c.state_ == State::Draining || c.state_ == State::Closed) return;
    c.state_ = State::Draining;
    close_deadline = now + three_pto();
    close_send_pending = false;
    enter_closed_reason(std::move(r));
  }

  void terminate(CloseReason r) {
    c.state_ = State::Closed;
    close_deadline.reset();
    enter_closed_reason(std::move(r));
  }

  // ---------------------------------------------------------------- keys from TLS

  void pull_tls() {
    for (auto& ev : tls->take_secrets()) {
      auto& lv = levels[static_cast<std::size_t>(ev.level)];
      if (!ev.write.empty()) lv.local = DirectionalKeys::from_secret(ev.aead, ev.hash, ev.write);
      if (!ev.read.empty()) {
        lv.remote = DirectionalKeys::from_secret(ev.aead, ev.hash, ev.read);
        if (ev.level == Level::OneRtt) next_remote = lv.remote->next_phase();
      }
    }
    for (Level l : {Level::Initial, Level::Handshake, Level::OneRtt}) {
      Buffer out = tls->take_outgoing(l);
      if (!out.empty()) levels[static_cast<std::size_t>(l)].send.write(util::Bytes(std::move(out)));
    }
  }

  void discard_space(SpaceIdx s) {
    Space& sp = spaces[s];
    if (sp.discarded) return;
    Path& p = path0();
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

  WireResult<void> on_handshake_complete() {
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
      if (retry_scid.has_value() != p.retry_source_connection_id.has_value() ||
          (retry_scid && *retry_scid != *p.retry_source_connection_id)) {
        return tp_err("retry_source_connection_id does not match");
      }
      if (p.stateless_reset_token) peer_cids[0].token = p.stateless_reset_token;
    }
    peer_max_data = p.initial_max_data;
    peer_max_streams[0] = p.initial_max_streams_bidi;
    peer_max_streams[1] = p.initial_max_streams_uni;
    peer_ack_delay_exponent = p.ack_delay_exponent;
    peer_max_ack_delay = ms(p.max_ack_delay_ms);
    // The ceiling for discovery; each path's own size starts at the safe one.
    max_datagram = std::min<std::uint64_t>(std::max(cfg.max_datagram_size, cfg.max_probed_datagram_size),
                                           p.max_udp_payload_size);
    c.peer_params_ = p;
    for (auto& [id, s] : streams) apply_initial_send_max(s);
    c.handshake_complete_ = true;
    if (c.state_ == State::Handshake) c.state_ = State::Established;
    emit(Event{Event::Kind::HandshakeCompleted});
    // Spare connection ids for the peer (migration and path changes).
    std::size_t want = std::min<std::size_t>(kMaxLocalCids, p.active_connection_id_limit);
    while (local_cids.size() < want) {
      issue_cid();
      new_cid_pending.insert(next_local_seq - 1);
    }
    if (c.side_ == Side::Server) {
      handshake_done_pending = true;
      confirm_handshake();
      if (token_key) new_token_pending = make_new_token();
    }
    reset_idle();
    return {};
  }

  void confirm_handshake() {
    if (c.handshake_confirmed_) return;
    c.handshake_confirmed_ = true;
    discard_space(kHandshake);
    emit(Event{Event::Kind::HandshakeConfirmed});
  }

  Buffer make_new_token() const { return ruvo::quic::make_new_token(*token_key, path0().remote, now); }

  // ---------------------------------------------------------------- streams

  void apply_initial_send_max(Stream& s) {
    if (!c.peer_params_ || !s.can_send || s.send_max != 0) return;
    const auto& p = *c.peer_params_;
    if (stream_is_uni(s.id)) {
      s.send_max = p.initial_max_stream_data_uni;
    } else if (stream_initiator(s.id) == c.side_) {
      s.send_max = p.initial_max_stream_data_bidi_remote;
    } else {
      s.send_max = p.initial_max_stream_data_bidi_local;
    }
  }

  Stream& create_stream(StreamId id) {
    Stream& s = streams[id];
    s.id = id;
    bool local = stream_initiator(id) == c.side_;
    bool uni = stream_is_uni(id);
    s.can_send = !uni || local;
    s.can_recv = !uni || !local;
    s.recv_window = cfg.initial_max_stream_data;
    s.recv_max = s.can_recv ? cfg.initial_max_stream_data : 0;
    apply_initial_send_max(s);
    return s;
  }

  // The stream a received frame names, opening peer streams as needed.
  // Null with no error: a stream that is already closed.
  WireResult<Stream*> peer_stream(StreamId id, bool sending_frame, std::uint64_t ftype) {
    bool local = stream_initiator(id) == c.side_;
    bool uni = stream_is_uni(id);
    // Frames that carry data (or its end) need a receive side; frames about
    // our sending (MAX_STREAM_DATA, STOP_SENDING) need a send side.
    if (sending_frame ? (uni && !local) : (uni && local)) {
      return wire_error(ErrorCode::StreamStateError, "frame for the wrong direction", ftype);
    }
    auto it = streams.find(id);
    if (it != streams.end()) return &it->second;
    std::uint64_t idx = id >> 2;
    int d = uni ? 1 : 0;
    if (local) {
      if (idx >= local_opened[d]) return wire_error(ErrorCode::StreamStateError, "stream not opened", ftype);
      return static_cast<Stream*>(nullptr);
    }
    if (idx >= local_max_streams[d]) {
      return wire_error(ErrorCode::StreamLimitError, "stream limit exceeded", ftype);
    }
    if (idx < remote_opened[d]) return static_cast<Stream*>(nullptr);  // closed already
    Stream* last = nullptr;
    for (std::uint64_t i = remote_opened[d]; i <= idx; ++i) {
      StreamId sid = (i << 2) | (uni ? 2u : 0u) | (c.side_ == Side::Client ? 1u : 0u);
      last = &create_stream(sid);
      emit(Event{Event::Kind::StreamOpened, sid});
    }
    remote_opened[d] = idx + 1;
    return last;
  }

  void maybe_free_stream(StreamId id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    Stream& s = it->second;
    if (!s.send_done() || !s.recv_done()) return;
    if (s.reset_pending || s.stop_pending || s.max_data_pending) return;
    bool local = stream_initiator(id) == c.side_;
    if (!local) {
      int d = stream_is_uni(id) ? 1 : 0;
      ++remote_closed[d];
      // Let the peer open one more in place of this one.
      local_max_streams[d] = remote_closed[d] + (d ? cfg.max_streams_uni : cfg.max_streams_bidi);
      max_streams_pending[d] = true;
    }
    streams.erase(it);
  }

  // Each stream is in the queue once: a flag, not a search of the queue.
  void queue_send(Stream& s) {
    if (s.in_send_queue) return;
    s.in_send_queue = true;
    send_queue.push_back(s.id);
  }

  // Connection credit for bytes the application will not read (or read).
  void release_credit(std::uint64_t n) {
    data_consumed += n;
    if (local_max_data - data_consumed < cfg.initial_max_data / 2) {
      local_max_data = data_consumed + cfg.initial_max_data;
      max_data_pending = true;
    }
  }

  void on_stream_consumed(Stream& s, std::uint64_t n) {
    release_credit(n);
    if (!s.final_size && s.recv_max - s.recv.read_offset() < s.recv_window / 2) {
      s.recv_max = s.recv.read_offset() + s.recv_window;
      s.max_data_pending = true;
      ctl_streams.insert(s.id);
    }
  }

  // ---------------------------------------------------------------- acknowledgements

  void on_packet_acked(SpaceIdx si, Path& p, std::uint64_t pn, SentPacket& pkt) {
    (void)pn;
    if (pkt.in_flight) {
      p.bytes_in_flight -= pkt.size;
      p.cc->on_ack(now, pkt.time, pkt.size, p.rtt, false);
    }
    if (pkt.ack_eliciting) {
      Space& sp = si == kApp ? p.space : spaces[si];
      if (sp.ack_eliciting_in_flight) --sp.ack_eliciting_in_flight;
    }
    if (si == kApp && pkt.key_phase == (local_phase ? 1 : 0) && pn >= phase_first_pn) phase_acked = true;
    if (pkt.ecn_marked) ++p.ecn_marked_acked;
    if (pkt.mtu_probe) {
      p.mtu_probe_in_flight = false;
      p.mtu = std::max<std::size_t>(p.mtu, pkt.size);
      p.mtu_index = p.mtu_candidates.size();  // largest first: done
    }
    ack_frames(pkt);
  }

  // What an acknowledged packet carried is delivered.
  void ack_frames(const SentPacket& pkt) {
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

  void on_packet_lost(SpaceIdx si, Path& p, SentPacket& pkt) {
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

  // Puts what a lost (or probed) packet carried back into the send state.
  void requeue(const SentPacket& pkt) {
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

  void detect_lost(SpaceIdx si, Path& p) {
    Space& sp = si == kApp ? p.space : spaces[si];
    sp.loss_time.reset();
    if (!sp.largest_acked) return;
    Duration delay = p.rtt.loss_delay(p.time_eighths);
    Instant lost_before = now - delay;
    std::optional<Instant> first_lost, last_lost;
    std::vector<std::uint64_t> lost_now;
    for (std::uint64_t pn = sp.sent.lowest(); pn < sp.sent.end() && pn <= *sp.largest_acked; ++pn) {
      SentPacket* found = sp.sent.find(pn);
      if (!found) continue;
      SentPacket& pkt = *found;
      std::uint64_t distance = *sp.largest_acked - pn;
      if (pkt.time <= lost_before || distance >= static_cast<std::uint64_t>(p.packet_threshold)) {
        bool counts = pkt.in_flight && !pkt.mtu_probe;
        if (counts) {
          if (!first_lost) first_lost = pkt.time;
          last_lost = pkt.time;
        }
        on_packet_lost(si, p, pkt);
        if (counts) {
          lost_now.push_back(pn);
          sp.recently_lost[pn] = LostRecord{std::move(pkt), 0, distance};
        }
        sp.sent.erase(pn);
      } else {
        Instant t = pkt.time + delay;
        if (!sp.loss_time || t < *sp.loss_time) sp.loss_time = t;
      }
    }
    while (sp.recently_lost.size() > 256) sp.recently_lost.erase(sp.recently_lost.begin());
    if (last_lost) {
      std::uint64_t before = p.cc->window();
      p.cc->on_congestion_event(now, *last_lost);
      if (p.cc->window() < before) {
        ++p.stats.congestion_events;
        ++p.congestion_event;
        p.event_lost = 0;
        p.event_spurious = 0;
      }
      p.event_lost += lost_now.size();
      for (std::uint64_t pn : lost_now) {
        if (auto r = sp.recently_lost.find(pn); r != sp.recently_lost.end()) r->second.event = p.congestion_event;
      }
      // Persistent congestion: losses spanning three PTOs with nothing acknowledged between.
      Duration pc = (p.rtt.pto_base() + peer_max_ack_delay) * 3;
      if (p.rtt.has_sample() && *last_lost - *first_lost > pc) {
        ++p.stats.persistent_congestion;
        p.cc->on_persistent_congestion();
      }
    }
  }

  // A packet declared lost was acknowledged after all.
  void on_spurious_loss(Path& p, LostRecord& r) {
    ++p.stats.spurious_losses;
    ack_frames(r.pkt);
    // Once reordering is seen, the time threshold does most of the work: the
    // packet threshold follows the deepest reordering observed.
    p.packet_threshold = std::max<int>(p.packet_threshold, static_cast<int>(std::min<std::uint64_t>(r.distance, kMaxPacketThreshold - 1)) + 1);
    p.time_eighths = std::min(p.time_eighths + 1, 16);
    if (r.event == p.congestion_event && r.event != 0 && ++p.event_spurious == p.event_lost) {
      p.cc->undo_congestion_event();
      ++p.stats.undone_events;
    }
  }

  WireResult<void> on_ack(SpaceIdx si, Path& p, const AckFrame& ack) {
    Space& sp = si == kApp ? p.space : spaces[si];
    if (ack.largest() >= sp.next_pn) {
      return wire_error(ErrorCode::ProtocolViolation, "ACK of a packet never sent", frame_type::Ack);
    }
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
      p.rtt.update(now - largest_time, delay);
    }
    // Counts in an ACK that arrives out of order could only mislead.
    if (si == kApp && raises_largest) on_ecn_counts(p, ack.ecn, marked_newly, largest_marked_time);
    detect_lost(si, p);
    p.pto_count = 0;
    return {};
  }

  // ---------------------------------------------------------------- receiving frames

  WireResult<void> on_crypto(Level level, const CryptoFrame& f) {
    auto& lv = levels[static_cast<std::size_t>(level)];
    if (f.offset + f.data.size() > lv.recv.read_offset() + kMaxCryptoBuffer) {
      return wire_error(ErrorCode::CryptoBufferExceeded, "too much crypto data", frame_type::Crypto);
    }
    lv.recv.insert(f.offset, f.data);
    while (lv.recv.readable() > 0) {
      util::Bytes chunk = lv.recv.read(SIZE_MAX);
      auto r = tls->provide(level, chunk);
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

  WireResult<void> on_stream_frame(const StreamFrame& f, std::uint64_t ftype) {
    auto sr = peer_stream(f.stream_id, false, ftype);
    if (!sr) return std::unexpected(sr.error());
    Stream* s = *sr;
    if (!s) return {};
    std::uint64_t end = f.offset + f.data.size();
    if (s->final_size && (end > *s->final_size || (f.fin && end != *s->final_size))) {
      return wire_error(ErrorCode::FinalSizeError, "data beyond the final size", ftype);
    }
    if (f.fin && end < s->recv.max_offset()) {
      return wire_error(ErrorCode::FinalSizeError, "final size below data received", ftype);
    }
    if (end > s->recv_max) return wire_error(ErrorCode::FlowControlError, "stream flow control", ftype);
    if (s->peer_reset_code) return {};
    std::uint64_t before = s->recv.max_offset();
    if (end > before) {
      data_received += end - before;
      if (data_received > local_max_data) {
        return wire_error(ErrorCode::FlowControlError, "connection flow control", ftype);
      }
    }
    if (f.fin) s->final_size = end;
    if (s->stop_code) {
      // We asked the peer to stop: the data is counted, dropped, and its
      // flow-control credit given back at once.
      if (end > before) {
        s->recv.discard_to(end);
        release_credit(end - before);
      }
      return {};
    }
    bool was_readable = s->recv.readable() > 0;
    s->recv.insert(f.offset, f.data);
    if ((!was_readable && s->recv.readable() > 0) || (f.fin && s->recv.readable() == 0 && !s->fin_read) ||
        (f.fin && s->recv.read_offset() + s->recv.readable() == end)) {
      emit(Event{Event::Kind::StreamReadable, s->id});
    }
    return {};
  }

  WireResult<void> on_frame(SpaceIdx si, Path& p, const DecodedFrame& df, bool& non_probing) {
    const std::uint64_t t = df.type;
    if (!(t == frame_type::Padding || t == frame_type::PathChallenge || t == frame_type::PathResponse ||
          t == frame_type::NewConnectionId)) {
      non_probing = true;
    }
    return std::visit(
        [&](const auto& f) -> WireResult<void> {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, PaddingFrame> || std::is_same_v<F, PingFrame>) {
            return {};
          } else if constexpr (std::is_same_v<F, AckFrame>) {
            return on_ack(si, p, f);
          } else if constexpr (std::is_same_v<F, CryptoFrame>) {
            return on_crypto(level_of_space(si), f);
          } else if constexpr (std::is_same_v<F, StreamFrame>) {
            return on_stream_frame(f, t);
          } else if constexpr (std::is_same_v<F, ResetStreamFrame>) {
            auto sr = peer_stream(f.stream_id, false, t);
            if (!sr) return std::unexpected(sr.error());
            Stream* s = *sr;
            if (!s) return {};
            if ((s->final_size && *s->final_size != f.final_size) || f.final_size < s->recv.max_offset()) {
              return wire_error(ErrorCode::FinalSizeError, "reset with another final size", t);
            }
            if (f.final_size > s->recv_max) return wire_error(ErrorCode::FlowControlError, "stream flow control", t);
            std::uint64_t before = s->recv.max_offset();
            if (f.final_size > before) {
              data_received += f.final_size - before;
              if (data_received > local_max_data) {
                return wire_error(ErrorCode::FlowControlError, "connection flow control", t);
              }
            }
            if (!s->peer_reset_code && !s->fin_read) {
              s->final_size = f.final_size;
              s->peer_reset_code = f.error_code;
              // Unread data is released for connection flow control.
              release_credit(f.final_size - s->recv.read_offset());
              emit(Event{Event::Kind::StreamReset, s->id, f.error_code});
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
            auto sr = peer_stream(f.stream_id, false, t);
            if (!sr) return std::unexpected(sr.error());
            return {};
          } else if constexpr (std::is_same_v<F, NewConnectionIdFrame>) {
            return on_new_cid(f);
          } else if constexpr (std::is_same_v<F, RetireConnectionIdFrame>) {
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
            bool retired = local_cids.erase(f.sequence) != 0;
            if (retired) ++cid_generation;
            if (retired && local_cids.size() < kMaxLocalCids && c.peer_params_ &&
                local_cids.size() < c.peer_params_->active_connection_id_limit) {
              issue_cid();
              new_cid_pending.insert(next_local_seq - 1);
            }
            return {};
          } else if constexpr (std::is_same_v<F, PathChallengeFrame>) {
            if (p.responses.size() < 4) p.responses.push_back(f.data);
            return {};
          } else if constexpr (std::is_same_v<F, PathResponseFrame>) {
            if (p.challenge && *p.challenge == f.data) {
              p.challenge.reset();
              p.challenge_deadline.reset();
              p.validated = true;
              Event e{Event::Kind::PathValidated};
              e.path = p.id;
              emit(std::move(e));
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
            return {};
          }
        },
        df.frame);
  }

  WireResult<void> on_new_cid(const NewConnectionIdFrame& f) {
    auto it = peer_cids.find(f.sequence);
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
        if (path->peer_cid_seq < peer_retire_prior_to) path->peer_cid_seq = peer_cids.begin()->first;
      }
    }
    if (peer_cids.size() > cfg.active_connection_id_limit) {
      return wire_error(ErrorCode::ConnectionIdLimitError, "too many connection ids", frame_type::NewConnectionId);
    }
    return {};
  }

  // ---------------------------------------------------------------- receiving packets

  void schedule_ack(SpaceIdx si, Space& sp, bool eliciting, bool out_of_order) {
    sp.ack_needed = true;
    if (!eliciting) return;
    ++sp.unacked_eliciting;
    if (si != kApp || out_of_order || sp.unacked_eliciting >= 2) {
      sp.ack_immediate = true;
    } else if (!sp.ack_deadline) {
      sp.ack_deadline = now + ms(cfg.max_ack_delay_ms);
    }
  }

  void reset_idle() {
    std::uint64_t local = cfg.max_idle_timeout_ms;
    std::uint64_t peer = c.peer_params_ ? c.peer_params_->max_idle_timeout_ms : 0;
    std::uint64_t t = local && peer ? std::min(local, peer) : std::max(local, peer);
    if (t == 0) {
      idle_deadline.reset();
    } else {
      idle_deadline = now + std::max<Duration>(ms(t), three_pto());
    }
    if (cfg.keep_alive_interval.count() > 0) keep_alive_at = now + cfg.keep_alive_interval;
  }

  bool is_stateless_reset(ByteView d) const {
    if (d.size() < 21 || (d[0] & 0x80)) return false;
    return is_reset_token(d.last(16));
  }

  // Only tokens of ids we send to count (RFC 9000 §10.3.1): a token of an
  // id never used or retired may be known to others.  Compared in constant
  // time, so that answers do not leak how much of a guess was right.
  template <class F>
  void for_each_reset_token_in_use(F&& f) const {
    for (const auto& path : paths) {
      auto it = peer_cids.find(path->peer_cid_seq);
      if (it != peer_cids.end() && it->second.token) f(*it->second.token);
    }
  }

  bool is_reset_token(ByteView tail) const {
    bool found = false;
    for_each_reset_token_in_use([&](const StatelessResetToken& t) { found |= constant_time_equal(t, tail); });
    return found;
  }

  void reset_tokens_into(std::vector<StatelessResetToken>& out) const {
    out.clear();
    for_each_reset_token_in_use([&](const StatelessResetToken& t) { out.push_back(t); });
  }

  bool known_dcid(const ConnectionId& dcid) const {
    for (const auto& [seq, lc] : local_cids) {
      if (lc.cid == dcid) return true;
    }
    // A server also answers the client's first ids until it has used ours.
    return c.side_ == Side::Server && (dcid == c.original_dcid_ || dcid == initial_dcid);
  }

  Buffer rx_copy;  // receive(ByteView) decrypts a copy, kept for its capacity
  std::vector<DecodedFrame> rx_frames;  // frames of the packet being processed, storage reused
  PacketHeader rx_header;               // header of the packet being processed

  void receive(ByteView datagram, const SocketAddr& from, Instant t, Ecn ecn) {
    if (c.state_ == State::Closed || c.state_ == State::Draining) return;
    rx_copy.assign(datagram.begin(), datagram.end());
    receive_in_place(rx_copy, from, t, ecn);
  }

  // Decrypts in place: the datagram's bytes are garbage afterwards.
  void receive_in_place(std::span<std::uint8_t> buf, const SocketAddr& from, Instant t, Ecn ecn) {
    now = t;
    rx_ecn = ecn;
    if (c.state_ == State::Closed || c.state_ == State::Draining) return;
    // What a stateless reset is recognised by, before decryption changes it.
    const bool reset_shape = buf.size() >= 21 && !(buf[0] & 0x80);
    std::array<std::uint8_t, 16> tail{};
    if (reset_shape) std::memcpy(tail.data(), buf.data() + buf.size() - 16, 16);
    Path& p = path0();
    p.bytes_received += buf.size();
    p.stats.recv_bytes += buf.size();
    std::span<std::uint8_t> rest(buf);
    bool any = false;
    while (!rest.empty()) {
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
      if (process_packet(*h, pkt, from)) any = true;
      if (c.state_ == State::Closed || (c.state_ == State::Draining && !masked_app_close())) return;
    }
    if (!any && reset_shape && is_reset_token(tail)) {
      terminate(CloseReason(CloseReason::Kind::StatelessReset));
      return;
    }
    if (any && c.state_ == State::Closing) close_send_pending = true;
  }

  void on_version_negotiation(const PacketHeader& h) {
    if (c.side_ != Side::Client || got_first_server_packet || retry_scid) return;
    if (!known_dcid(h.dcid) || h.scid != initial_dcid) return;
    // A list that holds our version is forged or stale.
    if (std::find(h.supported_versions.begin(), h.supported_versions.end(), kVersion1) !=
        h.supported_versions.end()) {
      return;
    }
    terminate(CloseReason(CloseReason::Kind::VersionMismatch));
  }

  void on_retry(const PacketHeader& h, std::span<std::uint8_t> pkt) {
    if (c.side_ != Side::Client || got_first_server_packet || retry_scid) return;
    if (h.token.empty() || h.scid == initial_dcid) return;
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
      if (sent && sent->in_flight) p.bytes_in_flight -= sent->size;
    }
    sp.sent.clear();
    sp.recently_lost.clear();
    sp.ack_eliciting_in_flight = 0;
    sp.loss_time.reset();
    levels[0].send.resend_all();
  }

  // One packet of a datagram; true when it was authentic.
  bool process_packet(const PacketHeader& h, std::span<std::uint8_t> pkt, const SocketAddr& from) {
    Level level = Level::OneRtt;
    switch (h.type) {
      case PacketType::Initial: level = Level::Initial; break;
      case PacketType::Handshake: level = Level::Handshake; break;
      case PacketType::ZeroRtt: return false;  // no 0-RTT yet
      default: level = Level::OneRtt; break;
    }
    SpaceIdx si = space_of(level);
    Path& p = path0();
    Space& sp = si == kApp ? p.space : spaces[si];
    auto& lv = levels[static_cast<std::size_t>(level)];
    if (sp.discarded && si != kApp) return false;
    if (!lv.remote) return false;
    if (!known_dcid(h.dcid)) return false;
    current_dcid = h.dcid;
    auto u = remove_header_protection(lv.remote->header, pkt, h.pn_offset);
    if (!u) return false;
    std::uint64_t pn = decode_packet_number(sp.largest_received, u->truncated_pn, static_cast<unsigned>(8 * u->pn_len));
    std::size_t header_len = h.pn_offset + u->pn_len;
    std::optional<std::span<std::uint8_t>> payload;
    bool phase_changed = false;
    if (level == Level::OneRtt) {
      bool bit = (u->first_byte & 0x04) != 0;
      if (bit == remote_phase) {
        payload = open_payload(lv.remote->packet, pkt, header_len, pn);
      } else if (prev_remote && pn < phase_first_pn_remote) {
        payload = open_payload(prev_remote->packet, pkt, header_len, pn);
      } else if (next_remote) {
        payload = open_payload(next_remote->packet, pkt, header_len, pn);
        phase_changed = payload.has_value();
      }
    } else {
      payload = open_payload(lv.remote->packet, pkt, header_len, pn);
    }
    if (!payload) {
      if (++auth_failures >= aead_integrity_limit(lv.remote->aead)) {
        fail(TransportError(ErrorCode::AeadLimitReached, "too many forged packets"));
      }
      return false;
    }
    std::uint8_t reserved = (u->first_byte & 0x80) ? (u->first_byte & 0x0c) : (u->first_byte & 0x18);
    if (reserved) {
      fail(TransportError(ErrorCode::ProtocolViolation, "reserved header bits set"));
      return true;
    }
    const bool newest = sp.largest_received && pn > *sp.largest_received;  // the usual case: no lookup
    if (!newest && (sp.received.contains(pn) ||
                    (sp.received.min() && pn < *sp.received.min() && sp.received.size() >= kMaxAckRanges))) {
      return true;  // duplicate
    }
    if (phase_changed) on_peer_key_update(pn);

    if (c.side_ == Side::Client && !got_first_server_packet && level == Level::Initial) {
      got_first_server_packet = true;
      peer_initial_scid = h.scid;
      peer_cids[0] = {h.scid, std::nullopt, 0};
    }
    if (c.side_ == Side::Server && level == Level::Handshake) {
      // The client used keys it can only have from our Initial: its
      // address is proven, and Initial keys are no longer needed.
      p.validated = true;
      discard_space(kInitial);
    }
    auto nframes = decode_frames_into(*payload, h.type, rx_frames);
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
    bool out_of_order = sp.largest_received && pn != *sp.largest_received + 1;
    if (!sp.largest_received || pn > *sp.largest_received) {
      sp.largest_received = pn;
      sp.largest_received_time = now;
      if (c.side_ == Side::Server && si == kApp && non_probing && from != p.remote) on_peer_migrated(from, pkt.size());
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

  std::uint64_t phase_first_pn_remote = 0;

  void on_peer_key_update(std::uint64_t pn) {
    prev_remote = std::move(levels[3].remote);
    levels[3].remote = std::move(next_remote);
    next_remote = levels[3].remote->next_phase();
    prev_remote_discard = now + three_pto();
    phase_first_pn_remote = pn;
    remote_phase = !remote_phase;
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

  bool start_key_update() {
    // Not before the previous update completed and was acknowledged.
    if (!c.handshake_confirmed_ || !phase_acked || !levels[3].local || local_phase != remote_phase) {
      return false;
    }
    levels[3].local = levels[3].local->next_phase();
    local_phase = !local_phase;
    phase_first_pn = path0().space.next_pn;
    phase_acked = false;
    phase_packets = 0;
    return true;
  }

  void on_peer_migrated(const SocketAddr& from, std::size_t received) {
    if (cfg.disable_active_migration) return;
    Path& p = path0();
    p.remote = from;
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

  void start_validation(Path& p) {
    std::array<std::uint8_t, 8> d{};
    random_bytes(d);
    p.challenge = d;
    p.challenge_pending = true;
    Duration t = std::max<Duration>(three_pto(), cfg.initial_rtt * 6);
    p.challenge_deadline = now + t;
  }

  // ---------------------------------------------------------------- sending

  const ConnectionId& dcid_for(const Path& p) const {
    auto it = peer_cids.find(p.peer_cid_seq);
    if (it != peer_cids.end()) return it->second.cid;
    return initial_dcid;
  }

  const ConnectionId& our_scid() const { return local_cids.begin()->second.cid; }

  bool control_pending() const {
    const Path& p = path0();
    if (handshake_done_pending || max_data_pending || max_streams_pending[0] || max_streams_pending[1] ||
        !new_cid_pending.empty() || !retire_pending.empty() || !new_token_pending.empty() || ping_pending ||
        p.challenge_pending || !p.responses.empty() || data_blocked_pending || !raw_frames.empty()) {
      return true;
    }
    for (StreamId id : ctl_streams) {
      auto it = streams.find(id);
      if (it == streams.end()) continue;
      const Stream& s = it->second;
      if (s.reset_pending || s.stop_pending || s.max_data_pending) return true;
    }
    return false;
  }

  bool stream_data_pending() const {
    for (StreamId id : send_queue) {
      auto it = streams.find(id);
      if (it == streams.end()) continue;
      const Stream& s = it->second;
      if (s.reset_code) continue;
      if (s.send.has_pending(std::min(s.send_max, s.send.sent_offset() + (peer_max_data - data_sent)))) return true;
      if (s.fin_requested && !s.fin_sent && s.send.sent_offset() == s.send.end()) return true;
    }
    return false;
  }

  bool eliciting_pending(Level l) const {
    SpaceIdx si = space_of(l);
    const Space& sp = si == kApp ? path0().space : spaces[si];
    const auto& lv = levels[static_cast<std::size_t>(l)];
    if (!lv.local) return false;
    if (sp.probes > 0) return true;
    if (lv.send.has_pending(UINT64_MAX)) return true;
    if (l == Level::OneRtt) {
      if (!c.handshake_complete_) return false;
      return control_pending() || stream_data_pending();
    }
    return false;
  }

  bool ack_ready(const Space& sp) const {
    return sp.ack_needed && (sp.ack_immediate || (sp.ack_deadline && *sp.ack_deadline <= now));
  }

  template <class F>
  bool try_frame(Buffer& dg, std::size_t end, F&& write) {
    std::size_t before = dg.size();
    Writer w(dg);
    write(w);
    if (dg.size() > end) {
      dg.resize(before);
      return false;
    }
    return true;
  }

  // Appends one packet at level `l`; false (nothing appended) when there
  // was nothing to put in it or no room.
  bool build_packet(Level l, Buffer& dg, std::size_t limit, bool allow_eliciting, std::size_t pad_to,
                    bool mtu_probe = false) {
    SpaceIdx si = space_of(l);
    Path& p = path0();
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
      AckFrame& ack = tx_ack;
      ack.ranges.clear();
      ack.ack_delay = 0;
      for (auto it = sp.received.ranges().rbegin(); it != sp.received.ranges().rend(); ++it) {
        ack.ranges.push_back({it->first, it->second - 1});
      }
      if (si == kApp) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - sp.largest_received_time).count();
        ack.ack_delay = static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0)) >> cfg.ack_delay_exponent;
      }
      const EcnCounts& ec = sp.ecn_received;
      if (ec.ect0 || ec.ect1 || ec.ce) {
        ack.ecn = ec;
      } else {
        ack.ecn.reset();
      }
      while (!ack.ranges.empty() && !try_frame(dg, end, [&](Writer& fw) { encode_ack_frame(fw, ack); })) {
        ack.ranges.pop_back();
      }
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
      if (l == Level::OneRtt && c.handshake_complete_) write_app_control(dg, end, p, sent, eliciting);
      write_crypto();
      if (l == Level::OneRtt && c.handshake_complete_) write_streams(dg, end, sent, eliciting);
      if (!eliciting && (sp.probes > 0 || (ping_pending && l == Level::OneRtt))) {
        if (try_frame(dg, end, [&](Writer& fw) { fw.u8(frame_type::Ping); })) {
          eliciting = true;
          if (l == Level::OneRtt) ping_pending = false;
        }
      }
    }

    if (mtu_probe && try_frame(dg, end, [&](Writer& fw) { fw.u8(frame_type::Ping); })) eliciting = true;
    if (full_size && l == Level::OneRtt) {
      pad_to = std::max(pad_to, std::min(limit, dg_base + kMinInitialDatagram));
      full_size = false;
    }
    bool padding_only = dg.size() == payload_start && pad_to > 0;
    if (dg.size() == payload_start && !padding_only) {
      dg.resize(start);
      return false;
    }
    // The header-protection sample needs 4 bytes after the packet number start.
    std::size_t min_end = pn_offset + 4;
    std::size_t want_end = std::max(min_end, dg.size());
    if (pad_to > 0 && pad_to - kAeadTagLen > want_end) want_end = std::min(pad_to - kAeadTagLen, end);
    // Only ack-eliciting or padded packets count as in flight: a peer need
    // never acknowledge a packet of ACK frames alone, so counting those
    // would fill the congestion window of a receiver that only reads.
    const bool padded = dg.size() < want_end;
    if (padded) dg.resize(want_end, 0);
    if (long_hdr) put_varint_fixed(dg.data() + len_pos, dg.size() - pn_offset + kAeadTagLen, 2);
    dg.resize(dg.size() + kAeadTagLen);
    seal_packet(*lv.local, std::span<std::uint8_t>(dg).subspan(start), pn_offset - start, pn_len, pn);
    ++sp.next_pn;

    sent.size = static_cast<std::uint32_t>(dg.size() - start);
    sent.ack_eliciting = eliciting;
    sent.mtu_probe = mtu_probe;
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
      if (!eliciting_since_receive && c.state_ != State::Closing) {
        reset_idle();
        eliciting_since_receive = true;
      }
    }
    if (sent.in_flight || !sent.frames.empty()) sp.sent.add(pn, std::move(sent));
    if (l == Level::OneRtt && ++phase_packets >= cfg.key_update_interval) start_key_update();
    if (l == Level::Handshake && c.side_ == Side::Client) discard_space(kInitial);
    return true;
  }

  AckFrame tx_ack;  // reused: its ranges keep their storage
  bool tx_ecn = false;  // the datagram being built leaves ECT(0)-marked
  Ecn rx_ecn = Ecn::NotEct;  // marks of the datagram being received

  // Marks go out on a path being tried or found to carry them, once only
  // 1-RTT packets are sent.
  bool ecn_marking(const Path& p) const {
    return cfg.ecn && c.handshake_confirmed_ && (p.ecn == EcnState::Testing || p.ecn == EcnState::Capable);
  }

  void ecn_fail(Path& p) {
    if (p.ecn == EcnState::Failed) return;
    util::diag::debug("ruvo::quic", "ECN marks not carried by the path; sending without them");
    p.ecn = EcnState::Failed;
  }

  // The peer's ECN counts in an ACK that raised the largest acknowledged
  // number and newly acknowledged `marked` of our ECT(0) packets, the
  // largest of them sent at `largest_sent`.
  void on_ecn_counts(Path& p, const std::optional<EcnCounts>& counts, std::uint64_t marked, Instant largest_sent) {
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
      p.cc->on_congestion_event(now, largest_sent);
    }
  }

  // Where the datagram being built starts in its buffer.
  std::size_t dg_base = 0;

  // Set when a packet carries PATH_CHALLENGE or PATH_RESPONSE: its datagram
  // goes out at full size, which also proves the path carries 1200 bytes.
  bool full_size = false;

  void write_app_control(Buffer& dg, std::size_t end, Path& p, SentPacket& sent, bool& eliciting) {
    auto add = [&](const Frame& f, SentFrame rec, bool record) {
      if (!try_frame(dg, end, [&](Writer& fw) { encode_frame(fw, f); })) return false;
      if (record) sent.frames.push_back(rec);
      eliciting = true;
      return true;
    };
    if (handshake_done_pending && add(HandshakeDoneFrame{}, {SentFrame::HandshakeDone}, true)) {
      handshake_done_pending = false;
    }
    while (!p.responses.empty() && add(PathResponseFrame{p.responses.front()}, {}, false)) {
      p.responses.pop_front();
      full_size = true;
    }
    if (p.challenge_pending && p.challenge && add(PathChallengeFrame{*p.challenge}, {}, false)) {
      p.challenge_pending = false;
      full_size = true;
    }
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
      if (s.reset_pending || s.stop_pending || s.max_data_pending) {
        ++cit;
      } else {
        cit = ctl_streams.erase(cit);
      }
    }
    if (data_blocked_pending && add(DataBlockedFrame{peer_max_data}, {SentFrame::DataBlocked}, true)) {
      data_blocked_pending = false;
    }
    while (!raw_frames.empty() && dg.size() + raw_frames.front().size() <= end) {
      dg.insert(dg.end(), raw_frames.front().begin(), raw_frames.front().end());
      raw_frames.pop_front();
      eliciting = true;
    }
  }

  void write_streams(Buffer& dg, std::size_t end, SentPacket& sent, bool& eliciting) {
    std::size_t rounds = send_queue.size();
    while (rounds-- > 0 && !send_queue.empty()) {
      std::size_t room = end > dg.size() ? end - dg.size() : 0;
      if (room < 24) break;
      StreamId id = send_queue.front();
      send_queue.pop_front();
      auto it = streams.find(id);
      if (it == streams.end()) continue;
      Stream& s = it->second;
      s.in_send_queue = false;
      if (s.reset_code) continue;
      std::uint64_t conn_room = peer_max_data - data_sent;
      std::uint64_t limit = std::min(s.send_max, s.send.sent_offset() + conn_room);
      std::size_t hdr_max = 1 + 8 + 8 + 2;
      auto next = s.send.next(room - hdr_max, limit);
      bool fin_only = !next && s.fin_requested && !s.fin_sent && s.send.sent_offset() == s.send.end();
      if (!next && !fin_only) {
        if (s.send.sent_offset() < s.send.end()) {
          // Blocked by flow control.
          if (s.send.sent_offset() >= s.send_max) s.writable_wanted = true;
          if (conn_room == 0) data_blocked_pending = true;
        }
        continue;
      }
      std::uint64_t off = next ? next->first : s.send.end();
      std::size_t len = next ? next->second : 0;
      bool fin = s.fin_requested && off + len == s.send.end();
      std::size_t hs = stream_frame_header_size(id, off, len, true);
      if (hs + len > room) len = room - hs;
      if (fin && off + len != s.send.end()) fin = false;
      Writer w(dg);
      write_stream_frame_header(w, id, off, len, fin, true);
      s.send.append_to(off, len, dg);
      std::uint64_t before = s.send.sent_offset();
      s.send.on_sent(off, len);
      if (s.send.sent_offset() > before) data_sent += s.send.sent_offset() - before;
      if (fin) s.fin_sent = true;
      record_frame(sent, SentFrame::Stream, 0, fin, id, off, len);
      eliciting = true;
      bool more = s.send.has_pending(std::min(s.send_max, s.send.sent_offset() + (peer_max_data - data_sent))) ||
                  (s.fin_requested && !s.fin_sent);
      if (more) queue_send(s);
    }
  }

  // Back to the safe size and a fresh search later.
  void restart_mtu_discovery(Path& p, std::optional<Instant> not_before) {
    p.mtu = cfg.max_datagram_size;
    p.mtu_candidates.clear();
    p.mtu_index = 0;
    p.mtu_tries = 0;
    p.mtu_started = false;
    p.mtu_probe_in_flight = false;
    p.mtu_search_again = not_before;
  }

  bool mtu_probe_due(Path& p) {
    if (!c.handshake_confirmed_ || !p.validated || !levels[3].local) return false;
    if (p.mtu_search_again) {
      if (now < *p.mtu_search_again) return false;
      p.mtu_search_again.reset();
    }
    if (!p.mtu_started) {
      p.mtu_started = true;
      std::size_t ceiling = std::min<std::size_t>(cfg.max_probed_datagram_size,
                                                  c.peer_params_ ? c.peer_params_->max_udp_payload_size : 0);
      for (std::size_t size : {ceiling, std::size_t{1400}, std::size_t{1350}, std::size_t{1280}}) {
        if (size > p.mtu && size <= ceiling &&
            std::find(p.mtu_candidates.begin(), p.mtu_candidates.end(), size) == p.mtu_candidates.end()) {
          p.mtu_candidates.push_back(size);
        }
      }
    }
    return !p.mtu_probe_in_flight && p.mtu_index < p.mtu_candidates.size();
  }

  // Appends one datagram to `dg` (from its current end, `base`).
  std::optional<SocketAddr> poll_transmit_into(Instant t, Buffer& dg) {
    now = t;
    if (c.state_ == State::Closed || c.state_ == State::Draining) return std::nullopt;
    Path& p = path0();
    std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(max_datagram), p.mtu);
    if (c.side_ == Side::Server && !p.validated) {
      std::uint64_t allowance = 3 * p.bytes_received;
      allowance = allowance > p.bytes_sent ? allowance - p.bytes_sent : 0;
      if (allowance < limit) limit = static_cast<std::size_t>(allowance);
      if (limit < kMinPacketSpace + 16) return std::nullopt;
    }
    const std::size_t base = dg.size();
    dg_base = base;
    tx_ecn = ecn_marking(p);
    if (dg.capacity() < base + limit) dg.reserve(std::max(base + limit, 2 * dg.capacity()));
    auto sent_len = [&] { return dg.size() - base; };
    if (c.state_ == State::Closing) {
      if (!close_send_pending) return std::nullopt;
      close_send_pending = false;
      for (Level l : {Level::Initial, Level::Handshake, Level::OneRtt}) {
        SpaceIdx si = space_of(l);
        if (si != kApp && spaces[si].discarded) continue;
        if (l == Level::OneRtt && !c.handshake_complete_) continue;
        build_packet(l, dg, base + limit, false, 0);
      }
      if (sent_len() == 0) return std::nullopt;
      p.bytes_sent += sent_len();
      return p.remote;
    }
    bool probing = spaces[kInitial].probes > 0 || spaces[kHandshake].probes > 0 || p.space.probes > 0;
    bool cc_ok = probing || p.bytes_in_flight < p.cc->window();
    bool paced = false;
    if (cc_ok && !probing) {
      Instant when = p.pacer.next_send_time(now, limit, p.cc->window(), p.rtt);
      if (when > now) {
        pace_until = when;
        paced = true;
      }
    }
    if (!paced) pace_until.reset();
    bool allow = cc_ok && !paced;
    if (allow && mtu_probe_due(p)) {
      std::size_t size = p.mtu_candidates[p.mtu_index];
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
    if (must_pad() && !last_short && sent_len() < kMinInitialDatagram && limit >= kMinInitialDatagram) {
      Level pad_level = levels[2].local && !spaces[kHandshake].discarded ? Level::Handshake : Level::Initial;
      if (pad_level == Level::Initial && spaces[kInitial].discarded) pad_level = Level::Handshake;
      build_packet(pad_level, dg, base + kMinInitialDatagram, false, base + kMinInitialDatagram);
    }
    p.bytes_sent += sent_len();
    return p.remote;
  }

  // ---------------------------------------------------------------- timers

  struct PtoChoice {
    Instant time;
    SpaceIdx space;
  };

  std::optional<PtoChoice> pto_time() const {
    const Path& p = path0();
    Duration base = p.rtt.pto_base() * (1 << std::min(p.pto_count, 16));
    std::optional<PtoChoice> best;
    bool any_in_flight = false;
    for (SpaceIdx si : {kInitial, kHandshake, kApp}) {
      const Space& sp = si == kApp ? p.space : spaces[si];
      if (si != kApp && sp.discarded) continue;
      if (sp.ack_eliciting_in_flight == 0 || !sp.last_ack_eliciting_sent) continue;
      any_in_flight = true;
      if (si == kApp && !c.handshake_confirmed_) continue;
      Duration d = base;
      if (si == kApp) d += peer_max_ack_delay * (1 << std::min(p.pto_count, 16));
      Instant t = *sp.last_ack_eliciting_sent + d;
      if (!best || t < best->time) best = PtoChoice{t, si};
    }
    if (!any_in_flight && c.side_ == Side::Client && !c.handshake_confirmed_ && !c.handshake_complete_) {
      // Anti-deadlock: the server may be blocked by its amplification limit.
      SpaceIdx si = levels[2].local ? kHandshake : kInitial;
      Instant from = last_activity;
      return PtoChoice{from + base, si};
    }
    return best;
  }

  Instant last_activity{};

  std::optional<Instant> loss_timer() const {
    std::optional<Instant> t;
    const Path& p = path0();
    for (SpaceIdx si : {kInitial, kHandshake, kApp}) {
      const Space& sp = si == kApp ? p.space : spaces[si];
      if (sp.loss_time && (!t || *sp.loss_time < *t)) t = sp.loss_time;
    }
    if (t) return t;
    if (auto pto = pto_time()) return pto->time;
    return std::nullopt;
  }

  std::optional<Instant> next_timeout() const {
    if (c.state_ == State::Closed) return std::nullopt;
    if (c.state_ == State::Closing || c.state_ == State::Draining) return close_deadline;
    std::optional<Instant> t;
    auto take = [&](std::optional<Instant> x) {
      if (x && (!t || *x < *t)) t = x;
    };
    take(idle_deadline);
    take(loss_timer());
    const Path& p = path0();
    for (SpaceIdx si : {kInitial, kHandshake, kApp}) {
      const Space& sp = si == kApp ? p.space : spaces[si];
      if (sp.ack_needed) take(sp.ack_deadline);
    }
    take(pace_until);
    take(keep_alive_at);
    take(p.challenge_deadline);
    take(prev_remote_discard);
    return t;
  }

  void on_pto() {
    Path& p = path0();
    auto choice = pto_time();
    if (!choice) return;
    ++p.pto_count;
    ++p.stats.ptos;
    // Nothing acknowledged over two PTOs while datagrams were larger than
    // the safe size: the path may have begun to drop those (a route or
    // tunnel with less room than discovery found).  The probes and what
    // they resend go at the safe size, so the connection carries on.
    if (p.pto_count >= kBlackHolePtos && p.mtu > cfg.max_datagram_size) {
      util::diag::debug("ruvo::quic", "datagrams above the safe size go unanswered; falling back to it",
                        {{"size", std::to_string(p.mtu)}});
      restart_mtu_discovery(p, now + kMtuSearchAgainAfter);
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

  void handle_timeout(Instant t) {
    now = t;
    if (c.state_ == State::Closed) return;
    if (c.state_ == State::Closing || c.state_ == State::Draining) {
      if (close_deadline && now >= *close_deadline) terminate(*c.close_reason_);
      return;
    }
    if (idle_deadline && now >= *idle_deadline) {
      terminate(CloseReason(CloseReason::Kind::IdleTimeout));
      return;
    }
    Path& p = path0();
    for (SpaceIdx si : {kInitial, kHandshake, kApp}) {
      Space& sp = si == kApp ? p.space : spaces[si];
      if (sp.ack_deadline && now >= *sp.ack_deadline) {
        sp.ack_immediate = true;
        sp.ack_deadline.reset();
      }
    }
    bool loss_fired = false;
    for (SpaceIdx si : {kInitial, kHandshake, kApp}) {
      Space& sp = si == kApp ? p.space : spaces[si];
      if (sp.loss_time && now >= *sp.loss_time) {
        detect_lost(si, p);
        loss_fired = true;
      }
    }
    if (!loss_fired) {
      if (auto pto = pto_time(); pto && now >= pto->time) on_pto();
    }
    if (pace_until && now >= *pace_until) pace_until.reset();
    if (keep_alive_at && now >= *keep_alive_at) {
      ping_pending = true;
      keep_alive_at = now + cfg.keep_alive_interval;
    }
    if (p.challenge_deadline && now >= *p.challenge_deadline) {
      // A challenge not yet sent is dropped too: left pending with nothing
      // to send, it keeps the connection sending packets that ask for an
      // acknowledgement, and two such peers answer each other without end.
      p.challenge.reset();
      p.challenge_pending = false;
      p.challenge_deadline.reset();
      Event e{Event::Kind::PathValidationFailed};
      e.path = p.id;
      emit(std::move(e));
    }
    if (prev_remote_discard && now >= *prev_remote_discard) {
      prev_remote.reset();
      prev_remote_discard.reset();
    }
  }
};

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
  Buffer d(std::max<std::size_t>(cfg.transport.cid_len, 8));
  random_bytes(d);
  m.initial_dcid = ConnectionId(d);
  c->original_dcid_ = m.initial_dcid;
  m.issue_cid();
  m.token = cfg.token;
  m.install_initial_keys(m.initial_dcid);
  auto tls = TlsSession::client(cfg.tls, cfg.server_name, encode_transport_params(m.local_params()), cfg.session);
  if (!tls) return std::unexpected(tls.error());
  m.tls = std::move(*tls);
  if (auto r = m.tls->start(); !r) return std::unexpected(r.error());
  m.pull_tls();
  m.reset_idle();
  return c;
}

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
  c->original_dcid_ = original_dcid ? *original_dcid : hdr.dcid;
  m.retry_scid = retry_scid;
  m.peer_initial_scid = hdr.scid;
  m.peer_cids[0] = {hdr.scid, std::nullopt, 0};
  m.issue_cid();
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

void Connection::receive(ByteView datagram, const SocketAddr& from, Instant now, Ecn ecn) {
  impl_->last_activity = now;
  impl_->receive(datagram, from, now, ecn);
}

void Connection::receive_in_place(std::span<std::uint8_t> datagram, const SocketAddr& from, Instant now, Ecn ecn) {
  impl_->last_activity = now;
  impl_->receive_in_place(datagram, from, now, ecn);
}

std::optional<SocketAddr> Connection::poll_transmit_into(Instant now, Buffer& out, Ecn* ecn) {
  auto to = impl_->poll_transmit_into(now, out);
  if (to) impl_->last_activity = now;
  if (ecn) *ecn = to && impl_->tx_ecn ? Ecn::Ect0 : Ecn::NotEct;
  return to;
}

std::optional<Transmit> Connection::poll_transmit(Instant now) {
  Buffer dg;
  Ecn ecn = Ecn::NotEct;
  auto to = poll_transmit_into(now, dg, &ecn);
  if (!to) return std::nullopt;
  return Transmit{*to, std::move(dg), ecn};
}

std::optional<Instant> Connection::next_timeout() const { return impl_->next_timeout(); }
void Connection::handle_timeout(Instant now) { impl_->handle_timeout(now); }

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

void Connection::abandon(std::string_view why) {
  if (is_closed()) return;
  impl_->terminate(CloseReason(CloseReason::Kind::IdleTimeout, 0, 0, std::string(why)));
}

bool Connection::is_resumed() const { return impl_->tls->resumed(); }

const std::string& Connection::alpn() const { return impl_->tls->alpn(); }
const std::vector<Buffer>& Connection::peer_certificates() const { return impl_->tls->peer_certificates(); }

std::uint64_t Connection::local_cids_generation() const { return impl_->cid_generation; }

std::vector<ConnectionId> Connection::local_cids() const {
  std::vector<ConnectionId> out;
  for (const auto& [seq, lc] : impl_->local_cids) out.push_back(lc.cid);
  return out;
}

PathStats Connection::path_stats(PathId id) const {
  if (id >= impl_->paths.size()) return {};
  const Path& p = *impl_->paths[id];
  PathStats s = p.stats;
  s.rtt = p.rtt.smoothed();
  s.min_rtt = p.rtt.min();
  s.cwnd = p.cc->window();
  s.bytes_in_flight = p.bytes_in_flight;
  s.max_datagram = std::min<std::size_t>(static_cast<std::size_t>(impl_->max_datagram), p.mtu);
  s.ecn = p.ecn == EcnState::Capable && impl_->cfg.ecn;
  return s;
}

const SocketAddr& Connection::remote_address(PathId id) const {
  return impl_->paths.at(id)->remote;
}

std::optional<StreamId> Connection::open_stream(Dir dir) {
  Impl& m = *impl_;
  if (state_ != State::Established && state_ != State::Handshake) return std::nullopt;
  if (!handshake_complete_) return std::nullopt;
  int d = dir == Dir::Uni ? 1 : 0;
  if (m.local_opened[d] >= m.peer_max_streams[d]) {
    m.streams_blocked_pending[d] = true;
    return std::nullopt;
  }
  StreamId id = (m.local_opened[d]++ << 2) | (dir == Dir::Uni ? 2u : 0u) | (side_ == Side::Server ? 1u : 0u);
  m.create_stream(id);
  return id;
}

namespace {
template <class T>
util::Result<T, StreamError> serr(StreamError e) {
  return std::unexpected(e);
}
}  // namespace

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
  std::uint64_t stream_room = s.send_max > s.send.end() ? s.send_max - s.send.end() : 0;
  std::uint64_t conn_room = m.peer_max_data > m.data_sent + buffered ? m.peer_max_data - m.data_sent - buffered : 0;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({data.size(), stream_room, conn_room}));
  if (n == 0 && !data.empty()) {
    if (close_reason_) return serr<std::size_t>(StreamError::Closed);
    if (s.can_send && !s.stopped_code && !s.reset_code && !s.fin_requested) {
      s.writable_wanted = true;
      return serr<std::size_t>(StreamError::Blocked);
    }
  }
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
  if (s.reset_code || s.fin_acked) return {};
  s.reset_code = code;
  s.reset_final_size = s.send.sent_offset();
  s.reset_pending = true;
  m.ctl_streams.insert(id);
  return {};
}

util::Result<void, StreamError> Connection::stop(StreamId id, std::uint64_t code) {
  Impl& m = *impl_;
  auto it = m.streams.find(id);
  if (it == m.streams.end()) return serr<void>(StreamError::UnknownStream);
  Stream& s = it->second;
  if (!s.can_recv) return serr<void>(StreamError::WrongDirection);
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
  if (s.peer_reset_code) return serr<ReadResult>(StreamError::Reset);
  ReadResult r;
  r.data = s.recv.read(max);
  if (!r.data.empty()) m.on_stream_consumed(s, r.data.size());
  if (s.final_size && s.recv.read_offset() == *s.final_size) {
    r.fin = true;
    s.fin_read = true;
    m.maybe_free_stream(id);
  } else if (r.data.empty()) {
    if (close_reason_) return serr<ReadResult>(StreamError::Closed);
    return serr<ReadResult>(StreamError::Blocked);
  }
  return r;
}

std::uint64_t Connection::stream_send_buffered(StreamId id) const {
  auto it = impl_->streams.find(id);
  return it == impl_->streams.end() ? 0 : it->second.send.unacked_bytes();
}

void Connection::close(std::uint64_t app_code, std::string_view reason, Instant now) {
  Impl& m = *impl_;
  m.now = now;
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  m.close_error = TransportError{};
  m.close_error->code = app_code;
  m.close_error->reason = std::string(reason);
  m.close_app = true;
  m.close_send_pending = true;
  state_ = State::Closing;
  m.close_deadline = now + m.three_pto();
  m.enter_closed_reason(CloseReason(CloseReason::Kind::LocalApplication, app_code, 0, std::string(reason)));
}

bool Connection::initiate_key_update() { return impl_->start_key_update(); }

void Connection::validate_path(PathId id, Instant now) {
  impl_->now = now;
  if (id < impl_->paths.size()) impl_->start_validation(*impl_->paths[id]);
}

void Connection::ping() { impl_->ping_pending = true; }

void Connection::queue_raw_frame(Buffer encoded) { impl_->raw_frames.push_back(std::move(encoded)); }

}  // namespace ruvo::quic
