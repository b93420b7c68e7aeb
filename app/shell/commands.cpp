/*
 * Carries a call from the page's JSON text to the handler registered under its name, and the reply
 * back to a sink. dispatch checks the message's shape and passes the arguments to call, which
 * finds the handler and turns exceptions into error replies. Plain handlers are wrapped as
 * asynchronous ones, so both kinds take the same path. The state shared by a Responder's copies
 * lets one answer through, whichever thread gives it. The argument readers return either a typed
 * value or an error text a handler can pass on.
 */
#include "app/shell/commands.hpp"

#include <atomic>
#include <exception>
#include <mutex>

#include "util/error.hpp"

namespace app_shell {

struct Responder::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  // Runs on whichever thread drops the last copy. After an answer the exchange finds done already
  // true and the sink is left alone.
  ~State() {
    if (!done.exchange(true) && sink) sink(std::unexpected(std::string("la commande n'a pas répondu")));
  }
  Sink sink;
  std::atomic<bool> done{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void Responder::operator()(Reply reply) const {
  // Testing and setting the flag is one atomic step: of two threads answering at once, one sees
  // false and goes on. A separate load and store could let both through.
  if (state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(reply));
}

// Can be true slightly before the sink has run, as the flag is set first.
bool Responder::answered() const { return state_->done.load(); }

void CommandRegistry::add(std::string name, Handler handler) {
  add_async(std::move(name), [h = std::move(handler)](const Json& args, Responder respond) {
    respond(h(args));
  });
}

void CommandRegistry::add_async(std::string name, AsyncHandler handler) {
  // Checked first because emplace would silently keep the earlier handler.
  if (handlers_.contains(name)) throw util::Panic("command registered twice: " + name);
  handlers_.emplace(std::move(name), std::move(handler));
}

bool CommandRegistry::has(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : handlers_) out.push_back(name);
  return out;
}

void CommandRegistry::dispatch(std::string_view message, Responder respond) const {
  Json msg = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  // The order of the tests matters: operator[] with a key would throw on an array and insert a
  // null for an absent key.
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    respond(std::unexpected(std::string("message de commande invalide")));
    return;
  }
  auto cmd = msg["cmd"].get<std::string>();
  Json args = msg.contains("args") ? msg["args"] : Json::object();
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) {
    respond(std::unexpected("commande " + cmd + " : les arguments doivent former un objet"));
    return;
  }
  call(cmd, args, std::move(respond));
}

void CommandRegistry::call(std::string_view cmd, const Json& args, Responder respond) const {
  auto it = handlers_.find(cmd);
  if (it == handlers_.end()) {
    respond(std::unexpected("commande inconnue : " + std::string(cmd)));
    return;
  }
  try {
    // The handler gets a copy, which leaves this one to report an exception. If the handler
    // answered before throwing, the error below is dropped.
    it->second(args, respond);
  } catch (const std::exception& e) {
    respond(std::unexpected("commande " + std::string(cmd) + " : " + e.what()));
  } catch (...) {
    respond(std::unexpected("commande " + std::string(cmd) + " : échec"));
  }
}

namespace {

std::string missing(std::string_view name, std::string_view cmd) {
  return "commande " + std::string(cmd) + " : argument « " + std::string(name) + " » manquant";
}
std::string mistyped(std::string_view name, std::string_view cmd, std::string_view want) {
  return "commande " + std::string(cmd) + " : argument « " + std::string(name) + " » invalide (" +
         std::string(want) + " attendu)";
}

// The pointer aims into args and lives no longer than it. A key holding null still gives a
// non-null pointer, so arg_opt_string tests for both.
const Json* find(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::string, std::string> arg_string(const Json& args, std::string_view name,
                                                   std::string_view cmd) {
  const Json* v = find(args, name);
  if (!v) return std::unexpected(missing(name, cmd));
  if (!v->is_string()) return std::unexpected(mistyped(name, cmd, "texte"));
  return v->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> arg_strings(const Json& args,
                                                                 std::string_view name,
                                                                 std::string_view cmd) {
  const Json* v = find(args, name);
  if (!v) return std::unexpected(missing(name, cmd));
  if (!v->is_array()) return std::unexpected(mistyped(name, cmd, "liste de textes"));
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::unexpected(mistyped(name, cmd, "liste de textes"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<std::uint64_t, std::string> arg_u64(const Json& args, std::string_view name,
                                                  std::string_view cmd) {
  const Json* v = find(args, name);
  if (!v) return std::unexpected(missing(name, cmd));
  // The page's numbers arrive as integers when whole; 3.0 is accepted, 3.5,
  // -1 and texts are not.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Reached by negative numbers and by values built in C++ from a signed type, such as Json(7).
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    // The range is tested before the casts, since converting an out-of-range double is undefined.
    // The excluded bound is 2^64. The round trip then drops any fraction: 3.5 becomes 3 and no
    // longer matches, while 3.0 does.
    if (d >= 0 && d < 18446744073709551616.0 && d == static_cast<double>(static_cast<std::uint64_t>(d))) {
      return static_cast<std::uint64_t>(d);
    }
  }
  return std::unexpected(mistyped(name, cmd, "entier positif"));
}

std::expected<bool, std::string> arg_bool(const Json& args, std::string_view name,
                                          std::string_view cmd) {
  const Json* v = find(args, name);
  if (!v) return std::unexpected(missing(name, cmd));
  if (!v->is_boolean()) return std::unexpected(mistyped(name, cmd, "booléen"));
  return v->get<bool>();
}

std::expected<std::optional<std::string>, std::string> arg_opt_string(const Json& args,
                                                                      std::string_view name,
                                                                      std::string_view cmd) {
  const Json* v = find(args, name);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(mistyped(name, cmd, "texte"));
  return std::optional<std::string>{v->get<std::string>()};
}

}  // namespace app_shell
