/*
 * Runs NAT traversal for one connection as a state machine driven from outside, doing no I/O
 * itself. negotiate turns the empty state into a client or a server one, and what each later call
 * may do depends on that side. Local calls and received frames fill two kinds of work: frames read
 * with next_frame and pop_frame, and addresses read with next_probe and recorded with
 * nat_queue_probe. A matching response marks the address validated, which ends its retries, and on
 * the client also queues a path for nat_open_pending_paths. One timer requeues unanswered
 * addresses with growing delays until their attempts run out.
 */
#include "ruvo/quic/nat_traversal.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/diag.hpp"

namespace ruvo::quic {

namespace {

// The extension's own operations report under its module; what happens
// around them (negotiation, frame reception, path opening) under the
// connection's.
constexpr std::string_view kNat = "ruvo::quic::nat_traversal";
constexpr std::string_view kConn = "ruvo::quic";

using util::diag::Fields;
using util::diag::Level;

// Stays at kNatCounterMax once there, so a number can always be encoded as a QUIC varint and never
// wraps to a smaller one, which on_reach_out would take for an old round.
std::uint64_t saturating_next(std::uint64_t v) { return v >= kNatCounterMax ? kNatCounterMax : v + 1; }

// Recognises the IPv4-mapped form: ten zero bytes, then two 0xff bytes, then the four IPv4 octets.
// An address already marked as IPv4 is not mapped, whatever its bytes hold.
bool is_v4_mapped(const SocketAddr& a) {
  if (!a.v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (a.ip[i] != 0) return false;
  }
  return a.ip[10] == 0xff && a.ip[11] == 0xff;
}

SocketAddr v4_of_mapped(const SocketAddr& a) {
  SocketAddr out = SocketAddr::v4(a.ip[12], a.ip[13], a.ip[14], a.ip[15], a.port);
  return out;
}

// Inverse of v4_of_mapped: the four octets go to bytes 12 to 15 and the port is kept. Bytes 0 to 9
// are not written here, and is_v4_mapped needs them to be zero to recognise the result.
SocketAddr mapped_of_v4(const SocketAddr& a) {
  SocketAddr out;
  out.v6 = true;
  out.port = a.port;
  out.ip[10] = 0xff;
  out.ip[11] = 0xff;
  std::copy_n(a.ip.begin(), 4, out.ip.begin() + 12);
  return out;
}

std::string addrs_text(const std::vector<SocketAddr>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += v[i].to_string();
  }
  return s + "]";
}

std::string reach_outs_text(const std::vector<ReachOut>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("ReachOut {{ round: {}, addr: {} }}", v[i].round, v[i].address.to_string());
  }
  return s + "]";
}

// Each refusal of a received frame goes through here, so it carries ProtocolViolation, the type of
// the offending frame and a text made of the prefix and the error's own message.
std::unexpected<TransportError> close_with(std::string_view prefix, const NatTraversalError& e,
                                           std::uint64_t frame_type) {
  return wire_error(ErrorCode::ProtocolViolation, std::string(prefix) + e.display(), frame_type);
}

NatTraversalError not_negotiated() { return NatTraversalError(NatTraversalErrorKind::ExtensionNotNegotiated); }
NatTraversalError wrong_side() { return NatTraversalError(NatTraversalErrorKind::WrongConnectionSide); }

}  // namespace

// ---------------------------------------------------------------- errors

std::pair<std::string_view, std::string_view> error_names(OpenPathErrorKind k) {
  switch (k) {
    case OpenPathErrorKind::MultipathNotNegotiated: return {"PathError", "MultipathNotNegotiated"};
    case OpenPathErrorKind::ServerSideNotAllowed: return {"PathError", "ServerSideNotAllowed"};
    case OpenPathErrorKind::MaxPathIdReached: return {"PathError", "MaxPathIdReached"};
    case OpenPathErrorKind::RemoteCidsExhausted: return {"PathError", "RemoteCidsExhausted"};
    case OpenPathErrorKind::ValidationFailed: return {"PathError", "ValidationFailed"};
    case OpenPathErrorKind::InvalidRemoteAddress: return {"PathError", "InvalidRemoteAddress"};
    case OpenPathErrorKind::EndpointStopping: return {"PathError", "EndpointStopping"};
  }
  // Reached only by a value outside the enumerators, since the switch has no default.
  return {"PathError", "Unknown"};
}

