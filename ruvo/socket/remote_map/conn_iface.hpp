#pragma once
// What the remote actors need from the world around them, as small
// interfaces: a QUIC connection and its paths, the datagram sender, address
// lookup, and the socket counters they bump.  The async QUIC layer and the
// socket implement them with thin adapters; tests use fakes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ruvo/quic/connection.hpp"
#include "ruvo/quic/nat_traversal.hpp"
#include "ruvo/socket/remote_map/network_path.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/rt.hpp"

namespace ruvo::socket::remote_map {

using quic::NatTraversalError;
using quic::NatTraversalErrorKind;
using quic::NatTraversalEvent;
using quic::OpenPathError;
using quic::OpenPathErrorKind;
using quic::PathId;
using quic::PathStats;
using util::rt::Duration;
using util::rt::Instant;

enum class ConnSide { Client, Server };
enum class QuicPathStatus { Available, Backup };
std::string_view path_status_text(QuicPathStatus s);

struct PathEvent {
  enum class Kind { Established, Abandoned, Discarded, RemoteStatus, ObservedAddr };
  Kind kind = Kind::Established;
  PathId id = 0;
  // Abandoned: the reason; RemoteStatus: the status; ObservedAddr: the
  // address (text forms, only logged).
  std::string detail;
  std::optional<PathStats> path_stats;  // Discarded
  std::string text() const;
};
// The receiver fell behind and events were lost.
struct PathEventsLagged {};
using PathEventItem = std::variant<PathEvent, PathEventsLagged>;

struct ConnCloseInfo {
  std::string reason;
  // Final statistics of every path the connection had.
  std::vector<std::pair<PathId, PathStats>> path_stats;
};

enum class ClosePathError { ClosedPath, MultipathNotNegotiated, LastOpenPath };

// A strong handle of one QUIC connection to the remote.  The actor keeps it
// as a std::weak_ptr; every call takes the connection's own lock for its
// duration and never waits for the network.
class QuicConn {
 public:
  virtual ~QuicConn() = default;

  // Equal for every handle of one connection, unique among live ones.
  virtual std::uint64_t conn_id() const = 0;
  virtual ConnSide side() const = 0;

  // Paths by id.  `path_network_path` is none when the path is unknown, has
  // no addresses, or its addresses do not convert.
  virtual bool has_path(PathId id) const = 0;
  virtual std::optional<NetworkPath> path_network_path(PathId id) const = 0;
  virtual std::optional<PathStats> path_stats(PathId id) const = 0;
  virtual util::Result<void, std::string> ping_path(PathId id) = 0;
  // The previous status.
  virtual util::Result<QuicPathStatus, std::string> set_path_status(PathId id, QuicPathStatus s) = 0;
  virtual util::Result<void, ClosePathError> close_path(PathId id) = 0;
  // Fails (with the error text) when the path is already closed.
  virtual util::Result<void, std::string> set_path_max_idle_timeout(PathId id, Duration d) = 0;
  // The "ensure" form: an existing path to it, or one started without
  // waiting (its outcome arrives as path events), or a refusal at once.
  virtual util::Result<PathId, OpenPathError> open_path_ensure(const NetworkPath& path,
                                                                QuicPathStatus status) = 0;

  // Event streams and the close future; they end (close) with the
  // connection and do not keep it alive.
  virtual util::rt::mpsc::Receiver<PathEventItem> path_events() = 0;
  virtual util::rt::mpsc::Receiver<NatTraversalEvent> nat_traversal_events() = 0;
  virtual util::rt::oneshot::Receiver<ConnCloseInfo> close_future() = 0;

  // The NAT-traversal extension.
  virtual quic::NatResult<std::vector<SocketAddr>> nat_remote_addresses() = 0;
  virtual quic::NatResult<std::vector<SocketAddr>> nat_local_addresses() = 0;
  virtual quic::NatResult<void> nat_add_local_address(const SocketAddr& a) = 0;
  virtual quic::NatResult<void> nat_remove_local_address(const SocketAddr& a) = 0;
  // The addresses the round probes.
  virtual quic::NatResult<std::vector<SocketAddr>> nat_initiate_round(Instant now) = 0;
};

// One batch of QUIC datagrams for a remote.
struct DatagramBatch {
  std::uint8_t ecn = 0;
  util::Bytes contents;
  std::optional<std::size_t> segment_size;
};

// The socket's sender, as a send task uses it.  A destination that no
// transport accepts counts as sent.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual util::rt::awaitable<util::IoResult<void>> send(const NetworkPath& dst, const DatagramBatch& batch) = 0;
};

// Why a resolve failed.
struct AddressLookupResolveError {
  enum class Kind { NoServiceConfigured, NoResults };
  Kind kind = Kind::NoResults;
  std::vector<std::string> errors;  // NoResults: the services' own errors
  std::string display() const;
  friend bool operator==(const AddressLookupResolveError&, const AddressLookupResolveError&) = default;
};

struct AddressLookupItem {
  EndpointId endpoint_id;
  std::set<TransportAddress> addrs;
  std::string provenance;  // the service that found it
};
using AddressLookupResult = std::variant<AddressLookupItem, AddressLookupResolveError>;

class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  // A stream of results that ends when the lookup is over.
  virtual util::rt::mpsc::Receiver<AddressLookupResult> resolve(const EndpointId& id) = 0;
};

// The counters of the socket group that the remote actors increment.
struct SocketMetrics {
  std::atomic<std::uint64_t> num_conns_opened{0};
  std::atomic<std::uint64_t> num_conns_closed{0};
  std::atomic<std::uint64_t> num_conns_direct{0};
  std::atomic<std::uint64_t> paths_direct{0};
  std::atomic<std::uint64_t> paths_relay{0};
  std::atomic<std::uint64_t> paths_custom{0};
  std::atomic<std::uint64_t> holepunch_attempts{0};
  std::atomic<std::uint64_t> transport_ip_paths_added{0};
  std::atomic<std::uint64_t> transport_ip_paths_removed{0};
  std::atomic<std::uint64_t> transport_relay_paths_added{0};
  std::atomic<std::uint64_t> transport_relay_paths_removed{0};
  std::atomic<std::uint64_t> transport_custom_paths_added{0};
  std::atomic<std::uint64_t> transport_custom_paths_removed{0};
};

// This endpoint's direct addresses, as the actors watch them (none: no
// value yet).
using LocalAddrs = std::optional<SocketAddrSet>;
using LocalAddrsWatcher = util::rt::Watcher<LocalAddrs>;

}  // namespace ruvo::socket::remote_map
