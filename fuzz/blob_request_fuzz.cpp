// Fuzzes the blob request decoders (ruvo-blobs/protocol/request.hpp) as the
// provider meets them: the first byte is the request type, the rest the
// body (for a push, its length prefix first).  An accepted request must
// encode to a body of the stated length that decodes to the same request,
// unless the validation refuses it: validation compares widths, so two
// entries with different widths for one set pass on the wire but repeat
// a set once encoded canonically.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_check.hpp"
#include "ruvo-blobs/protocol/request.hpp"

using namespace ruvo_blobs::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto type = request_type_from_byte(data[0]);
  if (!type) return 0;
  util::ByteView body(data + 1, size - 1);
  if (*type == RequestType::Push) {
    PushLengthReader lr;
    std::size_t used = 0;
    std::optional<util::IoResult<std::uint64_t>> len;
    while (!len && used < body.size()) len = lr.feed(body[used++]);
    if (!len || !*len) return 0;
    FUZZ_CHECK(**len <= MAX_REQUEST_SIZE);
    body = body.subspan(used);
    if (body.size() > **len) body = body.first(**len);
  }
  auto req = decode_request_body(*type, body);
  if (!req) return 0;
  FUZZ_CHECK(request_type(*req) == *type);
  util::codec::Writer w;
  encode_body(w, *req);
  FUZZ_CHECK(w.buffer().size() == encoded_body_len(*req));
  auto again = decode_request_body(*type, w.buffer());
  if (!again) {
    FUZZ_CHECK(again.error().kind() == util::codec::DecodeErrorKind::InvalidValue);
    return 0;
  }
  FUZZ_CHECK(*again == *req);
  return 0;
}
