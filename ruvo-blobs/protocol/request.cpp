/*
 * Turns blob requests into stream bytes and back. encode_request writes a type byte and then the
 * body through the encode overload for its kind. On the receiving side request_type_from_byte maps
 * that byte, and decode_request_body reads the remaining fields in the order the encoders wrote
 * them, returning the first field's failure as a value. A push also carries its body length, which
 * PushLengthReader collects byte by byte. Observe updates use their own length-framed format.
 */
#include "ruvo-blobs/protocol/request.hpp"

namespace ruvo_blobs::protocol {

namespace codec = util::codec;

// A switch rather than a cast, because the values have gaps: a byte such as 2 or 7 gives nullopt
// and never becomes an enumerator that does not exist.
std::optional<RequestType> request_type_from_byte(std::uint8_t b) {
  switch (b) {
    case 0: return RequestType::Get;
    case 1: return RequestType::Observe;
    case 8: return RequestType::Push;
    case 9: return RequestType::GetMany;
    default: return std::nullopt;
  }
}

std::string_view request_type_name(RequestType t) {
  switch (t) {
    case RequestType::Get: return "Get";
    case RequestType::Observe: return "Observe";
    case RequestType::Push: return "Push";
    case RequestType::GetMany: break;
  }
  return "GetMany";
}

// The visitor has one overload for each alternative and no generic one, so a new alternative of
// BlobRequest does not compile until it is given a type here.
RequestType request_type(const BlobRequest& r) {
  struct V {
    RequestType operator()(const GetRequest&) const { return RequestType::Get; }
    RequestType operator()(const ObserveWireRequest&) const { return RequestType::Observe; }
    RequestType operator()(const PushRequest&) const { return RequestType::Push; }
    RequestType operator()(const GetManyRequest&) const { return RequestType::GetMany; }
  };
  return std::visit(V{}, r);
}

// ---- bodies

void encode(codec::Writer& w, const GetRequest& v) {
  w.raw(v.hash.as_bytes());
  encode(w, EncodedRangeSetSeq::from_seq(v.ranges));
}

void encode(codec::Writer& w, const GetManyRequest& v) {
  // The count comes first because hashes are raw 32-byte runs without a separator. An empty list
  // writes 0 and goes straight on to the ranges.
  w.varint(v.hashes.size());
  for (const auto& h : v.hashes) w.raw(h.as_bytes());
  encode(w, EncodedRangeSetSeq::from_seq(v.ranges));
}

void encode(codec::Writer& w, const ObserveWireRequest& v) {
  w.raw(v.hash.as_bytes());
  // These ranges are already in wire form, so the conversion the other kinds need is left out.
  encode(w, v.ranges);
}

void encode(codec::Writer& w, const PushRequest& v) {
  w.raw(v.hash.as_bytes());
  encode(w, EncodedRangeSetSeq::from_seq(v.ranges));
}

void encode_body(codec::Writer& w, const BlobRequest& v) {
  std::visit([&](const auto& x) { encode(w, x); }, v);
}

namespace {

codec::DecodeResult<Hash> decode_hash(codec::Reader& r) {
  auto a = r.array<32>();
  if (!a) return util::unexpected(a.error());
  return Hash(*a);
}

// Ranges that decode but do not validate make the whole request an invalid
// value; their text is not kept.
codec::DecodeResult<ChunkRangeSetSeq> decode_seq(codec::Reader& r) {
  // Two stages: the bytes are first parsed into the wire form, then turned into a validated
  // sequence.
  auto wire = decode_encoded_range_set_seq(r);
  if (!wire) return util::unexpected(wire.error());
  auto seq = chunk_range_set_seq_from_wire(*wire);
  if (!seq) return util::unexpected(codec::DecodeError(codec::DecodeErrorKind::InvalidValue));
  return std::move(*seq);
}

}  // namespace

codec::DecodeResult<GetRequest> decode_get_request(codec::Reader& r) {
  auto h = decode_hash(r);
  if (!h) return util::unexpected(h.error());
  auto s = decode_seq(r);
  if (!s) return util::unexpected(s.error());
  return GetRequest{*h, std::move(*s)};
}

codec::DecodeResult<GetManyRequest> decode_get_many_request(codec::Reader& r) {
  auto n = r.count();
  if (!n) return util::unexpected(n.error());
  GetManyRequest out;
  // The count is the peer's word: reserve only what the input can hold.
  out.hashes.reserve(r.reservable(*n, 32));
  // Stops at the first hash the input cannot fill: a count of 2^62 followed by two hashes fails on
  // the third pass.
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto h = decode_hash(r);
    if (!h) return util::unexpected(h.error());
    out.hashes.push_back(*h);
  }
  auto s = decode_seq(r);
  if (!s) return util::unexpected(s.error());
  out.ranges = std::move(*s);
  return out;
}

codec::DecodeResult<ObserveWireRequest> decode_observe_request(codec::Reader& r) {
  auto h = decode_hash(r);
  if (!h) return util::unexpected(h.error());
  auto s = decode_encoded_range_set(r);
  if (!s) return util::unexpected(s.error());
  return ObserveWireRequest{*h, std::move(*s)};
}

codec::DecodeResult<PushRequest> decode_push_request(codec::Reader& r) {
  auto h = decode_hash(r);
  if (!h) return util::unexpected(h.error());
  auto s = decode_seq(r);
  if (!s) return util::unexpected(s.error());
  return PushRequest{*h, std::move(*s)};
}

