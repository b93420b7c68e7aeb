#pragma once
// What the commands and the tasks share: the registry, the desktop, the
// engine's settings and the runtime the tasks run on.  Internal to app_core.

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/desktop.hpp"
#include "app/core/transfers.hpp"
#include "pontivax-core/config.hpp"
#include "ruvo-base/endpoint_addr.hpp"
#include "util/os.hpp"
#include "util/rt.hpp"

namespace app_core {

struct Context {
  std::shared_ptr<Transfers> transfers;
  std::shared_ptr<Desktop> desktop;
  // The environment as the engine reads it: the configuration folder pinned
  // when one was given.
  util::os::Getenv engine_env;
  // The environment as given (host name).
  util::os::Getenv env;
  pontivax_core::RelayChoice relay;
  std::optional<ruvo_base::SocketAddr> bind_addr;

  util::rt::Executor executor;
  util::rt::TaskTracker tracker;
  std::atomic<bool> closed{false};

  // Runs `task` on the runtime without waiting for it; nothing once closed.
  bool spawn(util::rt::awaitable<void> task);
  // Stops a share in a task of its own.
  void spawn_shutdown_share(pontivax_core::ShareSession session);
  util::os::KeepAwake keep_awake() const;
};

// The send of transfer `id`: the engine's share, its events routed to the
// record, and the ready share written into it (or stopped at once when the
// record went meanwhile).
util::rt::awaitable<void> run_send(std::shared_ptr<Context> ctx, std::uint64_t id,
                                   std::vector<std::filesystem::path> paths);

// One run of the receive of transfer `id` (a record with a ticket and a
// folder), from "waiting" to its end state.  The starter has listed it
// among the live receives; the run takes it off when the engine is done.
util::rt::awaitable<void> run_receive(std::shared_ptr<Context> ctx, std::uint64_t id);

}  // namespace app_core
