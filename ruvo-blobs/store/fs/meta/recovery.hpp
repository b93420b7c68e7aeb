#pragma once
// Recovery after an unclean shutdown that the machine may not have
// survived: blob files written in the last run may never have reached the
// disk, so no entry whose content lies in our files is trusted.  Complete
// entries with owned data or outboard are demoted to partial entries of
// known size (their inline parts written out to files, a sizes file made,
// the bitfield file removed), and partial entries lose their bitfield file;
// the next load then checks the data against the outboard.  Entries held
// wholly in the database and entries with external data stay as they are.

#include <filesystem>

#include "ruvo-blobs/format/hash.hpp"
#include "ruvo-blobs/store/fs/meta/db.hpp"
#include "ruvo-blobs/store/fs/meta/error.hpp"
#include "ruvo-blobs/store/fs/meta/kv.hpp"
#include "ruvo-blobs/store/fs/meta/tables.hpp"
#include "util/error.hpp"

namespace ruvo_blobs::store::fs::meta {

// Runs inside the opening's write transaction; stops at the first error.
ActorResult<RecoveryCounts> recover_entries(Tables& tables, const StorePaths& paths);

// The row of `hash` in an inline table; a missing row is the inconsistent
// state "inline part missing for <hex>".
ActorResult<util::Bytes> read_inline_part(const kv::ReadOnlyTable& table, const Hash& hash);

// A file that does not exist counts as removed.
util::IoResult<void> remove_file_if_exists(const std::filesystem::path& path);

}  // namespace ruvo_blobs::store::fs::meta
