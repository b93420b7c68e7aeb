// DNS responses come from the network: parsing any bytes must fail cleanly.
// A message whose names are plain host names must also read back the same
// from its own encoding (names are kept as text, so a label holding a dot,
// a backslash or other odd bytes cannot come back unchanged).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ruvo-dns/dns_message.hpp"

using namespace ruvo_dns::msg;

namespace {
bool plain(const std::string& name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool plain_names(const Message& m) {
  if (!plain(m.qname)) return false;
  for (const auto* section : {&m.answers, &m.authority})
    for (const auto& r : *section)
      if (!plain(r.name) || !plain(r.target)) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = parse({data, size});
  if (!m) return 0;
  (void)follow_chain(*m, m->qname, RrType::A);
  (void)follow_chain(*m, m->qname, RrType::TXT);
  (void)negative_ttl(*m);
  auto wire = encode(*m);
  if (!wire || !plain_names(*m)) return 0;
  auto again = parse(*wire);
  if (!again) std::abort();
  auto wire2 = encode(*again);
  if (!wire2 || *wire2 != *wire) std::abort();
  return 0;
}
