#pragma once
// The udp_impair program's command line, parsed apart from main() so that
// tests can check it.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "testing/udp_impair/forwarder.hpp"
#include "testing/udp_impair/model.hpp"

namespace udp_impair::cli {

extern const char* const kUsage;

struct Options {
  Address listen;
  Address target;
  Config config;
  std::optional<double> max_seconds;
  std::string port_file;
  bool any_address = false;
  bool help = false;
};

// The arguments after the program name.  The error names the bad argument.
std::expected<Options, std::string> parse(std::span<const std::string_view> args);

// One "udp_impair stats <direction> name=value ..." line.
std::string stats_line(Direction dir, const DirectionStats& s);

}  // namespace udp_impair::cli
