/*
 * Drives the DNS client, and the resolver built on it, against scripted name servers on 127.0.0.1.
 * A test starts a server, sets a rule per name and record type, builds a client from settings that
 * point at that server, and blocks on a lookup. It then checks two things: the outcome, and the
 * server's log of queries, which shows what was answered without sending. Rules must be in place
 * before the lookup that needs them. Since caches and query logs are state that outlives a lookup,
 * the tests take either a fresh client or a count read beforehand when they check how many queries
 * a lookup cost.
 */
#include "ruvo-dns/dns_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ruvo-dns/resolver.hpp"
#include "testing/dns_server/dns_server.hpp"
#include "util/rt.hpp"

namespace ruvo_dns {
namespace {

using namespace std::chrono_literals;
using msg::Rcode;
using msg::Record;
using msg::RrType;
using testing_dns::DnsServer;
using testing_dns::Rule;

// For valid literals: the parse result is dereferenced without a check.
IpAddr ip(const char* t) { return *IpAddr::parse(t); }

// The other fields keep their defaults, so the rule simply answers; callers that need truncation,
// holding or an authority section set it on the returned rule.
Rule answering(std::vector<Record> answers) {
  Rule r;
  r.answers = std::move(answers);
  return r;
}

// Gives no server name, so a certificate would be checked against the address. The port is the
// server's plain one; the TLS and HTTPS cases build their own Nameserver with the port that
// enabling them returns.
Nameserver local(const DnsServer& s, Protocol p = Protocol::Udp) {
  return {ServerAddr{ip("127.0.0.1"), s.port()}, p, std::nullopt};
}

// Leaves use_system_config off, so the machine's own resolver and hosts files have no say in the
// results. The single attempt matters as much as the short timeout: tests compare exact query
// counts, and a retry would raise them.
DnsClientSettings settings_for(const DnsServer& s, util::rt::Clock clock = {}) {
  DnsClientSettings st;
  st.nameservers = {local(s)};
  st.clock = clock;
  st.query_timeout = 300ms;  // bounds the waits of the drop cases; nothing here measures it
  st.attempts = 1;
  return st;
}

// Keeps the order of the input, so comparing the result also checks the order of the answers.
std::vector<std::string> texts(const std::vector<IpAddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.text());
  return out;
}

// The error of kind `err`, else exactly the addresses `want`.
void expect_outcome(const util::Result<std::vector<IpAddr>, ClientError>& r, std::optional<ClientErrorKind> err,
                    const std::vector<std::string>& want, const std::string& label) {
  // A fatal assertion leaves just this function, not the test that called it, so a loop over cases
  // goes on to its next one; the label tells which case failed.
  if (err) {
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error().kind(), *err) << label << ": " << r.error().display();
  } else {
    ASSERT_TRUE(r) << label << ": " << r.error().display();
    EXPECT_EQ(texts(*r), want) << label;
  }
}

// Blocks the calling thread until the coroutine is done. Something that must happen while a lookup
// waits therefore needs a second task or thread.
template <class T>
T run(util::rt::awaitable<T> aw) {
  return util::rt::block_on(std::move(aw));
}

