#pragma once
// Signed packets: the self-certifying form of an endpoint record.  A DNS
// response whose TXT answers carry the record's attributes, timestamped,
// signed with the endpoint's Ed25519 key and prefixed with its public key:
//
//   [0, 32)    public key of the signer
//   [32, 96)   Ed25519 signature of signed_message(timestamp, dns)
//   [96, 104)  timestamp, u64 big-endian, microseconds since 1970
//   [104, ..)  the DNS message, at most 1000 bytes
//
// The record relay exchanges the bytes from offset 32 on (the relay
// payload); the key comes from the request's path.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ruvo-base/key.hpp"
#include "ruvo-dns/endpoint_info.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace ruvo_dns {

// ---- errors ----

// An error of the DNS message library, with its status text.
enum class DnsMessageErrorKind { Ldns };
std::pair<std::string_view, std::string_view> error_names(DnsMessageErrorKind k);
class DnsMessageError : public util::TypedError<DnsMessageErrorKind> {
 public:
  DnsMessageError() = default;
  // `status` is the library's status code; the text is its description.
  explicit DnsMessageError(int status, std::source_location loc = std::source_location::current());
  int status() const { return status_; }

 private:
  int status_ = 0;
};

enum class SignedPacketBuildErrorKind { PacketTooLarge, DnsError };
std::pair<std::string_view, std::string_view> error_names(SignedPacketBuildErrorKind k);

// "DNS packet too large: {len} bytes (max 1000)", "DNS encoding error".
class SignedPacketBuildError : public util::TypedError<SignedPacketBuildErrorKind> {
 public:
  SignedPacketBuildError() = default;
  static SignedPacketBuildError packet_too_large(std::size_t len,
                                                 std::source_location loc = std::source_location::current());
  static SignedPacketBuildError dns_error(DnsMessageError source,
                                         std::source_location loc = std::source_location::current());
  std::size_t len() const { return len_; }

 private:
  SignedPacketBuildError(SignedPacketBuildErrorKind kind, std::string text, std::source_location loc)
      : util::TypedError<SignedPacketBuildErrorKind>(kind, std::move(text), loc) {}
  std::size_t len_ = 0;
};

enum class SignedPacketVerifyErrorKind { TooShort, TooLarge, SignatureError, DnsError, InvalidKey };
std::pair<std::string_view, std::string_view> error_names(SignedPacketVerifyErrorKind k);

// "Signed packet too short: {len} bytes (min 104)", "Signed packet too
// large: {len} bytes (max 1104)", "Invalid signature", "DNS decoding error",
// "Invalid public key".
class SignedPacketVerifyError : public util::TypedError<SignedPacketVerifyErrorKind> {
 public:
  SignedPacketVerifyError() = default;
  static SignedPacketVerifyError too_short(std::size_t len,
                                           std::source_location loc = std::source_location::current());
  static SignedPacketVerifyError too_large(std::size_t len,
                                           std::source_location loc = std::source_location::current());
  static SignedPacketVerifyError signature_error(const ruvo_base::SignatureError& source,
                                                 std::source_location loc = std::source_location::current());
  static SignedPacketVerifyError dns_error(DnsMessageError source,
                                           std::source_location loc = std::source_location::current());
  static SignedPacketVerifyError invalid_key(const ruvo_base::KeyTextError& source,
                                             std::source_location loc = std::source_location::current());
  std::size_t len() const { return len_; }

 private:
  SignedPacketVerifyError(SignedPacketVerifyErrorKind kind, std::string text, std::source_location loc)
      : util::TypedError<SignedPacketVerifyErrorKind>(kind, std::move(text), loc) {}
  std::size_t len_ = 0;
};

enum class EncodingErrorKind { FailedBuildingPacket };
std::pair<std::string_view, std::string_view> error_names(EncodingErrorKind k);

// No text of its own; the build error is kept as the source.
class EncodingError : public util::TypedError<EncodingErrorKind> {
 public:
  EncodingError() = default;
  explicit EncodingError(SignedPacketBuildError source,
                         std::source_location loc = std::source_location::current());
  const SignedPacketBuildError& build_error() const { return build_; }

