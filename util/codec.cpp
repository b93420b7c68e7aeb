/*
 * Turns values into compact bytes and back, and bytes into hex, base32-style and base64url text
 * and back. Writer appends to one vector and returns itself for chaining; Reader moves one cursor
 * over a view, so fields must be read in the order they were written. A failed read hands its
 * error up through the larger read that called it, and the cursor is not rewound. The 5-bit
 * encodings share one encoder and one decoder that differ only by alphabet, while base64url runs
 * its own 6-bit loops on the same bit accumulator idea.
 */
#include "util/codec.hpp"

namespace util::codec {

// With no default case, a compiler that warns about unhandled enumerators points here when a kind
// is added. Values outside the enumeration get the InvalidValue names.
std::pair<std::string_view, std::string_view> error_names(DecodeErrorKind k) {
  switch (k) {
    case DecodeErrorKind::UnexpectedEnd: return {"DecodeError", "UnexpectedEnd"};
    case DecodeErrorKind::BadVarint: return {"DecodeError", "BadVarint"};
    case DecodeErrorKind::InvalidValue: return {"DecodeError", "InvalidValue"};
    case DecodeErrorKind::BadOptionTag: return {"DecodeError", "BadOptionTag"};
    case DecodeErrorKind::BadUtf8: return {"DecodeError", "BadUtf8"};
  }
  return {"DecodeError", "InvalidValue"};
}

namespace {
std::string decode_text(DecodeErrorKind k) {
  switch (k) {
    case DecodeErrorKind::UnexpectedEnd: return "unexpected end of input";
    case DecodeErrorKind::BadVarint: return "bad varint";
    case DecodeErrorKind::InvalidValue: return "invalid value";
    case DecodeErrorKind::BadOptionTag: return "bad option tag";
    case DecodeErrorKind::BadUtf8: return "invalid utf-8";
  }
  return "invalid value";
}
}  // namespace

// The declaration defaults `loc` to the place of the call, so the base receives the position where
// the error was built.
DecodeError::DecodeError(DecodeErrorKind kind, std::source_location loc)
    : TypedError<DecodeErrorKind>(kind, decode_text(kind), loc) {}

// Follows the loop of Writer::varint and must stay in step with it: one byte per started group of
// 7 bits, and one for zero. 127 gives 1, 128 gives 2.
std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

Writer& Writer::u8(std::uint8_t v) {
  out_->push_back(v);
  return *this;
}

Writer& Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    // The low 7 bits go first, with the top bit set to say that more follow. 300 (0x12c) writes
    // 0xac, then 300 >> 7 = 2 is written below as 0x02.
    out_->push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_->push_back(static_cast<std::uint8_t>(v));
  return *this;
}

// No length is written, so the reader must know it already. `v` must not point into the output
// vector, because inserting may move that vector's memory.
Writer& Writer::raw(ByteView v) {
  out_->insert(out_->end(), v.begin(), v.end());
  return *this;
}

Writer& Writer::bytes(ByteView v) {
  varint(v.size());
  return raw(v);
}