TEST(DnsClient, AddressAnswersTable) {
  auto server = DnsServer::start();
  Rule two;
  two.answers = {Record::a("two.test", 60, ip("192.0.2.1")), Record::a("two.test", 60, ip("192.0.2.2"))};
  server->set("two.test", RrType::A, two);
  Rule six;
  // The IPv6 address makes this the AAAA answer for the same name, so the two families of two.test
  // can be told apart by their results.
  six.answers = {Record::a("two.test", 60, ip("2001:db8::2"))};
  server->set("two.test", RrType::AAAA, six);
  Rule chain;
  chain.answers = {Record::cname("alias.test", 60, "mid.test"), Record::cname("mid.test", 60, "two.test"),
                   Record::a("two.test", 60, ip("192.0.2.9"))};
  server->set("alias.test", RrType::A, chain);
  Rule servfail;
  servfail.rcode = Rcode::ServFail;
  server->set("broken.test", RrType::A, servfail);
  Rule refused;
  refused.rcode = Rcode::Refused;
  server->set("refused.test", RrType::A, refused);
  Rule nodata;
  // No answer records but an SOA: the name exists without an address. The lookup must succeed with
  // an empty list, unlike NXDOMAIN, which is an error.
  nodata.authority = {Record::soa("test", 30, 30)};
  server->set("nodata.test", RrType::A, nodata);
  Rule garbled;
  garbled.garble = true;
  server->set("garbled.test", RrType::A, garbled);
  Rule dropped;
  // The server stays silent, so with one attempt the lookup ends in Timeout after the 300 ms of
  // settings_for().
  dropped.drop = true;
  server->set("dropped.test", RrType::A, dropped);
  Rule truncated = answering({Record::a("big.test", 60, ip("192.0.2.1")), Record::a("big.test", 60, ip("192.0.2.2"))});
  truncated.truncate_udp = true;
  server->set("big.test", RrType::A, truncated);

  // One lookup and its outcome: when err is set, want is not looked at.
  struct Case {
    const char* name;
    bool v6;
    std::optional<ClientErrorKind> err;
    std::vector<std::string> want;
  };
  // "TWO.test." must find the rule for "two.test", so neither letter case nor the final dot
  // counts. "absent.test" has no rule, which the server answers with NXDOMAIN. "bad..name" has an
  // empty label in the middle and is refused as a name.
  const Case cases[] = {
      {"two.test", false, std::nullopt, {"192.0.2.1", "192.0.2.2"}},
      {"TWO.test.", true, std::nullopt, {"2001:db8::2"}},
      {"alias.test", false, std::nullopt, {"192.0.2.9"}},
      {"absent.test", false, ClientErrorKind::NxDomain, {}},
      {"broken.test", false, ClientErrorKind::ServerError, {}},
      {"refused.test", false, ClientErrorKind::ServerError, {}},
      {"nodata.test", false, std::nullopt, {}},
      {"garbled.test", false, ClientErrorKind::InvalidResponse, {}},
      {"dropped.test", false, ClientErrorKind::Timeout, {}},
      {"big.test", false, std::nullopt, {"192.0.2.1", "192.0.2.2"}},
      {"bad..name", false, ClientErrorKind::InvalidName, {}},
  };
  for (const auto& c : cases) {
    // A new client per case brings a new cache, so no case can be answered by what an earlier one
    // left behind.
    auto client = DnsClient::build(settings_for(*server));
    expect_outcome(run(client->lookup_ip(c.name, c.v6)), c.err, c.want, c.name);
  }
  // The truncated answer was asked again over TCP.
  int udp = 0, tcp = 0;
  // The conditional picks the counter itself, which is then incremented.
  for (const auto& q : server->queries())
    if (q.name == "big.test") ++(q.tcp ? tcp : udp);
  EXPECT_EQ(udp, 1);
  EXPECT_EQ(tcp, 1);
}

TEST(DnsClient, TxtKeepsOnlyTxtRecordsInOrder) {
  auto server = DnsServer::start();
  Rule r;
  // The address record between the two TXT records must be dropped, leaving two results. The
  // strings of one record are joined without a separator, "ab" and "c" giving "abc". The lone byte
  // 0xff is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  r.answers = {Record::txt_of("_ruvo.x.test", 30, {"ab", "c"}), Record::a("_ruvo.x.test", 30, ip("192.0.2.1")),
               Record::txt_of("_ruvo.x.test", 30, {std::string("\xff", 1)})};
  server->set("_ruvo.x.test", RrType::TXT, r);
  auto client = DnsClient::build(settings_for(*server));
  auto got = run(client->lookup_txt("_ruvo.x.test."));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].to_text(), "abc");
  EXPECT_EQ((*got)[1].to_text(), "\xEF\xBF\xBD");
}

