/*
 * Works out how much of a request the store already holds and builds the request for the rest.
 * local_info() gathers the root's bitfield, the child hashes readable from it and a bitfield per
 * distinct child; the LocalInfo methods then compare these with the wanted sets without further
 * I/O. Child indices count from 0 while request offsets reserve 0 for the root, so child i sits at
 * offset i + 1 throughout.
 */
#include "ruvo-blobs/get/local_info.hpp"

#include <algorithm>

#include "vorn-tree/tree.hpp"

namespace ruvo_blobs::get {

namespace {

// Bytes of `set` inside a blob of `size`.
std::uint64_t byte_count(const ChunkRangeSet& set, std::uint64_t size) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < set.range_count(); ++i) {
    const auto r = set.range_at(i);
    const std::uint64_t start = vorn_tree::chunks_to_bytes(r.start);
    if (start >= size) break;
    // An open range, or one reaching past the end, stops at the blob's size, so a short last chunk
    // counts only its real bytes: the full set over 1500 bytes gives 1500.
    const std::uint64_t end = r.end ? std::min(vorn_tree::chunks_to_bytes(*r.end), size) : size;
    total += end - start;
  }
  return total;
}

// The requested children (offsets from 1) with their wanted sets.
class ChildWalk {
 public:
  // Borrows `seq`, which must outlive the walk. The walk moves forward only and does not end when
  // the request has an open tail, so callers need their own bound.
  explicit ChildWalk(const ChunkRangeSetSeq& seq) : it_(seq) {}
  // (child index, wanted set).
  std::optional<std::pair<std::uint64_t, const ChunkRangeSet*>> next() {
    for (;;) {
      auto n = it_.next();
      if (!n) return std::nullopt;
      if (n->first == 0) continue;
      return std::pair<std::uint64_t, const ChunkRangeSet*>(n->first - 1, n->second);
    }
  }

 private:
  ChunkRangeSetSeq::NonEmpty it_;
};

}  // namespace

GetRequest request_for_content(const HashAndFormat& content) {
  if (content.format == BlobKind::Raw) return GetRequest{content.hash, ChunkRangeSetSeq::from_root(ChunkRangeSet::all())};
  return GetRequest{content.hash, ChunkRangeSetSeq::all()};
}

bool LocalInfo::root_complete() const {
  const auto& h = bitfield_.ranges;
  // An empty blob has no last chunk and the subtraction below would wrap. For other sizes only the
  // last chunk is tested, so true does not mean that every chunk is held.
  if (bitfield_.size == 0) return h.is_all();
  return h.contains(vorn_tree::bytes_to_chunks(bitfield_.size) - 1);
}

bool LocalInfo::is_complete() const {
  const auto& seq = request_->ranges;
  if (seq.entries().empty()) return true;
  if (!(seq.get(0) - bitfield_.ranges).is_empty()) return false;
  if (!children_) return true;
  ChildWalk walk(seq);
  while (auto c = walk.next()) {
    auto found = children_->hash_seq.find(c->first);
    // The walk ascends, so once a child lies past the root's end all later ones do too and nothing
    // is lacking. An unnamed child before that end, or an unsettled end, means incomplete.
    // Returning here also bounds an open request.
    if (found == children_->hash_seq.end()) return root_complete() && c->first >= root_child_count();
    const auto& bf = children_->bitfields.at(found->second);
    if (!(*c->second - bf.ranges).is_empty()) return false;
  }
  return true;
}

std::uint64_t LocalInfo::local_bytes() const {
  const auto& seq = request_->ranges;
  if (seq.entries().empty()) return 0;
  std::uint64_t total = byte_count(seq.get(0) & bitfield_.ranges, bitfield_.size);
  if (!children_ || children_->hash_seq.empty()) return total;
  const std::uint64_t largest = children_->hash_seq.rbegin()->first;
  ChildWalk walk(seq);
  while (auto c = walk.next()) {
    if (c->first > largest) break;
    auto found = children_->hash_seq.find(c->first);
    if (found == children_->hash_seq.end()) continue;
    const auto& bf = children_->bitfields.at(found->second);
    total += byte_count(*c->second & bf.ranges, bf.size);
  }
  return total;
}

