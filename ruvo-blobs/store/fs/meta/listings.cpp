#include "ruvo-blobs/store/fs/meta/listings.hpp"

#include <fmt/format.h>

#include "util/diag.hpp"

namespace ruvo_blobs::store::fs::meta {

namespace diag = util::diag;

rt::awaitable<void> list_blobs(TableSnapshot snapshot, rt::mpsc::Sender<api::ListBlobsItem> items) {
  std::optional<util::IoError> error;
  {
    auto it = snapshot.tables.blobs.iter();
    if (!it) {
      error = storage_error_to_io(it.error());
    } else {
      for (;;) {
        auto row = it->next();
        if (!row) {
          error = storage_error_to_io(row.error());
          break;
        }
        if (!*row) break;
        auto hash = hash_from_stored((*row)->key.view());
        if (!hash) {
          error = util::IoError(util::IoKind::Other, hash.error().display());
          break;
        }
        auto item = api::ListBlobsItem::of(*hash);
        auto sent = co_await items.send(std::move(item));
        if (!sent) co_return;
      }
    }
  }
  if (error) {
    diag::error(TARGET, fmt::format("error listing blobs: {}", error->display()));
    auto item = api::ListBlobsItem::fail(api::Error(std::move(*error)));
    (void)co_await items.send(std::move(item));
    co_return;
  }
  auto done = api::ListBlobsItem::done();
  (void)co_await items.send(std::move(done));
}

rt::awaitable<void> list_tags(TableSnapshot snapshot, api::ListTagsRequest request,
                              rt::mpsc::Sender<api::ListTagsItem> items) {
  std::optional<util::IoError> error;
  {
    std::optional<util::ByteView> from, to;
    if (request.from) from = request.from->view();
    if (request.to) to = request.to->view();
    auto it = snapshot.tables.tags.range(from, to);
    if (!it) {
      error = storage_error_to_io(it.error());
    } else {
      for (;;) {
        auto row = it->next();
        if (!row) {
          error = storage_error_to_io(row.error());
          break;
        }
        if (!*row) break;
        auto value = hash_and_format_from_stored((*row)->value.view());
        if (!value) {
          error = util::IoError(util::IoKind::Other, value.error().display());
          break;
        }
        const bool keep = value->format == BlobKind::Raw ? request.raw : request.hash_seq;
        if (!keep) continue;
        auto item = api::ListTagsItem::of(api::TagEntry{Tag::copy_from((*row)->key.view()), value->hash, value->format});
        auto sent = co_await items.send(std::move(item));
        if (!sent) co_return;
      }
    }
  }
  if (error) {
    auto item = api::ListTagsItem::fail(api::Error(std::move(*error)));
    (void)co_await items.send(std::move(item));
    co_return;
  }
  auto done = api::ListTagsItem::done();
  (void)co_await items.send(std::move(done));
}

}  // namespace ruvo_blobs::store::fs::meta
