// The blob protocol over loopback, in one process and one run: a provider
// store and a fetcher store, each endpoint on a runtime of its own with one
// worker (as quic_bench's pair).  A verified fetch of one 1 GiB blob into
// the store against quic_bench's raw one-stream transfer of 1 GiB, and a
// collection of 10,000 blobs of 16 KiB.  Each fetch goes into an empty
// fetcher store.  The 1 GiB fetch and the raw transfer run interleaved for
// a number of rounds (bench/rounds.hpp: fetch then raw, then the other way
// round), and the ratio is of their medians, as in the other ratio
// benchmarks: both vary by some 20 % from one run to the next on a shared
// machine, and a best-of-n picks whichever side got the quiet second.  The
// collection is the best of a few runs.
//
// CPU time is the whole process (both ends and both stores), and then
// split by thread (a "#" line): each end's runtime thread (QUIC and the
// protocol), the provider store's threads and the fetcher store's.  The
// page faults are the process's minor faults during the fetch (on a
// virtual machine each costs several microseconds).  The peak
// memory is the process's peak resident set during one fetch (both ends,
// the provider's setup included: an upper bound of the receiver's), for a
// 64 MiB blob and then for the 1 GiB one: the two staying alike shows that
// it does not follow the blob's size.
//
//   fetch_bench [rounds] [MiB] [big|small|setup]   (the last: run only that fetch, for profiling;
//                                                  setup: only the provider store's imports)
//   BENCH_DATAGRAM=16384 lets both ends use datagrams up to 16 KiB (bench/quic_pair.hpp).

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "bench/anchor.hpp"
#include "bench/quic_pair.hpp"
#include "bench/rounds.hpp"
#include "ruvo-blobs/format/hash_seq.hpp"
#include "ruvo-blobs/get/fetch.hpp"
#include "ruvo-blobs/get/local_info.hpp"
#include "ruvo-blobs/get/quic_connection.hpp"
#include "ruvo-blobs/provider/protocol_handler.hpp"
#include "ruvo-blobs/store/fs/actor/file_store.hpp"
#include "util/os_file.hpp"

namespace {

using namespace bench::quic;
namespace fsys = std::filesystem;
namespace api = ruvo_blobs::api;
namespace get = ruvo_blobs::get;
using ruvo_blobs::Hash;
using ruvo_blobs::HashAndFormat;
using ruvo_blobs::store::fs::FileStore;

constexpr std::size_t SMALL_COUNT = 10000;
constexpr std::size_t SMALL_SIZE = 16 << 10;

// The resident set now and its peak, in bytes, from /proc/self/status.
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}
// Starts a new peak: the peak resident set becomes the current one.
void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

std::uint64_t minor_faults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<std::uint64_t>(ru.ru_minflt);
}

struct ThreadCpu {
  std::string name;
  double seconds = 0;
};
// CPU seconds of each thread of the process now, by thread id.
std::map<pid_t, ThreadCpu> thread_cpu() {
  std::map<pid_t, ThreadCpu> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& t : fsys::directory_iterator("/proc/self/task")) {
    // A thread can end between the listing and the read (the read then
    // fails with ESRCH, which a stream would throw on): it is left out.
    std::string stat(512, '\0');
    std::FILE* in = std::fopen((t.path() / "stat").c_str(), "r");
    if (in == nullptr) continue;
    stat.resize(std::fread(stat.data(), 1, stat.size(), in));
    std::fclose(in);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    out[static_cast<pid_t>(std::stol(t.path().filename().string()))] = {
        stat.substr(stat.find('(') + 1, close - stat.find('(') - 1), static_cast<double>(utime + stime) / tick};
  }
  return out;
}

void write_file(const fsys::path& p, std::uint64_t size) {
  const auto block = bench::pattern(64 << 20);
  auto f = util::os::open(p, util::os::OpenOptions::create_truncate());
  for (std::uint64_t off = 0; off < size; off += block.size()) {
    auto b = block;
    std::memcpy(b.data(), &off, sizeof off);  // no two blocks alike
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), size - off));
    (void)util::os::write_all_at(*f, std::span<const std::uint8_t>(b.data(), n), off);
  }
}

