/*
 * Tests the packet format by assembling DNS messages byte by byte and comparing or feeding them to
 * the real code, so the encoder is not checked merely against its own parser. The append helpers
 * and header() write the message, and assemble() signs it and adds the packet header. Because
 * assemble() signs whatever it is given, malformed messages can get past the signature check and
 * reach the later steps. Keys come from fixed seeds and clocks are mostly injected, which makes
 * sizes and bytes predictable. The remaining tests cover timestamp order, size limits, tampering,
 * answer selection and name normalisation.
 */
#include "ruvo-dns/signed_packet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>

namespace ruvo_dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The same fill gives the same key on each run, and different fills stand for different endpoints.
SecretKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SecretKey::from_seed(seed);
}

// Only the clock stands still: the first next() gives us, the following one us + 1. Timestamps
// holds an atomic and cannot be copied or moved, so it has to be returned directly as a temporary.
Timestamps fixed_clock(std::uint64_t us) {
  return Timestamps([us] { return std::optional<std::uint64_t>(us); });
}

void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void append(Bytes& b, std::initializer_list<std::uint8_t> l) { b.insert(b.end(), l); }

// A name in wire form, labels spelled out.
void append_name(Bytes& b, std::initializer_list<std::string_view> labels) {
  for (auto l : labels) {
    // The length goes into one byte. {"_ruvo", z} takes 1 + 5 + 1 + 52 + 1 = 60 bytes, a figure
    // the size limits test counts on.
    b.push_back(static_cast<std::uint8_t>(l.size()));
    append(b, l);
  }
  b.push_back(0);
}

// type, class, ttl, rdlength and rdata of one TXT record with the given
// character-strings.
void append_txt(Bytes& b, std::initializer_list<std::string_view> strings, std::uint32_t ttl = 30,
                std::uint16_t type = 16) {
  std::size_t rdlen = 0;
  for (auto s : strings) rdlen += 1 + s.size();
  append(b, {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1,
             static_cast<std::uint8_t>(ttl >> 24), static_cast<std::uint8_t>(ttl >> 16),
             static_cast<std::uint8_t>(ttl >> 8), static_cast<std::uint8_t>(ttl),
             static_cast<std::uint8_t>(rdlen >> 8), static_cast<std::uint8_t>(rdlen)});
  for (auto s : strings) {
    b.push_back(static_cast<std::uint8_t>(s.size()));
    append(b, s);
  }
}

// Twelve bytes: id 0, the response bit, and the answer count at offsets 6 and 7; the other counts
// stay 0. This has to match what the builder sets for the byte comparisons to hold. The count is
// taken on trust, so a test can announce more answers than it appends.
Bytes header(std::uint16_t ancount) {
  return {0, 0, 0x80, 0, 0, 0, static_cast<std::uint8_t>(ancount >> 8), static_cast<std::uint8_t>(ancount), 0, 0, 0, 0};
}

// Key, signature, timestamp and message, signed as a builder would.
Bytes assemble(const SecretKey& sk, std::uint64_t ts, const Bytes& dns) {
  // Uses the production signed_message, so this helper alone would not notice a change of the
  // signed text; GoldenBytes spells out the prefix for that reason.
  auto sig = ruvo_base::sign_message(sk, signed_message(ts, dns));
  Bytes b(sk.public_key().as_bytes().begin(), sk.public_key().as_bytes().end());
  b.insert(b.end(), sig.as_bytes().begin(), sig.as_bytes().end());
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
  b.insert(b.end(), dns.begin(), dns.end());
  return b;
}

// Gives the list a real container, since the builder takes a span and owns nothing. A temporary
// result is fine inside a call, as it lives until the full expression ends.
std::vector<std::pair<EndpointAttr, std::string>> pairs(
    std::initializer_list<std::pair<EndpointAttr, std::string>> l) {
  return l;
}

