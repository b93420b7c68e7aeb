#pragma once
// The application's core: the transfer registry, the "transfers" event,
// the send and receive tasks over the engine, and the commands the page
// calls.  No window here: the program hands in an Emitter and registers
// the commands on the shell's registry.
//
//   auto emitter = std::make_shared<app_core::ShellEmitter>(shell);  // shell_emitter.hpp
//   auto core = std::make_unique<app_core::AppCore>(app_core::AppOptions{}, emitter);
//   core->register_commands(shell.commands());
//   shell.state().manage(core->transfers());
//   int status = shell.run();
//   core->shutdown();  // while the shell still lives

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/core/desktop.hpp"
#include "app/core/emitter.hpp"
#include "app/core/transfers.hpp"
#include "pontivax-core/config.hpp"
#include "ruvo-base/endpoint_addr.hpp"
#include "util/os.hpp"
#include "util/rt_core.hpp"

namespace app_shell {
class CommandRegistry;
}

namespace app_core {

inline constexpr const char* kVersion = "0.1.0";

struct AppOptions {
  // The configuration folder (identity, share stores); unset: the engine's
  // rule (PONTIVAX_CONFIG_DIR, else the user's configuration folder).
  std::optional<Path> config_dir;
  // The environment the host name and the configuration folder are read from.
  util::os::Getenv env = util::os::process_env;
  pontivax_core::RelayChoice relay = pontivax_core::RelayDefault{};
  // The address every transfer's endpoint binds; unset: the engine's default.
  std::optional<ruvo_base::SocketAddr> bind_addr;
  // Worker threads of the transfers' runtime; 0: a small default.
  std::size_t threads = 0;
  // The registry's clock (emission limit, start times); the engine keeps the
  // real one.
  util::rt::Clock clock{};
  // Null: the platform layer.
  std::shared_ptr<Desktop> desktop;
};

class AppCore {
 public:
  // Removes the share stores an earlier run left in the configuration folder
  // (no share outlives the program) and starts the transfers' runtime.
  AppCore(AppOptions options, std::shared_ptr<Emitter> emitter);
  ~AppCore();  // shutdown()
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  // Every command of the page but the shell's own (dialog_open,
  // opener_open_url, window_theme).  Once only per registry.
  void register_commands(app_shell::CommandRegistry& registry);

  // The registry, for the shell's managed state and for tests.
  std::shared_ptr<Transfers> transfers() const;

  // The configuration folder in use, or nothing when none is known.
  std::optional<Path> config_dir() const;

  // This computer's identity, loaded from the configuration folder or
  // created there on a first run (what start-up checks before the window).
  pontivax_core::CoreResult<ruvo_base::PublicKey> load_identity() const;

  // Ends every transfer: receives cancelled, shares stopped (their store
  // folders removed), then waits at most `limit` for the tasks and stops the
  // runtime.  Later commands answer an error.  Idempotent; any thread but
  // one of the runtime's.
  void shutdown(std::chrono::milliseconds limit = std::chrono::seconds(5));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace app_core
