/*
 * Turns an endpoint key into TLS credentials and a peer's certificate back into an endpoint key; a
 * key from a certificate or a server name counts only if public_key_from_bytes accepts it.
 */
#include "ruvo/quic/ruvo_keys.hpp"

#include <sodium.h>

namespace ruvo::quic {

WireResult<std::shared_ptr<const TlsCredentials>> credentials_for(const ruvo_base::SecretKey& key) {
  RawKeyPair pair;
  std::copy(key.secret_bytes().begin(), key.secret_bytes().end(), pair.seed.begin());
  pair.public_key = key.public_key().as_bytes();
  auto c = TlsCredentials::create(pair);
  // Wipes the local copy of the seed once create has run, whether it succeeded or failed.
  sodium_memzero(pair.seed.data(), pair.seed.size());
  return c;
}

identity::KeyCheck public_key_check() {
  return [](const identity::RawKey& k) { return ruvo_base::public_key_from_bytes(k).has_value(); };
}

std::optional<ruvo_base::PublicKey> peer_public_key(ByteView certificate) {
  auto raw = identity::key_of_certificate(certificate);
  if (!raw) return std::nullopt;
  auto k = ruvo_base::public_key_from_bytes(*raw);
  if (!k) return std::nullopt;
  return *k;
}

}  // namespace ruvo::quic
