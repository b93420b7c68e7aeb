// Whole transfers between driver processes in network namespaces, against
// scp and rsync over an sshd of the benchmark's own in the sender's
// namespace.  Two namespaces joined by a veth pair (sender 10.99.0.1,
// receiver 10.99.0.2) carry the big file, the small files and the large
// file; one share served to several receivers at once runs on a bridge
// (sender and receivers each in a namespace of their own).  Ours and the
// yardstick alternate round by round (the order flips each round) and the
// figures are the rounds' medians; each round's values are printed too.
//
//   METRIC transfer_mib_s                 big file, receiver start to end
//   METRIC transfer_vs_scp_ratio          median of the rounds' ours/scp rate
//   METRIC transfer_cpu_s_per_gib         big file, receiver's CPU and the sender's during the receive
//   METRIC scp_cpu_s_per_gib              the same for scp (client and the sshd session)
//   METRIC receiver_peak_rss_1gib_mib     the receiver's peak RSS, big file (the largest of the rounds)
//   METRIC transfer_share_files_per_s     small files, sender start to ticket (the import)
//   METRIC transfer_files_per_s           small files, receiver start to end
//   METRIC transfer_files_vs_rsync_ratio  median of the rounds' ours/rsync rate
//   METRIC transfer_export_ms_per_file    small files, the export phase alone
//   METRIC receiver_peak_rss_mib          the receiver's peak RSS, large file (one run)
//   METRIC transfer_4rx_vs_1rx_ratio      aggregate rate of 4 receivers at once over one receiver's
//
// Sizes and choices (environment):
//   PONTIVAX_BENCH_ROUNDS       rounds of each comparison (default 3)
//   PONTIVAX_BENCH_BIG_MIB      the big file (default 1024)
//   PONTIVAX_BENCH_SMALL_FILES  the small files, 4 KiB each (default 100000)
//   PONTIVAX_BENCH_RSS_MIB      the large file (default 4096; 0 skips it).  It
//                               needs three times its size on disk for a
//                               moment (source, receiver's store, export).
//   PONTIVAX_BENCH_MULTI_MIB    the file each of the receivers gets (default 512)
//   PONTIVAX_BENCH_RECEIVERS    receivers at once (default 4)
//   PONTIVAX_BENCH_CASES        which cases, of big,files,rss,multi (default all)
// Each case's files are deleted as soon as it ends; every receive's
// destination after its round.  A case for which the disk has not room
// enough (its peak and 1 GiB to spare) is skipped, and says so.  Needs root (namespaces), iproute2, sshd,
// scp, rsync and setpriv.  Interrupted (SIGINT, SIGTERM, SIGHUP) or failed,
// the run removes its namespaces, its sshd and its files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/transfer_bench_env.hpp"
#include "bench/transfer_bench_ssh.hpp"
#include "testing/netns/netns.hpp"
#include "testing/transfer_driver/driver_process.hpp"

