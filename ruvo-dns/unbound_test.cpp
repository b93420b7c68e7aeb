// The client against a real resolver (unbound) on loopback, over every
// transport: plain DNS, DNS over TLS and DNS over HTTPS, which unbound
// serves only over HTTP/2.
#include <gtest/gtest.h>

#include "ruvo-dns/dns_client.hpp"
#include "testing/dns_server/unbound.hpp"
#include "util/rt.hpp"

namespace ruvo_dns {
namespace {

using namespace std::chrono_literals;
using testing_dns::Unbound;

// Dereferences the parse result unchecked, so pass only literals that are valid addresses.
IpAddr ip(const char* t) { return *IpAddr::parse(t); }

std::vector<std::string> texts(const std::vector<IpAddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.text());
  return out;
}

using testing_dns::trusting;

// A chain of `n` CNAME links c0 -> c1 -> ... -> end.test.
std::vector<std::string> chain_data(int n) {
  std::vector<std::string> out;
  // For n = 2 this yields c0 -> c1 and c1 -> end.test; the address record follows, so n links make
  // n + 1 records.
  for (int i = 0; i < n; ++i)
    out.push_back("c" + std::to_string(i) + ".test. 60 IN CNAME " +
                  (i + 1 == n ? std::string("end.test.") : "c" + std::to_string(i + 1) + ".test."));
  out.push_back("end.test. 60 IN A 192.0.2.9");
  return out;
}

class UnboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here returns before server_ is set, and gtest then leaves the test body out, so no
    // test meets a null server.
    if (Unbound::binary().empty()) GTEST_SKIP() << "no unbound binary on this machine";
    auto data = chain_data(20);
    // The TXT entry is one record with two character-strings. In the last name the backslash keeps
    // the dot inside a single label, esc.aped, below test.
    data.insert(data.end(), {"h.test. 60 IN A 192.0.2.1", "h.test. 60 IN AAAA 2001:db8::1",
                             "_ruvo.x.test. 60 IN TXT \"relay=https://relay.test/\" \"x\"",
                             "esc\\.aped.test. 60 IN A 192.0.2.5"});
    server_ = Unbound::start({"test."}, data);
  }

  // Needs the server started by SetUp, as ports and certificate come from it. UDP and TCP share
  // the plain DNS port; TLS and HTTPS each have their own.
  DnsClientSettings settings(Protocol p) const {
    DnsClientSettings st;
    std::uint16_t port = p == Protocol::Tls ? server_->tls_port() : p == Protocol::Https ? server_->https_port()
                                                                                          : server_->dns_port();
    st.nameservers = {Nameserver{ServerAddr{ip("127.0.0.1"), port}, p, std::string("dns.test")}};
    st.tls = trusting(server_->certificate());
    st.query_timeout = 5s;
    st.attempts = 1;
    return st;
  }

  std::unique_ptr<Unbound> server_;
};

TEST_F(UnboundTest, EveryTransportAnswers) {
  for (Protocol p : {Protocol::Udp, Protocol::Tcp, Protocol::Tls, Protocol::Https}) {
    SCOPED_TRACE(static_cast<int>(p));
    auto client = DnsClient::build(settings(p));
    auto a = util::rt::block_on(client->lookup_ip("h.test", false));
    ASSERT_TRUE(a) << a.error().display() << "\n" << server_->log();
    EXPECT_EQ(texts(*a), std::vector<std::string>{"192.0.2.1"});
    // Upper case and the closing dot must still find the record entered as h.test, because DNS
    // names compare without regard to case.
    auto aaaa = util::rt::block_on(client->lookup_ip("H.TEST.", true));
    ASSERT_TRUE(aaaa) << aaaa.error().display();
    EXPECT_EQ(texts(*aaaa), std::vector<std::string>{"2001:db8::1"});
    auto txt = util::rt::block_on(client->lookup_txt("_ruvo.x.test"));
    ASSERT_TRUE(txt) << txt.error().display();
    ASSERT_EQ(txt->size(), 1u);
    // The two strings join without a separator, so the lone x lands right after the slash.
    EXPECT_EQ((*txt)[0].to_text(), "relay=https://relay.test/x");
    // A name missing from the served data has to come back as an error of its own kind, not as an
    // empty success.
    auto nx = util::rt::block_on(client->lookup_ip("absent.test", false));
    ASSERT_FALSE(nx);
    EXPECT_EQ(nx.error().kind(), ClientErrorKind::NxDomain) << nx.error().display();
    auto esc = util::rt::block_on(client->lookup_ip("esc\\.aped.test", false));
    ASSERT_TRUE(esc) << esc.error().display();
    EXPECT_EQ(texts(*esc), std::vector<std::string>{"192.0.2.5"});
  }
}

// Starting at c0 the answer passes through all 20 links to end.test, and only the final address
// may appear in the result.
TEST_F(UnboundTest, LongCnameChainsResolve) {
  for (Protocol p : {Protocol::Udp, Protocol::Https}) {
    auto client = DnsClient::build(settings(p));
    auto a = util::rt::block_on(client->lookup_ip("c0.test", false));
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(texts(*a), std::vector<std::string>{"192.0.2.9"});
  }
}

}  // namespace
}  // namespace ruvo_dns
