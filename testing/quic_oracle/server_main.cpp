// quic_oracle_server: accepts QUIC connections, checks the traffic pattern
// and echoes or sinks it.  See README.md.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "testing/quic_oracle/cli.hpp"
#include "testing/quic_oracle/oracle.hpp"

namespace {

constexpr const char* kUsage =
    "usage: quic_oracle_server [options]\n"
    "  --listen ADDR:PORT       address to bind (default 127.0.0.1:0, an ephemeral port)\n"
    "  --key HEX                our Ed25519 seed (64 hex digits; default: a new one)\n"
    "  --peer-key HEX           accept only this client key (default: any raw key)\n"
    "  --alpn STR               ALPN to accept (repeatable, in preference order; default /ruvo-bytes/4)\n"
    "  --mode echo|sink         echo each stream back, or only answer its FIN (default echo)\n"
    "  --no-verify              take any bytes, not only the pattern\n"
    "  --expect-streams N       a connection must carry exactly N streams\n"
    "  --expect-bytes SIZE      every stream must carry exactly SIZE bytes\n"
    "  --expect-close-code N    the client must close with application error N\n"
    "  --close-code N           close with application error N once --expect-streams streams ended\n"
    "  --once                   exit after the first connection ends (status: its verdict)\n"
    "  --max-time S             exit after S seconds (default: never)\n"
    "  --idle-timeout S         QUIC idle timeout (default 30)\n"
    "  --port-file PATH         write the bound port to PATH once listening\n"
    "  --max-streams N          bidirectional streams the client may have open (default 100)\n"
    "  --stream-window SIZE     fixed per-stream receive window (default 1M, auto-tuned)\n"
    "  --conn-window SIZE       fixed connection receive window (default 8M, auto-tuned)\n"
    "  --key-update-every SIZE  start a key update after each SIZE bytes sent\n"
    "  --verbose                ngtcp2's log on stderr\n"
    "  --no-offload             no UDP GSO/GRO: one system call per datagram\n"
    "  --corrupt-at OFFSET      send a wrong byte there on the first stream (tests the checks)\n"
    "  --keygen                 print seed, key and server name for --key (or a new seed) and exit\n";

// Returns 2 so that main can return the call directly; run_server's own 1 stays reserved for
// connections that failed their checks.
int usage(const char* why) {
  std::fprintf(stderr, "quic_oracle_server: %s\n%s", why, kUsage);
  return 2;
}

// Set by the signal handler and by on_ready when the port file cannot be written; run_server sees
// it through o.stop.
std::atomic<bool> g_stop{false};
// Only stores a flag, because a handler may interrupt any code and so must not print, allocate or
// lock.
void on_signal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  using namespace quic_oracle;
  ServerOptions o;
  // Port 0 lets the system pick a free port; on_ready is where the real one becomes known.
  o.listen = *parse_address("127.0.0.1:0");
  bool have_key = false, keygen = false, alpn_given = false;
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it again as an
    // option. At the end of the line it returns an empty view: --alpn and --port-file test for
    // that themselves, the other options leave it to their parser.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) return {};
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--listen") {
      auto v = parse_address(value());
      if (!v) return usage("bad --listen");
      o.listen = *v;
    } else if (a == "--key") {
      auto v = parse_key_hex(value());
      if (!v) return usage("bad --key");
      o.key = key_from_seed(*v);
      have_key = true;
    } else if (a == "--peer-key") {
      auto v = parse_key_hex(value());
      if (!v) return usage("bad --peer-key");
      o.client_key = *v;
    } else if (a == "--alpn") {
      auto v = value();
      // TLS stores the length of a protocol name in one byte and forbids an empty name, hence 1 to
      // 255.
      if (v.empty() || v.size() > 255) return usage("bad --alpn");
      // The first --alpn drops the default and later ones append, so "--alpn a --alpn b" gives a,
      // b in that order of preference.
      if (!alpn_given) o.alpns.clear();
      alpn_given = true;
      o.alpns.emplace_back(v);
    } else if (a == "--mode") {
      auto v = cli::parse_mode(value());
      if (!v) return usage("bad --mode");
      o.mode = *v;
    } else if (a == "--no-verify") {
      o.verify = false;
    } else if (a == "--expect-streams") {
      auto v = cli::parse_uint(value());
      if (!v) return usage("bad --expect-streams");
      o.expect_streams = *v;
    } else if (a == "--expect-bytes") {
      auto v = cli::parse_size(value());
      if (!v) return usage("bad --expect-bytes");
      o.expect_bytes = *v;
    } else if (a == "--expect-close-code") {
      auto v = cli::parse_uint(value());
      if (!v) return usage("bad --expect-close-code");
      o.expect_close_code = *v;
    } else if (a == "--close-code") {
      auto v = cli::parse_uint(value());
      // QUIC carries error codes as variable-length integers, which hold at most 2^62 - 1.
      if (!v || *v >= (1ull << 62)) return usage("bad --close-code");
      o.close_code = *v;
    } else if (a == "--once") {
      o.once = true;
    } else if (a == "--max-time") {
      auto v = cli::parse_seconds(value());
      if (!v) return usage("bad --max-time");
      o.max_seconds = *v;
    } else if (a == "--idle-timeout") {
      auto v = cli::parse_seconds(value());
      if (!v) return usage("bad --idle-timeout");
      o.idle_timeout_seconds = *v;
    } else if (a == "--port-file") {
      port_file = value();
      if (port_file.empty()) return usage("bad --port-file");
    } else if (a == "--corrupt-at") {
      auto v = cli::parse_size(value());
      if (!v) return usage("bad --corrupt-at");
      o.corrupt_at = *v;
    } else if (bool bad = false; cli::parse_tuning(a, value, o.tuning, bad)) {
      // The option name was one of the tuning ones, but its value was refused. A name that
      // parse_tuning does not know makes the condition false and goes on to the branches below.
      if (bad) return usage(("bad " + std::string(a)).c_str());
    } else if (a == "--no-offload") {
      o.offload = false;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--keygen") {
      // Only noted here, so that a --key later on the line still counts.
      keygen = true;
    } else {
      return usage(("unknown argument " + std::string(a)).c_str());
    }
  }
  try {
    // Checked after the loop so that the two options may come in either order. The stream count is
    // what triggers this close, so a code without it would have no moment to be sent.
    if (o.close_code && !o.expect_streams) return usage("--close-code needs --expect-streams");
    // Done inside the try, so an exception from here on ends in the handler below with status 2.
    if (!have_key) o.key = generate_key();
    if (keygen) {
      std::printf("%s\n", cli::key_line(o.key).c_str());
      return 0;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // The handlers and this pointer are in place before run_server starts, so a signal during
    // setup is remembered and not lost.
    o.stop = &g_stop;
    // Kept apart from g_stop, which a plain SIGTERM sets too; only this flag turns the exit status
    // into 2.
    bool port_file_failed = false;
    // Captures locals by reference, which holds because run_server returns before they go out of
    // scope.
    o.on_ready = [&](const Address& bound) {
      std::printf("quic_oracle_server listening=%s port=%u key=%s name=%s\n", format_address(bound).c_str(),
                  bound.port(), to_hex(o.key.public_key).c_str(), server_name_of(o.key.public_key).c_str());
      // Output to a pipe is buffered in blocks, so without the flush a parent waiting for this
      // line could wait until exit.
      std::fflush(stdout);
      if (!port_file.empty()) {
        // Written whole and then renamed, so a reader never sees half a port.
        std::string tmp = port_file + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        // The order matters: fclose is checked because buffered bytes may reach the file only
        // then, and the rename runs only if every step before it succeeded. On failure the old
        // port file, if there was one, keeps its content.
        if (!f || std::fprintf(f, "%u\n", bound.port()) < 0 || std::fclose(f) != 0 ||
            std::rename(tmp.c_str(), port_file.c_str()) != 0) {
          std::fprintf(stderr, "quic_oracle_server: cannot write %s\n", port_file.c_str());
          port_file_failed = true;
          // Whoever reads the port file would never learn the port, so the server stops instead of
          // serving unseen.
          g_stop = true;
        }
      }
    };
    o.on_connection_end = [](const ConnStats& st) {
      std::printf("quic_oracle_server connection %s\n", cli::summary(st).c_str());
      std::fflush(stdout);
    };
    int rc = run_server(o);
    // A failed port file outranks the verdict on the connections.
    return port_file_failed ? 2 : rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quic_oracle_server: %s\n", e.what());
    return 2;
  }
}