namespace {
std::string open_path_text(OpenPathErrorKind k) {
  switch (k) {
    case OpenPathErrorKind::MultipathNotNegotiated: return "multipath extension not negotiated";
    case OpenPathErrorKind::ServerSideNotAllowed: return "the server side may not open paths";
    case OpenPathErrorKind::MaxPathIdReached: return "maximum path id reached";
    case OpenPathErrorKind::RemoteCidsExhausted: return "remote connection ids exhausted";
    case OpenPathErrorKind::ValidationFailed: return "path validation failed";
    case OpenPathErrorKind::InvalidRemoteAddress: return "invalid remote address";
    case OpenPathErrorKind::EndpointStopping: return "endpoint stopping";
  }
  return {};
}

std::string nat_text(NatTraversalErrorKind k) {
  switch (k) {
    case NatTraversalErrorKind::TooManyAddresses: return "Tried to add too many addresses to their advertised set";
    case NatTraversalErrorKind::WrongConnectionSide: return "Not allowed for this endpoint's connection side";
    case NatTraversalErrorKind::ExtensionNotNegotiated: return "q9's nat traversal was not negotiated";
    case NatTraversalErrorKind::NotEnoughAddresses: return "Not enough addresses";
    // The trailing space matters: NatTraversalError::paths appends the text of the path error
    // directly after it.
    case NatTraversalErrorKind::Paths: return "Failed to establish paths ";
    case NatTraversalErrorKind::ConnectionClosed: return "The connection is already closed";
  }
  return {};
}
}  // namespace

OpenPathError::OpenPathError(OpenPathErrorKind kind, std::source_location loc)
    : util::TypedError<OpenPathErrorKind>(kind, open_path_text(kind), loc) {}

std::pair<std::string_view, std::string_view> error_names(NatTraversalErrorKind k) {
  switch (k) {
    case NatTraversalErrorKind::TooManyAddresses: return {"NatTraversalError", "TooManyAddresses"};
    case NatTraversalErrorKind::WrongConnectionSide: return {"NatTraversalError", "WrongConnectionSide"};
    case NatTraversalErrorKind::ExtensionNotNegotiated: return {"NatTraversalError", "ExtensionNotNegotiated"};
    case NatTraversalErrorKind::NotEnoughAddresses: return {"NatTraversalError", "NotEnoughAddresses"};
    case NatTraversalErrorKind::Paths: return {"NatTraversalError", "Paths"};
    case NatTraversalErrorKind::ConnectionClosed: return {"NatTraversalError", "ConnectionClosed"};
  }
  return {"NatTraversalError", "Unknown"};
}

NatTraversalError::NatTraversalError(NatTraversalErrorKind kind, std::source_location loc)
    : util::TypedError<NatTraversalErrorKind>(kind, nat_text(kind), loc) {}

NatTraversalError NatTraversalError::paths(OpenPathError e, std::source_location loc) {
  NatTraversalError out(NatTraversalErrorKind::Paths, loc);
  // The text is built from e before the next statement moves e away; swapping the two would read a
  // moved-from error.
  out.with_text(nat_text(NatTraversalErrorKind::Paths) + e.display());
  out.path_error_ = std::move(e);
  return out;
}

// ---------------------------------------------------------------- addresses

SocketAddr nat_canonical_addr(const SocketAddr& a) {
  if (is_v4_mapped(a)) return v4_of_mapped(a);
  // Rebuilt from the four octets and the port only, so nothing else the input carried reaches the
  // result. Canonical addresses serve as map and set keys, where two forms of one IPv4 address
  // have to compare equal.
  if (!a.v6) return SocketAddr::v4(a.ip[0], a.ip[1], a.ip[2], a.ip[3], a.port);
  return a;
}

std::optional<SocketAddr> nat_map_candidate_addr(const SocketAddr& a, bool ipv6) {
  // With ipv6 true an IPv4 candidate becomes its mapped form, and with ipv6 false it stays IPv4.
  // The result is the form to send to, not a key: callers pass it through nat_canonical_addr again
  // before using it as one.
  if (!a.v6) return ipv6 ? mapped_of_v4(a) : nat_canonical_addr(a);
  if (ipv6) return a;
  if (is_v4_mapped(a)) return v4_of_mapped(a);
  return std::nullopt;
}

std::string four_tuple_text(const FourTuple& f) {
  return f.local.to_string() + "->" + f.remote.to_string();
}

// ---------------------------------------------------------------- probes in flight

void ProbesInFlight::insert(std::uint64_t token, const SocketAddr& addr) {
  // Dropping an earlier entry for the same token first keeps the two maps in step. Otherwise its
  // old order number would stay in by_order_ and later evict the new entry too early.
  erase(token);
  // Evicts from the lowest order number up. With a cap of 2 and tokens A (order 0) and B (order 1)
  // held, inserting C forgets A and gives C order 2. The check on by_order_ ends the loop when the
  // cap is 0, where the size test alone would stay true forever.
  while (by_token_.size() >= cap_ && !by_order_.empty()) {
    by_token_.erase(by_order_.begin()->second);
    by_order_.erase(by_order_.begin());
  }
  if (cap_ == 0) return;
  std::uint64_t order = next_order_++;
  by_token_.emplace(token, Entry{addr, order});
  by_order_.emplace(order, token);
}

