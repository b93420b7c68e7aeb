#pragma once
// A first-in, first-out queue in one growing circular buffer.
//
// Channels hand items from one thread to another.  A std::deque allocates
// a node for every few items pushed and frees it once they are popped, so
// the consumer's thread kept freeing memory the producer's thread had
// allocated: glibc then takes the producer's arena lock, and the two
// threads waited for each other on it tens of thousands of times a GiB.
// Here the storage is allocated when the queue grows, and kept while it is
// used; only a large buffer is given back, when the queue empties.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace util {

template <class T>
class RingQueue {
  static_assert(std::is_nothrow_move_constructible_v<T>, "items move into a grown buffer");

 public:
  // Slots kept while the queue is empty; a larger buffer is freed then.
  static constexpr std::size_t kKeptSlots = 1024;

  RingQueue() = default;
  RingQueue(RingQueue&& o) noexcept
      : slots_(std::exchange(o.slots_, nullptr)),
        cap_(std::exchange(o.cap_, 0)),
        head_(std::exchange(o.head_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  RingQueue& operator=(RingQueue&& o) noexcept {
    RingQueue(std::move(o)).swap(*this);
    return *this;
  }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() { release(); }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // Slots allocated now.
  std::size_t capacity() const { return cap_; }

  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }

  void push_back(T v) {
    if (size_ == cap_) grow();
    ::new (static_cast<void*>(slots_ + ((head_ + size_) & (cap_ - 1)))) T(std::move(v));
    ++size_;
  }

  void pop_front() {
    std::destroy_at(slots_ + head_);
    head_ = (head_ + 1) & (cap_ - 1);
    if (--size_ == 0) {
      head_ = 0;
      if (cap_ > kKeptSlots) release();
    }
  }

  void swap(RingQueue& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(cap_, o.cap_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

 private:
  // Twice the slots (at least 8, a power of two), the items in order from
  // slot 0.
  void grow() {
    const std::size_t cap = cap_ ? cap_ * 2 : 8;
    T* slots = std::allocator<T>().allocate(cap);
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = slots_ + ((head_ + i) & (cap_ - 1));
      ::new (static_cast<void*>(slots + i)) T(std::move(*from));
      std::destroy_at(from);
    }
    if (slots_) std::allocator<T>().deallocate(slots_, cap_);
    slots_ = slots;
    cap_ = cap;
    head_ = 0;
  }

  void release() {
    for (std::size_t i = 0; i < size_; ++i) std::destroy_at(slots_ + ((head_ + i) & (cap_ - 1)));
    if (slots_) std::allocator<T>().deallocate(slots_, cap_);
    slots_ = nullptr;
    cap_ = head_ = size_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t cap_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace util
