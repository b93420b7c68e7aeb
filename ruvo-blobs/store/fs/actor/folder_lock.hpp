#pragma once
// The lock that keeps a store folder to one open store: an exclusive
// `flock` on a lock file beside the database, held until the guard goes.

#include <filesystem>
#include <memory>

#include "util/error.hpp"

namespace ruvo_blobs::store::fs {

inline constexpr std::string_view LOCK_FILE_NAME = "blobs.db.lock";

// Takes the lock of the folder that holds `db_path`, creating the lock file
// when missing.  A folder another store holds fails at once with kind
// resource busy, "store folder {} is in use by another open store".
util::IoResult<std::shared_ptr<void>> lock_store_folder(const std::filesystem::path& db_path);

}  // namespace ruvo_blobs::store::fs
