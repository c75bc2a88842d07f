// The launcher's binding files on real files in a temporary folder, each read back through the
// runtime's own reader: keybinds.ini, input.ini and the KeyMap section of config.ini; the names
// they use; the per-player gamepad assignment over the pad store.
#include <SDL3/SDL.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "host/input_mapping.h"
#include "host/keybinds.h"
#include "launcher/launcher_bindings.h"
#include "launcher_fixture.h"
#include "savestate/hotkey_map.h"
#include "support/test_support.h"

namespace {

using corvael_test::read_text;
using corvael_test::write_file;

// Fixture for the tests that work on files. It gives a test three paths in its own temporary
// folder and a model for eight seats. The key bindings and pad stores are reached through free
// functions that keep what they loaded, so the fixture drops them before and after a test;
// otherwise one test would answer from another's file.
class Bindings : public ::testing::Test {
 protected:
  // Must stay the first member: the three paths below are built from it during construction, and
  // members are destroyed in reverse order.
  corvael_test::TempDir dir_;
  std::string keys_ = dir_.file("keybinds.ini");
  std::string pads_ = dir_.file("input.ini");
  std::string config_ = dir_.file("config.ini");
  // Declared before the model, which is built from it.
  LauncherHostConfig cfg_ = launcher_test::host_config(8);
  std::unique_ptr<LauncherModel> m_ = launcher_test::model_of(cfg_);

