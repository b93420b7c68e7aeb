/*
 * Runs the registry with a few small handlers and gathers the answers in a vector, so a missing
 * answer and a repeated one both show as a wrong count. A table of message texts goes through
 * dispatch; other tests call the argument readers directly, answer from a second thread and
 * register a name twice. The last one covers a separate container that holds one shared value per
 * type.
 */
#include "app/shell/commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "app/shell/state.hpp"
#include "util/error.hpp"

namespace app_shell {
namespace {

// Collects every answer given to one call.
struct Answers {
  std::vector<Reply> got;
  // The sink keeps a pointer to this object, so it must outlive the responder's copies.
  Responder responder() {
    return Responder([this](Reply r) { got.push_back(std::move(r)); });
  }
};

CommandRegistry sample() {
  CommandRegistry reg;
  reg.add("echo", [](const Json& args) -> Reply { return args; });
  reg.add("transfer_pause", [](const Json& args) -> Reply {
    auto id = arg_u64(args, "id", "transfer_pause");
    if (!id) return std::unexpected(id.error());
    return Json(*id);
  });
  reg.add("send_start", [](const Json& args) -> Reply {
    auto paths = arg_strings(args, "paths", "send_start");
    if (!paths) return std::unexpected(paths.error());
    if (paths->empty()) return std::unexpected(std::string("Aucun fichier choisi."));
    return Json(paths->size());
  });
  reg.add("throws", [](const Json&) -> Reply { throw std::runtime_error("boom"); });
  // Drops its responder unanswered. The last copy is gone by the end of the dispatch statement, so
  // the error text has already arrived when the test counts the answers.
  reg.add_async("forgets", [](const Json&, Responder) {});
  return reg;
}

TEST(Commands, DispatchAnswersEveryCallExactlyOnce) {
  struct Case {
    const char* message;
    std::optional<Json> value;  // nullopt: an error whose text contains `error`
    const char* error;
  };
  const Case cases[] = {
      {R"({"cmd":"echo","args":{"a":[1,"x"]}})", Json{{"a", {1, "x"}}}, ""},
      {R"({"cmd":"echo"})", Json::object(), ""},
      {R"({"cmd":"echo","args":null})", Json::object(), ""},
      {R"({"cmd":"transfer_pause","args":{"id":7}})", Json(7), ""},
      {R"({"cmd":"transfer_pause","args":{"id":7.0}})", Json(7), ""},
      {R"({"cmd":"transfer_pause","args":{}})", std::nullopt, "« id » manquant"},
      {R"({"cmd":"transfer_pause","args":{"id":-1}})", std::nullopt, "« id » invalide"},
      {R"({"cmd":"transfer_pause","args":{"id":1.5}})", std::nullopt, "« id » invalide"},
      {R"({"cmd":"transfer_pause","args":{"id":"1"}})", std::nullopt, "transfer_pause"},
      {R"({"cmd":"send_start","args":{"paths":[]}})", std::nullopt, "Aucun fichier choisi."},
      {R"({"cmd":"send_start","args":{"paths":["/a",2]}})", std::nullopt, "« paths » invalide"},
      {R"({"cmd":"send_start","args":{"paths":"/a"}})", std::nullopt, "send_start"},
      {R"({"cmd":"echo","args":[1]})", std::nullopt, "objet"},
      {R"({"cmd":"nope","args":{}})", std::nullopt, "commande inconnue : nope"},
      {R"({"cmd":"Echo","args":{}})", std::nullopt, "inconnue"},
      {R"({"cmd":42})", std::nullopt, "invalide"},
      {R"({"args":{}})", std::nullopt, "invalide"},
      {R"([1,2])", std::nullopt, "invalide"},
      {R"({"cmd":"echo")", std::nullopt, "invalide"},
      {"", std::nullopt, "invalide"},
      {R"({"cmd":"throws","args":{}})", std::nullopt, "boom"},
      {R"({"cmd":"forgets","args":{}})", std::nullopt, "pas répondu"},
  };
  CommandRegistry reg = sample();
  for (const Case& c : cases) {
    Answers a;
    reg.dispatch(c.message, a.responder());
    // Has to stop the test on failure, because got[0] is read next and an empty vector has no such
    // element.
    ASSERT_EQ(a.got.size(), 1u) << c.message;
    if (c.value) {
      ASSERT_TRUE(a.got[0].has_value()) << c.message << ": " << a.got[0].error();
      // Numbers compare by value, not by stored type: the handler's unsigned 7 equals the signed 7
      // in the table.
      EXPECT_EQ(*a.got[0], *c.value) << c.message;
    } else {
      ASSERT_FALSE(a.got[0].has_value()) << c.message;
      // The table holds a fragment of the error, so the rest of the wording may change without
      // breaking the case.
      EXPECT_NE(a.got[0].error().find(c.error), std::string::npos) << c.message << ": " << a.got[0].error();
    }
  }
}

TEST(Commands, ArgumentErrorsNameTheArgumentAndTheCommand) {
  auto r = arg_string(Json{{"dest", "/x"}}, "ticket", "receive_start");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("ticket"), std::string::npos);
  EXPECT_NE(r.error().find("receive_start"), std::string::npos);
  EXPECT_EQ(arg_string(Json{{"ticket", "blobx"}}, "ticket", "receive_start").value(), "blobx");
  // The number 1 is not taken for true.
  EXPECT_FALSE(arg_bool(Json{{"multiple", 1}}, "multiple", "dialog_open"));
  EXPECT_EQ(arg_opt_string(Json::object(), "title", "dialog_open").value(), std::nullopt);
  EXPECT_EQ(arg_opt_string(Json{{"title", nullptr}}, "title", "dialog_open").value(), std::nullopt);
  EXPECT_FALSE(arg_opt_string(Json{{"title", 3}}, "title", "dialog_open"));
  // The largest 64-bit value must come through exactly; a detour through double would round it up
  // to 2^64, which is out of range.
  EXPECT_EQ(arg_u64(Json{{"id", 18446744073709551615ull}}, "id", "x").value(), 18446744073709551615ull);
  // 1e300 is a whole number, so it is the upper bound in arg_u64 that refuses it, not the test for
  // a fraction.
  EXPECT_FALSE(arg_u64(Json{{"id", 1e300}}, "id", "x"));
}

TEST(Commands, AsyncAnswerFromAnotherThreadAndLaterAnswersIgnored) {
  CommandRegistry reg;
  std::thread worker;
  reg.add_async("later", [&](const Json&, Responder respond) {
    // The closure holds its own copy of the responder, which keeps the call open after the handler
    // and reg.call have returned. Without it the call would be answered with the error for a lost
    // responder.
    worker = std::thread([respond] {
      respond(Json("first"));
      respond(Json("second"));
    });
  });
  std::mutex mu;
  std::vector<Reply> got;
  reg.call("later", Json::object(), Responder([&](Reply r) {
             std::lock_guard lock(mu);
             got.push_back(std::move(r));
           }));
  // Joining first means the worker has finished with got, so it can be read below without the
  // lock.
  worker.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], Json("first"));
}

TEST(Commands, NamesAreUnique) {
  CommandRegistry reg = sample();
  EXPECT_TRUE(reg.has("echo"));
  // A prefix of a registered name does not match.
  EXPECT_FALSE(reg.has("ech"));
  EXPECT_THROW(reg.add("echo", [](const Json&) -> Reply { return Json(); }), util::Panic);
}

TEST(ManagedStateTest, OneValuePerType) {
  ManagedState state;
  EXPECT_EQ(state.get<int>(), nullptr);
  state.manage(std::make_shared<int>(5));
  state.manage(std::make_shared<std::string>("x"));
  EXPECT_EQ(*state.get<int>(), 5);
  EXPECT_EQ(*state.get<std::string>(), "x");
  EXPECT_THROW(state.manage(std::make_shared<int>(6)), util::Panic);
  // The refused second value must leave the first in place.
  EXPECT_EQ(*state.get<int>(), 5);
}

}  // namespace
}  // namespace app_shell
