// Frame decoding on arbitrary payloads, for every packet type, without and
// with the extensions' frames (multipath, address discovery, NAT
// traversal).  What decodes in a 1-RTT packet must re-encode and decode to
// the same bytes.  For the other packet types the payload must decode
// exactly when it decodes in a 1-RTT packet and every frame is one that
// packet type may carry (the table below, written apart from the
// decoder's); when it does not because of a frame, the error is
// PROTOCOL_VIOLATION naming the first such frame.  What decodes without the
// extensions decodes the same with them.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.hpp"
#include "ruvo/quic/frame.hpp"

namespace {

using namespace ruvo::quic;

bool multipath_or_nat(std::uint64_t type) {
  namespace ft = frame_type;
  return (type >= ft::PathAck && type <= ft::PathAckEcn) || (type >= ft::PathAbandon && type <= ft::PathCidsBlocked) ||
         (type >= ft::AddIpv4Address && type <= ft::RemoveAddress);
}

bool permitted(std::uint64_t type, PacketType pt) {
  namespace ft = frame_type;
  // Multipath and NAT traversal: 1-RTT only.  OBSERVED_ADDRESS: the
  // application data space (0-RTT and 1-RTT).
  if (multipath_or_nat(type)) return pt == PacketType::OneRtt;
  if (type == ft::ObservedAddressV4 || type == ft::ObservedAddressV6) {
    return pt == PacketType::OneRtt || pt == PacketType::ZeroRtt;
  }
  switch (pt) {
    case PacketType::OneRtt:
      return true;
    case PacketType::Initial:
    case PacketType::Handshake:
      // PADDING, PING, ACK, CRYPTO and the transport CONNECTION_CLOSE only.
      return type == ft::Padding || type == ft::Ping || type == ft::Ack || type == ft::AckEcn ||
             type == ft::Crypto || type == ft::ConnectionClose;
    case PacketType::ZeroRtt:
      // Neither acknowledgements, handshake data, tokens, path responses,
      // retirements nor HANDSHAKE_DONE: the client has no 1-RTT keys yet.
      switch (type) {
        case ft::Ack: case ft::AckEcn: case ft::Crypto: case ft::NewToken: case ft::PathResponse:
        case ft::RetireConnectionId: case ft::HandshakeDone:
          return false;
        default:
          return true;
      }
    default:
      return false;  // Retry and version negotiation carry no frames
  }
}

Buffer encode_all(const std::vector<DecodedFrame>& frames) {
  Buffer out;
  Writer w(out);
  for (const auto& f : frames) encode_frame(w, f.frame);
  return out;
}

// The properties for one set of known extensions; the 1-RTT decoding.
WireResult<std::vector<DecodedFrame>> check(ByteView payload, FrameExtensions ext) {
  auto one = decode_frames(payload, PacketType::OneRtt, ext);

  static constexpr PacketType kOthers[] = {PacketType::Initial, PacketType::Handshake, PacketType::ZeroRtt,
                                           PacketType::Retry, PacketType::VersionNegotiation};
  for (PacketType pt : kOthers) {
    auto got = decode_frames(payload, pt, ext);
    if (!one) {
      FUZZ_CHECK(!got);
      continue;
    }
    const DecodedFrame* first_bad = nullptr;
    for (const auto& f : *one) {
      if (!permitted(f.type, pt)) {
        first_bad = &f;
        break;
      }
    }
    if (!first_bad) {
      FUZZ_CHECK(got);
      FUZZ_CHECK(got->size() == one->size());
      for (std::size_t i = 0; i < got->size(); ++i) FUZZ_CHECK((*got)[i].type == (*one)[i].type);
    } else {
      FUZZ_CHECK(!got);
      FUZZ_CHECK(got.error().error_code() == ErrorCode::ProtocolViolation);
      FUZZ_CHECK(got.error().frame_type == first_bad->type);
    }
  }

  if (!one) return one;
  Buffer once = encode_all(*one);
  auto again = decode_frames(once, PacketType::OneRtt, ext);
  FUZZ_CHECK(again);
  FUZZ_CHECK(encode_all(*again) == once);
  return one;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView payload(data, size);
  auto plain = check(payload, FrameExtensions{});
  auto ext = check(payload, FrameExtensions::all());
  if (plain) {
    FUZZ_CHECK(ext);
    FUZZ_CHECK(encode_all(*ext) == encode_all(*plain));
  } else if (ext) {
    // Only an extension frame can make the difference.
    bool any = false;
    for (const auto& f : *ext) any = any || is_extension_frame(f.type);
    FUZZ_CHECK(any);
  }
  return 0;
}
