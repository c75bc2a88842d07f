/*
 * Checks how netplay settings are built in layers: defaults first, then the PSX_NET* environment
 * variables, with a registered title profile able to overrule the result. The fixture clears the
 * variables around each test, and its read() runs the two steps in order on a fresh struct. Tests
 * that need an earlier layer set a field by hand between the two calls. The environment and the
 * profile registry are both process-wide, so whatever a test changes there must be undone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "netplay/netplay_profile.h"
#include "netplay/netplay_settings.h"

namespace {

// Any variable a test sets has to be listed here, or its value leaks into later tests.
const char* kVars[] = {"PSX_NETPLAY", "PSX_NET_SLOT", "PSX_NET_SLOTS", "PSX_NET_INPUT_PLAYER",
                       "PSX_NET_DELAY", "PSX_NET_PREDICTION", "PSX_NET_SESSION_ID", "PSX_NET_BIND",
                       "PSX_NET_PEER", "PSX_NET_TRANSPORT", "PSX_NET_FORCE_TURN", "PSX_NET_MODE",
                       "PSX_NET_GUEST_MEMCARD", "PSX_NET_HOST_SPECTATES"};

struct NetplaySettingsTest : testing::Test {
  void SetUp() override {
    // Also removes values inherited from the shell that runs the tests, which would otherwise
    // upset the default checks.
    for (const char* v : kVars) unsetenv(v);
  }
  void TearDown() override { SetUp(); }
  NetplaySettings read() {
    NetplaySettings s;
    // The defaults must come first: the reader leaves a field alone when its variable is unset, so
    // an unfilled struct would keep indeterminate values.
    netplay_settings_defaults(&s);
    netplay_read_settings(&s);
    return s;
  }
};

TEST_F(NetplaySettingsTest, DefaultsRequestNoMatch) {
  NetplaySettings s = read();
  EXPECT_EQ(s.enabled, 0);
  EXPECT_EQ(s.seats, 2);
  EXPECT_EQ(s.prediction, 4);
  EXPECT_EQ(s.input_player, -1);
  EXPECT_EQ(s.delay, 2);
  EXPECT_EQ(s.session_id, 1u);
  EXPECT_STREQ(s.bind, "0.0.0.0:7777");
  EXPECT_STREQ(s.peer, "");
  for (int p : s.port_map) EXPECT_EQ(p, -1);
  // Both functions must accept null and simply return.
  netplay_settings_defaults(nullptr);
  netplay_read_settings(nullptr);
}

TEST_F(NetplaySettingsTest, EnvironmentLayer) {
  setenv("PSX_NETPLAY", "yes", 1);
  setenv("PSX_NET_SLOT", "1", 1);
  setenv("PSX_NET_SLOTS", "3x", 1);  // leading number
  setenv("PSX_NET_DELAY", "7", 1);
  setenv("PSX_NET_SESSION_ID", "0", 1);  // accepted here; becomes 1 when the key is derived
  // An overlong address is cut to 63 characters and still terminated.
  setenv("PSX_NET_PEER", std::string(100, 'a').c_str(), 1);
  setenv("PSX_NET_TRANSPORT", "LAN", 1);
  setenv("PSX_NET_MODE", "rb", 1);
  setenv("PSX_NET_FORCE_TURN", "1", 1);
  NetplaySettings s = read();
  EXPECT_EQ(s.enabled, 1);
  EXPECT_EQ(s.slot, 1);
  EXPECT_EQ(s.seats, 3);
  EXPECT_EQ(s.delay, 7);
  EXPECT_EQ(s.session_id, 0u);
  EXPECT_EQ(std::string(s.peer), std::string(63, 'a'));
  EXPECT_EQ(s.transport, 2);
  EXPECT_EQ(s.rollback, 1);
  EXPECT_EQ(s.force_turn, 1);
}

TEST_F(NetplaySettingsTest, UnknownWordsLeaveValuesAndFlagsFollowTheirRules) {
  setenv("PSX_NETPLAY", "0", 1);
  setenv("PSX_NET_TRANSPORT", "udp", 1);
  setenv("PSX_NET_MODE", "fast", 1);
  NetplaySettings s = read();
  EXPECT_EQ(s.enabled, 0);
  EXPECT_EQ(s.transport, 0);
  EXPECT_EQ(s.rollback, 0);

  // Plays an earlier layer that turned the flag on, to tell "leave alone" from "clear".
  netplay_settings_defaults(&s);
  s.guest_memcard = 1;
  setenv("PSX_NET_GUEST_MEMCARD", "", 1);  // empty: changes nothing
  netplay_read_settings(&s);
  EXPECT_EQ(s.guest_memcard, 1);
  setenv("PSX_NET_GUEST_MEMCARD", "0", 1);  // "0" clears an earlier layer's flag
  netplay_read_settings(&s);
  EXPECT_EQ(s.guest_memcard, 0);
}

// One reading of PSX_NET_FORCE_TURN for the settings layer and for the readers at match start.
TEST_F(NetplaySettingsTest, ForceTurnHasOneParser) {
  // from_off and from_on are the results when the value so far is 0 or 1. Unset and empty keep it,
  // "0x" turns it off and "yes" turns it on.
  struct {
    const char* value;  // nullptr: unset
    int from_off, from_on;
  } cases[] = {{"0x", 0, 0}, {"1", 1, 1}, {"yes", 1, 1}, {"", 0, 1}, {nullptr, 0, 1}};
  for (const auto& c : cases) {
    if (c.value) setenv("PSX_NET_FORCE_TURN", c.value, 1);
    else unsetenv("PSX_NET_FORCE_TURN");
    EXPECT_EQ(netplay_force_turn_env(0), c.from_off) << (c.value ? c.value : "unset");
    EXPECT_EQ(netplay_force_turn_env(1), c.from_on) << (c.value ? c.value : "unset");
    NetplaySettings s;
    netplay_settings_defaults(&s);
    s.force_turn = 1;  // an earlier layer asked for relay-only candidates
    netplay_read_settings(&s);
    EXPECT_EQ(s.force_turn, c.from_on) << (c.value ? c.value : "unset");
  }
}

TEST_F(NetplaySettingsTest, ATitleThatForbidsRollbackPlaysDelaySync) {
  // Static because the registry keeps the pointer. The fields are filled by position, so
  // reordering the struct's members would change what this means.
  static const TitleNetplayProfile kNoRollback = {"sim", "title", 0, 1, 0, 0, nullptr, nullptr, 0,
                                                  nullptr, nullptr, nullptr, nullptr};
  ASSERT_TRUE(register_title_netplay_profile(&kNoRollback));
  setenv("PSX_NET_MODE", "rollback", 1);
  EXPECT_EQ(read().rollback, 0);
  // This fixture does not reset the registry, so the test does. The same variable then yields 1,
  // proving that the profile alone held rollback at 0.
  netplay_profile_reset_for_tests();
  EXPECT_EQ(read().rollback, 1);
}

}  // namespace
