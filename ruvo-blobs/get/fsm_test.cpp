// The get client's steps against fixed answers, and the hash sequence and
// sizes query against the scripted provider.
#include <gtest/gtest.h>

#include "ruvo-blobs/get/fsm.hpp"
#include "ruvo-blobs/get/request.hpp"
#include "ruvo-blobs/get/test_provider.hpp"

namespace ruvo_blobs::get {
namespace {

using namespace testing;

// Every stream answers with the same fixed bytes; what was sent is kept.
class BytesConnection final : public Connection {
 public:
  explicit BytesConnection(util::Bytes answer) : answer_(std::move(answer)) {}
  std::unique_ptr<api::RecvStream> sent;

  // The client writes into a pipe whose reading end stays in `sent`, which is how a test sees the
  // request. The answer is a separate fixed stream, so it does not depend on what was written.
  awaitable<util::Result<BiStream, util::Error>> open_bi() override {
    auto pipe = api::make_pipe();
    sent = std::move(pipe.recv);
    co_return BiStream{std::move(pipe.send), api::bytes_recv_stream(answer_)};
  }

 private:
  util::Bytes answer_;
};

// Connects, sends `req` and reads the first blob's header.
rt::awaitable<util::Result<std::uint64_t, GetError>> first_header(ConnectionRef conn, fsm::GetRequest req) {
  auto open_aw = fsm::next(fsm::start(std::move(conn), std::move(req)));
  auto c = co_await std::move(open_aw);
  if (!c) co_return util::unexpected(GetError(std::move(c.error())));
  auto send_aw = fsm::next(std::move(*c));
  auto o = co_await std::move(send_aw);
  if (!o) co_return util::unexpected(GetError(std::move(o.error())));
  // The inner next() turns the root state into a header state without I/O; the outer one reads the
  // size. std::get throws unless the root comes first, so callers must pass a request that wants
  // the root.
  auto header_aw = fsm::next(fsm::next(std::move(std::get<fsm::AtStartRoot>(o->state))));
  auto h = co_await std::move(header_aw);
  if (!h) co_return util::unexpected(GetError(std::move(h.error())));
  co_return h->second;
}

TEST(GetClient, TheSizeHeaderTellsAnEndedStreamFromACutOne) {
  const Hash h = Hash::of(std::string_view("x"));
  const auto req = fsm::GetRequest{h, ChunkRangeSetSeq::from_root(ChunkRangeSet::all())};
  struct Case {
    std::vector<std::uint8_t> answer;
    std::optional<AtBlobHeaderNextErrorKind> error;
    std::optional<util::IoKind> io;
  };
  // No byte at all is reported as NotFound, while five of the eight size bytes are a cut stream
  // and give InvalidData. The last row is a full little-endian size: 0x40 + 0x9c * 256 = 64 +
  // 39936 = 40000.
  const std::vector<Case> cases = {
      {{}, AtBlobHeaderNextErrorKind::NotFound, std::nullopt},
      {{1, 2, 3, 4, 5}, AtBlobHeaderNextErrorKind::Read, util::IoKind::InvalidData},
      {{0x40, 0x9c, 0, 0, 0, 0, 0, 0}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<BytesConnection>(util::Bytes::copy_from(util::ByteView(c.answer)));
    auto r = rt::block_on(first_header(conn, req));
    if (!c.error) {
      EXPECT_TRUE(r);
      if (r) { EXPECT_EQ(*r, 40000u); }
      continue;
    }
    EXPECT_FALSE(r);
    if (r) continue;
    // step_as gives null when another step failed, so this also checks that the failure came from
    // reading the header.
    const auto* e = r.error().step_as<AtBlobHeaderNextError>();
    EXPECT_TRUE(e);
    if (!e) continue;
    EXPECT_EQ(e->kind(), *c.error);
    if (c.io) {
      EXPECT_TRUE(e->io() && e->io()->kind() == *c.io);
    }
  }
}

TEST(GetClient, ARequestOfTheLimitIsSentAndOneByteMoreIsRefusedUnwritten) {
  // Type byte, hash, two entries: 40 bytes around the root set's widths of
  // one byte each, counted after a 3-byte varint.
  for (const std::size_t total : {std::size_t{1048576}, std::size_t{1048577}}) {
    // Starting at 1 and rising by 1 keeps every width at one byte, so the message grows by one
    // byte per boundary: 1048536 + 40 = 1048576 for the first size, and one boundary more for the
    // second.
    std::vector<std::uint64_t> b(total - 40);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = i + 1;
    auto set = ChunkRangeSet::from_boundaries(b);
    ASSERT_TRUE(set);
    auto conn = std::make_shared<BytesConnection>(util::Bytes());
    // The coroutine reaches its captures through the closure object, a temporary that lives until
    // the end of this full expression. That is long enough because block_on runs the coroutine to
    // its end before returning.
    auto r = rt::block_on([&]() -> rt::awaitable<util::Result<std::size_t, GetError>> {
      auto open_aw = fsm::next(fsm::start(conn, fsm::GetRequest{Hash(), ChunkRangeSetSeq::from_root(*set)}));
      auto c = co_await std::move(open_aw);
      if (!c) co_return util::unexpected(GetError(std::move(c.error())));
      auto send_aw = fsm::next(std::move(*c));
      auto o = co_await std::move(send_aw);
      if (!o) co_return util::unexpected(GetError(std::move(o.error())));
      // Asks for ten bytes more than expected so that surplus output would show in the count; the
      // finished send half ends the read at the real length. A failed read counts as 0 and so
      // fails the comparison below.
      auto read_aw = api::recv_stream_read_bytes(*conn->sent, total + 10);
      auto bytes = co_await std::move(read_aw);
      co_return bytes ? bytes->size() : 0;
    }());
    if (total == 1048576) {
      EXPECT_TRUE(r && *r == total);
    } else {
      EXPECT_FALSE(r);
      if (!r) {
        const auto* e = r.error().step_as<ConnectedNextError>();
        EXPECT_TRUE(e && e->kind() == ConnectedNextErrorKind::RequestTooBig);
        EXPECT_EQ(e ? e->display() : "", "request too big");
      }
    }
  }
}

// ---------------------------------------------------------------- sizes query

TEST(SizesQuery, ReadsTheRootAndProvesEveryChildsSizeWithoutItsContent) {
  auto provider = std::make_shared<ScriptedProvider>();
  const std::vector<std::uint64_t> sizes{0, 5, 40000, 100000, 16384};
  std::vector<Hash> children;
  // The sum comes to 156389 bytes. The last groups alone are 5 + 7232 + 1696 + 16384 = 25317
  // bytes, so the final check leaves ample room for the root, sizes and hash pairs but fails if
  // whole children are sent.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    children.push_back(provider->add(test_data(sizes[i], static_cast<std::uint32_t>(i + 1))));
    total += sizes[i];
  }
  const Hash root = provider->add_seq(children);
  // Extra data after the last child: still a success.
  provider->tamper.extra_byte = true;
  auto conn = std::make_shared<TestConnection>(provider);
  auto r = rt::block_on(request::get_hash_seq_and_sizes(conn, root, 32 * 1024 * 1024));
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->sizes, sizes);
  EXPECT_EQ(r->hash_seq.to_vec(), children);
  // Per child only the size, the pairs to the last group and that group.
  EXPECT_LT(provider->bytes_sent, total);
}

// The bytes of a kept child's leaves, in order.
std::vector<std::uint8_t> leaf_bytes(const request::VerifiedBlob& b) {
  std::vector<std::uint8_t> out;
  for (const auto& item : b.items)
    if (const auto* leaf = std::get_if<vorn_tree::LeafItem>(&item)) out.insert(out.end(), leaf->data.begin(), leaf->data.end());
  return out;
}

TEST(SizesQuery, KeepsChildrenThatArriveWholeWithinItsBudgetOncePerHash) {
  auto provider = std::make_shared<ScriptedProvider>();
  // 0: empty, never kept; 1: whole; 2: above one group (only its proof
  // comes); 3: whole, one group exactly; 4: the hash of 1 again; 5: whole
  // but over the budget; 6: whole and within what is left.
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> blobs{{0, 1},   {5, 2},     {40000, 3}, {16384, 4},
                                                                   {5, 2},   {9000, 6}, {100, 7}};
  std::vector<Hash> children;
  for (const auto& [size, seed] : blobs) children.push_back(provider->add(test_data(size, seed)));
  const Hash root = provider->add_seq(children);
  auto conn = std::make_shared<TestConnection>(provider);
  struct Case {
    std::uint64_t budget;
    std::vector<std::uint64_t> kept;     // first index of each kept hash
    std::vector<std::uint64_t> indices;  // every entry of a kept hash
  };
  // With 16489 bytes, children 1 and 3 leave exactly 100. Child 4 must cost nothing, as its hash
  // is already kept, and child 5 (9000) is passed over without ending the search, so child 6 still
  // fits. The last budget holds all four distinct candidates, 25489 bytes together; child 2 stays
  // out even then, because it does not arrive whole.
  const std::vector<Case> cases{
      {0, {}, {}},
      {5 + 16384 + 100, {1, 3, 6}, {1, 3, 4, 6}},
      {1 << 20, {1, 3, 5, 6}, {1, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    auto r = rt::block_on(request::get_hash_seq_and_sizes(conn, root, 1024, IdleLimit{}, c.budget));
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->sizes.size(), blobs.size());
    std::vector<std::uint64_t> kept;
    for (const auto& b : r->kept) {
      kept.push_back(b.index);
      // Checks each kept blob against the entry its own index names, so correct indices with
      // swapped contents would still fail.
      EXPECT_EQ(b.hash, children[b.index]);
      EXPECT_EQ(b.size, blobs[b.index].first);
      const util::Bytes want = test_data(b.size, blobs[b.index].second);
      EXPECT_EQ(leaf_bytes(b), std::vector<std::uint8_t>(want.begin(), want.end()));
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(r->kept_indices, c.indices);
  }
}

TEST(SizesQuery, RefusesARootTooLargeOrNotAHashSequenceAndSizesAnEmptyOne) {
  auto provider = std::make_shared<ScriptedProvider>();
  std::vector<Hash> four;
  for (std::uint32_t i = 0; i < 4; ++i) four.push_back(provider->add(test_data(10, i + 1)));
  const Hash root = provider->add_seq(four);
  const Hash not_seq = provider->add(test_data(100));
  const Hash empty = provider->add_seq({});
  auto conn = std::make_shared<TestConnection>(provider);
  // Four hashes make a root of 4 * 32 = 128 bytes, so the limit is inclusive: 128 passes and 127
  // is refused.
  auto exact = rt::block_on(request::get_hash_seq_and_sizes(conn, root, 128));
  EXPECT_TRUE(exact);
  auto over = rt::block_on(request::get_hash_seq_and_sizes(conn, root, 127));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), GetErrorKind::BadRequest);
  EXPECT_EQ(over.error().display(), "bad request");
  EXPECT_NE(over.error().report().find("size too large"), std::string::npos);
  // The 100 bytes are within the limit but are not a whole number of hashes (3 * 32 + 4), so this
  // refusal comes from the content and not from the size.
  auto invalid = rt::block_on(request::get_hash_seq_and_sizes(conn, not_seq, 1024));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), GetErrorKind::BadRequest);
  EXPECT_NE(invalid.error().report().find("invalid hash sequence"), std::string::npos);
  auto none = rt::block_on(request::get_hash_seq_and_sizes(conn, empty, 1024));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->sizes.empty());
  // The provider was never given this blob, so the failure surfaces at the root's header, as a
  // step error and not as a bad request.
  auto unknown = rt::block_on(request::get_hash_seq_and_sizes(conn, Hash::of(std::string_view("?")), 1024));
  ASSERT_FALSE(unknown);
  const auto* e = unknown.error().step_as<AtBlobHeaderNextError>();
  EXPECT_TRUE(e && e->kind() == AtBlobHeaderNextErrorKind::NotFound);
}

}  // namespace
}  // namespace ruvo_blobs::get
