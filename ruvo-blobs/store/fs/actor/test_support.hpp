#pragma once
// What the store's tests share: the threads a store runs on, waiting for a
// store to end, and the requests the Store views do not wrap.

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/store/fs/actor/file_store.hpp"
#include "ruvo-blobs/store/fs/meta/test_support.hpp"
#include "vorn-tree/decode.hpp"
#include "vorn-tree/encode.hpp"
#include "vorn-tree/io.hpp"
#include "vorn-tree/outboard.hpp"

namespace ruvo_blobs::store::fs::testing {

namespace rt = util::rt;
using meta::testing::TempDir;

// The OS names of this process's threads that belong to a store.
inline std::vector<std::string> store_threads() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind("ruvo-blobs-", 0) == 0) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Waits (up to 30 s) until no store thread is left: every store has ended.
inline bool wait_stores_ended() {
  for (int i = 0; i < 3000; ++i) {
    if (store_threads().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Shutdown, then the handle goes: the store ends.
inline rt::awaitable<void> close_store(FileStore store) {
  auto aw = store.store().shutdown();
  (void)co_await std::move(aw);
}

// Opens the store at `root`, runs `body(store)` (a coroutine), shuts the
// store down and waits until it has ended.
template <class Body>
void with_store(const std::filesystem::path& root, Body body) {
  rt::block_on([&]() -> rt::awaitable<void> {
    auto opened = co_await FileStore::load(root);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    if (!opened) co_return;
    auto run = body(opened->store());
    co_await std::move(run);
    co_await close_store(std::move(*opened));
  }());
  EXPECT_TRUE(wait_stores_ended());
}

inline rt::awaitable<util::Result<api::Empty, api::RpcError>> wait_idle(api::Store store) {
  auto aw = api::rpc_oneshot<api::Empty, api::WaitIdleMsg>(std::move(store), api::WaitIdleRequest{});
  co_return co_await std::move(aw);
}

inline rt::awaitable<util::Result<TempTag, api::RpcError>> create_temp_tag(api::Store store, api::TempTagScope scope,
                                                                          HashAndFormat value) {
  auto aw = api::rpc_oneshot<TempTag, api::CreateTempTagMsg>(std::move(store), api::CreateTempTagRequest{scope, value});
  co_return co_await std::move(aw);
}

// Every live temporary tag, in the store's order.
inline rt::awaitable<std::vector<HashAndFormat>> temp_tags(api::Store store) {
  std::vector<HashAndFormat> out;
  auto aw = store.tags().list_temp_tags();
  auto listing = co_await std::move(aw);
  if (!listing) co_return out;
  while (auto item = co_await listing->next()) {
    if (*item) out.push_back(**item);
  }
  co_return out;
}

inline bool contains(const std::vector<HashAndFormat>& v, const HashAndFormat& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A blob and its encoder: the verified items of any chunk ranges, as a
// peer's encoding decoded and checked against the hash.
struct VornFixture {
  util::Bytes data;
  vorn_tree::MemOutboard outboard;
  Hash hash;

  explicit VornFixture(std::size_t size, std::uint64_t seed = 1) {
    std::vector<std::uint8_t> v(size);
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (auto& b : v) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    data = util::Bytes(std::move(v));
    outboard = vorn_tree::create_outboard(data);
    hash = Hash(outboard.root());
  }
  std::uint64_t chunks() const { return (data.size() + 1023) / 1024; }
  // The validated encoder's parents and leaves: what a verifying decoder
  // of a peer's encoding yields.
  std::vector<api::VornVerifiedItem> items(const vorn_tree::ChunkRangeSet& ranges) const {
    vorn_tree::MemReader reader(data);
    vorn_tree::VecSink sink;
    if (!vorn_tree::encode_ranges_validated(reader, outboard, ranges, sink)) return {};
    std::vector<api::VornVerifiedItem> out;
    for (auto& it : sink.items) {
      if (auto* p = std::get_if<vorn_tree::ParentItem>(&it)) out.emplace_back(std::move(*p));
      if (auto* l = std::get_if<vorn_tree::LeafItem>(&it)) out.emplace_back(std::move(*l));
    }
    return out;
  }
  // The bytes of the chunks of `ranges`, joined in order.
  std::vector<std::uint8_t> bytes_of(const vorn_tree::ChunkRangeSet& ranges) const {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < ranges.range_count(); ++i) {
      auto r = ranges.range_at(i);
      const std::uint64_t s = std::min<std::uint64_t>(r.start * 1024, data.size());
      const std::uint64_t e = std::min<std::uint64_t>(r.end ? *r.end * 1024 : data.size(), data.size());
      out.insert(out.end(), data.begin() + s, data.begin() + e);
    }
    return out;
  }
};

// Sends `items` as one ImportVorn request and waits for its reply.
inline rt::awaitable<api::ApiResult> import_items(api::Store store, Hash hash, std::uint64_t size,
                                                  std::vector<api::VornVerifiedItem> items) {
  auto open = store.blobs().import_vorn(hash, size);
  auto handle = co_await std::move(open);
  if (!handle) co_return util::unexpected(api::Error(handle.error().io_error()));
  for (auto& it : items) {
    auto aw = handle->items.send(std::move(it));
    if (!co_await std::move(aw)) break;
  }
  { auto done = std::move(handle->items); }
  auto reply = co_await handle->reply.recv();
  if (!reply) co_return util::unexpected(api::Error(util::IoError(util::IoKind::Other, "no reply")));
  co_return std::move(*reply);
}

// The blob's chunks as the store reports them now.
inline rt::awaitable<std::optional<Bitfield>> bitfield_of(api::Store store, Hash hash) {
  auto aw = store.blobs().observe(api::ObserveRequest{hash}).first();
  auto b = co_await std::move(aw);
  if (!b) co_return std::nullopt;
  co_return std::move(*b);
}

}  // namespace ruvo_blobs::store::fs::testing
