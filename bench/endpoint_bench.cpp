// Two endpoints in two network namespaces joined by a veth pair the bench
// makes (testing/netns: unique names, removed when it ends, no route off the
// machine), each on a runtime of its own with one worker (as quic_bench's
// pair), in one process: the time from `connect` to the first byte of an
// answer on a new stream (median of 20 connects), and one stream of 1 GiB
// through the whole endpoint and socket stack (router, service, connection)
// against the plain QUIC transfer of quic_bench over the same veth, the two
// interleaved for a number of rounds (bench/rounds.hpp).  The sockets of
// each end are made by a thread that entered its namespace; the runtimes'
// threads stay where they are, as the sockets keep their namespace.
//
//   endpoint_bench [rounds] [MiB] [endpoint|plain|single]   (the last: only one side, for profiling)
//   (BENCH_ROUNDS: default 11; BENCH_PIN pins the ends; ENDPOINT_BENCH_SINGLE_PATH: a third
//   side, two endpoints without multipath and NAT traversal; needs root)
//   METRIC connect_ms, endpoint_mib_s, endpoint_plain_mib_s, endpoint_vs_plain_ratio(_min, _max)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/anchor.hpp"
#include "bench/quic_pair.hpp"
#include "bench/rounds.hpp"
#include "ruvo/endpoint/defaults.hpp"
#include "ruvo/endpoint/endpoint.hpp"
#include "ruvo/endpoint/router.hpp"
#include "testing/netns/netns.hpp"

namespace {

namespace ep = ruvo::endpoint;
using namespace bench::quic;
using pontivax::testing::NetnsPair;

constexpr std::string_view kAlpn = "/pontivax/bench/0";
constexpr int kConnects = 20;

// Reads each stream to its end, checks it against the pattern and answers
// with one byte and FIN.  One byte: the connect probe; more: the transfer.
class SinkService final : public ep::AlpnService {
 public:
  explicit SinkService(std::shared_ptr<std::atomic<std::uint64_t>> bad) : bad_(std::move(bad)) {}
  std::string debug() const override { return "SinkService"; }
  rt::awaitable<util::Result<void, ep::AcceptError>> accept(ep::Connection conn) const override {
    for (;;) {
      auto bi = co_await conn.quic().accept_bi();
      if (!bi) break;
      const auto& pat = qo::Pattern::get();
      std::uint64_t off = 0;
      bool ok = true;
      for (;;) {
        auto r = co_await bi->second.read_chunk(1 << 20);
        if (!r) {
          ok = false;
          break;
        }
        if (!*r) break;
        const util::Bytes& c = **r;
        for (std::size_t at = 0; at < c.size(); at += qo::Pattern::kSpan) {
          if (!pat.matches(0, off + at, c.view().subspan(at, std::min(qo::Pattern::kSpan, c.size() - at)))) ok = false;
        }
        off += c.size();
      }
      if (!ok) ++*bad_;
      const std::uint8_t one = 1;
      (void)co_await bi->first.write_all(q::ByteView(&one, 1));
      (void)bi->first.finish();
    }
    co_return util::Result<void, ep::AcceptError>{};
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> bad_;
};

BindIn in_netns(const std::string& ns) {
  return [ns](const std::function<void()>& make) { NetnsPair::run_in(ns, make); };
}

// The endpoint's defaults, or those without multipath and NAT traversal
// (to tell their cost from the layers').
ep::TransportSettings transport_settings(bool single_path) {
  auto t = ep::transport_defaults();
  if (single_path) {
    t.max_concurrent_multipath_paths = 0;
    t.nat_traversal_addresses = 0;
  }
  return t;
}

// An endpoint on `ip` (port 0) whose sockets are made inside namespace `ns`.
rt::awaitable<std::optional<ep::Endpoint>> bind_in_netns(std::string ns, const char* ip, bool single_path) {
  auto b = ep::EndpointBuilder()
               .set_default_crypto_provider()
               .set_relay_selection(ep::RelaySelection::disabled())
               .set_bind_context(in_netns(ns))
               .set_transport_settings(transport_settings(single_path))
               .add_bind_addr({boost::asio::ip::make_address_v4(ip), 0});
  if (!b) co_return std::nullopt;
  auto bound = co_await std::move(*b).bind();
  if (!bound) {
    std::fprintf(stderr, "bind failed: %s\n", bound.error().report().c_str());
    co_return std::nullopt;
  }
  co_return std::move(*bound);
}

// Sends `bytes` of the pattern on a new stream and waits for the answer;
// true when the one answer byte and FIN came back.
rt::awaitable<bool> send_stream(const ep::Connection& conn, std::uint64_t bytes) {
  auto bi = co_await conn.quic().open_bi();
  if (!bi) co_return false;
  const auto& pat = qo::Pattern::get();
  for (std::uint64_t off = 0; off < bytes;) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(qo::Pattern::kSpan, bytes - off));
    auto w = co_await bi->first.write_chunk(util::Bytes::from_static(pat.at(0, off, len)));
    if (!w) co_return false;
    off += len;
  }
  if (!bi->first.finish()) co_return false;
  auto back = co_await bi->second.read_to_end(16);
  co_return back && back->size() == 1;
}

