#include "ruvo-blobs/store/fs/actor/folder_lock.hpp"

#include <fmt/format.h>

#include "util/os_file.hpp"

namespace ruvo_blobs::store::fs {

util::IoResult<std::shared_ptr<void>> lock_store_folder(const std::filesystem::path& db_path) {
  const auto folder = db_path.parent_path();
  auto lock = util::os::LockFile::acquire(folder / LOCK_FILE_NAME,
                                          fmt::format("store folder {} is in use by another open store", folder.string()));
  if (!lock) {
    if (lock.error().kind() == util::IoKind::ResourceBusy) return util::unexpected(std::move(lock.error()));
    util::IoError e(lock.error().kind(), fmt::format("cannot lock store folder {}: {}", folder.string(),
                                                     lock.error().display()));
    e.with_source(lock.error());
    return util::unexpected(std::move(e));
  }
  return std::shared_ptr<void>(std::make_shared<util::os::LockFile>(std::move(*lock)));
}

}  // namespace ruvo_blobs::store::fs
