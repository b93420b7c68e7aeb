/*
 * Runs a whole AppCore inside a test and drives it through its command registry. The constructor
 * wires the recorder, the fake desktop and the variable map into the app, then registers the
 * commands. Tests send commands with ok() or err(), both built on call(), and follow the effects
 * through wait_row() and wait_state(), which read the payloads the recorder has kept.
 */
#pragma once
// An AppCore for tests: relays off, every endpoint on 127.0.0.1, a
// recording desktop and emitter, its own environment, and the commands
// called the way the shell calls them.

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "app/core/app.hpp"
#include "app/core/test_support.hpp"
#include "app/shell/commands.hpp"

namespace app_core::testing {

inline ruvo_base::SocketAddr loopback(std::uint16_t port) {
  return ruvo_base::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), port);
}

// Member order matters: env_vars is declared before app, so it outlives the app whose lookup reads
// it.
struct TestCore {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::map<std::string, std::string> env_vars;
  std::unique_ptr<AppCore> app;
  app_shell::CommandRegistry commands;

  explicit TestCore(const Path& config) {
    AppOptions opts;
    opts.config_dir = config;
    // Captures this, so a TestCore must stay at its address. The map is read at each lookup, and a
    // variable set after construction is seen by later lookups.
    opts.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env_vars.find(name);
      if (it == env_vars.end()) return std::nullopt;
      return it->second;
    };
    opts.relay = pontivax_core::RelayDisabled{};
    // Port 0 lets the system pick a free port, so several cores can run side by side.
    opts.bind_addr = loopback(0);
    opts.threads = 2;
    opts.desktop = desktop;
    app = std::make_unique<AppCore>(std::move(opts), rec);
    app->register_commands(commands);
  }

  app_shell::Reply call(const std::string& cmd, const Json& args) {
    std::promise<app_shell::Reply> got;
    // The lambda refers to the local promise; waiting on the future below keeps that promise alive
    // until the reply arrives.
    commands.call(cmd, args, app_shell::Responder([&](app_shell::Reply r) { got.set_value(std::move(r)); }));
    return got.get_future().get();
  }
  Json ok(const std::string& cmd, const Json& args) {
    auto r = call(cmd, args);
    EXPECT_TRUE(r.has_value()) << cmd << " " << args.dump() << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  }
  std::string err(const std::string& cmd, const Json& args) {
    auto r = call(cmd, args);
    EXPECT_FALSE(r.has_value()) << cmd << " " << args.dump();
    return r ? std::string() : r.error();
  }

  // The first payload in which transfer `id` satisfies `pred`.
  Json wait_row(std::uint64_t id, const std::function<bool(const Json&)>& pred) {
    Json found;
    // The recorder searches its whole history from the start, so a state already passed still
    // matches: after "waiting" then "done", waiting for "waiting" returns the old row at once. The
    // predicate runs under the recorder's lock and must not call the recorder.
    bool ok = rec->wait_for([&](const Json& list) {
      for (const auto& t : list) {
        if (t["id"] == id && pred(t)) {
          found = t;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "transfer " << id << " never got there; last list: " << rec->last().dump();
    return found;
  }
  Json wait_state(std::uint64_t id, const std::string& st) {
    return wait_row(id, [&](const Json& t) { return t["state"] == st; });
  }
};

}  // namespace app_core::testing
