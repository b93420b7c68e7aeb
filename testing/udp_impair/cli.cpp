/*
 * Turns the command-line arguments into a checked Options value, or a one-line reason why they are
 * refused, and formats one direction's counters as text. The small parsers give nullopt for any
 * text they cannot use in full, and parse() turns that into an error naming the option. Its loop
 * writes most values straight into the per-direction configuration; the blackhole duration is kept
 * aside until the loop ends. Checks that involve several options run last, so the order of options
 * on the command line does not affect them.
 */
#include "testing/udp_impair/cli.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace udp_impair::cli {

// The defaults quoted here are plain text, to be kept in step by hand: parse() itself sets the
// listen address and otherwise leaves fields as Options constructs them.
const char* const kUsage =
    "usage: udp_impair --target ADDR:PORT [options]\n"
    "  --listen ADDR:PORT       address to bind (default 127.0.0.1:0, an ephemeral port)\n"
    "  --target ADDR:PORT       where datagrams from clients go\n"
    "  --seed N                 seed of the impairment draws (default 1)\n"
    "  --loss P                 drop probability\n"
    "  --dup P                  duplication probability\n"
    "  --reorder P              probability that a datagram is held back\n"
    "  --reorder-depth N        a held datagram leaves after N later ones (default 3; 0: by delay only)\n"
    "  --reorder-delay-ms MS    ... or MS after its normal time, whichever is first (default 20)\n"
    "  --delay-ms MS            fixed one-way delay\n"
    "  --jitter-ms MS           extra delay drawn from [0, MS]; never reorders by itself\n"
    "  --rate SIZE              link rate in bytes per second, K/M/G binary suffixes (default unlimited)\n"
    "  --queue SIZE             bytes that may wait for the link before tail drop (default 256K)\n"
    "  --blackhole-after N      drop everything after the first N datagrams\n"
    "  --blackhole-at-ms MS     drop everything from MS after start ...\n"
    "  --blackhole-for-ms MS    ... for MS (either kind of blackhole; default: for good)\n"
    "  Each impairment option above may end in -fwd (client to target only) or -rev\n"
    "  (target to client only), e.g. --loss-rev 0.1; without it, it sets both.\n"
    "  --max-time S             exit after S seconds (default: run until killed)\n"
    "  --port-file PATH         write the bound port to PATH once listening\n"
    "  --any-address            allow addresses off the loopback range (for network namespaces)\n"
    "Signals: SIGUSR1 cuts both directions, SIGUSR2 restores them; SIGINT/SIGTERM end the\n"
    "program, which then prints one stats line per direction.\n";

namespace {

// Works on a copy because strtod needs a terminated string, which a string_view does not promise.
std::optional<double> parse_double(std::string_view text) {
  std::string s(text);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The end pointer must reach the end of the text, so "5ms" is refused; the finite check refuses
  // "inf", "nan" and overflow such as "1e999".
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> parse_probability(std::string_view text) {
  auto v = parse_double(text);
  if (!v || *v < 0 || *v > 1) return std::nullopt;
  return v;
}

std::optional<Duration> parse_ms(std::string_view text) {
  auto v = parse_double(text);
  // An hour is far beyond any use here and keeps the nanoseconds in range.
  if (!v || *v < 0 || *v > 3.6e6) return std::nullopt;
  // Fractions of a millisecond survive: "0.5" becomes 500000 ns.
  return Duration(static_cast<Duration::rep>(std::llround(*v * 1e6)));
}

// Digits only: no sign, space or suffix gets through.
std::optional<std::uint64_t> parse_uint(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and passes, while 6
    // is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// "256K" gives 256 * 1024 = 262144. Suffixes are upper case only: a lower-case one stays in the
// text and parse_uint refuses it, as it does the empty text left by a bare "K".
std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t mult = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': mult = 1ull << 10; break;
      case 'M': mult = 1ull << 20; break;
      case 'G': mult = 1ull << 30; break;
      default: break;
    }
    if (mult != 1) text.remove_suffix(1);
  }
  auto v = parse_uint(text);
  // Dividing the limit by the multiplier finds an overflow before the product is formed.
  if (!v || *v > std::numeric_limits<std::uint64_t>::max() / mult) return std::nullopt;
  return *v * mult;
}

// A blackhole "for good" inside a time window.
constexpr Duration kForever = std::chrono::hours(24 * 365);

}  // namespace

