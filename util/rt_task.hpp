#pragma once
// Tasks of the runtime kit: spawn with abort-on-drop handles, task sets
// with join outcomes, task trackers, the blocking pool, named threads, the
// runtime object and async generators.

#include <coroutine>
#include <functional>
#include <string_view>
#include <thread>

#include "util/rt_channel.hpp"
#include "util/rt_core.hpp"

namespace util::rt {

using TaskId = std::uint64_t;

// How a task ended when it did not return a value: cancelled through its
// token (or by asio cancellation it did not catch), aborted through its
// handle or set, or panicked (an exception escaped it: util::Panic or any
// other).
enum class JoinKind { Cancelled, Aborted, Panicked };
std::pair<std::string_view, std::string_view> error_names(JoinKind k);

class JoinError : public TypedError<JoinKind> {
 public:
  JoinError(JoinKind kind, TaskId id, std::string panic_message = {},
            std::source_location loc = std::source_location::current());
  TaskId id() const { return id_; }
  // Cancelled or aborted.
  bool is_cancelled() const { return kind() != JoinKind::Panicked; }
  bool is_aborted() const { return kind() == JoinKind::Aborted; }
  bool is_panic() const { return kind() == JoinKind::Panicked; }
  const std::string& panic_message() const { return panic_; }

 private:
  TaskId id_;
  std::string panic_;
};

struct SpawnOptions {
  // Entered on every resumption of the task.
  diag::Span span{};
  // When it fires before the task ends, the task is cancelled (asio
  // cancellation) and its outcome is Cancelled.
  std::optional<CancellationToken> token{};
  // By default every task runs on a strand of its own over the given
  // executor.  false: run on the given executor as is (pass the caller's
  // strand to interleave with the caller, like futures polled in one task).
  bool own_strand = true;
};

namespace detail {
struct SetCore;

struct TaskCore : std::enable_shared_from_this<TaskCore> {
  TaskCore();
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  // Requests the task's end (asio terminal cancellation on its executor).
  void abort();
  bool is_done();
  JoinError error() const;  // after done, when failed

  TaskId id;
  std::mutex mu;
  bool done = false;
  bool failed = false;
  JoinKind kind = JoinKind::Cancelled;
  std::string message;
  bool abort_requested = false;
  bool body_done = false;
  bool cancelled_by_token = false;
  bool detached = false;
  bool joined = false;
  WaitList join_w;
  std::weak_ptr<SetCore> set;
  struct Impl;
  std::unique_ptr<Impl> impl;
};

template <class T>
struct TaskState final : TaskCore {
  Slot<T> slot;
};

void start_task(const std::shared_ptr<TaskCore>& core, Executor ex, awaitable<void> body,
                SpawnOptions opts);
void task_subscribe(TaskCore* t, WaitNode& n, Waker& w);
void task_unsubscribe(TaskCore* t, WaitNode& n);

template <class T>
Result<T, JoinError> take_outcome(TaskState<T>& st) {
  if (st.joined) util::panic("task result already taken");
  st.joined = true;
  if (st.failed) return unexpected(st.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return st.slot.take();
  }
}
}  // namespace detail

// Aborts a task without owning it.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::weak_ptr<detail::TaskCore> t, TaskId id) : t_(std::move(t)), id_(id) {}
  void abort() const {
    if (auto t = t_.lock()) t->abort();
  }
  bool is_finished() const {
    auto t = t_.lock();
    return !t || t->is_done();
  }
  TaskId id() const { return id_; }

 private:
  std::weak_ptr<detail::TaskCore> t_;
  TaskId id_ = 0;
};

// Owns a spawned task: destroying the handle aborts the task (detach() to
// let it run on).
template <class T>
class JoinHandle {
 public:
  class JoinArm;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      if (st_) st_->abort();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~JoinHandle() {
    if (st_) st_->abort();
  }

  // Waits for the end of the task: its value, or how it failed.  Once.
  awaitable<Result<T, JoinError>> join() { return rt::wait(join_arm()); }
  JoinArm join_arm() { return JoinArm(st_); }

  void abort() const { st_->abort(); }
  bool is_finished() const { return st_->is_done(); }
  TaskId id() const { return st_->id; }
  AbortHandle abort_handle() const { return AbortHandle(st_, st_->id); }
  // Lets the task run unobserved; a panic of it is then logged.
  void detach() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      st_->detached = true;
    }
    st_.reset();
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

