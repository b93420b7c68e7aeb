#pragma once
// A driver process read line by line, for the driver's end-to-end tests and
// the transfer benchmark (which define TRANSFER_DRIVER, the driver's path).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace transfer_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A process whose stdout and stderr are read line by line (a failing
// driver prints its "error <text>" line).
class DriverProcess {
 public:
  // Runs `argv` (its program looked up on PATH).
  explicit DriverProcess(std::vector<std::string> argv) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    if (::posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~DriverProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit(5s);
    }
    ::close(out_);
  }
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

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
      rusage ru{};
      const pid_t r = ::wait4(pid_, &status, WNOHANG, &ru);
      if (r == pid_) {
        pid_ = -1;
        cpu_ = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        peak_kib_ = ru.ru_maxrss;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // `ip netns exec` and `env` replace themselves with the driver, so the
  // pid, the signals and the figures below are the driver's own.
  // Nothing once the process was reaped: kill(-1) would reach every process.
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The running process's pid (-1 once it ended), e.g. to read /proc.
  pid_t pid() const { return pid_; }
  const std::vector<std::string>& lines() const { return lines_; }
  // CPU seconds and peak resident set (KiB) of the ended process.
  double cpu_seconds() const { return cpu_; }
  long peak_rss_kib() const { return peak_kib_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
  double cpu_ = 0;
  long peak_kib_ = 0;
};

// The driver with `args` and the configuration folder `config`, inside the
// network namespace `ns` unless it is empty.
inline std::vector<std::string> driver_argv(const std::string& ns, const fs::path& config,
                                            std::vector<std::string> args) {
  std::vector<std::string> argv;
  if (!ns.empty()) argv = {"ip", "netns", "exec", ns};
  for (std::string a : {std::string("env"), "PONTIVAX_CONFIG_DIR=" + config.string(), std::string(TRANSFER_DRIVER)})
    argv.push_back(std::move(a));
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace transfer_e2e