// A repeated option overwrites the earlier value, direction by direction: "--loss 0.1 --loss-rev
// 0" leaves 0.1 forward and 0 in reverse, but the other way round both end at 0.1.
std::expected<Options, std::string> parse(std::span<const std::string_view> args) {
  Options o;
  o.listen = *parse_address("127.0.0.1:0");
  bool have_target = false;
  // Blackhole parts are gathered first: --blackhole-for-ms applies to
  // whichever kind was asked for, in any order.
  std::optional<Duration> bh_for[2];
  bool bh_at[2] = {false, false};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    auto bad = [&](std::string_view what = {}) {
      return std::unexpected("bad " + std::string(what.empty() ? a : what));
    };
    if (a == "--help" || a == "-h") {
      // Returns before the required-target check, so help works on its own; a bad argument ahead
      // of it is still reported first.
      o.help = true;
      return o;
    }
    if (!a.starts_with("--")) return std::unexpected("unexpected argument " + std::string(a));
    // The one option without a value is exempt here and must be handled before the next argument
    // is consumed below.
    if (i + 1 >= args.size() && a != "--any-address") return std::unexpected(std::string(a) + " needs a value");
    if (a == "--any-address") {
      o.any_address = true;
      continue;
    }
    const std::string_view v = args[++i];
    if (a == "--listen" || a == "--target") {
      auto addr = parse_address(v);
      if (!addr) return bad();
      (a == "--listen" ? o.listen : o.target) = *addr;
      if (a == "--target") have_target = true;
      continue;
    }
    if (a == "--seed") {
      auto n = parse_uint(v);
      if (!n) return bad();
      o.config.seed = *n;
      continue;
    }
    if (a == "--max-time") {
      auto s = parse_double(v);
      if (!s || *s < 0) return bad();
      o.max_seconds = *s;
      continue;
    }
    if (a == "--port-file") {
      o.port_file = v;
      continue;
    }

    // Impairment options, optionally for one direction.
    std::string_view name = a;
    bool dirs[2] = {true, true};
    // Suffixes are stripped only after the options without a direction have been matched, so
    // "--seed-fwd" ends as an unknown option. Index 0 is forward and 1 is reverse, matching the
    // Direction values cast below.
    if (name.ends_with("-fwd")) {
      dirs[1] = false;
      name.remove_suffix(4);
    } else if (name.ends_with("-rev")) {
      dirs[0] = false;
      name.remove_suffix(4);
    }
    for (Direction d : kDirections) {
      const int di = static_cast<int>(d);
      if (!dirs[di]) continue;
      DirectionConfig& c = o.config.of(d);
      if (name == "--loss" || name == "--dup" || name == "--reorder") {
        auto p = parse_probability(v);
        if (!p) return bad();
        (name == "--loss" ? c.loss : name == "--dup" ? c.duplicate : c.reorder) = *p;
      } else if (name == "--delay-ms" || name == "--jitter-ms" || name == "--reorder-delay-ms") {
        auto ms = parse_ms(v);
        if (!ms) return bad();
        (name == "--delay-ms" ? c.delay : name == "--jitter-ms" ? c.jitter : c.reorder_delay) = *ms;
      } else if (name == "--reorder-depth") {
        auto n = parse_uint(v);
        // The bound also keeps the narrowing cast below from losing bits.
        if (!n || *n > 1'000'000) return bad();
        c.reorder_depth = static_cast<unsigned>(*n);
      } else if (name == "--rate" || name == "--queue") {
        auto n = parse_size(v);
        if (!n) return bad();
        (name == "--rate" ? c.rate_bytes_per_second : c.queue_bytes) = *n;
      } else if (name == "--blackhole-after") {
        auto n = parse_uint(v);
        if (!n) return bad();
        c.blackhole.after_datagrams = *n;
      } else if (name == "--blackhole-at-ms") {
        auto ms = parse_ms(v);
        if (!ms) return bad();
        c.blackhole.window_from = *ms;
        bh_at[di] = true;
      } else if (name == "--blackhole-for-ms") {
        auto ms = parse_ms(v);
        if (!ms) return bad();
        bh_for[di] = *ms;
      } else {
        return std::unexpected("unknown option " + std::string(a));
      }
    }
  }
  if (!have_target) return std::unexpected(std::string("--target is required"));
  for (Direction d : kDirections) {
    const int di = static_cast<int>(d);
    Blackhole& b = o.config.of(d).blackhole;
    // Checked for each direction: "--blackhole-at-ms-fwd 100 --blackhole-for-ms 50" is refused,
    // because the reverse direction has a duration but no start.
    if (bh_for[di] && !b.after_datagrams && !bh_at[di])
      return std::unexpected(std::string("--blackhole-for-ms needs --blackhole-after or --blackhole-at-ms"));
    // Stays empty when no duration was given; the time window instead needs a concrete length and
    // falls back to kForever.
    b.for_duration = bh_for[di];
    if (bh_at[di]) b.window_for = bh_for[di].value_or(kForever);
  }
  // Must follow the loop above, so that the configuration is judged with its blackhole fields
  // filled in.
  if (auto why = invalid_reason(o.config)) return std::unexpected(std::string(*why));
  // Both ends must be loopback, so one outside address is enough to require the flag.
  if (!o.any_address && (!o.listen.loopback() || !o.target.loopback()))
    return std::unexpected(std::string("--listen and --target must be loopback addresses (or pass --any-address)"));
  // The default listener is IPv4, so an IPv6 target needs its own --listen.
  if (o.listen.storage.ss_family != o.target.storage.ss_family) {
    // Not needed by the sockets, but a mixed pair is nearly always a typo.
    return std::unexpected(std::string("--listen and --target must be of the same address family"));
  }
  return o;
}

// One line of space-separated name=value pairs in a fixed order, without a trailing newline; zero
// counters are printed too.
std::string stats_line(Direction dir, const DirectionStats& s) {
  std::string out = std::string("udp_impair stats ") + direction_name(dir);
  auto field = [&](const char* name, std::uint64_t v) { out += std::string(" ") + name + "=" + std::to_string(v); };
  field("offered", s.offered);
  field("delivered", s.delivered);
  field("delivered_bytes", s.delivered_bytes);
  field("dropped_loss", s.dropped_loss);
  field("dropped_blackhole", s.dropped_blackhole);
  field("dropped_queue", s.dropped_queue);
  field("dropped_hook", s.dropped_hook);
  field("duplicated", s.duplicated);
  field("reordered", s.reordered);
  field("injected", s.injected);
  return out;
}

}  // namespace udp_impair::cli
