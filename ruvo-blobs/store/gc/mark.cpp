// The mark phase: temporary tags, then tags, then the entries of every
// hash-sequence root, each root read once and entries never expanded.

#include <fmt/format.h>

#include "ruvo-blobs/store/gc/gc.hpp"

namespace ruvo_blobs::store::gc {

namespace {

// The text of a root's item and the root itself.
std::pair<std::string, HashAndFormat> describe(const HashAndFormat& temp) {
  return {fmt::format("adding temp root {}", temp.debug()), temp};
}
std::pair<std::string, HashAndFormat> describe(const api::TagEntry& tag) {
  const HashAndFormat root{tag.hash, tag.format};
  return {fmt::format("adding root {} {}", tag.name.debug(), root.debug()), root};
}

// One listing of roots: each one's text, then its insertion; a failure is
// the last item.
template <class T>
using Opening = util::rt::awaitable<util::Result<api::ListingStream<T>, api::RpcError>>;

template <class T>
util::rt::Generator<MarkEvent> mark_roots(Opening<T> opening, LiveSet& live, LiveSet& hash_seq_roots) {
  auto listing = co_await std::move(opening);
  if (!listing) {
    auto ev = MarkEvent::fail(api::rpc_error_to_io(listing.error()));
    co_yield std::move(ev);
    co_return;
  }
  for (;;) {
    auto item = co_await listing->next();
    if (!item) co_return;
    if (!*item) {
      auto ev = MarkEvent::fail(item->error().io());
      co_yield std::move(ev);
      co_return;
    }
    auto [text, root] = describe(**item);
    auto ev = MarkEvent::debug(std::move(text));
    co_yield std::move(ev);
    live.insert(root.hash);
    if (root.format == BlobKind::HashSeq) hash_seq_roots.insert(root.hash);
  }
}

}  // namespace

util::rt::Generator<MarkEvent> gc_mark(api::Store store, LiveSet& live) {
  // Every HashSeq root, whether or not `live` held it already.
  LiveSet hash_seq_roots;
  // Temporary tags first, then every tag of both kinds.
  for (int listing = 0; listing < 2; ++listing) {
    const bool temp = listing == 0;
    {
      auto ev = MarkEvent::debug(temp ? "traversing temp roots" : "traversing tags");
      co_yield std::move(ev);
    }
    auto roots = temp ? mark_roots(store.tags().list_temp_tags(), live, hash_seq_roots)
                      : mark_roots(store.tags().list(), live, hash_seq_roots);
    for (;;) {
      auto ev = co_await roots.next();
      if (!ev) break;
      const bool failed = ev->kind == MarkEvent::Kind::Error;
      co_yield std::move(*ev);
      if (failed) co_return;
    }
  }
  // All roots are known before any hash sequence is read.  A failure while
  // reading one only costs the entries it did not deliver.
  while (!hash_seq_roots.empty()) {
    const Hash root = hash_seq_roots.extract(hash_seq_roots.begin()).value();
    api::ExportVornRequest req{root, vorn_tree::ChunkRangeSet::all()};
    auto entries = store.blobs().export_vorn(std::move(req), api::ITEM_CAPACITY).hashes_with_index();
    for (;;) {
      auto item = co_await entries.next();
      if (!item) break;
      if (*item) {
        live.insert((*item)->second);
        continue;
      }
      auto ev = MarkEvent::warning(fmt::format("error while traversing hashseq: {}", item->error().display()));
      co_yield std::move(ev);
    }
  }
  {
    auto ev = MarkEvent::debug(fmt::format("gc mark done. found {} live blobs", live.size()));
    co_yield std::move(ev);
  }
}

}  // namespace ruvo_blobs::store::gc