  // Starts with nothing loaded, so the first access in a test really reads or creates the file on
  // disk.
  void SetUp() override {
    psx_keybinds_unload();
    pad_stores_clear();
    // Multitap and eight seats let the tests address players beyond the first two.
    m_->settings.multitap = 1;
    m_->seat_count = 8;
  }
  void TearDown() override {
    // The rename hook is a global. The kill test sets it in a forked child, and clearing it here
    // keeps a hook set in the test process itself from reaching the next test.
    atomic_write_before_rename = nullptr;
    psx_keybinds_unload();
    pad_stores_clear();
  }
  // No path for input.ini is passed. The launcher finds it in the same folder, which the kill test
  // relies on when it expects text at pads_ after this call.
  void load() { launcher_load_bindings(m_.get(), config_.c_str(), keys_.c_str()); }
  // Runs `body` in a child process as an unprivileged user (the files stay root's); true when the
  // child's exit status (100 when it did not exit).
  static int as_nobody(const std::function<int()>& body) {
    // The child works on a copy of the fixture, so changes it makes to the model or to loaded
    // stores never reach the parent. Files and the exit status are what come back.
    const pid_t pid = fork();
    if (pid == 0) {
      // The group goes first, because after setuid the process may no longer change it. Both calls
      // need root; started as another user the child ends with 90, which a caller expecting 0
      // reports as a failure.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
      // _exit skips the exit handlers and stdio buffers inherited from the test program, which
      // would otherwise run or be printed twice.
      _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }
};

// ---- names -------------------------------------------------------------------------------------

TEST(BindingNames, KeyNamesChordsAndGamepadLabels) {
  // Keyboard keys are SDL scancodes and mouse buttons 1 to 5 are 512 plus the button, so Mouse3 is
  // 512 + 3 = 515. Letter case does not matter, "rmb" is another name for button 3, and a name out
  // of range such as mouse0 or mouse6 gives 0, the value for unbound.
  const struct {
    const char* text;
    int32_t code;
  } keys[] = {{"ENTER", 40}, {"Mouse3", 515}, {"mouse6", 0}, {"mouse0", 0}, {"mouse", 0}, {"None", 0},
              {"", 0},       {"Space", 44},   {"rmb", 515},  {"Right Shift", 229}};
  for (const auto& k : keys) EXPECT_EQ(parse_key_name(k.text), k.code) << k.text;
  EXPECT_EQ(parse_key_name(nullptr), 0);

  char text[96];
  // Shift pressed before Ctrl: still written Ctrl+, Shift+.
  ASSERT_TRUE(launcher_chord_text(SDLK_K, SDL_KMOD_RSHIFT | SDL_KMOD_LCTRL, text, sizeof text));
  EXPECT_STREQ(text, "Ctrl+Shift+K");
  // Left and right modifiers share one name, and the order written is fixed as Ctrl, Alt, Shift
  // whatever the order of the flags.
  ASSERT_TRUE(launcher_chord_text(SDLK_RETURN, SDL_KMOD_RALT | SDL_KMOD_LSHIFT | SDL_KMOD_RCTRL, text, sizeof text));
  EXPECT_STREQ(text, "Ctrl+Alt+Shift+Return");
  // A modifier without a key makes no chord.
  EXPECT_FALSE(launcher_chord_text(0, SDL_KMOD_LALT, text, sizeof text));

  launcher_key_text(0, text, 32);
  EXPECT_STREQ(text, "(unbound)");
  launcher_key_text(517, text, 32);
  EXPECT_STREQ(text, "Mouse5");
  // 512 is the mouse base with button 0, which names no button, so it reads as unbound like 0
  // does.
  launcher_key_text(512, text, 32);
  EXPECT_STREQ(text, "(unbound)");

  char label[64];
  // A long identifier is cut to its last eight characters after an ellipsis. The literal is split
  // because the hex escape would otherwise take the digits that follow as part of itself.
  format_gamepad_label("0123456789abcdef", label);
  EXPECT_STREQ(label, "Controller \xE2\x80\xA6" "89abcdef");
  format_gamepad_label("abcd", label);
  EXPECT_STREQ(label, "Controller abcd");
  format_gamepad_label("", label);
  EXPECT_STREQ(label, "Controller");

  // The first argument is the kind of source: 2 is an axis, with the sign of the third argument as
  // its direction, 1 is a button and 0 is none. For kind 0 the code is ignored, so the last call
  // yields empty text despite its 3.
  gamepad_source_text(2, SDL_GAMEPAD_AXIS_LEFTY, -1, text, 48);
  EXPECT_STREQ(text, "lefty-");
  gamepad_source_text(1, SDL_GAMEPAD_BUTTON_DPAD_UP, 0, text, 48);
  EXPECT_STREQ(text, "dpup");
  gamepad_source_text(0, 3, 0, text, 48);
  EXPECT_STREQ(text, "");
}

// ---- keybinds.ini ------------------------------------------------------------------------------

TEST_F(Bindings, MissingKeybindsIsCreatedAndTheRuntimeReadsIt) {
  // The arguments after the path are player, input and slot, counted from 0. Asking for a key is
  // enough to create the missing file, and 82 is the scancode of the Up key.
  EXPECT_EQ(psx_keybind_get(keys_.c_str(), 0, 0, 0), 82);
  const std::string text = read_text(keys_);
  // rfind with position 0 matches at the start or nowhere, so this checks how the file begins.
  EXPECT_EQ(text.rfind("# Corvael Keyboard Keybinds (keyboard -> pad).\n", 0), 0u);
  EXPECT_NE(text.find("\n\n[player1]\nup        = Up\ndown      = Down\n"), std::string::npos);
  EXPECT_NE(text.find("[player5]\n"), std::string::npos);
  EXPECT_NE(text.find("select    = Right Shift\n"), std::string::npos);
  EXPECT_NE(text.find("rs_right  = None\n"), std::string::npos);

  // A change the launcher writes is what the runtime plays with.
  psx_keybind_set(keys_.c_str(), 1, 6, 0, parse_key_name("Space"));  // player 2 cross
  // Slot 1 is the second key of the same input, written after the comma; 513 is Mouse1.
  psx_keybind_set(keys_.c_str(), 1, 6, 1, 513);
  psx_keybind_set(keys_.c_str(), 0, 7, 0, 0);                        // player 1 square unbound
  EXPECT_NE(read_text(keys_).find("cross     = Space, Mouse1\n"), std::string::npos);
  load_keybinds(keys_.c_str());
  // The runtime's table is indexed through its own name lookup, so the test does not assume that
  // both sides number the inputs alike.
  const int cross = keybind_input_index("cross"), square = keybind_input_index("square");
  EXPECT_EQ(g_keybinds.primary[1][cross], 44);
  EXPECT_EQ(g_keybinds.secondary[1][cross], 513);
  EXPECT_EQ(g_keybinds.primary[0][square], 0);
  // The file is written whole, so player 1's untouched cross still reads back as its default, X
  // (27).
  EXPECT_EQ(g_keybinds.primary[0][cross], 27);
  // load_keybinds filled the global g_keybinds, so the defaults are put back for later tests.
  keybinds_reset_defaults();
}

TEST_F(Bindings, KeybindsFileCases) {
  // A file with usable lines is taken as it is and not rewritten.
  const std::string third = "[player3]\ncross = Space, Mouse1\n[player6]\ncross = Z\n";
  // Inputs 0 and 6 are up and cross. Player index 2 is [player3], while index 5 would be
  // [player6], a section the reader ignores.
  write_file(keys_, third);
  EXPECT_EQ(psx_keybind_get(keys_.c_str(), 2, 6, 0), 44);
  EXPECT_EQ(psx_keybind_get(keys_.c_str(), 2, 6, 1), 513);
  EXPECT_EQ(psx_keybind_get(keys_.c_str(), 2, 0, 0), 82);  // the player's other inputs: defaults
  EXPECT_EQ(psx_keybind_get(keys_.c_str(), 0, 6, 0), 27);
  EXPECT_EQ(psx_keybind_get(keys_.c_str(), 5, 6, 0), 0);   // no player 6
  EXPECT_EQ(read_text(keys_), third);

  // Only d-pad lines: nothing usable, the file gets the defaults.
  psx_keybinds_unload();
  write_file(keys_, std::string("[player1]\nup = K\n"));
  EXPECT_EQ(psx_keybind_get(keys_.c_str(), 0, 0, 0), 82);
  EXPECT_NE(read_text(keys_).find("up        = Up\n"), std::string::npos);

  // Two commas: the first key stays, the rest names nothing; a moved second key clears the first.
  psx_keybinds_unload();
  write_file(keys_, std::string("[player1]\ntriangle = Q, W, E\n"));
  // The line splits at the first comma: "Q" gives 20, and the remainder "W, E" is looked up as one
  // name, which no key has.
  EXPECT_EQ(psx_keybind_get(keys_.c_str(), 0, 4, 0), 20);
  EXPECT_EQ(psx_keybind_get(keys_.c_str(), 0, 4, 1), 0);
  // Q is already the first key here. Putting it in the second slot empties the first, so one key
  // never fills both slots of an input, and the line becomes "None, Q".
  psx_keybind_set(keys_.c_str(), 0, 4, 1, 20);
  EXPECT_EQ(psx_keybind_get(keys_.c_str(), 0, 4, 0), 0);
  EXPECT_EQ(psx_keybind_get(keys_.c_str(), 0, 4, 1), 20);
  EXPECT_NE(read_text(keys_).find("triangle  = None, Q\n"), std::string::npos);
}

TEST_F(Bindings, LauncherKeyOperationsFillTheModel) {
  load();
  EXPECT_STREQ(m_->first_key_texts[0][14], "Return");
  EXPECT_STREQ(m_->pad_binding_texts[0][4], "y");
  // The launcher's own calls count players from 1, while the model's arrays count from 0: player 2
  // is row 1.
  launcher_set_keybind(m_.get(), 2, 6, 1, 515);
  EXPECT_STREQ(m_->second_key_texts[1][6], "Mouse3");
  launcher_set_keybind(m_.get(), 7, 6, 0, 44);  // players 6..8 have no keys
  EXPECT_STREQ(m_->first_key_texts[6][6], "(unbound)");
  EXPECT_EQ(read_text(keys_).find("[player7]"), std::string::npos);
  // Cross has no second key by default, so the reset removes the Mouse3 set above.
  launcher_reset_player_bindings(m_.get(), 2);
  EXPECT_STREQ(m_->second_key_texts[1][6], "(unbound)");
}

// ---- input.ini ---------------------------------------------------------------------------------

TEST_F(Bindings, NewInputIniAndWhatTheRuntimeReads) {
  // Opening the store creates the missing file with its defaults.
  ASSERT_NE(pad_store_get(&kPsxPadSpec, pads_.c_str()), nullptr);
  // The expected text comes from the same header and tables the writer uses, so it proves the
  // layout. The literal checks further down pin the actual values, which a change in the tables
  // would otherwise slip past.
  std::string expect = kPsxPadSpec.header;
  expect += "[mapping]\n";
  for (int i = 0; i < kPsxInputs; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "%-9s = %s\n", psx_input_names[i], psx_default_pad_sources[i]);
    expect += line;
  }
  expect += "\n";
  EXPECT_EQ(read_text(pads_), expect);
  EXPECT_NE(expect.find("[controller]\nenabled = true\ndevice = 0\ndeadzone = 3277\n\n[mapping]\nup        = dpup\n"),
            std::string::npos);
  EXPECT_NE(expect.find("rs_right  = rightx+\n\n"), std::string::npos);

