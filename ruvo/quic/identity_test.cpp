/*
 * Pins which certificates and server names are accepted and which error each refusal gives. The
 * keys are made-up byte ramps, so the tests of form pass any_key or no check, and a refusal there
 * comes from the shape of the input alone. Separate cases pass a check that refuses everything, to
 * show that well-formed input still depends on it. The client cases run through both verify_client
 * and the closure from client_verifier, which must agree.
 */
#include "ruvo/quic/identity.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace ruvo::quic::identity {
namespace {

bool any_key(const RawKey&) { return true; }

// Byte i is b + 7 * i, cut to 8 bits: key_of(1) runs 1, 8, 15 up to 218. Two different seeds
// differ in every byte, so a mix-up of keys cannot go unnoticed.
RawKey key_of(std::uint8_t b) {
  RawKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(b + i * 7);
  return k;
}

TEST(Identity, CertificateIsTheFixedSpkiOfTheKey) {
  auto c = certificate_of(key_of(1));
  EXPECT_EQ(c.size(), 44u);
  const std::uint8_t prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  EXPECT_TRUE(std::equal(std::begin(prefix), std::end(prefix), c.begin()));
  EXPECT_EQ(key_of_certificate(c), key_of(1));
  // One byte short: the prefix still matches, so only the length test can refuse it.
  EXPECT_FALSE(key_of_certificate(ByteView(c).first(43)));
}

TEST(Identity, ServerNameEncoding) {
  EXPECT_EQ(encode_server_name(RawKey{}), std::string(52, '0') + ".ruvo.invalid");
  std::string name = encode_server_name(key_of(9));
  // 52 digits for the key and 13 characters for the suffix with its leading dot.
  EXPECT_EQ(name.size(), 65u);
  EXPECT_EQ(decode_server_name(name, any_key), key_of(9));
  std::string upper_first = name;
  // Only the key's digits change case; the suffix is compared exactly and would be refused in
  // capitals.
  for (std::size_t i = 0; i < 52; ++i) upper_first[i] = static_cast<char>(std::toupper(upper_first[i]));
  EXPECT_EQ(decode_server_name(upper_first, any_key), key_of(9));
}

TEST(Identity, ServerNameDecodeRefusals) {
  std::string label = encode_server_name(key_of(9)).substr(0, 52);
  std::string bad_tail = label;
  bad_tail[51] = '1';  // non-zero unused bits
  std::string bad_char = label;
  bad_char[3] = 'w';   // outside the alphabet
  const std::string cases[] = {
      label + ".RUVO.invalid",
      label + ".ruvo.INVALID",
      label + ".ruvo.invalid.",
      label + ".ruvo.invalid.extra",
      label + ".ruvo",
      label,
      label.substr(0, 51) + ".ruvo.invalid",
      label + "0.ruvo.invalid",
      bad_tail + ".ruvo.invalid",
      bad_char + ".ruvo.invalid",
      ".ruvo.invalid",
      label + "..invalid",
      "",
  };
  // Each entry breaks one rule: the suffix's case, the number of dots, the number of digits or the
  // digits themselves. Since any_key accepts everything, the refusal must come from the name.
  for (const auto& c : cases) EXPECT_FALSE(decode_server_name(c, any_key)) << c;
  // The last character may only be '0' or 'g' (either case).
  for (char last : {'0', 'g', 'G'}) {
    std::string l = label;
    // 52 digits of 5 bits hold 260 bits for a 256-bit key, so the last digit has one key bit
    // followed by four zero bits. Its value is 0 or 16, and base32hex writes 16 as g.
    l[51] = last;
    EXPECT_TRUE(decode_server_name(l + ".ruvo.invalid", any_key)) << last;
  }
  // A key the point check refuses names nothing.
  EXPECT_FALSE(decode_server_name(label + ".ruvo.invalid", [](const RawKey&) { return false; }));
}

TEST(Identity, ServerVerifierDecisions) {
  RawKey k = key_of(3);
  auto cert = certificate_of(k);
  auto other = certificate_of(key_of(4));
  std::string name = encode_server_name(k);
  std::vector<ByteView> none;
  std::vector<ByteView> one_intermediate = {ByteView(other)};
  // The views point into cert and other, which outlive the table; the name is an owning string
  // because some entries are built from temporaries.
  struct Case {
    ByteView ee;
    std::vector<ByteView> inter;
    std::string name;
    std::optional<CertError> expect;
  } cases[] = {
      {cert, none, name, std::nullopt},
      {other, none, name, CertError::UnknownIssuer},
      {cert, one_intermediate, name, CertError::UnknownIssuer},
      {ByteView(cert).first(43), none, name, CertError::UnknownIssuer},
      {cert, none, "127.0.0.1", CertError::UnsupportedNameType},
      {cert, none, "::1", CertError::UnsupportedNameType},
      {cert, none, "[::1]", CertError::UnsupportedNameType},
      {cert, none, "example.com", CertError::NotValidForName},
      {cert, none, name + ".", CertError::NotValidForName},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_server(c.ee, c.inter, c.name, any_key), c.expect) << c.name;
  }
}

