/*
 * Turns QUIC frames into bytes and back. Decoding reads a varint type, fills the matching frame
 * struct from the reader and hands types it does not know to the extension decoder; a payload is
 * decoded by repeating this until the reader is empty, checking each frame against the packet
 * type. Encoding visits the Frame variant and writes the type followed by the fields in the order
 * the decoder reads them. The header writers and their size functions are separate so that a
 * caller can budget space and append data itself. Errors carry the frame type they arose in.
 */
#include "ruvo/quic/frame.hpp"

#include <cstring>

#include "util/error.hpp"

namespace ruvo::quic {

namespace {

// Shorthand for a malformed frame: the error code is fixed and the type travels with the error so
// that a close can name it.
std::unexpected<TransportError> bad(std::uint64_t type, std::string why) {
  return wire_error(ErrorCode::FrameEncodingError, std::move(why), type);
}

// Merges several lambdas into one callable for std::visit by inheriting each one's call operator.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Reads the fields after the type, so the caller has already consumed it and says through `ecn`
// whether counts follow. Ranges come out from highest to lowest. On failure `f` may hold only part
// of the ranges.
WireResult<void> decode_ack_fields(Reader& r, std::uint64_t type, bool ecn, AckFrame& f) {
  auto vi = [&](std::uint64_t& v) { return r.varint(v); };
  const auto truncated = [&] { return bad(type, "truncated frame"); };
  // Clearing keeps the vector's capacity, which is what makes reusing a frame worthwhile.
  f.ranges.clear();
  f.ecn.reset();
  f.ack_delay = 0;
  std::uint64_t largest = 0, count = 0, first = 0;
  if (!vi(largest) || !vi(f.ack_delay) || !vi(count) || !vi(first)) return truncated();
  if (first > largest) return bad(type, "first ACK range below zero");
  // Each further range takes at least two bytes.
  if (count > r.remaining() / 2) return truncated();
  // Reserving comes after the count was held against the bytes left, so a tiny frame claiming a
  // huge count cannot cause a huge allocation. The extra one is the first range.
  f.ranges.reserve(static_cast<std::size_t>(count) + 1);
  f.ranges.push_back({largest - first, largest});
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t gap = 0, len = 0;
    if (!vi(gap) || !vi(len)) return truncated();
    std::uint64_t prev_smallest = f.ranges.back().smallest;
    // A gap is stored as one less than the number of missing packets, hence the 2. With the
    // previous range starting at 18 and gap 1, packets 17 and 16 are missing and the next range
    // ends at 18 - 1 - 2 = 15. Testing first keeps the unsigned subtraction from wrapping; gap + 2
    // cannot overflow since a varint is below 2^62.
    if (prev_smallest < gap + 2) return bad(type, "ACK gap below zero");
    std::uint64_t hi = prev_smallest - gap - 2;
    if (len > hi) return bad(type, "ACK range below zero");
    f.ranges.push_back({hi - len, hi});
  }
  if (ecn) {
    EcnCounts e;
    if (!vi(e.ect0) || !vi(e.ect1) || !vi(e.ce)) return truncated();
    f.ecn = e;
  }
  return {};
}

// Shared with the path variant of the frame, which is why the type is a parameter. The length is
// checked before the id is read, and a frame cut short is reported as truncated before its
// sequence numbers are compared.
WireResult<void> decode_new_connection_id_fields(Reader& r, std::uint64_t type, NewConnectionIdFrame& f) {
  std::uint8_t len = 0;
  ByteView cid, token;
  if (!r.varint(f.sequence) || !r.varint(f.retire_prior_to) || !r.u8(len)) return bad(type, "truncated frame");
  if (len < 1 || len > kMaxCidLen) return bad(type, "connection id length out of range");
  if (!r.bytes(len, cid) || !r.bytes(16, token)) return bad(type, "truncated frame");
  if (f.retire_prior_to > f.sequence) return bad(type, "retire prior to beyond sequence");
  f.cid = ConnectionId(cid);
  // The token is copied out of the payload, and the 16 bytes are known to be there because the
  // read above succeeded.
  std::memcpy(f.reset_token.data(), token.data(), 16);
  return {};
}

// The id length goes out as a single byte without a range check. The decoder accepts only 1 to
// kMaxCidLen, so the caller must supply an id of such a length.
void encode_new_connection_id_fields(Writer& w, const NewConnectionIdFrame& f) {
  w.varint(f.sequence);
  w.varint(f.retire_prior_to);
  w.u8(static_cast<std::uint8_t>(f.cid.size()));
  w.bytes(f.cid.view());
  w.bytes(f.reset_token);
}

// Consumes exactly one frame on success. On failure the reader may stand in the middle of the
// frame, and `out` may pair the new type with the previous frame's contents, so neither should be
// used further.
WireResult<void> decode_frame_into(Reader& r, DecodedFrame& out, FrameExtensions ext) {
  std::uint64_t type = 0;
  std::size_t tlen = 0;
  if (!r.varint(type, &tlen)) return bad(0, "truncated frame type");
  // The bytes 40 01 decode to type 1 but took two bytes where one suffices, so they are refused
  // even though the value is known.
  if (tlen != varint_size(type)) {
    return wire_error(ErrorCode::ProtocolViolation, "frame type not minimally encoded", type);
  }
  auto vi = [&](std::uint64_t& v) { return r.varint(v); };
  out.type = type;
  const auto truncated = [&] { return bad(type, "truncated frame"); };

  // STREAM occupies eight types whose low three bits are flags, so it is handled as a range ahead
  // of the switch.
  if (type >= frame_type::Stream && type <= 0x0f) {
    StreamFrame f;
    f.fin = (type & 0x01) != 0;
    if (!vi(f.stream_id)) return truncated();
    if ((type & 0x04) && !vi(f.offset)) return truncated();
    // Without the LEN bit the data runs to the end of the packet. This must be taken after the
    // offset is read, or the offset's own bytes would count as data.
    std::uint64_t len = r.remaining();
    if ((type & 0x02) && !vi(len)) return truncated();
    if (len > r.remaining()) return bad(type, "stream data beyond packet");
    // Both terms are below 2^62, so the 64-bit sum cannot wrap before it is compared.
    if (f.offset + len > kVarintMax) return bad(type, "stream offset beyond 2^62-1");
    r.bytes(static_cast<std::size_t>(len), f.data);
    out.frame = f;
    return {};
  }

  switch (type) {
    case frame_type::Padding: {
      PaddingFrame f;
      // The type byte was itself the first padding byte, and count starts at 1 to include it. Four
      // zero bytes therefore give count 4 in one frame instead of four frames.
      while (!r.empty() && r.rest()[0] == 0) {
        r.skip(1);
        ++f.count;
      }
      out.frame = f;
      return {};
    }
    case frame_type::Ping:
      out.frame = PingFrame{};
      return {};
    case frame_type::Ack:
    case frame_type::AckEcn: {
      // An ACK frame decoded before into `out` lends its ranges' storage.
      AckFrame* held = std::get_if<AckFrame>(&out.frame);
      // Here `f` refers into `out`, so the fields are decoded in place and nothing is assigned
      // afterwards.
      AckFrame& f = held ? *held : out.frame.emplace<AckFrame>();
      return decode_ack_fields(r, type, type == frame_type::AckEcn, f);
    }
    case frame_type::ResetStream: {
      ResetStreamFrame f;
      if (!vi(f.stream_id) || !vi(f.error_code) || !vi(f.final_size)) return truncated();
      out.frame = f;
      return {};
    }
    case frame_type::StopSending: {
      StopSendingFrame f;
      if (!vi(f.stream_id) || !vi(f.error_code)) return truncated();
      out.frame = f;
      return {};
    }
    case frame_type::Crypto: {
      CryptoFrame f;
      std::uint64_t len = 0;
      if (!vi(f.offset) || !vi(len)) return truncated();
      if (len > r.remaining()) return bad(type, "crypto data beyond packet");
      if (f.offset + len > kVarintMax) return bad(type, "crypto offset beyond 2^62-1");
      r.bytes(static_cast<std::size_t>(len), f.data);
      out.frame = f;
      return {};
    }
    case frame_type::NewToken: {
      NewTokenFrame f;
      std::uint64_t len = 0;
      if (!vi(len)) return truncated();
      // A zero length is well formed as a varint but a token must have content, so it gets its own
      // error.
      if (len == 0) return bad(type, "empty token");
      if (len > r.remaining()) return truncated();
      r.bytes(static_cast<std::size_t>(len), f.token);
      out.frame = f;
      return {};
    }
    case frame_type::MaxData: {
      MaxDataFrame f;
      if (!vi(f.maximum)) return truncated();
      out.frame = f;
      return {};
    }
    case frame_type::MaxStreamData: {
      MaxStreamDataFrame f;
      if (!vi(f.stream_id) || !vi(f.maximum)) return truncated();
      out.frame = f;
      return {};
    }
    case frame_type::MaxStreamsBidi:
    case frame_type::MaxStreamsUni: {
      MaxStreamsFrame f;
      f.bidi = type == frame_type::MaxStreamsBidi;
      if (!vi(f.maximum)) return truncated();
      // A count of exactly 2^60 is accepted; only larger ones fail.
      if (f.maximum > kMaxStreamCount) return bad(type, "stream count beyond 2^60");
      out.frame = f;
      return {};
    }
    case frame_type::DataBlocked: {
      DataBlockedFrame f;
      if (!vi(f.limit)) return truncated();
      out.frame = f;
      return {};
    }
    case frame_type::StreamDataBlocked: {
      StreamDataBlockedFrame f;
      if (!vi(f.stream_id) || !vi(f.limit)) return truncated();
      out.frame = f;
      return {};
    }
    case frame_type::StreamsBlockedBidi:
    case frame_type::StreamsBlockedUni: {
      StreamsBlockedFrame f;
      f.bidi = type == frame_type::StreamsBlockedBidi;
      if (!vi(f.limit)) return truncated();
      if (f.limit > kMaxStreamCount) return bad(type, "stream count beyond 2^60");
      out.frame = f;
      return {};
    }
    case frame_type::NewConnectionId: {
      // Decoded into a local first, so a failure leaves the frame held in `out` untouched.
      NewConnectionIdFrame f;
      if (auto res = decode_new_connection_id_fields(r, type, f); !res) return res;
      out.frame = f;
      return {};
    }
    case frame_type::RetireConnectionId: {
      RetireConnectionIdFrame f;
      if (!vi(f.sequence)) return truncated();
      out.frame = f;
      return {};
    }
    case frame_type::PathChallenge:
    case frame_type::PathResponse: {
      ByteView d;
      if (!r.bytes(8, d)) return truncated();
      std::array<std::uint8_t, 8> a{};
      std::memcpy(a.data(), d.data(), 8);
      if (type == frame_type::PathChallenge) {
        out.frame = PathChallengeFrame{a};
      } else {
        out.frame = PathResponseFrame{a};
      }
      return {};
    }
    case frame_type::ConnectionClose:
    case frame_type::ConnectionCloseApp: {
      ConnectionCloseFrame f;
      f.application = type == frame_type::ConnectionCloseApp;
      std::uint64_t len = 0;
      if (!vi(f.error_code)) return truncated();
      // Only a transport close has the field naming the offending frame type. Reading it for an
      // application close would swallow the reason length.
      if (!f.application && !vi(f.frame_type)) return truncated();
      if (!vi(len)) return truncated();
      if (len > r.remaining()) return truncated();
      r.bytes(static_cast<std::size_t>(len), f.reason);
      out.frame = f;
      return {};
    }
    case frame_type::HandshakeDone:
      out.frame = HandshakeDoneFrame{};
      return {};
    default:
      // Extension types and wholly unknown ones both land here; `ext` tells the extension decoder
      // which are enabled.
      return decode_extension_frame(type, r, out, ext);
  }
}

WireResult<DecodedFrame> decode_frame(Reader& r, FrameExtensions ext) {
  DecodedFrame out;
  if (auto res = decode_frame_into(r, out, ext); !res) return std::unexpected(std::move(res.error()));
  return out;
}

// The extension table is asked first and its answer is final. An empty answer means the type is
// not its concern and the rules below apply.
bool frame_allowed(std::uint64_t type, PacketType pt) {
  if (auto ext = extension_frame_allowed(type, pt)) return *ext;
  switch (pt) {
    case PacketType::Initial:
    case PacketType::Handshake:
      // Handshake packets work from a list of permitted types, so anything not named is refused,
      // including the application close.
      return type == frame_type::Padding || type == frame_type::Ping || type == frame_type::Ack ||
             type == frame_type::AckEcn || type == frame_type::Crypto ||
             type == frame_type::ConnectionClose;
    case PacketType::ZeroRtt:
      // This is a list of exclusions instead: a type not named passes. Unknown types are turned
      // away by the decoder before this is asked.
      return !(type == frame_type::Ack || type == frame_type::AckEcn ||
               type == frame_type::Crypto || type == frame_type::NewToken ||
               type == frame_type::PathResponse || type == frame_type::RetireConnectionId ||
               type == frame_type::HandshakeDone);
    case PacketType::OneRtt:
      return true;
    default:
      return false;
  }
}

// Elements past the returned count are leftovers from an earlier call and must be ignored. On an
// error no count is returned, though some elements may already be overwritten.
WireResult<std::size_t> decode_frames_into(ByteView payload, PacketType pt, std::vector<DecodedFrame>& out,
                                           FrameExtensions ext) {
  Reader r(payload);
  if (r.empty()) return wire_error(ErrorCode::ProtocolViolation, "packet without frames");
  std::size_t n = 0;
  while (!r.empty()) {
    if (n == out.size()) out.emplace_back();
    // Taken after the vector may have grown, since growth can move the elements and leave an
    // earlier reference dangling.
    DecodedFrame& f = out[n];
    if (auto res = decode_frame_into(r, f, ext); !res) return std::unexpected(std::move(res.error()));
    // Checked after decoding, so a malformed frame reports its encoding error even where its type
    // is not permitted either.
    if (!frame_allowed(f.type, pt)) {
      return wire_error(ErrorCode::ProtocolViolation,
                        std::string("frame not allowed in ") + packet_type_name(pt), f.type);
    }
    ++n;
  }
  return n;
}

WireResult<std::vector<DecodedFrame>> decode_frames(ByteView payload, PacketType pt, FrameExtensions ext) {
  std::vector<DecodedFrame> out;
  auto n = decode_frames_into(payload, pt, out, ext);
  if (!n) return std::unexpected(std::move(n.error()));
  out.resize(*n);
  return out;
}

// Works by exclusion, so a newly added frame type elicits an acknowledgement unless it is listed
// here.
bool ack_eliciting(std::uint64_t type) {
  return !(type == frame_type::Padding || type == frame_type::Ack || type == frame_type::AckEcn ||
           type == frame_type::PathAck || type == frame_type::PathAckEcn ||
           type == frame_type::ConnectionClose || type == frame_type::ConnectionCloseApp);
}

// Without a length the frame extends to the end of the packet, so nothing may follow its data. For
// stream 1, offset 0, 10 bytes, with length and no fin, the header is 0a 01 0a.
void write_stream_frame_header(Writer& w, std::uint64_t stream_id, std::uint64_t offset,
                               std::size_t len, bool fin, bool with_length) {
  std::uint8_t t = 0x08;
  if (offset != 0) t |= 0x04;
  if (with_length) t |= 0x02;
  if (fin) t |= 0x01;
  w.u8(t);
  w.varint(stream_id);
  if (offset != 0) w.varint(offset);
  if (with_length) w.varint(len);
}

// Must make the same choices as the writer above, or space reserved from it will be wrong. Fin
// needs no parameter because it only sets a bit in the type byte. Stream 4 at offset 10 without
// length takes 3 bytes.
std::size_t stream_frame_header_size(std::uint64_t stream_id, std::uint64_t offset,
                                     std::size_t len, bool with_length) {
  return 1 + varint_size(stream_id) + (offset ? varint_size(offset) : 0) +
         (with_length ? varint_size(len) : 0);
}

void write_crypto_frame_header(Writer& w, std::uint64_t offset, std::size_t len) {
  w.u8(static_cast<std::uint8_t>(frame_type::Crypto));
  w.varint(offset);
  w.varint(len);
}

// The offset 70000 needs a 4-byte varint, so with 10 bytes of data the header is 1 + 4 + 1 = 6
// bytes.
std::size_t crypto_frame_header_size(std::uint64_t offset, std::size_t len) {
  return 1 + varint_size(offset) + varint_size(len);
}

void encode_ack_frame(Writer& w, const AckFrame& f) {
  w.u8(f.ecn ? frame_type::AckEcn : frame_type::Ack);
  encode_ack_fields(w, f);
}

// Writes what decode_ack_fields reads. Ranges must run from highest to lowest with at least one
// missing packet between neighbours; otherwise the unsigned gap would wrap.
void encode_ack_fields(Writer& w, const AckFrame& f) {
  if (f.ranges.empty()) util::panic("ACK frame without ranges");
  w.varint(f.ranges[0].largest);
  w.varint(f.ack_delay);
  // The first range is not counted, having its own field without a gap.
  w.varint(f.ranges.size() - 1);
  w.varint(f.ranges[0].largest - f.ranges[0].smallest);
  for (std::size_t i = 1; i < f.ranges.size(); ++i) {
    // A range starting at 18 followed by one ending at 15 gives 18 - 15 - 2 = 1.
    w.varint(f.ranges[i - 1].smallest - f.ranges[i].largest - 2);
    w.varint(f.ranges[i].largest - f.ranges[i].smallest);
  }
  if (f.ecn) {
    w.varint(f.ecn->ect0);
    w.varint(f.ecn->ect1);
    w.varint(f.ecn->ce);
  }
}

void encode_frame(Writer& w, const Frame& frame) {
  // The generic lambda at the end takes the frame types without a lambda of their own, which are
  // the extension frames. An exact match wins over it, so adding a core frame without its own
  // lambda would send it there.
  std::visit(
      Overloaded{
          [&](const PaddingFrame& f) {
            // The count includes the byte that serves as the type, so no separate type is written.
            for (std::size_t i = 0; i < f.count; ++i) w.u8(0);
          },
          [&](const PingFrame&) { w.u8(frame_type::Ping); },
          [&](const AckFrame& f) { encode_ack_frame(w, f); },
          [&](const ResetStreamFrame& f) {
            w.u8(frame_type::ResetStream);
            w.varint(f.stream_id);
            w.varint(f.error_code);
            w.varint(f.final_size);
          },
          [&](const StopSendingFrame& f) {
            w.u8(frame_type::StopSending);
            w.varint(f.stream_id);
            w.varint(f.error_code);
          },
          [&](const CryptoFrame& f) {
            write_crypto_frame_header(w, f.offset, f.data.size());
            w.bytes(f.data);
          },
          [&](const NewTokenFrame& f) {
            w.u8(frame_type::NewToken);
            w.varint(f.token.size());
            w.bytes(f.token);
          },
          [&](const StreamFrame& f) {
            // The length is written in every case, so other frames can follow this one in the
            // packet.
            write_stream_frame_header(w, f.stream_id, f.offset, f.data.size(), f.fin, true);
            w.bytes(f.data);
          },
          [&](const MaxDataFrame& f) {
            w.u8(frame_type::MaxData);
            w.varint(f.maximum);
          },
          [&](const MaxStreamDataFrame& f) {
            w.u8(frame_type::MaxStreamData);
            w.varint(f.stream_id);
            w.varint(f.maximum);
          },
          [&](const MaxStreamsFrame& f) {
            w.u8(f.bidi ? frame_type::MaxStreamsBidi : frame_type::MaxStreamsUni);
            w.varint(f.maximum);
          },
          [&](const DataBlockedFrame& f) {
            w.u8(frame_type::DataBlocked);
            w.varint(f.limit);
          },
          [&](const StreamDataBlockedFrame& f) {
            w.u8(frame_type::StreamDataBlocked);
            w.varint(f.stream_id);
            w.varint(f.limit);
          },
          [&](const StreamsBlockedFrame& f) {
            w.u8(f.bidi ? frame_type::StreamsBlockedBidi : frame_type::StreamsBlockedUni);
            w.varint(f.limit);
          },
          [&](const NewConnectionIdFrame& f) {
            w.u8(frame_type::NewConnectionId);
            encode_new_connection_id_fields(w, f);
          },
          [&](const RetireConnectionIdFrame& f) {
            w.u8(frame_type::RetireConnectionId);
            w.varint(f.sequence);
          },
          [&](const PathChallengeFrame& f) {
            w.u8(frame_type::PathChallenge);
            w.bytes(f.data);
          },
          [&](const PathResponseFrame& f) {
            w.u8(frame_type::PathResponse);
            w.bytes(f.data);
          },
          [&](const ConnectionCloseFrame& f) {
            w.u8(f.application ? frame_type::ConnectionCloseApp : frame_type::ConnectionClose);
            w.varint(f.error_code);
            if (!f.application) w.varint(f.frame_type);
            w.varint(f.reason.size());
            w.bytes(f.reason);
          },
          [&](const HandshakeDoneFrame&) { w.u8(frame_type::HandshakeDone); },
          [&](const auto& f) { encode_extension_frame(w, f); },
      },
      frame);
}

// Encodes into a scratch buffer and measures it. The size therefore agrees with encode_frame, at
// the cost of a full encoding.
std::size_t encoded_size(const Frame& f) {
  Buffer tmp;
  Writer w(tmp);
  encode_frame(w, f);
  return tmp.size();
}

}  // namespace ruvo::quic