TEST(DnsClient, AnswersReservedAndLocalNamesWithoutSending) {
  auto server = DnsServer::start();
  auto client = DnsClient::build(settings_for(*server));
  // Covers a name below "invalid", one in mixed case with a final dot, and the bare label itself.
  for (const char* n : {"relay.invalid", "X.Records.INVALID.", "invalid"}) {
    auto a = run(client->lookup_ip(n, false));
    ASSERT_FALSE(a) << n;
    EXPECT_EQ(a.error().kind(), ClientErrorKind::NxDomain) << n;
    auto t = run(client->lookup_txt(n));
    ASSERT_FALSE(t) << n;
    EXPECT_EQ(t.error().kind(), ClientErrorKind::NxDomain) << n;
  }
  EXPECT_EQ(texts(*run(client->lookup_ip("localhost", false))), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(texts(*run(client->lookup_ip("a.localhost.", true))), std::vector<std::string>{"::1"});
  // An address literal is its own answer. Asked for the other family it gives an empty success,
  // not an error.
  EXPECT_EQ(texts(*run(client->lookup_ip("192.0.2.4", false))), std::vector<std::string>{"192.0.2.4"});
  EXPECT_TRUE(run(client->lookup_ip("192.0.2.4", true))->empty());
  // Every type of a localhost name is answered here: no records but the
  // loopback addresses.
  for (const char* n : {"localhost", "_ruvo.x.localhost."}) {
    auto t = run(client->lookup_txt(n));
    ASSERT_TRUE(t) << n << ": " << t.error().display();
    EXPECT_TRUE(t->empty()) << n;
  }
  // Holds for all the lookups above, the failed ones included.
  EXPECT_EQ(server->query_count(), 0u);
}

TEST(DnsClient, CnameChains) {
  auto server = DnsServer::start();
  // The answer stops at the target, without its records or an SOA: the
  // target is asked for in turn.
  server->set("partial.test", RrType::A, answering({Record::cname("partial.test", 60, "mid.test")}));
  // Finishes what the rule for partial.test starts: the first answer ends at mid.test, the second
  // question asks for mid.test and gets the last link with its address, hence two queries.
  server->set("mid.test", RrType::A,
              answering({Record::cname("mid.test", 60, "end.test"), Record::a("end.test", 60, ip("192.0.2.77"))}));
  // The target has no address and the answer says so (an SOA): no more
  // questions.
  Rule nodata = answering({Record::cname("nd.test", 60, "nd2.test")});
  nodata.authority = {Record::soa("test", 30, 30)};
  server->set("nd.test", RrType::A, nodata);
  // Long chains in one answer.
  std::vector<Record> long_chain;
  // Makes 40 links, l0 to l1 up to l39 to l40, and the address of l40 follows. All arrive in one
  // answer and cost one query; kMaxChainQueries bounds queries, not links.
  for (int i = 0; i < 40; ++i)
    long_chain.push_back(Record::cname("l" + std::to_string(i) + ".test", 60, "l" + std::to_string(i + 1) + ".test"));
  long_chain.push_back(Record::a("l40.test", 60, ip("192.0.2.78")));
  server->set("l0.test", RrType::A, answering(long_chain));
  // Loops, within one answer and across answers.
  server->set("loop.test", RrType::A,
              answering({Record::cname("loop.test", 60, "loop2.test"), Record::cname("loop2.test", 60, "loop.test")}));
  server->set("ping.test", RrType::A, answering({Record::cname("ping.test", 60, "pong.test")}));
  // ping.test leads to pong.test and pong.test back to ping.test. The repeated name ends the
  // lookup after two queries, long before the limit on chain queries; loop.test shows its loop
  // within one answer and stops after one.
  server->set("pong.test", RrType::A, answering({Record::cname("pong.test", 60, "ping.test")}));
  // A target that does not exist.
  server->set("dangling.test", RrType::A, answering({Record::cname("dangling.test", 60, "gone.test")}));

  // As in the address table, with the number of questions the lookup may cost the server.
  struct Case {
    const char* name;
    std::optional<ClientErrorKind> err;
    std::vector<std::string> want;
    std::size_t queries;
  };
  // For dangling.test the second question, for gone.test, finds no rule and gets NXDOMAIN, which
  // becomes the outcome of the whole lookup although the first name exists.
  const Case cases[] = {
      {"partial.test", std::nullopt, {"192.0.2.77"}, 2},
      {"nd.test", std::nullopt, {}, 1},
      {"l0.test", std::nullopt, {"192.0.2.78"}, 1},
      {"loop.test", ClientErrorKind::InvalidResponse, {}, 1},
      {"ping.test", ClientErrorKind::InvalidResponse, {}, 2},
      {"dangling.test", ClientErrorKind::NxDomain, {}, 2},
  };
  for (const auto& c : cases) {
    // The server is shared by the cases and its count keeps growing, so each case is measured as a
    // difference.
    std::size_t before = server->query_count();
    expect_outcome(run(DnsClient::build(settings_for(*server))->lookup_ip(c.name, false)), c.err, c.want, c.name);
    EXPECT_EQ(server->query_count() - before, c.queries) << c.name;
  }
  // The whole chain's answer is cached under the name asked.
  auto client = DnsClient::build(settings_for(*server));
  ASSERT_TRUE(run(client->lookup_ip("partial.test", false)));
  // Read after the first lookup has spent its two queries; the second lookup must add none,
  // neither for partial.test nor for mid.test.
  std::size_t before = server->query_count();
  EXPECT_EQ(texts(*run(client->lookup_ip("partial.test", false))), std::vector<std::string>{"192.0.2.77"});
  EXPECT_EQ(server->query_count(), before);
}

TEST(DnsClient, NamesWithEscapesFindTheirAnswers) {
  auto server = DnsServer::start();
  // One label "a.b" (an escaped dot), and "abc" written with a decimal escape.
  server->set("a\\.b.test", RrType::A, answering({Record::a("a\\.b.test", 60, ip("192.0.2.81"))}));
  server->set("abc.test", RrType::A, answering({Record::a("abc.test", 60, ip("192.0.2.82"))}));
  server->set("abc.test", RrType::TXT, answering({Record::txt_of("abc.test", 60, {"t"})}));
  auto client = DnsClient::build(settings_for(*server));
  // Has to stay the first lookup, since the last check reads the first query the server logged.
  auto dotted = run(client->lookup_ip("a\\.b.test", false));
  ASSERT_TRUE(dotted) << dotted.error().display();
  EXPECT_EQ(texts(*dotted), std::vector<std::string>{"192.0.2.81"});
  // The escape is decimal: 065 is "A", so the name reads "Abc.test" and matches the rule for
  // "abc.test" regardless of case. In the TXT lookup below, 098 is "b", giving "abc.test" again.
  auto decimal = run(client->lookup_ip("\\065bc.test", false));
  ASSERT_TRUE(decimal) << decimal.error().display();
  EXPECT_EQ(texts(*decimal), std::vector<std::string>{"192.0.2.82"});
  auto txt = run(client->lookup_txt("a\\098c.test"));
  ASSERT_TRUE(txt) << txt.error().display();
  EXPECT_EQ(txt->size(), 1u);
  // The server saw one label holding the dot, not two labels.
  EXPECT_EQ(server->queries().front().name, "a\\.b.test");
}

TEST(DnsClient, CachesUntilTheTtlRunsOutAndSharesTheCache) {
  auto server = DnsServer::start();
  Rule r;
  r.answers = {Record::a("c.test", 30, ip("192.0.2.30"))};
  server->set("c.test", RrType::A, r);
  // Time moves just through advance(), so cache expiry is exact and needs no waiting.
  util::rt::ManualClock mc;
  auto client = DnsClient::build(settings_for(*server, mc.clock()));
  ASSERT_TRUE(run(client->lookup_ip("c.test", false)));
  ASSERT_TRUE(run(client->lookup_ip("c.test", false)));
  EXPECT_FALSE(run(client->lookup_ip("gone.test", false)));  // NXDOMAIN, SOA TTL 60
  EXPECT_FALSE(run(client->lookup_ip("gone.test", false)));
  // One query for c.test and one for gone.test: the repeats came from the cache, the negative
  // answer included.
  EXPECT_EQ(server->query_count(), 2u);
  // A client built on the same cache (as a reset does) asks nothing.
  auto again = DnsClient::build(settings_for(*server, mc.clock()), client->cache());
  ASSERT_TRUE(run(again->lookup_ip("c.test", false)));
  EXPECT_EQ(server->query_count(), 2u);
  // Exactly the TTL of c.test: an entry is already stale when its age equals the TTL, so the third
  // query goes out.
  mc.advance(30s);
  ASSERT_TRUE(run(again->lookup_ip("c.test", false)));
  EXPECT_EQ(server->query_count(), 3u);
  // Now 60 s after the start, the age at which the NXDOMAIN entry for gone.test runs out, so it
  // costs the fourth query.
  mc.advance(30s);
  EXPECT_FALSE(run(again->lookup_ip("gone.test", false)));
  EXPECT_EQ(server->query_count(), 4u);
}

TEST(DnsClient, ServerListsAndTransports) {
  auto primary = DnsServer::start();
  auto fallback = DnsServer::start();
  Rule dead;
  // Silence, not an error code, is what sends the lookup on to the fallback server here, after the
  // primary's 300 ms.
  dead.drop = true;
  primary->set("f.test", RrType::A, dead);
  Rule ok;
  ok.answers = {Record::a("f.test", 30, ip("192.0.2.40"))};
  fallback->set("f.test", RrType::A, ok);
  primary->set("t.test", RrType::A, answering({Record::a("t.test", 30, ip("192.0.2.41"))}));

  auto st = settings_for(*primary);
  st.fallback_nameservers = {local(*fallback)};
  st.fallback_mode = FallbackMode::Deferred;
  // build() takes its settings by value, so the changes to st further down do not reach this
  // client.
  auto client = DnsClient::build(st);
  EXPECT_EQ(client->servers().size(), 2u);
  EXPECT_EQ(texts(*run(client->lookup_ip("f.test", false))), std::vector<std::string>{"192.0.2.40"});

  st.fallback_mode = FallbackMode::IfSystemEmpty;
  // With a primary server given, the fallback is left out. Once the primary list is cleared, the
  // one server counted below is the fallback.
  EXPECT_EQ(DnsClient::build(st)->servers().size(), 1u);
  st.nameservers.clear();
  EXPECT_EQ(DnsClient::build(st)->servers().size(), 1u);

  auto tcp_st = settings_for(*primary);
  tcp_st.nameservers = {local(*primary, Protocol::Tcp)};
  EXPECT_EQ(texts(*run(DnsClient::build(tcp_st)->lookup_ip("t.test", false))), std::vector<std::string>{"192.0.2.41"});
  // The rule for t.test does not truncate, so TCP was used from the start and not as a retry.
  EXPECT_TRUE(primary->queries().back().tcp);

  auto none = settings_for(*primary);
  // settings_for() sets no fallback either, so there is nobody to ask.
  none.nameservers.clear();
  EXPECT_EQ(run(DnsClient::build(none)->lookup_ip("t.test", false)).error().kind(), ClientErrorKind::NoNameservers);
  auto tls = settings_for(*primary);
  // The tls field stays unset, and the lookup must report that rather than a failed connection.
  tls.nameservers = {local(*primary, Protocol::Tls)};
  EXPECT_EQ(run(DnsClient::build(tls)->lookup_ip("t.test", false)).error().kind(), ClientErrorKind::NoTlsConfig);
}

TEST(DnsClient, SystemConfigGivesHostsAndSearchDomains) {
  auto server = DnsServer::start();
  server->set("box.lan", RrType::A, answering({Record::a("box.lan", 30, ip("192.0.2.50"))}));
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("ruvo_dns_client_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // build() reads it.
  std::ofstream(dir / "resolv.conf") << "search lan\noptions timeout:1 attempts:1\n";  // no servers of its own
  std::ofstream(dir / "hosts") << "192.0.2.60 printer.lan printer\n";
  auto st = settings_for(*server);
  st.use_system_config = true;
  st.system_paths = {(dir / "resolv.conf").string(), (dir / "hosts").string()};
  auto client = DnsClient::build(st);
  // "printer" is the second name on the hosts line, so aliases count too, and the answer comes
  // without a query.
  EXPECT_EQ(texts(*run(client->lookup_ip("printer", false))), std::vector<std::string>{"192.0.2.60"});
  EXPECT_EQ(server->query_count(), 0u);
  // The search domain turns "box" into "box.lan", which has to be the first name sent.
  EXPECT_EQ(texts(*run(client->lookup_ip("box", false))), std::vector<std::string>{"192.0.2.50"});
  ASSERT_GE(server->query_count(), 1u);
  EXPECT_EQ(server->queries().front().name, "box.lan");
  std::filesystem::remove_all(dir);
}

// Turns off the system configuration and the fallback, so the loopback server is the one server a
// lookup can reach.
DnsResolverBuilder loopback_builder(const DnsServer& s) {
  DnsResolverBuilder b;
  b.use_system_config = false;
  b.fallback = std::nullopt;
  b.nameservers = {local(s)};
  return b;
}

TEST(DnsResolverLoopback, LookupsErrorsAndReservedNames) {
  auto server = DnsServer::start();
  server->set("h.test", RrType::A, answering({Record::a("h.test", 60, ip("192.0.2.70"))}));
  Rule servfail;
  servfail.rcode = Rcode::ServFail;
  server->set("sf.test", RrType::A, servfail);
  auto resolver = dns_resolver_build(loopback_builder(*server));
  EXPECT_EQ(resolver.current()->debug(), "DefaultResolver");
  EXPECT_EQ(texts(*run(resolver.lookup_ipv4("h.test", 3s))), std::vector<std::string>{"192.0.2.70"});
  auto nx = run(resolver.lookup_ipv4("nope.test", 3s));
  ASSERT_FALSE(nx);
  EXPECT_EQ(nx.error().display(), "Domain name does not exist (NXDOMAIN)");
  auto sf = run(resolver.lookup_ipv4("sf.test", 3s));
  ASSERT_FALSE(sf);
  // SERVFAIL becomes the general Resolve kind and keeps its cause as source(), while NXDOMAIN has
  // a kind of its own.
  EXPECT_EQ(sf.error().kind(), DnsLookupKind::Resolve);
  ASSERT_NE(sf.error().source(), nullptr);
  std::size_t before = server->query_count();
  for (const char* n : {"relay.invalid", "records.staging.invalid."}) {
    auto a = run(resolver.lookup_ipv4(n, 3s));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), DnsLookupKind::NxDomain);
    EXPECT_EQ(run(resolver.lookup_txt(n, 3s)).error().kind(), DnsLookupKind::NxDomain);
  }
  EXPECT_EQ(server->query_count(), before);
}

