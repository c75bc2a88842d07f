// The KeyMap section of config.ini with SDL3's own key names.
#include <gtest/gtest.h>

#include <string>

#include "savestate/hotkey_map.h"
#include "support/test_support.h"

namespace {

// SDL's modifier bits: left and right keys have separate bits, and Num Lock is reported among them
// too.
constexpr uint32_t kLShift = 0x0001, kRShift = 0x0002, kLCtrl = 0x0040, kRCtrl = 0x0080, kLAlt = 0x0100,
                   kNum = 0x1000;
// A key without a character has its scan code with bit 30 set as its key code: F7 is scan code 64,
// or 0x40, hence 0x40000040.
constexpr uint32_t kReturn = 0x0D, kF7 = 0x40000040;

std::string map_file(const corvael_test::TempDir& dir, const std::string& text) {
  const std::string path = dir.file("config.ini");
  corvael_test::write_file(path, text);
  return path;
}

TEST(HotkeyMap, ReadsOnlyTheKeyMapSectionAndKeepsTheOthersDefaults) {
  corvael_test::TempDir dir;
  const std::string path = map_file(dir,
                                    "# comment\n"
                                    "[keymap]\n"
                                    "  Rewind = None\n"
                                    "Turbo = Tab, Space, Left Shift, Backspace, Return\n"
                                    "SaveStateMenu = Ctrl+;\n"
                                    "Fullscreen = Shift+Ctrl+Return\n"
                                    "Scanlines = NoSuchKey\n"
                                    "Bogus = F1\n"
                                    "[Video]\n"
                                    "VolumeUp = F2\n");
  testing::internal::CaptureStderr();
  // Unknown names only give warnings; the file as a whole is still accepted with 0.
  EXPECT_EQ(host_keymap(path.c_str()), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(path + " line 7: unknown key 'NoSuchKey' ignored\n"), std::string::npos) << err;
  EXPECT_NE(err.find("'Bogus'"), std::string::npos) << err;

  const HostKeymap* m = host_keymap_get();
  EXPECT_EQ(m->actions[kHotkeyRewind].count, 0);
  EXPECT_EQ(m->actions[kHotkeyTurbo].count, 4);
  EXPECT_EQ(m->actions[kHotkeyScanlines].count, 0);  // named, unknown key: stays unbound
  EXPECT_EQ(m->actions[kHotkeyScanlines].configured, 1);
  // After [Video] nothing is read: VolumeUp keeps keypad +.
  ASSERT_EQ(m->actions[kHotkeyVolumeUp].count, 1);
  EXPECT_EQ(m->actions[kHotkeyVolumeUp].bindings[0].key, 0x40000057u);

  char name[32];
  // Names come out in a fixed form, whatever the file's spelling: Ctrl stands before Shift
  // although the file has them the other way round, and an unbound action gives an empty string.
  // With no buffer at all the result is still an empty string, not null.
  EXPECT_STREQ(format_key_name(kHotkeyRewind, name, sizeof name), "");
  EXPECT_STREQ(format_key_name(kHotkeySaveStateMenu, name, sizeof name), "Ctrl+SEMI");
  EXPECT_STREQ(format_key_name(kHotkeyFullscreen, name, sizeof name), "Ctrl+Shift+RETURN");
  EXPECT_STREQ(format_key_name(kHotkeyRewind, nullptr, 0), "");

  // Shift+Ctrl+Return: either Ctrl and either Shift, nothing less and nothing more.
  struct {
    uint32_t mods;
    int match;
  } cases[] = {{kLCtrl | kLShift, 1}, {kRCtrl | kRShift, 1}, {kLCtrl | kRShift | kNum, 1},
               {kLCtrl, 0},           {kLCtrl | kLAlt | kLShift, 0}};
  // Both entry points must agree, the one given a scan code and the one that knows the key alone.
  // The third case adds Num Lock, which is ignored; the last adds Alt, which spoils the match.
  for (const auto& c : cases) {
    EXPECT_EQ(host_hotkey_matches(kHotkeyFullscreen, kReturn, 40, c.mods), c.match) << std::hex << c.mods;
    EXPECT_EQ(host_hotkey_matches_key(kHotkeyFullscreen, kReturn, c.mods), c.match) << std::hex << c.mods;
  }
  EXPECT_EQ(host_hotkey_matches(11, kReturn, 40, 0), 0);
  // Key and scan code 65 are F8, the default for Rewind; "None" in the file has removed it and
  // nothing falls back to it.
  EXPECT_EQ(host_hotkey_matches(kHotkeyRewind, 0x40000041, 65, 0), 0);
}

TEST(HotkeyMap, DefaultsMatchByKeyOrScanCodeAndIgnoreLockKeys) {
  // The key map is shared by the whole process, so a null path is used to load the defaults over
  // whatever another test has read.
  host_keymap(nullptr);
  EXPECT_EQ(host_hotkey_matches(kHotkeySaveStateMenu, kF7, 64, kNum), 1);
  EXPECT_EQ(host_hotkey_matches(kHotkeySaveStateMenu, 0x1234, 64, 0), 1);  // the scan code alone
  EXPECT_EQ(host_hotkey_matches(kHotkeySaveStateMenu, 0x1234, 0, 0), 0);   // no scan code: the key must match
  // Two bindings of one action: Ctrl with the L key, where the right Ctrl serves as well as the
  // left, and scan code 67 without a modifier.
  EXPECT_EQ(host_hotkey_matches(kHotkeyOpenLauncher, 0x6C, 15, kRCtrl), 1);
  EXPECT_EQ(host_hotkey_matches(kHotkeyOpenLauncher, 0x40000043, 67, 0), 1);
  char name[32];
  EXPECT_STREQ(format_key_name(kHotkeyFullscreen, name, sizeof name), "Alt+RETURN");
  EXPECT_STREQ(format_key_name(kHotkeyVolumeDown, name, sizeof name), "KEYPAD -");
  // The capacity includes the terminating zero: 3 just holds "F8", while 4 leaves room for three
  // letters of a longer name.
  EXPECT_STREQ(format_key_name(kHotkeyRewind, name, 3), "F8");
  EXPECT_STREQ(format_key_name(kHotkeyCaptureMark, name, 4), "Ctr");  // cut to the capacity

  // Indexed by scan code, like SDL's keyboard state array.
  bool keys[512] = {};
  keys[43] = true;  // Tab
  EXPECT_EQ(host_hotkey_held(kHotkeyTurbo, keys, kNum), 1);
  // Turbo is bound without a modifier, so a held Shift blocks it, while Num Lock above did not.
  EXPECT_EQ(host_hotkey_held(kHotkeyTurbo, keys, kLShift), 0);
  EXPECT_EQ(host_hotkey_held(kHotkeyTurbo, nullptr, 0), 0);
}

}  // namespace
