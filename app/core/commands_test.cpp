// The commands through the shell's registry, on an AppCore whose desktop
// records calls.  Receives here aim at a port nobody serves; the
// two-AppCore transfers are in loopback_test.cpp.
#include "app/core/commands.hpp"

#include <gtest/gtest.h>

#include "app/core/app.hpp"
#include "app/core/test_core.hpp"
#include "app/shell/commands.hpp"
#include "pontivax-core/test_dir.hpp"

namespace app_core {
namespace {

namespace core = pontivax_core;
namespace fs = std::filesystem;
using app_shell::Reply;
using core::testing::TestDir;
using testing::FakeDesktop;
using testing::Recorder;

using testing::loopback;

// The folder comes first: it outlives the core.
struct WithDir {
  TestDir dir;
};
// Bases are built in the order listed and destroyed in reverse. A plain member would be built
// after TestCore, too late for the constructor below, which needs the folder's path.
struct App : WithDir, testing::TestCore {
  App() : TestCore(dir / "config") {}

  // A receive record made by hand, in `st`, not running.
  std::uint64_t add_receive(const std::string& st, const fs::path& dest) {
    // Goes round receive_start: no live entry is made, no task is spawned and nothing is emitted.
    // A test can therefore put a receive in any state and count the emissions that follow.
    auto& reg = *app->transfers();
    auto id = reg.next_id();
    Transfer t = new_transfer(id, "in", "r", st, reg.clock().system_now());
    auto ticket = testing::make_ticket("content", loopback(1));
    // Must be the ticket's own hash, because a resume builds its live entry from this field and
    // dest_key.
    t.view.hash = ticket.hash.to_hex();
    t.view.dest = dest.string();
    t.dest_path = dest;
    t.dest_key = dest;
    t.share_ticket = ticket;
    reg.insert(std::move(t));
    return id;
  }
  // Gives an empty string when the id has no record, so a comparison with a real state fails
  // instead of crashing.
  std::string state_of(std::uint64_t id) {
    std::string s;
    app->transfers()->with(id, [&](Transfer& t) { s = t.view.state; });
    return s;
  }
};

// Tests rely on the content deciding the hash: two calls with the same content name the same
// receive, another content a different one.
std::string ticket_text(std::string_view content = "content") {
  return ruvo_tickets::share_ticket_to_text(testing::make_ticket(content, loopback(1)));
}

TEST(Commands, RegistersThePagesCommandsButTheShells) {
  App a;
  // The names are expected in alphabetical order, not in the order of registration, so a new
  // command goes into this list at its sorted place.
  EXPECT_EQ(a.commands.names(),
            (std::vector<std::string>{"app_info", "free_space", "list_transfers", "receive_start", "send_start",
                                      "transfer_open", "transfer_pause", "transfer_remove", "transfer_resume"}));
}

TEST(Commands, MalformedArgumentsAreRefusedNamingTheArgumentAndChangeNothing) {
  App a;
  struct Case {
    std::string cmd;
    Json args;
    std::string arg;
  };
  // The cases cover a missing argument, a wrong type, a wrong element inside a list, and numbers
  // that are not unsigned integers. Strings holding a NUL are built with an explicit length, since
  // a plain literal would end at it: "/tmp/", the NUL and "x" make 7.
  const std::vector<Case> cases = {
      {"free_space", Json::object(), "path"},
      {"free_space", {{"path", 3}}, "path"},
      {"send_start", Json::object(), "paths"},
      {"send_start", {{"paths", "a"}}, "paths"},
      {"send_start", {{"paths", {"a", 1}}}, "paths"},
      {"send_start", {{"paths", {std::string("a\0b", 3)}}}, "paths"},
      {"send_start", Json::array(), "paths"},
      {"receive_start", Json::object(), "ticket"},
      {"receive_start", {{"ticket", 1}, {"dest", "/tmp"}}, "ticket"},
      {"receive_start", {{"ticket", ticket_text()}}, "dest"},
      {"receive_start", {{"ticket", ticket_text()}, {"dest", nullptr}}, "dest"},
      {"receive_start", {{"ticket", ticket_text()}, {"dest", std::string("/tmp/\0x", 7)}}, "dest"},
      {"transfer_pause", Json::object(), "id"},
      {"transfer_resume", {{"id", -1}}, "id"},
      {"transfer_remove", {{"id", 1.5}}, "id"},
      {"transfer_open", {{"id", "1"}}, "id"},
      {"transfer_open", {{"id", nullptr}}, "id"},
      {"transfer_pause", {{"id", Json::array({1})}}, "id"},
      {"transfer_resume", {{"id", true}}, "id"},
  };
  for (const auto& c : cases) {
    auto e = a.err(c.cmd, c.args);
    // Looks for the quoted argument name rather than the full sentence, so the wording may change
    // but the name and the command must stay in it.
    EXPECT_NE(e.find("« " + c.arg + " »"), std::string::npos) << c.cmd << " " << c.args.dump() << ": " << e;
    EXPECT_NE(e.find(c.cmd), std::string::npos) << e;
  }
  // Neither an emission nor a record: the arguments are refused before the registry is touched.
  EXPECT_EQ(a.rec->count(), 0u);
  EXPECT_EQ(a.ok("list_transfers", Json::object()).dump(), "[]");
  // Extra and unknown arguments are ignored.
  EXPECT_EQ(a.ok("list_transfers", {{"x", 1}}).dump(), "[]");
}

TEST(Commands, TicketCandidate) {
  struct Case {
    std::string text, want;
  };
  // The no-break space is a literal of its own because a hex escape takes every hex digit after
  // it, and the "b" of "blobnbsp" is one. "blo" and the empty text have no matching word and come
  // back through the trimmed fallback.
  const Case cases[] = {
      {"Voici le billet : blobabc merci", "blobabc"},
      {"Blobxyz puis blobq", "blobq"},
      {"\xC2\xA0" "blobnbsp\xE2\x80\x83suite", "blobnbsp"},  // no-break and em spaces separate words
      {"  autre chose  ", "autre chose"},
      {"blo", "blo"},
      {"blob", "blob"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ticket_candidate(c.text), c.want) << c.text;
}

TEST(Commands, ReceiveStartParsesTheTicketAndRefusesASecondLiveReceiveIntoTheSameFolder) {
  App a;
  EXPECT_EQ(a.err("receive_start", {{"ticket", "pas un billet"}, {"dest", "/tmp"}}), kBadTicket);
  // With a capital B no word qualifies, so the whole text is tried as a ticket and refused. The
  // next case starts correctly but is cut to 30 bytes.
  EXPECT_EQ(a.err("receive_start", {{"ticket", "Blob" + ticket_text().substr(4)}, {"dest", "/tmp"}}), kBadTicket);
  EXPECT_EQ(a.err("receive_start", {{"ticket", ticket_text().substr(0, 30)}, {"dest", "/tmp"}}), kBadTicket);
  EXPECT_EQ(a.rec->count(), 0u);

  auto dest = (a.dir / "in").string();
  auto id = a.ok("receive_start", {{"ticket", "Le billet : " + ticket_text() + " (à coller)"}, {"dest", dest}});
  EXPECT_EQ(id, 1);
  // The first payload is sent before the task is spawned, so it shows the waiting state however
  // fast the connection fails.
  auto first = a.rec->payloads().at(0);
  ASSERT_EQ(first.size(), 1u);
  auto hash = testing::make_ticket("content", loopback(1)).hash.to_hex();
  EXPECT_EQ(first[0]["dir"], "in");
  EXPECT_EQ(first[0]["state"], "waiting");
  EXPECT_EQ(first[0]["name"], "Réception " + hash.substr(0, 8));
  EXPECT_EQ(first[0]["hash"], hash);
  EXPECT_EQ(first[0]["dest"], dest);
  EXPECT_EQ(first[0]["peer"], "Connexion…");

  // The same content into the same folder, also spelt differently, while
  // the first runs: refused.  Another folder is fine.
  EXPECT_EQ(a.err("receive_start", {{"ticket", ticket_text()}, {"dest", dest + "/."}}), kAlreadyReceiving);
  auto other = a.ok("receive_start", {{"ticket", ticket_text()}, {"dest", (a.dir / "in2").string()}});
  // 2 and not 3: the refused request before it did not use up an id.
  EXPECT_EQ(other, 2);
  auto different = a.ok("receive_start", {{"ticket", ticket_text("other")}, {"dest", dest}});
  EXPECT_EQ(different, 3);
  // A run whose record was removed still holds its folder.
  auto elsewhere = a.dir / "ailleurs";
  // Places a live entry with no record behind it, as a removed receive leaves while its run is
  // ending. The key is stored as written, so it matches only if the test folder's path is already
  // in resolved form.
  a.app->transfers()->locked([&](Transfers::Records&, Transfers::LiveReceives& live) {
    live.emplace(50, LiveReceive{hash, elsewhere});
  });
  EXPECT_EQ(a.err("receive_start", {{"ticket", ticket_text()}, {"dest", elsewhere.string()}}), kAlreadyReceiving);
  // No run stands behind the hand-made entry, so the test has to release it.
  a.app->transfers()->end_receive(50);
  // A resume of a running receive does nothing.
  a.ok("transfer_resume", {{"id", 1}});

  // Removed: gone from the next list at once; the folder stays taken until
  // the run has ended, then it is free again.
  a.ok("transfer_remove", {{"id", 1}});
  // Receives 2 and 3 are left.
  auto ids = a.rec->last();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0]["id"], 2);
  // The predicate ignores the list and asks the registry instead, because the end of the run is
  // what frees the folder, not the removal of the record.
  ASSERT_TRUE(a.rec->wait_for([&](const Json&) { return !a.app->transfers()->receive_live(1); }));
  // Accepted again under the next id; the refusals in between have left no gap.
  EXPECT_EQ(a.ok("receive_start", {{"ticket", ticket_text()}, {"dest", dest}}), 4);
}

TEST(Commands, PauseResumeRemoveByState) {
  App a;
  auto send = a.ok("send_start", {{"paths", {(a.dir / "missing").string()}}}).get<std::uint64_t>();
  // The path does not exist, so the send fails by itself. Waiting for that first keeps the task's
  // own emissions out of the count taken next.
  ASSERT_TRUE(a.rec->wait_for([&](const Json& p) { return !p.empty() && p[0]["state"] == "error"; }));
  auto events = a.rec->count();
  a.ok("transfer_pause", {{"id", send}});  // a send: nothing but an emission
  EXPECT_EQ(a.rec->count(), events + 1);
  EXPECT_EQ(a.state_of(send), "error");

  auto done = a.add_receive("done", a.dir / "in");
  auto waiting = a.add_receive("waiting", a.dir / "in2");
  events = a.rec->count();
  // Each id is turned down for its own reason: a send, a finished receive, a receive marked
  // waiting, and an id without a record.
  for (auto id : {send, done, waiting, std::uint64_t{99}}) a.ok("transfer_resume", {{"id", id}});
  EXPECT_EQ(a.rec->count(), events);  // nothing started, nothing emitted
  EXPECT_EQ(a.state_of(done), "done");
  EXPECT_EQ(a.state_of(waiting), "waiting");

  // Paused: a new run starts, clearing the error and the note.
  auto paused = a.add_receive("paused", a.dir / "in3");
  // Gives the new run something to clear, so that the null note awaited below proves it has
  // started.
  a.app->transfers()->with(paused, [](Transfer& t) { t.view.note = "ancien"; });
  a.ok("transfer_resume", {{"id", paused}});
  ASSERT_TRUE(a.rec->wait_for([&](const Json& p) {
    for (const auto& t : p) {
      if (t["id"] == paused && t["state"] == "waiting" && t["note"].is_null()) return true;
    }
    return false;
  }));
  // Pausing the run: it ends "paused" again.
  bool has_token = false;
  // The run sets its token some time after the resume. A pause sent earlier would find no token
  // and cancel nothing, and the wait for "paused" could then fail.
  ASSERT_TRUE(a.rec->wait_for([&](const Json&) {
    a.app->transfers()->with(paused, [&](Transfer& t) { has_token = t.cancel_token.has_value(); });
    return has_token;
  }));
  a.ok("transfer_pause", {{"id", paused}});
  ASSERT_TRUE(a.rec->wait_for([&](const Json&) { return a.state_of(paused) == "paused"; }));

  // Removing an unknown id is not an error either, and the list ends empty whatever state the
  // transfers were in.
  for (auto id : {send, done, waiting, paused, std::uint64_t{99}}) a.ok("transfer_remove", {{"id", id}});
  EXPECT_EQ(a.rec->last().dump(), "[]");
}

TEST(Commands, SendStartNamesTheTransferAndReportsTheEnginesError) {
  App a;
  EXPECT_EQ(a.err("send_start", {{"paths", Json::array()}}), kNoFileChosen);
  // The file need not exist: the name is cut from the path alone, and the missing file shows up
  // later as the transfer's error.
  auto one = a.ok("send_start", {{"paths", {(a.dir / "gone" / "dossier").string()}}});
  auto three = a.ok("send_start", {{"paths", {"/nonexistent/a", "/nonexistent/b", "/nonexistent/c"}}});
  auto first = a.rec->payloads().at(0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["name"], "dossier");
  EXPECT_EQ(first[0]["state"], "preparing");
  EXPECT_EQ(first[0]["peer"], "En attente d'un récepteur");
  EXPECT_EQ(first[0]["dir"], "out");
  // The two sends fail in either order, so the wait is for a list in which both have ended.
  ASSERT_TRUE(a.rec->wait_for([&](const Json& p) {
    return p.size() == 2 && p[0]["state"] == "error" && p[1]["state"] == "error";
  }));
  auto last = a.rec->last();
  EXPECT_EQ(last[1]["id"], three);
  EXPECT_EQ(last[1]["name"], "3 éléments");
  EXPECT_FALSE(last[0]["error"].get<std::string>().empty());
  (void)one;
}

TEST(Commands, TransferOpen) {
  App a;
  EXPECT_EQ(a.err("transfer_open", {{"id", 5}}), kTransferNotFound);

  auto done = a.add_receive("done", a.dir / "in");
  // This record now has both an openPath and a folder; the expected "reveal" call shows that the
  // item wins over the folder.
  a.app->transfers()->with(done, [&](Transfer& t) { t.view.openPath = (a.dir / "in" / "x").string(); });
  auto plain = a.add_receive("error", a.dir / "in2");
  auto send = a.app->transfers()->next_id();
  // Has neither an openPath nor a destination, so opening it answers null without asking the
  // desktop. That is why three opens give two recorded calls.
  a.app->transfers()->insert(new_transfer(send, "out", "s", state::kSharing, {}));

  EXPECT_TRUE(a.ok("transfer_open", {{"id", done}}).is_null());
  EXPECT_TRUE(a.ok("transfer_open", {{"id", plain}}).is_null());
  EXPECT_TRUE(a.ok("transfer_open", {{"id", send}}).is_null());
  EXPECT_EQ(a.desktop->take_calls(), (std::vector<std::string>{"reveal " + (a.dir / "in" / "x").string(),
                                                               "open " + (a.dir / "in2").string()}));
  // From here the fake desktop fails, and its message must reach the page unchanged.
  a.desktop->open_result = util::unexpected(util::IoError(util::IoKind::Other, "pas de gestionnaire"));
  EXPECT_EQ(a.err("transfer_open", {{"id", plain}}), "pas de gestionnaire");
}

TEST(Commands, FreeSpaceWalksUpToWhatExists) {
  App a;
  fs::create_directories(a.dir / "there");
  struct Case {
    std::string path;
    Json want;
    std::string asked;  // the folder whose volume is asked, "" for none
  };
  // The second case climbs two levels before it asks. The relative case expects the working
  // directory to hold no folder named "relative"; it and the empty path end without a question to
  // the desktop.
  const std::vector<Case> cases = {
      {(a.dir / "there").string(), 12345, (a.dir / "there").string()},
      {(a.dir / "there" / "not" / "yet").string(), 12345, (a.dir / "there").string()},
      {"relative/not/there", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a.ok("free_space", {{"path", c.path}}), c.want) << c.path;
    auto calls = a.desktop->take_calls();
    if (c.asked.empty()) {
      EXPECT_TRUE(calls.empty()) << c.path;
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{"space " + c.asked});
    }
  }
  // The folder exists but the query fails: the answer is null, and no parent is tried instead.
  a.desktop->space_ok = false;
  EXPECT_TRUE(a.ok("free_space", {{"path", (a.dir / "there").string()}}).is_null());
}

