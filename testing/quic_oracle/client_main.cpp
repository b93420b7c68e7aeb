// quic_oracle_client: connects to a QUIC server, runs the traffic pattern
// and closes with an application error code.  See README.md.

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "testing/quic_oracle/cli.hpp"
#include "testing/quic_oracle/oracle.hpp"

namespace {

constexpr const char* kUsage =
    "usage: quic_oracle_client --connect ADDR:PORT --peer-key HEX [options]\n"
    "  --connect ADDR:PORT   server address (numeric; [v6]:port for IPv6)\n"
    "  --peer-key HEX        the server's Ed25519 public key (64 hex digits)\n"
    "  --key HEX             our Ed25519 seed (64 hex digits; default: a new one)\n"
    "  --alpn STR            ALPN to offer (repeatable; default /ruvo-bytes/4)\n"
    "  --streams N           bidirectional streams to open (default 1)\n"
    "  --bytes SIZE          bytes per stream, K/M/G binary suffixes (default 1M)\n"
    "  --mode echo|sink      echo: expect the bytes back; sink: expect FIN only\n"
    "  --close-code N        application error code to close with (default 0)\n"
    "  --expect-close-code N do not close: the server must close with application error N\n"
    "  --timeout S           give up after S seconds (default 30)\n"
    "  --idle-timeout S      QUIC idle timeout (default 30)\n"
    "  --metric NAME         also print 'METRIC NAME <MiB/s> MiB/s'\n"
    "  --stream-window SIZE  fixed per-stream receive window (default 1M, auto-tuned)\n"
    "  --conn-window SIZE    fixed connection receive window (default 8M, auto-tuned)\n"
    "  --key-update-every SIZE start a key update after each SIZE bytes sent\n"
    "  --verbose             ngtcp2's log on stderr\n"
    "  --no-offload          no UDP GSO/GRO: one system call per datagram\n"
    "  --corrupt-at OFFSET   send a wrong byte there on the first stream (tests the checks)\n"
    "  --keygen              print seed, key and server name for --key (or a new seed) and exit\n";

int usage(const char* why) {
  std::fprintf(stderr, "quic_oracle_client: %s\n%s", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quic_oracle;
  ClientOptions o;
  bool have_server = false, have_peer = false, have_key = false, keygen = false, alpn_given = false;
  std::string metric;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) return {};
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--connect") {
      auto v = parse_address(value());
      if (!v) return usage("bad --connect");
      o.server = *v;
      have_server = true;
    } else if (a == "--peer-key") {
      auto v = parse_key_hex(value());
      if (!v) return usage("bad --peer-key");
      o.server_key = *v;
      have_peer = true;
    } else if (a == "--key") {
      auto v = parse_key_hex(value());
      if (!v) return usage("bad --key");
      o.key = key_from_seed(*v);
      have_key = true;
    } else if (a == "--alpn") {
      auto v = value();
      if (v.empty() || v.size() > 255) return usage("bad --alpn");
      if (!alpn_given) o.alpns.clear();
      alpn_given = true;
      o.alpns.emplace_back(v);
    } else if (a == "--streams") {
      auto v = cli::parse_uint(value());
      if (!v) return usage("bad --streams");
      o.streams = *v;
    } else if (a == "--bytes") {
      auto v = cli::parse_size(value());
      if (!v) return usage("bad --bytes");
      o.bytes = *v;
    } else if (a == "--mode") {
      auto v = cli::parse_mode(value());
      if (!v) return usage("bad --mode");
      o.mode = *v;
    } else if (a == "--close-code") {
      auto v = cli::parse_uint(value());
      if (!v || *v >= (1ull << 62)) return usage("bad --close-code");
      o.close_code = *v;
    } else if (a == "--expect-close-code") {
      auto v = cli::parse_uint(value());
      if (!v || *v >= (1ull << 62)) return usage("bad --expect-close-code");
      o.expect_close_code = *v;
    } else if (a == "--timeout") {
      auto v = cli::parse_seconds(value());
      if (!v) return usage("bad --timeout");
      o.timeout_seconds = *v;
    } else if (a == "--idle-timeout") {
      auto v = cli::parse_seconds(value());
      if (!v) return usage("bad --idle-timeout");
      o.idle_timeout_seconds = *v;
    } else if (a == "--metric") {
      metric = value();
      if (metric.empty()) return usage("bad --metric");
    } else if (a == "--corrupt-at") {
      auto v = cli::parse_size(value());
      if (!v) return usage("bad --corrupt-at");
      o.corrupt_at = *v;
    } else if (bool bad = false; cli::parse_tuning(a, value, o.tuning, bad)) {
      if (bad) return usage(("bad " + std::string(a)).c_str());
    } else if (a == "--no-offload") {
      o.offload = false;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--keygen") {
      keygen = true;
    } else {
      return usage(("unknown argument " + std::string(a)).c_str());
    }
  }
  try {
    if (!have_key) o.key = generate_key();
    if (keygen) {
      std::printf("%s\n", cli::key_line(o.key).c_str());
      return 0;
    }
    if (!have_server) return usage("--connect is required");
    if (!have_peer) return usage("--peer-key is required");
    std::printf("quic_oracle_client connecting=%s key=%s server_name=%s\n", format_address(o.server).c_str(),
                to_hex(o.key.public_key).c_str(), server_name_of(o.server_key).c_str());
    std::fflush(stdout);
    ConnStats st = run_client(o);
    std::printf("quic_oracle_client %s\n", cli::summary(st).c_str());
    if (!metric.empty() && st.verified()) {
      std::printf("METRIC %s %.2f MiB/s\n", metric.c_str(), cli::mib_per_second(st));
    }
    std::fflush(stdout);
    return st.verified() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quic_oracle_client: %s\n", e.what());
    return 2;
  }
}
