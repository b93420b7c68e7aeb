// Fuzzes the text encodings (util/codec.hpp: hex, base32, base32hex,
// z-base-32, base64url) and the UTF-8 helpers (util/utf8.hpp).
//
// The first byte picks a decoder, the rest is its input, tried once as text
// and once as bytes.  Whatever text a decoder accepts must encode back to the
// same text (in the decoder's canonical case): every value has exactly one
// accepted form, so a key or ticket cannot be written two ways.  Bytes must
// encode to a text that decodes back to them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/codec.hpp"
#include "util/utf8.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

namespace codec = util::codec;
using Bytes = std::vector<std::uint8_t>;

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void hex(std::string_view text, util::ByteView bytes) {
  const auto any = codec::hex_decode(text);
  const auto strict = codec::hex_decode(text, /*lower_only=*/true);
  if (strict) {
    FUZZ_CHECK(codec::hex_encode(*strict) == text);
    FUZZ_CHECK(any && *any == *strict);
  }
  if (any) {
    FUZZ_CHECK(codec::hex_encode(*any) == lower(text));
    FUZZ_CHECK(strict.has_value() == (lower(text) == text));
    Bytes into(any->size());
    FUZZ_CHECK(codec::hex_decode_into(text, into));
    FUZZ_CHECK(into == *any);
  }
  const auto t = codec::hex_encode(bytes);
  const auto back = codec::hex_decode(t, true);
  FUZZ_CHECK(back && Bytes(bytes.begin(), bytes.end()) == *back);
}

void base32(std::string_view text, util::ByteView bytes) {
  const auto strict = codec::base32_decode(text);
  const auto checked = codec::base32_decode_checked(text);
  FUZZ_CHECK(strict.has_value() == checked.has_value());
  if (strict) {
    FUZZ_CHECK(*strict == *checked);
    FUZZ_CHECK(codec::base32_encode(*strict) == text);
  } else {
    const auto& e = checked.error();
    FUZZ_CHECK(e.position <= text.size());
    if (e.kind != codec::Base32ErrorKind::BadLength) FUZZ_CHECK(e.position < text.size());
  }
  if (const auto any = codec::base32_decode(text, /*any_case=*/true)) {
    FUZZ_CHECK(codec::base32_encode(*any) == upper(text));
    FUZZ_CHECK(codec::base32_encode(*any, /*lower=*/true) == lower(text));
    Bytes into(any->size());
    FUZZ_CHECK(codec::base32_decode_into(text, into, true).has_value());
    FUZZ_CHECK(into == *any);
  }
  const auto t = codec::base32_encode(bytes);
  FUZZ_CHECK(codec::base32_decoded_len(t.size()) == bytes.size());
  const auto back = codec::base32_decode(t);
  FUZZ_CHECK(back && Bytes(bytes.begin(), bytes.end()) == *back);
  const auto back_lower = codec::base32_decode(codec::base32_encode(bytes, true), true);
  FUZZ_CHECK(back_lower && *back_lower == *back);
}

void base32hex(std::string_view text, util::ByteView bytes) {
  if (const auto v = codec::base32hex_decode(text)) FUZZ_CHECK(codec::base32hex_encode(*v) == text);
  if (const auto v = codec::base32hex_decode(text, true)) {
    FUZZ_CHECK(codec::base32hex_encode(*v) == upper(text));
    FUZZ_CHECK(codec::base32hex_encode(*v, true) == lower(text));
  }
  const auto back = codec::base32hex_decode(codec::base32hex_encode(bytes, true), true);
  FUZZ_CHECK(back && Bytes(bytes.begin(), bytes.end()) == *back);
}

void zbase32(std::string_view text, util::ByteView bytes) {
  if (const auto v = codec::zbase32_decode(text)) FUZZ_CHECK(codec::zbase32_encode(*v) == text);
  const auto back = codec::zbase32_decode(codec::zbase32_encode(bytes));
  FUZZ_CHECK(back && Bytes(bytes.begin(), bytes.end()) == *back);
}

void base64url(std::string_view text, util::ByteView bytes) {
  if (const auto v = codec::base64url_decode(text)) FUZZ_CHECK(codec::base64url_encode(*v) == text);
  const auto t = codec::base64url_encode(bytes);
  FUZZ_CHECK(t.find('=') == std::string::npos);
  const auto back = codec::base64url_decode(t);
  FUZZ_CHECK(back && Bytes(bytes.begin(), bytes.end()) == *back);
}

void utf8(std::string_view text) {
  const bool ok = util::is_utf8(text);
  const auto lossy = util::utf8_lossy(text);
  FUZZ_CHECK(util::is_utf8(lossy));
  FUZZ_CHECK((lossy == text) == ok);
  // Reading it a character at a time takes all of a well-formed text, and
  // every character encodes back to the bytes it was read from.
  std::string_view rest = text;
  std::string again;
  while (auto c = util::utf8_decode_front(rest)) {
    FUZZ_CHECK(c->len >= 1 && c->len <= 4 && c->len <= rest.size());
    const std::size_t before = again.size();
    util::append_utf8(again, c->cp);
    FUZZ_CHECK(again.substr(before) == rest.substr(0, c->len));
    rest.remove_prefix(c->len);
  }
  FUZZ_CHECK(rest.empty() == ok);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const util::ByteView bytes(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: hex(text, bytes); break;
    case 1: base32(text, bytes); break;
    case 2: base32hex(text, bytes); break;
    case 3: zbase32(text, bytes); break;
    case 4: base64url(text, bytes); break;
    case 5: utf8(text); break;
  }
  return 0;
}
