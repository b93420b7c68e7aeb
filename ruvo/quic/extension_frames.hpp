#pragma once
// Frames of the extensions we speak: multipath (path acknowledgements,
// abandonment, status, path connection ids, path id limits), address
// discovery (OBSERVED_ADDRESS) and NAT traversal (addresses advertised,
// withdrawn and reached out at).  The codes are listed in README.md.  A
// connection decodes an extension's frames only when the extension was
// negotiated; otherwise they are unknown frames (FRAME_ENCODING_ERROR).

#include <cstdint>
#include <optional>
#include <string_view>

#include "ruvo/quic/ack_frame.hpp"
#include "ruvo/quic/addr.hpp"
#include "ruvo/quic/packet.hpp"
#include "ruvo/quic/wire.hpp"

namespace ruvo::quic {

using PathId = std::uint32_t;
inline constexpr std::uint64_t kMaxPathId = 0xffffffff;

namespace frame_type {
// Multipath.
inline constexpr std::uint64_t PathAck = 0x3e;
inline constexpr std::uint64_t PathAckEcn = 0x3f;
inline constexpr std::uint64_t PathAbandon = 0x3e75;
inline constexpr std::uint64_t PathStatusBackup = 0x3e76;
inline constexpr std::uint64_t PathStatusAvailable = 0x3e77;
inline constexpr std::uint64_t PathNewConnectionId = 0x3e78;
inline constexpr std::uint64_t PathRetireConnectionId = 0x3e79;
inline constexpr std::uint64_t MaxPathId = 0x3e7a;
inline constexpr std::uint64_t PathsBlocked = 0x3e7b;
inline constexpr std::uint64_t PathCidsBlocked = 0x3e7c;
// Address discovery.
inline constexpr std::uint64_t ObservedAddressV4 = 0x9f81a6;
inline constexpr std::uint64_t ObservedAddressV6 = 0x9f81a7;
// NAT traversal.
inline constexpr std::uint64_t AddIpv4Address = 0x3d7f90;
inline constexpr std::uint64_t AddIpv6Address = 0x3d7f91;
inline constexpr std::uint64_t ReachOutAtIpv4 = 0x3d7f92;
inline constexpr std::uint64_t ReachOutAtIpv6 = 0x3d7f93;
inline constexpr std::uint64_t RemoveAddress = 0x3d7f94;
}  // namespace frame_type

// PATH_ABANDON reasons (transport error codes).
namespace abandon_code {
inline constexpr std::uint64_t NoError = 0x0;
inline constexpr std::uint64_t ApplicationAbandonPath = 0x3e;
inline constexpr std::uint64_t PathResourceLimitReached = 0x3e75;
inline constexpr std::uint64_t PathUnstableOrPoor = 0x3e76;
inline constexpr std::uint64_t NoCidAvailableForPath = 0x3e77;
}  // namespace abandon_code

// Which extensions' frames a decoder knows.
struct FrameExtensions {
  bool multipath = false;
  bool address_discovery = false;
  bool nat_traversal = false;
  static constexpr FrameExtensions all() { return {true, true, true}; }
};

struct PathAckFrame {
  PathId path_id = 0;
  AckFrame ack;  // with ECN counts: PATH_ACK 0x3f
};
struct PathAbandonFrame {
  PathId path_id = 0;
  std::uint64_t error_code = 0;
};
struct PathStatusFrame {
  bool available = true;  // PATH_STATUS_AVAILABLE, else PATH_STATUS_BACKUP
  PathId path_id = 0;
  std::uint64_t sequence = 0;
};
struct PathNewConnectionIdFrame {
  PathId path_id = 0;
  std::uint64_t sequence = 0, retire_prior_to = 0;
  ConnectionId cid;
  StatelessResetToken reset_token{};
};
struct PathRetireConnectionIdFrame {
  PathId path_id = 0;
  std::uint64_t sequence = 0;
};
struct MaxPathIdFrame {
  PathId maximum = 0;
};
struct PathsBlockedFrame {
  PathId maximum = 0;
};
struct PathCidsBlockedFrame {
  PathId path_id = 0;
  std::uint64_t next_sequence = 0;
};
// The address family decides the frame type (0x9f81a6 IPv4, 0x9f81a7 IPv6).
struct ObservedAddressFrame {
  std::uint64_t sequence = 0;
  SocketAddr address;
};
// NAT traversal payloads; the family of the address decides the frame type.
struct AddAddress {
  std::uint64_t seq_no = 0;
  SocketAddr address;
  friend bool operator==(const AddAddress&, const AddAddress&) = default;
};
struct ReachOut {
  std::uint64_t round = 0;
  SocketAddr address;
  friend bool operator==(const ReachOut&, const ReachOut&) = default;
};
struct RemoveAddress {
  std::uint64_t seq_no = 0;
  friend bool operator==(const RemoveAddress&, const RemoveAddress&) = default;
};

struct DecodedFrame;

// Whether `type` is a frame of one of the extensions, and which.
bool is_extension_frame(std::uint64_t type);
bool extension_enabled(std::uint64_t type, FrameExtensions ext);
// For an extension frame: whether packets of type `pt` may carry it
// (multipath and NAT traversal frames 1-RTT only, OBSERVED_ADDRESS 0-RTT and
// 1-RTT).  Not an extension frame: nullopt.
std::optional<bool> extension_frame_allowed(std::uint64_t type, PacketType pt);
// The text name of an extension frame type ("PATH_ACK", "REACH_OUT_AT_IPV_4"…),
// empty for other types.
std::string_view extension_frame_name(std::uint64_t type);

// Decodes the fields of an extension frame of `type` (already read) into
// `out`.  A type of no enabled extension is an unknown frame.
WireResult<void> decode_extension_frame(std::uint64_t type, Reader& r, DecodedFrame& out,
                                        FrameExtensions ext);

void encode_extension_frame(Writer& w, const PathAckFrame& f);
void encode_extension_frame(Writer& w, const PathAbandonFrame& f);
void encode_extension_frame(Writer& w, const PathStatusFrame& f);
void encode_extension_frame(Writer& w, const PathNewConnectionIdFrame& f);
void encode_extension_frame(Writer& w, const PathRetireConnectionIdFrame& f);
void encode_extension_frame(Writer& w, const MaxPathIdFrame& f);
void encode_extension_frame(Writer& w, const PathsBlockedFrame& f);
void encode_extension_frame(Writer& w, const PathCidsBlockedFrame& f);
void encode_extension_frame(Writer& w, const ObservedAddressFrame& f);
void encode_extension_frame(Writer& w, const AddAddress& f);
void encode_extension_frame(Writer& w, const ReachOut& f);
void encode_extension_frame(Writer& w, const RemoveAddress& f);

}  // namespace ruvo::quic
