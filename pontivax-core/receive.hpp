#pragma once
// The receiving side's attempt loop: download attempts into the partial
// store until the collection is complete, retried with a growing delay,
// then the export.  The attempt itself is handed in, so the loop does not
// depend on how the sender is reached.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pontivax-core/error.hpp"
#include "pontivax-core/events.hpp"
#include "pontivax-core/progress.hpp"
#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/format/hash.hpp"
#include "util/rt.hpp"

namespace pontivax_core {

using Path = std::filesystem::path;

// ---- one attempt ----

struct AttemptFinished {};
struct AttemptRetry {
  std::string message;
};
struct AttemptFatal {
  CoreError error;
};
using AttemptOutcome = std::variant<AttemptFinished, AttemptRetry, AttemptFatal>;

// What attempts write and the next attempt finds again.
struct AttemptSlots {
  // The bytes present when the receive's first attempt passed its space
  // check: the `start` of every progress record of this receive.
  std::optional<std::uint64_t> start_bytes;
  std::optional<ProgressRecord> last_progress;
  ConnInfo conn;
  std::uint64_t total = 0;  // from the latest size query
};

// One download attempt into the receive's store.
using DownloadAttempt = std::function<util::rt::awaitable<AttemptOutcome>(AttemptSlots&)>;

// ---- the loop ----

inline constexpr std::chrono::seconds kFirstRetryDelay{1};
inline constexpr std::chrono::seconds kMaxRetryDelay{30};

struct ReceiveOutcome {
  std::vector<Path> paths;  // exported top-level items
  util::rt::Duration elapsed{};
  ConnKind conn = ConnKind::None;
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  double avg = 0;
  double max = 0;
};

struct CollectionReceive {
  Path store_dir;  // the partial store's folder; holds the export plan
  Path dest;
  ruvo_blobs::HashAndFormat content;
  // Attempts since the start or the last reset; unset: no limit.
  std::optional<std::uint32_t> max_attempts;
  util::rt::Clock clock;
};

// Attempts until the store holds the whole collection, then the export.
// A retried attempt waits 1 s, doubling up to 30 s; an attempt after which
// the store holds more of the collection than before resets the delay and
// the attempt count.  The token is looked at before each attempt, during
// it and during the wait, never during the export.  When the collection was
// already complete (an export-only resume), the outcome's total is what the
// store holds of it, as the attempts that fetched it had found.
util::rt::awaitable<CoreResult<ReceiveOutcome>> receive_collection(ruvo_blobs::api::Store store,
                                                                   CollectionReceive what,
                                                                   util::rt::CancellationToken cancel,
                                                                   ReceiveCallback on_event,
                                                                   DownloadAttempt attempt);

}  // namespace pontivax_core
