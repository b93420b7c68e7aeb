#pragma once
// The hash sequence and sizes query: one request that reads a root hash
// sequence whole and, of every child, only its size header and last chunk
// group (which proves the size against the child's hash).  Stores nothing.

#include <cstdint>
#include <utility>
#include <vector>

#include "ruvo-blobs/format/hash_seq.hpp"
#include "ruvo-blobs/get/connection.hpp"
#include "ruvo-blobs/get/error.hpp"

namespace ruvo_blobs::get::request {

inline constexpr std::string_view TARGET = "ruvo_blobs::get::request";

struct HashSeqAndSizes {
  HashSeq hash_seq;
  std::vector<std::uint64_t> sizes;  // one per entry, in entry order
};

// A root above `max_size` bytes is refused before its content is read.
awaitable<GetResult<HashSeqAndSizes>> get_hash_seq_and_sizes(ConnectionRef connection, Hash hash,
                                                             std::uint64_t max_size,
                                                             std::optional<IdleLimit> idle = IdleLimit{});

}  // namespace ruvo_blobs::get::request
