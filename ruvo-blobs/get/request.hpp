#pragma once
// The hash sequence and sizes query: one request that reads a root hash
// sequence whole and, of every child, only its size header and last chunk
// group (which proves the size against the child's hash).  Stores nothing.
// A query that may keep children also asks for every child's first chunk
// group, so a child of one group or less arrives whole: it keeps those,
// verified, within a byte budget, and the caller stores them once it
// decided to and need not ask for them again.

#include <cstdint>
#include <utility>
#include <vector>

#include "ruvo-blobs/format/hash_seq.hpp"
#include "ruvo-blobs/get/connection.hpp"
#include "ruvo-blobs/get/error.hpp"
#include "vorn-tree/decode.hpp"

namespace ruvo_blobs::get::request {

inline constexpr std::string_view TARGET = "ruvo_blobs::get::request";

// A child received whole and verified against its hash: the items an
// import of it takes, their bytes owned (not slices of the stream's reads).
struct VerifiedBlob {
  std::uint64_t index = 0;  // the first entry that names it
  Hash hash;
  std::uint64_t size = 0;
  std::vector<vorn_tree::VornVerifiedItem> items;
};

struct HashSeqAndSizes {
  HashSeq hash_seq;
  std::vector<std::uint64_t> sizes;  // one per entry, in entry order
  // Children kept whole, once per hash, in entry order.
  std::vector<VerifiedBlob> kept;
  // The entries whose hash is kept, ascending.
  std::vector<std::uint64_t> kept_indices;
};

// A root above `max_size` bytes is refused before its content is read.
// Children that arrive whole are kept while their sizes add up to at most
// `keep_bytes` (the empty blob is never kept: nothing stores it).
awaitable<GetResult<HashSeqAndSizes>> get_hash_seq_and_sizes(ConnectionRef connection, Hash hash,
                                                             std::uint64_t max_size,
                                                             std::optional<IdleLimit> idle = IdleLimit{},
                                                             std::uint64_t keep_bytes = 0);

}  // namespace ruvo_blobs::get::request
