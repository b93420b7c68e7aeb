#pragma once
// Endpoint identities in TLS: the 44-byte certificate of an Ed25519 raw key
// (its DER SubjectPublicKeyInfo), the server name that names a key
// (base32hex of the key + ".ruvo.invalid") and the two verifiers.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ruvo/quic/tls.hpp"

namespace ruvo::quic::identity {

using RawKey = std::array<std::uint8_t, 32>;
// Whether 32 bytes are an acceptable Ed25519 public key (the endpoint layer
// passes its own point check).
using KeyCheck = std::function<bool(const RawKey&)>;

inline constexpr std::size_t kCertificateLen = 44;
std::array<std::uint8_t, kCertificateLen> certificate_of(const RawKey& key);
// The key inside a certificate of exactly that form.
std::optional<RawKey> key_of_certificate(ByteView cert);

std::string encode_server_name(const RawKey& key);
std::optional<RawKey> decode_server_name(std::string_view name, const KeyCheck& valid);

// Verifies the server's certificate against the name the client asked for.
std::optional<CertError> verify_server(ByteView end_entity, std::span<const ByteView> intermediates,
                                       std::string_view server_name, const KeyCheck& valid);
// The server accepts any single raw key: the handshake signature proves
// possession and the key is the client's identity.  So it accepts only what
// the identity is read from afterwards: the exact 44-byte form (other DER
// spellings of the same key are refused), and a key `valid` accepts when it
// is given.
std::optional<CertError> verify_client(ByteView end_entity, std::span<const ByteView> intermediates,
                                       const KeyCheck& valid = {});

ServerCertVerifier server_verifier(KeyCheck valid);
ClientCertVerifier client_verifier(KeyCheck valid = {});

}  // namespace ruvo::quic::identity
