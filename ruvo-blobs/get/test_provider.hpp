#pragma once
// What the fetcher's tests share: a scripted provider that answers Get
// requests from blobs in memory with the real encoder and can tamper with
// its answer (flip a byte, cut the stream, stall, serve another blob, lie
// about a size, add a byte), and a connection whose streams lead to it
// over in-memory pipes.

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "ruvo-blobs/api/stream.hpp"
#include "ruvo-blobs/format/hash_seq.hpp"
#include "ruvo-blobs/get/connection.hpp"
#include "ruvo-blobs/protocol/request.hpp"
#include "util/rt.hpp"
#include "vorn-tree/encode.hpp"
#include "vorn-tree/outboard.hpp"
#include "vorn-tree/test_util.hpp"

namespace ruvo_blobs::get::testing {

namespace rt = util::rt;
using vorn_tree::testing::test_data;

struct Tamper {
  // Byte offsets in the whole answer.
  std::optional<std::uint64_t> flip_at;
  std::optional<std::uint64_t> cut_at;    // finish the stream there
  std::optional<std::uint64_t> stall_at;  // send nothing more, keep the stream open
  // Serve the content of `second` where `first` is asked for.
  std::optional<std::pair<Hash, Hash>> swap;
  // Announce this size for the blob instead of its own.
  std::optional<std::pair<Hash, std::uint64_t>> size_of;
  bool extra_byte = false;
};

class ScriptedProvider {
 public:
  std::map<Hash, util::Bytes> blobs;
  Tamper tamper;
  // What the provider saw and sent, over every stream.
  std::vector<protocol::GetRequest> requests;
  std::uint64_t bytes_sent = 0;
  std::size_t streams = 0;

  Hash add(util::Bytes data) {
    Hash h = Hash::of(data.view());
    blobs[h] = std::move(data);
    return h;
  }
  // A collection of children; the root hash sequence's hash.
  Hash add_seq(const std::vector<Hash>& children) {
    return add(HashSeq::from_hashes(children).bytes());
  }

  // The whole answer to `req` as an honest provider gives it, before tampering.
  std::vector<std::uint8_t> answer(const protocol::GetRequest& req) const {
    std::vector<std::uint8_t> out;
    std::optional<HashSeq> seq;
    auto it = req.ranges.iter_non_empty();
    while (auto n = it.next()) {
      Hash h = req.hash;
      if (n->first > 0) {
        if (!seq) {
          auto root = blobs.find(req.hash);
          if (root == blobs.end()) break;
          auto s = HashSeq::try_from_bytes(root->second);
          if (!s) break;
          seq = *s;
        }
        auto c = seq->get(static_cast<std::size_t>(n->first - 1));
        if (!c) break;
        h = *c;
      }
      Hash served = h;
      if (tamper.swap && tamper.swap->first == h) served = tamper.swap->second;
      auto found = blobs.find(served);
      if (found == blobs.end()) break;
      auto ob = vorn_tree::create_outboard(found->second);
      auto wire = vorn_tree::encode_ranges_to_wire(found->second, ob, *n->second);
      EXPECT_TRUE(wire);
      if (!wire) break;
      if (tamper.size_of && tamper.size_of->first == h) {
        for (int i = 0; i < 8; ++i) (*wire)[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(tamper.size_of->second >> (8 * i));
      }
      out.insert(out.end(), wire->begin(), wire->end());
    }
    if (tamper.extra_byte) out.push_back(0x42);
    return out;
  }

  rt::awaitable<void> serve(std::unique_ptr<api::RecvStream> recv, std::unique_ptr<api::SendStream> send) {
    auto read_aw = api::recv_stream_read_bytes(*recv, protocol::MAX_REQUEST_SIZE + 1);
    auto bytes = co_await std::move(read_aw);
    if (!bytes || bytes->empty() || (*bytes)[0] != 0) co_return;
    auto body = util::ByteView(*bytes).subspan(1);
    auto decoded = protocol::decode_request_body(protocol::RequestType::Get, body);
    EXPECT_TRUE(decoded);
    if (!decoded) co_return;
    auto req = std::get<protocol::GetRequest>(*decoded);
    requests.push_back(req);
    auto out = answer(req);
    std::uint64_t limit = out.size();
    if (tamper.cut_at) limit = std::min<std::uint64_t>(limit, *tamper.cut_at);
    if (tamper.stall_at) limit = std::min<std::uint64_t>(limit, *tamper.stall_at);
    if (tamper.flip_at && *tamper.flip_at < out.size()) out[static_cast<std::size_t>(*tamper.flip_at)] ^= 0x01;
    // In pieces, as a network delivers it.
    for (std::uint64_t at = 0; at < limit;) {
      const std::uint64_t n = std::min<std::uint64_t>(limit - at, 5000);
      auto piece = util::Bytes::copy_from(util::ByteView(out).subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(n)));
      auto write_aw = send->write_chunk(std::move(piece));
      auto w = co_await std::move(write_aw);
      if (!w) co_return;
      bytes_sent += n;
      at += n;
    }
    if (tamper.stall_at && *tamper.stall_at < out.size()) {
      // Holds the stream open until the requester gives up on it.
      auto stop_aw = send->stopped();
      (void)co_await std::move(stop_aw);
      co_return;
    }
    (void)send->finish();
  }
};

class TestConnection final : public Connection {
 public:
  explicit TestConnection(std::shared_ptr<ScriptedProvider> p) : provider_(std::move(p)) {}
  bool fail_open = false;

  awaitable<util::Result<BiStream, util::Error>> open_bi() override {
    if (fail_open) co_return util::unexpected(util::Error("ConnectionError", "LocallyClosed", "closed"));
    auto to_provider = api::make_pipe();
    auto to_requester = api::make_pipe();
    ++provider_->streams;
    auto ex = co_await boost::asio::this_coro::executor;
    rt::spawn_detached(ex, serve(provider_, std::move(to_provider.recv), std::move(to_requester.send)));
    co_return BiStream{std::move(to_provider.send), std::move(to_requester.recv)};
  }

 private:
  static rt::awaitable<void> serve(std::shared_ptr<ScriptedProvider> p, std::unique_ptr<api::RecvStream> recv,
                                   std::unique_ptr<api::SendStream> send) {
    auto aw = p->serve(std::move(recv), std::move(send));
    co_await std::move(aw);
  }
  std::shared_ptr<ScriptedProvider> provider_;
};

}  // namespace ruvo_blobs::get::testing