namespace {

using namespace transfer_bench;
using transfer_e2e::DriverProcess;
using testing_netns::NetnsLan;
using testing_netns::NetnsPair;
constexpr auto kLimit = std::chrono::hours(2);
constexpr double kMiB = 1024.0 * 1024.0;

struct Options {
  std::uint64_t rounds = env_or("PONTIVAX_BENCH_ROUNDS", 3);
  std::uint64_t big_mib = env_or("PONTIVAX_BENCH_BIG_MIB", 1024);
  std::uint64_t files = env_or("PONTIVAX_BENCH_SMALL_FILES", 100000);
  std::uint64_t rss_mib = env_or("PONTIVAX_BENCH_RSS_MIB", 4096);
  std::uint64_t multi_mib = env_or("PONTIVAX_BENCH_MULTI_MIB", 512);
  std::uint64_t receivers = env_or("PONTIVAX_BENCH_RECEIVERS", 4);
  std::set<std::string> cases;
  Options() {
    const char* c = std::getenv("PONTIVAX_BENCH_CASES");
    std::istringstream in(c && *c ? c : "big,files,rss,multi");
    for (std::string w; std::getline(in, w, ',');) cases.insert(w);
    if (rounds == 0) rounds = 1;
    if (receivers == 0) receivers = 1;
  }
  bool has(const char* c) const { return cases.count(c) != 0; }
};

void load_line(const char* when) {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  std::printf("# load %s: %s %s %s (%ld cores)\n", when, a.c_str(), b.c_str(), c.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);
}

// One transfer: wall seconds, CPU seconds (both ends), the receiver's peak RSS.
struct Run {
  double seconds = 0;
  double cpu = 0;
  double sender_cpu = 0;  // of `cpu`, the sender's (ours only)
  long peak_kib = 0;
};

// A sender driver serving `folder` inside `ns`, bound on `addr`.
class Share {
 public:
  Share(const fs::path& config, const std::string& ns, const std::string& addr, const fs::path& folder)
      : config_{config} {
    const auto t0 = Clock::now();
    proc_ = std::make_unique<DriverProcess>(
        in_ns(ns, transfer_e2e::driver_argv({}, config, {"send", "--bind", addr + ":0", folder.string()})));
    auto t = proc_->wait_for("ticket ", kLimit);
    check_interrupted();
    if (!t) throw std::runtime_error("the sender gave no ticket" + tail());
    ticket_ = t->substr(7);
    import_seconds_ = since(t0);
  }
  ~Share() {
    if (proc_) {
      proc_->signal(SIGTERM);
      (void)proc_->wait_exit(std::chrono::seconds(30));
    }
  }
  const std::string& ticket() const { return ticket_; }
  double import_seconds() const { return import_seconds_; }
  // Also reads what the sender printed meanwhile, so it never stalls on
  // a full pipe.
  double cpu_seconds() const {
    while (proc_->next_line(std::chrono::milliseconds(1))) {
    }
    return proc_cpu_seconds(proc_->pid());
  }
  // Stops the share; it must end cleanly.
  void stop() {
    proc_->signal(SIGTERM);
    const auto code = proc_->wait_exit(std::chrono::seconds(60));
    check_interrupted();
    if (code != 0) throw std::runtime_error("the sender ended with " + std::to_string(code.value_or(-1)) + tail());
    proc_.reset();
  }

 private:
  std::string tail() const {
    std::string s;
    const auto& l = proc_->lines();
    for (std::size_t i = l.size() > 5 ? l.size() - 5 : 0; i < l.size(); ++i) s += "\n  " + l[i];
    return s;
  }
  Scratch config_;  // declared first: goes after the process
  std::unique_ptr<DriverProcess> proc_;
  std::string ticket_;
  double import_seconds_ = 0;
};

// Receives of `share` at once, one per namespace in `nss`, each into
// "dest-<tag>-<index>"; the time runs from their start to the last end.
// `export_seconds`, when given, gets the first receiver's export phase.
Run receive(const Share& share, const std::vector<std::string>& nss, const fs::path& work, const std::string& tag,
            double* export_seconds = nullptr) {
  check_interrupted();
  std::vector<std::unique_ptr<DriverProcess>> rx;
  const double sender0 = share.cpu_seconds();
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < nss.size(); ++i) {
    const auto n = tag + "-" + std::to_string(i);
    rx.push_back(std::make_unique<DriverProcess>(in_ns(
        nss[i], transfer_e2e::driver_argv({}, work / ("config-" + n),
                                          {"receive", share.ticket(), (work / ("dest-" + n)).string()}))));
  }
  std::optional<Clock::time_point> exporting;
  std::vector<std::optional<int>> codes(rx.size());
  if (rx.size() == 1) {
    while (auto l = rx[0]->next_line(kLimit))
      if (!exporting && l->rfind("exporting ", 0) == 0) exporting = Clock::now();
    codes[0] = rx[0]->wait_exit(kLimit);
  } else {
    // Read them all in turn, so that none stalls on a full pipe; an end is
    // seen within a turn (some 25 ms per receiver still running).
    const auto deadline = Clock::now() + kLimit;
    for (std::size_t left = rx.size(); left > 0 && Clock::now() < deadline && !Interrupts::raised();)
      for (std::size_t i = 0; i < rx.size(); ++i)
        if (!codes[i] && (codes[i] = rx[i]->wait_exit(std::chrono::milliseconds(25)))) --left;
  }
  const auto t1 = Clock::now();
  check_interrupted();
  Run r;
  for (std::size_t i = 0; i < rx.size(); ++i) {
    if (codes[i] != 0) {
      std::string why;
      for (const auto& l : rx[i]->lines())
        if (l.rfind("error", 0) == 0) why += "\n  " + l;
      throw std::runtime_error(tag + ": a receive ended with " + std::to_string(codes[i].value_or(-1)) + why);
    }
    r.cpu += rx[i]->cpu_seconds();
    r.peak_kib = std::max(r.peak_kib, rx[i]->peak_rss_kib());
  }
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.sender_cpu = share.cpu_seconds() - sender0;
  r.cpu += r.sender_cpu;
  if (export_seconds) *export_seconds = exporting ? std::chrono::duration<double>(t1 - *exporting).count() : 0;
  for (std::size_t i = 0; i < nss.size(); ++i) fs::remove_all(work / ("config-" + tag + "-" + std::to_string(i)));
  return r;
}