TEST(DnsResolverLoopback, LinkChangeRestartsAQueryInFlightAndKeepsTheCache) {
  auto server = DnsServer::start();
  Rule held = answering({Record::a("h.test", 60, ip("192.0.2.80"))});
  // The server logs the query but keeps the answer back until release_held(), which leaves the
  // lookup in flight for as long as the test needs.
  held.hold = true;
  server->set("h.test", RrType::A, held);
  auto b = loopback_builder(*server);
  b.clock = util::rt::Clock::real();
  auto resolver = dns_resolver_build(b);
  auto first = resolver.current();
  // The closure lives until the end of this full expression and run() blocks within it, so the
  // captured references stay valid while the coroutine runs.
  auto r = run([&]() -> util::rt::awaitable<LookupResult<std::vector<IpAddr>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    util::rt::SpawnOptions o;
    o.own_strand = false;
    auto h = util::rt::spawn(ex, resolver.lookup_ipv4("h.test", 10s), o);
    auto real = util::rt::Clock::real();
    // The link change must come after the first query has reached the server, or there would be
    // nothing in flight to restart. The wait is bounded at about 1000 times 5 ms, 5 s, within the
    // lookup's own 10 s.
    for (int i = 0; i < 1000 && server->query_count() < 1; ++i) co_await real.sleep_for(5ms);
    resolver.on_link_change();
    // Answers are released once the restarted lookup has sent its own query; released earlier, the
    // first query could be answered and the restart would go unproven.
    for (int i = 0; i < 1000 && server->query_count() < 2; ++i) co_await real.sleep_for(5ms);
    server->release_held();
    auto j = co_await h.join();
    if (!j) util::panic("lookup task failed");
    co_return std::move(*j);
  }());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(texts(*r), std::vector<std::string>{"192.0.2.80"});
  EXPECT_EQ(server->query_count(), 2u);
  EXPECT_NE(resolver.current(), first);
  // The new client shares the answers of the old one.
  resolver.on_link_change();
  // Yet another client is in use now, and the rule still holds its answers, so an immediate
  // success shows that the cache was carried over.
  EXPECT_TRUE(run(resolver.lookup_ipv4("h.test", 3s)));
  EXPECT_EQ(server->query_count(), 2u);
  // Emptying the cache forces a third query, which the server holds again.
  resolver.current()->clear_cache();
  server->release_held();
  // run() blocks this thread until the answer comes, and the answer waits for release_held(), so
  // another thread has to release it once the third query is in.
  std::thread releaser([&] {
    server->wait_for_queries(3);
    server->release_held();
  });
  // Must not be a fatal assertion: returning before join() would destroy a joinable thread, which
  // terminates the process.
  EXPECT_TRUE(run(resolver.lookup_ipv4("h.test", 10s)));
  releaser.join();
  EXPECT_EQ(server->query_count(), 3u);
}

