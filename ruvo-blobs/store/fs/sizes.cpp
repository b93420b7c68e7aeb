/*
 * Keeps the declared size of a partial blob in a file of 8-byte slots. Writers place the size by
 * the offset of a leaf, and readers take the last complete slot, so whichever slot lies furthest
 * into the file decides the result. The reading functions build on try_read_size, and those
 * without a result type turn its errors into 0.
 */
#include "ruvo-blobs/store/fs/sizes.hpp"

#include <array>

namespace ruvo_blobs::store::fs {

using util::unexpected;

std::string sizes_file_name(const Hash& hash) { return hash.to_hex() + std::string(SIZES_FILE_EXTENSION); }

namespace {
std::array<std::uint8_t, 8> le_bytes(std::uint64_t v) {
  // Shifting fixes the byte order whatever the host's is: 100000 is 0x186a0 and gives a0 86 01 and
  // five zero bytes.
  std::array<std::uint8_t, 8> b;
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

util::Error context(std::string text, util::IoError source) {
  util::Error e("Context", "Message", std::move(text));
  e.with_source(std::move(source));
  return e;
}
}  // namespace

util::IoResult<void> write_u64_at_chunk_offset(const SizeInfo& info, util::os::FdRef file) {
  auto bytes = le_bytes(info.size);
  return util::os::write_all_at(file, bytes, sizes_slot_offset(info.offset));
}

util::IoResult<std::uint64_t> try_read_size(util::os::FdRef file) {
  auto info = util::os::file_info(file);
  if (!info) return unexpected(std::move(info.error()));
  // This also keeps the subtraction below from wrapping under zero.
  if (info->size < 8) return std::uint64_t{0};
  std::array<std::uint8_t, 8> b{};
  if (auto r = util::os::read_exact_at(file, b, (info->size & ~std::uint64_t{7}) - 8); !r) {
    return unexpected(std::move(r.error()));
  }
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

std::uint64_t read_size(util::os::FdRef file) { return try_read_size(file).value_or(0); }

std::uint64_t read_size_at(const std::filesystem::path& path) {
  auto fd = util::os::open(path, util::os::OpenOptions::read_only());
  if (!fd) return 0;
  return read_size(*fd);
}

util::IoResult<util::os::Fd> open_sizes_file(const std::filesystem::path& path) {
  auto options = util::os::OpenOptions::read_write();
  options.create = true;
  return util::os::open(path, options);
}

util::Result<void, util::Error> rebuild_sizes_file(const std::filesystem::path& path, std::uint64_t size) {
  // Truncating matters because the last slot wins: the tail of a longer old file would hide the
  // new size.
  auto fd = util::os::open(path, util::os::OpenOptions::create_truncate());
  if (!fd) return unexpected(context("creating sizes", std::move(fd.error())));
  // The slot of the group that holds the last byte.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  // Size 16385 has its last byte at 16384, so the slot is at byte 8 and the file becomes 16 bytes
  // long, with slot 0 reading as zero.
  if (auto w = write_u64_at_chunk_offset(SizeInfo{last, size}, *fd); !w) {
    return unexpected(context("writing sizes", std::move(w.error())));
  }
  return {};
}

}  // namespace ruvo_blobs::store::fs
