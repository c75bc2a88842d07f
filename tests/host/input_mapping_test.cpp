// Gamepad mapping, device slots and pad samples through SDL virtual gamepads: input.ini (the
// default file, reading rules, bad lines), button and stick evaluation, slot assignment with
// replugs and wheels, the suppression window after a load, triggers and stick shaping.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "host/input_mapping.h"
#include "host/keybinds.h"
#include "host/pad_input.h"
#include "spu_sio/pad.h"
#include "support/test_support.h"
#include "tests/host/input_support.h"

namespace {

// Runs input.ini parsing, slot assignment and pad sampling against SDL virtual gamepads and a fake
// keyboard array, so no real device is needed. A typical test loads a mapping with load(), plugs
// in a VirtualGamepad, binds it to a slot with use(), moves a control, then reads the pad word or
// a PadSample. Pad words are active low: 0xFFFF is nothing pressed, and a press clears its bit.
// Mapping, slots, dead zones and g_pad are globals shared by the tests, so SetUp resets them
// before each one. The stick shaping test at the end needs none of this and calls a plain
// function.
class Input : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError(); }
  void SetUp() override {
    std::memset(keys_, 0, sizeof keys_);
    // The host reads through this pointer, so a test presses a key just by writing
    // keys_[scancode], with no further call.
    host_set_keyboard_state(keys_);
    keybinds_reset_defaults();
    pad_slots_reset();
    pad_reset_all();
    // An input.ini can change this global, so it goes back to 3277 (10% of 32767) here; the
    // bad-line test relies on that start value.
    global_deadzone = 3277;
    anti_deadzone = 0;
    g_pad_reserved_buttons = 0;
    // Attaching and detaching pads queues SDL events; leftovers from an earlier test must not
    // reach this one.
    drain_sdl_events();
  }
  void TearDown() override {
    pad_slots_reset();
    // keys_ dies with the fixture, so the host must let go of the pointer first.
    host_set_keyboard_state(nullptr);
    // Puts the normal clock back even when a test stopped early at a failed ASSERT.
    input_suppression_set_clock(nullptr);
  }
  // Mapping from an input.ini with this text (none when null) in a fresh program folder.
  std::string load(const char* ini) {
    if (ini) corvael_test::write_file(dir_.file("input.ini"), std::string(ini));
    testing::internal::CaptureStderr();
    // The argument is the program's path, not the ini's: input.ini is looked for in the folder
    // that holds the program.
    load_input_mapping(dir_.file("corvael").c_str());
    return testing::internal::GetCapturedStderr();
  }
  // Slot 0 as a gamepad slot with this gamepad open.
  void use(VirtualGamepad& pad, int slot = 0) {
    g_pad_slots[slot].kind = kPadSlotGamepad;
    assign_gamepads();
    // A failed ASSERT in a helper leaves only the helper; the test body goes on with an unbound
    // slot, so look at this failure first.
    ASSERT_EQ(g_pad_slots[slot].instance, (int32_t)pad.id);
  }
  uint16_t buttons(bool analog) { return (uint16_t)device_pad_buttons(g_pad_slots[0], 1, analog); }

  corvael_test::TempDir dir_;
  // Indexed by SDL scancode, true while the key is held.
  bool keys_[512];
};

TEST_F(Input, MissingInputIniIsWrittenByteForByteAndAPressesCross) {
  load(nullptr);
  const std::string expected = corvael_test::read_text(corvael_test::source_dir() + "/tests/host/data/input_default.ini");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(corvael_test::read_text(dir_.file("input.ini")), expected);
  VirtualGamepad pad("Test Pad");
  use(pad);
  EXPECT_EQ(buttons(true), 0xFFFF);
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  // 0x4000 is cross: 0xFFFF becomes 0xBFFF. Both evaluations must agree, since no stick is moved.
  EXPECT_EQ(buttons(true), 0xFFFF & ~0x4000);
  EXPECT_EQ(buttons(false), 0xFFFF & ~0x4000);
}