const SocketAddr* ProbesInFlight::find(std::uint64_t token) const {
  auto it = by_token_.find(token);
  // The pointer refers into the map, so it is valid only until that entry is erased, evicted or
  // cleared.
  return it == by_token_.end() ? nullptr : &it->second.addr;
}

void ProbesInFlight::erase(std::uint64_t token) {
  auto it = by_token_.find(token);
  if (it == by_token_.end()) return;
  by_order_.erase(it->second.order);
  by_token_.erase(it);
}

void ProbesInFlight::clear() {
  by_token_.clear();
  by_order_.clear();
}

// ---------------------------------------------------------------- negotiation

NatTraversal::NatTraversal(NatTraversalLimits limits)
    : limits_(limits),
      probe_budget_(limits.probes_per_second, std::chrono::seconds(1), limits.probe_burst),
      peer_rounds_(limits.peer_rounds_per_second, std::chrono::seconds(1), limits.peer_round_burst) {}

void NatTraversal::negotiate(Side side, std::uint8_t local_value, std::uint8_t peer_value, bool multipath) {
  // Works once: a second call changes nothing. A zero from either end leaves the state empty, so
  // both limits set below are at least 1.
  if (negotiated() || local_value == 0 || peer_value == 0) return;
  if (!multipath) {
    util::diag::debug(kConn, "q9 nat traversal enabled for both endpoints, but multipath is missing");
    return;
  }
  if (side == Side::Client) {
    auto& c = state_.emplace<NatClientState>(limits_.max_probes_in_flight);
    // Each side's value limits what the other may give it. With local_value 8 and peer_value 4, we
    // keep up to 8 of the peer's addresses and register up to 4 of our own. The server branch
    // assigns them the same way.
    c.max_remote_addresses = local_value;
    c.max_local_addresses = peer_value;
  } else {
    auto& s = state_.emplace<NatServerState>(limits_.max_probes_in_flight);
    s.max_remote_addresses = local_value;
    s.max_local_addresses = peer_value;
  }
  util::diag::debug(kConn, "q9's nat traversal negotiated",
                    {{"max_remote_addresses", unsigned{local_value}}, {"max_local_addresses", unsigned{peer_value}}});
}

// ---------------------------------------------------------------- local operations

NatResult<void> NatTraversal::nat_add_local_address(const SocketAddr& addr) {
  const SocketAddr a = nat_canonical_addr(addr);
  if (auto* s = std::get_if<NatServerState>(&state_)) {
    // Checked before the limit, so adding a known address again succeeds even when the set is
    // full, and uses no new sequence number.
    if (s->local_addresses.contains(a)) return {};
    if (s->local_addresses.size() >= s->max_local_addresses) {
      return util::unexpected(NatTraversalError(NatTraversalErrorKind::TooManyAddresses));
    }
    // The number identifies the address to the peer from here on: the withdrawal names only the
    // number. An address removed and added again gets a new one.
    const std::uint64_t seq = s->next_seq_no;
    s->next_seq_no = saturating_next(seq);
    s->local_addresses.emplace(a, seq);
    advertisements_.push_back({seq, a});
    return {};
  }
  if (auto* c = std::get_if<NatClientState>(&state_)) {
    // The client queues no frame here. Its addresses travel as reach-outs, so one added now is
    // first announced by the next initiate_round.
    if (c->local_addresses.size() < c->max_local_addresses) {
      c->local_addresses.insert(a);
      return {};
    }
    if (c->local_addresses.contains(a)) return {};
    return util::unexpected(NatTraversalError(NatTraversalErrorKind::TooManyAddresses));
  }
  return util::unexpected(not_negotiated());
}

NatResult<void> NatTraversal::nat_remove_local_address(const SocketAddr& addr) {
  const SocketAddr a = nat_canonical_addr(addr);
  if (auto* s = std::get_if<NatServerState>(&state_)) {
    auto it = s->local_addresses.find(a);
    if (it != s->local_addresses.end()) {
      // The withdrawal is queued even if the advertisement has not been sent yet. next_frame hands
      // out advertisements first, so the peer sees the address added and then removed. Removing an
      // unknown address succeeds and queues nothing.
      withdrawals_.push_back(it->second);
      s->local_addresses.erase(it);
    }
    return {};
  }
  if (auto* c = std::get_if<NatClientState>(&state_)) {
    c->local_addresses.erase(a);
    return {};
  }
  return util::unexpected(not_negotiated());
}

NatResult<std::vector<SocketAddr>> NatTraversal::nat_local_addresses() const {
  std::vector<SocketAddr> out;
  if (const auto* s = server()) {
    for (const auto& [a, seq] : s->local_addresses) out.push_back(a);
    return out;
  }
  if (const auto* c = client()) return std::vector<SocketAddr>(c->local_addresses.begin(), c->local_addresses.end());
  return util::unexpected(not_negotiated());
}

