#pragma once
// A small DNS server for tests, on 127.0.0.1 with an ephemeral port (UDP and
// TCP on the same port).  It answers from a table and can be told, per
// name and type, to truncate over UDP, drop, hold answers until released,
// delay them, or answer with an error code.  It records every query it
// sees, so tests can assert that a lookup sent nothing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ruvo-dns/dns_client.hpp"
#include "ruvo-dns/dns_message.hpp"

struct gnutls_session_int;
namespace testing_dns {

struct Rule {
  ruvo_dns::msg::Rcode rcode = ruvo_dns::msg::Rcode::NoError;
  std::vector<ruvo_dns::msg::Record> answers;
  std::vector<ruvo_dns::msg::Record> authority;
  bool truncate_udp = false;  // UDP answers carry TC and no records; TCP gets the full answer
  bool drop = false;          // no answer at all
  bool hold = false;          // answer only when release_held() is called
  std::chrono::milliseconds delay{0};
  bool garble = false;        // the right id followed by bytes that do not parse
};

struct SeenQuery {
  std::string name;
  std::uint16_t type = 0;
  bool tcp = false;
};

// A self-signed certificate for `dns_name` and, when given, `ip` (PEM).
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};
TestCertificate make_test_certificate(const std::string& dns_name, const std::string& ip = {});
// A client TLS configuration whose only trust root is `cert`.
ruvo_dns::TlsClientConfig trusting(const TestCertificate& cert);

class DnsServer {
 public:
  // Binds 127.0.0.1:0 and starts serving on a thread of its own.
  static std::unique_ptr<DnsServer> start();
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Serves DNS over TLS with `cert` on a port of its own, from now on.
  std::uint16_t enable_tls(const TestCertificate& cert);
  // And DNS over HTTPS (POST "/dns-query") on another port: HTTP/1.1, which
  // it picks through ALPN when the client offers it, or after
  // set_https_h2(true) HTTP/2 only ("h2"), for the connections that follow.
  std::uint16_t enable_https(const TestCertificate& cert);
  void set_https_h2(bool h2);
  // The request heads of the HTTPS queries seen (over HTTP/2 one
  // "name: value" line per header field, pseudo-headers included).
  std::vector<std::string> https_heads() const;
  // The protocol agreed through ALPN on each HTTPS connection ("" for none).
  std::vector<std::string> https_alpn() const;

  // Names are normalized (lower case, no trailing dot).  Unknown names get
  // NXDOMAIN with an SOA of TTL 60.
  void set(std::string name, ruvo_dns::msg::RrType type, Rule rule);
  void release_held();

  std::vector<SeenQuery> queries() const;
  std::size_t query_count() const;
  // Waits until at least `n` queries have been seen, at most `bound`.
  bool wait_for_queries(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  DnsServer(int udp_fd, int tcp_fd, std::uint16_t port);
  void run();
  std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> query, bool tcp, Rule* rule_out);
  void serve_tcp(int fd);
  void serve_tls(int fd, bool https);
  void serve_h2(gnutls_session_int* s);
  std::uint16_t listen_tls(const TestCertificate& cert, std::atomic<int>& fd);

  int udp_fd_;
  int tcp_fd_;
  std::uint16_t port_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::uint16_t>, Rule> table_;
  std::vector<SeenQuery> seen_;
  bool stop_ = false;
  std::atomic<int> tls_fd_{-1};
  std::atomic<int> https_fd_{-1};
  std::atomic<bool> https_h2_{false};
  std::vector<std::string> https_heads_;
  std::vector<std::string> https_alpn_;
  std::shared_ptr<void> tls_creds_;
  bool released_ = false;
  std::vector<std::thread> tcp_threads_;
  std::thread thread_;
};

}  // namespace testing_dns