  // A remembered pad with its own binding, read by the runtime without a complaint.
  const char* id = "03000000091200000a0c000000000000";
  pad_store_remember_gamepad(&kPsxPadSpec, pads_.c_str(), id, "Pad One", 25);
  // Binds input 6 (cross) to a button, kind 1, for this pad alone.
  pad_store_set_binding(&kPsxPadSpec, pads_.c_str(), id, 6, 1, SDL_GAMEPAD_BUTTON_EAST, 0);
  ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD));
  // The runtime reports lines it cannot use on stderr, so empty output shows that it understood
  // everything the launcher wrote.
  testing::internal::CaptureStderr();
  // The argument is a program path. The runtime reads the input.ini that lies beside it.
  load_input_mapping(dir_.file("corvael").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // at() throws when the pad's section was not read, which fails the test.
  const PadMappingTable& dev = g_device_pad_mappings.at(id);
  const int cross = pad_input_index("cross");
  ASSERT_EQ(dev.entry[cross].sources.size(), 1u);
  EXPECT_EQ(dev.entry[cross].sources[0], (PadSource{kPadSourceButton, (uint32_t)SDL_GAMEPAD_BUTTON_EAST}));
  // The shared mapping keeps South for cross: a pad's own section does not change the default.
  EXPECT_EQ(g_default_pad_mapping.entry[cross].sources[0],
            (PadSource{kPadSourceButton, (uint32_t)SDL_GAMEPAD_BUTTON_SOUTH}));
}

