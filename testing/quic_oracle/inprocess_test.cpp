// The library as a test of our own QUIC would use it: the oracle server on
// a thread of the test process, a client against it, verdicts from both.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "testing/quic_oracle/oracle.hpp"

namespace quic_oracle {
namespace {

KeyPair key_of(std::uint8_t fill) {
  Key32 seed;
  seed.fill(fill);
  return key_from_seed(seed);
}

// Runs run_server on a thread; stops and joins it however the test ends.
class ServerThread {
 public:
  explicit ServerThread(ServerOptions o) : opts_(std::move(o)) {
    opts_.stop = &stop_;
    opts_.on_ready = [this](const Address& a) { ready_.set_value(a); };
    opts_.on_connection_end = [this](const ConnStats& st) {
      std::lock_guard lock(mu_);
      ended_.push_back(st);
    };
    thread_ = std::thread([this] {
      try {
        rc_ = run_server(opts_);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "server: " << e.what();
        rc_ = 2;
      }
    });
  }
  ~ServerThread() { stop(); }

  std::optional<Address> wait_ready() {
    auto f = ready_.get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  int stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return rc_;
  }
  int join() {
    if (thread_.joinable()) thread_.join();
    return rc_;
  }
  std::vector<ConnStats> ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  ServerOptions opts_;
  std::atomic<bool> stop_{false};
  std::promise<Address> ready_;
  std::mutex mu_;
  std::vector<ConnStats> ended_;
  int rc_ = -1;
  std::thread thread_;
};

ServerOptions server_options() {
  ServerOptions o;
  o.listen = *parse_address("127.0.0.1:0");
  o.key = key_of(0x11);
  o.max_seconds = 20;
  o.idle_timeout_seconds = 5;
  return o;
}

ClientOptions client_options(const Address& server) {
  ClientOptions o;
  o.server = server;
  o.server_key = key_of(0x11).public_key;
  o.key = key_of(0x22);
  o.timeout_seconds = 20;
  o.idle_timeout_seconds = 5;
  return o;
}

TEST(OracleInProcess, EchoWithChecksOnBothSides) {
  auto so = server_options();
  so.once = true;
  so.client_key = key_of(0x22).public_key;
  so.expect_streams = 3;
  so.expect_bytes = 200000;
  so.expect_close_code = 5;
  ServerThread server(so);
  auto addr = server.wait_ready();
  ASSERT_TRUE(addr);

  auto co = client_options(*addr);
  co.streams = 3;
  co.bytes = 200000;
  co.close_code = 5;
  ConnStats st = run_client(co);
  EXPECT_TRUE(st.verified()) << st.error;
  EXPECT_EQ(st.bytes_received, 600000u);
  EXPECT_EQ(st.alpn, kDefaultAlpn);
  EXPECT_EQ(st.peer_key, key_of(0x11).public_key);

  EXPECT_EQ(server.join(), 0);
  auto ended = server.ended();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].verified()) << ended[0].error;
  EXPECT_EQ(ended[0].peer_key, key_of(0x22).public_key);
  EXPECT_EQ(ended[0].close_received.text(), "app:5");
}

TEST(OracleInProcess, ServesSeveralConnectionsUntilStopped) {
  auto so = server_options();
  so.mode = Mode::Sink;
  ServerThread server(so);
  auto addr = server.wait_ready();
  ASSERT_TRUE(addr);

  std::vector<std::future<ConnStats>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      auto co = client_options(*addr);
      co.mode = Mode::Sink;
      co.key = key_of(static_cast<std::uint8_t>(0x30 + i));
      co.streams = 2;
      co.bytes = 100000;
      co.close_code = static_cast<std::uint64_t>(i);
      return run_client(co);
    }));
  }
  for (auto& c : clients) {
    ConnStats st = c.get();
    EXPECT_TRUE(st.verified()) << st.error;
  }
  // Every connection is reported before the server stops.
  for (int i = 0; i < 100 && server.ended().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server.stop(), 0);
  auto ended = server.ended();
  ASSERT_EQ(ended.size(), 3u);
  for (auto& e : ended) {
    EXPECT_TRUE(e.verified()) << e.error;
    EXPECT_EQ(e.bytes_received, 200000u);
  }
}

TEST(OracleInProcess, ClientRefusesAServerWithAnotherKey) {
  auto so = server_options();
  so.once = true;
  ServerThread server(so);
  auto addr = server.wait_ready();
  ASSERT_TRUE(addr);
  auto co = client_options(*addr);
  co.server_key = key_of(0x99).public_key;
  ConnStats st = run_client(co);
  EXPECT_FALSE(st.verified());
  EXPECT_FALSE(st.handshake_done);
  EXPECT_NE(st.error.find("is not the expected"), std::string::npos) << st.error;
  EXPECT_EQ(st.bytes_sent, 0u);
  EXPECT_EQ(server.join(), 1);
}

}  // namespace
}  // namespace quic_oracle
