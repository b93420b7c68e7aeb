/*
 * Runs the TLS 1.3 handshake of a QUIC connection on top of GnuTLS, which here never touches a
 * socket. Handshake bytes from the peer go in through provide(), which then drives
 * gnutls_handshake(); GnuTLS answers through the static callbacks in Hooks, which store outgoing
 * bytes, traffic secrets, the peer's transport parameters and any alert in the TlsSession. The
 * caller drains these with the take_ methods after start() and after each provide(). Peers are
 * identified by raw public keys, judged by a verifier from the configuration. A failure is
 * reported as a QUIC crypto error built from a TLS alert, and provide() refuses further input
 * after it.
 */
#include "ruvo/quic/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "util/error.hpp"

namespace ruvo::quic {

namespace {

// TLS 1.3 only, the three QUIC cipher suites (AES-128-GCM first: Initial
// packets need it anyway), Ed25519 signatures only, raw public keys both
// ways, no middlebox compatibility mode (RFC 9001 §8.4).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "%DISABLE_TLS13_COMPAT_MODE";

// TLS alert numbers. crypto_error() adds them to 0x100, so 120 is reported to the peer's transport
// as 0x178.
constexpr std::uint8_t kAlertInternalError = 80;
constexpr std::uint8_t kAlertMissingExtension = 109;
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

gnutls_session_t sess(void* p) { return static_cast<gnutls_session_t>(p); }

// The result also picks the slot of outgoing_ that handshake bytes are appended to, so it must
// agree with the Level that callers pass to take_outgoing(). A value outside the four cases falls
// back to Initial.
Level level_of(gnutls_record_encryption_level_t l) {
  switch (l) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL: return Level::Initial;
    case GNUTLS_ENCRYPTION_LEVEL_EARLY: return Level::ZeroRtt;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return Level::Handshake;
    case GNUTLS_ENCRYPTION_LEVEL_APPLICATION: return Level::OneRtt;
  }
  return Level::Initial;
}

// Inverse of level_of(), used by provide() to tell GnuTLS at which level the bytes arrived.
gnutls_record_encryption_level_t gnutls_level(Level l) {
  switch (l) {
    case Level::Initial: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
    case Level::ZeroRtt: return GNUTLS_ENCRYPTION_LEVEL_EARLY;
    case Level::Handshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    case Level::OneRtt: return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
  }
  return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
}

// An empty result makes on_secret() fail the handshake, so a cipher added to kPriority needs a
// case here as well.
std::optional<Aead> aead_of(gnutls_cipher_algorithm_t c) {
  switch (c) {
    case GNUTLS_CIPHER_AES_128_GCM: return Aead::Aes128Gcm;
    case GNUTLS_CIPHER_AES_256_GCM: return Aead::Aes256Gcm;
    case GNUTLS_CIPHER_CHACHA20_POLY1305: return Aead::Chacha20Poly1305;
    default: return std::nullopt;
  }
}

// Covers the hashes of the suites enabled in kPriority: SHA-384 goes with AES-256-GCM, SHA-256
// with the other two.
std::optional<Hash> hash_of(gnutls_digest_algorithm_t d) {
  switch (d) {
    case GNUTLS_DIG_SHA256: return Hash::Sha256;
    case GNUTLS_DIG_SHA384: return Hash::Sha384;
    default: return std::nullopt;
  }
}

// The generic CryptoError code is replaced by 0x100 plus the alert, the range QUIC reserves for
// TLS alerts: bad_certificate, 42, becomes 0x12a.
TransportError crypto_error(std::uint8_t alert, std::string reason) {
  TransportError e(ErrorCode::CryptoError, std::move(reason));
  e.code = 0x100 + alert;
  return e;
}

}  // namespace

const char* level_name(Level l) {
  switch (l) {
    case Level::Initial: return "Initial";
    case Level::ZeroRtt: return "0-RTT";
    case Level::Handshake: return "Handshake";
    case Level::OneRtt: return "1-RTT";
  }
  return "?";
}

const char* cert_error_name(CertError e) {
  switch (e) {
    case CertError::UnsupportedNameType: return "UnsupportedNameType";
    case CertError::NotValidForName: return "NotValidForName";
    case CertError::UnknownIssuer: return "UnknownIssuer";
    case CertError::Tls12NotOffered: return "Tls12NotOffered";
  }
  return "?";
}