rt::awaitable<std::optional<FileStore>> open_store(fsys::path root) {
  auto opened = co_await FileStore::load(root);
  if (!opened) {
    std::fprintf(stderr, "store open failed: %s\n", opened.error().display().c_str());
    co_return std::nullopt;
  }
  co_return std::move(*opened);
}

rt::awaitable<void> shutdown(api::Store store) {
  auto aw = store.shutdown();
  (void)co_await std::move(aw);
}

struct Pair {
  rt::Runtime server_rt{rt::RuntimeOptions{1}};
  rt::Runtime client_rt{rt::RuntimeOptions{1}};
  q::ClientConfig ccfg;
  std::optional<io::Endpoint> server, client;
  std::optional<rt::JoinHandle<void>> serving;

  pid_t server_tid = 0, client_tid = 0;

  bool start(api::Store pstore) {
    auto tid = []() -> rt::awaitable<pid_t> { co_return ::gettid(); };
    server_tid = server_rt.block_on(tid());
    client_tid = client_rt.block_on(tid());
    const auto skey = key_of(0x51), ckey = key_of(0x52);
    const auto lo = q::SocketAddr::v4(127, 0, 0, 1, 0);
    auto st = io::bind_udp(server_rt.executor(), lo);
    auto ct = io::bind_udp(client_rt.executor(), lo);
    if (!st || !ct) return false;
    const std::string alpn(ruvo_blobs::protocol::ALPN);
    q::ServerConfig scfg;
    scfg.tls = {*q::TlsCredentials::create(raw(skey)), {alpn}, q::identity::client_verifier(), nullptr};
    scfg.token_key = q::TokenKey::generate(q::Aead::Aes256Gcm);
    ccfg.tls = {*q::TlsCredentials::create(raw(ckey)), {alpn}, q::identity::server_verifier(q::public_key_check())};
    ccfg.server_name = q::identity::encode_server_name(skey.public_key);
    datagram_from_env(scfg.transport);
    datagram_from_env(ccfg.transport);
    auto s = io::Endpoint::create(q::EndpointConfig::with_random_reset_key(), scfg, *st, server_rt.executor(),
                                  server_rt.clock());
    auto c = io::Endpoint::create(q::EndpointConfig::with_random_reset_key(), std::nullopt, *ct,
                                  client_rt.executor(), client_rt.clock());
    if (!s || !c) return false;
    server.emplace(std::move(*s));
    client.emplace(std::move(*c));
    serving.emplace(server_rt.spawn(serve(*server, ruvo_blobs::provider::BlobsProtocol(pstore), server_rt.clock())));
    return true;
  }

  static rt::awaitable<void> serve(io::Endpoint ep, ruvo_blobs::provider::BlobsProtocol proto, rt::Clock clock) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto inc = co_await ep.accept();
      if (!inc) co_return;
      rt::spawn_detached(ex, [](io::Incoming inc, ruvo_blobs::provider::BlobsProtocol proto,
                                rt::Clock clock) -> rt::awaitable<void> {
        auto conn = co_await inc.accept();
        if (!conn) co_return;
        const io::Connection c = *conn;
        auto serving = std::make_shared<bool>(true);
        if (std::getenv("FETCH_BENCH_TRACE")) {
          auto ex = co_await boost::asio::this_coro::executor;
          rt::spawn_detached(ex, trace_sender(c, clock, serving));
        }
        co_await proto.accept(std::move(*conn));
        *serving = false;
        if (std::getenv("FETCH_BENCH_STATS")) {
          const q::PathStats st = c.stats();
          std::fprintf(stderr, "sender: packets sent %llu bytes %llu lost %llu\n",
                       static_cast<unsigned long long>(st.sent_packets), static_cast<unsigned long long>(st.sent_bytes),
                       static_cast<unsigned long long>(st.lost_packets));
        }
      }(std::move(*inc), proto, clock));
    }
  }
};

