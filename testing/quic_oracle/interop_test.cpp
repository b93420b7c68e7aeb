// Our QUIC endpoint against the ngtcp2 oracle on loopback, both ways: the
// pattern traffic checked byte for byte at both ends, echo and sink, and the
// application close code seen by the side that did not close.  The
// impaired cases put the impairment forwarder between the two.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ruvo/quic/endpoint.hpp"
#include "ruvo/quic/identity.hpp"
#include "ruvo/quic/ruvo_keys.hpp"
#include "testing/quic_oracle/oracle.hpp"
#include "testing/quic_oracle/pattern.hpp"
#include "testing/udp_impair/forwarder.hpp"

namespace {

using namespace std::chrono_literals;
namespace q = ruvo::quic;
namespace io = ruvo::quic::io;
namespace rt = util::rt;
namespace qo = quic_oracle;

constexpr std::string_view kAlpn = "/ruvo-bytes/4";

qo::KeyPair key_of(std::uint8_t fill) {
  qo::Key32 seed;
  seed.fill(fill);
  return qo::key_from_seed(seed);
}

q::RawKeyPair raw(const qo::KeyPair& k) {
  q::RawKeyPair r;
  r.seed = k.seed;
  r.public_key = k.public_key;
  return r;
}

q::SocketAddr loopback(std::uint16_t port) { return q::SocketAddr::v4(127, 0, 0, 1, port); }

// Sends `n` pattern bytes of stream sequence `s` straight from the static
// pattern table (no copies), then FIN.
rt::awaitable<std::string> send_pattern(io::SendStream send, std::uint64_t s, std::uint64_t n) {
  const auto& pat = qo::Pattern::get();
  for (std::uint64_t off = 0; off < n;) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(qo::Pattern::kSpan, n - off));
    util::Bytes chunk = util::Bytes::from_static(pat.at(s, off, len));
    auto w = co_await send.write_chunk(std::move(chunk));
    if (!w) co_return "write at " + std::to_string(off) + ": " + w.error().display();
    off += len;
  }
  if (auto f = send.finish(); !f) co_return "finish: " + f.error().display();
  co_return std::string();
}

// Reads to the end, checking every byte against the pattern; `want` bytes
// must arrive (0 for a sink's bare FIN).  With `echo` set, every chunk goes
// back out on it (shared, not copied) and the echo ends with FIN.
rt::awaitable<std::string> check_pattern(io::RecvStream recv, std::uint64_t s, std::optional<std::uint64_t> want,
                                         std::optional<io::SendStream> echo) {
  const auto& pat = qo::Pattern::get();
  std::uint64_t off = 0;
  for (;;) {
    auto r = co_await recv.read_chunk(1 << 20);
    if (!r) co_return "read at " + std::to_string(off) + ": " + r.error().display();
    if (!*r) break;
    util::Bytes chunk = std::move(**r);
    for (std::size_t at = 0; at < chunk.size(); at += qo::Pattern::kSpan) {
      auto part = chunk.view().subspan(at, std::min(qo::Pattern::kSpan, chunk.size() - at));
      if (!pat.matches(s, off + at, part)) co_return "pattern mismatch near " + std::to_string(off + at);
    }
    off += chunk.size();
    if (echo) {
      auto w = co_await echo->write_chunk(std::move(chunk));
      if (!w) co_return "echo at " + std::to_string(off) + ": " + w.error().display();
    }
  }
  if (want && off != *want) co_return "got " + std::to_string(off) + " bytes, want " + std::to_string(*want);
  if (echo) {
    if (auto f = echo->finish(); !f) co_return "echo finish: " + f.error().display();
  }
  co_return std::string();
}

rt::awaitable<std::string> drive_stream(rt::Executor ex, io::SendStream send, io::RecvStream recv, std::uint64_t n,
                                        bool echo) {
  const std::uint64_t s = send.id() >> 2;
  auto reader = rt::spawn(ex, check_pattern(recv, s, echo ? n : 0, std::nullopt));
  std::string err = co_await send_pattern(send, s, n);
  auto r = co_await reader.join();
  if (!err.empty()) co_return err;
  if (!r) co_return "reader task failed";
  co_return std::move(*r);
}

