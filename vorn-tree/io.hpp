#pragma once
// The byte interfaces the tree code reads through: positioned readers for a
// blob's data (encoder, outboard building, scans) and sequential byte
// sources for a received stream (decoder).

#include <cstdint>
#include <span>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorn_tree {

// The error of a read that needs more bytes than the data holds.
util::IoError fill_buffer_eof();

// Random-access reads of exact lengths.
class PositionedReader {
 public:
  virtual ~PositionedReader() = default;
  // Fills `buf` from `offset`.  Data that ends first: kind unexpected end
  // of file, "failed to fill whole buffer".
  virtual util::IoResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
  // `len` bytes at `offset` as shared bytes; the default reads into a new
  // buffer of exactly that size.
  virtual util::IoResult<util::Bytes> read_bytes_at(std::uint64_t offset, std::size_t len);
  // `len` bytes at `offset`, either viewing the reader's own memory or read
  // into `scratch` (at least `len` bytes).  Valid until the next call.
  virtual util::IoResult<util::ByteView> read_view_at(std::uint64_t offset, std::size_t len,
                                                      std::span<std::uint8_t> scratch);
};

// A reader over bytes in memory; reads share its buffer.
class MemReader final : public PositionedReader {
 public:
  explicit MemReader(util::Bytes data) : data_(std::move(data)) {}
  util::IoResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
  util::IoResult<util::Bytes> read_bytes_at(std::uint64_t offset, std::size_t len) override;
  util::IoResult<util::ByteView> read_view_at(std::uint64_t offset, std::size_t len,
                                              std::span<std::uint8_t> scratch) override;
  const util::Bytes& bytes() const { return data_; }

 private:
  util::Bytes data_;
};

// A reader over an open file descriptor (not owned), with pread.
class FileReader final : public PositionedReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  util::IoResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;

 private:
  int fd_;
};

// A sequential source of bytes, read in exact lengths.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Exactly `n` bytes as shared bytes.  The source ending before the first
  // byte: kind unexpected end of file; ending after some but not all bytes:
  // kind invalid data; other failures as they are.
  virtual util::IoResult<util::Bytes> read_exact(std::size_t n) = 0;
};

// A source over bytes in memory; reads are slices of its buffer.
class BytesSource final : public ByteSource {
 public:
  explicit BytesSource(util::Bytes data) : rest_(std::move(data)) {}
  util::IoResult<util::Bytes> read_exact(std::size_t n) override;
  // What has not been read.
  const util::Bytes& rest() const { return rest_; }
  std::uint64_t consumed() const { return consumed_; }

 private:
  util::Bytes rest_;
  std::uint64_t consumed_ = 0;
};

}  // namespace vorn_tree
