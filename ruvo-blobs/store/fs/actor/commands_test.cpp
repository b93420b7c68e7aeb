// The replies of per-hash commands that their entity actor could not take:
// one error for every kind but an observation, whose stream just ends.
#include "ruvo-blobs/store/fs/actor/commands.hpp"

#include <gtest/gtest.h>

namespace ruvo_blobs::store::fs {
namespace {

namespace rt = util::rt;
const Hash H = Hash::of(std::string_view("refused"));

// What the requester sees: the items (or reply) it got, as text.
using Refuse = std::function<rt::awaitable<std::string>(DispatchOutcome)>;

// Reads until the channel closes, so the sender must be gone or this waits for ever. Items are
// joined with "; ", so a second error would show as "Error a; Error b" and fail the comparison
// with a single one.
template <class Item>
rt::awaitable<std::string> drain(api::mpsc::Receiver<Item> rx, std::string (*show)(const Item&)) {
  std::string out;
  while (auto item = co_await rx.recv()) out += (out.empty() ? "" : "; ") + show(*item);
  co_return out.empty() ? std::string("nothing") : out;
}

// Anything but an error shows as "other", which matches no expected text, so an unexpected item
// fails the test.
std::string show_path(const api::ExportPathItem& i) {
  return i.kind == api::ExportPathItem::Kind::Error ? "Error " + i.error->io().display() : "other";
}
std::string show_ranges(const api::ByteRangesItem& i) {
  return i.kind == api::ByteRangesItem::Kind::Error ? "Error " + i.error->io().display() : "other";
}
std::string show_vorn(const api::VornItem& i) {
  auto* e = std::get_if<vorn_tree::ErrorItem>(&i);
  return e ? "Error " + e->error.io_error().display() : "other";
}
std::string show_progress(const api::ImportProgressItem& i) {
  return i.kind == api::ImportProgressItem::Kind::Error ? "Error " + i.error->display() : "other";
}
std::string show_bitfield(const Bitfield&) { return "bitfield"; }

rt::awaitable<std::string> refuse_observe(DispatchOutcome o) {
  // The job runs to its end before drain reads, so the channel needs room for the reply; without
  // it, the job's send would wait for a reader that has not started.
  auto [tx, rx] = api::mpsc::channel<Bitfield>(32);
  // Calls the job directly with the outcome, as the manager does on a refusal; no store or actor
  // is needed.
  auto f = observe_job(api::ObserveMsg{{H}, std::move(tx), {}}, {})(std::move(o));
  co_await std::move(f);
  // The finished future took the sender with it, so drain sees the end of the stream and returns
  // "nothing".
  co_return co_await drain<Bitfield>(std::move(rx), show_bitfield);
}
rt::awaitable<std::string> refuse_export_path(DispatchOutcome o) {
  auto [tx, rx] = api::mpsc::channel<api::ExportPathItem>(32);
  auto f = export_path_job(api::ExportPathMsg{{H, api::ExportMethod::Copy, "/nowhere"}, std::move(tx), {}}, {})(
      std::move(o));
  co_await std::move(f);
  co_return co_await drain<api::ExportPathItem>(std::move(rx), show_path);
}
rt::awaitable<std::string> refuse_export_ranges(DispatchOutcome o) {
  auto [tx, rx] = api::mpsc::channel<api::ByteRangesItem>(32);
  auto f = export_ranges_job(api::ExportRangesMsg{{H, {}}, std::move(tx), {}}, {})(std::move(o));
  co_await std::move(f);
  co_return co_await drain<api::ByteRangesItem>(std::move(rx), show_ranges);
}
rt::awaitable<std::string> refuse_export_vorn(DispatchOutcome o) {
  auto [tx, rx] = api::mpsc::channel<api::VornItem>(32);
  auto f = export_vorn_job(api::ExportVornMsg{{H, {}}, std::move(tx), {}}, {})(std::move(o));
  co_await std::move(f);
  co_return co_await drain<api::VornItem>(std::move(rx), show_vorn);
}
rt::awaitable<std::string> refuse_import_vorn(DispatchOutcome o) {
  auto [tx, rx] = api::oneshot::channel<api::ApiResult>();
  // `items_tx` stays open and sends nothing, so the refusal has to answer without reading the
  // import's items.
  auto [items_tx, items_rx] = api::mpsc::channel<api::VornVerifiedItem>(32);
  auto f = import_vorn_job(api::ImportVornMsg{{H, 10}, std::move(tx), std::move(items_rx)}, {})(std::move(o));
  co_await std::move(f);
  auto r = co_await rx.recv();
  // Two layers: an empty `r` means the sender went without a reply, while a present one holds the
  // command's own success or error.
  if (!r) co_return std::string("nothing");
  co_return *r ? std::string("ok") : "Error " + r->error().io().display();
}

TEST(CommandFutures, ARefusedCommandAnswersOnceOrEndsItsStream) {
  struct Case {
    const char* name;
    Refuse run;
    std::string busy, dead;
  };
  // The busy text is the kind's own display, as that error carries no message; the dead text is
  // the message given in entity_dead_error.
  const std::string busy = "Error resource busy", dead = "Error entity is dead";
  const std::vector<Case> cases = {
      {"observe", refuse_observe, "nothing", "nothing"},
      {"export_path", refuse_export_path, busy, dead},
      {"export_ranges", refuse_export_ranges, busy, dead},
      {"export_vorn", refuse_export_vorn, busy, dead},
      {"import_vorn", refuse_import_vorn, busy, dead},
  };
  for (const auto& c : cases) {
    // Each run makes its own channel, so the two outcomes of a case share nothing.
    EXPECT_EQ(rt::block_on(c.run(DispatchOutcome{InboxFull{}})), c.busy) << c.name;
    EXPECT_EQ(rt::block_on(c.run(DispatchOutcome{InboxClosed{}})), c.dead) << c.name;
  }
  // The texts above do not show the error kind, so it is checked here.
  EXPECT_EQ(refusal_error(DispatchOutcome{InboxFull{}}).kind(), util::IoKind::ResourceBusy);
  EXPECT_EQ(refusal_error(DispatchOutcome{InboxClosed{}}).kind(), util::IoKind::Other);
}

TEST(CommandFutures, ARefusedImportReleasesItsTemporaryTag) {
  auto scope = std::make_shared<TempTagScopeState>();
  const auto value = HashAndFormat::raw(H);
  auto [tx, rx] = api::mpsc::channel<api::ImportProgressItem>(32);
  FinishImport cmd{import::ImportEntry{H, BlobKind::Raw, {}, import::ImportInput{import::MemoryInput{}},
                                       import::MemoryOrFile{util::Bytes()}},
                   std::move(tx), {}};
  // The tag moves into the job and is then the one holder counted in `scope`, hence 1 before the
  // job runs.
  auto job = finish_import_job(std::move(cmd), TempTag::create(scope, value), {});
  EXPECT_EQ(scope->count(value), 1u);
  rt::block_on(job(DispatchOutcome{InboxFull{}}));
  // `job` is still in scope here, so a count of 0 shows that the tag left with the finished future
  // and did not stay in the closure.
  EXPECT_EQ(scope->count(value), 0u);
  // The error waited in the channel after the future ended; one item and then the end also shows
  // that `job` holds no live sender.
  EXPECT_EQ(rt::block_on(drain<api::ImportProgressItem>(std::move(rx), show_progress)), "Error resource busy");
}

}  // namespace
}  // namespace ruvo_blobs::store::fs
