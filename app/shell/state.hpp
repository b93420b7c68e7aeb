#pragma once
// Values the shell keeps for the commands, one per type, shared by every
// thread that reaches the shell.

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "util/error.hpp"

namespace app_shell {

class ManagedState {
 public:
  // Registers `value`; a second value of the same type is a programming error.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    if (!values_.emplace(std::type_index(typeid(T)), std::move(value)).second) {
      throw util::Panic(std::string("state of this type is already managed: ") + typeid(T).name());
    }
  }

  // The registered value, or null when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace app_shell