NatResult<std::vector<SocketAddr>> NatTraversal::nat_remote_addresses() const {
  if (server()) return util::unexpected(wrong_side());
  const auto* c = client();
  if (!c) return util::unexpected(not_negotiated());
  std::vector<SocketAddr> out;
  // In order of sequence number, and an address held under two numbers appears twice. The
  // addresses are canonical, unlike the result of initiate_round, which has the form to probe.
  for (const auto& [seq, entry] : c->server_addresses) out.push_back(entry.first);
  return out;
}

// ---------------------------------------------------------------- rounds

NatResult<std::vector<SocketAddr>> NatTraversal::initiate_round(Instant now, bool connection_closed, bool ipv6) {
  if (connection_closed) return util::unexpected(NatTraversalError(NatTraversalErrorKind::ConnectionClosed));
  if (server()) return util::unexpected(wrong_side());
  auto* c = std::get_if<NatClientState>(&state_);
  if (!c) return util::unexpected(not_negotiated());
  // Without a local address there would be no reach-out to send, so the round is refused before
  // any state changes and the round number is not used up.
  if (c->local_addresses.empty()) {
    return util::unexpected(NatTraversalError(NatTraversalErrorKind::NotEnoughAddresses));
  }
  // The first round is number 1, which is above the server's initial current_round of 0 and so
  // counts as new there.
  c->round = saturating_next(c->round);
  c->retry_count = 0;
  // A late response to a probe of an earlier round no longer finds its token, and
  // nat_handle_path_response returns false for it. Paths already waiting in pending_path_opens are
  // kept.
  c->probes_in_flight.clear();
  c->to_probe.clear();
  // nat_collect_probe_targets
  for (auto& [seq, entry] : c->server_addresses) {
    auto m = nat_map_candidate_addr(entry.first, ipv6);
    if (!m) {
      // Zero attempts keep an address this connection cannot probe from counting as live, so it
      // does not keep the retry timer running.
      entry.second = ProbeState{false, 0};
      util::diag::trace_with(kNat, [&] {
        return std::pair{std::string("not using IPv6 NAT candidate for IPv4 socket"),
                         Fields{{"ip_port", entry.first.to_string()}}};
      });
      continue;
    }
    // Keyed by canonical address, so one address advertised under two sequence numbers is probed
    // once.
    c->to_probe.emplace(nat_canonical_addr(*m), *m);
    // Clearing validated makes an address that answered in an earlier round take part again.
    entry.second = ProbeState{false, kNatRoundAttempts};
  }
  std::vector<SocketAddr> result;
  // Copied now because to_probe shrinks as nat_queue_probe records the probes sent.
  for (const auto& [key, m] : c->to_probe) result.push_back(m);
  std::vector<ReachOut> reach;
  for (const auto& l : c->local_addresses) reach.push_back({c->round, l});
  util::diag::trace_with(kNat, [&] {
    return std::pair{std::string("initiating NAT traversal round"),
                     Fields{{"round", c->round}, {"reach_out", reach_outs_text(reach)}, {"to_probe", addrs_text(result)}}};
  });
  // Has to follow the loop over server_addresses: the deadline is set only if some address there
  // is unvalidated and has attempts left, and it uses the retry_count just reset.
  arm_retry(now);
  // Reach-outs of an earlier round not sent yet are dropped; at the
  // saturated round number they are one round and go out together.
  if (c->round != reach_out_round_) {
    reach_outs_.clear();
    reach_out_round_ = c->round;
  }
  for (const auto& r : reach) {
    // The search matters only when the list was not cleared above, at the saturated round number,
    // where the same reach-out may still be waiting.
    if (std::find(reach_outs_.begin(), reach_outs_.end(), r) == reach_outs_.end()) reach_outs_.push_back(r);
  }
  return result;
}

