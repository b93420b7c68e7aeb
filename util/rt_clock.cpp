// The runtime kit's clocks: the real and manual clocks, sleeps, intervals
// and timeouts with their deadline queues (one per manual clock, one per
// execution context on the real clock).

#include <map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/rt.hpp"
#include "util/rt_internal.hpp"

namespace util::rt {

namespace asio = boost::asio;

// ---------------------------------------------------------------- clocks

namespace detail {

class DeadlineRace;

// Deadlines of running timeouts, in deadline order; guarded by the owner's
// mutex.  A race removes its entry when it ends, so a timeout whose
// operation completes first costs one insertion and one removal.
class DeadlineQueue {
 public:
  using Map = std::multimap<Instant, DeadlineRace*>;
  void insert(DeadlineRace& r, Instant t);
  void erase(DeadlineRace& r);
  // Takes the entries due at `now`; those whose race is already going away
  // are dropped.
  void take_due(Instant now, std::vector<std::shared_ptr<DeadlineRace>>& out);
  std::size_t count_after(Instant now) const {
    return static_cast<std::size_t>(std::distance(map_.upper_bound(now), map_.end()));
  }
  std::optional<Instant> earliest() const {
    if (map_.empty()) return std::nullopt;
    return map_.begin()->first;
  }

 private:
  Map map_;
};

struct ManualCore {
  ManualCore(Instant start, SystemTime sys) : now(start), start(start), system_start(sys) {}
  mutable std::mutex mu;
  Instant now;
  Instant start;
  SystemTime system_start;
  WaitList sleepers;
  WaitList watchers;  // wait_sleepers()
  DeadlineQueue timeouts;
};

void manual_subscribe(ManualCore* m, WaitNode& n, Waker& w, Instant deadline) {
  std::lock_guard lk(m->mu);
  n.deadline = deadline;
  m->sleepers.push(n, w);
  m->watchers.wake_all();
}

void manual_unsubscribe(ManualCore* m, WaitNode& n) {
  std::lock_guard lk(m->mu);
  m->sleepers.remove(n);
}

namespace {
awaitable<void> real_sleep(Instant t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

class SleepersArm final : public ArmBase {
 public:
  using output = std::monostate;
  SleepersArm(std::shared_ptr<ManualCore> m, std::size_t n) : m_(std::move(m)), n_(n) {}
  SleepersArm(SleepersArm&& o) noexcept : m_(std::move(o.m_)), n_(o.n_) {}
  bool poll() override {
    std::lock_guard lk(m_->mu);
    return m_->sleepers.count_after(m_->now) + m_->timeouts.count_after(m_->now) >= n_;
  }
  void subscribe(Waker& w) override {
    std::lock_guard lk(m_->mu);
    m_->watchers.push(node_, w);
  }
  void unsubscribe() override {
    std::lock_guard lk(m_->mu);
    m_->watchers.remove(node_);
  }
  output take() { return {}; }

 private:
  std::shared_ptr<ManualCore> m_;
  std::size_t n_;
  WaitNode node_;
};
}  // namespace

// One timeout: the operation runs as a child coroutine on the caller's
// executor, cancellable through `child_signal`; the caller waits on a plain
// completion that the child's end resumes directly.  The deadline is an
// entry in a queue (the manual clock's, or the real-clock service of the
// caller's execution context), removed when the child ends first.  Every
// state change runs on the caller's executor (a strand for kit tasks).
class DeadlineRace : public std::enable_shared_from_this<DeadlineRace> {
 public:
  using Parent = asio::any_completion_handler<void()>;

  DeadlineRace(Executor e, Clock c) : ex(std::move(e)), clock(std::move(c)) {}
  DeadlineRace(const DeadlineRace&) = delete;
  DeadlineRace& operator=(const DeadlineRace&) = delete;
  ~DeadlineRace() { disarm(); }

  // The caller is suspended: keep its handler, forward its cancellation to
  // the child, start the child and the deadline.
  template <class Handler>
  void start(Handler handler, awaitable<void> body, Instant deadline);

  void child_done(std::exception_ptr e) {
    done = true;
    error = e;
    disarm();
    if (!parent) return;
    parent_slot.clear();
    Parent h = std::move(*parent);
    parent.reset();
    asio::dispatch(std::move(h));
  }
  void expire() {
    if (done || expired) return;
    expired = true;
    child_signal.emit(asio::cancellation_type::terminal);
  }
  // The context dropped the child before it ended: drop the caller too
  // (it owns nothing the child still uses).
  void abandon() {
    parent_slot = {};
    parent.reset();
  }

