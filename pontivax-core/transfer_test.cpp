// The address a share's ticket carries, read inside network namespaces:
// a wildcard socket stands for the addresses of the interfaces, loopback
// only when there is nothing else; a socket on one address is itself.
// Needs root (skipped otherwise).
#include "pontivax-core/transfer.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "pontivax-core/test_dir.hpp"
#include "ruvo/endpoint/test_support.hpp"
#include "testing/netns/netns.hpp"

namespace pontivax_core {
namespace {

namespace rt = util::rt;
namespace ep = ruvo::endpoint;
using pontivax::testing::NetnsPair;

ep::BindContext in_netns(std::string ns) {
  return [ns](const std::function<void()>& bind) { NetnsPair::run_in(ns, bind); };
}

std::vector<std::string> texts(const ruvo_base::EndpointAddress& a) {
  std::vector<std::string> out;
  for (const auto& s : a.ip_addrs()) out.push_back(s.address().to_string());
  return out;
}

TEST(EndpointAddress, WildcardStandsForTheInterfacesLoopbackOnlyWhenAlone) {
  std::string why;
  auto pair = NetnsPair::create(&why);
  if (!pair) GTEST_SKIP() << why;
  auto lonely = testing_netns::Netns::create("addr");
  ASSERT_TRUE(lonely);

  struct Case {
    std::string name;
    std::string ns;
    std::optional<std::string> bind_ip;  // absent: the wildcard
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"veth and loopback", pair->ns_a(), std::nullopt, {NetnsPair::kAddrA}},
      {"loopback alone", lonely->name(), std::nullopt, {"127.0.0.1"}},
      {"one address", pair->ns_b(), std::string(NetnsPair::kAddrB), {NetnsPair::kAddrB}},
  };
  rt::Runtime runtime(rt::RuntimeOptions{2});
  for (const auto& c : cases) {
    runtime.block_on([&]() -> rt::awaitable<void> {
      auto b = ep::EndpointBuilder().set_default_crypto_provider().set_relay_selection(
          ep::RelaySelection::disabled());
      b = std::move(b).set_bind_context(in_netns(c.ns));
      if (c.bind_ip) {
        auto with = std::move(b).add_bind_addr(ep::testing::v4(c.bind_ip->c_str(), 0));
        EXPECT_TRUE(with);
        if (!with) co_return;
        b = std::move(*with);
      }
      auto binding = std::move(b).bind();
      auto bound = co_await std::move(binding);
      EXPECT_TRUE(bound) << c.name;
      if (!bound) co_return;
      ruvo_base::EndpointAddress addr(bound->id());
      NetnsPair::run_in(c.ns, [&] { addr = endpoint_address(*bound); });
      EXPECT_EQ(addr.id, bound->id()) << c.name;
      EXPECT_EQ(texts(addr), c.want) << c.name;
      for (const auto& s : addr.ip_addrs()) EXPECT_EQ(s.port(), bound->bound_sockets().front().port()) << c.name;
      auto closing = bound->close();
      co_await std::move(closing);
    }());
  }
}

// With relays off the send waits about 5 s for a direct address and then
// makes its ticket all the same; shutting the share down removes its store
// folder.  The runtime is made inside the namespace, so its workers (and
// the endpoint's socket) live there.
TEST(ShareFiles, TicketAfterTheWaitForADirectAddressThenShutdownRemovesTheStore) {
  std::string why;
  auto pair = NetnsPair::create(&why);
  if (!pair) GTEST_SKIP() << why;
  auto bare = testing_netns::Netns::create("noaddr");
  ASSERT_TRUE(bare);
  ASSERT_TRUE(bare->run("ip link set lo down"));
  testing::TestDir dir;
  testing::write_text(dir / "files" / "a.txt", "hello");

  struct Case {
    std::string name;
    std::string ns;
    std::vector<std::string> want;
    int waits;  // 100 ms sleeps of the address wait
  };
  const std::vector<Case> cases = {
      {"an address at once", pair->ns_a(), {NetnsPair::kAddrA}, 0},
      {"no address at all", bare->name(), {}, 50},
  };
  for (const auto& c : cases) {
    NetnsPair::run_in(c.ns, [&] {
      rt::Runtime runtime(rt::RuntimeOptions{2});
      runtime.block_on([&]() -> rt::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        rt::ManualClock manual;
        SendOptions opts;
        opts.relay = RelayDisabled{};
        opts.clock = manual.clock();
        opts.env = [config = (dir / "config").string()](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "PONTIVAX_CONFIG_DIR") return config;
          return std::nullopt;
        };
        // The share's work runs on its own thread, whatever runtime asks.
        std::mutex mu;
        std::set<std::string> threads;
        auto task = rt::spawn(ex, share_files({dir / "files"}, std::move(opts), [&](SendEvent) {
                                std::lock_guard lk(mu);
                                threads.insert(rt::current_thread_name());
                              }));
        int waits = 0;
        while (!task.is_finished()) {
          auto sleeping = rt::Clock().timeout(std::chrono::milliseconds(20), manual.wait_sleepers(1));
          if (!co_await std::move(sleeping)) continue;
          manual.advance(kDirectAddrSpacing);
          ++waits;
        }
        auto joined = co_await task.join();
        EXPECT_TRUE(joined);
        if (!joined) co_return;
        auto& shared = *joined;
        EXPECT_TRUE(shared) << c.name;
        if (!shared) co_return;
        EXPECT_EQ(waits, c.waits) << c.name;
        EXPECT_EQ(threads, std::set<std::string>{"pontivax-net-0"}) << c.name;
        EXPECT_EQ(texts(shared->ticket.addr), c.want) << c.name;
        EXPECT_EQ(shared->ticket.format, ruvo_blobs::BlobKind::HashSeq);
        EXPECT_EQ(shared->ticket.hash, shared->share.root_tag.hash());
        const Path store_dir = shared->share.store_dir;
        EXPECT_TRUE(std::filesystem::is_directory(store_dir));
        auto ending = shutdown_share(std::move(*shared));
        co_await std::move(ending);
        EXPECT_FALSE(std::filesystem::exists(store_dir)) << c.name;
      }());
    });
  }
}

}  // namespace
}  // namespace pontivax_core
