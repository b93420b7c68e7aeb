#pragma once
// The remote address book: every transport address a remote endpoint may be
// reached at, who reported it and what is known about paths to it, and the
// resolve replies that wait for a first address.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ruvo/socket/remote_map/conn_iface.hpp"

namespace ruvo::socket::remote_map {

inline constexpr std::string_view kPathStateTarget = "ruvo::socket::remote_map::remote_state::path_state";

// Pruning starts at this many entries (and this many non-relay ones).
inline constexpr std::size_t kPruneThreshold = 30;
// One pruning removes at most this many inactive entries.
inline constexpr std::size_t kPruneInactiveMax = 10;
// Addresses reported from outside (a ticket, an address lookup) create no
// entry once the book holds this many: open and unknown entries are never
// pruned, so without it a long address list would grow the book for good.
inline constexpr std::size_t kMaxReportedEntries = 40;

struct Source {
  enum class Kind { Application, AddressLookup, QuicPath };
  Kind kind = Kind::Application;
  std::string provenance;  // AddressLookup: the service's name

  static Source application() { return {Kind::Application, {}}; }
  static Source address_lookup(std::string p) { return {Kind::AddressLookup, std::move(p)}; }
  static Source quic_path() { return {Kind::QuicPath, {}}; }
  friend bool operator==(const Source&, const Source&) = default;
};
struct SourceHash {
  std::size_t operator()(const Source& s) const {
    return std::hash<std::string>{}(s.provenance) * 3 + static_cast<std::size_t>(s.kind);
  }
};

struct PathStatus {
  enum class Kind { Open, Inactive, Unusable, Unknown };
  Kind kind = Kind::Unknown;
  Instant since{};  // Inactive: when the open path closed
  friend bool operator==(const PathStatus&, const PathStatus&) = default;
};

struct PathState {
  std::unordered_map<Source, Instant, SourceHash> sources;
  PathStatus status;
};

using ResolveOutcome = util::Result<void, AddressLookupResolveError>;
using ResolveReply = util::rt::oneshot::Sender<ResolveOutcome>;

class AddressBook {
 public:
  using Paths = std::unordered_map<TransportsAddr, PathState, TransportsAddrHash>;

  AddressBook(std::shared_ptr<SocketMetrics> metrics, util::rt::Clock clock)
      : metrics_(std::move(metrics)), clock_(std::move(clock)) {}

  // Adds `addrs` (relay URLs become Relay keys with `remote`) reported by
  // `source`; answers waiting resolves once the book stops being empty.
  void add_addressing_info(const std::set<TransportAddress>& addrs, const EndpointId& remote, const Source& source);
  // Success at once when an address is known, else the reply waits.
  void queue_resolve_request(ResolveReply reply);
  // Answers every waiting reply: success when an address is known, else the
  // failure (none: NoResults without errors).
  void resolve_pending_requests(std::optional<AddressLookupResolveError> failure);
  void prune_paths();

  // A QUIC path to `addr` opened / closed.
  void mark_path_opened(const TransportsAddr& addr, const Source& source);
  void mark_path_closed(const TransportsAddr& addr);

  const Paths& paths() const { return paths_; }
  std::size_t pending_resolve_len() const { return pending_resolve_.size(); }
  bool has_pending_resolve() const { return !pending_resolve_.empty(); }

  // Tests: an entry with a given status.
  void insert_for_test(const TransportsAddr& addr, PathStatus status);

 private:
  PathState& entry(const TransportsAddr& addr);

  std::shared_ptr<SocketMetrics> metrics_;
  util::rt::Clock clock_;
  Paths paths_;
  std::vector<ResolveReply> pending_resolve_;
};

}  // namespace ruvo::socket::remote_map
