#pragma once
// One download attempt of a receive: connect to the sender, learn the
// collection's sizes, check the destination's free space, then fetch
// exactly what the partial store lacks with throttled progress.  It never
// retries: its outcome tells the attempt loop what to do.

#include <functional>
#include <memory>
#include <string>

#include "pontivax-core/conn_watch.hpp"
#include "pontivax-core/receive.hpp"
#include "ruvo-blobs/get/connection.hpp"
#include "util/os.hpp"

namespace pontivax_core {

inline constexpr std::chrono::seconds kConnectTimeLimit{30};
inline constexpr std::uint64_t kMaxHashSeqBytes = std::uint64_t{32} << 20;
inline constexpr std::chrono::milliseconds kProgressSpacing{100};
// What the size query may keep in memory of the children it receives
// whole (those of one chunk group or less), stored after the space check.
inline constexpr std::uint64_t kKeptChildBytes = std::uint64_t{64} << 20;

// A connection to the sender as an attempt holds it.
struct SenderConnection {
  // Streams of the blob protocol.
  ruvo_blobs::get::ConnectionRef blobs;
  // The connection watcher's current path figures.
  std::function<ConnInfo()> path;
  // Whatever must live as long as the attempt (the connection, the
  // watcher's task); released when the attempt ends.
  std::shared_ptr<void> keep;
};

// A connection whose path figures come from its watcher; the watcher stops
// when the attempt releases the connection.
SenderConnection watched_sender_connection(ruvo_blobs::get::ConnectionRef blobs, ConnWatcher watcher);

// How an attempt reaches the sender named by the ticket.
class SenderDialer {
 public:
  virtual ~SenderDialer() = default;
  // A connection for ALPN "/ruvo-bytes/4"; the error's text is shown after
  // "connexion impossible : ".
  virtual util::rt::awaitable<util::Result<SenderConnection, std::string>> connect() = 0;
};

struct DownloadContext {
  ruvo_blobs::api::Store store;
  ruvo_blobs::HashAndFormat content;
  Path dest;  // its volume must hold what is missing
  ReceiveCallback on_event;
  util::rt::CancellationToken cancel;
  std::shared_ptr<SenderDialer> dialer;
  util::rt::Clock clock;
  std::function<util::IoResult<util::os::DiskSpace>(const Path&)> disk_space = util::os::disk_space;
};

// Started, PathChanged and Progress events; writes the slots as it goes.
// The progress meter measures from what this attempt found present, so
// bytes of earlier attempts never count as arriving in its first interval.
util::rt::awaitable<AttemptOutcome> download(const DownloadContext& ctx, AttemptSlots& slots);

// The attempt loop's attempt over `ctx`.
DownloadAttempt download_attempt(DownloadContext ctx);

}  // namespace pontivax_core
