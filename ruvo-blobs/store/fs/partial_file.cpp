/*
 * Opens the files of a partial blob and settles which of its chunks are held. A stored bitfield
 * that reads back well is taken as it stands; otherwise the size comes from the sizes file and the
 * data is checked against the outboard, whose pairs FileOutboard reads on demand. The scan borrows
 * the descriptors, and the returned storage then owns them. Saving goes the other way: file
 * contents are flushed first and the bitfield that vouches for them is written last.
 */
#include "ruvo-blobs/store/fs/partial_file.hpp"

#include <array>

#include <fmt/format.h>

#include "ruvo-blobs/store/fs/bitfield_file.hpp"
#include "ruvo-blobs/store/fs/sizes.hpp"
#include "util/diag.hpp"
#include "vorn-tree/io.hpp"

namespace ruvo_blobs::store::fs {

using util::unexpected;
namespace diag = util::diag;

// A pair is two 32-byte hashes, so the pair with index 3 is read from bytes 192 to 255. A node
// without a place in the outboard gives an empty optional, as a pair past the end does.
util::IoResult<std::optional<vorn_tree::HashPair>> FileOutboard::load(vorn_tree::TreeNode node) const {
  const auto idx = vorn_tree::outboard_pair_offset(tree_, node);
  if (!idx) return std::optional<vorn_tree::HashPair>();
  std::array<std::uint8_t, 64> buf{};
  auto r = util::os::read_exact_at(fd_, buf, *idx * 64);
  if (!r) {
    // A pair cut in half counts as missing too: a file of 100 bytes holds pair 0, while pair 1
    // would need bytes 64 to 127.
    if (r.error().kind() == util::IoKind::UnexpectedEof) return std::optional<vorn_tree::HashPair>();
    return unexpected(std::move(r.error()));
  }
  return std::optional<vorn_tree::HashPair>(vorn_tree::HashPair::from_bytes(buf));
}

ChunkRangeSet verified_ranges(const Hash& hash, std::uint64_t size, util::os::FdRef data, util::os::FdRef outboard) {
  const FileOutboard ob(hash.as_bytes(), vorn_tree::VornTree(size, vorn_tree::CHUNK_GROUP_LOG), outboard);
  vorn_tree::FileReader reader(data.fd);
  auto scan = vorn_tree::scan_valid_ranges(ob, reader, ChunkRangeSet::all());
  ChunkRangeSet found;
  while (auto item = scan.next()) {
    if (!*item) continue;
    found |= ChunkRangeSet::range((*item)->start.value, (*item)->end.value);
  }
  return found;
}

namespace {
util::IoResult<util::os::Fd> open_rw_create(const std::filesystem::path& p) {
  auto o = util::os::OpenOptions::read_write();
  o.create = true;
  return util::os::open(p, o);
}
}  // namespace

util::IoResult<PartialFileStorage> PartialFileStorage::load(const Hash& hash, const Options& options) {
  auto data = open_rw_create(options.path.data_path(hash));
  if (!data) return unexpected(std::move(data.error()));
  auto outboard = open_rw_create(options.path.outboard_path(hash));
  if (!outboard) return unexpected(std::move(outboard.error()));
  auto sizes = open_sizes_file(options.path.sizes_path(hash));
  if (!sizes) return unexpected(std::move(sizes.error()));

  const auto bitfield_path = options.path.bitfield_path(hash);
  Bitfield bitfield;
  // The stored ranges are not checked against the data again, which spares a scan of the whole
  // blob.
  if (auto stored = read_checksummed_file(bitfield_path, options.sync_files)) {
    bitfield = std::move(*stored);
  } else {
    diag::trace_with(VORN_FILE_TARGET, [&] {
      return fmt::format("failed to read bitfield for {} at {}: {}", hash.to_hex(), bitfield_path.string(),
                         stored.error().display());
    });
    diag::trace(VORN_FILE_TARGET, "reconstructing bitfield from outboard");
    // read_size turns a failure into 0, so an unreadable sizes file leads to a scan for size 0
    // instead of a failed load.
    const std::uint64_t size = read_size(*sizes);
    ChunkRangeSet ranges = verified_ranges(hash, size, *data, *outboard);
    diag::info(VORN_FILE_TARGET, fmt::format("reconstructed range is {}", ranges.debug()));
    // bitfield_new brings the ranges into normal form: for 3000 bytes, {0..3} reaches the last
    // chunk and becomes {0..}.
    bitfield = bitfield_new(std::move(ranges), size);
  }
  return PartialFileStorage{std::move(bitfield), std::move(*data), std::move(*outboard), std::move(*sizes)};
}

util::IoResult<void> PartialFileStorage::sync_and_write_bitfield(const std::filesystem::path& path,
                                                                 bool sync_files) const {
  if (sync_files) {
    // The next load believes the bitfield without looking at the data, so what it claims must
    // reach the disk first. The first failed flush returns before the bitfield is written.
    for (const util::os::Fd* f : {&data, &outboard, &sizes}) {
      if (auto s = util::os::sync_all(*f); !s) return s;
    }
  }
  diag::trace_with(VORN_FILE_TARGET, [&] {
    return fmt::format("writing bitfield {} to {}", bitfield_debug(bitfield), path.string());
  });
  return write_checksummed_file(path, bitfield);
}

util::IoResult<std::uint64_t> PartialFileStorage::current_size() const { return try_read_size(sizes); }

}  // namespace ruvo_blobs::store::fs
