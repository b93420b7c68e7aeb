/*
 * Resolves names through DNS servers over UDP, TCP, TLS or HTTPS. A query turns the caller's name
 * into candidates; each is resolved from the cache or by asking the servers in turn, following
 * CNAME chains across several queries if needed. One exchange opens its own socket, runs under the
 * configured timeout and accepts only a reply that matches the query. Failures come back as
 * ClientError values, whose kind decides whether to retry, move on to the next server or try the
 * next candidate, while a cancelled wait for a reply is thrown.
 */
#include "ruvo-dns/dns_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gnutls/gnutls.h>

#include "ruvo-dns/doh.hpp"
#include "util/os.hpp"

#include <algorithm>
#include <cstring>

namespace ruvo_dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
namespace rt = util::rt;

std::pair<std::string_view, std::string_view> error_names(ClientErrorKind k) {
  switch (k) {
    case ClientErrorKind::Timeout: return {"ClientError", "Timeout"};
    case ClientErrorKind::NoConnections: return {"ClientError", "NoConnections"};
    case ClientErrorKind::NxDomain: return {"ClientError", "NxDomain"};
    case ClientErrorKind::InvalidResponse: return {"ClientError", "InvalidResponse"};
    case ClientErrorKind::NoNameservers: return {"ClientError", "NoNameservers"};
    case ClientErrorKind::ServerError: return {"ClientError", "ServerError"};
    case ClientErrorKind::NoTlsConfig: return {"ClientError", "NoTlsConfig"};
    case ClientErrorKind::InvalidName: return {"ClientError", "InvalidName"};
  }
  return {"ClientError", "Unknown"};
}

ClientError ClientError::make(ClientErrorKind k, std::string detail, std::source_location loc) {
  const char* text = "";
  switch (k) {
    case ClientErrorKind::Timeout: text = "request timed out"; break;
    case ClientErrorKind::NoConnections: text = "no name server gave a usable response"; break;
    case ClientErrorKind::NxDomain: text = "no such domain"; break;
    case ClientErrorKind::InvalidResponse: text = "malformed DNS response"; break;
    case ClientErrorKind::NoNameservers: text = "no name servers configured"; break;
    case ClientErrorKind::ServerError: text = "name server returned an error"; break;
    case ClientErrorKind::NoTlsConfig: text = "no TLS configuration for a TLS or HTTPS name server"; break;
    case ClientErrorKind::InvalidName: text = "not a valid domain name"; break;
  }
  // A detail replaces the standard text instead of being added to it, so it has to make sense
  // alone; callers tell errors apart by kind, not by text.
  return ClientError(k, detail.empty() ? std::string(text) : std::move(detail), loc);
}

// The cast keeps the low 16 bits of the random number, the width of the id field in a DNS header.
std::uint16_t query_id() { return static_cast<std::uint16_t>(util::os::thread_rng_u64()); }

namespace {

asio::ip::address to_asio(const IpAddr& ip) {
  if (ip.v6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip.bytes, 16);
    return asio::ip::address_v6(b);
  }
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), ip.bytes, 4);
  return asio::ip::address_v4(b);
}

using Reply = util::Result<msg::Message, ClientError>;

// The id bytes matched: the answer is ours, readable or not.  Anything else
// is stray traffic and does not end the wait.
std::optional<Reply> read_reply(std::span<const std::uint8_t> wire, std::uint16_t id, const std::string& name,
                                msg::RrType type) {
  auto r = msg::read_reply(wire, id, name, type);
  // The result has two layers. An empty outer one tells the caller to go on waiting; an error
  // inside it means our reply arrived but cannot be read, which ends the wait as InvalidResponse.
  if (!r) return std::nullopt;
  if (!*r) return Reply(util::unexpected(ClientError::make(ClientErrorKind::InvalidResponse, std::move(r->error()))));
  return Reply(std::move(**r));
}