WireResult<void> NatTraversal::on_reach_out(const ReachOut& f, bool ipv6, Instant now) {
  const std::uint64_t type = f.address.v6 ? frame_type::ReachOutAtIpv6 : frame_type::ReachOutAtIpv4;
  constexpr std::string_view kPrefix = "Nat traversal(REACH_OUT): ";
  if (client()) return close_with(kPrefix, wrong_side(), type);
  auto* s = std::get_if<NatServerState>(&state_);
  if (!s) return close_with(kPrefix, not_negotiated(), type);
  // Frames can arrive late or out of order. Only an older round is dropped here; one equal to
  // current_round adds a further candidate to the round in progress.
  if (f.round < s->current_round) {
    util::diag::trace_with(kNat, [&] {
      return std::pair{std::string("ignoring REACH_OUT for previous round"), Fields{{"current_round", s->current_round}}};
    });
    return {};
  }
  // Done before the round check, so an address we cannot probe neither starts a round nor uses up
  // the round allowance.
  auto m = nat_map_candidate_addr(f.address, ipv6);
  if (!m) {
    util::diag::trace(kNat, "Ignoring IPv6 REACH_OUT frame due to not supporting IPv6 locally");
    return {};
  }
  const bool new_round = f.round > s->current_round;
  if (new_round) {
    // Every round makes us probe addresses the peer names: a peer that
    // starts them faster than any client would is held back.
    if (!peer_rounds_.take(now)) {
      util::diag::trace_with(kNat, [&] {
        return std::pair{std::string("ignoring REACH_OUT: rounds started too often"),
                         Fields{{"current_round", s->current_round}, {"round", f.round}}};
      });
      return {};
    }
    s->current_round = f.round;
    s->retry_count = 0;
    // Both the old candidates and their probes go, so the limit below counts the addresses of one
    // round only.
    s->client_candidates.clear();
    s->probes_in_flight.clear();
    s->to_probe.clear();
  }
  const SocketAddr key = nat_canonical_addr(*m);
  // A repeated REACH_OUT leaves the candidate's attempts and validated flag alone, so resending
  // the frame does not buy more probes.
  if (!s->client_candidates.contains(key)) {
    // Going over the limit closes the connection, unlike in on_add_address. The first candidate of
    // a new round always fits, since the set was just cleared and the limit is at least 1.
    if (s->client_candidates.size() >= s->max_remote_addresses) {
      return close_with(kPrefix, NatTraversalError(NatTraversalErrorKind::TooManyAddresses), type);
    }
    s->client_candidates.emplace(key, ProbeState{false, kNatRoundAttempts});
    s->to_probe[key] = *m;
  }
  // Runs after the candidate is stored, because arm_retry sets no deadline without a live one.
  // Later frames of the round leave the timer as it is, so they do not push the retries back.
  if (new_round) arm_retry(now);
  return {};
}

// ---------------------------------------------------------------- advertisements

WireResult<void> NatTraversal::on_add_address(const AddAddress& f) {
  const std::uint64_t type = f.address.v6 ? frame_type::AddIpv6Address : frame_type::AddIpv4Address;
  constexpr std::string_view kPrefix = "Nat traversal(ADD_ADDRESS): ";
  if (server()) return close_with(kPrefix, wrong_side(), type);
  auto* c = std::get_if<NatClientState>(&state_);
  if (!c) return close_with(kPrefix, not_negotiated(), type);
  const SocketAddr a = nat_canonical_addr(f.address);
  auto it = c->server_addresses.find(f.seq_no);
  if (it != c->server_addresses.end()) {
    // A retransmitted frame: no second event, and the attempts already used stay used.
    if (it->second.first == a) return {};
    // nat_check_add_address: a number is given to one address only.
    util::diag::warn(kConn, "server sent illegal ADD_ADDRESS frame", {{"addr", a.to_string()}});
    // The later address replaces the earlier one and starts with fresh attempts. The connection
    // stays open.
    it->second = {a, ProbeState{false, kNatAdvertisedAttempts}};
    emit({NatTraversalEvent::Kind::AddressAdded, a});
    return {};
  }
  // Looked at only for a new number, so a repeated one is handled above even when the table is
  // full. An excess address is logged and dropped, and the connection goes on.
  if (c->server_addresses.size() >= c->max_remote_addresses) {
    util::diag::warn(kConn, "failed to add remote address",
                     {{"e", NatTraversalError(NatTraversalErrorKind::TooManyAddresses).display()}});
    return {};
  }
  // Nothing is put in to_probe and no timer is armed here. The address is picked up when a retry
  // timer already running fires, or by the next initiate_round, which sets its attempts anew.
  c->server_addresses.emplace(f.seq_no, std::pair{a, ProbeState{false, kNatAdvertisedAttempts}});
  emit({NatTraversalEvent::Kind::AddressAdded, a});
  return {};
}

WireResult<void> NatTraversal::on_remove_address(const RemoveAddress& f) {
  constexpr std::string_view kPrefix = "Nat traversal(REMOVE_ADDRESS): ";
  if (server()) return close_with(kPrefix, wrong_side(), frame_type::RemoveAddress);
  auto* c = std::get_if<NatClientState>(&state_);
  if (!c) return close_with(kPrefix, not_negotiated(), frame_type::RemoveAddress);
  auto it = c->server_addresses.find(f.seq_no);
  // An unknown number is not an error: its address may have been dropped at the limit, or the
  // removal may be a repeat.
  if (it == c->server_addresses.end()) return {};
  const SocketAddr a = it->second.first;
  // Only the table entry goes. A probe of this address already queued or in flight stays, and its
  // answer is still accepted.
  c->server_addresses.erase(it);
  emit({NatTraversalEvent::Kind::AddressRemoved, a});
  return {};
}

