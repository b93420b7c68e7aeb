/*
 * Pins the request wire format to hand-written bytes and checks that encoders and decoders agree.
 * with_hash builds the expected bytes without the encoder, while request_bytes takes what the
 * encoder really produces. Further tests cover malformed bodies and the error kind each gives, the
 * exact size limit, the push length prefix and the framing of observe updates.
 */
#include "ruvo-blobs/protocol/request.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ruvo_blobs::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

Hash test_hash() { return Hash::of(std::string_view("hello")); }

// Lays out type byte, raw hash and tail by hand, so a mistake in the encoder cannot hide in the
// expected value.
Bytes with_hash(std::uint8_t type, const Hash& h, const Bytes& tail) {
  Bytes out{type};
  out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// value() expects success, so this is for requests within the size limit.
Bytes request_bytes(const BlobRequest& r) { return encode_request(r).value().to_vector(); }

TEST(RequestWire, Examples) {
  const Hash h = test_hash();
  // Every chunk of the root and nothing else.
  const Bytes root_only = request_bytes(GetRequest{h, ChunkRangeSetSeq::from_root(ChunkRangeSet::all())});
  // 1 type byte + 32 hash bytes + 6 range bytes.
  EXPECT_EQ(root_only.size(), 39u);
  // Two entries: offset 0 with one width, 0, meaning all chunks; then, one offset further, a set
  // with no widths, which ends the selection for the children.
  EXPECT_EQ(root_only, with_hash(0, h, {0x02, 0x00, 0x01, 0x00, 0x01, 0x00}));
  // Every chunk of a hash sequence and of all its children.
  const Bytes all = request_bytes(GetRequest{h, ChunkRangeSetSeq::all()});
  EXPECT_EQ(all.size(), 37u);
  // A single entry: with no second one to end it, the full set at offset 0 goes on for every
  // child.
  EXPECT_EQ(all, with_hash(0, h, {0x01, 0x00, 0x01, 0x00}));
  // The first observe update of an empty blob with nothing present.
  EXPECT_EQ(encode_observe_update({0, EncodedRangeSet()}).to_vector(), (Bytes{0x02, 0x00, 0x00}));
}

TEST(RequestWire, RoundTripsEveryKind) {
  const Hash h = test_hash();
  const Hash h2 = Hash::of(std::string_view("other"));
  // The jump from offset 0 to 2 makes the encoding carry more than one set and a gap between them.
  const auto ranges = ChunkRangeSetSeq::from_map_finite(
      {{0, ChunkRangeSet::all()}, {2, *ChunkRangeSet::from_boundaries(std::vector<std::uint64_t>{3, 9})}});
  const std::uint64_t widths[] = {0, 4};
  // The repeated hash in the first GetMany must survive with its position, because ranges are
  // matched to hashes by index. The second one covers an empty list with empty ranges.
  const BlobRequest reqs[] = {
      GetRequest{h, ranges},
      GetManyRequest{{h, h2, h}, ranges},
      GetManyRequest{{}, ChunkRangeSetSeq()},
      ObserveWireRequest{h, EncodedRangeSet(widths)},
      PushRequest{h2, ChunkRangeSetSeq::from_root(ChunkRangeSet::all())},
  };
  for (const auto& req : reqs) {
    const Bytes wire = request_bytes(req);
    const auto t = request_type_from_byte(wire[0]);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, request_type(req));
    util::ByteView body = util::ByteView(wire).subspan(1);
    if (*t == RequestType::Push) {
      PushLengthReader lr;
      // One byte is enough here: the push body is 32 + 6 = 38 bytes, below the 128 at which a
      // varint needs a second byte.
      auto len = lr.feed(body[0]);
      ASSERT_TRUE(len && *len);
      body = body.subspan(1);
      EXPECT_EQ(**len, body.size());
    }
    // By now the type byte and any push prefix are stripped, which is just what encoded_body_len
    // leaves out.
    EXPECT_EQ(encoded_body_len(req), body.size());
    auto back = decode_request_body(*t, body);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, req);
    // Bytes after the last field are ignored.
    Bytes longer(body.begin(), body.end());
    longer.insert(longer.end(), {1, 2, 3});
    auto again = decode_request_body(*t, longer);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, req);
  }
}

TEST(RequestWire, RequestTypes) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    const bool ok = b == 0 || b == 1 || b == 8 || b == 9;
    EXPECT_EQ(request_type_from_byte(static_cast<std::uint8_t>(b)).has_value(), ok) << b;
  }
}

