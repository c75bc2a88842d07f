// keybinds.ini: writing and reading back, names and aliases, fall-back defaults, the held-back
// latch, overrides and the folder rule for the file's location.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "host/keybinds.h"
#include "support/test_support.h"

namespace {

using corvael_test::read_text;
using corvael_test::TempDir;
using corvael_test::write_file;

constexpr int32_t kX = 27, kS = 22, kZ = 29, kUp = 82, kF1 = 58;
uint32_t s_mouse = 0;
uint32_t fake_mouse() { return s_mouse; }

class KeybindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keybinds_reset_defaults();
    keybinds_set_mouse_source(fake_mouse);
    s_mouse = 0;
    std::memset(keys, 0, sizeof keys);
  }
  void TearDown() override { keybinds_set_mouse_source(nullptr); }
  void load_text(const std::string& text) {
    ASSERT_TRUE(write_file(dir.file("keybinds.ini"), text));
    load_keybinds((dir.path() + "/").c_str());
  }
  TempDir dir;
  bool keys[512];
};

TEST_F(KeybindsTest, SecondBindingAfterCommaBothPress) {
  load_text("[player1]\ncross = X, Mouse1\n");
  EXPECT_EQ(g_keybinds.primary[0][4], kX);
  EXPECT_EQ(g_keybinds.secondary[0][4], 513);
  keys[kX] = true;
  EXPECT_EQ(keybinds_pad_buttons(keys, 1), 0xFFFF & ~0x4000);
  keys[kX] = false;
  s_mouse = 1;
  EXPECT_EQ(keybinds_pad_buttons(keys, 1), 0xFFFF & ~0x4000);
  s_mouse = 0;
  EXPECT_EQ(keybinds_pad_buttons(keys, 1), 0xFFFF);
}

TEST_F(KeybindsTest, WriteReadRoundTrip) {
  g_keybinds.secondary[0][4] = 513;              // cross = X, Mouse1
  g_keybinds.primary[1][14] = kF1;               // player 2 start = F1
  g_keybinds.primary[2][20] = 44;                // rs_up = Space
  g_keybinds.secondary[4][0] = 517;              // up = Up, Mouse5
  g_keybinds.primary[3][5] = 0;                  // unbound
  KeyBindings before = g_keybinds;
  keybinds_set_path(dir.path().c_str());
  write_keybinds();
  const std::string text = read_text(dir.file("keybinds.ini"));
  EXPECT_EQ(text.rfind("# Corvael Keyboard Keybinds (keyboard -> pad).\n", 0), 0u);
  EXPECT_NE(text.find("[player1]\nup        = Up\n"), std::string::npos);
  EXPECT_NE(text.find("cross     = X, Mouse1\n"), std::string::npos);
  EXPECT_NE(text.find("circle    = None\n"), std::string::npos);
  EXPECT_EQ(text.find(", None"), std::string::npos);  // unbound secondaries are not written

  keybinds_reset_defaults();
  load_keybinds(dir.path().c_str());
  EXPECT_EQ(std::memcmp(g_keybinds.primary, before.primary, sizeof before.primary), 0);
  EXPECT_EQ(std::memcmp(g_keybinds.secondary, before.secondary, sizeof before.secondary), 0);
}