template <class T>
class JoinHandle<T>::JoinArm final : public detail::ArmBase {
 public:
  using output = Result<T, JoinError>;
  explicit JoinArm(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinArm(JoinArm&& o) noexcept : st_(std::move(o.st_)) {}
  bool poll() override { return st_->is_done(); }
  void subscribe(detail::Waker& w) override { detail::task_subscribe(st_.get(), node_, w); }
  void unsubscribe() override { detail::task_unsubscribe(st_.get(), node_); }
  output take() { return detail::take_outcome(*st_); }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
  detail::WaitNode node_;
};

// Starts `aw` on `ex` (on a strand of its own unless told otherwise).
template <class T>
JoinHandle<T> spawn(Executor ex, awaitable<T> aw, SpawnOptions opts = {}) {
  auto st = std::make_shared<detail::TaskState<T>>();
  detail::start_task(st, std::move(ex), detail::store_into(std::move(aw), st->slot),
                     std::move(opts));
  return JoinHandle<T>(std::move(st));
}

// Starts a task nobody joins; a panic of it is logged.
template <class T>
AbortHandle spawn_detached(Executor ex, awaitable<T> aw, SpawnOptions opts = {}) {
  auto st = std::make_shared<detail::TaskState<T>>();
  st->detached = true;
  AbortHandle a(st, st->id);
  detail::start_task(st, std::move(ex), detail::store_into(std::move(aw), st->slot),
                     std::move(opts));
  return a;
}

// ---------------------------------------------------------------- task sets

namespace detail {
std::shared_ptr<SetCore> set_make();
void set_add(SetCore& s, const std::shared_ptr<TaskCore>& t);
// Ready when a task ended (`out` gets it) or the set is empty (`out` null).
bool set_poll(SetCore& s, std::shared_ptr<TaskCore>& out);
void set_subscribe(SetCore& s, WaitNode& n, Waker& w);
void set_unsubscribe(SetCore& s, WaitNode& n);
std::size_t set_len(SetCore& s);
void set_abort_all(SetCore& s);
void set_detach_all(SetCore& s);
}  // namespace detail

// Tasks spawned together whose outcomes are collected as they end.
// Destroying the set aborts the tasks still running.
template <class T>
class TaskSet {
 public:
  using Joined = std::pair<TaskId, Result<T, JoinError>>;
  class JoinNextArm;

  explicit TaskSet(Executor ex) : ex_(std::move(ex)), core_(detail::set_make()) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) = delete;
  ~TaskSet() {
    if (core_) detail::set_abort_all(*core_);
  }

  AbortHandle spawn(awaitable<T> aw, SpawnOptions opts = {}) {
    return spawn_on(ex_, std::move(aw), std::move(opts));
  }
  AbortHandle spawn_on(Executor ex, awaitable<T> aw, SpawnOptions opts = {}) {
    auto st = std::make_shared<detail::TaskState<T>>();
    st->set = core_;
    detail::set_add(*core_, st);
    detail::start_task(st, std::move(ex), detail::store_into(std::move(aw), st->slot),
                       std::move(opts));
    return AbortHandle(st, st->id);
  }

  // The next task to end; nullopt when the set is empty.
  awaitable<std::optional<Result<T, JoinError>>> join_next() {
    return map_next(rt::wait(join_next_arm()));
  }
  awaitable<std::optional<Joined>> join_next_with_id() { return rt::wait(join_next_arm()); }
  JoinNextArm join_next_arm() { return JoinNextArm(core_); }
  std::optional<Joined> try_join_next() {
    JoinNextArm a(core_);
    if (!a.poll()) return std::nullopt;
    return a.take();
  }

  // Tasks not yet joined (running or ended).
  std::size_t len() const { return detail::set_len(*core_); }
  bool is_empty() const { return len() == 0; }
  void abort_all() { detail::set_abort_all(*core_); }
  // Aborts every task and waits until all have ended.
  awaitable<void> shutdown() {
    abort_all();
    while (co_await join_next()) {
    }
  }
  // Lets the running tasks go on outside the set.
  void detach_all() { detail::set_detach_all(*core_); }
  const Executor& executor() const { return ex_; }

 private:
  static awaitable<std::optional<Result<T, JoinError>>> map_next(awaitable<std::optional<Joined>> a) {
    auto j = co_await std::move(a);
    if (!j) co_return std::nullopt;
    co_return std::move(j->second);
  }

  Executor ex_;
  std::shared_ptr<detail::SetCore> core_;
};