// Sends the query once and waits for the matching datagram. The loop has no deadline of its own:
// exchange bounds it with a timeout, and resending is left to the attempts in ask.
rt::awaitable<Reply> udp_exchange(asio::ip::udp::endpoint to, std::vector<std::uint8_t> query, std::uint16_t id,
                                  std::string name, msg::RrType type) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(to.protocol(), ec);
  if (!ec) sock.connect(to, ec);  // only the server's datagrams reach us
  if (ec) co_return util::unexpected(ClientError::make(ClientErrorKind::NoConnections, ec.message()));
  auto [sec, sent] = co_await sock.async_send(asio::buffer(query), asio::as_tuple(asio::use_awaitable));
  (void)sent;
  if (sec) co_return util::unexpected(ClientError::make(ClientErrorKind::NoConnections, sec.message()));
  // 65535 is the most a UDP length field can express, so a datagram is not cut short by this
  // buffer.
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    auto [rec, n] = co_await sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Cancellation is thrown, not returned, so that it is not mistaken for a NoConnections failure
    // of this server.
    if (rec == asio::error::operation_aborted) throw boost::system::system_error(rec);
    if (rec) co_return util::unexpected(ClientError::make(ClientErrorKind::NoConnections, rec.message()));
    if (auto r = read_reply(std::span(buf.data(), n), id, name, type)) co_return std::move(*r);
  }
}

rt::awaitable<Reply> tcp_exchange(asio::ip::tcp::endpoint to, std::vector<std::uint8_t> query, std::uint16_t id,
                                  std::string name, msg::RrType type) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  // Shared by the connect, write and read steps: cancellation is thrown on, and other socket
  // errors, the end of the stream included, become NoConnections.
  auto fail = [](const boost::system::error_code& e) {
    if (e == asio::error::operation_aborted) throw boost::system::system_error(e);
    return Reply(util::unexpected(ClientError::make(ClientErrorKind::NoConnections, e.message())));
  };
  auto [cec] = co_await sock.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return fail(cec);
  // DNS over TCP puts a two-byte length, high byte first, before each message: 300 bytes give 1
  // and 44. Prefix and message share one buffer so that they go out in one write.
  std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  auto [wec, w] = co_await asio::async_write(sock, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
  (void)w;
  if (wec) co_return fail(wec);
  // Reads one framed message per round. The body has to be read in full even when it answers
  // another query, or the next two bytes would not be a length.
  for (;;) {
    std::uint8_t len[2];
    auto [lec, l] = co_await asio::async_read(sock, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
    (void)l;
    if (lec) co_return fail(lec);
    std::vector<std::uint8_t> body(static_cast<std::size_t>(len[0] << 8 | len[1]));
    auto [bec, b] = co_await asio::async_read(sock, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    (void)b;
    if (bec) co_return fail(bec);
    if (auto r = read_reply(body, id, name, type)) co_return std::move(*r);
  }
}

struct SessionFree {
  void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};

Reply tls_fail(int rc) {
  return Reply(util::unexpected(
      ClientError::make(ClientErrorKind::NoConnections, std::string("TLS: ") + gnutls_strerror(rc))));
}

// Waits until the socket is ready for what the session last wanted.
rt::awaitable<boost::system::error_code> tls_wait(tcp::socket& sock, gnutls_session_t s) {
  // The direction comes from GnuTLS and not from the calling function, because a TLS read may need
  // to write first and a write may need to read. Waiting for the wrong one could stall until the
  // timeout.
  auto w = gnutls_record_get_direction(s) == 1 ? tcp::socket::wait_write : tcp::socket::wait_read;
  auto [ec] = co_await sock.async_wait(w, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return ec;
}

// 0 when done, else a GnuTLS error code (or GNUTLS_E_PULL_ERROR for a
// socket failure or the end of the stream).
rt::awaitable<int> tls_read_exact(tcp::socket& sock, gnutls_session_t s, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // GnuTLS may return fewer bytes than asked for, so p and n move on until n is 0. The end of
    // the stream is an error here, because the caller still expects bytes; a non-fatal code simply
    // leads to another receive.
    ssize_t r = gnutls_record_recv(s, p, n);
    if (r > 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
    } else if (r == 0) {
      co_return GNUTLS_E_PULL_ERROR;
    } else if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
      if (co_await tls_wait(sock, s)) co_return GNUTLS_E_PULL_ERROR;
    } else if (gnutls_error_is_fatal(static_cast<int>(r))) {
      co_return static_cast<int>(r);
    }
  }
  co_return 0;
}

rt::awaitable<int> tls_write_all(tcp::socket& sock, gnutls_session_t s, const std::uint8_t* p, std::size_t n) {
  for (std::size_t off = 0; off < n;) {
    // One call may take only part of the data, as a TLS record has a size limit. After
    // GNUTLS_E_AGAIN the offset is unchanged, so the call is repeated with the same pointer and
    // length, as GnuTLS requires.
    ssize_t w = gnutls_record_send(s, p + off, n - off);
    if (w > 0) {
      off += static_cast<std::size_t>(w);
    } else if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) {
      if (co_await tls_wait(sock, s)) co_return GNUTLS_E_PUSH_ERROR;
    } else {
      co_return static_cast<int>(w);
    }
  }
  co_return 0;
}

