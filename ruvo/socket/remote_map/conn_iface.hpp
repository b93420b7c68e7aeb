#pragma once
// What the remote actors need from the world around them, as small
// interfaces: a QUIC connection and its paths, and address lookup (the
// datagram sender is the socket's, transports_sender.hpp).  The async QUIC
// connection satisfies the first through `quic_conn_adapter`; tests use
// fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ruvo/quic/connection.hpp"
#include "ruvo/quic/endpoint.hpp"
#include "ruvo/quic/event_stream.hpp"
#include "ruvo/quic/nat_traversal.hpp"
#include "ruvo/quic/paths.hpp"
#include "ruvo/socket/biased_rtt_path_selector.hpp"
#include "ruvo/socket/metrics.hpp"
#include "ruvo/socket/remote_map/network_path.hpp"
#include "ruvo/socket/transports_sender.hpp"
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
using quic::io::PathError;
using quic::io::PathErrorKind;
using quic::io::PathEvent;
using ConnCloseInfo = quic::io::ConnectionCloseInfo;
using PathEventItem = quic::io::EventItem<PathEvent>;
using QuicPathStatus = quic::io::PathStatus;
using util::rt::Duration;
using util::rt::Instant;

enum class ConnSide { Client, Server };
std::string_view path_status_text(QuicPathStatus s);

class QuicConn;

// A handle that keeps the connection neither open nor alive; lock() gives a
// live handle for the duration of one call, or null once it is gone.
class WeakQuicConn {
 public:
  WeakQuicConn() = default;
  explicit WeakQuicConn(std::function<std::shared_ptr<QuicConn>()> upgrade) : upgrade_(std::move(upgrade)) {}
  static WeakQuicConn of(const std::shared_ptr<QuicConn>& c) {
    std::weak_ptr<QuicConn> w = c;
    return WeakQuicConn([w] { return w.lock(); });
  }
  std::shared_ptr<QuicConn> lock() const { return upgrade_ ? upgrade_() : nullptr; }

 private:
  std::function<std::shared_ptr<QuicConn>()> upgrade_;
};

// A live QUIC connection to the remote.  Every call takes the connection's
// own lock for its duration and never waits for the network.
class QuicConn : public PathRttSource, public std::enable_shared_from_this<QuicConn> {
 public:
  virtual ~QuicConn() = default;

  // Equal for every handle of one connection, unique among live ones.
  virtual std::uint64_t conn_id() const = 0;
  virtual ConnSide side() const = 0;
  // The weak handle the actor keeps.
  virtual WeakQuicConn downgrade() { return WeakQuicConn::of(shared_from_this()); }

  // Paths by id.  `path_network_path` is none when the path is unknown, has
  // no addresses, or its addresses do not convert.
  virtual bool has_path(PathId id) const = 0;
  virtual std::optional<NetworkPath> path_network_path(PathId id) const = 0;
  virtual std::optional<PathStats> path_stats(PathId id) const = 0;
  virtual util::Result<void, PathError> ping_path(PathId id) = 0;
  // The previous status.
  virtual util::Result<QuicPathStatus, PathError> set_path_status(PathId id, QuicPathStatus s) = 0;
  virtual util::Result<void, PathError> close_path(PathId id) = 0;
  virtual util::Result<void, PathError> set_path_max_idle_timeout(PathId id, Duration d) = 0;
  // The "ensure" form: an existing path to it, or one started without
  // waiting (its outcome arrives as path events), or a refusal at once.
  virtual util::Result<PathId, OpenPathError> open_path_ensure(const NetworkPath& path, QuicPathStatus status) = 0;

  // Event streams and the close future; they do not keep the connection
  // alive, and the streams end with it.
  virtual quic::io::PathEvents path_events() = 0;
  virtual quic::io::NatTraversalEvents nat_traversal_events() = 0;
  virtual quic::io::CloseFuture close_future() = 0;

  // The NAT-traversal extension.
  virtual quic::NatResult<std::vector<SocketAddr>> nat_remote_addresses() = 0;
  virtual quic::NatResult<std::vector<SocketAddr>> nat_local_addresses() = 0;
  virtual quic::NatResult<void> nat_add_local_address(const SocketAddr& a) = 0;
  virtual quic::NatResult<void> nat_remove_local_address(const SocketAddr& a) = 0;
  // The addresses the round probes.
  virtual quic::NatResult<std::vector<SocketAddr>> nat_initiate_round() = 0;

  std::optional<Duration> path_rtt(PathId id) const final {
    auto s = path_stats(id);
    if (!s) return std::nullopt;
    return s->rtt;
  }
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

// This endpoint's direct addresses, as the actors watch them (none: no
// value yet).
using LocalAddrs = std::optional<SocketAddrSet>;
using LocalAddrsWatcher = util::rt::Watcher<LocalAddrs>;

}  // namespace ruvo::socket::remote_map