// An oracle server on a thread of this process, stopped however the test ends.
class OracleServer {
 public:
  explicit OracleServer(qo::ServerOptions o) : opts_(std::move(o)) {
    opts_.stop = &stop_;
    opts_.on_ready = [this](const qo::Address& a) { ready_.set_value(a); };
    opts_.on_connection_end = [this](const qo::ConnStats& st) {
      std::lock_guard lock(mu_);
      ended_.push_back(st);
    };
    thread_ = std::thread([this] {
      try {
        rc_ = qo::run_server(opts_);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "oracle server: " << e.what();
        rc_ = 2;
      }
    });
  }
  ~OracleServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::optional<qo::Address> wait_ready() {
    auto f = ready_.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  int join() {
    if (thread_.joinable()) thread_.join();
    return rc_;
  }
  std::vector<qo::ConnStats> ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  qo::ServerOptions opts_;
  std::atomic<bool> stop_{false};
  std::promise<qo::Address> ready_;
  std::mutex mu_;
  std::vector<qo::ConnStats> ended_;
  int rc_ = -1;
  std::thread thread_;
};

// The impairment forwarder on a thread of this process, in front of the
// server on `target_port`, stopped however the test ends.
class ImpairedPath {
 public:
  ImpairedPath(std::uint16_t target_port, const udp_impair::Config& cfg) {
    auto listen = udp_impair::parse_address("127.0.0.1:0");
    auto target = udp_impair::parse_address("127.0.0.1:" + std::to_string(target_port));
    auto f = udp_impair::Forwarder::open(*listen, *target, cfg);
    if (!f) {
      ADD_FAILURE() << "forwarder: " << f.error();
      return;
    }
    fwd_ = std::move(*f);
    thread_ = std::thread([this] {
      if (auto r = fwd_->run(stop_, udp_impair::Clock::now() + 120s); !r) ADD_FAILURE() << "forwarder: " << r.error();
    });
  }
  ~ImpairedPath() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The port clients use instead of the server's.
  std::uint16_t port() const { return fwd_ ? fwd_->bound().port() : 0; }
  // Only once the thread has stopped.
  udp_impair::DirectionStats stats(udp_impair::Direction d) {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return fwd_ ? fwd_->impairer().stats(d) : udp_impair::DirectionStats{};
  }

