#pragma once
// The sans-I/O QUIC connection.  It is fed datagrams with the address they
// came from and the current time, and hands back datagrams to send, the
// deadline of its next timer and events.  It never reads a clock and never
// touches a socket: the endpoint drives it.
//
// Paths: every path has its own packet number space for 1-RTT packets, its
// own RTT estimate, congestion controller and pacer, and uses connection ids
// bound to it.  Without multipath there is one path, id 0; Initial and
// Handshake packets always travel on path 0.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ruvo/quic/addr.hpp"
#include "ruvo/quic/crypto.hpp"
#include "ruvo/quic/extension_frames.hpp"
#include "ruvo/quic/extension_params.hpp"
#include "ruvo/quic/frame.hpp"
#include "ruvo/quic/nat_traversal.hpp"
#include "ruvo/quic/ranges.hpp"
#include "ruvo/quic/recovery.hpp"
#include "ruvo/quic/stream_buffers.hpp"
#include "ruvo/quic/tls.hpp"
#include "ruvo/quic/token_key.hpp"
#include "ruvo/quic/transport_params.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace ruvo::quic {

using StreamId = std::uint64_t;

enum class Dir : std::uint8_t { Bi, Uni };

// The two ECN bits of a datagram's IP header.
enum class Ecn : std::uint8_t { NotEct = 0, Ect1 = 1, Ect0 = 2, Ce = 3 };

inline bool stream_is_uni(StreamId id) { return (id & 0x2) != 0; }
inline Side stream_initiator(StreamId id) { return (id & 0x1) ? Side::Server : Side::Client; }

struct TransportConfig {
  std::uint64_t max_idle_timeout_ms = 30000;
  std::uint64_t initial_max_data = 16u << 20;
  // One stream may take the connection's whole window: a bulk reader that
  // pauses now and then (a store's write) does not stop the sender at a
  // quarter of it.  What a peer can make us hold stays the connection's.
  std::uint64_t initial_max_stream_data = 16u << 20;
  std::uint64_t max_streams_bidi = 100;
  std::uint64_t max_streams_uni = 100;
  std::uint64_t ack_delay_exponent = 3;
  std::uint64_t max_ack_delay_ms = 10;
  std::uint64_t active_connection_id_limit = 4;
  std::size_t cid_len = 8;
  // Datagrams start at this size (safe on any path)...
  std::size_t max_datagram_size = 1200;
  // ...and grow up to this size once probes of it are acknowledged (at most
  // the peer's max_udp_payload_size); not above max_datagram_size: no probing.
  std::size_t max_probed_datagram_size = 1452;
  Duration initial_rtt = kDefaultInitialRtt;
  CongestionAlgorithm congestion = CongestionAlgorithm::Cubic;
  // A PING at this interval keeps an idle connection open (0: never).
  Duration keep_alive_interval{0};
  // 1-RTT packets sealed with one key before the key is updated.
  std::uint64_t key_update_interval = std::uint64_t{1} << 22;
  bool disable_active_migration = false;
  // Datagrams are marked ECN-capable once the handshake is confirmed, as
  // long as the path is seen to carry the marks.
  bool ecn = true;
  // The extensions' parameters we send; none by default.  Their frames are
  // parsed and checked once negotiated.  Multipath needs
  // `extensions.initial_max_path_id` on both sides.
  ExtensionParams extensions{};
  // Multipath: paths open at once, at most (at most 16).  The largest path
  // id we allow starts at this minus 1 (or the smaller
  // `extensions.initial_max_path_id`) and grows by one per path gone.
  std::uint32_t max_concurrent_paths = 8;
  // Multipath: a path that received nothing for this long is abandoned
  // (0: only the connection's idle time-out applies); a PING on each path
  // at this interval keeps it open (0: never).
  Duration path_idle_timeout{0};
  Duration path_keep_alive_interval{0};
  // Client: a Handshake packet from another address than the server's is
  // taken as the server's new address instead of being discarded.
  bool accept_server_migration = false;
};

