/*
 * Builds and checks tokens that tie a client's address to a time, so that the token itself carries
 * what the server must remember. Both makers write a kind byte, the address and the issue time, a
 * Retry token adding the port and two connection ids, and seal the result behind a random nonce.
 * The opener reads the fields in that same order, so writer and reader must change together. A
 * failed check gives nullopt without saying which one.
 */
#include "ruvo/quic/address_token.hpp"

#include <cstring>

namespace ruvo::quic {

namespace {

// Times before the epoch count as 0, and the mask keeps the result within kVarintMax for the
// varint writer.
std::uint64_t millis(Instant t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms) & kVarintMax;
}

void put_addr(Writer& w, const SocketAddr& a, bool with_port) {
  w.u8(a.v6 ? 16 : 4);
  w.bytes(ByteView(a.ip).first(a.v6 ? 16 : 4));
  if (with_port) w.u16(a.port);
}

// The nonce goes in front unencrypted because opening needs it; a failed seal gives an empty
// buffer.
Buffer seal(const TokenKey& key, Buffer plain) {
  std::array<std::uint8_t, 12> nonce{};
  random_bytes(nonce);
  if (!key.seal(nonce, plain)) return {};
  Buffer out(nonce.begin(), nonce.end());
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

}  // namespace

Buffer make_retry_token(const TokenKey& key, const SocketAddr& client, const ConnectionId& original_dcid,
                        const ConnectionId& retry_scid, Instant now) {
  Buffer plain;
  Writer w(plain);
  w.u8(static_cast<std::uint8_t>(AddressToken::Kind::Retry));
  put_addr(w, client, true);
  w.varint(millis(now));
  w.u8(static_cast<std::uint8_t>(original_dcid.size()));
  w.bytes(original_dcid.view());
  w.u8(static_cast<std::uint8_t>(retry_scid.size()));
  w.bytes(retry_scid.view());
  return seal(key, std::move(plain));
}

Buffer make_new_token(const TokenKey& key, const SocketAddr& client, Instant now) {
  Buffer plain;
  Writer w(plain);
  w.u8(static_cast<std::uint8_t>(AddressToken::Kind::NewToken));
  put_addr(w, client, false);
  w.varint(millis(now));
  return seal(key, std::move(plain));
}

std::optional<AddressToken> open_address_token(const TokenKey& key, ByteView token, const SocketAddr& client,
                                               Instant now, Duration retry_lifetime, Duration new_token_lifetime) {
  // The 12-byte copy and the slice below rely on this length check.
  if (token.size() < 12 + kAeadTagLen + 1) return std::nullopt;
  std::array<std::uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), token.data(), 12);
  Buffer sealed(token.begin() + 12, token.end());
  auto plain = key.open(nonce, sealed);
  if (!plain) return std::nullopt;
  Reader r(*plain);
  std::uint8_t kind = 0, alen = 0;
  ByteView addr;
  // Allowing only 4 or 16 keeps the memcmp below inside the ip array.
  if (!r.u8(kind) || kind > 1 || !r.u8(alen) || (alen != 4 && alen != 16) || !r.bytes(alen, addr)) {
    return std::nullopt;
  }
  AddressToken t;
  t.kind = static_cast<AddressToken::Kind>(kind);
  // The family is compared first, since four IPv4 bytes could equal the start of an IPv6 address.
  if ((alen == 16) != client.v6 || std::memcmp(addr.data(), client.ip.data(), alen) != 0) return std::nullopt;
  if (t.kind == AddressToken::Kind::Retry) {
    std::uint16_t port = 0;
    if (!r.u16(port) || port != client.port) return std::nullopt;
  }
  std::uint64_t issued = 0;
  if (!r.varint(issued)) return std::nullopt;
  std::uint64_t at = millis(now);
  Duration life = t.kind == AddressToken::Kind::Retry ? retry_lifetime : new_token_lifetime;
  auto life_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(life).count());
  // A future issue time is refused first, or the unsigned subtraction would wrap. With a 10 s
  // lifetime, an age of 10000 ms passes and 10001 does not.
  if (issued > at || at - issued > life_ms) return std::nullopt;
  if (t.kind == AddressToken::Kind::Retry) {
    std::uint8_t l1 = 0, l2 = 0;
    ByteView c1, c2;
    if (!r.u8(l1) || l1 > kMaxCidLen || !r.bytes(l1, c1) || !r.u8(l2) || l2 > kMaxCidLen || !r.bytes(l2, c2)) {
      return std::nullopt;
    }
    t.original_dcid = ConnectionId(c1);
    t.retry_scid = ConnectionId(c2);
  }
  // Leftover bytes mean the content does not have the layout of its kind.
  if (!r.empty()) return std::nullopt;
  return t;
}

}  // namespace ruvo::quic
