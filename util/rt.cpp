// The runtime kit's non-template parts: parking, select, tokens, tasks,
// pools, the runtime and generators (the clocks and timeouts are in
// rt_clock.cpp).  Everything Asio-heavy is instantiated here once.

#include "util/rt.hpp"
#include "util/rt_task_error.hpp"
#include "util/ring_queue.hpp"
#include "util/rt_internal.hpp"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace util::rt {

namespace asio = boost::asio;

namespace detail {

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// ---------------------------------------------------------------- parking

class ParkService;

class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker();

  void wake() {
    std::unique_lock lk(mu_);
    notified_ = true;
    if (timer_parked_) {
      timer_->cancel();
      return;
    }
    if (parked_) {
      Parked p = take();
      lk.unlock();
      resume(std::move(p), {});
    }
  }
  void add_deadline(Instant t) {
    std::lock_guard lk(mu_);
    if (!deadline_ || t < *deadline_) deadline_ = t;
  }

  // Returns once woken or the real-clock deadline passed; throws
  // operation_aborted when the coroutine is cancelled meanwhile.
  awaitable<void> park();

 private:
  friend class ParkService;
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct Parked {
    Handler handler;
    std::optional<Executor> work;
  };
  struct Cancel {
    Waker* w;
    void operator()(asio::cancellation_type) {
      std::unique_lock lk(w->mu_);
      if (!w->parked_) return;
      Parked p = w->take();
      lk.unlock();
      resume(std::move(p), asio::error::operation_aborted);
    }
  };

  // Under mu_.
  Parked take() {
    Parked p{std::move(*handler_), std::move(work_)};
    handler_.reset();
    work_.reset();
    parked_ = false;
    return p;
  }
  // Runs the handler on its own executor (the one `work` tracks), as a
  // continuation: from a worker of the same context it runs on that worker
  // next instead of waking another thread.
  static void resume(Parked p, boost::system::error_code ec) {
    asio::defer(*p.work, [h = std::move(p.handler), ec]() mutable { std::move(h)(ec); });
  }

  std::mutex mu_;
  bool notified_ = false;
  bool parked_ = false;
  bool timer_parked_ = false;
  std::optional<Instant> deadline_;
  std::optional<asio::steady_timer> timer_;
  std::optional<Handler> handler_;
  std::optional<Executor> work_;  // keeps the context running while parked
  ParkService* service_ = nullptr;
  Waker* svc_prev_ = nullptr;
  Waker* svc_next_ = nullptr;
};

// Knows the coroutines parked on one execution context, so that tearing the
// context down drops them (their frames own the wakers that hold them).
class ParkService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(Waker* w) {
    std::lock_guard lk(mu_);
    w->svc_prev_ = nullptr;
    w->svc_next_ = head_;
    if (head_) head_->svc_prev_ = w;
    head_ = w;
  }
  void remove(Waker* w) {
    std::lock_guard lk(mu_);
    if (w->svc_prev_)
      w->svc_prev_->svc_next_ = w->svc_next_;
    else if (head_ == w)
      head_ = w->svc_next_;
    if (w->svc_next_) w->svc_next_->svc_prev_ = w->svc_prev_;
    w->svc_prev_ = w->svc_next_ = nullptr;
  }

 private:
  void shutdown() override {
    std::vector<Waker::Parked> dropped;
    {
      std::lock_guard lk(mu_);
      for (Waker* w = head_; w; w = w->svc_next_) {
        std::lock_guard wl(w->mu_);
        if (w->parked_) dropped.push_back(w->take());
      }
    }
    dropped.clear();  // destroys the parked coroutines, outside the locks
  }

  std::mutex mu_;
  Waker* head_ = nullptr;
};

Waker::~Waker() {
  if (service_) service_->remove(this);
}

namespace {
// Ends a wait's initiation.  Once the waker's lock is free, another thread
// can resume the parked coroutine, which may end and free the frame that
// holds `lk`: so the lock object lets go of the mutex first, and the
// unlock is the last touch.  (unique_lock::unlock writes its flag after
// the unlock.)
void release_frame_lock(std::unique_lock<std::mutex>& lk) { lk.release()->unlock(); }
}  // namespace

