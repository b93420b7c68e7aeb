// QUIC over a bad path: the same transfer (one stream, sink, the receiver
// checking every byte) between two of our endpoints and between the two
// oracle programs, both through the impairment forwarder (the udp_impair
// program) with the same settings and seeds, scenario by scenario.  Each
// scenario runs once per seed (1..runs) for each pair; the time of a pair is
// the mean over the seeds.  The ratio is the oracle's time over ours, so
// 1.0 or more means we are as fast or faster.
//
//   quic_impaired_bench [runs] [MiB] [scenario...]   (default 3, 4, all)
//   QUIC_IMPAIRED_ONLY=ours|oracle runs one side only (for profiling);
//   =ours_to_oracle runs our client against the oracle's server (which of
//   sender and receiver is slow).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/anchor.hpp"
#include "bench/quic_pair.hpp"

namespace {

using namespace bench::quic;

struct Scenario {
  const char* name;
  const char* what;
  std::vector<std::string> args;  // udp_impair settings
};

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"loss5", "5 % loss, 5 % reordering, 5 ± 2 ms each way",
       {"--loss", "0.05", "--reorder", "0.05", "--delay-ms", "5", "--jitter-ms", "2"}},
      {"loss20", "20 % loss, 5 ms each way", {"--loss", "0.2", "--delay-ms", "5"}},
      {"delay200", "200 ± 20 ms each way", {"--delay-ms", "200", "--jitter-ms", "20"}},
      // The data direction goes dark for 5 s once 1000 datagrams went
      // through: only the acknowledgements of what went before come back.
      {"blackout5s", "5 s cut of the data direction mid-transfer, 5 ms each way",
       {"--delay-ms", "5", "--blackhole-after-fwd", "1000", "--blackhole-for-ms-fwd", "5000"}},
  };
  return all;
}

// The forwarder as a child process, stopped (and its counters kept) when
// this goes.
class Forwarder {
 public:
  Forwarder(const Scenario& s, std::uint64_t seed, const char* tag) {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string id = std::to_string(getpid()) + "_" + tag;
    port_file_ = (dir / ("quic_impaired_port_" + id)).string();
    out_ = (dir / ("quic_impaired_out_" + id)).string();
    std::filesystem::remove(port_file_);
    args_ = {UDP_IMPAIR, "--listen", "127.0.0.1:0", "--seed", std::to_string(seed), "--max-time", "300",
             "--port-file", port_file_};
    args_.insert(args_.end(), s.args.begin(), s.args.end());
  }
  ~Forwarder() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait_ok(pid_);
      if (std::getenv("QUIC_IMPAIRED_VERBOSE")) std::fprintf(stderr, "%s", slurp(out_).c_str());
    }
    std::filesystem::remove(port_file_);
    std::filesystem::remove(out_);
  }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Starts it towards `target`; the port to connect to instead.
  std::optional<std::uint16_t> start(std::uint16_t target) {
    auto args = args_;
    args.push_back("--target");
    args.push_back("127.0.0.1:" + std::to_string(target));
    pid_ = spawn_to(args, out_);
    if (pid_ < 0) return std::nullopt;
    for (int i = 0; i < 500 && !std::filesystem::exists(port_file_); ++i) std::this_thread::sleep_for(10ms);
    const std::string p = slurp(port_file_);
    if (p.empty()) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(p));
  }

 private:
  std::vector<std::string> args_;
  std::string port_file_, out_;
  pid_t pid_ = -1;
};

struct Mean {
  double sum = 0;
  int n = 0;
  bool failed = false;
  void add(const Result& r) {
    if (!r.ok) {
      failed = true;
      return;
    }
    sum += r.seconds;
    ++n;
  }
  bool ok() const { return !failed && n > 0; }
  double value() const { return sum / n; }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4;
  const std::uint64_t bytes = mib << 20;
  std::vector<std::string> wanted(argv + std::min(argc, 3), argv + argc);
  const char* only_env = std::getenv("QUIC_IMPAIRED_ONLY");
  const std::string only = only_env ? only_env : "";

  bool all_ok = true;
  for (const Scenario& s : scenarios()) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), s.name) == wanted.end()) continue;
    Mean u, o;
    for (int seed = 1; seed <= runs; ++seed) {
      if (only != "oracle") {
        Forwarder f(s, static_cast<std::uint64_t>(seed), "ours");
        Result r = ours(bytes, [&](std::uint16_t port) { return f.start(port); }, only == "ours_to_oracle");
        u.add(r);
        std::fprintf(stderr, "%s seed %d ours: %s %.3f s\n", s.name, seed, r.ok ? "ok" : "FAILED", r.seconds);
      }
      if (only.empty() || only == "oracle") {
        Forwarder f(s, static_cast<std::uint64_t>(seed), "oracle");
        Result r = oracle(bytes, true, [&](std::uint16_t port) { return f.start(port); });
        o.add(r);
        std::fprintf(stderr, "%s seed %d oracle: %s %.3f s\n", s.name, seed, r.ok ? "ok" : "FAILED", r.seconds);
      }
    }
    std::fprintf(stderr, "%s: %s, %llu MiB, %d seeds\n", s.name, s.what, static_cast<unsigned long long>(mib), runs);
    const std::string base = std::string("quic_") + s.name;
    if (u.ok()) bench::metric((base + "_s").c_str(), u.value(), "s");
    if (o.ok()) bench::metric(("quic_oracle_" + std::string(s.name) + "_s").c_str(), o.value(), "s");
    if (u.ok() && o.ok()) bench::metric((base + "_vs_oracle_ratio").c_str(), o.value() / u.value(), "x");
    if ((only != "oracle" && !u.ok()) || ((only.empty() || only == "oracle") && !o.ok())) all_ok = false;
  }
  return all_ok ? 0 : 1;
}
