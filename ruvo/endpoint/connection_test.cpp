// Reading the remote's id from the certificates it presented.
#include "ruvo/endpoint/connection.hpp"

#include <gtest/gtest.h>

#include "ruvo/endpoint/test_support.hpp"
#include "ruvo/quic/identity.hpp"
#include "util/diag.hpp"

namespace ruvo::endpoint {
namespace {

namespace diag = util::diag;

quic::Buffer cert_of(const ruvo_base::PublicKey& k) {
  auto c = quic::identity::certificate_of(k.as_bytes());
  return quic::Buffer(c.begin(), c.end());
}

TEST(RemoteId, OnlyOneExactRawKeyCertificateOfAValidKeyNamesTheRemote) {
  const auto key = testing::key_of(5).public_key();
  const auto good = cert_of(key);
  // One surplus zero byte after an otherwise good certificate: a parser that reads only the prefix
  // would accept it, so this pins the exact length.
  auto trailing = good;
  trailing.push_back(0);
  auto other_algorithm = good;
  // Only the last byte of the algorithm identifier changes, from Ed25519's 0x70; the key bytes
  // stay valid, so the algorithm alone causes the refusal.
  other_algorithm[8] = 0x71;  // 1.3.101.113: Ed448's identifier
  // 32 bytes that are no point of the curve.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point.fill(0xff);
  auto c = quic::identity::certificate_of(not_a_point);
  const quic::Buffer bad_point(c.begin(), c.end());

  struct Case {
    const char* name;
    std::vector<quic::Buffer> certs;
    bool ok;
    std::string warning;  // empty: none
  };
  // The "two" case repeats one good certificate: the count decides, even when both name the same
  // key.
  const std::vector<Case> cases = {
      {"one certificate", {good}, true, ""},
      {"none", {}, false, "no peer certificate found"},
      {"two", {good, good}, false, "expected a single peer certificate, but 2 found"},
      {"trailing bytes", {trailing}, false, ""},
      {"another algorithm", {other_algorithm}, false, ""},
      {"not a point", {bad_point}, false, ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps one case's warnings out of the next one's count.
    diag::ScopedCapture cap;
    auto r = remote_id_from_certificates(c.certs);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(*r, key);
    } else {
      // All failures share one text; the log is where they differ.
      EXPECT_EQ(r.error().display(), "Protocol error: no remote id available");
    }
    std::size_t warnings = 0;
    for (const auto& e : cap->events()) {
      if (e.level != diag::Level::Warn) continue;
      ++warnings;
      EXPECT_EQ(e.target, "ruvo::endpoint::connection");
      // For a case with no expected warning, a stray one fails here with its message shown, and
      // again at the count below.
      EXPECT_EQ(e.message, c.warning) << c.name;
    }
    EXPECT_EQ(warnings, c.warning.empty() ? 0u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace ruvo::endpoint
