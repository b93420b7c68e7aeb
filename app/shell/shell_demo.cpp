// A stand-in program for the smoke test: the real window and page, with
// commands that answer fixed data.  Not the product.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/shell/shell.hpp"

int main(int argc, char** argv) {
  try {
    app_shell::ShellOptions options = app_shell::parse_shell_args(argc, argv);
    if (const char* dir = std::getenv("PONTIVAX_SHELL_DATA_DIR"); dir && *dir) options.data_dir = dir;
    app_shell::Shell shell(std::move(options));
    shell.commands().add("app_info", [](const app_shell::Json&) -> app_shell::Reply {
      return app_shell::Json{{"nodeId", std::string(64, 'a')},
                             {"host", "demo-host"},
                             {"version", "0.1.0"},
                             {"defaultDest", "/tmp/PONTIVAX"},
                             {"configDir", "/tmp/pontivax-demo-config"}};
    });
    shell.commands().add("list_transfers",
                         [](const app_shell::Json&) -> app_shell::Reply { return app_shell::Json::array(); });
    shell.commands().add("free_space",
                         [](const app_shell::Json&) -> app_shell::Reply { return app_shell::Json(nullptr); });
    return shell.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell_demo: %s\n", e.what());
    return 1;
  }
}