TEST_F(Input, SourceListsNameButtonsAxesAndDirections) {
  struct Case {
    const char* text;
    // Each source is {kind, index}: kind 1 is a button, 2 the positive half of an axis, 3 the
    // negative half. So "rt" gives {2, 5} and "lefttrigger-" gives {3, 4}.
    std::vector<PadSource> sources;
    // How many names were not recognised. "none", "disabled" and an empty item add no source but
    // do not count as unknown either.
    size_t unknown;
  };
  const Case cases[] = {
      {"a, rt", {{1, 0}, {2, 5}}, 0},
      {"lefttrigger-", {{3, 4}}, 0},
      {"leftx", {}, 1},  // a stick axis needs its direction
      {"LEFTY-", {{3, 1}}, 0},
      {"lsup", {{3, 1}}, 0},
      {"lefty\xE2\x88\x92", {{3, 1}}, 0},  // the capture tool's minus sign
      {"b+, none, , disabled", {{1, 1}}, 0},
      {"paddle1, touchpad",
       {{1, (uint32_t)SDL_GetGamepadButtonFromString("paddle1")}, {1, (uint32_t)SDL_GAMEPAD_BUTTON_TOUCHPAD}},
       0},
      {"bogus, x", {{1, 2}}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> unknown;
    // An unknown name drops only itself: "bogus, x" still yields the source for x.
    EXPECT_EQ(parse_pad_sources(c.text, &unknown), c.sources) << c.text;
    EXPECT_EQ(unknown.size(), c.unknown) << c.text;
  }
}

TEST_F(Input, CrossOnAOrRightTriggerAndNegativeTriggerNeverPresses) {
  load("[mapping]\ncross = a, rt\nl2 = lefttrigger-\n");
  VirtualGamepad pad("Test Pad");
  use(pad);
  pad.axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767);
  EXPECT_EQ(buttons(true) & 0x4000, 0);
  // The virtual trigger's raw rest position is -32768, not 0; raw 0 would be a half pull.
  pad.axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, -32768);
  EXPECT_EQ(buttons(true) & 0x4000, 0x4000);
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  EXPECT_EQ(buttons(true) & 0x4000, 0);
  // SDL reports triggers as 0 to 32767, so a source on the negative half is never reached and the
  // l2 bit (0x0100) stays set even at full pull.
  pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767);
  EXPECT_EQ(buttons(true) & 0x0100, 0x0100);
}

TEST_F(Input, DeviceSectionsInheritWhatStandsBeforeThemAndHeadersIgnoreCase) {
  // The pad is plugged in before the load because its GUID has to go into the section header.
  VirtualGamepad pad("Test Pad");
  const std::string guid = pad.guid();
  std::string upper = guid;
  for (char& c : upper) c = (char)std::toupper((unsigned char)c);
  // Before [mapping]: the built-in defaults (cross = a); its own line moves circle to y.
  load(("[Mapping." + upper + "]\ncircle = y\n[mapping]\ncross = x\n").c_str());
  use(pad);
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  EXPECT_EQ(buttons(true), 0xFFFF & ~0x4000);
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
  pad.button(SDL_GAMEPAD_BUTTON_NORTH, true);
  // Circle moved to y, but triangle's default source is y too, so one button clears both bits:
  // 0x2000 and 0x1000.
  EXPECT_EQ(buttons(true), 0xFFFF & ~0x2000 & ~0x1000);
  pad.button(SDL_GAMEPAD_BUTTON_NORTH, false);
  // After [mapping]: the file's mapping (cross = x).
  pad_slots_reset();
  load(("[mapping]\ncross = x\n[mapping." + guid + "]\ncircle = y\n").c_str());
  use(pad);
  pad.button(SDL_GAMEPAD_BUTTON_WEST, true);
  EXPECT_EQ(buttons(true) & 0x4000, 0);
  pad.button(SDL_GAMEPAD_BUTTON_WEST, false);
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  // Cross now sits on x and circle on y, so the south button has no input left to press.
  EXPECT_EQ(buttons(true), 0xFFFF);
}