// `argv` to its end (it must succeed): wall seconds, its CPU and that of
// the children it waited for.
Run run_command(const std::vector<std::string>& argv, const char* what) {
  check_interrupted();
  const auto t0 = Clock::now();
  DriverProcess p(argv);
  const auto code = p.wait_exit(kLimit);
  Run r;
  r.seconds = since(t0);
  check_interrupted();
  if (code != 0) {
    std::string why;
    for (const auto& l : p.lines()) why += "\n  " + l;
    throw std::runtime_error(std::string(what) + " ended with " + std::to_string(code.value_or(-1)) + why);
  }
  r.cpu = p.cpu_seconds();
  r.peak_kib = p.peak_rss_kib();
  return r;
}

void expect(const fs::path& dest, Tally want, const std::string& what) {
  const Tally got = tally(dest);
  if (!(got == want))
    throw std::runtime_error(what + ": " + std::to_string(got.files) + " files of " + std::to_string(got.bytes) +
                             " bytes arrived, not " + std::to_string(want.files) + " of " + std::to_string(want.bytes));
}

// Whether the disk has room for `need` bytes more than `what` holds at its
// peak (said when it has not: the case is skipped).
bool room_for(const fs::path& work, std::uint64_t need, const std::string& what) {
  need += std::uint64_t{1} << 30;  // and some to spare for the others on the machine
  const auto have = free_bytes(work);
  if (have >= need) return true;
  std::printf("# %s skipped: it needs %.1f GiB free, the disk has %.1f GiB\n", what.c_str(),
              static_cast<double>(need) / (kMiB * 1024), static_cast<double>(have) / (kMiB * 1024));
  std::fflush(stdout);
  return false;
}

// Each round runs `a` and `b`, `a` first in even rounds.
template <class A, class B>
void alternate(std::uint64_t rounds, A a, B b) {
  for (std::uint64_t r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      a();
      b();
    } else {
      b();
      a();
    }
  }
}

void case_big(const Options& o, const NetnsPair& net, const SshServer& ssh, const fs::path& work) {
  const std::uint64_t size = o.big_mib << 20;
  // The source, the receiver's store and its export (the sender's store
  // holds the file in place).
  if (!room_for(work, 3 * size, "big file")) return;
  load_line("before the big file");
  Scratch src{work / "big"};
  write_big(src.p / "big.bin", size);
  Share share(work / "config-send-big", net.ns_a(), NetnsPair::kAddrA, src.p);
  std::printf("# big file %llu MiB: shared in %.2f s\n", static_cast<unsigned long long>(o.big_mib),
              share.import_seconds());
  const double gib = static_cast<double>(size) / (kMiB * 1024);
  Series ours{"transfer_mib_s"}, scp{"scp_mib_s"}, ratio{"transfer_vs_scp_ratio"}, cpu{"transfer_cpu_s_per_gib"},
      scp_cpu{"scp_cpu_s_per_gib"}, rss{"receiver_peak_rss_1gib_mib"}, sender_cpu{"sender_cpu_s_per_gib"};
  alternate(
      o.rounds,
      [&] {
        Scratch dest{work / "dest-big-0"};
        const Run r = receive(share, {net.ns_b()}, work, "big");
        expect(dest.p, {1, size}, "big file");
        ours.v.push_back(static_cast<double>(size) / kMiB / r.seconds);
        cpu.v.push_back(r.cpu / gib);
        sender_cpu.v.push_back(r.sender_cpu / gib);
        rss.v.push_back(static_cast<double>(r.peak_kib) / 1024);
      },
      [&] {
        Scratch dest{work / "dest-scp"};
        fs::create_directories(dest.p);
        const double server0 = ssh.cpu_seconds();
        const Run r = run_command(in_ns(net.ns_b(), ssh.scp(src.p / "big.bin", dest.p / "big.bin")), "scp");
        const double server = ssh.cpu_seconds() - server0;
        expect(dest.p, {1, size}, "scp");
        scp.v.push_back(static_cast<double>(size) / kMiB / r.seconds);
        scp_cpu.v.push_back((r.cpu + server) / gib);
      });
  share.stop();
  // The rounds pair up in order: ours and scp of the same round.
  for (std::size_t i = 0; i < ours.v.size(); ++i) ratio.v.push_back(ours.v[i] / scp.v[i]);
  for (const Series* s : {&ours, &scp, &ratio, &cpu, &sender_cpu, &scp_cpu, &rss}) s->print();
  bench::metric("transfer_mib_s", ours.median(), "MiB/s");
  bench::metric("scp_mib_s", scp.median(), "MiB/s");
  bench::metric("transfer_vs_scp_ratio", ratio.median(), "x");
  bench::metric("transfer_cpu_s_per_gib", cpu.median(), "s/GiB");
  bench::metric("scp_cpu_s_per_gib", scp_cpu.median(), "s/GiB");
  bench::metric("receiver_peak_rss_1gib_mib", *std::max_element(rss.v.begin(), rss.v.end()), "MiB");
}

