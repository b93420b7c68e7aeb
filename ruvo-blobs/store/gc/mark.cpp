// The mark phase: temporary tags, then tags, then the entries of every
// hash-sequence root, each root read once and entries never expanded.

#include <fmt/format.h>

#include "ruvo-blobs/store/gc/gc.hpp"

namespace ruvo_blobs::store::gc {

namespace {

void add_root(const HashAndFormat& root, LiveSet& live, LiveSet& hash_seq_roots) {
  live.insert(root.hash);
  if (root.format == BlobKind::HashSeq) hash_seq_roots.insert(root.hash);
}

}  // namespace

util::rt::Generator<MarkEvent> gc_mark(api::Store store, LiveSet& live) {
  // Every HashSeq root, whether or not `live` held it already.
  LiveSet hash_seq_roots;
  {
    auto ev = MarkEvent::debug("traversing temp roots");
    co_yield std::move(ev);
  }
  {
    auto aw = store.tags().list_temp_tags();
    auto listing = co_await std::move(aw);
    if (!listing) {
      auto ev = MarkEvent::fail(api::rpc_error_to_io(listing.error()));
      co_yield std::move(ev);
      co_return;
    }
    for (;;) {
      auto item = co_await listing->next();
      if (!item) break;
      if (!*item) {
        auto ev = MarkEvent::fail(item->error().io());
        co_yield std::move(ev);
        co_return;
      }
      const HashAndFormat root = **item;
      auto ev = MarkEvent::debug(fmt::format("adding temp root {}", root.debug()));
      co_yield std::move(ev);
      add_root(root, live, hash_seq_roots);
    }
  }
  {
    auto ev = MarkEvent::debug("traversing tags");
    co_yield std::move(ev);
  }
  {
    auto aw = store.tags().list();
    auto listing = co_await std::move(aw);
    if (!listing) {
      auto ev = MarkEvent::fail(api::rpc_error_to_io(listing.error()));
      co_yield std::move(ev);
      co_return;
    }
    for (;;) {
      auto item = co_await listing->next();
      if (!item) break;
      if (!*item) {
        auto ev = MarkEvent::fail(item->error().io());
        co_yield std::move(ev);
        co_return;
      }
      const api::TagEntry& tag = **item;
      const HashAndFormat root{tag.hash, tag.format};
      auto ev = MarkEvent::debug(fmt::format("adding root {} {}", tag.name.debug(), root.debug()));
      co_yield std::move(ev);
      add_root(root, live, hash_seq_roots);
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