TEST_F(Input, DisabledControllerKillsGamepadsButKeysStillWork) {
  load("[controller]\nenabled = off\n");
  VirtualGamepad pad("Test Pad");
  // The slot still gets its gamepad when the controller is disabled; only its presses are left out
  // of the sample.
  use(pad);
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  PadSample s;
  ASSERT_EQ(host_pad_sample(0, &s, false), 1);
  EXPECT_EQ(s.buttons, 0xFFFF);
  keys_[SDL_SCANCODE_X] = true;  // cross on the keyboard
  ASSERT_EQ(host_pad_sample(0, &s, false), 1);
  EXPECT_EQ(s.buttons, 0xFFFF & ~0x4000);
}

TEST_F(Input, BadLinesAreReportedWithFileLineAndTextAndSkipped) {
  const std::string err = load("[controller]\nenabled = maybe\ndeadzone = lots\nturbo = 1\n[mapping]\ncrossx = a\n"
                               "circle = b, frobnicate\n[joystick]\n");
  const std::string path = dir_.file("input.ini");
  EXPECT_NE(err.find(path + ":2: enabled must be true or false"), std::string::npos) << err;
  EXPECT_NE(err.find(path + ":3: deadzone is not a whole number"), std::string::npos) << err;
  EXPECT_NE(err.find(path + ":4: unknown key, ignored: turbo = 1"), std::string::npos) << err;
  EXPECT_NE(err.find(path + ":6: unknown input, line ignored: crossx = a"), std::string::npos) << err;
  EXPECT_NE(err.find(path + ":7: unknown source \"frobnicate\" skipped"), std::string::npos) << err;
  EXPECT_NE(err.find(path + ":8: unknown section"), std::string::npos) << err;
  EXPECT_EQ(global_deadzone, 3277);  // the bad number did not become 0
  // Entry 5 is circle. Its line keeps the good source b although "frobnicate" was skipped, whereas
  // the misspelt input name "crossx" loses its whole line.
  EXPECT_EQ(g_default_pad_mapping.entry[5].sources, (std::vector<PadSource>{{1, 1}}));
  EXPECT_TRUE(g_default_pad_mapping.entry[4].sources.size() == 1);  // cross kept its default
}

TEST_F(Input, UnreadableInputIniIsReportedAndTheDefaultsStay) {
  // A folder in the file's place: it exists, but no line can be read from it.
  ASSERT_EQ(mkdir(dir_.file("input.ini").c_str(), 0755), 0);
  // Null means load() writes no file, so the folder stays in the way and the program can neither
  // read nor create input.ini.
  const std::string err = load(nullptr);
  EXPECT_NE(err.find("cannot read " + dir_.file("input.ini")), std::string::npos) << err;
  EXPECT_EQ(g_default_pad_mapping.entry[4].sources, (std::vector<PadSource>{{1, 0}}));
  rmdir(dir_.file("input.ini").c_str());
}

TEST_F(Input, LeftStickPressesTheDpadOnlyInDigitalEvaluation) {
  load(nullptr);
  VirtualGamepad pad("Test Pad");
  use(pad);
  // Negative Y is up, which is d-pad bit 0x0010.
  pad.axis(SDL_GAMEPAD_AXIS_LEFTY, -20000);
  EXPECT_EQ(buttons(false), 0xFFFF & ~0x0010);
  EXPECT_EQ(buttons(true), 0xFFFF);
  pad.axis(SDL_GAMEPAD_AXIS_LEFTY, 0);
  pad.axis(SDL_GAMEPAD_AXIS_RIGHTX, -32768);  // the right stick never presses the d-pad
  EXPECT_EQ(buttons(false), 0xFFFF);
  // Starting values that match no expected result, so a byte left unwritten would show.
  uint8_t sticks[4] = {1, 2, 3, 4};
  gamepad_stick_bytes(g_pad_slots[0], sticks);
  EXPECT_EQ(sticks[0], 128);
  EXPECT_EQ(sticks[1], 128);
  // Index 2 is right X: raw -32768 becomes 0, while an axis at rest becomes 128.
  EXPECT_EQ(sticks[2], 0);
  EXPECT_EQ(sticks[3], 128);
}

