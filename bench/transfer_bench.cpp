// Whole transfers between two driver processes on loopback: one big file,
// then many small files, each phase with a fresh sender and receiver.
//   METRIC transfer_mib_s               the big file, receiver start to end
//   METRIC transfer_cpu_s_per_gib       both processes' CPU for the big file
//   METRIC receiver_peak_rss_mib        the receiver's peak RSS (big file)
//   METRIC transfer_small_files_per_s   the small files, receiver start to end
//   METRIC transfer_export_ms_per_file  the small files' export phase alone
// PONTIVAX_BENCH_BIG_MIB (default 1024) and PONTIVAX_BENCH_SMALL_FILES
// (default 10000, 4 KiB each) change the sizes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/anchor.hpp"
#include "testing/transfer_driver/driver_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Phase {
  double seconds = 0;
  double export_seconds = 0;
  double cpu = 0;
  long peak_kib = 0;
  bool ok = false;
};

// One share of `folder` and one receive of it into a fresh destination.
Phase run_phase(const fs::path& root, const fs::path& folder, const std::string& tag) {
  using transfer_e2e::DriverProcess;
  using transfer_e2e::driver_argv;
  constexpr auto kLimit = std::chrono::hours(2);
  Phase p;
  DriverProcess sender(driver_argv({}, root / ("config-send-" + tag), {"send", "--bind", "127.0.0.1:0", folder.string()}));
  auto ticket = sender.wait_for("ticket ", kLimit);
  if (!ticket) return p;
  const auto t0 = Clock::now();
  std::optional<Clock::time_point> exporting;
  DriverProcess receiver(
      driver_argv({}, root / ("config-recv-" + tag), {"receive", ticket->substr(7), (root / ("dest-" + tag)).string()}));
  while (auto l = receiver.next_line(kLimit))
    if (!exporting && l->rfind("exporting ", 0) == 0) exporting = Clock::now();
  const auto code = receiver.wait_exit(kLimit);
  const auto t1 = Clock::now();
  sender.signal(SIGTERM);
  const auto scode = sender.wait_exit(std::chrono::seconds(60));
  p.seconds = std::chrono::duration<double>(t1 - t0).count();
  p.export_seconds = exporting ? std::chrono::duration<double>(t1 - *exporting).count() : 0;
  p.cpu = receiver.cpu_seconds() + sender.cpu_seconds();
  p.peak_kib = receiver.peak_rss_kib();
  p.ok = code == 0 && scode == 0;
  if (!p.ok) std::fprintf(stderr, "%s: receive ended with %d, send with %d\n", tag.c_str(), code.value_or(-1), scode.value_or(-1));
  return p;
}

void write_pattern(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  const auto block = bench::pattern(std::size_t{1} << 20);
  for (std::uint64_t left = size; left > 0;) {
    const auto n = std::min<std::uint64_t>(left, block.size());
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

}  // namespace

int main() {
  const std::uint64_t big_mib = env_or("PONTIVAX_BENCH_BIG_MIB", 1024);
  const std::uint64_t small = env_or("PONTIVAX_BENCH_SMALL_FILES", 10000);
  std::string tmpl = (fs::temp_directory_path() / "transfer-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{root};

  write_pattern(root / "big" / "big.bin", big_mib << 20);
  const auto block = bench::pattern(4096);
  for (std::uint64_t i = 0; i < small; ++i) {
    const fs::path p = root / "small" / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i));
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    // Distinct contents, so the store keeps every file.
    auto bytes = block;
    std::memcpy(bytes.data(), &i, sizeof i);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  const Phase big = run_phase(root, root / "big", "big");
  if (!big.ok) return 1;
  bench::metric("transfer_mib_s", static_cast<double>(big_mib) / big.seconds, "MiB/s");
  bench::metric("transfer_cpu_s_per_gib", big.cpu / (static_cast<double>(big_mib) / 1024), "s/GiB");
  bench::metric("receiver_peak_rss_mib", static_cast<double>(big.peak_kib) / 1024, "MiB");
  const Phase files = run_phase(root, root / "small", "small");
  if (!files.ok) return 1;
  bench::metric("transfer_small_files_per_s", static_cast<double>(small) / files.seconds, "files/s");
  bench::metric("transfer_export_ms_per_file", files.export_seconds * 1000 / static_cast<double>(small), "ms");
  return 0;
}
