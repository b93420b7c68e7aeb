// One server behind two impairment forwarders (the udp_impair program) on
// loopback; the client is given only the forwarders' addresses.  The
// handshake runs through one of them, NAT traversal then opens the direct
// path to the server's own address.  Without a relay the client keeps the
// selected path and the other as its spare, and when the selected one is
// blackholed mid-transfer the transfer moves to the spare and completes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ruvo/endpoint/endpoint.hpp"
#include "ruvo/endpoint/router.hpp"
#include "ruvo/endpoint/test_support.hpp"

extern char** environ;

namespace ruvo::endpoint {
namespace {

namespace rt = util::rt;
namespace rm = socket::remote_map;
using namespace testing;
using namespace std::chrono_literals;

constexpr std::string_view kSink = "test/sink";

// One udp_impair process in front of `target`; killed with the object.
class Forwarder {
 public:
  static std::optional<Forwarder> start(const ruvo_base::SocketAddr& target, int delay_ms) {
    namespace fs = std::filesystem;
    static int count = 0;
    const std::string port_file =
        (fs::temp_directory_path() / ("two_ways_" + std::to_string(getpid()) + "_" + std::to_string(count++))).string();
    fs::remove(port_file);
    const std::string target_text = "127.0.0.1:" + std::to_string(target.port());
    std::vector<std::string> args{UDP_IMPAIR, "--listen", "127.0.0.1:0", "--target", target_text,
                                  "--port-file", port_file, "--max-time", "120",
                                  "--delay-ms", std::to_string(delay_ms)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::nullopt;
    Forwarder f(pid);
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(port_file);
    unsigned port = 0;
    in >> port;
    fs::remove(port_file);
    if (port == 0) return std::nullopt;
    f.addr_ = ruvo_base::SocketAddr(boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
    return f;
  }
  Forwarder(Forwarder&& o) noexcept : pid_(std::exchange(o.pid_, -1)), addr_(o.addr_) {}
  ~Forwarder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const ruvo_base::SocketAddr& addr() const { return addr_; }
  // Drops everything from now on, both ways.
  void cut() const { ::kill(pid_, SIGUSR1); }

 private:
  explicit Forwarder(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  ruvo_base::SocketAddr addr_;
};

// FNV-1a over a byte stream: what both ends compare.
struct Digest {
  std::uint64_t length = 0;
  std::uint64_t hash = 0xcbf29ce484222325ull;
  void add(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 0x100000001b3ull;
    length += n;
  }
  friend bool operator==(const Digest&, const Digest&) = default;
};

// Reads each stream to its end and answers with its length and hash (16
// bytes); `received` counts what has arrived so far.
class SinkService : public AlpnService {
 public:
  explicit SinkService(std::shared_ptr<std::atomic<std::uint64_t>> received) : received_(std::move(received)) {}
  std::string debug() const override { return "SinkService"; }
  rt::awaitable<util::Result<void, AcceptError>> accept(Connection conn) const override {
    for (;;) {
      auto streams = co_await conn.quic().accept_bi();
      if (!streams) break;
      Digest d;
      for (;;) {
        auto chunk = co_await streams->second.read_chunk(1 << 16);
        if (!chunk || !*chunk) break;
        d.add((*chunk)->data(), (*chunk)->size());
        received_->fetch_add((*chunk)->size());
      }
      std::uint64_t out[2] = {d.length, d.hash};
      (void)co_await streams->first.write_all(quic::ByteView(reinterpret_cast<const std::uint8_t*>(out), 16));
      (void)streams->first.finish();
    }
    co_return util::Result<void, AcceptError>{};
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> received_;
};

// The selected entry of a snapshot, if any.
const rm::PathData* selected(const rm::PathSnapshot& s) {
  for (const auto& p : s.path_list)
    if (s.selected && p.path_id == *s.selected) return &p;
  return nullptr;
}

std::string describe(const rm::PathSnapshot& s) {
  std::string out;
  for (const auto& p : s.path_list) {
    auto rtt = rm::path_data_upgrade(p, s);
    out += p.remote.to_text() + (s.selected && p.path_id == *s.selected ? " (selected)" : "") + " rtt " +
           (rtt ? std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(*rtt).count()) + "us" : "-") +
           "; ";
  }
  return out;
}

// The client's path events towards one remote: "open <id>" and
// "abandoned <id>", in order.
class PathEvents : public util::diag::Sink {
 public:
  explicit PathEvents(std::string remote) : remote_(std::move(remote)) {}
  bool enabled(util::diag::Level, std::string_view t) const override {
    return t == "ruvo::_events::path::open" || t == "ruvo::_events::path::abandoned";
  }
  void event(const util::diag::Event& e) override {
    std::string remote, path;
    for (const auto& f : e.fields) {
      if (f.name == "remote") remote = f.value;
      if (f.name == "path_id") path = f.value;
    }
    if (remote != remote_) return;
    std::lock_guard lk(mu_);
    seen_.push_back((e.target.ends_with("open") ? "open " : "abandoned ") + path);
  }
  std::vector<std::string> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::string remote_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// Prefers a path through one of `ports` while there is one, else the first.
class PreferPort final : public socket::PathSelector {
 public:
  explicit PreferPort(std::set<std::uint16_t> ports) : ports_(std::move(ports)) {}
  std::string debug() const override { return "PreferPort"; }
  socket::PathSelection select(std::span<const socket::PathCandidate> candidates,
                               const std::optional<socket::NetworkPath>&) const override {
    socket::PathSelection out;
    for (const auto& c : candidates) {
      const auto* ip = c.network_path.ip();
      if (ip && ports_.contains(ip->remote.port())) {
        out.add(c.network_path);
        return out;
      }
    }
    if (!candidates.empty()) out.add(candidates.front().network_path);
    return out;
  }

 private:
  std::set<std::uint16_t> ports_;
};

rt::awaitable<std::optional<Endpoint>> bind_client(std::shared_ptr<const socket::PathSelector> selector) {
  TransportSettings t = transport_defaults();
  t.path_idle_timeout = 2s;
  t.path_keep_alive_interval = 500ms;
  auto b = builder_on("127.0.0.1", key_of(2)).set_transport_settings(t).set_path_selector(std::move(selector));
  auto r = co_await std::move(b).bind();
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

// Sends `bytes` of a pattern on a new stream, calling `midway` once half
// of it is written; the server's digest of what it read.
rt::awaitable<std::optional<Digest>> send(const Connection& conn, std::uint64_t bytes, Digest& sent,
                                          std::function<void()> midway = {}) {
  auto streams = co_await conn.quic().open_bi();
  if (!streams) co_return std::nullopt;
  std::vector<std::uint8_t> block(1 << 16);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t off = 0; off < bytes; off += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    sent.add(block.data(), block.size());
    auto w = co_await streams->first.write_all(quic::ByteView(block.data(), block.size()));
    if (!w) co_return std::nullopt;
    if (midway && off + block.size() >= bytes / 2) std::exchange(midway, {})();
  }
  if (!streams->first.finish()) co_return std::nullopt;
  auto back = co_await streams->second.read_to_end(64);
  if (!back || back->size() != 16) co_return std::nullopt;
  Digest d;
  std::memcpy(&d.length, back->data(), 8);
  std::memcpy(&d.hash, back->data() + 8, 8);
  co_return d;
}

// The pieces a two-ways test body works with.
struct TwoWays {
  Endpoint& server;
  Endpoint& client;
  const Forwarder& f1;
  const Forwarder& f2;
  const Connection& conn;
  PathEvents& events;
  std::atomic<std::uint64_t>& received;

  // The forwarder a path goes through, if any.
  const Forwarder* forwarder_of(const rm::PathData* p) const {
    if (!p) return nullptr;
    if (p->remote == ruvo_base::TransportAddress(f1.addr())) return &f1;
    if (p->remote == ruvo_base::TransportAddress(f2.addr())) return &f2;
    return nullptr;
  }
  bool direct(const rm::PathData& p) const {
    return p.remote == ruvo_base::TransportAddress(server.bound_sockets().front());
  }
  // Polls the client's paths every 50 ms until `done` holds or `limit`
  // passes; the last snapshot.
  template <class Pred>
  rt::awaitable<rm::PathSnapshot> wait_for(Pred done, std::chrono::milliseconds limit) const {
    auto snap = *conn.paths();
    for (auto waited = 0ms; !done(snap) && waited < limit; waited += 50ms) {
      co_await rt::Clock().sleep_for(50ms);
      snap = *conn.paths();
    }
    co_return snap;
  }
};

// The selector here always prefers the forwarders' way, so the path through
// a forwarder is the selected one and the direct path NAT traversal opens
// the other.  (With the default selector the direct path always wins on
// loopback, and it cannot be blackholed.)
//
// A server behind two forwarders delaying `delay_ms` each way, a client
// given their addresses and connected; then `body`.
template <class Body>
void two_ways(int delay_ms, Body body) {
  auto events = std::make_shared<PathEvents>(key_of(1).public_key().fmt_short());
  util::diag::set_sink(events);
  {
    rt::Runtime runtime(rt::RuntimeOptions{2});
    runtime.block_on([&]() -> rt::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto served = co_await builder_on("127.0.0.1", key_of(1)).set_transport_settings(transport_defaults()).bind();
      EXPECT_TRUE(served);
      if (!served) co_return;
      Endpoint server = std::move(*served);
      const auto direct = server.bound_sockets().front();
      auto f1 = Forwarder::start(direct, delay_ms);
      auto f2 = Forwarder::start(direct, delay_ms);
      EXPECT_TRUE(f1 && f2);
      if (!f1 || !f2) co_return;
      auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
      auto router =
          ProtocolRouterBuilder(server).accept(std::string(kSink), std::make_shared<SinkService>(received)).spawn(ex);
      // Built in plain statements: GCC 12 mishandles such temporaries
      // inside a co_await expression.
      std::set<std::uint16_t> ports;
      ports.insert(f1->addr().port());
      ports.insert(f2->addr().port());
      std::shared_ptr<const socket::PathSelector> selector = std::make_shared<PreferPort>(std::move(ports));
      auto bound = co_await bind_client(std::move(selector));
      EXPECT_TRUE(bound);
      if (!bound) co_return;
      Endpoint client = std::move(*bound);

      ruvo_base::EndpointAddress addr(server.id());
      addr.with_ip_addr(f1->addr()).with_ip_addr(f2->addr());
      auto conn = co_await client.connect(addr, std::string(kSink));
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().report());
      if (conn) {
        TwoWays ctx{server, client, *f1, *f2, *conn, *events, *received};
        co_await body(ctx);
      }
      co_await router.shutdown();
      co_await client.close();
    }());
  }
  util::diag::set_sink(nullptr);
}

// Path 0 is the way the server answered on (whichever forwarder brought the
// first Initial), path 1 the direct one NAT traversal opened.  Both stay and
// both show their RTT: the direct path is the spare.
bool both_paths(const TwoWays& t, const rm::PathSnapshot& s) {
  const auto* sel = selected(s);
  if (s.path_list.size() != 2 || !t.forwarder_of(sel)) return false;
  for (const auto& p : s.path_list)
    if (!rm::path_data_upgrade(p, s) || (&p != sel && !t.direct(p))) return false;
  return true;
}

TEST(EndpointTwoWays, TheClientKeepsTheSelectedPathAndTheDirectOneAsItsSpare) {
  two_ways(20, [](TwoWays& t) -> rt::awaitable<void> {
    const std::vector<std::string> both = {"open 0", "open 1"};
    const auto ready = [&](const rm::PathSnapshot& s) { return t.events.seen() == both && both_paths(t, s); };
    auto snap = co_await t.wait_for(ready, 10s);
    EXPECT_EQ(t.events.seen(), both);
    EXPECT_TRUE(both_paths(t, snap)) << describe(snap);
    // The transfer runs on the selected path; the spare is not closed.
    Digest sent;
    std::function<void()> no_midway;
    auto got = co_await send(t.conn, 4 << 20, sent, std::move(no_midway));
    EXPECT_EQ(got, std::optional<Digest>(sent));
    EXPECT_EQ(t.events.seen(), both);
    snap = *t.conn.paths();
    EXPECT_TRUE(both_paths(t, snap)) << describe(snap);
  });
}

// Blackholing the selected path mid-transfer: the client's path idle
// time-out (2 s) abandons it, the selection moves to the spare, and the
// transfer completes on it byte for byte.
TEST(EndpointTwoWays, BlackholingTheSelectedPathMovesTheTransferToTheSpare) {
  two_ways(5, [](TwoWays& t) -> rt::awaitable<void> {
    const auto ready = [&](const rm::PathSnapshot& s) { return both_paths(t, s); };
    auto snap = co_await t.wait_for(ready, 10s);
    if (!both_paths(t, snap)) {
      ADD_FAILURE() << "no two paths: " << describe(snap);
      co_return;
    }
    const auto* sel = selected(snap);
    const Forwarder* cut = t.forwarder_of(sel);
    const auto cut_id = sel->path_id;
    using Clock = std::chrono::steady_clock;
    // Written by the transfer task, read here.
    std::atomic<Clock::rep> cut_at{0};
    std::atomic<std::uint64_t> received_at_cut{0};

    constexpr std::uint64_t kBytes = 32 << 20;
    Digest sent;
    std::function<void()> midway = [&] {
      received_at_cut = t.received.load();
      cut->cut();
      cut_at = Clock::now().time_since_epoch().count();
    };
    auto ex = co_await boost::asio::this_coro::executor;
    auto transfer = rt::spawn(ex, send(t.conn, kBytes, sent, std::move(midway)));

    // The selection moves to the direct path once the cut one is abandoned.
    const std::string gone = "abandoned " + std::to_string(cut_id);
    const auto moved = [&](const rm::PathSnapshot& s) {
      const auto* now = selected(s);
      auto seen = t.events.seen();
      return cut_at.load() != 0 && now && t.direct(*now) && rm::path_data_upgrade(*now, s) &&
             std::find(seen.begin(), seen.end(), gone) != seen.end();
    };
    snap = co_await t.wait_for(moved, 60s);
    const auto moved_at = Clock::now();
    EXPECT_TRUE(moved(snap)) << describe(snap);
    if (cut_at.load() == 0) {
      ADD_FAILURE() << "the transfer never got half way";
      co_return;
    }
    // The path idle time-out is 2 s; five times that cannot flake.
    EXPECT_LT(moved_at - Clock::time_point(Clock::duration(cut_at.load())), 10s);
    EXPECT_LT(received_at_cut.load(), kBytes);  // the cut came mid-transfer

    auto done = co_await transfer.join();
    if (!done) {
      ADD_FAILURE() << "the transfer task failed";
      co_return;
    }
    EXPECT_EQ(sent.length, kBytes);
    EXPECT_EQ(*done, std::optional<Digest>(sent));
    snap = *t.conn.paths();
    EXPECT_EQ(snap.path_list.size(), 1u) << describe(snap);
  });
}

}  // namespace
}  // namespace ruvo::endpoint