TEST_F(Input, DigitalSlotGivesTypeZeroCentredSticksAndNoAnalogCapability) {
  load(nullptr);
  VirtualGamepad pad("Test Pad");
  // Mode 2 is digital. It is set before use() because config_capable is checked right after the
  // assignment, before any sample is taken.
  g_pad_slots[0].mode.store(2);
  use(pad);
  EXPECT_EQ(g_pad.port[0].config_capable, 0);
  pad.axis(SDL_GAMEPAD_AXIS_LEFTX, 32767);
  PadSample s;
  ASSERT_EQ(host_pad_sample(0, &s, false), 1);
  EXPECT_EQ(s.type, 0);
  // The full right deflection arrives as d-pad right (0x0020), while the stick bytes stay centred.
  EXPECT_EQ(s.buttons, 0xFFFF & ~0x0020);
  EXPECT_EQ(std::vector<uint8_t>(s.sticks, s.sticks + 4), (std::vector<uint8_t>{128, 128, 128, 128}));
}

TEST_F(Input, KeyboardBindingsAndGamepadPressTogether) {
  load(nullptr);
  VirtualGamepad pad("Test Pad");
  use(pad);
  pad.button(SDL_GAMEPAD_BUTTON_EAST, true);  // circle
  keys_[SDL_SCANCODE_X] = true;               // cross
  PadSample s;
  ASSERT_EQ(host_pad_sample(0, &s, false), 1);
  // With active-low words a press from either device clears the bit: 0xBFFF and 0xDFFF combine to
  // 0x9FFF.
  EXPECT_EQ(s.buttons, 0xFFFF & ~0x4000 & ~0x2000);
  EXPECT_EQ(s.type, 1);
  // The regular per-port update must arrive at the same word as the direct sample.
  update_pad_input();
  EXPECT_EQ(g_pad.port[0].buttons, 0xFFFF & ~0x4000 & ~0x2000);
}

// A match samples the ports one by one (sample_pad_port): port 1 on "auto" (the default without
// p1_device) with no gamepad plugged in plays from the keyboard there as offline, and with a
// gamepad both press together.
TEST_F(Input, AMatchSampleOfAnAutoPortTakesTheKeyboard) {
  load(nullptr);
  PadPortConfig config;
  config.device[0] = "auto";
  pad_slots_configure(config);
  assign_gamepads();
  keys_[SDL_SCANCODE_X] = true;  // cross
  PadSample s;
  ASSERT_EQ(sample_pad_port(0, &s), 1);
  EXPECT_EQ(s.buttons, 0xFFFF & ~0x4000);
  VirtualGamepad pad("Test Pad");
  // A gamepad plugged in later takes the slot only when assignment runs again.
  assign_gamepads();
  pad.button(SDL_GAMEPAD_BUTTON_EAST, true);  // circle
  ASSERT_EQ(sample_pad_port(0, &s), 1);
  EXPECT_EQ(s.buttons, 0xFFFF & ~0x4000 & ~0x2000);
}

TEST_F(Input, DeviceTextsChooseTheSlotKindAndAKeyboardSlotReadsNoGamepad) {
  struct Case {
    const char* text;
    uint32_t kind;
    const char* guid;
  };
  const Case cases[] = {{"", kPadSlotNone, ""},          {"None", kPadSlotNone, ""},
                        {"Keyboard", kPadSlotKeyboard, ""}, {"auto", kPadSlotGamepad, ""},
                        {"controller", kPadSlotGamepad, ""}, {"0300ABCD", kPadSlotGamepad, "0300abcd"}};
  for (const Case& c : cases) {
    // Filled with "x" so that the empty results prove the buffer is cleared for texts that name no
    // GUID.
    char guid[41] = "x";
    EXPECT_EQ(pad_slot_kind_from_text(c.text, guid), c.kind) << c.text;
    EXPECT_STREQ(guid, c.guid) << c.text;
  }
  load(nullptr);
  VirtualGamepad pad("Test Pad");
  PadPortConfig config;
  config.device[0] = "keyboard";
  pad_slots_configure(config);
  assign_gamepads();
  // -1 marks a slot without a gamepad; the plugged-in pad must not be taken by a keyboard slot.
  EXPECT_EQ(g_pad_slots[0].instance, -1);
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  keys_[SDL_SCANCODE_UP] = true;
  PadSample s;
  ASSERT_EQ(host_pad_sample(0, &s, false), 1);
  // Only d-pad up is cleared; if the gamepad's south press leaked in, 0x4000 would be missing too.
  EXPECT_EQ(s.buttons, 0xFFFF & ~0x0010);
  EXPECT_EQ(s.sticks[1], 0);  // the keyboard's stick binding in analog mode
}