using testing_dns::trusting;

TEST(DnsClient, NameServersOverTls) {
  auto server = DnsServer::start();
  server->set("h.test", RrType::A, answering({Record::a("h.test", 60, ip("192.0.2.100"))}));
  // Issued for both the name and the address, so the cases with and without a server name can each
  // succeed.
  auto cert = testing_dns::make_test_certificate("dns.test", "127.0.0.1");
  std::uint16_t port = server->enable_tls(cert);
  auto other = testing_dns::make_test_certificate("dns.test");  // same name, another key
  // server_name is what the certificate is checked against, the address when empty; trust_ours
  // chooses whether the client's trust root is the server's certificate or the other one.
  struct Case {
    const char* name;
    std::optional<std::string> server_name;
    bool trust_ours;
    bool ok;
  };
  const Case cases[] = {
      {"by name", "dns.test", true, true},
      {"by address", std::nullopt, true, true},
      {"wrong name", "wrong.test", true, false},
      {"untrusted certificate", "dns.test", false, false},
  };
  for (const auto& c : cases) {
    auto st = settings_for(*server);
    // Replaces the 300 ms of settings_for(), as a handshake comes before the query and none of
    // these cases is meant to time out.
    st.query_timeout = 5s;
    st.nameservers = {Nameserver{ServerAddr{ip("127.0.0.1"), port}, Protocol::Tls, c.server_name}};
    st.tls = trusting(c.trust_ours ? cert : other);
    auto r = run(DnsClient::build(st)->lookup_ip("h.test", false));
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(texts(*r), std::vector<std::string>{"192.0.2.100"}) << c.name;
      EXPECT_TRUE(server->queries().back().tcp);
    } else {
      ASSERT_FALSE(r) << c.name;
      // A certificate that fails the check counts as a transport failure, so with no other server
      // left the kind is NoConnections.
      EXPECT_EQ(r.error().kind(), ClientErrorKind::NoConnections) << c.name;
    }
  }
  std::uint16_t https_port = server->enable_https(cert);
  for (const auto& c : cases) {
    auto st = settings_for(*server);
    st.query_timeout = 5s;
    st.nameservers = {Nameserver{ServerAddr{ip("127.0.0.1"), https_port}, Protocol::Https, c.server_name}};
    st.tls = trusting(c.trust_ours ? cert : other);
    auto r = run(DnsClient::build(st)->lookup_ip("h.test", false));
    if (c.ok) {
      ASSERT_TRUE(r) << "https " << c.name << ": " << r.error().display();
      EXPECT_EQ(texts(*r), std::vector<std::string>{"192.0.2.100"}) << c.name;
    } else {
      ASSERT_FALSE(r) << "https " << c.name;
      EXPECT_EQ(r.error().kind(), ClientErrorKind::NoConnections) << c.name;
    }
  }
  auto heads = server->https_heads();
  // Four lookups but two request heads: a client that rejects the certificate sends no request.
  // The heads follow the order of the cases, so the first names dns.test as host and the second
  // the address.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("POST /dns-query HTTP/1.1\r\nHost: dns.test\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("Content-Type: application/dns-message\r\n"), std::string::npos);
  EXPECT_NE(heads[1].find("Host: 127.0.0.1\r\n"), std::string::npos);
  // The client offered HTTP/1.1 beside "h2", and the server took it.
  for (const auto& alpn : server->https_alpn()) EXPECT_EQ(alpn, "http/1.1");
  // The loop above passes on an empty list, so this shows that a protocol was in fact recorded.
  EXPECT_FALSE(server->https_alpn().empty());
  // A query answered with NXDOMAIN over HTTPS is still NXDOMAIN.
  auto st = settings_for(*server);
  st.nameservers = {Nameserver{ServerAddr{ip("127.0.0.1"), https_port}, Protocol::Https, "dns.test"}};
  st.tls = trusting(cert);
  EXPECT_EQ(run(DnsClient::build(st)->lookup_ip("absent.test", false)).error().kind(), ClientErrorKind::NxDomain);

  // A server that takes "h2" is asked over HTTP/2.
  server->set_https_h2(true);
  // The client's settings are the same as before; the switch to HTTP/2 comes from the server's
  // choice in ALPN alone.
  auto h2 = run(DnsClient::build(st)->lookup_ip("h.test", false));
  ASSERT_TRUE(h2) << h2.error().display();
  EXPECT_EQ(texts(*h2), std::vector<std::string>{"192.0.2.100"});
  EXPECT_EQ(server->https_alpn().back(), "h2");
  const auto h2_head = server->https_heads().back();
  // In HTTP/2 the method and path travel as pseudo-header fields, and ":authority" takes the place
  // of Host.
  for (const char* field : {":method: POST\r\n", ":path: /dns-query\r\n", ":authority: dns.test\r\n",
                            "content-type: application/dns-message\r\n"})
    EXPECT_NE(h2_head.find(field), std::string::npos) << field << " in " << h2_head;
  EXPECT_EQ(run(DnsClient::build(st)->lookup_ip("absent.test", false)).error().kind(), ClientErrorKind::NxDomain);
}

