#pragma once
// What a store's options say about garbage collection: the pause before
// every pass, an optional callback that may protect further hashes or call
// a pass off, and the clock the pauses are measured on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

#include "ruvo-blobs/format/hash.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::store::gc {

// The hashes one pass keeps.  The task owns it and reuses its capacity
// from pass to pass.
using LiveSet = std::unordered_set<Hash>;

enum class ProtectResult : std::uint8_t {
  Continue = 0,  // go on with the sweep
  Abort = 1,     // end this pass at once, deleting nothing
};

// Called after the mark phase with the live set, which it may add to (and
// has to itself until its future completes).
using ProtectCallback = std::function<util::rt::awaitable<ProtectResult>(LiveSet&)>;

struct GcSettings {
  // The pause before every pass, the first one included.
  util::rt::Duration interval = std::chrono::seconds(60);
  // Shared, so copies of the settings call the same callable.
  std::shared_ptr<const ProtectCallback> protect_callback;
  // Tests pass a manual clock.
  util::rt::Clock clock;
};

}  // namespace ruvo_blobs::store::gc
