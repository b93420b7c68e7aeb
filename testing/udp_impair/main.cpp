// udp_impair: forwards UDP between a client and a target through the
// impairment model.  See README.md.

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "testing/udp_impair/cli.hpp"
#include "testing/udp_impair/forwarder.hpp"

namespace {

// Signal handlers only set these flags, and the main loop acts on them between turns. A single
// g_cut holds one request, so if both signals arrive in the same turn the later one wins.
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_cut = 0;  // 1: cut asked, 2: restore asked

void on_stop(int) { g_stop = 1; }
void on_cut(int) { g_cut = 1; }
void on_restore(int) { g_cut = 2; }

bool write_port_file(const std::string& path, unsigned port) {
  // Written whole and then renamed, so a reader never sees half a port.
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  // The result is kept so that the file is closed even after a failed write. fclose() is checked
  // too, since buffered output may fail only then.
  const bool ok = std::fprintf(f, "%u\n", port) > 0;
  if (std::fclose(f) != 0 || !ok) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The handler is installed without flags. A signal during ppoll() makes step() return early, so a
// stop or cut takes effect without waiting out the 50 ms.
void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

// Exits with 2 for bad arguments or failed setup, 1 if forwarding breaks down, and 0 for help or a
// normal end.
int main(int argc, char** argv) {
  using namespace udp_impair;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = cli::parse(args);
  if (!parsed) {
    std::fprintf(stderr, "udp_impair: %s\n%s", parsed.error().c_str(), cli::kUsage);
    return 2;
  }
  if (parsed->help) {
    std::fputs(cli::kUsage, stdout);
    return 0;
  }
  const cli::Options& o = *parsed;
  auto fwd = Forwarder::open(o.listen, o.target, o.config);
  if (!fwd) {
    std::fprintf(stderr, "udp_impair: %s\n", fwd.error().c_str());
    return 2;
  }
  Forwarder& f = **fwd;
  // Handlers go in before the listening line is printed, so a script that waits for that line can
  // signal at once. By default SIGUSR1 and SIGUSR2 would end the process.
  install(SIGINT, on_stop);
  install(SIGTERM, on_stop);
  install(SIGUSR1, on_cut);
  install(SIGUSR2, on_restore);

  std::printf("udp_impair listening=%s port=%u target=%s seed=%llu\n", f.bound().text().c_str(), f.bound().port(),
              f.target().text().c_str(), static_cast<unsigned long long>(o.config.seed));
  // Output to a pipe is buffered in blocks, so without the flush a waiting parent would not see
  // the port.
  std::fflush(stdout);
  if (!o.port_file.empty() && !write_port_file(o.port_file, f.bound().port())) {
    std::fprintf(stderr, "udp_impair: cannot write %s\n", o.port_file.c_str());
    return 2;
  }

  std::optional<Instant> deadline;
  // The time limit starts here, after setup. Fractions count: 0.5 gives 500 ms.
  if (o.max_seconds)
    deadline = Clock::now() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*o.max_seconds));
  int rc = 0;
  // Takes the place of Forwarder::run() because cut and restore requests must be handled between
  // turns.
  while (!g_stop) {
    if (g_cut) {
      const bool cut = g_cut == 1;
      g_cut = 0;
      for (Direction d : kDirections) f.impairer().set_cut(d, cut);
      std::printf("udp_impair %s\n", cut ? "cut" : "restored");
      std::fflush(stdout);
    }
    Duration wait = std::chrono::milliseconds(50);
    if (deadline) {
      const auto left = *deadline - Clock::now();
      // Running out of time leaves rc at 0.
      if (left <= Duration::zero()) break;
      wait = std::min<Duration>(wait, left);
    }
    if (auto ok = f.step(wait); !ok) {
      std::fprintf(stderr, "udp_impair: %s\n", ok.error().c_str());
      rc = 1;
      break;
    }
  }
  // Reached on a stop signal, the time limit and a failed step alike, so the counters are printed
  // in all three cases.
  for (Direction d : kDirections) std::printf("%s\n", cli::stats_line(d, f.impairer().stats(d)).c_str());
  const ForwarderStats& s = f.stats();
  std::printf("udp_impair sockets from_clients=%llu from_target=%llu no_client=%llu send_failed=%llu "
              "client_changes=%llu\n",
              static_cast<unsigned long long>(s.received_from_clients),
              static_cast<unsigned long long>(s.received_from_target), static_cast<unsigned long long>(s.no_client),
              static_cast<unsigned long long>(s.send_failed), static_cast<unsigned long long>(s.client_changes));
  std::fflush(stdout);
  return rc;
}
