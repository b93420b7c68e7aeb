#pragma once
// Endpoint keys: the Ed25519 public key that names an endpoint (EndpointId),
// the secret key that signs for it, signatures, their text forms and strict
// verification.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/bytes.hpp"
#include "util/codec.hpp"
#include "util/error.hpp"

namespace ruvo_base {

// ---- errors ----

enum class KeyTextErrorKind { FailedToDecodeHex, FailedToDecodeBase32, InvalidLength, InvalidKeyData };
std::pair<std::string_view, std::string_view> error_names(KeyTextErrorKind k);

// Texts: "failed to decode hex string", "failed to decode base32 string",
// "invalid length", "data is not a valid public key".  The cause (decoder or
// curve error) is not kept.
class KeyTextError : public util::TypedError<KeyTextErrorKind> {
 public:
  KeyTextError() = default;
  explicit KeyTextError(KeyTextErrorKind kind,
                        std::source_location loc = std::source_location::current());
};

enum class SignatureErrorKind { Invalid };
std::pair<std::string_view, std::string_view> error_names(SignatureErrorKind k);

// "Invalid signature", whatever the cause: callers must not tell causes apart.
class SignatureError : public util::TypedError<SignatureErrorKind> {
 public:
  explicit SignatureError(std::source_location loc = std::source_location::current());
};

// ---- public keys ----

// 32 bytes that decompress to a point of the curve.  Every way of making one
// checks this.  Points of small order are accepted as keys; no signature
// verifies against them.  Equal, ordered and hashed by the bytes.
class PublicKey {
 public:
  using Bytes32 = std::array<std::uint8_t, 32>;

  const Bytes32& as_bytes() const { return bytes_; }
  util::ByteView view() const { return bytes_; }

  // 64 lower-case hex characters (also the display form).
  std::string to_hex() const;
  // The first 5 bytes as 10 lower-case hex characters.
  std::string fmt_short() const;
  // "PublicKey(<64 hex>)".
  std::string debug() const;

  friend constexpr auto operator<=>(const PublicKey&, const PublicKey&) = default;

 private:
  explicit constexpr PublicKey(const Bytes32& b) : bytes_(b) {}
  friend util::Result<PublicKey, KeyTextError> public_key_from_bytes(const Bytes32&);

  Bytes32 bytes_;
};

// The same value wherever it names an endpoint.
using EndpointId = PublicKey;

// InvalidKeyData when the bytes are not a point.
util::Result<PublicKey, KeyTextError> public_key_from_bytes(const PublicKey::Bytes32& bytes);
// InvalidKeyData when the length is not 32 or the bytes are not a point.
util::Result<PublicKey, KeyTextError> public_key_from_slice(util::ByteView bytes);

// Compact form: the 32 raw bytes, no length.  Too few bytes is
// UnexpectedEnd; bytes that are no point are InvalidValue.
void encode(util::codec::Writer& w, const PublicKey& key);
util::codec::DecodeResult<PublicKey> public_key_decode(util::codec::Reader& r);

// 64 lower-case hex characters.
std::string fmt_public_key(const PublicKey& key);
// Appends the 10-character short form to `sink`.
void public_key_short(const PublicKey& key, std::string& sink);

// 52 z-base-32 characters.
std::string public_key_to_z32(const PublicKey& key);
// FailedToDecodeBase32 when the text does not decode (length, alphabet
// including upper case, non-zero unused bits); InvalidKeyData when it
// decodes to anything but 32 bytes of a point.
util::Result<PublicKey, KeyTextError> public_key_from_z32(std::string_view text);

inline std::ostream& operator<<(std::ostream& os, const PublicKey& k) { return os << k.to_hex(); }

// ---- signatures ----

class Signature {
 public:
  using Bytes64 = std::array<std::uint8_t, 64>;

  explicit constexpr Signature(const Bytes64& b) : bytes_(b) {}

  const Bytes64& as_bytes() const { return bytes_; }
  util::ByteView view() const { return bytes_; }
  // R, the first 32 bytes, and S, the last 32.
  std::span<const std::uint8_t, 32> r() const { return std::span(bytes_).first<32>(); }
  std::span<const std::uint8_t, 32> s() const { return std::span(bytes_).last<32>(); }

  friend bool operator==(const Signature&, const Signature&) = default;

 private:
  Bytes64 bytes_;
};

// SignatureError unless exactly 64 bytes.
util::Result<Signature, SignatureError> signature_from_slice(util::ByteView bytes);

// Strict Ed25519: S must be a canonical scalar, R a point, and neither R nor
// the key of small order.
util::Result<void, SignatureError> verify_signature(const PublicKey& key, util::ByteView message,
                                                    const Signature& signature);

// ---- secret keys ----

class SecretKeyHex;

// The 32-byte Ed25519 secret (the seed of RFC 8032) with its signing state
// and its public key, derived once.  Every copy wipes its secret bytes when
// it goes.  It has no printing form that shows them: debug, fmt and streams
// all give "SecretKey(..)".
class SecretKey {
 public:
  using Seed = std::span<const std::uint8_t, 32>;

