#pragma once
// The impairment model on real sockets: a single-threaded UDP forwarder.
// Datagrams arriving on the listening socket go, impaired, to the target
// from a socket of our own; the target's replies go, impaired, back to the
// address that last sent to the listening socket.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "testing/udp_impair/model.hpp"

namespace udp_impair {

// A numeric IPv4 or IPv6 socket address.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  std::uint16_t port() const;
  bool loopback() const;  // 127.0.0.0/8 or ::1
  std::string text() const;  // "127.0.0.1:9" or "[::1]:9"
  friend bool operator==(const Address& a, const Address& b);
};

// "a.b.c.d:port" or "[v6]:port", numbers only.
std::optional<Address> parse_address(std::string_view text);

struct ForwarderStats {
  std::uint64_t received_from_clients = 0;
  std::uint64_t received_from_target = 0;
  std::uint64_t no_client = 0;    // replies due before any client had spoken
  std::uint64_t send_failed = 0;  // sends the kernel refused (full buffer, unreachable)
  std::uint64_t client_changes = 0;  // times the client address moved
};

class Forwarder {
 public:
  // Binds `listen` and a socket towards `target`.  The error is a sentence
  // naming the failing step.
  static std::expected<std::unique_ptr<Forwarder>, std::string> open(const Address& listen, const Address& target,
                                                                      Config config);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // The listening address with the port the kernel picked.
  const Address& bound() const { return bound_; }
  const Address& target() const { return target_; }
  std::optional<Address> client() const { return client_; }

  // One turn: waits up to `max_wait` (less when a datagram falls due) for
  // traffic, takes in what arrived and sends what is due.
  std::expected<void, std::string> step(Duration max_wait);
  // Turns until `stop` is set or `deadline` passes; the flag is looked at
  // at least every 50 ms.
  std::expected<void, std::string> run(const std::atomic<bool>& stop, std::optional<Instant> deadline = std::nullopt);

  Impairer& impairer() { return impairer_; }
  const Impairer& impairer() const { return impairer_; }
  const ForwarderStats& stats() const { return stats_; }

 private:
  Forwarder(int listen_fd, int upstream_fd, Address bound, Address target, Config config);
  std::expected<void, std::string> take_in(int fd, Direction dir);
  void send_due();

  int listen_fd_;
  int upstream_fd_;
  Address bound_;
  Address target_;
  std::optional<Address> client_;
  Impairer impairer_;
  ForwarderStats stats_;
  Bytes buffer_;
};

}  // namespace udp_impair
