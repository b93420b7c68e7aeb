// Hashing speed over a 256 MiB buffer, on one thread and on all cores,
// against the b3sum command on the same bytes (read from a file in the page
// cache).  Best of three runs each; b3sum's time is its whole process.

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/anchor.hpp"
#include "blake3/blake3.hpp"

namespace {

constexpr std::size_t SIZE = std::size_t{256} << 20;
constexpr int RUNS = 3;

std::string hex(const blake3::Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : d) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

}  // namespace

int main() {
  using bench::metric;
  using bench::seconds;
  const std::vector<std::uint8_t> data = bench::pattern(SIZE);
  const double mib = static_cast<double>(SIZE) / (1 << 20);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("# implementation %.*s, %u threads\n", static_cast<int>(blake3::implementation_name().size()),
              blake3::implementation_name().data(), cores);

  const bench::TempFile file("blake3_bench", data);
  const std::string want = hex(blake3::hash(data));

  // The four measurements take turns, so that a change in the load of the
  // machine during the run touches them alike.
  blake3::Digest one{}, many{};
  int failures = 0;
  auto b3sum = [&](unsigned threads) {
    if (!bench::b3sum(file, threads, want)) ++failures;
  };
  double t1 = 1e30, tm = 1e30, b1 = 1e30, bm = 1e30;
  for (int i = 0; i < RUNS; ++i) {
    t1 = std::min(t1, seconds([&] { one = blake3::hash(data); }));
    b1 = std::min(b1, seconds([&] { b3sum(1); }));
    tm = std::min(tm, seconds([&] { many = blake3::hash_parallel(data, 0); }));
    bm = std::min(bm, seconds([&] { b3sum(0); }));
  }
  if (hex(one) != want || hex(many) != want) {
    std::fprintf(stderr, "hash results differ between runs or from hash_parallel\n");
    return 1;
  }
  metric("blake3_1t_mib_s", mib / t1, "MiB/s");
  metric("blake3_mt_mib_s", mib / tm, "MiB/s");
  if (failures > 0) {
    std::fprintf(stderr, "b3sum failed or disagreed (%d runs); no comparison\n", failures);
    return 1;
  }
  metric("b3sum_1t_mib_s", mib / b1, "MiB/s");
  metric("b3sum_mt_mib_s", mib / bm, "MiB/s");
  metric("blake3_1t_vs_b3sum_ratio", b1 / t1, "ratio");
  metric("blake3_mt_vs_b3sum_ratio", bm / tm, "ratio");
  return 0;
}
