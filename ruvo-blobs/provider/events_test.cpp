// Provider events: what each mask mode does with and without a listener,
// and with the listener's answers.
#include <gtest/gtest.h>

#include "ruvo-blobs/provider/events.hpp"

namespace ruvo_blobs::provider {
namespace {

namespace rt = util::rt;

// None builds the sender from the mask alone, Open hands the receiver to a running listener, and
// Closed destroys the receiver before the sender is used, so an event finds nobody at the other
// end.
enum class Channel { None, Open, Closed };
// Drop sends no reply at all: the reply sender dies with the message when the listener returns,
// and an asked request is expected to fail as Internal.
enum class Answer { Ok, RateLimited, Permission, Drop };

// A listener that answers the first message and reports what it was.
rt::awaitable<std::string> listen_once(mpsc::Receiver<ProviderProto> rx, Answer a) {
  // An empty result means the channel ended without a message, so "nothing" is reached only after
  // every sender is gone.
  auto m = co_await rx.recv();
  if (!m) co_return "nothing";
  auto answer = [&](oneshot::Sender<EventResult>& reply) {
    if (a == Answer::Ok) (void)reply.send(EventResult());
    if (a == Answer::RateLimited) (void)reply.send(EventResult(util::unexpected(AbortReason::RateLimited)));
    if (a == Answer::Permission) (void)reply.send(EventResult(util::unexpected(AbortReason::Permission)));
  };
  // The reply goes out from inside the message, which lives until the listener returns. After Ok,
  // RateLimited or Permission the question is already settled by then.
  if (auto* q = std::get_if<GetRequestReceived>(&*m)) {
    answer(q->reply);
    co_return "asked";
  }
  if (auto* c = std::get_if<ClientConnected>(&*m)) {
    answer(c->reply);
    co_return "asked";
  }
  // Notifications carry no reply, so the chosen answer plays no part in these cases.
  if (std::holds_alternative<GetRequestReceivedNotify>(*m) || std::holds_alternative<ClientConnectedNotify>(*m))
    co_return "notified";
  co_return "other";
}

// The two sides of one exchange, compared separately so that a case can show a request allowed
// while the listener heard nothing.
struct Outcome {
  std::string result;  // the tracker's updates ("+throttle") or the error's variant
  std::string heard;   // what the listener got
};

// The request event of a Get under `mask`, through a channel as `ch`, answered as `a`.
Outcome request_outcome(EventMask mask, Channel ch, Answer a) {
  // The order inside matters: the listener runs before the question is asked, and every sender is
  // dropped before the listener is joined.
  return rt::block_on([&]() -> rt::awaitable<Outcome> {
    auto [tx, rx] = mpsc::channel<ProviderProto>(4);
    auto ex = co_await boost::asio::this_coro::executor;
    std::optional<rt::JoinHandle<std::string>> listener;
    if (ch == Channel::Open) listener.emplace(rt::spawn(ex, listen_once(std::move(rx), a)));
    if (ch == Channel::Closed) {
      // Moving into a local destroys the receiver at the closing brace, before anything is sent.
      // Left in rx it would live until the coroutine ends and the channel would still count as
      // open.
      auto gone = std::move(rx);
    }
    // Held in an optional so that it can be destroyed by hand before the join below.
    std::optional<EventSender> sender(ch == Channel::None ? EventSender(mask) : EventSender(mask, tx));
    tx = mpsc::channel<ProviderProto>(1).first;  // only the sender holds the channel now
    const GetRequest req{Hash(), ChunkRangeSetSeq::all()};
    auto ask = sender->get_request(1, 2, req);
    auto r = co_await std::move(ask);
    Outcome out;
    if (!r) {
      out.result = r.error().variant_name();
    } else {
      using U = RequestTracker::Updates;
      out.result = r->updates() == U::None ? "None" : r->updates() == U::Active ? "Active" : "Disabled";
      if (r->throttles()) out.result += "+throttle";
    }
    r = util::unexpected(ProgressError::limit());  // the tracker's channel clone goes too
    sender.reset();
    if (listener) {
      // The listener sees the end of the channel when it heard nothing.
      auto done = rt::Clock().timeout(std::chrono::seconds(5), listener->join());
      auto j = co_await std::move(done);
      // Two results are nested here: the outer one fails on the timeout, the inner one when the
      // task itself failed, and either gives "?". Without a listener the field stays empty, which
      // matches "" in the tables.
      out.heard = j && *j ? **j : "?";
    }
    co_return out;
  }());
}

// Each row names a mode, the state of the channel and the answer, then what both sides must see.
// The Notify rows fall back to "None" when nobody listens, while the Intercept rows refuse.
TEST(ProviderEvents, RequestModes) {
  using M = RequestMode;
  struct Case {
    M mode;
    Channel ch;
    Answer a;
    const char* result;
    const char* heard;  // "" without a listener
  };
  const Case cases[] = {
      {M::None, Channel::None, Answer::Ok, "None", ""},
      {M::None, Channel::Open, Answer::Ok, "None", "nothing"},
      {M::Notify, Channel::None, Answer::Ok, "None", ""},
      {M::Notify, Channel::Open, Answer::Ok, "Disabled", "notified"},
      {M::Notify, Channel::Closed, Answer::Ok, "None", ""},
      {M::NotifyLog, Channel::Open, Answer::Ok, "Active", "notified"},
      // A listener that has gone: the request is still served, without updates.
      {M::NotifyLog, Channel::Closed, Answer::Ok, "None", ""},
      {M::Intercept, Channel::None, Answer::Ok, "Permission", ""},
      {M::Intercept, Channel::Open, Answer::Ok, "Disabled", "asked"},
      {M::Intercept, Channel::Open, Answer::RateLimited, "Limit", "asked"},
      {M::Intercept, Channel::Open, Answer::Permission, "Permission", "asked"},
      {M::Intercept, Channel::Open, Answer::Drop, "Internal", "asked"},
      {M::Intercept, Channel::Closed, Answer::Ok, "Internal", ""},
      {M::InterceptLog, Channel::Open, Answer::Ok, "Active", "asked"},
      {M::Disabled, Channel::None, Answer::Ok, "Permission", ""},
      {M::Disabled, Channel::Open, Answer::Ok, "Permission", "nothing"},
  };
  for (const auto& c : cases) {
    // A fresh mask for each row keeps the throttle at None, so no result in the table carries
    // "+throttle".
    EventMask mask;
    mask.get = c.mode;
    const auto out = request_outcome(mask, c.ch, c.a);
    EXPECT_EQ(out.result, c.result) << static_cast<int>(c.mode) << " " << static_cast<int>(c.ch);
    EXPECT_EQ(out.heard, c.heard) << static_cast<int>(c.mode) << " " << static_cast<int>(c.ch);
  }
  // Throttling without a listener refuses every request, even with get None.
  EventMask throttled;
  throttled.throttle = ThrottleMode::Intercept;
  EXPECT_EQ(request_outcome(throttled, Channel::None, Answer::Ok).result, "Permission");
  EXPECT_EQ(request_outcome(throttled, Channel::Open, Answer::Ok).result, "None+throttle");
}

// The same questions for connections, where success carries no tracker and only allowed or refused
// is left to check.
TEST(ProviderEvents, ConnectionModes) {
  struct Case {
    ConnectMode mode;
    Channel ch;
    Answer a;
    bool allowed;
    const char* heard;
  };
  const Case cases[] = {
      {ConnectMode::None, Channel::Open, Answer::Ok, true, "nothing"},
      {ConnectMode::Notify, Channel::Open, Answer::Ok, true, "notified"},
      {ConnectMode::Notify, Channel::Closed, Answer::Ok, true, ""},
      {ConnectMode::Intercept, Channel::None, Answer::Ok, false, ""},
      {ConnectMode::Intercept, Channel::Open, Answer::Ok, true, "asked"},
      {ConnectMode::Intercept, Channel::Open, Answer::Permission, false, "asked"},
  };
  for (const auto& c : cases) {
    rt::block_on([&]() -> rt::awaitable<void> {
      EventMask mask;
      mask.connected = c.mode;
      auto [tx, rx] = mpsc::channel<ProviderProto>(4);
      auto ex = co_await boost::asio::this_coro::executor;
      std::optional<rt::JoinHandle<std::string>> listener;
      if (c.ch == Channel::Open) listener.emplace(rt::spawn(ex, listen_once(std::move(rx), c.a)));
      if (c.ch == Channel::Closed) {
        auto gone = std::move(rx);
      }
      std::optional<EventSender> sender(c.ch == Channel::None ? EventSender(mask) : EventSender(mask, tx));
      tx = mpsc::channel<ProviderProto>(1).first;
      auto ask = sender->client_connected(3, std::nullopt);
      auto r = co_await std::move(ask);
      EXPECT_EQ(r.has_value(), c.allowed) << static_cast<int>(c.mode);
      // Both refused rows end as a permission error: Intercept without a channel, and a listener
      // that answers Permission.
      if (!r) {
        EXPECT_EQ(r.error().code(), 1u);
        EXPECT_EQ(r.error().close_reason(), "permission");
      }
      // Must come before the join: in the None row no message is sent, so the listener ends only
      // when the last sender goes.
      sender.reset();
      if (listener) {
        auto j = co_await listener->join();
        EXPECT_EQ(j ? *j : "?", c.heard) << static_cast<int>(c.mode);
      }
    }());
  }
}

// A listener that stops reading: Progress is dropped once the 32 slots are
// full, the transfer goes on, and Completed waits for room.
TEST(ProviderEvents, ProgressNeverWaits) {
  rt::block_on([]() -> rt::awaitable<void> {
    auto [utx, urx] = mpsc::channel<RequestUpdate>(UPDATE_CAPACITY);
    // The null throttle means transfer_progress() has no question to ask and only offers the
    // update.
    RequestTracker tracker(RequestTracker::Updates::Active, utx, nullptr, 1, 2);
    utx = mpsc::channel<RequestUpdate>(1).first;
    // Nobody reads during the loop, so a send that waited would hang at the 33rd update. Of the
    // 100 offers 32 fit and 68 are dropped, and each call still succeeds.
    for (int i = 0; i < 100; ++i) {
      auto p = tracker.transfer_progress(16384, 16384u * (i + 1));
      EXPECT_TRUE(co_await std::move(p));
    }
    std::vector<RequestUpdate> got;
    // Asking for up to 1000 shows that no more than the 32 were queued, and it empties the channel
    // so that the final update has room.
    EXPECT_EQ(co_await urx.recv_many(got, 1000), UPDATE_CAPACITY);
    auto end = tracker.send_end(true, {});
    co_await std::move(end);
    auto last = co_await urx.recv();
    EXPECT_TRUE(last && std::holds_alternative<Completed>(*last));
  }());
}

}  // namespace
}  // namespace ruvo_blobs::provider
