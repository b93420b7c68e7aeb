/*
 * Builds and reads hash sequences and the collections laid over them. On the way out, a collection
 * encodes its names into a metadata blob, and root() puts that blob's hash ahead of the file
 * hashes. On the way in, collection_root_from_bytes checks the root and gives the metadata hash,
 * and collection_from_parts then joins the root with the metadata bytes. The number of entries in
 * the root governs how many names the metadata may hold. Failures come back as a CollectionError,
 * which keeps the decoder's own error when there is one.
 */
#include "ruvo-blobs/format/hash_seq.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ruvo_blobs {

std::pair<std::string_view, std::string_view> error_names(CollectionErrorKind k) {
  switch (k) {
    case CollectionErrorKind::InvalidHashSeq: return {"CollectionError", "InvalidHashSeq"};
    case CollectionErrorKind::EmptyHashSeq: return {"CollectionError", "EmptyHashSeq"};
    case CollectionErrorKind::LengthMismatch: return {"CollectionError", "LengthMismatch"};
    case CollectionErrorKind::MetadataTooLarge: return {"CollectionError", "MetadataTooLarge"};
    case CollectionErrorKind::InvalidName: return {"CollectionError", "InvalidName"};
    // Decode leaves the switch for the return below, so a kind added without a case would also be
    // named "Decode".
    case CollectionErrorKind::Decode: break;
  }
  return {"CollectionError", "Decode"};
}

namespace {
std::string default_text(CollectionErrorKind k) {
  switch (k) {
    case CollectionErrorKind::InvalidHashSeq: return "invalid hash sequence";
    case CollectionErrorKind::EmptyHashSeq: return "empty hash seq";
    case CollectionErrorKind::LengthMismatch: return "names and links length mismatch";
    // The other kinds have no fixed text, so whoever creates such an error has to pass one.
    default: return {};
  }
}
}  // namespace

CollectionError::CollectionError(CollectionErrorKind k, std::string text, std::source_location loc)
    : TypedError(k, text.empty() ? default_text(k) : std::move(text), loc) {}

CollectionError CollectionError::decode(const util::codec::DecodeError& e, std::source_location loc) {
  // The decoder's error is kept in three ways: in the text, as the source, and as a kind that
  // callers can compare.
  CollectionError c(CollectionErrorKind::Decode, "invalid collection metadata: " + e.display(), loc);
  c.with_source(e);
  c.decode_kind_ = e.kind();
  return c;
}

util::Result<HashSeq, CollectionError> HashSeq::try_from_bytes(util::Bytes bytes) {
  // Zero bytes pass and give an empty sequence; 33 bytes leave a remainder of 1 and fail.
  if (bytes.size() % 32 != 0) return util::unexpected(CollectionError(CollectionErrorKind::InvalidHashSeq));
  return HashSeq(std::move(bytes));
}

HashSeq HashSeq::from_hashes(std::span<const Hash> hashes) {
  std::vector<std::uint8_t> b;
  b.reserve(hashes.size() * 32);
  for (const Hash& h : hashes) b.insert(b.end(), h.as_bytes().begin(), h.as_bytes().end());
  return HashSeq(util::Bytes(std::move(b)));
}

Hash HashSeq::iterator::operator*() const {
  Hash::Bytes32 a;
  // Reads 32 bytes from the current position, so the end iterator must not be dereferenced.
  std::copy_n(p_, 32, a.begin());
  return Hash(a);
}

std::optional<Hash> HashSeq::get(std::size_t i) const {
  if (i >= size()) return std::nullopt;
  // Entry 1 starts at byte 32 and ends before byte 64.
  return *iterator(bytes_.data() + 32 * i);
}

std::optional<Hash> HashSeq::pop_front() {
  auto h = get(0);
  // The entry was copied out by get, so it outlives the slice; an empty sequence is left as it
  // was.
  if (h) bytes_ = bytes_.slice_from(32);
  return h;
}

util::Result<std::vector<std::uint8_t>, CollectionError> encode_collection_metadata(
    std::span<const std::string> names) {
  util::codec::Writer w;
  w.raw(util::ByteView(reinterpret_cast<const std::uint8_t*>(COLLECTION_HEADER.data()), COLLECTION_HEADER.size()));
  w.varint(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The check runs before the name is written, and a failure drops the writer with the names
    // already in it. The message gives the name's position, not its bytes.
    if (!util::is_utf8(names[i]))
      return util::unexpected(
          CollectionError(CollectionErrorKind::InvalidName, fmt::format("collection name {} is not valid UTF-8", i)));
    w.str(names[i]);
  }
  return w.take();
}

