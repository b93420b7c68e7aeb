#pragma once
// Ed25519 raw-key identities as our endpoints use them in TLS: a 32-byte
// seed, its public key, the 44-byte DER SubjectPublicKeyInfo that is the
// whole certificate, and the server name that names a key (no SNI is ever
// sent; the name only documents what the client verifies against).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quic_oracle {

using Key32 = std::array<std::uint8_t, 32>;

struct KeyPair {
  Key32 seed{};
  Key32 public_key{};
};

KeyPair key_from_seed(const Key32& seed);
KeyPair generate_key();

std::string to_hex(std::span<const std::uint8_t> bytes);
// Exactly 64 hex digits (either case).
std::optional<Key32> parse_key_hex(std::string_view text);

inline constexpr std::size_t kSpkiLen = 44;
std::array<std::uint8_t, kSpkiLen> spki_of(const Key32& public_key);
// The key inside a SubjectPublicKeyInfo of exactly the Ed25519 form.
std::optional<Key32> key_of_spki(std::span<const std::uint8_t> der);

// Lower-case unpadded base32hex of the key, then ".ruvo.invalid".
std::string server_name_of(const Key32& public_key);

}  // namespace quic_oracle
