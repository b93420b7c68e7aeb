#pragma once
// The parts of a blob's storage that talk to the metadata actor: loading a
// state from the database (one loader per entry; others wait for it) and
// the write batch that hands its entry change to the actor.

#include "ruvo-blobs/store/fs/meta/actor.hpp"
#include "ruvo-blobs/store/fs/vorn_file.hpp"

namespace ruvo_blobs::store::fs {

// Makes sure `entry` is neither Initial nor Loading.  Never fails: every
// failure leaves it Poisoned (ERROR "failed to get {} from db, poisoning:
// {}" or "failed to open {}, poisoning: {}").
util::rt::awaitable<void> load_vorn_file_state(StorageContext ctx, VornFileEntry entry, meta::MetaClient client);

// VornFileEntry::write_batch whose entry change goes to the actor with
// update_nowait (waiting for room in its inbox); a closed inbox is
// "send update".
//
// The change that makes a new blob partial (its files now exist) is the
// exception: it is sent with a reply, and the wait for its commit goes to
// `created`, which the caller waits for before it writes the blob's next
// batch.  So a blob's data never runs more than one batch ahead of the
// entry that names its files: with updates alone, the actor may hold the
// entry in an open transaction for its whole time limit while the data
// fills the disk, and a commit that then fails loses the entry, leaving
// files no entry names.  Without `created` that commit is waited for here.
util::rt::awaitable<util::IoResult<void>> write_batch(StorageContext ctx, VornFileEntry entry,
                                                      std::vector<VornContentItem> items, Bitfield batch,
                                                      meta::MetaClient client,
                                                      std::optional<meta::CommitWait>* created = nullptr);

}  // namespace ruvo_blobs::store::fs
