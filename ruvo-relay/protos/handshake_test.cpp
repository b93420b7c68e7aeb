/*
 * Runs the client side of the relay handshake against a scripted relay and checks what it writes,
 * how it ends and how each failure is reported. A test fills a Script with steps, hands it to
 * run_client_handshake with a fixed key, then looks at the recorded writes, the captured trace or
 * the returned error. The digest the client signs is computed here a second time, so an error in
 * the client's own digest cannot hide. One test drives ClientHandshake without a transport, where
 * on_frame, on_sent and on_frame must follow in that order. The last one checks the authentication
 * header made from exported keying material.
 */
#include "ruvo-relay/protos/handshake.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "blake3/blake3.hpp"
#include "util/codec.hpp"
#include "util/diag.hpp"

namespace ruvo_relay::protos::handshake {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixed seed gives the same key pair on each call, so tests can compare public key bytes and
// verify signatures without shared setup.
ruvo_base::SecretKey test_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return ruvo_base::SecretKey::from_seed(seed);
}

// Type byte 0x00, then body_len bytes counting up from 0xa0: a length of 16 gives 0xa0 to 0xaf.
// The differing values make a shifted or cut challenge change the digest.
Bytes challenge_frame(std::size_t body_len) {
  Bytes b{0x00};
  for (std::size_t i = 0; i < body_len; ++i) b.push_back(static_cast<std::uint8_t>(0xa0 + i));
  return b;
}
Bytes cat_tail(Bytes b, std::uint8_t extra) {
  b.push_back(extra);
  return b;
}
// Builds type 0x03, a one-byte reason length, then the text; "not on the list" gets length 0x0f.
// The cast keeps one byte, so a reason above 255 bytes would announce the wrong length.
Bytes denies(std::string_view reason) {
  Bytes b(2 + reason.size());
  b[0] = 0x03;
  b[1] = static_cast<std::uint8_t>(reason.size());
  std::copy(reason.begin(), reason.end(), b.begin() + 2);
  return b;
}

// Scripted relay side: each step is a frame, the end of the stream or a
// read error; writes are recorded (and can be made to fail).
struct Script : FrameTransport {
  // The frame bytes count for kind Frame alone; End and ReadError steps leave them empty.
  struct Step {
    enum { Frame, End, ReadError } kind = Frame;
    Bytes frame;
  };
  std::deque<Step> steps;
  std::vector<Bytes> written;
  bool fail_writes = false;

  // Takes one step off the queue per call. A script that has run out answers like End, so a
  // handshake that reads further than planned fails with an early end instead of waiting.
  util::Result<std::optional<util::Bytes>, util::Error> next_frame() override {
    if (steps.empty()) return std::optional<util::Bytes>();
    Step s = steps.front();
    steps.pop_front();
    if (s.kind == Step::End) return std::optional<util::Bytes>();
    if (s.kind == Step::ReadError) return util::unexpected(util::Error("WsError", "Io", "connection reset"));
    return std::optional<util::Bytes>(util::Bytes(std::move(s.frame)));
  }
  util::Result<void, util::Error> send_and_flush(util::Bytes message) override {
    // Recorded before the failure check, so written counts attempts: the "write error" case
    // expects one write although the call fails.
    written.push_back(message.to_vector());
    if (fail_writes) return util::unexpected(util::Error("WsError", "Io", "broken pipe"));
    return {};
  }
};

Script::Step frame(Bytes b) { return {Script::Step::Frame, std::move(b)}; }

// The digest as the relay computes it, written out here rather than taken
// from the code under test.
std::array<std::uint8_t, 32> relay_side_digest(const Bytes& challenge_body) {
  std::array<std::uint8_t, 32> out;
  // Derive-key mode binds the digest to this context string. It has to match the client's string
  // exactly, or the signature check below fails.
  auto h = blake3::Hasher::new_derive_key("ruvo-relay handshake v1 challenge signature");
  // Exactly 16 bytes are hashed whatever the body's length, so the body must hold at least 16.
  // Challenges of 16 and 20 bytes from challenge_frame therefore give the same digest.
  h.update(util::ByteView(challenge_body.data(), 16));
  h.finalize_xof(out);
  return out;
}

TEST(RelayHandshake, ConfirmedAtOnceWritesNothing) {
  // The capture has to exist before the handshake runs, since the trace events are looked up in it
  // afterwards.
  util::diag::ScopedCapture cap;
  auto key = test_key();
  Script s;
  s.steps = {frame({0x02, 0xde, 0xad})};  // a body is accepted
  ASSERT_TRUE(run_client_handshake(s, key));
  EXPECT_TRUE(s.written.empty());
  EXPECT_EQ(cap->count(util::diag::Level::Trace, "ruvo_relay::client::conn", "server_handshake: started"), 1u);
  EXPECT_EQ(cap->count(util::diag::Level::Trace, "ruvo_relay::client::conn", "server_handshake: done"), 1u);
  auto read = cap->find("Reading frame");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->target, "ruvo_relay::protos::handshake");
  EXPECT_EQ(*read->field("frame_type"), "ServerConfirmsAuth");
}