TEST(Commands, AppInfoCreatesTheIdentityOnTheFirstRun) {
  App a;
  // Set after the core was built, so the test also relies on the environment being read at the
  // time of the call.
  a.env_vars["HOSTNAME"] = "poste-test";
  a.desktop->downloads = a.dir / "Téléchargements";
  auto key_file = a.dir / "config" / "secret.key";
  EXPECT_FALSE(fs::exists(key_file));
  auto info = a.ok("app_info", Json::object());
  EXPECT_TRUE(fs::exists(key_file));
  // Both ways of reading the identity must give one key; 64 hex digits are its 32 bytes.
  EXPECT_EQ(a.app->load_identity()->to_hex(), info["nodeId"]);
  EXPECT_EQ(info["nodeId"].get<std::string>().size(), 64u);
  EXPECT_EQ(info["host"], "poste-test");
  EXPECT_EQ(info["version"], "0.1.0");
  EXPECT_EQ(info["defaultDest"], (a.dir / "Téléchargements" / "PONTIVAX").string());
  EXPECT_EQ(info["configDir"], (a.dir / "config").string());
  EXPECT_EQ(a.ok("app_info", Json::object())["nodeId"], info["nodeId"]);  // the same key again

  // Takes the choices away one by one: without a downloads folder the home folder is used, and
  // without either the path is relative to ".".
  a.desktop->downloads.reset();
  a.desktop->home = a.dir / "home";
  EXPECT_EQ(a.ok("app_info", Json::object())["defaultDest"], (a.dir / "home" / "PONTIVAX").string());
  a.desktop->home.reset();
  EXPECT_EQ(a.ok("app_info", Json::object())["defaultDest"], "./PONTIVAX");

  // A damaged key file is an error, and stays as it was.
  core::testing::write_text(key_file, "pas une clé");
  // The command must not replace a key it cannot read, as that would change this computer's
  // identity; the file is compared afterwards.
  auto e = a.err("app_info", Json::object());
  EXPECT_FALSE(e.empty());
  EXPECT_EQ(core::testing::read_text(key_file), "pas une clé");
}

