#pragma once
// The transfer benchmark's surroundings: a working folder that goes even
// when the run is interrupted, commands started inside a network namespace
// that die with the benchmark, CPU read from /proc, the files sent, and the
// rounds' medians.
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/anchor.hpp"

namespace transfer_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

inline std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// ---- interruption --------------------------------------------------------

// SIGINT, SIGTERM and SIGHUP kill every child of the benchmark (a thread
// does it, the handler only wakes it), so that whatever the main thread
// waits on ends, the failure unwinds, and the namespaces, the sshd and the
// files go with their owners.
class Interrupts {
 public:
  static void install() {
    static int fds[2];
    if (::pipe(fds) != 0) return;
    wake_fd() = fds[1];
    struct sigaction sa {};
    sa.sa_handler = [](int sig) {
      const unsigned char b = static_cast<unsigned char>(sig);
      (void)!::write(wake_fd(), &b, 1);
    };
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
    std::thread([rd = fds[0]] {
      unsigned char b = 0;
      while (::read(rd, &b, 1) != 1) {
      }
      signal_seen().store(b);
      // Children started after the first sweep are caught by the next ones.
      // `ip` is spared: it is either about to become a command inside a
      // namespace (caught once it has) or removing one (let it finish).
      for (;;) {
        for (pid_t c : children_of(::getpid()))
          if (program_of(c) != "ip") ::kill(c, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }).detach();
  }
  // The signal that interrupted the run, or 0.
  static int raised() { return signal_seen().load(); }

  // The file name of `pid`'s program (its argv[0]).
  static std::string program_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string arg0;
    std::getline(f, arg0, '\0');
    return fs::path(arg0).filename().string();
  }

  // The processes whose parent is `parent` (from /proc).
  static std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string n = e.path().filename().string();
      if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream f(e.path() / "stat");
      std::string s((std::istreambuf_iterator<char>(f)), {});
      // pid (comm) state ppid ...: comm may hold spaces, so read after ')'.
      const auto close = s.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(s.substr(close + 1));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(n)));
    }
    return out;
  }

 private:
  static int& wake_fd() {
    static int fd = -1;
    return fd;
  }
  static std::atomic<int>& signal_seen() {
    static std::atomic<int> s{0};
    return s;
  }
};

// Throws when the run was interrupted, so the caller unwinds.
inline void check_interrupted() {
  if (Interrupts::raised()) throw std::runtime_error("interrupted by signal " + std::to_string(Interrupts::raised()));
}

// CPU seconds of `pid` so far: its own and, with `children`, that of the
// children it has waited for.
inline double proc_cpu_seconds(pid_t pid, bool children = false) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 1));
  // Fields 3..17: state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime.
  std::string skip;
  for (int i = 3; i <= 13; ++i) rest >> skip;
  double utime = 0, stime = 0, cutime = 0, cstime = 0;
  rest >> utime >> stime >> cutime >> cstime;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (utime + stime + (children ? cutime + cstime : 0)) / ticks;
}

// ---- commands inside a namespace ------------------------------------------

// `argv` run inside namespace `ns`, killed when the benchmark goes (even by
// SIGKILL).  `ip netns exec` and setpriv replace themselves with the
// command, so the pid is the command's own.
inline std::vector<std::string> in_ns(const std::string& ns, std::vector<std::string> argv) {
  std::vector<std::string> out = {"ip", "netns", "exec", ns, "setpriv", "--pdeathsig", "KILL"};
  out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return out;
}

// ---- the working folder -----------------------------------------------------

inline constexpr const char* kRootPrefix = "transfer-bench-";

// A folder "transfer-bench-<pid>-XXXXXX" under the temporary folder, removed
// with the object; folders of runs whose process is gone (killed) are
// removed first.
class WorkDir {
 public:
  WorkDir() {
    remove_stale();
    std::string tmpl =
        (fs::temp_directory_path() / (kRootPrefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make the working folder");
    path_ = tmpl;
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  static void remove_stale() {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
      const std::string n = e.path().filename().string();
      if (n.rfind(kRootPrefix, 0) != 0) continue;
      const long pid = std::atol(n.c_str() + std::strlen(kRootPrefix));
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(e.path());
    }
    for (const auto& p : stale) fs::remove_all(p, ec);
  }
  fs::path path_;
};

// Removes `p` (a case's files or a receive's destination) when it goes.
struct Scratch {
  fs::path p;
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
};

inline std::uint64_t free_bytes(const fs::path& p) {
  struct statvfs s {};
  if (::statvfs(p.c_str(), &s) != 0) return 0;
  return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

// ---- the files sent ----------------------------------------------------------

// A file of `size` incompressible bytes (written, not sparse); each MiB
// differs, so nothing along the way can shorten it.
inline void write_big(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  auto block = bench::pattern(std::size_t{1} << 20);
  for (std::uint64_t left = size, i = 0; left > 0; ++i) {
    std::memcpy(block.data(), &i, sizeof i);
    const auto n = std::min<std::uint64_t>(left, block.size());
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// `count` files of 4 KiB, 1,000 to a folder, each with distinct contents
// (so the store keeps every one).
inline void write_small(const fs::path& folder, std::uint64_t count) {
  auto bytes = bench::pattern(4096);
  for (std::uint64_t i = 0; i < count; ++i) {
    const fs::path p = folder / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i));
    if (i % 1000 == 0) fs::create_directories(p.parent_path());
    std::memcpy(bytes.data(), &i, sizeof i);
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
  }
}

// The regular files under `folder` and their total size.
struct Tally {
  std::uint64_t files = 0, bytes = 0;
  bool operator==(const Tally&) const = default;
};
inline Tally tally(const fs::path& folder) {
  Tally t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The receiver's partial store is gone after a finished receive; skip
    // it anyway so a left-over would not count as a file sent.
    if (it->is_directory() && it->path().filename() == ".pontivax-partial") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) {
      ++t.files;
      t.bytes += it->file_size();
    }
  }
  return t;
}

// ---- rounds --------------------------------------------------------------------

// One figure over the rounds: the median and how far the rounds spread.
struct Series {
  explicit Series(std::string n) : name(std::move(n)) {}
  std::string name;
  std::vector<double> v;
  double median() const {
    if (v.empty()) return 0;
    auto s = v;
    std::sort(s.begin(), s.end());
    const auto n = s.size();
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  // "rounds 61.2 63.0 58.9: median 61.2, spread -3.8 % .. +2.9 %"
  void print() const {
    if (v.empty()) return;
    const double m = median();
    std::printf("# %s rounds", name.c_str());
    for (double x : v) std::printf(" %.3f", x);
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    if (m != 0) std::printf(": median %.3f, spread %+.1f %% .. %+.1f %%", m, (*lo / m - 1) * 100, (*hi / m - 1) * 100);
    std::printf("\n");
    std::fflush(stdout);
  }
};

}  // namespace transfer_bench
