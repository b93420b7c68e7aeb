#include "ruvo-tickets/ticket.hpp"

#include <fmt/format.h>

namespace ruvo_tickets {

using util::codec::DecodeError;
using util::codec::DecodeErrorKind;

// ---- errors ----

std::pair<std::string_view, std::string_view> error_names(TicketParseErrorKind k) {
  switch (k) {
    case TicketParseErrorKind::Kind: return {"TicketParseError", "Kind"};
    case TicketParseErrorKind::Decode: return {"TicketParseError", "Decode"};
    case TicketParseErrorKind::Encoding: return {"TicketParseError", "Encoding"};
  }
  return {"TicketParseError", "Decode"};
}

std::string_view base32_error_text(Base32ErrorKind k) {
  switch (k) {
    case Base32ErrorKind::BadLength: return "invalid length";
    case Base32ErrorKind::BadCharacter: return "invalid symbol";
    case Base32ErrorKind::NonZeroTrailingBits: return "non-zero trailing bits";
  }
  return "invalid symbol";
}

TicketParseError TicketParseError::wrong_prefix(std::string_view expected, std::source_location loc) {
  TicketParseError e(TicketParseErrorKind::Kind, fmt::format("expected the prefix {}", expected), loc);
  e.expected_ = std::string(expected);
  return e;
}

TicketParseError TicketParseError::decode(DecodeError err, std::source_location loc) {
  TicketParseError e(TicketParseErrorKind::Decode, "failed to decode the ticket", loc);
  e.decode_kind_ = err.kind();
  e.with_source(std::move(err));
  return e;
}

TicketParseError TicketParseError::encoding(std::size_t position, Base32ErrorKind kind,
                                            std::source_location loc) {
  TicketParseError e(TicketParseErrorKind::Encoding,
                     fmt::format("invalid base32 at position {}: {}", position, base32_error_text(kind)),
                     loc);
  e.position_ = position;
  e.encoding_kind_ = kind;
  return e;
}

// ---- wire form ----

namespace {

SocketAddr without_flow_and_scope(const SocketAddr& a) {
  if (a.address().is_v4()) return a;
  return SocketAddr(boost::asio::ip::address_v6(a.address().to_v6().to_bytes()), a.port());
}

}  // namespace

void ticket_wire_encode(util::codec::Writer& w, const ShareTicketWire& wire) {
  w.variant(0);
  ruvo_base::encode(w, wire.endpoint_id);
  w.option_tag(wire.relay_url.has_value());
  if (wire.relay_url) w.str(wire.relay_url->as_str());
  w.varint(wire.direct_addresses.size());
  for (const auto& a : wire.direct_addresses) w.socket_addr(a);
  ruvo_blobs::encode(w, wire.kind);
  ruvo_blobs::encode(w, wire.hash);
}

util::codec::DecodeResult<ShareTicketWire> ticket_wire_decode(util::codec::Reader& r) {
  auto fail = [](DecodeErrorKind k) { return util::unexpected(DecodeError(k)); };
  auto variant = r.variant();
  if (!variant) return util::unexpected(variant.error());
  if (*variant != 0) return fail(DecodeErrorKind::InvalidValue);

  auto id = ruvo_base::public_key_decode(r);
  if (!id) return util::unexpected(id.error());

  std::optional<RelayUrl> relay;
  auto has_relay = r.option_tag();
  if (!has_relay) return util::unexpected(has_relay.error());
  if (*has_relay) {
    auto text = r.str();
    if (!text) return util::unexpected(text.error());
    auto url = ruvo_base::Url::parse(*text);
    if (!url) return fail(DecodeErrorKind::InvalidValue);
    relay.emplace(std::move(*url));
  }

  // Every address takes at least 6 bytes, so a huge count runs out of
  // input long before memory: nothing is reserved from it.
  auto count = r.count();
  if (!count) return util::unexpected(count.error());
  SocketAddrSet addrs;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto a = r.socket_addr();
    if (!a) return util::unexpected(a.error());
    addrs.insert(*a);
  }

  auto kind = ruvo_blobs::decode_blob_kind(r);
  if (!kind) return util::unexpected(kind.error());
  auto hash = ruvo_blobs::decode_hash(r);
  if (!hash) return util::unexpected(hash.error());
  return ShareTicketWire{*id, std::move(relay), std::move(addrs), *kind, *hash};
}

// ---- tickets ----

std::vector<std::uint8_t> share_ticket_to_bytes(const ShareTicket& ticket) {
  ShareTicketWire wire{ticket.addr.id, ticket.addr.first_relay_url(), {}, ticket.format, ticket.hash};
  for (const auto& a : ticket.addr.ip_addrs()) wire.direct_addresses.insert(without_flow_and_scope(a));
  util::codec::Writer w;
  ticket_wire_encode(w, wire);
  return w.take();
}

util::Result<ShareTicket, TicketParseError> share_ticket_from_bytes(util::ByteView bytes) {
  util::codec::Reader r(bytes);
  auto wire = ticket_wire_decode(r);
  if (!wire) return util::unexpected(TicketParseError::decode(std::move(wire.error())));
  EndpointAddress addr(wire->endpoint_id);
  if (wire->relay_url) addr.with_relay_url(*wire->relay_url);
  for (const auto& a : wire->direct_addresses) addr.with_ip_addr(a);
  return ShareTicket{std::move(addr), wire->kind, wire->hash};
}

std::string share_ticket_to_text(const ShareTicket& ticket) {
  return std::string(TICKET_PREFIX) + util::codec::base32_encode(share_ticket_to_bytes(ticket), true);
}

util::Result<ShareTicket, TicketParseError> share_ticket_from_text(std::string_view text) {
  if (text.size() < TICKET_PREFIX.size() || !text.starts_with(TICKET_PREFIX))
    return util::unexpected(TicketParseError::wrong_prefix(TICKET_PREFIX));
  auto bytes = util::codec::base32_decode_checked(text.substr(TICKET_PREFIX.size()), /*any_case=*/true);
  if (!bytes)
    return util::unexpected(TicketParseError::encoding(bytes.error().position, bytes.error().kind));
  return share_ticket_from_bytes(*bytes);
}

}  // namespace ruvo_tickets
