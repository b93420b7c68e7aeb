// A server on 127.0.0.1 flooded with client Initials from this machine
// while real clients, from the same address, connect and echo a message.
// The bound: attempts in flight (waiting for a decision or handshaking)
// never pass the per-source limit, since everything comes from one
// address; connections never pass that plus the real clients'.  After the
// flood, within the handshake time-out, nothing is held any more.

#include "testing/quic_flood/flood.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <thread>

#include "ruvo/quic/endpoint.hpp"
#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/test_keys.hpp"

namespace {

namespace q = ruvo::quic;
namespace io = ruvo::quic::io;
namespace rt = util::rt;
using namespace std::chrono_literals;

long rss_kib() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

rt::awaitable<void> serve_one(io::Incoming inc) {
  auto conn = co_await inc.accept();
  if (!conn) co_return;  // a bogus attempt: its handshake times out
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return;
  auto data = co_await bi->second.read_to_end(1 << 16);
  if (!data) co_return;
  co_await bi->first.write_all(*data);
  (void)bi->first.finish();
  co_await conn->closed();
}

rt::awaitable<void> serve(io::Endpoint server, rt::Executor ex) {
  while (auto inc = co_await server.accept()) rt::spawn_detached(ex, serve_one(std::move(*inc)));
}

rt::awaitable<bool> echo_once(io::Endpoint client, q::ClientConfig cfg, q::SocketAddr to, int i) {
  auto conn = co_await client.connect(cfg, to);
  if (!conn) {
    ADD_FAILURE() << "client " << i << ": " << conn.error().display();
    co_return false;
  }
  auto bi = co_await conn->open_bi();
  if (!bi) co_return false;
  std::string msg = "hello from " + std::to_string(i);
  if (!co_await bi->first.write_all(q::ByteView(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()))) {
    co_return false;
  }
  (void)bi->first.finish();
  auto back = co_await bi->second.read_to_end(1 << 16);
  co_return back && std::string(back->begin(), back->end()) == msg;
}

TEST(QuicFlood, RealClientsGetThroughAndTheServerStaysBounded) {
  rt::Runtime runtime{rt::RuntimeOptions{2}};
  auto ckey = q::test::make_key(5), skey = q::test::make_key(6);
  q::ClientConfig ccfg;
  ccfg.tls = {*q::TlsCredentials::create(ckey), {"/flood/1"}, q::identity::server_verifier(nullptr)};
  ccfg.server_name = q::identity::encode_server_name(skey.public_key);
  q::ServerConfig scfg;
  scfg.tls = {*q::TlsCredentials::create(skey), {"/flood/1"}, q::identity::client_verifier(), nullptr};
  scfg.token_key = q::TokenKey::generate(q::Aead::Aes256Gcm);
  q::EndpointConfig ecfg = q::EndpointConfig::with_random_reset_key();
  ecfg.handshake_timeout = 1s;  // short, so that the test is
  ecfg.max_handshakes = 256;
  ecfg.max_handshakes_per_source = 64;
  const q::SocketAddr lo = q::SocketAddr::v4(127, 0, 0, 1, 0);
  auto st = io::bind_udp(runtime.executor(), lo);
  ASSERT_TRUE(st);
  auto server = io::Endpoint::create(ecfg, scfg, *st, runtime.executor(), runtime.clock());
  ASSERT_TRUE(server);
  const q::SocketAddr target = server->local_addr();
  rt::spawn_detached(runtime.executor(), serve(*server, runtime.executor()));
  const long rss_before = rss_kib();

  // Watch what the server holds.
  std::atomic<bool> done{false};
  std::size_t max_in_flight = 0, max_conns = 0;
  long rss_peak = rss_before;
  std::thread watch([&] {
    while (!done) {
      auto s = server->stats();
      max_in_flight = std::max(max_in_flight, s.attempts_in_flight);
      max_conns = std::max(max_conns, s.connections);
      rss_peak = std::max(rss_peak, rss_kib());
      std::this_thread::sleep_for(5ms);
    }
  });

  quic_flood::Config fc;
  fc.target.sin_family = AF_INET;
  fc.target.sin_port = htons(target.port);
  fc.target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fc.rate = 10000;
  fc.duration = 2000ms;
  fc.mode = quic_flood::Mode::Mixed;
  quic_flood::Result flood_result;
  std::thread flood([&] { flood_result = quic_flood::run(fc); });

  // Real clients, while the flood runs.
  constexpr int kClients = 4;
  std::this_thread::sleep_for(300ms);
  std::vector<io::Endpoint> clients;
  for (int i = 0; i < kClients; ++i) {
    auto ct = io::bind_udp(runtime.executor(), lo);
    ASSERT_TRUE(ct);
    clients.push_back(*io::Endpoint::create(q::EndpointConfig::with_random_reset_key(), std::nullopt, *ct,
                                            runtime.executor(), runtime.clock()));
  }
  auto all = [&]() -> rt::awaitable<int> {
    std::vector<rt::JoinHandle<bool>> runs;
    for (int i = 0; i < kClients; ++i) {
      runs.push_back(rt::spawn(runtime.executor(), echo_once(clients[i], ccfg, target, i)));
    }
    int ok = 0;
    for (auto& r : runs) {
      auto v = co_await r.join();
      if (v && *v) ++ok;
    }
    co_return ok;
  };
  auto ok = runtime.block_on(runtime.clock().timeout(15s, all()));
  flood.join();  // the whole flood, so that the server is watched through it
  ASSERT_TRUE(ok.has_value()) << "clients timed out";
  EXPECT_EQ(*ok, kClients);
  EXPECT_GT(flood_result.sent, 1000u);

  // Back to rest: every attempt timed out or completed; the clients'
  // connections closed when their handles went.
  auto rest = [&]() -> rt::awaitable<bool> {
    for (int i = 0; i < 400; ++i) {
      auto s = server->stats();
      if (s.attempts_in_flight == 0 && s.connections == 0) co_return true;
      co_await runtime.clock().sleep_for(10ms);
    }
    co_return false;
  };
  EXPECT_TRUE(runtime.block_on(rest()));
  done = true;
  watch.join();

  const q::EndpointStats s = server->stats();
  EXPECT_LE(max_in_flight, ecfg.max_handshakes_per_source);
  EXPECT_LE(max_conns, ecfg.max_handshakes_per_source + kClients);
  EXPECT_GT(s.initials_dropped, 0u);
  EXPECT_GT(s.retries_sent, 0u);
  EXPECT_GT(s.handshakes_timed_out, 0u);
  std::printf(
      "flood: %llu datagrams; server held at most %zu attempts, %zu connections; dropped %llu, retried %llu, "
      "refused %llu, timed out %llu; rss %ld -> peak %ld -> %ld KiB\n",
      static_cast<unsigned long long>(flood_result.sent), max_in_flight, max_conns,
      static_cast<unsigned long long>(s.initials_dropped), static_cast<unsigned long long>(s.retries_sent),
      static_cast<unsigned long long>(s.refused), static_cast<unsigned long long>(s.handshakes_timed_out), rss_before,
      rss_peak, rss_kib());
  server->close(0, "");
}

}  // namespace
