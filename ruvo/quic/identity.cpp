/*
 * Carries a 32-byte key in two outer forms, a fixed-shape certificate and a DNS-like name, and
 * decides from them whether a TLS peer is accepted. For a server, the key comes from the name the
 * client asked for; the one certificate that key can have is rebuilt and compared byte for byte,
 * so no DER parser or issuer chain takes part. For a client there is no name to compare with, so
 * the key is read out of the certificate itself. Both verifiers return nullopt for success and an
 * error otherwise.
 */
#include "ruvo/quic/identity.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "util/codec.hpp"

namespace ruvo::quic::identity {

namespace {

constexpr std::uint8_t kSpkiPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                          0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

bool is_ip_literal(std::string_view name) {
  // inet_pton needs a terminated string, which a string_view does not promise; buf has the 16
  // bytes an IPv6 address takes.
  std::string s(name);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return true;
  // Bracketed IPv6 as it appears in URLs.
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') {
    return inet_pton(AF_INET6, s.substr(1, s.size() - 2).c_str(), buf) == 1;
  }
  return false;
}

}  // namespace

std::array<std::uint8_t, kCertificateLen> certificate_of(const RawKey& key) {
  std::array<std::uint8_t, kCertificateLen> c{};
  std::memcpy(c.data(), kSpkiPrefix, sizeof kSpkiPrefix);
  std::memcpy(c.data() + sizeof kSpkiPrefix, key.data(), 32);
  return c;
}

std::optional<RawKey> key_of_certificate(ByteView cert) {
  // The length is tested first, so memcmp and the copy below stay inside a short or empty input.
  if (cert.size() != kCertificateLen || std::memcmp(cert.data(), kSpkiPrefix, sizeof kSpkiPrefix) != 0) {
    return std::nullopt;
  }
  RawKey k{};
  std::memcpy(k.data(), cert.data() + sizeof kSpkiPrefix, 32);
  return k;
}

std::string encode_server_name(const RawKey& key) {
  return util::codec::base32hex_encode(key, /*lower=*/true) + ".ruvo.invalid";
}

std::optional<RawKey> decode_server_name(std::string_view name, const KeyCheck& valid) {
  std::size_t a = name.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  std::size_t b = name.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  // Exactly two dots are allowed, so a trailing root dot is refused too.
  if (name.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  if (name.substr(a + 1, b - a - 1) != "ruvo" || name.substr(b + 1) != "invalid") return std::nullopt;
  auto bytes = util::codec::base32hex_decode(name.substr(0, a), /*any_case=*/true);
  // The copy below reads 32 bytes, so any other decoded length must stop here.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  RawKey k{};
  std::memcpy(k.data(), bytes->data(), 32);
  // An empty check accepts; calling an empty std::function would throw.
  if (valid && !valid(k)) return std::nullopt;
  return k;
}

std::optional<CertError> verify_server(ByteView end_entity, std::span<const ByteView> intermediates,
                                       std::string_view server_name, const KeyCheck& valid) {
  if (is_ip_literal(server_name)) return CertError::UnsupportedNameType;
  auto key = decode_server_name(server_name, valid);
  if (!key) return CertError::NotValidForName;
  if (!intermediates.empty()) return CertError::UnknownIssuer;
  auto expected = certificate_of(*key);
  if (end_entity.size() != expected.size() ||
      std::memcmp(end_entity.data(), expected.data(), expected.size()) != 0) {
    return CertError::UnknownIssuer;
  }
  return std::nullopt;
}

std::optional<CertError> verify_client(ByteView end_entity, std::span<const ByteView> intermediates,
                                       const KeyCheck& valid) {
  if (!intermediates.empty()) return CertError::UnknownIssuer;
  // A certificate the key reader cannot read would leave the connection
  // without the client's identity.
  auto key = key_of_certificate(end_entity);
  if (!key || (valid && !valid(*key))) return CertError::UnknownIssuer;
  return std::nullopt;
}

ServerCertVerifier server_verifier(KeyCheck valid) {
  // The closure owns the check, so the verifier does not depend on the caller's copy.
  return [valid = std::move(valid)](ByteView ee, std::span<const ByteView> inter,
                                    std::string_view name) { return verify_server(ee, inter, name, valid); };
}

ClientCertVerifier client_verifier(KeyCheck valid) {
  return [valid = std::move(valid)](ByteView ee, std::span<const ByteView> inter) {
    return verify_client(ee, inter, valid);
  };
}

}  // namespace ruvo::quic::identity