void case_files(const Options& o, const NetnsPair& net, const SshServer& ssh, const fs::path& work) {
  // The source, the sender's store, the receiver's store and its export.
  if (!room_for(work, 4 * o.files * 8192, "small files")) return;
  load_line("before the small files");
  Scratch src{work / "small"};
  const double made = bench::seconds([&] { write_small(src.p, o.files); });
  Share share(work / "config-send-small", net.ns_a(), NetnsPair::kAddrA, src.p);
  std::printf("# %llu small files: written in %.2f s, shared in %.2f s\n", static_cast<unsigned long long>(o.files),
              made, share.import_seconds());
  const Tally want{o.files, o.files * 4096};
  const double n = static_cast<double>(o.files);
  Series ours{"transfer_files_per_s"}, rsync{"rsync_files_per_s"}, ratio{"transfer_files_vs_rsync_ratio"},
      exp{"transfer_export_ms_per_file"};
  alternate(
      o.rounds,
      [&] {
        Scratch dest{work / "dest-small-0"};
        double export_seconds = 0;
        const Run r = receive(share, {net.ns_b()}, work, "small", &export_seconds);
        expect(dest.p, want, "small files");
        ours.v.push_back(n / r.seconds);
        exp.v.push_back(export_seconds * 1000 / n);
      },
      [&] {
        Scratch dest{work / "dest-rsync"};
        fs::create_directories(dest.p);
        const Run r = run_command(in_ns(net.ns_b(), ssh.rsync(src.p, dest.p)), "rsync");
        expect(dest.p, want, "rsync");
        rsync.v.push_back(n / r.seconds);
      });
  share.stop();
  for (std::size_t i = 0; i < ours.v.size(); ++i) ratio.v.push_back(ours.v[i] / rsync.v[i]);
  for (const Series* s : {&ours, &rsync, &ratio, &exp}) s->print();
  bench::metric("transfer_share_files_per_s", n / share.import_seconds(), "files/s");
  bench::metric("transfer_files_per_s", ours.median(), "files/s");
  bench::metric("rsync_files_per_s", rsync.median(), "files/s");
  bench::metric("transfer_files_vs_rsync_ratio", ratio.median(), "x");
  bench::metric("transfer_export_ms_per_file", exp.median(), "ms");
}

void case_rss(const Options& o, const NetnsPair& net, const fs::path& work) {
  const std::uint64_t size = o.rss_mib << 20;
  if (!room_for(work, 3 * size, "large file")) return;
  load_line("before the large file");
  Scratch src{work / "large"};
  write_big(src.p / "large.bin", size);
  Share share(work / "config-send-large", net.ns_a(), NetnsPair::kAddrA, src.p);
  Scratch dest{work / "dest-large-0"};
  const Run r = receive(share, {net.ns_b()}, work, "large");
  expect(dest.p, {1, size}, "large file");
  share.stop();
  std::printf("# large file %llu MiB: %.1f MiB/s, %.2f CPU-s/GiB\n", static_cast<unsigned long long>(o.rss_mib),
              static_cast<double>(size) / kMiB / r.seconds, r.cpu / (static_cast<double>(size) / (kMiB * 1024)));
  bench::metric("receiver_peak_rss_mib", static_cast<double>(r.peak_kib) / 1024, "MiB");
}

