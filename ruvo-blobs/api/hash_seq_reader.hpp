#pragma once
// Reads the child hashes of a hash-sequence blob from the store, one page
// of 32 hashes (1024 bytes) at a time, so a large collection's children are
// looked up without loading the whole root.  The provider and the fetcher
// both walk children this way, in increasing order: once a full page is
// read, the next PAGES_AHEAD pages are asked of the store, so a walk finds
// them ready rather than waiting every 32 children for a busy store (which
// may first have to load the root's state from its database).

#include <cstdint>
#include <deque>
#include <optional>

#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/format/hash.hpp"
#include "util/error.hpp"

namespace ruvo_blobs::api {

inline constexpr std::uint64_t HASH_SEQ_PAGE_HASHES = 32;
inline constexpr std::uint64_t HASH_SEQ_PAGES_AHEAD = 4;

enum class LazyHashSeqErrorKind { InvalidHashSeq, Request };
std::pair<std::string_view, std::string_view> error_names(LazyHashSeqErrorKind k);
// "invalid hash sequence"; Request keeps the store's error as its source
// (and as `request()`) and shows as "LazyHashSeqError::Request".
class LazyHashSeqError : public util::TypedError<LazyHashSeqErrorKind> {
 public:
  using TypedError::TypedError;
  static LazyHashSeqError invalid();
  static LazyHashSeqError from_request(RequestError e);
  // The store's error of a Request failure.
  const RequestError* request() const { return request_ ? &*request_ : nullptr; }

 private:
  std::optional<RequestError> request_;
};

class HashSeqReader {
 public:
  HashSeqReader(Store store, Hash root) : store_(std::move(store)), root_(root) {}
  // Entry `index`; nothing past the end.
  util::rt::awaitable<util::Result<std::optional<Hash>, LazyHashSeqError>> get(std::uint64_t index);
  // Pages read from the store so far.
  std::uint64_t loads() const { return loads_; }

 private:
  ExportRangesProgress page_export(std::uint64_t page) const;

  Store store_;
  Hash root_;
  std::optional<std::uint64_t> page_index_;
  util::Bytes page_;
  std::uint64_t loads_ = 0;
  // The pages after the current one, asked for ahead, in order.
  std::deque<std::pair<std::uint64_t, ExportRangesProgress>> ahead_;
};

}  // namespace ruvo_blobs::api
