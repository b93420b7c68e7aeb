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
#include "blake3/blake3_impl.hpp"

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

  // The narrower SIMD paths too, on one thread: machines without the widest
  // instruction set run them.  Taking turns as above.
  {
    const std::string_view chosen = blake3::implementation_name();
    std::vector<std::string_view> paths;
    for (const auto& be : blake3::detail::available_backends())
      if (be.name == "avx2" || be.name == "sse41") paths.push_back(be.name);
    std::vector<double> best(paths.size(), 1e30);
    for (int i = 0; i < RUNS; ++i) {
      for (std::size_t p = 0; p < paths.size(); ++p) {
        blake3::detail::use_backend(paths[p]);
        blake3::Digest d{};
        best[p] = std::min(best[p], seconds([&] { d = blake3::hash(data); }));
        if (hex(d) != want) {
          std::fprintf(stderr, "the %.*s path gives a different hash\n", static_cast<int>(paths[p].size()),
                       paths[p].data());
          return 1;
        }
      }
    }
    blake3::detail::use_backend(chosen);
    for (std::size_t p = 0; p < paths.size(); ++p)
      metric(("blake3_" + std::string(paths[p]) + "_1t_mib_s").c_str(), mib / best[p], "MiB/s");
  }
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