 private:
  std::unique_ptr<udp_impair::Forwarder> fwd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Traffic {
  const char* name;
  qo::Mode mode;
  std::uint64_t streams;
  std::uint64_t bytes;  // per stream
  std::uint64_t close_code;
};

// The size of the large variants: several hundred MiB, not run by default.
bool heavy_enabled() { return std::getenv("PONTIVAX_HEAVY_TESTS") != nullptr; }

template <class T>
rt::awaitable<int> as_int(rt::awaitable<T> aw) {
  co_await std::move(aw);
  co_return 0;
}

// The forwarder really did what it was set to, so the transfer that got
// through was tested against it.
void expect_impaired(ImpairedPath& path, const udp_impair::Config& cfg) {
  for (auto d : udp_impair::kDirections) {
    const auto st = path.stats(d);
    const auto& dc = cfg.of(d);
    EXPECT_GT(st.delivered, 0u);
    if (dc.loss > 0) {
      EXPECT_GT(st.dropped_loss, 0u);
    }
    if (dc.reorder > 0) {
      EXPECT_GT(st.reordered, 0u);
    }
    if (dc.blackhole.after_datagrams) {
      EXPECT_GT(st.dropped_blackhole, 0u);
    }
  }
}

// Our client against the oracle server: the server checks the pattern, the
// stream count and size and our close code; we check the echo (or the bare
// FIN of a sink) and the server's key.
void our_client_to_oracle(const Traffic& t, std::chrono::seconds limit,
                          const std::optional<udp_impair::Config>& impair = std::nullopt) {
  const auto skey = key_of(0x31), ckey = key_of(0x32);
  qo::ServerOptions so;
  so.listen = *qo::parse_address("127.0.0.1:0");
  so.key = skey;
  so.client_key = ckey.public_key;
  so.mode = t.mode;
  so.once = true;
  so.max_seconds = static_cast<double>(limit.count());
  so.idle_timeout_seconds = 10;
  so.expect_streams = t.streams;
  so.expect_bytes = t.bytes;
  so.expect_close_code = t.close_code;
  OracleServer server(so);
  auto addr = server.wait_ready();
  ASSERT_TRUE(addr);
  std::optional<ImpairedPath> path;
  std::uint16_t port = addr->port();
  if (impair) {
    path.emplace(port, *impair);
    port = path->port();
    ASSERT_NE(port, 0);
  }

  rt::Runtime runtime{rt::RuntimeOptions{2}};
  auto transport = io::bind_udp(runtime.executor(), loopback(0));
  ASSERT_TRUE(transport);
  auto ep = io::Endpoint::create(q::EndpointConfig::with_random_reset_key(), std::nullopt, *transport,
                                 runtime.executor(), runtime.clock());
  ASSERT_TRUE(ep);
  q::ClientConfig ccfg;
  ccfg.tls = {*q::TlsCredentials::create(raw(ckey)), {std::string(kAlpn)},
              q::identity::server_verifier(q::public_key_check())};
  ccfg.server_name = q::identity::encode_server_name(skey.public_key);
  EXPECT_EQ(ccfg.server_name, qo::server_name_of(skey.public_key));

  auto body = [&]() -> rt::awaitable<void> {
    auto conn = co_await ep->connect(ccfg, loopback(port));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().display());
    if (!conn) co_return;
    EXPECT_EQ(conn->alpn(), kAlpn);
    std::vector<rt::JoinHandle<std::string>> tasks;
    for (std::uint64_t i = 0; i < t.streams; ++i) {
      auto bi = co_await conn->open_bi();
      EXPECT_TRUE(bi);
      if (!bi) co_return;
      EXPECT_EQ(bi->first.id(), i * 4);
      auto task = drive_stream(runtime.executor(), bi->first, bi->second, t.bytes, t.mode == qo::Mode::Echo);
      tasks.push_back(rt::spawn(runtime.executor(), std::move(task)));
    }
    for (std::uint64_t i = 0; i < tasks.size(); ++i) {
      auto r = co_await tasks[i].join();
      EXPECT_TRUE(r && r->empty()) << "stream " << i * 4 << ": " << (r ? *r : "task failed");
    }
    conn->close(t.close_code, "done");
    auto reason = co_await conn->closed();
    EXPECT_EQ(reason.kind, q::CloseReason::Kind::LocalApplication) << reason.display();
  };
  auto r = runtime.block_on(runtime.clock().timeout(limit, as_int(body())));
  EXPECT_TRUE(r.has_value()) << "timed out";
  // The close reaches the oracle before our closing period ends.
  auto idle = runtime.block_on(runtime.clock().timeout(5s, as_int(ep->wait_idle())));
  EXPECT_TRUE(idle.has_value());

  EXPECT_EQ(server.join(), 0);
  auto ended = server.ended();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].verified()) << ended[0].error;
  EXPECT_EQ(ended[0].close_received.text(), "app:" + std::to_string(t.close_code));
  EXPECT_EQ(ended[0].streams, t.streams);
  EXPECT_EQ(ended[0].bytes_received, t.streams * t.bytes);
  EXPECT_EQ(ended[0].bytes_sent, t.mode == qo::Mode::Echo ? t.streams * t.bytes : 0);
  if (path) expect_impaired(*path, *impair);
}