TEST_F(Bindings, InputIniFileCases) {
  // Mixes the awkward cases: a comment, a foreign section, two sources on one line, NONE in
  // capitals and an identifier in upper case.
  write_file(pads_, std::string("; mine\n[controller]\ndeadzone = 4000\n[video]\nscale = 3\n"
                                "[mapping]\nup = dpup, leftx-\ncross = NONE\nls_up = lefty-\n"
                                "[mapping.ABCDEF01]\ncircle = x\n"));
  char text[48];
  pad_store_binding_text(&kPsxPadSpec, pads_.c_str(), "", 0, text, sizeof text);
  // Of "dpup, leftx-" the first source is the one shown.
  EXPECT_STREQ(text, "dpup");
  pad_store_binding_text(&kPsxPadSpec, pads_.c_str(), "abcdef01", 5, text, sizeof text);
  EXPECT_STREQ(text, "x");
  pad_store_binding_text(&kPsxPadSpec, pads_.c_str(), "ABCDEF01", 5, text, sizeof text);
  EXPECT_STREQ(text, "b");  // identifiers are stored lower case
  pad_store_binding_text(&kPsxPadSpec, pads_.c_str(), "", 6, text, 4);
  EXPECT_STREQ(text, "a");  // unbound in [mapping]: the input's default binding

  // Each line break in a name becomes a space, so "a\r\n[mapping]" is stored as "a  [mapping]"
  // with two spaces. Left in, the breaks would let the name open a section of its own.
  pad_store_rename_gamepad(&kPsxPadSpec, pads_.c_str(), "abcdef01", "a\r\n[mapping]");
  const std::string out = read_text(pads_);
  // The comment and the foreign [video] section come through the rewrite unchanged, ahead of the
  // new [gamepads] section.
  EXPECT_EQ(out.rfind("; mine\n[controller]\ndeadzone = 4000\n[video]\nscale = 3\n[gamepads]\n", 0), 0u);
  EXPECT_NE(out.find("abcdef01 = a  [mapping]\n"), std::string::npos);
  EXPECT_NE(out.find("cross     = none\n"), std::string::npos);
  // Dropping the store makes the next read come from disk, so the name is proved to survive the
  // round trip.
  pad_stores_clear();
  char name[64];
  pad_store_gamepad_name(&kPsxPadSpec, pads_.c_str(), "abcdef01", name, sizeof name);
  EXPECT_STREQ(name, "a  [mapping]");
  EXPECT_EQ(pad_store_gamepad_count(&kPsxPadSpec, pads_.c_str()), 1);

  // Identifiers that are no GUID text never become a section.
  pad_store_set_binding(&kPsxPadSpec, pads_.c_str(), "x]\n[video", 0, 1, 0, 0);
  EXPECT_EQ(pad_store_gamepad_count(&kPsxPadSpec, pads_.c_str()), 1);

  // Sixteen records, then the 17th is not recorded and nothing is written.
  for (int i = 1; i < 16; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%08x", 0x100 + i);
    pad_store_remember_gamepad(&kPsxPadSpec, pads_.c_str(), id, nullptr, -1);
  }
  EXPECT_EQ(pad_store_gamepad_count(&kPsxPadSpec, pads_.c_str()), 16);
  const std::string full = read_text(pads_);
  pad_store_set_binding(&kPsxPadSpec, pads_.c_str(), "ffff0000", 0, 1, 0, 0);
  EXPECT_EQ(pad_store_gamepad_count(&kPsxPadSpec, pads_.c_str()), 16);
  EXPECT_EQ(read_text(pads_), full);

  // Unnamed pads take the one fallback label.
  char id[40];
  ASSERT_EQ(pad_store_gamepad_at(&kPsxPadSpec, pads_.c_str(), 1, id, sizeof id, name, sizeof name), 1);
  EXPECT_STREQ(id, "00000101");
  EXPECT_STREQ(name, "Controller \xE2\x80\xA6" "00000101");
  // Frees place 1, so the next new pad lands there and not at the end. Its name "Gamepad" counts
  // as no name, and an identifier as short as "abcde" is shown whole, without the ellipsis.
  pad_store_forget_gamepad(&kPsxPadSpec, pads_.c_str(), "00000101");
  pad_store_remember_gamepad(&kPsxPadSpec, pads_.c_str(), "abcde", "Gamepad", -1);
  ASSERT_EQ(pad_store_gamepad_at(&kPsxPadSpec, pads_.c_str(), 1, id, sizeof id, name, sizeof name), 1);
  EXPECT_STREQ(id, "abcde");  // the hole is filled
  EXPECT_STREQ(name, "Controller abcde");
}

