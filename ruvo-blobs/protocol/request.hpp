#pragma once
// The blob transfer protocol's bytes on a request stream: the request kinds,
// their bodies in the compact encoding, the requester's one-buffer request,
// the push length prefix and the observe update framing.
//
// Decoders are strict: a body that does not decode, or whose ranges do not
// validate, is refused; bytes after the last field
// are ignored; nothing reserves memory beyond what the input can hold.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "ruvo-blobs/format/hash.hpp"
#include "ruvo-blobs/format/range_spec.hpp"
#include "util/bytes.hpp"
#include "util/codec.hpp"
#include "util/error.hpp"

namespace ruvo_blobs::protocol {

// Largest request body the provider reads, and largest whole request
// (type byte included) the requester sends.
inline constexpr std::size_t MAX_REQUEST_SIZE = 1048576;
inline constexpr std::string_view ALPN = "/ruvo-bytes/4";

// QUIC application codes with which a request stream is reset or stopped.
inline constexpr std::uint64_t ERR_PERMISSION = 1;
inline constexpr std::uint64_t ERR_LIMIT = 2;
inline constexpr std::uint64_t ERR_INTERNAL = 3;

enum class RequestType : std::uint8_t { Get = 0, Observe = 1, Push = 8, GetMany = 9 };
// Only 0, 1, 8 and 9 are request types.
std::optional<RequestType> request_type_from_byte(std::uint8_t b);
std::string_view request_type_name(RequestType t);

struct GetRequest {
  Hash hash;
  ChunkRangeSetSeq ranges;
  friend bool operator==(const GetRequest&, const GetRequest&) = default;
};
// `ranges` offset i applies to hashes[i].
struct GetManyRequest {
  std::vector<Hash> hashes;
  ChunkRangeSetSeq ranges;
  friend bool operator==(const GetManyRequest&, const GetManyRequest&) = default;
};
struct ObserveWireRequest {
  Hash hash;
  EncodedRangeSet ranges;
  friend bool operator==(const ObserveWireRequest&, const ObserveWireRequest&) = default;
};
struct PushRequest {
  Hash hash;
  ChunkRangeSetSeq ranges;
  friend bool operator==(const PushRequest&, const PushRequest&) = default;
};

using BlobRequest = std::variant<GetRequest, ObserveWireRequest, PushRequest, GetManyRequest>;
RequestType request_type(const BlobRequest& r);

// ---- bodies

void encode(util::codec::Writer& w, const GetRequest& v);
void encode(util::codec::Writer& w, const GetManyRequest& v);
void encode(util::codec::Writer& w, const ObserveWireRequest& v);
void encode(util::codec::Writer& w, const PushRequest& v);
void encode_body(util::codec::Writer& w, const BlobRequest& v);

util::codec::DecodeResult<GetRequest> decode_get_request(util::codec::Reader& r);
util::codec::DecodeResult<GetManyRequest> decode_get_many_request(util::codec::Reader& r);
util::codec::DecodeResult<ObserveWireRequest> decode_observe_request(util::codec::Reader& r);
util::codec::DecodeResult<PushRequest> decode_push_request(util::codec::Reader& r);
// The body of a request of kind `t`; trailing bytes are ignored.
util::codec::DecodeResult<BlobRequest> decode_request_body(RequestType t, util::ByteView body);

// Bytes of the body's encoding (what a push counts as read).
std::size_t encoded_body_len(const BlobRequest& v);

// ---- the requester's request

// "request too big": the type byte and body exceed MAX_REQUEST_SIZE.
enum class RequestTooBigKind { RequestTooBig };
std::pair<std::string_view, std::string_view> error_names(RequestTooBigKind k);
class RequestTooBig : public util::TypedError<RequestTooBigKind> {
 public:
  explicit RequestTooBig(std::source_location loc = std::source_location::current());
};

// Type byte then body, in one buffer, for Get, GetMany and Observe (the
// requester finishes its send half after it); for Push the type byte, the
// varint body length and the body (the pushed blobs follow).
util::Result<util::Bytes, RequestTooBig> encode_request(const BlobRequest& v);

// ---- the push length prefix, read one byte at a time

class PushLengthReader {
 public:
  // Takes the next byte: nothing while more bytes are needed, else the
  // length or the invalid-data error ("Varint is too large for u64" after
  // ten bytes with the top bit set, "length prefix too large" above
  // MAX_REQUEST_SIZE).
  std::optional<util::IoResult<std::uint64_t>> feed(std::uint8_t b);

 private:
  std::uint64_t value_ = 0;
  unsigned count_ = 0;
  bool over_ = false;  // bits beyond 64
};

// ---- observe updates

struct ObserveItem {
  std::uint64_t size = 0;
  EncodedRangeSet ranges;
  friend bool operator==(const ObserveItem&, const ObserveItem&) = default;
};
// Varint length M of the item, then the item.
util::Bytes encode_observe_update(const ObserveItem& item);
// One framed update from `r` (the whole frame must be there).
util::codec::DecodeResult<ObserveItem> decode_observe_update(util::codec::Reader& r);

}  // namespace ruvo_blobs::protocol
