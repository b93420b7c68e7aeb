#pragma once
// What the engine's store tests share: collections known before any store
// holds them, and putting their blobs into a store piece by piece.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/format/hash_seq.hpp"
#include "util/rt.hpp"

// gtest's ASSERT_* return plain void: not usable inside a coroutine.
#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

namespace pontivax_core::testing {

using Entries = std::vector<std::pair<std::string, std::string>>;  // name, content

// A collection's blobs and hashes, computed without a store.
struct TestCollection {
  Entries entries;
  std::string metadata;
  std::string root_bytes;
  ruvo_blobs::Hash root;

  explicit TestCollection(Entries e) : entries(std::move(e)) {
    std::vector<std::string> names;
    std::vector<ruvo_blobs::Hash> hashes;
    for (const auto& [name, content] : entries) names.push_back(name);
    auto meta = ruvo_blobs::encode_collection_metadata(names);
    if (!meta) std::abort();
    metadata.assign(meta->begin(), meta->end());
    hashes.push_back(ruvo_blobs::Hash::of(metadata));
    for (const auto& [name, content] : entries) hashes.push_back(ruvo_blobs::Hash::of(content));
    auto seq = ruvo_blobs::HashSeq::from_hashes(hashes);
    root_bytes.assign(seq.bytes().view().begin(), seq.bytes().view().end());
    root = ruvo_blobs::Hash::of(root_bytes);
  }
  ruvo_blobs::HashAndFormat content() const { return ruvo_blobs::HashAndFormat::hash_seq(root); }
  // What the sizes query adds up: the metadata blob and the files (the
  // root itself is not counted).
  std::uint64_t total_bytes() const {
    std::uint64_t n = metadata.size();
    for (const auto& e : entries) n += e.second.size();
    return n;
  }
};

inline util::rt::awaitable<ruvo_blobs::TempTag> add_blob(ruvo_blobs::api::Store store, const std::string& content,
                                                         ruvo_blobs::BlobKind kind = ruvo_blobs::BlobKind::Raw) {
  namespace api = ruvo_blobs::api;
  // `content` is copied before the first suspension.
  auto aw = store.blobs()
                .add_bytes(api::ImportBytes{util::Bytes::copy_from(content), kind, api::TempTagScope::global()})
                .temp_tag();
  auto tag = co_await std::move(aw);
  EXPECT_TRUE(tag.has_value());
  co_return std::move(*tag);
}

// The root and the metadata blob.
inline util::rt::awaitable<void> add_root(ruvo_blobs::api::Store store, const TestCollection& c,
                                          std::vector<ruvo_blobs::TempTag>& tags) {
  tags.push_back(co_await add_blob(store, c.root_bytes, ruvo_blobs::BlobKind::HashSeq));
  tags.push_back(co_await add_blob(store, c.metadata));
}

inline util::rt::awaitable<void> add_files(ruvo_blobs::api::Store store, const TestCollection& c,
                                           std::vector<ruvo_blobs::TempTag>& tags) {
  for (const auto& e : c.entries) tags.push_back(co_await add_blob(store, e.second));
}

inline util::rt::awaitable<void> add_all(ruvo_blobs::api::Store store, const TestCollection& c,
                                         std::vector<ruvo_blobs::TempTag>& tags) {
  co_await add_files(store, c, tags);
  co_await add_root(store, c, tags);
}

}  // namespace pontivax_core::testing