TEST(Identity, ClientVerifierAcceptsOneKeyOnly) {
  auto cert = certificate_of(key_of(5));
  std::vector<ByteView> none;
  std::vector<ByteView> one = {ByteView(cert)};
  EXPECT_EQ(verify_client(cert, none), std::nullopt);
  // Even a second copy of the accepted certificate is refused: the intermediates must be empty,
  // whatever they hold.
  EXPECT_EQ(verify_client(cert, one), CertError::UnknownIssuer);
}

TEST(Identity, ClientVerifierRefusesWhatTheKeyReaderCannotRead) {
  const RawKey key = key_of(6);
  auto with_key = [&](std::vector<std::uint8_t> prefix) {
    prefix.insert(prefix.end(), key.begin(), key.end());
    return prefix;
  };
  // Both are DER the TLS library imports as the same Ed25519 key.
  const std::vector<std::uint8_t> long_length =
      with_key({0x30, 0x81, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00});
  const std::vector<std::uint8_t> explicit_null =
      with_key({0x30, 0x2c, 0x30, 0x07, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x05, 0x00, 0x03, 0x21, 0x00});
  // 13 + 32 and 14 + 32 bytes: these two fail on length, while the altered copy below keeps 44
  // bytes and so reaches the prefix comparison.
  ASSERT_EQ(long_length.size(), 45u);
  ASSERT_EQ(explicit_null.size(), 46u);
  auto cert = certificate_of(key);
  std::vector<std::uint8_t> other_algorithm(cert.begin(), cert.end());
  // Index 8 lies within the 12-byte prefix, so the key bytes after it stay intact.
  other_algorithm[8] = 0x71;  // Ed448's OID
  std::vector<ByteView> none;
  for (const auto& c : {long_length, explicit_null, other_algorithm, std::vector<std::uint8_t>{}}) {
    EXPECT_FALSE(key_of_certificate(c));
    EXPECT_EQ(verify_client(c, none), CertError::UnknownIssuer) << c.size();
    EXPECT_EQ(client_verifier()(c, none), CertError::UnknownIssuer) << c.size();
  }
  // A key check refuses what it refuses, through the verifier too.
  KeyCheck refuse_all = [](const RawKey&) { return false; };
  // The certificate is well formed here, so the refusal can only come from the check.
  EXPECT_EQ(verify_client(cert, none, refuse_all), CertError::UnknownIssuer);
  EXPECT_EQ(client_verifier(refuse_all)(cert, none), CertError::UnknownIssuer);
  EXPECT_EQ(client_verifier(any_key)(cert, none), std::nullopt);
}

}  // namespace
}  // namespace ruvo::quic::identity
