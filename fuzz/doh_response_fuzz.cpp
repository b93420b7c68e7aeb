// What a DNS-over-HTTPS server sends back: an HTTP/1.1 head and body, or
// HTTP/2 frames.  The first byte picks the protocol, the second the size of
// the pieces the bytes arrive in; any bytes must end cleanly, and a body
// handed on is a DNS message's size at most.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.hpp"
#include "ruvo-dns/dns_message.hpp"
#include "ruvo-dns/doh.hpp"

using namespace ruvo_dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool h2 = data[0] & 1;
  const std::size_t piece = std::size_t{data[1]} + 1;
  static const auto query = *msg::build_query(7, "h.test", msg::RrType::A);
  auto ex = h2 ? doh::http2_exchange("dns.test", query) : doh::http1_exchange("dns.test", query);
  FUZZ_CHECK(!ex->take_output().empty());  // the request goes first
  std::span<const std::uint8_t> in(data + 2, size - 2);
  while (!in.empty() && !ex->done()) {
    auto n = std::min(piece, in.size());
    ex->feed(in.first(n));
    in = in.subspan(n);
    (void)ex->take_output();
  }
  if (!ex->done()) ex->feed_end();
  FUZZ_CHECK(ex->done());
  auto body = ex->result();
  if (body) {
    FUZZ_CHECK(body->size() <= doh::kMaxMessage);
    (void)msg::read_reply(*body, 7, "h.test", msg::RrType::A);
  } else {
    FUZZ_CHECK(!body.error().text.empty());
  }
  return 0;
}
