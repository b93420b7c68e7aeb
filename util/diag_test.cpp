/*
 * Exercises the sink, span and lazy-message paths against the real process-wide sink. Each test
 * first checks that no sink is installed, then scopes a ScopedCapture, so a sink left behind by
 * one test would fail the next.
 */
#include "util/diag.hpp"

#include <gtest/gtest.h>

namespace util::diag {
namespace {

TEST(Diag, NoSinkByDefaultAndCaptureRestores) {
  EXPECT_EQ(current_sink(), nullptr);
  {
    ScopedCapture cap;
    // The integer goes through the formatting constructor of Field and is stored as the text "3".
    info("ruvo_blobs::store::fs", "closing database", {{"count", 3}});
    Span span(Level::Info, "ruvo_blobs::store::fs", "import_path", {{"hash", "af1349b9f5"}});
    {
      auto g = span.enter();
      warn("ruvo_blobs::store::fs", "inside");
    }
    // The guard has gone by now, so this event carries no span although the span object itself
    // still exists.
    debug("ruvo_blobs::store::fs", "outside");
    EXPECT_EQ(cap->count(Level::Info, "ruvo_blobs::store::fs", "closing database"), 1u);
    EXPECT_EQ(*cap->find("closing")->field("count"), "3");
    EXPECT_EQ(cap->find("inside")->spans, std::vector<std::string>{"import_path"});
    EXPECT_TRUE(cap->find("outside")->spans.empty());
  }
  EXPECT_EQ(current_sink(), nullptr);
  info("t", "dropped");  // no sink: nothing happens
}

TEST(Diag, NothingIsBuiltWhenNoCollectorWantsIt) {
  ASSERT_EQ(current_sink(), nullptr);
  int built = 0;
  auto make = [&] {
    ++built;
    return std::string("expensive");
  };
  // Neither level matters without a sink: even Error returns before make is called.
  trace_with("t", make);
  emit_with(Level::Error, "t", make);
  EXPECT_EQ(built, 0);
  // A span made without a collector is none, and the current span is one.
  Span quiet(Level::Info, "t", "request");
  EXPECT_TRUE(quiet.is_none());
  EXPECT_TRUE(Span::current().is_none());

  ScopedCapture cap;
  trace_with("t", make);
  // A pair takes the other branch of emit_with, which passes its second half on as the fields.
  // This lambda leaves built alone, so the count stays at 1 from the trace call above.
  emit_with(Level::Warn, "t", [&] { return std::pair(std::string("with fields"), Fields{{"n", 1}}); });
  EXPECT_EQ(built, 1);
  EXPECT_EQ(cap->count(Level::Trace, "t", "expensive"), 1u);
  EXPECT_EQ(*cap->find("with fields")->field("n"), "1");
  // The current span shares the entered span's data instead of copying it.
  Span outer(Level::Info, "t", "request");
  ASSERT_FALSE(outer.is_none());
  auto g = outer.enter();
  EXPECT_EQ(Span::current().data(), outer.data());
}

}  // namespace
}  // namespace util::diag
