/*
 * Runs a real unbound process on loopback as a test fixture. start() makes a temporary directory
 * with a certificate and calls launch(), which picks ports, writes the configuration, forks and
 * waits until the ports accept connections. A pid_ above zero marks a child that still has to be
 * reaped; stop() does that, and the destructor then removes the directory.
 */
#include "testing/dns_server/unbound.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_dns {
namespace {

namespace fs = std::filesystem;

// A loopback port free for TCP (and UDP when `udp_too`) at the moment of the
// call.  The port is released before unbound binds it; a start that loses
// the race is tried again with new ports.
std::uint16_t free_port(bool udp_too) {
  for (int tries = 0; tries < 50; ++tries) {
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (t < 0) continue;
    if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(t);
      continue;
    }
    bool ok = true;
    if (udp_too) {
      int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      // getsockname() has put the TCP port into a, so this tests the same number for UDP while TCP
      // still holds it. If it is taken, the next try gets another port.
      ok = u >= 0 && ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (u >= 0) ::close(u);
    }
    ::close(t);
    if (ok) return ntohs(a.sin_port);
  }
  throw std::runtime_error("unbound fixture: no free loopback port");
}

bool accepts(std::uint16_t port) {
  int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = t >= 0 && ::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (t >= 0) ::close(t);
  return ok;
}

}  // namespace

std::string Unbound::binary() {
  for (const char* p : {"/usr/sbin/unbound", "/usr/local/sbin/unbound"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

std::unique_ptr<Unbound> Unbound::start(const std::vector<std::string>& zones,
                                        const std::vector<std::string>& local_data) {
  std::unique_ptr<Unbound> u(new Unbound());
  char tmpl[] = "/tmp/ruvo_unbound_XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("unbound fixture: mkdtemp failed");
  u->dir_ = tmpl;
  u->cert_ = make_test_certificate("dns.test", "127.0.0.1");
  std::ofstream(u->dir_ / "cert.pem") << u->cert_.cert_pem;
  std::ofstream(u->dir_ / "key.pem") << u->cert_.key_pem;
  for (int tries = 0; tries < 3; ++tries)
    if (u->launch(zones, local_data)) return u;
  // The log is read into the message before u is destroyed, since its destructor deletes the
  // directory with the log in it.
  throw std::runtime_error("unbound fixture: unbound did not start:\n" + u->log());
}

bool Unbound::launch(const std::vector<std::string>& zones, const std::vector<std::string>& local_data) {
  dns_port_ = free_port(true);
  tls_port_ = free_port(false);
  https_port_ = free_port(false);
  const fs::path conf = dir_ / "unbound.conf";
  {
    std::ofstream c(conf);
    // tls-port and https-port repeat ports from the interface lines because unbound decides by
    // port number which listeners speak TLS or HTTPS.
    c << "server:\n"
      << "  verbosity: 1\n  num-threads: 1\n  do-daemonize: no\n  use-syslog: no\n"
      << "  logfile: \"" << (dir_ / "unbound.log").string() << "\"\n"
      << "  username: \"\"\n  chroot: \"\"\n"
      << "  directory: \"" << dir_.string() << "\"\n"
      << "  pidfile: \"" << (dir_ / "unbound.pid").string() << "\"\n"
      << "  do-ip6: no\n  so-reuseport: no\n"
      << "  interface: 127.0.0.1@" << dns_port_ << "\n"
      << "  interface: 127.0.0.1@" << tls_port_ << "\n"
      << "  interface: 127.0.0.1@" << https_port_ << "\n"
      << "  port: " << dns_port_ << "\n"
      << "  tls-port: " << tls_port_ << "\n"
      << "  https-port: " << https_port_ << "\n"
      << "  tls-service-key: \"" << (dir_ / "key.pem").string() << "\"\n"
      << "  tls-service-pem: \"" << (dir_ / "cert.pem").string() << "\"\n"
      << "  http-endpoint: \"/dns-query\"\n"
      << "  access-control: 127.0.0.0/8 allow\n"
      << "  module-config: \"iterator\"\n"
      // Nothing is recursed: every name outside the test zones is refused.
      << "  local-zone: \".\" refuse\n";
    for (const auto& z : zones) c << "  local-zone: \"" << z << "\" static\n";
    // Single quotes let a record contain double quotes, as TXT data does; the record itself must
    // not contain a single quote.
    for (const auto& d : local_data) c << "  local-data: '" << d << "'\n";
    c << "remote-control:\n  control-enable: no\n";
  }
  // Both strings are built before the fork, so the child need not allocate memory. In a process
  // with threads, another thread could have held the allocator's lock at that moment.
  const std::string bin = binary();
  const std::string conf_s = conf.string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("unbound fixture: fork failed");
  // The death signal is tied to the thread that forked, so start() has to be called from a thread
  // that lasts as long as the server is needed. If exec fails, _exit() skips the exit handlers
  // inherited from the test.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    ::execl(bin.c_str(), bin.c_str(), "-d", "-c", conf_s.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // Checked before the ports: if unbound quit because another process took a port, that process
    // could accept the probe and look like success. Returning false makes start() try again with
    // new ports.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (accepts(https_port_) && accepts(tls_port_) && accepts(dns_port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

void Unbound::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Allows 100 * 20 ms = 2 seconds for a clean exit before SIGKILL. pid_ is reset once the child
  // is reaped, because the system may reuse the number.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Unbound::~Unbound() {
  // unbound has to be gone first, as it writes its log in this directory. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Unbound::log() const {
  std::ifstream in(dir_ / "unbound.log");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testing_dns
