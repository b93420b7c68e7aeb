#pragma once
// Channels of the runtime kit: bounded (and unbounded) multi-producer
// channels, one-shot, watch cells with versions, watchable values.  All are
// safe to use from any thread of a multi-threaded io_context.

#include <limits>
#include <shared_mutex>
#include <type_traits>

#include "util/ring_queue.hpp"
#include "util/rt_core.hpp"

namespace util::rt {

// The other side is gone (and, for receivers, everything sent was taken).
struct Closed {
  std::string display() const { return "channel closed"; }
  friend bool operator==(Closed, Closed) { return true; }
};
using RecvError = Closed;

enum class TryRecvError { Empty, Disconnected };

// The receiver is gone; the value comes back.
template <class T>
struct SendError {
  T value;
  std::string display() const { return "channel closed"; }
};

enum class TrySendKind { Full, Closed };

template <class T>
struct TrySendError {
  TrySendKind kind;
  T value;
  bool is_full() const { return kind == TrySendKind::Full; }
  bool is_closed() const { return kind == TrySendKind::Closed; }
  std::string display() const { return is_full() ? "no available capacity" : "channel closed"; }
};

// ---------------------------------------------------------------- mpsc

namespace mpsc {

namespace detail {
struct ChanBase {
  explicit ChanBase(std::size_t c) : cap(c) {}
  std::mutex mu;
  std::size_t cap;
  std::size_t senders = 1;
  bool rx_closed = false;       // receiver closed or gone: sends fail
  rt::detail::WaitList recv_w;  // the receiver waiting for an item
  rt::detail::WaitList send_w;  // senders waiting for room
  rt::detail::WaitList closed_w;  // senders waiting for the receiver to go
};

template <class T>
struct Chan : ChanBase {
  using ChanBase::ChanBase;
  RingQueue<T> q;
};
}  // namespace detail

template <class T>
class Receiver;
template <class T>
class WeakSender;

// Cheap to copy; the channel closes for the receiver once the last sender
// is gone and everything sent before has been received.
template <class T>
class Sender {
 public:
  class SendArm;
  class ClosedArm;