TEST_F(KeybindsTest, NamesAliasesSectionsAndFallback) {
  testing::internal::CaptureStderr();
  load_text(
      "up = W\n"                      // before any section: ignored
      "[player1]\n"
      "  CROSS = lmb  \n"             // key and name case-insensitive
      "circle = Mouse Right\n"
      "square = esc\n"
      "triangle = bogus key\n"
      "nonsense = A\n"
      "; comment\n"
      "[Player2]\n"                   // section headers are case-sensitive
      "cross = A\n"
      "[player3]\n"
      "up = None\ndown = None\nleft = None\nright = None\ncross = None\ncircle = None\n"
      "square = None\ntriangle = None\nl1 = None\nr1 = None\nl2 = None\nr2 = None\n"
      "l3 = None\nr3 = None\nstart = None\nselect = None\nls_up = None\nls_down = None\n"
      "ls_left = None\nls_right = None\nrs_up = None\nrs_down = None\nrs_left = None\n"
      "rs_right = None, Mouse2\n"
      "[player6]\ncross = A\n");
  // The lines of a player section that mean nothing are named with their line numbers; "None",
  // lines outside a player section and comments say nothing.
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string file = dir.file("keybinds.ini");
  EXPECT_NE(err.find(file + " line 6: unknown key 'bogus key' ignored\n"), std::string::npos) << err;
  EXPECT_NE(err.find(file + " line 7: unknown input 'nonsense' ignored\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_EQ(g_keybinds.primary[0][0], kUp);
  EXPECT_EQ(g_keybinds.primary[0][4], 513);
  EXPECT_EQ(g_keybinds.primary[0][5], 515);
  EXPECT_EQ(g_keybinds.primary[0][6], 41);
  EXPECT_EQ(g_keybinds.primary[0][7], 0);
  EXPECT_EQ(g_keybinds.primary[1][4], kX);   // [Player2] ignored
  EXPECT_EQ(g_keybinds.primary[2][4], kX);   // all None: defaults back
  EXPECT_EQ(g_keybinds.primary[2][5], kS);
  EXPECT_EQ(g_keybinds.secondary[2][23], 514);
  EXPECT_EQ(g_keybinds.primary[4][6], kZ);   // player 6 went nowhere
  EXPECT_EQ(keybind_from_name("mouse4"), 516);
  EXPECT_EQ(keybind_from_name("Return"), 40);
  EXPECT_EQ(keybind_from_name("Right Shift"), 229);
}

TEST_F(KeybindsTest, HeldBackKeyReadsReleasedUntilReleased) {
  keybind_hold_back(1, kX);
  keys[kX] = true;
  EXPECT_EQ(keybinds_pad_buttons(keys, 1), 0xFFFF);
  bool filtered[512];
  keybinds_filter_keystate(keys, filtered);
  EXPECT_FALSE(filtered[kX]);
  keys[kX] = false;
  EXPECT_EQ(keybinds_pad_buttons(keys, 1), 0xFFFF);
  EXPECT_EQ(keybind_is_held_back(1, kX), 0);
  keys[kX] = true;
  EXPECT_EQ(keybinds_pad_buttons(keys, 1), 0xFFFF & ~0x4000);
  EXPECT_EQ(keybind_is_held_back(6, kX), 0);
  EXPECT_EQ(keybinds_pad_buttons(keys, 0), 0xFFFF);
}

TEST_F(KeybindsTest, SticksDirectionsAndOverrides) {
  uint8_t s[4] = {0x80, 0x80, 0x80, 0x80};
  keys[kUp] = true;
  keys[80] = true;  // Left
  keys[79] = true;  // Right: tested later, wins
  keybinds_stick(keys, 1, s);
  EXPECT_EQ(s[0], 255);
  EXPECT_EQ(s[1], 0);
  EXPECT_EQ(s[2], 0x80);
  EXPECT_EQ(keybinds_any_direction(keys, 1), 1);

  g_keybinds.secondary[0][4] = kF1;
  g_keybinds.override_binds[0][4] = kZ;
  g_keybinds.override_active[0] = 1;
  std::memset(keys, 0, sizeof keys);
  keys[kF1] = true;
  keys[kX] = true;
  EXPECT_EQ(keybinds_pad_buttons(keys, 1), 0xFFFF);  // primary and secondary both replaced
  keys[kZ] = true;
  EXPECT_EQ(keybinds_pad_buttons(keys, 1), 0xFFFF & ~0x4000);  // square's Z is overridden away
  keybinds_clear_overrides();
  keys[kZ] = false;
  EXPECT_EQ(keybinds_pad_buttons(keys, 1), 0xFFFF & ~0x4000);
}

TEST_F(KeybindsTest, LocationRule) {
  keybinds_set_path(nullptr);
  EXPECT_EQ(g_keybinds.path, "keybinds.ini");
  keybinds_set_path("cfg/");
  EXPECT_EQ(g_keybinds.path, "cfg/keybinds.ini");
  // A folder whose name has a dot is still a folder, existing or not.
  const std::string dotted = dir.file(".corvael");
  keybinds_set_path(dotted.c_str());
  EXPECT_EQ(g_keybinds.path, dotted + "/keybinds.ini");
  mkdir(dotted.c_str(), 0755);
  keybinds_set_path(dotted.c_str());
  EXPECT_EQ(g_keybinds.path, dotted + "/keybinds.ini");
  // An existing file: keybinds.ini beside it.
  ASSERT_TRUE(write_file(dir.file("settings.toml"), "x"));
  keybinds_set_path(dir.file("settings.toml").c_str());
  EXPECT_EQ(g_keybinds.path, dir.path() + "/keybinds.ini");
  // A missing file is created from the bindings in memory.
  load_keybinds(dotted.c_str());
  EXPECT_NE(read_text(dotted + "/keybinds.ini").find("[player5]"), std::string::npos);
}

}  // namespace
