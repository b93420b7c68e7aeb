/*
 * Seals and opens short tokens in the form of a single TLS 1.3 record body. Both directions
 * rebuild the same five-byte header from the body length and authenticate it as additional data,
 * so it is never stored with the token. The caller must keep the nonce and supply it again to
 * open.
 */
#include "ruvo/quic/token_key.hpp"

namespace ruvo::quic {

namespace {

std::array<std::uint8_t, 5> record_header(std::size_t body_len) {
  // The length is big-endian: a body of 300 bytes ends the header with 1 and 44.
  return {23, 0x03, 0x03, static_cast<std::uint8_t>(body_len >> 8),
          static_cast<std::uint8_t>(body_len)};
}

}  // namespace

TokenKey::TokenKey(Aead aead, const std::array<std::uint8_t, 32>& key) : aead_(aead), key_(key) {}

std::shared_ptr<const TokenKey> TokenKey::generate(Aead aead) {
  std::array<std::uint8_t, 32> k{};
  random_bytes(k);
  return std::make_shared<const TokenKey>(aead, k);
}

bool TokenKey::seal(std::span<const std::uint8_t, 12> nonce, Buffer& buf) const {
  std::size_t body = buf.size() + 1 + kAeadTagLen;
  // The limit is 16384 + 256 = 16640 bytes, counting the content type and tag.
  if (body > (1u << 14) + 256) return false;  // larger than a TLS 1.3 record may be
  AeadKey k = AeadKey::create(aead_, ByteView(key_).first(aead_key_len(aead_)), nonce);
  Buffer out;
  out.reserve(body);
  out.assign(buf.begin(), buf.end());
  out.push_back(23);
  out.resize(body);
  auto hdr = record_header(body);
  auto payload = std::span<std::uint8_t>(out).first(body - kAeadTagLen);
  auto tag = std::span<std::uint8_t>(out).last<kAeadTagLen>();
  if (!k.seal(0, hdr, payload, tag)) return false;
  buf = std::move(out);
  return true;
}

std::optional<std::span<std::uint8_t>> TokenKey::open(std::span<const std::uint8_t, 12> nonce,
                                                       std::span<std::uint8_t> buf) const {
  // The upper bound keeps the length within the header's two bytes.
  if (buf.size() < kAeadTagLen || buf.size() > 0xffff) return std::nullopt;
  AeadKey k = AeadKey::create(aead_, ByteView(key_).first(aead_key_len(aead_)), nonce);
  auto hdr = record_header(buf.size());
  auto payload = buf.first(buf.size() - kAeadTagLen);
  std::span<const std::uint8_t, kAeadTagLen> tag = buf.last<kAeadTagLen>();
  if (!k.open(0, hdr, payload, tag)) return std::nullopt;
  std::size_t n = payload.size();
  while (n > 0 && payload[n - 1] == 0) --n;  // padding
  if (n == 0) return std::nullopt;           // no content type left
  return payload.first(n - 1);
}

}  // namespace ruvo::quic
