#pragma once
// The async QUIC endpoint: the sans-I/O endpoint core and its connections
// driven over a datagram transport on the runtime kit.  Handles are cheap to
// copy; every operation takes the endpoint's lock briefly and waits, when it
// must, for the driver to report progress.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ruvo/quic/endpoint_core.hpp"
#include "ruvo/quic/paths.hpp"
#include "ruvo/quic/socket_iface.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/rt.hpp"
#include "util/udp.hpp"

namespace ruvo::quic::io {

namespace rt = util::rt;

// Datagrams taken from the socket by one recv().  An entry holds one
// datagram, or several of `stride` bytes back to back (receive coalescing;
// the last may be shorter).  The views point into the transport's buffers,
// valid until its next recv(); they are writable so that packets can be
// decrypted where they lie.
struct RecvBatch {
  struct Entry {
    SocketAddr from;
    std::span<std::uint8_t> data;
    std::size_t stride = 0;
    Ecn ecn = Ecn::NotEct;  // the same for every datagram of a coalesced run
    // Our address it arrived at, when the transport knows it (port unused).
    std::optional<SocketAddr> local = std::nullopt;
  };
  std::vector<Entry> entries;
};

// Datagrams to one address: `data` holds them back to back, each
// `segment_size` bytes but the last, which may be shorter (segmentation
// offload).  A single datagram may leave `segment_size` 0.
struct Outgoing {
  SocketAddr to;
  ByteView data;
  std::size_t segment_size = 0;
  Ecn ecn = Ecn::NotEct;
  // The local address to send from, when the path has one (port unused).
  std::optional<SocketAddr> src = std::nullopt;
};

// A way to send of its own, for a connection driven on another thread
// than the endpoint's: used from one task at a time.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual rt::awaitable<util::IoResult<void>> send(std::span<const Outgoing> batch) = 0;
  // Most datagrams one Outgoing may carry (1: no segmentation offload).
  virtual std::size_t max_transmit_segments() const = 0;
};

// The datagram socket an endpoint runs over.  The endpoint calls it only
// from its own strand (recv and send may be in flight together; close()
// comes last); an error from recv() ends the driver.  A datagram that cannot
// be sent is dropped (recovery treats it as lost); send() fails only when
// the socket itself does.
class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;
  // A sender beside the endpoint's, safe to use on another thread (made
  // under the endpoint's lock); null when the transport has none, and then
  // every connection is driven on the endpoint's strand.
  virtual std::unique_ptr<DatagramSender> create_sender() { return nullptr; }
  // Waits for at least one datagram, then takes what is ready.
  virtual rt::awaitable<util::IoResult<void>> recv(RecvBatch& out) = 0;
  // What is ready now, without waiting; false when nothing is (or the
  // transport cannot tell).
  virtual bool try_recv(RecvBatch& out) { (void)out; return false; }
  virtual rt::awaitable<util::IoResult<void>> send(std::span<const Outgoing> batch) = 0;
  // Most datagrams one Outgoing may carry (1: no segmentation offload).
  virtual std::size_t max_transmit_segments() const = 0;
  // Most datagrams one received entry may hold (1: no receive coalescing).
  virtual std::size_t max_receive_segments() const = 0;
  virtual SocketAddr local_addr() const = 0;
  virtual void close() = 0;
};

// Offload, ECN and buffer sizes of the UDP socket (util::udp).
using UdpOptions = util::udp::Options;

// A UDP socket bound to `local` (port 0: any).
util::IoResult<std::shared_ptr<DatagramTransport>> bind_udp(rt::Executor ex, const SocketAddr& local,
                                                            const UdpOptions& opts = {});

// A program's poll-based socket as the endpoint's transport (a sender made
// at once, one more per connection driven elsewhere; buffers of 64 KiB, one
// per poll).  After a poll ready with
// nothing it polls again 1 ms later on `clock` (or when woken).
std::shared_ptr<DatagramTransport> poll_socket_transport(std::shared_ptr<PollSocket> socket, rt::Clock clock = {});

struct StreamIoError {
  enum class Kind : std::uint8_t {
    Reset,           // the peer reset the stream (`code`)
    Stopped,         // the peer asked us to stop sending (`code`)
    ConnectionLost,  // the connection ended (`reason`)
    ClosedStream,    // used after finish/reset/stop, or unknown
    FinishedEarly,   // read_exact: the stream ended after `read` bytes
  };
  Kind kind = Kind::ClosedStream;
  std::uint64_t code = 0;
  std::size_t read = 0;
  std::optional<CloseReason> reason;
  std::string display() const;
};

struct ConnectError {
  std::optional<CloseReason> reason;  // the handshake failed or the connection closed
  std::optional<TransportError> setup;  // it could not even start
  std::string display() const;
};

struct EndpointShared;
struct ConnState;

// What every handle of one connection (streams and paths included) shares.
struct ConnRef {
  std::shared_ptr<EndpointShared> ep;
  std::shared_ptr<ConnState> st;
  ~ConnRef();
};

