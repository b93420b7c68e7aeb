#pragma once
// Where the application's events go: the window in the program, a recorder
// in tests.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace app_core {

using Json = nlohmann::ordered_json;

class Emitter {
 public:
  virtual ~Emitter() = default;

  // Delivers one event.  Events of one emitter reach the page in the order
  // of the calls; any thread may call.
  virtual void emit(std::string name, Json payload) = 0;

  // The same, with the payload made when the event is delivered, so a
  // snapshot is as fresh as the delivery and later calls never carry older
  // state than earlier ones.  The window builds it on its main thread; this
  // default builds it at once.
  virtual void emit_with(std::string name, std::function<Json()> payload) {
    emit(std::move(name), payload());
  }
};

}  // namespace app_core