struct Pair {
  explicit Pair(const bench::Pinning& pin)
      : server_rt(bench::pinned(pin.cpu(0), [] { return rt::Runtime{rt::RuntimeOptions{1}}; })),
        client_rt(bench::pinned(pin.cpu(1), [] { return rt::Runtime{rt::RuntimeOptions{1}}; })) {}
  rt::Runtime server_rt;
  rt::Runtime client_rt;
  std::optional<ep::Endpoint> server, client;
  std::optional<ep::ProtocolRouter> router;
  std::shared_ptr<std::atomic<std::uint64_t>> bad = std::make_shared<std::atomic<std::uint64_t>>(0);

  bool start(const NetnsPair& ns, bool single_path) {
    server = server_rt.block_on(bind_in_netns(ns.ns_a(), NetnsPair::kAddrA, single_path));
    client = client_rt.block_on(bind_in_netns(ns.ns_b(), NetnsPair::kAddrB, single_path));
    if (!server || !client) return false;
    router.emplace(ep::ProtocolRouterBuilder(*server)
                       .accept(std::string(kAlpn), std::make_shared<SinkService>(bad))
                       .spawn(server_rt.executor()));
    return true;
  }
  ruvo_base::EndpointAddress server_addr() const {
    auto a = ruvo_base::EndpointAddress(server->id());
    for (const auto& s : server->bound_sockets()) a.with_ip_addr(s);
    return a;
  }
  void stop() {
    if (router) {
      auto r = *router;
      server_rt.block_on([](ep::ProtocolRouter r) -> rt::awaitable<void> { (void)co_await r.shutdown(); }(r));
    }
    if (client) client_rt.block_on(client->close());
  }
};

// Connect, open a stream, send one byte, get the answer: milliseconds.
std::optional<double> connect_once(Pair& p) {
  const auto addr = p.server_addr();
  const auto t0 = std::chrono::steady_clock::now();
  auto body = [&]() -> rt::awaitable<bool> {
    auto conn = co_await p.client->connect(addr, std::string(kAlpn));
    if (!conn) {
      std::fprintf(stderr, "connect failed: %s\n", conn.error().report().c_str());
      co_return false;
    }
    const bool ok = co_await send_stream(*conn, 1);
    conn->close(0, "done");
    co_return ok;
  };
  auto r = p.client_rt.block_on(p.client_rt.clock().timeout(10s, body()));
  if (!r || !*r) return std::nullopt;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One transfer on a new connection, timed from `connect` to the answer as
// the plain transfer is.
std::optional<bench::Sample> transfer_once(Pair& p, std::uint64_t bytes) {
  const auto addr = p.server_addr();
  auto body = [&]() -> rt::awaitable<bool> {
    auto conn = co_await p.client->connect(addr, std::string(kAlpn));
    if (!conn) co_return false;
    const bool ok = co_await send_stream(*conn, bytes);
    if (std::getenv("QUIC_BENCH_STATS")) {
      const q::PathStats st = conn->quic().stats();
      std::fprintf(stderr, "endpoint sender: packets sent %llu lost %llu sent bytes %llu cwnd %llu datagram %zu\n",
                   static_cast<unsigned long long>(st.sent_packets), static_cast<unsigned long long>(st.lost_packets),
                   static_cast<unsigned long long>(st.sent_bytes), static_cast<unsigned long long>(st.cwnd),
                   st.max_datagram);
    }
    conn->close(0, "done");
    co_return ok;
  };
  const double cpu0 = bench::process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = p.client_rt.block_on(p.client_rt.clock().timeout(120s, body()));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r || !*r) return std::nullopt;
  return bench::Sample{static_cast<double>(bytes) / (1 << 20) / secs, bench::process_cpu_seconds() - cpu0};
}

