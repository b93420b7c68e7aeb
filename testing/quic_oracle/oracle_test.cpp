/*
 * Pins down the pieces both oracle peers rely on, with no connection opened. Key tests go from
 * seed to public key to encoded form and back, and to the name derived from a key. The pattern
 * tests hold the table in Pattern against pattern_byte, which computes each byte directly, and
 * then use that same formula to build input for matches. The last test covers the command-line
 * parsers, refusals included.
 */
#include "testing/quic_oracle/cli.hpp"
#include "testing/quic_oracle/identity.hpp"
#include "testing/quic_oracle/oracle.hpp"
#include "testing/quic_oracle/pattern.hpp"

#include <gtest/gtest.h>

namespace quic_oracle {
namespace {

TEST(OracleIdentity, ServerNameOfZeroKeyAndOfAllOnes) {
  Key32 zero{};
  EXPECT_EQ(server_name_of(zero), std::string(52, '0') + ".ruvo.invalid");
  Key32 ones;
  ones.fill(0xff);
  // 256 one bits: 51 full groups of five, then 1 bit padded with four zeros.
  EXPECT_EQ(server_name_of(ones), std::string(51, 'v') + "g.ruvo.invalid");
}

TEST(OracleIdentity, SpkiRoundTripAndRejects) {
  auto k = key_from_seed(Key32{});
  auto der = spki_of(k.public_key);
  // 12 bytes of header and the 32-byte key; der[1] counts what follows the first two bytes, 44 - 2
  // = 42 = 0x2a.
  ASSERT_EQ(der.size(), 44u);
  EXPECT_EQ(der[0], 0x30);
  EXPECT_EQ(der[1], 0x2a);
  EXPECT_EQ(der[11], 0x00);
  EXPECT_EQ(key_of_spki(der), k.public_key);
  auto bad = der;
  bad[8] = 0x71;  // Ed448's object identifier
  EXPECT_FALSE(key_of_spki(bad));
  EXPECT_FALSE(key_of_spki(std::span(der).first(43)));
}

TEST(OracleIdentity, SeedGivesTheRfc8032Key) {
  // RFC 8032 §7.1, test 1.
  auto seed = parse_key_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(seed);
  EXPECT_EQ(to_hex(key_from_seed(*seed).public_key),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_FALSE(parse_key_hex("9d61"));
  // The right length with one bad digit, so only the digit check can refuse it.
  EXPECT_FALSE(parse_key_hex(std::string(63, '0') + "g"));
}

TEST(OraclePattern, TableAgreesWithTheFormulaAcrossWrapsAndSpans) {
  const auto& p = Pattern::get();
  for (std::uint64_t s : {0ull, 1ull, 5ull, 250ull, 251ull, 1000ull}) {
    // Offsets on both sides of the 251-byte period; 600 bytes then cross it at least twice.
    for (std::uint64_t off : {0ull, 1ull, 250ull, 251ull, 65535ull, (1ull << 30) + 7}) {
      auto v = p.at(s, off, 600);
      ASSERT_EQ(v.size(), 600u);
      for (std::size_t i = 0; i < v.size(); ++i) {
        ASSERT_EQ(v[i], pattern_byte(s, off + i)) << "s=" << s << " off=" << off << " i=" << i;
      }
    }
  }
  EXPECT_EQ(p.at(3, 0, 1 << 20).size(), Pattern::kSpan);
}

TEST(OraclePattern, MatchesDetectsOneWrongByteAnywhere) {
  const auto& p = Pattern::get();
  // More than three spans (3 * 65536 = 196608), so matches needs a fourth view of 3392 bytes.
  std::vector<std::uint8_t> data(200000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = pattern_byte(7, 123 + i);
  EXPECT_TRUE(p.matches(7, 123, data));
  EXPECT_FALSE(p.matches(8, 123, data));
  EXPECT_FALSE(p.matches(7, 124, data));
  // The first byte, the first byte of the second view and the last byte.
  for (std::size_t at : {std::size_t{0}, std::size_t{Pattern::kSpan}, data.size() - 1}) {
    auto copy = data;
    copy[at] ^= 1;
    EXPECT_FALSE(p.matches(7, 123, copy)) << at;
  }
}

TEST(OracleCli, SizesCodesAndAddresses) {
  EXPECT_EQ(cli::parse_size("1M"), 1u << 20);
  EXPECT_EQ(cli::parse_size("4KiB"), 4096u);
  EXPECT_EQ(cli::parse_size("1G"), 1u << 30);
  EXPECT_EQ(cli::parse_size("17"), 17u);
  EXPECT_FALSE(cli::parse_size("M"));
  EXPECT_FALSE(cli::parse_size("1T"));
  // Above 2^64 - 1, so it must be refused, not wrapped.
  EXPECT_FALSE(cli::parse_size("99999999999999999999"));
  EXPECT_EQ(cli::parse_uint("0x1f"), 31u);
  EXPECT_FALSE(cli::parse_uint("-1"));

  auto v4 = parse_address("127.0.0.1:4433");
  ASSERT_TRUE(v4);
  EXPECT_EQ(format_address(*v4), "127.0.0.1:4433");
  auto v6 = parse_address("[::1]:0");
  ASSERT_TRUE(v6);
  EXPECT_EQ(format_address(*v6), "[::1]:0");
  EXPECT_FALSE(parse_address("localhost:4433"));  // numeric only: no lookups
  EXPECT_FALSE(parse_address("127.0.0.1:65536"));
  EXPECT_FALSE(parse_address("127.0.0.1"));
}

}  // namespace
}  // namespace quic_oracle
