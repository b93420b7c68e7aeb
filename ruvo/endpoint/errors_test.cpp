// The endpoint layer's errors: each shows its own text (or Type::Variant),
// keeps what it wraps as its source, and converts where the layer does.
#include "ruvo/endpoint/errors.hpp"

#include <gtest/gtest.h>

namespace ruvo::endpoint {
namespace {

// Compares the exact display text of variants from each error type, both those with a text of
// their own and those that fall back to Type::Variant.
TEST(EndpointErrors, TextsOfEveryVariant) {
  struct Case {
    // Storing by value slices each error down to util::Error, so the comparison also proves that
    // the text lives in the base part and survives the loss of the derived type.
    util::Error e;
    std::string text;
  };
  // Rows whose table text is empty expect the fallback, such as "InvalidSocketAddr::AddrParse",
  // even though they carry a source. The user() row expects its text to be put together from the
  // service name "dns", with the source's "boom" left out.
  const std::vector<Case> cases = {
      {BindFailure(BindFailureKind::Sockets, util::IoError(util::IoKind::AddrInUse)), "Failed to bind sockets"},
      {BindFailure(BindFailureKind::CreateQuicEndpoint, util::IoError()), "Failed to create internal QUIC endpoint"},
      {BindFailure(BindFailureKind::InvalidTransportConfig), "Invalid transport configuration"},
      {BindFailure(BindFailureKind::InvalidCaRootConfig, util::IoError()), "Invalid CA root configuration"},
      {BindFailure(BindFailureKind::AddressLookup, util::Error()), "Failed to create an address lookup service"},
      {InvalidSocketAddr(InvalidSocketAddrKind::AddrParse, util::Error("AddrParseError", "Invalid")),
       "InvalidSocketAddr::AddrParse"},
      {InvalidSocketAddr(InvalidSocketAddrKind::InvalidPrefixLength), "Invalid IP prefix length"},
      {InvalidSocketAddr(InvalidSocketAddrKind::DuplicateDefaultAddr),
       "Only a single default address can be set per IP family"},
      {AddressLookupBuilderError(AddressLookupBuilderErrorKind::EndpointClosed, Closed(ClosedKind::Closed)),
       "AddressLookupBuilderError::EndpointClosed"},
      {AddressLookupBuilderError::user("dns", util::Error("X", "Y", "boom")), "Service 'dns' error"},
      {ConnectSetupError(ConnectSetupErrorKind::SelfConnect), "Connecting to ourself is not supported"},
      {ConnectSetupError(ConnectSetupErrorKind::LocallyRejected), "Connection was rejected locally"},
      {ConnectSetupError(ConnectSetupErrorKind::EndpointClosed), "Endpoint is closed"},
      {ConnectSetupError(ConnectSetupErrorKind::InvalidAlpn), "Invalid ALPN"},
      {ConnectingError(ConnectingErrorKind::LocallyRejected), "Connection was rejected locally"},
      {ConnectingError(ConnectingErrorKind::InternalConsistencyError,
                       RemoteStateActorStoppedError(RemoteStateActorStoppedErrorKind::RemoteStateActorStoppedError)),
       "internal consistency error"},
      {ConnectError(ConnectErrorKind::Connection, util::Error()), "ConnectError::Connection"},
      {AuthenticationError(AuthenticationErrorKind::NoAlpn), "no ALPN provided"},
      {AlpnError(AlpnErrorKind::Unavailable), "No ALPN available"},
      {AlpnError(AlpnErrorKind::UnknownHandshake), "Unknown handshake type"},
      {AcceptError(AcceptErrorKind::NotAllowed), "Not allowed."},
      {AcceptError(AcceptErrorKind::User, util::Error("X", "Y", "inner")), "AcceptError::User"},
      {RemoteEndpointIdError(RemoteEndpointIdErrorKind::RemoteEndpointIdError),
       "Protocol error: no remote id available"},
      {RemoteStateActorStoppedError(RemoteStateActorStoppedErrorKind::RemoteStateActorStoppedError),
       "endpoint state actor stopped"},
      {Closed(ClosedKind::Closed), "Endpoint is closed"},
      {TlsConfigFailure(TlsConfigFailureKind::CryptoProviderIncompatible, util::Error()),
       "The configured crypto provider is incompatible with ruvo and QUIC encryption"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
  // Variants without a source end the chain with themselves.
  for (auto k : {ConnectSetupErrorKind::SelfConnect, ConnectSetupErrorKind::LocallyRejected,
                 ConnectSetupErrorKind::EndpointClosed, ConnectSetupErrorKind::InvalidAlpn}) {
    // A null source is how the chain ends, so an error built without one must not gain an empty
    // source from its constructor.
    EXPECT_EQ(ConnectSetupError(k).source(), nullptr);
  }
  EXPECT_EQ(AcceptError(AcceptErrorKind::NotAllowed).source(), nullptr);
  // InvalidCryptoProvider is checked here for its missing source only; its text is not in the
  // table above.
  EXPECT_EQ(BindFailure(BindFailureKind::InvalidCryptoProvider).source(), nullptr);
}

// Nests four errors and checks that display() stays at the outermost one while report() walks down
// to the innermost.
TEST(EndpointErrors, WrappedErrorsAreReachedThroughTheChainNotTheText) {
  ConnectError e(ConnectErrorKind::Connecting,
                 ConnectingError(ConnectingErrorKind::HandshakeFailure,
                                 AuthenticationError(AuthenticationErrorKind::RemoteId,
                                                     RemoteEndpointIdError(RemoteEndpointIdErrorKind::RemoteEndpointIdError))));
  EXPECT_EQ(e.display(), "ConnectError::Connecting");
  // The outermost text comes first, then one indented line for each source in nesting order. The
  // two levels without a text of their own print as Type::Variant.
  EXPECT_EQ(e.report(),
            "ConnectError::Connecting\n\nCaused by:\n    Failure finalizing the handshake\n    "
            "AuthenticationError::RemoteId\n    Protocol error: no remote id available");

  // The conversions keep their source.
  BindFailure b = TlsConfigFailure(TlsConfigFailureKind::CryptoProviderNoInitialCipherSuite, util::Error());
  // The assignment above goes through BindFailure's implicit constructor, which fixes the kind to
  // TlsConfigError and keeps the TLS failure as the source.
  EXPECT_EQ(b.kind(), BindFailureKind::TlsConfigError);
  EXPECT_EQ(b.display(), "Error constructing TLS configuration");
  // Asserted rather than expected, because the next check dereferences the pointer.
  ASSERT_NE(b.source(), nullptr);
  // The variant name is still available through the base pointer, so callers can tell TLS failures
  // apart without knowing the derived type.
  EXPECT_EQ(b.source()->variant_name(), "CryptoProviderNoInitialCipherSuite");

  // quic_connect() first turns the transport error into a util::Error and then wraps it, so a
  // source must be present.
  auto q = quic_connect(quic::TransportError(quic::ErrorCode::InternalError, "endpoint closed"));
  EXPECT_EQ(q.display(), "Unable to connect to remote");
  ASSERT_NE(q.source(), nullptr);
  // The lookup error is kept as given: its text "none" is found on the source and does not leak
  // into the outer text.
  auto na = no_address(util::Error("AddressLookupError", "NoResults", "none"));
  EXPECT_EQ(na.display(), "No addressing information available");
  EXPECT_EQ(na.source()->display(), "none");
  // Covers the path from a stopped actor to a connect error, where the actor's text must remain
  // reachable one level down.
  auto ic = internal_consistency(RemoteStateActorStoppedError(RemoteStateActorStoppedErrorKind::RemoteStateActorStoppedError));
  EXPECT_EQ(ic.display(), "Internal consistency error");
  EXPECT_EQ(ic.source()->display(), "endpoint state actor stopped");
}

}  // namespace
}  // namespace ruvo::endpoint
