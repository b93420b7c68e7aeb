#pragma once
// TLS 1.3 for QUIC over GnuTLS's QUIC hooks: handshake bytes are exchanged
// per encryption level (CRYPTO frames), traffic secrets are handed to the
// packet protection layer as GnuTLS installs them, and the transport
// parameters travel in their own extension.  Identities are Ed25519 raw
// public keys on both sides with mandatory client authentication; whether a
// peer's key is acceptable is decided by the verifier the caller supplies.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ruvo/quic/crypto.hpp"
#include "ruvo/quic/transport_params.hpp"
#include "ruvo/quic/wire.hpp"

namespace ruvo::quic {

enum class Level : std::uint8_t { Initial = 0, ZeroRtt = 1, Handshake = 2, OneRtt = 3 };
const char* level_name(Level l);

inline constexpr std::uint64_t kTransportParamsExtension = 0x39;

// Why a verifier refused a peer's certificate.
enum class CertError : std::uint8_t {
  UnsupportedNameType,  // the server name is an IP address
  NotValidForName,      // the server name names no key
  UnknownIssuer,        // another key, or a chain
  Tls12NotOffered,      // a TLS 1.2 signature
};
const char* cert_error_name(CertError e);
// The TLS alert a refusal sends (and the CRYPTO_ERROR it becomes).
std::uint8_t cert_error_alert(CertError e);

// A server-side verifier sees the end-entity certificate (the DER
// SubjectPublicKeyInfo of a raw key), any further certificates and the
// server name the client asked for; a client-side verifier has no name.
using ServerCertVerifier = std::function<std::optional<CertError>(
    ByteView end_entity, std::span<const ByteView> intermediates, std::string_view server_name)>;
using ClientCertVerifier =
    std::function<std::optional<CertError>(ByteView end_entity, std::span<const ByteView> intermediates)>;

// An endpoint's own key: an Ed25519 secret seed and its public key.
struct RawKeyPair {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
};

// Credentials built once and shared by every session of an endpoint.
class TlsCredentials {
 public:
  ~TlsCredentials();
  // The secret seed is handed to GnuTLS and not kept here.
  static WireResult<std::shared_ptr<const TlsCredentials>> create(const RawKeyPair& key);
  // Credentials with no key: a peer that presents no certificate.
  static WireResult<std::shared_ptr<const TlsCredentials>> without_key();
  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  void* native() const { return cred_; }

 private:
  TlsCredentials() = default;
  std::array<std::uint8_t, 32> public_key_{};
  void* cred_ = nullptr;
};

struct TlsClientConfig {
  std::shared_ptr<const TlsCredentials> credentials;
  std::vector<std::string> alpns;
  ServerCertVerifier verifier;
};

// The key a server seals its session tickets with; one per endpoint.
class SessionTicketKey {
 public:
  ~SessionTicketKey();
  static std::shared_ptr<const SessionTicketKey> generate();
  const void* native() const { return &key_; }

 private:
  SessionTicketKey() = default;
  struct Datum {
    unsigned char* data = nullptr;
    unsigned size = 0;
  } key_;
};

struct TlsServerConfig {
  std::shared_ptr<const TlsCredentials> credentials;
  std::vector<std::string> alpns;  // in order of preference
  ClientCertVerifier verifier;
  // With a key, the server issues session tickets for resumption.
  std::shared_ptr<const SessionTicketKey> ticket_key;
};

// A traffic secret GnuTLS installed; `read` or `write` may be empty.
struct SecretEvent {
  Level level = Level::Initial;
  Aead aead = Aead::Aes128Gcm;
  Hash hash = Hash::Sha256;
  Buffer read;
  Buffer write;
};

class TlsSession {
 public:
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // `server_name` is used for verification only: no SNI is sent.
  // `resume`: a session from an earlier connection's ticket (may be empty).
  static WireResult<std::unique_ptr<TlsSession>> client(const TlsClientConfig& cfg,
                                                       std::string server_name,
                                                       Buffer local_transport_params,
                                                       ByteView resume = {});
  static WireResult<std::unique_ptr<TlsSession>> server(const TlsServerConfig& cfg,
                                                       Buffer local_transport_params);

  Side side() const { return side_; }
  // Client: writes the ClientHello.  Server: nothing to do.
  WireResult<void> start();
  // Handshake bytes received in CRYPTO frames at `level`, in order.  A TLS
  // failure is a CRYPTO_ERROR carrying the alert.
  WireResult<void> provide(Level level, ByteView data);

  bool handshake_complete() const { return complete_; }
  // Handshake bytes to send at `level` (moved out).
  Buffer take_outgoing(Level level);
  bool has_outgoing() const;
  std::vector<SecretEvent> take_secrets();

  // The peer's transport parameters extension, once received.
  const std::optional<Buffer>& peer_transport_params() const { return peer_tp_; }
  // The negotiated ALPN (empty before completion).
  const std::string& alpn() const { return alpn_; }
  // The peer's certificates as received (one raw-key SPKI normally).
  const std::vector<Buffer>& peer_certificates() const { return peer_certs_; }
  // The verifier's refusal, if the handshake failed on it.
  std::optional<CertError> cert_error() const { return cert_error_; }
  // Whether the handshake resumed an earlier session.
  bool resumed() const { return resumed_; }
  // Client: a resumable session, once a ticket arrived after the handshake.
  std::optional<Buffer> take_session_ticket();

  // Hooks (called by GnuTLS through C callbacks).
  struct Hooks;

 private:
  TlsSession() = default;
  WireResult<void> drive();
  WireResult<void> fail(int gnutls_err);

  friend struct Hooks;
  Side side_ = Side::Client;
  void* session_ = nullptr;
  std::shared_ptr<const TlsCredentials> credentials_;
  ServerCertVerifier server_verifier_;
  ClientCertVerifier client_verifier_;
  std::string server_name_;
  Buffer local_tp_;
  std::optional<Buffer> peer_tp_;
  std::array<Buffer, 4> outgoing_;
  std::vector<SecretEvent> secrets_;
  std::vector<Buffer> peer_certs_;
  std::string alpn_;
  std::optional<CertError> cert_error_;
  std::optional<std::uint8_t> sent_alert_;
  bool complete_ = false;
  bool failed_ = false;
  bool resumed_ = false;
  bool ticket_taken_ = false;
};

}  // namespace ruvo::quic