  // Any 32 bytes are a secret key.
  static SecretKey from_seed(Seed seed);

  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  const PublicKey& public_key() const { return public_; }

  // A view of the 32 secret bytes, valid while this key lives, for the few
  // places that must hand them on (the TLS identity).  Never log them.
  Seed secret_bytes() const { return std::span(expanded_).first<32>(); }

  static constexpr std::string_view debug() { return "SecretKey(..)"; }

 private:
  friend Signature sign_message(const SecretKey&, util::ByteView);
  SecretKey(const std::array<std::uint8_t, 64>& expanded, const PublicKey& pk);

  // libsodium's signing key: the seed followed by the public key.
  std::array<std::uint8_t, 64> expanded_;
  PublicKey public_;
};

// A new key from 32 bytes of the calling thread's cryptographic generator.
SecretKey secret_key_generate();
// 64 lower-case hex characters, or 52 base32 characters in either case.
util::Result<SecretKey, KeyTextError> secret_key_from_text(std::string_view text);
inline const PublicKey& secret_key_public(const SecretKey& key) { return key.public_key(); }
// The 64 lower-case hex characters of the secret (what the identity file
// stores), in a buffer that wipes itself.
SecretKeyHex secret_key_to_hex(const SecretKey& key);

// Deterministic Ed25519.  A failure inside the signer stops the program
// with "signature operation failed".
Signature sign_message(const SecretKey& key, util::ByteView message);

// The 32 bytes a key text stands for (see secret_key_from_text).  The buffer
// wipes itself.
class SecretBytes32 {
 public:
  SecretBytes32() = default;
  SecretBytes32(const SecretBytes32& o) : b_(o.b_) {}
  SecretBytes32& operator=(const SecretBytes32& o);
  ~SecretBytes32();
  std::array<std::uint8_t, 32>& bytes() { return b_; }
  const std::array<std::uint8_t, 32>& bytes() const { return b_; }

 private:
  std::array<std::uint8_t, 32> b_{};
};
util::Result<SecretBytes32, KeyTextError> decode_key_text(std::string_view text);

class SecretKeyHex {
 public:
  explicit SecretKeyHex(const std::array<char, 64>& c) : c_(c) {}
  SecretKeyHex(const SecretKeyHex& o) : c_(o.c_) {}
  SecretKeyHex& operator=(const SecretKeyHex& o);
  ~SecretKeyHex();
  std::string_view view() const { return {c_.data(), c_.size()}; }

 private:
  std::array<char, 64> c_;
};

inline std::ostream& operator<<(std::ostream& os, const SecretKey&) { return os << SecretKey::debug(); }

// ---- the TLS layer's verification algorithm for raw public keys ----

// The DER object identifier 1.3.101.112 (Ed25519), tag and length included.
inline constexpr std::array<std::uint8_t, 5> ED25519_ALGORITHM_ID{0x06, 0x03, 0x2b, 0x65, 0x70};

// Stateless; the TLS layer holds it by reference.
class Ed25519TlsAlgorithm {
 public:
  static const Ed25519TlsAlgorithm& instance();

  std::string_view debug_name() const { return "Ed25519TlsAlgorithm"; }
  // True only for a 32-byte key that is a point, a 64-byte signature and a
  // successful verify_signature.  Failures carry no detail.
  bool verify(util::ByteView public_key, util::ByteView message, util::ByteView signature) const;
  util::ByteView public_key_algorithm_id() const { return ED25519_ALGORITHM_ID; }
  util::ByteView signature_algorithm_id() const { return ED25519_ALGORITHM_ID; }
  bool fips() const { return false; }
};

}  // namespace ruvo_base

template <>
struct std::hash<ruvo_base::PublicKey> {
  std::size_t operator()(const ruvo_base::PublicKey& k) const noexcept {
    // Keys are uniformly spread bytes; a fixed mix of all 32 keeps equal
    // prefixes apart too.
    std::size_t h = 0;
    for (std::size_t i = 0; i < 32; i += sizeof(std::size_t)) {
      std::size_t w;
      __builtin_memcpy(&w, k.as_bytes().data() + i, sizeof w);
      h = (h ^ w) * 0x9e3779b97f4a7c15ull;
    }
    return h;
  }
};

template <>
struct fmt::formatter<ruvo_base::PublicKey> : fmt::formatter<std::string_view> {
  auto format(const ruvo_base::PublicKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.to_hex(), ctx);
  }
};

template <>
struct fmt::formatter<ruvo_base::SecretKey> : fmt::formatter<std::string_view> {
  auto format(const ruvo_base::SecretKey&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ruvo_base::SecretKey::debug(), ctx);
  }
};
