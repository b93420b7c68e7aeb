/*
 * Plays a server by hand against the HTTP/1.1 exchange, with no socket: first the exact request
 * bytes are checked, then a table of replies is fed to fresh exchanges and the body or failure
 * kind compared. The calls go in the order a client needs: take_output, feed until done, feed_end
 * if still open, then result.
 */
#include "ruvo-dns/doh.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ruvo_dns::doh {
namespace {

using Kind = Failure::Kind;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DohHttp1, RequestAndAnswers) {
  const auto query = bytes("QQ");
  auto ex = http1_exchange("dns.test", query);
  auto req = ex->take_output();
  EXPECT_EQ(std::string(req.begin(), req.end()),
            "POST /dns-query HTTP/1.1\r\nHost: dns.test\r\nContent-Type: application/dns-message\r\n"
            "Accept: application/dns-message\r\nContent-Length: 2\r\nConnection: close\r\n\r\nQQ");
  // The request is handed out once; a second call must not send it again.
  EXPECT_TRUE(ex->take_output().empty());

  struct Case {
    const char* name;
    std::string reply;
    // Empty when the reply must succeed; only then is `body` compared.
    std::optional<Kind> fails;
    std::string body;
  };
  // A length of 65536 is one over kMaxMessage and must fail on the head alone: no body follows,
  // yet the kind is Malformed, not Closed.
  const Case cases[] = {
      {"ok", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc", std::nullopt, "abc"},
      {"ok, header case and spaces", "HTTP/1.1 200 OK\r\nContent-LENGTH:   3  \r\nX: y\r\n\r\nabc", std::nullopt, "abc"},
      {"extra bytes after the body are left", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabc", std::nullopt, "a"},
      {"status", "HTTP/1.1 415 Unsupported Media Type\r\nContent-Length: 0\r\n\r\n", Kind::HttpStatus, ""},
      {"no length", "HTTP/1.1 200 OK\r\n\r\nabc", Kind::Malformed, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", Kind::Malformed, ""},
      {"over a DNS message", "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n", Kind::Malformed, ""},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", Kind::Malformed, ""},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\na", Kind::Malformed, ""},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", Kind::Malformed, ""},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", Kind::Closed, ""},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le", Kind::Closed, ""},
      {"head too long", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHead, 'x') + "\r\n\r\n", Kind::Malformed, ""},
  };
  for (const auto& c : cases) {
    // Whole, and one byte at a time: the same outcome.
    for (std::size_t piece : {c.reply.size(), std::size_t{1}}) {
      auto e = http1_exchange("dns.test", query);
      (void)e->take_output();
      auto in = bytes(c.reply);
      // Feeding stops once the exchange is done, so later bytes of a reply may never be offered.
      for (std::size_t at = 0; at < in.size() && !e->done(); at += piece)
        e->feed(std::span(in).subspan(at, std::min(piece, in.size() - at)));
      // Needed by the cut replies: with 2 of 5 body bytes in, only the end of the stream settles
      // the outcome as Closed.
      if (!e->done()) e->feed_end();
      ASSERT_TRUE(e->done()) << c.name;
      auto r = e->result();
      if (c.fails) {
        ASSERT_FALSE(r) << c.name << " in pieces of " << piece;
        EXPECT_EQ(r.error().kind, *c.fails) << c.name << ": " << r.error().text;
      } else {
        ASSERT_TRUE(r) << c.name << ": " << r.error().text;
        EXPECT_EQ(std::string(r->begin(), r->end()), c.body) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace ruvo_dns::doh
