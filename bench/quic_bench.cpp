// QUIC throughput over loopback: 1 GiB on one stream between two of our
// endpoints (one process, the receiver checking every byte), and in the same
// run between the two oracle programs (two processes, the server checking
// every byte), each the best of a few runs.  CPU time is the whole of both
// ends: our process, or the oracle client plus server.
//
//   quic_bench [runs] [MiB] [ours|oracle]   (the last: run only one side, for profiling)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/anchor.hpp"
#include "bench/quic_pair.hpp"

namespace {

using namespace bench::quic;

template <class F>
Result best_of(int runs, F&& f) {
  Result best;
  for (int i = 0; i < runs; ++i) {
    Result r = f();
    if (!r.ok) continue;
    if (!best.ok || r.mib_s > best.mib_s) best = r;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib << 20;
  const double gib = static_cast<double>(bytes) / (1ull << 30);

  const std::string only = argc > 3 ? argv[3] : "";
  Result o, u, plain;
  if (only != "ours") o = best_of(runs, [&] { return oracle(bytes, true); });
  if (only != "oracle") u = best_of(runs, [&] { return ours(bytes); });
  if (only.empty()) plain = best_of(runs, [&] { return oracle(bytes, false); });
  if (!u.ok && only != "oracle") std::fprintf(stderr, "our transfer failed\n");
  if (!o.ok && only != "ours") std::fprintf(stderr, "oracle transfer failed\n");
  if (u.ok) {
    bench::metric("quic_mib_s", u.mib_s, "MiB/s");
    bench::metric("quic_cpu_s_per_gib", u.cpu_seconds / gib, "s");
  }
  if (o.ok) {
    bench::metric("quic_oracle_mib_s", o.mib_s, "MiB/s");
    bench::metric("quic_oracle_cpu_s_per_gib", o.cpu_seconds / gib, "s");
  }
  if (plain.ok) {
    // The oracle without GSO/GRO: one system call per datagram, as ours.
    bench::metric("quic_oracle_no_offload_mib_s", plain.mib_s, "MiB/s");
    bench::metric("quic_oracle_no_offload_cpu_s_per_gib", plain.cpu_seconds / gib, "s");
  }
  if (u.ok && o.ok) bench::metric("quic_vs_oracle_ratio", u.mib_s / o.mib_s, "x");
  if (only == "ours") return u.ok ? 0 : 1;
  if (only == "oracle") return o.ok ? 0 : 1;
  return u.ok && o.ok ? 0 : 1;
}
