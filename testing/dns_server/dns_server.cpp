/*
 * Answers DNS queries over UDP, TCP, TLS and HTTPS on loopback from a table of rules that tests
 * fill in. start() binds the sockets and the constructor starts run(), which serves UDP itself and
 * gives each accepted stream connection its own thread. All transports meet in answer(), which
 * records the query, looks up its rule and builds the reply. mu_ guards the table, the records of
 * what was seen and the stop and release flags; it is not recursive, so code holding it must not
 * call answer().
 */
#include "testing/dns_server/dns_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nghttp2/nghttp2.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace testing_dns {

using namespace ruvo_dns::msg;

// The kernel picks the TCP port and UDP must then get the same number. If another socket holds it,
// both are closed and the next of the 20 tries asks for a new port.
std::unique_ptr<DnsServer> DnsServer::start() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The same port for both: bind TCP first, then UDP to its port.
  for (int tries = 0; tries < 20; ++tries) {
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // getsockname() below writes the chosen port into a, so without this reset a retry would ask
    // for the port that just failed.
    a.sin_port = 0;
    if (t < 0 || ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(t, 16) != 0) {
      if (t >= 0) ::close(t);
      continue;
    }
    socklen_t len = sizeof a;
    ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (u >= 0 && ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      return std::unique_ptr<DnsServer>(new DnsServer(u, t, ntohs(a.sin_port)));
    if (u >= 0) ::close(u);
    ::close(t);
  }
  throw std::runtime_error("test DNS server: cannot bind 127.0.0.1");
}

DnsServer::DnsServer(int udp_fd, int tcp_fd, std::uint16_t port) : udp_fd_(udp_fd), tcp_fd_(tcp_fd), port_(port) {
  thread_ = std::thread([this] { run(); });
}

// run() is joined first because it alone adds to tcp_threads_, so the vector no longer changes
// while its threads are joined. The descriptors are closed last, when no thread can still poll or
// accept on them.
DnsServer::~DnsServer() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  for (auto& t : tcp_threads_) t.join();
  ::close(udp_fd_);
  ::close(tcp_fd_);
  if (tls_fd_ >= 0) ::close(tls_fd_);
  if (https_fd_ >= 0) ::close(https_fd_);
}

TestCertificate make_test_certificate(const std::string& dns_name, const std::string& ip) {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[] = {1};
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  std::time_t now = std::time(nullptr);
  gnutls_x509_crt_set_activation_time(crt, now - 3600);
  gnutls_x509_crt_set_expiration_time(crt, now + 86400);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, dns_name.data(), dns_name.size());
  gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, dns_name.data(), dns_name.size(), GNUTLS_FSAN_APPEND);
  if (!ip.empty()) {
    unsigned char raw[16];
    if (inet_pton(AF_INET, ip.c_str(), raw) == 1) gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, raw, 4, GNUTLS_FSAN_APPEND);
  }
  // The CA flag (1, with -1 for no path length limit) and the certificate-signing usage let one
  // certificate be both the server's own and the client's trust root.
  gnutls_x509_crt_set_basic_constraints(crt, 1, -1);
  gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
  gnutls_x509_crt_set_key(crt, key);
  // Subject and issuer are the same object, which makes it self-signed. The signature covers the
  // fields set above, so a new field has to be set before this call.
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t c{}, k{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &c);
  gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &k);
  TestCertificate out{std::string(reinterpret_cast<char*>(c.data), c.size), std::string(reinterpret_cast<char*>(k.data), k.size)};
  gnutls_free(c.data);
  gnutls_free(k.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

ruvo_dns::TlsClientConfig trusting(const TestCertificate& cert) {
  gnutls_certificate_credentials_t c;
  if (gnutls_certificate_allocate_credentials(&c) < 0) throw std::runtime_error("test certificate: out of memory");
  // The shared pointer takes ownership before the trust root is loaded, so the throw below also
  // frees the credentials.
  ruvo_dns::TlsClientConfig out{std::shared_ptr<gnutls_certificate_credentials_st>(c, gnutls_certificate_free_credentials)};
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.cert_pem.data())),
                   static_cast<unsigned>(cert.cert_pem.size())};
  // The call returns the number of certificates it loaded, so 0 means failure just as a negative
  // code does.
  if (gnutls_certificate_set_x509_trust_mem(c, &d, GNUTLS_X509_FMT_PEM) <= 0)
    throw std::runtime_error("test certificate: not usable as a trust root");
  return out;
}

