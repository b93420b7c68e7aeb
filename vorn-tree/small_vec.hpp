/*
 * Stores elements either in the inline array or in a heap block, and a non-null heap_ is what
 * selects between them. Reads and writes go through data(), so other methods need not know which
 * storage is active. Growth, a larger assign and a move can change the storage, which invalidates
 * earlier pointers, iterators and spans. Popping, clearing and truncating only lower the size and
 * keep the block for reuse.
 */
#pragma once
// A vector of trivially copyable values that keeps its first N elements
// inline and moves to the heap only beyond that.  Range sets hold one range,
// walk stacks a handful of entries: the common cases never allocate.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <type_traits>

namespace vorn_tree {

template <class T, std::size_t N>
class SmallVec {
  // Elements are copied by plain assignment and dropped by lowering size_, with no destructor run
  // at that moment.
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SmallVec() = default;
  SmallVec(std::initializer_list<T> init) { assign(std::span<const T>(init.begin(), init.size())); }
  explicit SmallVec(std::span<const T> items) { assign(items); }
  SmallVec(const SmallVec& o) { assign(o.span()); }
  SmallVec(SmallVec&& o) noexcept { steal(o); }
  SmallVec& operator=(const SmallVec& o) {
    if (this != &o) assign(o.span());
    return *this;
  }
  SmallVec& operator=(SmallVec&& o) noexcept {
    if (this != &o) steal(o);
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool on_heap() const { return heap_ != nullptr; }
  T* data() { return heap_ ? heap_.get() : inline_; }
  const T* data() const { return heap_ ? heap_.get() : inline_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  std::span<const T> span() const { return {data(), size_}; }

  void clear() { size_ = 0; }
  void push_back(const T& v) {
    if (size_ == capacity()) grow(size_ * 2);
    data()[size_++] = v;
  }
  // The vector must not be empty: size_ is unsigned and would wrap.
  void pop_back() { --size_; }
  void truncate(std::size_t n) { size_ = std::min(size_, n); }
  void assign(std::span<const T> items) {
    if (items.size() > capacity()) {
      // Never aliases: a larger source cannot live in our own storage.
      heap_.reset(new T[items.size()]);
      cap_ = items.size();
    }
    std::copy(items.begin(), items.end(), data());
    size_ = items.size();
  }

  // Compares contents only, so an inline vector equals a heap one with the same elements.
  friend bool operator==(const SmallVec& a, const SmallVec& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::size_t capacity() const { return heap_ ? cap_ : N; }
  // The new block is at least 2N, so with N = 2 the capacity goes 2, 4, 8. Elements are copied
  // before heap_ is replaced, since begin() and end() still have to read the old storage.
  void grow(std::size_t want) {
    want = std::max<std::size_t>(want, N * 2);
    std::unique_ptr<T[]> p(new T[want]);
    std::copy(begin(), end(), p.get());
    heap_ = std::move(p);
    cap_ = want;
  }
  // Leaves o empty and usable: its heap pointer is null after the move, so it falls back to its
  // inline array. Callers rule out self-moves, which would otherwise end with size_ at 0.
  void steal(SmallVec& o) {
    size_ = o.size_;
    if (o.heap_) {
      heap_ = std::move(o.heap_);
      cap_ = o.cap_;
    } else {
      // Dropping our own block first makes data() resolve to the inline array that is filled next.
      heap_.reset();
      std::copy(o.inline_, o.inline_ + o.size_, inline_);
    }
    o.size_ = 0;
  }

  T inline_[N]{};
  std::unique_ptr<T[]> heap_;
  // Meaningful only while heap_ is set; inline capacity is N.
  std::size_t cap_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vorn_tree
