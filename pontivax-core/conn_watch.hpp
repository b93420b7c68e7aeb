#pragma once
// Watching one connection: every 500 ms, which kind of path it uses
// (direct or through a relay) and that path's round-trip time, published
// on a watch channel that a download attempt reads without waiting.  The
// connection is seen through a small interface the endpoint's connection
// adapts to.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pontivax-core/progress.hpp"
#include "util/rt.hpp"

namespace pontivax_core {

inline constexpr std::chrono::milliseconds kConnWatchInterval{500};

enum class PathTransport : std::uint8_t { Ip4, Ip6, Relay, Custom };

struct PathEntry {
  PathTransport transport = PathTransport::Ip4;
  std::uint64_t id = 0;
  // The live path's round-trip time; absent once the path is gone.
  std::optional<std::chrono::nanoseconds> rtt;
};

struct PathsSnapshot {
  std::vector<PathEntry> entries;
  std::optional<std::uint64_t> selected;
};

class WatchedConnection {
 public:
  virtual ~WatchedConnection() = default;
  virtual PathsSnapshot paths() const = 0;
  // Completes once the connection has closed.
  virtual util::rt::awaitable<void> closed() const = 0;
};

struct ConnWatcher {
  util::rt::watch::Receiver<ConnInfo> info;
  // Releasing it stops the watcher.
  util::rt::JoinHandle<void> task;

  // The latest published value, without marking it seen.
  ConnInfo current() const { return *info.borrow(); }
};

// Starts the watcher on `ex`.  Each pass publishes the selected path's
// figures (nothing when no path is selected, or the selected one is gone),
// then waits 500 ms or for the connection to close, which ends it; so does
// finding no reader left when publishing.
ConnWatcher spawn_conn_watcher(util::rt::Executor ex, std::shared_ptr<const WatchedConnection> conn,
                               util::rt::Clock clock = {});

}  // namespace pontivax_core