std::uint16_t DnsServer::enable_tls(const TestCertificate& cert) { return listen_tls(cert, tls_fd_); }
std::uint16_t DnsServer::enable_https(const TestCertificate& cert) { return listen_tls(cert, https_fd_); }
void DnsServer::set_https_h2(bool h2) { https_h2_ = h2; }

std::vector<std::string> DnsServer::https_heads() const {
  std::lock_guard lk(mu_);
  return https_heads_;
}

std::vector<std::string> DnsServer::https_alpn() const {
  std::lock_guard lk(mu_);
  return https_alpn_;
}

// Opens a listener on a port the kernel picks and returns that port. Storing the descriptor in fd
// puts it into service: run() reads fd on each pass, and earlier connections wait in the listen
// backlog.
std::uint16_t DnsServer::listen_tls(const TestCertificate& cert, std::atomic<int>& fd) {
  gnutls_certificate_credentials_t creds;
  gnutls_certificate_allocate_credentials(&creds);
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.cert_pem.data())),
                   static_cast<unsigned>(cert.cert_pem.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.key_pem.data())),
                   static_cast<unsigned>(cert.key_pem.size())};
  if (gnutls_certificate_set_x509_key_mem(creds, &c, &k, GNUTLS_X509_FMT_PEM) < 0)
    throw std::runtime_error("test DNS server: bad certificate");
  // serve_tls() reads the credentials from here, so they must be stored before fd is set: run()
  // may accept a connection right after that.
  tls_creds_ = std::shared_ptr<void>(creds, [](void* p) {
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(p));
  });
  int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (t < 0 || ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(t, 16) != 0 ||
      ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("test DNS server: cannot bind the TLS port");
  fd = t;
  return ntohs(a.sin_port);
}

namespace {

// One HTTP/2 connection's state: the request of each stream, and the
// answers being sent.
struct H2Conn {
  // The nghttp2 callbacks have no captures and get only this struct, so it carries the way back to
  // the server.
  DnsServer* server;
  std::map<std::int32_t, std::string> heads;
  std::map<std::int32_t, std::vector<std::uint8_t>> bodies;
  std::map<std::int32_t, std::pair<std::vector<std::uint8_t>, std::size_t>> answers;  // bytes, sent
};

}  // namespace

