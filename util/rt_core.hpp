#pragma once
// Core of the runtime kit: waiting on kit sources (arms), select, clocks and
// timers, cancellation tokens, notify-all, spans across resumptions.  See
// util/rt.hpp for the conventions.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

// GCC 12 reports Asio's coroutine frame allocator (aligned_alloc paired
// with free) as mismatched once inlined into a coroutine; ASan checks the
// real pairing at run time.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/diag.hpp"
#include "util/error.hpp"

namespace util::rt {

using boost::asio::awaitable;
using Executor = boost::asio::any_io_executor;

// Whether two executors run their work on one execution context (one
// runtime's threads): work handed from one to the other then needs no
// cross-thread wake-up.
inline bool same_context(const Executor& a, const Executor& b) {
  return &boost::asio::query(a, boost::asio::execution::context) ==
         &boost::asio::query(b, boost::asio::execution::context);
}
using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

namespace detail {

class Waker;  // one parked coroutine; defined in rt.cpp

// A registration of a waker with a source.  Owned by the arm that
// registered; linked into the source's WaitList under the source's mutex.
struct WaitNode {
  Waker* waker = nullptr;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  Instant deadline{};
  bool linked = false;
  // Chosen by wake_one and not yet polled: the waiter owes the source a
  // poll, or, leaving without one, the wake for the next waiter.
  bool woken = false;
};

// Intrusive list of registrations; guarded by the owner's mutex.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  void push(WaitNode& n, Waker& w);
  // Unlinks `n`; true when wake_one had chosen it and it left unpolled:
  // the caller then passes the wake on (wake_one again).
  bool remove(WaitNode& n);
  void wake_all();
  // Wakes the first waiter not already chosen and marks it; none when every
  // waiter is chosen (each of them will poll).  For sources where one
  // change serves one waiter (an item, a free slot).
  void wake_one();
  // Wakes the registrations whose deadline is at or before `now`.
  void wake_due(Instant now);
  std::size_t size() const { return size_; }
  std::size_t count_after(Instant now) const;
  bool empty() const { return size_ == 0; }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

// A real-clock deadline for the park of `w`.
void add_real_deadline(Waker& w, Instant t);

// Something a coroutine can wait for.  poll() takes the value when ready
// (and only then: a losing arm of a select consumes nothing); subscribe()
// registers `w` so that any change that could make poll() succeed wakes it.
struct ArmBase {
  virtual bool poll() = 0;
  virtual void subscribe(Waker& w) = 0;
  virtual void unsubscribe() = 0;

 protected:
  ~ArmBase() = default;
};

// Waits until one of `arms` is ready and returns its index.  Random order
// starts each round at a random arm and goes on in order, wrapping.
awaitable<std::size_t> wait_arms(ArmBase* const* arms, std::size_t n, bool random);

std::size_t random_index(std::size_t n);

// Result storage for wrapping awaitable<T> into awaitable<void>.
template <class T>
struct Slot {
  std::optional<T> value;
  std::exception_ptr error;
  bool has_value() const { return value.has_value(); }
  T take() { return std::move(*value); }
};
template <>
struct Slot<void> {
  bool done = false;
  std::exception_ptr error;
  bool has_value() const { return done; }
  void take() {}
};

// Runs `aw` storing its result; exceptions propagate.
template <class T>
awaitable<void> store_into(awaitable<T> aw, Slot<T>& slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    slot.done = true;
  } else {
    slot.value.emplace(co_await std::move(aw));
  }
}

// Runs `aw` storing its result or its exception.
template <class T>
awaitable<void> capture_into(awaitable<T> aw, Slot<T>& slot) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(aw);
      slot.done = true;
    } else {
      slot.value.emplace(co_await std::move(aw));
    }
  } catch (...) {
    slot.error = std::current_exception();
  }
}

// Runs both, returns the index of the first to complete once the other has
// been cancelled and finished.  The winner's exception is rethrown.
awaitable<std::size_t> race2(awaitable<void> a, awaitable<void> b);

awaitable<void> run_in_span(diag::Span span, awaitable<void> body);

template <class V, std::size_t I, class Tuple>
void take_arm(std::optional<V>& out, std::size_t i, Tuple& arms) {
  if (i == I) out.emplace(std::in_place_index<I>, std::get<I>(arms).take());
}