void case_multi(const Options& o, const fs::path& work) {
  const std::uint64_t size = o.multi_mib << 20;
  if (!room_for(work, size * (1 + 2 * o.receivers), "receivers at once")) return;
  load_line("before the receivers at once");
  std::string why;
  auto lan = NetnsLan::create(o.receivers + 1, &why);
  if (!lan) throw std::runtime_error("no bridge of namespaces: " + why);
  Scratch src{work / "multi"};
  write_big(src.p / "multi.bin", size);
  Share share(work / "config-send-multi", lan->ns(0), NetnsLan::addr(0), src.p);
  std::vector<std::string> all;
  for (std::size_t i = 1; i < lan->size(); ++i) all.push_back(lan->ns(i));
  const std::string k = std::to_string(o.receivers);
  Series one{"transfer_1rx_mib_s"}, many{"transfer_" + k + "rx_mib_s"}, ratio{"transfer_" + k + "rx_vs_1rx_ratio"};
  // CPU seconds per second of the receive: the cores the sender (and the
  // receivers together) kept busy.
  Series one_cores{"sender_cores_1rx"}, many_cores{"sender_cores_" + k + "rx"},
      one_rx_cores{"receiver_cores_1rx"}, many_rx_cores{"receivers_cores_" + k + "rx"};
  const auto clear = [&](std::size_t n, const char* tag) {
    for (std::size_t i = 0; i < n; ++i) fs::remove_all(work / (std::string("dest-") + tag + "-" + std::to_string(i)));
  };
  alternate(
      o.rounds,
      [&] {
        const Run r = receive(share, {all[0]}, work, "one");
        expect(work / "dest-one-0", {1, size}, "one receiver");
        clear(1, "one");
        one.v.push_back(static_cast<double>(size) / kMiB / r.seconds);
        one_cores.v.push_back(r.sender_cpu / r.seconds);
        one_rx_cores.v.push_back((r.cpu - r.sender_cpu) / r.seconds);
      },
      [&] {
        const Run r = receive(share, all, work, "many");
        for (std::size_t i = 0; i < all.size(); ++i)
          expect(work / ("dest-many-" + std::to_string(i)), {1, size}, "receiver " + std::to_string(i));
        clear(all.size(), "many");
        many.v.push_back(static_cast<double>(size * all.size()) / kMiB / r.seconds);
        many_cores.v.push_back(r.sender_cpu / r.seconds);
        many_rx_cores.v.push_back((r.cpu - r.sender_cpu) / r.seconds);
      });
  share.stop();
  for (std::size_t i = 0; i < one.v.size(); ++i) ratio.v.push_back(many.v[i] / one.v[i]);
  for (const Series* s : {&one, &many, &ratio, &one_cores, &many_cores, &one_rx_cores, &many_rx_cores}) s->print();
  bench::metric("transfer_1rx_mib_s", one.median(), "MiB/s");
  bench::metric(("transfer_" + k + "rx_mib_s").c_str(), many.median(), "MiB/s");
  bench::metric(("transfer_" + k + "rx_vs_1rx_ratio").c_str(), ratio.median(), "x");
}

int run(const Options& o) {
  for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/scp", "/usr/bin/rsync", "/usr/bin/setpriv"})
    if (::access(tool, X_OK) != 0) throw std::runtime_error(std::string("missing ") + tool + " (scripts/packages.txt)");
  WorkDir work;
  std::string why;
  auto net = NetnsPair::create(&why);
  if (!net) throw std::runtime_error("no veth pair: " + why);
  load_line("at the start");
  {
    std::optional<SshServer> ssh;
    if (o.has("big") || o.has("files")) ssh.emplace(work.path() / "ssh", net->ns_a(), NetnsPair::kAddrA);
    if (o.has("big")) case_big(o, *net, *ssh, work.path());
    if (o.has("files")) case_files(o, *net, *ssh, work.path());
  }
  if (o.has("rss") && o.rss_mib > 0) case_rss(o, *net, work.path());
  if (o.has("multi")) case_multi(o, work.path());
  load_line("at the end");
  return 0;
}

}  // namespace

int main() {
  Interrupts::install();
  const Options o;
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "transfer_bench: %s\n", e.what());
    return Interrupts::raised() ? 128 + Interrupts::raised() : 1;
  }
}
