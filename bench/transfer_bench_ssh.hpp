#pragma once
// The yardstick of the transfer benchmark: an sshd of its own inside the
// sender's namespace, and scp and rsync over it from the receiver's.
// Everything lives in a folder of the run: a throw-away host key and client
// key, the server's and the client's configuration (no system file is read
// or written, no password), the server listens only on the veth address and
// is killed with the object.
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/transfer_bench_env.hpp"
#include "testing/transfer_driver/driver_process.hpp"

namespace transfer_bench {

inline constexpr const char* kSshCipher = "aes128-gcm@openssh.com";

class SshServer {
 public:
  // Keys and configuration in `dir` (made here), sshd inside `ns` on
  // `addr` port 22.
  SshServer(const fs::path& dir, const std::string& ns, const std::string& addr) : dir_(dir), addr_(addr) {
    fs::create_directories(dir_);
    keygen(dir_ / "host_key");
    keygen(dir_ / "client_key");
    fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
    std::ofstream(dir_ / "known_hosts") << addr_ << ' ' << first_line(dir_ / "host_key.pub") << '\n';
    std::ofstream(dir_ / "sshd_config") << "ListenAddress " << addr_ << ":22\n"
                                        << "HostKey " << (dir_ / "host_key").string() << '\n'
                                        << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << '\n'
                                        << "PidFile none\n"
                                           "UsePAM no\n"
                                           "PubkeyAuthentication yes\n"
                                           "PasswordAuthentication no\n"
                                           "KbdInteractiveAuthentication no\n"
                                           "PermitRootLogin prohibit-password\n"
                                           "AllowUsers root\n"
                                           "StrictModes no\n"
                                           "PermitUserRC no\n"
                                           "PermitUserEnvironment no\n"
                                           "X11Forwarding no\n"
                                           "AllowTcpForwarding no\n"
                                           "AllowAgentForwarding no\n"
                                        << "Ciphers " << kSshCipher << '\n'
                                        << "Subsystem sftp internal-sftp\n";
    std::ofstream(dir_ / "ssh_config") << "Host *\n"
                                          "  User root\n"
                                          "  Port 22\n"
                                       << "  IdentityFile " << (dir_ / "client_key").string() << '\n'
                                       << "  IdentitiesOnly yes\n"
                                       << "  UserKnownHostsFile " << (dir_ / "known_hosts").string() << '\n'
                                       << "  GlobalKnownHostsFile /dev/null\n"
                                          "  StrictHostKeyChecking yes\n"
                                          "  UpdateHostKeys no\n"
                                          "  BatchMode yes\n"
                                          "  PasswordAuthentication no\n"
                                          "  ControlMaster no\n"
                                          "  Compression no\n"
                                          "  LogLevel ERROR\n"
                                       << "  Ciphers " << kSshCipher << '\n';
    // sshd's privilege separation folder; made only if missing, and then
    // removed again.
    if (!fs::exists("/run/sshd")) {
      fs::create_directories("/run/sshd");
      made_privsep_ = true;
    }
    // An absolute path: sshd re-executes itself for each connection.
    server_.emplace(in_ns(ns, {"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()}));
    if (!server_->wait_for("Server listening on", std::chrono::seconds(20))) {
      std::string why;
      for (const auto& l : server_->lines()) why += "\n  " + l;
      throw std::runtime_error("sshd did not start:" + why);
    }
  }
  ~SshServer() {
    if (server_) {
      server_->signal(SIGTERM);
      if (!server_->wait_exit(std::chrono::seconds(10))) server_->signal(SIGKILL);
      server_.reset();
    }
    std::error_code ec;
    if (made_privsep_) fs::remove("/run/sshd", ec);
  }
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  // scp of the server's file `remote` to `local`.
  std::vector<std::string> scp(const fs::path& remote, const fs::path& local) const {
    return {"scp", "-q", "-F", (dir_ / "ssh_config").string(), "-c", kSshCipher, addr_ + ":" + remote.string(),
            local.string()};
  }
  // rsync -a of the server's folder `remote` (its contents) into `local`.
  std::vector<std::string> rsync(const fs::path& remote, const fs::path& local) const {
    return {"rsync", "-a", "-e", "ssh -F " + (dir_ / "ssh_config").string(), addr_ + ":" + remote.string() + "/",
            local.string() + "/"};
  }

  // CPU seconds of the server and the sessions it has reaped so far; waits
  // (a little) for the sessions of ended clients to be reaped first.
  // Reads the server's log meanwhile, so it never stalls on a full pipe.
  double cpu_seconds() const {
    while (server_->next_line(std::chrono::milliseconds(1))) {
    }
    const pid_t pid = server_->pid();
    for (int i = 0; i < 100 && !Interrupts::children_of(pid).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return proc_cpu_seconds(pid, true);
  }

 private:
  static void keygen(const fs::path& key) {
    transfer_e2e::DriverProcess p({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "transfer-bench", "-f",
                                   key.string()});
    if (p.wait_exit(std::chrono::seconds(30)) != 0) throw std::runtime_error("ssh-keygen failed");
  }
  static std::string first_line(const fs::path& p) {
    std::ifstream f(p);
    std::string l;
    std::getline(f, l);
    return l;
  }

  fs::path dir_;
  std::string addr_;
  bool made_privsep_ = false;
  mutable std::optional<transfer_e2e::DriverProcess> server_;  // read while measuring
};

}  // namespace transfer_bench
