#pragma once
// The sans-I/O endpoint: routes datagrams to connections by connection id,
// turns new client Initials into incoming attempts that the caller accepts,
// retries, refuses or ignores, answers unknown versions with version
// negotiation and unknown short-header packets with stateless resets.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "ruvo/quic/address_token.hpp"
#include "ruvo/quic/connection.hpp"
#include "ruvo/quic/gcra.hpp"

namespace ruvo::quic {

using ConnHandle = std::uint64_t;
using IncomingId = std::uint64_t;

struct EndpointConfig {
  std::array<std::uint8_t, 32> reset_key{};  // stateless-reset key; random by default
  std::size_t cid_len = 8;
  // Attempts in flight: waiting for a decision, or accepted with the
  // handshake not complete yet.  At a limit new attempts are refused;
  // from `retry_percent` of either limit on, attempts whose address is not
  // proven get a Retry instead (no state kept).
  std::size_t max_handshakes = 1024;
  std::size_t max_handshakes_per_source = 64;  // one IPv4 address or IPv6 /64
  std::size_t retry_percent = 50;
  // An attempt not decided, or a handshake not complete, this long after
  // the client's first Initial is dropped.
  Duration handshake_timeout = std::chrono::seconds(10);
  Duration retry_token_lifetime = std::chrono::seconds(15);
  Duration new_token_lifetime = std::chrono::hours(24);
  // Stateless resets sent (a token bucket): so many a second on average,
  // at most `reset_burst` at once.
  std::uint32_t resets_per_second = 100;
  std::uint32_t reset_burst = 20;
  static EndpointConfig with_random_reset_key();
};

// What the endpoint holds and what it turned away.
struct EndpointStats {
  std::size_t attempts_in_flight = 0;  // waiting + handshaking
  std::size_t attempts_waiting = 0;    // not decided yet
  std::size_t connections = 0;
  std::uint64_t initials_dropped = 0;  // did not open with the keys of their id, or no first flight
  std::uint64_t retries_sent = 0;      // by the admission rule (not by retry())
  std::uint64_t refused = 0;           // at a limit
  std::uint64_t handshakes_timed_out = 0;  // attempts and handshakes given up
  std::uint64_t resets_sent = 0;
  std::uint64_t resets_limited = 0;    // not sent: over the rate
};

struct IncomingInfo {
  SocketAddr remote;
  // The client's address was proven by a token (no Retry needed).
  bool address_validated = false;
  // A Retry was already sent for this attempt (its token came back).
  bool retried = false;
};

// Reset tokens come from peers: the hash is keyed, so that they cannot
// choose tokens that pile into one bucket, and compared in constant time.
struct ResetTokenHash {
  std::uint64_t k0 = 0, k1 = 0;
  std::size_t operator()(const StatelessResetToken& t) const;
};
struct ResetTokenEq {
  bool operator()(const StatelessResetToken& a, const StatelessResetToken& b) const;
};

class EndpointCore {
 public:
  // `server`: absent for an endpoint that only connects.
  EndpointCore(EndpointConfig cfg, std::optional<ServerConfig> server);

  struct Routed {
    enum class Kind : std::uint8_t { Connection, Incoming, Handled, Dropped };
    Kind kind = Kind::Dropped;
    ConnHandle conn = 0;
    IncomingId incoming = 0;
  };
  // `ecn`: the datagram's ECN marks; `local`: the address it arrived at,
  // when known (it names the connection's path with `from`).
  Routed handle(ByteView datagram, const SocketAddr& from, Instant now, Ecn ecn = Ecn::NotEct,
                const SocketAddr& local = {});
  // The same, decrypting a connection's packets where they lie (no copy):
  // the datagram's bytes are garbage afterwards.
  Routed handle_in_place(std::span<std::uint8_t> datagram, const SocketAddr& from, Instant now,
                         Ecn ecn = Ecn::NotEct, const SocketAddr& local = {});
  // The connection handle()/handle_in_place() would hand the datagram to,
  // if any (so a caller can lock that connection first).  `by_id`: found
  // by a short header's connection id, which receive_routed() can use.
  struct Route {
    ConnHandle conn = 0;
    bool by_id = false;
  };
  std::optional<Route> route(ByteView datagram) const;
  // handle_in_place() for a short-header datagram that route() found by
  // id, without looking the id up again and without refreshing the
  // connection's routes and reset tokens: a caller handing over a batch
  // refreshes each connection it touched once, after the batch (refresh()).
  // Until then a later datagram of the batch still reaches the connection
  // by an id it has just retired, or after it has closed (it then drops it).
  Routed receive_routed(ConnHandle conn, std::span<std::uint8_t> datagram, const SocketAddr& from, Instant now,
                        Ecn ecn = Ecn::NotEct, const SocketAddr& local = {});
  // Connections handle_timeout() would touch at `now`.
  std::vector<ConnHandle> due_connections(Instant now) const;
  // Datagrams the endpoint itself sends (version negotiation, Retry,
  // refusals, stateless resets).
  std::optional<Transmit> poll_transmit();

  WireResult<ConnHandle> connect(const ClientConfig& cfg, const SocketAddr& remote, Instant now);