int run(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::rounds_from_env(11);
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib << 20;
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  const std::string only = argc > 3 ? argv[3] : "";

  std::string why;
  const auto ns = NetnsPair::create(&why);
  if (!ns) {
    std::fprintf(stderr, "no network namespaces here: %s\n", why.c_str());
    return 1;
  }
  const auto pin = bench::Pinning::from_env();
  Placement veth = Placement::pinned_by(pin);
  veth.server_bind = q::SocketAddr::v4(10, 99, 0, 1, 0);
  veth.client_bind = q::SocketAddr::v4(10, 99, 0, 2, 0);
  veth.server_ns = in_netns(ns->ns_a());
  veth.client_ns = in_netns(ns->ns_b());

  Pair pair(pin);
  // A second pair without multipath, as a third side, on request.
  std::optional<Pair> single;
  if (std::getenv("ENDPOINT_BENCH_SINGLE_PATH")) single.emplace(pin);
  if (!pair.start(*ns, false) || (single && !single->start(*ns, true))) {
    std::fprintf(stderr, "endpoints did not bind\n");
    return 1;
  }
  std::vector<double> connects;
  for (int i = 0; i < kConnects; ++i) {
    if (auto ms = connect_once(pair)) connects.push_back(*ms);
  }
  const auto plain = [&]() -> std::optional<bench::Sample> {
    if (!only.empty() && only != "plain") return bench::Sample{};
    const auto q = ours(bytes, {}, false, veth);
    if (!q.ok) return std::nullopt;
    return bench::Sample{q.mib_s, q.cpu_seconds};
  };
  const auto endpoint = [&]() -> std::optional<bench::Sample> {
    if (!only.empty() && only != "endpoint") return bench::Sample{};
    return transfer_once(pair, bytes);
  };
  std::vector<bench::Side> sides = {{"endpoint", endpoint}, {"plain", plain}};
  if (single)
    sides.push_back({"endpoint_single_path", [&]() -> std::optional<bench::Sample> {
                       if (!only.empty() && only != "single") return bench::Sample{};
                       return transfer_once(*single, bytes);
                     }});
  const auto r = bench::interleave(rounds, sides);
  auto bad = pair.bad->load();
  pair.stop();
  if (single) {
    bad += single->bad->load();
    single->stop();
  }

  int rc = 0;
  if (connects.size() != kConnects || r.failures != 0 || bad != 0) {
    std::fprintf(stderr, "failed: %zu/%d connects, %d failed transfers, %llu bad streams\n", connects.size(),
                 kConnects, r.failures, static_cast<unsigned long long>(bad));
    rc = 1;
  }
  if (!connects.empty()) {
    const auto [lo, hi] = std::minmax_element(connects.begin(), connects.end());
    bench::metric("connect_ms", bench::median(connects), "ms");
    std::printf("# connect_ms: %zu connects, %.2f .. %.2f ms\n", connects.size(), *lo, *hi);
  }
  if (!r.ok(0).empty()) {
    bench::metric("endpoint_mib_s", r.median_mib_s(0), "MiB/s");
    bench::metric("endpoint_cpu_s_per_gib", r.median_cpu(0) / gib, "s");
  }
  if (!r.ok(1).empty()) {
    bench::metric("endpoint_plain_mib_s", r.median_mib_s(1), "MiB/s");
    bench::metric("endpoint_plain_cpu_s_per_gib", r.median_cpu(1) / gib, "s");
  }
  bench::ratio_metrics(r, 0, 1, "endpoint_vs_plain_ratio", pin);
  if (single) {
    bench::metric("endpoint_single_path_mib_s", r.median_mib_s(2), "MiB/s");
    bench::metric("endpoint_single_path_cpu_s_per_gib", r.median_cpu(2) / gib, "s");
    bench::ratio_metrics(r, 2, 1, "endpoint_single_path_vs_plain_ratio", pin);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Caught, so that the namespaces are removed on the way out.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "endpoint_bench failed: %s\n", e.what());
    return 1;
  }
}
