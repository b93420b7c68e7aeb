#pragma once
// Shared by the QUIC benchmarks: a transfer between two of our endpoints in
// one process, and between the two oracle programs, each optionally through
// something placed between client and server (the impairment forwarder).
// Needs QUIC_ORACLE_SERVER and QUIC_ORACLE_CLIENT defined to the programs.
// `Placement` puts the two ends elsewhere than loopback (other addresses,
// their sockets made inside network namespaces) and on CPUs of their own.
// BENCH_DATAGRAM=n lets our ends grow their datagrams up to n bytes
// (loopback carries 64 KiB): with the network threads' cost per byte
// cut, what else bounds a transfer shows, as on a faster machine.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/rounds.hpp"
#include "ruvo/quic/endpoint.hpp"
#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/ruvo_keys.hpp"
#include "testing/quic_oracle/identity.hpp"
#include "testing/quic_oracle/pattern.hpp"

extern char** environ;

namespace bench::quic {

using namespace std::chrono_literals;
namespace q = ruvo::quic;
namespace io = ruvo::quic::io;
namespace rt = util::rt;
namespace qo = quic_oracle;

struct Result {
  bool ok = false;
  double seconds = 0;
  double cpu_seconds = 0;
  double mib_s = 0;
};

inline double cpu_now() { return bench::process_cpu_seconds(); }

inline q::RawKeyPair raw(const qo::KeyPair& k) {
  q::RawKeyPair r;
  r.seed = k.seed;
  r.public_key = k.public_key;
  return r;
}

inline qo::KeyPair key_of(std::uint8_t fill) {
  qo::Key32 seed;
  seed.fill(fill);
  return qo::key_from_seed(seed);
}

template <class T>
inline rt::awaitable<int> as_int(rt::awaitable<T> aw) {
  co_await std::move(aw);
  co_return 0;
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::optional<double> field(const std::string& text, const std::string& line_prefix, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(line_prefix, 0) != 0) continue;
    auto at = line.find(" " + name + "=");
    if (at == std::string::npos) continue;
    return std::strtod(line.c_str() + at + name.size() + 2, nullptr);
  }
  return std::nullopt;
}