template <class V, class Tuple, std::size_t... I>
V take_variant(std::size_t i, Tuple& arms, std::index_sequence<I...>) {
  std::optional<V> out;
  (take_arm<V, I>(out, i, arms), ...);
  return std::move(*out);
}

template <class... A>
awaitable<std::variant<typename A::output...>> select_impl(bool random, A... arms) {
  std::tuple<A&...> refs(arms...);
  ArmBase* ps[] = {static_cast<ArmBase*>(&arms)...};
  std::size_t i = co_await wait_arms(ps, sizeof...(A), random);
  co_return take_variant<std::variant<typename A::output...>>(i, refs,
                                                             std::index_sequence_for<A...>{});
}

}  // namespace detail

// An arm: a kit source that a select can poll.  `take()` gives the output
// once poll() succeeded.
template <class A>
concept Arm = std::derived_from<A, detail::ArmBase> && std::move_constructible<A> && requires(A& a) {
  typename A::output;
  { a.take() } -> std::same_as<typename A::output>;
};

template <class A>
using wait_result_t = std::conditional_t<std::is_same_v<typename A::output, std::monostate>, void,
                                         typename A::output>;

// Waits for one arm (arms whose output is std::monostate give void).
template <Arm A>
awaitable<wait_result_t<A>> wait(A a) {
  if (!a.poll()) {
    detail::ArmBase* p = &a;
    co_await detail::wait_arms(&p, 1, false);
  }
  if constexpr (std::is_void_v<wait_result_t<A>>)
    a.take();
  else
    co_return a.take();
}

// Polls the arms in the given order on every round: the first ready arm wins.
// The result's index is the winning arm's position.  The arms' sources must
// outlive the call.
template <Arm... A>
awaitable<std::variant<typename A::output...>> select_biased(A... arms) {
  return detail::select_impl(false, std::move(arms)...);
}

// Like select_biased, but every round starts at a uniformly random arm and
// goes on in order, wrapping around.
template <Arm... A>
awaitable<std::variant<typename A::output...>> select_random(A... arms) {
  return detail::select_impl(true, std::move(arms)...);
}

// An arm that is never ready when `enabled` is false (a disabled branch).
template <Arm A>
class MaybeArm final : public detail::ArmBase {
 public:
  using output = typename A::output;
  MaybeArm(bool enabled, A arm) : enabled_(enabled), arm_(std::move(arm)) {}
  bool poll() override { return enabled_ && arm_.poll(); }
  void subscribe(detail::Waker& w) override {
    if (enabled_) arm_.subscribe(w);
  }
  void unsubscribe() override {
    if (enabled_) arm_.unsubscribe();
  }
  output take() { return arm_.take(); }

 private:
  bool enabled_;
  A arm_;
};

template <Arm A>
MaybeArm<A> when(bool enabled, A arm) {
  return MaybeArm<A>(enabled, std::move(arm));
}

// Gives other tasks a turn: re-queues the calling coroutine on its executor.
awaitable<void> yield_now();

// ---------------------------------------------------------------- clocks

struct Elapsed {
  std::string display() const { return "deadline has elapsed"; }
};

namespace detail {
struct ManualCore;
}

class Interval;

// Time source for every kit timer.  Default-constructed it is the real
// steady clock; ManualClock::clock() gives one driven by a test.  Cheap to
// copy; pass it through configuration.
class Clock {
 public:
  Clock() = default;
  static Clock real() { return Clock(); }

  Instant now() const;
  // Wall-clock time (microseconds since 1970 and the like).
  SystemTime system_now() const;
  bool is_manual() const { return manual_ != nullptr; }

  // Sleeps until `t`.  Cancelled by the awaiting coroutine's cancellation.
  awaitable<void> sleep_until(Instant t) const;
  // The deadline is fixed when this is called, not when it is awaited.
  awaitable<void> sleep_for(Duration d) const { return sleep_until(now() + d); }

  class SleepArm;
  SleepArm at(Instant t) const;
  SleepArm after(Duration d) const;

