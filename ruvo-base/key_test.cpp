#include "ruvo-base/key.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "util/codec.hpp"

namespace ruvo_base {
namespace {

using util::codec::hex_decode;
using util::codec::hex_encode;

std::vector<std::uint8_t> unhex(std::string_view h) { return *hex_decode(h); }

template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  auto v = unhex(h);
  std::array<std::uint8_t, N> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kRfcSecret = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

// The canonical encodings of the eight points of small order.
const char* const kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};
// y = 2 is not the y of any point.
constexpr std::string_view kNotAPoint = "0200000000000000000000000000000000000000000000000000000000000000";

util::ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SecretKeyText, Table) {
  const std::string hex = std::string(kRfcSecret);
  const std::string b32 = util::codec::base32_encode(unhex(kRfcSecret));
  ASSERT_EQ(b32.size(), 52u);
  std::string mixed = b32;
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::tolower(mixed[i]));
  std::string lower = b32;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  // "A" encodes 0; the last character of 52 carries 4 unused bits, which
  // "B" (value 1) sets.
  std::string trailing = std::string(51, 'A') + "B";
  std::string bad_char = b32;
  bad_char[10] = '1';

  struct Case {
    std::string text;
    std::optional<std::string> error;  // nothing: parses to the RFC key
  } cases[] = {
      {hex, {}},
      {b32, {}},
      {lower, {}},
      {mixed, {}},
      {upper(hex), "failed to decode hex string"},
      {hex.substr(0, 63) + "g", "failed to decode hex string"},
      {b32.substr(0, 51), "invalid length"},
      {b32 + "A", "invalid length"},
      {"", "invalid length"},
      {hex.substr(0, 63), "invalid length"},
      {hex + "0", "invalid length"},
      {trailing, "failed to decode base32 string"},
      {bad_char, "failed to decode base32 string"},
      {" " + b32.substr(1), "failed to decode base32 string"},
  };
  for (const auto& c : cases) {
    auto k = secret_key_from_text(c.text);
    if (!c.error) {
      ASSERT_TRUE(k) << c.text;
      EXPECT_EQ(k->public_key().to_hex(), kRfcPublic) << c.text;
    } else {
      ASSERT_FALSE(k) << c.text;
      EXPECT_EQ(k.error().display(), *c.error) << c.text;
    }
  }
}

TEST(SecretKey, HexFormRoundTripsAndNothingPrintsTheSecret) {
  auto k = secret_key_generate();
  auto hex = secret_key_to_hex(k);
  EXPECT_EQ(hex.view().size(), 64u);
  auto back = secret_key_from_text(hex.view());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key(), k.public_key());
  EXPECT_NE(secret_key_generate().public_key(), k.public_key());

  EXPECT_EQ(SecretKey::debug(), "SecretKey(..)");
  EXPECT_EQ(fmt::format("{}", k), "SecretKey(..)");
  std::ostringstream os;
  os << k;
  EXPECT_EQ(os.str(), "SecretKey(..)");
}

TEST(SecretKey, SecretBytesAreWipedOnDestruction) {
  auto seed = arr<32>(kRfcSecret);
  alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
  auto* k = new (storage) SecretKey(SecretKey::from_seed(seed));
  auto holds_seed = [&] {
    return std::search(std::begin(storage), std::end(storage), seed.begin(), seed.end()) !=
           std::end(storage);
  };
  ASSERT_TRUE(holds_seed());
  k->~SecretKey();
  EXPECT_FALSE(holds_seed());
}

TEST(Signing, Rfc8032Vector1) {
  auto sk = SecretKey::from_seed(arr<32>(kRfcSecret));
  EXPECT_EQ(secret_key_public(sk).to_hex(), kRfcPublic);
  auto sig = sign_message(sk, {});
  EXPECT_EQ(hex_encode(sig.view()), kRfcSignature);
  EXPECT_TRUE(verify_signature(sk.public_key(), {}, sig));
  auto other = verify_signature(sk.public_key(), bytes_of("x"), sig);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "Invalid signature");

  // The same through the TLS algorithm object.
  const auto& alg = Ed25519TlsAlgorithm::instance();
  auto pk = unhex(kRfcPublic);
  auto sig_bytes = unhex(kRfcSignature);
  EXPECT_TRUE(alg.verify(pk, {}, sig_bytes));
  EXPECT_FALSE(alg.verify(pk, bytes_of("x"), sig_bytes));
  EXPECT_FALSE(alg.verify(util::ByteView(pk).first(31), {}, sig_bytes));
  EXPECT_FALSE(alg.verify(unhex(kNotAPoint), {}, sig_bytes));
  EXPECT_FALSE(alg.verify(pk, {}, util::ByteView(sig_bytes).first(63)));
  EXPECT_EQ(hex_encode(alg.public_key_algorithm_id()), "06032b6570");
  EXPECT_EQ(hex_encode(alg.signature_algorithm_id()), "06032b6570");
  EXPECT_FALSE(alg.fips());
}

