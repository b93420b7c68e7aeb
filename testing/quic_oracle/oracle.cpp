/*
 * Runs a QUIC server or client that carries a known byte pattern over bidirectional streams and
 * reports whether data, stream ends and close codes came out as expected. Both roles drive the
 * same Conn from one loop: wait for the socket or the nearest expiry, feed received datagrams in,
 * run timers, then flush. ngtcp2 calls back into Conn during the first steps; the callbacks record
 * state and queue streams, and stream data leaves only in flush(). The first failure text is kept
 * in the stats, which are completed when a connection ends. Credentials and Socket are held by
 * reference and must outlive the connections using them.
 */
#include "testing/quic_oracle/oracle.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "testing/quic_oracle/pattern.hpp"

namespace quic_oracle {

// ---- addresses ----

std::uint16_t Address::port() const {
  // ss_family sits at the same place in both sockaddr types, so it can be read before the cast is
  // chosen. The port is stored in network byte order.
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  // A family other than IPv4 or IPv6 yields port 0 rather than a failure.
  return 0;
}

// Takes "host:port" or "[host]:port" with numeric addresses only; no name lookup happens. For
// "[::1]:443" the closing bracket is at index 4, so the host is the 3 characters from index 1 and
// the port text starts at index 6. Whatever does not parse in full gives nullopt, an empty host
// included, since inet_pton refuses it.
std::optional<Address> parse_address(std::string_view text) {
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // A colon must follow the bracket, so "[::1]" and "[::1]443" are refused. The size test runs
    // before text[close + 1] is read and keeps that index in range.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    // The last colon splits the text, so colons inside an unbracketed IPv6 host stay with the
    // host: "::1:443" becomes "::1" and port 443.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // At most five digits means at most 99999, so the sum below cannot overflow before the range
  // check. Leading zeros are accepted: "00080" is port 80.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  // v4 and v6 are two views of the same storage. The family is set only after the address text has
  // parsed.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    a.len = sizeof(sockaddr_in);
    return a;
  }
  // Clears whatever the IPv4 attempt wrote, so the IPv6 fields not set below, such as the scope
  // id, stay zero.
  a.storage = {};
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// IPv6 hosts get brackets so that the port can be told from the address and parse_address can read
// the text back. The buffer has the IPv6 maximum, which also holds any IPv4 text.
std::string format_address(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.storage.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(a.port());
  }
  if (a.storage.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(a.port());
  }
  return "?";
}

// Application codes print in decimal and transport codes in hex: code 10 is "app:10" or
// "transport:0xa". The failure texts that say "expected app:" are built to match this form.
std::string CloseInfo::text() const {
  switch (kind) {
    case Kind::None: return "none";
    case Kind::Idle: return "idle";
    case Kind::Application: return "app:" + std::to_string(code);
    case Kind::Transport: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "transport:0x%llx", static_cast<unsigned long long>(code));
      return buf;
    }
  }
  return "?";
}

namespace {

// ---- small helpers ----

constexpr std::size_t kCidLen = 18;
// Sizes the receive buffers, which must take a whole run of coalesced datagrams, and the buffer in
// which write_packets lays out a GSO batch.
constexpr std::size_t kMaxDatagram = 65536;
// The kernel's limit on datagrams in one GSO send.
constexpr std::size_t kMaxGsoSegments = 64;
// Application error codes the oracle itself uses on streams.
constexpr std::uint64_t kStreamVerifyFailed = 0x0a;
// What a client closes with when it gives up (timeout, failed check).
constexpr std::uint64_t kTransportInternalError = 0x1;

// TLS 1.3 only, the QUIC cipher suites, Ed25519 handshake signatures only,
// raw public keys both ways, no middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Monotonic time in ngtcp2's nanosecond unit. Every timestamp given to ngtcp2 and every deadline
// here must come from this clock, because they are compared with each other; wall clock steps do
// not disturb it.
ngtcp2_tstamp now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ngtcp2_tstamp>(ts.tv_sec) * NGTCP2_SECONDS + static_cast<ngtcp2_tstamp>(ts.tv_nsec);
}

// CPU time of the whole process, not of one connection. When server connections overlap, each
// one's figure includes work done for the others.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Clamped to a billion seconds so that adding it to a clock never wraps.
ngtcp2_duration seconds_to_ns(double s) {
  // The upper bound is 1e18 ns, while 64 unsigned bits hold about 1.8e19. A negative input becomes
  // 0.
  return static_cast<ngtcp2_duration>(std::clamp(s, 0.0, 1e9) * 1e9);
}

void random_bytes(std::uint8_t* p, std::size_t n) { randombytes_buf(p, n); }

// Connection ids are raw bytes that may contain zeros, so the length is passed explicitly instead
// of relying on a terminator.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void log_printf(void*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// Handshake bytes reach GnuTLS through gnutls_handshake_write only; a read
// from the transport means "nothing yet" and a record write never happens.
ssize_t tls_pull(gnutls_transport_ptr_t p, void*, std::size_t) {
  // The transport pointer is the session itself (see setup_tls), which is what lets the error be
  // stored on the right session. EAGAIN makes GnuTLS stop and wait instead of failing.
  gnutls_transport_set_errno(static_cast<gnutls_session_t>(p), EAGAIN);
  return -1;
}
ssize_t tls_push(gnutls_transport_ptr_t p, const void*, std::size_t) {
  // EIO makes an unexpected record write fail the handshake at once, where EAGAIN would only make
  // GnuTLS try again.
  gnutls_transport_set_errno(static_cast<gnutls_session_t>(p), EIO);
  return -1;
}

// Declared early because Credentials needs its address, while the body needs the complete Conn.
int verify_peer_cb(gnutls_session_t s);

// ---- GnuTLS credentials holding our raw key ----

