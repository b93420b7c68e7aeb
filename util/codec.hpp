#pragma once
// The compact binary encoding (LEB128 varints, raw fixed arrays, counted
// strings and sequences, 0/1 options, varint enumeration indexes, socket
// addresses) and the text encodings: hex, base32, base32hex, z-base-32 and
// base64url.
//
// Decoders are strict and never reserve memory from a count larger than
// what the remaining input could hold.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace util::codec {

enum class DecodeErrorKind { UnexpectedEnd, BadVarint, InvalidValue, BadOptionTag, BadUtf8 };
std::pair<std::string_view, std::string_view> error_names(DecodeErrorKind k);

// Texts: "unexpected end of input", "bad varint", "invalid value",
// "bad option tag", "invalid utf-8".
class DecodeError : public TypedError<DecodeErrorKind> {
 public:
  DecodeError() = default;
  DecodeError(DecodeErrorKind kind, std::source_location loc = std::source_location::current());
};

template <class T>
using DecodeResult = Result<T, DecodeError>;

using SocketAddr = boost::asio::ip::udp::endpoint;

// Number of bytes of the LEB128 encoding of v (1 … 10).
std::size_t varint_len(std::uint64_t v);

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::vector<std::uint8_t>& out) : out_(&out) {}

  Writer& u8(std::uint8_t v);
  Writer& varint(std::uint64_t v);
  Writer& raw(ByteView v);
  template <std::size_t N>
  Writer& raw(const std::array<std::uint8_t, N>& v) {
    return raw(ByteView(v));
  }
  // Varint byte count, then the bytes.
  Writer& bytes(ByteView v);
  Writer& str(std::string_view s);
  Writer& option_tag(bool present) { return u8(present ? 1 : 0); }
  Writer& variant(std::uint32_t index) { return varint(index); }
  Writer& bool_(bool b) { return u8(b ? 1 : 0); }
  // 0 + 4 bytes or 1 + 16 bytes, then the port as a varint.
  Writer& socket_addr(const SocketAddr& a);

  std::vector<std::uint8_t>& buffer() { return *out_; }
  std::vector<std::uint8_t> take() { return std::move(*out_); }

 private:
  std::vector<std::uint8_t> own_;
  std::vector<std::uint8_t>* out_ = &own_;
};

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == in_.size(); }
  ByteView rest() const { return in_.subspan(pos_); }

  DecodeResult<std::uint8_t> u8();
  // At most 10 bytes; the tenth byte must be 0 or 1.
  DecodeResult<std::uint64_t> varint_u64();
  // At most 5 bytes; the fifth byte must be at most 15.
  DecodeResult<std::uint32_t> varint_u32();
  // At most 3 bytes and a value that fits 16 bits.
  DecodeResult<std::uint16_t> varint_u16();
  DecodeResult<ByteView> raw(std::size_t n);
  template <std::size_t N>
  DecodeResult<std::array<std::uint8_t, N>> array() {
    auto v = raw(N);
    if (!v) return unexpected(v.error());
    std::array<std::uint8_t, N> a;
    std::copy(v->begin(), v->end(), a.begin());
    return a;
  }
  // Varint byte count, then that many bytes.
  DecodeResult<ByteView> bytes();
  // Like bytes(), checked to be UTF-8 (util::is_utf8).
  DecodeResult<std::string> str();
  // 0 → false, 1 → true, anything else → BadOptionTag.
  DecodeResult<bool> option_tag();
  DecodeResult<bool> bool_();
  DecodeResult<std::uint32_t> variant() { return varint_u32(); }
  DecodeResult<SocketAddr> socket_addr();
  // A sequence count, capped so that reserving it cannot exceed the input:
  // returns the count and the number of items worth reserving given each
  // item takes at least `min_item_bytes`.
  DecodeResult<std::uint64_t> count();
  std::size_t reservable(std::uint64_t count, std::size_t min_item_bytes = 1) const;

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

// ---- text encodings ----

std::string hex_encode(ByteView v);
// Lower-case hex of `v` into `out`, which holds exactly 2 * v.size()
// characters (for callers that keep secrets out of growable strings).
void hex_encode_into(ByteView v, std::span<char> out);
// 0-15 for a hex digit (lower case only when `lower_only`), else -1.
int hex_digit_value(char c, bool lower_only = false);
// Lower-case hex only when `lower_only`, else either case.  Odd lengths and
// other characters fail.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view s, bool lower_only = false);
// The same into `out`: fails unless `s` has exactly 2 * out.size()
// characters; on failure `out` holds an unspecified prefix.
bool hex_decode_into(std::string_view s, std::span<std::uint8_t> out, bool lower_only = false);

inline constexpr std::string_view BASE32_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline constexpr std::string_view BASE32HEX_ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
inline constexpr std::string_view ZBASE32_ALPHABET = "ybndrfg8ejkmcpqxot1uwisza345h769";

// 5 bits per character, most significant first, unpadded.
std::string base32_encode(ByteView v, bool lower = false);
std::string base32hex_encode(ByteView v, bool lower = false);
std::string zbase32_encode(ByteView v);
// Decoded length of an unpadded base32 text of `chars` characters, or
// nothing for lengths no encoding produces (remainder 1, 3 or 6 modulo 8).
std::optional<std::size_t> base32_decoded_len(std::size_t chars);
// Strict: the exact alphabet (upper case unless `any_case`), a length some
// input can produce, zero unused trailing bits.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view s, bool any_case = false);

// Why a base32 text does not decode, and where: the offset of the bad
// character, of the last character for nonzero trailing bits, and for a bad
// length the start of the incomplete last group of 8.
enum class Base32ErrorKind { BadLength, BadCharacter, NonZeroTrailingBits };
struct Base32Error {
  std::size_t position = 0;
  Base32ErrorKind kind = Base32ErrorKind::BadLength;
  friend bool operator==(const Base32Error&, const Base32Error&) = default;
};
// base32_decode, saying why it fails.
Result<std::vector<std::uint8_t>, Base32Error> base32_decode_checked(std::string_view s,
                                                                     bool any_case = false);
// The same into `out`, which must be the decoded length (else BadLength);
// nothing is allocated, so a secret decodes straight into its own buffer.
Result<void, Base32Error> base32_decode_into(std::string_view s, std::span<std::uint8_t> out,
                                             bool any_case = false);
std::optional<std::vector<std::uint8_t>> base32hex_decode(std::string_view s, bool any_case = false);
std::optional<std::vector<std::uint8_t>> zbase32_decode(std::string_view s);

std::string base64url_encode(ByteView v);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view s);

}  // namespace util::codec