awaitable<void> Waker::park() {
  auto ex = co_await asio::this_coro::executor;
  if (!service_) {
    service_ = &asio::use_service<ParkService>(asio::query(ex, asio::execution::context));
    service_->add(this);
  }
  std::unique_lock lk(mu_);
  if (notified_) {
    notified_ = false;
    co_return;
  }
  using Token = const asio::as_tuple_t<asio::use_awaitable_t<>>;
  // The wait starts under the lock, so a wake() cannot slip in between the
  // check above and the wait.
  if (deadline_) {
    if (!timer_) timer_.emplace(ex);
    timer_->expires_at(*deadline_);
    auto [ec] = co_await asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, &lk](auto handler) {
          timer_->async_wait(std::move(handler));
          timer_parked_ = true;
          release_frame_lock(lk);
        },
        asio::as_tuple(asio::use_awaitable));
    lk = std::unique_lock(mu_);
    timer_parked_ = false;
    bool woken = std::exchange(notified_, false);
    lk.unlock();
    if (woken || !ec) co_return;
    throw_aborted();
  }
  auto [ec] = co_await asio::async_initiate<Token, void(boost::system::error_code)>(
      [this, &lk](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        work_.emplace(asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked));
        handler_.emplace(std::move(handler));
        parked_ = true;
        if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{this});
        release_frame_lock(lk);
      },
      asio::as_tuple(asio::use_awaitable));
  (void)ec;
  lk = std::unique_lock(mu_);
  bool woken = std::exchange(notified_, false);
  lk.unlock();
  if (woken) co_return;
  throw_aborted();
}

void add_real_deadline(Waker& w, Instant t) { w.add_deadline(t); }

void WaitList::push(WaitNode& n, Waker& w) {
  if (n.linked) remove(n);
  n.waker = &w;
  n.next = nullptr;
  n.prev = tail_;
  if (tail_)
    tail_->next = &n;
  else
    head_ = &n;
  tail_ = &n;
  n.linked = true;
  n.woken = false;
  ++size_;
}

bool WaitList::remove(WaitNode& n) {
  if (!n.linked) return false;
  if (n.prev)
    n.prev->next = n.next;
  else
    head_ = n.next;
  if (n.next)
    n.next->prev = n.prev;
  else
    tail_ = n.prev;
  n.prev = n.next = nullptr;
  n.linked = false;
  --size_;
  return std::exchange(n.woken, false);
}

void WaitList::wake_all() {
  for (WaitNode* n = head_; n; n = n->next) n->waker->wake();
}

void WaitList::wake_one() {
  for (WaitNode* n = head_; n; n = n->next) {
    if (n->woken) continue;
    n->woken = true;
    n->waker->wake();
    return;
  }
}

void WaitList::wake_due(Instant now) {
  for (WaitNode* n = head_; n; n = n->next)
    if (n->deadline <= now) n->waker->wake();
}

std::size_t WaitList::count_after(Instant now) const {
  std::size_t c = 0;
  for (WaitNode* n = head_; n; n = n->next)
    if (n->deadline > now) ++c;
  return c;
}

std::size_t random_index(std::size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

awaitable<std::size_t> wait_arms(ArmBase* const* arms, std::size_t n, bool random) {
  auto poll_round = [&]() -> std::optional<std::size_t> {
    std::size_t start = random ? random_index(n) : 0;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = (start + k) % n;
      if (arms[i]->poll()) return i;
    }
    return std::nullopt;
  };
  if (auto i = poll_round()) co_return *i;

  Waker waker;
  struct Subscriptions {
    ArmBase* const* arms;
    std::size_t count = 0;
    ~Subscriptions() {
      for (std::size_t i = 0; i < count; ++i) arms[i]->unsubscribe();
    }
  } subs{arms};
  for (std::size_t i = 0; i < n; ++i) {
    arms[i]->subscribe(waker);
    subs.count = i + 1;
  }
  // Registered first, polled second: a change after the poll wakes us.
  for (;;) {
    if (auto i = poll_round()) co_return *i;
    co_await waker.park();
  }
}

awaitable<std::size_t> race2(awaitable<void> a, awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, e1] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                      asio::co_spawn(ex, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  std::size_t winner = order[0];
  std::exception_ptr e = winner == 0 ? e0 : e1;
  if (e) std::rethrow_exception(e);
  co_return winner;
}

// ---------------------------------------------------------------- spans

// Wraps an executor so that every function it runs executes inside a span.
// Completions of operations started by a coroutine on this executor go
// through execute(), so the span is entered on every resumption.
class SpanExecutor {
 public:
  SpanExecutor(Executor inner, diag::Span span) : inner_(std::move(inner)), span_(std::move(span)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([span = span_, f = std::forward<F>(f)]() mutable {
      // Work dispatched inline from inside the span is already in it.
      const auto& entered = diag::current_spans();
      if (!entered.empty() && entered.back().get() == span.data()) {
        std::move(f)();
        return;
      }
      auto guard = span.enter();
      std::move(f)();
    });
  }

  const Executor& inner() const { return inner_; }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_.data() == b.span_.data();
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