 private:
  SignedPacketBuildError build_;
};

// ---- timestamps ----

// Hands out packet timestamps: the clock's reading, but always greater than
// the last one handed out, so they strictly increase even when the clock
// stands still or goes back.  Safe from any thread.
class Timestamps {
 public:
  // Microseconds since 1970; nothing when the clock reads earlier (taken
  // as 0).
  using Clock = std::function<std::optional<std::uint64_t>()>;

  explicit Timestamps(Clock clock) : clock_(std::move(clock)) {}

  // The one the process's packets use, on the system clock.
  static Timestamps& process();
  static std::optional<std::uint64_t> system_micros();

  std::uint64_t next();
  std::uint64_t last() const { return last_.load(); }

 private:
  Clock clock_;
  std::atomic<std::uint64_t> last_{0};
};

// ---- packets ----

class SignedPacket {
 public:
  static constexpr std::size_t HEADER_LEN = 104;
  static constexpr std::size_t MAX_DNS_LEN = 1000;
  static constexpr std::size_t MAX_LEN = HEADER_LEN + MAX_DNS_LEN;
  static constexpr std::size_t MAX_TXT_LEN = 255;

  using Records = std::span<const std::pair<EndpointAttr, std::string>>;

  // A DNS response with one TXT record "key=value" per pair, in order, all
  // under normalize_name(<z-base-32 key>, name) with the given TTL, signed
  // with `key`.  The timestamp is taken only once the message is encoded
  // and fits.
  static util::Result<SignedPacket, SignedPacketBuildError> from_endpoint_records(
      const SecretKey& key, std::string_view name, Records records, std::uint32_t ttl);
  static util::Result<SignedPacket, SignedPacketBuildError> from_endpoint_records(
      const SecretKey& key, std::string_view name, Records records, std::uint32_t ttl,
      Timestamps& timestamps);

  // Checks the size, the key, the signature and then that the DNS message
  // parses.  The timestamp is not compared with anything.
  static util::Result<SignedPacket, SignedPacketVerifyError> from_bytes_verified(util::ByteView bytes);
  // The key followed by the payload, verified.
  static util::Result<SignedPacket, SignedPacketVerifyError> from_relay_payload(const PublicKey& key,
                                                                                util::ByteView payload);

  const PublicKey& public_key() const { return key_; }
  util::ByteView as_bytes() const { return bytes_; }
  util::ByteView signature_bytes() const { return util::ByteView(bytes_).subspan(32, 64); }
  std::uint64_t timestamp() const;
  util::ByteView dns_message() const { return util::ByteView(bytes_).subspan(HEADER_LEN); }
  // A copy of the bytes from offset 32 on.
  util::Bytes to_relay_payload() const;

  // The texts of the TXT answers under normalize_name(<z-base-32 key>,
  // name) (or whose owner is `name` followed by the key label, labels
  // compared as DNS does), in answer order.  Answers that are not valid
  // UTF-8 are left out.
  std::vector<std::string> txt_texts(std::string_view name) const;

  friend bool operator==(const SignedPacket& a, const SignedPacket& b) { return a.bytes_ == b.bytes_; }

 private:
  SignedPacket(const PublicKey& key, std::vector<std::uint8_t> bytes) : key_(key), bytes_(std::move(bytes)) {}

  PublicKey key_;
  std::vector<std::uint8_t> bytes_;
};

// What the signature covers: "3:seqi" <timestamp> "e1:v" <n> ":" <dns>.
std::vector<std::uint8_t> signed_message(std::uint64_t timestamp, util::ByteView dns_message);

// The full owner name of `name` under `origin`: a trailing "." is dropped;
// a name whose last label is the origin is kept; "" and "@" give the
// origin; anything else gets "." and the origin appended.
std::string normalize_name(std::string_view origin, std::string_view name);

}  // namespace ruvo_dns
