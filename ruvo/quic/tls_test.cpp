/*
 * Drives a client and a server TlsSession against each other in memory and checks what each side
 * ends up with: ALPN, transport parameters, certificates, secrets and errors. Most tests adjust
 * the fields of a Handshake and call its start(), which builds both sessions and lets run()
 * shuttle bytes level by level until they fall silent. The remaining tests build sessions by hand,
 * either to omit the client's key or to stop early and parse the raw handshake messages. Errors
 * land in the Pair instead of aborting, so a test can assert which side refused and why.
 */
#include "ruvo/quic/tls.hpp"

#include <gtest/gtest.h>

#include <map>

#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/test_keys.hpp"

namespace ruvo::quic {
namespace {

using test::make_key;

// Accepts whatever key it is shown, so a refusal in a test that passes it must come from the
// verifier's own checks of the server name.
bool any_key(const identity::RawKey&) { return true; }

// Both ends of one connection and what they produced. Each error slot keeps that side's first
// failure, because run() delivers nothing more to a side once its slot is set.
struct Pair {
  std::unique_ptr<TlsSession> client, server;
  std::vector<SecretEvent> client_secrets, server_secrets;
  std::optional<TransportError> client_error, server_error;
};

// Moves handshake bytes between the two sessions until neither has more.
void run(Pair& p) {
  // Only the client starts, since it speaks first. A failure here is recorded and the loop still
  // runs, but the client then receives nothing.
  if (auto r = p.client->start(); !r) p.client_error = r.error();
  // Ten rounds bound the exchange, so two sessions that kept answering each other could not hang
  // the test. Normally a round that moves nothing ends it sooner.
  for (int round = 0; round < 10; ++round) {
    bool moved = false;
    for (int dir = 0; dir < 2; ++dir) {
      // Direction 0 is client to server and runs first, so the server's answer to those bytes can
      // travel back within the same round.
      auto& from = dir == 0 ? p.client : p.server;
      auto& to = dir == 0 ? p.server : p.client;
      auto& to_err = dir == 0 ? p.server_error : p.client_error;
      auto& from_secrets = dir == 0 ? p.client_secrets : p.server_secrets;
      for (auto& s : from->take_secrets()) from_secrets.push_back(std::move(s));
      // Levels are walked in handshake order, so Initial bytes reach the peer before the Handshake
      // bytes that depend on them. ZeroRtt is left out, as no test here sends early data.
      for (Level l : {Level::Initial, Level::Handshake, Level::OneRtt}) {
        Buffer b = from->take_outgoing(l);
        // Output meant for a side that has failed is taken and dropped without counting as
        // movement; otherwise the loop could keep going for a dead peer. The failed side is still
        // drained as a sender.
        if (b.empty() || to_err) continue;
        moved = true;
        if (auto r = to->provide(l, b); !r) to_err = r.error();
      }
    }
    if (!moved) break;
  }
  // Collects secrets installed after a side was last drained, which can happen when the round
  // limit ends the loop.
  for (auto& s : p.client->take_secrets()) p.client_secrets.push_back(std::move(s));
  for (auto& s : p.server->take_secrets()) p.server_secrets.push_back(std::move(s));
}

// Settings for one handshake, with defaults that succeed. Tests change fields before calling
// start(), which reads them all at that point.
struct Handshake {
  RawKeyPair client_key = make_key(1);
  RawKeyPair server_key = make_key(2);
  std::vector<std::string> client_alpns = {"/ruvo-bytes/4"};
  // The shared protocol is deliberately second, so success shows that the server searches its list
  // instead of insisting on its first entry.
  std::vector<std::string> server_alpns = {"other", "/ruvo-bytes/4"};
  std::optional<std::string> server_name;
  ServerCertVerifier server_verifier = identity::server_verifier(any_key);
  ClientCertVerifier client_verifier = identity::client_verifier();

