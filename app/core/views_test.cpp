/*
 * Pins down the exact JSON text and the names that the view functions produce. The JSON tests
 * compare dumped strings or key lists, so a renamed, moved or dropped key fails them. The naming
 * tests run tables of inputs through one function and compare each result.
 */
#include "app/core/views.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/core/handlers.hpp"
#include "app/core/transfers.hpp"

namespace app_core {
namespace {

TEST(Views, FreshSendIsWrittenCompactlyInTheContractsKeyOrder) {
  // A start of 1500 ms after the epoch has to appear unchanged as startedMs.
  Transfer t = new_transfer(1, "out", "a.txt", state::kPreparing, util::rt::SystemTime(std::chrono::milliseconds(1500)));
  t.view.peer = kWaitingForReceiver;
  // The comparison covers number forms as well: the integer counters print as 0, the double rates
  // as 0.0.
  EXPECT_EQ(to_json(t.view).dump(),
            R"({"id":1,"dir":"out","name":"a.txt","count":0,"total":0,"done":0,"rate":0.0,"avgRate":0.0,)"
            R"("maxRate":0.0,"etaSecs":null,"state":"preparing","conn":null,"rttMs":null,)"
            R"("peer":"En attente d'un récepteur","ticket":null,"hash":null,"dest":null,"openPath":null,)"
            R"("files":[],"receivers":[],"error":null,"note":null,"startedMs":1500,"elapsedMs":null})");
}

TEST(Views, FilledRecordKeepsTheKeyOrderAndNonFiniteRatesAreNull) {
  TransferView v;
  v.id = 9;
  v.dir = "in";
  // NaN and infinity are tried separately, with a finite rate beside them to show that ordinary
  // values pass through.
  v.rate = std::numeric_limits<double>::quiet_NaN();
  v.avgRate = std::numeric_limits<double>::infinity();
  v.maxRate = 2.5;
  v.etaSecs = 3;
  v.conn = "direct";
  v.rttMs = 4;
  v.files = {FileView{"x", std::nullopt, true}, FileView{"d/y", 7, false}};
  v.receivers = {"abc"};
  v.elapsedMs = 10;
  Json j = to_json(v);
  std::vector<std::string> keys;
  // The keys are collected in iteration order, so the vector comparison checks order as well as
  // presence.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "dir", "name", "count", "total", "done", "rate", "avgRate",
                                            "maxRate", "etaSecs", "state", "conn", "rttMs", "peer", "ticket", "hash",
                                            "dest", "openPath", "files", "receivers", "error", "note", "startedMs",
                                            "elapsedMs"}));
  EXPECT_TRUE(j["rate"].is_null());
  EXPECT_TRUE(j["avgRate"].is_null());
  EXPECT_EQ(j["maxRate"].dump(), "2.5");
  // One row lacks a size and is done, the other has a size and is not, which shows the two fields
  // are written independently.
  EXPECT_EQ(j["files"].dump(), R"([{"name":"x","size":null,"done":true},{"name":"d/y","size":7,"done":false}])");
  EXPECT_EQ(to_json(std::vector<TransferView>{}).dump(), "[]");
}

TEST(Views, AppInfoKeys) {
  // The empty configDir is a plain string, so it is written as "" and not as null.
  AppInfo info{std::string(64, 'a'), "h", "0.1.0", "/d", ""};
  EXPECT_EQ(to_json(info).dump(),
            R"({"nodeId":")" + std::string(64, 'a') + R"(","host":"h","version":"0.1.0","defaultDest":"/d","configDir":""})");
}

TEST(Views, FileNameText) {
  struct Case {
    std::string path, want;
  };
  // The root, the path ending in "..", the lone dot and the empty path have no usable last
  // component and come back whole. The byte 0xFF is not valid UTF-8, so it becomes the three bytes
  // of U+FFFD.
  const Case cases[] = {
      {"/home/u/a.txt", "a.txt"}, {"/home/u/dir/", "dir"}, {"/home/u/dir/.", "dir"}, {"rel/x", "x"},
      {"/", "/"},                 {"/a/..", "/a/.."},      {".", "."},               {"", ""},
      {"/a/b\xff", "b\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_text(c.path), c.want) << c.path;
}

TEST(Views, SendDisplayNameMergesOnlyNeighbours) {
  auto rows = [](std::vector<std::string> names) {
    std::vector<FileView> out;
    for (auto& n : names) out.push_back(FileView{n, 1, false});
    return out;
  };
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  // In byte order "!" comes before "/", so a sorted share can put "x!1" between "x" and "x/f". The
  // top-level names are then "x", "x!1", "x", and the two equal ones do not merge.
  const Case cases[] = {
      {{"a.txt"}, "a.txt"},
      {{"dir/a", "dir/b"}, "dir"},
      {{"a", "b"}, "2 éléments"},
      {{"d1/a", "d2/b"}, "2 éléments"},
      {{"x", "x!1", "x/f"}, "3 éléments"},
      {{"x/a", "y", "x/b"}, "3 éléments"},
      {{}, "0 éléments"},
  };
  for (const auto& c : cases) EXPECT_EQ(send_display_name(rows(c.names)), c.want);
  // Only the first segment counts, however deep the path: "a/b/c" gives "a".
  EXPECT_EQ(top_level_names(rows({"a/b/c", "d"})), (std::vector<std::string>{"a", "d"}));
}

}  // namespace
}  // namespace app_core