GetRequest LocalInfo::missing() const {
  const auto& seq = request_->ranges;
  if (seq.entries().empty()) return GetRequest{request_->hash, ChunkRangeSetSeq()};
  std::map<std::uint64_t, ChunkRangeSet> sets;
  sets[0] = seq.get(0) - bitfield_.ranges;
  auto finite = [&] {
    for (auto it = sets.begin(); it != sets.end();) it = it->second.is_empty() ? sets.erase(it) : std::next(it);
    return GetRequest{request_->hash, ChunkRangeSetSeq::from_map_finite(sets)};
  };
  if (!children_) return finite();

  // The three loops below share this walk, each resuming where the one before stopped. That is why
  // the first loop records a child before testing whether to break: a consumed child is not seen
  // again.
  ChildWalk walk(seq);
  // The children the store can name: what they lack.
  const auto& known = children_->hash_seq;
  const std::optional<std::uint64_t> largest =
      known.empty() ? std::nullopt : std::optional<std::uint64_t>(known.rbegin()->first);
  while (auto c = walk.next()) {
    const std::uint64_t u = c->first;
    auto found = known.find(u);
    if (found != known.end()) {
      sets[u + 1] = *c->second - children_->bitfields.at(found->second).ranges;
    } else {
      sets[u + 1] = *c->second;
    }
    if (!largest || u >= *largest) break;
  }

  // The rest: whole, as the request wants them.
  if (root_complete()) {
    while (auto c = walk.next()) {
      if (c->first >= root_child_count()) break;
      sets[c->first + 1] = *c->second;
    }
    return finite();
  }
  // Without the root's end the child count is unknown. Past the last entry the wanted set no
  // longer changes, so one more child stands for the whole tail and the sequence is left open.
  const std::uint64_t last_entry = seq.entries().back().offset;
  while (auto c = walk.next()) {
    sets[c->first + 1] = *c->second;
    // No later entry of the request: its non-empty tail goes on for ever.
    if (c->first + 1 >= last_entry) return GetRequest{request_->hash, ChunkRangeSetSeq::from_map_open(sets)};
  }
  return finite();
}

GetRequest without_children(const GetRequest& request, const std::vector<std::uint64_t>& indices) {
  // The sets change only at the request's own offsets and around each
  // dropped child (offset index + 1 goes empty, index + 2 gets its own set
  // back), so those offsets, ascending, say it all.
  const auto& seq = request.ranges;
  std::vector<std::uint64_t> at;
  at.reserve(seq.entries().size() + 2 * indices.size());
  for (const auto& e : seq.entries()) at.push_back(e.offset);
  for (std::uint64_t i : indices) {
    // For these indices i + 2 would wrap round to a low offset and disturb the root or first
    // child.
    if (i >= UINT64_MAX - 1) continue;
    at.push_back(i + 1);
    at.push_back(i + 2);
  }
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  std::vector<ChunkRangeSetSeq::Entry> entries;
  const ChunkRangeSet none;
  for (std::uint64_t o : at) {
    // `indices` must be ascending for the binary search. Dropping child 1 from a request for
    // everything visits offsets 0, 2 and 3 and gives all, none, all. The o >= 1 test keeps the
    // root from wrapping to a huge index.
    const bool dropped = o >= 1 && std::binary_search(indices.begin(), indices.end(), o - 1);
    const ChunkRangeSet& set = dropped ? none : seq.get(o);
    const ChunkRangeSet& in_force = entries.empty() ? none : entries.back().set;
    if (set != in_force) entries.push_back({o, set});
  }
  return GetRequest{request.hash, *ChunkRangeSetSeq::from_entries(std::move(entries))};
}

namespace {
util::rt::awaitable<api::RequestResult<api::Bitfield>> first_bitfield(const api::Store& store, const Hash& hash) {
  auto aw = store.blobs().observe(api::ObserveRequest{hash}).first();
  co_return co_await std::move(aw);
}
}  // namespace

util::rt::awaitable<api::RequestResult<LocalInfo>> local_info(api::Store store, HashAndFormat content) {
  auto request = std::make_shared<const GetRequest>(request_for_content(content));
  auto root_aw = first_bitfield(store, content.hash);
  auto root = co_await std::move(root_aw);
  if (!root) co_return util::unexpected(std::move(root.error()));
  if (request->ranges.is_root_only()) co_return LocalInfo(request, std::move(*root), std::nullopt);

  // The hashes held of the root; unreadable pieces are skipped (those
  // children are then fetched whole).
  std::map<std::uint64_t, Hash> held;
  if (!root->ranges.is_empty()) {
    auto hashes = store.blobs().export_vorn(api::ExportVornRequest{content.hash, root->ranges}).hashes_with_index();
    for (;;) {
      auto next_aw = hashes.next();
      auto item = co_await std::move(next_aw);
      if (!item) break;
      if (*item) held.emplace((*item)->first, (*item)->second);
    }
  }
  const std::uint64_t known = held.empty() ? 0 : held.rbegin()->first + 1;

  NonRawLocalInfo children;
  ChildWalk walk(request->ranges);
  while (auto c = walk.next()) {
    // One more than the highest index held, not a count, since there may be gaps. It ends the walk
    // of an open request.
    if (c->first > known) break;
    auto found = held.find(c->first);
    if (found == held.end()) continue;
    // Children that repeat a hash share one bitfield, so the store is asked once per distinct
    // hash.
    if (!children.bitfields.contains(found->second)) {
      auto aw = first_bitfield(store, found->second);
      auto bf = co_await std::move(aw);
      if (!bf) co_return util::unexpected(std::move(bf.error()));
      children.bitfields.emplace(found->second, std::move(*bf));
    }
    // Entered only once the bitfield is present, because the LocalInfo methods look bitfields up
    // with at() for every hash named here.
    children.hash_seq.emplace(found->first, found->second);
  }
  co_return LocalInfo(request, std::move(*root), std::move(children));
}

}  // namespace ruvo_blobs::get
