/*
 * Derives QUIC packet protection keys with HKDF and uses them, through GnuTLS and Nettle, to
 * protect and open packets. A traffic secret is expanded into a packet key, an IV and a header
 * key, which travel together as DirectionalKeys. Sending encrypts the payload first and masks the
 * header afterwards; receiving must remove the mask first, because the packet number under it is
 * part of the nonce. Retry packets are authenticated by the same AEAD code under a fixed key.
 * Wrong key sizes and failed derivations panic, while a received packet that is too short or fails
 * authentication gives an empty result or false.
 */
#include "ruvo/quic/crypto.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/aes.h>

#include <cstring>

#include "ruvo/quic/packet.hpp"
#include "util/error.hpp"

namespace ruvo::quic {

namespace {

gnutls_mac_algorithm_t mac_of(Hash h) {
  return h == Hash::Sha256 ? GNUTLS_MAC_SHA256 : GNUTLS_MAC_SHA384;
}

gnutls_cipher_algorithm_t aead_cipher_of(Aead a) {
  switch (a) {
    case Aead::Aes128Gcm: return GNUTLS_CIPHER_AES_128_GCM;
    case Aead::Aes256Gcm: return GNUTLS_CIPHER_AES_256_GCM;
    case Aead::Chacha20Poly1305: return GNUTLS_CIPHER_CHACHA20_POLY1305;
  }
  // Reached for a value not listed above; GnuTLS refuses the unknown cipher, so AeadKey::create
  // panics.
  return GNUTLS_CIPHER_UNKNOWN;
}

// Borrows the bytes without copying, so the view must outlive the GnuTLS call. The const_cast only
// satisfies the field's type: datums made here are passed as inputs.
gnutls_datum_t datum(ByteView v) {
  return {const_cast<unsigned char*>(v.data()), static_cast<unsigned>(v.size())};
}

// Salt for the extract step in initial_keys. Both ends must use the same bytes or they derive
// different Initial keys.
constexpr std::uint8_t kInitialSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                         0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                         0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// The length must match aead_key_len for AES-128-GCM, and that of the nonce below kAeadNonceLen,
// or AeadKey::create panics.
constexpr std::uint8_t kRetryKey[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                      0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::uint8_t kRetryNonce[] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                        0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

}  // namespace

// Also the length of the header protection key, which from_secret and HeaderKey::create size with
// this same function.
std::size_t aead_key_len(Aead a) { return a == Aead::Aes128Gcm ? 16 : 32; }
std::size_t hash_len(Hash h) { return h == Hash::Sha256 ? 32 : 48; }

// How many packets may be sealed under one key. Nothing here counts them, so the user of the key
// must. The ChaCha20 value equals the whole packet number space, so the numbers run out before the
// limit matters.
std::uint64_t aead_confidentiality_limit(Aead a) {
  return a == Aead::Chacha20Poly1305 ? (std::uint64_t{1} << 62) : (std::uint64_t{1} << 23);
}
// How many received packets may fail authentication under one key before it must no longer be
// used; this count is also left to the caller.
std::uint64_t aead_integrity_limit(Aead a) {
  return a == Aead::Chacha20Poly1305 ? (std::uint64_t{1} << 36) : (std::uint64_t{1} << 52);
}

Buffer hkdf_extract(Hash h, ByteView salt, ByteView ikm) {
  Buffer out(hash_len(h));
  // GnuTLS takes the input keying material as the key argument and the salt separately; swapping
  // them would give another secret without an error.
  gnutls_datum_t k = datum(ikm), s = datum(salt);
  if (gnutls_hkdf_extract(mac_of(h), &k, &s, out.data()) < 0) util::panic("HKDF-Extract failed");
  return out;
}

// Builds the TLS 1.3 label structure: output length in two bytes, label length, the prefixed label
// and a zero byte for an empty context. For "quic key" and 16 bytes that is the length 16, the
// byte 6 + 8 = 14, 14 characters and 0, 18 bytes in all. The prefixed label must fit a one-byte
// length and len a two-byte one.
Buffer hkdf_expand_label(Hash h, ByteView secret, std::string_view label, std::size_t len) {
  Buffer info;
  Writer w(info);
  w.u16(static_cast<std::uint16_t>(len));
  w.u8(static_cast<std::uint8_t>(6 + label.size()));
  w.bytes(ByteView(reinterpret_cast<const std::uint8_t*>("tls13 "), 6));
  w.bytes(ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
  w.u8(0);
  Buffer out(len);
  // Taken only after info is complete, since the datum points into the buffer and further writes
  // could move it.
  gnutls_datum_t k = datum(secret), i = datum(info);
  if (gnutls_hkdf_expand(mac_of(h), &k, &i, out.data(), len) < 0) {
    util::panic("HKDF-Expand failed");
  }
  return out;
}

// ---- AEAD ----

namespace {
// Xors the packet number into the last eight IV bytes and the path id into the first four, lowest
// byte last. With a 12-byte IV, packet number 0x0102 changes out[11] by 0x02 and out[10] by 0x01,
// and path id 5 changes out[3] by 5. Path id 0 leaves the nonce of a single-path connection.
void xor_nonce(const std::uint8_t* iv, std::uint32_t path_id, std::uint64_t pn, std::uint8_t* out) {
  std::memcpy(out, iv, kAeadNonceLen);
  for (int i = 0; i < 8; ++i) out[kAeadNonceLen - 1 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  for (int i = 0; i < 4; ++i) out[kAeadNonceLen - 9 - i] ^= static_cast<std::uint8_t>(path_id >> (8 * i));
}
}  // namespace

// Owns the GnuTLS handle. Moving an AeadKey hands over the pointer to this object, so the handle
// is released once.
struct AeadKey::Impl {
  Aead aead;
  gnutls_aead_cipher_hd_t hd = nullptr;
  std::array<std::uint8_t, kAeadNonceLen> iv{};
  ~Impl() {
    if (hd) gnutls_aead_cipher_deinit(hd);
  }
  void nonce(std::uint64_t pn, std::uint32_t path_id, std::uint8_t* out) const {
    xor_nonce(iv.data(), path_id, pn, out);
  }
};

std::array<std::uint8_t, kAeadNonceLen> packet_nonce(std::span<const std::uint8_t, kAeadNonceLen> iv,
                                                     std::uint32_t path_id, std::uint64_t pn) {
  std::array<std::uint8_t, kAeadNonceLen> out{};
  xor_nonce(iv.data(), path_id, pn, out.data());
  return out;
}

// A default-constructed key has no impl_; aead, seal and open dereference it, so they need a key
// made by create.
AeadKey::AeadKey() = default;
AeadKey::~AeadKey() = default;
AeadKey::AeadKey(AeadKey&&) noexcept = default;
AeadKey& AeadKey::operator=(AeadKey&&) noexcept = default;

AeadKey AeadKey::create(Aead a, ByteView key, ByteView iv) {
  if (key.size() != aead_key_len(a) || iv.size() != kAeadNonceLen) util::panic("bad AEAD key size");
  AeadKey k;
  k.impl_ = std::make_unique<Impl>();
  k.impl_->aead = a;
  std::memcpy(k.impl_->iv.data(), iv.data(), kAeadNonceLen);
  gnutls_datum_t kd = datum(key);
  // The handle is written straight into Impl, whose destructor then releases it.
  if (gnutls_aead_cipher_init(&k.impl_->hd, aead_cipher_of(a), &kd) < 0) {
    util::panic("AEAD init failed");
  }
  return k;
}

Aead AeadKey::aead() const { return impl_->aead; }

// Encrypts payload in place and writes the tag. The pair of pn and path_id must not be used twice
// under one key, because that repeats the nonce and breaks AES-GCM and ChaCha20-Poly1305 alike.
bool AeadKey::seal(std::uint64_t pn, ByteView aad, std::span<std::uint8_t> payload,
                   std::span<std::uint8_t, kAeadTagLen> tag, std::uint32_t path_id) const {
  std::uint8_t nonce[kAeadNonceLen];
  impl_->nonce(pn, path_id, nonce);
  if (tag.data() == payload.data() + payload.size()) {
    // Tag right after the payload, as in a packet: the one-shot call, which
    // GnuTLS runs through its fused AES-GCM code (the vector call does not).
    std::size_t out_len = payload.size() + kAeadTagLen;
    return gnutls_aead_cipher_encrypt(impl_->hd, nonce, kAeadNonceLen, aad.data(), aad.size(), kAeadTagLen,
                                      payload.data(), payload.size(), payload.data(), &out_len) >= 0 &&
           out_len == payload.size() + kAeadTagLen;
  }
  giovec_t a{const_cast<std::uint8_t*>(aad.data()), aad.size()};
  giovec_t p{payload.data(), payload.size()};
  std::size_t tag_len = kAeadTagLen;
  // An empty payload passes no data vectors. The Retry tag takes this route, as its whole input is
  // associated data.
  return gnutls_aead_cipher_encryptv2(impl_->hd, nonce, kAeadNonceLen, &a, 1, &p,
                                      payload.empty() ? 0 : 1, tag.data(), &tag_len) >= 0 &&
         tag_len == kAeadTagLen;
}

// Decrypts in place and returns false if the tag does not match aad, payload and nonce. The
// payload bytes must not be used after a failure.
bool AeadKey::open(std::uint64_t pn, ByteView aad, std::span<std::uint8_t> payload,
                   std::span<const std::uint8_t, kAeadTagLen> tag, std::uint32_t path_id) const {
  std::uint8_t nonce[kAeadNonceLen];
  impl_->nonce(pn, path_id, nonce);
  if (tag.data() == payload.data() + payload.size()) {
    // Room for the plaintext alone, although the input length passed below also includes the tag.
    std::size_t out_len = payload.size();
    return gnutls_aead_cipher_decrypt(impl_->hd, nonce, kAeadNonceLen, aad.data(), aad.size(), kAeadTagLen,
                                      payload.data(), payload.size() + kAeadTagLen, payload.data(), &out_len) >= 0 &&
           out_len == payload.size();
  }
  giovec_t a{const_cast<std::uint8_t*>(aad.data()), aad.size()};
  giovec_t p{payload.data(), payload.size()};
  return gnutls_aead_cipher_decryptv2(impl_->hd, nonce, kAeadNonceLen, &a, 1, &p,
                                      payload.empty() ? 0 : 1,
                                      const_cast<std::uint8_t*>(tag.data()), kAeadTagLen) >= 0;
}

// ---- header protection ----

struct HeaderKey::Impl {
  Aead aead;
  // Only the context that matches aead is set up by create, and mask chooses by the same field.
  aes128_ctx aes128;
  aes256_ctx aes256;
  // mask changes the IV of this handle, and copies of a HeaderKey share it, so calls on such
  // copies must not overlap.
  gnutls_cipher_hd_t chacha = nullptr;
  ~Impl() {
    if (chacha) gnutls_cipher_deinit(chacha);
  }
};

HeaderKey::HeaderKey() = default;
HeaderKey::~HeaderKey() = default;
// Copies share one Impl, which lets next_phase carry the header key over without setting up the
// cipher again.
HeaderKey::HeaderKey(const HeaderKey&) = default;
HeaderKey& HeaderKey::operator=(const HeaderKey&) = default;
HeaderKey::HeaderKey(HeaderKey&&) noexcept = default;
HeaderKey& HeaderKey::operator=(HeaderKey&&) noexcept = default;

HeaderKey HeaderKey::create(Aead a, ByteView key) {
  if (key.size() != aead_key_len(a)) util::panic("bad header protection key size");
  HeaderKey k;
  k.impl_ = std::make_shared<Impl>();
  k.impl_->aead = a;
  switch (a) {
    // The encrypting key schedule serves both directions, because a mask is made by encrypting the
    // sample even when it is being removed.
    case Aead::Aes128Gcm: aes128_set_encrypt_key(&k.impl_->aes128, key.data()); break;
    case Aead::Aes256Gcm: aes256_set_encrypt_key(&k.impl_->aes256, key.data()); break;
    case Aead::Chacha20Poly1305: {
      // ChaCha20 with a 32-bit counter: its 16-byte IV is the counter (little
      // endian) followed by the 96-bit nonce, exactly the sample's layout.
      gnutls_datum_t kd = datum(key);
      // Only needed to open the handle; mask sets the sample as IV before each use.
      std::uint8_t iv[16] = {};
      gnutls_datum_t ivd{iv, 16};
      if (gnutls_cipher_init(&k.impl_->chacha, GNUTLS_CIPHER_CHACHA20_32, &kd, &ivd) < 0) {
        util::panic("ChaCha20 init failed");
      }
      break;
    }
  }
  return k;
}

// Returns one mask byte for the first header byte and four for the longest packet number. With AES
// they are the first five bytes of the encrypted sample.
std::array<std::uint8_t, 5> HeaderKey::mask(std::span<const std::uint8_t, kHpSampleLen> sample) const {
  std::array<std::uint8_t, 5> out{};
  switch (impl_->aead) {
    case Aead::Aes128Gcm: {
      std::uint8_t block[16];
      aes128_encrypt(&impl_->aes128, 16, block, sample.data());
      std::memcpy(out.data(), block, 5);
      break;
    }
    case Aead::Aes256Gcm: {
      std::uint8_t block[16];
      aes256_encrypt(&impl_->aes256, 16, block, sample.data());
      std::memcpy(out.data(), block, 5);
      break;
    }
    case Aead::Chacha20Poly1305:
      gnutls_cipher_set_iv(impl_->chacha, const_cast<std::uint8_t*>(sample.data()), 16);
      // out holds zeros, so encrypting it in place leaves the bare keystream as the mask.
      if (gnutls_cipher_encrypt(impl_->chacha, out.data(), out.size()) < 0) {
        util::panic("ChaCha20 failed");
      }
      break;
  }
  return out;
}

// ---- keys ----

DirectionalKeys DirectionalKeys::from_secret(Aead a, Hash h, ByteView secret) {
  DirectionalKeys k;
  k.aead = a;
  k.hash = h;
  // Kept because next_phase derives the following secret from it.
  k.secret.assign(secret.begin(), secret.end());
  Buffer key = hkdf_expand_label(h, secret, "quic key", aead_key_len(a));
  Buffer iv = hkdf_expand_label(h, secret, "quic iv", kAeadNonceLen);
  Buffer hp = hkdf_expand_label(h, secret, "quic hp", aead_key_len(a));
  k.packet = AeadKey::create(a, key, iv);
  k.header = HeaderKey::create(a, hp);
  return k;
}

// Derives the next secret from the current one, then the key and IV from that new secret, so
// repeated calls form a chain. This object is left unchanged and stays usable for packets of the
// old phase.
DirectionalKeys DirectionalKeys::next_phase() const {
  DirectionalKeys k;
  k.aead = aead;
  k.hash = hash;
  k.secret = hkdf_expand_label(hash, secret, "quic ku", hash_len(hash));
  Buffer key = hkdf_expand_label(hash, k.secret, "quic key", aead_key_len(aead));
  Buffer iv = hkdf_expand_label(hash, k.secret, "quic iv", kAeadNonceLen);
  k.packet = AeadKey::create(aead, key, iv);
  // Header protection keys do not change with a key update.
  k.header = header;
  return k;
}

// Both ends start from the destination connection ID the client chose and derive the same two
// secrets; side only decides which is local. The client's local keys are thus the server's remote
// keys.
KeyPair initial_keys(const ConnectionId& client_dcid, Side side) {
  Buffer initial = hkdf_extract(Hash::Sha256, kInitialSalt, client_dcid.view());
  Buffer client = hkdf_expand_label(Hash::Sha256, initial, "client in", 32);
  Buffer server = hkdf_expand_label(Hash::Sha256, initial, "server in", 32);
  KeyPair kp;
  kp.local = DirectionalKeys::from_secret(Aead::Aes128Gcm, Hash::Sha256,
                                          side == Side::Client ? client : server);
  kp.remote = DirectionalKeys::from_secret(Aead::Aes128Gcm, Hash::Sha256,
                                           side == Side::Client ? server : client);
  return kp;
}

// ---- packets ----

void seal_packet(const DirectionalKeys& keys, std::span<std::uint8_t> packet,
                 std::size_t pn_offset, std::size_t pn_len, std::uint64_t pn, std::uint32_t path_id) {
  std::size_t header_len = pn_offset + pn_len;
  // The sample starts four bytes after pn_offset whatever pn_len is. With a one-byte packet number
  // the tag ends at least 17 bytes past pn_offset but the sample needs 20, so the caller must
  // supply at least 3 payload bytes, padding if necessary.
  if (packet.size() < header_len + kAeadTagLen || packet.size() < pn_offset + 4 + kHpSampleLen) {
    util::panic("packet too short to protect");
  }
  auto payload = packet.subspan(header_len, packet.size() - header_len - kAeadTagLen);
  auto tag = packet.last<kAeadTagLen>();
  // Must come before masking: the associated data is the unmasked header, and the sample is taken
  // from the ciphertext.
  if (!keys.packet.seal(pn, packet.first(header_len), payload, tag, path_id)) util::panic("AEAD seal failed");
  auto mask = keys.header.mask(packet.subspan(pn_offset + 4).first<kHpSampleLen>());
  // The top bit marks a long header, where the low four bits are masked; a short header has five.
  // The top bit itself stays readable, so the receiver can pick the same mask.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  for (std::size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
}

std::optional<UnprotectedHeader> remove_header_protection(const HeaderKey& hp,
                                                          std::span<std::uint8_t> packet,
                                                          std::size_t pn_offset) {
  // The packet comes from the network, so a short one is reported and not treated as a panic.
  if (packet.size() < pn_offset + 4 + kHpSampleLen) return std::nullopt;
  auto mask = hp.mask(packet.subspan(pn_offset + 4).first<kHpSampleLen>());
  UnprotectedHeader u;
  // The first byte is unmasked before the packet number because its low two bits hold that
  // number's length: a value of 2 there means 3 bytes. The change is made in place, so a second
  // call would put the mask back.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  u.first_byte = packet[0];
  u.pn_len = (u.first_byte & 0x03) + 1;
  for (std::size_t i = 0; i < u.pn_len; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
    u.truncated_pn = (u.truncated_pn << 8) | packet[pn_offset + i];
  }
  return u;
}

// Needs the header already unmasked and the full packet number, not the truncated one. The
// returned span points into packet, and the header fields are authenticated only once this
// succeeds.
std::optional<std::span<std::uint8_t>> open_payload(const AeadKey& key,
                                                    std::span<std::uint8_t> packet,
                                                    std::size_t header_len, std::uint64_t pn,
                                                    std::uint32_t path_id) {
  if (packet.size() < header_len + kAeadTagLen) return std::nullopt;
  auto payload = packet.subspan(header_len, packet.size() - header_len - kAeadTagLen);
  auto tag = packet.last<kAeadTagLen>();
  if (!key.open(pn, packet.first(header_len), payload, tag, path_id)) return std::nullopt;
  return payload;
}

// The tag covers the original destination ID, with its length in front, followed by the Retry
// packet. The ID is not in the packet itself, so a match shows that the sender saw the client's
// first packet.
std::array<std::uint8_t, 16> retry_integrity_tag(const ConnectionId& original_dcid,
                                                 ByteView retry_without_tag) {
  Buffer pseudo;
  Writer w(pseudo);
  w.u8(static_cast<std::uint8_t>(original_dcid.size()));
  w.bytes(original_dcid.view());
  w.bytes(retry_without_tag);
  // The fixed nonce xored with packet number 0 is the fixed nonce.
  AeadKey fixed = AeadKey::create(Aead::Aes128Gcm, kRetryKey, kRetryNonce);
  std::array<std::uint8_t, 16> tag{};
  if (!fixed.seal(0, pseudo, {}, tag)) util::panic("Retry tag failed");
  return tag;
}

Buffer build_retry(const ConnectionId& original_dcid, const ConnectionId& dcid,
                   const ConnectionId& scid, ByteView token, std::uint8_t unused_bits) {
  Buffer out;
  Writer w(out);
  write_long_header_prefix(w, PacketType::Retry, kVersion1, dcid, scid, token, 1);
  // Set before the tag is computed, because the tag covers the first byte too.
  out[0] |= unused_bits & 0x0f;
  auto tag = retry_integrity_tag(original_dcid, out);
  w.bytes(tag);
  return out;
}

bool retry_tag_valid(const ConnectionId& original_dcid, ByteView retry_packet) {
  // Also keeps the subtraction below from wrapping around.
  if (retry_packet.size() < 16) return false;
  auto tag = retry_integrity_tag(original_dcid, retry_packet.first(retry_packet.size() - 16));
  // Constant time is not needed: the tag is public, not a secret.
  return std::memcmp(tag.data(), retry_packet.data() + retry_packet.size() - 16, 16) == 0;
}

// Gathers the differences of all bytes before deciding, so the time does not show where two values
// differ. Unequal lengths return at once, so the length is not hidden.
bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  // Read through a volatile so the loop is not cut short at the first
  // difference.
  volatile std::uint8_t v = diff;
  return v == 0;
}

// A failure panics, so the caller does not carry on with a buffer that was not filled.
void random_bytes(std::span<std::uint8_t> out) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()) < 0) util::panic("random source failed");
}

}  // namespace ruvo::quic