// Some bytes, as many as the session has (at most `buf.size()`): the count,
// 0 at the end of the stream, or a GnuTLS error code.
rt::awaitable<ssize_t> tls_read_some(tcp::socket& sock, gnutls_session_t s, std::span<std::uint8_t> buf) {
  // Unlike tls_read_exact, this hands the end of the stream to the caller as a normal result,
  // since the HTTP exchange has to be told about it.
  for (;;) {
    ssize_t r = gnutls_record_recv(s, buf.data(), buf.size());
    if (r >= 0) co_return r;
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
      if (co_await tls_wait(sock, s)) co_return GNUTLS_E_PULL_ERROR;
    } else if (r == GNUTLS_E_PREMATURE_TERMINATION) {
      co_return 0;  // a server that closes without a close_notify
    } else if (gnutls_error_is_fatal(static_cast<int>(r))) {
      co_return r;
    }
  }
}

// One DNS message over HTTPS: HTTP/2 when the server took "h2", else
// HTTP/1.1; the exchange says what to send and reads what comes back.
rt::awaitable<Reply> https_roundtrip(tcp::socket& sock, gnutls_session_t s, const std::string& authority,
                                     const std::vector<std::uint8_t>& query, std::uint16_t id, const std::string& name,
                                     msg::RrType type) {
  // If no protocol was negotiated the call fails and h2 stays false, so HTTP/1.1 is used. The ALPN
  // value has a length and no terminator, hence the view built with its size.
  gnutls_datum_t alpn{};
  bool h2 = gnutls_alpn_get_selected_protocol(s, &alpn) == 0 &&
            std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) == doh::kAlpnH2;
  auto ex = h2 ? doh::http2_exchange(authority, query) : doh::http1_exchange(authority, query);
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    // Output is sent before done() is checked and before reading: the first round sends the
    // request, and later rounds send whatever the exchange produced from the bytes fed to it.
    // Reading first would wait for a reply to a request not yet sent.
    auto out = ex->take_output();
    if (!out.empty())
      if (int r = co_await tls_write_all(sock, s, out.data(), out.size())) co_return tls_fail(r);
    if (ex->done()) break;
    ssize_t n = co_await tls_read_some(sock, s, buf);
    if (n < 0) co_return tls_fail(static_cast<int>(n));
    if (n == 0)
      ex->feed_end();
    else
      ex->feed(std::span(buf.data(), static_cast<std::size_t>(n)));
  }
  auto body = ex->result();
  if (!body) {
    // Sorts HTTP failures into the client's kinds. In ask, ServerError and NoConnections from here
    // both count as transport failures, while InvalidResponse is kept apart; all three move on to
    // the next server.
    auto kind = body.error().kind == doh::Failure::Kind::HttpStatus ? ClientErrorKind::ServerError
                : body.error().kind == doh::Failure::Kind::Closed   ? ClientErrorKind::NoConnections
                                                                    : ClientErrorKind::InvalidResponse;
    co_return Reply(util::unexpected(ClientError::make(kind, body.error().text)));
  }
  // One request gets one response, so there is no further message to wait for as there is over
  // TCP; a reply to another query is therefore an error.
  if (auto reply = read_reply(*body, id, name, type)) co_return std::move(*reply);
  co_return Reply(util::unexpected(ClientError::make(ClientErrorKind::InvalidResponse, "answer to another query")));
}