  Pair start() {
    Pair p;
    TlsClientConfig cc{*TlsCredentials::create(client_key), client_alpns, server_verifier};
    TlsServerConfig sc{*TlsCredentials::create(server_key), server_alpns, client_verifier, nullptr};
    // Without an override the name encodes the server's real key, which is what the client's
    // verifier needs to accept it.
    std::string name = server_name ? *server_name : identity::encode_server_name(server_key.public_key);
    // The two sides get parameters of different content and length, so a mix-up of local and peer
    // values would show.
    p.client = std::move(*TlsSession::client(cc, name, Buffer{1, 2, 3}));
    p.server = std::move(*TlsSession::server(sc, Buffer{4, 5}));
    run(p);
    return p;
  }
};

TEST(Tls, HandshakeCompletesWithRawKeysBothWays) {
  Handshake s;
  Pair p = s.start();
  ASSERT_FALSE(p.client_error) << p.client_error->display();
  ASSERT_FALSE(p.server_error) << p.server_error->display();
  EXPECT_TRUE(p.client->handshake_complete());
  EXPECT_TRUE(p.server->handshake_complete());
  EXPECT_EQ(p.client->alpn(), "/ruvo-bytes/4");
  EXPECT_EQ(p.server->alpn(), "/ruvo-bytes/4");
  EXPECT_EQ(*p.server->peer_transport_params(), (Buffer{1, 2, 3}));
  EXPECT_EQ(*p.client->peer_transport_params(), (Buffer{4, 5}));
  ASSERT_EQ(p.client->peer_certificates().size(), 1u);
  auto sc = identity::certificate_of(s.server_key.public_key);
  EXPECT_EQ(p.client->peer_certificates()[0], Buffer(sc.begin(), sc.end()));
  ASSERT_EQ(p.server->peer_certificates().size(), 1u);
  auto cc = identity::certificate_of(s.client_key.public_key);
  EXPECT_EQ(p.server->peer_certificates()[0], Buffer(cc.begin(), cc.end()));

  // Each side's write secret at a level is the other's read secret.
  auto find = [](const std::vector<SecretEvent>& evs, Level l, bool write) {
    // An event may carry only one direction, so those with the wanted secret empty are passed over
    // until one at this level has it.
    for (const auto& e : evs) {
      if (e.level == l && !(write ? e.write : e.read).empty()) return write ? e.write : e.read;
    }
    return Buffer{};
  };
  for (Level l : {Level::Handshake, Level::OneRtt}) {
    Buffer cw = find(p.client_secrets, l, true), sr = find(p.server_secrets, l, false);
    Buffer sw = find(p.server_secrets, l, true), cr = find(p.client_secrets, l, false);
    // Checked apart from the equality below, because two secrets that were both not found would be
    // empty and compare equal.
    EXPECT_FALSE(cw.empty()) << level_name(l);
    EXPECT_EQ(cw, sr) << level_name(l);
    EXPECT_FALSE(sw.empty()) << level_name(l);
    EXPECT_EQ(sw, cr) << level_name(l);
  }
  EXPECT_EQ(p.client_secrets[0].aead, Aead::Aes128Gcm);
  EXPECT_EQ(p.client_secrets[0].hash, Hash::Sha256);
}

TEST(Tls, ServerKeyOtherThanTheNamedOneIsRefused) {
  Handshake s;
  // The server presents key 2 while the name encodes key 3, so the client has to refuse a key that
  // is otherwise well formed.
  s.server_name = identity::encode_server_name(make_key(3).public_key);
  Pair p = s.start();
  ASSERT_TRUE(p.client_error);
  EXPECT_EQ(p.client->cert_error(), CertError::UnknownIssuer);
  // QUIC reports a TLS alert as 0x100 plus the alert number, so the code must match the alert
  // chosen for this refusal.
  EXPECT_EQ(p.client_error->code, 0x100u + cert_error_alert(CertError::UnknownIssuer));
  EXPECT_FALSE(p.client->handshake_complete());
  // The server cannot complete either, since it waits for the client's Finished, which a refusing
  // client does not send.
  EXPECT_FALSE(p.server->handshake_complete());
}

TEST(Tls, IpLiteralServerNameIsRefusedByTheClient) {
  Handshake s;
  s.server_name = "127.0.0.1";
  Pair p = s.start();
  ASSERT_TRUE(p.client_error);
  EXPECT_EQ(p.client->cert_error(), CertError::UnsupportedNameType);
}

TEST(Tls, NameThatNamesNoKeyIsNotValidForName) {
  Handshake s;
  s.server_name = "example.ruvo.invalid";
  Pair p = s.start();
  ASSERT_TRUE(p.client_error);
  EXPECT_EQ(p.client->cert_error(), CertError::NotValidForName);
}

TEST(Tls, ClientVerifierRefusalFailsTheServer) {
  Handshake s;
  s.client_verifier = [](ByteView, std::span<const ByteView>) -> std::optional<CertError> {
    return CertError::UnknownIssuer;
  };
  // In TLS 1.3 a client may finish before the server has judged its certificate, so only the
  // server's state is asserted.
  Pair p = s.start();
  ASSERT_TRUE(p.server_error);
  EXPECT_EQ(p.server->cert_error(), CertError::UnknownIssuer);
  EXPECT_FALSE(p.server->handshake_complete());
}

TEST(Tls, NoCommonAlpnFailsTheHandshake) {
  Handshake s;
  s.client_alpns = {"nothing-in-common"};
  Pair p = s.start();
  ASSERT_TRUE(p.server_error);
  EXPECT_EQ(p.server_error->code, 0x100u + 120);  // no_application_protocol
}

TEST(Tls, ClientWithoutCertificateIsRefused) {
  // Supplies only keys and ALPNs here; the sessions are built by hand because start() always gives
  // the client a key.
  Handshake s;
  Pair p;
  TlsServerConfig sc{*TlsCredentials::create(s.server_key), s.server_alpns, identity::client_verifier(), nullptr};
  p.server = std::move(*TlsSession::server(sc, Buffer{4, 5}));
  TlsClientConfig cc{*TlsCredentials::without_key(), s.client_alpns, identity::server_verifier(any_key)};
  p.client = std::move(*TlsSession::client(cc, identity::encode_server_name(s.server_key.public_key),
                                           Buffer{1}));
  run(p);
  ASSERT_TRUE(p.server_error);
  // Clearing the low byte accepts whichever alert was raised: alert 116 would give 0x174, which
  // masks to 0x100.
  EXPECT_EQ(p.server_error->code & ~0xffull, 0x100u);
  EXPECT_FALSE(p.server->handshake_complete());
}

// The extensions of a ClientHello handshake message, by type.
std::map<std::uint16_t, Buffer> client_hello_extensions(const Buffer& ch, Buffer* session_id) {
  Reader r(ch);
  std::uint8_t type = 0, sid_len = 0, comp_len = 0;
  std::uint16_t legacy = 0, suites_len = 0, ext_len = 0;
  ByteView skip;
  EXPECT_TRUE(r.u8(type));
  EXPECT_EQ(type, 1);
  // Steps over the 24-bit message length; the 32 bytes skipped further down are the client random.
  r.skip(3);
  r.u16(legacy);
  r.skip(32);
  r.u8(sid_len);
  r.bytes(sid_len, skip);
  *session_id = Buffer(skip.begin(), skip.end());
  r.u16(suites_len);
  r.skip(suites_len);
  r.u8(comp_len);
  r.skip(comp_len);
  r.u16(ext_len);
  std::map<std::uint16_t, Buffer> out;
  // Each entry is a 16-bit type, a 16-bit length and the value. A truncated entry ends the walk
  // with what was gathered so far, and a repeated type keeps its last value.
  while (!r.empty()) {
    std::uint16_t t = 0, l = 0;
    ByteView v;
    if (!r.u16(t) || !r.u16(l) || !r.bytes(l, v)) break;
    out[t] = Buffer(v.begin(), v.end());
  }
  return out;
}

TEST(Tls, ClientHelloCarriesNoServerNameAndOnlyEd25519) {
  Handshake s;
  TlsClientConfig cc{*TlsCredentials::create(s.client_key), s.client_alpns,
                     identity::server_verifier(any_key)};
  auto client = std::move(*TlsSession::client(cc, identity::encode_server_name(s.server_key.public_key),
                                              Buffer{9, 9}));
  ASSERT_TRUE(client->start());
  Buffer ch = client->take_outgoing(Level::Initial);
  ASSERT_FALSE(ch.empty());
  Buffer session_id;
  auto ext = client_hello_extensions(ch, &session_id);
  EXPECT_TRUE(session_id.empty());           // no middlebox compatibility mode
  EXPECT_FALSE(ext.contains(0));             // server_name
  // Indexing a missing type yields an empty Buffer, so an absent extension fails the comparison
  // instead of throwing.
  EXPECT_EQ(ext[0x39], (Buffer{9, 9}));      // transport parameters
  // Two bytes of list length (2), then the single scheme 0x0807.
  EXPECT_EQ(ext[13], (Buffer{0, 2, 8, 7}));  // signature_algorithms: ed25519 only
  EXPECT_TRUE(ext.contains(16));             // ALPN
  EXPECT_EQ(ext[19], (Buffer{1, 2}));        // client certificate type: raw public key
  EXPECT_EQ(ext[20], (Buffer{1, 2}));        // server certificate type: raw public key
  EXPECT_EQ(ext[43], (Buffer{2, 3, 4}));     // supported_versions: TLS 1.3 only
}

// The extensions of the first handshake message of `type` in `msgs`.
std::optional<std::map<std::uint16_t, Buffer>> message_extensions(const Buffer& msgs, std::uint8_t type) {
  Reader r(msgs);
  while (!r.empty()) {
    std::uint8_t t = 0, l1 = 0;
    std::uint16_t l2 = 0;
    ByteView body;
    // The 24-bit length is read as one high byte and a 16-bit rest: 1 and 2 give 65536 + 2 =
    // 65538.
    if (!r.u8(t) || !r.u8(l1) || !r.u16(l2)) return std::nullopt;
    std::size_t len = (std::size_t{l1} << 16) | l2;
    if (!r.bytes(len, body)) return std::nullopt;
    // The body has already been consumed, so the reader stands at the next message header.
    if (t != type) continue;
    // Assumes a body that opens with a context field, as CertificateRequest does. A type without
    // one, such as EncryptedExtensions, would be misread.
    Reader b(body);
    std::uint8_t ctx_len = 0;
    ByteView ctx;
    std::uint16_t ext_len = 0;
    b.u8(ctx_len);  // certificate_request_context
    b.bytes(ctx_len, ctx);
    b.u16(ext_len);
    std::map<std::uint16_t, Buffer> out;
    while (!b.empty()) {
      std::uint16_t et = 0, el = 0;
      ByteView v;
      if (!b.u16(et) || !b.u16(el) || !b.bytes(el, v)) break;
      out[et] = Buffer(v.begin(), v.end());
    }
    return out;
  }
  return std::nullopt;
}

TEST(Tls, ServerAsksForAClientCertificateWithNoAuthorities) {
  Handshake s;
  TlsClientConfig cc{*TlsCredentials::create(s.client_key), s.client_alpns, identity::server_verifier(any_key)};
  TlsServerConfig sc{*TlsCredentials::create(s.server_key), s.server_alpns, identity::client_verifier(), nullptr};
  auto client = std::move(*TlsSession::client(cc, identity::encode_server_name(s.server_key.public_key), Buffer{1}));
  auto server = std::move(*TlsSession::server(sc, Buffer{2}));
  ASSERT_TRUE(client->start());
  // A single provide() is enough for the server to queue its flight. The bytes are readable here
  // because encryption belongs to the packet layer, not the TLS session.
  ASSERT_TRUE(server->provide(Level::Initial, client->take_outgoing(Level::Initial)));
  // The server's Handshake-level flight, as TLS messages.
  Buffer flight = server->take_outgoing(Level::Handshake);
  auto ext = message_extensions(flight, 13);  // CertificateRequest
  ASSERT_TRUE(ext) << "no CertificateRequest";
  EXPECT_FALSE(ext->contains(47));            // certificate_authorities
  EXPECT_EQ((*ext)[13], (Buffer{0, 2, 8, 7}));  // signature_algorithms: ed25519 only
}

}  // namespace
}  // namespace ruvo::quic
