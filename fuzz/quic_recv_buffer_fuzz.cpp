// Fuzzes the stream receive buffer (ruvo/quic/stream_buffers.hpp) with what
// a peer controls: the offsets and lengths of STREAM data, in any order,
// overlapping, repeated, across block edges, with reads in between.  The
// offsets stay within a window above the read offset, as flow control keeps
// them.  Every read must give exactly the stream's next bytes, and the
// counters must agree with a plain model of the bytes received.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ruvo/quic/stream_buffers.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

constexpr std::uint64_t kWindow = 1 << 20;

std::uint8_t byte_at(std::uint64_t off) { return static_cast<std::uint8_t>((off * 131) ^ (off >> 11)); }

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint64_t take(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes && n > 0; ++i, ++p, --n) v = (v << 8) | *p;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  ruvo::quic::RecvBuffer buf;
  std::vector<bool> have;  // model: which offsets arrived
  std::uint64_t read = 0, max = 0;
  std::vector<std::uint8_t> chunk;
  std::uint64_t contig = 0, held = 0;  // model: end of the in-order bytes, bytes held unread
  auto contiguous = [&] { return contig - read; };
  while (in.n > 0) {
    const std::uint64_t op = in.take(1);
    if (op % 4 != 3) {
      // Data at an offset up to the window above the read offset; a start
      // below it (data already read) is allowed, as a peer may resend.
      const std::uint64_t back = std::min<std::uint64_t>(read, in.take(1) * 97);
      const std::uint64_t off = read - back + in.take(3) % kWindow;
      const std::uint64_t len = std::min<std::uint64_t>(in.take(2) % 5000, read + kWindow - off);
      chunk.resize(len);
      for (std::uint64_t i = 0; i < len; ++i) chunk[i] = byte_at(off + i);
      std::uint64_t fresh = 0;
      if (have.size() < off + len) have.resize(off + len, false);
      for (std::uint64_t i = std::max(off, read); i < off + len; ++i) {
        if (!have[i]) {
          have[i] = true;
          ++fresh;
        }
      }
      FUZZ_CHECK(buf.insert(off, chunk) == fresh);
      held += fresh;
      while (contig < have.size() && have[contig]) ++contig;
      max = std::max(max, off + len);  // an empty frame still tells how far the stream reaches
    } else {
      const std::size_t want = in.take(3) % (300 * 1024);
      const std::uint64_t ready = contiguous();
      util::Bytes got = buf.read(want);
      FUZZ_CHECK(got.size() <= want && got.size() <= ready);
      FUZZ_CHECK(want == 0 || ready == 0 || got.size() > 0);
      for (std::size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(got[i] == byte_at(read + i));
      read += got.size();
      held -= got.size();
    }
    FUZZ_CHECK(buf.read_offset() == read);
    FUZZ_CHECK(buf.readable() == contiguous());
    FUZZ_CHECK(buf.buffered() == held);
    FUZZ_CHECK(buf.max_offset() == max);
  }
  return 0;
}
