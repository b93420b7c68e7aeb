/*
 * Checks TokenKey against records built directly with AeadKey, so that sealing and opening are
 * each compared with an independent construction and not just with one another. The direct records
 * also reach cases that seal() cannot produce, such as zero padding or a missing content type.
 */
#include "ruvo/quic/token_key.hpp"

#include <gtest/gtest.h>

namespace ruvo::quic {
namespace {

std::array<std::uint8_t, 32> key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return k;
}

TEST(TokenKeyTest, SealsAsOneRecordAndOpensInPlace) {
  // The ciphers differ in key length, so this also covers using only the first bytes of the
  // 32-byte key.
  for (Aead a : {Aead::Aes256Gcm, Aead::Aes128Gcm, Aead::Chacha20Poly1305}) {
    TokenKey key(a, key_of(3));
    std::array<std::uint8_t, 12> nonce{};
    nonce[11] = 9;
    Buffer plain = {1, 2, 3, 4, 5};
    Buffer buf = plain;
    ASSERT_TRUE(key.seal(nonce, buf));
    EXPECT_EQ(buf.size(), plain.size() + 1 + kAeadTagLen);

    // Record protection is plain AEAD over plaintext || 23 with the record
    // header as additional data, so it can be checked independently.
    Buffer expect = plain;
    expect.push_back(23);
    expect.resize(expect.size() + kAeadTagLen);
    AeadKey raw = AeadKey::create(a, ByteView(key_of(3)).first(aead_key_len(a)), nonce);
    // The length covers everything after the header: 5 + 1 + 16 = 22.
    std::uint8_t hdr[5] = {23, 3, 3, 0, static_cast<std::uint8_t>(expect.size())};
    ASSERT_TRUE(raw.seal(0, hdr, std::span<std::uint8_t>(expect).first(6),
                         std::span<std::uint8_t>(expect).last<16>()));
    EXPECT_EQ(buf, expect);

    auto opened = key.open(nonce, buf);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Buffer(opened->begin(), opened->end()), plain);
    // The same address shows that opening returned a view into the buffer and not a copy.
    EXPECT_EQ(opened->data(), buf.data());
  }
}

TEST(TokenKeyTest, OpenFailures) {
  TokenKey key(Aead::Aes256Gcm, key_of(1));
  std::array<std::uint8_t, 12> nonce{};
  Buffer buf = {7, 7, 7};
  ASSERT_TRUE(key.seal(nonce, buf));

  // Each failure case works on its own copy, because open() decrypts in place and could disturb
  // the bytes for the next case.
  Buffer tampered = buf;
  tampered[0] ^= 1;
  EXPECT_FALSE(key.open(nonce, tampered));

  std::array<std::uint8_t, 12> other_nonce{};
  other_nonce[0] = 1;
  Buffer copy = buf;
  EXPECT_FALSE(key.open(other_nonce, copy));

  Buffer wrong = buf;
  EXPECT_FALSE(TokenKey(Aead::Aes256Gcm, key_of(2)).open(nonce, wrong));

  // One byte less than a tag, so it is rejected before any decryption.
  Buffer short_buf(15, 0);
  EXPECT_FALSE(key.open(nonce, short_buf));

  // A record whose plaintext is all zero bytes has no content type.
  Buffer zeros(4 + kAeadTagLen, 0);
  AeadKey raw = AeadKey::create(Aead::Aes256Gcm, key_of(1), nonce);
  std::uint8_t hdr[5] = {23, 3, 3, 0, static_cast<std::uint8_t>(zeros.size())};
  // Sealed correctly, so authentication passes and the refusal comes from the padding scan
  // reaching the start.
  ASSERT_TRUE(raw.seal(0, hdr, std::span<std::uint8_t>(zeros).first(4),
                       std::span<std::uint8_t>(zeros).last<16>()));
  EXPECT_FALSE(key.open(nonce, zeros));
}

TEST(TokenKeyTest, OpensAnyContentTypeAndStripsPadding) {
  std::array<std::uint8_t, 12> nonce{};
  // Opening strips the two zeros and then the 22, whatever its value, leaving two bytes.
  Buffer rec = {0xaa, 0xbb, 22, 0, 0};  // handshake type, two padding bytes
  rec.resize(rec.size() + kAeadTagLen);
  AeadKey raw = AeadKey::create(Aead::Aes256Gcm, key_of(5), nonce);
  std::uint8_t hdr[5] = {23, 3, 3, 0, static_cast<std::uint8_t>(rec.size())};
  ASSERT_TRUE(raw.seal(0, hdr, std::span<std::uint8_t>(rec).first(5),
                       std::span<std::uint8_t>(rec).last<16>()));
  auto opened = TokenKey(Aead::Aes256Gcm, key_of(5)).open(nonce, rec);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Buffer(opened->begin(), opened->end()), (Buffer{0xaa, 0xbb}));
}

}  // namespace
}  // namespace ruvo::quic
