#include "util/diag.hpp"

#include <gtest/gtest.h>

namespace util::diag {
namespace {

TEST(Diag, NoSinkByDefaultAndCaptureRestores) {
  EXPECT_EQ(current_sink(), nullptr);
  {
    ScopedCapture cap;
    info("ruvo_blobs::store::fs", "closing database", {{"count", 3}});
    Span span(Level::Info, "ruvo_blobs::store::fs", "import_path", {{"hash", "af1349b9f5"}});
    {
      auto g = span.enter();
      warn("ruvo_blobs::store::fs", "inside");
    }
    debug("ruvo_blobs::store::fs", "outside");
    EXPECT_EQ(cap->count(Level::Info, "ruvo_blobs::store::fs", "closing database"), 1u);
    EXPECT_EQ(*cap->find("closing")->field("count"), "3");
    EXPECT_EQ(cap->find("inside")->spans, std::vector<std::string>{"import_path"});
    EXPECT_TRUE(cap->find("outside")->spans.empty());
  }
  EXPECT_EQ(current_sink(), nullptr);
  info("t", "dropped");  // no sink: nothing happens
}

}  // namespace
}  // namespace util::diag
