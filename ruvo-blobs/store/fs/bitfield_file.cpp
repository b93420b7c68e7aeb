/*
 * Stores a bitfield on disk as a hash followed by varints and reads it back once. Writing encodes
 * the payload, hashes it and puts both into a single buffer. Reading takes the contents and
 * empties the file before judging them, so a second read with no write between finds nothing. The
 * checks then run from the outside in: length, hash, and last the decoder, which passes its values
 * to bitfield_new.
 */
#include "ruvo-blobs/store/fs/bitfield_file.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "ruvo-blobs/format/hash.hpp"
#include "util/os_file.hpp"

namespace ruvo_blobs::store::fs {

using util::unexpected;
namespace codec = util::codec;

std::vector<std::uint8_t> encode_bitfield_payload(const Bitfield& b) {
  std::vector<std::uint8_t> out;
  codec::Writer w(out);
  auto bounds = b.ranges.boundaries();
  // The size counts as a value: size 5000 with ranges {0..2} is written as 3, 5000, 0, 2.
  w.varint(1 + bounds.size());
  w.varint(b.size);
  for (auto v : bounds) w.varint(v);
  return out;
}

codec::DecodeResult<Bitfield> decode_bitfield_payload(util::ByteView payload) {
  codec::Reader r(payload);
  auto n = r.varint_u64();
  if (!n) return unexpected(n.error());
  if (*n == 0) return unexpected(codec::DecodeError(codec::DecodeErrorKind::InvalidValue));
  auto size = r.varint_u64();
  if (!size) return unexpected(size.error());
  // The count comes from the file: reserve no more than the input can hold.
  std::vector<std::uint64_t> bounds;
  // The subtraction cannot wrap, as 0 was refused above. Each boundary takes at least one byte, so
  // a huge count fails in the loop when the input runs out, not in the allocation.
  bounds.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n - 1, r.remaining())));
  for (std::uint64_t i = 1; i < *n; ++i) {
    auto v = r.varint_u64();
    if (!v) return unexpected(v.error());
    bounds.push_back(*v);
  }
  auto set = ChunkRangeSet::from_boundaries(bounds);
  if (!set) return unexpected(codec::DecodeError(codec::DecodeErrorKind::InvalidValue));
  return bitfield_new(std::move(*set), *size);
}

util::IoResult<void> write_checksummed_file(const std::filesystem::path& path, const Bitfield& b) {
  const auto payload = encode_bitfield_payload(b);
  const Hash h = Hash::of(util::ByteView(payload));
  std::vector<std::uint8_t> buf(h.as_bytes().begin(), h.as_bytes().end());
  buf.insert(buf.end(), payload.begin(), payload.end());
  auto fd = util::os::open(path, util::os::OpenOptions::create_truncate());
  if (!fd) return unexpected(std::move(fd.error()));
  if (auto w = util::os::write_all(*fd, buf); !w) return w;
  // Closed by hand so that an error reported at the close reaches the caller.
  return fd->close();
}

util::IoResult<Bitfield> read_checksummed_file(const std::filesystem::path& path, bool sync) {
  auto fd = util::os::open(path, util::os::OpenOptions::read_write());
  if (!fd) return unexpected(std::move(fd.error()));
  // Read to the end: the file is tiny.
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 4096> chunk;
  for (;;) {
    auto got = util::os::read_at(*fd, chunk, bytes.size());
    if (!got) return unexpected(std::move(got.error()));
    if (*got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  // Emptied before the checks: contents left in place while the blob changes would still pass the
  // hash check later and describe an outdated state.
  if (auto t = util::os::set_len(*fd, 0); !t) return unexpected(std::move(t.error()));
  if (sync) {
    if (auto s = util::os::sync_all(*fd); !s) return unexpected(std::move(s.error()));
  }
  if (bytes.empty()) return unexpected(util::IoError(util::IoKind::InvalidData, "File marked dirty"));
  if (bytes.size() < BITFIELD_HASH_LEN) return unexpected(util::IoError(util::IoKind::InvalidData, "File too short"));
  const util::ByteView payload = util::ByteView(bytes).subspan(BITFIELD_HASH_LEN);
  const Hash h = Hash::of(payload);
  if (!std::equal(h.as_bytes().begin(), h.as_bytes().end(), bytes.begin())) {
    return unexpected(util::IoError(util::IoKind::InvalidData, "Hash mismatch"));
  }
  auto b = decode_bitfield_payload(payload);
  if (!b) {
    util::IoError e(util::IoKind::Other, b.error().display());
    e.with_source(b.error());
    return unexpected(std::move(e));
  }
  return std::move(*b);
}

}  // namespace ruvo_blobs::store::fs
