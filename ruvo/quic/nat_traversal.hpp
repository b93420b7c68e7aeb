#pragma once
// The NAT-traversal extension inside a connection: its per-connection state
// (client or server side), the operations the remote endpoint's actor calls
// through the connection, the reception of its three frame kinds, the
// probing rounds with their off-path PATH_CHALLENGE probes, the probe-retry
// timer and the opening of answered probes as paths.
//
// Sans-I/O like the connection: it is given the time, the connection's
// IPv6 flag and the frames and responses it must see; it hands back the
// frames and probes to send, its timer deadline and its events.  The
// connection owns the packet assembly, the challenge tokens and the path
// opening (a callback).
//
// Everything a peer can make it hold is bounded: the advertised addresses
// and the candidates of a round by the local parameter value (at most
// 255), the probes in flight, the answered probes waiting to be opened and
// the undelivered events by fixed caps (the oldest goes first); probes leave
// through a token bucket, and the rounds a client starts on the server
// side are rate-limited.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ruvo/quic/addr.hpp"
#include "ruvo/quic/frame.hpp"
#include "ruvo/quic/gcra.hpp"
#include "ruvo/quic/recovery.hpp"
#include "ruvo/quic/transport_params.hpp"
#include "util/error.hpp"

namespace ruvo::quic {

// Sequence and round numbers stop increasing here.
inline constexpr std::uint64_t kNatCounterMax = kVarintMax;
// Attempts an address gets at a round start or on a REACH_OUT (one probe at
// once and up to 8 retries), and when advertised by ADD_ADDRESS (up to 9
// probes, all from the retry timer).
inline constexpr std::uint8_t kNatRoundAttempts = 8;
inline constexpr std::uint8_t kNatAdvertisedAttempts = 9;
inline constexpr Duration kNatRetryCap = std::chrono::seconds(2);

// ---------------------------------------------------------------- errors

// The connection's refusals to open a path.
enum class OpenPathErrorKind {
  MultipathNotNegotiated,
  ServerSideNotAllowed,
  MaxPathIdReached,
  RemoteCidsExhausted,
  ValidationFailed,
  InvalidRemoteAddress,
  EndpointStopping,
};
std::pair<std::string_view, std::string_view> error_names(OpenPathErrorKind k);

class OpenPathError : public util::TypedError<OpenPathErrorKind> {
 public:
  OpenPathError() = default;
  explicit OpenPathError(OpenPathErrorKind kind, std::source_location loc = std::source_location::current());
  // The two limits that move (the peer's maximum path id, its connection ids).
  bool is_temporary() const {
    return kind() == OpenPathErrorKind::MaxPathIdReached || kind() == OpenPathErrorKind::RemoteCidsExhausted;
  }
};

enum class NatTraversalErrorKind {
  TooManyAddresses,
  WrongConnectionSide,
  ExtensionNotNegotiated,
  NotEnoughAddresses,
  Paths,
  ConnectionClosed,
};
std::pair<std::string_view, std::string_view> error_names(NatTraversalErrorKind k);

class NatTraversalError : public util::TypedError<NatTraversalErrorKind> {
 public:
  NatTraversalError() = default;
  // Any kind but Paths.
  explicit NatTraversalError(NatTraversalErrorKind kind,
                             std::source_location loc = std::source_location::current());
  static NatTraversalError paths(OpenPathError e, std::source_location loc = std::source_location::current());
  const std::optional<OpenPathError>& path_error() const { return path_error_; }

