/*
 * Encodes blobs with chosen chunk ranges, decodes the wire bytes and compares both sides, then
 * damages, cuts or withholds parts and checks which error comes out. encode() gives the items and
 * the wire, describe() turns items into a short text to compare, and layout() maps the wire back
 * to items so that a test can strike at a chosen one. Decoders are driven with a whole buffer,
 * item by item, in arbitrary pieces and in runs. Those that get their tree directly already know
 * the size, so their input starts at byte 8 of the wire.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vorn-tree/decode.hpp"
#include "vorn-tree/encode.hpp"
#include "vorn-tree/test_util.hpp"

namespace vorn_tree {
namespace {

using testing::test_data;
using B = std::vector<std::uint64_t>;

// The boundaries start and end ranges in turn; an odd count leaves the last range open. {2, 3} is
// chunk 2, {100} is chunk 100 and on, {0} is everything and {} nothing. The result is dereferenced
// unchecked, so the list must be one that from_boundaries accepts.
ChunkRangeSet set_of(const B& b) { return *ChunkRangeSet::from_boundaries(b); }

// "P<node>" per parent and "L<offset>:<len>" per run of adjacent leaf data.
template <class Item>
std::string describe(const std::vector<Item>& items) {
  std::string s;
  std::uint64_t run_start = 0, run_len = 0;
  bool in_run = false;
  auto flush = [&] {
    if (in_run) s += " L" + std::to_string(run_start) + ":" + std::to_string(run_len);
    in_run = false;
  };
  for (const auto& it : items) {
    if (const auto* p = std::get_if<ParentItem>(&it)) {
      flush();
      s += " P" + std::to_string(p->node.value);
    } else if (const auto* l = std::get_if<LeafItem>(&it)) {
      // in_run is tested as well as the offset: an empty leaf at offset 0 would otherwise extend
      // the unstarted run at 0 and not be printed as L0:0.
      if (in_run && run_start + run_len == l->offset) {
        run_len += l->data.size();
      } else {
        flush();
        in_run = true;
        run_start = l->offset;
        run_len = l->data.size();
      }
    }
  }
  flush();
  // Drops the space before the first part; substr(1) would throw on an empty string, which is what
  // items without a parent or leaf give.
  return s.empty() ? s : s.substr(1);
}

struct Encoded {
  std::vector<VornItem> items;
  std::vector<std::uint8_t> wire;
};

Encoded encode(const util::Bytes& data, const Outboard& ob, const ChunkRangeSet& ranges) {
  Encoded e;
  VecSink sink;
  MemReader r(data);
  // True even when the blob or the outboard is damaged: such a failure arrives as an ErrorItem,
  // and the result reports only the sink, which accepts everything here.
  EXPECT_TRUE(encode_ranges_validated(r, ob, ranges, sink));
  e.items = std::move(sink.items);
  for (const auto& it : e.items) append_wire(it, e.wire);
  return e;
}

// Node n splits its chunks at chunk n + 1, so P15 parts the first two groups. In {10, 19, 25, 30}
// over 20 chunks, 25 to 29 lie past the end and bring in chunk 19. The first group is wanted from
// chunk 10 on and opens through P7, P11 and P9, while chunks 16 to 19 are then wholly wanted and
// need no parent of their own. The leaves join to chunks 10 to 19, L10240:10240.
TEST(VornEncoding, ByteExactCases) {
  struct Case {
    std::uint64_t size;
    B ranges;
    std::string items;
  };
  const Case cases[] = {
      {0, {0}, "L0:0"},
      {0, {5, 9}, "L0:0"},
      {5000, {0}, "L0:5000"},
      {5000, {2, 3}, "P3 P1 P2 L2048:1024"},
      {20480, {0}, "P15 L0:20480"},
      {20480, {100}, "P15 P17 P18 L19456:1024"},
      {20480, {10, 19, 25, 30}, "P15 P7 P11 P9 L10240:10240"},
      {32769, {0}, "P31 P15 L0:32769"},
      {32769, {16, 17}, "P31 P15 P23 P19 P17 P16 L16384:1024"},
      {32769, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + set_of(c.ranges).debug());
    const auto data = test_data(c.size);
    const auto ob = create_outboard(data);
    const Encoded e = encode(data, ob, set_of(c.ranges));
    ASSERT_GE(e.items.size(), 2u);
    EXPECT_EQ(std::get<SizeItem>(e.items.front()).size, c.size);
    EXPECT_TRUE(std::holds_alternative<DoneItem>(e.items.back()));
    EXPECT_EQ(describe(e.items), c.items);
    // The wire: 8 size bytes, little-endian, then pairs and data unframed.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(e.wire[i], static_cast<std::uint8_t>(c.size >> (8 * i)));

    auto dec = decode_ranges_from_buffer(ob.root(), set_of(c.ranges), util::Bytes(std::vector(e.wire)));
    ASSERT_TRUE(dec) << dec.error().display();
    EXPECT_EQ(dec->size, c.size);
    EXPECT_EQ(dec->consumed, e.wire.size());
    EXPECT_EQ(describe(dec->items), c.items);
  }
  // The whole groups travel as one piece each.
  const auto d = test_data(20480);
  const auto e = encode(d, create_outboard(d), ChunkRangeSet::all());
  // Size, P15, two leaves and Done; describe() would join the leaves, so their sizes are checked
  // here.
  ASSERT_EQ(e.items.size(), 5u);
  EXPECT_EQ(std::get<LeafItem>(e.items[2]).data.size(), 16384u);
  EXPECT_EQ(std::get<LeafItem>(e.items[3]).data.size(), 4096u);
}

// The chunks the encoding must deliver: the wanted chunks inside the blob,
// plus the last chunk whenever the ranges reach past the end.
ChunkRangeSet expected_chunks(const ChunkRangeSet& w, std::uint64_t size) {
  const std::uint64_t n = bytes_to_chunks(size);
  if (n == 0) return ChunkRangeSet();
  ChunkRangeSet want = w & ChunkRangeSet::range(0, n);
  // With 20 chunks and a set of 100 and on, the line above gives nothing and this one adds chunk
  // 19.
  if (!(w & ChunkRangeSet::from(n)).is_empty()) want |= ChunkRangeSet::range(n - 1, n);
  return want;
}

TEST(VornEncoding, RoundTripProperty) {
  std::mt19937_64 rng(42);
  const std::uint64_t sizes[] = {0,     1,      1024,   1025,   16383,  16384,      16385,
                                 32768, 32769,  49152,  65537,  100000, (1u << 20) + 7,
                                 5u << 20};
  for (const std::uint64_t size : sizes) {
    const auto data = test_data(size, static_cast<std::uint32_t>(size));
    const auto ob = create_outboard(data);
    const std::uint64_t n = bytes_to_chunks(size);
    const int rounds = size > (1u << 20) ? 3 : 12;
    for (int round = 0; round < rounds; ++round) {
      B b;
      std::uint64_t x = 0;
      // Round 0 has a single boundary, which gives one range open to the end; later rounds take 0
      // to 6, so the empty set can come up too.
      const int count = round == 0 ? 1 : static_cast<int>(rng() % 7);
      for (int i = 0; i < count; ++i) {
        // The first boundary may be 0; each later one grows by at least 1, which keeps the list
        // strictly increasing. For a blob of one chunk the random part is 0 to 2, so boundaries
        // soon pass the end.
        x += (i == 0 ? 0 : 1) + rng() % (n / 3 + 3);
        b.push_back(x);
      }
      const ChunkRangeSet w = set_of(b);
      SCOPED_TRACE(std::to_string(size) + " " + w.debug());
      const Encoded e = encode(data, ob, w);
      ASSERT_TRUE(std::holds_alternative<DoneItem>(e.items.back()));
      // Trailing bytes after the encoding stay unread.
      auto wire = e.wire;
      wire.insert(wire.end(), {1, 2, 3});
      auto dec = decode_ranges_from_buffer(ob.root(), w, util::Bytes(std::move(wire)));
      ASSERT_TRUE(dec) << dec.error().display();
      EXPECT_EQ(dec->consumed, e.wire.size());
      EXPECT_EQ(describe(dec->items), describe(e.items));
      ChunkRangeSet got;
      bool empty_leaf = false;
      for (const auto& it : dec->items) {
        const auto* l = std::get_if<LeafItem>(&it);
        if (!l) continue;
        ASSERT_LE(l->offset + l->data.size(), size);
        ASSERT_TRUE(std::equal(l->data.begin(), l->data.end(), data.begin() + l->offset));
        if (l->data.empty()) empty_leaf = true;
        // The end is rounded up so that a short last chunk counts: 1025 bytes from offset 0 cover
        // chunks 0 and 1.
        got |= ChunkRangeSet::range(l->offset / 1024, bytes_to_chunks(l->offset + l->data.size()));
      }
      EXPECT_EQ(got, expected_chunks(w, size)) << got.debug();
      if (size == 0) {
        EXPECT_EQ(empty_leaf, !w.is_empty());
      }
    }
  }
}

// Where each item of a decoding sits in the wire.
struct Piece {
  // Picks the meaning of node_or_chunk: the node's number for a parent, the first chunk for a
  // leaf.
  bool parent;
  std::uint64_t node_or_chunk;
  std::size_t begin, end;
};

// Lets a real decoder walk the undamaged wire and notes what it waits for at each step. An item
// must be fed to reach the next, so the wire has to verify against `root`.
std::vector<Piece> layout(const Hash32& root, const ChunkRangeSet& w, const std::vector<std::uint8_t>& wire,
                          std::uint64_t size) {
  std::vector<Piece> out;
  BytesSource src(util::Bytes(std::vector(wire.begin() + 8, wire.end())));
  VornDecoder dec(root, w, VornTree(size, 4));
  // The decoder is given the size through its tree, so the first item starts after the 8 size
  // bytes.
  std::size_t pos = 8;
  while (auto p = dec.pending()) {
    out.push_back({p->is_parent, p->is_parent ? p->node.value : p->start_chunk.value, pos, pos + p->bytes});
    pos += p->bytes;
    auto bytes = src.read_exact(p->bytes);
    EXPECT_TRUE(bytes && dec.feed_item(std::move(*bytes)));
  }
  EXPECT_EQ(pos, wire.size());
  return out;
}

// Flips a single bit per decoding, in each item in turn: the first bit, the last, the middle one
// and a random one. The error must name the very item that was changed, so damage may not slip
// through and surface at a later item.
TEST(VornDecoding, EveryFlippedBitIsCaught) {
  // Partly wanted groups, and a run of whole groups verified side by side.
  struct Case {
    std::uint64_t size;
    B ranges;
  };
  for (const Case& c : {Case{100000, {10, 19, 40, 41, 64, 70, 90}}, Case{300000, {0}}}) {
  const std::uint64_t size = c.size;
  const auto data = test_data(size);
  const auto ob = create_outboard(data);
  const ChunkRangeSet w = set_of(c.ranges);
  const Encoded e = encode(data, ob, w);
  const auto pieces = layout(ob.root(), w, e.wire, size);
  ASSERT_GT(pieces.size(), 8u);
  std::mt19937_64 rng(3);
  for (const Piece& p : pieces) {
    const std::size_t bits = (p.end - p.begin) * 8;
    for (std::size_t bit : {std::size_t{0}, bits - 1, bits / 2, static_cast<std::size_t>(rng() % bits)}) {
      auto wire = e.wire;
      wire[p.begin + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      auto dec = decode_ranges_from_buffer(ob.root(), w, util::Bytes(std::move(wire)));
      ASSERT_FALSE(dec);
      if (p.parent) {
        ASSERT_EQ(dec.error().kind(), VornDecodeErrorKind::ParentHashMismatch);
        EXPECT_EQ(dec.error().node().value, p.node_or_chunk);
      } else {
        ASSERT_EQ(dec.error().kind(), VornDecodeErrorKind::LeafHashMismatch);
        EXPECT_EQ(dec.error().chunk().value, p.node_or_chunk);
      }
    }
  }
  }
}

// Ends the stream before an item, one byte into it and one byte short of its end. Before an item
// the error is ParentNotFound or LeafNotFound; inside one it is Io with InvalidData.
TEST(VornDecoding, CutStreams) {
  struct Case {
    std::uint64_t size;
    B ranges;
  };
  for (const Case& c : {Case{32769, {10, 17}}, Case{300000, {0}}}) {
  const std::uint64_t size = c.size;
  const auto data = test_data(size);
  const auto ob = create_outboard(data);
  const ChunkRangeSet w = set_of(c.ranges);
  const Encoded e = encode(data, ob, w);
  const auto pieces = layout(ob.root(), w, e.wire, size);
  for (const Piece& p : pieces) {
    for (std::size_t cut : {p.begin, p.begin + 1, p.end - 1}) {
      // An item of one byte has no inside, as begin + 1 is already the start of the next.
      if (cut != p.begin && p.end - p.begin < 2) continue;
      SCOPED_TRACE(std::to_string(cut));
      auto dec = decode_ranges_from_buffer(ob.root(), w, util::Bytes(std::vector(e.wire.begin(), e.wire.begin() + cut)));
      ASSERT_FALSE(dec);
      if (cut != p.begin) {
        ASSERT_EQ(dec.error().kind(), VornDecodeErrorKind::Io);
        EXPECT_EQ(dec.error().io_error().kind(), util::IoKind::InvalidData);
        EXPECT_EQ(decode_error_to_io(dec.error()).kind(), util::IoKind::InvalidData);
        // The error names the item the cut fell in.
        EXPECT_EQ(dec.error().item(), p.parent ? VornDecodeError::Item::Parent : VornDecodeError::Item::Leaf);
        EXPECT_EQ(p.parent ? dec.error().node().value : dec.error().chunk().value, p.node_or_chunk);
      } else if (p.parent) {
        ASSERT_EQ(dec.error().kind(), VornDecodeErrorKind::ParentNotFound);
        EXPECT_EQ(dec.error().node().value, p.node_or_chunk);
      } else {
        ASSERT_EQ(dec.error().kind(), VornDecodeErrorKind::LeafNotFound);
        EXPECT_EQ(dec.error().chunk().value, p.node_or_chunk);
      }
    }
  }
  }
}

// The display text names the variant, while decode_error_to_io gives a kind and a plainer mismatch
// text: a missing parent is UnexpectedEof, a parent mismatch InvalidData. Node 15 appears there as
// level 4, block 16, since its number ends in four one bits and it splits at chunk 16; chunk 16
// appears as offset 16 * 1024 = 16384.
TEST(VornDecoding, ErrorTexts) {
  const auto pnf = VornDecodeError::parent_not_found(TreeNode(15));
  EXPECT_EQ(pnf.display(), "ParentNotFound(TreeNode(15))");
  EXPECT_EQ(VornDecodeError::leaf_not_found(ChunkNum(16)).display(), "LeafNotFound(16)");
  const auto io = decode_error_to_io(pnf);
  EXPECT_EQ(io.kind(), util::IoKind::UnexpectedEof);
  EXPECT_EQ(io.display(), "ParentNotFound(TreeNode(15))");
  const auto phm = decode_error_to_io(VornDecodeError::parent_hash_mismatch(TreeNode(15)));
  EXPECT_EQ(phm.kind(), util::IoKind::InvalidData);
  EXPECT_EQ(phm.display(), "parent hash mismatch (level 4, block 16)");
  const auto lhm = decode_error_to_io(VornDecodeError::leaf_hash_mismatch(ChunkNum(16)));
  EXPECT_EQ(lhm.display(), "leaf hash mismatch (offset 16384)");
  EXPECT_EQ(VornDecodeError::leaf_hash_mismatch(ChunkNum(16)).display(), "LeafHashMismatch(16)");
  const auto ioe = VornDecodeError::io(util::IoError(util::IoKind::Other, "boom"));
  EXPECT_EQ(decode_error_to_io(ioe).display(), "boom");
  EXPECT_EQ(VornEncodeError::parent_hash_mismatch(TreeNode(31)).display(), "ParentHashMismatch(TreeNode(31))");
}

TEST(VornDecoding, WrongSizeShowsAsMismatch) {
  const auto data = test_data(20480);
  const auto ob = create_outboard(data);
  auto e = encode(data, ob, ChunkRangeSet::from(100));
  e.wire[0] = 1;  // 20481 bytes claimed
  // 20481 bytes are 21 chunks, so the decoder looks for chunk 20 at the end while the encoder sent
  // chunk 19. Which check catches this is left open; it must only not pass for an I/O error.
  auto dec = decode_ranges_from_buffer(ob.root(), ChunkRangeSet::from(100), util::Bytes(std::move(e.wire)));
  ASSERT_FALSE(dec);
  EXPECT_NE(dec.error().kind(), VornDecodeErrorKind::Io);
}

TEST(VornDecoding, PushFeedingMatchesPulling) {
  const std::uint64_t size = 70000;
  const auto data = test_data(size);
  const auto ob = create_outboard(data);
  const ChunkRangeSet w = set_of({3, 5, 20, 33, 60});
  const Encoded e = encode(data, ob, w);
  std::mt19937_64 rng(9);
  VornDecoder dec(ob.root(), w, VornTree(size, 4));
  std::vector<VornVerifiedItem> items;
  std::size_t pos = 8;
  while (!dec.is_done()) {
    ASSERT_LT(pos, e.wire.size());
    // Takes 1 to 3000 bytes at a time, so a feed may end inside an item or reach past it. feed()
    // may take less than it is given; pos moves by what it took and the rest is offered again.
    const std::size_t n = std::min<std::size_t>(1 + rng() % 3000, e.wire.size() - pos);
    const auto fed = dec.feed(util::ByteView(e.wire).subspan(pos, n));
    ASSERT_GT(fed.consumed, 0u);
    pos += fed.consumed;
    if (fed.item) {
      ASSERT_TRUE(*fed.item) << fed.item->error().display();
      items.push_back(std::move(**fed.item));
    }
  }
  EXPECT_EQ(pos, e.wire.size());
  EXPECT_EQ(describe(items), describe(e.items));
  EXPECT_FALSE(dec.end_of_input());

  // Input that ends inside an item, and exactly before one.
  VornDecoder cut(ob.root(), w, VornTree(size, 4));
  EXPECT_EQ(cut.feed(util::ByteView(e.wire).subspan(8, 10)).consumed, 10u);
  const auto cut_error = cut.end_of_input();
  EXPECT_EQ(cut_error->kind(), VornDecodeErrorKind::Io);
  EXPECT_EQ(cut_error->item(), VornDecodeError::Item::Parent);
  EXPECT_EQ(cut_error->node(), VornTree(size, 4).root());
  VornDecoder before(ob.root(), w, VornTree(size, 4));
  ASSERT_TRUE(before.pending()->is_parent);
  EXPECT_EQ(before.end_of_input()->kind(), VornDecodeErrorKind::ParentNotFound);
}

TEST(VornDecoding, EmptyRangesAndEmptyBlob) {
  const auto data = test_data(5000);
  const auto ob = create_outboard(data);
  VornDecoder none(ob.root(), ChunkRangeSet(), VornTree(5000, 4));
  EXPECT_TRUE(none.is_done());
  EXPECT_EQ(none.bytes_needed(), 0u);

  const std::uint8_t size0[8] = {};
  // Eight zero bytes are a size of 0 and also the whole encoding: the one leaf has no bytes, yet
  // it is checked against the root, here the hash of empty input.
  auto dec = decode_ranges_from_buffer(blake3::hash({}), ChunkRangeSet::all(), util::Bytes::copy_from(size0));
  ASSERT_TRUE(dec);
  ASSERT_EQ(dec->items.size(), 1u);
  EXPECT_TRUE(std::get<LeafItem>(dec->items[0]).data.empty());
  // Size 0 against another hash fails on the empty leaf.
  auto bad = decode_ranges_from_buffer(ob.root(), ChunkRangeSet::all(), util::Bytes::copy_from(size0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VornDecodeErrorKind::LeafHashMismatch);
}

// An outboard whose pairs can be withheld or damaged.
class BrokenOutboard final : public Outboard {
 public:
  // Keeps a reference, so `inner` must outlive this object.
  BrokenOutboard(const MemOutboard& inner, TreeNode node, bool withhold)
      : inner_(inner), node_(node), withhold_(withhold) {}
  VornTree tree() const override { return inner_.tree(); }
  Hash32 root() const override { return inner_.root(); }
  // Passes the pairs of all nodes but one through unchanged. Withholding gives a successful load
  // with no pair, not an I/O error; damaging flips one bit of the right child's hash, so the pair
  // no longer matches the hash above it.
  util::IoResult<std::optional<HashPair>> load(TreeNode node) const override {
    auto p = inner_.load(node);
    if (node != node_) return p;
    if (withhold_) return std::optional<HashPair>();
    (*p)->right[0] ^= 1;
    return p;
  }

 private:
  const MemOutboard& inner_;
  TreeNode node_;
  bool withhold_;
};

TEST(VornEncoding, FailuresEndTheStream) {
  const auto data = test_data(100000);
  const auto ob = create_outboard(data);
  {
    const Encoded e = encode(data, BrokenOutboard(ob, TreeNode(47), true), ChunkRangeSet::all());
    // Node 47 is the right child of node 31, so the two groups under node 15 are already out when
    // its pair is missed.
    EXPECT_EQ(describe(e.items), "P63 P31 P15 L0:32768");
    const auto& err = std::get<ErrorItem>(e.items.back()).error;
    EXPECT_EQ(err.kind(), VornEncodeErrorKind::Io);
    EXPECT_EQ(err.io_error().kind(), util::IoKind::InvalidData);
    EXPECT_EQ(err.io_error().display(), "outboard returned no hash pair for node 47");
  }
  {
    const Encoded e = encode(data, BrokenOutboard(ob, TreeNode(31), false), ChunkRangeSet::all());
    EXPECT_EQ(describe(e.items), "P63");
    EXPECT_EQ(std::get<ErrorItem>(e.items.back()).error.kind(), VornEncodeErrorKind::ParentHashMismatch);
    EXPECT_EQ(std::get<ErrorItem>(e.items.back()).error.node().value, 31u);
  }
  {
    // Damaged data in a partly wanted group: nothing of that group leaves.
    auto v = data.to_vector();
    // Byte 3000 of the second group is in chunk 18, which is not wanted: {2, 3, 17, 18} asks for
    // chunks 2 and 17. The group is hashed whole before any of it leaves, so the damage is still
    // found, and the error names chunk 16, where the group starts.
    v[16384 + 3000] ^= 4;
    const util::Bytes bad(std::move(v));
    const Encoded e = encode(bad, ob, set_of({2, 3, 17, 18}));
    EXPECT_EQ(describe(e.items), "P63 P31 P15 P7 P3 P1 P2 L2048:1024");
    const auto& err = std::get<ErrorItem>(e.items.back()).error;
    EXPECT_EQ(err.kind(), VornEncodeErrorKind::LeafHashMismatch);
    EXPECT_EQ(err.chunk().value, 16u);
  }
  {
    // Data shorter than the outboard's size.
    const Encoded e = encode(data.slice(0, 90000), ob, ChunkRangeSet::from(95));
    // Chunk 95 lies in the group of bytes 81920 to 98303, which a reader of 90000 bytes cannot
    // fill.
    EXPECT_EQ(std::get<ErrorItem>(e.items.back()).error.kind(), VornEncodeErrorKind::Io);
  }
}

// Accepts the first `accept` items and refuses the rest; `sent` counts the refused ones too.
class FailingSink final : public VornSink {
 public:
  explicit FailingSink(int accept) : accept_(accept) {}
  util::Result<void, util::Error> send(VornItem) override {
    ++sent;
    if (sent > accept_) return util::unexpected(util::Error("Sink", "Closed", "receiver gone"));
    return {};
  }
  int sent = 0;

 private:
  int accept_;
};

TEST(VornEncoding, SinkFailureStopsAtOnce) {
  const auto data = test_data(100000);
  const auto ob = create_outboard(data);
  MemReader r(data);
  FailingSink sink(3);
  auto res = encode_ranges_validated(r, ob, ChunkRangeSet::all(), sink);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().display(), "receiver gone");
  // Three accepted and one refused: nothing more is sent, not even an Error item.
  EXPECT_EQ(sink.sent, 4);
}

// Wants chunks 3 to 8 of one group. Chunks 4 to 7 are wholly wanted and add no parent, being below
// min_level 4; with chunk 3 they join to L3072:5120. Chunk 8 is then reached through P11, P9 and
// P8. The returned hash is that of the whole subtree, whatever is wanted and whether or not data
// is emitted.
TEST(VornEncoding, SelectedRangesWithoutData) {
  const auto data = test_data(16384);
  const B b{3, 9};
  std::vector<VornItem> with, without;
  const Hash32 h1 = encode_selected_ranges(ChunkNum(0), data, false, b, 4, true, with);
  const Hash32 h2 = encode_selected_ranges(ChunkNum(0), data, false, b, 4, false, without);
  EXPECT_EQ(h1, hash_subtree_data(ChunkNum(0), data, false));
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(describe(with), "P7 P3 P1 P2 L3072:5120 P11 P9 P8 L8192:1024");
  EXPECT_EQ(describe(without), "P7 P3 P1 P2 P11 P9 P8");
}

}  // namespace
}  // namespace vorn_tree

namespace vorn_tree {
namespace {

TEST(VornStreamDecoder, SizeThenItems) {
  const auto data = test_data(40000);
  const auto ob = create_outboard(data);
  const ChunkRangeSet w = set_of({5, 20});
  const Encoded e = encode(data, ob, w);
  // Fed one byte at a time, the size comes first.
  VornStreamDecoder dec(ob.root(), w);
  std::vector<VornStreamItem> items;
  std::size_t pos = 0;
  while (!dec.is_done()) {
    ASSERT_LT(pos, e.wire.size());
    auto f = dec.feed(util::ByteView(e.wire).subspan(pos, 1));
    ASSERT_EQ(f.consumed, 1u);
    ++pos;
    if (f.item) {
      ASSERT_TRUE(*f.item);
      items.push_back(std::move(**f.item));
    }
  }
  EXPECT_EQ(pos, e.wire.size());
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(std::get<SizeItem>(items[0]).size, 40000u);
  EXPECT_EQ(dec.size(), 40000u);
  items.erase(items.begin());
  std::vector<VornItem> as_items;
  for (auto& it : items) as_items.push_back(std::visit([](auto&& v) -> VornItem { return v; }, it));
  EXPECT_EQ(describe(as_items), describe(e.items));

  // Streams that end in or before the size.
  for (std::size_t cut : {0u, 3u}) {
    auto r = decode_ranges_from_buffer(ob.root(), w, util::Bytes(std::vector(e.wire.begin(), e.wire.begin() + cut)));
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), VornDecodeErrorKind::Io);
    // No byte at all is UnexpectedEof; 3 of the 8 size bytes are InvalidData. The pushed decoder
    // must give the same kind.
    EXPECT_EQ(r.error().io_error().kind(), cut == 0 ? util::IoKind::UnexpectedEof : util::IoKind::InvalidData);
    VornStreamDecoder pushed(ob.root(), w);
    if (cut) pushed.feed(util::ByteView(e.wire).first(cut));
    EXPECT_EQ(pushed.end_of_input()->io_error().kind(), r.error().io_error().kind());
  }
}

}  // namespace
}  // namespace vorn_tree

namespace vorn_tree {
namespace {

// Verifies many items per call: pending_run() says what to read next, and feed_run() takes those
// buffers in the same order, checks them and moves the decoder on. The wide, staged and cut
// decoders below each start afresh on the same wire.
TEST(VornDecoding, RunsOfWholeGroups) {
  const std::uint64_t size = 40 * 16384 + 5;  // 41 groups
  const auto data = test_data(size);
  const auto ob = create_outboard(data);
  const Encoded e = encode(data, ob, ChunkRangeSet::all());
  VornDecoder dec(ob.root(), ChunkRangeSet::all(), VornTree(size, 4));
  BytesSource src(util::Bytes(std::vector(e.wire.begin() + 8, e.wire.end())));
  std::vector<VornVerifiedItem> items;
  std::vector<std::size_t> run_groups;
  while (!dec.pending_run().empty()) {
    const auto run = dec.pending_run();
    std::size_t groups = 0;
    std::vector<util::Bytes> bufs;
    for (const auto& p : run) {
      // Only full groups are counted, so the run with the 5-byte last group gives 0.
      groups += !p.is_parent && p.bytes == 16384;
      bufs.push_back(src.read_exact(p.bytes).value());
    }
    run_groups.push_back(groups);
    ASSERT_FALSE(dec.feed_run(bufs, std::nullopt, items));
  }
  EXPECT_TRUE(dec.is_done());
  EXPECT_EQ(src.consumed(), e.wire.size() - 8);
  EXPECT_EQ(describe(items), describe(e.items));
  // Runs of up to 16 groups, the last short group on its own.
  EXPECT_EQ(run_groups.front(), 16u);
  EXPECT_EQ(run_groups.back(), 0u);

  // A wider run is hashed 16 groups at a time; a leaf changed past the
  // first 16 fails there, and the items before it come out verified.
  VornDecoder wide(ob.root(), ChunkRangeSet::all(), VornTree(size, 4));
  const auto wide_run = wide.pending_run(32);
  std::vector<util::Bytes> wide_bufs;
  std::size_t wide_groups = 0, bad = 0;
  BytesSource src3(util::Bytes(std::vector(e.wire.begin() + 8, e.wire.end())));
  for (std::size_t i = 0; i < wide_run.size(); ++i) {
    auto b = src3.read_exact(wide_run[i].bytes).value();
    // The 20th leaf falls in the second batch of 16, so the first batch verifies in full.
    if (!wide_run[i].is_parent && ++wide_groups == 20) {
      std::vector<std::uint8_t> changed(b.begin(), b.end());
      changed[100] ^= 1;
      b = util::Bytes(std::move(changed));
      bad = i;
    }
    wide_bufs.push_back(std::move(b));
  }
  EXPECT_EQ(wide_groups, 32u);
  std::vector<VornVerifiedItem> wide_got;
  const auto wide_err = wide.feed_run(wide_bufs, std::nullopt, wide_got);
  ASSERT_TRUE(wide_err);
  EXPECT_EQ(wide_err->kind(), VornDecodeErrorKind::LeafHashMismatch);
  EXPECT_EQ(wide_got.size(), bad);

  // Staged runs need nothing of the decoder to be verified: every run is
  // staged first (the third with a changed leaf), then verified in order.
  // The items are the whole decoding's less the bad run's from the changed
  // leaf on, and the bad run gives its error.
  VornDecoder staged(ob.root(), ChunkRangeSet::all(), VornTree(size, 4));
  BytesSource src4(util::Bytes(std::vector(e.wire.begin() + 8, e.wire.end())));
  std::vector<VornDecoder::StagedRun> runs;
  std::size_t item_no = 0, bad_item = 0, bad_run_end = 0;
  while (!staged.pending_run().empty()) {
    std::vector<util::Bytes> bufs;
    for (const auto& p : staged.pending_run()) {
      auto b = src4.read_exact(p.bytes).value();
      // Picks a leaf of the third run with at least three items of that run before it. bad_item
      // stays 0 until one is picked, which is unambiguous because item_no has already counted two
      // runs.
      if (runs.size() == 2 && !p.is_parent && bufs.size() >= 3 && bad_item == 0) {
        std::vector<std::uint8_t> changed(b.begin(), b.end());
        changed[7] ^= 1;
        b = util::Bytes(std::move(changed));
        bad_item = item_no;
      }
      bufs.push_back(std::move(b));
      ++item_no;
    }
    if (runs.size() == 2) bad_run_end = item_no;
    // Staging moves the decoder on without reporting a bad hash, so it reaches the end despite the
    // changed leaf.
    runs.push_back(staged.stage_run(bufs, std::nullopt));
  }
  ASSERT_GT(runs.size(), 3u);
  ASSERT_GT(bad_item, 0u);
  EXPECT_TRUE(staged.is_done());
  std::vector<VornVerifiedItem> staged_items;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const auto err = runs[r].verify(staged_items);
    EXPECT_EQ(err.has_value(), r == 2) << r;
    if (err) {
      EXPECT_EQ(err->kind(), VornDecodeErrorKind::LeafHashMismatch);
    }
  }
  auto expect_items = items;
  expect_items.erase(expect_items.begin() + static_cast<std::ptrdiff_t>(bad_item),
                     expect_items.begin() + static_cast<std::ptrdiff_t>(bad_run_end));
  EXPECT_EQ(describe(staged_items), describe(expect_items));

  // A read that fails partway through a run: the items before it come out
  // verified, then the error of the item that was cut.
  VornDecoder cut(ob.root(), ChunkRangeSet::all(), VornTree(size, 4));
  BytesSource src2(util::Bytes(std::vector(e.wire.begin() + 8, e.wire.end())));
  const auto run = cut.pending_run();
  ASSERT_GT(run.size(), 5u);
  std::vector<util::Bytes> bufs;
  for (std::size_t i = 0; i < 5; ++i) bufs.push_back(src2.read_exact(run[i].bytes).value());
  std::vector<VornVerifiedItem> got;
  // Five buffers and a read error: the error belongs to run[5], and an UnexpectedEof right at an
  // item's start is reported as that item not found.
  const auto err = cut.feed_run(bufs, util::IoError(util::IoKind::UnexpectedEof), got);
  ASSERT_TRUE(err);
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(err->kind(), run[5].is_parent ? VornDecodeErrorKind::ParentNotFound : VornDecodeErrorKind::LeafNotFound);
}

}  // namespace
}  // namespace vorn_tree
