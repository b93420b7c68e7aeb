// Two async endpoints with two loopback addresses each (127.0.0.1 and
// 127.0.0.2), each path through its own impairment forwarder: the client
// opens a second path, data moves on both, and a transfer survives one
// path being cut for good in the middle, verified byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "ruvo/quic/endpoint.hpp"
#include "ruvo/quic/io_test_pair.hpp"
#include "ruvo/quic/test_poll_udp.hpp"
#include "testing/udp_impair/forwarder.hpp"

namespace ruvo::quic::io {
namespace {

using namespace std::chrono_literals;

std::string text(const SocketAddr& a) { return a.to_string(); }

// A forwarder turned on a thread of its own; cut() takes effect on that
// thread (the impairer is not shared).
class CuttablePath {
 public:
  CuttablePath(const SocketAddr& listen, const SocketAddr& target) {
    auto l = udp_impair::parse_address(text(listen));
    auto t = udp_impair::parse_address(text(target));
    auto f = udp_impair::Forwarder::open(*l, *t, udp_impair::Config{});
    if (!f) {
      ADD_FAILURE() << "forwarder: " << f.error();
      return;
    }
    fwd_ = std::move(*f);
    thread_ = std::thread([this] {
      while (!stop_) {
        if (cut_ && !cut_done_) {
          fwd_->impairer().set_cut(udp_impair::Direction::forward, true);
          fwd_->impairer().set_cut(udp_impair::Direction::reverse, true);
          cut_done_ = true;
        }
        if (auto r = fwd_->step(std::chrono::milliseconds(5)); !r) {
          ADD_FAILURE() << "forwarder: " << r.error();
          return;
        }
      }
    });
  }
  ~CuttablePath() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return fwd_ ? fwd_->bound().port() : 0; }
  void cut() { cut_ = true; }

