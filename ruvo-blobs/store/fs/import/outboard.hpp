#pragma once
// The hashing stage of an import: one pass over the data from its first
// byte that computes the blob's hash over 16 KiB chunk groups and its
// pre-order outboard, in memory when small and in a temporary file
// otherwise.  The synchronous core works in steps so that the import task
// can give other tasks a turn between them; large inputs have their groups
// hashed on several threads while the progress still goes group by group.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ruvo-blobs/store/fs/import/entry.hpp"
#include "vorn-tree/outboard.hpp"
#include "vorn-tree/tree.hpp"
#include "vorn-tree/walk.hpp"

namespace ruvo_blobs::store::fs::import {

// Told the byte offset of each chunk group before the group is taken; an
// error ends the computation.
using GroupProgress = std::function<util::IoResult<void>(std::uint64_t offset)>;

class OutboardComputation {
 public:
  // Chooses the outboard's place (creating its temporary file when it is
  // too large for memory).  `input` must outlive the computation.  With
  // `copy_from` (an open file of at least the input's size) the bytes are
  // read from there and each piece, once read, is also written to the
  // input's own file (opened for writing) at the same offset: the copy and
  // the hash are one pass, and what is hashed is exactly what was stored.
  static util::IoResult<OutboardComputation> start(const ImportInput& input, const ImportOptions& options,
                                                   int copy_from = -1);

  OutboardComputation(OutboardComputation&&) noexcept;
  OutboardComputation& operator=(OutboardComputation&&) noexcept;
  ~OutboardComputation();

  // Takes up to `max_groups` chunk groups (at least one); true once the
  // whole tree is done.
  util::IoResult<bool> run(std::size_t max_groups, const GroupProgress& progress);
  // After run() said done: the blob's hash and its outboard.
  util::IoResult<std::pair<Hash, MemoryOrFile>> finish();

  std::uint64_t size() const { return tree_.size; }
  bool in_memory() const;

 private:
  struct State;
  OutboardComputation(vorn_tree::VornTree tree, std::unique_ptr<State> st);
  vorn_tree::VornTree tree_;
  std::unique_ptr<State> st_;
};

// The whole computation at once, for tools and tests.
util::IoResult<std::pair<Hash, MemoryOrFile>> compute_outboard_blocking(const ImportInput& input,
                                                                        const ImportOptions& options,
                                                                        const GroupProgress& progress = {});

}  // namespace ruvo_blobs::store::fs::import
