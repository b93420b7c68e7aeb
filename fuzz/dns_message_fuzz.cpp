// DNS responses come from the network: parsing any bytes must fail cleanly
// or give a message whose own encoding reads back as the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ruvo-dns/dns_message.hpp"

using namespace ruvo_dns::msg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = parse({data, size});
  if (!m) return 0;
  (void)follow_chain(*m, m->qname, RrType::A);
  (void)follow_chain(*m, m->qname, RrType::TXT);
  (void)negative_ttl(*m);
  auto wire = encode(*m);
  if (!wire) return 0;  // some parsed names cannot be written back; nothing to compare
  auto again = parse(*wire);
  if (!again) std::abort();
  auto wire2 = encode(*again);
  if (!wire2 || *wire2 != *wire) std::abort();
  return 0;
}