 private:
  std::optional<OpenPathError> path_error_;
};

template <class T>
using NatResult = util::Result<T, NatTraversalError>;

// ---------------------------------------------------------------- addresses

// IPv4-mapped IPv6 becomes IPv4 (same port); others stay as they are.
SocketAddr nat_canonical_addr(const SocketAddr& a);
// The address to probe for candidate `a` on a connection with (`ipv6`
// true) or without IPv6 paths: IPv4 is probed as IPv4-mapped IPv6 on the
// former; IPv6 other than IPv4-mapped is not probed on the latter (none).
std::optional<SocketAddr> nat_map_candidate_addr(const SocketAddr& a, bool ipv6);
// A FourTuple as "local->remote", for diagnostics.
std::string four_tuple_text(const FourTuple& f);

// ---------------------------------------------------------------- state

struct ProbeState {
  bool validated = false;
  std::uint8_t remaining_attempts = 0;
  friend bool operator==(const ProbeState&, const ProbeState&) = default;
};

// Addresses due for a probe, kept once per canonical address; the value is
// the form to probe.
using ProbeTargets = std::map<SocketAddr, SocketAddr>;

// Probes sent and not yet answered: token -> address probed, at most `cap`
// (the oldest is forgotten first).
class ProbesInFlight {
 public:
  explicit ProbesInFlight(std::size_t cap) : cap_(cap) {}
  void insert(std::uint64_t token, const SocketAddr& addr);
  const SocketAddr* find(std::uint64_t token) const;
  void erase(std::uint64_t token);
  void clear();
  std::size_t size() const { return by_token_.size(); }

 private:
  struct Entry {
    SocketAddr addr;
    std::uint64_t order = 0;
  };
  std::size_t cap_;
  std::uint64_t next_order_ = 0;
  std::unordered_map<std::uint64_t, Entry> by_token_;
  std::map<std::uint64_t, std::uint64_t> by_order_;  // order -> token
};

struct NatClientState {
  explicit NatClientState(std::size_t probes_cap) : probes_in_flight(probes_cap) {}
  std::vector<FourTuple> pending_path_opens;  // a stack: last pushed, first opened
  std::map<std::uint64_t, std::pair<SocketAddr, ProbeState>> server_addresses;
  std::set<SocketAddr> local_addresses;
  ProbesInFlight probes_in_flight;
  ProbeTargets to_probe;
  std::size_t max_remote_addresses = 0;
  std::size_t max_local_addresses = 0;
  std::uint64_t round = 0;
  std::uint8_t retry_count = 0;
};

struct NatServerState {
  explicit NatServerState(std::size_t probes_cap) : probes_in_flight(probes_cap) {}
  std::map<SocketAddr, std::uint64_t> local_addresses;
  // Keyed by canonical address.
  std::map<SocketAddr, ProbeState> client_candidates;
  ProbesInFlight probes_in_flight;
  ProbeTargets to_probe;
  std::size_t max_remote_addresses = 0;
  std::size_t max_local_addresses = 0;
  std::uint64_t next_seq_no = 0;
  std::uint64_t current_round = 0;
  std::uint8_t retry_count = 0;
};

struct NatTraversalEvent {
  enum class Kind { AddressAdded, AddressRemoved };
  Kind kind = Kind::AddressAdded;
  SocketAddr address;
  friend bool operator==(const NatTraversalEvent&, const NatTraversalEvent&) = default;
};

struct NatTraversalLimits {
  Duration initial_rtt = kDefaultInitialRtt;
  std::size_t max_probes_in_flight = 1024;
  std::size_t max_pending_path_opens = 64;
  std::size_t max_events = 256;
  // Probes: so many a second, at most `probe_burst` at once.
  std::uint32_t probes_per_second = 32;
  std::uint32_t probe_burst = 64;
  // Rounds the client starts on the server side: so many a second, at most
  // `peer_round_burst` at once.
  std::uint32_t peer_rounds_per_second = 1;
  std::uint32_t peer_round_burst = 4;
};

// A path the connection opened (or found) for an answered probe.
struct OpenedPath {
  PathId path_id = 0;
  bool new_path = false;
};
// Opens a path to the FourTuple with status Backup in its "ensure" form:
// an existing path to it, or a new one started without waiting.
using PathOpener = std::function<util::Result<OpenedPath, OpenPathError>(const FourTuple&)>;

class NatTraversal {
 public:
  using State = std::variant<std::monostate, NatClientState, NatServerState>;