// The length prefix counts bytes, not characters. Text must already be UTF-8 for Reader::str to
// accept it.
Writer& Writer::str(std::string_view s) {
  return bytes(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

Writer& Writer::socket_addr(const SocketAddr& a) {
  auto ip = a.address();
  if (ip.is_v4()) {
    u8(0);
    raw(ip.to_v4().to_bytes());
  } else {
    u8(1);
    raw(ip.to_v6().to_bytes());
  }
  return varint(a.port());
}

namespace {
// The last two parameters set the width: the last byte may hold what the 7-bit groups before it
// leave over. For 64 bits that is 64 - 9 * 7 = 1 bit (maximum 1), for 32 bits 32 - 4 * 7 = 4 bits
// (maximum 15). On failure `pos` stays after the bytes already consumed.
DecodeResult<std::uint64_t> read_varint(ByteView in, std::size_t& pos, unsigned max_bytes,
                                        unsigned last_byte_max) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (pos >= in.size()) return unexpected(DecodeError(DecodeErrorKind::UnexpectedEnd));
    std::uint8_t b = in[pos++];
    // The last byte is compared whole, without masking, so a set continuation bit also exceeds the
    // limit and an overlong number ends here.
    if (i == max_bytes - 1) {
      // The last permitted byte carries only the top bits of the value.
      if (b > last_byte_max) return unexpected(DecodeError(DecodeErrorKind::BadVarint));
      return v | (static_cast<std::uint64_t>(b) << (7 * i));
    }
    // Groups arrive lowest first: bb 03 gives 0x3b + (3 << 7) = 59 + 384 = 443.
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  // Reached only with max_bytes of 0, since the last round of the loop returns either way.
  return unexpected(DecodeError(DecodeErrorKind::BadVarint));
}
}  // namespace

DecodeResult<std::uint8_t> Reader::u8() {
  if (pos_ >= in_.size()) return unexpected(DecodeError(DecodeErrorKind::UnexpectedEnd));
  return in_[pos_++];
}

DecodeResult<std::uint64_t> Reader::varint_u64() { return read_varint(in_, pos_, 10, 1); }

DecodeResult<std::uint32_t> Reader::varint_u32() {
  auto v = read_varint(in_, pos_, 5, 15);
  if (!v) return unexpected(v.error());
  // The cast loses nothing: four groups of 7 bits plus at most 4 bits make 32.
  return static_cast<std::uint32_t>(*v);
}

DecodeResult<std::uint16_t> Reader::varint_u16() {
  // Third byte: at most two more bits (16 = 7 + 7 + 2).
  auto v = read_varint(in_, pos_, 3, 3);
  if (!v) return unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}

// The result is a view into the input, valid only while that memory lives. Comparing `n` with what
// remains, instead of adding it to the cursor, cannot overflow, and a failed call leaves the
// cursor in place.
DecodeResult<ByteView> Reader::raw(std::size_t n) {
  if (remaining() < n) return unexpected(DecodeError(DecodeErrorKind::UnexpectedEnd));
  ByteView v = in_.subspan(pos_, n);
  pos_ += n;
  return v;
}

DecodeResult<ByteView> Reader::bytes() {
  auto n = varint_u64();
  if (!n) return unexpected(n.error());
  // Compared as 64 bits before the cast below, so a huge count cannot shrink into a small one
  // where size_t is narrower.
  if (*n > remaining()) return unexpected(DecodeError(DecodeErrorKind::UnexpectedEnd));
  return raw(static_cast<std::size_t>(*n));
}

DecodeResult<std::string> Reader::str() {
  auto b = bytes();
  if (!b) return unexpected(b.error());
  // Copied out of the view, so the string does not depend on the input's lifetime. The cursor is
  // already past the text when the UTF-8 check fails.
  std::string s(reinterpret_cast<const char*>(b->data()), b->size());
  if (!is_utf8(s)) return unexpected(DecodeError(DecodeErrorKind::BadUtf8));
  return s;
}

DecodeResult<bool> Reader::option_tag() {
  auto b = u8();
  if (!b) return unexpected(b.error());
  if (*b > 1) return unexpected(DecodeError(DecodeErrorKind::BadOptionTag));
  return *b == 1;
}

// Accepts the same bytes as option_tag but reports InvalidValue, which keeps a bad flag distinct
// from a bad option.
DecodeResult<bool> Reader::bool_() {
  auto b = u8();
  if (!b) return unexpected(b.error());
  if (*b > 1) return unexpected(DecodeError(DecodeErrorKind::InvalidValue));
  return *b == 1;
}

DecodeResult<SocketAddr> Reader::socket_addr() {
  // Writer puts the tag down as a single byte, which reads back the same as a varint because 0 and
  // 1 are below 0x80.
  auto tag = variant();
  if (!tag) return unexpected(tag.error());
  boost::asio::ip::address ip;
  if (*tag == 0) {
    auto b = array<4>();
    if (!b) return unexpected(b.error());
    ip = boost::asio::ip::address_v4(*b);
  } else if (*tag == 1) {
    auto b = array<16>();
    if (!b) return unexpected(b.error());
    ip = boost::asio::ip::address_v6(*b);
  } else {
    return unexpected(DecodeError(DecodeErrorKind::InvalidValue));
  }
  auto port = varint_u16();
  if (!port) return unexpected(port.error());
  return SocketAddr(ip, *port);
}

DecodeResult<std::uint64_t> Reader::count() { return varint_u64(); }

// With 12 bytes left and 4 per item, a count of 1000 gives 3. A minimum of 0 is treated as 1 to
// avoid dividing by zero. The result only sizes a reservation; the count itself is not checked.
std::size_t Reader::reservable(std::uint64_t count, std::size_t min_item_bytes) const {
  std::uint64_t fit = remaining() / (min_item_bytes ? min_item_bytes : 1);
  return static_cast<std::size_t>(count < fit ? count : fit);
}

// ---- text encodings ----

std::string hex_encode(ByteView v) {
  std::string out(v.size() * 2, '\0');
  hex_encode_into(v, out);
  return out;
}

// Stops at the shorter of the two sides and writes only whole pairs, so it never runs past `out`.
void hex_encode_into(ByteView v, std::span<char> out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < v.size() && 2 * i + 1 < out.size(); ++i) {
    out[2 * i] = digits[v[i] >> 4];
    out[2 * i + 1] = digits[v[i] & 15];
  }
}

