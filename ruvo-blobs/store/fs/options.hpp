#pragma once
// The options of one file blob store: its folders and the file names of a
// blob, the inline limits, the metadata actor's batch limits, optional
// garbage collection and whether written files are flushed.  Built once from
// the root folder and shared read-only by every actor of the store.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "ruvo-blobs/store/fs/meta/db.hpp"
#include "ruvo-blobs/store/gc/settings.hpp"
#include "util/error.hpp"

namespace ruvo_blobs::store::fs {

using gc::GcSettings;
using meta::BatchLimits;
using meta::StorePaths;

// Inclusive: a size equal to the limit is inline.
struct InlineLimits {
  std::uint64_t max_data_inline = 16384;
  std::uint64_t max_outboard_inline = 16384;
};

struct Options {
  StorePaths path;
  // Named `inline_limits`: `inline` is a keyword here.
  InlineLimits inline_limits;
  BatchLimits batch;
  std::optional<GcSettings> gc;
  bool sync_files = false;

  // The defaults for the store rooted at `root`; touches no file.
  static Options new_(const std::filesystem::path& root);
};

// An I/O error of kind other that carries `source` (its text, and the error
// itself as the source).
util::IoError to_io_error(const util::Error& source);

}  // namespace ruvo_blobs::store::fs
