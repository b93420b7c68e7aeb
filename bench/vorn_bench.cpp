// Speed of the vorn tree over a 256 MiB buffer: outboard computation,
// validated encoding and verified decoding of the whole blob, against
// `b3sum --num-threads 1` on the same bytes (a file in the page cache),
// measured in the same run.  Best of three runs each, taken in turns.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/anchor.hpp"
#include "util/codec.hpp"
#include "vorn-tree/decode.hpp"
#include "vorn-tree/encode.hpp"

namespace {

using bench::metric;
using bench::seconds;

// The shift gives 256 * 1,048,576 = 268,435,456 bytes; the encode and decode checks compare their
// leaf byte totals with this value.
constexpr std::size_t SIZE = std::size_t{256} << 20;
constexpr int RUNS = 3;

// Counts what the encoder emits without keeping it.
class CountingSink final : public vorn_tree::VornSink {
 public:
  // Returns success even for an error item, so the encoder is not stopped here and the failure
  // shows only in `failed`. Items that are neither leaf nor error pass uncounted.
  util::Result<void, util::Error> send(vorn_tree::VornItem item) override {
    if (const auto* l = std::get_if<vorn_tree::LeafItem>(&item)) data_bytes += l->data.size();
    if (std::holds_alternative<vorn_tree::ErrorItem>(item)) failed = true;
    return {};
  }
  std::uint64_t data_bytes = 0;
  bool failed = false;
};

}  // namespace

int main() {
  const util::Bytes data(bench::pattern(SIZE));
  const double mib = static_cast<double>(SIZE) / (1 << 20);
  // The precision argument bounds the print by length, so the name needs no terminating null.
  std::printf("# blake3 implementation %.*s\n", static_cast<int>(blake3::implementation_name().size()),
              blake3::implementation_name().data());

  const bench::TempFile file("vorn_bench", data.view());
  // Hashed in-process before any timing; each b3sum run is checked against this digest.
  const std::string want = util::codec::hex_encode(blake3::hash(data));

  const auto ob = vorn_tree::create_outboard(data);
  std::vector<std::uint8_t> wire_vec;
  {
    // The decoder's input is encoded once, outside the timed sections. The result is dropped here,
    // as a short stream would fail the byte count after decoding.
    vorn_tree::WireSink sink(wire_vec);
    vorn_tree::MemReader r(data);
    (void)vorn_tree::encode_ranges_validated(r, ob, vorn_tree::ChunkRangeSet::all(), sink);
  }
  const util::Bytes wire(std::move(wire_vec));

  int failures = 0;
  // Start values far above any real duration, so the first round always replaces them.
  double t_ob = 1e30, t_b3 = 1e30, t_enc = 1e30, t_dec = 1e30;
  for (int i = 0; i < RUNS; ++i) {
    t_ob = std::min(t_ob, seconds([&] {
                      if (vorn_tree::create_outboard(data).root() != ob.root()) ++failures;
                    }));
    t_b3 = std::min(t_b3, seconds([&] {
                      if (!bench::b3sum(file, 1, want)) ++failures;
                    }));
    t_enc = std::min(t_enc, seconds([&] {
                       // A new sink for each round, so the byte count starts at zero.
                       CountingSink sink;
                       vorn_tree::MemReader r(data);
                       (void)vorn_tree::encode_ranges_validated(r, ob, vorn_tree::ChunkRangeSet::all(), sink);
                       if (sink.failed || sink.data_bytes != SIZE) ++failures;
                     }));
    t_dec = std::min(t_dec, seconds([&] {
                       // The decoder takes the blob size from the tree built with SIZE, so its
                       // source starts after the first 8 bytes of the wire.
                       vorn_tree::BytesSource src(wire.slice_from(8));
                       vorn_tree::VornDecoder dec(ob.root(), vorn_tree::ChunkRangeSet::all(),
                                                  vorn_tree::VornTree(SIZE, vorn_tree::CHUNK_GROUP_LOG));
                       std::uint64_t got = 0;
                       // An empty optional ends the stream; a present one holds either an error or
                       // an item, hence the double dereference below.
                       while (auto item = dec.next(src)) {
                         if (!*item) {
                           ++failures;
                           break;
                         }
                         if (const auto* l = std::get_if<vorn_tree::LeafItem>(&**item)) got += l->data.size();
                       }
                       // Catches a stream that ends early without reporting an error.
                       if (got != SIZE) ++failures;
                     }));
  }
  // Leaves before any metric is printed, so wrong results never yield figures.
  if (failures > 0) {
    std::fprintf(stderr, "%d runs failed or disagreed\n", failures);
    return 1;
  }
  metric("outboard_mib_s", mib / t_ob, "MiB/s");
  metric("b3sum_1t_mib_s", mib / t_b3, "MiB/s");
  // Both times cover the same bytes, so the size cancels out: 0.2 s for b3sum against 0.1 s here
  // gives 2, and above 1 means faster than b3sum.
  metric("outboard_vs_b3sum_1t_ratio", t_b3 / t_ob, "ratio");
  metric("vorn_encode_mib_s", mib / t_enc, "MiB/s");
  metric("vorn_decode_mib_s", mib / t_dec, "MiB/s");
  metric("vorn_decode_vs_b3sum_1t_ratio", t_b3 / t_dec, "ratio");
  return 0;
}
