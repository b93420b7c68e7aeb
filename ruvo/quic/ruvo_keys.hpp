#pragma once
// The endpoint keys of ruvo-base as this library's TLS identities.

#include "ruvo-base/key.hpp"
#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/tls.hpp"

namespace ruvo::quic {

// TLS credentials presenting `key`'s public key as a raw-key certificate.
WireResult<std::shared_ptr<const TlsCredentials>> credentials_for(const ruvo_base::SecretKey& key);

// Whether 32 bytes are a `PublicKey` (the point check the server name needs).
identity::KeyCheck public_key_check();

// The key a verified peer certificate carries.
std::optional<ruvo_base::PublicKey> peer_public_key(ByteView certificate);

}  // namespace ruvo::quic