TEST(Signing, GeneratedKeysSignAndVerify) {
  auto sk = secret_key_generate();
  auto msg = bytes_of("a message");
  auto sig = sign_message(sk, msg);
  EXPECT_EQ(sign_message(sk, msg), sig);  // deterministic
  EXPECT_TRUE(verify_signature(sk.public_key(), msg, sig));
  auto tampered = sig.as_bytes();
  tampered[5] ^= 1;
  EXPECT_FALSE(verify_signature(sk.public_key(), msg, Signature(tampered)));
}

TEST(Signing, NonCanonicalSIsRefused) {
  // S + L satisfies the verification equation just as S does; strict
  // verification refuses it.
  auto sk = SecretKey::from_seed(arr<32>(kRfcSecret));
  auto msg = bytes_of("m");
  auto sig = sign_message(sk, msg).as_bytes();
  const auto L = arr<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = sig[32 + i] + L[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(verify_signature(sk.public_key(), msg, Signature(sig)));
}

TEST(Signing, SmallOrderRIsRefusedEvenWhenTheEquationHolds) {
  ASSERT_GE(sodium_init(), 0);
  // R = identity and S = h*a make [S]B = R + [h]A hold exactly; only the
  // small-order check on R refuses the signature.
  auto sk = SecretKey::from_seed(arr<32>(kRfcSecret));
  const auto& A = sk.public_key().as_bytes();
  auto msg = bytes_of("forged");
  auto R = arr<32>(kSmallOrder[0]);

  std::array<std::uint8_t, 64> digest;
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, R.data(), 32);
  crypto_hash_sha512_update(&st, A.data(), 32);
  crypto_hash_sha512_update(&st, msg.data(), msg.size());
  crypto_hash_sha512_final(&st, digest.data());
  std::array<std::uint8_t, 32> h, a, S;
  crypto_core_ed25519_scalar_reduce(h.data(), digest.data());
  // The secret scalar: the clamped first half of SHA-512(seed), reduced.
  auto seed = arr<32>(kRfcSecret);
  crypto_hash_sha512(digest.data(), seed.data(), 32);
  digest[0] &= 248;
  digest[31] &= 127;
  digest[31] |= 64;
  std::fill(digest.begin() + 32, digest.end(), 0);
  crypto_core_ed25519_scalar_reduce(a.data(), digest.data());
  crypto_core_ed25519_scalar_mul(S.data(), h.data(), a.data());

  // The equation holds: [S]B = [h]A.
  std::array<std::uint8_t, 32> sB, hA;
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sB.data(), S.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(hA.data(), h.data(), A.data()), 0);
  ASSERT_EQ(sB, hA);

  Signature::Bytes64 sig;
  std::copy(R.begin(), R.end(), sig.begin());
  std::copy(S.begin(), S.end(), sig.begin() + 32);
  EXPECT_FALSE(verify_signature(sk.public_key(), msg, Signature(sig)));
}

TEST(PublicKeyBytes, SmallOrderKeysAreKeysButNothingVerifies) {
  auto real = secret_key_generate();
  for (const char* k : kSmallOrder) {
    auto key = public_key_from_bytes(arr<32>(k));
    ASSERT_TRUE(key) << k;
    // With S = 0, some R of small order makes [S]B = R + [h]A hold for
    // every small-order A: each is tried.
    for (const char* r : kSmallOrder) {
      Signature::Bytes64 sig{};
      auto R = arr<32>(r);
      std::copy(R.begin(), R.end(), sig.begin());
      for (std::string_view m : {"", "a", "b", "ticket"})
        EXPECT_FALSE(verify_signature(*key, bytes_of(m), Signature(sig))) << k << " " << r;
    }
    auto real_sig = sign_message(real, bytes_of("a"));
    EXPECT_FALSE(verify_signature(*key, bytes_of("a"), real_sig)) << k;
  }
}

