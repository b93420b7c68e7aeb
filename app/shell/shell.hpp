#pragma once
// The desktop shell: one GTK window hosting a WebKit view of the embedded
// front end, the command bridge, events to the page, native dialogs, the
// opener and dropped files.  GTK and WebKit stay inside shell.cpp.
//
// Threads: construct, run() and everything GTK on the main thread.  emit(),
// post() and quit() may be called from any thread; the work is carried to
// the main thread in the order of the calls.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/commands.hpp"
#include "app/shell/state.hpp"

namespace app_shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "PONTIVAX";
  std::string page = "index.html";
  int width = 1100;
  int height = 680;
  int min_width = 900;
  int min_height = 560;
};

struct ShellOptions {
  std::string identifier = "app.pontivax.desktop";
  std::string product = "PONTIVAX";
  std::string version = "0.1.0";
  WindowConfig window;
  // Let WebKitWebDriver drive the window: the window is then created when
  // the driver starts its session.
  bool automation = false;
  // Website data (local storage); unset: the user data folder + identifier.
  std::optional<std::filesystem::path> data_dir;
  // For tests driving the window: "dialog_open" shows no chooser and answers
  // the JSON value this file holds when it is called (null when the file is
  // missing).  The program sets it only with --automation.
  std::optional<std::filesystem::path> dialog_answers;
};

// Removes the shell's own flags ("--automation") from argv and records them.
ShellOptions parse_shell_args(int& argc, char** argv, ShellOptions base = {});

// The origin every page of the window comes from.
inline constexpr std::string_view kAppOrigin = "app://localhost";

class Shell {
 public:
  explicit Shell(ShellOptions options);  // calls gtk_init when needed
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Register before run().  The shell itself provides "dialog_open",
  // "opener_open_url" and "window_theme".
  CommandRegistry& commands();
  ManagedState& state();

  // Calls window.__pontivaxEmit(name, payload) in the page.
  void emit(std::string name, Json payload);
  // Same, with the payload made on the main thread when the emission runs,
  // so that successive snapshots reach the page in the order of the calls.
  void emit_with(std::string name, std::function<Json()> payload);
  // Runs `fn` on the main thread.
  void post(std::function<void()> fn);
  // Closes the window and ends run().
  void quit();

  // Shows the window (or waits for the automation session) and runs the
  // loop until the window is closed.  Returns the exit status.
  int run();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace app_shell