// Completes with the close reason and the final path statistics once the
// connection ended.  Keeps the connection neither open nor alive.
using CloseFuture = Signal<ConnectionCloseInfo>;

class Connection;

class SendStream {
 public:
  StreamId id() const { return id_; }
  // Writes all of `data` (copied), waiting for flow control as needed.
  rt::awaitable<util::Result<void, StreamIoError>> write_all(ByteView data) const;
  // Hands `chunk` over without copying it; waits while much is buffered
  // unsent.
  rt::awaitable<util::Result<void, StreamIoError>> write_chunk(util::Bytes chunk) const;
  // As write_chunk for each, handed over at once (one wake of the driver).
  rt::awaitable<util::Result<void, StreamIoError>> write_chunks(std::vector<util::Bytes> chunks) const;
  util::Result<void, StreamIoError> finish() const;
  util::Result<void, StreamIoError> reset(std::uint64_t code) const;
  // The peer's STOP_SENDING code, or nothing once everything sent was
  // acknowledged after finish().
  rt::awaitable<util::Result<std::optional<std::uint64_t>, StreamIoError>> stopped() const;

 private:
  friend class Connection;
  SendStream(std::shared_ptr<EndpointShared> ep, std::shared_ptr<ConnState> st, StreamId id)
      : ep_(std::move(ep)), st_(std::move(st)), id_(id) {}
  std::shared_ptr<EndpointShared> ep_;
  std::shared_ptr<ConnState> st_;
  StreamId id_;
};

class RecvStream {
 public:
  StreamId id() const { return id_; }
  // Up to `max` bytes; nothing at the end of the stream.
  rt::awaitable<util::Result<std::optional<util::Bytes>, StreamIoError>> read_chunk(std::size_t max) const;
  // What read_chunk() would give at once, without waiting; nothing when it
  // would wait.  Lets a reader that keeps up take what is here without a
  // coroutine or a timer each time.
  std::optional<util::Result<std::optional<util::Bytes>, StreamIoError>> try_read_chunk(std::size_t max) const;
  // Up to out.size() bytes into `out`; nothing at the end.
  rt::awaitable<util::Result<std::optional<std::size_t>, StreamIoError>> read(std::span<std::uint8_t> out) const;
  // Exactly out.size() bytes, or FinishedEarly.
  rt::awaitable<util::Result<void, StreamIoError>> read_exact(std::span<std::uint8_t> out) const;
  // Everything up to the end, at most `limit` bytes.
  rt::awaitable<util::Result<Buffer, StreamIoError>> read_to_end(std::size_t limit) const;
  util::Result<void, StreamIoError> stop(std::uint64_t code) const;

 private:
  // The read under the connection's lock: its outcome, or else (when it
  // would wait) the ticket to wait on, taken under the same lock.
  std::optional<util::Result<std::optional<util::Bytes>, StreamIoError>> poll_read(std::size_t max,
                                                                                   std::optional<rt::Notified>* ticket) const;
  friend class Connection;
  RecvStream(std::shared_ptr<EndpointShared> ep, std::shared_ptr<ConnState> st, StreamId id)
      : ep_(std::move(ep)), st_(std::move(st)), id_(id) {}
  std::shared_ptr<EndpointShared> ep_;
  std::shared_ptr<ConnState> st_;
  StreamId id_;
};

class WeakConnection;

// A counted handle: when the last one (streams and paths included) is
// gone, the connection is closed with application code 0.
class Connection {
 public:
  // Equal for every handle of one connection, unique per endpoint.
  std::uint64_t stable_id() const;
  Side side() const;
  std::string alpn() const;
  std::vector<Buffer> peer_certificates() const;
  // The handshake resumed an earlier session.
  bool resumed() const;
  SocketAddr remote_address() const;
  PathStats stats() const;
  WeakConnection downgrade() const;
  // Where the connection is driven (Endpoint::spread_connections): its
  // stream work costs least run there too.
  rt::Executor executor() const;

  rt::awaitable<util::Result<std::pair<SendStream, RecvStream>, StreamIoError>> open_bi() const;
  rt::awaitable<util::Result<SendStream, StreamIoError>> open_uni() const;
  rt::awaitable<util::Result<std::pair<SendStream, RecvStream>, StreamIoError>> accept_bi() const;
  rt::awaitable<util::Result<RecvStream, StreamIoError>> accept_uni() const;

  void close(std::uint64_t code, std::string_view reason) const;
  std::optional<CloseReason> close_reason() const;
  // The path's statistics; after the end, as they were when it ended.
  // Waits for the end of the connection.
  rt::awaitable<CloseReason> closed() const;
  CloseFuture close_future() const;

  // ---- paths ----
  // A path of this connection while it exists (path 0 from the start).
  std::optional<Path> path(PathId id) const;
  std::vector<PathId> path_ids() const;
  // The path to `addr` (its local address may be left empty: any), or a
  // new one started at once with `initial` status (client side, multipath
  // negotiated).  The outcome of a new one comes as a path event, or
  // through PendingPath::established().
  util::Result<PendingPath, OpenPathError> open_path_ensure(const FourTuple& addr, PathStatus initial) const;
  // Path events from now on.  The stream ends when the connection ends.
  PathEvents path_events() const;

