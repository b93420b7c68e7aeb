// QUIC throughput through the endpoint's socket layer (the socket's
// transports, sender and receive path over util::udp) against plain QUIC
// over util::udp, in the same run: one stream of SOCKET_BENCH_MIB MiB
// (default 1024) between two endpoints on loopback, each on a runtime of
// its own with one worker.  The two run interleaved for a number of rounds
// (bench/rounds.hpp): medians, the ratio of the medians and its spread.
//   socket_bench [rounds] [socket|plain]   (the last: only one side, for profiling)
//   (BENCH_ROUNDS: default 11; BENCH_PIN pins the ends; QUIC_BENCH_STATS prints the
//   sender's path statistics)
//   METRIC socket_mib_s, plain_mib_s (MiB/s), socket_vs_plain_ratio(_min, _max)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "bench/anchor.hpp"
#include "bench/rounds.hpp"
#include "ruvo/quic/endpoint.hpp"
#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/test_keys.hpp"
#include "ruvo/socket/spawn.hpp"

namespace {

using namespace std::chrono_literals;
namespace q = ruvo::quic;
namespace io = ruvo::quic::io;
namespace rt = util::rt;
namespace sk = ruvo::socket;

// Also the send loop's step, so a transfer must be a whole number of these; main ensures it by
// shifting a MiB count left by 20.
constexpr std::size_t kChunk = 1 << 20;

// Two endpoints on their runtimes, and how to close them.
struct Pair {
  std::optional<io::Endpoint> server, client;
  // Does nothing unless replaced, so transfer can call it whichever way the pair was made.
  std::function<void()> close = [] {};
};
using MakePair = std::function<std::optional<Pair>(rt::Runtime& srt, rt::Runtime& crt, const q::ServerConfig&)>;

std::optional<Pair> plain(rt::Runtime& srt, rt::Runtime& crt, const q::ServerConfig& scfg) {
  // Port 0 lets the system choose a free port; the client later learns it from the server's
  // local_addr().
  const auto lo = q::SocketAddr::v4(127, 0, 0, 1, 0);
  auto st = io::bind_udp(srt.executor(), lo);
  auto ct = io::bind_udp(crt.executor(), lo);
  if (!st || !ct) return std::nullopt;
  // Only the server's endpoint is given a ServerConfig; each endpoint runs on the executor and
  // clock of its own runtime.
  auto s = io::Endpoint::create(q::EndpointConfig::with_random_reset_key(), scfg, *st, srt.executor(), srt.clock());
  auto c = io::Endpoint::create(q::EndpointConfig::with_random_reset_key(), std::nullopt, *ct, crt.executor(),
                                crt.clock());
  if (!s || !c) return std::nullopt;
  Pair p;
  p.server = std::move(*s);
  p.client = std::move(*c);
  return p;
}

std::optional<Pair> through_socket(rt::Runtime& srt, rt::Runtime& crt, const q::ServerConfig& scfg) {
  // Called once per end, so that each has its own path selector and its own runtime's clock.
  auto options = [](rt::Runtime& r) {
    sk::SocketOptions o;
    o.transports = {sk::transports::TransportConfig{sk::transports::TransportConfig::Ip{
        sk::transports::IpConfig::V4{boost::asio::ip::make_address_v4("127.0.0.1"), 8, 0, true, true}, true}}};
    o.path_selector = std::make_shared<sk::BiasedRttPathSelector>(sk::BiasedRttPathSelector::make_default());
    o.clock = r.clock();
    return o;
  };
  auto so = options(srt);
  so.server_config = scfg;
  auto s = srt.block_on(sk::SocketHandle::spawn(srt.executor(), std::move(so)));
  auto c = crt.block_on(sk::SocketHandle::spawn(crt.executor(), options(crt)));
  if (!s || !c) return std::nullopt;
  Pair p;
  p.server = *(*s)->endpoint;
  p.client = *(*c)->endpoint;
  // The closure holds both handles for as long as the Pair lives, but the runtimes only by
  // reference: it must be called before they go. The client closes first, each end on its own
  // runtime.
  p.close = [&srt, &crt, s = *s, c = *c] {
    crt.block_on(c->close());
    srt.block_on(s->close());
  };
  return p;
}

// Gives an awaitable without a result a value to return. The 0 says only that it ended; send()
// reports success through client_ok.
template <class T>
rt::awaitable<int> as_int(rt::awaitable<T> aw) {
  co_await std::move(aw);
  co_return 0;
}

// One transfer of `bytes`; nothing when it failed.
std::optional<bench::Sample> transfer(const MakePair& make, std::uint64_t bytes, const bench::Pinning& pin) {
  rt::Runtime srt = bench::pinned(pin.cpu(0), [] { return rt::Runtime{rt::RuntimeOptions{1}}; });
  rt::Runtime crt = bench::pinned(pin.cpu(1), [] { return rt::Runtime{rt::RuntimeOptions{1}}; });
  const auto skey = q::test::make_key(0x51), ckey = q::test::make_key(0x52);
  q::ServerConfig scfg;
  scfg.tls = {*q::TlsCredentials::create(skey), {"/ruvo-bytes/4"}, q::identity::client_verifier(), nullptr};
  q::ClientConfig ccfg;
  ccfg.tls = {*q::TlsCredentials::create(ckey), {"/ruvo-bytes/4"}, q::identity::server_verifier(nullptr)};
  // The client names the server by its public key, so this must come from the same key as the
  // server's credentials.
  ccfg.server_name = q::identity::encode_server_name(skey.public_key);
  auto pair = make(srt, crt, scfg);
  if (!pair) return std::nullopt;

  // The server counts what arrives and answers FIN with FIN.
  auto serve = [&]() -> rt::awaitable<bool> {
    auto inc = co_await pair->server->accept();
    if (!inc) co_return false;
    auto conn = co_await inc->accept();
    if (!conn) co_return false;
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return false;
    std::uint64_t got = 0;
    for (;;) {
      // Three outcomes: an error fails the transfer, an empty optional is the end of the stream,
      // anything else is data to count.
      auto r = co_await bi->second.read_chunk(kChunk);
      if (!r) co_return false;
      if (!*r) break;
      got += (**r).size();
    }
    if (!bi->first.finish()) co_return false;
    if (std::getenv("QUIC_BENCH_STATS")) {
      const q::PathStats st = conn->stats();
      std::fprintf(stderr, "receiver: packets sent %llu\n", static_cast<unsigned long long>(st.sent_packets));
    }
    // Keeps the connection in scope until the client closes it; returning earlier would drop it
    // while the FIN may still be on its way.
    co_await conn->closed();
    co_return got == bytes;
  };
  // Static, so the pattern is built once, before the clock starts, and outlives every chunk that
  // from_static makes of it.
  static const auto data = bench::pattern(kChunk);
  bool client_ok = false;
  auto send = [&]() -> rt::awaitable<void> {
    auto conn = co_await pair->client->connect(ccfg, pair->server->local_addr());
    if (!conn) co_return;
    auto bi = co_await conn->open_bi();
    if (!bi) co_return;
    // With 3 MiB, off takes 0, 1048576 and 2097152: three writes of the same block.
    for (std::uint64_t off = 0; off < bytes; off += kChunk) {
      if (!co_await bi->first.write_chunk(util::Bytes::from_static(util::ByteView(data)))) co_return;
    }
    if (!bi->first.finish()) co_return;
    // The server finishes its stream only after reading ours to the end, so waiting here makes the
    // time cover delivery, not just queueing. Data or an error instead of the end leaves client_ok
    // false.
    auto end = co_await bi->second.read_chunk(1);
    client_ok = end && !*end;
    if (std::getenv("QUIC_BENCH_STATS")) {
      const q::PathStats st = conn->stats();
      std::fprintf(stderr, "sender: packets sent %llu lost %llu spurious %llu congestion events %llu ptos %llu cwnd %llu\n",
                   static_cast<unsigned long long>(st.sent_packets), static_cast<unsigned long long>(st.lost_packets),
                   static_cast<unsigned long long>(st.spurious_losses),
                   static_cast<unsigned long long>(st.congestion_events), static_cast<unsigned long long>(st.ptos),
                   static_cast<unsigned long long>(st.cwnd));
    }
    conn->close(0, "done");
  };
  // A coroutine lambda reads its captures through the closure object, so serve and send are named
  // locals that outlast their coroutines.
  auto served = srt.spawn(serve());
  const double cpu0 = bench::process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = crt.block_on(crt.clock().timeout(120s, as_int(send())));
  // Wall time stops at the client's end, while the CPU figure below also takes in the server's
  // finish.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto s = srt.block_on(srt.clock().timeout(10s, served.join()));
  const double cpu = bench::process_cpu_seconds() - cpu0;
  // The three tests of s: the join beat its 10 s limit, the task gave a result, and the byte count
  // matched.
  const bool ok = r && client_ok && s && *s && **s;
  // Runs on failure too, and after both measurements, so closing is not counted.
  pair->close();
  if (!ok) return std::nullopt;
  return bench::Sample{static_cast<double>(bytes) / (1 << 20) / secs, cpu};
}

}  // namespace

