#include "ruvo-blobs/api/collection.hpp"

namespace ruvo_blobs::api {

std::string error_text(const CollectionStoreError& e) {
  return std::visit([](const auto& x) { return x.display(); }, e);
}
std::string error_text(const CollectionLoadError& e) {
  return std::visit([](const auto& x) { return x.display(); }, e);
}

awaitable<util::Result<TempTag, CollectionStoreError>> collection_store(Collection collection,
                                                                        Store store) {
  using Out = util::Result<TempTag, CollectionStoreError>;
  auto meta = collection.metadata_bytes();
  if (!meta) co_return Out(util::unexpected(CollectionStoreError(std::move(meta.error()))));
  auto meta_aw = store.blobs().add_vec(std::move(*meta)).temp_tag();
  auto meta_tag = co_await std::move(meta_aw);
  if (!meta_tag) co_return Out(util::unexpected(CollectionStoreError(std::move(meta_tag.error()))));
  HashSeq root = collection.root(meta_tag->hash());
  auto root_aw = store.blobs().add_bytes(ImportBytes{root.bytes(), BlobKind::HashSeq, TempTagScope::global()}).temp_tag();
  auto root_tag = co_await std::move(root_aw);
  // The metadata blob's tag goes here whether or not the root was stored.
  { TempTag release = std::move(*meta_tag); }
  if (!root_tag) co_return Out(util::unexpected(CollectionStoreError(std::move(root_tag.error()))));
  co_return Out(std::move(*root_tag));
}

awaitable<util::Result<Collection, CollectionLoadError>> collection_load(Store store, Hash root) {
  using Out = util::Result<Collection, CollectionLoadError>;
  auto root_aw = store.blobs().get_bytes(root);
  auto root_bytes = co_await std::move(root_aw);
  if (!root_bytes) co_return Out(util::unexpected(CollectionLoadError(std::move(root_bytes.error()))));
  auto parts = collection_root_from_bytes(std::move(*root_bytes));
  if (!parts) co_return Out(util::unexpected(CollectionLoadError(std::move(parts.error()))));
  Blobs::SizeCheck check = [](std::uint64_t size) -> util::Result<void, util::Error> {
    if (auto c = check_collection_metadata_size(size); !c) return util::unexpected(util::Error(c.error()));
    return {};
  };
  auto meta_aw = store.blobs().get_bytes(parts->second, std::move(check));
  auto meta = co_await std::move(meta_aw);
  if (!meta) co_return Out(util::unexpected(CollectionLoadError(std::move(meta.error()))));
  auto c = collection_from_parts(parts->first, meta->view());
  if (!c) co_return Out(util::unexpected(CollectionLoadError(std::move(c.error()))));
  co_return Out(std::move(*c));
}

}  // namespace ruvo_blobs::api
