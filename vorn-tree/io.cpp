/*
 * Serves exact-length reads from memory, from a file descriptor or from a sequential buffer, and
 * turns running out of data into an error instead of a short result. The base positioned reader
 * builds its buffer and view reads on read_exact_at, so FileReader needs just that one method,
 * while MemReader goes the other way and copies out of its view. Positioned reads keep no cursor;
 * BytesSource moves through its buffer with each read.
 */
#include "vorn-tree/io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vorn_tree {

util::IoError fill_buffer_eof() { return util::IoError(util::IoKind::UnexpectedEof, "failed to fill whole buffer"); }

util::IoResult<util::Bytes> PositionedReader::read_bytes_at(std::uint64_t offset, std::size_t len) {
  std::vector<std::uint8_t> buf(len);
  if (auto r = read_exact_at(offset, buf); !r) return util::unexpected(r.error());
  return util::Bytes(std::move(buf));
}

util::IoResult<util::ByteView> PositionedReader::read_view_at(std::uint64_t offset, std::size_t len,
                                                              std::span<std::uint8_t> scratch) {
  auto buf = scratch.first(len);
  if (auto r = read_exact_at(offset, buf); !r) return util::unexpected(r.error());
  return util::ByteView(buf);
}

util::IoResult<void> MemReader::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  auto v = read_view_at(offset, buf.size(), {});
  if (!v) return util::unexpected(v.error());
  std::copy(v->begin(), v->end(), buf.begin());
  return {};
}

util::IoResult<util::Bytes> MemReader::read_bytes_at(std::uint64_t offset, std::size_t len) {
  // Testing offset first keeps the subtraction from wrapping, where adding offset and len could
  // overflow.
  if (offset > data_.size() || data_.size() - offset < len) return util::unexpected(fill_buffer_eof());
  return data_.slice(static_cast<std::size_t>(offset), static_cast<std::size_t>(offset) + len);
}

util::IoResult<util::ByteView> MemReader::read_view_at(std::uint64_t offset, std::size_t len,
                                                       std::span<std::uint8_t>) {
  if (offset > data_.size() || data_.size() - offset < len) return util::unexpected(fill_buffer_eof());
  return data_.view().subspan(static_cast<std::size_t>(offset), len);
}

util::IoResult<void> FileReader::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::unexpected(util::IoError::last_os_error());
    }
    // pread reports end of file as 0, so without this the loop would not end.
    if (n == 0) return util::unexpected(fill_buffer_eof());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

util::IoResult<util::Bytes> BytesSource::read_exact(std::size_t n) {
  // A short read uses up the remainder: with 5 bytes left, asking for 8 gives InvalidData and adds
  // 5 to consumed_, and the next non-empty request gives UnexpectedEof.
  if (rest_.size() < n) {
    const bool none = rest_.empty();
    consumed_ += rest_.size();
    rest_ = {};
    return util::unexpected(util::IoError(none ? util::IoKind::UnexpectedEof : util::IoKind::InvalidData));
  }
  consumed_ += n;
  return rest_.split_to(n);
}

}  // namespace vorn_tree