// `body` starts after the type byte and, for a push, after the length prefix as well.
codec::DecodeResult<BlobRequest> decode_request_body(RequestType t, util::ByteView body) {
  codec::Reader r(body);
  // The four decoders return different result types; this lifts each into the variant and passes
  // an error through unchanged.
  auto wrap = [](auto res) -> codec::DecodeResult<BlobRequest> {
    if (!res) return util::unexpected(res.error());
    return BlobRequest(std::move(*res));
  };
  switch (t) {
    case RequestType::Get: return wrap(decode_get_request(r));
    case RequestType::Observe: return wrap(decode_observe_request(r));
    case RequestType::Push: return wrap(decode_push_request(r));
    case RequestType::GetMany: break;
  }
  return wrap(decode_get_many_request(r));
}

// Encodes the whole body just to measure it. The type byte and a push's length prefix are not
// counted.
std::size_t encoded_body_len(const BlobRequest& v) {
  codec::Writer w;
  encode_body(w, v);
  return w.buffer().size();
}

// ---- the requester's request

std::pair<std::string_view, std::string_view> error_names(RequestTooBigKind) {
  return {"RequestTooBig", "RequestTooBig"};
}

RequestTooBig::RequestTooBig(std::source_location loc)
    : TypedError(RequestTooBigKind::RequestTooBig, "request too big", loc) {}

util::Result<util::Bytes, RequestTooBig> encode_request(const BlobRequest& v) {
  codec::Writer w;
  const auto t = request_type(v);
  w.u8(static_cast<std::uint8_t>(t));
  if (t == RequestType::Push) {
    // The length precedes the body on the wire, so the body is encoded into its own buffer to be
    // measured first.
    codec::Writer body;
    encode_body(body, v);
    // For a push the limit covers the body alone, the same bound PushLengthReader applies. A body
    // of exactly 1048576 bytes passes and gives 1 + 3 + 1048576 bytes in all.
    if (body.buffer().size() > MAX_REQUEST_SIZE) return util::unexpected(RequestTooBig());
    w.varint(body.buffer().size());
    w.raw(body.buffer());
    return util::Bytes(w.take());
  }
  encode_body(w, v);
  // Here the type byte counts too, so the body can have at most 1048575 bytes.
  if (w.buffer().size() > MAX_REQUEST_SIZE) return util::unexpected(RequestTooBig());
  return util::Bytes(w.take());
}

// ---- the push length prefix

std::optional<util::IoResult<std::uint64_t>> PushLengthReader::feed(std::uint8_t b) {
  // Each byte adds seven bits, lowest group first: 0x80 0x80 0x40 gives 0x40 << 14 = 1048576. The
  // state is not reset after an answer, so one reader serves one prefix.
  const unsigned shift = 7 * count_;
  const std::uint64_t bits = b & 0x7f;
  // Anything at or above 2^32 is refused anyway; keep the value small.
  if (shift >= 32) {
    // Reached from the sixth byte on (shift 35). Zero groups are accepted as padding; a set bit is
    // only remembered, and refused once the last byte arrives.
    if (bits != 0) over_ = true;
  } else {
    value_ |= bits << shift;
  }
  ++count_;
  if (b & 0x80) {
    // Fails on the tenth byte itself, without waiting for an eleventh.
    if (count_ == 10) return util::IoResult<std::uint64_t>(
        util::unexpected(util::IoError(util::IoKind::InvalidData, "Varint is too large for u64")));
    return std::nullopt;
  }
  if (over_ || value_ > MAX_REQUEST_SIZE)
    return util::IoResult<std::uint64_t>(
        util::unexpected(util::IoError(util::IoKind::InvalidData, "length prefix too large")));
  return util::IoResult<std::uint64_t>(value_);
}

// ---- observe updates

util::Bytes encode_observe_update(const ObserveItem& item) {
  codec::Writer w;
  // The length leaves itself out and must match what the next call writes, since the decoder cuts
  // the frame by it. An empty item is 0x02 0x00 0x00: length 2, size 0, no widths.
  w.varint(encoded_range_set_entry_encoded_len(item.size, item.ranges));
  encode_range_set_entry(w, item.size, item.ranges);
  return util::Bytes(w.take());
}

codec::DecodeResult<ObserveItem> decode_observe_update(codec::Reader& r) {
  auto m = r.varint_u64();
  if (!m) return util::unexpected(m.error());
  // Compared as 64 bits before the cast below, so a huge length cannot be shortened into one that
  // fits.
  if (*m > r.remaining()) return util::unexpected(codec::DecodeError(codec::DecodeErrorKind::UnexpectedEnd));
  auto frame = r.raw(static_cast<std::size_t>(*m));
  if (!frame) return util::unexpected(frame.error());
  // A reader over the frame alone keeps a bad inner count from running into the next update.
  codec::Reader fr(*frame);
  auto size = fr.varint_u64();
  if (!size) return util::unexpected(size.error());
  auto set = decode_encoded_range_set(fr);
  if (!set) return util::unexpected(set.error());
  // Unlike a request body, a frame must be used up exactly; leftover bytes make it invalid.
  if (!fr.at_end()) return util::unexpected(codec::DecodeError(codec::DecodeErrorKind::InvalidValue));
  return ObserveItem{*size, std::move(*set)};
}

}  // namespace ruvo_blobs::protocol