int hex_digit_value(char c, bool lower_only) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!lower_only && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view s, bool lower_only) {
  if (s.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out(s.size() / 2);
  if (!hex_decode_into(s, out, lower_only)) return std::nullopt;
  return out;
}

bool hex_decode_into(std::string_view s, std::span<std::uint8_t> out, bool lower_only) {
  // An odd length can never equal twice a size, so it needs no separate test. Empty text into an
  // empty buffer succeeds.
  if (s.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(s[2 * i], lower_only), lo = hex_digit_value(s[2 * i + 1], lower_only);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

namespace {
// Bits queue up in `acc` and leave in fives from the top. "f" is 01100110: 01100 (12) gives M, and
// the remaining 110 is padded to 11000 (24), giving Y. The reservation is the bit count divided by
// 5, rounded up.
std::string encode5(ByteView v, std::string_view alphabet, bool lower) {
  std::string out;
  out.reserve((v.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  auto put = [&](unsigned idx) {
    char c = alphabet[idx];
    if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  };
  for (std::uint8_t b : v) {
    // Bits already written are not cleared. They drift off the top, and the mask below picks out
    // the wanted five; at most 4 + 8 = 12 bits are pending.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      put((acc >> (bits - 5)) & 31);
      bits -= 5;
    }
  }
  if (bits > 0) put((acc << (5 - bits)) & 31);
  return out;
}

// Checks run in a fixed order: length, then characters from the left, then trailing bits, so the
// first that fails decides the error. `out` may be partly written when it fails.
Result<void, Base32Error> decode5_into(std::string_view s, std::string_view alphabet, bool any_case,
                                       std::span<std::uint8_t> out) {
  auto len = base32_decoded_len(s.size());
  // Valid text with a buffer of another size is a BadLength too. The match also keeps the writes
  // below inside `out`.
  if (!len || *len != out.size())
    return unexpected(Base32Error{s.size() / 8 * 8, Base32ErrorKind::BadLength});
  std::array<int, 256> map;
  map.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // Indexing by unsigned char keeps bytes of 0x80 and above from becoming negative indexes, here
    // and in the lookup below.
    auto c = static_cast<unsigned char>(alphabet[i]);
    map[c] = static_cast<int>(i);
    if (any_case && c >= 'A' && c <= 'Z') map[c - 'A' + 'a'] = static_cast<int>(i);
    if (any_case && c >= 'a' && c <= 'z') map[c - 'a' + 'A'] = static_cast<int>(i);
  }
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int d = map[static_cast<unsigned char>(s[i])];
    if (d < 0) return unexpected(Base32Error{i, Base32ErrorKind::BadCharacter});
    acc = (acc << 5) | static_cast<std::uint32_t>(d);
    bits += 5;
    if (bits >= 8) {
      out[n++] = static_cast<std::uint8_t>(acc >> (bits - 8));
      bits -= 8;
    }
    // Drops the bits just written, so after the loop `acc` holds exactly the unused ones. MZXW7
    // carries 25 bits: three bytes go out and one set bit stays.
    acc &= (1u << bits) - 1;
  }
  // The unused low bits of the last character must be zero: one text per
  // input.
  if (acc != 0) return unexpected(Base32Error{s.size() - 1, Base32ErrorKind::NonZeroTrailingBits});
  return {};
}

// The length is needed to size the buffer before decode5_into can run; that call then makes the
// remaining checks.
Result<std::vector<std::uint8_t>, Base32Error> decode5(std::string_view s, std::string_view alphabet,
                                                       bool any_case) {
  auto len = base32_decoded_len(s.size());
  if (!len) return unexpected(Base32Error{s.size() / 8 * 8, Base32ErrorKind::BadLength});
  std::vector<std::uint8_t> out(*len);  // bounded by the text itself
  auto r = decode5_into(s, alphabet, any_case, out);
  if (!r) return unexpected(r.error());
  return out;
}

std::optional<std::vector<std::uint8_t>> to_optional(Result<std::vector<std::uint8_t>, Base32Error> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}
}  // namespace

std::string base32_encode(ByteView v, bool lower) { return encode5(v, BASE32_ALPHABET, lower); }
std::string base32hex_encode(ByteView v, bool lower) {
  return encode5(v, BASE32HEX_ALPHABET, lower);
}
std::string zbase32_encode(ByteView v) { return encode5(v, ZBASE32_ALPHABET, false); }

// An encoder leaves at most 4 padding bits. Remainders 1, 3 and 6 would leave 5, 7 and 6 bits
// over, enough for a character that need not exist.
std::optional<std::size_t> base32_decoded_len(std::size_t chars) {
  switch (chars % 8) {
    case 1:
    case 3:
    case 6: return std::nullopt;
    default: return chars * 5 / 8;
  }
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view s, bool any_case) {
  return to_optional(decode5(s, BASE32_ALPHABET, any_case));
}
Result<std::vector<std::uint8_t>, Base32Error> base32_decode_checked(std::string_view s, bool any_case) {
  return decode5(s, BASE32_ALPHABET, any_case);
}
Result<void, Base32Error> base32_decode_into(std::string_view s, std::span<std::uint8_t> out,
                                             bool any_case) {
  return decode5_into(s, BASE32_ALPHABET, any_case, out);
}
std::optional<std::vector<std::uint8_t>> base32hex_decode(std::string_view s, bool any_case) {
  return to_optional(decode5(s, BASE32HEX_ALPHABET, any_case));
}
std::optional<std::vector<std::uint8_t>> zbase32_decode(std::string_view s) {
  return to_optional(decode5(s, ZBASE32_ALPHABET, false));
}

namespace {
constexpr std::string_view B64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// Same scheme with groups of 6: 0xff gives 63 (_), then the last two bits padded to 110000, 48
// (w).
std::string base64url_encode(ByteView v) {
  std::string out;
  out.reserve((v.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : v) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      out.push_back(B64URL[(acc >> (bits - 6)) & 63]);
      bits -= 6;
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(B64URL[(acc << (6 - bits)) & 63]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view s) {
  // One character over a group of 4 holds 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  std::array<int, 256> map;
  map.fill(-1);
  for (std::size_t i = 0; i < B64URL.size(); ++i) map[static_cast<unsigned char>(B64URL[i])] = int(i);
  std::vector<std::uint8_t> out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : s) {
    int d = map[static_cast<unsigned char>(ch)];
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc >> (bits - 8)));
      bits -= 8;
    }
    acc &= (1u << bits) - 1;
  }
  // Leftover bits must be zero, so each byte sequence has one accepted text: _w decodes to 0xff,
  // while _x leaves a 1 behind.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace util::codec
