// Transport parameter decoding: accepted input re-encodes to parameters that
// decode to the same values; the extensions' parameters read from them
// write back to the same values.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.hpp"
#include "ruvo/quic/extension_params.hpp"
#include "ruvo/quic/transport_params.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ruvo::quic;
  for (Side s : {Side::Client, Side::Server}) {
    auto p = decode_transport_params(ByteView(data, size), s);
    if (!p) continue;
    auto again = decode_transport_params(encode_transport_params(*p), s);
    FUZZ_CHECK(again && *again == *p);
    auto ext = decode_extension_params(*p);
    if (!ext) {
      FUZZ_CHECK(ext.error().error_code() == ErrorCode::TransportParameterError);
      continue;
    }
    TransportParams fresh;
    set_extension_params(fresh, *ext);
    auto back = decode_transport_params(encode_transport_params(fresh), s);
    FUZZ_CHECK(back);
    auto ext_back = decode_extension_params(*back);
    FUZZ_CHECK(ext_back && *ext_back == *ext);
  }
  return 0;
}
