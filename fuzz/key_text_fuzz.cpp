// Fuzzes key texts (ruvo-base/key.hpp): the secret key's identity-file text
// (64 lower-case hex or 52 base32 characters) and the public key's
// z-base-32 form.
//
// An accepted text must be the canonical text of what it decodes to (the
// base32 form in either case), a refused one must say why consistently with
// its length, and a key must always render to a text that reads back to it.

#include <cstdint>
#include <string>
#include <string_view>

#include "ruvo-base/key.hpp"
#include "util/codec.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

namespace codec = util::codec;
using ruvo_base::KeyTextErrorKind;

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void secret_text(std::string_view text) {
  auto bytes = ruvo_base::decode_key_text(text);
  if (!bytes) {
    const auto k = bytes.error().kind();
    if (text.size() == 64) FUZZ_CHECK(k == KeyTextErrorKind::FailedToDecodeHex);
    else if (text.size() == 52) FUZZ_CHECK(k == KeyTextErrorKind::FailedToDecodeBase32);
    else FUZZ_CHECK(k == KeyTextErrorKind::InvalidLength);
    FUZZ_CHECK(!ruvo_base::secret_key_from_text(text));
    return;
  }
  FUZZ_CHECK(text.size() == 64 || text.size() == 52);
  if (text.size() == 64) FUZZ_CHECK(codec::hex_encode(bytes->bytes()) == text);
  else FUZZ_CHECK(codec::base32_encode(bytes->bytes()) == upper(text));
  auto key = ruvo_base::secret_key_from_text(text);
  FUZZ_CHECK(key.has_value());
  const auto hex = ruvo_base::secret_key_to_hex(*key);
  FUZZ_CHECK(hex.view() == codec::hex_encode(bytes->bytes()));
  auto again = ruvo_base::secret_key_from_text(hex.view());
  FUZZ_CHECK(again && again->public_key() == key->public_key());
}

void public_text(std::string_view text) {
  auto key = ruvo_base::public_key_from_z32(text);
  if (key) FUZZ_CHECK(ruvo_base::public_key_to_z32(*key) == text);
  else if (!codec::base32_decoded_len(text.size()))
    FUZZ_CHECK(key.error().kind() == KeyTextErrorKind::FailedToDecodeBase32);
}

void public_bytes(util::ByteView bytes) {
  if (bytes.size() < 32) return;
  auto key = ruvo_base::public_key_from_slice(bytes.first(32));
  if (!key) return;
  auto back = ruvo_base::public_key_from_z32(ruvo_base::public_key_to_z32(*key));
  FUZZ_CHECK(back && *back == *key);
  FUZZ_CHECK(key->to_hex() == codec::hex_encode(bytes.first(32)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  secret_text(text);
  public_text(text);
  public_bytes(util::ByteView(data, size));
  return 0;
}
