#include "ruvo-base/key.hpp"

#include <sodium.h>

#include <algorithm>

#include "ruvo-base/edwards.hpp"
#include "util/os.hpp"

namespace ruvo_base {

namespace {

void ensure_sodium() {
  static const int rc = sodium_init();
  if (rc < 0) util::panic("libsodium failed to initialise");
}

}  // namespace

// ---- errors ----

std::pair<std::string_view, std::string_view> error_names(KeyTextErrorKind k) {
  switch (k) {
    case KeyTextErrorKind::FailedToDecodeHex: return {"KeyTextError", "FailedToDecodeHex"};
    case KeyTextErrorKind::FailedToDecodeBase32: return {"KeyTextError", "FailedToDecodeBase32"};
    case KeyTextErrorKind::InvalidLength: return {"KeyTextError", "InvalidLength"};
    case KeyTextErrorKind::InvalidKeyData: return {"KeyTextError", "InvalidKeyData"};
  }
  return {"KeyTextError", "InvalidKeyData"};
}

namespace {
std::string key_text_error_text(KeyTextErrorKind k) {
  switch (k) {
    case KeyTextErrorKind::FailedToDecodeHex: return "failed to decode hex string";
    case KeyTextErrorKind::FailedToDecodeBase32: return "failed to decode base32 string";
    case KeyTextErrorKind::InvalidLength: return "invalid length";
    case KeyTextErrorKind::InvalidKeyData: return "data is not a valid public key";
  }
  return "data is not a valid public key";
}
}  // namespace

KeyTextError::KeyTextError(KeyTextErrorKind kind, std::source_location loc)
    : util::TypedError<KeyTextErrorKind>(kind, key_text_error_text(kind), loc) {}

std::pair<std::string_view, std::string_view> error_names(SignatureErrorKind) {
  return {"", "SignatureError"};
}

SignatureError::SignatureError(std::source_location loc)
    : util::TypedError<SignatureErrorKind>(SignatureErrorKind::Invalid, "Invalid signature", loc) {}

// ---- public keys ----

std::string PublicKey::to_hex() const { return util::codec::hex_encode(bytes_); }
std::string PublicKey::fmt_short() const {
  return util::codec::hex_encode(util::ByteView(bytes_).first(5));
}
std::string PublicKey::debug() const { return "PublicKey(" + to_hex() + ")"; }

util::Result<PublicKey, KeyTextError> public_key_from_bytes(const PublicKey::Bytes32& bytes) {
  if (!edwards::is_valid_point(bytes))
    return util::unexpected(KeyTextError(KeyTextErrorKind::InvalidKeyData));
  return PublicKey(bytes);
}

util::Result<PublicKey, KeyTextError> public_key_from_slice(util::ByteView bytes) {
  if (bytes.size() != 32) return util::unexpected(KeyTextError(KeyTextErrorKind::InvalidKeyData));
  PublicKey::Bytes32 b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return public_key_from_bytes(b);
}

void encode(util::codec::Writer& w, const PublicKey& key) { w.raw(key.as_bytes()); }

util::codec::DecodeResult<PublicKey> public_key_decode(util::codec::Reader& r) {
  auto a = r.array<32>();
  if (!a) return util::unexpected(a.error());
  auto k = public_key_from_bytes(*a);
  if (!k) return util::unexpected(util::codec::DecodeError(util::codec::DecodeErrorKind::InvalidValue));
  return *k;
}

std::string fmt_public_key(const PublicKey& key) { return key.to_hex(); }

void public_key_short(const PublicKey& key, std::string& sink) { sink += key.fmt_short(); }

std::string public_key_to_z32(const PublicKey& key) { return util::codec::zbase32_encode(key.view()); }

util::Result<PublicKey, KeyTextError> public_key_from_z32(std::string_view text) {
  auto b = util::codec::zbase32_decode(text);
  if (!b) return util::unexpected(KeyTextError(KeyTextErrorKind::FailedToDecodeBase32));
  return public_key_from_slice(*b);
}

// ---- signatures ----

util::Result<Signature, SignatureError> signature_from_slice(util::ByteView bytes) {
  if (bytes.size() != 64) return util::unexpected(SignatureError());
  Signature::Bytes64 b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return Signature(b);
}

util::Result<void, SignatureError> verify_signature(const PublicKey& key, util::ByteView message,
                                                    const Signature& signature) {
  if (!edwards::is_valid_point(key.as_bytes())) util::panic("already verified");
  ensure_sodium();
  // libsodium's verification is the strict one: it refuses a non-canonical
  // S, a small-order R and a small-order or non-canonical key before it
  // checks the equation (the tests pin each of these).
  if (crypto_sign_verify_detached(signature.as_bytes().data(), message.data(), message.size(),
                                  key.as_bytes().data()) != 0)
    return util::unexpected(SignatureError());
  return {};
}

// ---- secret keys ----

SecretKey::SecretKey(const std::array<std::uint8_t, 64>& expanded, const PublicKey& pk)
    : expanded_(expanded), public_(pk) {}

SecretKey::SecretKey(const SecretKey& other) : expanded_(other.expanded_), public_(other.public_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  expanded_ = other.expanded_;
  public_ = other.public_;
  return *this;
}

SecretKey::~SecretKey() { util::os::wipe(expanded_.data(), expanded_.size()); }

SecretKey SecretKey::from_seed(Seed seed) {
  ensure_sodium();
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> expanded;
  if (crypto_sign_seed_keypair(pk.data(), expanded.data(), seed.data()) != 0)
    util::panic("key derivation failed");
  auto public_key = public_key_from_bytes(pk);
  if (!public_key) util::panic("derived public key is not a point");
  SecretKey key(expanded, *public_key);
  util::os::wipe(expanded.data(), expanded.size());
  return key;
}

SecretKey secret_key_generate() {
  std::array<std::uint8_t, 32> seed;
  util::os::thread_rng_fill(seed);
  SecretKey key = SecretKey::from_seed(seed);
  util::os::wipe(seed.data(), seed.size());
  return key;
}

SecretBytes32& SecretBytes32::operator=(const SecretBytes32& o) {
  b_ = o.b_;
  return *this;
}
SecretBytes32::~SecretBytes32() { util::os::wipe(b_.data(), b_.size()); }

SecretKeyHex& SecretKeyHex::operator=(const SecretKeyHex& o) {
  c_ = o.c_;
  return *this;
}
SecretKeyHex::~SecretKeyHex() { util::os::wipe(c_.data(), c_.size()); }

util::Result<SecretBytes32, KeyTextError> decode_key_text(std::string_view text) {
  // Decoded straight into a wiped buffer: no intermediate copy of the
  // secret outlives this call.
  SecretBytes32 out;
  auto& b = out.bytes();
  if (text.size() == 64) {
    if (!util::codec::hex_decode_into(text, b, /*lower_only=*/true))
      return util::unexpected(KeyTextError(KeyTextErrorKind::FailedToDecodeHex));
    return out;
  }
  // Only 52 base32 characters decode to exactly 32 bytes.
  auto len = util::codec::base32_decoded_len(text.size());
  if (!len || *len != 32) return util::unexpected(KeyTextError(KeyTextErrorKind::InvalidLength));
  if (!util::codec::base32_decode_into(text, b, /*any_case=*/true))
    return util::unexpected(KeyTextError(KeyTextErrorKind::FailedToDecodeBase32));
  return out;
}

util::Result<SecretKey, KeyTextError> secret_key_from_text(std::string_view text) {
  auto bytes = decode_key_text(text);
  if (!bytes) return util::unexpected(bytes.error());
  return SecretKey::from_seed(bytes->bytes());
}

SecretKeyHex secret_key_to_hex(const SecretKey& key) {
  std::array<char, 64> c;
  util::codec::hex_encode_into(key.secret_bytes(), c);
  SecretKeyHex out(c);
  util::os::wipe(c.data(), c.size());
  return out;
}

Signature sign_message(const SecretKey& key, util::ByteView message) {
  ensure_sodium();
  Signature::Bytes64 sig;
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(),
                           key.expanded_.data()) != 0)
    util::panic("signature operation failed");
  return Signature(sig);
}

// ---- TLS algorithm ----

const Ed25519TlsAlgorithm& Ed25519TlsAlgorithm::instance() {
  static const Ed25519TlsAlgorithm algorithm;
  return algorithm;
}

bool Ed25519TlsAlgorithm::verify(util::ByteView public_key, util::ByteView message,
                                 util::ByteView signature) const {
  auto key = public_key_from_slice(public_key);
  if (!key) return false;
  auto sig = signature_from_slice(signature);
  if (!sig) return false;
  return verify_signature(*key, message, *sig).has_value();
}

}  // namespace ruvo_base
