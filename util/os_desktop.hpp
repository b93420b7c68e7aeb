#pragma once
// Desktop integration: keeping the computer awake during transfers, showing
// a file in the file manager and opening paths or links with the user's
// applications.  Linux: systemd-logind and the file manager over D-Bus, GIO
// for launching (an argument list, never a shell).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace util::os {

// Keeps the system from sleeping while any copy of the guard is alive.
//
// start() returns at once; a short-lived thread asks systemd-logind for an
// "idle" inhibitor and the guard keeps the descriptor it hands out until the
// last copy goes.  Only sleep for inactivity is kept away: a suspend the
// user asks for (or a closed lid) still happens, so no "sleep" block.  Where logind or the system bus is absent the
// guard does nothing and a debug event (target "util::os") says so.
class KeepAwake {
 public:
  struct Options {
    std::string why = "transfert en cours";
    // D-Bus address of the system bus; unset: the usual one.
    std::optional<std::string> bus_address;
    int timeout_ms = 10000;
  };

  // The arguments of logind's Inhibit call: what, who, why, mode.
  struct InhibitRequest {
    std::string what, who, why, mode;
  };
  static InhibitRequest inhibit_request(const Options& options);

  KeepAwake() = default;  // holds nothing
  static KeepAwake start() { return start(Options{}); }
  static KeepAwake start(Options options);

  // Waits until the inhibitor request has been answered (or failed) and
  // tells whether an inhibitor is held.
  bool wait_settled() const;

  struct State;

 private:
  struct Token;
  explicit KeepAwake(std::shared_ptr<Token> t) : token_(std::move(t)) {}
  std::shared_ptr<Token> token_;
};

struct OpenerOptions {
  // D-Bus address of the session bus; unset: the usual one.
  std::optional<std::string> session_bus_address;
  int timeout_ms = 5000;
};

// Shows `item` selected in the file manager (org.freedesktop.FileManager1
// ShowItems); where no file manager answers, opens the folder that holds it.
// NotFound when the item does not exist.  Blocks while the bus answers.
IoResult<void> reveal_item(const std::filesystem::path& item, const OpenerOptions& options = {});

// Opens a file or folder with the user's default application for it.
// NotFound when it does not exist.
IoResult<void> open_path(const std::filesystem::path& path);

// Opens a URI with the default handler of its scheme.  Which schemes are
// acceptable is the caller's decision.
IoResult<void> open_uri(const std::string& uri);

}  // namespace util::os
