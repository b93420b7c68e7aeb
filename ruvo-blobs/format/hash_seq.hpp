#pragma once
// Hash sequences and collections: the pure codecs.  A hash sequence is a
// blob listing other blobs by their 32-byte hashes; a collection is a hash
// sequence whose first entry names a metadata blob ("CollectionV0." and the
// names) and whose further entries are the files, one per name.

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ruvo-blobs/format/hash.hpp"
#include "util/bytes.hpp"
#include "util/codec.hpp"
#include "util/error.hpp"

namespace ruvo_blobs {

enum class CollectionErrorKind { InvalidHashSeq, EmptyHashSeq, LengthMismatch, MetadataTooLarge, InvalidName, Decode };
std::pair<std::string_view, std::string_view> error_names(CollectionErrorKind k);

// Texts: "invalid hash sequence", "empty hash seq", "names and links length
// mismatch", "collection metadata blob too large: {} bytes, limit {}",
// "collection name {} is not valid UTF-8", and "invalid collection
// metadata: {decoder error}" with the decoder's error as its source.
class CollectionError : public util::TypedError<CollectionErrorKind> {
 public:
  CollectionError() = default;
  CollectionError(CollectionErrorKind k, std::string text = {},
                  std::source_location loc = std::source_location::current());
  static CollectionError decode(const util::codec::DecodeError& e,
                                std::source_location loc = std::source_location::current());
  // The decoder's error kind of a Decode error.
  std::optional<util::codec::DecodeErrorKind> decode_kind() const { return decode_kind_; }

 private:
  std::optional<util::codec::DecodeErrorKind> decode_kind_;
};

// A shared, immutable buffer whose length is a multiple of 32; entry i is
// bytes [32 i, 32 i + 32).  Copies and pop_front share the buffer.
class HashSeq {
 public:
  HashSeq() = default;
  // Fails with "invalid hash sequence" when the length is not a multiple
  // of 32 (the buffer is released).
  static util::Result<HashSeq, CollectionError> try_from_bytes(util::Bytes bytes);
  static HashSeq from_hashes(std::span<const Hash> hashes);

  std::size_t size() const { return bytes_.size() / 32; }
  bool empty() const { return bytes_.empty(); }
  std::optional<Hash> get(std::size_t i) const;
  // The first entry, removed from this sequence; nothing when empty.
  std::optional<Hash> pop_front();
  const util::Bytes& bytes() const { return bytes_; }

  class iterator {
   public:
    using value_type = Hash;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    iterator() = default;
    explicit iterator(const std::uint8_t* p) : p_(p) {}
    Hash operator*() const;
    iterator& operator++() {
      p_ += 32;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      p_ += 32;
      return t;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    const std::uint8_t* p_ = nullptr;
  };
  iterator begin() const { return iterator(bytes_.data()); }
  iterator end() const { return iterator(bytes_.data() + bytes_.size()); }
  std::vector<Hash> to_vec() const { return {begin(), end()}; }

  friend bool operator==(const HashSeq& a, const HashSeq& b) { return a.bytes_ == b.bytes_; }

 private:
  explicit HashSeq(util::Bytes b) : bytes_(std::move(b)) {}
  util::Bytes bytes_;
};

inline util::Result<HashSeq, CollectionError> hash_seq_try_from_bytes(util::Bytes bytes) {
  return HashSeq::try_from_bytes(std::move(bytes));
}
inline std::optional<Hash> hash_seq_get(const HashSeq& s, std::size_t i) { return s.get(i); }
inline std::vector<Hash> hash_seq_entries(const HashSeq& s) { return s.to_vec(); }
inline std::optional<Hash> hash_seq_pop_front(HashSeq& s) { return s.pop_front(); }

inline constexpr std::string_view COLLECTION_HEADER = "CollectionV0.";
// The metadata blob is refused above this size before it is read: the
// root hash sequence has the same limit.
inline constexpr std::uint64_t MAX_COLLECTION_METADATA_SIZE = std::uint64_t{32} << 20;
// The most names the decoder reserves room for up front.
inline constexpr std::size_t COLLECTION_NAMES_RESERVE = 43690;

struct CollectionMetadata {
  std::array<std::uint8_t, 13> header{};
  std::vector<std::string> names;
};

// Header, varint count, then each name as a varint length and its UTF-8
// bytes.  A name that is not UTF-8 cannot be encoded.
util::Result<std::vector<std::uint8_t>, CollectionError> encode_collection_metadata(
    std::span<const std::string> names);
// The header is not checked; bytes after the last name are ignored.
util::Result<CollectionMetadata, CollectionError> decode_collection_metadata(util::ByteView bytes);
// The same, for a metadata blob whose root lists `expected_names` files: a
// count that differs fails with LengthMismatch before any name is decoded,
// so what the decoder builds is bounded by the root as well as the input.
util::Result<CollectionMetadata, CollectionError> decode_collection_metadata(
    util::ByteView bytes, std::optional<std::uint64_t> expected_names);

// Refuses a metadata blob larger than MAX_COLLECTION_METADATA_SIZE; the
// loader calls it with the blob's size before reading the blob.
util::Result<void, CollectionError> check_collection_metadata_size(std::uint64_t size);

struct Collection {
  std::vector<Hash> blobs;
  std::vector<std::string> names;

  // Names and blobs in the order of the pairs.
  static Collection from_pairs(std::vector<std::pair<std::string, Hash>> pairs);
  std::size_t size() const { return blobs.size(); }

  // The metadata blob of the names.
  util::Result<std::vector<std::uint8_t>, CollectionError> metadata_bytes() const;
  // The root blob: the metadata blob's hash, then every file's hash.
  HashSeq root(const Hash& metadata_hash) const;

  friend bool operator==(const Collection&, const Collection&) = default;
};

// The loader's checks on the root: a hash sequence ("invalid hash
// sequence") with at least one entry ("empty hash seq"); gives the sequence
// and the metadata blob's hash (entry 0).
util::Result<std::pair<HashSeq, Hash>, CollectionError> collection_root_from_bytes(util::Bytes root);
// Joins a loaded root and metadata blob: names must be as many as the
// root's entries after the first ("names and links length mismatch").
util::Result<Collection, CollectionError> collection_from_parts(const HashSeq& root, util::ByteView metadata);

}  // namespace ruvo_blobs