template <class T>
class TaskSet<T>::JoinNextArm final : public detail::ArmBase {
 public:
  using output = std::optional<Joined>;
  explicit JoinNextArm(std::shared_ptr<detail::SetCore> s) : s_(std::move(s)) {}
  JoinNextArm(JoinNextArm&& o) noexcept : s_(std::move(o.s_)), got_(std::move(o.got_)) {}
  bool poll() override { return detail::set_poll(*s_, got_); }
  void subscribe(detail::Waker& w) override { detail::set_subscribe(*s_, node_, w); }
  void unsubscribe() override { detail::set_unsubscribe(*s_, node_); }
  output take() {
    if (!got_) return std::nullopt;
    auto& st = static_cast<detail::TaskState<T>&>(*got_);
    return Joined(st.id, detail::take_outcome(st));
  }

 private:
  std::shared_ptr<detail::SetCore> s_;
  std::shared_ptr<detail::TaskCore> got_;
  detail::WaitNode node_;
};

// ---------------------------------------------------------------- task tracker

namespace detail {
struct TrackerCore {
  std::mutex mu;
  std::size_t count = 0;
  bool closed = false;
  WaitList waiters;
  void changed() { waiters.wake_all(); }
};
}  // namespace detail

// Counts live tasks; wait() completes once the tracker is closed and no
// tracked task is left.  Tracked tasks are not aborted by the tracker.
class TaskTracker {
 public:
  class Token;
  class WaitArm;

  TaskTracker() : core_(std::make_shared<detail::TrackerCore>()) {}

  Token token() const;
  // `aw`, counted as a tracked task while it lives.
  template <class T>
  awaitable<T> track(awaitable<T> aw) const;
  // A detached task, tracked.
  template <class T>
  AbortHandle spawn(Executor ex, awaitable<T> aw, SpawnOptions opts = {}) const;

  void close() const {
    std::lock_guard lk(core_->mu);
    core_->closed = true;
    core_->changed();
  }
  void reopen() const {
    std::lock_guard lk(core_->mu);
    core_->closed = false;
  }
  bool is_closed() const {
    std::lock_guard lk(core_->mu);
    return core_->closed;
  }
  std::size_t len() const {
    std::lock_guard lk(core_->mu);
    return core_->count;
  }
  bool is_empty() const { return len() == 0; }

  awaitable<void> wait() const;
  WaitArm wait_arm() const;

 private:
  template <class T>
  static awaitable<T> tracked(Token tok, awaitable<T> aw);
  std::shared_ptr<detail::TrackerCore> core_;
};

class TaskTracker::Token {
 public:
  Token(const Token& o) : c_(o.c_) { add(); }
  Token(Token&& o) noexcept : c_(std::move(o.c_)) {}
  Token& operator=(const Token&) = delete;
  ~Token() {
    if (!c_) return;
    std::lock_guard lk(c_->mu);
    --c_->count;
    c_->changed();
  }

 private:
  friend class TaskTracker;
  explicit Token(std::shared_ptr<detail::TrackerCore> c) : c_(std::move(c)) { add(); }
  void add() {
    if (!c_) return;
    std::lock_guard lk(c_->mu);
    ++c_->count;
  }
  std::shared_ptr<detail::TrackerCore> c_;
};

inline TaskTracker::Token TaskTracker::token() const { return Token(core_); }

template <class T>
awaitable<T> TaskTracker::tracked(Token tok, awaitable<T> aw) {
  (void)tok;
  co_return co_await std::move(aw);
}

template <class T>
awaitable<T> TaskTracker::track(awaitable<T> aw) const {
  return tracked(token(), std::move(aw));
}

template <class T>
AbortHandle TaskTracker::spawn(Executor ex, awaitable<T> aw, SpawnOptions opts) const {
  return spawn_detached(std::move(ex), track(std::move(aw)), std::move(opts));
}

class TaskTracker::WaitArm final : public detail::ArmBase {
 public:
  using output = std::monostate;
  explicit WaitArm(std::shared_ptr<detail::TrackerCore> c) : c_(std::move(c)) {}
  WaitArm(WaitArm&& o) noexcept : c_(std::move(o.c_)) {}
  bool poll() override {
    std::lock_guard lk(c_->mu);
    return c_->closed && c_->count == 0;
  }
  void subscribe(detail::Waker& w) override {
    std::lock_guard lk(c_->mu);
    c_->waiters.push(node_, w);
  }
  void unsubscribe() override {
    std::lock_guard lk(c_->mu);
    c_->waiters.remove(node_);
  }
  output take() { return {}; }

 private:
  std::shared_ptr<detail::TrackerCore> c_;
  detail::WaitNode node_;
};