class Credentials {
 public:
  // Builds the certificate and private key separately, then hands both to the credentials. Until
  // that handover succeeds they belong to this constructor, so each failure path releases them
  // before check() throws.
  explicit Credentials(const KeyPair& key) {
    check(gnutls_certificate_allocate_credentials(&cred_), "allocate credentials");
    auto der = spki_of(key.public_key);
    gnutls_datum_t spki{der.data(), static_cast<unsigned>(der.size())};
    gnutls_pcert_st pcert{};
    check(gnutls_pcert_import_rawpk_raw(&pcert, &spki, GNUTLS_X509_FMT_DER, 0, 0), "import raw public key");
    gnutls_privkey_t priv = nullptr;
    // gnutls_datum_t wants mutable pointers, so the const key is copied. The seed copy is secret
    // and is wiped as soon as the import has run.
    Key32 pub = key.public_key;
    Key32 seed = key.seed;
    gnutls_datum_t x{pub.data(), 32};
    gnutls_datum_t k{seed.data(), 32};
    int rc = gnutls_privkey_init(&priv);
    if (rc >= 0) rc = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
    // Stands before the error test so that the copy is wiped on success and on failure.
    sodium_memzero(seed.data(), seed.size());
    if (rc < 0) {
      // The pointer is still null if the init call itself failed.
      if (priv) gnutls_privkey_deinit(priv);
      gnutls_pcert_deinit(&pcert);
      check(rc, "import private key");
    }
    // On success the credentials own the certificate and the key.
    rc = gnutls_certificate_set_key(cred_, nullptr, 0, &pcert, 1, priv);
    if (rc < 0) {
      gnutls_privkey_deinit(priv);
      gnutls_pcert_deinit(&pcert);
      check(rc, "set key");
    }
    // The callback belongs to the credentials, so each session that uses them, server or client,
    // has its peer checked by Conn::verify_peer.
    gnutls_certificate_set_verify_function(cred_, &verify_peer_cb);
  }
  ~Credentials() {
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  // Called only from the constructor. A throwing constructor gets no destructor call, so the
  // credentials are freed here before the throw.
  void check(int rc, const char* what) {
    if (rc < 0) {
      if (cred_) gnutls_certificate_free_credentials(cred_);
      cred_ = nullptr;
      throw std::runtime_error(std::string("gnutls: ") + what + ": " + gnutls_strerror(rc));
    }
  }
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// ---- UDP socket ----

class Socket {
 public:
  Socket() = default;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Bound to `local`, or connected to `remote` from an ephemeral port.
  static std::unique_ptr<Socket> bound(const Address& local, bool offload) {
    auto s = open(local.storage.ss_family, offload);
    // If this throws, the unique_ptr still owns the socket and closes the descriptor.
    if (::bind(s->fd_, local.sa(), local.len) != 0) throw_errno("bind " + format_address(local));
    // Must follow bind: with port 0 the kernel has only now picked the real port, and that is the
    // one reported through on_ready.
    s->learn_local();
    return s;
  }
  static std::unique_ptr<Socket> connected(const Address& remote, bool offload) {
    auto s = open(remote.storage.ss_family, offload);
    // Connecting a UDP socket sends nothing. It fixes the peer, filters out datagrams from other
    // senders and makes the kernel choose the local address that learn_local() then reads.
    if (::connect(s->fd_, remote.sa(), remote.len) != 0) throw_errno("connect " + format_address(remote));
    s->learn_local();
    s->connected_ = true;
    return s;
  }

  int fd() const { return fd_; }
  const Address& local() const { return local_; }

  // Sends one datagram; waits briefly when the send buffer is full and
  // otherwise leaves recovery to QUIC.
  void send(const Address& to, const std::uint8_t* data, std::size_t len) {
    // An interrupted call and a full buffer each use up one of the two attempts, so a blocked
    // socket holds the loop for roughly 100 ms at most. Other errors drop the datagram silently,
    // and QUIC treats it as lost.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ssize_t n = connected_ ? ::send(fd_, data, len, 0) : ::sendto(fd_, data, len, 0, to.sa(), to.len);
      if (n >= 0) return;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
  }

  // Datagrams of `segment` bytes each (the last may be shorter) laid end to
  // end, sent with one call through UDP GSO where the kernel allows it.
  void send_segments(const Address& to, const std::uint8_t* data, std::size_t len, std::size_t segment) {
    // `segment` must not be 0, or the loop would not advance. With 4100 bytes and segments of 1200
    // the plain path makes four sends of 1200, 1200, 1200 and 500 bytes, the same split the kernel
    // makes for GSO.
    if (len <= segment || !gso_) {
      for (std::size_t off = 0; off < len; off += segment) send(to, data + off, std::min(segment, len - off));
      return;
    }
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msghdr msg{};
    // A connected socket already has its destination, so the name is left empty.
    if (!connected_) {
      msg.msg_name = const_cast<sockaddr*>(to.sa());
      msg.msg_namelen = to.len;
    }
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The control buffer is read through cmsghdr pointers and so needs that type's alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The kernel reads the segment size as a 16-bit value; copying a size_t here would not fit the
    // control message length set above.
    auto seg16 = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::sendmsg(fd_, &msg, 0) >= 0) return;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        // The failed call sent nothing, so repeating the whole batch duplicates no datagram. With
        // the flag cleared the nested call takes the plain loop, so the recursion is one level
        // deep.
        gso_ = false;  // no GSO here: one call per datagram from now on
        send_segments(to, data, len, segment);
      }
      return;
    }
  }

  // What one receive brought: `len` bytes from `from`, datagrams of
  // `segment` bytes laid end to end (UDP GRO; the last may be shorter).
  // False when nothing is waiting.
  bool receive(std::uint8_t* buf, std::size_t cap, std::size_t& len, std::size_t& segment, Address& from) {
    // Loops only to retry after a signal. The message header is rebuilt on each pass because
    // recvmsg overwrites its lengths.
    for (;;) {
      iovec iov{buf, cap};
      msghdr msg{};
      msg.msg_name = from.sa();
      msg.msg_namelen = sizeof from.storage;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // ECONNREFUSED: an ICMP error on a connected socket; nothing to read.
        return false;
      }
      from.len = msg.msg_namelen;
      len = static_cast<std::size_t>(n);
      // Without a GRO control message the bytes are one datagram. With one, 3000 bytes at size
      // 1200 are split by the callers into 1200, 1200 and 600. An empty datagram leaves both
      // lengths 0, and the callers' `off < len` loop then makes no pass.
      segment = len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int gso_size = 0;
          std::memcpy(&gso_size, CMSG_DATA(cm), sizeof gso_size);
          if (gso_size > 0) segment = static_cast<std::size_t>(gso_size);
        }
      }
      return true;
    }
  }

 private:
  static std::unique_ptr<Socket> open(int family, bool offload) {
    auto s = std::make_unique<Socket>();
    // Non-blocking so that a full send buffer shows up as EAGAIN and the poll in send() limits the
    // wait.
    s->fd_ = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->fd_ < 0) throw_errno("socket");
    // Asks for 8 MiB each way to absorb bursts. The results are ignored because the kernel may
    // grant less and the socket still works.
    int size = 8 << 20;
    ::setsockopt(s->fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(s->fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // With offload off, send_segments() uses one call per datagram from the start.
    s->gso_ = offload;
    if (offload) {
      // Coalesced receives where the kernel offers them; receive() splits.
      int on = 1;
      ::setsockopt(s->fd_, SOL_UDP, UDP_GRO, &on, sizeof on);
    }
    return s;
  }
  // The local address is needed in each ngtcp2 path, so it is read once after bind or connect and
  // kept.
  void learn_local() {
    local_.len = sizeof local_.storage;
    if (::getsockname(fd_, local_.sa(), &local_.len) != 0) throw_errno("getsockname");
  }
  [[noreturn]] static void throw_errno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
  }

  // -1 means no descriptor, which is the state the destructor sees if socket() failed.
  int fd_ = -1;
  bool connected_ = false;
  bool gso_ = true;
  Address local_;
};

// ---- one connection ----

struct ConnConfig {
  // Chooses the TLS role, which stream ids are accepted, and whether bytes sent are an echo or the
  // generated pattern.
  bool server = false;
  Mode mode = Mode::Echo;
  // Consulted by servers only; a client checks all data it receives.
  bool verify = true;
  // When empty, any Ed25519 raw key is accepted and merely recorded in the stats.
  std::optional<Key32> expected_peer;
  std::vector<std::string> alpns;
  double idle_timeout_seconds = 30;
  Tuning tuning;
  bool verbose = false;
  // Client traffic.
  std::uint64_t streams = 0;
  // Bytes per stream, not in total. Zero is valid and gives streams that carry only a FIN.
  std::uint64_t bytes = 0;
  std::uint64_t close_code = 0;
  // Sends a wrong byte at this offset of the first stream (checks the checker).
  std::optional<std::uint64_t> corrupt_at;
  // Client: leave the close to the server, which must use this code.
  std::optional<std::uint64_t> await_close_code;
  // Server: close with `close_code` once this many streams have ended.
  std::optional<std::uint64_t> close_after_streams;
};

// What a connection needs from the server that owns it.
class CidRegistry {
 public:
  // A server passes itself here. A client passes null, since its single Conn takes everything its
  // socket receives.
  virtual ~CidRegistry() = default;
  // The pointer does not own the Conn, so entries must be gone before the Conn is destroyed.
  virtual void add_cid(const ngtcp2_cid& cid, class Conn* conn) = 0;
  virtual void remove_cid(const ngtcp2_cid& cid) = 0;
};

// Send and receive state of one stream. Entries stay in streams_ after the stream closes, because
// the checks at the end of a connection read them. `sent` never passes `avail`.
struct Stream {
  std::int64_t id = 0;
  std::uint64_t seq = 0;  // id >> 2: selects the pattern
  // Sending: `avail` bytes exist (client: the whole pattern; server: what
  // was received for echo), `sent` were handed to ngtcp2.
  std::uint64_t avail = 0;
  std::uint64_t sent = 0;
  // Wanted means that `avail` will not grow any more; sent means that ngtcp2 has taken the FIN.
  // Between the two the stream still counts as pending, even with no bytes left.
  bool fin_wanted = false;
  bool fin_sent = false;
  // True while the id is in ready_ or set aside in write_packets' blocked list. It keeps an id
  // from being queued twice.
  bool queued = false;
  // Echo copies, kept until acknowledged.  Every chunk but the last is
  // full and never reallocates, so ngtcp2 may keep pointers into them.
  struct Chunk {
    // Stream offset of data[0]. pending_view relies on each chunk starting where the one before it
    // ends.
    std::uint64_t start = 0;
    std::vector<std::uint8_t> data;
  };
  std::deque<Chunk> echo;
  // Receiving.
  std::uint64_t received = 0;
  bool fin_received = false;
  // Set with the first failure on this stream, so that later data is neither checked nor echoed
  // and the stream is not reported twice.
  bool bad = false;
  // Set while ngtcp2 is delivering data; the next flush() carries the reset out.
  bool reset_pending = false;
  bool reset_by_peer = false;
  bool closed = false;
};

