#pragma once
// The window as the core's emitter: payloads made on the shell's main
// thread when each emission runs, in the order of the calls.  For the
// program, which links app_shell; app_core itself does not.

#include <memory>

#include "app/core/emitter.hpp"
#include "app/shell/shell.hpp"

namespace app_core {

class ShellEmitter final : public Emitter {
 public:
  // `shell` must outlive every emission: shut the core down before it goes.
  explicit ShellEmitter(app_shell::Shell& shell) : shell_(shell) {}

  void emit(std::string name, Json payload) override { shell_.emit(std::move(name), std::move(payload)); }
  void emit_with(std::string name, std::function<Json()> payload) override {
    shell_.emit_with(std::move(name), std::move(payload));
  }

 private:
  app_shell::Shell& shell_;
};

}  // namespace app_core