// The oracle client against our server: we check the pattern on every
// stream, echo or sink it, and see the oracle's close code.
void oracle_client_to_ours(const Traffic& t, std::chrono::seconds limit,
                           const std::optional<udp_impair::Config>& impair = std::nullopt) {
  const auto skey = key_of(0x41), ckey = key_of(0x42);
  rt::Runtime runtime{rt::RuntimeOptions{2}};
  auto transport = io::bind_udp(runtime.executor(), loopback(0));
  ASSERT_TRUE(transport);
  q::ServerConfig scfg;
  scfg.tls = {*q::TlsCredentials::create(raw(skey)), {std::string(kAlpn)}, q::identity::client_verifier(),
              nullptr};
  scfg.token_key = q::TokenKey::generate(q::Aead::Aes256Gcm);
  auto ep = io::Endpoint::create(q::EndpointConfig::with_random_reset_key(), scfg, *transport,
                                 runtime.executor(), runtime.clock());
  ASSERT_TRUE(ep);
  std::uint16_t port = ep->local_addr().port;
  std::optional<ImpairedPath> path;
  if (impair) {
    path.emplace(port, *impair);
    port = path->port();
    ASSERT_NE(port, 0);
  }

  qo::ConnStats client_stats;
  std::thread client([&] {
    qo::ClientOptions co;
    co.server = *qo::parse_address("127.0.0.1:" + std::to_string(port));
    co.server_key = skey.public_key;
    co.key = ckey;
    co.streams = t.streams;
    co.bytes = t.bytes;
    co.mode = t.mode;
    co.close_code = t.close_code;
    co.timeout_seconds = static_cast<double>(limit.count());
    co.idle_timeout_seconds = 10;
    client_stats = qo::run_client(co);
  });

  auto body = [&]() -> rt::awaitable<void> {
    auto inc = co_await ep->accept();
    EXPECT_TRUE(inc);
    if (!inc) co_return;
    auto conn = co_await inc->accept();
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().display());
    if (!conn) co_return;
    EXPECT_EQ(conn->alpn(), kAlpn);
    auto certs = conn->peer_certificates();
    EXPECT_EQ(certs.size(), 1u);
    if (!certs.empty()) {
      EXPECT_EQ(q::peer_public_key(certs[0]).has_value(), true);
      EXPECT_EQ(certs[0].size(), qo::kSpkiLen);
      EXPECT_TRUE(std::equal(certs[0].begin() + 12, certs[0].end(), ckey.public_key.begin()));
    }
    std::vector<rt::JoinHandle<std::string>> tasks;
    for (std::uint64_t i = 0; i < t.streams; ++i) {
      auto bi = co_await conn->accept_bi();
      EXPECT_TRUE(bi) << (bi ? "" : bi.error().display());
      if (!bi) co_return;
      const std::uint64_t s = bi->first.id() >> 2;
      std::optional<io::SendStream> echo;
      if (t.mode == qo::Mode::Echo) echo = bi->first;
      auto task = [](io::RecvStream recv, io::SendStream send, std::uint64_t s, std::uint64_t n,
                     std::optional<io::SendStream> echo) -> rt::awaitable<std::string> {
        std::string err = co_await check_pattern(recv, s, n, echo);
        // A sink answers the client's FIN with a bare FIN.
        if (err.empty() && !echo) {
          if (auto f = send.finish(); !f) err = "finish: " + f.error().display();
        }
        co_return err;
      }(bi->second, bi->first, s, t.bytes, echo);
      tasks.push_back(rt::spawn(runtime.executor(), std::move(task)));
    }
    for (std::uint64_t i = 0; i < tasks.size(); ++i) {
      auto r = co_await tasks[i].join();
      EXPECT_TRUE(r && r->empty()) << "stream " << i << ": " << (r ? *r : "task failed");
    }
    auto reason = co_await conn->closed();
    EXPECT_EQ(reason.kind, q::CloseReason::Kind::RemoteApplication) << reason.display();
    EXPECT_EQ(reason.code, t.close_code);
  };
  auto r = runtime.block_on(runtime.clock().timeout(limit, as_int(body())));
  EXPECT_TRUE(r.has_value()) << "timed out";
  client.join();
  EXPECT_TRUE(client_stats.verified()) << client_stats.error;
  EXPECT_EQ(client_stats.peer_key, skey.public_key);
  EXPECT_EQ(client_stats.close_sent.text(), "app:" + std::to_string(t.close_code));
  EXPECT_EQ(client_stats.bytes_sent, t.streams * t.bytes);
  EXPECT_EQ(client_stats.bytes_received, t.mode == qo::Mode::Echo ? t.streams * t.bytes : 0);
  if (path) expect_impaired(*path, *impair);
}