// Chooses the alert the peer sees when a verifier refuses its key; used both by fail() and by the
// second check of resumed sessions in drive().
std::uint8_t cert_error_alert(CertError e) {
  switch (e) {
    case CertError::UnsupportedNameType: return kAlertInternalError;
    case CertError::NotValidForName: return 42;  // bad_certificate
    case CertError::UnknownIssuer: return 48;    // unknown_ca
    case CertError::Tls12NotOffered: return 70;  // protocol_version
  }
  return kAlertInternalError;
}

// ---- credentials ----

struct TlsSession::Hooks {
  // Relies on setup_common() having stored the TlsSession with gnutls_session_set_ptr(). The
  // object must therefore keep its address for as long as the GnuTLS session lives, which is why
  // the factories allocate it on the heap.
  static TlsSession* self(gnutls_session_t s) {
    return static_cast<TlsSession*>(gnutls_session_get_ptr(s));
  }

  // Called by GnuTLS for each handshake message it wants sent. The bytes are appended, since
  // several messages may pile up at one level before take_outgoing() collects them.
  static int on_handshake_data(gnutls_session_t s, gnutls_record_encryption_level_t level,
                               gnutls_handshake_description_t, const void* data, size_t size) {
    auto* t = self(s);
    auto& out = t->outgoing_[static_cast<std::size_t>(level_of(level))];
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + size);
    return 0;
  }

  // Queues the new traffic secrets with the algorithms they belong to. Either direction may be
  // null when GnuTLS installs just one, and that side of the event then stays empty. Returning -1
  // for an unknown cipher or hash aborts the handshake.
  static int on_secret(gnutls_session_t s, gnutls_record_encryption_level_t level,
                       const void* read, const void* write, size_t size) {
    auto* t = self(s);
    SecretEvent ev;
    ev.level = level_of(level);
    // Early data uses the cipher and hash of the resumed session, which GnuTLS keeps apart from
    // those negotiated in the current handshake.
    auto cipher = level == GNUTLS_ENCRYPTION_LEVEL_EARLY ? gnutls_early_cipher_get(s)
                                                         : gnutls_cipher_get(s);
    auto digest = level == GNUTLS_ENCRYPTION_LEVEL_EARLY ? gnutls_early_prf_hash_get(s)
                                                         : gnutls_prf_hash_get(s);
    auto a = aead_of(cipher);
    auto h = hash_of(digest);
    if (!a || !h) return -1;
    ev.aead = *a;
    ev.hash = *h;
    if (read) ev.read.assign(static_cast<const std::uint8_t*>(read), static_cast<const std::uint8_t*>(read) + size);
    if (write) ev.write.assign(static_cast<const std::uint8_t*>(write), static_cast<const std::uint8_t*>(write) + size);
    t->secrets_.push_back(std::move(ev));
    return 0;
  }

  // Under QUIC alerts are not sent as TLS records, so the number is just remembered; fail() turns
  // it into the connection error.
  static int on_alert(gnutls_session_t s, gnutls_record_encryption_level_t,
                      gnutls_alert_level_t, gnutls_alert_description_t desc) {
    self(s)->sent_alert_ = static_cast<std::uint8_t>(desc);
    return 0;
  }

  // Stores a raw copy without parsing it. Even an empty extension sets peer_tp_, so drive() can
  // tell "sent but empty" from "not sent".
  static int ext_recv(gnutls_session_t s, const unsigned char* data, size_t len) {
    self(s)->peer_tp_ = Buffer(data, data + len);
    return 0;
  }

  // GnuTLS expects the number of bytes appended as the return value, or a negative number on
  // failure.
  static int ext_send(gnutls_session_t s, gnutls_buffer_t extdata) {
    auto* t = self(s);
    if (gnutls_buffer_append_data(extdata, t->local_tp_.data(), t->local_tp_.size()) < 0) return -1;
    return static_cast<int>(t->local_tp_.size());
  }

  // Runs inside gnutls_handshake() once the peer has presented its key. A refusal records the
  // reason in cert_error_ before returning -1, because GnuTLS would otherwise report just a
  // general certificate error; fail() reads it back.
  static int verify(gnutls_session_t s) {
    auto* t = self(s);
    if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
      t->cert_error_ = CertError::UnknownIssuer;
      return -1;
    }
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    if (!certs || n == 0) {
      t->cert_error_ = CertError::UnknownIssuer;
      return -1;
    }
    // The peer's entries are copied into the session, so they outlast GnuTLS's own buffers. The
    // views in inter point into these copies, so peer_certs_ must not change until the verifier
    // has returned.
    t->peer_certs_.clear();
    for (unsigned i = 0; i < n; ++i) t->peer_certs_.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    std::vector<ByteView> inter;
    for (unsigned i = 1; i < n; ++i) inter.emplace_back(t->peer_certs_[i]);
    std::optional<CertError> err;
    // A session configured without a verifier refuses the peer as UnknownIssuer instead of
    // accepting it.
    if (t->side_ == Side::Client) {
      err = t->server_verifier_ ? t->server_verifier_(t->peer_certs_[0], inter, t->server_name_)
                                : std::optional<CertError>(CertError::UnknownIssuer);
    } else {
      err = t->client_verifier_ ? t->client_verifier_(t->peer_certs_[0], inter)
                                : std::optional<CertError>(CertError::UnknownIssuer);
    }
    if (err) {
      t->cert_error_ = err;
      return -1;
    }
    return 0;
  }

  static ssize_t pull(gnutls_transport_ptr_t p, void*, size_t) {
    // All handshake bytes arrive through gnutls_handshake_write.
    gnutls_transport_set_errno(static_cast<gnutls_session_t>(p), EAGAIN);
    // With EAGAIN set, gnutls_handshake() returns GNUTLS_E_AGAIN when it runs out of input, which
    // drive() takes as "wait for more".
    return -1;
  }

  static ssize_t push(gnutls_transport_ptr_t p, const void*, size_t) {
    // Never used: records are not written under QUIC.
    gnutls_transport_set_errno(static_cast<gnutls_session_t>(p), EIO);
    return -1;
  }
};