TEST_F(Input, SameGuidGamepadsTakeSlotsInOrderAndAReplugReturnsToItsSlot) {
  load(nullptr);
  for (int i = 0; i < 3; ++i) g_pad_slots[i].kind = kPadSlotGamepad;
  VirtualGamepad first("Twin Pad");
  // Held by pointer so that it can be unplugged in the middle of the test.
  auto second = std::make_unique<VirtualGamepad>("Twin Pad");
  // The whole test rests on this: with equal GUIDs, the GUID alone cannot tell the two pads apart.
  ASSERT_EQ(first.guid(), second->guid());
  assign_gamepads();
  EXPECT_EQ(g_pad_slots[0].instance, (int32_t)first.id);
  EXPECT_EQ(g_pad_slots[1].instance, (int32_t)second->id);
  EXPECT_EQ(g_pad_slots[2].instance, -1);
  second.reset();  // unplugged
  // Closing every slot forces the assignment to find the remaining pad again instead of merely
  // keeping it open.
  for (int i = 0; i < kPadSlots; ++i) close_pad_slot(i);
  assign_gamepads();
  // The first pad goes back to slot 0 and does not slide into the gap.
  EXPECT_EQ(g_pad_slots[1].instance, -1);
  VirtualGamepad back("Twin Pad");
  assign_gamepads();
  EXPECT_EQ(g_pad_slots[0].instance, (int32_t)first.id);
  // The replugged pad has a new instance id, so its slot is recognised by GUID; it must not land
  // in the free slot 2.
  EXPECT_EQ(g_pad_slots[1].instance, (int32_t)back.id);
  EXPECT_EQ(g_pad_slots[2].instance, -1);
}

TEST_F(Input, RacingWheelBecomesAnAnalogCapableJogCon) {
  load(nullptr);
  // The virtual device has the same type and ids as the other pads here, so only its name marks it
  // as a wheel.
  VirtualGamepad wheel("Test Racing Wheel");
  g_pad_slots[0].kind = kPadSlotGamepad;
  testing::internal::CaptureStdout();
  assign_gamepads();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("corvael runtime: steering wheel detected for slot 1; using JogCon SIO input\n"), std::string::npos)
      << out;
  // Set by the assignment itself; no sample has been taken yet. The message counts slots from 1,
  // the arrays from 0.
  EXPECT_EQ(g_pad.port[0].type, kPadJogCon);
  EXPECT_EQ(g_pad.port[0].config_capable, 1);
  EXPECT_TRUE(gamepad_name_is_wheel("Logitech G923 Racing Wheel"));
  EXPECT_FALSE(gamepad_name_is_wheel("Test Pad"));
}

// Milliseconds for fake_clock(); a global because the clock hook is a plain function pointer.
uint64_t s_now;
uint64_t fake_clock() { return s_now; }

TEST_F(Input, AfterALoadHeldButtonsAreIgnored90MsThenUntilReleasedAtMost700Ms) {
  load(nullptr);
  input_suppression_set_clock(fake_clock);
  VirtualGamepad pad("Test Pad");
  use(pad);
  // The window opens at 1000, so the fixed part ends at 1090 and the upper limit is 1700.
  s_now = 1000;
  set_input_suppression_window();
  EXPECT_TRUE(input_suppressed());  // nothing held, but within 90 ms
  s_now = 1089;
  EXPECT_TRUE(input_suppressed());
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  s_now = 1090;
  // The 90 ms are over, but south is held, so suppression goes on, although the press came after
  // the window opened.
  EXPECT_TRUE(input_suppressed());
  s_now = 1699;
  EXPECT_TRUE(input_suppressed());
  s_now = 1700;
  EXPECT_FALSE(input_suppressed());  // at most 700 ms
  // Released early: the window ends at once.
  set_input_suppression_window();
  s_now = 1800;
  // This window opened at 1700, so 100 ms have passed and only the held button keeps it going.
  EXPECT_TRUE(input_suppressed());
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
  EXPECT_FALSE(input_suppressed());
  s_now = 1801;
  set_input_suppression_window();
  PadSample s;
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  // Suppression hides the press but the pad still counts as connected: the call returns 1 and the
  // word is 0xFFFF.
  ASSERT_EQ(host_pad_sample(0, &s, input_suppressed()), 1);
  EXPECT_EQ(s.buttons, 0xFFFF);
}

