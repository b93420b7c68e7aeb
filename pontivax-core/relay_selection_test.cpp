/*
 * Checks the mapping for the three choices; the custom case also looks into the resulting map for
 * its one entry and that entry's settings.
 */
#include "pontivax-core/relay_selection.hpp"

#include <gtest/gtest.h>

namespace pontivax_core {
namespace {

TEST(RelaySelectionFor, EachChoice) {
  EXPECT_EQ(relay_selection_for(RelayDefault{}).kind, RelaySelection::Kind::Default);
  EXPECT_EQ(relay_selection_for(RelayDisabled{}).kind, RelaySelection::Kind::Disabled);

  auto url = ruvo_base::RelayUrl::parse("https://relay.example.invalid").value();
  auto sel = relay_selection_for(RelayCustom{url});
  ASSERT_EQ(sel.kind, RelaySelection::Kind::Custom);
  const auto* custom = &sel;
  ASSERT_EQ(custom->custom.len(), 1u);
  auto relay = custom->custom.get(url);
  ASSERT_NE(relay, nullptr);
  // The map's entry is the choice's URL itself, not a copy of its text.
  EXPECT_TRUE(relay->url.same_object(url));
  // Parsing has normalised the URL: an empty path becomes "/", hence the trailing slash that the
  // input lacks.
  EXPECT_EQ(relay->url.as_str(), "https://relay.example.invalid/");
  ASSERT_TRUE(relay->quic.has_value());
  EXPECT_EQ(relay->quic->port, 7842);
  EXPECT_FALSE(relay->auth_token.has_value());
}

}  // namespace
}  // namespace pontivax_core
