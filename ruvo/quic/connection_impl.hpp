// The state of a connection, shared by the files that implement it:
// connection_handshake (set-up, keys, handshake, key update),
// connection_streams (streams and flow control), connection_receive
// (datagrams, packets and frames in), connection_send (packets out),
// connection_recovery (acknowledgements, loss, PTO, ECN),
// connection_timers (closing, idle time-out, timers), connection_paths
// (multipath), connection_extensions (the extensions' frames) and
// connection (the public `Connection`).  Internal to ruvo/quic.
#pragma once

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "ruvo/quic/address_token.hpp"
#include "ruvo/quic/connection.hpp"
#include "ruvo/quic/packet.hpp"

namespace ruvo::quic {

namespace detail {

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
// Once a path has an RTT sample, its PTO period doubles with each expiry
// only up to this (or twice the first period, when longer): after an
// outage the next probe comes at most this late, not up to as long again
// as the outage lasted.
constexpr Duration kMaxPtoPeriod = std::chrono::milliseconds(250);
// Datagrams marked while a path's ECN is tried out; if every one of them is
// lost, the path drops the marks (or the packets).
constexpr std::uint64_t kEcnTestingPackets = 10;

enum SpaceIdx : std::uint8_t { kInitial = 0, kHandshake = 1, kApp = 2 };

inline SpaceIdx space_of(Level l) {
  switch (l) {
    case Level::Initial: return kInitial;
    case Level::Handshake: return kHandshake;
    default: return kApp;
  }
}

inline Level level_of_space(SpaceIdx s) {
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
inline void record_frame(SentPacket& p, SentFrame::Kind kind, std::uint8_t level, bool fin, std::uint64_t id,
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
inline void record_frame(SentPacket& p, SentFrame::Kind kind, std::uint8_t level, bool fin, std::uint64_t id,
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
  bool by_time = false;        // declared by the time threshold, not the packet one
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
  SocketAddr local;  // unspecified (port 0) when not known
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
  std::optional<Instant> first_rtt_sample;  // when the path's RTT was first measured
  bool recovery_packet = false;  // one packet may pass the window: recovery just began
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
  std::size_t mtu_fallback_from = 0;        // the size before that fallback, until one is acknowledged
  EcnState ecn = EcnState::Testing;
  std::uint64_t ecn_marked_sent = 0;   // 1-RTT packets sent with ECT(0)
  std::uint64_t ecn_marked_acked = 0, ecn_marked_lost = 0;
  EcnCounts ecn_peer;                  // the peer's counts as last validated
  PathStats stats;
  // Multipath.  Our status (sent in PATH_STATUS frames, numbered per path)
  // and the peer's.
  PathStatus status = PathStatus::Available;
  std::uint64_t status_seq = 0;
  bool status_pending = false;
  std::optional<PathStatus> remote_status;
  std::optional<std::uint64_t> remote_status_seq;
  // Abandoned: nothing more is sent on it; its state goes at `discard_at`.
  bool abandoned = false;
  std::optional<Instant> discard_at;
  bool established = false;   // validated and reported (path 0 always)
  Instant last_received{};
  std::optional<Duration> idle_timeout;  // overrides the configured one
  std::optional<Instant> keep_alive_at;
  bool ping_pending = false;
  // Address discovery: what the peer was last told it is seen from here.
  std::optional<SocketAddr> observed_reported;
  std::optional<ObservedAddressFrame> observed_pending;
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

// The connection ids of one path id above 0 (path 0 keeps the RFC 9000
// ones): sequence numbers count per path.
struct PathCids {
  std::map<std::uint64_t, LocalCid> local;
  std::uint64_t next_local_seq = 0;
  std::set<std::uint64_t> new_pending;
  std::map<std::uint64_t, PeerCid> peer;
  std::uint64_t peer_retire_prior_to = 0;
  std::set<std::uint64_t> retire_pending;
  bool used = false;       // a path with this id was opened (ids are never reused)
  bool abandoned = false;  // no more ids are issued for it
};

// Paths open at once at most, whatever the configuration says.
constexpr std::size_t kMaxPaths = 16;
// Connection ids issued for each path id above 0.
constexpr std::size_t kCidsPerPath = 2;
// Consecutive PTOs after which a path is given up, while another one works.
constexpr int kPathFailurePtos = 4;

inline Duration ms(std::uint64_t v) { return std::chrono::milliseconds(v); }

}  // namespace detail

using namespace detail;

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
  std::uint64_t cid_generation = 0;  // bumped whenever local_cids or a path id's local ids change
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
  // When the idle timer last restarted.  The deadline is worked out from it
  // when a timer is asked for, not on every packet: the PTO it depends on
  // costs a walk over the paths.
  std::optional<Instant> idle_since;
  std::optional<Instant> keep_alive_at;
  bool eliciting_since_receive = false;
  std::optional<Instant> pace_until;
  // extensions
  ExtensionParams peer_ext;
  FrameExtensions rx_ext;  // frames decoded: those of the negotiated extensions
  NatTraversal nat;
  // Extension frames in 1-RTT packets of path 0 not yet acknowledged, by
  // packet number: one that leaves the sent packets unacknowledged was lost.
  struct ExtSent {
    std::uint64_t pn = 0;
    Frame frame;
    PathId path = 0;
  };
  std::deque<ExtSent> ext_in_flight;
  // Address discovery: what we last told the peer it is seen from, and the
  // report waiting to be sent; what the peer last told us.
  std::optional<SocketAddr> observed_reported;
  std::uint64_t observed_next_seq = 0;
  std::optional<ObservedAddressFrame> observed_pending;
  std::optional<ObservedAddressFrame> observed_by_peer;
  SocketAddr rx_from;  // where the datagram being processed came from
  SocketAddr rx_local;  // where it arrived (port 0: not known)
  SocketAddr tx_local;  // where the datagram just built leaves from
  std::deque<std::pair<SocketAddr, std::array<std::uint8_t, 8>>> offpath_responses;
  // Multipath: ids of paths 1 and up; the largest path id we allow and the
  // peer allows; the next id we open; PATH_ABANDON frames to send.
  std::map<PathId, PathCids> path_cids;
  // The last destination id looked up among the path ids' own, and what it
  // named (none: path 0's or unknown).  Every packet asks twice, and nearly
  // all go to the same id; good while `cid_generation` stands.
  struct DcidMemo {
    ConnectionId cid;
    std::optional<PathId> path;
    std::optional<std::uint64_t> generation;
  };
  mutable DcidMemo dcid_memo;
  // Set whenever a path id's NEW or RETIRE connection id frame is queued;
  // cleared once none is found, so the common case skips the walk.
  mutable bool path_cid_frames_queued = false;
  PathId local_max_path_id = 0, peer_max_path_id = 0;
  bool max_path_id_pending = false;
  bool paths_blocked_pending = false;
  PathId next_path_id = 1;
  // Path ids below the floor are gone; so are those up to the highest one
  // given ids that have no entry.
  PathId path_floor = 1;
  PathId cids_issued_up_to = 0;
  std::map<PathId, std::uint64_t> abandon_pending;
  // The peer's status for path ids not open yet (it may come first).
  std::map<PathId, PathStatusFrame> early_status;
  std::size_t tx_rotation = 0;  // where the next datagram's search for a path starts
  Path* tx_path = nullptr;      // the path the datagram being built goes on
  Path* rx_path = nullptr;      // the path the packet being received came on
  std::size_t rx_size = 0;      // size of the datagram being received, once counted 0

  std::uint64_t peer_ack_delay_exponent = 3;
  Duration peer_max_ack_delay = ms(25);
  std::uint64_t max_datagram = 1200;

  std::uint64_t phase_first_pn_remote = 0;

  // the packet being received
  Buffer rx_copy;  // receive(ByteView) decrypts a copy, kept for its capacity
  std::vector<DecodedFrame> rx_frames;  // frames of the packet being processed, storage reused
  PacketHeader rx_header;               // header of the packet being processed
  Ecn rx_ecn = Ecn::NotEct;  // marks of the datagram being received

  // the datagram being built
  AckFrame tx_ack;  // reused: its ranges keep their storage
  bool tx_ecn = false;  // the datagram being built leaves ECT(0)-marked
  // Where the datagram being built starts in its buffer.
  std::size_t dg_base = 0;
  // Set when a packet carries PATH_CHALLENGE or PATH_RESPONSE: its datagram
  // goes out at full size, which also proves the path carries 1200 bytes.
  bool full_size = false;

  Instant last_activity{};

  explicit Impl(Connection& conn) : c(conn) {}

  Path& path0() { return *paths[0]; }
  const Path& path0() const { return *paths[0]; }
  // The path being sent on (path 0 outside a send).
  Path& tx() { return tx_path ? *tx_path : path0(); }
  Path* find_path(PathId id) {
    for (auto& p : paths) {
      if (p->id == id) return p.get();
    }
    return nullptr;
  }
  const Path* find_path(PathId id) const { return const_cast<Impl*>(this)->find_path(id); }
  // The first path not abandoned (path 0 when every one is).
  const Path& primary() const {
    for (const auto& p : paths) {
      if (!p->abandoned) return *p;
    }
    return path0();
  }

  // ------------------------------------------- multipath (connection_paths)

  bool multipath() const { return rx_ext.multipath; }
  // Whether the path may carry stream data now: validated, not abandoned,
  // and not Backup while an Available path can carry it.
  bool carries_app_data(const Path& p) const {
    // The only path carries everything, as without multipath.
    return paths.size() == 1 || carries_app_data_among(p);
  }
  bool carries_app_data_among(const Path& p) const;
  std::size_t open_path_count() const;
  // Ids for path ids we may use, up to both limits (after the handshake).
  void issue_path_cids();
  std::optional<PathId> path_of_dcid(const ConnectionId& dcid) const;
  // The path a 1-RTT packet to `dcid` belongs to, opened on the server when
  // the client starts a new one; null when it is gone (the packet is dropped).
  Path* rx_path_for(const ConnectionId& dcid, const SocketAddr& from);
  Path& add_path(PathId id, const SocketAddr& remote, const SocketAddr& local);
  void abandon_path(Path& p, PathAbandonReason why, std::uint64_t code);
  void discard_path(PathId id);
  WireResult<void> on_path_frame(SpaceIdx si, const DecodedFrame& df);
  bool path_frames_pending(const Path& p) const;
  void write_path_frames(Buffer& dg, std::size_t end, Path& p, bool& eliciting,
                         const std::function<bool(const Frame&, PathId)>& add);
  // A multipath frame whose packet was lost: queued again while it holds.
  // False for other frames.
  bool path_frame_lost(const Frame& f);
  void take_path_timers(std::optional<Instant>& t) const;
  void handle_path_timers();
  void path_validated(Path& p);
  Duration largest_pto() const;
  PathStats stats_of(const Path& p) const;
  void emit(Event e) { events.push_back(std::move(e)); }

  // ------------------------------------------- set-up, keys, handshake (connection_handshake)

  void init_common(const ConnectionConfig& cc);
  ConnectionId issue_cid();
  TransportParams local_params() const;
  void install_initial_keys(const ConnectionId& dcid);
  void pull_tls();
  void discard_space(SpaceIdx s);
  WireResult<void> on_handshake_complete();
  void confirm_handshake();
  Buffer make_new_token() const { return ruvo::quic::make_new_token(*token_key, path0().remote, now); }
  void on_peer_key_update(std::uint64_t pn);
  bool start_key_update();

  // ------------------------------------------- closing, idle time-out, timers (connection_timers)

  void enter_closed_reason(CloseReason r);
  // A connection error detected locally: send CONNECTION_CLOSE, then close.
  void fail(const TransportError& e);
  // The peer's close before 1-RTT hides the application's code behind
  // APPLICATION_ERROR; the 1-RTT copy that often follows in the same
  // datagram carries the real one.
  bool masked_app_close() const;
  void drain(CloseReason r);
  void terminate(CloseReason r);
  void reset_idle();
  std::optional<Instant> idle_deadline() const;
  std::optional<Instant> next_timeout() const;
  void handle_timeout(Instant t);

  // ------------------------------------------- streams and flow control (connection_streams)

  void apply_initial_send_max(Stream& s);
  Stream& create_stream(StreamId id);
  // The stream a received frame names, opening peer streams as needed.
  // Null with no error: a stream that is already closed.
  WireResult<Stream*> peer_stream(StreamId id, bool sending_frame, std::uint64_t ftype);
  void maybe_free_stream(StreamId id);
  // Each stream is in the queue once: a flag, not a search of the queue.
  void queue_send(Stream& s) {
    if (s.in_send_queue) return;
    s.in_send_queue = true;
    send_queue.push_back(s.id);
  }
  // Connection credit for bytes the application will not read (or read).
  void release_credit(std::uint64_t n);
  void on_stream_consumed(Stream& s, std::uint64_t n);
  WireResult<void> on_stream_frame(const StreamFrame& f, std::uint64_t ftype);
  bool stream_data_pending() const;
  void write_streams(Buffer& dg, std::size_t end, SentPacket& sent, bool& eliciting);

  // ------------------------------------------- acknowledgements, loss, PTO, ECN (connection_recovery)

  void on_packet_acked(SpaceIdx si, Path& p, std::uint64_t pn, SentPacket& pkt);
  // What an acknowledged packet carried is delivered.
  void ack_frames(const SentPacket& pkt);
  void on_packet_lost(SpaceIdx si, Path& p, SentPacket& pkt);
  // Puts what a lost (or probed) packet carried back into the send state.
  void requeue(const SentPacket& pkt);
  void detect_lost(SpaceIdx si, Path& p);
  // Whether the packets just declared lost (`lost`, by number) establish
  // persistent congestion (RFC 9002 §7.6.2).
  bool persistent_congestion(const Path& p, const Space& sp, std::span<const std::uint64_t> lost) const;
  // A packet declared lost was acknowledged after all.
  void on_spurious_loss(Path& p, LostRecord& r);
  WireResult<void> on_ack(SpaceIdx si, Path& p, const AckFrame& ack);
  // Marks go out on a path being tried or found to carry them, once only
  // 1-RTT packets are sent.
  bool ecn_marking(const Path& p) const {
    return cfg.ecn && c.handshake_confirmed_ && (p.ecn == EcnState::Testing || p.ecn == EcnState::Capable);
  }
  void ecn_fail(Path& p);
  // The peer's ECN counts in an ACK that raised the largest acknowledged
  // number and newly acknowledged `marked` of our ECT(0) packets, the
  // largest of them sent at `largest_sent`.
  void on_ecn_counts(Path& p, const std::optional<EcnCounts>& counts, std::uint64_t marked, Instant largest_sent);
  Duration pto_duration(const Path& p, bool with_ack_delay) const {
    Duration d = p.rtt.pto_base();
    if (with_ack_delay) d += peer_max_ack_delay;
    return d;
  }
  Duration three_pto() const { return largest_pto() * 3; }
  struct PtoChoice {
    Instant time;
    SpaceIdx space;
    std::size_t path = 0;  // index in `paths`
  };
  std::optional<PtoChoice> pto_time() const;
  std::optional<PtoChoice> pto_time_of(std::size_t path_index) const;
  std::optional<Instant> loss_timer() const;
  void on_pto();

  // ------------------------------------------- datagrams, packets and frames in (connection_receive)

  void receive(ByteView datagram, const SocketAddr& from, Instant t, Ecn ecn);
  // Decrypts in place: the datagram's bytes are garbage afterwards.
  void receive_in_place(std::span<std::uint8_t> buf, const SocketAddr& from, Instant t, Ecn ecn);
  void on_version_negotiation(const PacketHeader& h);
  void on_retry(const PacketHeader& h, std::span<std::uint8_t> pkt);
  // One packet of a datagram; true when it was authentic.
  bool process_packet(const PacketHeader& h, std::span<std::uint8_t> pkt, const SocketAddr& from);
  WireResult<void> on_frame(SpaceIdx si, Path& p, const DecodedFrame& df, bool& non_probing);
  // Frames of the extensions (connection_extensions.cpp).
  WireResult<void> on_extension_frame(SpaceIdx si, const DecodedFrame& df);
  void negotiate_extensions();
  bool has_ipv6_path() const;
  // Sending side of the extensions (connection_extensions.cpp).
  bool extension_frames_pending() const;
  void write_extension_frames(Buffer& dg, std::size_t end, Path& p, bool& eliciting);
  // Before an ACK of path 0 is processed: what it covers was delivered.
  void extension_frames_acked(PathId path, const AckFrame& ack);
  // Extension frames whose packets left without an acknowledgement are
  // queued again (each by its own policy).
  void extension_frames_lost();
  // One datagram off path 0: an answer to a PATH_CHALLENGE that came from
  // another address, else a PATH_CHALLENGE probe the NAT traversal asks
  // for; its destination.
  std::optional<SocketAddr> send_offpath(Buffer& dg);
  void write_offpath_datagram(Buffer& dg, const Frame& f);
  // With NAT traversal, a PATH_CHALLENGE from another address than path
  // 0's (a peer's probe) is answered there; whether it was.
  bool answer_offpath_challenge(const PathChallengeFrame& f);
  // Whether the NAT traversal took a PATH_RESPONSE as the answer to one of
  // its probes (then path validation does not see it).
  bool nat_claims_path_response(const PathResponseFrame& f);
  // Runs the NAT traversal's pending path opens: after an answered probe,
  // new connection ids from the peer or a higher maximum path id.
  void open_nat_paths();
  WireResult<void> on_crypto(Level level, const CryptoFrame& f);
  WireResult<void> on_new_cid(const NewConnectionIdFrame& f);
  void schedule_ack(SpaceIdx si, Space& sp, bool eliciting, bool out_of_order);
  // How long a lone ack-eliciting 1-RTT packet waits for company.
  Duration ack_delay() const;
  bool known_dcid(const ConnectionId& dcid) const;
  bool is_stateless_reset(ByteView d) const;
  // Only tokens of ids we send to count (RFC 9000 §10.3.1): a token of an
  // id never used or retired may be known to others.  Compared in constant
  // time, so that answers do not leak how much of a guess was right.
  template <class F>
  void for_each_reset_token_in_use(F&& f) const;
  bool is_reset_token(ByteView tail) const;
  void reset_tokens_into(std::vector<StatelessResetToken>& out) const;
  void on_peer_migrated(Path& p, const SocketAddr& from, std::size_t received);
  void start_validation(Path& p);

  // ------------------------------------------- packets out (connection_send)

  const ConnectionId& dcid_for(const Path& p) const {
    if (p.id != 0) {
      auto pc = path_cids.find(p.id);
      if (pc != path_cids.end()) {
        auto it = pc->second.peer.find(p.peer_cid_seq);
        if (it != pc->second.peer.end()) return it->second.cid;
      }
      return initial_dcid;
    }
    auto it = peer_cids.find(p.peer_cid_seq);
    if (it != peer_cids.end()) return it->second.cid;
    return initial_dcid;
  }
  const ConnectionId& our_scid() const { return local_cids.begin()->second.cid; }
  bool control_pending() const;
  bool eliciting_pending(Level l) const;
  bool ack_ready(const Space& sp) const {
    return sp.ack_needed && (sp.ack_immediate || (sp.ack_deadline && *sp.ack_deadline <= now));
  }
  template <class F>
  bool try_frame(Buffer& dg, std::size_t end, F&& write);
  // Appends one packet at level `l`; false (nothing appended) when there
  // was nothing to put in it or no room.
  bool build_packet(Level l, Buffer& dg, std::size_t limit, bool allow_eliciting, std::size_t pad_to,
                    bool mtu_probe = false);
  void write_app_control(Buffer& dg, std::size_t end, Path& p, SentPacket& sent, bool& eliciting);
  // Back to the safe size and a fresh search later.
  void restart_mtu_discovery(Path& p, std::optional<Instant> not_before);
  bool mtu_probe_due(Path& p);
  // Congestion control and pacing count in the path's current datagram size.
  void on_datagram_size(Path& p);
  // Appends one datagram to `dg` (from its current end, `base`).
  std::optional<SocketAddr> poll_transmit_into(Instant t, Buffer& dg);
  // One datagram on path `p` (its handshake levels too when it is path 0).
  std::optional<SocketAddr> poll_path(Path& p, Buffer& dg);
};

}  // namespace ruvo::quic
