/*
 * Calls the handlers and sinks directly, with no engine or network, on a registry fed by a manual
 * clock and a recording emitter. Each test inserts records through the fixture, sends
 * notifications in a chosen order, then reads the record back or inspects the recorded payloads.
 * State carries over from one call to the next within a test, so the order of the steps matters.
 */
#include "app/core/handlers.hpp"

#include <gtest/gtest.h>

#include "app/core/test_support.hpp"

namespace app_core {
namespace {

using namespace std::chrono_literals;
namespace core = pontivax_core;
using testing::Recorder;

// Member order matters: the registry's initializer uses the clock and the recorder, so both must
// be declared before it. The starter captures this, so a copied fixture would count guards in the
// original.
struct Fixture {
  util::rt::ManualClock clock;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<Transfers> reg = Transfers::create(rec, clock.clock());
  int guards = 0;
  // Counts the starts and returns a default guard, so a test can tell how many were asked for.
  KeepAwakeStarter starter = [this] {
    ++guards;
    return util::os::KeepAwake{};
  };

  std::uint64_t add(std::string dir, std::string st) {
    auto id = reg->next_id();
    Transfer t = new_transfer(id, std::move(dir), "t", std::move(st), clock.clock().system_now());
    // Gives a share the text that the last disconnect writes back, so the record begins as a share
    // without receivers would look.
    if (t.view.dir == "out") t.view.peer = kWaitingForReceiver;
    reg->insert(std::move(t));
    return id;
  }
  // Copies the view inside the registry's access, so later handler calls do not change what the
  // test holds. An unknown id gives a default view.
  TransferView view(std::uint64_t id) {
    TransferView v;
    reg->with(id, [&](Transfer& t) { v = t.view; });
    return v;
  }
  // Tells whether the slot is filled, not what the guard does; the starter's default guard counts
  // as held.
  bool awake(std::uint64_t id) {
    bool held = false;
    reg->with(id, [&](Transfer& t) { held = t.keep_awake.has_value(); });
    return held;
  }
};

TEST(SendHandlers, ReceiversComingAndGoing) {
  Fixture f;
  auto id = f.add("out", state::kSharing);
  on_receiver_connected(*f.reg, id, "abc", f.starter);
  // The same name on purpose: two connections of one peer must give two entries.
  on_receiver_connected(*f.reg, id, "abc", f.starter);
  EXPECT_EQ(f.view(id).receivers, (std::vector<std::string>{"abc", "abc"}));
  EXPECT_EQ(f.view(id).peer, "2 récepteur(s)");
  EXPECT_EQ(f.view(id).state, "active");
  EXPECT_EQ(f.guards, 1);  // one guard for the share, not one per receiver
  EXPECT_TRUE(f.awake(id));

  // Not listed: the list stays, the count text is written again.
  on_receiver_disconnected(*f.reg, id, "zzz");
  EXPECT_EQ(f.view(id).receivers.size(), 2u);
  EXPECT_EQ(f.view(id).peer, "2 récepteur(s)");

  on_receiver_disconnected(*f.reg, id, "abc");
  EXPECT_EQ(f.view(id).receivers, (std::vector<std::string>{"abc"}));
  EXPECT_EQ(f.view(id).peer, "1 récepteur(s)");
  EXPECT_EQ(f.view(id).state, "active");
  EXPECT_TRUE(f.awake(id));

  // The last receiver leaves: the state, the peer text and the guard must all go back together.
  on_receiver_disconnected(*f.reg, id, "abc");
  EXPECT_TRUE(f.view(id).receivers.empty());
  EXPECT_EQ(f.view(id).peer, kWaitingForReceiver);
  EXPECT_EQ(f.view(id).state, "sharing");
  EXPECT_FALSE(f.awake(id));

  // A disconnect on an empty list must leave the view identical, yet still emit.
  auto before = to_json(f.view(id));
  on_receiver_disconnected(*f.reg, id, "abc");
  EXPECT_EQ(to_json(f.view(id)), before);
  // Two connections and four disconnections, the unlisted "zzz" and the extra "abc" included.
  // Inserting and reading the record add nothing to the count.
  EXPECT_EQ(f.rec->count(), 6u);  // every one forced
}

TEST(SendHandlers, ImportProgressAndFailure) {
  Fixture f;
  auto id = f.add("out", state::kPreparing);
  on_import_progress(*f.reg, id, 10, 100);
  EXPECT_EQ(f.view(id).done, 10u);
  EXPECT_EQ(f.view(id).total, 100u);
  // Import progress moves the counts without touching the state.
  EXPECT_EQ(f.view(id).state, "preparing");
  fail_transfer(*f.reg, id, core::CoreError::blob_store("import de a : refusé"));
  EXPECT_EQ(f.view(id).state, "error");
  // The view carries the error's display text, with its category in front of the message, not the
  // bare message.
  EXPECT_EQ(f.view(id).error, "erreur du magasin de blocs : import de a : refusé");
}

TEST(ReceiveHandlers, ALifeOfNotifications) {
  Fixture f;
  auto id = f.add("in", state::kWaiting);
  on_receive_connecting(*f.reg, id);
  on_receive_path(*f.reg, id, core::ConnKind::Relay);
  EXPECT_EQ(f.view(id).conn, "relay");
  on_receive_started(*f.reg, id, 3, 1000, 200);
  auto v = f.view(id);
  EXPECT_EQ(v.state, "active");
  EXPECT_EQ(v.peer, kSenderPeer);
  EXPECT_EQ(v.count, 3u);
  EXPECT_EQ(v.total, 1000u);
  EXPECT_EQ(v.done, 200u);

  core::ProgressRecord p;
  p.done = 500;
  p.total = 1000;
  p.rate = 10.5;
  p.avg = 9;
  p.max = 12;
  // One nanosecond short of 3 ms: rounding to nearest would give 3, so the 2 expected below proves
  // truncation. The 4.9 s estimate does the same for seconds.
  p.conn = core::ConnInfo{std::chrono::nanoseconds(2'999'999), core::ConnKind::Direct};
  p.eta = std::chrono::nanoseconds(4'900'000'000);
  f.clock.advance(1s);
  on_receive_progress(*f.reg, id, p);
  v = f.view(id);
  EXPECT_EQ(v.done, 500u);
  EXPECT_EQ(v.rate, 10.5);
  EXPECT_EQ(v.avgRate, 9);
  EXPECT_EQ(v.maxRate, 12);
  EXPECT_EQ(v.etaSecs, 4u);  // whole seconds
  EXPECT_EQ(v.rttMs, 2u);    // whole milliseconds
  EXPECT_EQ(v.conn, "direct");

  on_receive_retrying(*f.reg, id, "connexion perdue");
  v = f.view(id);
  EXPECT_EQ(v.state, "waiting");
  EXPECT_EQ(v.rate, 0);
  EXPECT_FALSE(v.etaSecs);
  EXPECT_EQ(v.note, "connexion perdue");
  // A retry clears the rate and the estimate but keeps the bytes already counted.
  EXPECT_EQ(v.done, 500u);
  on_receive_started(*f.reg, id, 3, 1000, 500);
  EXPECT_EQ(f.view(id).note, "connexion perdue");  // only connecting clears it
  on_receive_connecting(*f.reg, id);
  EXPECT_FALSE(f.view(id).note);

  on_receive_exporting(*f.reg, id);
  EXPECT_EQ(f.view(id).state, "exporting");
  // The same progress record is sent again, now during the export: it must update the numbers
  // without bringing back "active".
  f.clock.advance(1s);
  on_receive_progress(*f.reg, id, p);
  EXPECT_EQ(f.view(id).state, "exporting");  // progress after exporting keeps it
}

TEST(ReceiveHandlers, FinishByResult) {
  core::ReceiveOutcome outcome;
  outcome.paths = {"/d/a.txt", "/d/dir"};
  // 2,500,999 µs is 2500.999 ms, so the expected 2500 shows the fraction is dropped.
  outcome.elapsed = std::chrono::microseconds(2'500'999);
  outcome.conn = core::ConnKind::Direct;
  outcome.count = 5;
  outcome.total = 900;
  outcome.avg = 30;
  outcome.max = 40;

  // One row per way a receive can end. The expected error is empty for a cancellation, which must
  // read as a pause and not as a failure.
  struct Case {
    std::string what;
    core::CoreResult<core::ReceiveOutcome> result;
    std::string state;
    std::optional<std::string> error;
  };
  std::vector<Case> cases;
  cases.push_back({"cancelled", util::unexpected(core::CoreError::cancelled()), "paused", std::nullopt});
  cases.push_back({"failed", util::unexpected(core::CoreError::network("hors ligne")), "error",
                   "erreur réseau : hors ligne"});
  cases.push_back({"done", outcome, "done", std::nullopt});
  for (auto& c : cases) {
    Fixture f;
    auto id = f.add("in", state::kWaiting);
    // Fills the record as if a run were under way, so the checks below show which fields the end
    // clears and which it keeps.
    f.reg->with(id, [](Transfer& t) {
      t.cancel_token = util::rt::CancellationToken();
      t.view.done = 100;
      t.view.total = 900;
      t.view.rate = 5;
      t.view.etaSecs = 3;
      t.view.note = "essai";
    });
    finish_receive(*f.reg, id, c.result);
    auto v = f.view(id);
    bool token = true;
    f.reg->with(id, [&](Transfer& t) { token = t.cancel_token.has_value(); });
    EXPECT_EQ(v.state, c.state) << c.what;
    EXPECT_EQ(v.error, c.error) << c.what;
    EXPECT_FALSE(token) << c.what;
    EXPECT_EQ(v.rate, 0) << c.what;
    EXPECT_FALSE(v.etaSecs) << c.what;
    EXPECT_EQ(v.note, "essai") << c.what;  // kept, also after a success
    // Checked for the pause alone: a success overwrites done with the outcome's total, here 900.
    if (c.state == "paused") {
      EXPECT_EQ(v.done, 100u) << "a pause keeps the counts";
    }
  }

  // A fresh record without leftovers, so each value checked below comes from the outcome.
  Fixture f;
  auto id = f.add("in", state::kWaiting);
  finish_receive(*f.reg, id, outcome);
  auto v = f.view(id);
  EXPECT_EQ(v.name, "a.txt, dir");
  EXPECT_EQ(v.files, (std::vector<FileView>{{"a.txt", std::nullopt, true}, {"dir", std::nullopt, true}}));
  EXPECT_EQ(v.openPath, "/d/a.txt");
  EXPECT_EQ(v.done, 900u);
  EXPECT_EQ(v.total, 900u);
  EXPECT_EQ(v.count, 5u);
  EXPECT_EQ(v.avgRate, 30);
  EXPECT_EQ(v.maxRate, 40);
  EXPECT_EQ(v.conn, "direct");
  EXPECT_EQ(v.elapsedMs, 2500u);

  // Nothing exported: no name, no rows, nothing to open.
  auto empty_id = f.add("in", state::kWaiting);
  // A path is set beforehand; otherwise the final check would pass even if nothing cleared it.
  f.reg->with(empty_id, [](Transfer& t) { t.view.openPath = "/old"; });
  finish_receive(*f.reg, empty_id, core::ReceiveOutcome{});
  v = f.view(empty_id);
  EXPECT_EQ(v.name, "");
  EXPECT_TRUE(v.files.empty());
  EXPECT_FALSE(v.openPath);
}

TEST(ReceiveHandlers, NotificationForARemovedTransferOnlyEmits) {
  Fixture f;
  // The second record stays listed so that each payload has a row to show; an empty list could not
  // tell the two ids apart.
  auto keep = f.add("out", state::kSharing);
  auto gone = f.add("in", state::kWaiting);
  ASSERT_TRUE(f.reg->take(gone));
  auto sink = receive_event_sink(f.reg, gone);
  sink(core::ReceiveConnecting{1});
  sink(core::ReceiveRetrying{"x", 1s, 1});
  finish_receive(*f.reg, gone, util::unexpected(core::CoreError::cancelled()));
  auto all = f.rec->payloads();
  // Two events through the sink and one direct finish, each emitting once although its record is
  // gone. Each list holds just the kept transfer, so no call brought the removed one back.
  ASSERT_EQ(all.size(), 3u);
  for (const auto& p : all) {
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["id"], keep);
  }
}

TEST(SendHandlers, SinkRoutesEachEvent) {
  Fixture f;
  auto id = f.add("out", state::kPreparing);
  auto sink = send_event_sink(f.reg, id, f.starter);
  sink(core::SendImportProgress{5, 9});
  EXPECT_EQ(f.view(id).done, 5u);
  sink(core::SendReceiverConnected{"p1"});
  EXPECT_EQ(f.view(id).receivers, (std::vector<std::string>{"p1"}));
  sink(core::SendReceiverDisconnected{"p1"});
  // The record began as "preparing": the disconnect sets "sharing" when the list empties, rather
  // than restoring the state from before the connection.
  EXPECT_EQ(f.view(id).state, "sharing");
}

}  // namespace
}  // namespace app_core