struct ConnectionConfig {
  TransportConfig transport;
  // Key of the endpoint's stateless-reset tokens (tokens for our ids).
  std::array<std::uint8_t, 32> reset_key{};
};

struct ClientConfig : ConnectionConfig {
  TlsClientConfig tls;
  std::string server_name;  // for verification only
  Buffer token;             // address-validation token from an earlier NEW_TOKEN
  Buffer session;           // a session to resume (from a SessionTicket event)
};

struct ServerConfig : ConnectionConfig {
  TlsServerConfig tls;
  std::shared_ptr<const TokenKey> token_key;  // seals NEW_TOKEN tokens
};

// Why a connection ended.
struct CloseReason {
  enum class Kind : std::uint8_t {
    LocalTransport,       // we closed with a transport error
    RemoteTransport,      // the peer's CONNECTION_CLOSE 0x1c
    LocalApplication,     // close() by our application
    RemoteApplication,    // the peer's CONNECTION_CLOSE 0x1d
    IdleTimeout,
    StatelessReset,
    VersionMismatch,
  };
  CloseReason() = default;
  explicit CloseReason(Kind k, std::uint64_t c = 0, std::uint64_t ft = 0, std::string r = {})
      : kind(k), code(c), frame_type(ft), reason(std::move(r)) {}
  Kind kind = Kind::LocalTransport;
  std::uint64_t code = 0;
  std::uint64_t frame_type = 0;
  std::string reason;
  std::string display() const;
};

// ---------------------------------------------------------------- paths

// How a path's owner wants it used: an Available path carries application
// data; a Backup path only while no Available one is usable.
enum class PathStatus : std::uint8_t { Available, Backup };
const char* path_status_name(PathStatus s);

// Why a path ended.
struct PathAbandonReason {
  enum class Kind : std::uint8_t {
    ApplicationClosed,           // close_path() (`error_code` the one given)
    ValidationFailed,            // the new path never answered its challenge
    TimedOut,                    // nothing received for its idle time-out, or lost (PTOs)
    UnusableAfterNetworkChange,  // network_change() said it does not survive
    RemoteAbandoned,             // the peer's PATH_ABANDON (`error_code` its code)
  };
  Kind kind = Kind::ApplicationClosed;
  std::uint64_t error_code = 0;
  std::string display() const;
  friend bool operator==(const PathAbandonReason&, const PathAbandonReason&) = default;
};

// Refusals of the operations on an open path.
enum class PathError : std::uint8_t {
  MultipathNotNegotiated,
  ClosedPath,    // no such path, or it was abandoned
  LastOpenPath,  // close_path(): the connection's only open path
};
const char* path_error_name(PathError e);

struct PathStats;

// What happened to a path; delivered as an Event of kind Path.
struct PathEvent {
  enum class Kind : std::uint8_t {
    Established,   // `id` validated and carrying packets (not for path 0)
    Abandoned,     // `id` no longer used (`reason`); its state is kept a while
    Discarded,     // `id`'s state is gone (`stats`: its last statistics)
    RemoteStatus,  // the peer set `id`'s status to `status`
    ObservedAddr,  // the peer reported seeing us from `addr` on `id`
  };
  Kind kind = Kind::Established;
  PathId id = 0;
  PathAbandonReason reason;
  PathStatus status = PathStatus::Available;
  SocketAddr addr;
  std::shared_ptr<const PathStats> stats;
};