// Runs one HTTP/2 connection after the handshake. nghttp2 does no I/O here: the loop feeds it
// bytes from the TLS session, its callbacks collect requests and submit answers, and the loop
// writes out what it then wants to send.
void DnsServer::serve_h2(gnutls_session_t s) {
  H2Conn conn{this, {}, {}, {}};
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(
      cb, [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl, const std::uint8_t* v,
             std::size_t vl, std::uint8_t, void* user) {
        auto& c = *static_cast<H2Conn*>(user);
        c.heads[f->hd.stream_id].append(reinterpret_cast<const char*>(n), nl).append(": ");
        c.heads[f->hd.stream_id].append(reinterpret_cast<const char*>(v), vl).append("\r\n");
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cb, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d, std::size_t len, void* user) {
        auto& b = static_cast<H2Conn*>(user)->bodies[id];
        b.insert(b.end(), d, d + len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session* sess, const nghttp2_frame* f,
                                                              void* user) {
    auto& c = *static_cast<H2Conn*>(user);
    const auto id = f->hd.stream_id;
    // A request is complete when a HEADERS or DATA frame carries END_STREAM. The type is checked
    // too, because the same flag bit means ACK on SETTINGS and PING frames.
    if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM) || (f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS))
      return 0;
    {
      std::lock_guard lk(c.server->mu_);
      c.server->https_heads_.push_back(c.heads[id]);
    }
    Rule rule;
    auto a = c.server->answer(c.bodies[id], true, &rule);
    if (!a) return nghttp2_submit_rst_stream(sess, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    auto& out = c.answers[id];
    // The bytes move into conn because the read callback below runs later, after this function has
    // returned.
    out = {std::move(*a), 0};
    static const std::string status = "200", type = "application/dns-message";
    std::string length = std::to_string(out.first.size());
    auto nv = [](const std::string& n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const std::string k_status = ":status", k_type = "content-type", k_length = "content-length";
    const nghttp2_nv hdrs[] = {nv(k_status, status), nv(k_type, type), nv(k_length, length)};
    nghttp2_data_provider body{};
    body.read_callback = [](nghttp2_session*, std::int32_t sid, std::uint8_t* buf, std::size_t len,
                            std::uint32_t* flags, nghttp2_data_source*, void* u) -> ssize_t {
      auto& [bytes, sent] = static_cast<H2Conn*>(u)->answers[sid];
      // Continues at sent on each call: with len 8192, a 20000-byte answer goes out as 8192, 8192
      // and 3616 bytes, and the last piece sets the EOF flag.
      std::size_t n = std::min(len, bytes.size() - sent);
      std::memcpy(buf, bytes.data() + sent, n);
      sent += n;
      if (sent == bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    return nghttp2_submit_response(sess, id, hdrs, 3, &body);
  });
  nghttp2_session* sess = nullptr;
  nghttp2_session_server_new(&sess, cb, &conn);
  nghttp2_session_callbacks_del(cb);
  nghttp2_submit_settings(sess, NGHTTP2_FLAG_NONE, nullptr, 0);
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n;
    bool failed = false;
    // data is valid only until the next nghttp2_session_mem_send(), so the inner loop finishes
    // each piece first. After a retryable error it sends again from the same offset.
    while ((n = nghttp2_session_mem_send(sess, &data)) > 0)
      for (ssize_t off = 0; off < n && !failed;) {
        ssize_t w = gnutls_record_send(s, data + off, static_cast<std::size_t>(n - off));
        if (w > 0) off += w;
        else failed = w != GNUTLS_E_AGAIN && w != GNUTLS_E_INTERRUPTED;
      }
    if (failed || n < 0 || (!nghttp2_session_want_read(sess) && !nghttp2_session_want_write(sess))) break;
    ssize_t r = gnutls_record_recv(s, buf.data(), buf.size());
    {
      std::lock_guard lk(mu_);
      if (stop_) break;
    }
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
    // Feeding the bytes runs the callbacks above, which lock mu_, so it must not be held here. The
    // answers they submit are sent at the top of the next pass.
    if (r <= 0 || nghttp2_session_mem_recv(sess, buf.data(), static_cast<std::size_t>(r)) < 0) break;
  }
  nghttp2_session_del(sess);
}

// After the handshake one path runs: serve_h2(), a single HTTP/1.1 exchange, or length-prefixed
// DNS messages until the peer closes. A failed handshake leaves rc nonzero and skips all three. fd
// is owned here and closed at the end.
void DnsServer::serve_tls(int fd, bool https) {
  timeval tv{0, 20000};  // receive waits short enough to notice the stop
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  gnutls_session_t s;
  gnutls_init(&s, GNUTLS_SERVER);
  gnutls_set_default_priority(s);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, tls_creds_.get());
  bool h2 = https && https_h2_.load();
  if (https) {
    // HTTP/1.1 unless told to speak HTTP/2: then "h2" only.
    const char* proto = h2 ? "h2" : "http/1.1";
    gnutls_datum_t p{reinterpret_cast<unsigned char*>(const_cast<char*>(proto)), static_cast<unsigned>(std::strlen(proto))};
    gnutls_alpn_set_protocols(s, &p, 1, GNUTLS_ALPN_SERVER_PRECEDENCE);
  }
  gnutls_transport_set_int(s, fd);
  auto stopped = [&] {
    std::lock_guard lk(mu_);
    return stop_;
  };
  int rc;
  // A receive timeout shows up as a nonfatal error, so the handshake is repeated until it
  // finishes, fails for good or the server stops.
  do {
    rc = gnutls_handshake(s);
  } while (rc < 0 && !gnutls_error_is_fatal(rc) && !stopped());
  if (rc == 0 && https) {
    gnutls_datum_t got{};
    std::string alpn;
    if (gnutls_alpn_get_selected_protocol(s, &got) == 0) alpn.assign(reinterpret_cast<char*>(got.data), got.size);
    std::lock_guard lk(mu_);
    https_alpn_.push_back(alpn);
  }
  auto read_full = [&](std::uint8_t* p, std::size_t n) {
    // Gets exactly n bytes or reports false. One record may hold fewer, so p and n move on; a
    // timeout just tries again unless the server is stopping.
    while (n > 0) {
      ssize_t r = gnutls_record_recv(s, p, n);
      if (r > 0) {
        p += r;
        n -= static_cast<std::size_t>(r);
      } else if (r == 0 || gnutls_error_is_fatal(static_cast<int>(r)) || stopped()) {
        return false;
      }
    }
    return true;
  };
  if (rc == 0 && h2) serve_h2(s);
  while (rc == 0 && https && !h2) {
    std::string head;
    // Reading byte by byte leaves the body unread for the next step. A head that reaches 16384
    // bytes without its blank line ends the connection.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      std::uint8_t c;
      if (!read_full(&c, 1)) break;
      head.push_back(static_cast<char>(c));
    }
    auto cl = head.find("Content-Length: ");
    if (head.find("\r\n\r\n") == std::string::npos || cl == std::string::npos) break;
    {
      std::lock_guard lk(mu_);
      https_heads_.push_back(head);
    }
    // 16 is the length of "Content-Length: ", and stoul() stops at the line end, so
    // "Content-Length: 29" gives a 29-byte body.
    std::vector<std::uint8_t> q(std::stoul(head.substr(cl + 16)));
    if (!read_full(q.data(), q.size())) break;
    Rule rule;
    auto a = answer(q, true, &rule);
    if (!a) break;
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
                       std::to_string(a->size()) + "\r\nConnection: close\r\n\r\n";
    resp.append(a->begin(), a->end());
    (void)gnutls_record_send(s, resp.data(), resp.size());
    break;
  }
  while (rc == 0 && !https) {
    std::uint8_t len[2];
    if (!read_full(len, 2)) break;
    // The length prefix is big-endian: 0x01 0x2c is 1 * 256 + 44 = 300 bytes.
    std::vector<std::uint8_t> q(static_cast<std::size_t>(len[0] << 8 | len[1]));
    if (!read_full(q.data(), q.size())) break;
    Rule rule;
    auto a = answer(q, true, &rule);
    if (!a) continue;
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(a->size() >> 8), static_cast<std::uint8_t>(a->size())};
    out.insert(out.end(), a->begin(), a->end());
    (void)gnutls_record_send(s, out.data(), out.size());
  }
  gnutls_deinit(s);
  ::close(fd);
}

