/*
 * Checks the settings reader against a lookup built from a map, so the variables of the process
 * running the tests play no part in the results. One test covers when values are honoured, the
 * other the text of refusals.
 */
#include "app/program/settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

util::os::Getenv env_of(std::map<std::string, std::string> vars) {
  // The map is moved into the closure, so the lookup stays usable after env_of returns. A name not
  // in the map gives nullopt, which differs from a variable set to an empty string.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(TestSettings, HonouredOnlyUnderAutomation) {
  const auto env = env_of({{"PONTIVAX_TEST_DIALOG", "/tmp/answer.json"},
                           {"PONTIVAX_TEST_BIND", "10.98.0.1:40000"},
                           {"PONTIVAX_TEST_RELAYS", "off"}});
  auto person = pontivax_app::test_settings(false, env);
  ASSERT_TRUE(person.has_value());
  EXPECT_FALSE(person->dialog_answers || person->bind_addr || person->relay);

  auto test = pontivax_app::test_settings(true, env);
  ASSERT_TRUE(test.has_value()) << test.error();
  EXPECT_EQ(test->dialog_answers, std::filesystem::path("/tmp/answer.json"));
  ASSERT_TRUE(test->bind_addr.has_value());
  EXPECT_EQ(test->bind_addr->address().to_string(), "10.98.0.1");
  EXPECT_EQ(test->bind_addr->port(), 40000);
  ASSERT_TRUE(test->relay.has_value());
  EXPECT_TRUE(std::holds_alternative<pontivax_core::RelayDisabled>(*test->relay));

  // A variable set to the empty string counts as unset: it is skipped before parsing, where an
  // empty address would otherwise be judged.
  auto none = pontivax_app::test_settings(true, env_of({{"PONTIVAX_TEST_BIND", ""}}));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->dialog_answers || none->bind_addr || none->relay);
}

TEST(TestSettings, MalformedValuesAreNamed) {
  const struct {
    const char* var;
    const char* value;
  } cases[] = {
      {"PONTIVAX_TEST_BIND", "10.98.0.1"},
      {"PONTIVAX_TEST_BIND", "localhost:4000"},
      {"PONTIVAX_TEST_BIND", "10.98.0.1:99999"},
      {"PONTIVAX_TEST_RELAYS", "on"},
  };
  for (const auto& c : cases) {
    auto r = pontivax_app::test_settings(true, env_of({{c.var, c.value}}));
    ASSERT_FALSE(r.has_value()) << c.var << "=" << c.value;
    EXPECT_TRUE(r.error().starts_with(std::string(c.var) + ": ")) << r.error();
    EXPECT_NE(r.error().find(c.value), std::string::npos) << r.error();
  }
}

}  // namespace
