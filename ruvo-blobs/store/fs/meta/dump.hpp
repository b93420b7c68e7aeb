#pragma once
// The debugging dump of the four blob tables: one line per row, "blobs: ",
// "tags: ", "inline_data: " and "inline_outboard: " in this order, each
// table in key order, each line written as soon as its row is read.

#include <cstdio>
#include <string>

#include "ruvo-blobs/store/fs/meta/entry_state.hpp"
#include "ruvo-blobs/store/fs/meta/error.hpp"
#include "ruvo-blobs/store/fs/meta/tables.hpp"

namespace ruvo_blobs::store::fs::meta {

// "Complete { data_location: Owned(300), outboard_location: NotNeeded }",
// "Partial { size: Some(5) }", "Partial { size: None }"; external paths as
// escaped string literals.
std::string entry_state_debug(const EntryState& state);

// Writes the lines to `out`; a failing read stops it with the storage error.
ActorResult<void> dump_tables(const ReadOnlyTables& tables, std::FILE* out);

}  // namespace ruvo_blobs::store::fs::meta
