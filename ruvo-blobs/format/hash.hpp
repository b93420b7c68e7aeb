#pragma once
// Blob names: the 32-byte BLAKE3 hash of a blob's content, the kind that
// says how a blob is read, and the pair of both.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/bytes.hpp"
#include "util/codec.hpp"

namespace ruvo_blobs {

class Hash {
 public:
  using Bytes32 = std::array<std::uint8_t, 32>;

  constexpr Hash() = default;
  constexpr explicit Hash(const Bytes32& b) : bytes_(b) {}
  // The BLAKE3 hash of `data`.
  static Hash of(util::ByteView data);
  static Hash of(std::string_view data);
  // 64 lower-case hex characters; nothing on any other text.
  static std::optional<Hash> from_hex(std::string_view text);

  const Bytes32& as_bytes() const { return bytes_; }
  util::ByteView view() const { return bytes_; }

  // 64 lower-case hex characters.
  std::string to_hex() const;
  // The first 5 bytes as 10 hex characters.
  std::string fmt_short() const;
  // "Hash(<64 hex>)".
  std::string debug() const;

  friend constexpr auto operator<=>(const Hash&, const Hash&) = default;

 private:
  Bytes32 bytes_{};
};

// The hash of zero bytes.  The empty blob exists in every store without
// being stored.
inline constexpr Hash EMPTY_HASH{Hash::Bytes32{
    0xaf, 0x13, 0x49, 0xb9, 0xf5, 0xf9, 0xa1, 0xa6, 0xa0, 0x40, 0x4d, 0xea, 0x36, 0xdc, 0xc9, 0x49,
    0x9b, 0xcb, 0x25, 0xc9, 0xad, 0xc1, 0x12, 0xb7, 0xcc, 0x9a, 0x93, 0xca, 0xe4, 0x1f, 0x32, 0x62}};

enum class BlobKind : std::uint8_t { Raw = 0, HashSeq = 1 };

inline std::string hash_fmt_short(const Hash& h) { return h.fmt_short(); }

// "Raw" or "HashSeq".
std::string_view blob_kind_name(BlobKind k);

struct HashAndFormat {
  Hash hash;
  BlobKind format = BlobKind::Raw;

  static HashAndFormat raw(const Hash& h) { return {h, BlobKind::Raw}; }
  static HashAndFormat hash_seq(const Hash& h) { return {h, BlobKind::HashSeq}; }

  // The hex hash, preceded by "s" for a hash sequence.
  std::string display() const;
  // "(<64 hex>, Raw)" or "(<64 hex>, HashSeq)".
  std::string debug() const;

  friend constexpr auto operator<=>(const HashAndFormat&, const HashAndFormat&) = default;
};

// Compact encoding: the 32 hash bytes raw; the kind as a varint case index.
void encode(util::codec::Writer& w, const Hash& h);
void encode(util::codec::Writer& w, BlobKind k);
void encode(util::codec::Writer& w, const HashAndFormat& v);
util::codec::DecodeResult<Hash> decode_hash(util::codec::Reader& r);
util::codec::DecodeResult<BlobKind> decode_blob_kind(util::codec::Reader& r);
util::codec::DecodeResult<HashAndFormat> decode_hash_and_format(util::codec::Reader& r);

// Stored database forms.  A stored value of the wrong shape is a broken
// invariant of the database and stops the program.
inline constexpr std::string_view HASH_DB_TYPE = "ruvo_blobs::Hash";
inline constexpr std::string_view HASH_AND_FORMAT_DB_TYPE = "ruvo_blobs::HashAndFormat";
std::array<std::uint8_t, 32> hash_to_db_value(const Hash& h);
Hash hash_from_db_value(util::ByteView bytes);
std::array<std::uint8_t, 33> hash_and_format_to_db_value(const HashAndFormat& v);
HashAndFormat hash_and_format_from_db_value(util::ByteView bytes);

}  // namespace ruvo_blobs

template <>
struct std::hash<ruvo_blobs::Hash> {
  std::size_t operator()(const ruvo_blobs::Hash& h) const noexcept {
    std::size_t v;
    static_assert(sizeof v <= 32);
    __builtin_memcpy(&v, h.as_bytes().data(), sizeof v);
    return v;
  }
};
template <>
struct std::hash<ruvo_blobs::HashAndFormat> {
  std::size_t operator()(const ruvo_blobs::HashAndFormat& h) const noexcept {
    return std::hash<ruvo_blobs::Hash>{}(h.hash) ^ static_cast<std::size_t>(h.format);
  }
};

// fmt: a Hash prints its 64 hex characters as they are, whatever width or
// fill the caller gives; a HashAndFormat honours them.
template <>
struct fmt::formatter<ruvo_blobs::Hash> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const ruvo_blobs::Hash& h, Ctx& ctx) const {
    const std::string s = h.to_hex();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
template <>
struct fmt::formatter<ruvo_blobs::HashAndFormat> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ruvo_blobs::HashAndFormat& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.display(), ctx);
  }
};
