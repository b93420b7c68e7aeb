#include "util/ring_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace {

// Move-only, not default-constructible, and counted: a slot that is
// destroyed twice, or never, shows in `live`.
struct Item {
  static inline int live = 0;
  explicit Item(int v) : v(std::make_unique<int>(v)) { ++live; }
  Item(Item&& o) noexcept : v(std::move(o.v)) { ++live; }
  Item& operator=(Item&&) = delete;
  ~Item() { --live; }
  std::unique_ptr<int> v;
};

TEST(RingQueue, KeepsOrderAcrossWrapsAndGrowth) {
  Item::live = 0;
  {
    util::RingQueue<Item> q;
    std::deque<int> model;
    int next = 0;
    // Pushes outrun pops, so the buffer grows while its head is mid-way
    // and the items wrap round its end.
    for (int round = 0; round < 200; ++round) {
      for (int i = 0; i < 3; ++i) {
        q.push_back(Item(next));
        model.push_back(next++);
      }
      for (int i = 0; i < 2 && !model.empty(); ++i) {
        ASSERT_EQ(*q.front().v, model.front());
        q.pop_front();
        model.pop_front();
      }
      ASSERT_EQ(q.size(), model.size());
      ASSERT_EQ(Item::live, static_cast<int>(model.size()));
    }
    EXPECT_EQ(q.capacity(), 256u);  // powers of two: 200 held at most
    util::RingQueue<Item> other;
    other.swap(q);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(*other.front().v, model.front());
  }
  EXPECT_EQ(Item::live, 0);  // what was left is destroyed with the queue
}

TEST(RingQueue, GivesBackALargeBufferWhenEmptied) {
  util::RingQueue<int> q;
  for (int i = 0; i < 8; ++i) q.push_back(i);
  while (!q.empty()) q.pop_front();
  EXPECT_EQ(q.capacity(), 8u);  // small: kept for the next items
  const std::size_t many = util::RingQueue<int>::kKeptSlots + 1;
  for (std::size_t i = 0; i < many; ++i) q.push_back(static_cast<int>(i));
  while (!q.empty()) q.pop_front();
  EXPECT_EQ(q.capacity(), 0u);
  q.push_back(7);
  EXPECT_EQ(q.front(), 7);
}

}  // namespace
