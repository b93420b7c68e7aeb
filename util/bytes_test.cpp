// Shared byte buffers: a piece joins the one before it without a copy only
// when it continues it in the same memory.
#include "util/bytes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace util {
namespace {

// Two buffers with equal contents, `whole` and `copy`, let the rows tell shared memory apart from
// equal bytes.
TEST(Bytes, TryExtendJoinsOnlyTheNextPieceOfTheSameMemory) {
  const Bytes whole(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  const Bytes copy(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  struct Case {
    const char* what;
    Bytes head, next;
    bool joined;
  };
  // [0, 3) ends where [3, 8) begins, so those two join; [4, 8) starts one byte too late.
  const Case cases[] = {
      {"the next piece of one buffer", whole.slice(0, 3), whole.slice(3, 8), true},
      {"a gap between the pieces", whole.slice(0, 3), whole.slice(4, 8), false},
      {"an earlier piece", whole.slice(3, 8), whole.slice(0, 3), false},
      {"equal bytes of another buffer", whole.slice(0, 3), copy.slice(3, 8), false},
      {"nothing after", whole.slice(0, 3), Bytes(), true},
      {"nothing before", Bytes(), copy.slice(3, 8), true},
  };
  for (const Case& c : cases) {
    // try_extend changes its object, so it runs on a copy and c.head keeps the pointer and size to
    // compare with.
    Bytes head = c.head;
    EXPECT_EQ(head.try_extend(c.next), c.joined) << c.what;
    if (c.joined) {
      std::vector<std::uint8_t> want = c.head.to_vector();
      want.insert(want.end(), c.next.begin(), c.next.end());
      EXPECT_EQ(head.to_vector(), want) << c.what;
      // An empty head takes over the pointer of `next`, so this check holds only for a head with
      // bytes.
      if (!c.head.empty()) {
        EXPECT_EQ(head.data(), c.head.data()) << c.what << ": no copy";
      }
    } else {
      EXPECT_EQ(head.data(), c.head.data()) << c.what << ": left as it was";
      EXPECT_EQ(head.size(), c.head.size()) << c.what;
    }
  }
}

}  // namespace
}  // namespace util
