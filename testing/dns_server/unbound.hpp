#pragma once
// A real resolver for the client's tests: the unbound binary started with a
// configuration of our own (local zones only, nothing recursed, loopback
// ports chosen free, its own temporary folder, a test certificate made at
// start) serving plain DNS (UDP and TCP), DNS over TLS and DNS over HTTPS.
// The process is killed when the object goes, and by the kernel when the
// test process dies first.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/dns_server/dns_server.hpp"

namespace testing_dns {

class Unbound {
 public:
  // The unbound binary, when the machine has one.
  static std::string binary();
  // Starts unbound serving `local_data` (unbound "local-data" lines, e.g.
  // "h.test. 60 IN A 192.0.2.1") inside static zones `zones` ("test.").
  // Throws when it does not come up.
  static std::unique_ptr<Unbound> start(const std::vector<std::string>& zones,
                                        const std::vector<std::string>& local_data);
  ~Unbound();
  Unbound(const Unbound&) = delete;
  Unbound& operator=(const Unbound&) = delete;

  std::uint16_t dns_port() const { return dns_port_; }    // UDP and TCP
  std::uint16_t tls_port() const { return tls_port_; }
  std::uint16_t https_port() const { return https_port_; }
  // Issued for "dns.test" and 127.0.0.1.
  const TestCertificate& certificate() const { return cert_; }
  // What unbound logged so far (for failure messages).
  std::string log() const;

 private:
  Unbound() = default;
  bool launch(const std::vector<std::string>& zones, const std::vector<std::string>& local_data);
  void stop();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t dns_port_ = 0, tls_port_ = 0, https_port_ = 0;
  TestCertificate cert_;
};

}  // namespace testing_dns
