// The protocol router: its ALPN table, unknown ALPNs, shutdown order,
// repeated shutdowns and handlers run where their connection is driven.
#include "ruvo/endpoint/router.hpp"

#include <gtest/gtest.h>

#include "ruvo/endpoint/test_support.hpp"
#include "util/diag.hpp"

namespace ruvo::endpoint {
namespace {

namespace rt = util::rt;
namespace diag = util::diag;
using namespace testing;
using namespace std::chrono_literals;

// Shuts down only once its gate opens.
class SlowShutdown : public EchoService {
 public:
  // The caller creates the waiter from the gate before the router starts, so it exists before
  // anything can open the gate.
  SlowShutdown(std::shared_ptr<Seen> seen, std::shared_ptr<rt::Notify> gate, rt::Notified opened)
      : EchoService(std::move(seen)), gate_(std::move(gate)), opened_(std::move(opened)) {}
  rt::awaitable<void> shutdown() const override {
    // The base shutdown, which marks the service as shut down, runs only after the gate opens;
    // until then the router's exit is held at its service step.
    co_await opened_.wait();
    co_await EchoService::shutdown();
  }

 private:
  // Declared before opened_ and therefore destroyed after it, so the gate outlives the waiter made
  // from it.
  std::shared_ptr<rt::Notify> gate_;
  rt::Notified opened_;
};

// Registers two services on one endpoint, checks that connections reach the right one, then offers
// an ALPN without a service and finally stops the router.
TEST(ProtocolRouter, EachAlpnReachesItsServiceAndUnknownOnesAreDropped) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  diag::ScopedCapture cap;
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = co_await bind_on("127.0.0.1", key_of(1));
    auto client = co_await bind_on("127.0.0.1", key_of(2));
    auto seen_a = std::make_shared<EchoService::Seen>();
    auto seen_b = std::make_shared<EchoService::Seen>();
    auto router = ProtocolRouterBuilder(server)
                      .accept("proto/a", std::make_shared<EchoService>(seen_a))
                      .accept("proto/b", std::make_shared<EchoService>(seen_b))
                      .spawn(ex);
    // spawn() hands the ALPNs to the endpoint in order of registration.
    EXPECT_EQ(server.alpns(), (std::vector<std::string>{"proto/a", "proto/b"}));

    auto a = co_await client.connect(addr_of(server), "proto/a");
    auto b1 = co_await client.connect(addr_of(server), "proto/b");
    auto b2 = co_await client.connect(addr_of(server), "proto/b");
    EXPECT_TRUE(a && b1 && b2);
    // The test body is a coroutine, where the plain return inside gtest's ASSERT macros does not
    // compile. EXPECT followed by co_return takes their place.
    if (!(a && b1 && b2)) co_return;
    EXPECT_EQ(co_await echo(*a, "to a"), "to a");
    EXPECT_EQ(co_await echo(*b1, "to b"), "to b");
    EXPECT_EQ(co_await echo(*b2, "to b again"), "to b again");
    // One connect for proto/a and two for proto/b: the counters would show a connection sent to
    // the wrong service even though both echo alike.
    EXPECT_EQ(seen_a->connections.load(), 1);
    EXPECT_EQ(seen_b->connections.load(), 2);

    // The endpoint now also accepts an ALPN the router has no service for:
    // the handshake completes, the router drops the connection.
    server.set_alpns({"proto/a", "proto/b", "proto/none"});
    // The connect itself succeeds because the endpoint negotiates the ALPN; the router finds no
    // service only afterwards.
    auto none = co_await client.connect(addr_of(server), "proto/none");
    EXPECT_TRUE(none);
    if (none) {
      // Waiting for the close also orders the checks below: the router logs its warning before it
      // lets go of the connection.
      auto reason = co_await rt::Clock().timeout(5s, none->closed());
      EXPECT_TRUE(reason);
    }
    EXPECT_EQ(cap->count(diag::Level::Warn, "ruvo::protocol", "Ignoring connection: unsupported ALPN protocol"), 1u);
    // The field carries the rejected ALPN, so the log tells which protocol was asked for.
    EXPECT_EQ(*cap->find("unsupported ALPN")->field("alpn"), "proto/none");
    // The loop goes on accepting.
    auto again = co_await client.connect(addr_of(server), "proto/a");
    EXPECT_TRUE(again);
    if (again) {
      EXPECT_EQ(co_await echo(*again, "still"), "still");
    }