  template <class P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const Executor&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> decltype(SpanExecutor(asio::require(std::declval<const Executor&>(), p), diag::Span())) {
    return SpanExecutor(asio::require(inner_, p), span_);
  }
  template <class P>
  auto prefer(const P& p) const
      -> decltype(SpanExecutor(asio::prefer(std::declval<const Executor&>(), p), diag::Span())) {
    return SpanExecutor(asio::prefer(inner_, p), span_);
  }

 private:
  Executor inner_;
  diag::Span span_;
};

awaitable<void> run_in_span(diag::Span span, awaitable<void> body) {
  auto ex = co_await asio::this_coro::executor;
  std::exception_ptr error;
  try {
    co_await asio::co_spawn(Executor(SpanExecutor(ex, std::move(span))), std::move(body),
                            asio::use_awaitable);
  } catch (...) {
    error = std::current_exception();
  }
  // The completion may have resumed us inline, still inside the span:
  // continue from a fresh handler so the caller runs outside it.
  co_await asio::post(ex, asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

// `ex` without the strands and spans around the context's own executor.
Executor context_executor(Executor ex) {
  for (;;) {
    if (auto* s = ex.target<SpanExecutor>())
      ex = s->inner();
    else if (auto* st = ex.target<asio::strand<asio::io_context::executor_type>>())
      ex = st->get_inner_executor();
    else if (auto* st2 = ex.target<asio::strand<Executor>>())
      ex = st2->get_inner_executor();
    else
      return ex;
  }
}

}  // namespace detail

Executor in_span(Executor ex, diag::Span span) {
  if (span.is_none()) return ex;
  return Executor(detail::SpanExecutor(std::move(ex), std::move(span)));
}

awaitable<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// ---------------------------------------------------------------- notify

void Notify::notify_waiters() const {
  std::lock_guard lk(core_->mu);
  core_->generation.fetch_add(1, std::memory_order_acq_rel);
  core_->waiters.wake_all();
}

Notified Notify::notified() const {
  return Notified(core_, core_->generation.load(std::memory_order_acquire));
}

awaitable<void> Notify::wait() const { return notified().wait(); }

awaitable<void> Notified::wait() const { return rt::wait(arm()); }

// ---------------------------------------------------------------- cancellation

namespace detail {

struct TokenCore {
  std::mutex mu;
  std::atomic<bool> cancelled{false};
  std::shared_ptr<TokenCore> parent;  // keeps the chain that can cancel us alive
  std::vector<std::weak_ptr<TokenCore>> children;
  WaitList waiters;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t next_callback = 1;

  void cancel() {
    std::vector<std::shared_ptr<TokenCore>> kids;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lk(mu);
      if (cancelled.load(std::memory_order_relaxed)) return;
      cancelled.store(true, std::memory_order_release);
      waiters.wake_all();
      for (auto& c : children)
        if (auto k = c.lock()) kids.push_back(std::move(k));
      children.clear();
      cbs.swap(callbacks);
    }
    for (auto& cb : cbs) cb.second();
    for (auto& k : kids) k->cancel();
  }
};

void token_subscribe(TokenCore* t, WaitNode& n, Waker& w) {
  std::lock_guard lk(t->mu);
  t->waiters.push(n, w);
}

void token_unsubscribe(TokenCore* t, WaitNode& n) {
  std::lock_guard lk(t->mu);
  t->waiters.remove(n);
}

awaitable<bool> token_race(CancellationToken token, awaitable<void> body) {
  if (token.is_cancelled()) co_return false;
  std::size_t w = co_await race2(std::move(body), token.cancelled());
  co_return w == 0;
}

}  // namespace detail

CancellationToken::CancellationToken() : core_(std::make_shared<detail::TokenCore>()) {}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<detail::TokenCore>();
  c->parent = core_;
  std::lock_guard lk(core_->mu);
  if (core_->cancelled.load(std::memory_order_relaxed)) {
    c->cancelled.store(true, std::memory_order_relaxed);
  } else {
    std::erase_if(core_->children, [](const auto& w) { return w.expired(); });
    core_->children.push_back(c);
  }
  return CancellationToken(std::move(c));
}

void CancellationToken::cancel() const { core_->cancel(); }

bool CancellationToken::is_cancelled() const {
  return core_->cancelled.load(std::memory_order_acquire);
}

awaitable<void> CancellationToken::cancelled() const { return rt::wait(cancelled_arm()); }

CancellationToken::Callback CancellationToken::on_cancel(std::function<void()> f) const {
  {
    std::lock_guard lk(core_->mu);
    if (!core_->cancelled.load(std::memory_order_relaxed)) {
      std::uint64_t id = core_->next_callback++;
      core_->callbacks.emplace_back(id, std::move(f));
      return Callback(core_, id);
    }
  }
  f();
  return Callback();
}