TEST_F(Input, TriggerBytesScaleToByteRange) {
  load(nullptr);
  VirtualGamepad pad("Test Pad");
  use(pad);
  // The virtual device's raw axis spans -32768..32767; find the raw value SDL reports as 16384.
  int16_t raw = 0;
  // An int counter, since an int16_t could never exceed 32767 and end the loop. With the extra 63
  // below it moves in steps of 64, a coarse search for the first raw value reported as 16384 or
  // more.
  for (int v = -32768; v <= 32767; ++v) {
    pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, (int16_t)v);
    if (SDL_GetGamepadAxis(g_pad_slots[0].pad.load(), SDL_GAMEPAD_AXIS_LEFT_TRIGGER) >= 16384) {
      raw = (int16_t)v;
      break;
    }
    v += 63;
  }
  pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, raw);
  // Walks back one raw step at a time from the coarse hit. About two raw values share each
  // reported value, so 16384 cannot be skipped.
  for (int16_t r = raw; SDL_GetGamepadAxis(g_pad_slots[0].pad.load(), SDL_GAMEPAD_AXIS_LEFT_TRIGGER) > 16384; --r)
    pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, (int16_t)(r - 1));
  ASSERT_EQ(SDL_GetGamepadAxis(g_pad_slots[0].pad.load(), SDL_GAMEPAD_AXIS_LEFT_TRIGGER), 16384);
  uint8_t flags = 0, left = 0, right = 0;
  gamepad_trigger_bytes(0, &flags, &left, &right);
  EXPECT_EQ(flags, 7);
  // 16384 * 255 / 32767 is about 127.5, so plain truncation of that scaling would give 127 instead
  // of 128.
  EXPECT_EQ(left, 128);
  gamepad_trigger_bytes(1, &flags, &left, &right);  // no gamepad in slot 2
  EXPECT_EQ(flags, 0);
}

TEST(StickShape, RadialDeadzoneAndMinimumRadius) {
  struct Case {
    // dz is the dead zone radius and min the smallest radius given to a stick just outside it,
    // both in raw axis units.
    int x, y, dz, min;
    uint8_t bx, by;
  };
  // The radius counts, not each axis: (2000, 2000) has radius 2828, inside 3277, so it is centred.
  // With min 8000, x = 8100 starts at about 8000/32767 = 0.24 of full travel, giving 0x9F (31 of
  // 127 above centre). In the last case the dead zone covers the whole axis range, leaving 32767 -
  // 32767 = 0 to scale over, and the result must be centre even though the corner's radius is
  // larger.
  const Case cases[] = {
      {0, 0, 3277, 0, 0x80, 0x80},        {2000, 2000, 3277, 0, 0x80, 0x80},
      {32767, 0, 3277, 0, 0xFF, 0x80},    {-32768, 0, 3277, 0, 0x00, 0x80},
      {0, -32768, 0, 0, 0x80, 0x00},      {8100, 0, 8000, 0, 0x80, 0x80},   // just outside: almost centre
      {8100, 0, 8000, 8000, 0x9F, 0x80},  // jumps to about a quarter
      {32767, 32767, 32767, 0, 0x80, 0x80},
  };
  for (const Case& c : cases) {
    // Starts at 0 rather than 0x80, so the centred cases fail if stick_shape returns without
    // writing.
    uint8_t x = 0, y = 0;
    stick_shape(c.x, c.y, c.dz, c.min, &x, &y);
    EXPECT_EQ(x, c.bx) << c.x << "," << c.y << " dz " << c.dz << " min " << c.min;
    EXPECT_EQ(y, c.by) << c.x << "," << c.y << " dz " << c.dz << " min " << c.min;
  }
}

}  // namespace