TEST(SignedPacket, GoldenBytes) {
  auto sk = key(7);
  // Eight different bytes in rising order, so a swapped or shifted byte in the timestamp field
  // shows up.
  auto ts = fixed_clock(0x0001020304050607);
  auto recs = pairs({{EndpointAttr::Relay, "https://r.example/"}, {EndpointAttr::Addr, "1.2.3.4:5"}});
  auto p = SignedPacket::from_endpoint_records(sk, "_ruvo", recs, 30, ts);
  ASSERT_TRUE(p) << p.error().report();

  std::string z = ruvo_base::public_key_to_z32(sk.public_key());
  Bytes dns = header(2);
  append_name(dns, {"_ruvo", z});
  append_txt(dns, {"relay=https://r.example/"});
  // 0xC00C is a compression pointer to offset 12, the first byte after the header, where the first
  // owner name begins.
  append(dns, {0xC0, 0x0C});  // the second owner points to the first
  append_txt(dns, {"addr=1.2.3.4:5"});
  // The message comes to 12 + 60 + 10 + 25 for the first record and 2 + 10 + 15 for the second,
  // 134 bytes in all.
  EXPECT_EQ(Bytes(p->dns_message().begin(), p->dns_message().end()), dns);

  auto bytes = p->as_bytes();
  ASSERT_EQ(bytes.size(), 104 + dns.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 32, sk.public_key().as_bytes().begin()));
  EXPECT_EQ(Bytes(bytes.begin() + 96, bytes.begin() + 104), (Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(p->timestamp(), 0x0001020304050607u);
  // Comparing whole packets works because Ed25519 is deterministic: the same key and message give
  // the same signature.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), assemble(sk, 0x0001020304050607, dns));

  auto msg = signed_message(p->timestamp(), dns);
  // The decimal form of the timestamp above. The prefix is written out by hand so that the signed
  // text itself is pinned.
  std::string prefix = "3:seqi283686952306183e1:v" + std::to_string(dns.size()) + ":";
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + prefix.size()), prefix);
  EXPECT_TRUE(ruvo_base::verify_signature(sk.public_key(), msg, *ruvo_base::signature_from_slice(p->signature_bytes())));

  EXPECT_EQ(p->public_key(), sk.public_key());
  EXPECT_EQ(p->txt_texts("_ruvo"), (std::vector<std::string>{"relay=https://r.example/", "addr=1.2.3.4:5"}));
}

TEST(SignedPacket, EmptyRecord) {
  auto sk = key(1);
  EndpointInfo info(sk.public_key(), EndpointData{});
  auto p = info.to_signed_packet(sk, 30);
  ASSERT_TRUE(p);
  // 104 bytes of packet header plus the 12-byte DNS header.
  EXPECT_EQ(p->as_bytes().size(), 116u);
  EXPECT_EQ(Bytes(p->dns_message().begin(), p->dns_message().end()), header(0));

  auto verified = SignedPacket::from_bytes_verified(p->as_bytes());
  ASSERT_TRUE(verified);
  // An endpoint without data must come back as empty attributes under the right id, not as an
  // error.
  auto attrs = TxtAttributes::from_signed_packet(*verified);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->endpoint_id(), sk.public_key());
  EXPECT_TRUE(attrs->attrs().empty());
  auto back = EndpointInfo::from_signed_packet(*verified);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, info);
}

TEST(SignedPacket, RecordRoundTripKeepsValuesWithEquals) {
  auto sk = key(2);
  // The relay query and the user data both contain "=", so reading them back works only if a text
  // is divided at its first one.
  auto data = endpoint_data_from_addrs({*RelayUrl::parse("https://relay.example/?token=a=b"),
                                        ruvo_base::SocketAddr(boost::asio::ip::make_address("192.0.2.9"), 7),
                                        CustomAddr(3, Bytes(40, 0xab))});
  data.set_user_data(*UserData::make("key=dmFsdWU="));
  EndpointInfo info(sk.public_key(), data);
  auto p = info.to_signed_packet(sk, 30);
  ASSERT_TRUE(p);
  // Takes the relay route, where the key is stripped and supplied separately; equality with the
  // original shows that nothing else was lost.
  auto verified = SignedPacket::from_relay_payload(sk.public_key(), p->to_relay_payload());
  ASSERT_TRUE(verified) << verified.error().report();
  EXPECT_EQ(*verified, *p);
  auto back = EndpointInfo::from_signed_packet(*verified);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, info);
}

