#pragma once
// Packet protection: HKDF-Expand-Label, Initial secrets, AEAD sealing and
// opening of payloads, header protection, key update and the Retry
// integrity tag.  GnuTLS and nettle stay inside crypto.cpp.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "ruvo/quic/transport_params.hpp"
#include "ruvo/quic/wire.hpp"

namespace ruvo::quic {

enum class Aead : std::uint8_t { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };
enum class Hash : std::uint8_t { Sha256, Sha384 };

inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kHpSampleLen = 16;

std::size_t aead_key_len(Aead a);
std::size_t hash_len(Hash h);
// Packets that may be sealed with one key, and forged packets that may be
// opened (failing) before the connection must stop (RFC 9001 §6.6).
std::uint64_t aead_confidentiality_limit(Aead a);
std::uint64_t aead_integrity_limit(Aead a);

// HKDF-Extract and HKDF-Expand-Label with an empty context (TLS 1.3 labels,
// the "tls13 " prefix added here).
Buffer hkdf_extract(Hash h, ByteView salt, ByteView ikm);
Buffer hkdf_expand_label(Hash h, ByteView secret, std::string_view label, std::size_t len);

// The nonce of a packet: the IV xored with its path id (32 bits, 0 without
// multipath), two zero bits and its packet number (62 bits), big-endian.
std::array<std::uint8_t, kAeadNonceLen> packet_nonce(std::span<const std::uint8_t, kAeadNonceLen> iv,
                                                     std::uint32_t path_id, std::uint64_t pn);

// An AEAD key with its static IV; the nonce of a packet is the IV xored with
// its path id and packet number.
class AeadKey {
 public:
  AeadKey();
  ~AeadKey();
  AeadKey(AeadKey&&) noexcept;
  AeadKey& operator=(AeadKey&&) noexcept;
  static AeadKey create(Aead a, ByteView key, ByteView iv);
  bool valid() const { return impl_ != nullptr; }
  Aead aead() const;

  // Encrypts `payload` in place and writes the tag.  False only when the
  // crypto library fails.
  bool seal(std::uint64_t pn, ByteView aad, std::span<std::uint8_t> payload,
            std::span<std::uint8_t, kAeadTagLen> tag, std::uint32_t path_id = 0) const;
  // Decrypts `payload` (without the tag) in place; false when the tag does
  // not authenticate (the payload is then garbage).
  bool open(std::uint64_t pn, ByteView aad, std::span<std::uint8_t> payload,
            std::span<const std::uint8_t, kAeadTagLen> tag, std::uint32_t path_id = 0) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Header protection: the 5-byte mask for a 16-byte sample.  Copies share
// the key: it stays the same through key updates.
class HeaderKey {
 public:
  HeaderKey();
  ~HeaderKey();
  HeaderKey(const HeaderKey&);
  HeaderKey& operator=(const HeaderKey&);
  HeaderKey(HeaderKey&&) noexcept;
  HeaderKey& operator=(HeaderKey&&) noexcept;
  static HeaderKey create(Aead a, ByteView key);
  bool valid() const { return impl_ != nullptr; }
  std::array<std::uint8_t, 5> mask(std::span<const std::uint8_t, kHpSampleLen> sample) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The keys of one direction at one encryption level, made from a traffic
// secret (RFC 9001 §5.1).  `secret` is kept for key updates.
struct DirectionalKeys {
  Aead aead = Aead::Aes128Gcm;
  Hash hash = Hash::Sha256;
  Buffer secret;
  AeadKey packet;
  HeaderKey header;

  static DirectionalKeys from_secret(Aead a, Hash h, ByteView secret);
  // The keys of the next key phase: a new secret ("quic ku"), new AEAD key
  // and IV, the same header protection key (RFC 9001 §6).
  DirectionalKeys next_phase() const;
};

struct KeyPair {
  DirectionalKeys local;   // what we seal with
  DirectionalKeys remote;  // what we open with
};

// Initial keys for the Destination Connection ID of the client's first
// Initial packet (RFC 9001 §5.2).
KeyPair initial_keys(const ConnectionId& client_dcid, Side side);

// Seals a packet in place: `packet` is the header (through the packet
// number, which starts at `pn_offset` and is `pn_len` bytes) followed by the
// plaintext payload and kAeadTagLen spare bytes for the tag.  The payload
// must be long enough for the header-protection sample (pn_len + payload +
// tag >= 4 + 16).
void seal_packet(const DirectionalKeys& keys, std::span<std::uint8_t> packet,
                 std::size_t pn_offset, std::size_t pn_len, std::uint64_t pn, std::uint32_t path_id = 0);

// Removes header protection in place.  Returns the packet number length and
// its truncated value, or nothing when the packet is too short to sample.
struct UnprotectedHeader {
  std::uint8_t first_byte = 0;
  std::size_t pn_len = 0;
  std::uint64_t truncated_pn = 0;
};
std::optional<UnprotectedHeader> remove_header_protection(const HeaderKey& hp,
                                                          std::span<std::uint8_t> packet,
                                                          std::size_t pn_offset);
// Opens the payload after remove_header_protection: `packet` spans the whole
// packet, `header_len` = pn_offset + pn_len.  Returns the plaintext payload
// (a view into `packet`) or nothing when authentication fails.
std::optional<std::span<std::uint8_t>> open_payload(const AeadKey& key,
                                                    std::span<std::uint8_t> packet,
                                                    std::size_t header_len, std::uint64_t pn,
                                                    std::uint32_t path_id = 0);

// The Retry integrity tag over the pseudo-packet (original destination id
// followed by the Retry packet without its tag).
std::array<std::uint8_t, 16> retry_integrity_tag(const ConnectionId& original_dcid,
                                                 ByteView retry_without_tag);
// A complete Retry packet.
Buffer build_retry(const ConnectionId& original_dcid, const ConnectionId& dcid,
                   const ConnectionId& scid, ByteView token, std::uint8_t unused_bits);
// Whether a received Retry (whole packet) carries the right tag.
bool retry_tag_valid(const ConnectionId& original_dcid, ByteView retry_packet);

// Whether `a` and `b` hold the same bytes, in time that depends on their
// lengths only.
bool constant_time_equal(ByteView a, ByteView b);

// Fills `out` from the system's cryptographic random source.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace ruvo::quic
