// Address-validation tokens.  Three kinds of input, by the first byte:
//   0: a token body of the input's bytes, sealed with the server's key, then
//      opened for an address and time the input gives: it must open exactly
//      when a reference reader written here accepts the body;
//   1: the input's bytes as a token: unsealed bytes never open;
//   2: a token made by the server for an address, ids and time the input
//      gives, opened at a later time from an address the input gives: it
//      opens exactly when the address matches (with the port for a Retry
//      token) and the token is young enough, and gives back its ids.
#include <cstdint>
#include <cstring>
#include <optional>

#include "fuzz/fuzz_check.hpp"
#include "fuzz/fuzz_input.hpp"
#include "ruvo/quic/address_token.hpp"

namespace {

using namespace ruvo::quic;
using namespace std::chrono_literals;

constexpr Duration kRetryLife = 10s;
constexpr Duration kNewTokenLife = 24h;
const Instant kBase = Instant{} + 100000h;

const TokenKey& key() {
  static const TokenKey k(Aead::Aes128Gcm, std::array<std::uint8_t, 32>{1, 2, 3});
  return k;
}

SocketAddr addr_from(fuzz::Input& in) {
  SocketAddr a;
  a.v6 = in.flag();
  // Few distinct addresses, so that matches happen.
  a.ip[0] = 10;
  a.ip[a.v6 ? 15 : 3] = static_cast<std::uint8_t>(in.take(1) & 3);
  a.port = static_cast<std::uint16_t>(4000 + (in.take(1) & 1));
  return a;
}

std::uint64_t ms(Instant t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

struct RefToken {
  AddressToken::Kind kind;
  ConnectionId odcid, rscid;
};

// The token body as the server writes it: kind, address length and bytes,
// port (Retry only), issue time in ms, then for Retry the two ids.
std::optional<RefToken> ref_open(ByteView body, const SocketAddr& client, Instant now) {
  Reader r(body);
  std::uint8_t kind = 0, alen = 0;
  ByteView ip;
  if (!r.u8(kind) || kind > 1 || !r.u8(alen)) return std::nullopt;
  if (alen != (client.v6 ? 16 : 4) || !r.bytes(alen, ip) || std::memcmp(ip.data(), client.ip.data(), alen) != 0)
    return std::nullopt;
  RefToken t{static_cast<AddressToken::Kind>(kind), {}, {}};
  const bool retry = t.kind == AddressToken::Kind::Retry;
  std::uint16_t port = 0;
  if (retry && (!r.u16(port) || port != client.port)) return std::nullopt;
  std::uint64_t issued = 0;
  if (!r.varint(issued)) return std::nullopt;
  const std::uint64_t life = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(retry ? kRetryLife : kNewTokenLife).count());
  if (issued > ms(now) || ms(now) - issued > life) return std::nullopt;
  if (retry) {
    std::uint8_t l = 0;
    ByteView c;
    if (!r.u8(l) || l > kMaxCidLen || !r.bytes(l, c)) return std::nullopt;
    t.odcid = ConnectionId(c);
    if (!r.u8(l) || l > kMaxCidLen || !r.bytes(l, c)) return std::nullopt;
    t.rscid = ConnectionId(c);
  }
  if (!r.empty()) return std::nullopt;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.take(1) % 3) {
    case 0: {
      SocketAddr client = addr_from(in);
      Instant now = kBase + std::chrono::milliseconds(in.take(4));
      std::array<std::uint8_t, 12> nonce{};
      auto n = in.bytes(12);
      std::copy(n.begin(), n.end(), nonce.begin());
      auto body = in.rest();
      Buffer sealed(body.begin(), body.end());
      FUZZ_CHECK(key().seal(nonce, sealed));
      Buffer token(nonce.begin(), nonce.end());
      token.insert(token.end(), sealed.begin(), sealed.end());
      auto got = open_address_token(key(), token, client, now, kRetryLife, kNewTokenLife);
      auto want = ref_open(body, client, now);
      FUZZ_CHECK(got.has_value() == want.has_value());
      if (got) {
        FUZZ_CHECK(got->kind == want->kind);
        FUZZ_CHECK(got->original_dcid == want->odcid && got->retry_scid == want->rscid);
      }
      break;
    }
    case 1: {
      SocketAddr client = addr_from(in);
      auto t = in.rest();
      FUZZ_CHECK(!open_address_token(key(), t, client, kBase, kRetryLife, kNewTokenLife));
      break;
    }
    default: {
      const bool retry = in.flag();
      SocketAddr made_for = addr_from(in), from = addr_from(in);
      ConnectionId odcid(in.bytes(in.take(1) % (kMaxCidLen + 1)));
      ConnectionId rscid(in.bytes(in.take(1) % (kMaxCidLen + 1)));
      Instant issued = kBase + std::chrono::milliseconds(in.take(4));
      Instant now = issued + std::chrono::milliseconds(in.take(1) % 2 ? in.take(2) : in.take(5));
      Buffer tok = retry ? make_retry_token(key(), made_for, odcid, rscid, issued) : make_new_token(key(), made_for, issued);
      auto got = open_address_token(key(), tok, from, now, kRetryLife, kNewTokenLife);
      const bool same_ip = made_for.v6 == from.v6 && made_for.ip == from.ip;
      const bool young = now - issued <= (retry ? kRetryLife : kNewTokenLife);
      FUZZ_CHECK(got.has_value() == (same_ip && (!retry || made_for.port == from.port) && young));
      if (got) {
        FUZZ_CHECK(got->kind == (retry ? AddressToken::Kind::Retry : AddressToken::Kind::NewToken));
        if (retry) FUZZ_CHECK(got->original_dcid == odcid && got->retry_scid == rscid);
      }
      break;
    }
  }
  return 0;
}
