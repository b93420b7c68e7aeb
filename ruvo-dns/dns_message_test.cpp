/*
 * Checks the message code on bytes and values in memory, with no network. Messages are built by
 * hand or with build_query(), sent through encode() and parse(), and compared with what went in;
 * damaged bytes must give an error or a readable message. The chain and TTL rules are also tested
 * on Message values directly, without the wire.
 */
#include "ruvo-dns/dns_message.hpp"

#include <gtest/gtest.h>

namespace ruvo_dns::msg {
namespace {

// Dereferences without a check, so it is meant for literals that are known to parse.
IpAddr ip(const char* t) { return *IpAddr::parse(t); }

Message response_to(std::string qname, RrType t) {
  Message m;
  m.id = 0x1234;
  m.response = true;
  m.qname = std::move(qname);
  m.qtype = static_cast<std::uint16_t>(t);
  return m;
}

TEST(DnsMessage, QueryRoundTrip) {
  auto q = build_query(77, "Host.Example", RrType::AAAA);
  ASSERT_TRUE(q) << q.error();
  auto m = parse(*q);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, 77);
  EXPECT_FALSE(m->response);
  EXPECT_TRUE(m->recursion_desired);
  // The parser lower-cases names, so this differs from the text given to build_query().
  EXPECT_EQ(m->qname, "host.example");
  EXPECT_EQ(m->qtype, 28);
  // Two dots in a row make an empty label, which no domain name may have.
  EXPECT_FALSE(build_query(1, "a..b", RrType::A).has_value());
}

TEST(DnsMessage, ResponseRoundTripKeepsEveryField) {
  auto m = response_to("web.example", RrType::TXT);
  m.truncated = true;
  m.rcode = Rcode::NxDomain;
  // The third TXT string needs its explicit length, or the zero byte would end it early. The
  // fourth checks that an empty string survives as an entry of its own.
  m.answers = {Record::a("web.example", 30, ip("192.0.2.1")), Record::a("web.example", 31, ip("2001:db8::1")),
               Record::txt_of("web.example", 60, {"ab", "c", std::string("\xff\x00z", 3), ""}),
               Record::cname("alias.example", 5, "web.example")};
  m.authority = {Record::soa("example", 900, 120)};
  auto wire = encode(m);
  ASSERT_TRUE(wire) << wire.error();
  auto back = parse(*wire);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->id, m.id);
  EXPECT_TRUE(back->response);
  EXPECT_TRUE(back->truncated);
  EXPECT_EQ(back->rcode, Rcode::NxDomain);
  EXPECT_EQ(back->answers, m.answers);
  ASSERT_EQ(back->authority.size(), 1u);
  // The smaller of TTL 900 and minimum 120.
  EXPECT_EQ(negative_ttl(*back), 120u);
  // The strings are joined without separators, and byte 0xff, which is not valid UTF-8, is
  // expected as U+FFFD.
  EXPECT_EQ(back->answers[2].txt.to_text(), "abc\xEF\xBF\xBD" + std::string(1, '\0') + "z");
}

TEST(DnsMessage, MalformedInputIsAnError) {
  // An empty input, half an id, and a complete twelve-byte header with nothing after it.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {}, {0x12}, {0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0},  // counts promise records that are not there
  };
  for (const auto& b : bad) EXPECT_FALSE(parse(b).has_value());
  auto wire = *encode(response_to("x.example", RrType::A));
  // The question ends in two bytes of type and two of class, so one byte of the type is left.
  wire.resize(wire.size() - 3);  // cut into the question
  EXPECT_FALSE(parse(wire).has_value());
}

TEST(DnsMessage, MutatedResponsesParseOrFailCleanly) {
  auto m = response_to("web.example", RrType::TXT);
  m.answers = {Record::txt_of("web.example", 60, {"relay=https://r.example/", "x"}),
               Record::cname("web.example", 5, "other.example"), Record::a("other.example", 9, ip("192.0.2.1"))};
  m.authority = {Record::soa("example", 900, 120)};
  const auto wire = *encode(m);
  // A fixed start value makes each run try the same inputs, so a failure can be repeated. It must
  // not be zero, because shifts and xors of zero stay zero.
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::size_t parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    auto w = wire;
    // One to four bytes of a fresh copy are overwritten. About one copy in four is then also cut
    // shorter, possibly to nothing.
    for (int k = 0, n = 1 + static_cast<int>(next() % 4); k < n; ++k) w[next() % w.size()] = static_cast<std::uint8_t>(next());
    if (next() % 4 == 0) w.resize(next() % w.size());
    // Failing to parse is an accepted outcome. A message that does parse is walked as well, since
    // changed names may form chains or loops that follow_chain() has to end.
    if (auto r = parse(w)) {
      ++parsed;
      (void)follow_chain(*r, r->qname, RrType::TXT);
      (void)negative_ttl(*r);
    }
  }
  EXPECT_GT(parsed, 0u);  // the loop reached the record readers, not only the header check
}

TEST(DnsMessage, FollowsCnameChains) {
  struct Case {
    const char* name;
    std::vector<Record> answers;
    RrType type;
    std::vector<std::string> want;  // address texts
    std::string final_name;
    std::uint32_t ttl;
    bool loop;
  };
  // The two-hop case expects 20, the smallest of 20, 70 and 90, and lists the final record first
  // to show that order does not matter.
  const Case cases[] = {
      {"direct", {Record::a("h", 50, ip("192.0.2.1")), Record::a("h", 40, ip("192.0.2.2"))}, RrType::A,
       {"192.0.2.1", "192.0.2.2"}, "h", 40, false},
      {"two hops, records out of order",
       {Record::a("c", 90, ip("192.0.2.3")), Record::cname("h", 20, "b"), Record::cname("b", 70, "c")}, RrType::A,
       {"192.0.2.3"}, "c", 20, false},
      {"other type skipped", {Record::a("h", 50, ip("2001:db8::9")), Record::a("h", 50, ip("192.0.2.4"))}, RrType::AAAA,
       {"2001:db8::9"}, "h", 50, false},
      {"dangling chain", {Record::cname("h", 10, "gone")}, RrType::A, {}, "gone", 0, false},
      {"records of another owner", {Record::a("other", 10, ip("192.0.2.5"))}, RrType::A, {}, "h", 0, false},
      {"loop", {Record::cname("h", 10, "b"), Record::cname("b", 10, "h")}, RrType::A, {}, "", 0, true},
  };
  for (const auto& c : cases) {
    Message m = response_to("h", c.type);
    m.answers = c.answers;
    auto r = follow_chain(m, "h", c.type);
    std::vector<std::string> got;
    for (const auto& rec : r.records) got.push_back(rec.addr.text());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(r.loop, c.loop) << c.name;
    // The name is compared only without a loop, and the TTL only where addresses are expected as
    // well.
    if (!c.loop) {
      EXPECT_EQ(r.final_name, c.final_name) << c.name;
      if (!c.want.empty()) {
        EXPECT_EQ(r.ttl, c.ttl) << c.name;
      }
    }
  }
}

TEST(DnsMessage, NegativeTtlIsSmallerOfSoaTtlAndMinimum) {
  Message m = response_to("h", RrType::A);
  EXPECT_EQ(negative_ttl(m), std::nullopt);
  // Here the TTL is the smaller value; the round trip above covers a smaller minimum.
  m.authority = {Record::soa("example", 30, 300)};
  EXPECT_EQ(negative_ttl(m), 30u);
}

}  // namespace
}  // namespace ruvo_dns::msg
