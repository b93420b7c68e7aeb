#pragma once
// Tests' TLS identities: an Ed25519 key pair whose seed is one byte repeated,
// so each test names its keys by a number.

#include <sodium.h>

#include <cstdint>
#include <cstdlib>

#include "ruvo/quic/tls.hpp"

namespace ruvo::quic::test {

inline RawKeyPair make_key(std::uint8_t seed_byte) {
  RawKeyPair k;
  k.seed.fill(seed_byte);
  std::uint8_t sk[64];
  if (sodium_init() < 0) std::abort();
  crypto_sign_seed_keypair(k.public_key.data(), sk, k.seed.data());
  return k;
}

}  // namespace ruvo::quic::test