inline TaskTracker::WaitArm TaskTracker::wait_arm() const { return WaitArm(core_); }
inline awaitable<void> TaskTracker::wait() const { return rt::wait(wait_arm()); }

// ---------------------------------------------------------------- threads

// A thread's name: the full one for diagnostics, the one the OS shows
// (Linux keeps at most 15 bytes; empty: `full` cut to fit).
struct ThreadName {
  std::string full;
  std::string os;
};
using ThreadNamer = std::function<ThreadName()>;

// "prefix-0", "prefix-1", … (OS names from `os_prefix` when given).  Each
// namer counts on its own; share one namer to share the counter.
ThreadNamer numbered_names(std::string prefix, std::string os_prefix = {});

void set_current_thread_name(const ThreadName& name);
// The full name set through the kit, else the OS name.
std::string current_thread_name();
std::string os_thread_name();
std::thread spawn_thread(ThreadName name, std::function<void()> f);

// ---------------------------------------------------------------- blocking pool

struct BlockingOptions {
  std::size_t max_threads = 64;
  Duration keep_alive = std::chrono::seconds(10);
  ThreadNamer name{};  // default "rt-blocking-{n}"
};

namespace detail {
struct PoolCore;

template <class R>
awaitable<R> await_blocking(oneshot::Receiver<Slot<R>> rx);
[[noreturn]] void throw_aborted();
}  // namespace detail

// Threads for blocking work, started on demand up to a bound; idle ones
// leave after `keep_alive`.
class BlockingPool {
 public:
  explicit BlockingPool(BlockingOptions opts = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void execute(std::move_only_function<void()> job);

  // Runs `f` on the pool; the awaitable gives its result or rethrows its
  // exception.  The job starts now, not when awaited; cancelling the wait
  // does not stop it.
  template <class F>
  auto spawn(F f) -> awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto ch = oneshot::channel<detail::Slot<R>>();
    execute([f = std::move(f), tx = std::move(ch.first)]() mutable {
      detail::Slot<R> out;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          out.done = true;
        } else {
          out.value.emplace(f());
        }
      } catch (...) {
        out.error = std::current_exception();
      }
      (void)tx.send(std::move(out));
    });
    return detail::await_blocking<R>(std::move(ch.second));
  }

  // Waits for running jobs; queued ones are dropped (their awaiters see an
  // aborted operation).  Not waiting when called on a pool thread.
  void shutdown();
  std::size_t thread_count() const;
  // Workers waiting for a job now.
  std::size_t idle_count() const;

 private:
  std::shared_ptr<detail::PoolCore> core_;
};

template <class R>
awaitable<R> detail::await_blocking(oneshot::Receiver<Slot<R>> rx) {
  auto r = co_await rx.recv();
  if (!r) throw_aborted();
  if (r->error) std::rethrow_exception(r->error);
  if constexpr (!std::is_void_v<R>) co_return r->take();
}

// The process's shared blocking pool.
BlockingPool& default_blocking_pool();

template <class F>
auto spawn_blocking(F f) {
  return default_blocking_pool().spawn(std::move(f));
}

// ---------------------------------------------------------------- runtime

struct RuntimeOptions {
  std::size_t threads = 0;  // 0: the number of hardware threads
  ThreadNamer name{};       // default "rt-worker-{n}"
  Clock clock{};
};

namespace detail {
struct RuntimeCore;
void block_on_core(RuntimeCore& rt, awaitable<void> body);
void block_on_local(awaitable<void> body);
}  // namespace detail

// A multi-threaded io_context with named worker threads.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions opts = {});
  Runtime(Runtime&&) noexcept = default;
  Runtime& operator=(Runtime&&) = delete;
  // shutdown(), or shutdown_background() when on one of its own threads.
  ~Runtime();

  Executor executor() const;
  const Clock& clock() const;
  std::size_t thread_count() const;
  bool in_worker_thread() const;

  template <class T>
  JoinHandle<T> spawn(awaitable<T> aw, SpawnOptions opts = {}) const {
    return rt::spawn(executor(), std::move(aw), std::move(opts));
  }

  // Runs `aw` on the runtime and blocks the calling thread (not a worker)
  // until it ends; rethrows its exception.
  template <class T>
  T block_on(awaitable<T> aw) {
    detail::Slot<T> slot;
    detail::block_on_core(*core_, detail::store_into(std::move(aw), slot));
    return slot.take();
  }

  // Stops the workers, waits for them and drops the pending tasks.
  void shutdown();
  // Stops without waiting for the worker threads (allowed on one of them);
  // the pending tasks are dropped when the last worker leaves.
  void shutdown_background();

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