// Replaces any earlier rule for the same name and type. answer() works on a copy, so a query
// already being answered keeps the old rule.
void DnsServer::set(std::string name, RrType type, Rule rule) {
  std::lock_guard lk(mu_);
  table_[{std::move(name), static_cast<std::uint16_t>(type)}] = std::move(rule);
}

void DnsServer::release_held() {
  {
    std::lock_guard lk(mu_);
    // run() resets this flag after freeing the answers held at that moment; answers held later
    // need another call. Waiting with wait_for_queries() first is enough for UDP, because run()
    // queues the held answer before it looks at the flag again.
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<SeenQuery> DnsServer::queries() const {
  std::lock_guard lk(mu_);
  return seen_;
}

std::size_t DnsServer::query_count() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

// n counts from the server's start, not from this call, so earlier queries count too. Returns
// false when the bound passes first.
bool DnsServer::wait_for_queries(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return seen_.size() >= n; });
}

// Returns nothing when the query does not parse, is itself a response, has a rule that says drop,
// or its reply cannot be encoded. *rule_out is written only after the lookup, so run() reads it
// only when there is an answer.
std::optional<std::vector<std::uint8_t>> DnsServer::answer(std::span<const std::uint8_t> query, bool tcp,
                                                          Rule* rule_out) {
  auto q = parse(query);
  if (!q || q->response) return std::nullopt;
  Rule rule;
  {
    std::lock_guard lk(mu_);
    // Recorded before the rule is applied, so dropped and garbled queries count as seen too.
    seen_.push_back({q->qname, q->qtype, tcp});
    // The type is part of the key: a name set for A only still gets NXDOMAIN for AAAA. Setting a
    // default Rule for AAAA gives NOERROR without records instead.
    auto it = table_.find({q->qname, q->qtype});
    if (it != table_.end()) {
      rule = it->second;
    } else {
      rule.rcode = Rcode::NxDomain;
      rule.authority = {Record::soa("example", 60, 60)};
    }
  }
  cv_.notify_all();
  *rule_out = rule;
  if (rule.drop) return std::nullopt;
  if (rule.garble) return std::vector<std::uint8_t>{query[0], query[1], 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 0xff};
  Message m;
  m.id = q->id;
  m.response = true;
  m.qname = q->qname;
  m.qtype = q->qtype;
  m.rcode = rule.rcode;
  // tcp is true for TLS and HTTPS as well, so only UDP replies are cut. A retry over TCP finds the
  // same rule and gets the records.
  if (rule.truncate_udp && !tcp) {
    m.truncated = true;
  } else {
    m.answers = rule.answers;
    m.authority = rule.authority;
  }
  auto wire = encode(m);
  if (!wire) return std::nullopt;
  return *wire;
}

