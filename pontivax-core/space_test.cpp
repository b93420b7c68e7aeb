#include "pontivax-core/space.hpp"

#include <gtest/gtest.h>

namespace pontivax_core {
namespace {

TEST(CheckSpace, Table) {
  struct Case {
    std::uint64_t total, local, available;
    std::optional<std::uint64_t> needed;
    const char* text;
  } cases[] = {
      {1000, 0, 1000, 1000, nullptr},  // equal passes
      {1000, 400, 600, 600, nullptr},
      {1000, 2000, 0, 0, nullptr},     // more present than the total
      {1610612736, 0, 1048576, std::nullopt, "espace disque insuffisant : 1,50 Go requis, 1,00 Mo disponibles"},
      {1001, 0, 1000, std::nullopt, "espace disque insuffisant : 1001 o requis, 1000 o disponibles"},
  };
  for (const auto& c : cases) {
    auto r = check_space(c.total, c.local, c.available);
    if (c.needed) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.needed);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), CoreErrorKind::InsufficientSpace);
      EXPECT_EQ(r.error().display(), c.text);
    }
  }
}

TEST(DiskSpace, FiguresOfTheVolume) {
  auto s = disk_space("/");
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->total, 0u);
  EXPECT_GT(s->cluster_size, 0u);
  EXPECT_LE(s->available, s->free);
  EXPECT_LE(s->free, s->total);
  EXPECT_FALSE(disk_space("/nonexistent/path/x").has_value());
}

TEST(KeepAwake, GuardStartsAndReleasesWithoutLogind) {
  // Where the system bus has no logind (CI, containers) the guard is a no-op;
  // either way starting and releasing it must not block or fail.
  KeepAwake::Options o;
  o.bus_address = "unix:path=/nonexistent/bus";
  o.timeout_ms = 200;
  auto guard = KeepAwake::start(o);
  EXPECT_FALSE(guard.wait_settled());
  auto copy = guard;
  guard = KeepAwake();
}

}  // namespace
}  // namespace pontivax_core
