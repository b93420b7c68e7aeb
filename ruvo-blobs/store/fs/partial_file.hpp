#pragma once
// A partial blob kept in files: its bitfield in memory and the open data,
// outboard and sizes files of the data folder.  Loading reads the bitfield
// file (which empties it) or, when that is missing, dirty or damaged,
// rebuilds the bitfield by checking the data against the outboard; the
// persist step writes the bitfield back.

#include <filesystem>

#include "ruvo-blobs/format/hash.hpp"
#include "ruvo-blobs/store/fs/bitfield.hpp"
#include "ruvo-blobs/store/fs/options.hpp"
#include "util/error.hpp"
#include "util/os_file.hpp"
#include "vorn-tree/outboard.hpp"

namespace ruvo_blobs::store::fs {

inline constexpr std::string_view VORN_FILE_TARGET = "ruvo_blobs::store::fs::vorn_file";

// An outboard read from an open file.  A pair past the file's end is
// missing, not an error: a partial blob's outboard has holes and may end
// early.
class FileOutboard final : public vorn_tree::Outboard {
 public:
  FileOutboard(vorn_tree::Hash32 root, vorn_tree::VornTree tree, util::os::FdRef file)
      : root_(root), tree_(tree), fd_(file.fd) {}
  vorn_tree::VornTree tree() const override { return tree_; }
  vorn_tree::Hash32 root() const override { return root_; }
  util::IoResult<std::optional<vorn_tree::HashPair>> load(vorn_tree::TreeNode node) const override;

 private:
  vorn_tree::Hash32 root_;
  vorn_tree::VornTree tree_;
  int fd_;
};

// The chunk ranges of `data` that verify against `outboard` for a blob of
// `size` rooted at `hash`; read errors end the scan and are ignored.
ChunkRangeSet verified_ranges(const Hash& hash, std::uint64_t size, util::os::FdRef data, util::os::FdRef outboard);

struct PartialFileStorage {
  Bitfield bitfield;
  util::os::Fd data;
  util::os::Fd outboard;
  util::os::Fd sizes;
  // The data file's blocks are allocated up to here (in this process; see
  // write_batch_to_files).
  std::uint64_t data_reserved = 0;

  // Opens (creating, not truncating) the data, outboard and sizes files in
  // this order, then reads or rebuilds the bitfield.  Only an open error
  // fails the load.
  static util::IoResult<PartialFileStorage> load(const Hash& hash, const Options& options);

  // Flushes data, outboard and sizes when `sync_files`, then writes the
  // bitfield file.
  util::IoResult<void> sync_and_write_bitfield(const std::filesystem::path& path, bool sync_files) const;

  // The size claim of the sizes file; its errors are returned.
  util::IoResult<std::uint64_t> current_size() const;
};

}  // namespace ruvo_blobs::store::fs