util::Result<CollectionMetadata, CollectionError> decode_collection_metadata(util::ByteView bytes) {
  // Without an expected count the comparison with the root is skipped.
  return decode_collection_metadata(bytes, std::nullopt);
}

util::Result<CollectionMetadata, CollectionError> decode_collection_metadata(
    util::ByteView bytes, std::optional<std::uint64_t> expected_names) {
  util::codec::Reader r(bytes);
  CollectionMetadata m;
  auto header = r.array<13>();
  if (!header) return util::unexpected(CollectionError::decode(header.error()));
  m.header = *header;
  auto n = r.count();
  if (!n) return util::unexpected(CollectionError::decode(n.error()));
  // The root fixes how many names there are: a different count is refused
  // before any name is built.
  if (expected_names && *n != *expected_names)
    return util::unexpected(CollectionError(CollectionErrorKind::LengthMismatch));
  // Every name takes at least its length byte: a count beyond the bytes
  // left cannot be met, so nothing is built for it.
  if (*n > r.remaining())
    return util::unexpected(CollectionError::decode(util::codec::DecodeError(util::codec::DecodeErrorKind::UnexpectedEnd)));
  // A hostile count never reserves much: at most a fixed number of names.
  m.names.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, COLLECTION_NAMES_RESERVE)));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto s = r.str();
    // One bad name fails the whole decode; the names read so far are dropped with the local
    // result.
    if (!s) return util::unexpected(CollectionError::decode(s.error()));
    m.names.push_back(std::move(*s));
  }
  return m;
}

util::Result<void, CollectionError> check_collection_metadata_size(std::uint64_t size) {
  // The limit itself is allowed: 33554432 bytes pass and 33554433 fail.
  if (size > MAX_COLLECTION_METADATA_SIZE)
    return util::unexpected(CollectionError(
        CollectionErrorKind::MetadataTooLarge,
        fmt::format("collection metadata blob too large: {} bytes, limit {}", size, MAX_COLLECTION_METADATA_SIZE)));
  return {};
}

Collection Collection::from_pairs(std::vector<std::pair<std::string, Hash>> pairs) {
  Collection c;
  c.blobs.reserve(pairs.size());
  c.names.reserve(pairs.size());
  // Both lists are filled in the same step, so names[i] belongs to blobs[i]. The pairs were taken
  // by value, which lets the names be moved out.
  for (auto& [name, hash] : pairs) {
    c.names.push_back(std::move(name));
    c.blobs.push_back(hash);
  }
  return c;
}

util::Result<std::vector<std::uint8_t>, CollectionError> Collection::metadata_bytes() const {
  return encode_collection_metadata(names);
}

HashSeq Collection::root(const Hash& metadata_hash) const {
  std::vector<Hash> all;
  all.reserve(blobs.size() + 1);
  // The metadata hash has to come first, because the loading functions take entry 0 as the
  // metadata and the rest as files.
  all.push_back(metadata_hash);
  all.insert(all.end(), blobs.begin(), blobs.end());
  return HashSeq::from_hashes(all);
}

util::Result<std::pair<HashSeq, Hash>, CollectionError> collection_root_from_bytes(util::Bytes root) {
  auto seq = HashSeq::try_from_bytes(std::move(root));
  if (!seq) return util::unexpected(seq.error());
  auto meta = seq->get(0);
  if (!meta) return util::unexpected(CollectionError(CollectionErrorKind::EmptyHashSeq));
  // The metadata hash is a copy, so moving the sequence does not disturb it.
  return std::pair{std::move(*seq), *meta};
}

util::Result<Collection, CollectionError> collection_from_parts(const HashSeq& root, util::ByteView metadata) {
  // This must come before the subtraction below, where a size of 0 would wrap to a huge expected
  // count.
  if (root.empty()) return util::unexpected(CollectionError(CollectionErrorKind::EmptyHashSeq));
  if (auto ok = check_collection_metadata_size(metadata.size()); !ok) return util::unexpected(ok.error());
  // A root of three entries expects two names. This match is what keeps names and blobs equally
  // long in the result.
  auto meta = decode_collection_metadata(metadata, root.size() - 1);
  if (!meta) return util::unexpected(meta.error());
  Collection c;
  c.names = std::move(meta->names);
  auto it = root.begin();
  // Starts at entry 1, since entry 0 is the metadata hash and not a file.
  for (++it; it != root.end(); ++it) c.blobs.push_back(*it);
  return c;
}

}  // namespace ruvo_blobs
