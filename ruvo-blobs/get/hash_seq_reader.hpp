#pragma once
// Reads the child hashes of a hash-sequence blob from the store, one page
// of 32 hashes (1024 bytes) at a time, so a large collection's children are
// looked up without loading the whole root.

#include <cstdint>
#include <optional>

#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/format/hash.hpp"
#include "util/error.hpp"

namespace ruvo_blobs::get {

enum class LazyHashSeqErrorKind { InvalidHashSeq, Request };
std::pair<std::string_view, std::string_view> error_names(LazyHashSeqErrorKind k);
// "invalid hash sequence"; Request keeps the store's error as its source
// and shows as "LazyHashSeqError::Request".
class LazyHashSeqError : public util::TypedError<LazyHashSeqErrorKind> {
 public:
  using TypedError::TypedError;
};

class HashSeqReader {
 public:
  HashSeqReader(api::Store store, Hash root) : store_(std::move(store)), root_(root) {}
  // Entry `index`; nothing past the end.
  util::rt::awaitable<util::Result<std::optional<Hash>, LazyHashSeqError>> get(std::uint64_t index);

 private:
  api::Store store_;
  Hash root_;
  std::optional<std::uint64_t> page_index_;
  util::Bytes page_;
};

}  // namespace ruvo_blobs::get
