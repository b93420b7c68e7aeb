// Hashing speed over a 256 MiB buffer, on one thread and on all cores,
// against the b3sum command on the same bytes (read from a file in the page
// cache).  Best of three runs each; b3sum's time is its whole process.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "blake3/blake3.hpp"

extern char** environ;

namespace {

constexpr std::size_t SIZE = std::size_t{256} << 20;
constexpr int RUNS = 3;

using Clock = std::chrono::steady_clock;

std::string hex(const blake3::Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : d) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

template <class F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs b3sum with `args`, its output sent to `out_path`; returns its status.
int run_b3sum(const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("b3sum"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "b3sum", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_first_word(const std::string& path) {
  std::ifstream f(path);
  std::string w;
  f >> w;
  return w;
}

void metric(const char* name, double value, const char* unit) { std::printf("METRIC %s %.3f %s\n", name, value, unit); }

}  // namespace

int main() {
  std::vector<std::uint8_t> data(SIZE);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < SIZE; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&data[i], &x, 8);
  }
  const double mib = static_cast<double>(SIZE) / (1 << 20);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("# implementation %.*s, %u threads\n", static_cast<int>(blake3::implementation_name().size()),
              blake3::implementation_name().data(), cores);

  const auto dir = std::filesystem::temp_directory_path();
  const std::string file = (dir / ("blake3_bench_" + std::to_string(getpid()) + ".bin")).string();
  const std::string out = file + ".out";
  {
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  const std::string want = hex(blake3::hash(data));

  // The four measurements take turns, so that a change in the load of the
  // machine during the run touches them alike.
  blake3::Digest one{}, many{};
  int failures = 0;
  auto b3sum = [&](std::vector<std::string> args) {
    args.push_back(file);
    if (run_b3sum(args, out) != 0 || read_first_word(out) != want) ++failures;
  };
  double t1 = 1e30, tm = 1e30, b1 = 1e30, bm = 1e30;
  for (int i = 0; i < RUNS; ++i) {
    t1 = std::min(t1, seconds([&] { one = blake3::hash(data); }));
    b1 = std::min(b1, seconds([&] { b3sum({"--num-threads", "1"}); }));
    tm = std::min(tm, seconds([&] { many = blake3::hash_parallel(data, 0); }));
    bm = std::min(bm, seconds([&] { b3sum({}); }));
  }
  std::filesystem::remove(file);
  std::filesystem::remove(out);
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