struct Event {
  enum class Kind : std::uint8_t {
    HandshakeCompleted,
    HandshakeConfirmed,
    StreamOpened,     // the peer opened `stream`
    StreamReadable,   // data or the end of `stream` can be read
    StreamWritable,   // `stream` has flow-control room again
    StreamReset,      // the peer reset `stream` with `code`
    StreamStopped,    // the peer asked us to stop sending on `stream` (`code`)
    StreamsAvailable, // the peer raised a stream limit (`dir`)
    PathValidated,    // `path` answered its challenge
    PathValidationFailed,
    NewToken,         // client: a token for future connections (`token`)
    SessionTicket,    // client: a session to resume later (in `token`)
    ObservedAddress,  // the peer reported the address it sees us from (`address`)
    Path,             // something happened to a path (`path_event`)
    Closed,           // the connection ended; close_reason() says why
  };
  explicit Event(Kind k, StreamId s = 0, std::uint64_t c = 0) : kind(k), stream(s), code(c) {}
  Kind kind;
  StreamId stream = 0;
  std::uint64_t code = 0;
  Dir dir = Dir::Bi;
  PathId path = 0;
  Buffer token;
  SocketAddr address;
  PathEvent path_event;
};

struct Transmit {
  SocketAddr remote;
  Buffer data;
  Ecn ecn = Ecn::NotEct;
  // The address to send from: the local address of the datagram's path
  // (unspecified, port 0, when the path's local address is not known).
  SocketAddr local{};
};

// Result of a stream read.
struct ReadResult {
  util::Bytes data;
  bool fin = false;  // the stream ended after `data`
  // The read gave the connection something to send (more flow-control
  // credit for the peer, or the stream's end): the driver has work.
  bool has_update = false;
};

enum class StreamError : std::uint8_t {
  UnknownStream,   // not open (never, or already gone)
  WrongDirection,  // a receive-only stream written, or a send-only one read
  Finished,        // written after finish()
  Reset,           // the peer reset it (code in the event)
  Stopped,         // the peer asked us to stop (code in the event)
  Blocked,         // no flow-control room (write) or no data yet (read)
  Closed,          // the connection is closed
};
const char* stream_error_name(StreamError e);

struct PathStats {
  Duration rtt{0};
  Duration min_rtt{0};
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t spurious_losses = 0;    // declared lost, then acknowledged after all
  std::uint64_t congestion_events = 0;  // window reductions for loss or congestion marks
  std::uint64_t random_events = 0;      // of which losses met as random (the smaller reduction)
  std::uint64_t undone_events = 0;      // reductions taken back (all their losses spurious)
  std::uint64_t ptos = 0;               // probe timeouts that fired
  std::uint64_t persistent_congestion = 0;  // windows collapsed to the minimum
  std::uint64_t sent_bytes = 0;
  std::uint64_t recv_bytes = 0;
  std::size_t max_datagram = 0;  // datagram size in use
  bool ecn = false;              // datagrams are ECN-marked and the path was seen to carry the marks
  std::uint64_t ecn_ce = 0;      // packets the peer reported as congestion-marked (CE)
};

