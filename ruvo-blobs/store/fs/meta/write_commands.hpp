#pragma once
// The write commands on blobs and tags, run inside the write transaction of
// the actor's current batch: DeleteBlobs, SetTag, DeleteTags, RenameTag and
// CreateTag, the naming of automatic tags, and the BlobStatus query.  Each
// returns what its requester is answered; the actor sends it.  Files are
// never removed here: parts are scheduled on the delete set and removed
// after the commit.  A failure of the database is the handler's error and
// ends the actor, except for SetTag, whose requester is answered with it.

#include <chrono>
#include <cstdint>
#include <optional>

#include "ruvo-blobs/api/proto.hpp"
#include "ruvo-blobs/format/hash.hpp"
#include "ruvo-blobs/format/tag.hpp"
#include "ruvo-blobs/store/fs/meta/db.hpp"
#include "ruvo-blobs/store/fs/meta/error.hpp"
#include "ruvo-blobs/store/fs/meta/tables.hpp"
#include "util/error.hpp"

namespace ruvo_blobs::store::fs::meta {

// Removes the entries of `hashes` (those in `protected_hashes` only with
// `force`), their inline rows, and schedules their files.  External data
// is never touched.
ActorResult<void> delete_blobs(Tables& tables, const ProtectedHashes& protected_hashes,
                               const api::BlobDeleteRequest& request);

// Inserts or replaces the tag.  The answer carries a failed insert as an
// I/O error of kind other; the handler itself does not fail.
util::IoResult<void> set_tag(Tables& tables, const api::SetTagRequest& request);

// Removes the tags in [from, to) (an absent bound is open); the count.
ActorResult<std::uint64_t> delete_tags(Tables& tables, const api::DeleteTagsRequest& request);

// Moves the value of `from` to `to`, replacing what `to` held.  A missing
// `from` is answered with not found "tag not found" and changes nothing.
ActorResult<util::IoResult<void>> rename_tag(Tables& tables, const api::RenameTagRequest& request);

// Stores the value under a new automatic name and answers the name.
ActorResult<Tag> create_tag(Tables& tables, const api::CreateTagRequest& request,
                            std::chrono::system_clock::time_point now);

// "auto-" and the UTC time as "%Y-%m-%dT%H:%M:%S.mmmZ", then "-1", "-2", …
// until a name is free in `tags` (a failed lookup counts as free).
Tag unique_auto_tag(std::chrono::system_clock::time_point now, const kv::ReadOnlyTable& tags);

// Not found, partial with the stored size, or complete with the size of its
// data (for inline data the length of its row; a missing row is the
// inconsistent state "<hex> not found").
ActorResult<api::BlobStatus> blob_status(const ReadOnlyTables& tables, const Hash& hash);

// The 33 stored bytes of a tag's value.
std::array<std::uint8_t, 33> hash_and_format_to_stored(const HashAndFormat& v);

}  // namespace ruvo_blobs::store::fs::meta
