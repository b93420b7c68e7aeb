/*
 * Checks parse() by handing it whole argument lists and comparing the resulting Options or error
 * text, and then checks the line stats_line() prints. The accepted lines pin down defaults as well
 * as given values, so changing a default breaks a test here. Refused lines sit in a table and are
 * matched by a fragment of the message, which leaves the rest of the wording free.
 */
#include "testing/udp_impair/cli.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace udp_impair::cli {
namespace {

using namespace std::chrono_literals;

// parse() takes a span, so the vector gives a braced list somewhere to live for the length of the
// call.
std::expected<Options, std::string> parse_line(std::vector<std::string_view> args) { return parse(args); }

TEST(UdpImpairCli, TheUsualLineSetsBothDirections) {
  auto o = parse_line({"--listen", "127.0.0.1:0", "--target", "127.0.0.1:4433", "--loss", "0.05", "--reorder", "0.05",
                       "--dup", "0.01", "--delay-ms", "5", "--jitter-ms", "2", "--seed", "1"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->target.text(), "127.0.0.1:4433");
  EXPECT_EQ(o->listen.port(), 0);
  EXPECT_EQ(o->config.seed, 1u);
  for (Direction d : kDirections) {
    const DirectionConfig& c = o->config.of(d);
    EXPECT_DOUBLE_EQ(c.loss, 0.05);
    EXPECT_DOUBLE_EQ(c.reorder, 0.05);
    EXPECT_DOUBLE_EQ(c.duplicate, 0.01);
    EXPECT_EQ(c.delay, 5ms);
    EXPECT_EQ(c.jitter, 2ms);
    // The line above gives no depth, so this pins the default.
    EXPECT_EQ(c.reorder_depth, 3u);
    EXPECT_FALSE(c.blackhole.after_datagrams);
  }
  EXPECT_FALSE(o->max_seconds);
}

TEST(UdpImpairCli, DirectionSuffixesAndTheOtherKnobs) {
  auto o = parse_line({"--target", "[::1]:9", "--listen", "[::1]:0", "--loss-rev", "0.25", "--delay-ms-fwd", "1.5",
                       "--rate", "10M", "--queue-rev", "64K", "--reorder-fwd", "0.1", "--reorder-depth", "0",
                       "--reorder-delay-ms", "7", "--blackhole-after-fwd", "100", "--blackhole-for-ms", "2000",
                       "--blackhole-at-ms-rev", "500", "--max-time", "30", "--port-file", "/tmp/p"});
  ASSERT_TRUE(o) << o.error();
  const DirectionConfig& f = o->config.forward;
  const DirectionConfig& r = o->config.reverse;
  EXPECT_EQ(f.loss, 0);
  EXPECT_DOUBLE_EQ(r.loss, 0.25);
  // Fractions of a millisecond must survive parsing: 1.5 ms is 1500 us, not 1 or 2 ms.
  EXPECT_EQ(f.delay, 1500us);
  EXPECT_EQ(r.delay, 0ms);
  // The M suffix is binary, 10 * 1048576 = 10485760, and an option without a direction suffix
  // reaches both sides.
  EXPECT_EQ(f.rate_bytes_per_second, 10u << 20);
  EXPECT_EQ(r.rate_bytes_per_second, 10u << 20);
  // Only the reverse queue was given, so forward keeps the default of 262144 bytes.
  EXPECT_EQ(f.queue_bytes, 256u * 1024);
  EXPECT_EQ(r.queue_bytes, 64u * 1024);
  EXPECT_DOUBLE_EQ(f.reorder, 0.1);
  EXPECT_EQ(r.reorder, 0);
  // A depth of 0 is accepted because the 7 ms reorder delay still gives reordering a means to act;
  // the refusal table below has the case where both are 0.
  EXPECT_EQ(f.reorder_depth, 0u);
  EXPECT_EQ(f.reorder_delay, 7ms);
  EXPECT_EQ(f.blackhole.after_datagrams, 100u);
  EXPECT_EQ(f.blackhole.for_duration, 2000ms);
  EXPECT_FALSE(f.blackhole.window_from);
  // --blackhole-for-ms set both directions; the reverse one is a window.
  EXPECT_EQ(r.blackhole.window_from, 500ms);
  EXPECT_EQ(r.blackhole.window_for, 2000ms);
  EXPECT_EQ(o->max_seconds, 30.0);
  EXPECT_EQ(o->port_file, "/tmp/p");
}

TEST(UdpImpairCli, WindowWithoutLengthLastsForGood) {
  auto o = parse_line({"--target", "127.0.0.1:9", "--blackhole-at-ms", "100"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_GE(o->config.forward.blackhole.window_for, std::chrono::hours(24));
}

TEST(UdpImpairCli, BadLinesAreRefusedWithAReason) {
  struct Case {
    std::vector<std::string_view> args;
    const char* says;
  };
  // After the cases about the target itself, each line starts from a valid target so that the
  // complaint can only concern what follows it. 65536 is one past the highest port. The last case
  // gives no --listen, so it also shows that the default listening address is not IPv6.
  const Case cases[] = {
      {{}, "--target is required"},
      {{"--target", "127.0.0.1"}, "bad --target"},
      {{"--target", "127.0.0.1:65536"}, "bad --target"},
      {{"--target", "localhost:9"}, "bad --target"},
      {{"--target", "127.0.0.1:9", "--loss", "1.2"}, "bad --loss"},
      {{"--target", "127.0.0.1:9", "--loss-fwd", "x"}, "bad --loss-fwd"},
      {{"--target", "127.0.0.1:9", "--delay-ms", "-1"}, "bad --delay-ms"},
      {{"--target", "127.0.0.1:9", "--rate", "5T"}, "bad --rate"},
      {{"--target", "127.0.0.1:9", "--loss"}, "--loss needs a value"},
      {{"--target", "127.0.0.1:9", "--frobnicate", "1"}, "unknown option --frobnicate"},
      {{"--target", "127.0.0.1:9", "stray"}, "unexpected argument stray"},
      {{"--target", "127.0.0.1:9", "--blackhole-for-ms", "5"}, "needs --blackhole-after"},
      {{"--target", "127.0.0.1:9", "--reorder", "0.1", "--reorder-depth", "0", "--reorder-delay-ms", "0"},
       "hold-back depth or an extra delay"},
      {{"--target", "192.0.2.1:9"}, "must be loopback"},
      {{"--target", "127.0.0.1:9", "--listen", "0.0.0.0:0"}, "must be loopback"},
      {{"--target", "[::1]:9"}, "same address family"},
  };
  for (const Case& c : cases) {
    auto o = parse(c.args);
    // A line that is wrongly accepted has no error to read, so the test stops here and prints the
    // expected fragment to identify the case.
    ASSERT_FALSE(o) << c.says;
    EXPECT_NE(o.error().find(c.says), std::string::npos) << o.error();
  }
  // Off-loopback needs saying so.
  EXPECT_TRUE(parse_line({"--target", "192.0.2.1:9", "--listen", "0.0.0.0:0", "--any-address"}));
}

TEST(UdpImpairCli, StatsLineNamesEveryCounter) {
  DirectionStats s;
  s.offered = 10;
  s.dropped_loss = 2;
  s.reordered = 1;
  // The whole string is compared, which fixes the order and names of the counters and shows that
  // untouched ones are printed as 0 and not left out.
  EXPECT_EQ(stats_line(Direction::reverse, s),
            "udp_impair stats reverse offered=10 delivered=0 delivered_bytes=0 dropped_loss=2 dropped_blackhole=0 "
            "dropped_queue=0 dropped_hook=0 duplicated=0 reordered=1 injected=0");
}

}  // namespace
}  // namespace udp_impair::cli