  explicit NatTraversal(NatTraversalLimits limits = {});

  // Negotiation, once, when the peer's transport parameters are applied.
  void negotiate(Side side, std::uint8_t local_value, std::uint8_t peer_value, bool multipath);
  bool negotiated() const { return !std::holds_alternative<std::monostate>(state_); }
  const NatClientState* client() const { return std::get_if<NatClientState>(&state_); }
  const NatServerState* server() const { return std::get_if<NatServerState>(&state_); }
  NatClientState* client() { return std::get_if<NatClientState>(&state_); }
  NatServerState* server() { return std::get_if<NatServerState>(&state_); }

  // Operations of the remote endpoint's actor.
  NatResult<void> nat_add_local_address(const SocketAddr& a);
  NatResult<void> nat_remove_local_address(const SocketAddr& a);
  NatResult<std::vector<SocketAddr>> nat_local_addresses() const;
  NatResult<std::vector<SocketAddr>> nat_remote_addresses() const;
  // The connection's round operation: the addresses the round probes.
  NatResult<std::vector<SocketAddr>> initiate_round(Instant now, bool connection_closed, bool ipv6);

  // Reception.  An error closes the connection with it.
  WireResult<void> on_add_address(const AddAddress& f);
  WireResult<void> on_remove_address(const RemoveAddress& f);
  WireResult<void> on_reach_out(const ReachOut& f, bool ipv6, Instant now);

  // Frames to send, in order: advertisements, withdrawals, reach-outs.
  std::optional<Frame> next_frame() const;
  void pop_frame();
  // A sent frame was lost: queued again while it still holds.
  void on_frame_lost(const Frame& f);

  // Probes: the next address to probe if the probe budget allows one now
  // (else the budget's refill becomes a timeout); once the connection sent
  // a PATH_CHALLENGE with `token` to it, nat_queue_probe records it.
  std::optional<SocketAddr> next_probe(Instant now);
  void nat_queue_probe(const SocketAddr& p, std::uint64_t token, Instant now);

  // Every PATH_RESPONSE, before path validation: whether it answered one
  // of our probes (then it is consumed and the connection runs
  // nat_open_pending_paths).
  bool nat_handle_path_response(const FourTuple& f, std::uint64_t token);
  // Also after new connection ids from the peer or a higher maximum path id.
  void nat_open_pending_paths(const PathOpener& open);

  // The probe-retry timer (and the probe budget while probes wait for it).
  std::optional<Instant> next_timeout() const;
  void handle_timeout(Instant now, bool ipv6);
  std::optional<Instant> retry_deadline() const { return retry_deadline_; }

  std::optional<Duration> nat_probe_retry_deadline() const;
  void nat_on_probe_retry(bool ipv6);

  std::optional<NatTraversalEvent> poll_event();
  // Events dropped because nobody took them in time.
  std::uint64_t events_dropped() const { return events_dropped_; }

 private:
  void emit(NatTraversalEvent e);
  void arm_retry(Instant now);

  NatTraversalLimits limits_;
  State state_;
  // Pending frames.
  std::vector<AddAddress> advertisements_;
  std::vector<std::uint64_t> withdrawals_;
  std::vector<ReachOut> reach_outs_;
  std::uint64_t reach_out_round_ = 0;
  std::deque<NatTraversalEvent> events_;
  std::uint64_t events_dropped_ = 0;
  std::optional<Instant> retry_deadline_;
  Gcra probe_budget_;
  bool budget_blocked_ = false;
  Gcra peer_rounds_;
};

// Back-off for round starts that fail with "Not enough addresses": 100 ms,
// doubling up to 5 s, back to 100 ms after a round started (or a change of
// the local candidates).
class NatRoundRetry {
 public:
  Duration next_delay();
  void reset() { failures_ = 0; }

 private:
  std::uint32_t failures_ = 0;
};

}  // namespace ruvo::quic