CancellationToken::Callback& CancellationToken::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    reset();
    core_ = std::move(o.core_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CancellationToken::Callback::~Callback() { reset(); }

void CancellationToken::Callback::reset() {
  if (!core_) return;
  {
    std::lock_guard lk(core_->mu);
    std::erase_if(core_->callbacks, [&](const auto& c) { return c.first == id_; });
  }
  core_.reset();
  id_ = 0;
}

// ---------------------------------------------------------------- watch cells

void detail::CellsArmBase::subscribe(Waker& w) {
  nodes_.assign(cells_.size(), WaitNode{});
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    std::lock_guard lk(cells_[i]->mu);
    cells_[i]->changed_w.push(nodes_[i], w);
  }
}

void detail::CellsArmBase::unsubscribe() {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    std::lock_guard lk(cells_[i]->mu);
    cells_[i]->changed_w.remove(nodes_[i]);
  }
}

// ---------------------------------------------------------------- tasks

std::pair<std::string_view, std::string_view> error_names(JoinKind k) {
  switch (k) {
    case JoinKind::Cancelled: return {"JoinError", "Cancelled"};
    case JoinKind::Aborted: return {"JoinError", "Aborted"};
    case JoinKind::Panicked: return {"JoinError", "Panicked"};
  }
  return {"JoinError", "Cancelled"};
}

namespace {
std::string join_text(JoinKind kind, TaskId id, const std::string& msg) {
  switch (kind) {
    case JoinKind::Cancelled: return fmt::format("task {} was cancelled", id);
    case JoinKind::Aborted: return fmt::format("task {} was aborted", id);
    case JoinKind::Panicked: return fmt::format("task {} panicked with message \"{}\"", id, msg);
  }
  return {};
}
std::atomic<TaskId> g_next_task_id{1};
}  // namespace

JoinError::JoinError(JoinKind kind, TaskId id, std::string panic_message, std::source_location loc)
    : TypedError<JoinKind>(kind, join_text(kind, id, panic_message), loc),
      id_(id),
      panic_(std::move(panic_message)) {
  with_meta("id", std::to_string(id));
}

namespace detail {

struct TaskCore::Impl {
  std::mutex emit_mu;
  asio::cancellation_signal signal;
  Executor ex;  // the task's own executor
};

struct SetCore {
  std::mutex mu;
  std::unordered_map<TaskId, std::shared_ptr<TaskCore>> live;
  std::deque<std::shared_ptr<TaskCore>> done;
  WaitList waiters;
};

TaskCore::TaskCore() : id(g_next_task_id.fetch_add(1)), impl(std::make_unique<Impl>()) {}
TaskCore::~TaskCore() = default;

void TaskCore::abort() {
  {
    std::lock_guard lk(mu);
    if (done || abort_requested) return;
    abort_requested = true;
  }
  // Emitted on the task's executor, with the core kept alive: the
  // cancellation handler asio installs defers to that executor and refers
  // to the signal's storage.
  asio::dispatch(impl->ex, [self = shared_from_this()] {
    std::lock_guard lk(self->impl->emit_mu);
    self->impl->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::is_done() {
  std::lock_guard lk(mu);
  return done;
}

JoinError TaskCore::error() const { return JoinError(kind, id, message); }

void task_subscribe(TaskCore* t, WaitNode& n, Waker& w) {
  std::lock_guard lk(t->mu);
  t->join_w.push(n, w);
}

void task_unsubscribe(TaskCore* t, WaitNode& n) {
  std::lock_guard lk(t->mu);
  t->join_w.remove(n);
}

namespace {

void set_task_done(SetCore& s, const std::shared_ptr<TaskCore>& t) {
  std::lock_guard lk(s.mu);
  if (s.live.erase(t->id)) {
    s.done.push_back(t);
    s.waiters.wake_all();
  }
}

}  // namespace
}  // namespace detail

void classify_task_exception(std::exception_ptr e, JoinKind& kind, std::string& message) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == asio::error::operation_aborted) {
      kind = JoinKind::Cancelled;
    } else {
      kind = JoinKind::Panicked;
      message = se.what();
    }
  } catch (const std::exception& x) {
    kind = JoinKind::Panicked;
    message = x.what();
  } catch (...) {
    kind = JoinKind::Panicked;
    message = "unknown exception";
  }
}