TlsCredentials::~TlsCredentials() {
  if (cred_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

// Builds credentials holding one raw Ed25519 key. GnuTLS objects change owner along the way, so
// each error path frees just what has not been handed over yet.
WireResult<std::shared_ptr<const TlsCredentials>> TlsCredentials::create(const RawKeyPair& key) {
  auto fail = [](const char* what, int rc) {
    return wire_error(ErrorCode::InternalError, fmt::format("{}: {}", what, gnutls_strerror(rc)));
  };
  std::shared_ptr<TlsCredentials> c(new TlsCredentials());
  c->public_key_ = key.public_key;
  gnutls_certificate_credentials_t cred = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&cred);
  if (rc < 0) return fail("allocate credentials", rc);
  // Stored at once, so that the destructor frees the credentials on every later return.
  c->cred_ = cred;

  gnutls_pubkey_t pub = nullptr;
  gnutls_privkey_t priv = nullptr;
  // gnutls_datum_t has no const form, hence the casts; the imports below just read the 32 bytes.
  gnutls_datum_t x{const_cast<unsigned char*>(key.public_key.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(key.seed.data()), 32};
  if ((rc = gnutls_pubkey_init(&pub)) < 0) return fail("public key", rc);
  // An Ed25519 public key is a single 32-byte string, passed as x; the y argument stays null.
  if ((rc = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr)) < 0) {
    gnutls_pubkey_deinit(pub);
    return fail("import public key", rc);
  }
  gnutls_pcert_st* pcert = static_cast<gnutls_pcert_st*>(gnutls_malloc(sizeof(gnutls_pcert_st)));
  // On success the pcert takes over pub, and gnutls_pcert_deinit() releases both. That is why the
  // error path after this one no longer frees pub itself.
  if ((rc = gnutls_pcert_import_rawpk(pcert, pub, 0)) < 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_free(pcert);
    return fail("raw public key", rc);
  }
  if ((rc = gnutls_privkey_init(&priv)) < 0 ||
      (rc = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) < 0) {
    // priv is still null when gnutls_privkey_init() was the call that failed.
    if (priv) gnutls_privkey_deinit(priv);
    gnutls_pcert_deinit(pcert);
    gnutls_free(pcert);
    return fail("import secret key", rc);
  }
  rc = gnutls_certificate_set_key(cred, nullptr, 0, pcert, 1, priv);
  // The credentials copied the certificate structure; the key now belongs to them.
  gnutls_free(pcert);
  if (rc < 0) return fail("set key", rc);
  // GnuTLS does not judge the peer's key on its own; without this hook the handshake would
  // complete with any key.
  gnutls_certificate_set_verify_function(cred, &TlsSession::Hooks::verify);
  return std::shared_ptr<const TlsCredentials>(std::move(c));
}

// For an endpoint that has no key to present. The verify hook is still installed, so the peer's
// key is checked all the same.
WireResult<std::shared_ptr<const TlsCredentials>> TlsCredentials::without_key() {
  std::shared_ptr<TlsCredentials> c(new TlsCredentials());
  gnutls_certificate_credentials_t cred = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&cred);
  if (rc < 0) return wire_error(ErrorCode::InternalError, gnutls_strerror(rc));
  c->cred_ = cred;
  gnutls_certificate_set_verify_function(cred, &TlsSession::Hooks::verify);
  return std::shared_ptr<const TlsCredentials>(std::move(c));
}

