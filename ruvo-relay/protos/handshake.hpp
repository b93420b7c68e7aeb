#pragma once
// The client's half of the relay authentication: the keying-material proof
// sent in the upgrade request, the answer to an in-band challenge, and the
// handshake that follows whatever the relay sends first.  The handshake is a
// state machine that does no I/O: the caller feeds it the frames it reads
// and carries out the writes it asks for (run_client_handshake does this
// over an abstract frame transport).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ruvo-base/key.hpp"
#include "ruvo-relay/protos/common.hpp"
#include "util/bytes.hpp"
#include "util/codec.hpp"
#include "util/error.hpp"

namespace ruvo_relay::protos::handshake {

using common::FrameType;

// The upgrade request header that carries ExportedKeyAuth.
inline constexpr std::string_view CLIENT_AUTH_HEADER = "x-ruvo-relay-client-auth-v1";
// TLS exporter label; the context is the endpoint's 32-byte public key.
inline constexpr std::string_view EXPORTER_LABEL = "ruvo-relay handshake v1";
inline constexpr std::string_view CHALLENGE_CONTEXT = "ruvo-relay handshake v1 challenge signature";
inline constexpr std::size_t EXPORTED_KEY_AUTH_LEN = 113;
inline constexpr std::size_t CLIENT_AUTH_HEADER_LEN = 151;
inline constexpr std::size_t CLIENT_AUTH_MESSAGE_LEN = 98;
inline constexpr std::size_t CHALLENGE_LEN = 16;

using KeyingMaterial = std::array<std::uint8_t, 32>;
using Challenge = std::array<std::uint8_t, CHALLENGE_LEN>;

// What the dial stream offers for the keying-material proof.  A plain
// (non-TLS) stream has none.
class KeyingMaterialExporter {
 public:
  virtual ~KeyingMaterialExporter() = default;
  // 32 bytes of exported keying material (RFC 5705 / RFC 8446 section 7.5),
  // or nothing when the session refuses.
  virtual std::optional<KeyingMaterial> export_keying_material(std::string_view label,
                                                               util::ByteView context) = 0;
};

struct ExportedKeyAuth {
  ruvo_base::PublicKey public_key;
  // Over the first 16 bytes of the exported material.
  ruvo_base::Signature signature;
  // The last 16 bytes of the exported material, as they are.
  std::array<std::uint8_t, 16> key_material_suffix;
};

// Nothing over a plain stream (`exporter` null) or when the export fails:
// the connection then goes on without the header.  The material is asked
// for anew on every call and not kept.
std::optional<ExportedKeyAuth> exported_key_auth(const ruvo_base::SecretKey& key,
                                                 KeyingMaterialExporter* exporter);
// Public key, signature as a counted byte string, suffix: 113 bytes.
std::vector<std::uint8_t> encode_exported_key_auth(const ExportedKeyAuth& auth);
// The header value: the 113 bytes in unpadded base64url, 151 characters.
std::string encode_client_auth_header(const ExportedKeyAuth& auth);

struct ClientAuth {
  ruvo_base::PublicKey public_key;
  // Over the BLAKE3 derived-key digest of the challenge.
  ruvo_base::Signature signature;
};

// The 32-byte digest that sign_challenge signs.
std::array<std::uint8_t, 32> challenge_digest(const Challenge& challenge);
ClientAuth sign_challenge(const ruvo_base::SecretKey& key, const Challenge& challenge);
// The whole ClientAuth message: type byte, key, signature length, signature
// (98 bytes).
util::Bytes encode_client_auth_message(const ClientAuth& auth);

// ---- errors ----

enum class ErrorKind {
  Websocket,
  UnexpectedEnd,
  FrameTypeError,
  ServerDeniedAuth,
  UnexpectedFrameType,
  DeserializationError,
};
std::pair<std::string_view, std::string_view> error_names(ErrorKind k);

class Error : public util::TypedError<ErrorKind> {
 public:
  Error() = default;