constexpr std::size_t kEchoChunk = 64 * 1024;

class Conn {
 public:
  // Creates only the TLS session. The ngtcp2 connection comes from start_client or start_server,
  // one of which must be called before the object is driven.
  Conn(const ConnConfig& cfg, const Credentials& cred, Socket& sock, CidRegistry* registry)
      : cfg_(cfg), sock_(sock), registry_(registry) {
    start_ts_ = now_ns();
    start_cpu_ = cpu_now();
    // ngtcp2's crypto helper gets from the TLS session back to the connection through this. It
    // reads conn_ at call time, because conn_ is still null here.
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->conn_; };
    ref_.user_data = this;
    try {
      setup_tls(cred);
    } catch (...) {
      if (tls_) gnutls_deinit(tls_);  // no destructor runs for a throwing constructor
      throw;
    }
  }

  ~Conn() {
    // The connection goes first, since it holds the TLS session as its native handle.
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Both ids are random. The first destination id is the client's invention: Initial keys are
  // derived from it, and the client uses it until it learns the id the server chose.
  void start_client(const Address& remote) {
    remote_ = remote;
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = kCidLen;
    random_bytes(dcid.data, dcid.datalen);
    scid.datalen = kCidLen;
    random_bytes(scid.data, scid.datalen);
    auto path = make_path(remote_);
    ngtcp2_settings settings = make_settings();
    ngtcp2_transport_params params = make_params();
    auto cb = callbacks();
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.extend_max_local_streams_bidi = on_extend_max_local_bidi;
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                    &params, nullptr, this);
    if (rv != 0) throw std::runtime_error(std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv));
    // Must be done before the first packet is read or written, as the crypto callbacks work on
    // this handle.
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  }

  // Hands the chosen source id back through `scid`, so that the caller can register it before the
  // first datagram is processed.
  void start_server(const ngtcp2_pkt_hd& hd, const Address& remote, ngtcp2_cid& scid) {
    remote_ = remote;
    scid.datalen = kCidLen;
    random_bytes(scid.data, scid.datalen);
    auto path = make_path(remote_);
    ngtcp2_settings settings = make_settings();
    ngtcp2_transport_params params = make_params();
    // The server must echo the id from the client's first Initial in its transport parameters. The
    // client compares it with the one it sent and fails the handshake if they differ.
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
    auto cb = callbacks();
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    // Ids swap sides: the client's source id becomes the destination of our packets.
    int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                                    nullptr, this);
    if (rv != 0) throw std::runtime_error(std::string("ngtcp2_conn_server_new: ") + ngtcp2_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  }

  bool done() const { return done_; }
  bool closing() const { return closing_; }

  // The next time on_timer() has work. UINT64_MAX drops a finished connection out of the callers'
  // minimum, and a closing one no longer asks ngtcp2 but waits for its linger to end.
  ngtcp2_tstamp expiry() const {
    if (done_) return UINT64_MAX;
    if (closing_) return linger_until_;
    return ngtcp2_conn_get_expiry(conn_);
  }

  void on_datagram(const Address& from, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts) {
    if (done_) return;
    if (closing_) {
      // Closing state: answer what arrives with the close again, less and
      // less often (1st, 2nd, 4th, 8th ... datagram).
      ++closing_rx_;
      // n & (n - 1) is zero only for powers of two: 4 & 3 is 0, so the 4th datagram is answered,
      // while 6 & 5 is 4 and the 6th is not. The saved packet is sent again unchanged.
      if (!close_pkt_.empty() && (closing_rx_ & (closing_rx_ - 1)) == 0) {
        sock_.send(remote_, close_pkt_.data(), close_pkt_.size());
      }
      return;
    }
    // The path needs a mutable sockaddr, and `from` is const.
    Address peer = from;
    ngtcp2_path path{{const_cast<sockaddr*>(sock_.local().sa()), sock_.local().len}, {peer.sa(), peer.len},
                     nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
    if (rv != 0) handle_error(rv, ts);
  }

  void on_timer(ngtcp2_tstamp ts) {
    if (done_) return;
    if (closing_) {
      if (ts >= linger_until_) finish();
      return;
    }
    // The loops call this on every pass, so a timer that is not yet due must be left alone.
    if (ngtcp2_conn_get_expiry(conn_) > ts) return;
    int rv = ngtcp2_conn_handle_expiry(conn_, ts);
    if (rv != 0) handle_error(rv, ts);
  }

  // Gives up: records why and closes with a transport error.
  void abort(const std::string& why, ngtcp2_tstamp ts) {
    if (done_) return;
    // Keeps an earlier failure if there is one; `why` still travels to the peer as the reason
    // phrase.
    fail(why);
    // The close has already been sent, so giving up again just ends the linger.
    if (closing_) {
      finish();
      return;
    }
    // The reason is cut to 100 bytes to leave it room in a single packet.
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error(
        &ccerr, kTransportInternalError, reinterpret_cast<const std::uint8_t*>(why.data()),
        std::min<std::size_t>(why.size(), 100));
    send_close(ccerr, ts);
  }

  // The one place where streams are opened and stream data is written. Resets come first, then new
  // streams, then the decision to close, so that a close is not preceded by a pointless burst of
  // data.
  void flush(ngtcp2_tstamp ts) {
    if (done_ || closing_) return;
    // A client stops at its first error. A server carries on, so its other streams can finish and
    // be judged at the end.
    if (!cfg_.server && !stats_.error.empty()) {
      abort(stats_.error, ts);
      return;
    }
    // In practice this serves the server, because a client with a bad stream has already aborted
    // above.
    for (auto& [id, st] : streams_) {
      if (st.reset_pending) {
        st.reset_pending = false;
        ngtcp2_conn_shutdown_stream(conn_, id, kStreamVerifyFailed);
      }
    }
    if (!cfg_.server && handshake_done_) open_streams(ts);
    // open_streams() may have aborted the connection, after which nothing more may be written.
    if (done_ || closing_) return;
    if (cfg_.server && cfg_.close_after_streams && !want_close_) {
      std::uint64_t ended = 0;
      // Counts only streams that ended well, so a failed or reset stream does not bring the
      // planned close nearer.
      for (auto& [id, st] : streams_) ended += st.closed && !st.bad && !st.reset_by_peer;
      if (ended >= *cfg_.close_after_streams) want_close_ = true;
    }
    // The close waits for HANDSHAKE_DONE so that it travels in 1-RTT
    // packets, where an application error code is allowed.
    if (want_close_ && handshake_confirmed_) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(&ccerr, cfg_.close_code, nullptr, 0);
      send_close(ccerr, ts);
      return;
    }
    // Runs before writing so that the packets of this pass already use the new keys.
    maybe_update_key(ts);
    write_packets(ts);
  }

  // Closes the books: final checks, time and CPU.
  ConnStats finish_stats() {
    // A client must have seen the expected end. With an awaited code, some close from the peer has
    // to be on record; otherwise want_close_ must be set, which happens only once all its streams
    // have closed without an error.
    if (!cfg_.server) {
      if (cfg_.await_close_code) {
        if (stats_.close_received.kind == CloseInfo::Kind::None) fail("the server did not close the connection");
      } else if (!want_close_ && stats_.error.empty()) {
        fail("connection ended before all streams finished");
      }
    } else {
      if (!stats_.handshake_done && stats_.error.empty()) fail("handshake did not complete");
    }
    // Both ends of the interval were fixed when the close was sent or the connection finished, so
    // the linger is not measured.
    stats_.seconds = static_cast<double>(end_ts_ - start_ts_) / 1e9;
    stats_.cpu_seconds = end_cpu_ - start_cpu_;
    return stats_;
  }

  // Server-side checks once the connection has ended.
  void check_server(const std::optional<std::uint64_t>& expect_streams,
                    const std::optional<std::uint64_t>& expect_bytes,
                    const std::optional<std::uint64_t>& expect_close_code) {
    // Streams are never erased from the map, so its size is the number of streams seen, closed
    // ones included.
    stats_.streams = streams_.size();
    for (auto& [id, st] : streams_) {
      // The tests below form a chain and report at most one fault per stream. As fail() keeps the
      // first text, the lowest stream id with a fault names the error when none was recorded
      // earlier.
      if (st.bad) continue;  // already reported
      if (st.reset_by_peer) {
        fail("stream " + std::to_string(id) + " was reset by the peer");
      } else if (!st.fin_received) {
        fail("stream " + std::to_string(id) + " did not end");
      } else if (expect_bytes && st.received != *expect_bytes) {
        fail("stream " + std::to_string(id) + " carried " + std::to_string(st.received) + " bytes, expected " +
             std::to_string(*expect_bytes));
      } else if (cfg_.mode == Mode::Echo && !(st.sent == st.received && st.fin_sent)) {
        fail("stream " + std::to_string(id) + " was not fully echoed");
      }
    }
    if (expect_streams && streams_.size() != *expect_streams) {
      fail("saw " + std::to_string(streams_.size()) + " streams, expected " + std::to_string(*expect_streams));
    }
    // A connection that ended by idling or with a transport code also fails here, even if the
    // number happens to match.
    if (expect_close_code && (stats_.close_received.kind != CloseInfo::Kind::Application ||
                              stats_.close_received.code != *expect_close_code)) {
      fail("close received " + stats_.close_received.text() + ", expected app:" +
           std::to_string(*expect_close_code));
    }
  }

  // Only the first reason is kept, because later failures are mostly consequences of it.
  void fail(const std::string& why) {
    if (stats_.error.empty()) stats_.error = why;
  }

 private:
  // ---- setup ----

  void setup_tls(const Credentials& cred) {
    // Raw keys must be enabled for the certificate types in kPriority to take effect. QUIC has no
    // EndOfEarlyData message, and without tickets there is no resumption, so each connection makes
    // a full handshake in which the keys are checked.
    unsigned flags = (cfg_.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                     GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
    check_tls(gnutls_init(&tls_, flags), "init");
    check_tls(gnutls_priority_set_direct(tls_, kPriority, nullptr), "priority");
    int rv = cfg_.server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                         : ngtcp2_crypto_gnutls_configure_client_session(tls_);
    if (rv != 0) throw std::runtime_error("ngtcp2_crypto_gnutls_configure_session failed");
    // GnuTLS keeps the pointer, not a copy, so the credentials must live as long as the session.
    check_tls(gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred.get()), "credentials");
    std::vector<gnutls_datum_t> protos;
    for (auto& a : cfg_.alpns) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                        static_cast<unsigned>(a.size())});
    }
    // Mandatory makes the handshake fail when the two lists share no protocol. The precedence flag
    // makes the server's order decide when they share several.
    unsigned alpn_flags = GNUTLS_ALPN_MANDATORY | (cfg_.server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
    check_tls(gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()), alpn_flags),
              "alpn");
    // Without this a client could complete the handshake without presenting a key at all.
    if (cfg_.server) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
    // No gnutls_server_name_set: the client sends no server name.
    gnutls_session_set_ptr(tls_, &ref_);
    // The session pointer set above must be the conn_ref, as ngtcp2's helper and verify_peer_cb
    // both read it as one. The transport pointer is the session, as tls_pull and tls_push expect.
    gnutls_transport_set_ptr(tls_, tls_);
    gnutls_transport_set_pull_function(tls_, tls_pull);
    gnutls_transport_set_push_function(tls_, tls_push);
  }

  static void check_tls(int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(std::string("gnutls: ") + what + ": " + gnutls_strerror(rc));
  }

  // The result points into `remote` and into the socket's local address and copies neither, so
  // both must outlive its use.
  ngtcp2_path make_path(Address& remote) {
    return ngtcp2_path{{const_cast<sockaddr*>(sock_.local().sa()), sock_.local().len}, {remote.sa(), remote.len},
                       nullptr};
  }

  ngtcp2_settings make_settings() const {
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    // Must come from the same clock as every later timestamp passed to the connection.
    s.initial_ts = now_ns();
    s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // Fixed windows when given (0 turns ngtcp2's auto-tuning off).
    s.max_window = cfg_.tuning.conn_window ? 0 : 64 << 20;
    s.max_stream_window = cfg_.tuning.stream_window ? 0 : 16 << 20;
    // Handshakes have their own limit of 10 s, apart from the idle timeout.
    s.handshake_timeout = 10 * NGTCP2_SECONDS;
    if (cfg_.verbose) s.log_printf = log_printf;
    return s;
  }

  // What this side allows the peer to send. Without tuning, each stream starts with 1 MiB of
  // credit and the connection with 8 MiB.
  ngtcp2_transport_params make_params() const {
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    // "Local" is for streams this side opens, "remote" for those the peer opens. Both get the same
    // window, so client and server behave alike.
    p.initial_max_stream_data_bidi_local = cfg_.tuning.stream_window.value_or(1 << 20);
    p.initial_max_stream_data_bidi_remote = cfg_.tuning.stream_window.value_or(1 << 20);
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = cfg_.tuning.conn_window.value_or(8 << 20);
    // The server may not open streams on a client, so a client grants none; unidirectional streams
    // are off for both.
    p.initial_max_streams_bidi = cfg_.server ? cfg_.tuning.max_streams : 0;
    p.initial_max_streams_uni = 0;
    p.max_idle_timeout = seconds_to_ns(cfg_.idle_timeout_seconds);
    return p;
  }

  // Only what both roles share. start_client and start_server each add their own callbacks before
  // creating the connection.
  static ngtcp2_callbacks callbacks() {
    ngtcp2_callbacks cb{};
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = on_handshake_completed;
    cb.handshake_confirmed = on_handshake_confirmed;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked_stream_data;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.stream_stop_sending = on_stream_stop_sending;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_new_cid;
    cb.remove_connection_id = on_remove_cid;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    return cb;
  }

  // ---- callbacks ----

  static Conn* self(void* user_data) { return static_cast<Conn*>(user_data); }

  static int on_handshake_completed(ngtcp2_conn*, void* ud) {
    auto* c = self(ud);
    c->handshake_done_ = true;
    // A server's handshake is confirmed as it completes (RFC 9001 §4.1.2).
    if (c->cfg_.server) c->handshake_confirmed_ = true;
    c->stats_.handshake_done = true;
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c->tls_, &proto) == 0) {
      // If no protocol was selected the name stays empty, and the test below reports it unless an
      // empty name was configured.
      c->stats_.alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    if (std::find(c->cfg_.alpns.begin(), c->cfg_.alpns.end(), c->stats_.alpn) == c->cfg_.alpns.end()) {
      c->fail("negotiated ALPN \"" + c->stats_.alpn + "\" is not ours");
    }
    return 0;
  }

  // On a client this means that HANDSHAKE_DONE has arrived. It unlocks the application close and
  // key updates.
  static int on_handshake_confirmed(ngtcp2_conn*, void* ud) {
    self(ud)->handshake_confirmed_ = true;
    return 0;
  }

  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t len, void* ud, void*) {
    // Storing echo data may throw, and an exception must not pass through ngtcp2's C frames. The
    // failure code comes back from ngtcp2_conn_read_pkt, and handle_error then closes the
    // connection.
    try {
      self(ud)->recv_stream_data(flags, id, offset, data, len);
      return 0;
    } catch (...) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                  void* ud, void*) {
    self(ud)->acked(id, offset, len);
    return 0;
  }

  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud,
                             void*) {
    self(ud)->stream_closed(id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0, code);
    return 0;
  }

  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
    auto* c = self(ud);
    if (auto it = c->streams_.find(id); it != c->streams_.end()) it->second.reset_by_peer = true;
    c->fail("peer reset stream " + std::to_string(id) + " with code " + std::to_string(code));
    return 0;
  }

  // The peer no longer wants our data, so the stream cannot complete. It is marked in the same way
  // as a reset, and check_server treats both alike.
  static int on_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*) {
    auto* c = self(ud);
    if (auto it = c->streams_.find(id); it != c->streams_.end()) it->second.reset_by_peer = true;
    c->fail("peer stopped stream " + std::to_string(id) + " with code " + std::to_string(code));
    return 0;
  }

  static int on_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void*) {
    return 0;  // flush() opens what is now allowed
  }

  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

  // The id is registered at once, because the peer may address packets to it as soon as it hears
  // of it.
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto* c = self(ud);
    if (c->registry_) c->registry_->add_cid(*cid, c);
    return 0;
  }

  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto* c = self(ud);
    if (c->registry_) c->registry_->remove_cid(*cid);
    return 0;
  }

 public:
  // Called by GnuTLS once the peer's certificate has arrived.
  int verify_peer(gnutls_session_t s) {
    // Returning -1 anywhere below fails the handshake. The specific text is recorded first, so the
    // general TLS failure message from handle_error does not replace it.
    if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
      fail("peer certificate is not a raw public key");
      return -1;
    }
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n == 0) {
      fail("peer sent no certificate");
      return -1;
    }
    // A raw public key stands alone; there is no issuer that a second entry could describe.
    if (n != 1) {
      fail("peer sent a certificate chain");
      return -1;
    }
    auto key = key_of_spki({certs[0].data, certs[0].size});
    if (!key) {
      fail("peer certificate is not an Ed25519 SubjectPublicKeyInfo");
      return -1;
    }
    // Recorded before the comparison, so a mismatch still leaves the peer's key in the stats. That
    // the peer holds the private key is proved by the handshake signature, not here.
    stats_.peer_key = *key;
    if (cfg_.expected_peer && *key != *cfg_.expected_peer) {
      fail("peer key " + to_hex(*key) + " is not the expected " + to_hex(*cfg_.expected_peer));
      return -1;
    }
    return 0;
  }

 private:
  // ---- stream data ----

  Stream& stream(std::int64_t id) {
    // References into a std::map stay valid when others are added, so callers may hold the result
    // while further streams open.
    auto [it, fresh] = streams_.try_emplace(id);
    if (fresh) {
      it->second.id = id;
      // The two low bits of a stream id hold its type. Ids 0, 4 and 8 therefore give pattern
      // numbers 0, 1 and 2, the same on both sides.
      it->second.seq = static_cast<std::uint64_t>(id) >> 2;
    }
    return it->second;
  }

  void queue(Stream& st) {
    if (!st.queued) {
      st.queued = true;
      ready_.push_back(st.id);
    }
  }

  // A stream with no bytes left still has work while its FIN is due, which is how empty streams
  // get finished.
  static bool has_pending(const Stream& st) { return st.sent < st.avail || (st.fin_wanted && !st.fin_sent); }

  void recv_stream_data(std::uint32_t flags, std::int64_t id, std::uint64_t offset, const std::uint8_t* data,
                        std::size_t len) {
    stats_.bytes_received += len;
    // A server accepts ids whose two low bits are 0, the bidirectional streams opened by a client.
    // A client accepts only streams it opened itself.
    bool ours = cfg_.server ? (id & 3) == 0 : streams_.count(id) != 0;
    if (!ours) {
      fail("data on unexpected stream " + std::to_string(id));
      // Dropped bytes have used up connection credit as well; without returning it the shared
      // window would shrink for good.
      extend(id, len);
      return;
    }
    Stream& st = stream(id);
    // ngtcp2 delivers stream data in order, without gaps or repeats, so this sum equals the length
    // of the prefix received.
    st.received += len;
    bool check = cfg_.server ? cfg_.verify : true;
    if (!cfg_.server && cfg_.mode == Mode::Sink && len > 0 && !st.bad) {
      st.bad = true;
      fail("server sent data on stream " + std::to_string(id) + " in sink mode");
    }
    // The offset goes into the check because a call may bring any slice of the stream. A client in
    // sink mode never gets here with data, since the stream was marked bad just above.
    if (check && !st.bad && !Pattern::get().matches(st.seq, offset, {data, len})) {
      st.bad = true;
      st.reset_pending = true;
      fail("stream " + std::to_string(id) + " data differs from the pattern at or after offset " +
           std::to_string(offset));
    }
    if (!cfg_.server && cfg_.mode == Mode::Echo && st.received > cfg_.bytes && !st.bad) {
      st.bad = true;
      fail("stream " + std::to_string(id) + " echoed more than was sent");
    }
    if (cfg_.server && cfg_.mode == Mode::Echo && !st.bad) {
      append_echo(st, data, len);
      // Flow credit returns when the echo is acknowledged.
    } else {
      // These bytes are not kept, so the peer may send the same amount again right away.
      extend(id, len);
    }
    // The server answers a FIN with its own in both modes: after the last echoed byte in echo
    // mode, alone in sink mode, where `avail` stays 0.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
      st.fin_received = true;
      if (cfg_.server) {
        st.fin_wanted = true;
        queue(st);
      }
    }
  }

  // QUIC limits data per stream and per connection, so consumed bytes must be credited to both;
  // missing either would in time stall the sender.
  void extend(std::int64_t id, std::size_t len) {
    if (len == 0) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
  }

  // Splits input across chunk ends. With 60000 bytes in the tail and 10000 arriving, 5536 fill
  // that chunk and 4464 start the next.
  void append_echo(Stream& st, const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
      if (st.echo.empty() || st.echo.back().data.size() == kEchoChunk) {
        Stream::Chunk c;
        c.start = st.avail;
        // Reserving the full size up front is what keeps the bytes in place while the chunk fills.
        c.data.reserve(kEchoChunk);
        st.echo.push_back(std::move(c));
      }
      auto& tail = st.echo.back().data;
      std::size_t n = std::min(len, kEchoChunk - tail.size());
      tail.insert(tail.end(), data, data + n);  // within capacity: no move
      st.avail += n;
      data += n;
      len -= n;
    }
    queue(st);
  }

  void acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& st = it->second;
    if (!cfg_.server) return;  // the pattern needs no freeing
    // Acknowledged ranges arrive in order and without gaps, so `end` is the length of the
    // acknowledged prefix, and testing chunks from the front is enough.
    std::uint64_t end = offset + len;
    // A fully acknowledged chunk is done with; if it was the unfilled tail,
    // the next append starts a fresh one at the right offset.
    while (!st.echo.empty() && st.echo.front().start + st.echo.front().data.size() <= end) {
      st.echo.pop_front();
    }
    // Each echoed byte stands for one received byte. Crediting it only now bounds the
    // unacknowledged echo data by the receive window.
    extend(id, static_cast<std::size_t>(len));
  }

  void stream_closed(std::int64_t id, bool with_code, std::uint64_t code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& st = it->second;
    st.closed = true;
    if (cfg_.server) {
      // ngtcp2 leaves stream credit to the application: one closed, one more.
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
      return;  // judged when the connection ends
    }
    // On a client this counts all closed streams, failed ones included.
    ++stats_.streams;
    if (with_code && !st.bad) {
      st.bad = true;
      fail("stream " + std::to_string(id) + " closed with code " + std::to_string(code));
    } else if (!st.bad) {
      // In sink mode the right answer is a FIN with no data. In echo mode as many bytes must
      // return as were sent.
      std::uint64_t want = cfg_.mode == Mode::Echo ? cfg_.bytes : 0;
      if (!st.fin_received || st.received != want) {
        st.bad = true;
        fail("stream " + std::to_string(id) + " returned " + std::to_string(st.received) + " bytes, expected " +
             std::to_string(want));
      }
    }
    // The count goes up even for failed streams, but a recorded error stops the normal close, and
    // flush() aborts instead.
    if (++closed_streams_ == cfg_.streams && stats_.error.empty() && !cfg_.await_close_code) want_close_ = true;
  }

  // ---- client: streams ----

  void open_streams(ngtcp2_tstamp ts) {
    while (opened_ < cfg_.streams) {
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      // The server's stream limit is reached. `opened_` keeps the position, and a later flush()
      // continues once more streams are allowed.
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
      if (rv != 0) {
        abort(std::string("open stream: ") + ngtcp2_strerror(rv), ts);
        return;
      }
      ++opened_;
      Stream& st = stream(id);
      // Client data is generated on demand, so all of it counts as available from the start and
      // the FIN can be wanted at once.
      st.avail = cfg_.bytes;
      st.fin_wanted = true;
      queue(st);
    }
    // With no streams requested none will ever close, so the close is asked for here, right after
    // the handshake.
    if (cfg_.streams == 0 && !want_close_ && !cfg_.await_close_code) want_close_ = true;
  }

  // ---- writing ----

  void maybe_update_key(ngtcp2_tstamp ts) {
    auto every = cfg_.tuning.key_update_every;
    // next_key_update_ starts at 0, so the first update waits for `every` bytes. With 1000000 and
    // an update made at 1000500 bytes sent, the next is due at 2000500.
    if (!every || !handshake_confirmed_ || stats_.bytes_sent < std::max(next_key_update_, *every)) return;
    // Refused while the previous update is unconfirmed; then try later.
    if (ngtcp2_conn_initiate_key_update(conn_, ts) == 0) {
      ++stats_.key_updates;
      next_key_update_ = stats_.bytes_sent + *every;
    }
  }

  // Points `v` at the next unsent bytes without copying them and returns the number of vectors, 0
  // or 1. The memory must stay in place until acknowledged, as ngtcp2 reads it again for
  // retransmission.
  std::size_t pending_view(Stream& st, ngtcp2_vec& v) {
    std::uint64_t left = st.avail - st.sent;
    if (left == 0) {
      v = {nullptr, 0};
      return 0;
    }
    if (!cfg_.server) {
      // One view is capped at the pattern's span; later calls continue from the new `sent`.
      auto span = Pattern::get().at(st.seq, st.sent, static_cast<std::size_t>(std::min<std::uint64_t>(left, Pattern::kSpan)));
      v = {const_cast<std::uint8_t*>(span.data()), span.size()};
    } else {
      auto& front = st.echo.front();
      // Chunks after the front follow in steps of 65536. With a front start of 65536 and 200000
      // bytes sent, the index is 134464 / 65536 = 2, that chunk starts at 196608 and the position
      // in it is 3392. The front never lies beyond `sent`, because only acknowledged chunks are
      // removed.
      std::size_t idx = static_cast<std::size_t>((st.sent - front.start) / kEchoChunk);
      auto& chunk = st.echo[idx];
      std::size_t pos = static_cast<std::size_t>(st.sent - chunk.start);
      v = {chunk.data.data() + pos, chunk.data.size() - pos};
    }
    // The view is first cut just before the chosen offset, then the wrong byte goes out alone. For
    // offset 100 the views are bytes 0 to 99, the changed byte, and the true data from 101 on.
    if (cfg_.corrupt_at && st.seq == 0 && *cfg_.corrupt_at >= st.sent && *cfg_.corrupt_at < st.sent + v.len) {
      if (*cfg_.corrupt_at > st.sent) {
        v.len = static_cast<std::size_t>(*cfg_.corrupt_at - st.sent);
      } else {
        // The one wrong byte lives in the connection until acknowledged.
        corrupt_byte_ = static_cast<std::uint8_t>(v.base[0] ^ 0xff);
        v = {&corrupt_byte_, 1};
      }
    }
    return 1;
  }

  // Writes packets until ngtcp2 has nothing more or the burst is spent.
  // Full-sized packets are batched end to end for one GSO send; a shorter
  // packet ends its batch.
  void write_packets(ngtcp2_tstamp ts) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // Room for the largest packet ngtcp2 may write (a path MTU probe);
    // ordinary packets are at most the size validated for the path.
    std::size_t max_udp = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), sizeof buf_);
    // Separates full packets, which may be batched, from short ones.
    std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    // The send quantum is in bytes: 12000 with a path size of 1200 allows 10 packets. The lower
    // bound of 1 lets each flush make progress.
    std::size_t max_pkts = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / path_max, 1, 1024);
    // Streams out of flow credit are set aside for this burst, or the loop would pick them again
    // and again.
    std::deque<std::int64_t> blocked;
    std::size_t pkts = 0;
    std::size_t used = 0;     // bytes of the batch in buf_
    std::size_t segment = 0;  // its datagram size; 0: no batch open
    std::size_t in_batch = 0;
    auto send_batch = [&] {
      if (used > 0) sock_.send_segments(remote_, buf_, used, segment ? segment : used);
      used = segment = in_batch = 0;
    };
    while (pkts < max_pkts) {
      // Makes room for a packet of the largest size before ngtcp2 is called. While a packet is
      // still being filled `used` does not change, so repeated calls see the same destination.
      if (sizeof buf_ - used < max_udp || in_batch == kMaxGsoSegments) send_batch();
      // All datagrams of a GSO send but the last must have the same size, so an open batch caps
      // the next packet at its own segment size.
      std::size_t destlen = segment ? segment : max_udp;
      std::int64_t sid = -1;
      Stream* st = nullptr;
      ngtcp2_vec v{};
      std::size_t vcnt = 0;
      // Lets ngtcp2 ask for more data while the packet has room, so small pieces of several
      // streams can share one packet.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // Drops streams that have finished or gone bad since they were queued. If none is left, sid
      // stays -1 and ngtcp2 writes just acknowledgements, retransmissions and other control
      // frames.
      while (!ready_.empty()) {
        auto it = streams_.find(ready_.front());
        if (it != streams_.end() && has_pending(it->second) && !it->second.bad) {
          st = &it->second;
          break;
        }
        if (it != streams_.end()) it->second.queued = false;
        ready_.pop_front();
      }
      if (st) {
        sid = st->id;
        vcnt = pending_view(*st, v);
        // The FIN is offered only when this view reaches the end of the data. ngtcp2 may still
        // take less, which account() checks.
        if (st->fin_wanted && !st->fin_sent && st->sent + v.len == st->avail) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      // Stays negative when the packet carried nothing from the offered stream, and account() must
      // then be skipped.
      ngtcp2_ssize ndatalen = -1;
      ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf_ + used, destlen, &ndatalen, flags,
                                                      sid, vcnt ? &v : nullptr, vcnt, ts);
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
            nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          ready_.pop_front();
          if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            blocked.push_back(sid);
          } else {
            // This stream can send no more. A blocked one, in contrast, keeps its `queued` mark,
            // because it returns to ready_ after the loop.
            st->queued = false;
          }
          continue;
        }
        // Data was taken but the packet is not finished. No packet is counted, and the next pass
        // adds to the same one.
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          account(*st, ndatalen, flags);
          continue;
        }
        // The batch must leave first: handle_error may write a close packet into the same buf_ and
        // overwrite it.
        send_batch();
        handle_error(static_cast<int>(nwrite), ts);
        return;
      }
      if (st && ndatalen >= 0) account(*st, ndatalen, flags);
      // Nothing is left to send, or congestion control or pacing forbids it. The timer or a later
      // datagram brings the loop back here.
      if (nwrite == 0) break;
      ++pkts;
      auto n = static_cast<std::size_t>(nwrite);
      used += n;
      ++in_batch;
      if (segment == 0) {
        if (n < path_max) {
          send_batch();  // a short packet travels alone
        } else {
          segment = n;
        }
      } else if (n < segment) {
        send_batch();  // the short one closes the batch
      }
    }
    send_batch();
    for (auto id : blocked) ready_.push_back(id);
    // Tells ngtcp2 that the burst is over so that it can pace the next one; its expiry then says
    // when to resume.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  }

  // Books what ngtcp2 took, which may be less than was offered. The FIN counts as sent only if all
  // bytes went with it; otherwise it is offered again with the rest.
  void account(Stream& st, ngtcp2_ssize ndatalen, std::uint32_t flags) {
    auto n = static_cast<std::uint64_t>(ndatalen);
    st.sent += n;
    stats_.bytes_sent += n;
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st.sent == st.avail) st.fin_sent = true;
    if (!has_pending(st)) {
      st.queued = false;
      if (!ready_.empty() && ready_.front() == st.id) ready_.pop_front();
    } else if (!ready_.empty() && ready_.front() == st.id && ready_.size() > 1) {
      // Round robin between streams.
      ready_.pop_front();
      ready_.push_back(st.id);
    }
  }

  // ---- ending ----

  void handle_error(int rv, ngtcp2_tstamp ts) {
    // The cases in the switch send nothing: the peer has closed, the connection is silently over,
    // or a close is already under way. Errors that fall through are answered with a close, except
    // for a handshake timeout.
    switch (rv) {
      // The peer's close has arrived, and no packets may be sent in this state. For a server this
      // is a normal end; check_server compares the code later.
      case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        stats_.close_received = to_close_info(ccerr);
        if (!cfg_.server) {
          if (cfg_.await_close_code) {
            judge_awaited_close();
          } else {
            fail("server closed the connection: " + stats_.close_received.text());
          }
        }
        finish();
        return;
      }
      case NGTCP2_ERR_IDLE_CLOSE:
        stats_.close_received.kind = CloseInfo::Kind::Idle;
        fail("idle timeout");
        finish();
        return;
      case NGTCP2_ERR_DROP_CONN:
        fail("connection dropped");
        finish();
        return;
      case NGTCP2_ERR_CLOSING:
        return;
      default: break;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
      fail(std::string("TLS handshake failed: alert ") + std::to_string(ngtcp2_conn_get_tls_alert(conn_)));
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      fail("handshake timed out");
      finish();
      return;
    } else {
      fail(std::string("ngtcp2: ") + ngtcp2_strerror(rv));
    }
    ngtcp2_connection_close_error ccerr;
    // A TLS failure is reported to the peer as its alert. Other library errors are mapped by
    // ngtcp2 to the matching transport code.
    ngtcp2_connection_close_error_default(&ccerr);
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_),
                                                                  nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    send_close(ccerr, ts);
  }

  // The server closed, as the client asked it to: every stream must have
  // come back whole (its close may overtake the last acknowledgements, so
  // stream state counts, not ngtcp2's stream closure) and the code must fit.
  void judge_awaited_close() {
    // Sink streams come back empty, so the wanted length is 0 there.
    std::uint64_t want = cfg_.mode == Mode::Echo ? cfg_.bytes : 0;
    if (opened_ != cfg_.streams) fail("server closed before all streams were opened");
    std::uint64_t ended = 0;
    for (auto& [id, st] : streams_) {
      if (st.bad) continue;
      if (!st.fin_received || st.received != want) {
        fail("stream " + std::to_string(id) + " returned " + std::to_string(st.received) + " bytes, expected " +
             std::to_string(want));
      } else {
        ++ended;
      }
    }
    stats_.streams = ended;
    if (stats_.close_received.kind != CloseInfo::Kind::Application ||
        stats_.close_received.code != *cfg_.await_close_code) {
      fail("server closed with " + stats_.close_received.text() + ", expected app:" +
           std::to_string(*cfg_.await_close_code));
    }
  }

  static CloseInfo to_close_info(const ngtcp2_connection_close_error& ccerr) {
    CloseInfo ci;
    ci.code = ccerr.error_code;
    // The reason points to memory owned elsewhere, so it is copied to outlive the connection.
    if (ccerr.reason && ccerr.reasonlen) ci.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    switch (ccerr.type) {
      case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION: ci.kind = CloseInfo::Kind::Application; break;
      case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: ci.kind = CloseInfo::Kind::Idle; break;
      default: ci.kind = CloseInfo::Kind::Transport; break;
    }
    return ci;
  }

  void send_close(const ngtcp2_connection_close_error& ccerr, ngtcp2_tstamp ts) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        conn_, &ps.path, &pi, buf_, std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), sizeof buf_), &ccerr,
        ts);
    // Recorded before the result is looked at, so the stats show the intended close even when no
    // packet could be written.
    stats_.close_sent = to_close_info(ccerr);
    // There is nothing to repeat, so lingering would serve no purpose.
    if (n <= 0) {
      finish();
      return;
    }
    // buf_ is reused, so the packet is copied for on_datagram to send again.
    close_pkt_.assign(buf_, buf_ + n);
    sock_.send(remote_, close_pkt_.data(), close_pkt_.size());
    closing_ = true;
    // Linger a few PTOs to repeat the close if the peer did not hear it.
    linger_until_ = ts + std::min<ngtcp2_duration>(3 * ngtcp2_conn_get_pto(conn_), NGTCP2_SECONDS);
    // The clock stops when the close is sent, not when the linger ends. The maximum keeps the
    // unsigned difference in finish_stats from wrapping.
    end_ts_ = std::max(ts, start_ts_);
    end_cpu_ = cpu_now();
  }

  void finish() {
    if (done_) return;
    done_ = true;
    // After a close was sent the end times are already set and must not be replaced by the later
    // ones.
    if (!closing_) {
      end_ts_ = now_ns();
      end_cpu_ = cpu_now();
    }
  }

  ConnConfig cfg_;
  Socket& sock_;
  CidRegistry* registry_;
  Address remote_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  // GnuTLS holds the address of this member, so a Conn must stay where it was built; copying is
  // deleted.
  ngtcp2_crypto_conn_ref ref_{};
  std::map<std::int64_t, Stream> streams_;
  // Ids of streams with something to send, served from the front in turn.
  std::deque<std::int64_t> ready_;
  ConnStats stats_;
  bool handshake_done_ = false;
  bool handshake_confirmed_ = false;
  bool want_close_ = false;
  bool closing_ = false;
  bool done_ = false;
  std::uint64_t opened_ = 0;
  std::uint64_t closed_streams_ = 0;
  std::uint64_t next_key_update_ = 0;
  std::vector<std::uint8_t> close_pkt_;
  std::uint64_t closing_rx_ = 0;
  ngtcp2_tstamp linger_until_ = 0;
  ngtcp2_tstamp start_ts_ = 0;
  ngtcp2_tstamp end_ts_ = 0;
  double start_cpu_ = 0;
  double end_cpu_ = 0;
  std::uint8_t corrupt_byte_ = 0;
  // Shared by write_packets and send_close, so a batch must be sent before a close is written.
  std::uint8_t buf_[kMaxDatagram];
};