// Standard output to `out`; standard error to `err` when given.
inline pid_t spawn_to(const std::vector<std::string>& args, const std::string& out, const std::string& err = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!err.empty()) posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline bool wait_ok(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Puts something between a client and the server listening on `port`
// (e.g. the impairment forwarder): returns the port the client should use
// instead, or nothing when that failed.  Empty: the client goes direct.
using Via = std::function<std::optional<std::uint16_t>(std::uint16_t port)>;

// Calls the function it is given where a socket should be made (e.g. with
// the thread inside a network namespace).  Empty: right here.
using BindIn = std::function<void(const std::function<void()>&)>;

inline void bind_in(const BindIn& in, const std::function<void()>& make) {
  if (in)
    in(make);
  else
    make();
}

// Where the server and the client of a transfer run: their bind addresses,
// where their sockets are made, and the CPU each end's threads (or the
// oracle program) are kept on.  The default: both on loopback, unpinned.
struct Placement {
  q::SocketAddr server_bind = q::SocketAddr::v4(127, 0, 0, 1, 0);
  q::SocketAddr client_bind = q::SocketAddr::v4(127, 0, 0, 1, 0);
  BindIn server_ns, client_ns;
  std::optional<int> server_cpu, client_cpu;

  static Placement pinned_by(const bench::Pinning& pin) {
    Placement p;
    p.server_cpu = pin.cpu(0);
    p.client_cpu = pin.cpu(1);
    return p;
  }
};

// The sender's congestion state every 2 ms while `*on`, to stderr (the
// benches' _TRACE switches).
inline rt::awaitable<void> trace_sender(io::Connection c, rt::Clock clk, std::shared_ptr<bool> on) {
  const auto t0 = clk.now();
  while (*on) {
    const q::PathStats st = c.stats();
    std::fprintf(stderr, "trace %.3f cwnd %llu inflight %llu lost %llu events %llu ptos %llu sent %llu srtt %.1f\n",
                 std::chrono::duration<double>(clk.now() - t0).count(), static_cast<unsigned long long>(st.cwnd),
                 static_cast<unsigned long long>(st.bytes_in_flight), static_cast<unsigned long long>(st.lost_packets),
                 static_cast<unsigned long long>(st.congestion_events), static_cast<unsigned long long>(st.ptos),
                 static_cast<unsigned long long>(st.sent_packets),
                 std::chrono::duration<double, std::milli>(st.rtt).count());
    co_await clk.sleep_for(2ms);
  }
}

// The largest datagram our ends probe for: BENCH_DATAGRAM, or the default.
inline void datagram_from_env(q::TransportConfig& t) {
  if (const char* v = std::getenv("BENCH_DATAGRAM")) t.max_probed_datagram_size = std::strtoul(v, nullptr, 10);
}

// Our client sends `bytes` of the pattern on stream 0; our server (or, with
// `oracle_server`, the oracle's, as a process) reads and checks it and
// answers FIN with FIN.
inline Result ours(std::uint64_t bytes, const Via& via = {}, bool oracle_server = false, const Placement& at = {}) {
  Result res;
  const auto skey = key_of(0x51), ckey = key_of(0x52);
  // Each endpoint on a runtime of its own with one worker, like the
  // oracle's two single-threaded processes (QUIC_BENCH_THREADS overrides).
  const char* threads = std::getenv("QUIC_BENCH_THREADS");
  const std::size_t workers = threads ? static_cast<std::size_t>(std::atoi(threads)) : 1;
  rt::Runtime server_rt = bench::pinned(at.server_cpu, [&] { return rt::Runtime{rt::RuntimeOptions{workers}}; });
  rt::Runtime runtime = bench::pinned(at.client_cpu, [&] { return rt::Runtime{rt::RuntimeOptions{workers}}; });
  std::optional<decltype(io::bind_udp(server_rt.executor(), at.server_bind))> st, ct;
  bind_in(at.server_ns, [&] { st.emplace(io::bind_udp(server_rt.executor(), at.server_bind)); });
  bind_in(at.client_ns, [&] { ct.emplace(io::bind_udp(runtime.executor(), at.client_bind)); });
  if (!st || !ct || !*st || !*ct) return res;
  q::ServerConfig scfg;
  scfg.tls = {*q::TlsCredentials::create(raw(skey)), {"/ruvo-bytes/4"}, q::identity::client_verifier(), nullptr};
  scfg.token_key = q::TokenKey::generate(q::Aead::Aes256Gcm);
  datagram_from_env(scfg.transport);
  q::ClientConfig ccfg;
  ccfg.tls = {*q::TlsCredentials::create(raw(ckey)), {"/ruvo-bytes/4"},
              q::identity::server_verifier(q::public_key_check())};
  datagram_from_env(ccfg.transport);
  ccfg.server_name = q::identity::encode_server_name(skey.public_key);
  auto server = io::Endpoint::create(q::EndpointConfig::with_random_reset_key(), scfg, **st, server_rt.executor(),
                                     server_rt.clock());
  auto client = io::Endpoint::create(q::EndpointConfig::with_random_reset_key(), std::nullopt, **ct,
                                     runtime.executor(), runtime.clock());
  if (!server || !client) return res;

  auto serve = [&]() -> rt::awaitable<bool> {
    auto inc = co_await server->accept();
    if (!inc) co_return false;
    auto conn = co_await inc->accept();
    if (!conn) co_return false;
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return false;
    const auto& pat = qo::Pattern::get();
    std::uint64_t off = 0;
    for (;;) {
      auto r = co_await bi->second.read_chunk(1 << 20);
      if (!r) co_return false;
      if (!*r) break;
      const util::Bytes& c = **r;
      for (std::size_t at = 0; at < c.size(); at += qo::Pattern::kSpan) {
        if (!pat.matches(0, off + at, c.view().subspan(at, std::min(qo::Pattern::kSpan, c.size() - at)))) {
          co_return false;
        }
      }
      off += c.size();
    }
    if (!bi->first.finish()) co_return false;
    co_await conn->closed();
    if (std::getenv("QUIC_BENCH_STATS")) {
      const q::PathStats st = conn->stats();
      std::fprintf(stderr, "receiver: packets sent %llu received bytes %llu\n",
                   static_cast<unsigned long long>(st.sent_packets), static_cast<unsigned long long>(st.recv_bytes));
    }
    co_return off == bytes;
  };

  q::SocketAddr target = server->local_addr();
  pid_t oracle_pid = -1;
  const std::string oracle_port_file =
      (std::filesystem::temp_directory_path() / ("quic_bench_oport_" + std::to_string(getpid()))).string();
  if (oracle_server) {
    const auto okey = key_of(0x61);
    ccfg.server_name = q::identity::encode_server_name(okey.public_key);
    std::filesystem::remove(oracle_port_file);
    oracle_pid = bench::pinned(at.server_cpu, [&] {
      return spawn_to({QUIC_ORACLE_SERVER, "--key", qo::to_hex(okey.seed), "--listen", "127.0.0.1:0", "--once",
                       "--mode", "sink", "--max-time", "120", "--port-file", oracle_port_file},
                      "/dev/null");
    });
    for (int i = 0; i < 500 && !std::filesystem::exists(oracle_port_file); ++i) std::this_thread::sleep_for(10ms);
    const std::string p = slurp(oracle_port_file);
    std::filesystem::remove(oracle_port_file);
    if (oracle_pid < 0 || p.empty()) return res;
    target.port = static_cast<std::uint16_t>(std::stoul(p));
  }
  if (via) {
    auto port = via(target.port);
    if (!port) return res;
    target = q::SocketAddr::v4(127, 0, 0, 1, *port);
  }
  bool client_ok = false;
  auto body = [&]() -> rt::awaitable<void> {
    auto conn = co_await client->connect(ccfg, target);
    if (!conn) co_return;
    auto bi = co_await conn->open_bi();
    if (!bi) co_return;
    auto sending = std::make_shared<bool>(true);
    if (std::getenv("QUIC_BENCH_TRACE")) {
      rt::spawn(runtime.executor(), trace_sender(*conn, runtime.clock(), sending)).detach();
    }
    const auto& pat = qo::Pattern::get();
    for (std::uint64_t off = 0; off < bytes;) {
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(qo::Pattern::kSpan, bytes - off));
      util::Bytes chunk = util::Bytes::from_static(pat.at(0, off, len));
      auto w = co_await bi->first.write_chunk(std::move(chunk));
      if (!w) co_return;
      off += len;
    }
    if (!bi->first.finish()) co_return;
    auto end = co_await bi->second.read_chunk(1);
    client_ok = end && !*end;
    *sending = false;
    if (std::getenv("QUIC_BENCH_STATS")) {
      const q::PathStats st = conn->stats();
      std::fprintf(stderr,
                   "sender: packets sent %llu lost %llu spurious %llu congestion events %llu (random %llu) undone %llu "
                   "ptos %llu persistent %llu cwnd %llu srtt %.1f ms min %.1f ms\n",
                   static_cast<unsigned long long>(st.sent_packets), static_cast<unsigned long long>(st.lost_packets),
                   static_cast<unsigned long long>(st.spurious_losses),
                   static_cast<unsigned long long>(st.congestion_events),
                   static_cast<unsigned long long>(st.random_events),
                   static_cast<unsigned long long>(st.undone_events), static_cast<unsigned long long>(st.ptos),
                   static_cast<unsigned long long>(st.persistent_congestion),
                   static_cast<unsigned long long>(st.cwnd), std::chrono::duration<double, std::milli>(st.rtt).count(),
                   std::chrono::duration<double, std::milli>(st.min_rtt).count());
    }
    conn->close(0, "done");
  };

  const double cpu0 = cpu_now();
  const auto t0 = std::chrono::steady_clock::now();
  if (oracle_server) {
    auto r = runtime.block_on(runtime.clock().timeout(120s, as_int(body())));
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    runtime.block_on(runtime.clock().timeout(3s, as_int(client->wait_idle())));
    const bool sok = wait_ok(oracle_pid);
    res.cpu_seconds = cpu_now() - cpu0;
    res.ok = r.has_value() && client_ok && sok;
    res.mib_s = static_cast<double>(bytes) / (1 << 20) / res.seconds;
    return res;
  }
  auto server_task = server_rt.spawn(serve());
  auto r = runtime.block_on(runtime.clock().timeout(120s, as_int(body())));
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto served = server_rt.block_on(server_rt.clock().timeout(10s, server_task.join()));
  res.cpu_seconds = cpu_now() - cpu0;
  res.ok = r.has_value() && client_ok && served && *served && **served;
  res.mib_s = static_cast<double>(bytes) / (1 << 20) / res.seconds;
  return res;
}

