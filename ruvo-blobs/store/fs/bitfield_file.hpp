#pragma once
// The bitfield file of a partial blob ("<hex>.bitfield"): the 32-byte BLAKE3
// hash of the payload, then the payload: a varint count n >= 1 and n varints,
// the size first and then the range boundaries in ascending order.  Reading
// it empties it, so the file doubles as a dirty marker: after a crash it is
// found empty and the bitfield is rebuilt from the blob's files.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "ruvo-blobs/store/fs/bitfield.hpp"
#include "util/bytes.hpp"
#include "util/codec.hpp"
#include "util/error.hpp"

namespace ruvo_blobs::store::fs {

inline constexpr std::size_t BITFIELD_HASH_LEN = 32;

std::vector<std::uint8_t> encode_bitfield_payload(const Bitfield& b);
// The payload's bitfield, normalised.  A count of 0, a cut or overlong
// varint, or boundaries that do not increase strictly are refused; bytes
// after the values are ignored.
util::codec::DecodeResult<Bitfield> decode_bitfield_payload(util::ByteView payload);

// Creates or truncates `path` and writes hash and payload in one write.
util::IoResult<void> write_checksummed_file(const std::filesystem::path& path, const Bitfield& b);

// Reads the whole file, truncates it to 0 (flushed when `sync`), then checks
// what was read: invalid data "File marked dirty" (empty), "File too short"
// (under 32 bytes), "Hash mismatch"; a payload that does not decode is of
// kind other with the decoding error as its source.  Open, read and
// truncate errors are returned as they are.
util::IoResult<Bitfield> read_checksummed_file(const std::filesystem::path& path, bool sync);

}  // namespace ruvo_blobs::store::fs
