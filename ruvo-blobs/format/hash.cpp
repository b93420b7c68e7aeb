/*
 * Gives a hash, and a hash paired with its kind, three outside forms and reads them back: text,
 * the compact encoding, and fixed-size database values. The pair's functions are built on those of
 * the hash and the kind, so the byte order is the same in each binary form: hash first, kind last.
 * The compact decoders hand a failure back to the caller, while the database readers panic on a
 * value of the wrong shape.
 */
#include "ruvo-blobs/format/hash.hpp"

#include <algorithm>

#include "blake3/blake3.hpp"
#include "util/error.hpp"

namespace ruvo_blobs {

Hash Hash::of(util::ByteView data) { return Hash(blake3::hash(data)); }

Hash Hash::of(std::string_view data) {
  return of(util::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::optional<Hash> Hash::from_hex(std::string_view text) {
  // Hashes are written in lower case only; another spelling is not this form.
  Bytes32 a{};
  if (!util::codec::hex_decode_into(text, a, /*lower_only=*/true)) return std::nullopt;
  return Hash(a);
}

std::string Hash::to_hex() const { return util::codec::hex_encode(bytes_); }
std::string Hash::fmt_short() const {
  return util::codec::hex_encode(util::ByteView(bytes_).first(5));
}
std::string Hash::debug() const { return "Hash(" + to_hex() + ")"; }

std::string_view blob_kind_name(BlobKind k) { return k == BlobKind::Raw ? "Raw" : "HashSeq"; }

std::string HashAndFormat::display() const {
  return (format == BlobKind::HashSeq ? "s" : "") + hash.to_hex();
}

std::string HashAndFormat::debug() const {
  return "(" + hash.to_hex() + ", " + std::string(blob_kind_name(format)) + ")";
}

void encode(util::codec::Writer& w, const Hash& h) { w.raw(h.as_bytes()); }
void encode(util::codec::Writer& w, BlobKind k) { w.variant(static_cast<std::uint32_t>(k)); }
void encode(util::codec::Writer& w, const HashAndFormat& v) {
  encode(w, v.hash);
  encode(w, v.format);
}

util::codec::DecodeResult<Hash> decode_hash(util::codec::Reader& r) {
  auto a = r.array<32>();
  if (!a) return util::unexpected(a.error());
  return Hash(*a);
}

util::codec::DecodeResult<BlobKind> decode_blob_kind(util::codec::Reader& r) {
  auto v = r.variant();
  if (!v) return util::unexpected(v.error());
  // The cast below accepts a number with no enumerator, and blob_kind_name would then call it
  // "HashSeq", so 2 and above stop here.
  if (*v > 1)
    return util::unexpected(util::codec::DecodeError(util::codec::DecodeErrorKind::InvalidValue));
  return static_cast<BlobKind>(*v);
}

util::codec::DecodeResult<HashAndFormat> decode_hash_and_format(util::codec::Reader& r) {
  auto h = decode_hash(r);
  if (!h) return util::unexpected(h.error());
  auto k = decode_blob_kind(r);
  if (!k) return util::unexpected(k.error());
  return HashAndFormat{*h, *k};
}

std::array<std::uint8_t, 32> hash_to_db_value(const Hash& h) { return h.as_bytes(); }

Hash hash_from_db_value(util::ByteView bytes) {
  // The copy writes as many bytes as the input holds, so a longer value would run past the array
  // without this check.
  if (bytes.size() != 32) util::panic("stored hash is not 32 bytes");
  Hash::Bytes32 a{};
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return Hash(a);
}

std::array<std::uint8_t, 33> hash_and_format_to_db_value(const HashAndFormat& v) {
  // The array starts uninitialised: the copy fills bytes 0 to 31 and the kind fills byte 32.
  std::array<std::uint8_t, 33> out;
  std::copy(v.hash.as_bytes().begin(), v.hash.as_bytes().end(), out.begin());
  out[32] = static_cast<std::uint8_t>(v.format);
  return out;
}

HashAndFormat hash_and_format_from_db_value(util::ByteView bytes) {
  // The size is tested first, so byte 32 is read only when it exists.
  if (bytes.size() != 33 || bytes[32] > 1) util::panic("stored hash and format is not valid");
  return {hash_from_db_value(bytes.first(32)), static_cast<BlobKind>(bytes[32])};
}

}  // namespace ruvo_blobs