int main(int argc, char** argv) {
  const char* mib = std::getenv("SOCKET_BENCH_MIB");
  // Unset gives 1024 << 20 = 1073741824 bytes; text that is no number gives 0.
  const std::uint64_t bytes = (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
  // The side is the second argument: "socket_bench socket" reads as 0 rounds, raised to 1, and
  // runs both sides.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::rounds_from_env(11);
  const std::string only = argc > 2 ? argv[2] : "";
  const auto pin = bench::Pinning::from_env();
  const auto side = [&](const char* name, const MakePair& make) {
    // name and make are copied because side's parameters are gone when the closure runs; the rest
    // refers to main's locals.
    return bench::Side{name, [&, name, make]() -> std::optional<bench::Sample> {
                         // An empty sample rather than nullopt, so the side left out is not taken
                         // for a failure.
                         if (!only.empty() && only != name) return bench::Sample{};
                         return transfer(make, bytes, pin);
                       }};
  };
  // The order fixes the indices used below: 0 is the socket, 1 is plain.
  const auto r = bench::interleave(rounds, {side("socket", through_socket), side("plain", plain)});
  if (!only.empty()) return r.failures == 0 ? 0 : 1;
  // Each median needs at least one good transfer of its side.
  if (r.ok(0).empty() || r.ok(1).empty()) {
    std::fprintf(stderr, "every transfer of one side failed\n");
    return 1;
  }
  // Scales CPU time to one GiB: 2 s for 512 MiB is 2 / 0.5 = 4 s.
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  bench::metric("plain_mib_s", r.median_mib_s(1), "MiB/s");
  bench::metric("socket_mib_s", r.median_mib_s(0), "MiB/s");
  bench::metric("plain_cpu_s_per_gib", r.median_cpu(1) / gib, "s");
  bench::metric("socket_cpu_s_per_gib", r.median_cpu(0) / gib, "s");
  bench::ratio_metrics(r, 0, 1, "socket_vs_plain_ratio", pin);
  // Some failed rounds still leave figures to print, but the exit status tells of them.
  return r.failures == 0 ? 0 : 1;
}
