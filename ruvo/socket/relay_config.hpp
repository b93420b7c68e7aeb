#pragma once
// What a relay entry of the transport configuration list carries, what the
// socket gathers for the relay transport it makes from it, and the parts of
// that transport the socket keeps.  The relay transport itself is another
// component: the entry brings a function that makes one (tests hand in
// fakes); without it the socket makes none.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "ruvo-base/url.hpp"
#include "ruvo-dns/resolver.hpp"
#include "ruvo-relay/relay_map.hpp"
#include "ruvo/quic/tls.hpp"
#include "ruvo/socket/metrics.hpp"
#include "ruvo/socket/socket_actor.hpp"
#include "ruvo/socket/transports/transport.hpp"
#include "ruvo/socket/transports_sender.hpp"

namespace ruvo::socket {

// The relay transports' settings block of the socket options; the endpoint
// id also names the socket's runtime.
struct RelaySettings {
  std::optional<EndpointId> endpoint_id;  // set by the endpoint
};

// What every relay transport is made with.
struct RelayTransportOptions {
  util::rt::Watchable<std::optional<RelayUrl>> home_relay;  // empty at first
  RelaySettings settings;
  std::optional<ruvo_dns::DnsResolver> dns_resolver;
  std::optional<ruvo_base::Url> proxy_url;
  std::optional<quic::TlsClientConfig> tls_config;
  std::shared_ptr<std::atomic<bool>> ipv6_reported;  // the socket's flag
  std::shared_ptr<SocketMetrics> metrics;
  ruvo_relay::RelayMap relay_map;
};

// One relay transport as the socket holds it: its receive side (QUIC's
// transport), its send queue, its actor's inbox (network changes, report
// copies) and its non-waiting rebind notice.  Its home relay goes into the
// options' `home_relay`.
struct RelayTransportParts {
  std::shared_ptr<transports::RelayTransport> recv;
  std::unique_ptr<RelaySender> sender;
  std::shared_ptr<RelayActorInbox> inbox;
  std::function<void()> rebind;
};

using MakeRelayTransport =
    std::function<RelayTransportParts(const RelayTransportOptions&, util::rt::CancellationToken)>;

}  // namespace ruvo::socket

namespace ruvo::socket::transports {

struct RelayTransportConfig {
  ruvo_relay::RelayMap relay_map;  // shared with the socket, not copied
  MakeRelayTransport make;         // empty: no transport is made
};

}  // namespace ruvo::socket::transports
