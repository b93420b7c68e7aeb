/*
 * Sends one request and walks the answer through the fsm states in the order of the wire: root,
 * children, closing. Each step consumes its state and gives the next one, so states are moved
 * along and never reused. The root's leaves are collected and parsed first, since its entries
 * supply the hash each child is verified against. `read_child` then reads each child to its end,
 * collecting its items only when they fit the byte budget. A failure at any step, closing
 * included, returns an error and drops what was gathered.
 */
#include "ruvo-blobs/get/request.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "ruvo-blobs/get/fsm.hpp"
#include "util/diag.hpp"

namespace ruvo_blobs::get::request {

namespace diag = util::diag;
using util::unexpected;

namespace {

// The rest of a child's answer, verified; its items when `keep`, with
// their bytes copied out of the stream's buffers.
awaitable<util::Result<fsm::AtEndBlob, DecodeError>> read_child(fsm::AtBlobContent content,
                                                                std::vector<vorn_tree::VornVerifiedItem>* keep) {
  // A child that is not kept must still be read to its end, because the next child follows it on
  // the same stream.
  if (!keep) {
    auto drain_aw = fsm::drain(std::move(content));
    co_return co_await std::move(drain_aw);
  }
  // Optional because `next` consumes the state: it is emptied after each step and refilled from
  // the outcome.
  std::optional<fsm::AtBlobContent> state(std::move(content));
  for (;;) {
    // An item that is ready is taken without suspending and leaves the state in place; only
    // without one does the loop await `next`.
    auto ready = fsm::take_ready(*state);
    if (!ready) {
      auto aw = fsm::next(std::move(*state));
      auto out = co_await std::move(aw);
      state.reset();
      if (auto* e = std::get_if<fsm::AtEndBlob>(&out.state)) co_return std::move(*e);
      auto& more = std::get<fsm::BlobContentOutcome::More>(out.state);
      if (!more.item) co_return unexpected(std::move(more.item.error()));
      state.emplace(std::move(more.next));
      ready.emplace(std::move(*more.item));
    }
    if (auto* leaf = std::get_if<vorn_tree::LeafItem>(&*ready)) leaf->data = util::Bytes::copy_from(leaf->data.view());
    keep->push_back(std::move(*ready));
  }
}

// Counts content only: parent items carry hashes, not bytes of the blob, and would spoil the
// comparison with the child's size.
std::uint64_t leaf_bytes(const std::vector<vorn_tree::VornVerifiedItem>& items) {
  std::uint64_t n = 0;
  for (const auto& item : items)
    if (const auto* leaf = std::get_if<vorn_tree::LeafItem>(&item)) n += leaf->data.size();
  return n;
}

}  // namespace

awaitable<GetResult<HashSeqAndSizes>> get_hash_seq_and_sizes(ConnectionRef connection, Hash hash,
                                                             std::uint64_t max_size, std::optional<IdleLimit> idle,
                                                             std::uint64_t keep_bytes) {
  diag::emit_with(diag::Level::Debug, TARGET, [&] { return fmt::format("Getting hash seq and children sizes of {}", hash.to_hex()); });
  // The root whole; of every child only from chunk 2^64 - 1 on, which the
  // truncation to the child's size turns into its last chunk.  A query
  // that keeps children also asks for every child's first chunk group,
  // which is the whole of a child of one group or less.
  ChunkRangeSet child_set = ChunkRangeSet::from(UINT64_MAX);
  if (keep_bytes > 0) child_set |= ChunkRangeSet::range(0, std::uint64_t{1} << vorn_tree::CHUNK_GROUP_LOG);
  std::map<std::uint64_t, ChunkRangeSet> sets{{0, ChunkRangeSet::all()}, {1, child_set}};
  // The set at offset 1 goes on for every later child, so the request needs no child count, which
  // is unknown until the root arrives.
  fsm::GetRequest req{hash, ChunkRangeSetSeq::from_map_open(sets)};
  auto initial = fsm::start(std::move(connection), std::move(req), {}, std::move(idle));
  auto open_aw = fsm::next(std::move(initial));
  auto connected = co_await std::move(open_aw);
  if (!connected) co_return unexpected(GetError(std::move(connected.error())));
  auto send_aw = fsm::next(std::move(*connected));
  auto first = co_await std::move(send_aw);
  if (!first) co_return unexpected(GetError(std::move(first.error())));
  auto* start_root = std::get_if<fsm::AtStartRoot>(&first->state);
  // This depends on the request built above, not on the provider: offset 0 is never empty here.
  if (!start_root) util::panic("a request for the whole root starts with the root");

  auto header_aw = fsm::next(fsm::next(std::move(*start_root)));
  auto header = co_await std::move(header_aw);
  if (!header) co_return unexpected(GetError(std::move(header.error())));
  auto [content, size] = std::move(*header);
  // A size equal to `max_size` passes. The check comes before any of the root is buffered.
  if (size > max_size) co_return unexpected(GetError::bad_request("size too large"));

  std::vector<std::uint8_t> buf;
  buf.reserve(1024);
  std::optional<fsm::AtEndBlob> end;
  std::optional<fsm::AtBlobContent> state(std::move(content));
  while (!end) {
    auto aw = fsm::next(std::move(*state));
    auto out = co_await std::move(aw);
    state.reset();
    if (auto* e = std::get_if<fsm::AtEndBlob>(&out.state)) {
      end.emplace(std::move(*e));
      break;
    }
    auto& more = std::get<fsm::BlobContentOutcome::More>(out.state);
    if (!more.item) co_return unexpected(GetError(std::move(more.item.error())));
    if (const auto* leaf = std::get_if<vorn_tree::LeafItem>(&*more.item)) {
      // Leaves are appended without looking at their offsets, which relies on the whole root being
      // asked for and arriving in order.
      buf.insert(buf.end(), leaf->data.begin(), leaf->data.end());
    }
    state.emplace(std::move(more.next));
  }
  auto seq = HashSeq::try_from_bytes(util::Bytes(std::move(buf)));
  if (!seq) co_return unexpected(GetError::bad_request("invalid hash sequence"));

  std::vector<std::uint64_t> sizes;
  sizes.reserve(static_cast<std::size_t>(size / 32));
  std::vector<VerifiedBlob> kept;
  std::vector<std::uint64_t> kept_indices;
  std::set<Hash> kept_hashes;
  std::uint64_t kept_bytes = 0;
  std::optional<fsm::AtClosing> closing;
  auto after = fsm::next(std::move(*end));
  while (!closing) {
    if (auto* c = std::get_if<fsm::AtClosing>(&after.state)) {
      closing.emplace(std::move(*c));
      break;
    }
    auto& child = std::get<fsm::AtStartChild>(after.state);
    auto child_hash = seq->get(static_cast<std::size_t>(child.offset - 1));
    // Offsets count from 1 and entries from 0. The open request has no end of its own, so the
    // sequence ends it: with six entries, offset 7 gives index 6 and reading finishes.
    if (child.offset - 1 >= seq->size() || !child_hash) {
      closing.emplace(fsm::finish(std::move(child)));
      break;
    }
    // Taken now because `child` is moved from in the next statement.
    const std::uint64_t index = child.offset - 1;
    auto child_header_aw = fsm::next(fsm::next(std::move(child), *child_hash));
    auto child_header = co_await std::move(child_header_aw);
    if (!child_header) co_return unexpected(GetError(std::move(child_header.error())));
    const std::uint64_t child_size = child_header->second;
    // The size proof of a child within one chunk group is the child whole.
    const bool whole = child_size > 0 && child_size <= vorn_tree::CHUNK_GROUP_BYTES;
    // A repeat of a kept hash is not collected again and costs no budget.
    const bool seen = whole && kept_hashes.contains(*child_hash);
    // The budget is tried child by child, not closed at the first misfit. With `keep_bytes` 10000
    // and small children of 6000, 5000 and 4000 bytes, the first is kept, the second would make
    // 11000 and is passed over, and the third fits exactly.
    const bool keep = whole && !seen && kept_bytes + child_size <= keep_bytes;
    std::vector<vorn_tree::VornVerifiedItem> items;
    auto read_aw = read_child(std::move(child_header->first), keep ? &items : nullptr);
    auto drained = co_await std::move(read_aw);
    if (!drained) co_return unexpected(GetError(std::move(drained.error())));
    // Recorded only after the child's content was verified; until then the size is just what the
    // provider announced.
    sizes.push_back(child_size);
    // Kept only if the items cover the child whole, whatever the provider's
    // encoder made of the last group.
    const bool kept_now = keep && leaf_bytes(items) == child_size;
    // Budget and hash are booked only here, so a child whose items fall short uses up nothing and
    // a later entry with its hash can still be kept.
    if (kept_now) {
      kept_bytes += child_size;
      kept_hashes.insert(*child_hash);
      kept.push_back(VerifiedBlob{index, *child_hash, child_size, std::move(items)});
    }
    // For entries A, B, A with only A kept, `kept` has one blob with index 0 and this list has 0
    // and 2.
    if (kept_now || seen) kept_indices.push_back(index);
    after = fsm::next(std::move(*drained));
  }
  // The result is handed out only once the stream has closed properly.
  auto close_aw = fsm::next(std::move(*closing));
  auto stats = co_await std::move(close_aw);
  if (!stats) co_return unexpected(GetError(std::move(stats.error())));
  diag::emit_with(diag::Level::Debug, TARGET, [&] {
    return fmt::format("Got hash seq and children sizes of {}: {}", hash.to_hex(), fmt::join(sizes, ", "));
  });
  co_return HashSeqAndSizes{std::move(*seq), std::move(sizes), std::move(kept), std::move(kept_indices)};
}

}  // namespace ruvo_blobs::get::request
