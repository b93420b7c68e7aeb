#pragma once
// The size file of a partial blob ("<hex>.sizes4" in the data folder): no
// header, one 8-byte little-endian slot per chunk group of 16384 bytes.  The
// slot of the group a leaf begins in holds the blob size that the write of
// that leaf declared; a slot never written reads 0.  The last complete slot
// is the size, so the size of a partial blob survives a restart even when
// its bitfield file cannot be used.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ruvo-blobs/format/hash.hpp"
#include "util/error.hpp"
#include "util/os_file.hpp"
#include "vorn-tree/tree.hpp"

namespace ruvo_blobs::store::fs {

inline constexpr std::string_view SIZES_FILE_EXTENSION = ".sizes4";

// "<64 lower-case hex digits>.sizes4".
std::string sizes_file_name(const Hash& hash);

// Byte offset of the slot of a leaf that begins at byte `leaf_offset`:
// 8 * floor(leaf_offset / 16384): one slot per chunk group of the tree.
constexpr std::uint64_t sizes_slot_offset(std::uint64_t leaf_offset) {
  return leaf_offset / vorn_tree::CHUNK_GROUP_BYTES * 8;
}

// A declared size and the offset of the leaf that declared it.
struct SizeInfo {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Writes `info.size` into the slot of `info.offset`: one positioned write of
// the 8 bytes; the rest of the file is untouched.
util::IoResult<void> write_u64_at_chunk_offset(const SizeInfo& info, util::os::FdRef file);

// The size the file records: the last complete slot, read at
// (length & ~7) - 8.  0 for a file under 8 bytes and whenever the length or
// the slot cannot be read.
std::uint64_t read_size(util::os::FdRef file);
// The same, with the errors of querying the length and reading the slot.
util::IoResult<std::uint64_t> try_read_size(util::os::FdRef file);
// The same for a file by path; 0 when it cannot be opened.
std::uint64_t read_size_at(const std::filesystem::path& path);

// Opens for reading and writing, creating the file when missing and keeping
// what it holds (the store's partial blobs keep it open).
util::IoResult<util::os::Fd> open_sizes_file(const std::filesystem::path& path);

// Rebuilds the file for a blob whose size is established: created or
// emptied, then `size` written into the slot of its last chunk group
// (slot 0 for size 0).  A failure has the text "creating sizes" or
// "writing sizes" with the I/O error as its source.
util::Result<void, util::Error> rebuild_sizes_file(const std::filesystem::path& path, std::uint64_t size);

}  // namespace ruvo_blobs::store::fs
