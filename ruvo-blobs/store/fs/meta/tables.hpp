#pragma once
// The five tables of "blobs.db", their declared key and value types, the
// bundles of tables opened together in every transaction, the run record of
// "meta-0", and checked readers of stored keys and values.

#include <optional>
#include <string>
#include <vector>

#include "ruvo-blobs/format/hash.hpp"
#include "ruvo-blobs/store/fs/meta/delete_set_handle.hpp"
#include "ruvo-blobs/store/fs/meta/entry_state.hpp"
#include "ruvo-blobs/store/fs/meta/error.hpp"
#include "ruvo-blobs/store/fs/meta/kv.hpp"
#include "util/codec.hpp"

namespace ruvo_blobs::store::fs::meta {

inline constexpr kv::TypeDecl HASH_TYPE{"ruvo_blobs::Hash", kv::TypeKind::UserDefined, 32, 1};
inline constexpr kv::TypeDecl ENTRY_STATE_TYPE{"EntryState", kv::TypeKind::UserDefined, std::nullopt, 1};
inline constexpr kv::TypeDecl TAG_TYPE{"Tag", kv::TypeKind::UserDefined, std::nullopt, 1};
inline constexpr kv::TypeDecl HASH_AND_FORMAT_TYPE{"ruvo_blobs::HashAndFormat", kv::TypeKind::UserDefined, 33, 1};

inline constexpr kv::TableDef BLOBS_TABLE{"blobs-0", HASH_TYPE, ENTRY_STATE_TYPE};
inline constexpr kv::TableDef TAGS_TABLE{"tags-0", TAG_TYPE, HASH_AND_FORMAT_TYPE};
// Inline rows are up to 16 KiB: rowid tables, so that inserting them under
// random hashes appends rows instead of reshaping a tree of large keys.
inline constexpr kv::TableDef INLINE_DATA_TABLE{"inline-data-0", HASH_TYPE, kv::BYTES_TYPE,
                                                kv::Layout::RowidWithKeyIndex};
inline constexpr kv::TableDef INLINE_OUTBOARD_TABLE{"inline-outboard-0", HASH_TYPE, kv::BYTES_TYPE,
                                                    kv::Layout::RowidWithKeyIndex};
inline constexpr kv::TableDef META_TABLE{"meta-0", kv::TEXT_TYPE, kv::BYTES_TYPE};

// The key of the run record in "meta-0".
inline constexpr std::string_view RUN_KEY = "run";

// The four blob tables of the write transaction, and the delete set through
// which handlers schedule removals that wait for the commit.  Lives no
// longer than its transaction.
struct Tables {
  kv::Table blobs;
  kv::Table tags;
  kv::Table inline_data;
  kv::Table inline_outboard;
  DeleteSetHandle* delete_after_commit = nullptr;
};

// The same four tables in a read transaction (or a read view of Tables).
struct ReadOnlyTables {
  kv::ReadOnlyTable blobs;
  kv::ReadOnlyTable tags;
  kv::ReadOnlyTable inline_data;
  kv::ReadOnlyTable inline_outboard;

  static ReadOnlyTables of(const Tables& t) { return {t.blobs, t.tags, t.inline_data, t.inline_outboard}; }
};

// Opens "blobs-0", "tags-0", "inline-data-0", "inline-outboard-0" in this
// order, creating missing ones.  Returns the database's table error.
kv::KvResult<Tables> open_tables(kv::WriteTransaction& tx, DeleteSetHandle& delete_set);
// The same in a read transaction; never creates.
kv::KvResult<ReadOnlyTables> open_read_tables(const kv::ReadTransaction& tx);
// "meta-0" in a write transaction, created when missing.
kv::KvResult<kv::Table> open_meta_table(kv::WriteTransaction& tx);

// ---- stored keys and values ----
// A damaged file must not stop the program: a stored key or value of the
// wrong shape is an Inconsistent error.

ActorResult<Hash> hash_from_stored(util::ByteView bytes);
ActorResult<HashAndFormat> hash_and_format_from_stored(util::ByteView bytes);
// Decodes a "blobs-0" value of `hash`.
ActorResult<EntryState> entry_state_from_stored(const Hash& hash, util::ByteView bytes);
// Reads and decodes the entry of `hash`: Storage on a read failure,
// Inconsistent on a value that does not decode.
ActorResult<std::optional<EntryState>> read_entry(const kv::ReadOnlyTable& blobs, const Hash& hash);

// ---- run record ----

struct RunRecord {
  std::optional<std::string> boot_id;  // boot id when the run began
  bool synced = false;                 // the run flushes its blob files
  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

// Stops the program with "a run always serializes" for a boot id that is not
// UTF-8 (the opening never hands one over).
std::vector<std::uint8_t> encode_run_record(const RunRecord& r);
// Bytes after the `synced` byte are ignored.
util::codec::DecodeResult<RunRecord> decode_run_record(util::ByteView bytes);

}  // namespace ruvo_blobs::store::fs::meta