// What the oracle client's log (ngtcp2's, with --verbose) says its
// recovery did, in the words of our sender's statistics line.
inline void print_oracle_recovery(const std::string& log_path) {
  std::ifstream in(log_path);
  std::string line;
  unsigned long long reductions = 0, restored = 0, timer = 0, largest = 0;
  while (std::getline(in, line)) {
    if (line.find(" reduce cwnd because of packet loss") != std::string::npos) ++reductions;
    if (line.find(" loss detection timer fired") != std::string::npos) ++timer;
    if (line.find(" spurious congestion is detected") != std::string::npos) {
      ++restored;
      if (auto at = line.rfind("cwnd="); at != std::string::npos) {
        largest = std::max(largest, std::strtoull(line.c_str() + at + 5, nullptr, 10));
      }
    }
  }
  std::fprintf(stderr, "oracle sender: congestion events %llu restored as spurious %llu (largest window restored %llu) "
               "loss timer fired %llu\n", reductions, restored, largest, timer);
}

// The oracle server (sink, checking the pattern) and client as two processes.
// QUIC_BENCH_STATS: the client logs (ngtcp2's log; slower) and a summary of
// its recovery is printed.
inline Result oracle(std::uint64_t bytes, bool offload, const Via& via = {}, const Placement& at = {}) {
  Result res;
  const auto skey = key_of(0x61);
  const auto dir = std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(getpid());
  const std::string port_file = (dir / ("quic_bench_port_" + tag)).string();
  const std::string sout = (dir / ("quic_bench_server_" + tag)).string();
  const std::string cout = (dir / ("quic_bench_client_" + tag)).string();
  std::filesystem::remove(port_file);
  std::vector<std::string> sargs = {QUIC_ORACLE_SERVER, "--key", qo::to_hex(skey.seed), "--listen", "127.0.0.1:0",
                                    "--once", "--mode", "sink", "--max-time", "120", "--port-file", port_file};
  if (!offload) sargs.push_back("--no-offload");
  pid_t server = bench::pinned(at.server_cpu, [&] { return spawn_to(sargs, sout); });
  if (server < 0) return res;
  for (int i = 0; i < 500 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
  std::string port = slurp(port_file);
  port = port.substr(0, port.find('\n'));
  if (via && !port.empty()) {
    auto p = via(static_cast<std::uint16_t>(std::stoul(port)));
    port = p ? std::to_string(*p) : "";
  }
  if (port.empty()) {
    kill(server, SIGTERM);
    wait_ok(server);
    std::filesystem::remove(port_file);
    std::filesystem::remove(sout);
    return res;
  }
  std::vector<std::string> cargs = {QUIC_ORACLE_CLIENT, "--connect", "127.0.0.1:" + port,
                                    "--peer-key", qo::to_hex(skey.public_key), "--streams", "1",
                                    "--bytes", std::to_string(bytes), "--mode", "sink", "--timeout", "120"};
  if (!offload) cargs.push_back("--no-offload");
  const bool stats = std::getenv("QUIC_BENCH_STATS") != nullptr;
  const std::string clog = (dir / ("quic_bench_client_log_" + tag)).string();
  if (stats) cargs.push_back("--verbose");
  pid_t client = bench::pinned(at.client_cpu, [&] { return spawn_to(cargs, cout, stats ? clog : std::string()); });
  const bool cok = client >= 0 && wait_ok(client);
  const bool sok = wait_ok(server);
  const std::string ctext = slurp(cout), stext = slurp(sout);
  std::filesystem::remove(port_file);
  std::filesystem::remove(sout);
  std::filesystem::remove(cout);
  if (stats) {
    print_oracle_recovery(clog);
    std::filesystem::remove(clog);
  }
  auto secs = field(ctext, "quic_oracle_client streams=", "seconds");
  auto ccpu = field(ctext, "quic_oracle_client streams=", "cpu_seconds");
  auto scpu = field(stext, "quic_oracle_server connection", "cpu_seconds");
  if (!cok || !sok || !secs || !ccpu || !scpu) {
    std::fprintf(stderr, "oracle run failed:\n%s%s", ctext.c_str(), stext.c_str());
    return res;
  }
  res.ok = true;
  res.seconds = *secs;
  res.cpu_seconds = *ccpu + *scpu;
  res.mib_s = static_cast<double>(bytes) / (1 << 20) / res.seconds;
  return res;
}

}  // namespace bench::quic
