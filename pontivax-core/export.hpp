#pragma once
// Writing a complete received collection into the destination: the export
// plan decides each target once, then the store puts every file there
// (moving its own data file where it can).  An interrupted export resumes
// with the same targets and skips what is already in place.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "pontivax-core/error.hpp"
#include "pontivax-core/events.hpp"
#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/format/hash.hpp"
#include "util/rt.hpp"

namespace pontivax_core {

using Path = std::filesystem::path;

struct ExportResult {
  // The distinct top-level items below the destination, in plan order.
  std::vector<Path> paths;
  std::uint64_t count = 0;  // entries of the collection
};

// Loads the collection `root` from `store` (BlobStore with the loader's text
// on failure: "empty hash seq", "names and links length mismatch", …),
// takes the plan of "export-plan.txt" in `store_dir` or builds and writes
// a new one (Io when it cannot be written), then exports the entries, an
// Exporting event for each in entry order, up to 32 at once (never one blob
// twice at once); after a failure no further export starts and those
// running end.  On a resumed plan an entry whose
// target is a regular file of the blob's size is skipped; anything else in
// the way moves that entry to the next free numbered name (the plan file is
// rewritten first).  A failed export of a file is BlobStore "export de {} :
// {}"; files already exported and the plan file stay.
util::rt::awaitable<CoreResult<ExportResult>> export_collection(ruvo_blobs::api::Store store, Path store_dir,
                                                                Path dest, ruvo_blobs::Hash root,
                                                                ReceiveCallback on_event);

}  // namespace pontivax_core
