// Importing a 1 GiB file by path, copied into the store and referenced in
// place, against b3sum on the same file (all threads and one thread) in the
// same run.  The store's side is a capture channel for the finished entry;
// a reader drains the progress items as the client would.  Best of three
// runs each, taking turns.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/anchor.hpp"
#include "blake3/blake3.hpp"
#include "ruvo-blobs/store/fs/import/import.hpp"

namespace {

namespace imp = ruvo_blobs::store::fs::import;
namespace api = ruvo_blobs::api;
namespace rt = util::rt;

constexpr std::size_t SIZE = std::size_t{1} << 30;
constexpr int RUNS = 3;

rt::awaitable<void> drain(api::mpsc::Receiver<api::ImportProgressItem> rx) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;
  }
}

// One import; false when it failed or gave another hash.
bool import_once(const std::string& path, const std::filesystem::path& temp, api::ImportMethod mode, unsigned threads,
                 const ruvo_blobs::Hash& want) {
  bool ok = false;
  rt::block_on([&]() -> rt::awaitable<void> {
    auto [tx, rx] = api::mpsc::channel<api::ImportProgressItem>(api::ITEM_CAPACITY);
    auto [ftx, frx] = api::mpsc::channel<imp::FinishImport>(1);
    imp::ImportOptions options;
    options.temp_dir = temp;
    options.hash_threads = threads;
    imp::ImportContext ctx{options, imp::hand_over_to(std::move(ftx))};
    auto ex = co_await boost::asio::this_coro::executor;
    auto reader = rt::spawn(ex, drain(std::move(rx)));
    api::ImportPathRequest req{path, mode, ruvo_blobs::BlobKind::Raw, {}};
    auto aw = imp::import_path(std::move(req), std::move(tx), std::move(ctx));
    co_await std::move(aw);
    {
      // The command holds a progress sender: drop it so the reader ends.
      auto done = frx.try_recv();
      ok = done && done->entry.hash == want;
    }
    auto joined = co_await reader.join();
    (void)joined;
  }());
  return ok;
}

}  // namespace

int main() {
  using bench::metric;
  using bench::seconds;
  const double mib = static_cast<double>(SIZE) / (1 << 20);
  ruvo_blobs::Hash want;
  std::string want_hex;
  std::unique_ptr<bench::TempFile> file;
  {
    const std::vector<std::uint8_t> data = bench::pattern(SIZE);
    want = ruvo_blobs::Hash(blake3::hash_parallel(data, 0));
    want_hex = want.to_hex();
    file = std::make_unique<bench::TempFile>("import_bench", data);
  }
  const std::filesystem::path temp = file->path() + ".temp";
  std::filesystem::create_directories(temp);
  std::printf("# %u threads, %.0f MiB, %.*s\n", std::max(1u, std::thread::hardware_concurrency()), mib,
              static_cast<int>(blake3::implementation_name().size()), blake3::implementation_name().data());

  int failures = 0;
  double b_all = 1e30, b_one = 1e30, ref = 1e30, ref1 = 1e30, copy = 1e30;
  for (int i = 0; i < RUNS; ++i) {
    b_all = std::min(b_all, seconds([&] { failures += !bench::b3sum(*file, 0, want_hex); }));
    ref = std::min(ref, seconds([&] {
                     failures += !import_once(file->path(), temp, api::ImportMethod::TryReference, 0, want);
                   }));
    b_one = std::min(b_one, seconds([&] { failures += !bench::b3sum(*file, 1, want_hex); }));
    ref1 = std::min(ref1, seconds([&] {
                      failures += !import_once(file->path(), temp, api::ImportMethod::TryReference, 1, want);
                    }));
    copy = std::min(copy, seconds([&] {
                      failures += !import_once(file->path(), temp, api::ImportMethod::Copy, 0, want);
                    }));
  }
  std::error_code ec;
  std::filesystem::remove_all(temp, ec);
  if (failures) {
    std::fprintf(stderr, "%d runs failed or gave the wrong hash\n", failures);
    return 1;
  }
  metric("b3sum_mib_s", mib / b_all, "MiB/s");
  metric("b3sum_1t_mib_s", mib / b_one, "MiB/s");
  metric("import_copy_mib_s", mib / copy, "MiB/s");
  metric("import_ref_mib_s", mib / ref, "MiB/s");
  metric("import_ref_1t_mib_s", mib / ref1, "MiB/s");
  metric("import_ref_vs_b3sum_ratio", b_all / ref, "x");
  metric("import_ref_vs_b3sum_1t_ratio", b_one / ref, "x");
  metric("import_ref_1t_vs_b3sum_1t_ratio", b_one / ref1, "x");
  return 0;
}
