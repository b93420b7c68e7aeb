// Speed of the vorn tree over a 256 MiB buffer: outboard computation,
// validated encoding and verified decoding of the whole blob, against
// `b3sum --num-threads 1` on the same bytes (a file in the page cache),
// measured in the same run.  Best of three runs each, taken in turns.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/codec.hpp"
#include "vorn-tree/decode.hpp"
#include "vorn-tree/encode.hpp"

extern char** environ;

namespace {

constexpr std::size_t SIZE = std::size_t{256} << 20;
constexpr int RUNS = 3;

using Clock = std::chrono::steady_clock;

template <class F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int run_b3sum(const std::string& file, const std::string& out_path) {
  const char* argv[] = {"b3sum", "--num-threads", "1", file.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "b3sum", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_first_word(const std::string& path) {
  std::ifstream f(path);
  std::string w;
  f >> w;
  return w;
}

void metric(const char* name, double value, const char* unit) { std::printf("METRIC %s %.3f %s\n", name, value, unit); }

// Counts what the encoder emits without keeping it.
class CountingSink final : public vorn_tree::VornSink {
 public:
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
  std::vector<std::uint8_t> v(SIZE);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < SIZE; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&v[i], &x, 8);
  }
  const util::Bytes data(std::move(v));
  const double mib = static_cast<double>(SIZE) / (1 << 20);
  std::printf("# blake3 implementation %.*s\n", static_cast<int>(blake3::implementation_name().size()),
              blake3::implementation_name().data());

  const auto dir = std::filesystem::temp_directory_path();
  const std::string file = (dir / ("vorn_bench_" + std::to_string(getpid()) + ".bin")).string();
  const std::string out = file + ".out";
  {
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  const std::string want = util::codec::hex_encode(blake3::hash(data));

  const auto ob = vorn_tree::create_outboard(data);
  std::vector<std::uint8_t> wire_vec;
  {
    vorn_tree::WireSink sink(wire_vec);
    vorn_tree::MemReader r(data);
    (void)vorn_tree::encode_ranges_validated(r, ob, vorn_tree::ChunkRangeSet::all(), sink);
  }
  const util::Bytes wire(std::move(wire_vec));

  int failures = 0;
  double t_ob = 1e30, t_b3 = 1e30, t_enc = 1e30, t_dec = 1e30;
  for (int i = 0; i < RUNS; ++i) {
    t_ob = std::min(t_ob, seconds([&] {
                      if (vorn_tree::create_outboard(data).root() != ob.root()) ++failures;
                    }));
    t_b3 = std::min(t_b3, seconds([&] {
                      if (run_b3sum(file, out) != 0 || read_first_word(out) != want) ++failures;
                    }));
    t_enc = std::min(t_enc, seconds([&] {
                       CountingSink sink;
                       vorn_tree::MemReader r(data);
                       (void)vorn_tree::encode_ranges_validated(r, ob, vorn_tree::ChunkRangeSet::all(), sink);
                       if (sink.failed || sink.data_bytes != SIZE) ++failures;
                     }));
    t_dec = std::min(t_dec, seconds([&] {
                       vorn_tree::BytesSource src(wire.slice_from(8));
                       vorn_tree::VornDecoder dec(ob.root(), vorn_tree::ChunkRangeSet::all(),
                                                  vorn_tree::VornTree(SIZE, vorn_tree::CHUNK_GROUP_LOG));
                       std::uint64_t got = 0;
                       while (auto item = dec.next(src)) {
                         if (!*item) {
                           ++failures;
                           break;
                         }
                         if (const auto* l = std::get_if<vorn_tree::LeafItem>(&**item)) got += l->data.size();
                       }
                       if (got != SIZE) ++failures;
                     }));
  }
  std::filesystem::remove(file);
  std::filesystem::remove(out);
  if (failures > 0) {
    std::fprintf(stderr, "%d runs failed or disagreed\n", failures);
    return 1;
  }
  metric("outboard_mib_s", mib / t_ob, "MiB/s");
  metric("b3sum_1t_mib_s", mib / t_b3, "MiB/s");
  metric("outboard_vs_b3sum_1t_ratio", t_b3 / t_ob, "ratio");
  metric("vorn_encode_mib_s", mib / t_enc, "MiB/s");
  metric("vorn_decode_mib_s", mib / t_dec, "MiB/s");
  metric("vorn_decode_vs_b3sum_1t_ratio", t_b3 / t_dec, "ratio");
  return 0;
}
