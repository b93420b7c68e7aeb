// The file store against `cp` on one file system, in one run: a 1 GiB file
// imported by copy and by reference and exported by copy, and 10,000 files
// of 4 KiB imported together.  Prints METRIC lines; a ratio is cp's time
// over the store's (1.0: as fast as cp), both measured in turn in the same
// rounds.
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/anchor.hpp"
#include "ruvo-blobs/store/fs/actor/file_store.hpp"
#include "util/os_file.hpp"

namespace {

namespace rt = util::rt;
namespace fsys = std::filesystem;
using ruvo_blobs::store::fs::FileStore;
namespace api = ruvo_blobs::api;

constexpr std::uint64_t BIG = 1ull << 30;
constexpr std::size_t SMALL_FILES = 10000;
constexpr std::size_t SMALL_SIZE = 4096;
constexpr std::size_t IN_FLIGHT = 1000;
constexpr int ROUNDS = 3;

bool run_cp(std::vector<std::string> args) {
  std::vector<const char*> argv = {"cp"};
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void write_big(const fsys::path& p) {
  const auto block = bench::pattern(64 << 20);
  auto f = util::os::open(p, util::os::OpenOptions::create_truncate());
  for (std::uint64_t off = 0; off < BIG; off += block.size()) {
    // Each block differs, so no two chunk groups hash alike.
    auto b = block;
    std::memcpy(b.data(), &off, sizeof off);
    (void)util::os::write_all_at(*f, b, off);
  }
}

// Imports `path`, reading the progress to Done; false on anything else.
rt::awaitable<bool> import(const api::Store& store, fsys::path path, api::ImportMethod mode) {
  auto p = store.blobs().add_path(api::ImportPathRequest{std::move(path), mode, ruvo_blobs::BlobKind::Raw, {}});
  auto tag = co_await std::move(p).temp_tag();
  if (!tag) std::fprintf(stderr, "import failed: %s\n", tag.error().display().c_str());
  co_return tag.has_value();
}

template <class F>
double timed(F f) {
  return bench::seconds(f);
}

// CPU time of the whole process (every thread; not cp, a child).
double process_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The body's wall time (and, when `cpu_s` is given, the process's CPU time
// meanwhile, which a loaded machine changes far less).
rt::awaitable<double> with_store(fsys::path root, std::function<rt::awaitable<bool>(api::Store)> body,
                                 double* cpu_s = nullptr) {
  auto opened = co_await FileStore::load(root);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
    co_return -1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = process_cpu_s();
  auto run = body(opened->store());
  const bool ok = co_await std::move(run);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (cpu_s) *cpu_s = process_cpu_s() - c0;
  (void)co_await opened->store().shutdown();
  co_return ok ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // "big" or "small" runs one half only; "copy", "reference" or "export"
  // one figure of the big half (with cp's time beside it).
  const std::string only = argc > 1 ? argv[1] : "";
  const bool big_half = only != "small";
  auto wanted = [&](std::string_view part) { return only.empty() || only == "big" || only == part; };
  const fsys::path base = fsys::temp_directory_path() / ("store_bench_" + std::to_string(getpid()));
  fsys::create_directories(base);
  rt::Runtime runtime(rt::RuntimeOptions{.threads = 4});
  const fsys::path big = base / "big.bin";
  if (big_half) {
  write_big(big);
  const double mib = static_cast<double>(BIG) / (1 << 20);

  // Each figure is the best of ROUNDS runs, each run right after one of
  // cp on the same data, every run after a sync so that writing back
  // earlier data does not land in it: a busy machine slows both alike, and
  // the ratio is of the two best times.
  const fsys::path cp_out = base / "cp.bin";
  double cp_best = 1e300;
  auto paired = [&](auto run) {
    double c = 1e300, b = 1e300;
    for (int i = 0; i < ROUNDS; ++i) {
      fsys::remove(cp_out);
      ::sync();
      c = std::min(c, timed([&] { run_cp({big.string(), cp_out.string()}); }));
      fsys::remove(cp_out);
      ::sync();
      const double t = run();
      if (t >= 0) b = std::min(b, t);
    }
    cp_best = std::min(cp_best, c);
    return std::pair{c, b};
  };

  if (wanted("copy")) {
  const auto [cp_s, copy_s] = paired([&] {
    fsys::remove_all(base / "s1");
    return runtime.block_on(with_store(base / "s1", [&](api::Store store) -> rt::awaitable<bool> {
      auto aw = import(store, big, api::ImportMethod::Copy);
      co_return co_await std::move(aw);
    }));
  });
  bench::metric("store_import_copy_mib_s", mib / copy_s, "MiB/s");
  bench::metric("store_import_copy_vs_cp_ratio", cp_s / copy_s, "x");
  }

  if (wanted("reference")) {
  const auto [cp_s, ref_s] = paired([&] {
    fsys::remove_all(base / "s2");
    return runtime.block_on(with_store(base / "s2", [&](api::Store store) -> rt::awaitable<bool> {
      auto aw = import(store, big, api::ImportMethod::TryReference);
      co_return co_await std::move(aw);
    }));
  });
  bench::metric("store_import_reference_mib_s", mib / ref_s, "MiB/s");
  (void)cp_s;
  }

  // Export by copy from the store that holds the blob in its own file.
  const fsys::path out = base / "out.bin";
  if (wanted("export")) {
  const auto [cp_s, export_s] = paired([&] {
    fsys::remove(out);
    double took = -1;
    runtime.block_on([&]() -> rt::awaitable<void> {
      auto opened = co_await FileStore::load(base / "s1");
      if (!opened) co_return;
      auto p = opened->blobs().add_path(api::ImportPathRequest{big, api::ImportMethod::Copy, ruvo_blobs::BlobKind::Raw, {}});
      auto tag = co_await std::move(p).temp_tag();
      if (tag) {
        ::sync();
        const auto t0 = std::chrono::steady_clock::now();
        auto e = opened->blobs().export_path(api::ExportPathRequest{tag->hash(), api::ExportMethod::Copy, out});
        auto done = co_await std::move(e).finish();
        if (done) {
          took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        } else {
          std::fprintf(stderr, "export failed: %s\n", done.error().display().c_str());
        }
      }
      (void)co_await opened->store().shutdown();
    }());
    return took;
  });
  bench::metric("store_export_copy_mib_s", mib / export_s, "MiB/s");
  bench::metric("store_export_copy_vs_cp_ratio", cp_s / export_s, "x");
  }
  bench::metric("cp_1gib_mib_s", mib / cp_best, "MiB/s");
  fsys::remove(cp_out);
  fsys::remove(big);
  fsys::remove(out);
  }
  if (only != "small" && !only.empty()) {
    std::error_code ec;
    fsys::remove_all(base, ec);
    return 0;
  }

  // 10,000 small files, all imports in flight together.
  const fsys::path small = base / "small";
  fsys::create_directories(small);
  std::vector<fsys::path> files;
  const auto bytes = bench::pattern(SMALL_SIZE);
  for (std::size_t i = 0; i < SMALL_FILES; ++i) {
    auto b = bytes;
    std::memcpy(b.data(), &i, sizeof i);
    files.push_back(small / ("f" + std::to_string(i)));
    auto f = util::os::open(files.back(), util::os::OpenOptions::create_truncate());
    (void)util::os::write_all(*f, b);
  }
  // As above: rounds of cp -r and then the store, best of each.
  double cp_small = 1e300, small_s = 1e300, small_cpu = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    fsys::remove_all(base / "small_cp");
    ::sync();
    cp_small = std::min(cp_small, timed([&] { run_cp({"-r", small.string(), (base / "small_cp").string()}); }));
    fsys::remove_all(base / "s3");
    ::sync();
    double cpu = 0;
    const double t = runtime.block_on(with_store(base / "s3", [&](api::Store store) -> rt::awaitable<bool> {
      auto ex = co_await boost::asio::this_coro::executor;
      // A bounded number in flight (the metadata actor's write batches take
      // up to 1000 commands), each worker taking the next file.
      rt::TaskSet<bool> set(ex);
      auto next = std::make_shared<std::atomic<std::size_t>>(0);
      for (std::size_t w = 0; w < IN_FLIGHT; ++w) {
        set.spawn([](api::Store st, const std::vector<fsys::path>* fs, std::shared_ptr<std::atomic<std::size_t>> n)
                      -> rt::awaitable<bool> {
          bool ok = true;
          for (std::size_t i = (*n)++; i < fs->size(); i = (*n)++) {
            auto aw = import(st, (*fs)[i], api::ImportMethod::Copy);
            ok = co_await std::move(aw) && ok;
          }
          co_return ok;
        }(store, &files, next));
      }
      bool ok = true;
      while (auto r = co_await set.join_next()) ok = ok && *r && **r;
      co_return ok;
    }, &cpu));
    if (t >= 0) {
      small_s = std::min(small_s, t);
      small_cpu = std::min(small_cpu, cpu);
    }
  }
  bench::metric("store_small_files_per_s", static_cast<double>(SMALL_FILES) / small_s, "files/s");
  bench::metric("cp_small_files_per_s", static_cast<double>(SMALL_FILES) / cp_small, "files/s");
  bench::metric("store_small_files_vs_cp_ratio", cp_small / small_s, "x");
  bench::metric("store_small_cpu_us_per_file", small_cpu * 1e6 / static_cast<double>(SMALL_FILES), "us");
  std::error_code ec;
  fsys::remove_all(base, ec);
  return 0;
}