// Connects, completes the handshake and then sends the query, either as an HTTP request or with
// the TCP length prefix. GnuTLS keeps a pointer to the credentials, not a copy, so the shared
// pointer is taken by value to outlive the session.
rt::awaitable<Reply> tls_exchange(tcp::endpoint to, std::vector<std::uint8_t> query, std::uint16_t id,
                                  std::string name, msg::RrType type,
                                  std::shared_ptr<gnutls_certificate_credentials_st> creds, std::string peer_name,
                                  bool https) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto [cec] = co_await sock.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (cec == asio::error::operation_aborted) throw boost::system::system_error(cec);
  if (cec) co_return Reply(util::unexpected(ClientError::make(ClientErrorKind::NoConnections, cec.message())));
  // GnuTLS reads and writes the descriptor directly. In non-blocking mode it returns
  // GNUTLS_E_AGAIN instead of holding up the thread, and tls_wait then suspends only this
  // coroutine.
  sock.non_blocking(true);
  gnutls_session_t raw = nullptr;
  if (int rc = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NONBLOCK); rc < 0) co_return tls_fail(rc);
  // Frees the session on each return path. It is declared after the socket and so destroyed before
  // it, while the descriptor is still open.
  std::unique_ptr<gnutls_session_int, SessionFree> session(raw);
  gnutls_session_t s = session.get();
  // Each setup step runs only if those before it succeeded, so rc still holds the first error when
  // it is checked below.
  int rc = gnutls_set_default_priority(s);
  if (rc >= 0) rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds.get());
  // An address as peer name is checked against the certificate's IP
  // addresses; a name is also sent as SNI.
  bool is_ip = IpAddr::parse(peer_name).has_value();
  if (rc >= 0 && !is_ip) rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, peer_name.data(), peer_name.size());
  if (rc >= 0 && https) {
    // RFC 8484 asks for HTTP/2; a server that only speaks HTTP/1.1 picks it.
    const gnutls_datum_t protos[] = {
        {reinterpret_cast<unsigned char*>(const_cast<char*>(doh::kAlpnH2.data())), static_cast<unsigned>(doh::kAlpnH2.size())},
        {reinterpret_cast<unsigned char*>(const_cast<char*>(doh::kAlpnHttp11.data())),
         static_cast<unsigned>(doh::kAlpnHttp11.size())}};
    rc = gnutls_alpn_set_protocols(s, protos, 2, 0);
  }
  if (rc < 0) co_return tls_fail(rc);
  // Has to be set before the handshake, which then fails on a certificate that does not verify for
  // this name, so the query is not sent. GnuTLS keeps the pointer without copying the text, so
  // peer_name must stay unchanged while the session lives.
  gnutls_session_set_verify_cert(s, peer_name.c_str(), 0);
  gnutls_transport_set_int(s, sock.native_handle());
  for (;;) {
    // In non-blocking mode the handshake takes several calls, each resuming where the last one
    // stopped. Non-fatal codes other than the two waiting ones repeat the call at once.
    rc = gnutls_handshake(s);
    if (rc == 0) break;
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      if (auto ec = co_await tls_wait(sock, s))
        co_return Reply(util::unexpected(ClientError::make(ClientErrorKind::NoConnections, ec.message())));
      continue;
    }
    if (gnutls_error_is_fatal(rc)) co_return tls_fail(rc);
  }
  if (https) {
    // An IPv6 address needs brackets in a URL authority, or its colons would read as a port
    // separator: 2001:db8::1 becomes [2001:db8::1].
    std::string host = is_ip && to.address().is_v6() ? "[" + peer_name + "]" : peer_name;
    co_return co_await https_roundtrip(sock, s, host, query, id, name, type);
  }
  // DNS over TLS uses the same two-byte length prefix as plain TCP, so this path frames and reads
  // messages the way tcp_exchange does.
  std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  if (int r = co_await tls_write_all(sock, s, framed.data(), framed.size())) co_return tls_fail(r);
  for (;;) {
    std::uint8_t len[2];
    if (int r = co_await tls_read_exact(sock, s, len, 2)) co_return tls_fail(r);
    std::vector<std::uint8_t> body(static_cast<std::size_t>(len[0] << 8 | len[1]));
    if (int r = co_await tls_read_exact(sock, s, body.data(), body.size())) co_return tls_fail(r);
    if (auto reply = read_reply(body, id, name, type)) co_return std::move(*reply);
  }
}

}  // namespace

