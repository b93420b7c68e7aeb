#pragma once
// Shared by the benchmark programs: METRIC output, timing, a deterministic
// test buffer, and the b3sum command as the speed anchor on the same bytes
// in the same run.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

inline void metric(const char* name, double value, const char* unit) {
  std::printf("METRIC %s %.3f %s\n", name, value, unit);
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `size` bytes (a multiple of 8) of xorshift output: incompressible and the
// same in every run.
inline std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> v(size);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&v[i], &x, 8);
  }
  return v;
}

// A file holding a copy of the benchmark's bytes (so b3sum reads it from the
// page cache), removed with the object.
class TempFile {
 public:
  TempFile(const std::string& stem, std::span<const std::uint8_t> data)
      : path_((std::filesystem::temp_directory_path() /
               (stem + "_" + std::to_string(getpid()) + ".bin"))
                  .string()) {
    std::ofstream f(path_, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    std::filesystem::remove(path_ + ".out", ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `b3sum [--num-threads N] file` (threads 0: b3sum's default, all
// cores) and returns whether it printed `want_hex`.  Time it from outside:
// the whole process counts, as it would from the shell.
inline bool b3sum(const TempFile& file, unsigned threads, const std::string& want_hex) {
  const std::string out = file.path() + ".out";
  const std::string n = std::to_string(threads);
  std::vector<const char*> argv = {"b3sum"};
  if (threads) {
    argv.push_back("--num-threads");
    argv.push_back(n.c_str());
  }
  argv.push_back(file.path().c_str());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  const int rc =
      posix_spawnp(&pid, "b3sum", &fa, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::ifstream f(out);
  std::string word;
  f >> word;
  return word == want_hex;
}

}  // namespace bench