int verify_peer_cb(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  // Refuses the peer if the session is not tied to a Conn. A nonzero result ends the handshake.
  if (!ref || !ref->user_data) return -1;
  return static_cast<Conn*>(ref->user_data)->verify_peer(s);
}

// Waits for the socket to become readable or `deadline` to pass.
void wait_readable(int fd, ngtcp2_tstamp deadline) {
  ngtcp2_tstamp ts = now_ns();
  // A deadline already passed gives a zero wait, so the socket is still polled. The difference is
  // unsigned and would otherwise wrap to a huge wait.
  ngtcp2_duration wait = deadline > ts ? deadline - ts : 0;
  timespec tspec{static_cast<time_t>(wait / NGTCP2_SECONDS), static_cast<long>(wait % NGTCP2_SECONDS)};
  pollfd p{fd, POLLIN, 0};
  ::ppoll(&p, 1, &tspec, nullptr);
}

// ---- server ----

class Server : public CidRegistry {
 public:
  // The options are kept by reference and must outlive the server; the per-connection settings are
  // copied into cfg_, from which each Conn takes its own copy.
  Server(const ServerOptions& o) : opts_(o), cred_(o.key) {
    sock_ = Socket::bound(o.listen, o.offload);
    cfg_.server = true;
    cfg_.mode = o.mode;
    cfg_.verify = o.verify;
    cfg_.expected_peer = o.client_key;
    cfg_.alpns = o.alpns;
    cfg_.idle_timeout_seconds = o.idle_timeout_seconds;
    cfg_.tuning = o.tuning;
    cfg_.verbose = o.verbose;
    cfg_.corrupt_at = o.corrupt_at;
    // The server closes by itself only if both a close code and a stream count were given;
    // otherwise it waits for the client.
    cfg_.close_after_streams = o.close_code ? o.expect_streams : std::nullopt;
    cfg_.close_code = o.close_code.value_or(0);
  }

