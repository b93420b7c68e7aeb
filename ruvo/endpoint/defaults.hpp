#pragma once
// Built-in relay maps and the transport settings every endpoint starts
// from.  The relay host names sit under the reserved ".invalid" domain: no
// server anyone runs can answer them, and our resolver answers every such
// name with "no such name" without asking anyone.

#include "ruvo-relay/relay_map.hpp"
#include "ruvo/endpoint/tls.hpp"

namespace ruvo::endpoint {

// Four production relays.
ruvo_relay::RelayMap default_relay_map();
// Two staging relays.
ruvo_relay::RelayMap staging_relay_map();
// The record relay (address lookup) of each preset.
inline constexpr std::string_view kDefaultRecordRelay = "https://records.ruvo-relay.invalid./pkarr";
inline constexpr std::string_view kStagingRecordRelay = "https://records.staging.ruvo-relay.invalid./pkarr";

// The QUIC layer's defaults with keep-alive 5 s, paths idle after 15 s and
// kept alive every 5 s, 8 paths, 32 NAT-traversal addresses and a server's
// change of address accepted during the handshake.
TransportSettings transport_defaults();

}  // namespace ruvo::endpoint
