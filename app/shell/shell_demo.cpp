// A stand-in program for the smoke test: the real window and page, with
// commands that answer fixed data.  Not the product.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "app/shell/shell.hpp"

int main(int argc, char** argv) {
  try {
    // Takes "--automation" out of argv, so a driver can run this program; without the flag the
    // window opens directly in run().
    app_shell::ShellOptions options = app_shell::parse_shell_args(argc, argv);
    // An unset or empty variable leaves data_dir unset, and the shell then uses its default
    // folder.
    if (const char* dir = std::getenv("PONTIVAX_SHELL_DATA_DIR"); dir && *dir) options.data_dir = dir;
    app_shell::Shell shell(std::move(options));
    // Commands have to be registered before run(), so all of them are added here.
    shell.commands().add("app_info", [](const app_shell::Json&) -> app_shell::Reply {
      // The id is 64 letters "a", which has the length of a 32-byte value in hex.
      return app_shell::Json{{"nodeId", std::string(64, 'a')},
                             {"host", "demo-host"},
                             {"version", "0.1.0"},
                             {"defaultDest", "/tmp/PONTIVAX"},
                             {"configDir", "/tmp/pontivax-demo-config"}};
    });
    // An empty array, not null: the list starts without rows until demo_emit pushes one.
    shell.commands().add("list_transfers",
                         [](const app_shell::Json&) -> app_shell::Reply { return app_shell::Json::array(); });
    shell.commands().add("free_space",
                         [](const app_shell::Json&) -> app_shell::Reply { return app_shell::Json(nullptr); });
    // Pushes one fixed transfer from another thread, as the program's tasks do.
    shell.commands().add_async("demo_emit", [&shell](const app_shell::Json&, app_shell::Responder respond) {
      // The handler returns at once, so the thread keeps its own copy of respond. The shell is
      // held by reference and has to outlive the thread.
      std::thread([&shell, respond] {
        app_shell::Json row = {
            {"id", 0}, {"dir", "out"}, {"name", "demo.bin"}, {"count", 1}, {"total", 1024}, {"done", 1024},
            {"rate", 0.0}, {"avgRate", 0.0}, {"maxRate", 0.0}, {"etaSecs", nullptr}, {"state", "sharing"},
            {"conn", nullptr}, {"rttMs", nullptr}, {"peer", ""}, {"ticket", "blobdemo"}, {"hash", std::string(64, '0')},
            {"dest", ""}, {"openPath", nullptr},
            {"files", app_shell::Json::array({{{"name", "demo.bin"}, {"size", 1024}, {"done", true}}})},
            {"receivers", app_shell::Json::array()}, {"error", nullptr}, {"note", nullptr}, {"startedMs", 0},
            {"elapsedMs", nullptr}};
        // The payload is an array even for one row. emit() may be called off the main thread, and
        // it comes before the answer to the command.
        shell.emit("transfers", app_shell::Json::array({row}));
        respond(app_shell::Json(nullptr));
      }).detach();
    });
    // Blocks until the window is closed; its status becomes the exit status of the program.
    return shell.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell_demo: %s\n", e.what());
    return 1;
  }
}
