// Header parsing on arbitrary datagrams: every packet found must lie inside
// the input, and walking a datagram's coalesced packets must terminate.
#include <cstddef>
#include <cstdint>

#include "ruvo/quic/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ruvo::quic;
  ByteView d(data, size);
  while (!d.empty()) {
    auto h = parse_header(d, 8);
    if (!h) break;
    if (h->length == 0 || h->length > d.size() || h->pn_offset > h->length) __builtin_trap();
    d = d.subspan(h->length);
  }
  return 0;
}