std::shared_ptr<DnsClient> DnsClient::build(DnsClientSettings settings, std::shared_ptr<DnsCache> cache) {
  // A cache passed in keeps its entries for the new client. Otherwise one is made on the client's
  // clock, which has to be read before settings is moved from below.
  if (!cache) cache = std::make_shared<DnsCache>(settings.clock);
  return std::shared_ptr<DnsClient>(new DnsClient(std::move(settings), std::move(cache)));
}

// Builds the server list in order of preference: configured servers, then the system's, then the
// fallbacks. given_ keeps the settings as passed, while settings_ has its timeout and attempts
// overwritten by the system configuration when that is in use.
DnsClient::DnsClient(DnsClientSettings s, std::shared_ptr<DnsCache> cache)
    : given_(s), settings_(std::move(s)), cache_(std::move(cache)) {
  servers_ = settings_.nameservers;
  if (settings_.use_system_config) {
    system_ = read_system_config(settings_.system_paths);
    for (const auto& a : system_.resolv.nameservers) servers_.push_back({a, Protocol::Udp, std::nullopt});
    settings_.query_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(system_.resolv.options.timeout);
    settings_.attempts = system_.resolv.options.attempts;
  }
  // Taken before the fallbacks are appended, so it is the index of the first one: two configured
  // and one system server give 3. Without fallbacks it equals the list's size.
  fallback_from_ = servers_.size();
  // IfSystemEmpty adds the fallbacks only when the list is still empty, so a configured server
  // also keeps them out. Other modes append them regardless.
  bool use_fallback = settings_.fallback_mode != FallbackMode::IfSystemEmpty || servers_.empty();
  if (use_fallback)
    servers_.insert(servers_.end(), settings_.fallback_nameservers.begin(), settings_.fallback_nameservers.end());
}

std::vector<std::string> DnsClient::candidates(std::string_view n, bool absolute) const {
  std::vector<std::string> out;
  const auto& search = system_.resolv.search;
  if (absolute || search.empty()) return {std::string(n)};
  auto dots = static_cast<unsigned>(std::count(n.begin(), n.end(), '.'));
  // The ndots option sets whether the bare name goes first or last. With ndots 1 and the search
  // domain example.com, "host" gives host.example.com, then host; "a.b" gives a.b, then
  // a.b.example.com.
  bool first = dots >= system_.resolv.options.ndots;
  if (first) out.emplace_back(n);
  for (const auto& s : search) out.push_back(std::string(n) + "." + s);
  if (!first) out.emplace_back(n);
  return out;
}

