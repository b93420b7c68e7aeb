#include "testing/netns/netns_pair.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace pontivax::testing {

namespace {

constexpr std::string_view kPrefix = "pvxt-";

// Runs `ip` with `args` (no shell); true when it exits with 0.
bool ip(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string prog = "ip";
  argv.push_back(prog.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "ip", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Namespaces left by test processes that died before removing theirs.
void remove_stale() {
  DIR* d = ::opendir("/run/netns");
  if (!d) return;
  std::vector<std::string> stale;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(d);
  for (auto& n : stale) ip({"netns", "del", n});
}

}  // namespace

std::unique_ptr<NetnsPair> NetnsPair::create(std::string* why_not) {
  auto fail = [&](std::string why) -> std::unique_ptr<NetnsPair> {
    if (why_not) *why_not = std::move(why);
    return nullptr;
  };
  if (::geteuid() != 0) return fail("network namespaces need root");
  remove_stale();
  static std::atomic<int> counter{0};
  const int n = counter++;
  const std::string stem = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(n);
  std::unique_ptr<NetnsPair> p(new NetnsPair());
  p->ns_a_ = stem + "-a";
  p->ns_b_ = stem + "-b";
  // Interface names have at most 15 characters; they live inside the
  // namespaces, so they need not be unique across pairs.
  const std::string va = "pvx" + std::to_string(n % 1000) + "a", vb = "pvx" + std::to_string(n % 1000) + "b";
  if (!ip({"netns", "add", p->ns_a_})) return fail("ip netns add failed");
  if (!ip({"netns", "add", p->ns_b_})) return fail("ip netns add failed");
  const bool ok = ip({"link", "add", va, "netns", p->ns_a_, "type", "veth", "peer", "name", vb, "netns", p->ns_b_}) &&
                  ip({"-n", p->ns_a_, "addr", "add", std::string(kAddrA) + "/24", "dev", va}) &&
                  ip({"-n", p->ns_b_, "addr", "add", std::string(kAddrB) + "/24", "dev", vb}) &&
                  ip({"-n", p->ns_a_, "link", "set", va, "up"}) && ip({"-n", p->ns_b_, "link", "set", vb, "up"}) &&
                  ip({"-n", p->ns_a_, "link", "set", "lo", "up"}) && ip({"-n", p->ns_b_, "link", "set", "lo", "up"});
  if (!ok) return fail("setting up the veth pair failed");
  return p;
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace deletes its end of the veth, and with it the pair.
  if (!ns_a_.empty()) ip({"netns", "del", ns_a_});
  if (!ns_b_.empty()) ip({"netns", "del", ns_b_});
}

void NetnsPair::run_in(const std::string& ns, const std::function<void()>& fn) {
  const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (self < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    if (self >= 0) ::close(self);
    if (target >= 0) ::close(target);
    throw std::runtime_error("cannot enter network namespace " + ns);
  }
  ::close(target);
  struct Back {
    int fd;
    ~Back() {
      if (::setns(fd, CLONE_NEWNET) != 0) std::abort();  // a worker left in the wrong namespace is worse
      ::close(fd);
    }
  } back{self};
  fn();
}

}  // namespace pontivax::testing
