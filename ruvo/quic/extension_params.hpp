#pragma once
// Transport parameters of the extensions: multipath (initial_max_path_id),
// address discovery (address_discovery) and NAT traversal (Q9NatTraversal).
// They travel among the parameters the base decoder keeps unread
// (`TransportParams::unknown`); these functions read and write them there.
// The codes are listed in README.md.

#include <cstdint>
#include <optional>

#include "ruvo/quic/extension_frames.hpp"
#include "ruvo/quic/transport_params.hpp"

namespace ruvo::quic {

namespace tp_id {
inline constexpr std::uint64_t InitialMaxPathId = 0x3e;
inline constexpr std::uint64_t AddressDiscovery = 0x9f81a176;
inline constexpr std::uint64_t Q9NatTraversal = 0x3d7f91120401;
}  // namespace tp_id

// What a side says about observed addresses.
enum class AddressDiscoveryMode : std::uint8_t {
  Provide = 0,  // reports what it sees, wants nothing
  Receive = 1,  // wants reports, gives none
  Both = 2,
};

struct ExtensionParams {
  // Multipath: the largest path id the sender accepts at first (absent:
  // no multipath).
  std::optional<PathId> initial_max_path_id;
  std::optional<AddressDiscoveryMode> address_discovery;
  // How many candidate addresses the sender accepts from its peer; 0 means
  // not sent.
  std::uint8_t nat_traversal = 0;
  friend bool operator==(const ExtensionParams&, const ExtensionParams&) = default;
};

// Reads the extensions' parameters from `p.unknown`.  A malformed or
// out-of-range value (a path id above 2^32-1, an address-discovery value
// other than 0, 1 or 2, a NAT-traversal value that is not one byte or is 0)
// or one sent twice is a TRANSPORT_PARAMETER_ERROR.
WireResult<ExtensionParams> decode_extension_params(const TransportParams& p);

// Writes `e` into `p.unknown`, replacing what it held for these ids.
void set_extension_params(TransportParams& p, const ExtensionParams& e);

// Negotiation outcomes.
bool multipath_negotiated(const ExtensionParams& local, const ExtensionParams& peer);
// Whether we send OBSERVED_ADDRESS frames to the peer, and whether the
// peer may send them to us (a frame it sends otherwise is a
// PROTOCOL_VIOLATION when we sent the parameter, an unknown frame when we
// did not).
bool observed_address_to_peer(const ExtensionParams& local, const ExtensionParams& peer);
bool observed_address_from_peer(const ExtensionParams& local, const ExtensionParams& peer);

// The frame extensions to decode once `local` and `peer` are known: the
// multipath frames when both sent initial_max_path_id; OBSERVED_ADDRESS
// when we sent address_discovery (what a peer may not send is refused by
// the connection, as a PROTOCOL_VIOLATION); the NAT-traversal frames when
// both sent a nonzero value and multipath is negotiated.
FrameExtensions negotiated_frames(const ExtensionParams& local, const ExtensionParams& peer);

}  // namespace ruvo::quic