namespace detail {
namespace {

// `abandoned`: the runtime dropped the task before it ended.
void finish_task(const std::shared_ptr<TaskCore>& t, std::exception_ptr e, bool abandoned) {
  std::shared_ptr<SetCore> set;
  bool report = false;
  {
    std::lock_guard lk(t->mu);
    if (t->done) return;
    t->done = true;
    if (abandoned) {
      t->failed = true;
      t->kind = t->abort_requested ? JoinKind::Aborted : JoinKind::Cancelled;
    } else if (t->cancelled_by_token && !t->body_done) {
      t->failed = true;
      t->kind = JoinKind::Cancelled;
    } else if (e) {
      t->failed = true;
      classify_task_exception(e, t->kind, t->message);
      if (t->kind == JoinKind::Cancelled && t->abort_requested) t->kind = JoinKind::Aborted;
    }
    t->join_w.wake_all();
    set = t->set.lock();
    report = t->detached && t->failed && t->kind == JoinKind::Panicked;
  }
  if (set) set_task_done(*set, t);
  if (report) {
    std::string text = join_text(JoinKind::Panicked, t->id, t->message);
    diag::error("util::rt", text);
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

// Completion of a task; also tells when the runtime drops it unfinished.
struct TaskDone {
  std::shared_ptr<TaskCore> t;
  explicit TaskDone(std::shared_ptr<TaskCore> c) : t(std::move(c)) {}
  TaskDone(TaskDone&& o) noexcept : t(std::move(o.t)) {}
  TaskDone& operator=(TaskDone&&) = delete;
  void operator()(std::exception_ptr e) {
    auto c = std::move(t);
    finish_task(c, e, false);
  }
  ~TaskDone() {
    if (t) finish_task(t, nullptr, true);
  }
};

awaitable<void> mark_done(TaskCore* t, awaitable<void> body) {
  co_await std::move(body);
  t->body_done = true;
}

awaitable<void> task_main(TaskCore* t, awaitable<void> body, std::optional<CancellationToken> token) {
  {
    std::lock_guard lk(t->mu);
    if (t->abort_requested) throw_aborted();
  }
  if (!token) {
    co_await std::move(body);
    t->body_done = true;
    co_return;
  }
  if (token->is_cancelled()) {
    t->cancelled_by_token = true;
    co_return;
  }
  std::size_t w = co_await race2(mark_done(t, std::move(body)), token->cancelled());
  if (w == 1) t->cancelled_by_token = true;
}

}  // namespace

void start_task(const std::shared_ptr<TaskCore>& core, Executor ex, awaitable<void> body,
                SpawnOptions opts) {
  // A task does not inherit the spawner's spans; it gets only its own.
  while (auto* s = ex.target<SpanExecutor>()) ex = Executor(s->inner());
  Executor run = opts.own_strand ? Executor(asio::make_strand(ex)) : std::move(ex);
  if (!opts.span.is_none()) run = Executor(SpanExecutor(std::move(run), std::move(opts.span)));
  std::lock_guard lk(core->impl->emit_mu);
  core->impl->ex = run;
  asio::co_spawn(run, task_main(core.get(), std::move(body), std::move(opts.token)),
                 asio::bind_cancellation_slot(core->impl->signal.slot(),
                                              asio::bind_executor(run, TaskDone(core))));
}

std::shared_ptr<SetCore> set_make() { return std::make_shared<SetCore>(); }

void set_add(SetCore& s, const std::shared_ptr<TaskCore>& t) {
  std::lock_guard lk(s.mu);
  s.live.emplace(t->id, t);
}

bool set_poll(SetCore& s, std::shared_ptr<TaskCore>& out) {
  std::lock_guard lk(s.mu);
  if (!s.done.empty()) {
    out = std::move(s.done.front());
    s.done.pop_front();
    return true;
  }
  if (s.live.empty()) {
    out.reset();
    return true;
  }
  return false;
}

void set_subscribe(SetCore& s, WaitNode& n, Waker& w) {
  std::lock_guard lk(s.mu);
  s.waiters.push(n, w);
}

void set_unsubscribe(SetCore& s, WaitNode& n) {
  std::lock_guard lk(s.mu);
  s.waiters.remove(n);
}

std::size_t set_len(SetCore& s) {
  std::lock_guard lk(s.mu);
  return s.live.size() + s.done.size();
}

void set_abort_all(SetCore& s) {
  std::vector<std::shared_ptr<TaskCore>> live;
  {
    std::lock_guard lk(s.mu);
    for (auto& [id, t] : s.live) live.push_back(t);
  }
  for (auto& t : live) t->abort();
}

void set_detach_all(SetCore& s) {
  std::unordered_map<TaskId, std::shared_ptr<TaskCore>> live;
  {
    std::lock_guard lk(s.mu);
    live.swap(s.live);
    s.waiters.wake_all();
  }
  for (auto& [id, t] : live) {
    std::lock_guard lk(t->mu);
    t->set.reset();
    t->detached = true;
  }
}

}  // namespace detail

// ---------------------------------------------------------------- threads

namespace {
thread_local std::string t_thread_name;

std::string os_name_for(const ThreadName& n) {
  std::string os = n.os.empty() ? n.full : n.os;
  if (os.size() > 15) {
    std::size_t cut = 15;
    while (cut > 0 && (static_cast<unsigned char>(os[cut]) & 0xC0) == 0x80) --cut;
    os.resize(cut);
  }
  return os;
}
}  // namespace

ThreadNamer numbered_names(std::string prefix, std::string os_prefix) {
  auto counter = std::make_shared<std::atomic<std::size_t>>(0);
  return [prefix = std::move(prefix), os_prefix = std::move(os_prefix), counter] {
    std::size_t i = counter->fetch_add(1);
    return ThreadName{fmt::format("{}-{}", prefix, i),
                      os_prefix.empty() ? std::string() : fmt::format("{}-{}", os_prefix, i)};
  };
}

void set_current_thread_name(const ThreadName& name) {
  t_thread_name = name.full;
  std::string os = os_name_for(name);
  pthread_setname_np(pthread_self(), os.c_str());
}

std::string os_thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

std::string current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  return os_thread_name();
}

std::thread spawn_thread(ThreadName name, std::function<void()> f) {
  return std::thread([name = std::move(name), f = std::move(f)] {
    set_current_thread_name(name);
    f();
  });
}

// ---------------------------------------------------------------- blocking pool

namespace detail {

thread_local PoolCore* t_pool = nullptr;

// An idle worker waits on a semaphore of its own, and a job is handed to
// the worker that went idle last.  With one condition variable for all of
// them, a thread that handed over a job could block inside
// pthread_cond_signal (glibc waits there for older waiters to leave their
// group): the thread driving a fetch did so dozens of times a GiB.  A
// semaphore's post never blocks, and with one waiter to a semaphore no
// wake-up goes to the wrong waiter.
struct Idler {
  Idler() { ::sem_init(&sem, 0, 0); }
  ~Idler() { ::sem_destroy(&sem); }
  Idler(const Idler&) = delete;
  Idler& operator=(const Idler&) = delete;

