// Frame decoding on arbitrary payloads: whatever decodes must re-encode and
// decode to the same bytes.
#include <cstddef>
#include <cstdint>

#include "ruvo/quic/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ruvo::quic;
  auto frames = decode_frames(ByteView(data, size), PacketType::OneRtt);
  if (!frames) return 0;
  Buffer once;
  Writer w(once);
  for (const auto& f : *frames) encode_frame(w, f.frame);
  auto again = decode_frames(once, PacketType::OneRtt);
  if (!again) __builtin_trap();
  Buffer twice;
  Writer w2(twice);
  for (const auto& f : *again) encode_frame(w2, f.frame);
  if (once != twice) __builtin_trap();
  return 0;
}
