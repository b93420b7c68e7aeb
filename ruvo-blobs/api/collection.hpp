#pragma once
// Storing a collection (its metadata blob and its root hash sequence) into
// a store, and loading it back.

#include <variant>

#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/format/hash_seq.hpp"

namespace ruvo_blobs::api {

// What can end collection_store: the metadata's encoding or an import.
using CollectionStoreError = std::variant<CollectionError, RequestError>;
// What can end collection_load: the collection's own checks, or reading
// either blob (passed on unchanged).
using CollectionLoadError = std::variant<CollectionError, ExportVornError>;
// The display text of either.
std::string error_text(const CollectionStoreError& e);
std::string error_text(const CollectionLoadError& e);

// Writes the metadata blob and the root; the file blobs must already be in
// the store.  Gives the root's TempTag (root hash, HashSeq); the metadata
// blob's tag is released on every path out.  Both arguments are taken by
// value: the returned awaitable may run after the caller's objects are gone.
awaitable<util::Result<TempTag, CollectionStoreError>> collection_store(Collection collection,
                                                                        Store store);

// Reads the root and the metadata blob whole (the metadata blob is refused
// above the root's size limit before it is read) and pairs the names with
// the root's entries.
awaitable<util::Result<Collection, CollectionLoadError>> collection_load(Store store, Hash root);

}  // namespace ruvo_blobs::api
