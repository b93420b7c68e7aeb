#pragma once
// Fetch planning: what the local store already holds of a content, so a
// resumed or repeated download asks the provider only for what is missing.
// Reads the store only; never writes it, never touches the network.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ruvo-blobs/api/store.hpp"
#include "ruvo-blobs/format/hash.hpp"
#include "ruvo-blobs/format/range_spec.hpp"
#include "ruvo-blobs/protocol/request.hpp"

namespace ruvo_blobs::get {

using protocol::GetRequest;

// Raw: the root whole and no child; HashSeq: the root and every child whole.
GetRequest request_for_content(const HashAndFormat& content);

struct NonRawLocalInfo {
  // The requested children whose hash lies in the held part of the root.
  std::map<std::uint64_t, Hash> hash_seq;
  // One entry per hash of `hash_seq`.
  std::map<Hash, api::Bitfield> bitfields;
};

class LocalInfo {
 public:
  LocalInfo(std::shared_ptr<const GetRequest> request, api::Bitfield bitfield, std::optional<NonRawLocalInfo> children)
      : request_(std::move(request)), bitfield_(std::move(bitfield)), children_(std::move(children)) {}

  const GetRequest& request() const { return *request_; }
  const api::Bitfield& bitfield() const { return bitfield_; }
  const std::optional<NonRawLocalInfo>& children() const { return children_; }

  // The store holds every range the request asks for.
  bool is_complete() const;
  // Wanted bytes already held.
  std::uint64_t local_bytes() const;
  // A request for the same root that asks only for what is not held.
  GetRequest missing() const;

 private:
  bool root_complete() const;
  std::uint64_t root_child_count() const { return bitfield_.size / 32; }
  std::shared_ptr<const GetRequest> request_;
  api::Bitfield bitfield_;
  std::optional<NonRawLocalInfo> children_;
};

// `request` asking nothing of the children at `indices` (ascending), which
// the caller has whole; the root and every other child as they were.
GetRequest without_children(const GetRequest& request, const std::vector<std::uint64_t>& indices);

// Fails only with the store's error from an observation.
util::rt::awaitable<api::RequestResult<LocalInfo>> local_info(api::Store store, HashAndFormat content);

}  // namespace ruvo_blobs::get