// The key is wiped before its memory is released, as whoever holds it can decrypt the tickets
// issued under it.
SessionTicketKey::~SessionTicketKey() {
  if (key_.data) {
    gnutls_memset(key_.data, 0, key_.size);
    gnutls_free(key_.data);
  }
}

std::shared_ptr<const SessionTicketKey> SessionTicketKey::generate() {
  std::shared_ptr<SessionTicketKey> k(new SessionTicketKey());
  gnutls_datum_t d{};
  if (gnutls_session_ticket_key_generate(&d) < 0) util::panic("session ticket key");
  // The memory GnuTLS allocated now belongs to k, whose destructor frees it with gnutls_free().
  k->key_.data = d.data;
  k->key_.size = d.size;
  return k;
}

// ---- session ----

TlsSession::~TlsSession() {
  if (session_) gnutls_deinit(sess(session_));
}

namespace {

// Setup shared by both sides. The session pointer is set first because the callbacks installed
// below find their TlsSession through it.
WireResult<void> setup_common(gnutls_session_t s, TlsSession* self, const TlsCredentials& cred,
                              const std::vector<std::string>& alpns, bool server) {
  auto fail = [](const char* what, int rc) {
    return wire_error(ErrorCode::InternalError, fmt::format("{}: {}", what, gnutls_strerror(rc)));
  };
  gnutls_session_set_ptr(s, self);
  int rc = gnutls_priority_set_direct(s, kPriority, nullptr);
  if (rc < 0) return fail("priority", rc);
  rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.native());
  if (rc < 0) return fail("credentials", rc);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  }
  // An empty list leaves ALPN unset; the handshake can then run through, but drive() ends it with
  // no_application_protocol.
  if (!protos.empty()) {
    // On the server, a client that offers no common protocol is turned away, and the server's
    // order decides between several matches. The client just offers its list.
    rc = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                   server ? (GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) : 0);
    if (rc < 0) return fail("alpn", rc);
  }
  gnutls_handshake_set_read_function(s, &TlsSession::Hooks::on_handshake_data);
  gnutls_handshake_set_secret_function(s, &TlsSession::Hooks::on_secret);
  gnutls_alert_set_read_function(s, &TlsSession::Hooks::on_alert);
  // The flags place the extension in the ClientHello and in EncryptedExtensions, so each side both
  // sends and receives it.
  rc = gnutls_session_ext_register(
      s, "quic_transport_parameters", static_cast<int>(kTransportParamsExtension), GNUTLS_EXT_TLS,
      &TlsSession::Hooks::ext_recv, &TlsSession::Hooks::ext_send, nullptr, nullptr, nullptr,
      GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  if (rc < 0) return fail("transport parameters extension", rc);
  // The transport pointer is the session itself, because pull() and push() need it to set the
  // error number.
  gnutls_transport_set_ptr(s, s);
  gnutls_transport_set_pull_function(s, &TlsSession::Hooks::pull);
  gnutls_transport_set_push_function(s, &TlsSession::Hooks::push);
  return {};
}

}  // namespace