// ---------------------------------------------------------------- pending frames

std::optional<Frame> NatTraversal::next_frame() const {
  // Only looks at the front; the frame stays queued until pop_frame. The order of the three queues
  // here has to match the one there.
  if (!advertisements_.empty()) return Frame{advertisements_.front()};
  if (!withdrawals_.empty()) return Frame{RemoveAddress{withdrawals_.front()}};
  if (!reach_outs_.empty()) return Frame{reach_outs_.front()};
  return std::nullopt;
}

void NatTraversal::pop_frame() {
  // Chooses the queue again by the same order, so it must follow next_frame with nothing queued in
  // between. An advertisement added after next_frame returned a withdrawal would be removed in its
  // place.
  if (!advertisements_.empty()) {
    advertisements_.erase(advertisements_.begin());
  } else if (!withdrawals_.empty()) {
    withdrawals_.erase(withdrawals_.begin());
  } else if (!reach_outs_.empty()) {
    reach_outs_.erase(reach_outs_.begin());
  }
}

void NatTraversal::on_frame_lost(const Frame& f) {
  if (const auto* add = std::get_if<AddAddress>(&f)) {
    const auto* s = server();
    if (!s) return;
    // Sent again only if the address is still held under the same number. If it was removed, or
    // removed and added under a new number, the lost frame is out of date.
    auto it = s->local_addresses.find(add->address);
    if (it != s->local_addresses.end() && it->second == add->seq_no &&
        std::find(advertisements_.begin(), advertisements_.end(), *add) == advertisements_.end()) {
      advertisements_.push_back(*add);
    }
  } else if (const auto* rm = std::get_if<RemoveAddress>(&f)) {
    // A withdrawn number is never given again: the withdrawal always holds.
    if (server() && std::find(withdrawals_.begin(), withdrawals_.end(), rm->seq_no) == withdrawals_.end()) {
      withdrawals_.push_back(rm->seq_no);
    }
  } else if (const auto* ro = std::get_if<ReachOut>(&f)) {
    const auto* c = client();
    // A reach-out is worth repeating only for the current round and for an address still in the
    // local set; the server ignores earlier rounds.
    if (!c || ro->round != c->round || ro->round != reach_out_round_ || !c->local_addresses.contains(ro->address)) {
      return;
    }
    if (std::find(reach_outs_.begin(), reach_outs_.end(), *ro) == reach_outs_.end()) reach_outs_.push_back(*ro);
  }
}

// ---------------------------------------------------------------- probes

namespace {
// Calls f with the probe queue and the in-flight table of whichever side is active. The state must
// be negotiated, since the server pointer is used without a check; nat_queue_probe tests that
// first.
template <class F>
auto with_probing(NatTraversal::State& st, F&& f) {
  if (auto* c = std::get_if<NatClientState>(&st)) return f(c->to_probe, c->probes_in_flight);
  auto* s = std::get_if<NatServerState>(&st);
  return f(s->to_probe, s->probes_in_flight);
}
}  // namespace

std::optional<SocketAddr> NatTraversal::next_probe(Instant now) {
  const ProbeTargets* targets = nullptr;
  if (const auto* c = client()) targets = &c->to_probe;
  if (const auto* s = server()) targets = &s->to_probe;
  if (!targets || targets->empty()) return std::nullopt;
  // Only asks the budget; nat_queue_probe does the taking. When blocked, the flag makes
  // next_timeout report the refill, so the queue is looked at again without waiting for a retry.
  budget_blocked_ = !probe_budget_.allows(now);
  if (budget_blocked_) return std::nullopt;
  // The lowest canonical address, not the oldest. The same one is returned until nat_queue_probe
  // removes it, so a sending loop has to record each probe before asking again.
  return targets->begin()->second;
}

void NatTraversal::nat_queue_probe(const SocketAddr& p, std::uint64_t token, Instant now) {
  if (!negotiated()) return;
  // The result is not looked at: the challenge has already been sent by now, and the check was
  // made in next_probe.
  probe_budget_.take(now);
  with_probing(state_, [&](ProbeTargets& to_probe, ProbesInFlight& in_flight) {
    // Removed by canonical form, the key of to_probe, while the in-flight table keeps the address
    // in the form it was probed.
    to_probe.erase(nat_canonical_addr(p));
    in_flight.insert(token, p);
  });
}

