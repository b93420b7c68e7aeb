/*
 * Turns the rows of one table in a snapshot into a stream of items on a bounded channel. Both
 * listings hand a table iterator and a row decoder to one shared coroutine, `send_rows`, which
 * does the reading, the sending and the ending. A decoder has three answers: a value to send,
 * nothing to pass over the row, or an error that ends the listing.
 */
#include "ruvo-blobs/store/fs/meta/listings.hpp"

#include <fmt/format.h>

#include "util/diag.hpp"

namespace ruvo_blobs::store::fs::meta {

namespace diag = util::diag;

namespace {

// Sends an item of what `decode` makes of each row (nothing: the row is skipped),
// then Done, or one Error for the first failure.  `log_as`, when set, names
// the listing in the ERROR event of a failure.
template <class Item, class Decode>
rt::awaitable<void> send_rows(kv::KvResult<kv::RangeIter> it, rt::mpsc::Sender<Item>& items, Decode decode,
                              std::string_view log_as) {
  // Failures of opening, reading and decoding all end up here, so logging and the Error item are
  // handled once, after the loop.
  std::optional<util::IoError> error;
  if (!it) {
    error = storage_error_to_io(it.error());
  } else {
    for (;;) {
      auto row = it->next();
      if (!row) {
        error = storage_error_to_io(row.error());
        break;
      }
      // An empty row is the end of the table; `error` stays unset and the stream ends with Done.
      if (!*row) break;
      auto value = decode(**row);
      if (!value) {
        error = std::move(value.error());
        break;
      }
      if (!*value) continue;
      auto sent = co_await items.send(Item::of(std::move(**value)));
      // The receiver is gone, so neither Done nor Error is attempted.
      if (!sent) co_return;
    }
  }
  if (error) {
    if (!log_as.empty()) diag::error(TARGET, fmt::format("error listing {}: {}", log_as, error->display()));
    auto item = Item::fail(api::Error(std::move(*error)));
    (void)co_await items.send(std::move(item));
    co_return;
  }
  auto done = Item::done();
  (void)co_await items.send(std::move(done));
}

util::IoError decode_error(const auto& e) { return util::IoError(util::IoKind::Other, e.display()); }

}  // namespace

rt::awaitable<void> list_blobs(TableSnapshot snapshot, rt::mpsc::Sender<api::ListBlobsItem> items) {
  auto decode = [](const kv::Row& row) -> util::IoResult<std::optional<Hash>> {
    auto hash = hash_from_stored(row.key.view());
    if (!hash) return util::unexpected(decode_error(hash.error()));
    return *hash;
  };
  auto aw = send_rows(snapshot.tables.blobs.iter(), items, decode, "blobs");
  co_await std::move(aw);
}

rt::awaitable<void> list_tags(TableSnapshot snapshot, api::ListTagsRequest request,
                              rt::mpsc::Sender<api::ListTagsItem> items) {
  // These views, and the reference in `decode`, borrow from `request`, which lives in this
  // coroutine's frame until `send_rows` has finished. An unset bound leaves that side of the range
  // open.
  std::optional<util::ByteView> from, to;
  if (request.from) from = request.from->view();
  if (request.to) to = request.to->view();
  auto decode = [&request](const kv::Row& row) -> util::IoResult<std::optional<api::TagEntry>> {
    auto value = hash_and_format_from_stored(row.value.view());
    if (!value) return util::unexpected(decode_error(value.error()));
    // With `raw` false and `hash_seq` true, a Raw tag is passed over and a HashSeq tag is sent.
    const bool keep = value->format == BlobKind::Raw ? request.raw : request.hash_seq;
    if (!keep) return std::optional<api::TagEntry>();
    return api::TagEntry{Tag::copy_from(row.key.view()), value->hash, value->format};
  };
  // The empty name means a failure here sends its Error item without an ERROR event.
  auto aw = send_rows(snapshot.tables.tags.range(from, to), items, decode, "");
  co_await std::move(aw);
}

}  // namespace ruvo_blobs::store::fs::meta