WireResult<std::unique_ptr<TlsSession>> TlsSession::client(const TlsClientConfig& cfg,
                                                           std::string server_name,
                                                           Buffer local_transport_params,
                                                           ByteView resume) {
  std::unique_ptr<TlsSession> t(new TlsSession());
  t->side_ = Side::Client;
  // GnuTLS keeps a pointer to the credentials, not a copy, so the session has to hold them for its
  // whole life.
  t->credentials_ = cfg.credentials;
  t->server_verifier_ = cfg.verifier;
  t->server_name_ = std::move(server_name);
  t->local_tp_ = std::move(local_transport_params);
  gnutls_session_t s = nullptr;
  // GNUTLS_ENABLE_RAWPK is needed for the raw key types in kPriority to take effect. QUIC does not
  // use the EndOfEarlyData message, hence the flag that leaves it out.
  int rc = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NONBLOCK);
  if (rc < 0) return wire_error(ErrorCode::InternalError, gnutls_strerror(rc));
  // Owned from here on, so a failing setup_common() still releases the session through the
  // destructor.
  t->session_ = s;
  if (auto r = setup_common(s, t.get(), *cfg.credentials, cfg.alpns, false); !r) {
    return std::unexpected(r.error());
  }
  // A stale or foreign session only means a full handshake.
  if (!resume.empty()) (void)gnutls_session_set_data(s, resume.data(), resume.size());
  return t;
}

WireResult<std::unique_ptr<TlsSession>> TlsSession::server(const TlsServerConfig& cfg,
                                                           Buffer local_transport_params) {
  std::unique_ptr<TlsSession> t(new TlsSession());
  t->side_ = Side::Server;
  t->credentials_ = cfg.credentials;
  t->client_verifier_ = cfg.verifier;
  t->local_tp_ = std::move(local_transport_params);
  gnutls_session_t s = nullptr;
  unsigned flags = GNUTLS_SERVER | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NONBLOCK;
  // Without a key of its own the server issues no tickets, so its clients cannot resume.
  if (!cfg.ticket_key) flags |= GNUTLS_NO_TICKETS;
  int rc = gnutls_init(&s, flags);
  if (rc < 0) return wire_error(ErrorCode::InternalError, gnutls_strerror(rc));
  t->session_ = s;
  if (auto r = setup_common(s, t.get(), *cfg.credentials, cfg.alpns, true); !r) {
    return std::unexpected(r.error());
  }
  // Client authentication is mandatory: a client that presents no key fails the handshake.
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  if (cfg.ticket_key) {
    rc = gnutls_session_ticket_enable_server(s, static_cast<const gnutls_datum_t*>(cfg.ticket_key->native()));
    if (rc < 0) return wire_error(ErrorCode::InternalError, gnutls_strerror(rc));
  }
  return t;
}

// Picks the alert from the most specific source: a refused certificate first, then the alert
// GnuTLS wanted to send, then a mapping of the error code. A verifier answering NotValidForName
// thus yields alert 42 whatever err says. If nothing maps, internal_error remains.
WireResult<void> TlsSession::fail(int err) {
  failed_ = true;
  std::uint8_t alert = kAlertInternalError;
  if (cert_error_) {
    alert = cert_error_alert(*cert_error_);
  } else if (sent_alert_) {
    alert = *sent_alert_;
  } else {
    int lvl = 0;
    int a = gnutls_error_to_alert(err, &lvl);
    if (a >= 0) alert = static_cast<std::uint8_t>(a);
  }
  std::string reason = gnutls_strerror(err);
  if (cert_error_) reason = fmt::format("certificate refused: {}", cert_error_name(*cert_error_));
  return std::unexpected(crypto_error(alert, reason));
}