TEST_F(Bindings, InputIniRepairAndMarkers) {
  // Written before the stick inputs existed: rewritten whole at the next load.
  write_file(pads_, std::string("[mapping]\nup = dpup\n"));
  pad_store_get(&kPsxPadSpec, pads_.c_str());
  EXPECT_NE(read_text(pads_).find("rs_right  = rightx+\n"), std::string::npos);
  // With a stick line and nothing to repair it is left alone; up on dpdown is repaired.
  pad_stores_clear();
  write_file(pads_, std::string("[mapping]\nls_up = lefty-\n"));
  pad_store_get(&kPsxPadSpec, pads_.c_str());
  // Inputs missing from the file do not by themselves cause a rewrite once a stick line is
  // present.
  EXPECT_EQ(read_text(pads_), "[mapping]\nls_up = lefty-\n");
  pad_stores_clear();
  write_file(pads_, std::string("[mapping]\nup = dpdown\nls_up = lefty-\n"));
  char text[48];
  // Reading one binding loads the file, and the load both corrects the value in memory and saves
  // it.
  pad_store_binding_text(&kPsxPadSpec, pads_.c_str(), "", 0, text, sizeof text);
  EXPECT_STREQ(text, "dpup");
  EXPECT_NE(read_text(pads_).find("up        = dpup\n"), std::string::npos);
}

