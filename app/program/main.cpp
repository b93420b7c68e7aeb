// The program a person starts: one window showing the front end, the
// transfer registry and the page's commands served by the engine.
//
// Start-up: the shell's flags, the test settings (only with --automation),
// the window's shell, the application core (which also removes share stores
// an earlier run left), its registry as the shell's managed state and its
// commands on the shell's registry, this computer's identity loaded or
// created.  The event loop then runs on this thread until the
// window closes; every transfer is ended before the process exits.

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/core/app.hpp"
#include "app/core/shell_emitter.hpp"
#include "app/program/settings.hpp"
#include "app/shell/shell.hpp"

namespace {

// What a failed start shows and returns: the shell's own failures end the
// program with this text and the status of a stopped program.
constexpr const char* kStartFailure = "erreur au lancement d'PONTIVAX";
constexpr int kStoppedStatus = 101;

int stopped(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", kStartFailure, why.c_str());
  return kStoppedStatus;
}

int run_app(int argc, char** argv) {
  app_shell::ShellOptions options = app_shell::parse_shell_args(argc, argv);
  auto test = pontivax_app::test_settings(options.automation);
  if (!test) return stopped(test.error());
  options.dialog_answers = test->dialog_answers;

  std::unique_ptr<app_shell::Shell> shell;
  try {
    shell = std::make_unique<app_shell::Shell>(std::move(options));
  } catch (const std::exception& e) {
    return stopped(e.what());
  }

  app_core::AppOptions core_options;
  // No relay transport is built yet: with relays on, every send would wait
  // its full limit for a home relay that cannot come before showing the
  // ticket.  Direct addresses only until relays can be dialled.
  core_options.relay.emplace<pontivax_core::RelayDisabled>();
  if (test->bind_addr) core_options.bind_addr = test->bind_addr;
  if (test->relay) core_options.relay = *test->relay;
  std::shared_ptr<app_core::AppCore> core;
  try {
    // Events go to the window; each "transfers" snapshot is taken on the
    // main thread when it is delivered, so payloads keep the registry's order.
    core = std::make_shared<app_core::AppCore>(std::move(core_options),
                                               std::make_shared<app_core::ShellEmitter>(*shell));
    shell->state().manage(core->transfers());
    core->register_commands(shell->commands());
  } catch (const std::exception& e) {
    return stopped(e.what());
  }
  // The page asks for the identity first thing and shows why it cannot be
  // had; said here too for whoever started the program from a terminal.
  if (auto id = core->load_identity(); !id) {
    std::fprintf(stderr, "PONTIVAX: %s\n", id.error().display().c_str());
  }

  // A termination request closes the window like its close button does.
  auto quit = +[](gpointer data) -> gboolean {
    static_cast<app_shell::Shell*>(data)->quit();
    return G_SOURCE_CONTINUE;
  };
  const guint on_term = g_unix_signal_add(SIGTERM, quit, shell.get());
  const guint on_int = g_unix_signal_add(SIGINT, quit, shell.get());

  int status = 0;
  try {
    status = shell->run();
  } catch (const std::exception& e) {
    status = stopped(e.what());
  }
  g_source_remove(on_term);
  g_source_remove(on_int);
  // Receives cancelled (their data stays in their partial stores), shares
  // stopped and their store folders removed; then the window goes.
  core->shutdown();
  core.reset();
  shell.reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) { return run_app(argc, argv); }
