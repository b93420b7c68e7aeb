#pragma once
// The endpoint layer's error types.  Each shows only its own variant's text
// (or "Type::Variant" when the variant has none); wrapped errors are kept as
// the source chain, which `report()` prints under "Caused by:".

#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "ruvo/quic/endpoint.hpp"
#include "util/error.hpp"

namespace ruvo::endpoint {

enum class BindFailureKind {
  Sockets,
  CreateQuicEndpoint,
  CreateNetmonMonitor,
  InvalidTransportConfig,
  InvalidCaRootConfig,
  AddressLookup,
  InvalidCryptoProvider,
  TlsConfigError,
};
enum class InvalidSocketAddrKind { AddrParse, InvalidPrefixLength, DuplicateDefaultAddr };
enum class AddressLookupBuilderErrorKind { EndpointClosed, User };
enum class ConnectSetupErrorKind {
  SelfConnect,
  NoAddress,
  QuicConnect,
  InternalConsistencyError,
  LocallyRejected,
  EndpointClosed,
  InvalidAlpn,
};
enum class ConnectingErrorKind { ConnectionError, HandshakeFailure, InternalConsistencyError, LocallyRejected };
enum class ConnectErrorKind { Connect, Connecting, Connection };
enum class AuthenticationErrorKind { RemoteId, NoAlpn };
enum class AlpnErrorKind { ConnectionError, Unavailable, UnknownHandshake };
enum class AcceptErrorKind { Connecting, Connection, MissingRemoteEndpointId, NotAllowed, User };
enum class RemoteEndpointIdErrorKind { RemoteEndpointIdError };
enum class RemoteStateActorStoppedErrorKind { RemoteStateActorStoppedError };
enum class ClosedKind { Closed };
enum class TlsConfigFailureKind { CryptoProviderIncompatible, CryptoProviderNoInitialCipherSuite };

#define RUVO_ENDPOINT_ERROR_NAMES(K)                                      \
  std::pair<std::string_view, std::string_view> error_names(K k);        \
  std::string_view own_text(K k);
RUVO_ENDPOINT_ERROR_NAMES(BindFailureKind)
RUVO_ENDPOINT_ERROR_NAMES(InvalidSocketAddrKind)
RUVO_ENDPOINT_ERROR_NAMES(AddressLookupBuilderErrorKind)
RUVO_ENDPOINT_ERROR_NAMES(ConnectSetupErrorKind)
RUVO_ENDPOINT_ERROR_NAMES(ConnectingErrorKind)
RUVO_ENDPOINT_ERROR_NAMES(ConnectErrorKind)
RUVO_ENDPOINT_ERROR_NAMES(AuthenticationErrorKind)
RUVO_ENDPOINT_ERROR_NAMES(AlpnErrorKind)
RUVO_ENDPOINT_ERROR_NAMES(AcceptErrorKind)
RUVO_ENDPOINT_ERROR_NAMES(RemoteEndpointIdErrorKind)
RUVO_ENDPOINT_ERROR_NAMES(RemoteStateActorStoppedErrorKind)
RUVO_ENDPOINT_ERROR_NAMES(ClosedKind)
RUVO_ENDPOINT_ERROR_NAMES(TlsConfigFailureKind)
#undef RUVO_ENDPOINT_ERROR_NAMES

// One error of kind `K`: its text is the kind's own (empty: "Type::Variant"),
// the place it was built is recorded when locations are switched on.
template <class K>
class KindError : public util::TypedError<K> {
 public:
  KindError() = default;
  explicit KindError(K k, std::source_location loc = std::source_location::current())
      : util::TypedError<K>(k, std::string(own_text(k)), loc) {}
  KindError(K k, util::Error source, std::source_location loc = std::source_location::current())
      : util::TypedError<K>(k, std::string(own_text(k)), loc) {
    util::Error::with_source(std::move(source));
  }
  // A text of its own (the `User` variant of AddressLookupBuilderError).
  KindError(K k, std::string text, util::Error source, std::source_location loc = std::source_location::current())
      : util::TypedError<K>(k, std::move(text), loc) {
    util::Error::with_source(std::move(source));
  }
};

using TlsConfigFailure = KindError<TlsConfigFailureKind>;
using InvalidSocketAddr = KindError<InvalidSocketAddrKind>;
using ConnectSetupError = KindError<ConnectSetupErrorKind>;
using ConnectingError = KindError<ConnectingErrorKind>;
using ConnectError = KindError<ConnectErrorKind>;
using AuthenticationError = KindError<AuthenticationErrorKind>;
using AlpnError = KindError<AlpnErrorKind>;
using AcceptError = KindError<AcceptErrorKind>;
using RemoteEndpointIdError = KindError<RemoteEndpointIdErrorKind>;
using RemoteStateActorStoppedError = KindError<RemoteStateActorStoppedErrorKind>;
using Closed = KindError<ClosedKind>;

class BindFailure : public KindError<BindFailureKind> {
 public:
  using KindError::KindError;
  // A failure to build a TLS configuration, converted where it happens.
  BindFailure(TlsConfigFailure f, std::source_location loc = std::source_location::current())  // NOLINT
      : KindError(BindFailureKind::TlsConfigError, std::move(f), loc) {}
};

class AddressLookupBuilderError : public KindError<AddressLookupBuilderErrorKind> {
 public:
  using KindError::KindError;
  static AddressLookupBuilderError user(std::string provenance, util::Error source,
                                        std::source_location loc = std::source_location::current()) {
    return AddressLookupBuilderError(AddressLookupBuilderErrorKind::User, "Service '" + provenance + "' error",
                                     std::move(source), loc);
  }
};

// The QUIC layer's errors as sources: a connection error names how the
// connection ended, a connect error why it could not start.
util::Error quic_connection_error(const quic::CloseReason& reason);
util::Error quic_connect_error(const quic::TransportError& setup);
// The error of a failed QUIC handshake (or connect) as it comes from io.
util::Error quic_error(const quic::io::ConnectError& e);

// Conversions that record the place they happen.
ConnectSetupError no_address(util::Error lookup, std::source_location loc = std::source_location::current());
ConnectSetupError quic_connect(const quic::TransportError& e,
                               std::source_location loc = std::source_location::current());
// The remote's actor took no message or gave no answer.
RemoteStateActorStoppedError actor_stopped(std::source_location loc = std::source_location::current());
ConnectSetupError internal_consistency(RemoteStateActorStoppedError e,
                                       std::source_location loc = std::source_location::current());

}  // namespace ruvo::endpoint