  void add_cid(const ngtcp2_cid& cid, Conn* conn) override { cids_[cid_key(cid.data, cid.datalen)] = conn; }
  void remove_cid(const ngtcp2_cid& cid) override { cids_.erase(cid_key(cid.data, cid.datalen)); }

  // Returns 0 if no ended connection failed, else 1. Connections still open when the loop stops
  // are not counted.
  int run() {
    if (opts_.on_ready) opts_.on_ready(sock_->local());
    // Zero or less means no time limit.
    ngtcp2_tstamp stop_at = opts_.max_seconds > 0 ? now_ns() + seconds_to_ns(opts_.max_seconds) : UINT64_MAX;
    int failures = 0;
    std::size_t ended = 0;
    for (;;) {
      if (opts_.stop && opts_.stop->load()) break;
      ngtcp2_tstamp ts = now_ns();
      if (ts >= stop_at) break;
      // Wakes at least every 100 ms, because nothing else would interrupt the wait when `stop` is
      // set.
      ngtcp2_tstamp next = std::min(stop_at, ts + 100 * NGTCP2_MILLISECONDS);
      for (auto& c : conns_) next = std::min(next, c->expiry());
      wait_readable(sock_->fd(), next);
      // Bounded so that a steady stream of input cannot hold back timers and sending.
      for (int i = 0; i < 256; ++i) {
        std::size_t len = 0, segment = 0;
        Address from;
        if (!sock_->receive(buf_, sizeof buf_, len, segment, from)) break;
        for (std::size_t off = 0; off < len; off += segment) {
          dispatch(buf_ + off, std::min(segment, len - off), from, now_ns());
        }
      }
      ts = now_ns();
      // Timers run before flush so that what they find lost or due goes out in the same pass.
      for (auto& c : conns_) c->on_timer(ts);
      for (auto& c : conns_) c->flush(ts);
      for (auto it = conns_.begin(); it != conns_.end();) {
        if (!(*it)->done()) {
          ++it;
          continue;
        }
        Conn* c = it->get();
        // Must come before finish_stats(), which returns the stats with any failure found here.
        c->check_server(opts_.expect_streams, opts_.expect_bytes, opts_.expect_close_code);
        ConnStats st = c->finish_stats();
        if (!st.verified()) ++failures;
        ++ended;
        if (opts_.on_connection_end) opts_.on_connection_end(st);
        // Several ids may lead to one connection, among them the client's first destination id.
        // All must go before the Conn is freed, or dispatch() would follow a dangling pointer.
        std::erase_if(cids_, [c](const auto& kv) { return kv.second == c; });
        it = conns_.erase(it);
      }
      if (opts_.once && ended > 0) break;
    }
    // In once mode, stopping before any connection has ended counts as failure.
    if (opts_.once && ended == 0) return 1;
    return failures == 0 ? 0 : 1;
  }

