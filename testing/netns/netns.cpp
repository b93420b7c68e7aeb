#include "testing/netns/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

namespace testing_netns {

namespace {
constexpr std::string_view kPrefix = "pontivax-";
std::atomic<int> counter{0};

// Runs `ip` with `args` (no shell, output dropped); true when it exits with 0.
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

// Names are pontivax-<tag>-<pid>-<n>: remove those whose process is gone.
void remove_stale() {
  std::error_code ec;
  std::vector<std::string> stale;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(kPrefix, 0) != 0) continue;
    auto last = n.rfind('-');
    if (last == std::string::npos || last == 0) continue;
    auto before = n.rfind('-', last - 1);
    if (before == std::string::npos) continue;
    const int pid = std::atoi(n.substr(before + 1, last - before - 1).c_str());
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(n);
  }
  for (const auto& n : stale) ip({"netns", "del", n});
}

// A veth from `a` (named `if_a` there) to `b` (`if_b`), both ends up.
bool veth(const Netns& a, const std::string& if_a, const Netns& b, const std::string& if_b) {
  return ip({"link", "add", if_a, "netns", a.name(), "type", "veth", "peer", "name", if_b, "netns", b.name()}) &&
         ip({"-n", a.name(), "link", "set", if_a, "up"}) && ip({"-n", b.name(), "link", "set", if_b, "up"});
}

bool add_addr(const Netns& ns, const std::string& addr, const std::string& dev) {
  return ip({"-n", ns.name(), "addr", "add", addr, "dev", dev});
}
}  // namespace

std::optional<Netns> Netns::create(std::string_view tag) {
  if (::geteuid() != 0 || !ip({"-V"})) return std::nullopt;
  remove_stale();
  std::string name = fmt::format("{}{}-{}-{}", kPrefix, tag, ::getpid(), counter++);
  if (!ip({"netns", "add", name})) return std::nullopt;
  Netns ns(std::move(name));
  if (!ip({"-n", ns.name_, "link", "set", "lo", "up"})) return std::nullopt;
  return ns;
}

Netns& Netns::operator=(Netns&& o) noexcept {
  if (this != &o) {
    remove();
    name_ = std::exchange(o.name_, {});
  }
  return *this;
}

Netns::~Netns() { remove(); }

void Netns::remove() {
  // Deleting a namespace deletes the veth ends inside, and with them the pairs.
  if (!name_.empty()) ip({"netns", "del", name_});
  name_.clear();
}

bool Netns::run(std::string_view cmd) const { return ip({"netns", "exec", name_, "sh", "-c", std::string(cmd)}); }

bool Netns::join() const {
  const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

void Netns::run_in(const std::string& ns, const std::function<void()>& fn) {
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

std::unique_ptr<NetnsPair> NetnsPair::create(std::string* why_not) {
  auto fail = [&](std::string why) -> std::unique_ptr<NetnsPair> {
    if (why_not) *why_not = std::move(why);
    return nullptr;
  };
  if (::geteuid() != 0) return fail("network namespaces need root");
  std::unique_ptr<NetnsPair> p(new NetnsPair());
  p->a_ = Netns::create("pair");
  p->b_ = Netns::create("pair");
  if (!p->a_ || !p->b_) return fail("ip netns add failed");
  // Interface names live inside the namespaces, so they need not be unique.
  const bool ok = veth(*p->a_, "pvxa", *p->b_, "pvxb") && add_addr(*p->a_, std::string(kAddrA) + "/24", "pvxa") &&
                  add_addr(*p->b_, std::string(kAddrB) + "/24", "pvxb");
  if (!ok) return fail("setting up the veth pair failed");
  return p;
}

std::unique_ptr<NetnsLan> NetnsLan::create(std::size_t n, std::string* why_not) {
  auto fail = [&](std::string why) -> std::unique_ptr<NetnsLan> {
    if (why_not) *why_not = std::move(why);
    return nullptr;
  };
  if (::geteuid() != 0) return fail("network namespaces need root");
  if (n == 0 || n > 250) return fail("a LAN holds 1 to 250 namespaces");
  std::unique_ptr<NetnsLan> lan(new NetnsLan());
  lan->hub_ = Netns::create("hub");
  if (!lan->hub_) return fail("ip netns add failed");
  const Netns& hub = *lan->hub_;
  if (!ip({"-n", hub.name(), "link", "add", "br0", "type", "bridge"}) ||
      !ip({"-n", hub.name(), "link", "set", "br0", "up"}))
    return fail("making the bridge failed");
  for (std::size_t i = 0; i < n; ++i) {
    auto m = Netns::create("lan");
    if (!m) return fail("ip netns add failed");
    const std::string port = "port" + std::to_string(i);
    const bool ok = veth(*m, "pvx0", hub, port) && ip({"-n", hub.name(), "link", "set", port, "master", "br0"}) &&
                    add_addr(*m, addr(i) + "/24", "pvx0");
    lan->members_.push_back(std::move(*m));
    if (!ok) return fail("joining a namespace to the bridge failed");
  }
  return lan;
}

}  // namespace testing_netns