// Answers whether a path survives a change of the host's network.
using PathHint = std::function<bool(const FourTuple&)>;

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A client connection to `remote`; its first Initial is ready to send.
  static WireResult<std::unique_ptr<Connection>> connect(const ClientConfig& cfg,
                                                         const SocketAddr& remote, Instant now);
  // A server connection for a client Initial whose header is `hdr`.
  // `original_dcid` is the client's first destination id: `hdr.dcid`, or the
  // one a Retry token recorded (then `retry_scid` is the Retry's source id).
  // `address_validated`: the token proved the client's address.
  // `initial`: the Initial keys of `hdr.dcid`, when the caller already made
  // them to check the packet.
  static WireResult<std::unique_ptr<Connection>> accept(const ServerConfig& cfg,
                                                        const PacketHeader& hdr,
                                                        const SocketAddr& remote, Instant now,
                                                        std::optional<ConnectionId> original_dcid = {},
                                                        std::optional<ConnectionId> retry_scid = {},
                                                        bool address_validated = false,
                                                        std::optional<KeyPair> initial = {});

  Side side() const { return side_; }

  // ---- driving ----
  // `local`: the address the datagram arrived at, when known (a path's
  // four-tuple is its remote and local address).
  void receive(ByteView datagram, const SocketAddr& from, Instant now, Ecn ecn = Ecn::NotEct,
               const SocketAddr& local = {});
  // The same without a copy: packets are decrypted where they lie, so the
  // datagram's bytes are garbage afterwards.
  void receive_in_place(std::span<std::uint8_t> datagram, const SocketAddr& from, Instant now,
                        Ecn ecn = Ecn::NotEct, const SocketAddr& local = {});
  // The next datagram to send now, if any.
  std::optional<Transmit> poll_transmit(Instant now);
  // Appends the next datagram to `out` (what `out` already holds stays as
  // it is) and returns where to send it; nothing when there is nothing to
  // send now.  Several datagrams of one size can so be built back to back
  // into one buffer for segmentation offload.
  // `ecn`, when given, receives the marking the datagram must leave with.
  // `local`, when given, receives the address to send from (port 0: any).
  std::optional<SocketAddr> poll_transmit_into(Instant now, Buffer& out, Ecn* ecn = nullptr,
                                               SocketAddr* local = nullptr);
  // The earliest time handle_timeout() must be called.
  std::optional<Instant> next_timeout() const;
  void handle_timeout(Instant now);
  std::optional<Event> poll_event();
  // Whether a datagram that reached no connection by its id is a stateless
  // reset from this connection's peer.
  bool matches_stateless_reset(ByteView datagram) const;
  // The reset tokens a stateless reset from the peer may carry: those of
  // the peer's ids we send to (none once closed).  `out` is replaced.
  void reset_tokens_into(std::vector<StatelessResetToken>& out) const;
  // Ends the connection at once, sending nothing (as an idle timeout does):
  // the endpoint gives up on a handshake that takes too long.
  void abandon(std::string_view why);

  // ---- state ----
  bool is_handshake_complete() const { return handshake_complete_; }
  bool is_handshake_confirmed() const { return handshake_confirmed_; }
  // The handshake resumed an earlier session.
  bool is_resumed() const;
  bool is_closed() const { return state_ == State::Closed; }
  bool is_closing() const { return state_ == State::Closing || state_ == State::Draining; }
  // The close reason once closing, draining or closed.
  const std::optional<CloseReason>& close_reason() const { return close_reason_; }
  const std::string& alpn() const;
  const std::vector<Buffer>& peer_certificates() const;
  const std::optional<TransportParams>& peer_params() const { return peer_params_; }
  // The extensions whose frames are known on this connection (none before
  // the handshake completes).
  FrameExtensions negotiated_extensions() const;
  // The NAT-traversal extension's state (not negotiated unless both sides
  // sent its parameter and multipath).
  NatTraversal& nat_traversal();
  const NatTraversal& nat_traversal() const;
  // The address the peer last reported seeing us from (address discovery).
  std::optional<SocketAddr> observed_address() const;
  // Our connection ids (for the endpoint's routing table) and the reset
  // tokens we gave out with them.
  std::vector<ConnectionId> local_cids() const;
  // Changes whenever local_cids() does.
  std::uint64_t local_cids_generation() const;
  const ConnectionId& original_dcid() const { return original_dcid_; }
  std::uint64_t key_phase_count() const { return key_updates_; }
  PathStats path_stats(PathId id = 0) const;
  const SocketAddr& remote_address(PathId id = 0) const;

  // ---- paths (multipath) ----
  // Whether both sides negotiated multipath (known once the handshake completed).
  bool is_multipath() const;
  // The paths open now (validated or being validated, not abandoned), by id.
  std::vector<PathId> path_ids() const;
  // A path's addresses; nothing for a path not open.
  std::optional<FourTuple> path_four_tuple(PathId id) const;
  // Our status of a path, and the peer's (nothing until it sent one).
  std::optional<PathStatus> path_status(PathId id) const;
  std::optional<PathStatus> path_remote_status(PathId id) const;
  // Client only: a path to `addr` with status `status`: an open path to
  // that four-tuple (an empty local address matches any), or a new one
  // whose validation starts now; its outcome comes as a path event
  // (Established, or Abandoned with ValidationFailed).
  util::Result<OpenedPath, OpenPathError> open_path(const FourTuple& addr, PathStatus status, Instant now);
  // Abandons a path (PATH_ABANDON with `error_code`); refused for the last
  // open path.
  util::Result<void, PathError> close_path(PathId id, std::uint64_t error_code, Instant now);
  util::Result<void, PathError> set_path_status(PathId id, PathStatus status);
  // Sends a PING on the path soon.
  util::Result<void, PathError> ping_path(PathId id);
  // The path is abandoned once it received nothing for `timeout` (nothing:
  // the configured path_idle_timeout).
  util::Result<void, PathError> set_path_idle_timeout(PathId id, std::optional<Duration> timeout);
  // The host's network changed: a path `survives` says no to is abandoned
  // (UnusableAfterNetworkChange) while another one remains; the paths left
  // are probed at once.
  void network_change(const PathHint& survives, Instant now);

  // ---- streams ----
  // A new stream, or nothing when the peer's limit is reached.
  std::optional<StreamId> open_stream(Dir dir);
  // Writes what flow control allows now; returns the bytes taken.
  util::Result<std::size_t, StreamError> write(StreamId id, ByteView data);
  // Takes all of `chunk` without copying it (flow control applies on send).
  util::Result<void, StreamError> write_chunk(StreamId id, util::Bytes chunk);
  util::Result<void, StreamError> finish(StreamId id);
  util::Result<void, StreamError> reset(StreamId id, std::uint64_t code);
  util::Result<void, StreamError> stop(StreamId id, std::uint64_t code);
  // Up to `max` bytes in order.  Blocked when nothing is ready yet.
  util::Result<ReadResult, StreamError> read(StreamId id, std::size_t max);
  // Bytes accepted by write_chunk() and not yet acknowledged.
  std::uint64_t stream_send_buffered(StreamId id) const;
  // Of those, the bytes never sent yet (what is in flight is bounded by the
  // window and flow control; this is the backlog behind them).
  std::uint64_t stream_send_unsent(StreamId id) const;

  // ---- control ----
  void close(std::uint64_t app_code, std::string_view reason, Instant now);
  // Starts a key update now (after the handshake is confirmed and the
  // current phase has been acknowledged); false when not allowed yet.
  bool initiate_key_update();
  // Sends a PATH_CHALLENGE on path `id`.
  void validate_path(PathId id, Instant now);
  // Sends a PING (ack-eliciting) soon.
  void ping();
  // Sends an already encoded frame in the next 1-RTT packet, once (not
  // resent when lost): the way extensions put their own frames on the wire.
  void queue_raw_frame(Buffer encoded);

  struct Impl;

 private:
  Connection();
  enum class State : std::uint8_t { Handshake, Established, Closing, Draining, Closed };
  std::unique_ptr<Impl> impl_;
  Side side_ = Side::Client;
  State state_ = State::Handshake;
  bool handshake_complete_ = false;
  bool handshake_confirmed_ = false;
  std::optional<CloseReason> close_reason_;
  std::optional<TransportParams> peer_params_;
  ConnectionId original_dcid_;
  std::uint64_t key_updates_ = 0;
  friend struct Impl;
};

// The stateless-reset token of one of our connection ids.
StatelessResetToken stateless_reset_token(const std::array<std::uint8_t, 32>& key,
                                          const ConnectionId& cid);
// A stateless reset answering a datagram of `trigger_len` bytes: looks like a
// short-header packet, smaller than the trigger, ends with the token.  Empty
// when the trigger is too small to answer without amplification.
Buffer build_stateless_reset(const StatelessResetToken& token, std::size_t trigger_len);

}  // namespace ruvo::quic