// ---- config.ini KeyMap -------------------------------------------------------------------------

TEST_F(Bindings, HotkeyWrittenAndReadBackByTheRuntime) {
  // Windows line ends are written back as plain newlines, and the missing [KeyMap] section is
  // added at the end after a blank line.
  write_file(config_, std::string("[video]\r\nscale = 2\r\n"));
  load();
  EXPECT_STREQ(m_->hotkey_texts[0], "Alt+Return");
  // The chord equals the default already shown, yet it is still written out.
  launcher_set_hotkey(m_.get(), 0, SDLK_RETURN, SDL_KMOD_LALT);
  EXPECT_EQ(read_text(config_), "[video]\nscale = 2\n\n[KeyMap]\nFullscreen = Alt+Return\n");
  host_keymap(config_.c_str());
  EXPECT_TRUE(host_hotkey_matches(kHotkeyFullscreen, SDLK_RETURN, SDL_SCANCODE_RETURN, SDL_KMOD_LALT));
  EXPECT_FALSE(host_hotkey_matches(kHotkeyFullscreen, SDLK_F, SDL_SCANCODE_F, SDL_KMOD_LCTRL));

  // A commented entry is replaced; another letter case is replaced, not repeated.
  write_file(config_, std::string("[keymap]\n# Fullscreen = F11\nrewind = F8\n\n[audio]\nx = 1\n"));
  launcher_set_hotkey(m_.get(), 0, SDLK_F11, 0);
  // Key 0 stores "None" in place of deleting the line, so the action stays unbound and does not
  // fall back to a default. The existing "rewind" line is found without regard to case and takes
  // the standard spelling.
  launcher_set_hotkey(m_.get(), 14, 0, 0);
  // Index 18 names no entry that can be written: the file checked next holds no line for it.
  launcher_set_hotkey(m_.get(), 18, SDLK_A, 0);
  EXPECT_EQ(read_text(config_), "[keymap]\nFullscreen = F11\nRewind = None\n\n[audio]\nx = 1\n");
  EXPECT_STREQ(m_->hotkey_texts[14], "(unbound)");

  // A comment after the value is cut off, and names and "none" are matched in any letter case.
  write_file(config_, std::string("[KeyMap]\nturbotoggle = F9 # fast\nREWIND = none\nBogus = X\n"));
  load();
  EXPECT_STREQ(m_->hotkey_texts[17], "F9");
  EXPECT_STREQ(m_->hotkey_texts[14], "(unbound)");
  // An action with neither an entry nor a default has empty text, which differs from "(unbound)"
  // for one that was set to none.
  EXPECT_STREQ(m_->hotkey_texts[5], "");
}

// An existing file that cannot be read is never replaced; the player still gets defaults.
TEST_F(Bindings, UnreadableFilesAreLeftByteForByte) {
  const std::string cfg = "[video]\nscale = 2\n[KeyMap]\nRewind = F8\n";
  const std::string keys = "[player1]\ncross = Space\n";
  const std::string pads = "[mapping]\ncross = b\nls_up = lefty-\n";
  write_file(config_, cfg);
  write_file(keys_, keys);
  write_file(pads_, pads);
  // Mode 0 does not stop root from reading, which is why the body runs as another user and the
  // parent can still compare the files afterwards.
  for (const std::string& f : {config_, keys_, pads_}) ASSERT_EQ(chmod(f.c_str(), 0), 0);
  // Replacing a file by rename needs write access to the folder, not to the file. With the folder
  // open to everyone, the files stay whole because the launcher declines to write, not because the
  // system refuses.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  // The status tells which step failed: 1 for the keys, 2 for the pad bindings, 3 for the key kept
  // in memory. The stored files say Space and b, so seeing X and a proves that defaults were used.
  EXPECT_EQ(0, as_nobody([&] {
    launcher_load_bindings(m_.get(), config_.c_str(), keys_.c_str());
    if (std::strcmp(m_->first_key_texts[0][6], "X") != 0) return 1;
    if (std::strcmp(m_->pad_binding_texts[0][6], "a") != 0) return 2;
    launcher_set_hotkey(m_.get(), 0, SDLK_RETURN, SDL_KMOD_LALT);
    launcher_set_keybind(m_.get(), 2, 6, 0, 44);  // kept in memory for this run
    pad_store_remember_gamepad(&kPsxPadSpec, pads_.c_str(), "abcdef01", "Pad", 10);
    return std::strcmp(m_->first_key_texts[1][6], "Space") == 0 ? 0 : 3;
  }));
  EXPECT_EQ(read_text(config_), cfg);
  EXPECT_EQ(read_text(keys_), keys);
  EXPECT_EQ(read_text(pads_), pads);
}