  Sender(const Sender& o) : c_(o.c_) {
    if (c_) {
      std::lock_guard lk(c_->mu);
      ++c_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; fails (giving the value back) once the receiver is gone.
  awaitable<Result<void, SendError<T>>> send(T v) const { return rt::wait(send_arm(std::move(v))); }
  // As a select arm: the value goes with the arm when another arm wins.
  SendArm send_arm(T v) const { return SendArm(c_, std::move(v)); }

  Result<void, TrySendError<T>> try_send(T v) const {
    std::unique_lock lk(c_->mu);
    if (c_->rx_closed) return unexpected(TrySendError<T>{TrySendKind::Closed, std::move(v)});
    if (c_->q.size() >= c_->cap) return unexpected(TrySendError<T>{TrySendKind::Full, std::move(v)});
    c_->q.push_back(std::move(v));
    c_->recv_w.wake_one();
    return {};
  }
  // try_send for the items of [first, last) in order, under one lock and
  // with one wake of the receiver: moves as many as there is room for and
  // returns where it stopped (`last` when all went).  Closed, moving none,
  // once the receiver is gone.
  template <class It>
  Result<It, TrySendKind> try_send_range(It first, It last) const {
    std::unique_lock lk(c_->mu);
    if (c_->rx_closed) return unexpected(TrySendKind::Closed);
    const It from = first;
    for (; first != last && c_->q.size() < c_->cap; ++first) c_->q.push_back(std::move(*first));
    if (first != from) c_->recv_w.wake_one();
    return first;
  }

  // Completes once the receiver is gone or closed.
  awaitable<void> closed() const { return rt::wait(closed_arm()); }
  ClosedArm closed_arm() const { return ClosedArm(c_); }
  bool is_closed() const {
    std::lock_guard lk(c_->mu);
    return c_->rx_closed;
  }
  // Free slots now.
  std::size_t capacity() const {
    std::lock_guard lk(c_->mu);
    return c_->cap - std::min(c_->cap, c_->q.size());
  }
  std::size_t max_capacity() const { return c_->cap; }
  bool same_channel(const Sender& o) const { return c_ == o.c_; }

  // A handle that does not keep the channel open (see WeakSender).
  WeakSender<T> downgrade() const { return WeakSender<T>(c_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  friend class WeakSender<T>;
  // Takes over one count of `senders` that the caller has already added.
  explicit Sender(std::shared_ptr<detail::Chan<T>> c) : c_(std::move(c)) {}

  void release() {
    if (!c_) return;
    std::lock_guard lk(c_->mu);
    if (--c_->senders == 0) c_->recv_w.wake_all();
  }

  std::shared_ptr<detail::Chan<T>> c_;
};

template <class T>
class Sender<T>::SendArm final : public rt::detail::ArmBase {
 public:
  using output = Result<void, SendError<T>>;
  SendArm(std::shared_ptr<detail::Chan<T>> c, T v) : c_(std::move(c)), v_(std::move(v)) {}
  SendArm(SendArm&& o) noexcept : c_(std::move(o.c_)), v_(std::move(o.v_)), out_(std::move(o.out_)) {}
  bool poll() override {
    std::lock_guard lk(c_->mu);
    node_.woken = false;
    if (c_->rx_closed) {
      out_.emplace(unexpected(SendError<T>{std::move(*v_)}));
      return true;
    }
    if (c_->q.size() >= c_->cap) return false;
    c_->q.push_back(std::move(*v_));
    c_->recv_w.wake_one();
    out_.emplace();
    return true;
  }
  void subscribe(rt::detail::Waker& w) override {
    std::lock_guard lk(c_->mu);
    c_->send_w.push(node_, w);
  }
  void unsubscribe() override {
    std::lock_guard lk(c_->mu);
    // Woken for a free slot and gone without it: the next sender gets it.
    if (c_->send_w.remove(node_)) c_->send_w.wake_one();
  }
  output take() { return std::move(*out_); }

 private:
  std::shared_ptr<detail::Chan<T>> c_;
  std::optional<T> v_;
  std::optional<output> out_;
  rt::detail::WaitNode node_;
};

template <class T>
class Sender<T>::ClosedArm final : public rt::detail::ArmBase {
 public:
  using output = std::monostate;
  explicit ClosedArm(std::shared_ptr<detail::Chan<T>> c) : c_(std::move(c)) {}
  ClosedArm(ClosedArm&& o) noexcept : c_(std::move(o.c_)) {}
  bool poll() override {
    std::lock_guard lk(c_->mu);
    return c_->rx_closed;
  }
  void subscribe(rt::detail::Waker& w) override {
    std::lock_guard lk(c_->mu);
    c_->closed_w.push(node_, w);
  }
  void unsubscribe() override {
    std::lock_guard lk(c_->mu);
    c_->closed_w.remove(node_);
  }
  output take() { return {}; }

 private:
  std::shared_ptr<detail::Chan<T>> c_;
  rt::detail::WaitNode node_;
};

// A sender that does not count: the receiver sees the channel end once the
// last (strong) Sender is gone, whatever weak ones remain.  upgrade() gives a
// Sender while at least one strong Sender still lives, else nothing, so a
// channel that has ended for its receiver never opens again.
template <class T>
class WeakSender {
 public:
  WeakSender() = default;

  std::optional<Sender<T>> upgrade() const {
    auto c = c_.lock();
    if (!c) return std::nullopt;
    {
      std::lock_guard lk(c->mu);
      if (c->senders == 0) return std::nullopt;
      ++c->senders;
    }
    return Sender<T>(std::move(c));
  }
  // Strong senders alive now.
  std::size_t strong_count() const {
    auto c = c_.lock();
    if (!c) return 0;
    std::lock_guard lk(c->mu);
    return c->senders;
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(const std::shared_ptr<detail::Chan<T>>& c) : c_(c) {}
  std::weak_ptr<detail::Chan<T>> c_;
};

// The single receiving end.  Dropping it closes the channel for senders and
// drops what is buffered.
template <class T>
class Receiver {
 public:
  class RecvArm;
  class RecvManyArm;

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      shut();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~Receiver() { shut(); }

  // The next item; RecvError once every sender is gone (or close() was
  // called) and the buffer is empty.
  awaitable<Result<T, RecvError>> recv() { return rt::wait(recv_arm()); }
  RecvArm recv_arm() { return RecvArm(c_); }

  // Waits for at least one item, then appends up to `limit` to `out`.
  // Returns the number appended; 0 means closed and drained.
  awaitable<std::size_t> recv_many(std::vector<T>& out, std::size_t limit) {
    return rt::wait(recv_many_arm(out, limit));
  }
  RecvManyArm recv_many_arm(std::vector<T>& out, std::size_t limit) {
    return RecvManyArm(c_, out, limit);
  }

  Result<T, TryRecvError> try_recv() {
    std::lock_guard lk(c_->mu);
    if (!c_->q.empty()) {
      T v = std::move(c_->q.front());
      c_->q.pop_front();
      c_->send_w.wake_one();
      return v;
    }
    if (c_->senders == 0 || c_->rx_closed) return unexpected(TryRecvError::Disconnected);
    return unexpected(TryRecvError::Empty);
  }

  // Refuses further sends; what is buffered can still be received.
  void close() {
    std::lock_guard lk(c_->mu);
    c_->rx_closed = true;
    c_->send_w.wake_all();
    c_->closed_w.wake_all();
  }
  // No sender left (or closed).
  bool is_closed() const {
    std::lock_guard lk(c_->mu);
    return c_->senders == 0 || c_->rx_closed;
  }
  std::size_t len() const {
    std::lock_guard lk(c_->mu);
    return c_->q.size();
  }
  bool is_empty() const { return len() == 0; }
  std::size_t sender_count() const {
    std::lock_guard lk(c_->mu);
    return c_->senders;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::Chan<T>> c) : c_(std::move(c)) {}

  void shut() {
    if (!c_) return;
    RingQueue<T> dropped;
    {
      std::lock_guard lk(c_->mu);
      c_->rx_closed = true;
      dropped.swap(c_->q);
      c_->send_w.wake_all();
      c_->closed_w.wake_all();
    }
    c_.reset();
  }

  std::shared_ptr<detail::Chan<T>> c_;
};

template <class T>
class Receiver<T>::RecvArm final : public rt::detail::ArmBase {
 public:
  using output = Result<T, RecvError>;
  explicit RecvArm(std::shared_ptr<detail::Chan<T>> c) : c_(std::move(c)) {}
  RecvArm(RecvArm&& o) noexcept : c_(std::move(o.c_)), out_(std::move(o.out_)) {}
  bool poll() override {
    std::lock_guard lk(c_->mu);
    node_.woken = false;
    if (!c_->q.empty()) {
      out_.emplace(std::move(c_->q.front()));
      c_->q.pop_front();
      c_->send_w.wake_one();
      return true;
    }
    if (c_->senders == 0 || c_->rx_closed) {
      out_.emplace(unexpected(RecvError{}));
      return true;
    }
    return false;
  }
  void subscribe(rt::detail::Waker& w) override {
    std::lock_guard lk(c_->mu);
    c_->recv_w.push(node_, w);
  }
  void unsubscribe() override {
    std::lock_guard lk(c_->mu);
    if (c_->recv_w.remove(node_)) c_->recv_w.wake_one();
  }
  output take() { return std::move(*out_); }

 private:
  std::shared_ptr<detail::Chan<T>> c_;
  std::optional<output> out_;
  rt::detail::WaitNode node_;
};

template <class T>
class Receiver<T>::RecvManyArm final : public rt::detail::ArmBase {
 public:
  using output = std::size_t;
  RecvManyArm(std::shared_ptr<detail::Chan<T>> c, std::vector<T>& out, std::size_t limit)
      : c_(std::move(c)), dst_(&out), limit_(limit) {}
  RecvManyArm(RecvManyArm&& o) noexcept
      : c_(std::move(o.c_)), dst_(o.dst_), limit_(o.limit_), n_(o.n_) {}
  bool poll() override {
    std::lock_guard lk(c_->mu);
    node_.woken = false;
    if (limit_ == 0) return true;
    if (!c_->q.empty()) {
      while (n_ < limit_ && !c_->q.empty()) {
        dst_->push_back(std::move(c_->q.front()));
        c_->q.pop_front();
        ++n_;
        // One waiting sender per freed slot.
        c_->send_w.wake_one();
      }
      return true;
    }
    return c_->senders == 0 || c_->rx_closed;
  }
  void subscribe(rt::detail::Waker& w) override {
    std::lock_guard lk(c_->mu);
    c_->recv_w.push(node_, w);
  }
  void unsubscribe() override {
    std::lock_guard lk(c_->mu);
    if (c_->recv_w.remove(node_)) c_->recv_w.wake_one();
  }
  output take() { return n_; }

 private:
  std::shared_ptr<detail::Chan<T>> c_;
  std::vector<T>* dst_;
  std::size_t limit_;
  std::size_t n_ = 0;
  rt::detail::WaitNode node_;
};

// A channel holding at most `capacity` (≥ 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) util::panic("mpsc bounded channel requires capacity > 0");
  auto c = std::make_shared<detail::Chan<T>>(capacity);
  return {Sender<T>(c), Receiver<T>(c)};
}

// A channel without a bound: send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto c = std::make_shared<detail::Chan<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(c), Receiver<T>(c)};
}

}  // namespace mpsc

// ---------------------------------------------------------------- oneshot

namespace oneshot {

namespace detail {
template <class T>
struct Core {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  rt::detail::WaitList rx_w;
  rt::detail::WaitList closed_w;
};
}  // namespace detail

template <class T>
class Receiver;

// Sends one value.  Dropping it unsent makes the receiver fail with Closed.
template <class T>
class Sender {
 public:
  class ClosedArm;

  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Fails with the value when the receiver is gone.  The sender is spent.
  Result<void, T> send(T v) {
    if (!c_) util::panic("oneshot value already sent");
    auto c = std::move(c_);
    std::unique_lock lk(c->mu);
    c->sender_alive = false;
    if (!c->receiver_alive) return unexpected(std::move(v));
    c->value.emplace(std::move(v));
    c->rx_w.wake_all();
    return {};
  }
  bool is_closed() const {
    std::lock_guard lk(c_->mu);
    return !c_->receiver_alive;
  }
  // Completes once the receiver is gone or closed.
  awaitable<void> closed() const { return rt::wait(closed_arm()); }
  ClosedArm closed_arm() const { return ClosedArm(c_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::Core<T>> c) : c_(std::move(c)) {}
  void release() {
    if (!c_) return;
    {
      std::lock_guard lk(c_->mu);
      c_->sender_alive = false;
      c_->rx_w.wake_all();
    }
    c_.reset();
  }

  std::shared_ptr<detail::Core<T>> c_;
};

template <class T>
class Sender<T>::ClosedArm final : public rt::detail::ArmBase {
 public:
  using output = std::monostate;
  explicit ClosedArm(std::shared_ptr<detail::Core<T>> c) : c_(std::move(c)) {}
  ClosedArm(ClosedArm&& o) noexcept : c_(std::move(o.c_)) {}
  bool poll() override {
    std::lock_guard lk(c_->mu);
    return !c_->receiver_alive;
  }
  void subscribe(rt::detail::Waker& w) override {
    std::lock_guard lk(c_->mu);
    c_->closed_w.push(node_, w);
  }
  void unsubscribe() override {
    std::lock_guard lk(c_->mu);
    c_->closed_w.remove(node_);
  }
  output take() { return {}; }

 private:
  std::shared_ptr<detail::Core<T>> c_;
  rt::detail::WaitNode node_;
};

template <class T>
class Receiver {
 public:
  class RecvArm;

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The value, or Closed when the sender went without sending.
  awaitable<Result<T, RecvError>> recv() { return rt::wait(arm()); }
  RecvArm arm() { return RecvArm(c_); }

  Result<T, TryRecvError> try_recv() {
    std::lock_guard lk(c_->mu);
    if (c_->value) {
      T v = std::move(*c_->value);
      c_->value.reset();
      c_->taken = true;
      return v;
    }
    if (!c_->sender_alive || c_->taken) return unexpected(TryRecvError::Disconnected);
    return unexpected(TryRecvError::Empty);
  }
  // From now on the sender's send fails; a value already sent stays.
  void close() {
    std::lock_guard lk(c_->mu);
    c_->receiver_alive = false;
    c_->closed_w.wake_all();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::Core<T>> c) : c_(std::move(c)) {}
  void release() {
    if (!c_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lk(c_->mu);
      c_->receiver_alive = false;
      dropped.swap(c_->value);
      c_->closed_w.wake_all();
    }
    c_.reset();
  }

  std::shared_ptr<detail::Core<T>> c_;
};

template <class T>
class Receiver<T>::RecvArm final : public rt::detail::ArmBase {
 public:
  using output = Result<T, RecvError>;
  explicit RecvArm(std::shared_ptr<detail::Core<T>> c) : c_(std::move(c)) {}
  RecvArm(RecvArm&& o) noexcept : c_(std::move(o.c_)), out_(std::move(o.out_)) {}
  bool poll() override {
    std::lock_guard lk(c_->mu);
    if (c_->value) {
      out_.emplace(std::move(*c_->value));
      c_->value.reset();
      c_->taken = true;
      return true;
    }
    if (!c_->sender_alive || c_->taken) {
      out_.emplace(unexpected(RecvError{}));
      return true;
    }
    return false;
  }
  void subscribe(rt::detail::Waker& w) override {
    std::lock_guard lk(c_->mu);
    c_->rx_w.push(node_, w);
  }
  void unsubscribe() override {
    std::lock_guard lk(c_->mu);
    c_->rx_w.remove(node_);
  }
  output take() { return std::move(*out_); }

 private:
  std::shared_ptr<detail::Core<T>> c_;
  std::optional<output> out_;
  rt::detail::WaitNode node_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto c = std::make_shared<detail::Core<T>>();
  return {Sender<T>(c), Receiver<T>(c)};
}

}  // namespace oneshot

// ---------------------------------------------------------------- watch cells

namespace detail {
// Versioned single-value cell: the value under a read-write lock, the
// version bumped (under the write lock) for every announced change.
struct CellBase {
  mutable std::shared_mutex value_mu;
  std::atomic<std::uint64_t> version{1};
  std::atomic<bool> closed{false};  // no writer left
  std::mutex mu;                    // waiters and counts
  WaitList changed_w;
  WaitList closed_w;  // writers waiting for the last reader to go
  std::size_t writers = 1;
  std::size_t readers = 0;

  // After the write lock is released: wakes the readers.
  void announce() {
    std::lock_guard lk(mu);
    changed_w.wake_all();
  }
  void add_writer() {
    std::lock_guard lk(mu);
    ++writers;
  }
  void drop_writer() {
    std::lock_guard lk(mu);
    if (--writers == 0) {
      closed.store(true, std::memory_order_release);
      changed_w.wake_all();
    }
  }
  void add_reader() {
    std::lock_guard lk(mu);
    ++readers;
  }
  void drop_reader() {
    std::lock_guard lk(mu);
    if (--readers == 0) closed_w.wake_all();
  }
  std::size_t reader_count() {
    std::lock_guard lk(mu);
    return readers;
  }
};

template <class T>
struct Cell : CellBase {
  template <class... A>
  explicit Cell(A&&... a) : value(std::forward<A>(a)...) {}
  T value;
};

// Arm: ready when any of `cells` has a version other than the one seen.
class CellsArmBase : public ArmBase {
 public:
  void subscribe(Waker& w) override;
  void unsubscribe() override;

 protected:
  explicit CellsArmBase(std::vector<CellBase*> cells) : cells_(std::move(cells)) {}
  CellsArmBase(CellsArmBase&& o) noexcept : cells_(std::move(o.cells_)) {}
  ~CellsArmBase() = default;
  std::vector<CellBase*> cells_;
  std::vector<WaitNode> nodes_;
};
}  // namespace detail

namespace watch {

template <class T>
class Receiver;

// Read access to the current value; holds the read lock, so never keep it
// across a wait.
template <class T>
class Ref {
 public:
  const T& operator*() const { return *v_; }
  const T* operator->() const { return v_; }
  // Whether this value had not been seen by the receiver that borrowed it.
  bool has_changed() const { return changed_; }

 private:
  template <class U>
  friend class Receiver;
  template <class U>
  friend class Sender;
  Ref(std::shared_lock<std::shared_mutex> lk, const T* v, bool changed)
      : lk_(std::move(lk)), v_(v), changed_(changed) {}
  std::shared_lock<std::shared_mutex> lk_;
  const T* v_;
  bool changed_;
};

// Writes the cell.  Copies are further writers; the cell closes for
// receivers when the last writer is gone.
template <class T>
class Sender {
 public:
  class ClosedArm;

  Sender(const Sender& o) : c_(o.c_) {
    if (c_) c_->add_writer();
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~Sender() {
    if (c_) c_->drop_writer();
  }

  // Stores and announces; fails without storing when no receiver is left.
  Result<void, SendError<T>> send(T v) {
    if (c_->reader_count() == 0) return unexpected(SendError<T>{std::move(v)});
    send_replace(std::move(v));
    return {};
  }
  // Stores and announces even without receivers; returns the old value.
  T send_replace(T v) {
    {
      std::unique_lock lk(c_->value_mu);
      std::swap(v, c_->value);
      c_->version.fetch_add(1, std::memory_order_acq_rel);
    }
    c_->announce();
    return v;
  }
  template <class F>
  void send_modify(F&& f) {
    send_if_modified([&](T& v) {
      f(v);
      return true;
    });
  }
  // `f(T&) -> bool` edits in place; the change is announced only if it
  // returns true.
  template <class F>
  bool send_if_modified(F&& f) {
    bool modified;
    {
      std::unique_lock lk(c_->value_mu);
      modified = f(c_->value);
      if (modified) c_->version.fetch_add(1, std::memory_order_acq_rel);
    }
    if (modified) c_->announce();
    return modified;
  }
  Ref<T> borrow() const {
    std::shared_lock lk(c_->value_mu);
    const T* p = &c_->value;
    return Ref<T>(std::move(lk), p, false);
  }
  Receiver<T> subscribe() const { return Receiver<T>(c_); }
  std::size_t receiver_count() const { return c_->reader_count(); }
  bool is_closed() const { return receiver_count() == 0; }
  // Completes once no receiver is left.
  awaitable<void> closed() const { return rt::wait(closed_arm()); }
  ClosedArm closed_arm() const { return ClosedArm(c_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U);
  explicit Sender(std::shared_ptr<rt::detail::Cell<T>> c) : c_(std::move(c)) {}
  std::shared_ptr<rt::detail::Cell<T>> c_;
};

template <class T>
class Sender<T>::ClosedArm final : public rt::detail::ArmBase {
 public:
  using output = std::monostate;
  explicit ClosedArm(std::shared_ptr<rt::detail::Cell<T>> c) : c_(std::move(c)) {}
  ClosedArm(ClosedArm&& o) noexcept : c_(std::move(o.c_)) {}
  bool poll() override { return c_->reader_count() == 0; }
  void subscribe(rt::detail::Waker& w) override {
    std::lock_guard lk(c_->mu);
    c_->closed_w.push(node_, w);
  }
  void unsubscribe() override {
    std::lock_guard lk(c_->mu);
    c_->closed_w.remove(node_);
  }
  output take() { return {}; }

 private:
  std::shared_ptr<rt::detail::Cell<T>> c_;
  rt::detail::WaitNode node_;
};

// Reads the cell and waits for newer versions.  Copies keep the seen
// version.
template <class T>
class Receiver {
 public:
  class ChangedArm;

  Receiver(const Receiver& o) : c_(o.c_), seen_(o.seen_) {
    if (c_) c_->add_reader();
  }
  Receiver(Receiver&& o) noexcept : c_(std::move(o.c_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(c_, o.c_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~Receiver() {
    if (c_) c_->drop_reader();
  }

  Ref<T> borrow() const {
    std::shared_lock lk(c_->value_mu);
    bool changed = c_->version.load(std::memory_order_acquire) != seen_;
    const T* p = &c_->value;
    return Ref<T>(std::move(lk), p, changed);
  }
  // Borrows and marks the value seen.
  Ref<T> borrow_and_update() {
    std::shared_lock lk(c_->value_mu);
    std::uint64_t v = c_->version.load(std::memory_order_acquire);
    bool changed = v != seen_;
    seen_ = v;
    const T* p = &c_->value;
    return Ref<T>(std::move(lk), p, changed);
  }
  // Waits for a version newer than the one seen and marks it seen.  Closed
  // when the writers are gone and nothing unseen is left.
  awaitable<Result<void, RecvError>> changed() { return rt::wait(changed_arm()); }
  ChangedArm changed_arm() { return ChangedArm(*this); }

  Result<bool, RecvError> has_changed() const {
    if (c_->version.load(std::memory_order_acquire) != seen_) return true;
    if (c_->closed.load(std::memory_order_acquire)) return unexpected(RecvError{});
    return false;
  }
  void mark_changed() { seen_ = 0; }
  void mark_unchanged() { seen_ = c_->version.load(std::memory_order_acquire); }

  // Waits until `pred(value)` holds (checking the current value first) and
  // returns a copy of that value.
  template <class F>
  awaitable<Result<T, RecvError>> wait_for(F pred) {
    for (;;) {
      {
        auto r = borrow_and_update();
        if (pred(*r)) co_return T(*r);
      }
      auto ch = co_await changed();
      if (!ch) {
        auto r = borrow_and_update();
        if (pred(*r)) co_return T(*r);
        co_return unexpected(RecvError{});
      }
    }
  }

 private:
  template <class U>
  friend class Sender;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U);
  explicit Receiver(std::shared_ptr<rt::detail::Cell<T>> c)
      : c_(std::move(c)), seen_(c_->version.load(std::memory_order_acquire)) {
    c_->add_reader();
  }
  std::shared_ptr<rt::detail::Cell<T>> c_;
  std::uint64_t seen_;
};

template <class T>
class Receiver<T>::ChangedArm final : public rt::detail::CellsArmBase {
 public:
  using output = Result<void, RecvError>;
  explicit ChangedArm(Receiver& r) : CellsArmBase({r.c_.get()}), r_(&r) {}
  ChangedArm(ChangedArm&& o) noexcept : CellsArmBase(std::move(o)), r_(o.r_), out_(o.out_) {}
  bool poll() override {
    std::uint64_t v = r_->c_->version.load(std::memory_order_acquire);
    if (v != r_->seen_) {
      r_->seen_ = v;
      out_.emplace();
      return true;
    }
    if (r_->c_->closed.load(std::memory_order_acquire)) {
      out_.emplace(unexpected(RecvError{}));
      return true;
    }
    return false;
  }
  output take() { return *out_; }

 private:
  Receiver* r_;
  std::optional<output> out_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T init) {
  auto c = std::make_shared<rt::detail::Cell<T>>(std::move(init));
  Receiver<T> rx(c);
  return {Sender<T>(std::move(c)), std::move(rx)};
}

}  // namespace watch

// ---------------------------------------------------------------- watchable values

namespace detail {
template <class T>
struct WatchSrc {
  virtual ~WatchSrc() = default;
  virtual T get() const = 0;
  virtual void cells(std::vector<std::shared_ptr<CellBase>>& out) const = 0;
};

template <class T>
struct CellSrc final : WatchSrc<T> {
  explicit CellSrc(std::shared_ptr<Cell<T>> c) : cell(std::move(c)) {}
  T get() const override {
    std::shared_lock lk(cell->value_mu);
    return cell->value;
  }
  void cells(std::vector<std::shared_ptr<CellBase>>& out) const override { out.push_back(cell); }
  std::shared_ptr<Cell<T>> cell;
};

template <class T, class U, class F>
struct MapSrc final : WatchSrc<U> {
  MapSrc(std::shared_ptr<const WatchSrc<T>> p, F fn) : parent(std::move(p)), f(std::move(fn)) {}
  U get() const override { return f(parent->get()); }
  void cells(std::vector<std::shared_ptr<CellBase>>& out) const override { parent->cells(out); }
  std::shared_ptr<const WatchSrc<T>> parent;
  F f;
};

template <class T>
struct JoinSrc final : WatchSrc<std::vector<T>> {
  std::vector<T> get() const override {
    std::vector<T> out;
    out.reserve(parts.size());
    for (auto& p : parts) out.push_back(p->get());
    return out;
  }
  void cells(std::vector<std::shared_ptr<CellBase>>& out) const override {
    for (auto& p : parts) p->cells(out);
  }
  std::vector<std::shared_ptr<const WatchSrc<T>>> parts;
};
}  // namespace detail

template <class T>
class Watcher;

// A shared value whose watchers are woken only when a different value is
// stored: storing an equal value changes nothing.  Copies share the value
// and count as writers; watchers disconnect when the last copy is gone.
template <class T>
  requires std::equality_comparable<T>
class Watchable {
 public:
  explicit Watchable(T init = T{}) : c_(std::make_shared<detail::Cell<T>>(std::move(init))) {}
  Watchable(const Watchable& o) : c_(o.c_) { c_->add_writer(); }
  Watchable& operator=(const Watchable&) = delete;
  ~Watchable() {
    if (c_) c_->drop_writer();
  }

  // Stores `v`; true (and watchers woken) only if it differs.
  bool set(T v) {
    {
      std::unique_lock lk(c_->value_mu);
      if (c_->value == v) return false;
      c_->value = std::move(v);
      c_->version.fetch_add(1, std::memory_order_acq_rel);
    }
    c_->announce();
    return true;
  }
  T get() const {
    std::shared_lock lk(c_->value_mu);
    return c_->value;
  }
  Watcher<T> watch() const { return Watcher<T>(std::make_shared<detail::CellSrc<T>>(c_)); }
  std::uint64_t version() const { return c_->version.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<detail::Cell<T>> c_;
};

// Watches a value (or a mapping or join of values).  updated() waits for
// the next value that differs from the last one this watcher saw.
template <class T>
class Watcher {
 public:
  class UpdatedArm;
  class Stream;

  explicit Watcher(std::shared_ptr<const detail::WatchSrc<T>> src) : src_(std::move(src)) {
    src_->cells(cells_);
    seen_ = version();
    if constexpr (std::equality_comparable<T>) last_ = src_->get();
  }

  T get() const { return src_->get(); }
  bool is_connected() const {
    for (auto& c : cells_)
      if (c->closed.load(std::memory_order_acquire)) return false;
    return true;
  }
  // Sum of the watched cells' versions: grows with every announced change.
  std::uint64_t version() const {
    std::uint64_t v = 0;
    for (auto& c : cells_) v += c->version.load(std::memory_order_acquire);
    return v;
  }

  // The next different value; Closed once a watched value has no writer.
  awaitable<Result<T, Closed>> updated() { return rt::wait(updated_arm()); }
  UpdatedArm updated_arm() { return UpdatedArm(*this); }

  template <class F>
  auto map(F f) const -> Watcher<std::decay_t<std::invoke_result_t<F&, const T&>>> {
    using U = std::decay_t<std::invoke_result_t<F&, const T&>>;
    return Watcher<U>(std::make_shared<detail::MapSrc<T, U, F>>(src_, std::move(f)));
  }

  // The current value first, then every update; ends when disconnected.
  Stream stream() const { return Stream(*this); }

  const std::shared_ptr<const detail::WatchSrc<T>>& source() const { return src_; }

 private:
  std::shared_ptr<const detail::WatchSrc<T>> src_;
  std::vector<std::shared_ptr<detail::CellBase>> cells_;
  std::uint64_t seen_ = 0;
  std::optional<T> last_;
};

template <class T>
class Watcher<T>::UpdatedArm final : public detail::CellsArmBase {
 public:
  using output = Result<T, Closed>;
  explicit UpdatedArm(Watcher& w) : CellsArmBase(raw(w.cells_)), w_(&w) {}
  UpdatedArm(UpdatedArm&& o) noexcept
      : CellsArmBase(std::move(o)), w_(o.w_), out_(std::move(o.out_)) {}
  bool poll() override {
    std::uint64_t v = w_->version();
    if (v != w_->seen_) {
      w_->seen_ = v;
      T val = w_->src_->get();
      bool same = false;
      if constexpr (std::equality_comparable<T>) {
        same = w_->last_ && *w_->last_ == val;
        if (!same) w_->last_ = val;
      }
      if (!same) {
        out_.emplace(std::move(val));
        return true;
      }
    }
    if (!w_->is_connected()) {
      out_.emplace(unexpected(Closed{}));
      return true;
    }
    return false;
  }
  output take() { return std::move(*out_); }

 private:
  static std::vector<detail::CellBase*> raw(const std::vector<std::shared_ptr<detail::CellBase>>& v) {
    std::vector<detail::CellBase*> out;
    for (auto& c : v) out.push_back(c.get());
    return out;
  }
  Watcher* w_;
  std::optional<output> out_;
};

template <class T>
class Watcher<T>::Stream {
 public:
  explicit Stream(Watcher w) : w_(std::move(w)) {}
  awaitable<std::optional<T>> next() {
    if (first_) {
      first_ = false;
      w_.seen_ = w_.version();
      T v = w_.get();
      if constexpr (std::equality_comparable<T>) w_.last_ = v;
      co_return std::optional<T>(std::move(v));
    }
    auto r = co_await w_.updated();
    if (!r) co_return std::optional<T>();
    co_return std::optional<T>(std::move(*r));
  }

 private:
  Watcher w_;
  bool first_ = true;
};

// One watcher over several: its value is the list of their values.
template <class T>
Watcher<std::vector<T>> join(const std::vector<Watcher<T>>& ws) {
  auto src = std::make_shared<detail::JoinSrc<T>>();
  for (auto& w : ws) src->parts.push_back(w.source());
  return Watcher<std::vector<T>>(std::move(src));
}

}  // namespace util::rt