// Makes one attempt at one server and leaves retries to ask. In each timed call an empty outer
// result means the time ran out, and the reply or its error sits inside.
rt::awaitable<util::Result<msg::Message, ClientError>> DnsClient::exchange(const Nameserver& ns,
                                                                         const std::string& name, msg::RrType type) {
  if (ns.protocol == Protocol::Tls || ns.protocol == Protocol::Https) {
    if (!settings_.tls || !settings_.tls->credentials)
      co_return util::unexpected(ClientError::make(ClientErrorKind::NoTlsConfig));
  }
  std::uint16_t id = query_id();
  auto query = msg::build_query(id, name, type);
  if (!query) co_return util::unexpected(ClientError::make(ClientErrorKind::InvalidName, query.error()));
  auto addr = to_asio(ns.addr.ip);
  const auto& clock = settings_.clock;
  if (ns.protocol == Protocol::Tls || ns.protocol == Protocol::Https) {
    // One timeout spans connecting, the handshake and the reply. Without a server name the address
    // text is the peer name, so the certificate has to list that address.
    auto r = co_await clock.timeout(
        settings_.query_timeout,
        tls_exchange(tcp::endpoint(addr, ns.addr.port), *query, id, name, type, settings_.tls->credentials,
                     ns.server_name.value_or(ns.addr.ip.text()), ns.protocol == Protocol::Https));
    if (!r) co_return util::unexpected(ClientError::make(ClientErrorKind::Timeout));
    co_return std::move(*r);
  }
  // The system's use_vc option turns UDP servers into TCP ones, including those that came from the
  // settings, but only while the system configuration is in use.
  bool tcp_only = ns.protocol == Protocol::Tcp || (settings_.use_system_config && system_.resolv.options.use_vc);
  if (!tcp_only) {
    auto r = co_await clock.timeout(settings_.query_timeout,
                                    udp_exchange(udp::endpoint(addr, ns.addr.port), *query, id, name, type));
    if (!r) co_return util::unexpected(ClientError::make(ClientErrorKind::Timeout));
    // A UDP error or a complete reply ends here; only a truncated reply goes on to TCP. That step
    // gets a full timeout of its own, so one call can last up to twice query_timeout.
    if (!*r || !(*r)->truncated) co_return std::move(*r);
    // Truncated: the whole answer over TCP, with a fresh id.
    id = query_id();
    // The id is part of the encoded query, so the message has to be rebuilt with it; the old bytes
    // would draw a reply that no longer matches.
    query = msg::build_query(id, name, type);
  }
  auto r = co_await clock.timeout(settings_.query_timeout,
                                  tcp_exchange(tcp::endpoint(addr, ns.addr.port), *query, id, name, type));
  if (!r) co_return util::unexpected(ClientError::make(ClientErrorKind::Timeout));
  co_return std::move(*r);
}

// Takes the servers in order, each for at least one attempt. Only a timeout repeats the same
// server; another failure moves to the next one, while NXDOMAIN or a reply without an error code
// settles the question at once.
rt::awaitable<util::Result<msg::Message, ClientError>> DnsClient::ask(const std::string& name, msg::RrType type) {
  bool nxdomain = false;
  std::optional<ClientError> server_err, invalid, transport;
  bool all_timeouts = true;
  for (const auto& ns : servers_) {
    for (unsigned attempt = 0; attempt < std::max(1u, settings_.attempts); ++attempt) {
      auto r = co_await exchange(ns, name, type);
      if (!r) {
        switch (r.error().kind()) {
          // This continue belongs to the attempt loop, whereas the breaks in the other cases leave
          // only the switch and reach the break below, which gives up on this server.
          case ClientErrorKind::Timeout: continue;  // the next attempt
          case ClientErrorKind::InvalidResponse: invalid = r.error(); break;
          default: transport = r.error(); break;
        }
        all_timeouts = false;
        break;
      }
      const msg::Message& m = *r;
      if (m.rcode == msg::Rcode::NxDomain) {
        // A reply without a usable negative TTL gives 0, which put_negative does not store, so the
        // next query asks again. The entry is filed under the name asked here, which may be a
        // later name of a CNAME chain.
        cache_->put_negative(name, type, CachedAnswer::Kind::NxDomain, msg::negative_ttl(m).value_or(0));
        nxdomain = true;
        break;
      }
      if (m.rcode != msg::Rcode::NoError) {
        server_err = ClientError::make(ClientErrorKind::ServerError,
                                       "name server returned response code " + std::to_string(m.raw_rcode));
        all_timeouts = false;
        break;
      }
      // A reply without records also counts as success here; resolve decides whether it means no
      // data or an unfinished chain.
      co_return std::move(*r);
    }
    if (nxdomain) break;
  }
  if (nxdomain) co_return util::unexpected(ClientError::make(ClientErrorKind::NxDomain));
  // From here on the most telling failure wins: a server's error code, then an unreadable reply,
  // then a transport error, and a timeout last. If one server times out and the next refuses, the
  // caller sees ServerError.
  if (server_err) co_return util::unexpected(*server_err);
  if (invalid) co_return util::unexpected(*invalid);
  if (transport && !all_timeouts) co_return util::unexpected(*transport);
  co_return util::unexpected(ClientError::make(ClientErrorKind::Timeout));
}

