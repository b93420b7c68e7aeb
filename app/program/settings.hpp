#pragma once
// What a run of the program takes from its environment besides the shell's
// own flags: settings that only tests driving the window use, honoured
// only with --automation so that a person's run never sees them.
//
//   PONTIVAX_TEST_DIALOG  a file: "dialog_open" answers the JSON it holds
//   PONTIVAX_TEST_BIND    "a.b.c.d:port": the address every transfer binds
//                         (a sender started again is found at the same one)
//   PONTIVAX_TEST_RELAYS  "off": no relay servers (the ticket comes as soon
//                         as a direct address is known)

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "pontivax-core/config.hpp"
#include "ruvo-base/endpoint_addr.hpp"
#include "util/os.hpp"

namespace pontivax_app {

struct TestSettings {
  std::optional<std::filesystem::path> dialog_answers;
  std::optional<ruvo_base::SocketAddr> bind_addr;
  std::optional<pontivax_core::RelayChoice> relay;
};

// Nothing without automation; otherwise the variables above, or a message
// naming the first one that is malformed.
std::expected<TestSettings, std::string> test_settings(bool automation,
                                                       const util::os::Getenv& env = util::os::process_env);

}  // namespace pontivax_app