TEST(DnsResolverLoopback, ResetReadsTheSystemConfigurationAnew) {
  auto server = DnsServer::start();
  auto dir = std::filesystem::temp_directory_path() / ("ruvo_dns_reset_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "resolv.conf") << "options attempts:1\n";
  std::ofstream(dir / "hosts") << "192.0.2.90 moved.lan\n";
  auto b = loopback_builder(*server);
  b.use_system_config = true;
  b.system_paths = {(dir / "resolv.conf").string(), (dir / "hosts").string()};
  auto resolver = dns_resolver_build(b);
  EXPECT_EQ(texts(*run(resolver.lookup_ipv4("moved.lan", 3s))), std::vector<std::string>{"192.0.2.90"});
  std::ofstream(dir / "hosts", std::ios::trunc) << "192.0.2.91 moved.lan\n";
  EXPECT_EQ(texts(*run(resolver.lookup_ipv4("moved.lan", 3s))), std::vector<std::string>{"192.0.2.90"});
  resolver.on_link_change();
  // The reset keeps the cache, so the new address also shows that a hosts-file answer is not
  // overridden by an older cached one.
  EXPECT_EQ(texts(*run(resolver.lookup_ipv4("moved.lan", 3s))), std::vector<std::string>{"192.0.2.91"});
  EXPECT_EQ(server->query_count(), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ruvo_dns