TEST(RelayHandshake, AnswersAChallengeWithASignedClientAuth) {
  util::diag::ScopedCapture cap;
  auto key = test_key();
  for (std::size_t len : {16u, 20u}) {  // bytes after the 16th are ignored
    Script s;
    Bytes ch = challenge_frame(len);
    s.steps = {frame(ch), frame({0x02})};
    ASSERT_TRUE(run_client_handshake(s, key)) << len;
    ASSERT_EQ(s.written.size(), 1u);
    const Bytes& m = s.written[0];
    // 98 is 1 type byte, 32 key bytes, 1 length byte and 64 signature bytes.
    ASSERT_EQ(m.size(), 98u);
    EXPECT_EQ(m[0], 0x01);
    EXPECT_TRUE(std::equal(m.begin() + 1, m.begin() + 33, key.public_key().as_bytes().begin()));
    // 0x40 is 64, the length of the signature that starts at offset 34.
    EXPECT_EQ(m[33], 0x40);
    auto sig = ruvo_base::signature_from_slice(util::ByteView(m).subspan(34));
    ASSERT_TRUE(sig);
    // The first byte is the frame type and is not signed; the digest covers challenge bytes alone.
    auto digest = relay_side_digest(Bytes(ch.begin() + 1, ch.end()));
    EXPECT_TRUE(ruvo_base::verify_signature(key.public_key(), digest, *sig)) << len;
  }
  auto write = cap->find("Writing frame");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->target, "ruvo_relay::protos::handshake");
  EXPECT_EQ(*write->field("frame_type"), "ClientAuth");
}