 private:
  void dispatch(const std::uint8_t* data, std::size_t len, const Address& from, ngtcp2_tstamp ts) {
    ngtcp2_version_cid vc;
    // Short headers do not state the length of the id, so it must be supplied. This works because
    // the ids this server hands out share one length.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      send_version_negotiation(vc, from);
      return;
    }
    if (rv != 0) return;
    if (auto it = cids_.find(cid_key(vc.dcid, vc.dcidlen)); it != cids_.end()) {
      it->second->on_datagram(from, data, len, ts);
      return;
    }
    ngtcp2_pkt_hd hd;
    // Only a packet that can open a connection passes. Late packets of connections already gone
    // are dropped here.
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    std::unique_ptr<Conn> conn;
    ngtcp2_cid scid{};
    try {
      conn = std::make_unique<Conn>(cfg_, cred_, *sock_, this);
      conn->start_server(hd, from, scid);
    } catch (const std::exception& e) {
      // One bad Initial must not take the server down.
      std::fprintf(stderr, "quic_oracle: dropping a new connection: %s\n", e.what());
      return;
    }
    // Registered under both ids before the first datagram is processed: the client keeps using its
    // own invented id until our reply gives it the new one.
    add_cid(scid, conn.get());
    add_cid(hd.dcid, conn.get());
    Conn* c = conn.get();
    conns_.push_back(std::move(conn));
    c->on_datagram(from, data, len, ts);
  }

  void send_version_negotiation(const ngtcp2_version_cid& vc, const Address& to) {
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    random_bytes(&unused, 1);
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf_, sizeof buf_, unused, vc.scid, vc.scidlen, vc.dcid,
                                                          vc.dcidlen, versions, 1);
    if (n > 0) sock_->send(to, buf_, static_cast<std::size_t>(n));
  }

  // Destruction runs in reverse order of declaration, so the connections go before the socket and
  // the credentials they refer to.
  const ServerOptions& opts_;
  Credentials cred_;
  std::unique_ptr<Socket> sock_;
  ConnConfig cfg_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::unordered_map<std::string, Conn*> cids_;
  std::uint8_t buf_[kMaxDatagram];
};

}  // namespace

