/*
 * Proves to a relay that the client holds its secret key, in one of two ways. Exported TLS keying
 * material can be signed and packed into a header value, or a challenge from the relay is hashed,
 * signed and sent back as a message. ClientHandshake follows the frames of the exchange, and the
 * relay's first one may already confirm or deny. Each event fed to it returns the next action, and
 * run_client_handshake carries these out over a transport until Done or Failed. I/O and decoding
 * failures become Error values, while an event that does not fit the state panics.
 */
#include "ruvo-relay/protos/handshake.hpp"

#include <algorithm>

#include "blake3/blake3.hpp"
#include "util/diag.hpp"

namespace ruvo_relay::protos::handshake {

namespace {
constexpr std::string_view kTarget = "ruvo_relay::protos::handshake";
constexpr std::string_view kConnTarget = "ruvo_relay::client::conn";

void put_signature(util::codec::Writer& w, const ruvo_base::Signature& sig) {
  // A counted byte string: the 0x40 length, then the 64 bytes.
  w.bytes(sig.view());
}
}  // namespace

// ---- keying-material proof ----

std::optional<ExportedKeyAuth> exported_key_auth(const ruvo_base::SecretKey& key,
                                                 KeyingMaterialExporter* exporter) {
  if (!exporter) return std::nullopt;
  auto material = exporter->export_keying_material(EXPORTER_LABEL, key.public_key().view());
  if (!material) return std::nullopt;
  // Both ends of a TLS session can export the same 32 bytes, so the signed first half need not
  // travel and is left out of the result.
  auto signature = ruvo_base::sign_message(key, util::ByteView(material->data(), 16));
  ExportedKeyAuth auth{key.public_key(), signature, {}};
  std::copy(material->begin() + 16, material->end(), auth.key_material_suffix.begin());
  // Must come after both uses: cleared earlier, the material would be signed or sent as zeros.
  std::fill(material->begin(), material->end(), 0);
  return auth;
}

std::vector<std::uint8_t> encode_exported_key_auth(const ExportedKeyAuth& auth) {
  std::vector<std::uint8_t> out;
  out.reserve(EXPORTED_KEY_AUTH_LEN);
  util::codec::Writer w(out);
  w.raw(auth.public_key.as_bytes());
  put_signature(w, auth.signature);
  w.raw(auth.key_material_suffix);
  // 32 key bytes, 1 length byte, 64 signature bytes and 16 suffix bytes make 113; any other sum
  // means the layout and the constant no longer agree.
  if (out.size() != EXPORTED_KEY_AUTH_LEN) util::panic("encoding never fails");
  return out;
}

std::string encode_client_auth_header(const ExportedKeyAuth& auth) {
  // 37 groups of three bytes give 148 characters and the last two bytes give 3 more: 151 without
  // padding.
  std::string value = util::codec::base64url_encode(encode_exported_key_auth(auth));
  bool visible = std::all_of(value.begin(), value.end(),
                             [](char c) { return c > 0x20 && c < 0x7f; });
  if (!visible) util::panic("BASE64URL_NOPAD encoding contained invisible ascii characters");
  return value;
}

// ---- in-band challenge ----

std::array<std::uint8_t, 32> challenge_digest(const Challenge& challenge) {
  std::array<std::uint8_t, 32> digest;
  // The context string is part of the hash, so changing it gives other digests, and a relay using
  // the present string would reject the signatures.
  blake3::derive_key(CHALLENGE_CONTEXT, challenge, digest);
  return digest;
}

ClientAuth sign_challenge(const ruvo_base::SecretKey& key, const Challenge& challenge) {
  // Signing the digest means the key never signs the relay's chosen bytes directly.
  auto digest = challenge_digest(challenge);
  return ClientAuth{key.public_key(), ruvo_base::sign_message(key, digest)};
}

util::Bytes encode_client_auth_message(const ClientAuth& auth) {
  std::vector<std::uint8_t> out;
  out.reserve(CLIENT_AUTH_MESSAGE_LEN);
  common::encode_frame_type(out, FrameType::ClientAuth);
  util::codec::Writer w(out);
  w.raw(auth.public_key.as_bytes());
  put_signature(w, auth.signature);
  // 1 type byte, 32 key bytes, 1 length byte and 64 signature bytes make 98.
  if (out.size() != CLIENT_AUTH_MESSAGE_LEN) util::panic("serialization failed");
  return util::Bytes(std::move(out));
}

// ---- errors ----

std::pair<std::string_view, std::string_view> error_names(ErrorKind k) {
  switch (k) {
    case ErrorKind::Websocket: return {"Error", "Websocket"};
    case ErrorKind::UnexpectedEnd: return {"Error", "UnexpectedEnd"};
    case ErrorKind::FrameTypeError: return {"Error", "FrameTypeError"};
    case ErrorKind::ServerDeniedAuth: return {"Error", "ServerDeniedAuth"};
    case ErrorKind::UnexpectedFrameType: return {"Error", "UnexpectedFrameType"};
    case ErrorKind::DeserializationError: return {"Error", "DeserializationError"};
  }
  return {"Error", "Websocket"};
}

Error Error::websocket(util::Error source, std::source_location loc) {
  Error e(ErrorKind::Websocket, "WebSocket error", loc);
  e.with_source(std::move(source));
  return e;
}

Error Error::unexpected_end(std::source_location loc) {
  return Error(ErrorKind::UnexpectedEnd, "Handshake stream ended prematurely", loc);
}

Error Error::frame_type_error(common::FrameTypeError source, std::source_location loc) {
  Error e(ErrorKind::FrameTypeError, std::string(), loc);
  e.with_source(std::move(source));
  return e;
}

Error Error::server_denied_auth(std::string reason, std::source_location loc) {
  Error e(ErrorKind::ServerDeniedAuth, "The relay denied our authentication (" + reason + ")", loc);
  // Has to stay ahead of the move below, which may leave the string empty.
  e.with_meta("reason", reason);
  e.reason_ = std::move(reason);
  return e;
}

Error Error::unexpected_frame_type(FrameType frame_type, std::vector<FrameType> expected_types,
                                   std::source_location loc) {
  std::string list = common::frame_type_list(expected_types);
  Error e(ErrorKind::UnexpectedFrameType,
          fmt::format("Unexpected tag, got {}, but expected one of {}", frame_type, list), loc);
  e.with_meta("frame_type", std::string(common::frame_type_name(frame_type)));
  e.with_meta("expected_types", list);
  e.frame_type_ = frame_type;
  e.expected_types_ = std::move(expected_types);
  return e;
}

Error Error::deserialization_error(FrameType frame_type, util::codec::DecodeError source,
                                   std::source_location loc) {
  Error e(ErrorKind::DeserializationError,
          fmt::format("Handshake failed while deserializing {} frame", frame_type), loc);
  e.with_meta("frame_type", std::string(common::frame_type_name(frame_type)));
  e.with_source(std::move(source));
  e.frame_type_ = frame_type;
  return e;
}

// ---- reading ----

util::Result<ReadFrame, Error> client_handshake_read_frame(const util::Bytes& message,
                                                           std::span<const FrameType> expected) {
  util::ByteView rest = message.view();
  auto type = common::decode_frame_type(rest);
  if (!type) return util::unexpected(Error::frame_type_error(std::move(type.error())));
  util::diag::trace(kTarget, "Reading frame", {{"frame_type", common::frame_type_name(*type)}});
  // A known type with no place at this step, such as a Ping, is an error and is not skipped.
  if (std::find(expected.begin(), expected.end(), *type) == expected.end()) {
    return util::unexpected(Error::unexpected_frame_type(
        *type, std::vector<FrameType>(expected.begin(), expected.end())));
  }
  // The decoder took the type off rest, so the difference in size is the type's length: for a
  // 17-byte challenge message rest has 16 bytes and the body starts at 1. This also holds for
  // types written in a wider form.
  return ReadFrame{*type, message.slice_from(message.size() - rest.size())};
}

// ---- state machine ----

ClientHandshake::ClientHandshake(const ruvo_base::SecretKey& key) : key_(key) {
  util::diag::trace(kConnTarget, "server_handshake: started");
}

// Builds the action from the stored state and changes nothing, so it can be asked repeatedly:
// Writing gives the same pending message again, and Failed a copy of the stored error.
Action ClientHandshake::current() const {
  switch (state_) {
    case State::AwaitFirst:
    case State::AwaitAnswer: return NeedFrame{};
    case State::Writing: return SendMessage{pending_};
    case State::Done: return Done{};
    case State::Failed: return Failed{*error_};
  }
  return NeedFrame{};
}

// The one way into Failed, which is final: every on_ method panics there. The error is kept so
// that current can repeat it.
Action ClientHandshake::fail(Error e) {
  state_ = State::Failed;
  pending_ = {};
  error_ = std::move(e);
  return Failed{*error_};
}

// Serves both reading states, as the relay may answer without a challenge. The type has already
// passed the expected list and a challenge is handled before the call, so anything but a
// confirmation here is a denial.
Action ClientHandshake::after_answer(const ReadFrame& f) {
  if (f.frame_type == FrameType::ServerConfirmsAuth) {
    // Its body carries nothing the client reads.
    state_ = State::Done;
    util::diag::trace(kConnTarget, "server_handshake: done");
    return Done{};
  }
  // ServerDeniesAuth: a counted UTF-8 reason; anything after it is ignored.
  util::codec::Reader r(f.body.view());
  auto reason = r.str();
  // A denial whose reason cannot be read is reported as a decoding failure, not as
  // ServerDeniedAuth.
  if (!reason) {
    return fail(Error::deserialization_error(FrameType::ServerDeniesAuth, std::move(reason.error())));
  }
  return fail(Error::server_denied_auth(std::move(*reason)));
}

// Accepts a frame only in the two reading states. A challenge is answered once: a second one, in
// AwaitAnswer, is not in the expected list and fails the handshake.
Action ClientHandshake::on_frame(const util::Bytes& message) {
  switch (state_) {
    case State::AwaitFirst: {
      auto f = client_handshake_read_frame(message, FIRST_EXPECTED);
      if (!f) return fail(std::move(f.error()));
      if (f->frame_type != FrameType::ServerChallenge) return after_answer(*f);
      util::codec::Reader r(f->body.view());
      auto challenge = r.array<CHALLENGE_LEN>();
      if (!challenge) {
        return fail(
            Error::deserialization_error(FrameType::ServerChallenge, std::move(challenge.error())));
      }
      util::diag::trace(kTarget, "Writing frame", {{"frame_type", "ClientAuth"}});
      pending_ = encode_client_auth_message(sign_challenge(key_, *challenge));
      state_ = State::Writing;
      return SendMessage{pending_};
    }
    case State::AwaitAnswer: {
      auto f = client_handshake_read_frame(message, ANSWER_EXPECTED);
      if (!f) return fail(std::move(f.error()));
      return after_answer(*f);
    }
    case State::Writing:
    case State::Done:
    case State::Failed: util::panic("handshake fed a frame it did not ask for");
  }
  return current();
}

Action ClientHandshake::on_end() {
  if (state_ != State::AwaitFirst && state_ != State::AwaitAnswer)
    util::panic("handshake told of an end it was not reading");
  return fail(Error::unexpected_end());
}

Action ClientHandshake::on_read_error(util::Error websocket_error) {
  if (state_ != State::AwaitFirst && state_ != State::AwaitAnswer)
    util::panic("handshake told of a read it did not ask for");
  return fail(Error::websocket(std::move(websocket_error)));
}

Action ClientHandshake::on_sent() {
  if (state_ != State::Writing) util::panic("handshake told of a write it did not ask for");
  // The written message is dropped, and from here only a confirmation or a denial is accepted.
  pending_ = {};
  state_ = State::AwaitAnswer;
  return NeedFrame{};
}

Action ClientHandshake::on_send_error(util::Error websocket_error) {
  if (state_ != State::Writing) util::panic("handshake told of a write it did not ask for");
  return fail(Error::websocket(std::move(websocket_error)));
}

// ---- blocking driver ----

util::Result<void, Error> run_client_handshake(FrameTransport& transport,
                                               const ruvo_base::SecretKey& key) {
  ClientHandshake hs(key);
  Action action = hs.current();
  // Each pass carries out one action and feeds the outcome back for the next. With a challenge the
  // actions are NeedFrame, SendMessage, NeedFrame, Done; if the relay confirms at once, NeedFrame,
  // Done.
  for (;;) {
    if (std::holds_alternative<Done>(action)) return {};
    if (auto* f = std::get_if<Failed>(&action)) return util::unexpected(std::move(f->error));
    if (auto* s = std::get_if<SendMessage>(&action)) {
      auto sent = transport.send_and_flush(s->message);
      action = sent ? hs.on_sent() : hs.on_send_error(std::move(sent.error()));
      continue;
    }
    auto frame = transport.next_frame();
    // Two layers to tell apart: an error in the outer result is a failed read, and an empty
    // optional inside a good result is the end of the stream.
    if (!frame)
      action = hs.on_read_error(std::move(frame.error()));
    else if (!*frame)
      action = hs.on_end();
    else
      action = hs.on_frame(**frame);
  }
}

}  // namespace ruvo_relay::protos::handshake
