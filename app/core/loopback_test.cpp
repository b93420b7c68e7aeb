// Two AppCores in one process, each with its own configuration folder,
// sending and receiving on 127.0.0.1 through the commands only, the way the
// page drives them.
#include <gtest/gtest.h>

#include <random>

#include "app/core/app.hpp"
#include "app/core/test_core.hpp"
#include "app/shell/commands.hpp"
#include "pontivax-core/test_dir.hpp"

namespace app_core {
namespace {

namespace core = pontivax_core;
namespace fs = std::filesystem;
using app_shell::Reply;
using core::testing::read_text;
using core::testing::TestDir;
using core::testing::write_text;
using testing::FakeDesktop;
using testing::Recorder;

using Peer = testing::TestCore;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

bool same_tree(const fs::path& a, const fs::path& b) {
  std::vector<std::string> left, right;
  for (const auto& e : fs::recursive_directory_iterator(a)) left.push_back(fs::relative(e.path(), a).string());
  for (const auto& e : fs::recursive_directory_iterator(b)) right.push_back(fs::relative(e.path(), b).string());
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  if (left != right) return false;
  for (const auto& rel : left) {
    if (fs::is_regular_file(a / rel) && read_text(a / rel) != read_text(b / rel)) return false;
  }
  return true;
}

TEST(Loopback, SendAFolderReceiveItThroughTheCommandsThenStopTheShare) {
  TestDir dir;
  auto src = dir / "photos";
  write_text(src / "a.txt", "bonjour");
  write_text(src / "sub" / "b.bin", random_bytes(300'000, 1));
  write_text(src / "sub" / "vide", "");

  Peer sender(dir / "config-a");
  Peer receiver(dir / "config-b");

  auto out = sender.ok("send_start", {{"paths", {src.string()}}}).get<std::uint64_t>();
  auto shared = sender.wait_state(out, "sharing");
  EXPECT_EQ(shared["name"], "photos");
  EXPECT_EQ(shared["count"], 3);
  EXPECT_EQ(shared["total"], 300'007);
  EXPECT_EQ(shared["done"], 0);
  EXPECT_EQ(shared["files"].dump(),
            R"([{"name":"photos/a.txt","size":7,"done":false},{"name":"photos/sub/b.bin","size":300000,"done":false},)"
            R"({"name":"photos/sub/vide","size":0,"done":false}])");
  ASSERT_TRUE(shared["ticket"].is_string());
  std::string ticket = shared["ticket"];
  EXPECT_EQ(shared["hash"].get<std::string>().size(), 64u);

  // The ticket pasted inside a message, as people do.
  auto dest = dir / "recu";
  auto in = receiver.ok("receive_start", {{"ticket", "Voici : " + ticket + "\n"}, {"dest", dest.string()}})
                .get<std::uint64_t>();
  auto done = receiver.wait_state(in, "done");
  EXPECT_EQ(done["name"], "photos");
  EXPECT_EQ(done["count"], 3);
  // The engine counts the whole collection, its list of names included.
  EXPECT_GE(done["total"], 300'007);
  EXPECT_EQ(done["done"], done["total"]);
  EXPECT_EQ(done["openPath"], (dest / "photos").string());
  EXPECT_EQ(done["files"].dump(), R"([{"name":"photos","size":null,"done":true}])");
  EXPECT_EQ(done["conn"], "direct");
  EXPECT_TRUE(done["elapsedMs"].is_number());
  EXPECT_EQ(done["hash"], shared["hash"]);
  EXPECT_TRUE(same_tree(src, dest / "photos"));
  EXPECT_FALSE(fs::exists(dest / ".pontivax-partial"));
  // On the way: waiting, then active with the sender named.
  receiver.wait_row(in, [](const Json& t) { return t["state"] == "active" && t["peer"] == "Émetteur"; });
  // The sender saw its receiver come and go.
  sender.wait_row(out, [](const Json& t) { return t["state"] == "active" && t["peer"] == "1 récepteur(s)"; });
  sender.wait_row(out, [](const Json& t) { return t["state"] == "sharing" && t["receivers"].empty(); });

  receiver.ok("transfer_open", {{"id", in}});
  EXPECT_EQ(receiver.desktop->take_calls(), std::vector<std::string>{"reveal " + (dest / "photos").string()});

  // Removing the share: gone from the next list at once, its store folder
  // soon after.
  auto stores = dir / "config-a" / "send";
  ASSERT_EQ(std::distance(fs::directory_iterator(stores), fs::directory_iterator()), 1);
  auto before = sender.rec->count();
  sender.ok("transfer_remove", {{"id", out}});
  ASSERT_GT(sender.rec->count(), before);
  EXPECT_EQ(sender.rec->last().dump(), "[]");

  // A send removed while it prepares: its share, once ready, stops at once
  // and the record never comes back, nor shows an error.
  auto early = sender.ok("send_start", {{"paths", {src.string()}}}).get<std::uint64_t>();
  sender.ok("transfer_remove", {{"id", early}});
  sender.app->shutdown();  // waits for the tasks, the shares' shutdowns included
  EXPECT_EQ(std::distance(fs::directory_iterator(stores), fs::directory_iterator()), 0);
  EXPECT_EQ(sender.rec->last().dump(), "[]");
  for (const auto& list : sender.rec->payloads()) {
    for (const auto& t : list) EXPECT_NE(t["state"], "error") << t.dump();
  }
  receiver.app->shutdown();
}

TEST(Loopback, PauseAndResumeFinishTheReceive) {
  TestDir dir;
  auto src = dir / "gros.bin";
  write_text(src, random_bytes(6'000'000, 2));

  Peer sender(dir / "config-a");
  Peer receiver(dir / "config-b");
  auto out = sender.ok("send_start", {{"paths", {src.string()}}}).get<std::uint64_t>();
  std::string ticket = sender.wait_state(out, "sharing")["ticket"];
  EXPECT_EQ(sender.wait_state(out, "sharing")["name"], "gros.bin");

  auto dest = dir / "recu";
  auto in = receiver.ok("receive_start", {{"ticket", ticket}, {"dest", dest.string()}}).get<std::uint64_t>();
  receiver.wait_row(in, [](const Json& t) { return t["state"] != "waiting"; });
  receiver.ok("transfer_pause", {{"id", in}});
  // Paused, unless the pause came while exporting (then it runs to its end).
  auto ended = receiver.wait_row(in, [](const Json& t) { return t["state"] == "paused" || t["state"] == "done"; });
  if (ended["state"] == "paused") {
    EXPECT_EQ(ended["rate"], 0.0);
    EXPECT_TRUE(ended["etaSecs"].is_null());
    auto mark = receiver.rec->count();
    receiver.ok("transfer_resume", {{"id", in}});
    receiver.wait_state(in, "done");
    // The new run starts from what the partial store kept.
    auto lists = receiver.rec->payloads();
    bool seen_waiting = false;
    for (std::size_t i = mark; i < lists.size(); ++i) {
      const auto& row = lists[i][0];
      if (row["state"] == "waiting") seen_waiting = true;
      if (row["state"] == "active") {
        EXPECT_GE(row["done"], ended["done"]) << row.dump();
        break;
      }
    }
    EXPECT_TRUE(seen_waiting);
  }
  EXPECT_EQ(read_text(dest / "gros.bin"), read_text(src));
  EXPECT_EQ(receiver.rec->last()[0]["name"], "gros.bin");

  // A second receive of the same ticket elsewhere while the share lives.
  auto again = receiver.ok("receive_start", {{"ticket", ticket}, {"dest", (dir / "encore").string()}});
  receiver.wait_state(again.get<std::uint64_t>(), "done");
  EXPECT_EQ(read_text(dir / "encore" / "gros.bin"), read_text(src));
}

}  // namespace
}  // namespace app_core
