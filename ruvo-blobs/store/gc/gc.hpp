#pragma once
// Mark-and-sweep garbage collection of a blob store, entirely through the
// store's ordinary requests.  The mark phase collects the live set from
// the temporary tags, the tags and the entries of every tagged hash
// sequence; the sweep deletes every listed blob outside it, in batches;
// the pass joins both with the protect callback, and the loop runs a pass
// every interval while holding the store only weakly in between.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/store/gc/settings.hpp"
#include "util/error.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::store::gc {

inline constexpr std::string_view TARGET = "ruvo_blobs::store::gc";
// Hashes per DeleteBlobs request of the sweep.
inline constexpr std::size_t SWEEP_BATCH = 100;

// One item of a phase's stream.  A stream yields nothing after its Error.
template <class Phase>
struct PhaseEvent {
  enum class Kind : std::uint8_t { Debug = 0, Warning = 1, Error = 2 };
  Kind kind = Kind::Debug;
  std::string text;                    // Debug, Warning
  std::optional<util::IoError> error;  // Warning (optional), Error

  static PhaseEvent debug(std::string t) { return {Kind::Debug, std::move(t), std::nullopt}; }
  static PhaseEvent warning(std::string t, std::optional<util::IoError> e = std::nullopt) {
    return {Kind::Warning, std::move(t), std::move(e)};
  }
  static PhaseEvent fail(util::IoError e) { return {Kind::Error, {}, std::move(e)}; }
};
struct MarkPhase;
struct SweepPhase;
using MarkEvent = PhaseEvent<MarkPhase>;
using SweepEvent = PhaseEvent<SweepPhase>;

// The mark phase as a pull stream: it works only while its consumer waits
// for the next item and only ever inserts into `live`, which must outlive
// the stream.
util::rt::Generator<MarkEvent> gc_mark(api::Store store, LiveSet& live);

// The sweep as a pull stream: deletes (without force) every listed blob
// that is not in `live`, at most SWEEP_BATCH per request, then syncs the
// database once.  `live` must outlive the stream.
util::rt::Generator<SweepEvent> gc_sweep(api::Store store, const LiveSet& live);

// One pass: ClearProtected, mark, the protect callback (when given), sweep.
// Logs what the phases report; fails with the first error.
util::rt::awaitable<util::IoResult<void>> gc_run_once(api::Store store, LiveSet& live,
                                                      const ProtectCallback* protect);

// The task: sleeps `settings.interval`, then runs a pass on the store if it
// still exists; ends when it is gone or after a failed pass.
util::rt::awaitable<void> gc_loop(api::WeakStore store, GcSettings settings);

// A duration as a debug text: "60s", "1.5s", "250ms", "3µs", "0ns".
std::string duration_debug(util::rt::Duration d);

}  // namespace ruvo_blobs::store::gc
