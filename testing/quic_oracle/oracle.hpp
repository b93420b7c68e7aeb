#pragma once
// A reference QUIC v1 peer for tests and benchmarks, over ngtcp2 and
// GnuTLS: TLS 1.3 only, Ed25519 raw public keys on both sides with the
// client's key required, no SNI, a configurable ALPN list, and a traffic
// mode in which the client opens bidirectional streams, sends the
// deterministic pattern (pattern.hpp) and FIN on each, the server checks
// and echoes or sinks it (answering with FIN), and the client closes the
// connection with a chosen application error code.  The product never
// links this: it is the yardstick our own QUIC is measured against.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/quic_oracle/identity.hpp"

namespace quic_oracle {

inline constexpr std::string_view kDefaultAlpn = "/ruvo-bytes/4";

enum class Mode { Echo, Sink };

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
  std::uint16_t port() const;
};
// "127.0.0.1:4433" or "[::1]:4433"; numeric addresses only, never a lookup.
std::optional<Address> parse_address(std::string_view text);
std::string format_address(const Address& a);

// A CONNECTION_CLOSE (or its absence) as one side saw it.
struct CloseInfo {
  enum class Kind { None, Application, Transport, Idle };
  Kind kind = Kind::None;
  std::uint64_t code = 0;
  std::string reason;
  // "none", "idle", "app:<code>" or "transport:0x<hex>".
  std::string text() const;
};

// Transport knobs for exercising a peer's flow control and key update.
struct Tuning {
  std::uint64_t max_streams = 100;  // server: bidirectional streams the client may have open
  // Receive windows; when set they stay fixed (no auto-tuning).  Unset:
  // 1 MiB per stream auto-tuned up to 16 MiB, 8 MiB per connection up to 64.
  std::optional<std::uint64_t> stream_window;
  std::optional<std::uint64_t> conn_window;
  // Start a key update each time this many more payload bytes were sent.
  std::optional<std::uint64_t> key_update_every;
};

struct ConnStats {
  std::uint64_t streams = 0;  // streams that ended (cleanly or not)
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t key_updates = 0;  // started by this side
  double seconds = 0;      // handshake start to the end of the connection
  double cpu_seconds = 0;  // process CPU time over the same span
  bool handshake_done = false;
  std::optional<Key32> peer_key;
  std::string alpn;
  CloseInfo close_sent;
  CloseInfo close_received;
  std::string error;  // the first thing that failed; empty means verified
  bool verified() const { return error.empty(); }
};

struct ClientOptions {
  Address server;
  Key32 server_key{};  // the only key the server may present
  KeyPair key;
  std::vector<std::string> alpns{std::string(kDefaultAlpn)};
  std::uint64_t streams = 1;
  std::uint64_t bytes = 1 << 20;  // per stream
  Mode mode = Mode::Echo;         // Echo: expect the bytes back; Sink: expect only FIN
  std::uint64_t close_code = 0;
  // Set: do not close; the server must close with this application code
  // once the streams are done.
  std::optional<std::uint64_t> expect_close_code;
  double timeout_seconds = 30;  // the whole run, handshake included
  double idle_timeout_seconds = 30;
  Tuning tuning;
  bool verbose = false;  // ngtcp2's log on stderr
  bool offload = true;   // UDP GSO/GRO; false: one system call per datagram
  // Sends one wrong byte at this offset of the first stream, to show that
  // the far side's check catches it.
  std::optional<std::uint64_t> corrupt_at;
};

// Runs one connection to the end.
ConnStats run_client(const ClientOptions& opts);

struct ServerOptions {
  Address listen;
  KeyPair key;
  std::optional<Key32> client_key;  // absent: any single raw key is accepted
  std::vector<std::string> alpns{std::string(kDefaultAlpn)};
  Mode mode = Mode::Echo;
  bool verify = true;  // false: echo or sink any bytes
  std::optional<std::uint64_t> expect_streams;
  std::optional<std::uint64_t> expect_bytes;  // per stream
  std::optional<std::uint64_t> expect_close_code;
  // Set (with expect_streams): close with this application code once that
  // many streams have ended, instead of waiting for the client's close.
  std::optional<std::uint64_t> close_code;
  bool once = false;         // stop after the first connection ends
  double max_seconds = 0;    // stop after this long (0: no limit)
  double idle_timeout_seconds = 30;
  Tuning tuning;
  bool verbose = false;
  bool offload = true;  // UDP GSO/GRO; false: one system call per datagram
  std::optional<std::uint64_t> corrupt_at;  // in the echo of the first stream
  std::function<void(const Address& bound)> on_ready;
  std::function<void(const ConnStats&)> on_connection_end;
  const std::atomic<bool>* stop = nullptr;  // polled between events
};

// Serves until stopped.  Returns 0 when every connection that ended was
// verified (with `once`: that one, which must exist), 1 otherwise.  Setup
// failures throw std::runtime_error.
int run_server(const ServerOptions& opts);

}  // namespace quic_oracle
