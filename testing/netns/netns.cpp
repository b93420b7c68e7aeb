#include "testing/netns/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace testing_netns {

namespace {
constexpr std::string_view kPrefix = "pontivax-";
std::atomic<int> counter{0};

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Names are pontivax-<tag>-<pid>-<n>: remove those whose process is gone.
void remove_stale() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(kPrefix, 0) != 0) continue;
    auto last = n.rfind('-');
    if (last == std::string::npos || last == 0) continue;
    auto before = n.rfind('-', last - 1);
    if (before == std::string::npos) continue;
    const int pid = std::atoi(n.substr(before + 1, last - before - 1).c_str());
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) sh("ip netns del " + n);
  }
}
}  // namespace

std::optional<Netns> Netns::create(std::string_view tag) {
  if (::geteuid() != 0 || sh("ip -V") != 0) return std::nullopt;
  remove_stale();
  std::string name = fmt::format("{}{}-{}-{}", kPrefix, tag, ::getpid(), counter++);
  if (sh("ip netns add " + name) != 0) return std::nullopt;
  Netns ns(std::move(name));
  (void)ns.run("ip link set lo up");
  return ns;
}

Netns::~Netns() {
  if (!name_.empty()) sh("ip netns del " + name_);
}

bool Netns::run(std::string_view cmd) const {
  return sh(fmt::format("ip netns exec {} sh -c '{}'", name_, cmd)) == 0;
}

bool Netns::join() const {
  const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testing_netns