  // The websocket client's error, kept as the source.
  static Error websocket(util::Error source, std::source_location loc = std::source_location::current());
  static Error unexpected_end(std::source_location loc = std::source_location::current());
  static Error frame_type_error(common::FrameTypeError source,
                                std::source_location loc = std::source_location::current());
  static Error server_denied_auth(std::string reason,
                                  std::source_location loc = std::source_location::current());
  static Error unexpected_frame_type(FrameType frame_type, std::vector<FrameType> expected_types,
                                     std::source_location loc = std::source_location::current());
  static Error deserialization_error(FrameType frame_type, util::codec::DecodeError source,
                                     std::source_location loc = std::source_location::current());

  const std::string& reason() const { return reason_; }
  FrameType frame_type() const { return frame_type_; }
  const std::vector<FrameType>& expected_types() const { return expected_types_; }

 private:
  Error(ErrorKind kind, std::string text, std::source_location loc)
      : util::TypedError<ErrorKind>(kind, std::move(text), loc) {}
  std::string reason_;
  FrameType frame_type_ = FrameType::ServerChallenge;
  std::vector<FrameType> expected_types_;
};

inline constexpr std::array<FrameType, 3> FIRST_EXPECTED{
    FrameType::ServerChallenge, FrameType::ServerConfirmsAuth, FrameType::ServerDeniesAuth};
inline constexpr std::array<FrameType, 2> ANSWER_EXPECTED{FrameType::ServerConfirmsAuth,
                                                          FrameType::ServerDeniesAuth};

struct ReadFrame {
  FrameType frame_type;
  // The bytes after the frame type, sharing the message's memory.
  util::Bytes body;
};

// One frame (a whole binary message) checked against `expected`.
util::Result<ReadFrame, Error> client_handshake_read_frame(const util::Bytes& message,
                                                           std::span<const FrameType> expected);

// ---- the handshake as a state machine ----

// What the caller must do next.
struct NeedFrame {};  // read the next frame and feed it
struct SendMessage {  // write this one binary message, flush, then report
  util::Bytes message;
};
struct Done {};  // authenticated
struct Failed {
  Error error;
};
using Action = std::variant<NeedFrame, SendMessage, Done, Failed>;

class ClientHandshake {
 public:
  enum class State { AwaitFirst, Writing, AwaitAnswer, Done, Failed };

  // Starts waiting for the relay's first frame.  The key is copied.
  explicit ClientHandshake(const ruvo_base::SecretKey& key);

  // The next frame read (one binary message).
  Action on_frame(const util::Bytes& message);
  // The frame stream ended (a close message counts as the end).
  Action on_end();
  // Reading failed.
  Action on_read_error(util::Error websocket_error);
  // The SendMessage was written and flushed, or failed.
  Action on_sent();
  Action on_send_error(util::Error websocket_error);

  State state() const { return state_; }
  // The action the current state waits on.
  Action current() const;

 private:
  Action fail(Error e);
  Action after_answer(const ReadFrame& f);

  ruvo_base::SecretKey key_;
  State state_ = State::AwaitFirst;
  util::Bytes pending_;
  std::optional<Error> error_;
};

// The frames the handshake reads and the messages it writes, as a blocking
// transport (tests, and the glue to an asynchronous one).
class FrameTransport {
 public:
  virtual ~FrameTransport() = default;
  // The next binary message; nothing at the end of the stream.  Other kinds
  // of websocket messages are the adapter's business, not the handshake's.
  virtual util::Result<std::optional<util::Bytes>, util::Error> next_frame() = 0;
  // Writes one binary message and flushes it.
  virtual util::Result<void, util::Error> send_and_flush(util::Bytes message) = 0;
};

util::Result<void, Error> run_client_handshake(FrameTransport& transport,
                                               const ruvo_base::SecretKey& key);

}  // namespace ruvo_relay::protos::handshake
