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
util::rt::awaitable<util::IoResult<void>> write_batch(StorageContext ctx, VornFileEntry entry,
                                                      std::vector<VornContentItem> items, Bitfield batch,
                                                      meta::MetaClient client);

}  // namespace ruvo_blobs::store::fs
