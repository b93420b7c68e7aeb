/*
 * Looks up a hash by its index and keeps the last page exported from the store, so further lookups
 * in that page need no store call. A lookup first makes the wanted page current, then copies the
 * entry out.
 */
#include "ruvo-blobs/get/hash_seq_reader.hpp"

namespace ruvo_blobs::get {

namespace {
constexpr std::uint64_t PAGE_ENTRIES = 32;
constexpr std::uint64_t PAGE_BYTES = PAGE_ENTRIES * 32;
}  // namespace

std::pair<std::string_view, std::string_view> error_names(LazyHashSeqErrorKind k) {
  return {"LazyHashSeqError", k == LazyHashSeqErrorKind::InvalidHashSeq ? "InvalidHashSeq" : "Request"};
}

util::rt::awaitable<util::Result<std::optional<Hash>, LazyHashSeqError>> HashSeqReader::get(std::uint64_t index) {
  using Out = util::Result<std::optional<Hash>, LazyHashSeqError>;
  const std::uint64_t page = index / PAGE_ENTRIES;
  if (page_index_ != page) {
    const std::uint64_t start = page * PAGE_BYTES;
    auto req = api::ExportRangesRequest{root_, vorn_tree::ByteRangeSet::range(start, start + PAGE_BYTES)};
    auto aw = store_.blobs().export_ranges(std::move(req)).read_all();
    auto bytes = co_await std::move(aw);
    if (!bytes) {
      LazyHashSeqError e(LazyHashSeqErrorKind::Request);
      e.with_source(std::move(bytes.error()));
      co_return Out(util::unexpected(std::move(e)));
    }
    // The last page may be short but must hold whole hashes. Returning here leaves the cached page
    // and its index as they were, still matching.
    if (bytes->size() % 32 != 0) {
      co_return Out(util::unexpected(LazyHashSeqError(LazyHashSeqErrorKind::InvalidHashSeq, "invalid hash sequence")));
    }
    page_ = std::move(*bytes);
    page_index_ = page;
  }
  const std::uint64_t at = (index % PAGE_ENTRIES) * 32;
  // For example, index 33 is entry 1 of page 1 and needs 64 bytes; a page of 32 bytes ends before
  // it.
  if (at + 32 > page_.size()) co_return Out(std::optional<Hash>());
  Hash::Bytes32 b{};
  std::copy_n(page_.data() + at, 32, b.begin());
  co_return Out(std::optional<Hash>(Hash(b)));
}

}  // namespace ruvo_blobs::get
