// Server names that name a key: "<base32hex of the key>.ruvo.invalid".  A
// name that decodes has that form: the key it gives encodes back to the name
// with its letters in lower case, and the server verifier accepts the key's
// certificate for that name and no other certificate.  Every key's name, in
// any mix of cases, decodes to the key.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "ruvo/quic/identity.hpp"

namespace {

using namespace ruvo::quic;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto key = identity::decode_server_name(name, nullptr);
  constexpr std::string_view kSuffix = ".ruvo.invalid";
  if (size >= 32) {
    // Any key's name decodes to it, whatever the case of its letters.
    identity::RawKey k{};
    std::copy(data, data + 32, k.begin());
    std::string n = identity::encode_server_name(k);
    for (std::size_t i = 0; i < 52 && 32 + i / 8 < size; ++i) {
      if ((data[32 + i / 8] >> (i % 8)) & 1 && n[i] >= 'a' && n[i] <= 'z') n[i] = static_cast<char>(n[i] - 32);
    }
    auto back = identity::decode_server_name(n, nullptr);
    FUZZ_CHECK(back && *back == k);
  }
  if (!key) return 0;
  FUZZ_CHECK(name.ends_with(kSuffix));
  std::string_view label = name.substr(0, name.size() - kSuffix.size());
  FUZZ_CHECK(identity::encode_server_name(*key) == lower(label) + std::string(kSuffix));

  auto cert = identity::certificate_of(*key);
  FUZZ_CHECK(!identity::verify_server(cert, {}, name, nullptr));
  auto other = *key;
  other[0] ^= 1;
  auto wrong = identity::certificate_of(other);
  FUZZ_CHECK(identity::verify_server(wrong, {}, name, nullptr).has_value());
  // A key check that refuses turns the name down.
  FUZZ_CHECK(!identity::decode_server_name(name, [](const identity::RawKey&) { return false; }));
  return 0;
}
