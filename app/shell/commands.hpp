#pragma once
// The command bridge: the page calls a command by name with a JSON object of
// arguments and gets back one JSON value or an error text, exactly once.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_shell {

// Objects keep their keys in insertion order: records go to the page in the
// order the contract gives.
using Json = nlohmann::ordered_json;
// A reply: the value, or the text the page shows as the error.
using Reply = std::expected<Json, std::string>;

// Answers one call.  Copies share the call; the first answer wins and later
// ones are ignored.  Any thread may answer; the shell carries the answer to
// the page on its own thread.  When the last copy goes unanswered (a handler
// lost it), the call is answered with an error so the page never waits for
// ever.
class Responder {
 public:
  using Sink = std::function<void(Reply)>;
  explicit Responder(Sink sink);
  void operator()(Reply reply) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class CommandRegistry {
 public:
  using Handler = std::function<Reply(const Json& args)>;
  using AsyncHandler = std::function<void(const Json& args, Responder respond)>;

  // A command answered when the handler returns.  Registering a name twice is
  // a programming error (util::Panic).
  void add(std::string name, Handler handler);
  // A command that answers through `respond`, now or later from any thread.
  void add_async(std::string name, AsyncHandler handler);

  bool has(std::string_view name) const;
  std::vector<std::string> names() const;

  // Runs the call described by `message`, the page's {"cmd": ..., "args": ...}
  // as JSON text.  Malformed messages, unknown commands and handlers that
  // throw are answered with an error.
  void dispatch(std::string_view message, Responder respond) const;
  void call(std::string_view cmd, const Json& args, Responder respond) const;

 private:
  std::map<std::string, AsyncHandler, std::less<>> handlers_;
};

// Argument readers for handlers: the error names the argument and the command.
std::expected<std::string, std::string> arg_string(const Json& args, std::string_view name,
                                                   std::string_view cmd);
std::expected<std::vector<std::string>, std::string> arg_strings(const Json& args,
                                                                 std::string_view name,
                                                                 std::string_view cmd);
std::expected<std::uint64_t, std::string> arg_u64(const Json& args, std::string_view name,
                                                  std::string_view cmd);
std::expected<bool, std::string> arg_bool(const Json& args, std::string_view name,
                                          std::string_view cmd);
// An optional string: absent or null gives nullopt; another type is an error.
std::expected<std::optional<std::string>, std::string> arg_opt_string(const Json& args,
                                                                      std::string_view name,
                                                                      std::string_view cmd);

}  // namespace app_shell
