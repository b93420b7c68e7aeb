#pragma once
// Wire basics shared by every QUIC codec: variable-length integers, a bounded
// reader and an appending writer, connection ids, transport error values and
// packet number encoding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ruvo::quic {

using ByteView = std::span<const std::uint8_t>;
using Buffer = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;
inline constexpr std::uint32_t kVersion1 = 0x00000001;
inline constexpr std::size_t kMaxCidLen = 20;
inline constexpr std::size_t kMinInitialDatagram = 1200;

// Transport error codes.  A CRYPTO_ERROR carries the TLS alert in its low byte.
enum class ErrorCode : std::uint64_t {
  NoError = 0x00,
  InternalError = 0x01,
  ConnectionRefused = 0x02,
  FlowControlError = 0x03,
  StreamLimitError = 0x04,
  StreamStateError = 0x05,
  FinalSizeError = 0x06,
  FrameEncodingError = 0x07,
  TransportParameterError = 0x08,
  ConnectionIdLimitError = 0x09,
  ProtocolViolation = 0x0a,
  InvalidToken = 0x0b,
  ApplicationError = 0x0c,
  CryptoBufferExceeded = 0x0d,
  KeyUpdateError = 0x0e,
  AeadLimitReached = 0x0f,
  NoViablePath = 0x10,
  CryptoError = 0x100,
};

// The name of a transport error code ("FRAME_ENCODING_ERROR", "CRYPTO_ERROR(0x2a)").
std::string error_code_name(std::uint64_t code);

// A connection error found while decoding or processing: the code that goes
// into CONNECTION_CLOSE, the frame type that triggered it and a reason.
struct TransportError {
  std::uint64_t code = 0;
  std::uint64_t frame_type = 0;
  std::string reason;

  TransportError() = default;
  TransportError(ErrorCode c, std::string r, std::uint64_t ft = 0)
      : code(static_cast<std::uint64_t>(c)), frame_type(ft), reason(std::move(r)) {}
  ErrorCode error_code() const { return static_cast<ErrorCode>(code); }
  std::string display() const;
};

template <class T>
using WireResult = std::expected<T, TransportError>;

inline std::unexpected<TransportError> wire_error(ErrorCode c, std::string reason,
                                                  std::uint64_t frame_type = 0) {
  return std::unexpected(TransportError(c, std::move(reason), frame_type));
}

// Encoded size of a varint (1, 2, 4 or 8); values above kVarintMax are a
// programming error.
[[noreturn]] void varint_out_of_range();
inline std::size_t varint_size(std::uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (std::uint64_t{1} << 30)) return 4;
  if (v <= kVarintMax) return 8;
  varint_out_of_range();
}

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool empty() const { return pos_ == data_.size(); }
  ByteView rest() const { return data_.subspan(pos_); }

  bool u8(std::uint8_t& out) {
    if (pos_ >= data_.size()) return false;
    out = data_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& out);
  bool u32(std::uint32_t& out);
  // Reads a varint; `len` (optional) receives its encoded length.
  bool varint(std::uint64_t& out, std::size_t* len = nullptr) {
    if (pos_ >= data_.size()) return false;
    std::size_t n = std::size_t{1} << (data_[pos_] >> 6);
    if (remaining() < n) return false;
    std::uint64_t v = data_[pos_] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    out = v;
    if (len) *len = n;
    return true;
  }
  bool bytes(std::size_t n, ByteView& out) {
    if (remaining() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(std::size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Writes `v` as a varint of exactly `len` bytes at `dst`.
[[noreturn]] void bad_varint_field();
inline void put_varint_fixed(std::uint8_t* dst, std::uint64_t v, std::size_t len) {
  if (varint_size(v) > len) bad_varint_field();
  switch (len) {
    case 1: dst[0] = static_cast<std::uint8_t>(v); return;
    case 2: dst[0] = static_cast<std::uint8_t>(0x40 | (v >> 8)); dst[1] = static_cast<std::uint8_t>(v); return;
    case 4:
      for (int i = 3; i > 0; --i, v >>= 8) dst[i] = static_cast<std::uint8_t>(v);
      dst[0] = static_cast<std::uint8_t>(0x80 | v);
      return;
    case 8:
      for (int i = 7; i > 0; --i, v >>= 8) dst[i] = static_cast<std::uint8_t>(v);
      dst[0] = static_cast<std::uint8_t>(0xc0 | v);
      return;
    default: bad_varint_field();
  }
}

class Writer {
 public:
  explicit Writer(Buffer& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void varint(std::uint64_t v) { varint_fixed(v, varint_size(v)); }
  // A varint forced to `len` bytes (1, 2, 4 or 8), for length fields that are
  // filled in after the fact.
  void varint_fixed(std::uint64_t v, std::size_t len) {
    std::uint8_t tmp[8];
    put_varint_fixed(tmp, v, len);
    // A few bytes: push_back stays inline where insert would not.
    for (std::size_t i = 0; i < len; ++i) out_.push_back(tmp[i]);
  }
  void bytes(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); }
  std::size_t size() const { return out_.size(); }
  Buffer& buffer() { return out_; }

 private:
  Buffer& out_;
};


// Equality of two arrays of N bytes (a multiple of 4) in a few word
// compares: GCC calls the library's memcmp for std::array's ==, which is
// several calls per packet received.
template <std::size_t N>
inline bool fixed_bytes_equal(const std::uint8_t* a, const std::uint8_t* b) {
  static_assert(N % 4 == 0);
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= N; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    diff |= x ^ y;
  }
  for (; i + 4 <= N; i += 4) {
    std::uint32_t x, y;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    diff |= x ^ y;
  }
  return diff == 0;
}

class ConnectionId {
 public:
  ConnectionId() = default;
  // `v` must be at most 20 bytes.
  explicit ConnectionId(ByteView v);
  static std::optional<ConnectionId> from(ByteView v) {
    if (v.size() > kMaxCidLen) return std::nullopt;
    return ConnectionId(v);
  }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const std::uint8_t* data() const { return bytes_.data(); }
  ByteView view() const { return {bytes_.data(), len_}; }
  std::string hex() const;
  // Bytes past the length are always zero, so the whole array compares.
  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return a.len_ == b.len_ && fixed_bytes_equal<kMaxCidLen>(a.bytes_.data(), b.bytes_.data());
  }
  friend bool operator<(const ConnectionId& a, const ConnectionId& b);

 private:
  std::array<std::uint8_t, kMaxCidLen> bytes_{};
  std::uint8_t len_ = 0;
};

struct ConnectionIdHash {
  std::size_t operator()(const ConnectionId& c) const;
};

using StatelessResetToken = std::array<std::uint8_t, 16>;

// Packet numbers.  The number of bytes (1..4) needed to send `pn` so that
// the peer, whose largest acknowledged is `largest_acked` (none: nullopt),
// recovers it.
std::size_t packet_number_length(std::uint64_t pn, std::optional<std::uint64_t> largest_acked);
// The full packet number from its `bits`-bit truncation and the largest
// packet number received so far in the space (none: nullopt).
std::uint64_t decode_packet_number(std::optional<std::uint64_t> largest, std::uint64_t truncated,
                                   unsigned bits);

}  // namespace ruvo::quic