struct Fetched {
  bool ok = false;
  double seconds = 0;
  double cpu_seconds = 0;
  std::uint64_t peak = 0;  // bytes
  std::uint64_t faults = 0;
  // CPU seconds of the sender's and the receiver's runtime thread, of the
  // provider store's threads, of the fetcher store's and of all others.
  double sender = 0, receiver = 0, provider_store = 0, fetcher_store = 0, other = 0;
};

// One fetch of `content` over a new connection into a new, empty store.
Fetched fetch_once(Pair& pair, const fsys::path& root, HashAndFormat content) {
  Fetched out;
  fsys::remove_all(root);
  const auto before_open = thread_cpu();
  auto fopened = pair.client_rt.block_on(open_store(root));
  if (!fopened) return out;
  auto fstore = fopened->store();
  ::sync();
  reset_peak();
  const auto threads0 = thread_cpu();
  const std::uint64_t faults0 = minor_faults();
  const double cpu0 = cpu_now();
  const auto t0 = std::chrono::steady_clock::now();
  auto body = [&]() -> rt::awaitable<bool> {
    auto conn = co_await pair.client->connect(pair.ccfg, pair.server->local_addr());
    if (!conn) co_return false;
    auto ex = co_await boost::asio::this_coro::executor;
    auto stream = get::fetch_progress_stream(
        get::boxed_fetch_future(fstore, get::quic_connection(*conn, ex), get::request_for_content(content)));
    bool done = false;
    for (;;) {
      // What is queued is taken without a wait; the progress values are
      // only counted.
      auto item = stream.try_next();
      if (!item) {
        item = co_await stream.next();
        if (!item) break;
      }
      if (item->kind == get::GetProgressItem::Kind::Error) std::fprintf(stderr, "fetch failed: %s\n", item->error->report().c_str());
      if (item->kind == get::GetProgressItem::Kind::Done) done = true;
    }
    if (std::getenv("FETCH_BENCH_STATS")) {
      const q::PathStats st = conn->stats();
      std::fprintf(stderr, "receiver: packets sent %llu bytes %llu\n", static_cast<unsigned long long>(st.sent_packets),
                   static_cast<unsigned long long>(st.sent_bytes));
    }
    conn->close(0, "done");
    co_return done;
  };
  auto r = pair.client_rt.block_on(pair.client_rt.clock().timeout(300s, body()));
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu_seconds = cpu_now() - cpu0;
  out.faults = minor_faults() - faults0;
  out.peak = status_kib("VmHWM") * 1024;
  for (const auto& [tid, now] : thread_cpu()) {
    const auto was = threads0.find(tid);
    const double used = now.seconds - (was == threads0.end() ? 0 : was->second.seconds);
    if (tid == pair.server_tid) {
      out.sender += used;
    } else if (tid == pair.client_tid) {
      out.receiver += used;
    } else if (now.name.starts_with("ruvo-blobs")) {
      // The provider store's threads are older than the fetcher store.
      (before_open.contains(tid) ? out.provider_store : out.fetcher_store) += used;
    } else {
      out.other += used;
    }
  }
  bool complete = false;
  if (r && *r) {
    auto check = [&]() -> rt::awaitable<bool> {
      auto info = co_await get::local_info(fstore, content);
      co_return info && info->is_complete();
    };
    complete = pair.client_rt.block_on(check());
  }
  pair.client_rt.block_on(shutdown(fstore));
  fopened.reset();
  fsys::remove_all(root);
  out.ok = complete;
  if (!complete) std::fprintf(stderr, "fetch of %s incomplete\n", content.hash.fmt_short().c_str());
  return out;
}

