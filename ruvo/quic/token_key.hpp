#pragma once
// TokenKey: the key with which a server seals and opens its address-
// validation tokens.  Each token is protected as one TLS 1.3 application-data
// record with sequence number 0 and the token's nonce as the IV.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "ruvo/quic/crypto.hpp"

namespace ruvo::quic {

class TokenKey {
 public:
  // `key` is 32 bytes; an AEAD with a shorter key uses its first bytes.
  TokenKey(Aead aead, const std::array<std::uint8_t, 32>& key);
  // A key with 32 fresh random bytes.
  static std::shared_ptr<const TokenKey> generate(Aead aead);

  Aead aead() const { return aead_; }

  // Replaces `buf` (the plaintext) with the sealed record body: ciphertext of
  // plaintext and content type 23, then the tag.  False leaves `buf` as it was.
  bool seal(std::span<const std::uint8_t, 12> nonce, Buffer& buf) const;
  // Opens sealed bytes in place; the plaintext is a prefix of `buf` (tag,
  // zero padding and content type removed).  Nothing on any failure.
  std::optional<std::span<std::uint8_t>> open(std::span<const std::uint8_t, 12> nonce,
                                              std::span<std::uint8_t> buf) const;

 private:
  Aead aead_;
  std::array<std::uint8_t, 32> key_;
};

}  // namespace ruvo::quic
