/*
 * Copies the blob table into memory, then goes through the copy and settles each entry by where
 * its data and outboard lie. An entry to be demoted first gets its files, then loses its bitfield
 * file and inline rows, and last has its row replaced. Table changes belong to the caller's
 * transaction, while file changes take effect at once. The first error ends the walk and leaves in
 * place what was already done.
 */
#include "ruvo-blobs/store/fs/meta/recovery.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ruvo-blobs/store/fs/sizes.hpp"
#include "util/os_file.hpp"

namespace ruvo_blobs::store::fs::meta {

using util::unexpected;

namespace {

// Keeps the I/O error as the source of a message naming the step, so the error chain tells both
// what was being done and why it failed.
ActorError file_step(std::string_view step, util::IoError e) {
  util::Error context("Context", "Message", std::string(step));
  context.with_source(std::move(e));
  return ActorError::other(std::move(context));
}

// Truncation replaces a file left by an earlier attempt. The result of `close` is passed on
// because a write error may show up only there.
util::IoResult<void> write_whole_file(const std::filesystem::path& path, util::ByteView bytes) {
  auto fd = util::os::open(path, util::os::OpenOptions::create_truncate());
  if (!fd) return unexpected(std::move(fd.error()));
  if (auto w = util::os::write_all(*fd, bytes); !w) return w;
  return fd->close();
}

}  // namespace

util::IoResult<void> remove_file_if_exists(const std::filesystem::path& path) {
  // `errno` is read straight after `unlink`, before another call can change it.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return unexpected(util::IoError::last_os_error());
}

ActorResult<util::Bytes> read_inline_part(const kv::ReadOnlyTable& table, const Hash& hash) {
  auto row = table.get(hash.view());
  if (!row) return unexpected(ActorError::storage(std::move(row.error())));
  if (!*row) return unexpected(ActorError::inconsistent(fmt::format("inline part missing for {}", hash.to_hex())));
  return std::move(**row);
}

ActorResult<RecoveryCounts> recover_entries(Tables& tables, const StorePaths& paths) {
  // Every row first: the table changes only after the copy is complete.
  std::vector<std::pair<Hash, EntryState>> entries;
  {
    // The iterator is confined to this block, so it is gone before the table is written to.
    auto it = tables.blobs.iter();
    if (!it) return unexpected(ActorError::storage(std::move(it.error())));
    for (;;) {
      auto row = it->next();
      if (!row) return unexpected(ActorError::storage(std::move(row.error())));
      if (!*row) break;
      auto hash = hash_from_stored((*row)->key.view());
      if (!hash) return unexpected(std::move(hash.error()));
      auto state = entry_state_from_stored(*hash, (*row)->value.view());
      if (!state) return unexpected(std::move(state.error()));
      entries.emplace_back(*hash, std::move(*state));
    }
  }

  RecoveryCounts counts;
  for (const auto& [hash, state] : entries) {
    const auto bitfield_path = paths.bitfield_path(hash);
    // The row of a partial entry stays as it is, with or without a known size.
    if (state.is_partial()) {
      if (auto r = remove_file_if_exists(bitfield_path); !r) return unexpected(file_step("removing a bitfield", r.error()));
      ++counts.partial;
      continue;
    }
    const Complete& c = *state.as_complete();
    // External data decides the case alone, whatever the outboard location is.
    if (std::holds_alternative<DataExternal>(c.data_location)) {
      ++counts.external;
      continue;
    }
    const bool data_inline = std::holds_alternative<DataInline>(c.data_location);
    const bool outboard_inline = std::holds_alternative<OutboardInline>(c.outboard_location);
    const bool outboard_owned = std::holds_alternative<OutboardOwned>(c.outboard_location);
    // Nothing of this entry lies in a file, so it stays complete and enters none of the counts.
    if (data_inline && !outboard_owned) continue;

    // The size is the length of the inline row, or for owned data the size recorded in the entry.
    std::uint64_t size = 0;
    // The inline row is removed further down, so its bytes must reach the data file first.
    if (data_inline) {
      auto bytes = read_inline_part(tables.inline_data, hash);
      if (!bytes) return unexpected(std::move(bytes.error()));
      size = bytes->size();
      if (auto w = write_whole_file(paths.data_path(hash), bytes->view()); !w) {
        return unexpected(file_step("writing data", w.error()));
      }
    } else {
      size = std::get<DataOwned>(c.data_location).size;
      // An owned outboard is already a file and an unneeded one has no bytes; only the inline one
      // must be written out.
      if (outboard_inline) {
        auto bytes = read_inline_part(tables.inline_outboard, hash);
        if (!bytes) return unexpected(std::move(bytes.error()));
        if (auto w = write_whole_file(paths.outboard_path(hash), bytes->view()); !w) {
          return unexpected(file_step("writing outboard", w.error()));
        }
      }
    }
    if (auto s = rebuild_sizes_file(paths.sizes_path(hash), size); !s) {
      return unexpected(ActorError::other(std::move(s.error())));
    }
    if (auto r = remove_file_if_exists(bitfield_path); !r) return unexpected(file_step("removing a bitfield", r.error()));
    // Both removals run for every demoted entry; a key with no row is no error, as with owned data
    // and an owned outboard.
    if (auto r = tables.inline_data.remove(hash.view()); !r) return unexpected(ActorError::storage(std::move(r.error())));
    if (auto r = tables.inline_outboard.remove(hash.view()); !r) {
      return unexpected(ActorError::storage(std::move(r.error())));
    }
    // Replaces the complete row under the same key. The size goes into the new state so that it is
    // not lost with the old one.
    auto bytes = EntryState::partial(size).to_db_bytes();
    if (!bytes) return unexpected(ActorError::other(std::move(bytes.error())));
    if (auto r = tables.blobs.insert(hash.view(), bytes->view()); !r) {
      return unexpected(ActorError::storage(std::move(r.error())));
    }
    ++counts.complete;
  }
  return counts;
}

}  // namespace ruvo_blobs::store::fs::meta
