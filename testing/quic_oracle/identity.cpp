#include "testing/quic_oracle/identity.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quic_oracle {

namespace {

constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

void sodium_ready() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

KeyPair key_from_seed(const Key32& seed) {
  sodium_ready();
  KeyPair k;
  k.seed = seed;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(k.public_key.data(), sk.data(), seed.data());
  sodium_memzero(sk.data(), sk.size());
  return k;
}

KeyPair generate_key() {
  sodium_ready();
  Key32 seed;
  randombytes_buf(seed.data(), seed.size());
  return key_from_seed(seed);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<Key32> parse_key_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Key32 k{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return k;
}

std::array<std::uint8_t, kSpkiLen> spki_of(const Key32& public_key) {
  std::array<std::uint8_t, kSpkiLen> der{};
  std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin());
  std::copy(public_key.begin(), public_key.end(), der.begin() + kSpkiPrefix.size());
  return der;
}

std::optional<Key32> key_of_spki(std::span<const std::uint8_t> der) {
  if (der.size() != kSpkiLen || !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin())) {
    return std::nullopt;
  }
  Key32 k{};
  std::copy(der.begin() + kSpkiPrefix.size(), der.end(), k.begin());
  return k;
}

std::string server_name_of(const Key32& public_key) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : public_key) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  out += ".ruvo.invalid";
  return out;
}

}  // namespace quic_oracle