  DeadlineQueue::Map::iterator pos;
  bool queued = false;

  Executor ex;
  Clock clock;
  asio::cancellation_signal child_signal;
  asio::cancellation_slot parent_slot;
  std::optional<Parent> parent;
  std::exception_ptr error;
  bool done = false;
  bool expired = false;

 private:
  void arm(Instant deadline);
  void disarm();
  std::mutex* queue_mu_ = nullptr;
  DeadlineQueue* queue_ = nullptr;
};

void DeadlineQueue::insert(DeadlineRace& r, Instant t) {
  r.pos = map_.emplace(t, &r);
  r.queued = true;
}

void DeadlineQueue::erase(DeadlineRace& r) {
  if (!r.queued) return;
  map_.erase(r.pos);
  r.queued = false;
}

void DeadlineQueue::take_due(Instant now, std::vector<std::shared_ptr<DeadlineRace>>& out) {
  while (!map_.empty() && map_.begin()->first <= now) {
    DeadlineRace* r = map_.begin()->second;
    map_.erase(map_.begin());
    r->queued = false;
    // Null while the race is being destroyed (it waits on our lock).
    if (auto s = r->weak_from_this().lock()) out.push_back(std::move(s));
  }
}

namespace {

// The real-clock deadlines of one execution context: one Asio timer serves
// them all.  It is armed for the earliest deadline and left armed when that
// entry goes early; it then wakes once for nothing and re-arms for the
// next, so a stream of timeouts that complete first never touches it.
class DeadlineService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit DeadlineService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::mutex mu;
  DeadlineQueue queue;

  // Under `mu`.
  void arm_locked(const Executor& ex, Instant t) {
    if (shut_ || (armed_ && *armed_ <= t)) return;
    if (!timer_) {
      // Not on the caller's strand: the timer serves every task of the
      // context.
      timer_.emplace(context_executor(ex));
    }
    armed_ = t;
    std::uint64_t gen = ++generation_;
    timer_->expires_at(t);
    timer_->async_wait([this, gen](boost::system::error_code) { fired(gen); });
  }

 private:
  void fired(std::uint64_t gen) {
    std::vector<std::shared_ptr<DeadlineRace>> due;
    {
      std::lock_guard lk(mu);
      if (shut_ || gen != generation_) return;  // re-armed meanwhile
      armed_.reset();
      queue.take_due(std::chrono::steady_clock::now(), due);
      if (auto next = queue.earliest()) arm_locked(timer_->get_executor(), *next);
    }
    for (auto& r : due) asio::dispatch(r->ex, [r] { r->expire(); });
  }

  void shutdown() override {
    std::lock_guard lk(mu);
    shut_ = true;
    timer_.reset();
  }

  std::optional<asio::steady_timer> timer_;
  std::optional<Instant> armed_;
  std::uint64_t generation_ = 0;
  bool shut_ = false;
};

// Ends the race when the child ends; tells it when the context drops the
// child unfinished.
struct ChildDone {
  std::shared_ptr<DeadlineRace> r;
  explicit ChildDone(std::shared_ptr<DeadlineRace> race) : r(std::move(race)) {}
  ChildDone(ChildDone&& o) noexcept : r(std::move(o.r)) {}
  ChildDone& operator=(ChildDone&&) = delete;
  void operator()(std::exception_ptr e) {
    auto c = std::move(r);
    c->child_done(e);
  }
  ~ChildDone() {
    if (r) r->abandon();
  }
};

}  // namespace

template <class Handler>
void DeadlineRace::start(Handler handler, awaitable<void> body, Instant deadline) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  parent.emplace(std::move(handler));
  if (slot.is_connected()) {
    parent_slot = slot;
    parent_slot.assign([w = weak_from_this()](asio::cancellation_type t) {
      if (auto r = w.lock(); r && !r->done) r->child_signal.emit(t);
    });
  }
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(child_signal.slot(), ChildDone(shared_from_this())));
  if (!done) arm(deadline);
}