TEST(RequestWire, MalformedBodiesAreRefused) {
  const Hash h = test_hash();
  struct Case {
    const char* what;
    RequestType type;
    Bytes body;
    util::codec::DecodeErrorKind kind;
  };
  using K = util::codec::DecodeErrorKind;
  // A complete hash, so that the cases built on it fail in what follows the hash.
  const Bytes hb(h.as_bytes().begin(), h.as_bytes().end());
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The kind matters as much as the refusal: input that runs out is UnexpectedEnd, while readable
  // ranges that break a rule are InvalidValue. In "offsets not increasing" the second entry's
  // offset step is 0. The range count 0xff 0xff 0xff 0xff 0x0f announces 2^32 - 1 widths with one
  // byte left.
  const Case cases[] = {
      {"empty", RequestType::Get, {}, K::UnexpectedEnd},
      {"short hash", RequestType::Get, Bytes(31, 7), K::UnexpectedEnd},
      {"no ranges", RequestType::Get, hb, K::UnexpectedEnd},
      // One entry whose set is empty repeats the implicit empty set.
      {"repeated spec", RequestType::Get, cat(hb, {0x01, 0x00, 0x00}), K::InvalidValue},
      {"offsets not increasing", RequestType::Push, cat(hb, {0x02, 0x00, 0x01, 0x00, 0x00, 0x00}), K::InvalidValue},
      {"unterminated varint", RequestType::Get, cat(hb, Bytes(11, 0xff)), K::BadVarint},
      // A count of 2^62 hashes with two present: refused without reserving it.
      {"hash count beyond input", RequestType::GetMany,
       cat(cat(cat({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}, hb), hb), {0x00}), K::UnexpectedEnd},
      {"range count beyond input", RequestType::Observe, cat(hb, {0xff, 0xff, 0xff, 0xff, 0x0f, 0x01}),
       K::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto r = decode_request_body(c.type, c.body);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
  }
}

TEST(RequestWire, RequesterRefusesRequestsOverTheLimit) {
  const Hash h = test_hash();
  // Type byte, hash, a 3-byte width count and one byte per width.
  auto observe_of_total = [&](std::size_t total) {
    // Subtracts the type byte, the hash and the count. At the limit this leaves 1048540 widths, a
    // count that does take 3 varint bytes, and each width of 1 takes one byte.
    std::vector<std::uint64_t> widths(total - 1 - 32 - 3, 1);
    return BlobRequest(ObserveWireRequest{h, EncodedRangeSet(widths)});
  };
  // Exactly the limit is accepted; the request one byte longer below is refused.
  auto fits = encode_request(observe_of_total(MAX_REQUEST_SIZE));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), MAX_REQUEST_SIZE);
  auto too_big = encode_request(observe_of_total(MAX_REQUEST_SIZE + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "request too big");
}

TEST(RequestWire, PushLengthPrefix) {
  struct Case {
    Bytes bytes;
    std::optional<std::uint64_t> value;
    const char* error;
    std::size_t consumed;
  };
  // `consumed` is the number of bytes fed before an answer. The limit is tested on both sides:
  // 0x80 0x80 0x40 is 1048576 and passes, 0x81 0x80 0x40 is 1048577 and fails.
  const Case cases[] = {
      {{0x00}, 0, nullptr, 1},
      {{0x27}, 39, nullptr, 1},
      {{0x80, 0x80, 0x40}, 1048576, nullptr, 3},
      {{0x81, 0x80, 0x40}, {}, "length prefix too large", 3},
      // Ten bytes with the top bit set: the eleventh is never read.
      {Bytes(11, 0x80), {}, "Varint is too large for u64", 10},
      // Nine continuation bytes and a final one: a value far above the limit.
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, {}, "length prefix too large", 10},
      // Leading zero groups are fine.
      {{0x85, 0x80, 0x00}, 5, nullptr, 3},
  };
  for (const auto& c : cases) {
    PushLengthReader r;
    std::size_t used = 0;
    std::optional<util::IoResult<std::uint64_t>> out;
    // Stops at the first answer. On a real stream the push body follows directly, so a reader
    // asking for one byte too many would eat into it.
    for (auto b : c.bytes) {
      ++used;
      out = r.feed(b);
      if (out) break;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(used, c.consumed);
    if (c.error) {
      ASSERT_FALSE(*out);
      EXPECT_EQ(out->error().kind(), util::IoKind::InvalidData);
      EXPECT_EQ(out->error().display(), c.error);
    } else {
      ASSERT_TRUE(*out);
      EXPECT_EQ(**out, *c.value);
    }
  }
}

TEST(RequestWire, ObserveUpdatesRoundTrip) {
  // The size 1 << 40 needs a six-byte varint, so the frame length is checked with more than
  // single-byte fields.
  const std::uint64_t widths[] = {0, 16, 2};
  const ObserveItem items[] = {{0, EncodedRangeSet()}, {1ull << 40, EncodedRangeSet(widths)}};
  for (const auto& item : items) {
    const auto bytes = encode_observe_update(item);
    util::codec::Reader r(bytes);
    auto back = decode_observe_update(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, item);
    // The decoder must take the whole frame and leave the reader at the start of whatever follows.
    EXPECT_TRUE(r.at_end());
  }
  // A length beyond the input.
  const Bytes cut{0x05, 0x00, 0x00};
  util::codec::Reader r(cut);
  EXPECT_FALSE(decode_observe_update(r));
}

}  // namespace
}  // namespace ruvo_blobs::protocol