TEST(PublicKeyBytes, EveryConstructorRefusesANonPoint) {
  auto bad = arr<32>(kNotAPoint);
  auto e1 = public_key_from_bytes(bad);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().kind(), KeyTextErrorKind::InvalidKeyData);
  EXPECT_EQ(e1.error().display(), "data is not a valid public key");
  EXPECT_FALSE(public_key_from_slice(bad));
  util::codec::Reader r(bad);
  auto d = public_key_decode(r);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), util::codec::DecodeErrorKind::InvalidValue);
  auto z = public_key_from_z32(util::codec::zbase32_encode(bad));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().kind(), KeyTextErrorKind::InvalidKeyData);
  // y >= p is not canonical, even though y mod p would be a point.
  EXPECT_FALSE(public_key_from_bytes(
      arr<32>("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
}

TEST(PublicKeyBytes, SlicesAndCompactForm) {
  auto pk = unhex(kRfcPublic);
  EXPECT_TRUE(public_key_from_slice(pk));
  for (std::size_t n : {0, 31, 33}) {
    std::vector<std::uint8_t> v(pk.begin(), pk.end());
    v.resize(n);
    auto k = public_key_from_slice(v);
    ASSERT_FALSE(k) << n;
    EXPECT_EQ(k.error().kind(), KeyTextErrorKind::InvalidKeyData) << n;
  }
  auto key = *public_key_from_slice(pk);
  util::codec::Writer w;
  encode(w, key);
  auto buf = w.take();
  EXPECT_EQ(buf, pk);  // no length prefix
  util::codec::Reader r(util::ByteView(buf).first(31));
  auto short_read = public_key_decode(r);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), util::codec::DecodeErrorKind::UnexpectedEnd);
  util::codec::Reader full(buf);
  EXPECT_EQ(public_key_decode(full).value(), key);

  EXPECT_FALSE(signature_from_slice(std::vector<std::uint8_t>(63)));
  EXPECT_FALSE(signature_from_slice(std::vector<std::uint8_t>(65)));
  EXPECT_TRUE(signature_from_slice(std::vector<std::uint8_t>(64)));
}

TEST(PublicKeyText, DisplayDebugShortAndOrder) {
  auto key = *public_key_from_slice(unhex(kRfcPublic));
  EXPECT_EQ(fmt_public_key(key), kRfcPublic);
  EXPECT_EQ(fmt::format("{}", key), kRfcPublic);
  EXPECT_EQ(fmt::format("{:*>66}", key), "**" + std::string(kRfcPublic));
  EXPECT_EQ(fmt::format("{:<65}|", key), std::string(kRfcPublic) + " |");
  EXPECT_EQ(key.debug(), "PublicKey(" + std::string(kRfcPublic) + ")");

  // A point whose bytes begin 00 01 02 03 04.
  std::optional<PublicKey> k01234;
  for (int i = 0; i < 256 && !k01234; ++i) {
    std::array<std::uint8_t, 32> b{0, 1, 2, 3, 4};
    b[5] = static_cast<std::uint8_t>(i);
    if (auto k = public_key_from_bytes(b)) k01234 = *k;
  }
  ASSERT_TRUE(k01234);
  EXPECT_EQ(k01234->fmt_short(), "0001020304");
  std::string sink = "id=";
  public_key_short(*k01234, sink);
  EXPECT_EQ(sink, "id=0001020304");

  // Ordered by bytes, first byte first, unsigned.
  auto zero = *public_key_from_bytes(arr<32>(kSmallOrder[2]));
  auto high = *public_key_from_bytes(arr<32>(kSmallOrder[1]));  // first byte 0xec
  EXPECT_LT(zero, *k01234);
  EXPECT_LT(*k01234, key);  // 0x00 < 0xd7
  EXPECT_LT(key, high);     // 0xd7 < 0xec: bytes compare unsigned
}

TEST(PublicKeyText, ZBase32) {
  auto key = *public_key_from_slice(unhex(kRfcPublic));
  auto z = public_key_to_z32(key);
  EXPECT_EQ(z.size(), 52u);
  EXPECT_EQ(z.find_first_not_of("ybndrfg8ejkmcpqxot1uwisza345h769"), std::string::npos);
  EXPECT_EQ(public_key_from_z32(z).value(), key);

  std::string trailing = z;
  trailing.back() = 'n';  // "n" is 2: a non-zero unused bit
  std::string outside = z;
  outside[3] = 'l';  // not in the alphabet
  std::vector<std::uint8_t> b31(unhex(kRfcPublic));
  b31.resize(31);
  struct Case {
    std::string text;
    KeyTextErrorKind kind;
  } cases[] = {
      {upper(z), KeyTextErrorKind::FailedToDecodeBase32},
      {trailing, KeyTextErrorKind::FailedToDecodeBase32},
      {outside, KeyTextErrorKind::FailedToDecodeBase32},
      {z.substr(0, 51), KeyTextErrorKind::FailedToDecodeBase32},  // 51 characters: no input gives it
      {util::codec::zbase32_encode(b31), KeyTextErrorKind::InvalidKeyData},
      {z + "y", KeyTextErrorKind::InvalidKeyData},  // 33 bytes
      {"", KeyTextErrorKind::InvalidKeyData},
  };
  for (const auto& c : cases) {
    auto k = public_key_from_z32(c.text);
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error().kind(), c.kind) << c.text;
  }
}

TEST(PublicKey, HashCoversAllBytes) {
  auto a = *public_key_from_bytes(arr<32>(kSmallOrder[4]));
  auto b = *public_key_from_bytes(arr<32>(kSmallOrder[5]));  // differs only in the last byte
  std::hash<PublicKey> h;
  EXPECT_NE(h(a), h(b));
  EXPECT_EQ(h(a), h(*public_key_from_bytes(arr<32>(kSmallOrder[4]))));
}

}  // namespace
}  // namespace ruvo_base
