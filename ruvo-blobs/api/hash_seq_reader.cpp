#include "ruvo-blobs/api/hash_seq_reader.hpp"

namespace ruvo_blobs::api {

namespace {
constexpr std::uint64_t PAGE_BYTES = HASH_SEQ_PAGE_HASHES * 32;
// Entries from here on lie past any blob (their offset overflows).
constexpr std::uint64_t FIRST_UNREACHABLE_ENTRY = 1ull << 59;
}  // namespace

std::pair<std::string_view, std::string_view> error_names(LazyHashSeqErrorKind k) {
  return {"LazyHashSeqError", k == LazyHashSeqErrorKind::InvalidHashSeq ? "InvalidHashSeq" : "Request"};
}

LazyHashSeqError LazyHashSeqError::invalid() {
  return LazyHashSeqError(LazyHashSeqErrorKind::InvalidHashSeq, "invalid hash sequence");
}

LazyHashSeqError LazyHashSeqError::from_request(RequestError e) {
  LazyHashSeqError out(LazyHashSeqErrorKind::Request);
  out.request_ = e;
  out.with_source(std::move(e));
  return out;
}

ExportRangesProgress HashSeqReader::page_export(std::uint64_t page) const {
  const std::uint64_t start = page * PAGE_BYTES;
  return store_.blobs().export_ranges(
      ExportRangesRequest{root_, vorn_tree::ByteRangeSet::range(start, start + PAGE_BYTES)});
}

util::rt::awaitable<util::Result<std::optional<Hash>, LazyHashSeqError>> HashSeqReader::get(std::uint64_t index) {
  using Out = util::Result<std::optional<Hash>, LazyHashSeqError>;
  // The empty blob is the empty sequence; the store does not hold it.
  if (root_ == EMPTY_HASH || index >= FIRST_UNREACHABLE_ENTRY) co_return Out(std::optional<Hash>());
  const std::uint64_t page = index / HASH_SEQ_PAGE_HASHES;
  if (page_index_ != page) {
    page_index_.reset();
    page_ = {};
    std::optional<ExportRangesProgress> progress;
    if (!ahead_.empty() && ahead_.front().first == page) {
      progress.emplace(std::move(ahead_.front().second));
      ahead_.pop_front();
    } else {
      ahead_.clear();
      progress.emplace(page_export(page));
    }
    ++loads_;
    auto aw = std::move(*progress).read_all();
    auto bytes = co_await std::move(aw);
    if (!bytes) co_return Out(util::unexpected(LazyHashSeqError::from_request(std::move(bytes.error()))));
    if (bytes->size() % 32 != 0) co_return Out(util::unexpected(LazyHashSeqError::invalid()));
    page_ = std::move(*bytes);
    page_index_ = page;
    // A full page: the sequence may go on.
    if (page_.size() != PAGE_BYTES) ahead_.clear();
    for (std::uint64_t p = page + 1 + ahead_.size();
         page_.size() == PAGE_BYTES && p <= page + HASH_SEQ_PAGES_AHEAD && p * HASH_SEQ_PAGE_HASHES < FIRST_UNREACHABLE_ENTRY;
         ++p) {
      ahead_.emplace_back(p, page_export(p));
      auto open_aw = ahead_.back().second.open();
      co_await std::move(open_aw);
    }
  }
  const std::uint64_t at = (index % HASH_SEQ_PAGE_HASHES) * 32;
  if (at + 32 > page_.size()) co_return Out(std::optional<Hash>());
  Hash::Bytes32 b{};
  std::copy_n(page_.data() + at, 32, b.begin());
  co_return Out(std::optional<Hash>(Hash(b)));
}

}  // namespace ruvo_blobs::api