rt::awaitable<util::Result<std::vector<msg::Record>, ClientError>> DnsClient::resolve(const std::string& name,
                                                                                    msg::RrType type) {
  // Looked up before the check for servers, so a cached answer is served even when none are
  // configured. A NoData entry has no records and comes back as an empty list, not as an error.
  if (auto hit = cache_->get(name, type)) {
    if (hit->kind == CachedAnswer::Kind::NxDomain) co_return util::unexpected(ClientError::make(ClientErrorKind::NxDomain));
    co_return std::move(hit->records);
  }
  if (servers_.empty()) co_return util::unexpected(ClientError::make(ClientErrorKind::NoNameservers));
  // An answer whose CNAME chain stops at a name with neither its records
  // nor an SOA has left the rest to us: ask again for that name (RFC 1034
  // 5.3.3), never passing a name twice.
  std::vector<std::string> asked{name};
  // Collects the lowest chain TTL over the rounds, starting at the maximum so that the first one
  // always replaces it. A first reply with a chain TTL of 60 and a last one with 300 are cached
  // for 60 seconds.
  std::uint32_t ttl = UINT32_MAX;
  for (std::size_t round = 0;; ++round) {
    auto r = co_await ask(asked.back(), type);
    if (!r) co_return util::unexpected(r.error());
    auto chain = msg::follow_chain(*r, asked.back(), type);
    if (chain.loop)
      co_return util::unexpected(ClientError::make(ClientErrorKind::InvalidResponse, "CNAME chain does not end"));
    if (chain.links > 0) ttl = std::min(ttl, chain.ttl);
    auto negative = msg::negative_ttl(*r);
    // All three conditions mark an unfinished chain: no records, at least one CNAME followed, and
    // no negative TTL. With a negative TTL the server has said that the final name has no such
    // data, so asking again would be pointless.
    if (chain.records.empty() && chain.links > 0 && !negative) {
      if (std::find(asked.begin(), asked.end(), chain.final_name) != asked.end())
        co_return util::unexpected(ClientError::make(ClientErrorKind::InvalidResponse, "CNAME chain does not end"));
      // round counts from 0, so with a limit of 4 the fourth query, round 3, has to finish the
      // chain.
      if (round + 1 >= kMaxChainQueries)
        co_return util::unexpected(
            ClientError::make(ClientErrorKind::InvalidResponse, "CNAME chain needs too many queries"));
      asked.push_back(chain.final_name);
      continue;
    }
    if (chain.records.empty()) {
      // Cached under the name first asked for, so the next lookup skips the whole chain. The
      // shorter time wins: a chain TTL of 60 with a negative TTL of 900 stores 60. Without a
      // negative TTL the result is 0 and nothing is stored.
      cache_->put_negative(name, type, CachedAnswer::Kind::NoData, std::min(ttl, negative.value_or(0)));
    } else {
      cache_->put_records(name, type, chain.records, std::min(ttl, chain.ttl));
    }
    co_return std::move(chain.records);
  }
}

