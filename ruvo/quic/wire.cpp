/*
 * Implements the parts of the wire codec that are not inline: big-endian integers, connection id
 * storage, error names and packet number truncation. Fixed-width reads check the remaining length
 * first and leave the position alone on failure, so short input is an ordinary false, while misuse
 * such as an oversized id panics. packet_number_length and decode_packet_number belong together:
 * the sender picks enough bytes for the receiver to recover the full number.
 */
#include "ruvo/quic/wire.hpp"

#include <fmt/format.h>

#include "util/error.hpp"

namespace ruvo::quic {

std::string error_code_name(std::uint64_t code) {
  static constexpr const char* kNames[] = {
      "NO_ERROR",
      "INTERNAL_ERROR",
      "CONNECTION_REFUSED",
      "FLOW_CONTROL_ERROR",
      "STREAM_LIMIT_ERROR",
      "STREAM_STATE_ERROR",
      "FINAL_SIZE_ERROR",
      "FRAME_ENCODING_ERROR",
      "TRANSPORT_PARAMETER_ERROR",
      "CONNECTION_ID_LIMIT_ERROR",
      "PROTOCOL_VIOLATION",
      "INVALID_TOKEN",
      "APPLICATION_ERROR",
      "CRYPTO_BUFFER_EXCEEDED",
      "KEY_UPDATE_ERROR",
      "AEAD_LIMIT_REACHED",
      "NO_VIABLE_PATH",
  };
  // The code is the index, so the table must keep the order of ErrorCode from 0x00 to 0x10. Above
  // it, 0x12a prints as CRYPTO_ERROR(0x2a) and 0x11 as plain 0x11.
  if (code < std::size(kNames)) return kNames[code];
  if (code >= 0x100 && code <= 0x1ff) return fmt::format("CRYPTO_ERROR(0x{:02x})", code & 0xff);
  return fmt::format("0x{:x}", code);
}

std::string TransportError::display() const {
  if (reason.empty()) return error_code_name(code);
  return fmt::format("{}: {}", error_code_name(code), reason);
}

void varint_out_of_range() { util::panic("varint out of range"); }
void bad_varint_field() { util::panic("varint does not fit its field"); }

bool Reader::u16(std::uint16_t& out) {
  if (remaining() < 2) return false;
  out = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
  pos_ += 2;
  return true;
}

bool Reader::u32(std::uint32_t& out) {
  if (remaining() < 4) return false;
  // Each byte is widened before its shift; as a promoted int, a byte of 0x80 or more shifted by 24
  // would reach the sign bit.
  out = (std::uint32_t{data_[pos_]} << 24) | (std::uint32_t{data_[pos_ + 1]} << 16) |
        (std::uint32_t{data_[pos_ + 2]} << 8) | std::uint32_t{data_[pos_ + 3]};
  pos_ += 4;
  return true;
}

void Writer::u16(std::uint16_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::u32(std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
}

ConnectionId::ConnectionId(ByteView v) {
  // Callers with a length they have not checked use from(), which returns nullopt instead of
  // panicking.
  if (v.size() > kMaxCidLen) util::panic("connection id longer than 20 bytes");
  std::memcpy(bytes_.data(), v.data(), v.size());
  len_ = static_cast<std::uint8_t>(v.size());
}

std::string ConnectionId::hex() const {
  std::string s;
  for (std::size_t i = 0; i < len_; ++i) s += fmt::format("{:02x}", bytes_[i]);
  return s;
}

// Byte order decides first, and a prefix sorts before the longer id: 0102 comes before 010203.
bool operator<(const ConnectionId& a, const ConnectionId& b) {
  return std::lexicographical_compare(a.bytes_.begin(), a.bytes_.begin() + a.len_, b.bytes_.begin(),
                                      b.bytes_.begin() + b.len_);
}

std::size_t ConnectionIdHash::operator()(const ConnectionId& c) const {
  // FNV-1a; ids are random or chosen by us, so no keyed hash is needed.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < c.size(); ++i) h = (h ^ c.data()[i]) * 0x100000001b3ull;
  return static_cast<std::size_t>(h ^ c.size());
}

std::size_t packet_number_length(std::uint64_t pn, std::optional<std::uint64_t> largest_acked) {
  // `pn` must be above `largest_acked`, or the subtraction wraps. With nothing acknowledged,
  // packets 0 to pn all count: 127 gives 128, doubled 256, one byte; 128 gives 258, two bytes.
  std::uint64_t unacked = largest_acked ? pn - *largest_acked : pn + 1;
  // Twice the distance must be representable so the receiver's window covers it.
  std::uint64_t range = unacked * 2;
  if (range <= (1u << 8)) return 1;
  if (range <= (1u << 16)) return 2;
  if (range <= (1u << 24)) return 3;
  return 4;
}

std::uint64_t decode_packet_number(std::optional<std::uint64_t> largest, std::uint64_t truncated,
                                   unsigned bits) {
  std::uint64_t expected = largest ? *largest + 1 : 0;
  std::uint64_t win = std::uint64_t{1} << bits;
  std::uint64_t hwin = win / 2;
  std::uint64_t mask = win - 1;
  // Takes the high bits from the expected number and the low bits from the wire; `truncated` must
  // have no bits set above `bits`.
  std::uint64_t candidate = (expected & ~mask) | truncated;
  // More than half a window behind means the low bits wrapped. With 8 bits, expected 255 and
  // truncated 1, the candidate 1 becomes 257. Adding hwin on the left avoids an underflow when
  // expected is small.
  if (candidate + hwin <= expected && candidate < (std::uint64_t{1} << 62) - win) return candidate + win;
  // The opposite wrap: expected 256 and truncated 0xff give 511, which is past 384, so the result
  // is 255. The second test keeps the subtraction from going below zero.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

}  // namespace ruvo::quic