TEST(Timestamps, StrictlyIncreasing) {
  std::optional<std::uint64_t> now = 1000;
  // Captures now by reference, so the assignments below move the clock between calls.
  Timestamps ts([&] { return now; });
  EXPECT_EQ(ts.next(), 1000u);
  EXPECT_EQ(ts.next(), 1001u);  // the same microsecond
  now = 5000;
  EXPECT_EQ(ts.next(), 5000u);
  now = 10;  // clock set back
  EXPECT_EQ(ts.next(), 5001u);
  now = std::nullopt;  // before 1970
  EXPECT_EQ(ts.next(), 5002u);

  // Two builds in the same microsecond.
  auto sk = key(3);
  // From a fresh start the first build gets max(42, 0 + 1) = 42 and the second max(42, 42 + 1) =
  // 43.
  auto fixed = fixed_clock(42);
  auto a = SignedPacket::from_endpoint_records(sk, "_ruvo", {}, 30, fixed);
  auto b = SignedPacket::from_endpoint_records(sk, "_ruvo", {}, 30, fixed);
  EXPECT_EQ(a->timestamp(), 42u);
  EXPECT_EQ(b->timestamp(), 43u);

  // The process source follows the system clock.
  auto c = SignedPacket::from_endpoint_records(sk, "_ruvo", {}, 30);
  ASSERT_TRUE(c);
  // A source counting in milliseconds or seconds would fall short of this bound by a factor of a
  // thousand or more.
  EXPECT_GE(c->timestamp(), 1'700'000'000'000'000u);
  // Holds as long as nothing else draws from the process-wide source in between.
  EXPECT_EQ(Timestamps::process().last(), c->timestamp());
}

TEST(Timestamps, DistinctAcrossThreads) {
  auto ts = fixed_clock(7);
  // Sized before the threads start, so the references they hold into it stay valid. Each thread
  // writes to its own vector and shares only ts.
  std::vector<std::vector<std::uint64_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&ts, &g] {
      for (int i = 0; i < 2000; ++i) g.push_back(ts.next());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 8000u);
  // Four threads take 2000 numbers each. 8000 distinct values from 7 up to 8006 leave no gap, so a
  // lost exchange does not use up a number.
  EXPECT_EQ(*all.rbegin(), 7u + 7999u);
}