rt::awaitable<util::Result<std::vector<msg::Record>, ClientError>> DnsClient::query(std::string name,
                                                                                  msg::RrType type) {
  // Read from the name as given, before it is normalised: a trailing dot marks it as complete and
  // keeps the search domains from being added.
  bool absolute = name.ends_with('.');
  auto norm = normalize_name(name);
  if (!norm) co_return util::unexpected(ClientError::make(ClientErrorKind::InvalidName));
  // Names refused here are answered with NXDOMAIN without asking a server. The check is repeated
  // for each candidate below, since a search suffix makes a new name.
  if (is_invalid_name(*norm)) co_return util::unexpected(ClientError::make(ClientErrorKind::NxDomain));
  // Localhost names never leave the machine, whatever the type (RFC 6761
  // 6.3): the loopback address for address queries, no records otherwise.
  if (is_localhost_name(*norm)) {
    std::vector<msg::Record> local;
    if (type == msg::RrType::A) local.push_back(msg::Record::a(*norm, 0, *IpAddr::parse("127.0.0.1")));
    if (type == msg::RrType::AAAA) local.push_back(msg::Record::a(*norm, 0, *IpAddr::parse("::1")));
    co_return local;
  }
  // Only NXDOMAIN leads to the next candidate. An empty but successful answer ends the search,
  // because that name exists, and so does any other error.
  std::optional<ClientError> last;
  for (const auto& cand : candidates(*norm, absolute)) {
    if (is_invalid_name(cand)) {
      last = ClientError::make(ClientErrorKind::NxDomain);
      continue;
    }
    // Matched against replies and records in the parser's form, so that a
    // name written with escapes finds its answer.
    auto wire_name = msg::canonical_name(cand);
    if (!wire_name) co_return util::unexpected(ClientError::make(ClientErrorKind::InvalidName));
    auto r = co_await resolve(*wire_name, type);
    if (!r && r.error().kind() == ClientErrorKind::NxDomain) {
      last = r.error();
      continue;
    }
    co_return r;
  }
  co_return util::unexpected(last ? *last : ClientError::make(ClientErrorKind::NxDomain));
}

// Tries the sources in a fixed order: address literal, localhost, the hosts file, then DNS. Each
// one that answers ends the lookup.
rt::awaitable<util::Result<std::vector<IpAddr>, ClientError>> DnsClient::lookup_ip(std::string name, bool v6) {
  auto norm = normalize_name(name);
  if (!norm) co_return util::unexpected(ClientError::make(ClientErrorKind::InvalidName));
  if (auto lit = IpAddr::parse(*norm)) co_return lit->v6 == v6 ? std::vector<IpAddr>{*lit} : std::vector<IpAddr>{};
  if (is_localhost_name(*norm))  // before the hosts file, which cannot move them
    co_return std::vector<IpAddr>{v6 ? *IpAddr::parse("::1") : *IpAddr::parse("127.0.0.1")};
  if (settings_.use_system_config && !is_invalid_name(*norm)) {
    // An empty result from the hosts file is not final; the name then goes on to DNS.
    if (auto h = system_.hosts.lookup(*norm, v6); !h.empty()) co_return h;
  }
  // Passes the name as given, not norm, because query has to see a trailing dot for itself.
  auto r = co_await query(std::move(name), v6 ? msg::RrType::AAAA : msg::RrType::A);
  if (!r) co_return util::unexpected(r.error());
  std::vector<IpAddr> out;
  for (const auto& rec : *r) out.push_back(rec.addr);
  co_return out;
}

// Uses neither the hosts file nor address literals. A name that exists without TXT records gives
// an empty list, while an unknown one gives the NxDomain error.
rt::awaitable<util::Result<std::vector<TxtRecordData>, ClientError>> DnsClient::lookup_txt(std::string name) {
  auto r = co_await query(std::move(name), msg::RrType::TXT);
  if (!r) co_return util::unexpected(r.error());
  std::vector<TxtRecordData> out;
  for (const auto& rec : *r) out.push_back(rec.txt);
  co_return out;
}

}  // namespace ruvo_dns