  // `aw` or Elapsed when the deadline passes first (then `aw` is cancelled).
  // A result that is ready is never thrown away.  Cancelling the caller
  // cancels `aw`.  `aw` runs as one child coroutine on the caller's
  // executor; the deadline is an entry in a queue, withdrawn when `aw` ends
  // first (no timer or task of its own).
  template <class T>
  awaitable<Result<T, Elapsed>> timeout_at(Instant deadline, awaitable<T> aw) const;
  template <class T>
  awaitable<Result<T, Elapsed>> timeout(Duration d, awaitable<T> aw) const {
    return timeout_at(now() + d, std::move(aw));
  }

  Interval interval(Duration period) const;
  Interval interval_at(Instant start, Duration period) const;

  friend bool operator==(const Clock& a, const Clock& b) { return a.manual_ == b.manual_; }

  // For the kit's arms.
  detail::ManualCore* manual_core() const { return manual_.get(); }

 private:
  friend class ManualClock;
  explicit Clock(std::shared_ptr<detail::ManualCore> m) : manual_(std::move(m)) {}
  std::shared_ptr<detail::ManualCore> manual_;
};

namespace detail {
void manual_subscribe(ManualCore* m, WaitNode& n, Waker& w, Instant deadline);
void manual_unsubscribe(ManualCore* m, WaitNode& n);
}  // namespace detail

class Clock::SleepArm final : public detail::ArmBase {
 public:
  using output = std::monostate;
  SleepArm(Clock c, Instant t) : clock_(std::move(c)), deadline_(t) {}
  SleepArm(SleepArm&& o) noexcept : clock_(std::move(o.clock_)), deadline_(o.deadline_) {}
  bool poll() override { return clock_.now() >= deadline_; }
  void subscribe(detail::Waker& w) override {
    if (auto* m = clock_.manual_core())
      detail::manual_subscribe(m, node_, w, deadline_);
    else
      detail::add_real_deadline(w, deadline_);
  }
  void unsubscribe() override {
    if (auto* m = clock_.manual_core()) detail::manual_unsubscribe(m, node_);
  }
  output take() { return {}; }
  Instant deadline() const { return deadline_; }

 private:
  Clock clock_;
  Instant deadline_;
  detail::WaitNode node_;
};

inline Clock::SleepArm Clock::at(Instant t) const { return SleepArm(*this, t); }
inline Clock::SleepArm Clock::after(Duration d) const { return SleepArm(*this, now() + d); }

namespace detail {
// True when `body` completed before the deadline.
awaitable<bool> race_deadline(Clock clock, Instant deadline, awaitable<void> body);

template <class T>
awaitable<Result<T, Elapsed>> timeout_impl(Clock clock, Instant deadline, awaitable<T> aw) {
  Slot<T> slot;
  bool body_won = co_await race_deadline(std::move(clock), deadline, capture_into(std::move(aw), slot));
  if (slot.has_value()) {
    if constexpr (std::is_void_v<T>) {
      co_return Result<void, Elapsed>{};
    } else {
      co_return slot.take();
    }
  }
  if (body_won && slot.error) std::rethrow_exception(slot.error);
  co_return unexpected(Elapsed{});
}
}  // namespace detail

template <class T>
awaitable<Result<T, Elapsed>> Clock::timeout_at(Instant deadline, awaitable<T> aw) const {
  return detail::timeout_impl<T>(*this, deadline, std::move(aw));
}

enum class MissedTick { Burst, Delay, Skip };

// Periodic ticks.  The first tick is due at the start; missed ticks follow
// the MissedTick rule (Burst catches up at once, Delay restarts the period
// from the late tick, Skip waits for the next multiple of the period).
class Interval {
 public:
  Interval(Clock clock, Instant start, Duration period);

  // Waits for the next tick and returns its scheduled instant.
  awaitable<Instant> tick();
  class TickArm;
  TickArm tick_arm();

  void reset();  // next tick one period from now
  void set_missed_tick(MissedTick m) { missed_ = m; }
  Duration period() const { return period_; }
  Instant next_deadline() const { return next_; }
  const Clock& clock() const { return clock_; }

 private:
  Instant consume(Instant now);
  Clock clock_;
  Instant next_;
  Duration period_;
  MissedTick missed_ = MissedTick::Burst;
};