TEST(SignedPacket, VerifySizeAndContentErrors) {
  auto sk = key(4);
  auto good = assemble(sk, 1, header(0));
  Bytes short_header = header(0);
  // Eleven bytes, one short of a DNS header, but signed correctly, so the failure comes from the
  // parser.
  short_header.pop_back();
  Bytes cut_dns = header(1);  // promises an answer it does not hold
  append_name(cut_dns, {"_ruvo"});
  struct Case {
    const char* what;
    Bytes bytes;
    SignedPacketVerifyErrorKind kind;
    std::string display;
  } cases[] = {
      {"empty", {}, SignedPacketVerifyErrorKind::TooShort, "Signed packet too short: 0 bytes (min 104)"},
      {"103 bytes", Bytes(good.begin(), good.begin() + 103), SignedPacketVerifyErrorKind::TooShort,
       "Signed packet too short: 103 bytes (min 104)"},
      {"1105 bytes", Bytes(1105, 0), SignedPacketVerifyErrorKind::TooLarge,
       "Signed packet too large: 1105 bytes (max 1104)"},
      {"signed empty message", assemble(sk, 1, {}), SignedPacketVerifyErrorKind::DnsError, "DNS decoding error"},
      {"signed truncated message", assemble(sk, 1, cut_dns), SignedPacketVerifyErrorKind::DnsError,
       "DNS decoding error"},
      {"signed short header", assemble(sk, 1, short_header),
       SignedPacketVerifyErrorKind::DnsError, "DNS decoding error"},
      {"truncated packet", Bytes(good.begin(), good.end() - 1), SignedPacketVerifyErrorKind::SignatureError,
       "Invalid signature"},
  };
  // The cases also pin the order of the checks: size problems are reported before the key is
  // looked at, and the truncated packet, at 115 bytes, is long enough and fails on its signature
  // instead of in the parser.
  for (const auto& c : cases) {
    auto r = SignedPacket::from_bytes_verified(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().display(), c.display) << c.what;
  }
  EXPECT_EQ(SignedPacket::from_bytes_verified(Bytes(1105, 0)).error().len(), 1105u);
  EXPECT_NE(SignedPacket::from_bytes_verified(assemble(sk, 1, {})).error().source(), nullptr);

  // 1104 bytes: size accepted, then the key is checked.
  Bytes big(1104, 0);
  // y = p + 1 is not a canonical point encoding.
  big[0] = 0xee;
  std::fill(big.begin() + 1, big.begin() + 31, 0xff);
  big[31] = 0x7f;
  auto r = SignedPacket::from_bytes_verified(big);
  EXPECT_EQ(r.error().kind(), SignedPacketVerifyErrorKind::InvalidKey);
  EXPECT_EQ(r.error().display(), "Invalid public key");
  std::fill(big.begin(), big.begin() + 32, 0);  // a point, but no signature verifies against it
  EXPECT_EQ(SignedPacket::from_bytes_verified(big).error().kind(), SignedPacketVerifyErrorKind::SignatureError);
}

TEST(SignedPacket, EveryTamperedByteIsRefused) {
  auto sk = key(5);
  auto ts = fixed_clock(99);
  auto recs = pairs({{EndpointAttr::Relay, "https://r.example/"}, {EndpointAttr::UserData, "x"}});
  auto p = SignedPacket::from_endpoint_records(sk, "_ruvo", recs, 30, ts);
  ASSERT_TRUE(p);
  Bytes bytes(p->as_bytes().begin(), p->as_bytes().end());
  ASSERT_TRUE(SignedPacket::from_bytes_verified(bytes));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto t = bytes;
    // Flips a single bit, the smallest change a byte can undergo.
    t[i] ^= 0x01;
    auto r = SignedPacket::from_bytes_verified(t);
    ASSERT_FALSE(r) << i;
    // From offset 32 on the key is intact, so a change to the signature, timestamp or message must
    // show as a bad signature. A changed key byte may give no valid key at all or a different one,
    // hence the two accepted kinds.
    if (i >= 32) EXPECT_EQ(r.error().kind(), SignedPacketVerifyErrorKind::SignatureError) << i;
    else
      EXPECT_TRUE(r.error().kind() == SignedPacketVerifyErrorKind::InvalidKey ||
                  r.error().kind() == SignedPacketVerifyErrorKind::SignatureError)
          << i;
  }
  // Another endpoint's key over the same payload.
  auto other = SignedPacket::from_relay_payload(key(6).public_key(), p->to_relay_payload());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), SignedPacketVerifyErrorKind::SignatureError);
  // The payload is the packet without its 32 key bytes.
  EXPECT_EQ(p->to_relay_payload().size(), bytes.size() - 32);
}