bool NatTraversal::nat_handle_path_response(const FourTuple& f, std::uint64_t token) {
  if (!negotiated()) return false;
  const ProbesInFlight& in_flight = client() ? client()->probes_in_flight : server()->probes_in_flight;
  const SocketAddr* probed = in_flight.find(token);
  if (!probed) return false;
  const SocketAddr p = *probed;
  const SocketAddr remote = nat_canonical_addr(f.remote);
  // Compared in canonical form: the socket reports an IPv4 peer of a
  // dual-stack socket as IPv4 while we probed it IPv4-mapped.
  if (remote != nat_canonical_addr(p)) {
    util::diag::emit_with(Level::Debug, kConn, [&] {
      Fields fields = client() ? Fields{{"network_path.remote", f.remote.to_string()},
                                        {"expected_remote", p.to_string()},
                                        {"challenge", token}}
                               : Fields{{"challenge", token}, {"src.remote", f.remote.to_string()}};
      return std::pair{std::string("PATH_RESPONSE matched a NAT traversal probe but mismatching addr"),
                       std::move(fields)};
    });
    // The token stays in flight, so the probed address can still answer with it.
    return false;
  }
  if (auto* s = std::get_if<NatServerState>(&state_)) {
    // The server only notes that the candidate answered, which ends its retries. It queues no
    // path, as opening paths is left to the client.
    s->probes_in_flight.erase(token);
    if (auto it = s->client_candidates.find(remote); it != s->client_candidates.end()) it->second.validated = true;
    return true;
  }
  auto& c = std::get<NatClientState>(state_);
  c.probes_in_flight.erase(token);
  util::diag::trace_with(kConn, [&] {
    return std::pair{std::string("Received valid NAT traversal probe response"),
                     Fields{{"network_path", four_tuple_text(f)}, {"challenge", token}}};
  });
  // Each answered address is opened once; the oldest waiting goes first
  // when too many wait.
  if (std::find(c.pending_path_opens.begin(), c.pending_path_opens.end(), f) == c.pending_path_opens.end()) {
    // At the limit the front, which has waited longest, makes room. The emptiness test protects
    // the erase when the limit is 0, and the check below then stores nothing.
    if (c.pending_path_opens.size() >= limits_.max_pending_path_opens && !c.pending_path_opens.empty()) {
      c.pending_path_opens.erase(c.pending_path_opens.begin());
    }
    if (limits_.max_pending_path_opens > 0) c.pending_path_opens.push_back(f);
  }
  bool advertised = false;
  for (auto& [seq, entry] : c.server_addresses) {
    // No early exit, since the address may be held under several sequence numbers and each entry
    // would otherwise keep being retried. None matches if the entry was removed or replaced after
    // the probe was queued; the path is still queued above.
    if (entry.first == remote) {
      entry.second.validated = true;
      advertised = true;
    }
  }
  if (!advertised) util::diag::trace(kConn, "probe opened un-advertised address, peer likely behind DEDN");
  return true;
}

void NatTraversal::nat_open_pending_paths(const PathOpener& open) {
  auto* c = std::get_if<NatClientState>(&state_);
  if (!c) return;
  while (!c->pending_path_opens.empty()) {
    // Copied before pop_back destroys the element, as the tuple is needed for the call, the logs
    // and a possible return to the stack.
    const FourTuple f = c->pending_path_opens.back();
    c->pending_path_opens.pop_back();
    auto r = open(f);
    if (r) {
      util::diag::debug(kConn, "Opened NAT traversal path",
                        {{"path_id", r->path_id}, {"network_path", four_tuple_text(f)}, {"new_path", r->new_path}});
      continue;
    }
    // A moving limit stopped this one, so it goes back on top and the loop ends; the rest wait for
    // the next call. A permanent error drops the tuple and the loop goes on with the next.
    if (r.error().is_temporary()) {
      util::diag::debug(kConn, "Blocked opening NAT traversal path, enqueued",
                        {{"err", r.error().display()}, {"network_path", four_tuple_text(f)}});
      c->pending_path_opens.push_back(f);
      return;
    }
    util::diag::error(kConn, "Failed to open path for successful NAT traversal",
                      {{"err", r.error().display()}, {"network_path", four_tuple_text(f)}});
  }
}

// ---------------------------------------------------------------- retry timer

std::optional<Duration> NatTraversal::nat_probe_retry_deadline() const {
  std::uint8_t n = 0;
  bool due = false;
  // Works out a delay, not a point in time, and only while some address is unvalidated with
  // attempts left. Otherwise there is none and the timer stays off.
  auto live = [](const ProbeState& p) { return !p.validated && p.remaining_attempts > 0; };
  if (const auto* c = client()) {
    n = c->retry_count;
    due = std::any_of(c->server_addresses.begin(), c->server_addresses.end(),
                      [&](const auto& e) { return live(e.second.second); });
  } else if (const auto* s = server()) {
    n = s->retry_count;
    due = std::any_of(s->client_candidates.begin(), s->client_candidates.end(),
                      [&](const auto& e) { return live(e.second); });
  } else {
    return std::nullopt;
  }
  if (!due) return std::nullopt;
  const Duration d = limits_.initial_rtt / 10;
  // The first two delays are equal, then they double up to the eighth retry. With an initial_rtt
  // of 300 ms, d is 30 ms: the delays are 30, 30, 60, 120 and so on, 1920 ms at n = 7, and 3840 ms
  // at n = 8, cut to the 2 s cap.
  Duration out = n == 0 ? d : d * (std::int64_t{1} << (std::min<int>(n, 8) - 1));
  return std::min(out, Duration(kNatRetryCap));
}

