// Fuzzes the stream receive buffer (ruvo/quic/stream_buffers.hpp) with what
// a peer controls: the offsets and lengths of STREAM data, in any order,
// overlapping, repeated, across block edges, with reads in between.  The
// offsets stay within a window above the read offset, as flow control keeps
// them.  Every read must give exactly the stream's next bytes, the counters
// must agree with a model of the ranges received, and the memory held must
// follow the bytes held, whatever the offsets.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.hpp"
#include "ruvo/quic/ranges.hpp"
#include "ruvo/quic/stream_buffers.hpp"

namespace {

using ruvo::quic::RecvBuffer;

constexpr std::uint64_t kWindow = 1 << 20;
constexpr std::size_t kMaxLen = 5000;
// The stream's byte at offset o is kBytes[o % kPeriod]: any misplaced byte
// shows (the period is prime, so no block size divides it), and data is a
// view into the table instead of a buffer filled per insert.
constexpr std::size_t kPeriod = 65521;

const std::array<std::uint8_t, kPeriod + kMaxLen + 300 * 1024>& stream_bytes() {
  static const auto table = [] {
    static std::array<std::uint8_t, kPeriod + kMaxLen + 300 * 1024> t;
    for (std::size_t i = 0; i < t.size(); ++i) {
      std::uint64_t o = i % kPeriod;
      t[i] = static_cast<std::uint8_t>((o * 131) ^ (o >> 11));
    }
    return &t;
  }();
  return *table;
}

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
  const auto& bytes = stream_bytes();
  Input in{data, size};
  RecvBuffer buf;
  ruvo::quic::RangeSet have;  // model: the offsets that arrived at or above the read offset
  std::uint64_t read = 0, max = 0, held = 0;
  auto contiguous = [&] { return have.contiguous_end(read) - read; };
  while (in.n > 0) {
    const std::uint64_t op = in.take(1);
    if (op % 4 != 3) {
      // Data at an offset up to the window above the read offset; a start
      // below it (data already read) is allowed, as a peer may resend.
      const std::uint64_t back = std::min<std::uint64_t>(read, in.take(1) * 97);
      const std::uint64_t off = read - back + in.take(3) % kWindow;
      const std::uint64_t len = std::min<std::uint64_t>(in.take(2) % kMaxLen, read + kWindow - off);
      const ruvo::quic::ByteView chunk(bytes.data() + off % kPeriod, static_cast<std::size_t>(len));
      const std::uint64_t fresh = off + len > read ? have.insert(std::max(off, read), off + len) : 0;
      FUZZ_CHECK(buf.insert(off, chunk) == fresh);
      held += fresh;
      max = std::max(max, off + len);  // an empty frame still tells how far the stream reaches
    } else {
      const std::size_t want = in.take(3) % (300 * 1024);
      const std::uint64_t ready = contiguous();
      util::Bytes got = buf.read(want);
      FUZZ_CHECK(got.size() <= want && got.size() <= ready);
      FUZZ_CHECK(want == 0 || ready == 0 || got.size() > 0);
      FUZZ_CHECK(got.empty() || std::memcmp(got.data(), bytes.data() + read % kPeriod, got.size()) == 0);
      read += got.size();
      held -= got.size();
      have.remove(0, read);
    }
    FUZZ_CHECK(buf.read_offset() == read);
    FUZZ_CHECK(buf.readable() == contiguous());
    FUZZ_CHECK(buf.buffered() == held);
    FUZZ_CHECK(buf.max_offset() == max);
    // About twice what is held, plus the block being read and the one
    // being filled in order.
    FUZZ_CHECK(buf.allocated() <= 2 * held + 2 * RecvBuffer::kMaxBlock);
  }
  return 0;
}