TEST(SignedPacket, BuildLimits) {
  auto sk = key(8);
  // The first record costs 12 + 60 (name) + 10 + 1 bytes beyond its text,
  // every further one 2 + 10 + 1.
  auto with_last_text = [&](std::size_t last_len) {
    // "user-data=" is 10 bytes, so 245 more fill one character-string to its limit of 255. Three
    // such records leave the fourth to set the total size.
    std::vector<std::pair<EndpointAttr, std::string>> recs(3, {EndpointAttr::UserData, std::string(245, 'u')});
    // last_len is the length of the whole text including "user-data=", and must be at least 10 or
    // the subtraction wraps.
    recs.emplace_back(EndpointAttr::UserData, std::string(last_len - 10, 'v'));
    return recs;
  };
  // Sums to 887: the DNS header, the first record with its spelled-out name, two more full
  // records, and the overhead of the fourth. The last text therefore has 113 bytes to reach
  // exactly 1000.
  std::size_t fixed = 12 + 60 + 11 + 255 + 2 * (13 + 255) + 13;
  std::size_t exact = 1000 - fixed;

  auto ts = fixed_clock(1);
  auto ok = SignedPacket::from_endpoint_records(sk, "_ruvo", with_last_text(exact), 30, ts);
  ASSERT_TRUE(ok) << ok.error().report();
  EXPECT_EQ(ok->dns_message().size(), 1000u);
  EXPECT_EQ(ok->as_bytes().size(), 1104u);
  EXPECT_TRUE(SignedPacket::from_bytes_verified(ok->as_bytes()));

  std::uint64_t last = ts.last();
  auto big = SignedPacket::from_endpoint_records(sk, "_ruvo", with_last_text(exact + 1), 30, ts);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), SignedPacketBuildErrorKind::PacketTooLarge);
  // The error reports the size of the DNS message alone, without the 104-byte header.
  EXPECT_EQ(big.error().len(), 1001u);
  EXPECT_EQ(big.error().display(), "DNS packet too large: 1001 bytes (max 1000)");
  EXPECT_EQ(ts.last(), last);  // a failed build takes no timestamp

  // One character-string holds at most 255 bytes.
  auto r255 = SignedPacket::from_endpoint_records(sk, "_ruvo", pairs({{EndpointAttr::Addr, std::string(250, 'a')}}),
                                                  30, ts);
  EXPECT_TRUE(r255);
  auto r256 = SignedPacket::from_endpoint_records(sk, "_ruvo", pairs({{EndpointAttr::Addr, std::string(251, 'a')}}),
                                                  30, ts);
  ASSERT_FALSE(r256);
  EXPECT_EQ(r256.error().kind(), SignedPacketBuildErrorKind::DnsError);
  EXPECT_EQ(r256.error().display(), "DNS encoding error");
  ASSERT_NE(r256.error().source(), nullptr);

  // The longest user data fits exactly.
  auto data = EndpointData{};
  data.set_user_data(*UserData::make(std::string(245, 'u')));
  EXPECT_TRUE(EndpointInfo(sk.public_key(), data).to_signed_packet(sk, 30, ts));

  // Filling the attributes directly brings a 306-byte relay text to the encoder without building
  // endpoint data from it first.
  TxtAttributes attrs(sk.public_key(), {{EndpointAttr::Relay, {std::string(300, 'r')}}});
  auto enc = attrs.to_signed_packet(sk, 30, ts);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().display(), "EncodingError::FailedBuildingPacket");
  EXPECT_EQ(enc.error().build_error().kind(), SignedPacketBuildErrorKind::DnsError);
  // Three errors are chained: the encoding error without text of its own, the build error, and the
  // library's status. The last text is read through two source() steps, so the test does not
  // depend on the library's wording.
  EXPECT_EQ(enc.error().report(), "EncodingError::FailedBuildingPacket\n\nCaused by:\n    DNS encoding error\n    " +
                                      enc.error().source()->source()->display());
}

