#pragma once
// Opening a file blob store: `FileStore::load(root)` builds the store's own
// runtime, starts its main actor and metadata actor there and hands back
// the `Store` handle.  The store runs until every handle is gone; send
// Shutdown first so the database closes in order.  The folder is locked
// while the store is open: a second load of it fails at once.

#include <filesystem>

#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/store/fs/context.hpp"
#include "util/rt.hpp"

namespace ruvo_blobs::store::fs {

class FileStore {
 public:
  // Opens or creates the store under `root` with the default options.
  static util::rt::awaitable<util::IoResult<FileStore>> load(std::filesystem::path root);
  // The same with the given options (the folders are taken from them).
  static util::rt::awaitable<util::IoResult<FileStore>> load_with(Options options);

  const api::Store& store() const { return store_; }
  api::Blobs blobs() const { return store_.blobs(); }
  api::Tags tags() const { return store_.tags(); }
  // Writes a diagnostic dump of the tables.
  util::rt::awaitable<util::IoResult<void>> dump() const { return dump_of(internal_sender_); }

 private:
  FileStore(api::Store store, api::mpsc::Sender<InternalCommand> internal)
      : store_(std::move(store)), internal_sender_(std::move(internal)) {}
  static util::rt::awaitable<util::IoResult<void>> dump_of(api::mpsc::Sender<InternalCommand> internal);
  api::Store store_;
  api::mpsc::Sender<InternalCommand> internal_sender_;
};

}  // namespace ruvo_blobs::store::fs
