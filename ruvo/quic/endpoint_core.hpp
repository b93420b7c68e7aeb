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
#include <unordered_map>
#include <vector>

#include "ruvo/quic/address_token.hpp"
#include "ruvo/quic/connection.hpp"

namespace ruvo::quic {

using ConnHandle = std::uint64_t;
using IncomingId = std::uint64_t;

struct EndpointConfig {
  std::array<std::uint8_t, 32> reset_key{};  // stateless-reset key; random by default
  std::size_t cid_len = 8;
  std::size_t max_incoming = 1024;  // attempts waiting for a decision
  Duration retry_token_lifetime = std::chrono::seconds(15);
  Duration new_token_lifetime = std::chrono::hours(24);
  static EndpointConfig with_random_reset_key();
};

struct IncomingInfo {
  SocketAddr remote;
  // The client's address was proven by a token (no Retry needed).
  bool address_validated = false;
  // A Retry was already sent for this attempt (its token came back).
  bool retried = false;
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
  // `ecn`: the datagram's ECN marks.
  Routed handle(ByteView datagram, const SocketAddr& from, Instant now, Ecn ecn = Ecn::NotEct);
  // The same, decrypting a connection's packets where they lie (no copy):
  // the datagram's bytes are garbage afterwards.
  Routed handle_in_place(std::span<std::uint8_t> datagram, const SocketAddr& from, Instant now,
                         Ecn ecn = Ecn::NotEct);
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
  std::vector<ConnHandle> handles() const;
  void set_server_config(std::optional<ServerConfig> server) { server_ = std::move(server); }
  const std::optional<ServerConfig>& server_config() const { return server_; }

 private:
  struct Pending {
    IncomingInfo info;
    Buffer datagram;
    PacketHeader header;  // views into `datagram`
    std::optional<ConnectionId> original_dcid;
    std::optional<ConnectionId> retry_scid;
    Instant received;
  };
  struct Entry {
    std::unique_ptr<Connection> conn;
    std::vector<ConnectionId> cids;
    std::optional<std::uint64_t> cids_generation;  // of `cids`
    ConnectionId initial_dcid;  // server: the client's first id, routed until ours are used
  };

  void refresh_entry(ConnHandle h, Entry& e);
  void refuse_with(const PacketHeader& h, const SocketAddr& to, std::uint64_t code);
  Routed on_unknown(ByteView datagram, const SocketAddr& from, Instant now);

  EndpointConfig cfg_;
  std::optional<ServerConfig> server_;
  std::unordered_map<ConnectionId, ConnHandle, ConnectionIdHash> routes_;
  std::map<ConnHandle, Entry> conns_;
  std::map<IncomingId, Pending> incoming_;
  std::deque<Transmit> out_;
  ConnHandle next_handle_ = 1;
  IncomingId next_incoming_ = 1;
};

// An Initial packet from a server that closes the attempt with `code`,
// answering a client Initial whose header is `h` (used to refuse).
Buffer build_initial_close(const PacketHeader& h, std::uint64_t code, const ConnectionId& scid);

}  // namespace ruvo::quic