TEST(SignedPacket, TxtTextsPicksAnswersByOwner) {
  auto sk = key(9);
  std::string z = ruvo_base::public_key_to_z32(sk.public_key());
  std::string upper = z;
  // toupper needs a value in unsigned char range, hence the inner cast.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Must equal the number of answers appended below, seven including the A record.
  Bytes dns = header(7);
  append_name(dns, {"_ruvo", z});
  append_txt(dns, {"relay=", "https://a/"});  // strings joined
  append_name(dns, {"_other", z});
  append_txt(dns, {"relay=https://other/"});
  // Offset 12 holds the first owner name, so this record belongs to "_ruvo" under the key even
  // though another name was written in between.
  append(dns, {0xC0, 0x0C});
  append_txt(dns, {"user-data=\xFF"});  // not UTF-8: left out
  append(dns, {0xC0, 0x0C});
  append(dns, {0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 127, 0, 0, 1});  // an A record under the name
  append_name(dns, {"_RUVO", upper});          // the name in other case
  append_txt(dns, {"addr=1.2.3.4:5"});
  // Here the last label is "origin" and not the key, so neither form of comparison accepts it.
  append_name(dns, {"_ruvo", z, "origin"});  // a longer name
  append_txt(dns, {"addr=9.9.9.9:9"});
  append(dns, {0xC0, 0x0C});
  append_txt(dns, {"user-data=last"});
  auto p = SignedPacket::from_bytes_verified(assemble(sk, 5, dns));
  ASSERT_TRUE(p) << p.error().report();
  EXPECT_EQ(p->txt_texts("_ruvo"),
            (std::vector<std::string>{"relay=https://a/", "addr=1.2.3.4:5", "user-data=last"}));
  // A full name is compared as text; only the name-plus-key form ignores case.
  EXPECT_EQ(p->txt_texts("_ruvo." + z), (std::vector<std::string>{"relay=https://a/", "user-data=last"}));
  // The packet may carry other names; asking for one of them returns just its own texts.
  EXPECT_EQ(p->txt_texts("_other"), std::vector<std::string>{"relay=https://other/"});

  // Succeeds although one answer is not UTF-8 and another has a different name, because both are
  // left out before any attribute is parsed.
  auto attrs = TxtAttributes::from_signed_packet(*p);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->attrs(), (TxtAttributes::Map{{EndpointAttr::Relay, {"https://a/"}},
                                                {EndpointAttr::Addr, {"1.2.3.4:5"}},
                                                {EndpointAttr::UserData, {"last"}}}));

  // A malformed text under the name fails the whole record.
  Bytes bad = header(2);
  append_name(bad, {"_ruvo", z});
  append_txt(bad, {"relay=https://a/"});
  append(bad, {0xC0, 0x0C});
  append_txt(bad, {"no-equals"});
  auto pb = SignedPacket::from_bytes_verified(assemble(sk, 5, bad));
  // Verification covers the signature and DNS syntax, not the meaning of the texts, so this packet
  // is accepted and the error appears only when the attributes are read.
  ASSERT_TRUE(pb);
  auto e = TxtAttributes::from_signed_packet(*pb);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ParseErrorKind::UnexpectedFormat);
  EXPECT_EQ(e.error().s(), "no-equals");
}

TEST(NormalizeName, Table) {
  const std::string k = "origin";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"_ruvo", "_ruvo.origin"},     {"_ruvo.", "_ruvo.origin"},   {"_ruvo.origin", "_ruvo.origin"},
      {"_ruvo.origin.", "_ruvo.origin"}, {"origin", "origin"},     {"@", "origin"},
      {"", "origin"},                {".", "origin"},              {"a.b", "a.b.origin"},
      {"a.@", "origin"},             {"a..", "origin"},            {"originx", "originx.origin"},
  };
  // Includes the easily missed cases: "originx" shares a prefix with the origin but is a different
  // label, and "a.." still ends in an empty label once one dot is gone.
  for (const auto& c : cases) EXPECT_EQ(normalize_name(k, c.name), c.want) << c.name;
}

}  // namespace
}  // namespace ruvo_dns