    // Connection tasks still serving are cancelled when the router stops.
    auto stopped = co_await rt::Clock().timeout(10s, router.shutdown());
    // The first connections are still open here, so finishing within the limit shows that shutdown
    // does not wait for clients to leave.
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(router.is_shutdown());
    EXPECT_TRUE(seen_a->shut_down && seen_b->shut_down);
    co_await client.close();
  }());
}

// Holds a service inside its shutdown to observe the state in between: the endpoint is still open,
// the first call is pending and a second call does not wait.
TEST(ProtocolRouter, ServicesStopBeforeTheEndpointAndASecondShutdownReturnsAtOnce) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = co_await bind_on("127.0.0.1", key_of(1));
    auto gate = std::make_shared<rt::Notify>();
    auto seen = std::make_shared<EchoService::Seen>();
    auto router = ProtocolRouterBuilder(server)
                      .accept("proto/a", std::make_shared<SlowShutdown>(seen, gate, gate->notified()))
                      .spawn(ex);
    // Run as a task, because awaiting it here would block before the gate could be opened.
    auto first = rt::spawn(ex, router.shutdown());
    // Gives the loop time to notice the cancellation and enter the service's shutdown.
    co_await rt::Clock().sleep_for(50ms);
    // The service has not finished shutting down: the endpoint stays open.
    EXPECT_FALSE(server.is_closed());
    EXPECT_FALSE(first.is_finished());
    // The token was cancelled by the first call, so this one returns success without waiting for
    // the loop, which is still held by the gate.
    auto second = co_await rt::Clock().timeout(1s, router.shutdown());
    // The outer value says that the time limit was met, the inner one that shutdown reported no
    // error.
    EXPECT_TRUE(second && *second);
    gate->notify_waiters();
    auto done = co_await rt::Clock().timeout(5s, first.join());
    EXPECT_TRUE(done);
    EXPECT_TRUE(seen->shut_down.load());
    // The loop closes the endpoint before it ends, so once the first call has returned the
    // endpoint must be closed.
    EXPECT_TRUE(server.is_closed());
  }());
}

// Runs the same connect against three filters and checks whether it gets through, using a new
// server for each and one client throughout.
TEST(ProtocolRouter, IncomingFilterRetriesRefusesOrAccepts) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  diag::ScopedCapture cap;
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = co_await bind_on("127.0.0.1", key_of(2));
    struct Case {
      const char* name;
      IncomingFilter filter;
      bool connects;
    };
    std::vector<Case> cases;
    cases.push_back({"retry, then accept the proven address",
                     [](const Incoming& i) {
                       // The first attempt is not validated and is told to retry; the client comes
                       // back with a validated address and is accepted, so this case connects.
                       return i.remote_address_validated() ? IncomingFilterOutcome::Accept : IncomingFilterOutcome::Retry;
                     },
                     true});
    // The second attempt is validated: its retry fails and it is refused.
    cases.push_back({"always retry", [](const Incoming&) { return IncomingFilterOutcome::Retry; }, false});
    // Refused at the first attempt, so the validated-Retry message is not logged by this case.
    cases.push_back({"refuse", [](const Incoming&) { return IncomingFilterOutcome::Refuse; }, false});
    for (auto& c : cases) {
      auto server = co_await bind_on("127.0.0.1", key_of(1));
      auto router = ProtocolRouterBuilder(server)
                        .accept("proto/a", std::make_shared<EchoService>(std::make_shared<EchoService::Seen>()))
                        .incoming_filter(c.filter)
                        .spawn(ex);
      auto attempt = client.connect(addr_of(server), "proto/a");
      // The limit separates two failures: an empty outer value means the attempt hung, while an
      // error inside it is the refusal the test may expect.
      auto conn = co_await rt::Clock().timeout(10s, std::move(attempt));
      EXPECT_TRUE(conn) << c.name << ": hung";
      if (conn) {
        EXPECT_EQ(conn->has_value(), c.connects) << c.name;
      }
      // Closes this case's endpoint before the next one binds with the same key.
      co_await router.shutdown();
    }
    // Just one case returns Retry for a validated address, and it does so once, because the
    // attempt is refused right after the message.
    EXPECT_EQ(cap->count(diag::Level::Debug, "ruvo::protocol", "filter returned Retry for an already validated connection"),
              1u);
    co_await client.close();
  }());
}