  // Whether the semaphore was posted within `d` (a day at most).
  bool wait_for(Duration d) {
    d = std::min<Duration>(d, std::chrono::hours(24));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    timespec at{};
    ::clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += static_cast<time_t>(secs.count());
    at.tv_nsec += static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count());
    if (at.tv_nsec >= 1000000000L) {
      at.tv_nsec -= 1000000000L;
      ++at.tv_sec;
    }
    for (;;) {
      if (::sem_clockwait(&sem, CLOCK_MONOTONIC, &at) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

  sem_t sem;
  // Set, under the pool's lock, before the post: a job to run, or nothing
  // when the pool stops.  Read under the lock, or after the post.
  bool handed = false;
  std::move_only_function<void()> job;
};

struct PoolCore : std::enable_shared_from_this<PoolCore> {
  std::mutex mu;
  std::condition_variable exit_cv;
  RingQueue<std::move_only_function<void()>> jobs;
  std::vector<Idler*> idlers;  // the one that went idle last at the back
  std::size_t threads = 0;
  bool stopping = false;
  BlockingOptions opts;

  static void run(std::move_only_function<void()>& job) {
    if (!job) return;  // woken to stop
    try {
      job();
    } catch (const std::exception& e) {
      diag::error("util::rt", fmt::format("blocking job failed: {}", e.what()));
    } catch (...) {
      diag::error("util::rt", "blocking job failed");
    }
    job = nullptr;
  }

  void worker() {
    t_pool = this;
    std::unique_lock lk(mu);
    for (;;) {
      if (!jobs.empty()) {
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lk.unlock();
        run(job);
        lk.lock();
        continue;
      }
      if (stopping) break;
      Idler me;
      idlers.push_back(&me);
      lk.unlock();
      if (!me.wait_for(opts.keep_alive)) {
        lk.lock();
        if (!me.handed) {
          std::erase(idlers, &me);
          break;  // idle for keep_alive
        }
        // Handed over as the wait timed out: the post is done (under the
        // lock), the job is here.
        lk.unlock();
      }
      // The job was handed over before the post, so it needs no lock.  The
      // poster holds the lock until the post returns, so `me` outlives it:
      // it goes only after the lock is taken again.
      run(me.job);
      lk.lock();
    }
    --threads;
    exit_cv.notify_all();
    t_pool = nullptr;
  }

  // Under the lock: hands `job` to the worker that went idle last, if any.
  bool hand_over(std::move_only_function<void()>& job) {
    if (idlers.empty()) return false;
    Idler* w = idlers.back();
    idlers.pop_back();
    w->job = std::move(job);
    w->handed = true;
    ::sem_post(&w->sem);
    return true;
  }
};

}  // namespace detail

BlockingPool::BlockingPool(BlockingOptions opts) : core_(std::make_shared<detail::PoolCore>()) {
  if (opts.max_threads == 0) util::panic("blocking pool needs at least one thread");
  if (!opts.name) opts.name = numbered_names("rt-blocking");
  core_->opts = std::move(opts);
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::execute(std::move_only_function<void()> job) {
  std::unique_lock lk(core_->mu);
  if (core_->stopping) {
    lk.unlock();
    return;  // the job is dropped here, outside the lock
  }
  if (core_->hand_over(job)) return;
  core_->jobs.push_back(std::move(job));
  // No worker is idle: a new one takes the job, or the next to finish.
  if (core_->threads < core_->opts.max_threads) {
    ++core_->threads;
    ThreadName name = core_->opts.name();
    std::thread([c = core_, name = std::move(name)] {
      set_current_thread_name(name);
      c->worker();
    }).detach();
  }
}

void BlockingPool::shutdown() {
  RingQueue<std::move_only_function<void()>> dropped;
  std::unique_lock lk(core_->mu);
  core_->stopping = true;
  dropped.swap(core_->jobs);
  while (!core_->idlers.empty()) {
    std::move_only_function<void()> none;
    core_->hand_over(none);
  }
  if (detail::t_pool != core_.get())
    core_->exit_cv.wait(lk, [&] { return core_->threads == 0; });
  lk.unlock();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lk(core_->mu);
  return core_->threads;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lk(core_->mu);
  return core_->idlers.size();
}

BlockingPool& default_blocking_pool() {
  static BlockingPool pool;
  return pool;
}

// ---------------------------------------------------------------- runtime

namespace detail {

// io_context with the teardown of pending work reachable.
struct Context : asio::io_context {
  using asio::io_context::io_context;
  using asio::execution_context::shutdown;
};

thread_local RuntimeCore* t_runtime = nullptr;

// How often an idle runtime looks at its queue of its own accord.  Idle
// workers wait on one condition variable, and the glibc of Debian 12 (2.36)
// can lose a pthread_cond_signal to it: the signal goes to an older group of
// waiters that has none left, and the workers sleep on beside the handler
// that was posted from outside the runtime, until something else wakes one
// (perhaps never).  A timer due every RECHECK keeps one worker in the reactor
// with a deadline, and when it wakes it runs what is queued itself: a lost
// signal costs at most that long.
constexpr std::chrono::milliseconds RECHECK{200};

struct RuntimeCore {
  explicit RuntimeCore(std::size_t n) : ctx(static_cast<int>(n)), work(asio::make_work_guard(ctx)) {}
  Context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::steady_timer> recheck;  // after ctx: goes before it
  std::mutex mu;
  std::vector<std::thread> threads;
  std::size_t thread_count = 0;
  bool stopped = false;
  bool detached = false;  // stopped without waiting: the workers tear down
  Clock clock;
};

namespace {
// Runs on a worker (which holds the core) or is dropped with the context.
void arm_recheck(RuntimeCore* c) {
  c->recheck->expires_after(RECHECK);
  c->recheck->async_wait([c](boost::system::error_code ec) {
    if (!ec) arm_recheck(c);
  });
}

struct BlockState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  std::exception_ptr error;
};

struct BlockDone {
  std::shared_ptr<BlockState> s;
  explicit BlockDone(std::shared_ptr<BlockState> st) : s(std::move(st)) {}
  BlockDone(BlockDone&& o) noexcept : s(std::move(o.s)) {}
  BlockDone& operator=(BlockDone&&) = delete;
  void operator()(std::exception_ptr e) {
    auto st = std::move(s);
    std::lock_guard lk(st->mu);
    st->done = true;
    st->error = e;
    st->cv.notify_all();
  }
  ~BlockDone() {
    if (!s) return;
    std::lock_guard lk(s->mu);
    s->done = true;
    s->abandoned = true;
    s->cv.notify_all();
  }
};
}  // namespace

void block_on_core(RuntimeCore& rt, awaitable<void> body) {
  if (t_runtime == &rt) util::panic("block_on called on a thread of the same runtime");
  {
    std::lock_guard lk(rt.mu);
    if (rt.stopped) throw_aborted();
  }
  auto st = std::make_shared<BlockState>();
  asio::co_spawn(asio::make_strand(rt.ctx), std::move(body), BlockDone(st));
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->done; });
  if (st->abandoned) throw_aborted();
  if (st->error) std::rethrow_exception(st->error);
}

void block_on_local(awaitable<void> body) {
  Context ctx(1);
  auto st = std::make_shared<BlockState>();
  asio::co_spawn(ctx, std::move(body), [&ctx, st](std::exception_ptr e) {
    st->done = true;
    st->error = e;
    ctx.stop();
  });
  ctx.run();
  ctx.shutdown();
  if (!st->done) throw_aborted();
  if (st->error) std::rethrow_exception(st->error);
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions opts) {
  std::size_t n = opts.threads ? opts.threads : std::max(1u, std::thread::hardware_concurrency());
  core_ = std::make_shared<detail::RuntimeCore>(n);
  core_->clock = std::move(opts.clock);
  core_->thread_count = n;
  core_->recheck.emplace(core_->ctx);
  detail::arm_recheck(core_.get());
  ThreadNamer namer = opts.name ? std::move(opts.name) : numbered_names("rt-worker");
  for (std::size_t i = 0; i < n; ++i) {
    ThreadName name = namer();
    core_->threads.emplace_back([c = core_, name = std::move(name)] {
      set_current_thread_name(name);
      detail::t_runtime = c.get();
      c->ctx.run();
      detail::t_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() {
  if (!core_) return;
  if (in_worker_thread())
    shutdown_background();
  else
    shutdown();
}

Executor Runtime::executor() const { return core_->ctx.get_executor(); }
const Clock& Runtime::clock() const { return core_->clock; }
std::size_t Runtime::thread_count() const { return core_->thread_count; }
bool Runtime::in_worker_thread() const { return detail::t_runtime == core_.get(); }

void Runtime::shutdown() {
  if (in_worker_thread()) {
    shutdown_background();
    return;
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(core_->mu);
    if (core_->detached) return;
    core_->stopped = true;
    core_->work.reset();
    threads.swap(core_->threads);
  }
  core_->ctx.stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // The pending tasks go now, on this thread.
  core_->ctx.shutdown();
}

void Runtime::shutdown_background() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(core_->mu);
    if (core_->detached) return;
    core_->stopped = true;
    core_->detached = true;
    core_->work.reset();
    threads.swap(core_->threads);
  }
  core_->ctx.stop();
  // Each worker holds the core; the last one to leave tears it down.
  for (auto& t : threads) t.detach();
}

// ---------------------------------------------------------------- generators

namespace detail {

struct GenCore : std::enable_shared_from_this<GenCore> {
  explicit GenCore(std::coroutine_handle<> hh) : h(hh) {}
  ~GenCore() {
    if (h) h.destroy();
  }
  std::mutex mu;
  std::coroutine_handle<> h;
  bool running = false;
  bool ready = false;
  bool finished = false;
  bool detached = false;
  bool inner_pending = false;
  Executor ex;
  asio::cancellation_signal signal;
  WaitList waiters;
};

std::shared_ptr<GenCore> gen_make(std::coroutine_handle<> h) { return std::make_shared<GenCore>(h); }

void gen_step(const std::shared_ptr<GenCore>& g, const Executor& ex) {
  {
    std::lock_guard lk(g->mu);
    if (g->running || g->ready || g->finished) return;
    g->running = true;
    g->ex = ex;
  }
  g->h.resume();
}

bool gen_step_over(GenCore* g) {
  std::lock_guard lk(g->mu);
  return !g->running;
}

void gen_taken(GenCore* g) {
  std::lock_guard lk(g->mu);
  g->ready = false;
}

void gen_subscribe(GenCore* g, WaitNode& n, Waker& w) {
  std::lock_guard lk(g->mu);
  g->waiters.push(n, w);
}

void gen_unsubscribe(GenCore* g, WaitNode& n) {
  std::lock_guard lk(g->mu);
  g->waiters.remove(n);
}

void gen_suspended(GenCore* g, bool final) {
  std::lock_guard lk(g->mu);
  g->running = false;
  if (final)
    g->finished = true;
  else
    g->ready = true;
  g->waiters.wake_all();
}

namespace {
void gen_inner_done(const std::shared_ptr<GenCore>& g) {
  {
    std::lock_guard lk(g->mu);
    g->inner_pending = false;
    if (g->detached) return;
  }
  g->h.resume();
}
}  // namespace

void gen_await(GenCore* g, awaitable<void> inner) {
  std::lock_guard lk(g->mu);
  g->inner_pending = true;
  asio::co_spawn(g->ex, std::move(inner),
                 asio::bind_cancellation_slot(
                     g->signal.slot(),
                     asio::bind_executor(g->ex, [c = g->shared_from_this()](std::exception_ptr) {
                       gen_inner_done(c);
                     })));
}

void gen_release(std::shared_ptr<GenCore>& g) {
  bool pending;
  Executor ex;
  {
    std::lock_guard lk(g->mu);
    g->detached = true;
    pending = g->inner_pending;
    ex = g->ex;
  }
  if (pending) {
    // Cancel the inner wait from its executor, keeping the core (and the
    // signal asio's handler refers to) alive until then.
    asio::dispatch(ex, [c = std::move(g)] {
      std::lock_guard lk(c->mu);
      if (c->inner_pending) c->signal.emit(asio::cancellation_type::terminal);
    });
  }
  g.reset();
}

}  // namespace detail

}  // namespace util::rt