int run_server(const ServerOptions& opts) {
  // libsodium returns 1 when already initialised, so only a negative value is an error. This has
  // to precede the random ids and tokens.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  // On the heap, as the object contains a 64 KiB buffer.
  auto server = std::make_unique<Server>(opts);
  return server->run();
}

// Drives one connection to its end and returns its stats. Failures of the connection are recorded
// in them; failures of setup are thrown.
ConnStats run_client(const ClientOptions& o) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  Credentials cred(o.key);
  auto sock = Socket::connected(o.server, o.offload);
  ConnConfig cfg;
  cfg.server = false;
  cfg.mode = o.mode;
  cfg.expected_peer = o.server_key;
  cfg.alpns = o.alpns;
  cfg.idle_timeout_seconds = o.idle_timeout_seconds;
  cfg.tuning = o.tuning;
  cfg.verbose = o.verbose;
  cfg.streams = o.streams;
  cfg.bytes = o.bytes;
  cfg.close_code = o.close_code;
  cfg.corrupt_at = o.corrupt_at;
  cfg.await_close_code = o.expect_close_code;
  // Declared after the credentials and the socket, so it is destroyed before them.
  auto conn = std::make_unique<Conn>(cfg, cred, *sock, nullptr);
  conn->start_client(o.server);
  ngtcp2_tstamp deadline = now_ns() + seconds_to_ns(o.timeout_seconds);
  auto buf = std::make_unique<std::uint8_t[]>(kMaxDatagram);
  // Sends the first Initial. Without it nothing would arrive to start the exchange.
  conn->flush(now_ns());
  while (!conn->done()) {
    ngtcp2_tstamp ts = now_ns();
    if (ts >= deadline) {
      // Already closing: the result is settled, so the linger is simply cut short.
      if (conn->closing()) break;
      conn->abort("timed out after " + std::to_string(o.timeout_seconds) + " s", ts);
      // Without the new deadline the next pass would find the old one expired and break before the
      // close could be repeated.
      deadline = ts + NGTCP2_SECONDS;  // bounds the closing linger too
      continue;
    }
    wait_readable(sock->fd(), std::min(deadline, conn->expiry()));
    for (int i = 0; i < 256; ++i) {
      std::size_t len = 0, segment = 0;
      Address from;
      if (!sock->receive(buf.get(), kMaxDatagram, len, segment, from)) break;
      for (std::size_t off = 0; off < len; off += segment) {
        conn->on_datagram(from, buf.get() + off, std::min(segment, len - off), now_ns());
      }
    }
    ts = now_ns();
    conn->on_timer(ts);
    conn->flush(ts);
  }
  return conn->finish_stats();
}

}  // namespace quic_oracle
