#pragma once
// Command-line helpers shared by the oracle's client and server programs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "testing/quic_oracle/identity.hpp"
#include "testing/quic_oracle/oracle.hpp"

namespace quic_oracle::cli {

// A decimal count with an optional binary suffix: K (2^10), M (2^20),
// G (2^30); "KiB", "MiB", "GiB" are accepted too.
std::optional<std::uint64_t> parse_size(std::string_view text);
// A non-negative decimal or 0x-prefixed hexadecimal integer.
std::optional<std::uint64_t> parse_uint(std::string_view text);
std::optional<double> parse_seconds(std::string_view text);
std::optional<Mode> parse_mode(std::string_view text);

// Payload rate in the busier direction, MiB/s over the connection's life.
double mib_per_second(const ConnStats& st);

// Parses the transport knobs shared by both programs (--max-streams,
// --stream-window, --conn-window, --key-update-every); false when `arg` is
// not one of them.  `value` yields the next argument; `bad` is set on a
// malformed value.
template <class NextValue>
bool parse_tuning(std::string_view arg, NextValue value, Tuning& t, bool& bad) {
  std::optional<std::uint64_t>* slot = nullptr;
  if (arg == "--max-streams") {
    auto v = parse_uint(value());
    bad = !v || *v == 0 || *v > (1ull << 60);
    if (!bad) t.max_streams = *v;
    return true;
  }
  if (arg == "--stream-window") slot = &t.stream_window;
  else if (arg == "--conn-window") slot = &t.conn_window;
  else if (arg == "--key-update-every") slot = &t.key_update_every;
  else return false;
  auto v = parse_size(value());
  bad = !v || *v == 0 || *v >= (1ull << 62);
  if (!bad) *slot = *v;
  return true;
}

// The summary line of one connection, as "name=value" fields.
std::string summary(const ConnStats& st);

// "seed=<hex> key=<hex> name=<server name>".
std::string key_line(const KeyPair& k);

}  // namespace quic_oracle::cli