  const IncomingInfo* incoming(IncomingId id) const;
  WireResult<ConnHandle> accept(IncomingId id, Instant now);
  // Asks the client to prove its address; false when it already did.
  bool retry(IncomingId id, Instant now);
  void refuse(IncomingId id);
  void ignore(IncomingId id);

  Connection* connection(ConnHandle h);
  // After the connection's state changed: keeps the routing table in step
  // with its ids; a closed connection stops receiving datagrams.
  void refresh(ConnHandle h);
  // Drops a connection (its events drained); datagrams for it then get
  // stateless resets.
  void remove(ConnHandle h);
  std::size_t connection_count() const { return conns_.size(); }
  EndpointStats stats() const;
  // The endpoint's own timer (handshake time-outs); handle_timeout() gives
  // up on what is due (a connection is abandoned: the owner removes it once
  // it sees it closed, as for any other).
  std::optional<Instant> next_timeout() const;
  void handle_timeout(Instant now);
  std::vector<ConnHandle> handles() const;
  void set_server_config(std::optional<ServerConfig> server) { server_ = std::move(server); }
  const std::optional<ServerConfig>& server_config() const { return server_; }

 private:
  // Attempts are counted by source: an IPv4 address, or an IPv6 /64 (a
  // host usually has a whole one).
  using SourceKey = std::pair<std::array<std::uint8_t, 16>, bool>;
  struct Pending {
    IncomingInfo info;
    Buffer datagram;
    PacketHeader header;  // views into `datagram`
    std::optional<ConnectionId> original_dcid;
    std::optional<ConnectionId> retry_scid;
    std::optional<KeyPair> keys;  // Initial keys made to open the packet, for the connection
    Instant deadline;
  };
  struct Entry {
    std::unique_ptr<Connection> conn;
    std::vector<ConnectionId> cids;
    std::optional<std::uint64_t> cids_generation;  // of `cids`
    ConnectionId initial_dcid;  // server: the client's first id, routed until ours are used
    std::vector<StatelessResetToken> reset_tokens;  // in `reset_routes_`
    std::optional<Instant> handshake_deadline;  // server: counted as an attempt until the handshake completes
    SourceKey source{};
  };
  void refresh_entry(ConnHandle h, Entry& e);
  void sync_reset_tokens(ConnHandle h, Entry& e);
  void drop_reset_tokens(ConnHandle h, const Entry& e);
  void end_handshake(ConnHandle h, Entry& e);
  void refuse_with(const PacketHeader& h, const SocketAddr& to, std::uint64_t code);
  void send_retry(const PacketHeader& h, const SocketAddr& to, Instant now);
  // A short header's id, when the datagram has one (nearly every datagram:
  // the id is all routing needs, the connection parses the packet itself).
  std::optional<ConnectionId> short_header_id(ByteView datagram) const;
  // The connection whose stateless reset token ends the datagram.
  std::optional<ConnHandle> reset_route(ByteView datagram) const;
  Routed on_unknown(ByteView datagram, const SocketAddr& from, Instant now);
  Routed on_unknown_short(ByteView datagram, const PacketHeader& hdr, const SocketAddr& from, Instant now);
  Routed on_client_initial(ByteView datagram, const PacketHeader& hdr, const SocketAddr& from, Instant now);
  std::optional<KeyPair> open_first_initial(ByteView datagram, const PacketHeader& hdr);
  bool take_reset_credit(Instant now);
  const std::shared_ptr<const TokenKey>& token_key() const;
  static SourceKey source_of(const SocketAddr& a);
  void count_attempt(const SourceKey& s, int delta);
  std::size_t attempts_from(const SourceKey& s) const;
  void drop_pending(std::map<IncomingId, Pending>::iterator it);

  EndpointConfig cfg_;
  std::optional<ServerConfig> server_;
  std::shared_ptr<const TokenKey> own_token_key_;  // Retry tokens when the server config has no key
  std::unordered_map<ConnectionId, ConnHandle, ConnectionIdHash> routes_;
  std::unordered_multimap<StatelessResetToken, ConnHandle, ResetTokenHash, ResetTokenEq> reset_routes_;
  std::map<ConnHandle, Entry> conns_;
  std::map<IncomingId, Pending> incoming_;
  std::unordered_map<ConnectionId, IncomingId, ConnectionIdHash> incoming_by_dcid_;
  std::map<SourceKey, std::size_t> attempts_by_source_;
  std::size_t handshaking_ = 0;
  std::set<std::pair<Instant, IncomingId>> incoming_deadlines_;
  std::set<std::pair<Instant, ConnHandle>> handshake_deadlines_;
  Gcra reset_credit_;  // stateless resets per second, with their burst
  EndpointStats counters_;
  Buffer scratch_;  // a copy of an Initial being opened
  std::vector<DecodedFrame> scratch_frames_;
  std::vector<StatelessResetToken> scratch_tokens_;
  std::deque<Transmit> out_;
  ConnHandle next_handle_ = 1;
  IncomingId next_incoming_ = 1;
};

// An Initial packet from a server that closes the attempt with `code`,
// answering a client Initial whose header is `h` (used to refuse).
Buffer build_initial_close(const PacketHeader& h, std::uint64_t code, const ConnectionId& scid);

}  // namespace ruvo::quic