TEST(Commands, StartRemovesLeftOverShareStoresAndListsNothing) {
  TestDir dir;
  // Has to exist before the core is built, since the constructor does the cleaning; the App
  // fixture would be too late. The "keep-me" file beside it shows that the send folder is not
  // simply emptied.
  auto left = dir / "config" / "send" / "0123456789abcdef";
  core::testing::write_text(left / "blobs.db", "x");
  core::testing::write_text(dir / "config" / "send" / "keep-me", "x");
  auto rec = std::make_shared<Recorder>();
  AppOptions opts;
  opts.config_dir = dir / "config";
  opts.desktop = std::make_shared<FakeDesktop>();
  AppCore app(std::move(opts), rec);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(dir / "config" / "send" / "keep-me"));
  app_shell::CommandRegistry commands;
  app.register_commands(commands);
  std::promise<Reply> got;
  // The answer may come from another thread, so it passes through a promise, and get() waits for
  // it.
  commands.call("list_transfers", Json::object(), app_shell::Responder([&](Reply r) { got.set_value(std::move(r)); }));
  EXPECT_EQ(got.get_future().get()->dump(), "[]");

  // After the end every command still answers.
  app.shutdown();
  // The core is still in scope here, so the context exists and the refusal comes from its closed
  // flag, not from an expired pointer.
  std::promise<Reply> late;
  commands.call("send_start", {{"paths", {"/x"}}}, app_shell::Responder([&](Reply r) { late.set_value(std::move(r)); }));
  EXPECT_EQ(late.get_future().get().error(), kClosing);
}

TEST(Tasks, ReceiveRunOfARemovedTransferDoesNothing) {
  auto rec = std::make_shared<Recorder>();
  // A bare context without a runtime is enough: with no record under id 7 the run ends before it
  // needs one, and it emits nothing.
  auto ctx = std::make_shared<Context>();
  ctx->transfers = Transfers::create(rec);
  ctx->desktop = std::make_shared<FakeDesktop>();
  auto run = run_receive(ctx, 7);
  util::rt::block_on(std::move(run));
  EXPECT_EQ(rec->count(), 0u);
}

}  // namespace
}  // namespace app_core
