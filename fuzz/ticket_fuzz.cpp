// Fuzzes share ticket parsing (ruvo-tickets/ticket.hpp).
//
// The input is tried both as ticket text and as wire bytes.  Whatever parses
// must render back to a form that parses to the same ticket and renders to
// the same text again: what a receiver accepts, it can also show and pass
// on unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ruvo-tickets/ticket.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

void check_stable(const ruvo_tickets::ShareTicket& t) {
  auto text = ruvo_tickets::share_ticket_to_text(t);
  auto again = ruvo_tickets::share_ticket_from_text(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == t);
  FUZZ_CHECK(ruvo_tickets::share_ticket_to_text(*again) == text);

  auto bytes = ruvo_tickets::share_ticket_to_bytes(t);
  auto from_bytes = ruvo_tickets::share_ticket_from_bytes(bytes);
  FUZZ_CHECK(from_bytes.has_value());
  FUZZ_CHECK(*from_bytes == t);
  // At most one relay is carried.
  FUZZ_CHECK(t.addr.relay_urls().size() <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = ruvo_tickets::share_ticket_from_text(text)) {
    check_stable(*t);
  } else if (text.size() >= 4 && text.starts_with("blob")) {
    FUZZ_CHECK(t.error().kind() != ruvo_tickets::TicketParseErrorKind::Kind);
  }
  if (auto t = ruvo_tickets::share_ticket_from_bytes(util::ByteView(data, size))) check_stable(*t);
  return 0;
}