// Advances the handshake as far as the input allows. Success means either "finished" or "waiting
// for more bytes"; complete_ tells them apart. Once finished, it returns at once, and the checks
// below run a single time.
WireResult<void> TlsSession::drive() {
  if (complete_) return {};
  int rc = gnutls_handshake(sess(session_));
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return {};
  if (rc < 0) return fail(rc);
  complete_ = true;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(sess(session_), &proto) == 0) {
    alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  if (alpn_.empty()) {
    failed_ = true;
    return std::unexpected(crypto_error(kAlertNoApplicationProtocol, "no application protocol"));
  }
  // QUIC requires both sides to send transport parameters, so a peer that left them out is refused
  // even though TLS itself succeeded.
  if (!peer_tp_) {
    failed_ = true;
    return std::unexpected(crypto_error(kAlertMissingExtension, "no transport parameters"));
  }
  resumed_ = gnutls_session_is_resumed(sess(session_)) != 0;
  // verify() fills peer_certs_ in a full handshake, so an empty list here means it did not run.
  // Checking again matters because the verifier's answer may have changed since the ticket was
  // issued.
  if (resumed_ && peer_certs_.empty()) {
    // No certificates travel in a resumed handshake: the session kept the
    // peer's, and they are checked again as if they had.
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(sess(session_), &n);
    for (unsigned i = 0; certs && i < n; ++i) peer_certs_.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    if (!peer_certs_.empty()) {
      std::vector<ByteView> inter;
      for (std::size_t i = 1; i < peer_certs_.size(); ++i) inter.emplace_back(peer_certs_[i]);
      std::optional<CertError> err =
          side_ == Side::Client
              ? (server_verifier_ ? server_verifier_(peer_certs_[0], inter, server_name_) : CertError::UnknownIssuer)
              : (client_verifier_ ? client_verifier_(peer_certs_[0], inter) : CertError::UnknownIssuer);
      if (err) {
        failed_ = true;
        cert_error_ = err;
        return std::unexpected(crypto_error(cert_error_alert(*err), fmt::format("certificate refused: {}", cert_error_name(*err))));
      }
    }
  }
  // Last guard: a session never counts as established without a known peer key, also when a
  // resumed session held none.
  if (peer_certs_.empty()) {
    failed_ = true;
    return std::unexpected(crypto_error(116, "no peer certificate"));  // certificate_required
  }
  return {};
}

// Returns the data that client() accepts as resume, at most once per session. Tickets arrive after
// the handshake, so an empty result may just mean "not yet", and the caller can ask again after
// later provide() calls.
std::optional<Buffer> TlsSession::take_session_ticket() {
  if (side_ != Side::Client || !complete_ || ticket_taken_) return std::nullopt;
  // Checked first because under TLS 1.3 session data taken before a ticket has arrived cannot be
  // used to resume.
  if (!(gnutls_session_get_flags(sess(session_)) & GNUTLS_SFLAGS_SESSION_TICKET)) return std::nullopt;
  gnutls_datum_t d{};
  if (gnutls_session_get_data2(sess(session_), &d) < 0 || d.size == 0) return std::nullopt;
  Buffer out(d.data, d.data + d.size);
  gnutls_free(d.data);
  ticket_taken_ = true;
  return out;
}

// The client's first drive() produces the ClientHello, left in outgoing_ at the Initial level. A
// server has nothing to say until provide() brings it one.
WireResult<void> TlsSession::start() {
  if (side_ == Side::Server) return {};
  return drive();
}

// Takes the CRYPTO bytes of one level, which must be in order and without gaps. It is also used
// after completion: messages such as new session tickets are handled by gnutls_handshake_write(),
// and drive() then returns immediately.
WireResult<void> TlsSession::provide(Level level, ByteView data) {
  if (failed_) return wire_error(ErrorCode::InternalError, "TLS session failed");
  int rc = gnutls_handshake_write(sess(session_), gnutls_level(level), data.data(), data.size());
  // GNUTLS_E_AGAIN means a message is still incomplete, not that it is wrong.
  if (rc < 0 && rc != GNUTLS_E_AGAIN) return fail(rc);
  return drive();
}

// Leaves an empty buffer behind, so each byte is handed out once and the caller must keep it for
// retransmission.
Buffer TlsSession::take_outgoing(Level level) {
  return std::exchange(outgoing_[static_cast<std::size_t>(level)], Buffer{});
}

bool TlsSession::has_outgoing() const {
  for (const auto& b : outgoing_) {
    if (!b.empty()) return true;
  }
  return false;
}

// Hands over the events in the order GnuTLS produced them and empties the queue.
std::vector<SecretEvent> TlsSession::take_secrets() { return std::exchange(secrets_, {}); }

}  // namespace ruvo::quic