// A process killed after the new text is complete but before the rename leaves every file whole.
TEST_F(Bindings, KillBeforeRenameLeavesEachFileWhole) {
  load();
  // Loading creates the key and pad files; this call makes sure config.ini has content to compare
  // as well.
  launcher_set_hotkey(m_.get(), 0, SDLK_RETURN, SDL_KMOD_LALT);
  const std::string keys = read_text(keys_), pads = read_text(pads_), cfg = read_text(config_);
  ASSERT_FALSE(keys.empty());
  ASSERT_FALSE(pads.empty());
  // One change for each of the three files.
  const std::function<void()> changes[] = {
      [&] { launcher_set_keybind(m_.get(), 1, 6, 0, 44); },
      [&] { pad_store_rename_gamepad(&kPsxPadSpec, pads_.c_str(), "abcdef01", "Pad"); },
      [&] { launcher_set_hotkey(m_.get(), 0, SDLK_F11, 0); },
  };
  for (const auto& change : changes) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Set in the child alone. SIGKILL cannot be caught, so no cleanup code runs between the
      // finished text and the rename.
      atomic_write_before_rename = [](const char*) { raise(SIGKILL); };
      change();
      // Reached only when the change never came to the rename. The child then exits normally and
      // the WIFSIGNALED check fails, so a write that bypasses the hook is noticed.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  EXPECT_EQ(read_text(keys_), keys);
  EXPECT_EQ(read_text(pads_), pads);
  EXPECT_EQ(read_text(config_), cfg);
}

// ---- gamepad assignment ------------------------------------------------------------------------

LauncherGamepadInfo pad(uint32_t id, const char* name, const char* guid) {
  // Fields not set below stay zero; a name or identifier too long for its array is cut by
  // snprintf.
  LauncherGamepadInfo p{};
  p.instance_id = id;
  std::snprintf(p.name, sizeof p.name, "%s", name);
  std::snprintf(p.guid, sizeof p.guid, "%s", guid);
  return p;
}

TEST_F(Bindings, GamepadAssignmentCases) {
  const LauncherGamepadInfo two[] = {pad(11, "Pad A", "aaaa0001"), pad(12, "Pad B", "bbbb0002")};
  // Assigning gives each player without a pad the first one nobody holds, and the first listed
  // when none is free: with pads A and B, a third player gets A. Sync gives player 0 the first pad
  // even when player 1 already holds it, so both end up on A.
  struct Case {
    const char* what;
    int players;              // gamepad players 0..players-1
    const char* held_by_1;    // player 1's identifier before the call (null: none)
    bool sync;
    const char* expect[3];    // identifiers afterwards
  } cases[] = {
      {"two players, two pads", 2, nullptr, false, {"aaaa0001", "bbbb0002", nullptr}},
      {"three players share the first", 3, nullptr, false, {"aaaa0001", "bbbb0002", "aaaa0001"}},
      {"assign skips a held pad", 2, "aaaa0001", false, {"bbbb0002", "aaaa0001", nullptr}},
      {"sync gives player 0 the first", 2, "aaaa0001", true, {"aaaa0001", "aaaa0001", nullptr}},
  };
  for (const Case& c : cases) {
    pad_stores_clear();
    load();
    // Device kind 2 is a gamepad and 1 the keyboard. Players count from 0 here, and the null
    // identifier clears what the case before left.
    for (int p = 0; p < 8; ++p) model_set_input_device(m_.get(), p, p < c.players ? 2 : 1, 0, nullptr, nullptr);
    if (c.held_by_1) model_set_input_device(m_.get(), 1, 2, 0, nullptr, c.held_by_1);
    if (c.sync) launcher_sync_gamepads(m_.get(), two, 2);
    else launcher_assign_gamepads(m_.get(), two, 2);
    // Stops at the gamepad players, so the null entries in expect are never compared.
    for (int p = 0; p < c.players; ++p)
      EXPECT_STREQ(m_->settings.gamepad_identifier[p], c.expect[p]) << c.what << ", player " << p;
  }
}

