// Two endpoints over loopback, in one process and one run, each on a
// runtime of its own with one worker (as quic_bench's pair): the time from
// `connect` to the first byte of an answer on a new stream (median of
// 20 connects), and one stream of 1 GiB through the whole endpoint stack
// (router, service, connection) against quic_bench's plain QUIC transfer of
// the same bytes.  Throughputs are the best of a few runs.
//
//   endpoint_bench [runs] [MiB]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/anchor.hpp"
#include "bench/quic_pair.hpp"
#include "ruvo/endpoint/endpoint.hpp"
#include "ruvo/endpoint/router.hpp"

namespace {

namespace ep = ruvo::endpoint;
using namespace bench::quic;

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

ruvo_base::SocketAddr loopback() { return {boost::asio::ip::make_address_v4("127.0.0.1"), 0}; }

rt::awaitable<std::optional<ep::Endpoint>> bind_loopback(std::vector<std::string> alpns) {
  auto b = ep::EndpointBuilder()
               .set_default_crypto_provider()
               .set_relay_selection(ep::RelaySelection::disabled())
               .set_alpns(std::move(alpns))
               .add_bind_addr(loopback());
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
  rt::Runtime server_rt{rt::RuntimeOptions{1}};
  rt::Runtime client_rt{rt::RuntimeOptions{1}};
  std::optional<ep::Endpoint> server, client;
  std::optional<ep::ProtocolRouter> router;
  std::shared_ptr<std::atomic<std::uint64_t>> bad = std::make_shared<std::atomic<std::uint64_t>>(0);

  bool start() {
    server = server_rt.block_on(bind_loopback({}));
    client = client_rt.block_on(bind_loopback({}));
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

std::optional<double> transfer_once(Pair& p, std::uint64_t bytes) {
  const auto addr = p.server_addr();
  auto body = [&]() -> rt::awaitable<std::optional<double>> {
    auto conn = co_await p.client->connect(addr, std::string(kAlpn));
    if (!conn) co_return std::nullopt;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = co_await send_stream(*conn, bytes);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    conn->close(0, "done");
    if (!ok) co_return std::nullopt;
    co_return s;
  };
  auto r = p.client_rt.block_on(p.client_rt.clock().timeout(120s, body()));
  if (!r || !*r) return std::nullopt;
  return static_cast<double>(bytes) / (1 << 20) / **r;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib << 20;

  Pair pair;
  if (!pair.start()) {
    std::fprintf(stderr, "endpoints did not bind\n");
    return 1;
  }
  std::vector<double> connects;
  for (int i = 0; i < kConnects; ++i) {
    if (auto ms = connect_once(pair)) connects.push_back(*ms);
  }
  double best_ep = 0;
  for (int i = 0; i < runs; ++i) {
    if (auto r = transfer_once(pair, bytes)) best_ep = std::max(best_ep, *r);
  }
  const auto bad = pair.bad->load();
  pair.stop();

  double best_quic = 0;
  for (int i = 0; i < runs; ++i) {
    auto r = ours(bytes);
    if (r.ok) best_quic = std::max(best_quic, r.mib_s);
  }

  int rc = 0;
  if (connects.size() != kConnects || best_ep == 0 || best_quic == 0 || bad != 0) {
    std::fprintf(stderr, "failed: %zu/%d connects, endpoint %.1f MiB/s, quic %.1f MiB/s, %llu bad streams\n",
                 connects.size(), kConnects, best_ep, best_quic, static_cast<unsigned long long>(bad));
    rc = 1;
  }
  if (!connects.empty()) {
    std::sort(connects.begin(), connects.end());
    bench::metric("endpoint_connect_ms", connects[connects.size() / 2], "ms");
  }
  bench::metric("endpoint_mib_s", best_ep, "MiB/s");
  bench::metric("endpoint_quic_mib_s", best_quic, "MiB/s");
  if (best_quic > 0) bench::metric("endpoint_vs_quic_ratio", best_ep / best_quic, "x");
  return rc;
}