void DeadlineRace::arm(Instant deadline) {
  if (auto* m = clock.manual_core()) {
    bool due;
    {
      std::lock_guard lk(m->mu);
      due = deadline <= m->now;
      if (!due) {
        queue_mu_ = &m->mu;
        queue_ = &m->timeouts;
        m->timeouts.insert(*this, deadline);
        m->watchers.wake_all();
      }
    }
    if (due) asio::post(ex, [r = shared_from_this()] { r->expire(); });
    return;
  }
  auto& svc = asio::use_service<DeadlineService>(asio::query(ex, asio::execution::context));
  std::lock_guard lk(svc.mu);
  queue_mu_ = &svc.mu;
  queue_ = &svc.queue;
  svc.queue.insert(*this, deadline);
  svc.arm_locked(ex, deadline);
}

void DeadlineRace::disarm() {
  if (!queue_) return;
  std::lock_guard lk(*queue_mu_);
  queue_->erase(*this);
}

awaitable<bool> race_deadline(Clock clock, Instant deadline, awaitable<void> body) {
  auto ex = co_await asio::this_coro::executor;
  auto r = std::make_shared<DeadlineRace>(ex, std::move(clock));
  // Started from the initiation, so that a caller already cancelled throws
  // before the operation begins.
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&r, &body, deadline](auto handler) { r->start(std::move(handler), std::move(body), deadline); },
      asio::use_awaitable);
  co_await std::move(op);
  if (r->error) std::rethrow_exception(r->error);
  co_return !r->expired;
}

}  // namespace detail

Instant Clock::now() const {
  if (!manual_) return std::chrono::steady_clock::now();
  std::lock_guard lk(manual_->mu);
  return manual_->now;
}

SystemTime Clock::system_now() const {
  if (!manual_) return std::chrono::system_clock::now();
  std::lock_guard lk(manual_->mu);
  return manual_->system_start +
         std::chrono::duration_cast<SystemTime::duration>(manual_->now - manual_->start);
}

awaitable<void> Clock::sleep_until(Instant t) const {
  if (!manual_) return detail::real_sleep(t);
  return rt::wait(SleepArm(*this, t));
}

Interval Clock::interval(Duration period) const { return Interval(*this, now(), period); }
Interval Clock::interval_at(Instant start, Duration period) const {
  return Interval(*this, start, period);
}

Interval::Interval(Clock clock, Instant start, Duration period)
    : clock_(std::move(clock)), next_(start), period_(period) {
  if (period <= Duration::zero()) util::panic("interval period must be positive");
}

awaitable<Instant> Interval::tick() { return rt::wait(tick_arm()); }

void Interval::reset() { next_ = clock_.now() + period_; }

Instant Interval::consume(Instant now) {
  Instant due = next_;
  switch (missed_) {
    case MissedTick::Burst:
      next_ = due + period_;
      break;
    case MissedTick::Delay:
      next_ = (now > due ? now : due) + period_;
      break;
    case MissedTick::Skip:
      if (now > due)
        next_ = due + ((now - due) / period_ + 1) * period_;
      else
        next_ = due + period_;
      break;
  }
  return due;
}

ManualClock::ManualClock()
    : ManualClock(std::chrono::steady_clock::now(), std::chrono::system_clock::now()) {}

ManualClock::ManualClock(Instant start, SystemTime system_start)
    : core_(std::make_shared<detail::ManualCore>(start, system_start)) {}

Instant ManualClock::now() const {
  std::lock_guard lk(core_->mu);
  return core_->now;
}

namespace {
// Sets the manual time by `set` and fires what is due.
template <class F>
void manual_move(detail::ManualCore& m, F set) {
  std::vector<std::shared_ptr<detail::DeadlineRace>> due;
  {
    std::lock_guard lk(m.mu);
    set(m.now);
    m.sleepers.wake_due(m.now);
    m.timeouts.take_due(m.now, due);
  }
  // Each timeout is cancelled from its own executor.
  for (auto& r : due) asio::post(r->ex, [r] { r->expire(); });
}
}  // namespace

void ManualClock::advance(Duration d) {
  manual_move(*core_, [d](Instant& now) { now += d; });
}

void ManualClock::advance_to(Instant t) {
  manual_move(*core_, [t](Instant& now) {
    if (t > now) now = t;
  });
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lk(core_->mu);
  return core_->sleepers.count_after(core_->now) + core_->timeouts.count_after(core_->now);
}

awaitable<void> ManualClock::wait_sleepers(std::size_t n) const {
  return rt::wait(detail::SleepersArm(core_, n));
}

}  // namespace util::rt
