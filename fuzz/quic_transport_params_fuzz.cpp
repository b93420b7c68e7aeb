// Transport parameter decoding: accepted input re-encodes to parameters that
// decode to the same values.
#include <cstddef>
#include <cstdint>

#include "ruvo/quic/transport_params.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ruvo::quic;
  for (Side s : {Side::Client, Side::Server}) {
    auto p = decode_transport_params(ByteView(data, size), s);
    if (!p) continue;
    auto again = decode_transport_params(encode_transport_params(*p), s);
    if (!again || !(*again == *p)) __builtin_trap();
  }
  return 0;
}