// Runs `aw` on a private single-threaded context on the calling thread
// (tests, small tools); tasks still pending at its end are dropped.
template <class T>
T block_on(awaitable<T> aw) {
  detail::Slot<T> slot;
  detail::block_on_local(detail::store_into(std::move(aw), slot));
  return slot.take();
}

// ---------------------------------------------------------------- generators

namespace detail {
struct GenCore;
std::shared_ptr<GenCore> gen_make(std::coroutine_handle<> h);
// Resumes the body unless a step runs, an item waits or the body ended.
void gen_step(const std::shared_ptr<GenCore>& g, const Executor& ex);
bool gen_step_over(GenCore* g);
void gen_taken(GenCore* g);
void gen_subscribe(GenCore* g, WaitNode& n, Waker& w);
void gen_unsubscribe(GenCore* g, WaitNode& n);
void gen_suspended(GenCore* g, bool final);
void gen_await(GenCore* g, awaitable<void> inner);
void gen_release(std::shared_ptr<GenCore>& g);

struct GenPromiseBase {
  GenCore* core = nullptr;
  std::exception_ptr error;

  struct Suspend {
    GenCore* core;
    bool final;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept { gen_suspended(core, final); }
    void await_resume() const noexcept {}
  };
  std::suspend_always initial_suspend() noexcept { return {}; }
  Suspend final_suspend() noexcept { return {core, true}; }
  void unhandled_exception() { error = std::current_exception(); }
  void return_void() {}

  template <class U>
  struct Await {
    awaitable<U> aw;
    GenCore* core;
    Slot<U> slot;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) {
      gen_await(core, capture_into(std::move(aw), slot));
    }
    U await_resume() {
      if (slot.error) std::rethrow_exception(slot.error);
      return slot.take();
    }
  };
  template <class U>
  Await<U> await_transform(awaitable<U> aw) {
    return Await<U>{std::move(aw), core, {}};
  }
};

class GenStepArm final : public ArmBase {
 public:
  using output = std::monostate;
  explicit GenStepArm(GenCore* g) : g_(g) {}
  GenStepArm(GenStepArm&& o) noexcept : g_(o.g_) {}
  bool poll() override { return gen_step_over(g_); }
  void subscribe(Waker& w) override { gen_subscribe(g_, node_, w); }
  void unsubscribe() override { gen_unsubscribe(g_, node_); }
  output take() { return {}; }

 private:
  GenCore* g_;
  WaitNode node_;
};
}  // namespace detail

// An async generator: the body `co_yield`s items and may `co_await` any
// awaitable of the kit; it runs only while the consumer waits in next().
//   Generator<int> count(Clock c) { for (int i = 0;; ++i) { co_await c.sleep_for(1s); co_yield i; } }
//   while (auto v = co_await gen.next()) use(*v);
template <class T>
class Generator {
 public:
  struct promise_type : detail::GenPromiseBase {
    std::optional<T> value;
    Generator get_return_object() {
      return Generator(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    template <class U>
      requires std::convertible_to<U&&, T>
    Suspend yield_value(U&& v) {
      value.emplace(std::forward<U>(v));
      return {core, false};
    }
  };

  Generator(Generator&& o) noexcept : h_(std::exchange(o.h_, {})), core_(std::move(o.core_)) {}
  Generator& operator=(Generator&&) = delete;
  ~Generator() {
    if (core_) detail::gen_release(core_);
  }

  // The next item; nullopt once the body has returned.  An exception of the
  // body is rethrown once.
  awaitable<std::optional<T>> next() {
    if (!core_) co_return std::nullopt;
    auto ex = co_await boost::asio::this_coro::executor;
    detail::gen_step(core_, ex);
    co_await rt::wait(detail::GenStepArm(core_.get()));
    auto& p = h_.promise();
    if (p.error) {
      auto e = std::exchange(p.error, nullptr);
      std::rethrow_exception(e);
    }
    if (p.value) {
      std::optional<T> v = std::move(p.value);
      p.value.reset();
      detail::gen_taken(core_.get());
      co_return v;
    }
    co_return std::nullopt;
  }

 private:
  explicit Generator(std::coroutine_handle<promise_type> h) : h_(h), core_(detail::gen_make(h)) {
    h.promise().core = core_.get();
  }
  std::coroutine_handle<promise_type> h_;
  std::shared_ptr<detail::GenCore> core_;
};

}  // namespace util::rt
