#pragma once
// What the store's actors share: the store-wide context (options, the
// metadata client, the internal channel back to the main actor, the
// protecting side of the delete set), the context of one hash that every
// per-hash command runs with, and the internal commands tasks hand back to
// the main actor.

#include <memory>
#include <variant>

#include "ruvo-blobs/api/proto.hpp"
#include "ruvo-blobs/store/fs/import/import.hpp"
#include "ruvo-blobs/store/fs/meta/actor.hpp"
#include "ruvo-blobs/store/fs/meta/delete_set.hpp"
#include "ruvo-blobs/store/fs/options.hpp"
#include "ruvo-blobs/store/fs/vorn_file.hpp"
#include "util/diag.hpp"

namespace ruvo_blobs::store::fs {

// A finished import, handed back by the import task.
using FinishImport = import::FinishImport;

// A diagnostic dump of the tables.
struct DumpCommand {
  api::oneshot::Sender<util::IoResult<void>> tx;
  util::diag::Span span;
};

// A batch ended: its temporary tags go.
struct ClearScope {
  api::TempTagScope scope;
};

struct InternalCommand {
  std::variant<FinishImport, DumpCommand, ClearScope> v;
};

struct StoreContext {
  std::shared_ptr<const Options> options;
  meta::MetaClient meta;
  api::mpsc::Sender<InternalCommand> internal_sender;
  meta::FileProtector protect;
};

// The context of one hash: cheap to copy; copies share the store context
// and the hash's entry.
struct EntryContext {
  Hash hash;
  std::shared_ptr<const StoreContext> store;
  VornFileEntry entry;

  // What the blob-file layer needs of this hash and store.
  StorageContext storage() const {
    auto s = store;
    return StorageContext{hash, s->options, [s](const Hash& h, std::initializer_list<meta::FilePart> parts) {
                            s->protect.protect_files(h, parts);
                          }};
  }
};

}  // namespace ruvo_blobs::store::fs