Fetched best_fetch(int runs, Pair& pair, const fsys::path& root, HashAndFormat content) {
  Fetched best;
  for (int i = 0; i < runs; ++i) {
    Fetched f = fetch_once(pair, root, content);
    if (!f.ok) continue;
    if (!best.ok || f.seconds < best.seconds) {
      const auto peak = std::max(best.peak, f.peak);
      best = f;
      best.peak = peak;
    } else {
      best.peak = std::max(best.peak, f.peak);
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : bench::rounds_from_env(5);
  // The 64 MiB fetch (its peak memory) and the collection: best of a few.
  const int few = std::min(runs, 3);
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const std::uint64_t big = mib << 20;
  const std::uint64_t mid = std::min<std::uint64_t>(big, 64 << 20);
  const double gib = static_cast<double>(big) / (1ull << 30);
  const std::string only = argc > 3 ? argv[3] : "";
  const fsys::path base = fsys::temp_directory_path() / ("fetch_bench_" + std::to_string(getpid()));
  fsys::create_directories(base);

  // The provider's store: the big blob, a smaller one and the collection.
  write_file(base / "big.bin", big);
  write_file(base / "mid.bin", mid + 4096);  // not the big one's prefix
  rt::Runtime setup_rt{rt::RuntimeOptions{2}};
  auto popened = setup_rt.block_on(open_store(base / "provider"));
  if (!popened) return 1;
  auto pstore = popened->store();
  std::vector<ruvo_blobs::TempTag> tags;
  auto add_file = [&](fsys::path p) -> std::optional<Hash> {
    return setup_rt.block_on([&]() -> rt::awaitable<std::optional<Hash>> {
      auto aw = pstore.blobs().add_path(
          api::ImportPathRequest{p, api::ImportMethod::TryReference, ruvo_blobs::BlobKind::Raw, {}});
      auto tag = co_await std::move(aw).temp_tag();
      if (!tag) co_return std::nullopt;
      const Hash h = tag->hash();
      tags.push_back(std::move(*tag));
      co_return h;
    }());
  };
  const auto big_hash = add_file(base / "big.bin");
  const auto mid_hash = add_file(base / "mid.bin");
  const auto root = setup_rt.block_on([&]() -> rt::awaitable<std::optional<Hash>> {
    std::vector<Hash> hashes;
    auto block = bench::pattern(SMALL_SIZE);
    for (std::size_t i = 0; i < SMALL_COUNT; ++i) {
      std::memcpy(block.data(), &i, sizeof i);
      auto aw = pstore.blobs()
                    .add_bytes(api::ImportBytes{util::Bytes(std::vector<std::uint8_t>(block)), ruvo_blobs::BlobKind::Raw, {}})
                    .temp_tag();
      auto tag = co_await std::move(aw);
      if (!tag) co_return std::nullopt;
      hashes.push_back(tag->hash());
      tags.push_back(std::move(*tag));
    }
    const auto seq = ruvo_blobs::HashSeq::from_hashes(hashes);
    auto aw = pstore.blobs().add_bytes(api::ImportBytes{seq.bytes(), ruvo_blobs::BlobKind::HashSeq, {}}).temp_tag();
    auto tag = co_await std::move(aw);
    if (!tag) co_return std::nullopt;
    const Hash h = tag->hash();
    tags.push_back(std::move(*tag));
    co_return h;
  }());
  if (!big_hash || !mid_hash || !root) {
    std::fprintf(stderr, "provider store setup failed\n");
    return 1;
  }
  if (only == "setup") {
    // The provider's imports alone, for runs of the setup in a loop.
    tags.clear();
    setup_rt.block_on(shutdown(pstore));
    popened.reset();
    fsys::remove_all(base);
    return 0;
  }

  int rc = 0;
  Fetched f_big, f_mid, f_small;
  std::vector<Fetched> bigs;
  bench::Rounds rounds;
  {
    Pair pair;
    if (!pair.start(pstore)) return 1;
    const fsys::path froot = base / "fetcher";
    std::fprintf(stderr, "provider store ready\n");
    if (only.empty()) f_mid = best_fetch(few, pair, froot, HashAndFormat::raw(*mid_hash));
    const auto big_fetch = [&]() -> std::optional<bench::Sample> {
      Fetched f = fetch_once(pair, froot, HashAndFormat::raw(*big_hash));
      if (!f.ok) return std::nullopt;
      bigs.push_back(f);
      return bench::Sample{static_cast<double>(big) / (1 << 20) / f.seconds, f.cpu_seconds};
    };
    const auto raw_quic = [&]() -> std::optional<bench::Sample> {
      Result r = ours(big);
      if (!r.ok) return std::nullopt;
      return bench::Sample{r.mib_s, r.cpu_seconds};
    };
    if (only.empty()) {
      rounds = bench::interleave(runs, {{"fetch", big_fetch}, {"quic", raw_quic}});
    } else if (only == "big") {
      rounds = bench::interleave(runs, {{"fetch", big_fetch}});
    }
    if (only != "big") f_small = best_fetch(few, pair, froot, HashAndFormat::hash_seq(*root));
    pair.server->close(0, "done");
  }
  // The big fetch's figures are those of its run of median speed; its peak
  // memory is the highest of all its runs.
  if (!bigs.empty()) {
    std::vector<Fetched> by_speed = bigs;
    std::sort(by_speed.begin(), by_speed.end(), [](const Fetched& a, const Fetched& b) { return a.seconds < b.seconds; });
    f_big = by_speed[by_speed.size() / 2];
    for (const auto& f : bigs) f_big.peak = std::max(f_big.peak, f.peak);
  }

  if (f_big.ok) {
    bench::metric("fetch_mib_s", rounds.median_mib_s(0), "MiB/s");
    bench::metric("fetch_cpu_s_per_gib", rounds.median_cpu(0) / gib, "s");
    bench::metric("fetch_peak_rss_mib", static_cast<double>(f_big.peak) / (1 << 20), "MiB");
    bench::metric("fetch_page_faults_per_gib", static_cast<double>(f_big.faults) / gib, "faults");
    std::printf(
        "# fetch CPU s/GiB by thread: sender %.2f, provider store %.2f, receiver %.2f, fetcher store %.2f, other %.2f\n",
        f_big.sender / gib, f_big.provider_store / gib, f_big.receiver / gib, f_big.fetcher_store / gib,
        f_big.other / gib);
    if (only.empty() && rounds.median_mib_s(1) > 0) {
      bench::metric("quic_mib_s", rounds.median_mib_s(1), "MiB/s");
      bench::metric("quic_cpu_s_per_gib", rounds.median_cpu(1) / gib, "s");
      bench::ratio_metrics(rounds, 0, 1, "fetch_vs_quic_ratio", bench::Pinning{});
    } else if (only.empty()) {
      std::fprintf(stderr, "raw QUIC transfer failed\n");
      rc = 1;
    }
    if (rounds.failures > 0) rc = 1;
  } else if (only != "small") {
    std::fprintf(stderr, "big fetch failed\n");
    rc = 1;
  }
  if (f_mid.ok) {
    bench::metric("fetch_64mib_peak_rss_mib", static_cast<double>(f_mid.peak) / (1 << 20), "MiB");
  }
  if (f_small.ok) {
    bench::metric("fetch_small_blobs_per_s", static_cast<double>(SMALL_COUNT) / f_small.seconds, "blobs/s");
    bench::metric("fetch_small_mib_s", static_cast<double>(SMALL_COUNT * SMALL_SIZE) / (1 << 20) / f_small.seconds,
                  "MiB/s");
  } else if (only != "big") {
    std::fprintf(stderr, "collection fetch failed\n");
    rc = 1;
  }
  tags.clear();
  setup_rt.block_on(shutdown(pstore));
  popened.reset();
  fsys::remove_all(base);
  return rc;
}
