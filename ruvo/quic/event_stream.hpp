#pragma once
// Bounded event streams with a lag marker, and a one-time signal: how the
// async endpoint hands a connection's path and NAT-traversal events and its
// end to any number of readers without ever waiting for them.
//
// Each reader (`EventStream`) has its own buffer of `capacity` events.  The
// publisher never blocks: when a reader's buffer is full its oldest event
// is dropped and counted, and the reader's next item is a `Lagged` marker
// with the count (then the events it still holds, in order).  A stream ends
// (recv gives nothing) once the publisher is closed and the buffer drained.
// Readers can wait in a select through `recv_arm()`.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "util/rt.hpp"

namespace ruvo::quic::io {

// Events were lost because the reader fell behind.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

template <class T>
using EventItem = std::variant<T, Lagged>;

namespace detail {

template <class T>
struct StreamCore {
  explicit StreamCore(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}
  std::mutex mu;
  std::size_t capacity;
  std::deque<T> q;
  std::uint64_t missed = 0;
  bool closed = false;
  util::rt::detail::WaitList waiters;

  // Lock held.  Builds the item where it goes (no temporary to move).
  bool take_into(std::optional<EventItem<T>>& out) {
    if (missed > 0) {
      out.emplace(std::in_place_type<Lagged>, Lagged{std::exchange(missed, 0)});
      return true;
    }
    if (q.empty()) return false;
    out.emplace(std::in_place_type<T>, std::move(q.front()));
    q.pop_front();
    return true;
  }
};

}  // namespace detail

template <class T>
class EventStream {
 public:
  class RecvArm;

  // The next item; nothing once the source ended and everything was read.
  util::rt::awaitable<std::optional<EventItem<T>>> recv() { return util::rt::wait(recv_arm()); }
  RecvArm recv_arm() { return RecvArm(core_); }
  // The next item if one is there now.
  std::optional<EventItem<T>> try_recv() {
    std::optional<EventItem<T>> out;
    std::lock_guard lk(core_->mu);
    core_->take_into(out);
    return out;
  }
  // The source ended and nothing is left to read.
  bool is_finished() const {
    std::lock_guard lk(core_->mu);
    return core_->closed && core_->q.empty() && core_->missed == 0;
  }

 private:
  template <class U>
  friend class EventPublisher;
  explicit EventStream(std::shared_ptr<detail::StreamCore<T>> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::StreamCore<T>> core_;
};

template <class T>
class EventStream<T>::RecvArm final : public util::rt::detail::ArmBase {
 public:
  // Nothing: the stream ended.
  using output = std::optional<EventItem<T>>;
  explicit RecvArm(std::shared_ptr<detail::StreamCore<T>> c) : c_(std::move(c)) {}
  RecvArm(RecvArm&& o) noexcept : c_(std::move(o.c_)) {}
  bool poll() override {
    std::lock_guard lk(c_->mu);
    return c_->take_into(out_) || c_->closed;
  }
  void subscribe(util::rt::detail::Waker& w) override {
    std::lock_guard lk(c_->mu);
    c_->waiters.push(node_, w);
  }
  void unsubscribe() override {
    std::lock_guard lk(c_->mu);
    c_->waiters.remove(node_);
  }
  output take() { return std::move(out_); }

 private:
  std::shared_ptr<detail::StreamCore<T>> c_;
  output out_;
  util::rt::detail::WaitNode node_;
};

// The writing side, owned by the connection's shared state; not
// thread-safe itself (the endpoint's lock guards it), the streams are.
template <class T>
class EventPublisher {
 public:
  explicit EventPublisher(std::size_t capacity) : capacity_(capacity) {}
  EventPublisher(const EventPublisher&) = delete;
  EventPublisher& operator=(const EventPublisher&) = delete;
  ~EventPublisher() { close(); }

  // A new reader sees the events published from now on (a closed source:
  // a stream that has ended).
  EventStream<T> subscribe() {
    auto c = std::make_shared<detail::StreamCore<T>>(capacity_);
    if (closed_) {
      c->closed = true;
    } else {
      readers_.push_back(c);
    }
    return EventStream<T>(std::move(c));
  }

  void publish(const T& v) {
    std::size_t live = 0;
    for (auto& w : readers_) {
      auto c = w.lock();
      if (!c) continue;
      readers_[live++] = w;
      std::lock_guard lk(c->mu);
      if (c->q.size() >= c->capacity) {
        c->q.pop_front();
        ++c->missed;
      }
      c->q.push_back(v);
      c->waiters.wake_all();
    }
    readers_.resize(live);
  }

  // Ends every stream once it is drained.
  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& w : readers_) {
      if (auto c = w.lock()) {
        std::lock_guard lk(c->mu);
        c->closed = true;
        c->waiters.wake_all();
      }
    }
    readers_.clear();
  }
  bool is_closed() const { return closed_; }

 private:
  std::size_t capacity_;
  bool closed_ = false;
  std::vector<std::weak_ptr<detail::StreamCore<T>>> readers_;
};

// A value set once, awaited by any number of readers (each with its own
// `Signal` copy, which keeps nothing else alive).
namespace detail {
template <class T>
struct SignalCore {
  std::mutex mu;
  std::optional<T> value;
  util::rt::detail::WaitList waiters;
};
}  // namespace detail

template <class T>
class Signal {
 public:
  class WaitArm;
  Signal() : core_(std::make_shared<detail::SignalCore<T>>()) {}

  // The first set wins; later ones are ignored.
  void set(T v) const {
    std::lock_guard lk(core_->mu);
    if (core_->value) return;
    core_->value.emplace(std::move(v));
    core_->waiters.wake_all();
  }
  std::optional<T> get() const {
    std::lock_guard lk(core_->mu);
    return core_->value;
  }
  util::rt::awaitable<T> wait() const { return util::rt::wait(arm()); }
  WaitArm arm() const { return WaitArm(core_); }

 private:
  std::shared_ptr<detail::SignalCore<T>> core_;
};

template <class T>
class Signal<T>::WaitArm final : public util::rt::detail::ArmBase {
 public:
  using output = T;
  explicit WaitArm(std::shared_ptr<detail::SignalCore<T>> c) : c_(std::move(c)) {}
  WaitArm(WaitArm&& o) noexcept : c_(std::move(o.c_)) {}
  bool poll() override {
    std::lock_guard lk(c_->mu);
    return c_->value.has_value();
  }
  void subscribe(util::rt::detail::Waker& w) override {
    std::lock_guard lk(c_->mu);
    c_->waiters.push(node_, w);
  }
  void unsubscribe() override {
    std::lock_guard lk(c_->mu);
    c_->waiters.remove(node_);
  }
  output take() {
    std::lock_guard lk(c_->mu);
    return *c_->value;
  }

 private:
  std::shared_ptr<detail::SignalCore<T>> c_;
  util::rt::detail::WaitNode node_;
};

}  // namespace ruvo::quic::io
