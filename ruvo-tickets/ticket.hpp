#pragma once
// Share tickets: the one line a sender shows and a receiver pastes.  "blob"
// followed by the lower-case, unpadded base32 of the wire form, which holds
// the sender's endpoint id, at most one relay URL, its direct IP addresses,
// the blob kind and the root hash.

#include <cstddef>
#include <optional>
#include <ostream>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ruvo-base/endpoint_addr.hpp"
#include "ruvo-base/key.hpp"
#include "ruvo-base/relay_url.hpp"
#include "ruvo-blobs/format/hash.hpp"
#include "util/codec.hpp"
#include "util/error.hpp"

namespace ruvo_tickets {

using ruvo_base::EndpointAddress;
using ruvo_base::EndpointId;
using ruvo_base::RelayUrl;
using ruvo_base::SocketAddr;
using ruvo_blobs::BlobKind;
using ruvo_blobs::Hash;

inline constexpr std::string_view TICKET_PREFIX = "blob";

// ---- errors ----

enum class TicketParseErrorKind { Kind, Decode, Encoding };
std::pair<std::string_view, std::string_view> error_names(TicketParseErrorKind k);

// Why the base32 part does not decode.
using util::codec::Base32ErrorKind;
std::string_view base32_error_text(Base32ErrorKind k);

class TicketParseError : public util::TypedError<TicketParseErrorKind> {
 public:
  TicketParseError() = default;

  // The text does not begin with exactly `expected`.
  static TicketParseError wrong_prefix(std::string_view expected,
                                       std::source_location loc = std::source_location::current());
  // The wire bytes do not decode; the decoder's error is kept as the source.
  static TicketParseError decode(util::codec::DecodeError err,
                                 std::source_location loc = std::source_location::current());
  // The base32 part does not decode; `position` is the offset in that part
  // (for a bad length, the start of the incomplete last group of 8).
  static TicketParseError encoding(std::size_t position, Base32ErrorKind kind,
                                   std::source_location loc = std::source_location::current());

  // Kind: the prefix expected.
  std::string_view expected_prefix() const { return expected_; }
  // Decode: the decoder's error kind.
  util::codec::DecodeErrorKind decode_kind() const { return decode_kind_; }
  // Encoding: where and why.
  std::size_t encoding_position() const { return position_; }
  Base32ErrorKind encoding_kind() const { return encoding_kind_; }

 private:
  TicketParseError(TicketParseErrorKind kind, std::string text, std::source_location loc)
      : util::TypedError<TicketParseErrorKind>(kind, std::move(text), loc) {}

  std::string expected_;
  util::codec::DecodeErrorKind decode_kind_{};
  std::size_t position_ = 0;
  Base32ErrorKind encoding_kind_{};
};

// ---- the wire form ----

using SocketAddrSet = std::set<SocketAddr, ruvo_base::SocketAddrLess>;

struct ShareTicketWire {
  EndpointId endpoint_id;
  std::optional<RelayUrl> relay_url;
  // Ascending, no duplicates; IPv6 flow info and scope id are not carried.
  SocketAddrSet direct_addresses;
  BlobKind kind = BlobKind::Raw;
  Hash hash;
};

// Fields in order: case index 0, the id's 32 bytes, the optional relay URL
// text, the counted socket addresses, the kind, the hash's 32 bytes.
void ticket_wire_encode(util::codec::Writer& w, const ShareTicketWire& wire);
// Reads from the start; bytes after the hash are ignored.  The relay URL is
// parsed and made a RelayUrl (so a missing trailing slash is added).
util::codec::DecodeResult<ShareTicketWire> ticket_wire_decode(util::codec::Reader& r);

// ---- tickets ----

struct ShareTicket {
  EndpointAddress addr;
  BlobKind format = BlobKind::Raw;
  Hash hash;

  ruvo_blobs::HashAndFormat hash_and_format() const { return {hash, format}; }
  friend bool operator==(const ShareTicket&, const ShareTicket&) = default;
};

// Keeps the first relay URL of the address (in set order) and every IP
// address; further relays and custom addresses are not carried.
std::vector<std::uint8_t> share_ticket_to_bytes(const ShareTicket& ticket);
util::Result<ShareTicket, TicketParseError> share_ticket_from_bytes(util::ByteView bytes);

// "blob" + lower-case unpadded base32 of the wire bytes.  Also the display
// form.
std::string share_ticket_to_text(const ShareTicket& ticket);
// The exact lower-case prefix "blob", then base32 in either letter case;
// nothing is trimmed.
util::Result<ShareTicket, TicketParseError> share_ticket_from_text(std::string_view text);

inline std::ostream& operator<<(std::ostream& os, const ShareTicket& t) {
  return os << share_ticket_to_text(t);
}

}  // namespace ruvo_tickets

template <>
struct fmt::formatter<ruvo_tickets::ShareTicket> : fmt::formatter<std::string_view> {
  auto format(const ruvo_tickets::ShareTicket& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ruvo_tickets::share_ticket_to_text(t), ctx);
  }
};