TEST(RelayHandshake, Failures) {
  using K = ErrorKind;
  struct Case {
    const char* name;
    std::vector<Script::Step> steps;
    bool fail_writes;
    K kind;
    std::string text;
    std::size_t writes;
  };
  // What the client accepts as its first frame. Once a challenge is answered the list loses
  // ServerChallenge, which is why the "second challenge" case spells out a shorter one.
  const std::string first = "[ServerChallenge, ServerConfirmsAuth, ServerDeniesAuth]";
  // The writes column shows how far the handshake got: 0 when the first read settles it, 1 once a
  // challenge was answered. "denied reason cut" announces 5 bytes but carries one. "write error"
  // has a confirmation queued that must not turn the failed write into a success.
  const std::vector<Case> cases = {
      {"ping first", {frame({0x09, 1, 2, 3, 4, 5, 6, 7, 8})}, false, K::UnexpectedFrameType,
       "Unexpected tag, got Ping, but expected one of " + first, 0},
      {"datagram first", {frame({0x06})}, false, K::UnexpectedFrameType,
       "Unexpected tag, got RelayToClientDatagram, but expected one of " + first, 0},
      {"second challenge", {frame(challenge_frame(16)), frame(challenge_frame(16))}, false,
       K::UnexpectedFrameType,
       "Unexpected tag, got ServerChallenge, but expected one of [ServerConfirmsAuth, ServerDeniesAuth]", 1},
      {"denied first", {frame(denies("not on the list"))}, false, K::ServerDeniedAuth,
       "The relay denied our authentication (not on the list)", 0},
      {"denied after answer, trailing bytes", {frame(challenge_frame(16)), frame(cat_tail(denies("no"), 0x99))},
       false, K::ServerDeniedAuth, "The relay denied our authentication (no)", 1},
      {"denied reason cut", {frame({0x03, 0x05, 'a'})}, false, K::DeserializationError,
       "Handshake failed while deserializing ServerDeniesAuth frame", 0},
      {"denied reason not utf-8", {frame({0x03, 0x01, 0xff})}, false, K::DeserializationError,
       "Handshake failed while deserializing ServerDeniesAuth frame", 0},
      {"short challenge", {frame(challenge_frame(15))}, false, K::DeserializationError,
       "Handshake failed while deserializing ServerChallenge frame", 0},
      {"empty message", {frame({})}, false, K::FrameTypeError, "Error::FrameTypeError", 0},
      {"unknown type", {frame({0x0e})}, false, K::FrameTypeError, "Error::FrameTypeError", 0},
      {"end first", {{Script::Step::End, {}}}, false, K::UnexpectedEnd,
       "Handshake stream ended prematurely", 0},
      {"end after answer", {frame(challenge_frame(16)), {Script::Step::End, {}}}, false,
       K::UnexpectedEnd, "Handshake stream ended prematurely", 1},
      {"read error", {{Script::Step::ReadError, {}}}, false, K::Websocket, "WebSocket error", 0},
      {"write error", {frame(challenge_frame(16)), frame({0x02})}, true, K::Websocket,
       "WebSocket error", 1},
  };
  auto key = test_key();
  for (const auto& c : cases) {
    Script s;
    s.steps.assign(c.steps.begin(), c.steps.end());
    s.fail_writes = c.fail_writes;
    auto r = run_client_handshake(s, key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
    EXPECT_EQ(s.written.size(), c.writes) << c.name;
    // These three kinds wrap an error from a lower layer and must expose it; the others arise in
    // the handshake itself and have no source.
    const bool has_source = c.kind == K::Websocket || c.kind == K::FrameTypeError ||
                            c.kind == K::DeserializationError;
    EXPECT_EQ(r.error().source() != nullptr, has_source) << c.name;
  }
}

TEST(RelayHandshake, ErrorFieldsAreKept) {
  auto key = test_key();
  Script s;
  s.steps = {frame(challenge_frame(16)), frame(challenge_frame(16))};
  auto e = run_client_handshake(s, key).error();
  EXPECT_EQ(e.frame_type(), FrameType::ServerChallenge);
  EXPECT_EQ(e.expected_types(),
            (std::vector<FrameType>{FrameType::ServerConfirmsAuth, FrameType::ServerDeniesAuth}));
  Script d;
  d.steps = {frame(denies("busy"))};
  EXPECT_EQ(run_client_handshake(d, key).error().reason(), "busy");
  Script w;
  w.steps = {{Script::Step::ReadError, {}}};
  // The display text for this kind is just "WebSocket error", so the transport's own message can
  // be reached through the source alone.
  EXPECT_EQ(run_client_handshake(w, key).error().source()->display(), "connection reset");
}

TEST(RelayHandshake, StateMachineStepByStep) {
  auto key = test_key();
  ClientHandshake hs(key);
  EXPECT_TRUE(std::holds_alternative<NeedFrame>(hs.current()));
  auto a = hs.on_frame(util::Bytes(challenge_frame(16)));
  ASSERT_TRUE(std::holds_alternative<SendMessage>(a));
  // The machine stays in Writing until on_sent is called; producing the message does not count as
  // having sent it.
  EXPECT_EQ(hs.state(), ClientHandshake::State::Writing);
  // Asking again gives the same message (a caller may retry the write).
  EXPECT_EQ(std::get<SendMessage>(hs.current()).message, std::get<SendMessage>(a).message);
  EXPECT_TRUE(std::holds_alternative<NeedFrame>(hs.on_sent()));
  EXPECT_TRUE(std::holds_alternative<Done>(hs.on_frame(util::Bytes(Bytes{0x02}))));
  EXPECT_EQ(hs.state(), ClientHandshake::State::Done);
  // Feeding a finished handshake is a programming error.
  EXPECT_THROW(hs.on_frame(util::Bytes(Bytes{0x02})), util::Panic);
}

// Returns whatever material holds, so a default instance refuses. Label and context are copied
// because the views passed in need not outlive the call.
struct FakeExporter : KeyingMaterialExporter {
  std::optional<KeyingMaterial> material;
  std::string label;
  Bytes context;
  int calls = 0;
  std::optional<KeyingMaterial> export_keying_material(std::string_view l, util::ByteView ctx) override {
    ++calls;
    label = l;
    context.assign(ctx.begin(), ctx.end());
    return material;
  }
};

TEST(RelayHandshake, KeyingMaterialHeader) {
  auto key = test_key();
  EXPECT_FALSE(exported_key_auth(key, nullptr));  // plain stream
  FakeExporter refusing;
  EXPECT_FALSE(exported_key_auth(key, &refusing));
  // One call shows the refusal came from the exporter, unlike the null case above where there is
  // none to ask.
  EXPECT_EQ(refusing.calls, 1);

  FakeExporter ex;
  KeyingMaterial m;
  // Multiplying by 3 keeps the bytes distinct: byte 0 is 1 and byte 16 is 49, so mixing up the two
  // halves would be noticed.
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 3 + 1);
  ex.material = m;
  auto auth = exported_key_auth(key, &ex);
  ASSERT_TRUE(auth);
  EXPECT_EQ(ex.label, "ruvo-relay handshake v1");
  EXPECT_EQ(ex.context, Bytes(key.public_key().as_bytes().begin(), key.public_key().as_bytes().end()));

  std::string header = encode_client_auth_header(*auth);
  // 113 bytes in unpadded base64 are 37 groups of three, giving 148 characters, plus 3 characters
  // for the last two bytes: 151.
  ASSERT_EQ(header.size(), 151u);
  EXPECT_EQ(header.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto raw = util::codec::base64url_decode(header);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 113u);
  EXPECT_TRUE(std::equal(raw->begin(), raw->begin() + 32, key.public_key().as_bytes().begin()));
  EXPECT_EQ((*raw)[32], 0x40);
  // Bytes 16 onward of the material travel in clear after key, length and signature: 32 + 1 + 64 =
  // 97.
  EXPECT_TRUE(std::equal(raw->begin() + 97, raw->end(), m.begin() + 16));
  auto sig = ruvo_base::signature_from_slice(util::ByteView(*raw).subspan(33, 64));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ruvo_base::verify_signature(key.public_key(), util::ByteView(m.data(), 16), *sig));
  // The signature covers the first 16 bytes only, so checking it against the whole material has to
  // fail.
  EXPECT_FALSE(ruvo_base::verify_signature(key.public_key(), m, *sig));
}

}  // namespace
}  // namespace ruvo_relay::protos::handshake