class Interval::TickArm final : public detail::ArmBase {
 public:
  using output = Instant;
  explicit TickArm(Interval& iv) : iv_(&iv), sleep_(iv.clock_, iv.next_) {}
  TickArm(TickArm&& o) noexcept : iv_(o.iv_), sleep_(std::move(o.sleep_)), due_(o.due_) {}
  bool poll() override {
    if (!sleep_.poll()) return false;
    due_ = iv_->consume(iv_->clock_.now());
    return true;
  }
  void subscribe(detail::Waker& w) override { sleep_.subscribe(w); }
  void unsubscribe() override { sleep_.unsubscribe(); }
  output take() { return due_; }

 private:
  Interval* iv_;
  Clock::SleepArm sleep_;
  Instant due_{};
};

inline Interval::TickArm Interval::tick_arm() { return TickArm(*this); }

// A clock that moves only when told to.  Timers on it fire as soon as
// advance() passes their deadline, so a 60 s timeout is tested at once.
class ManualClock {
 public:
  ManualClock();
  ManualClock(Instant start, SystemTime system_start);

  Clock clock() const { return Clock(core_); }
  operator Clock() const { return clock(); }

  Instant now() const;
  void advance(Duration d);
  void advance_to(Instant t);
  // Sleeps registered on this clock whose deadline is still ahead.
  std::size_t sleepers() const;
  // Waits until at least `n` sleeps are registered and not yet due (so a
  // test can advance time once the task under test is waiting).
  awaitable<void> wait_sleepers(std::size_t n) const;

 private:
  std::shared_ptr<detail::ManualCore> core_;
};

// ---------------------------------------------------------------- notify

namespace detail {
struct NotifyCore {
  std::mutex mu;
  std::atomic<std::uint64_t> generation{0};
  WaitList waiters;
};
}  // namespace detail

class Notified;

// Wakes every waiter at once.  A Notified ticket taken before a check
// completes if notify_waiters() ran after the ticket was taken, so nothing
// is lost between the check and the wait:
//   auto n = notify.notified();
//   if (!ready()) co_await n.wait();
// Copies share the same notifier.
class Notify {
 public:
  Notify() : core_(std::make_shared<detail::NotifyCore>()) {}
  void notify_waiters() const;
  Notified notified() const;
  // A ticket taken now, awaited.
  awaitable<void> wait() const;

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

class Notified {
 public:
  class WaitArm;
  bool is_notified() const {
    return core_->generation.load(std::memory_order_acquire) != generation_;
  }
  awaitable<void> wait() const;
  WaitArm arm() const;

 private:
  friend class Notify;
  Notified(std::shared_ptr<detail::NotifyCore> c, std::uint64_t g)
      : core_(std::move(c)), generation_(g) {}
  std::shared_ptr<detail::NotifyCore> core_;
  std::uint64_t generation_;
};

class Notified::WaitArm final : public detail::ArmBase {
 public:
  using output = std::monostate;
  explicit WaitArm(Notified n) : n_(std::move(n)) {}
  WaitArm(WaitArm&& o) noexcept : n_(std::move(o.n_)) {}
  bool poll() override { return n_.is_notified(); }
  void subscribe(detail::Waker& w) override {
    std::lock_guard lk(n_.core_->mu);
    n_.core_->waiters.push(node_, w);
  }
  void unsubscribe() override {
    std::lock_guard lk(n_.core_->mu);
    n_.core_->waiters.remove(node_);
  }
  output take() { return {}; }

 private:
  Notified n_;
  detail::WaitNode node_;
};

inline Notified::WaitArm Notified::arm() const { return WaitArm(*this); }

// ---------------------------------------------------------------- cancellation

namespace detail {
struct TokenCore;
}

// Cooperative cancellation.  Cancelling a token cancels its children (and
// theirs), never its parent.  Copies share one token.
class CancellationToken {
 public:
  CancellationToken();  // a new root token

  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const;

  class CancelledArm;
  CancelledArm cancelled_arm() const;
  // Completes once cancelled.
  awaitable<void> cancelled() const;

  // Runs `aw` and cancels it (asio cancellation) when the token fires first:
  // then the result is nullopt (false for void).
  template <class T>
  auto run_until_cancelled(awaitable<T> aw) const
      -> awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>>;

