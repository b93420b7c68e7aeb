/*
 * Guards temporary files and gives uniform access to import data held in memory or in a file. A
 * TempPath unlinks its file on destruction until a successful rename clears its path; after that
 * path() panics. Inputs answer for size, handle and text by switching on the variant's index, so
 * the cases must follow the order in which the alternatives are declared.
 */
#include "ruvo-blobs/store/fs/import/entry.hpp"

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "util/codec.hpp"
#include "util/os.hpp"

namespace ruvo_blobs::store::fs::import {

const Path& TempPath::path() const {
  if (!path_) util::panic("temp path already persisted");
  return *path_;
}

util::IoResult<void> TempPath::persist_to(TempPath self, const Path& target) {
  const Path& from = self.path();
  // rename works only within one file system, so the temporary folder and the target must share
  // one.
  if (::rename(from.c_str(), target.c_str()) != 0) {
    auto e = util::IoError::last_os_error();
    return util::unexpected(std::move(e));  // `self` removes the file
  }
  // Clears the guard so that its destructor does not unlink the old name; `from` refers into it
  // and is dead from here on.
  self.path_.reset();
  return {};
}

util::IoResult<void> TempPath::persist_noreplace(TempPath self, const Path& target) {
  if (auto r = util::os::rename_noreplace(self.path(), target); !r) return r;  // `self` removes the file
  self.path_.reset();
  return {};
}

std::string TempPath::debug() const {
  return path_ ? fmt::format("TempPath(Some(\"{}\"))", path_->string()) : std::string("TempPath(None)");
}

void TempPath::remove() noexcept {
  // Runs from the destructor, so a failed unlink is ignored; the file may never have been created.
  if (!path_) return;
  ::unlink(path_->c_str());
  path_.reset();
}

std::uint64_t ImportInput::size() const {
  switch (v.index()) {
    case 0: return std::get<0>(v).size;
    case 1: return std::get<1>(v).size;
    default: return std::get<2>(v).data.size();
  }
}

int ImportInput::fd() const {
  switch (v.index()) {
    case 0: return std::get<0>(v).file.get();
    case 1: return std::get<1>(v).file.get();
    default: return -1;
  }
}

std::string ImportInput::text() const {
  switch (v.index()) {
    // path() would panic on a spent guard, so that case prints an empty path.
    case 0: return fmt::format("TempFile({})", std::get<0>(v).path.holds() ? std::get<0>(v).path.path().string() : "");
    case 1: return fmt::format("External({})", std::get<1>(v).path.string());
    default: return fmt::format("Memory({})", std::get<2>(v).data.size());
  }
}

std::string MemoryOrFile::debug() const {
  if (is_mem()) return fmt::format("Mem({} bytes)", mem().size());
  return "File(" + file().debug() + ")";
}

std::string ImportEntry::debug() const {
  return fmt::format("ImportEntry {{ hash: {}, format: {}, scope: {}, source: {}, outboard: {} }}", hash.debug(),
                     blob_kind_name(format), scope.debug(), source.text(), outboard.debug());
}

Path default_temp_file_name(const Path& dir) {
  // 16 random bytes give 32 hex digits. Only a name is made; nothing is created on disk.
  std::array<std::uint8_t, 16> b;
  util::os::thread_rng_fill(b);
  return dir / (util::codec::hex_encode(b) + ".temp");
}

Path ImportOptions::new_temp_path() const {
  if (temp_file_name) return temp_file_name();
  return default_temp_file_name(temp_dir);
}

}  // namespace ruvo_blobs::store::fs::import
