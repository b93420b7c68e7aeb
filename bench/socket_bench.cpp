// QUIC throughput through the endpoint's socket layer (the socket's
// transports, sender and receive path over util::udp) against plain QUIC
// over util::udp, in the same run: one stream of SOCKET_BENCH_MIB MiB
// (default 1024) between two endpoints on loopback, each on a runtime of
// its own with one worker.  Best of three alternating runs each.
//   METRIC socket_mib_s, plain_mib_s (MiB/s), socket_vs_plain_ratio
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "bench/anchor.hpp"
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

constexpr std::size_t kChunk = 1 << 20;

// Two endpoints on their runtimes, and how to close them.
struct Pair {
  std::optional<io::Endpoint> server, client;
  std::function<void()> close = [] {};
};
using MakePair = std::function<std::optional<Pair>(rt::Runtime& srt, rt::Runtime& crt, const q::ServerConfig&)>;

std::optional<Pair> plain(rt::Runtime& srt, rt::Runtime& crt, const q::ServerConfig& scfg) {
  const auto lo = q::SocketAddr::v4(127, 0, 0, 1, 0);
  auto st = io::bind_udp(srt.executor(), lo);
  auto ct = io::bind_udp(crt.executor(), lo);
  if (!st || !ct) return std::nullopt;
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
  p.close = [&srt, &crt, s = *s, c = *c] {
    crt.block_on(c->close());
    srt.block_on(s->close());
  };
  return p;
}

template <class T>
rt::awaitable<int> as_int(rt::awaitable<T> aw) {
  co_await std::move(aw);
  co_return 0;
}

// MiB/s of one transfer of `bytes`, 0 when it failed.
double transfer(const MakePair& make, std::uint64_t bytes) {
  rt::Runtime srt{rt::RuntimeOptions{1}};
  rt::Runtime crt{rt::RuntimeOptions{1}};
  const auto skey = q::test::make_key(0x51), ckey = q::test::make_key(0x52);
  q::ServerConfig scfg;
  scfg.tls = {*q::TlsCredentials::create(skey), {"/ruvo-bytes/4"}, q::identity::client_verifier(), nullptr};
  q::ClientConfig ccfg;
  ccfg.tls = {*q::TlsCredentials::create(ckey), {"/ruvo-bytes/4"}, q::identity::server_verifier(nullptr)};
  ccfg.server_name = q::identity::encode_server_name(skey.public_key);
  auto pair = make(srt, crt, scfg);
  if (!pair) return 0;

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
      auto r = co_await bi->second.read_chunk(kChunk);
      if (!r) co_return false;
      if (!*r) break;
      got += (**r).size();
    }
    if (!bi->first.finish()) co_return false;
    co_await conn->closed();
    co_return got == bytes;
  };
  static const auto data = bench::pattern(kChunk);
  bool client_ok = false;
  auto send = [&]() -> rt::awaitable<void> {
    auto conn = co_await pair->client->connect(ccfg, pair->server->local_addr());
    if (!conn) co_return;
    auto bi = co_await conn->open_bi();
    if (!bi) co_return;
    for (std::uint64_t off = 0; off < bytes; off += kChunk) {
      if (!co_await bi->first.write_chunk(util::Bytes::from_static(util::ByteView(data)))) co_return;
    }
    if (!bi->first.finish()) co_return;
    auto end = co_await bi->second.read_chunk(1);
    client_ok = end && !*end;
    conn->close(0, "done");
  };
  auto served = srt.spawn(serve());
  const auto t0 = std::chrono::steady_clock::now();
  auto r = crt.block_on(crt.clock().timeout(120s, as_int(send())));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto s = srt.block_on(srt.clock().timeout(10s, served.join()));
  const bool ok = r && client_ok && s && *s && **s;
  pair->close();
  return ok ? static_cast<double>(bytes) / (1 << 20) / secs : 0;
}

}  // namespace

int main() {
  const char* mib = std::getenv("SOCKET_BENCH_MIB");
  const std::uint64_t bytes = (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
  double best_plain = 0, best_socket = 0;
  for (int i = 0; i < 3; ++i) {
    const double p = transfer(plain, bytes);
    const double s = transfer(through_socket, bytes);
    if (p == 0 || s == 0) {
      std::fprintf(stderr, "transfer failed (plain %.1f, socket %.1f MiB/s)\n", p, s);
      return 1;
    }
    best_plain = std::max(best_plain, p);
    best_socket = std::max(best_socket, s);
  }
  bench::metric("plain_mib_s", best_plain, "MiB/s");
  bench::metric("socket_mib_s", best_socket, "MiB/s");
  bench::metric("socket_vs_plain_ratio", best_socket / best_plain, "x");
  return 0;
}