  // Calls `f` once when cancelled (at once if already cancelled), on the
  // cancelling thread, outside the token's lock.  The registration ends
  // with the returned object.
  class Callback;
  [[nodiscard]] Callback on_cancel(std::function<void()> f) const;

  // Cancels the token when destroyed unless disarmed.
  class DropGuard;
  [[nodiscard]] DropGuard drop_guard() const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.core_ == b.core_;
  }

  detail::TokenCore* core() const { return core_.get(); }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenCore> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::TokenCore> core_;
};

namespace detail {
void token_subscribe(TokenCore* t, WaitNode& n, Waker& w);
void token_unsubscribe(TokenCore* t, WaitNode& n);
}  // namespace detail

class CancellationToken::CancelledArm final : public detail::ArmBase {
 public:
  using output = std::monostate;
  explicit CancelledArm(CancellationToken t) : token_(std::move(t)) {}
  CancelledArm(CancelledArm&& o) noexcept : token_(std::move(o.token_)) {}
  bool poll() override { return token_.is_cancelled(); }
  void subscribe(detail::Waker& w) override { detail::token_subscribe(token_.core(), node_, w); }
  void unsubscribe() override { detail::token_unsubscribe(token_.core(), node_); }
  output take() { return {}; }

 private:
  CancellationToken token_;
  detail::WaitNode node_;
};

inline CancellationToken::CancelledArm CancellationToken::cancelled_arm() const {
  return CancelledArm(*this);
}

class CancellationToken::Callback {
 public:
  Callback() = default;
  Callback(Callback&& o) noexcept : core_(std::move(o.core_)), id_(o.id_) { o.id_ = 0; }
  Callback& operator=(Callback&& o) noexcept;
  ~Callback();
  void reset();

 private:
  friend class CancellationToken;
  Callback(std::shared_ptr<detail::TokenCore> c, std::uint64_t id) : core_(std::move(c)), id_(id) {}
  std::shared_ptr<detail::TokenCore> core_;
  std::uint64_t id_ = 0;
};

class CancellationToken::DropGuard {
 public:
  explicit DropGuard(CancellationToken t) : token_(std::move(t)) {}
  DropGuard(DropGuard&& o) noexcept : token_(std::exchange(o.token_, std::nullopt)) {}
  DropGuard& operator=(DropGuard&&) = delete;
  ~DropGuard() {
    if (token_) token_->cancel();
  }
  CancellationToken disarm() {
    CancellationToken t = std::move(*token_);
    token_.reset();
    return t;
  }

 private:
  std::optional<CancellationToken> token_;
};

inline CancellationToken::DropGuard CancellationToken::drop_guard() const {
  return DropGuard(*this);
}

namespace detail {
// True when `body` completed before the token fired.
awaitable<bool> token_race(CancellationToken token, awaitable<void> body);

template <class T>
auto run_until_cancelled_impl(CancellationToken token, awaitable<T> aw)
    -> awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> {
  Slot<T> slot;
  bool body_won = co_await token_race(std::move(token), capture_into(std::move(aw), slot));
  if (body_won && slot.error) std::rethrow_exception(slot.error);
  if constexpr (std::is_void_v<T>) {
    co_return slot.done;
  } else {
    if (slot.has_value()) co_return std::optional<T>(slot.take());
    co_return std::optional<T>();
  }
}
}  // namespace detail

template <class T>
auto CancellationToken::run_until_cancelled(awaitable<T> aw) const
    -> awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> {
  return detail::run_until_cancelled_impl<T>(*this, std::move(aw));
}

// ---------------------------------------------------------------- spans

// Runs `aw` inside `span`: the span is entered on every resumption of the
// coroutine (and of the coroutines it awaits), on whichever thread that
// happens, and left when it suspends.  Tasks spawned from inside do not
// inherit it (give them SpawnOptions::span).
template <class T>
awaitable<T> with_span(diag::Span span, awaitable<T> aw) {
  if (span.is_none()) co_return co_await std::move(aw);
  detail::Slot<T> slot;
  co_await detail::run_in_span(std::move(span), detail::store_into(std::move(aw), slot));
  co_return slot.take();
}

// An executor that enters `span` around everything it runs (for spawning a
// task inside a span without an extra coroutine).
Executor in_span(Executor ex, diag::Span span);

}  // namespace util::rt