void DnsServer::serve_tcp(int fd) {
  // One connection: length-prefixed queries until the peer closes.
  auto read_full = [&](std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      // The wait is limited to 20 ms so that an idle connection notices stop_ and lets the
      // destructor join its thread.
      pollfd pfd{fd, POLLIN, 0};
      int ready = ::poll(&pfd, 1, 20);
      {
        std::lock_guard lk(mu_);
        if (stop_) return false;
      }
      if (ready == 0) continue;
      if (ready < 0) return false;
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  };
  for (;;) {
    std::uint8_t len[2];
    if (!read_full(len, 2)) break;
    std::vector<std::uint8_t> q(static_cast<std::size_t>(len[0] << 8 | len[1]));
    if (!read_full(q.data(), q.size())) break;
    Rule rule;
    auto a = answer(q, true, &rule);
    if (!a) continue;
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(a->size() >> 8), static_cast<std::uint8_t>(a->size())};
    out.insert(out.end(), a->begin(), a->end());
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

// Each pass sends the UDP answers that are due, then polls for at most 10 ms. pending belongs to
// this thread alone and needs no lock. Answers still queued when stop_ is set are discarded.
void DnsServer::run() {
  struct Pending {
    std::vector<std::uint8_t> wire;
    sockaddr_storage to;
    socklen_t len;
    std::chrono::steady_clock::time_point due;
    bool held;
  };
  std::vector<Pending> pending;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      if (released_) {
        for (auto& p : pending) p.held = false;
        released_ = false;
      }
    }
    auto now = std::chrono::steady_clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      // Answers leave when due, not in order of arrival: with a 50 ms delay on a query at 0 ms and
      // none on one at 5 ms, the second is answered first.
      if (!it->held && it->due <= now) {
        (void)::sendto(udp_fd_, it->wire.data(), it->wire.size(), 0, reinterpret_cast<sockaddr*>(&it->to), it->len);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    // Negative descriptors are skipped by poll.
    pollfd fds[4] = {{udp_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}, {tls_fd_.load(), POLLIN, 0}, {https_fd_.load(), POLLIN, 0}};
    if (::poll(fds, 4, 10) <= 0) continue;
    for (int k : {2, 3}) {
      if (fds[k].fd >= 0 && (fds[k].revents & POLLIN)) {
        int c = ::accept4(fds[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
        bool https = k == 3;
        if (c >= 0) tcp_threads_.emplace_back([this, c, https] { serve_tls(c, https); });
      }
    }
    if (fds[0].revents & POLLIN) {
      std::uint8_t buf[4096];
      Pending p{};
      // recvfrom() needs the capacity here and replaces it with the real address size, which
      // sendto() uses later.
      p.len = sizeof p.to;
      ssize_t n = ::recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&p.to), &p.len);
      Rule rule;
      if (n > 0) {
        if (auto a = answer(std::span(buf, static_cast<std::size_t>(n)), false, &rule)) {
          p.wire = std::move(*a);
          // Even an answer without delay goes through the queue; the next pass sends it at once.
          p.due = std::chrono::steady_clock::now() + rule.delay;
          p.held = rule.hold;
          pending.push_back(std::move(p));
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) tcp_threads_.emplace_back([this, c] { serve_tcp(c); });
    }
  }
}

}  // namespace testing_dns
