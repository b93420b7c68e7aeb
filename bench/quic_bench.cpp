// QUIC throughput over loopback: 1 GiB on one stream between two of our
// endpoints (one process, the receiver checking every byte) against the two
// oracle programs (two processes, the server checking every byte), run
// interleaved for a number of rounds (bench/rounds.hpp): each side's
// median, the ratio of the medians and the spread of the per-round ratios.
// CPU time is the whole of both ends: our process, or the oracle client
// plus server.  The oracle without GSO/GRO runs once per round as well.
//
//   quic_bench [rounds] [MiB] [ours|oracle]   (the last: run only one side, for profiling)
//   BENCH_ROUNDS overrides the default of 11 rounds; BENCH_PIN pins the ends.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/anchor.hpp"
#include "bench/quic_pair.hpp"
#include "bench/rounds.hpp"

namespace {

using namespace bench::quic;

std::optional<bench::Sample> sample(const Result& r) {
  if (!r.ok) return std::nullopt;
  return bench::Sample{r.mib_s, r.cpu_seconds};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::rounds_from_env(11);
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib << 20;
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  const std::string only = argc > 3 ? argv[3] : "";

  const auto pin = bench::Pinning::from_env();
  const auto at = Placement::pinned_by(pin);
  std::vector<bench::Side> sides;
  if (only != "oracle") sides.push_back({"ours", [&] { return sample(ours(bytes, {}, false, at)); }});
  if (only != "ours") sides.push_back({"oracle", [&] { return sample(oracle(bytes, true, {}, at)); }});
  if (only.empty()) sides.push_back({"oracle_no_offload", [&] { return sample(oracle(bytes, false, {}, at)); }});
  const auto r = bench::interleave(rounds, sides);

  for (std::size_t i = 0; i < sides.size(); ++i) {
    if (r.ok(i).empty()) continue;
    const std::string& n = sides[i].name;
    // The oracle without GSO/GRO: one system call per datagram, as ours.
    const std::string stem = n == "ours" ? "quic" : n == "oracle" ? "quic_oracle" : "quic_oracle_no_offload";
    bench::metric((stem + "_mib_s").c_str(), r.median_mib_s(i), "MiB/s");
    bench::metric((stem + "_cpu_s_per_gib").c_str(), r.median_cpu(i) / gib, "s");
  }
  if (sides.size() >= 2) bench::ratio_metrics(r, 0, 1, "quic_vs_oracle_ratio", pin);
  return r.failures == 0 && !r.ok(0).empty() ? 0 : 1;
}