// Closes the endpoint directly, without calling the router, to check that the loop ends when no
// more attempts can come.
TEST(ProtocolRouter, StopsWhenSomeoneElseClosesTheEndpoint) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = co_await bind_on("127.0.0.1", key_of(1));
    auto seen = std::make_shared<EchoService::Seen>();
    auto router = ProtocolRouterBuilder(server).accept("proto/a", std::make_shared<EchoService>(seen)).spawn(ex);
    co_await server.close();
    // The loop walks its exit steps by itself: the services are shut down.
    for (int i = 0; i < 200 && !seen->shut_down; ++i) co_await rt::Clock().sleep_for(10ms);
    // The loop above polls up to 200 times at 10 ms, about two seconds, and stops early once the
    // flag is set.
    EXPECT_TRUE(seen->shut_down.load());
    // The router may be finished or still on its way out; shutdown() must report success in both
    // cases.
    auto stopped = co_await rt::Clock().timeout(5s, router.shutdown());
    EXPECT_TRUE(stopped && *stopped);
  }());
}

// Echoes, noting the execution context its handler runs on and the one
// its connection is driven on.
class WhereService : public EchoService {
 public:
  // Shared between the test and handlers on two runtimes, hence the mutex.
  struct Where {
    std::mutex mu;
    std::vector<std::pair<const void*, const void*>> ran;  // handler's, connection's
  };
  WhereService(std::shared_ptr<Seen> seen, std::shared_ptr<Where> where)
      : EchoService(std::move(seen)), where_(std::move(where)) {}
  rt::awaitable<util::Result<void, AcceptError>> accept(Connection conn) const override {
    const rt::Executor here = co_await boost::asio::this_coro::executor;
    {
      // The scope ends before the await below, so the lock is not held while the handler is
      // suspended.
      std::lock_guard lk(where_->mu);
      // The addresses of the execution contexts serve as identities: equal pointers mean the same
      // context. They are recorded before conn is moved into the base handler.
      where_->ran.emplace_back(&boost::asio::query(here, boost::asio::execution::context),
                               &boost::asio::query(conn.quic().executor(), boost::asio::execution::context));
    }
    co_return co_await EchoService::accept(std::move(conn));
  }

 private:
  std::shared_ptr<Where> where_;
};

// Drives two connections on different runtimes and checks that each handler follows its
// connection, then that stopping the router also ends the handler on the other runtime.
TEST(ProtocolRouter, HandlersRunWhereTheirConnectionIsDrivenAndStopWithTheRouter) {
  rt::Runtime runtime(rt::RuntimeOptions{2});
  rt::Runtime other(rt::RuntimeOptions{1});
  runtime.block_on([&]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = co_await bind_on("127.0.0.1", key_of(1));
    auto client = co_await bind_on("127.0.0.1", key_of(2));
    // The checks below expect the first connection on the test's own runtime and the second on the
    // other, following the order of this list.
    server.spread_connections({runtime.executor(), other.executor()});
    auto seen = std::make_shared<EchoService::Seen>();
    auto where = std::make_shared<WhereService::Where>();
    auto router = ProtocolRouterBuilder(server).accept("proto/a", std::make_shared<WhereService>(seen, where)).spawn(ex);
    auto first = co_await client.connect(addr_of(server), "proto/a");
    auto second = co_await client.connect(addr_of(server), "proto/a");
    EXPECT_TRUE(first && second);
    if (!(first && second)) co_return;
    // An answered echo proves that the handler has started, so both entries are recorded before
    // they are read.
    EXPECT_EQ(co_await echo(*first, "one"), "one");
    EXPECT_EQ(co_await echo(*second, "two"), "two");
    {
      std::lock_guard lk(where->mu);
      EXPECT_EQ(where->ran.size(), 2u);
      const void* own = &boost::asio::query(runtime.executor(), boost::asio::execution::context);
      const void* elsewhere = &boost::asio::query(other.executor(), boost::asio::execution::context);
      // This holds for both paths: the second handler has to be spawned on the other context,
      // while the first can run in place.
      for (const auto& [handler, conn] : where->ran) EXPECT_EQ(handler, conn);
      // A failed EXPECT above does not stop the test, so the size is checked again before
      // indexing.
      if (where->ran.size() == 2) {
        EXPECT_EQ(where->ran[0].second, own);
        EXPECT_EQ(where->ran[1].second, elsewhere);
      }
    }
    // The handler on the other thread is cancelled with the router too.
    auto stopped = co_await rt::Clock().timeout(10s, router.shutdown());
    // Cancelling the router's task for the second connection has to reach across to the other
    // runtime, or shutdown would run into the limit.
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(router.is_shutdown());
    co_await client.close();
  }());
}

}  // namespace
}  // namespace ruvo::endpoint
