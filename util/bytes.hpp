#pragma once
// util::Bytes: a shared, immutable byte buffer.  Copies and slices share the
// same memory, so encoders and streams pass data on without copying.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

using ByteView = std::span<const std::uint8_t>;

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of `v` without copying it.
  Bytes(std::vector<std::uint8_t>&& v) {  // NOLINT(google-explicit-constructor)
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
    data_ = owned->data();
    size_ = owned->size();
    owner_ = std::move(owned);
  }
  // [data, data + size) kept alive by `owner` (any shared memory: the owner
  // may go on writing other bytes of it, never these).
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  static Bytes copy_from(ByteView v) { return Bytes(std::vector<std::uint8_t>(v.begin(), v.end())); }
  static Bytes copy_from(std::string_view s) {
    return Bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
  }
  // Wraps memory that outlives every copy (string literals, static tables).
  static Bytes from_static(ByteView v) {
    Bytes b;
    b.data_ = v.data();
    b.size_ = v.size();
    return b;
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  ByteView view() const { return {data_, size_}; }
  operator ByteView() const { return view(); }  // NOLINT(google-explicit-constructor)
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  // [start, end) of this buffer, sharing its memory.  Bounds are clamped.
  Bytes slice(std::size_t start, std::size_t end) const {
    end = std::min(end, size_);
    start = std::min(start, end);
    Bytes b;
    b.owner_ = owner_;
    b.data_ = data_ + start;
    b.size_ = end - start;
    return b;
  }
  Bytes slice_from(std::size_t start) const { return slice(start, size_); }
  // Removes and returns the first n bytes (clamped).
  Bytes split_to(std::size_t n) {
    Bytes head = slice(0, n);
    *this = slice_from(head.size());
    return head;
  }
  // Appends `next` without a copy when it continues this buffer in the same
  // shared memory (two reads out of one block); false, leaving this as it
  // was, otherwise.
  bool try_extend(const Bytes& next) {
    if (next.empty()) return true;
    if (empty()) {
      *this = next;
      return true;
    }
    if (data_ + size_ != next.data_ || owner_.owner_before(next.owner_) || next.owner_.owner_before(owner_)) {
      return false;
    }
    size_ += next.size_;
    return true;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace util
