#pragma once
// The blob and tag listings: tasks of their own over a `TableSnapshot`,
// paced by their requester through the bounded item stream, so the
// metadata actor goes on committing while they run.  A stream ends with one
// Done or one Error; a requester that goes away ends the listing at the
// next send.

#include "ruvo-blobs/api/proto.hpp"
#include "ruvo-blobs/store/fs/meta/actor.hpp"

namespace ruvo_blobs::store::fs::meta {

// Every hash of "blobs-0" in key order; a read failure is an Error item
// (and the ERROR event "error listing blobs: {}").
rt::awaitable<void> list_blobs(TableSnapshot snapshot, rt::mpsc::Sender<api::ListBlobsItem> items);

// The tags of [from, to) whose format the request asks for, in key order.
rt::awaitable<void> list_tags(TableSnapshot snapshot, api::ListTagsRequest request,
                              rt::mpsc::Sender<api::ListTagsItem> items);

}  // namespace ruvo_blobs::store::fs::meta
