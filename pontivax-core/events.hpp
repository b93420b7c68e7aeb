#pragma once
// What the engine tells the application while a send or a receive runs.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "pontivax-core/progress.hpp"
#include "util/rt_core.hpp"

namespace pontivax_core {

// ---- receive ----

// Before every download attempt; 1 for the first after a start or a reset.
struct ReceiveConnecting {
  std::uint32_t attempt = 0;
};
// The connection's path right after Started.
struct ReceivePathChanged {
  ConnInfo conn;
};
// After the size query and the disk-space check of an attempt.
struct ReceiveStarted {
  std::uint64_t count = 0;      // files
  std::uint64_t total = 0;      // bytes of the collection
  std::uint64_t done = 0;       // bytes already present
  std::uint64_t available = 0;  // free bytes on the destination's volume
};
struct ReceiveProgress {
  ProgressRecord record;
};
// After a failed attempt that will be tried again.
struct ReceiveRetrying {
  std::string message;
  util::rt::Duration delay{};
  std::uint32_t attempt = 0;
};
// Once per file of the export, skipped files included.
struct ReceiveExporting {
  std::uint64_t index = 0;  // 1-based
  std::uint64_t count = 0;
};

using ReceiveEvent = std::variant<ReceiveConnecting, ReceivePathChanged, ReceiveStarted, ReceiveProgress,
                                  ReceiveRetrying, ReceiveExporting>;
// Called synchronously from the receiving task; must be safe to call from
// any thread.
using ReceiveCallback = std::function<void(ReceiveEvent)>;

// ---- send ----

struct SendImportProgress {
  std::uint64_t done = 0;  // never above total
  std::uint64_t total = 0;
};
// Peer text: the receiver's short id, or "?".
struct SendReceiverConnected {
  std::string peer;
};
struct SendReceiverDisconnected {
  std::string peer;
};

using SendEvent = std::variant<SendImportProgress, SendReceiverConnected, SendReceiverDisconnected>;
// Called from the send task and from the provider-event listener, possibly
// at the same time.
using SendCallback = std::function<void(SendEvent)>;

}  // namespace pontivax_core