 private:
  std::unique_ptr<udp_impair::Forwarder> fwd_;
  std::atomic<bool> stop_{false}, cut_{false}, cut_done_{false};
  std::thread thread_;
};

bool heavy_enabled() { return std::getenv("PONTIVAX_HEAVY_TESTS") != nullptr; }

ExtensionParams multipath() {
  ExtensionParams e;
  e.initial_max_path_id = 7;
  return e;
}

// The transfer of `total` bytes from the client to the server over two
// paths, the second opened with `second`; with `cut`, path 0 is cut once
// the server has a third of it.
void two_path_transfer(std::size_t total, PathStatus second, bool cut) {
  const SocketAddr lo1 = SocketAddr::v4(127, 0, 0, 1, 0), lo2 = SocketAddr::v4(127, 0, 0, 2, 0);
  std::shared_ptr<TestUdpPollSocket> cs, ss;
  Pair p(
      [&](rt::Executor ex) {
        cs = TestUdpPollSocket::bind(ex, {lo1, lo2});
        ss = TestUdpPollSocket::bind(ex, {lo1, lo2});
        return std::pair{poll_socket_transport(cs), poll_socket_transport(ss)};
      },
      multipath(), multipath());
  // A path that hears nothing for this long is given up.
  p.ccfg.transport.path_idle_timeout = 2s;
  p.scfg.transport.path_idle_timeout = 2s;
  p.server->set_server_config(p.scfg);
  CuttablePath a(lo1, ss->addrs()[0]);
  CuttablePath b(lo2, ss->addrs()[1]);
  SocketAddr via_a = lo1, via_b = lo2;
  via_a.port = a.port();
  via_b.port = b.port();

  // One generator for both sides: block k of the stream.
  constexpr std::size_t kChunk = 1 << 20;
  auto block = [](std::size_t k) { return pattern(kChunk, static_cast<std::uint8_t>(k * 7 + 1)); };

  p.run(
      [&]() -> rt::awaitable<void> {
        std::mutex mu;  // the two tasks run on different threads
        std::optional<Connection> client;
        std::atomic<bool> cut_done{false};
        std::optional<std::pair<PathStats, PathStats>> at_cut;
        auto serve = [&]() -> rt::awaitable<bool> {
          auto conn = co_await accept_one(*p.server, false);
          if (!conn) co_return false;
          auto bi = co_await conn->accept_bi();
          if (!bi) co_return false;
          std::size_t got = 0, k = 0;
          Buffer expect = block(0);
          std::size_t at = 0;
          for (;;) {
            auto r = co_await bi->second.read_chunk(256 << 10);
            if (!r) {
              ADD_FAILURE() << "read: " << r.error().display();
              co_return false;
            }
            if (!*r) break;
            for (std::uint8_t byte : **r) {
              if (byte != expect[at]) {
                ADD_FAILURE() << "byte " << got << " differs";
                co_return false;
              }
              ++got;
              if (++at == kChunk) {
                at = 0;
                expect = block(++k);
              }
            }
            std::lock_guard lk(mu);
            if (cut && !cut_done && got >= total / 3 && client) {
              // Both paths have carried data; now path 0 goes dark.
              auto p0 = client->path(0), p1 = client->path(1);
              if (p0 && p1) at_cut = std::pair{*p0->stats(), *p1->stats()};
              a.cut();
              cut_done = true;
            }
          }
          EXPECT_EQ(got, total);
          EXPECT_TRUE(co_await bi->first.write_all(ByteView(reinterpret_cast<const std::uint8_t*>("ok"), 2)));
          EXPECT_TRUE(bi->first.finish());
          co_await conn->closed();
          co_return got == total;
        };
        auto server_task = rt::spawn(p.runtime.executor(), serve());

        auto conn = co_await p.client->connect(p.ccfg, via_a);
        CO_ASSERT(conn);
        {
          std::lock_guard lk(mu);
          client = *conn;
        }
        auto events = conn->path_events();
        // The peer's ids for new paths may still be on their way: a
        // temporary refusal is tried again.
        auto opened = conn->open_path_ensure(FourTuple{via_b, cs->addrs()[1]}, second);
        for (int i = 0; i < 100 && !opened && opened.error().is_temporary(); ++i) {
          co_await rt::Clock().sleep_for(20ms);
          opened = conn->open_path_ensure(FourTuple{via_b, cs->addrs()[1]}, second);
        }
        if (!opened) ADD_FAILURE() << opened.error().display();
        CO_ASSERT(opened);
        EXPECT_EQ(opened->id(), 1u);
        auto second = co_await opened->established();
        CO_ASSERT(second);
        EXPECT_EQ(second->four_tuple()->remote, via_b);

        auto [send, recv] = *co_await conn->open_bi();
        for (std::size_t k = 0; k * kChunk < total; ++k) {
          Buffer b = block(k);
          b.resize(std::min(kChunk, total - k * kChunk));
          CO_ASSERT(co_await send.write_chunk(util::Bytes(std::move(b))));
        }
        EXPECT_TRUE(send.finish());
        auto reply = co_await recv.read_to_end(16);
        CO_ASSERT(reply);
        EXPECT_EQ(reply->size(), 2u);
        EXPECT_FALSE(conn->close_reason());
        if (cut) {
          EXPECT_TRUE(cut_done);
          // Path 0 was given up, path 1 carried on.
          bool abandoned = false;
          while (!abandoned) {
            auto item = co_await events.recv();
            if (!item) break;
            if (auto* e = std::get_if<PathEvent>(&*item); e && e->kind == PathEvent::Kind::Abandoned && e->id == 0) {
              abandoned = true;
            }
          }
          EXPECT_TRUE(abandoned);
          EXPECT_FALSE(conn->path(0));
          EXPECT_TRUE(conn->path(1));
        } else {
          // A backup path carries no data while the available one works.
          auto s0 = conn->path(0)->stats(), s1 = conn->path(1)->stats();
          CO_ASSERT(s0 && s1);
          EXPECT_GT(s0->sent_bytes, total);
          EXPECT_LT(s1->sent_bytes, 64u << 10);
        }
        std::unique_lock lk(mu);
        if (cut && at_cut) {
          EXPECT_GT(at_cut->first.sent_bytes, 256u << 10) << "path 0 carried little before the cut";
          EXPECT_GT(at_cut->second.sent_bytes, 256u << 10) << "path 1 carried little before the cut";
        } else if (cut) {
          ADD_FAILURE() << "no path statistics at the cut";
        }
        client.reset();
        lk.unlock();
        conn->close(0, "done");
        auto served = co_await server_task.join();
        EXPECT_TRUE(served && *served);
      },
      total > (64u << 20) ? 500s : 60s);
  cs.reset();
  ss.reset();
}

TEST(MultipathIo, SecondPathCarriesTheTransferWhenTheFirstIsCut) {
  two_path_transfer(24u << 20, PathStatus::Available, true);
}

TEST(MultipathIo, BackupPathCarriesNoDataWhileTheAvailableOneWorks) {
  two_path_transfer(8u << 20, PathStatus::Backup, false);
}

TEST(MultipathIoHeavy, TwoHundredFiftySixMebibytesSurviveACutPath) {
  if (!heavy_enabled()) GTEST_SKIP() << "set PONTIVAX_HEAVY_TESTS to run";
  two_path_transfer(256u << 20, PathStatus::Available, true);
}

}  // namespace
}  // namespace ruvo::quic::io
