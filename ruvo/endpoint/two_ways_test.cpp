// One server behind two impairment forwarders (the udp_impair program) on
// loopback; the client is given only the forwarders' addresses.  The
// handshake runs through one of them, NAT traversal then opens the direct
// path to the server's own address, and the client's selection decides
// which direct path stays: the selected one, every other closed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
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

 private:
  explicit Forwarder(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  ruvo_base::SocketAddr addr_;
};

// Reads each stream to its end and answers with its length (8 bytes).
class SinkService : public AlpnService {
 public:
  std::string debug() const override { return "SinkService"; }
  rt::awaitable<util::Result<void, AcceptError>> accept(Connection conn) const override {
    for (;;) {
      auto streams = co_await conn.quic().accept_bi();
      if (!streams) break;
      std::uint64_t total = 0;
      for (;;) {
        auto chunk = co_await streams->second.read_chunk(1 << 16);
        if (!chunk || !*chunk) break;
        total += (*chunk)->size();
      }
      (void)co_await streams->first.write_all(quic::ByteView(reinterpret_cast<const std::uint8_t*>(&total), 8));
      (void)streams->first.finish();
    }
    co_return util::Result<void, AcceptError>{};
  }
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

// Sends `bytes` on a new stream; the server's count of what it read.
rt::awaitable<std::optional<std::uint64_t>> send(const Connection& conn, std::uint64_t bytes) {
  auto streams = co_await conn.quic().open_bi();
  if (!streams) co_return std::nullopt;
  std::vector<std::uint8_t> block(1 << 16, 0x5a);
  for (std::uint64_t off = 0; off < bytes; off += block.size()) {
    auto w = co_await streams->first.write_all(quic::ByteView(block.data(), block.size()));
    if (!w) co_return std::nullopt;
  }
  if (!streams->first.finish()) co_return std::nullopt;
  auto back = co_await streams->second.read_to_end(64);
  if (!back || back->size() != 8) co_return std::nullopt;
  std::uint64_t n = 0;
  std::memcpy(&n, back->data(), 8);
  co_return n;
}

// The selector here always prefers the forwarders' way, so the direct path
// NAT traversal opens is the one closed.  (With the default selector which
// of the two stays depends on whether the new path's RTT was measured when
// it opened.)
TEST(EndpointTwoWays, TheClientKeepsTheSelectedDirectPathAndClosesTheOther) {
  {
    auto events = std::make_shared<PathEvents>(key_of(1).public_key().fmt_short());
    util::diag::set_sink(events);
    rt::Runtime runtime(rt::RuntimeOptions{2});
    runtime.block_on([&]() -> rt::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto served = co_await builder_on("127.0.0.1", key_of(1)).set_transport_settings(transport_defaults()).bind();
      EXPECT_TRUE(served);
      if (!served) co_return;
      Endpoint server = std::move(*served);
      const auto direct = server.bound_sockets().front();
      // 20 ms each way: the forwarders' paths are always the slower ones.
      auto f1 = Forwarder::start(direct, 20);
      auto f2 = Forwarder::start(direct, 20);
      EXPECT_TRUE(f1 && f2);
      if (!f1 || !f2) co_return;
      auto router = ProtocolRouterBuilder(server).accept(std::string(kSink), std::make_shared<SinkService>()).spawn(ex);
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
      if (!conn) co_return;

      // Path 0 is the way the server answered on (whichever forwarder
      // brought the first Initial), path 1 the direct one NAT traversal
      // opened, closed again as the selection kept path 0.
      const auto wanted = [&](const rm::PathData* p) {
        return p && (p->remote == ruvo_base::TransportAddress(f1->addr()) ||
                     p->remote == ruvo_base::TransportAddress(f2->addr()));
      };
      const std::vector<std::string> closed_one = {"open 0", "open 1", "abandoned 1"};
      std::optional<rm::PathSnapshot> snap;
      for (int i = 0; i < 100; ++i) {
        snap = conn->paths();
        const auto* sel = selected(*snap);
        if (events->seen() == closed_one && snap->path_list.size() == 1 && wanted(sel) &&
            rm::path_data_upgrade(*sel, *snap)) {
          break;
        }
        co_await rt::Clock().sleep_for(100ms);
      }
      EXPECT_EQ(events->seen(), closed_one);
      EXPECT_EQ(snap->path_list.size(), 1u) << describe(*snap);
      const auto* sel = selected(*snap);
      EXPECT_TRUE(wanted(sel)) << describe(*snap);
      EXPECT_TRUE(sel && rm::path_data_upgrade(*sel, *snap));
      // The transfer runs on the path that stayed.
      EXPECT_EQ(co_await send(*conn, 4 << 20), std::optional<std::uint64_t>(4 << 20));
      co_await router.shutdown();
      co_await client.close();
    }());
    util::diag::set_sink(nullptr);
  }
}

}  // namespace
}  // namespace ruvo::endpoint
