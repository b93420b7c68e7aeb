#pragma once
// What the driver's end-to-end tests share: a driver process inside a
// network namespace read line by line (stdout and stderr), files of seeded
// random bytes, and the checks of what arrived.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pontivax-core/names.hpp"

namespace transfer_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One driver process inside a namespace, its stdout and stderr read line
// by line (a failure is its "error <text>" line).
class Driver {
 public:
  Driver(const std::string& ns, const fs::path& config, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, "env", "PONTIVAX_CONFIG_DIR=" + config.string(),
                                     TRANSFER_DRIVER};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    if (::posix_spawnp(&pid_, "ip", &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Driver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit(5s);
    }
    ::close(out_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The next line, or nothing at the end of output or the deadline.
  std::optional<std::string> next_line(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        lines_.push_back(l);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The first line that starts with `prefix`.
  std::optional<std::string> wait_for(std::string_view prefix, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (auto l = next_line(deadline - Clock::now()))
      if (l->rfind(prefix, 0) == 0) return l;
    return std::nullopt;
  }
  // The exit status once the process ended (reading what is left).
  std::optional<int> wait_exit(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (next_line(deadline - Clock::now())) {
    }
    while (Clock::now() < deadline) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // `ip netns exec` replaces itself with the driver, so the pid is the
  // driver's own.
  void signal(int sig) const { ::kill(pid_, sig); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
};

inline void write_file(const fs::path& p, std::uint64_t size, std::uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block(1 << 13);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : block) w = gen();
    const auto n = std::min<std::uint64_t>(left, block.size() * 8);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

inline bool heavy() {
  const char* v = std::getenv("PONTIVAX_HEAVY_TESTS");
  return v && *v && std::string_view(v) != "0";
}

inline fs::path safe_path(const fs::path& dest, const std::string& name) {
  fs::path p = dest;
  for (const auto& c : pontivax_core::names::split_relative_name(name)) p /= c;
  return p;
}

inline bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return fb.peek() == EOF;
  }
}

// Every file arrived under its safe name with its bytes, and nothing else
// is in the destination.
inline void expect_received(const fs::path& src, const fs::path& dest, const std::vector<std::string>& names) {
  std::size_t mismatched = 0;
  for (const auto& n : names) {
    const auto target = safe_path(dest, n);
    if (!same_bytes(src / n, target)) {
      if (++mismatched < 5) ADD_FAILURE() << "differs or missing: " << target;
    }
  }
  EXPECT_EQ(mismatched, 0u);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest))
    if (!e.is_directory()) ++files;
  EXPECT_EQ(files, names.size()) << "the partial store or a stray file is left in " << dest;
}

inline std::vector<std::uint64_t> numbers(const std::string& l) {
  std::istringstream in(l);
  std::string word;
  in >> word;
  std::vector<std::uint64_t> out;
  std::uint64_t v = 0;
  while (in >> v) out.push_back(v);
  return out;
}

}  // namespace transfer_e2e