  // ---- NAT traversal (the extension's operations) ----
  NatTraversalEvents nat_traversal_events() const;
  NatResult<void> add_nat_traversal_address(const SocketAddr& a) const;
  NatResult<void> remove_nat_traversal_address(const SocketAddr& a) const;
  NatResult<std::vector<SocketAddr>> nat_traversal_local_addresses() const;
  // Client: the server's advertised addresses.
  NatResult<std::vector<SocketAddr>> nat_traversal_remote_addresses() const;
  // Client: starts a round; the addresses it probes.
  NatResult<std::vector<SocketAddr>> initiate_nat_traversal_round() const;

 private:
  friend class Endpoint;
  friend class Incoming;
  friend class WeakConnection;
  friend class Path;
  explicit Connection(std::shared_ptr<ConnRef> r) : ref_(std::move(r)) {}
  std::shared_ptr<ConnRef> ref_;
};

class WeakConnection {
 public:
  std::optional<Connection> upgrade() const;
  // Equal to stable_id() of the connection; 0 for an empty handle.
  std::uint64_t stable_id() const { return id_; }

 private:
  friend class Connection;
  std::weak_ptr<ConnRef> ref_;
  std::uint64_t id_ = 0;
};

// One attempt to connect, to be decided once.  Move-only; dropping an
// undecided attempt ignores it.
class Incoming {
 public:
  Incoming(Incoming&& o) noexcept
      : ep_(std::move(o.ep_)), id_(o.id_), info_(o.info_), decided_(std::exchange(o.decided_, true)) {}
  Incoming& operator=(Incoming&& o) noexcept;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  ~Incoming();
  SocketAddr remote_address() const { return info_.remote; }
  bool remote_address_validated() const { return info_.address_validated; }
  rt::awaitable<util::Result<Connection, ConnectError>> accept();
  // Asks the client to prove its address first; false when it already did.
  bool retry();
  void refuse();
  void ignore();

 private:
  friend class Endpoint;
  Incoming(std::shared_ptr<EndpointShared> ep, IncomingId id, IncomingInfo info)
      : ep_(std::move(ep)), id_(id), info_(info) {}
  std::shared_ptr<EndpointShared> ep_;
  IncomingId id_;
  IncomingInfo info_;
  bool decided_ = false;
};

class Endpoint {
 public:
  // Starts the endpoint's driver on `ex` with timers from `clock`.
  static util::Result<Endpoint, TransportError> create(EndpointConfig cfg, std::optional<ServerConfig> server,
                                                       std::shared_ptr<DatagramTransport> transport,
                                                       rt::Executor ex, rt::Clock clock = {});
  // Over a program's poll-based socket (poll_socket_transport).
  static util::Result<Endpoint, TransportError> create(EndpointConfig cfg, std::optional<ServerConfig> server,
                                                       std::shared_ptr<PollSocket> socket, rt::Executor ex,
                                                       rt::Clock clock = {});
  SocketAddr local_addr() const;
  // A client config without a token uses one that an earlier connection to
  // the same server name received (NEW_TOKEN), once; likewise a session
  // ticket for resumption.  Both are taken by value: the body runs only
  // when the result is awaited, after a caller's temporaries are gone.
  rt::awaitable<util::Result<Connection, ConnectError>> connect(ClientConfig cfg, SocketAddr remote) const;
  // Tokens and sessions kept for future connections, by server name.
  std::size_t stored_tokens() const;
  std::size_t stored_sessions() const;
  // The next incoming attempt; nothing once the endpoint is closed.
  rt::awaitable<std::optional<Incoming>> accept() const;
  void set_server_config(std::optional<ServerConfig> server) const;
  // Closes every connection; returns at once.
  void close(std::uint64_t code, std::string_view reason) const;
  // The network changed: every path the hint gives up is abandoned (a
  // connection's last path is kept), every other one is pinged.  Without a
  // hint every path is pinged.
  void network_change(const NetworkChangeHint* hint) const;
  // Connections made or accepted from now on go to these executors, each
  // to the one with the fewest (the first on a tie).  One on another execution context than the endpoint's is driven
  // there by a task of its own (its timers, the datagrams it builds and
  // sends, under a lock of its own), so connections use several threads;
  // the endpoint's strand still receives for all of them.  One on the
  // endpoint's context stays with the endpoint's driver.
  void spread_connections(std::vector<rt::Executor> executors) const;
  // Until no connection remains (at once when none).
  rt::awaitable<void> wait_idle() const;
  std::size_t connection_count() const;
  // Attempts and connections held, and what admission turned away.
  EndpointStats stats() const;

 private:
  struct Inner;
  explicit Endpoint(std::shared_ptr<Inner> i) : inner_(std::move(i)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace ruvo::quic::io