TEST_F(Bindings, GamepadsStayAssignedAcrossPlugsAndAreForgotten) {
  load();
  for (int p = 0; p < 8; ++p) model_set_input_device(m_.get(), p, 1, 0, nullptr, nullptr);
  model_set_input_device(m_.get(), 1, 2, 0, nullptr, nullptr);
  // Player index 4 already holds the only pad, so index 1 can get it only by sharing.
  model_set_input_device(m_.get(), 4, 2, 0, nullptr, "aaaa0001");
  LauncherGamepadInfo list[] = {pad(21, "Pad A", "aaaa0001")};
  launcher_assign_gamepads(m_.get(), list, 1);
  EXPECT_STREQ(m_->settings.gamepad_identifier[1], "aaaa0001");  // shared: the only one listed
  EXPECT_EQ(m_->gamepad_instance[1], 21);
  EXPECT_STREQ(m_->gamepad_label[1], "Pad A");

  // Unplugged: sticky, instance 0, the stored name.
  launcher_assign_gamepads(m_.get(), nullptr, 0);
  EXPECT_STREQ(m_->settings.gamepad_identifier[1], "aaaa0001");
  EXPECT_EQ(m_->gamepad_instance[1], 0);
  EXPECT_STREQ(m_->gamepad_label[1], "Pad A");
  // "Gamepad" never replaces a name; a custom name survives a reconnect under another name.
  list[0] = pad(22, "Gamepad", "aaaa0001");
  launcher_assign_gamepads(m_.get(), list, 1);
  EXPECT_EQ(m_->gamepad_instance[1], 22);
  EXPECT_STREQ(m_->gamepad_label[1], "Pad A");
  launcher_rename_gamepad(m_.get(), 2, "Couch pad");
  list[0] = pad(23, "Vendor Pad", "aaaa0001");
  launcher_assign_gamepads(m_.get(), list, 1);
  EXPECT_STREQ(m_->gamepad_label[1], "Couch pad");
  EXPECT_EQ(launcher_gamepad_name_is_custom("aaaa0001"), 1);

  // Kind 2 with direction 1 is the positive half of an axis, shown with a plus sign.
  launcher_set_pad_binding(m_.get(), 2, 6, 2, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 1);
  EXPECT_STREQ(m_->pad_binding_texts[1][6], "righttrigger+");
  launcher_set_pad_binding(m_.get(), 1, 6, 1, 0, 0);  // player 1 has no gamepad
  EXPECT_STREQ(m_->pad_binding_texts[0][6], "a");

  // Forgetting the pad of players 2 and 5 moves both to the keyboard and drops its section.
  ASSERT_NE(read_text(pads_).find("[mapping.aaaa0001]"), std::string::npos);
  // Called for player 2, but it acts on the pad's identifier, so player 5, who shares the pad, is
  // moved as well.
  launcher_forget_gamepad(m_.get(), 2);
  EXPECT_EQ(m_->settings.port_kind[1], 1);
  EXPECT_EQ(m_->settings.port_kind[4], 1);
  EXPECT_EQ(read_text(pads_).find("aaaa0001"), std::string::npos);
  EXPECT_EQ(launcher_known_gamepad_count(), 0);
}

}  // namespace
