/*
 * Checks how ActorErrors are built from store errors and what text they show. Each test makes an
 * error through a public factory, then reads back its kind, display text and source chain. The
 * expected strings are exact, so a changed prefix, indent or line break fails here.
 */
#include "ruvo-blobs/store/fs/meta/error.hpp"

#include <gtest/gtest.h>

namespace ruvo_blobs::store::fs::meta {
namespace {

TEST(ActorError, DatabaseKindsKeepTheirSourceBehindAPrefix) {
  struct Case {
    kv::KvErrorKind kind;
    ActorErrorKind variant;
    std::string prefix;
  } cases[] = {
      {kv::KvErrorKind::Table, ActorErrorKind::Table, "table error: "},
      {kv::KvErrorKind::Database, ActorErrorKind::Database, "database error: "},
      {kv::KvErrorKind::Transaction, ActorErrorKind::Transaction, "transaction error: "},
      {kv::KvErrorKind::Commit, ActorErrorKind::Commit, "commit error: "},
      {kv::KvErrorKind::Storage, ActorErrorKind::Storage, "storage error: "},
  };
  // from_kv is driven with one error text for five kinds, so the variant and the prefix are what
  // differ between rows.
  for (const auto& c : cases) {
    auto e = ActorError::from_kv(kv::KvError(c.kind, "disk I/O error"));
    EXPECT_EQ(e.kind(), c.variant);
    EXPECT_EQ(e.display(), c.prefix + "disk I/O error");
    // ASSERT rather than EXPECT, because the next lines dereference the source and must not run on
    // null.
    ASSERT_NE(e.source(), nullptr);
    EXPECT_EQ(e.source()->display(), "disk I/O error");
    EXPECT_EQ(e.source()->type_name(), "KvError");
  }
}

TEST(ActorError, InconsistentAndOther) {
  auto i = ActorError::inconsistent("validated size mismatch 8 7");
  EXPECT_EQ(i.display(), "inconsistent database state: validated size mismatch 8 7");
  EXPECT_EQ(i.msg(), "validated size mismatch 8 7");
  EXPECT_EQ(i.source(), nullptr);

  util::Error context("Context", "Message", "writing sizes");
  context.with_source(util::IoError(util::IoKind::StorageFull, "No space left on device (os error 28)"));
  // The context has a source of its own, giving a chain of two below the Other error.
  auto o = ActorError::other(context);
  EXPECT_EQ(o.display(), "ActorError::Other");
  // The report lists the chain from the outside in: the context first, then the I/O error it
  // wraps.
  EXPECT_EQ(o.debug(), "ActorError::Other\n\nCaused by:\n    writing sizes\n    No space left on device (os error 28)");

  // A file too old to open is Other around the description of its version.
  auto old = ActorError::from_kv(
      kv::KvError(kv::KvErrorKind::Database, "format version 0 is no longer supported", kv::KvReason::UpgradeRequired));
  EXPECT_EQ(old.kind(), ActorErrorKind::Other);
  // The source shows the store's text without a "database error: " prefix, so this error did not
  // pass through wrap.
  EXPECT_EQ(old.source()->display(), "format version 0 is no longer supported");
}

TEST(ActorError, StorageErrorToIo) {
  auto io = storage_error_to_io(kv::KvError(kv::KvErrorKind::Storage, "database disk image is malformed"));
  EXPECT_EQ(io.kind(), util::IoKind::Other);
  EXPECT_EQ(io.display(), "database disk image is malformed");
  ASSERT_NE(io.source(), nullptr);
  // The variant name comes from the KvError, which shows that the error itself was attached and
  // not just its text.
  EXPECT_EQ(io.source()->variant_name(), "Storage");
}

TEST(ActorError, AlternateDebugListsMetaEvenWhenEmpty) {
  // A precondition of the strings below: with capture on, meta would read "Some(file:line:column)"
  // and the comparisons would fail.
  ASSERT_FALSE(util::Error::locations_enabled());  // the tests run without RUVO_ERROR_LOCATION
  auto t = ActorError::table(kv::KvError(kv::KvErrorKind::Table, "no such table"));
  EXPECT_EQ(t.location(), std::nullopt);
  EXPECT_EQ(t.debug(true), "Table {\n    source: KvError::Table {\n        text: \"no such table\",\n    },\n    meta: None,\n}");
  EXPECT_EQ(ActorError::inconsistent("x").debug(true), "Inconsistent {\n    msg: \"x\",\n    meta: None,\n}");
}

}  // namespace
}  // namespace ruvo_blobs::store::fs::meta
