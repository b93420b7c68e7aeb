/*
 * Pins down the exact text of the error forms, the errno mapping and the rules for recording
 * locations. A small StoreError type stands in for a component error and is chained with IoError
 * and plain Error values.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace {

enum class StoreKind { Io, Closed };
// Has to sit in the same namespace as StoreKind, since TypedError finds it by argument-dependent
// lookup.
std::pair<std::string_view, std::string_view> error_names(StoreKind k) {
  return {"StoreError", k == StoreKind::Io ? "Io" : "Closed"};
}
using StoreError = util::TypedError<StoreKind>;

TEST(Error, DisplayFallsBackToTypeAndVariant) {
  EXPECT_EQ(StoreError(StoreKind::Closed).display(), "StoreError::Closed");
  EXPECT_EQ(StoreError(StoreKind::Io, "store is gone").display(), "store is gone");
}

TEST(Error, ReportListsSourcesIndented) {
  util::IoError io(util::IoKind::NotFound, "no such file");
  util::Error mid("MetaError", "Db", "database failed");
  // Only the Error part of io is kept as the source, which is enough for the name and text checks
  // below.
  mid.with_source(io);
  // On a temporary, with_source returns TypedError&&, so the result still has its kind and can
  // initialise a StoreError.
  StoreError top = StoreError(StoreKind::Io, "import failed").with_source(mid);
  EXPECT_EQ(top.report(), "import failed\n\nCaused by:\n    database failed\n    no such file");
  EXPECT_EQ(StoreError(StoreKind::Closed).report(), "StoreError::Closed");
  // The source is kept as an error, not flattened into text.
  ASSERT_NE(top.source(), nullptr);
  EXPECT_EQ(top.source()->variant_name(), "Db");
  EXPECT_EQ(top.source()->source()->variant_name(), "NotFound");
}

TEST(Error, DebugForms) {
  StoreError e = StoreError(StoreKind::Io, "x").with_source(util::IoError(util::IoKind::Other));
  // A separate statement because with_meta returns a plain Error&, from which a StoreError can't
  // be built.
  e.with_meta("hash", "abc");
  // The exact match holds only while locations are off, since a recorded location would add a
  // field. The inner text is the description that IoError fills in when given none.
  EXPECT_EQ(e.debug(),
            "StoreError::Io { text: \"x\", source: IoError::Other { text: \"other error\" }, "
            "meta: {\"hash\": \"abc\"} }");
  EXPECT_EQ(StoreError(StoreKind::Closed).debug(true), "StoreError::Closed");
  EXPECT_NE(e.debug(true).find("\n    source: "), std::string::npos);
}

TEST(Error, IoKindsFromErrno) {
  struct Case {
    int err;
    util::IoKind kind;
  } cases[] = {
      {ENOENT, util::IoKind::NotFound},      {EBUSY, util::IoKind::ResourceBusy},
      {EPIPE, util::IoKind::BrokenPipe},     {ECONNRESET, util::IoKind::ConnectionReset},
      {ENOTCONN, util::IoKind::NotConnected}, {EXDEV, util::IoKind::CrossesDevices},
      {EINVAL, util::IoKind::InvalidInput},  {ENOSPC, util::IoKind::StorageFull},
      {EDOM, util::IoKind::Other},
  };
  // EDOM has no case in the mapping and shows the fallback to Other, with its number still kept.
  for (auto c : cases) {
    auto e = util::IoError::from_errno(c.err);
    EXPECT_EQ(e.kind(), c.kind) << c.err;
    EXPECT_EQ(e.os_error(), c.err);
    EXPECT_NE(e.display().find("(os error " + std::to_string(c.err) + ")"), std::string::npos);
  }
  EXPECT_EQ(util::IoError(util::IoKind::UnexpectedEof).display(), "unexpected end of file");
}

TEST(Error, LocationOnlyWhenEnabled) {
  util::IoError e(util::IoKind::Other);
  // Compares with the switch itself, so the test holds whichever way the environment is set.
  EXPECT_EQ(e.location().has_value(), util::Error::locations_enabled());
}

TEST(Error, LocationSwitchesFollowTheirValues) {
  struct Case {
    const char* backtrace;
    const char* location;
    bool on;
  } cases[] = {
      {nullptr, nullptr, false}, {nullptr, "1", true},  {nullptr, "0", false}, {nullptr, "", false},
      {nullptr, "full", false},  {"1", nullptr, true},  {"full", nullptr, true}, {"0", nullptr, false},
      {"", nullptr, false},      {"0", "0", false},     {"0", "1", true},        {"yes", nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::Error::locations_switched_on(c.backtrace, c.location), c.on)
        << (c.backtrace ? c.backtrace : "unset") << " / " << (c.location ? c.location : "unset");
  }
}

TEST(Error, PanicThrows) {
  EXPECT_THROW(util::panic("already verified"), util::Panic);
  try {
    util::panic("already verified");
  } catch (const util::Panic& p) {
    // rfind from position 0 is a prefix test: with locations on, " at file:line" follows the
    // message.
    EXPECT_EQ(std::string(p.what()).rfind("already verified", 0), 0u);
  }
}

}  // namespace
