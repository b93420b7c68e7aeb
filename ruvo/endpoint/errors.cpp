/*
 * Turns each error kind into its type name, variant name and display text, and builds the wrapped
 * errors that endpoint code returns. Constant tables are indexed by the enumerator's numeric
 * value; KindError's constructors read the text through own_text while an error is being built.
 * The functions at the end convert QUIC close reasons and transport errors into util::Error values
 * and hang them as sources under endpoint errors. Nothing here changes after start-up, so calls
 * may come in any order.
 */
#include "ruvo/endpoint/errors.hpp"

#include <array>

namespace ruvo::endpoint {

namespace {

// A row carries no enumerator, so its position is its only link to the enum: reordering an enum or
// its table alone swaps names and texts and still compiles.
struct Names {
  std::string_view variant;
  std::string_view text;  // empty: "Type::Variant"
};

// Looks a row up by the enumerator's value, so ConnectSetupErrorKind::NoAddress, value 1, gets row
// 1 of kSetup. The bounds-checked at() throws std::out_of_range for a kind beyond the table.
template <std::size_t N>
const Names& at(const std::array<Names, N>& table, auto k) {
  return table.at(static_cast<std::size_t>(k));
}

// The row count is written out by hand: an extra row fails to compile, but a missing one leaves an
// empty name and text at the end of the table.
constexpr std::array<Names, 8> kBind{{
    {"Sockets", "Failed to bind sockets"},
    {"CreateQuicEndpoint", "Failed to create internal QUIC endpoint"},
    {"CreateNetmonMonitor", "Failed to create netmon monitor"},
    {"InvalidTransportConfig", "Invalid transport configuration"},
    {"InvalidCaRootConfig", "Invalid CA root configuration"},
    {"AddressLookup", "Failed to create an address lookup service"},
    {"InvalidCryptoProvider", "The configured TLS crypto provider is missing or incompatible with ruvo"},
    {"TlsConfigError", "Error constructing TLS configuration"},
}};
constexpr std::array<Names, 3> kSocketAddr{{
    {"AddrParse", ""},
    {"InvalidPrefixLength", "Invalid IP prefix length"},
    {"DuplicateDefaultAddr", "Only a single default address can be set per IP family"},
}};
// User has no fixed text because AddressLookupBuilderError::user() passes a text naming the
// service.
constexpr std::array<Names, 2> kLookupBuilder{{{"EndpointClosed", ""}, {"User", ""}}};
constexpr std::array<Names, 7> kSetup{{
    {"SelfConnect", "Connecting to ourself is not supported"},
    {"NoAddress", "No addressing information available"},
    {"QuicConnect", "Unable to connect to remote"},
    {"InternalConsistencyError", "Internal consistency error"},
    {"LocallyRejected", "Connection was rejected locally"},
    {"EndpointClosed", "Endpoint is closed"},
    {"InvalidAlpn", "Invalid ALPN"},
}};
// "internal consistency error" is lower case here and capitalised in kSetup; the tests compare
// both exactly.
constexpr std::array<Names, 4> kConnecting{{
    {"ConnectionError", ""},
    {"HandshakeFailure", "Failure finalizing the handshake"},
    {"InternalConsistencyError", "internal consistency error"},
    {"LocallyRejected", "Connection was rejected locally"},
}};
constexpr std::array<Names, 3> kConnect{{{"Connect", ""}, {"Connecting", ""}, {"Connection", ""}}};
constexpr std::array<Names, 2> kAuth{{{"RemoteId", ""}, {"NoAlpn", "no ALPN provided"}}};
constexpr std::array<Names, 3> kAlpn{{
    {"ConnectionError", ""},
    {"Unavailable", "No ALPN available"},
    {"UnknownHandshake", "Unknown handshake type"},
}};
constexpr std::array<Names, 5> kAccept{{
    {"Connecting", ""},
    {"Connection", ""},
    {"MissingRemoteEndpointId", ""},
    {"NotAllowed", "Not allowed."},
    {"User", ""},
}};
constexpr std::array<Names, 2> kTls{{
    {"CryptoProviderIncompatible", "The configured crypto provider is incompatible with ruvo and QUIC encryption"},
    {"CryptoProviderNoInitialCipherSuite",
     "The configured crypto provider is missing support for TLS13_AES_128_GCM_SHA256, which is required for "
     "QUIC initial packets."},
}};

}  // namespace

// Defines both lookups for one enum, and overload resolution on the enum type picks the table. The
// returned views point at string literals, so they stay valid for the whole run.
#define NAMES(K, TYPE, TABLE)                                                     \
  std::pair<std::string_view, std::string_view> error_names(K k) { return {TYPE, at(TABLE, k).variant}; } \
  std::string_view own_text(K k) { return at(TABLE, k).text; }

NAMES(BindFailureKind, "BindFailure", kBind)
NAMES(InvalidSocketAddrKind, "InvalidSocketAddr", kSocketAddr)
NAMES(AddressLookupBuilderErrorKind, "AddressLookupBuilderError", kLookupBuilder)
NAMES(ConnectSetupErrorKind, "ConnectSetupError", kSetup)
NAMES(ConnectingErrorKind, "ConnectingError", kConnecting)
NAMES(ConnectErrorKind, "ConnectError", kConnect)
NAMES(AuthenticationErrorKind, "AuthenticationError", kAuth)
NAMES(AlpnErrorKind, "AlpnError", kAlpn)
NAMES(AcceptErrorKind, "AcceptError", kAccept)
NAMES(TlsConfigFailureKind, "TlsConfigFailure", kTls)
#undef NAMES

std::pair<std::string_view, std::string_view> error_names(RemoteEndpointIdErrorKind) {
  // A kind with a single enumerator has no Type::Variant pair: the type slot is empty and the name
  // goes into the variant slot.
  return {"", "RemoteEndpointIdError"};
}
std::string_view own_text(RemoteEndpointIdErrorKind) { return "Protocol error: no remote id available"; }
std::pair<std::string_view, std::string_view> error_names(RemoteStateActorStoppedErrorKind) {
  return {"", "RemoteStateActorStoppedError"};
}
std::string_view own_text(RemoteStateActorStoppedErrorKind) { return "endpoint state actor stopped"; }
std::pair<std::string_view, std::string_view> error_names(ClosedKind) { return {"", "Closed"}; }
std::string_view own_text(ClosedKind) { return "Endpoint is closed"; }

namespace {
std::string_view close_kind_name(quic::CloseReason::Kind k) {
  using K = quic::CloseReason::Kind;
  // There is no default label, so compilers that check enum switches can point out a kind added
  // later without a case.
  switch (k) {
    case K::LocalTransport: return "TransportError";
    case K::RemoteTransport: return "ConnectionClosed";
    case K::LocalApplication: return "LocallyClosed";
    case K::RemoteApplication: return "ApplicationClosed";
    case K::IdleTimeout: return "TimedOut";
    case K::StatelessReset: return "Reset";
    case K::VersionMismatch: return "VersionMismatch";
  }
  // Reached only by a value outside the enumerators, which gets the same name as LocalTransport.
  return "TransportError";
}
}  // namespace

util::Error quic_connection_error(const quic::CloseReason& reason) {
  return util::Error("ConnectionError", std::string(close_kind_name(reason.kind)), reason.display());
}

// The variant is "Refused" whatever the transport error was; the detail survives only in the text.
util::Error quic_connect_error(const quic::TransportError& setup) {
  return util::Error("ConnectError", "Refused", setup.display());
}

util::Error quic_error(const quic::io::ConnectError& e) {
  // A close reason wins when both fields are set, and having neither is reported as a local close.
  if (e.reason) return quic_connection_error(*e.reason);
  if (e.setup) return quic_connect_error(*e.setup);
  return util::Error("ConnectionError", "LocallyClosed", "the endpoint stopped");
}

// The header defaults loc to the caller's position. It is passed on because KindError's own
// default would record this line instead.
ConnectSetupError no_address(util::Error lookup, std::source_location loc) {
  return ConnectSetupError(ConnectSetupErrorKind::NoAddress, std::move(lookup), loc);
}
ConnectSetupError quic_connect(const quic::TransportError& e, std::source_location loc) {
  return ConnectSetupError(ConnectSetupErrorKind::QuicConnect, quic_connect_error(e), loc);
}
RemoteStateActorStoppedError actor_stopped(std::source_location loc) {
  return RemoteStateActorStoppedError(RemoteStateActorStoppedErrorKind::RemoteStateActorStoppedError, loc);
}

// The actor's error becomes the source, so display() shows only "Internal consistency error".
ConnectSetupError internal_consistency(RemoteStateActorStoppedError e, std::source_location loc) {
  return ConnectSetupError(ConnectSetupErrorKind::InternalConsistencyError, std::move(e), loc);
}

}  // namespace ruvo::endpoint
