/*
 * Reads the extensions' transport parameters out of the base decoder's unread list, writes them
 * back there, and derives from both sides' values which frames are in use. The negotiation
 * functions keep no state; they take the local parameters first and the peer's second, and the
 * order matters for the direction of observed addresses. The resulting flags are what
 * decode_extension_frame checks.
 */
#include "ruvo/quic/extension_params.hpp"

#include <algorithm>

namespace ruvo::quic {

namespace {

std::unexpected<TransportError> tp_error(std::string why) {
  return wire_error(ErrorCode::TransportParameterError, std::move(why));
}

// Must cover each id that set_extension_params appends; one left out would pile up as a duplicate
// when that function runs twice.
bool is_extension_id(std::uint64_t id) {
  return id == tp_id::InitialMaxPathId || id == tp_id::AddressDiscovery || id == tp_id::Q9NatTraversal;
}

// One varint filling the value exactly.
std::optional<std::uint64_t> single_varint(const Buffer& v) {
  // An empty value fails the read, and trailing bytes fail the second test: 05 00 is refused
  // although 5 was read.
  Reader r(v);
  std::uint64_t out = 0;
  if (!r.varint(out) || !r.empty()) return std::nullopt;
  return out;
}

Buffer varint_value(std::uint64_t v) {
  Buffer out;
  Writer w(out);
  w.varint(v);
  return out;
}

}  // namespace

WireResult<ExtensionParams> decode_extension_params(const TransportParams& p) {
  ExtensionParams e;
  bool seen_mp = false, seen_ad = false, seen_nat = false;
  for (const auto& u : p.unknown) {
    switch (u.id) {
      case tp_id::InitialMaxPathId: {
        if (seen_mp) return tp_error("duplicate transport parameter");
        seen_mp = true;
        auto v = single_varint(u.value);
        if (!v) return tp_error("malformed initial_max_path_id");
        if (*v > kMaxPathId) return tp_error("initial_max_path_id beyond 2^32-1");
        e.initial_max_path_id = static_cast<PathId>(*v);
        break;
      }
      case tp_id::AddressDiscovery: {
        if (seen_ad) return tp_error("duplicate transport parameter");
        seen_ad = true;
        auto v = single_varint(u.value);
        // Checked before the cast, so only declared modes come out of it.
        if (!v || *v > 2) return tp_error("invalid address_discovery value");
        e.address_discovery = static_cast<AddressDiscoveryMode>(*v);
        break;
      }
      case tp_id::Q9NatTraversal: {
        if (seen_nat) return tp_error("duplicate transport parameter");
        seen_nat = true;
        if (u.value.size() != 1) return tp_error("malformed nat traversal parameter");
        if (u.value[0] == 0) return tp_error("illegal nat traversal value 0");
        e.nat_traversal = u.value[0];
        break;
      }
      // Other unread parameters are skipped without error, since an endpoint must ignore those it
      // does not understand.
      default:
        break;
    }
  }
  return e;
}

void set_extension_params(TransportParams& p, const ExtensionParams& e) {
  // Erasing first makes the call repeatable, and a member that is absent or 0 thereby removes its
  // parameter.
  std::erase_if(p.unknown, [](const UnknownTransportParam& u) { return is_extension_id(u.id); });
  if (e.initial_max_path_id) p.unknown.push_back({tp_id::InitialMaxPathId, varint_value(*e.initial_max_path_id)});
  if (e.address_discovery) {
    p.unknown.push_back({tp_id::AddressDiscovery, varint_value(static_cast<std::uint64_t>(*e.address_discovery))});
  }
  // One raw byte, not a varint: 64 is sent as 40, where a varint would take the two bytes 40 40.
  if (e.nat_traversal != 0) p.unknown.push_back({tp_id::Q9NatTraversal, Buffer{e.nat_traversal}});
}

bool multipath_negotiated(const ExtensionParams& local, const ExtensionParams& peer) {
  return local.initial_max_path_id && peer.initial_max_path_id;
}

namespace {
bool provides(const std::optional<AddressDiscoveryMode>& m) {
  return m && (*m == AddressDiscoveryMode::Provide || *m == AddressDiscoveryMode::Both);
}
bool receives(const std::optional<AddressDiscoveryMode>& m) {
  return m && (*m == AddressDiscoveryMode::Receive || *m == AddressDiscoveryMode::Both);
}
}  // namespace

bool observed_address_to_peer(const ExtensionParams& local, const ExtensionParams& peer) {
  // Each direction is judged alone: if both sides say Provide, neither direction is on.
  return provides(local.address_discovery) && receives(peer.address_discovery);
}

bool observed_address_from_peer(const ExtensionParams& local, const ExtensionParams& peer) {
  return provides(peer.address_discovery) && receives(local.address_discovery);
}

FrameExtensions negotiated_frames(const ExtensionParams& local, const ExtensionParams& peer) {
  FrameExtensions f;
  f.multipath = multipath_negotiated(local, peer);
  f.address_discovery = local.address_discovery.has_value();
  // Uses `f.multipath`, so it must follow that assignment.
  f.nat_traversal = f.multipath && local.nat_traversal != 0 && peer.nat_traversal != 0;
  return f;
}

}  // namespace ruvo::quic