// Several streams of a few MiB, more than either side's initial stream
// window, so flow-control updates must work both ways.
const Traffic kTraffic[] = {
    {"echo", qo::Mode::Echo, 4, 3u << 20, 7},
    {"sink", qo::Mode::Sink, 3, 5u << 20, 0x1234},
};

// Issue-sized: 256 MiB each way, spread over several streams.
const Traffic kHeavy[] = {
    {"echo", qo::Mode::Echo, 4, 64u << 20, 9},
    {"sink", qo::Mode::Sink, 4, 64u << 20, 9},
};

TEST(QuicInterop, OurClientToOracleServer) {
  for (const auto& t : kTraffic) {
    SCOPED_TRACE(t.name);
    our_client_to_oracle(t, 30s);
  }
}

TEST(QuicInterop, OracleClientToOurServer) {
  for (const auto& t : kTraffic) {
    SCOPED_TRACE(t.name);
    oracle_client_to_ours(t, 30s);
  }
}

// Through the forwarder: loss with reordering and duplicates, and an outage
// of both directions mid-transfer.  Small transfers, so each takes seconds.
struct Impairment {
  const char* name;
  udp_impair::Config cfg;
};

std::vector<Impairment> impairments() {
  std::vector<Impairment> v;
  udp_impair::DirectionConfig lossy;
  lossy.loss = 0.05;
  lossy.reorder = 0.05;
  lossy.duplicate = 0.01;
  lossy.delay = 5ms;
  lossy.jitter = 2ms;
  v.push_back({"lossy", {}});
  v.back().cfg.both(lossy);
  udp_impair::DirectionConfig outage;
  outage.delay = 2ms;
  outage.blackhole.after_datagrams = 150;
  outage.blackhole.for_duration = 1s;
  v.push_back({"outage", {}});
  v.back().cfg.both(outage);
  return v;
}

const Traffic kImpairedTraffic = {"echo", qo::Mode::Echo, 2, 384u << 10, 5};

TEST(QuicInteropImpaired, OurClientToOracleServer) {
  for (const auto& i : impairments()) {
    SCOPED_TRACE(i.name);
    our_client_to_oracle(kImpairedTraffic, 40s, i.cfg);
  }
}

TEST(QuicInteropImpaired, OracleClientToOurServer) {
  for (const auto& i : impairments()) {
    SCOPED_TRACE(i.name);
    oracle_client_to_ours(kImpairedTraffic, 40s, i.cfg);
  }
}

TEST(QuicInteropHeavy, OurClientToOracleServer) {
  if (!heavy_enabled()) GTEST_SKIP() << "set PONTIVAX_HEAVY_TESTS to run";
  for (const auto& t : kHeavy) {
    SCOPED_TRACE(t.name);
    our_client_to_oracle(t, 280s);
  }
}

TEST(QuicInteropHeavy, OracleClientToOurServer) {
  if (!heavy_enabled()) GTEST_SKIP() << "set PONTIVAX_HEAVY_TESTS to run";
  for (const auto& t : kHeavy) {
    SCOPED_TRACE(t.name);
    oracle_client_to_ours(t, 280s);
  }
}

}  // namespace