void NatTraversal::nat_on_probe_retry(bool ipv6) {
  auto requeue = [&](ProbeState& p, const SocketAddr& a, ProbeTargets& to_probe) {
    if (p.validated || p.remaining_attempts == 0) return;
    // Spent before the address is mapped, so one that cannot be probed here also runs out and lets
    // the timer stop. An address still waiting in to_probe spends an attempt too, but is queued
    // only once.
    --p.remaining_attempts;
    // The connection's own IPv6 flag, as at the round start: an address
    // probed there is retried in the same form.
    auto m = nat_map_candidate_addr(a, ipv6);
    if (!m) {
      util::diag::trace_with(kNat, [&] {
        return std::pair{std::string("skipping IPv6 NAT candidate for IPv4 socket"), Fields{{"ip_port", a.to_string()}}};
      });
      return;
    }
    to_probe[nat_canonical_addr(*m)] = *m;
  };
  if (auto* c = std::get_if<NatClientState>(&state_)) {
    // Held at 255, since wrapping to 0 would bring back the shortest delay.
    if (c->retry_count < 255) ++c->retry_count;
    // nat_requeue_probe_targets
    for (auto& [seq, entry] : c->server_addresses) requeue(entry.second, entry.first, c->to_probe);
  } else if (auto* s = std::get_if<NatServerState>(&state_)) {
    if (s->retry_count < 255) ++s->retry_count;
    for (auto& [addr, p] : s->client_candidates) requeue(p, addr, s->to_probe);
  }
}

void NatTraversal::arm_retry(Instant now) {
  auto d = nat_probe_retry_deadline();
  if (d) {
    retry_deadline_ = now + *d;
  } else {
    retry_deadline_.reset();
  }
}

std::optional<Instant> NatTraversal::next_timeout() const {
  std::optional<Instant> t = retry_deadline_;
  if (budget_blocked_) {
    // Probes held back by the budget go when it refills.
    Instant budget = probe_budget_.available_at(Instant{});
    // Whichever comes first, the retry or the refill; handle_timeout deals with both.
    if (!t || budget < *t) t = budget;
  }
  return t;
}

void NatTraversal::handle_timeout(Instant now, bool ipv6) {
  // Handled apart from the retry: a wake-up for the refill alone clears the flag and spends no
  // attempts, and next_probe can then hand out the waiting address.
  if (budget_blocked_ && probe_budget_.allows(now)) budget_blocked_ = false;
  // Calling early or with no timer set does nothing more, so a caller may call at any time.
  if (!retry_deadline_ || *retry_deadline_ > now) return;
  retry_deadline_.reset();
  nat_on_probe_retry(ipv6);
  // Comes after the attempts are spent and retry_count raised, so the delay is the next longer
  // one, counted from now rather than from the old deadline. After the last attempt it leaves the
  // timer unset.
  arm_retry(now);
}

// ---------------------------------------------------------------- events

void NatTraversal::emit(NatTraversalEvent e) {
  if (!client()) return;
  // With no room at all the event is only counted; going on would pop from an empty queue.
  if (limits_.max_events == 0) {
    ++events_dropped_;
    return;
  }
  if (events_.size() >= limits_.max_events) {
    events_.pop_front();
    ++events_dropped_;
  }
  events_.push_back(e);
}

std::optional<NatTraversalEvent> NatTraversal::poll_event() {
  if (events_.empty()) return std::nullopt;
  NatTraversalEvent e = events_.front();
  events_.pop_front();
  return e;
}

// ---------------------------------------------------------------- round retry

Duration NatRoundRetry::next_delay() {
  constexpr Duration kFirst = std::chrono::milliseconds(100);
  constexpr Duration kMax = std::chrono::seconds(5);
  // Failures 0 to 5 give 100, 200, 400, 800, 1600 and 3200 ms; from 6 on the result is 6400 ms,
  // cut to 5 s. Limiting the exponent keeps the shift in range, and the counter itself stops at 64
  // so it cannot wrap back to short delays.
  Duration d = kFirst * (std::int64_t{1} << std::min<std::uint32_t>(failures_, 6));
  if (failures_ < 64) ++failures_;
  return std::min(d, kMax);
}

}  // namespace ruvo::quic
