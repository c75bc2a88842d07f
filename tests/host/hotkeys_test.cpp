// Hotkeys, rumble, force feedback and the speed-up states: keys pushed into SDL's event queue,
// SDL virtual gamepads (their rumble callback records what reached the device), a recording
// wheel sink, and a recording pacer wait.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/bus.h"
#include "host/audio_out.h"
#include "host/cmdline.h"
#include "config/user_settings.h"
#include "host/fast_forward.h"
#include "host/launcher_handoff.h"
#include "launcher/launcher_settings.h"
#include "host/frame_stats.h"
#include "host/hotkeys.h"
#include "host/gl_hooks.h"
#include "host/input_mapping.h"
#include "host/introspection.h"
#include "host/keybinds.h"
#include "host/mouse_capture.h"
#include "host/pad_input.h"
#include "host/rumble.h"
#include "savestate/osd.h"
#include "savestate/savestate_services.h"
#include "spu_sio/pad.h"
#include "support/test_support.h"
#include "tests/host/input_support.h"

namespace {

class Host : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError(); }
  void SetUp() override {
    pad_slots_reset();
    pad_reset_all();
    g_pad_hotkeys = PadHotkeys{};
    g_savestate_menu = SaveStateMenu{};
    osd_set_savestate_menu(0, 0);
    rumble_reset();
    drain_sdl_events();
  }
  void TearDown() override {
    pad_slots_reset();
    rumble_set_sender(nullptr);
    rumble_set_ffb_backend(nullptr);
    set_jogcon_force_feedback(false);
  }
  void open_player1(VirtualGamepad& pad) {
    g_pad_slots[0].kind = kPadSlotGamepad;
    assign_gamepads();
    ASSERT_EQ(g_pad_slots[0].instance, (int32_t)pad.id);
  }
};

TEST_F(Host, F7OpensSaveStatesItsRepeatKeepsItOpenASecondPressClosesIt) {
  push_key(SDLK_F7, SDL_SCANCODE_F7, true);
  ASSERT_EQ(pump_host_events(), 1);
  ASSERT_EQ(g_savestate_menu.mode, 1);
  EXPECT_EQ(osd_savestate_menu_mode(), 1);
  push_key(SDLK_F7, SDL_SCANCODE_F7, true, true);  // key repeat while held
  push_key(SDLK_F7, SDL_SCANCODE_F7, false);
  push_key(SDLK_F7, SDL_SCANCODE_F7, true);
  testing::internal::CaptureStdout();
  run_savestate_menu_loop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_savestate_menu.mode, 0);
  EXPECT_EQ(osd_savestate_menu_mode(), 0);
  EXPECT_STREQ(osd_last_toast(), "Save states closed");
  EXPECT_EQ(osd_last_toast_duration(), 800);
  EXPECT_NE(out.find("corvael osd: Save states closed"), std::string::npos) << out;
}

// The events a match's wait hands to the SAVE STATES menu, in order: F7 opens it, the open menu
// takes every key (its slot keys too), Escape closes it; with the menu closed an Escape and a
// window close are not taken, so the wait ends the match on them.
TEST_F(Host, AWaitingMatchGivesF7AndTheOpenMenusKeysToSaveStates) {
  const auto key = [](SDL_Keycode k, bool down, bool repeat = false) {
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.key = k;
    e.key.down = down;
    e.key.repeat = repeat;
    return e;
  };
  SDL_Event quit{};
  quit.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
  const struct {
    const char* what;
    SDL_Event event;
    bool taken;
    int mode_after;
  } steps[] = {
      {"Escape, closed", key(SDLK_ESCAPE, true), false, 0},
      {"F7", key(SDLK_F7, true), true, 1},
      {"F7 repeat", key(SDLK_F7, true, true), true, 1},
      {"F7 up", key(SDLK_F7, false), true, 1},
      {"3 picks slot 3", key(SDLK_3, true), true, 1},
      {"a key the menu has no use for", key(SDLK_Q, true), true, 1},
      {"window close", quit, false, 1},
      {"Escape closes", key(SDLK_ESCAPE, true), true, 0},
      {"Escape again", key(SDLK_ESCAPE, true), false, 0},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    EXPECT_EQ(savestate_menu_wait_event(st.event), st.taken);
    EXPECT_EQ(g_savestate_menu.mode, st.mode_after);
  }
  EXPECT_EQ(g_savestate_menu.slot, 2);
  EXPECT_STREQ(osd_last_toast(), "Save states closed");
}

TEST_F(Host, SaveStatesMenuSelectsSlotsAndLoadsOnlyWhatExists) {
  savestate_menu_toggle(0);
  push_key(SDLK_EQUALS, SDL_SCANCODE_EQUALS, true);
  push_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, true);
  run_savestate_menu_loop();
  EXPECT_EQ(g_savestate_menu.slot, 11);  // the twelfth slot
  savestate_menu_toggle(0);
  push_key(SDLK_1, SDL_SCANCODE_1, true);
  push_key(SDLK_LEFT, SDL_SCANCODE_LEFT, true);
  push_key(SDLK_4, SDL_SCANCODE_4, true);
  push_key(SDLK_L, SDL_SCANCODE_L, true);  // load slot 4: none exists
  push_key(SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE, true);
  std::vector<int> slots;
  run_savestate_menu_loop();
  EXPECT_EQ(g_savestate_menu.slot, 3);
  EXPECT_STREQ(osd_last_toast(), "Save states closed");
  g_savestate_menu.slot = 3;
  savestate_slot_action(0);
  EXPECT_STREQ(osd_last_toast(), "Slot 4 is empty");
  EXPECT_EQ(osd_last_toast_duration(), 1200);
  g_savestate_menu.slot = 0;
  step_savestate_slot(-1);
  EXPECT_EQ(g_savestate_menu.slot, 11);
}

uint64_t s_fake_counter = 0;
uint64_t fake_counter() { return s_fake_counter; }
uint64_t fake_frequency() { return 1000; }
uint64_t fake_ticks() { return s_fake_counter; }

// F turns the readout on without PSX_FPS_TELEMETRY: after a second of frames the status line
// shows the rate; a second press clears it.
TEST_F(Host, FpsReadoutKeyDrawsTheRateAndClearsIt) {
  unsetenv("PSX_FPS_TELEMETRY");
  frame_stats_reset();
  frame_stats_set_clock(fake_counter, fake_frequency, fake_ticks);
  osd_set_status_line(nullptr);
  push_key(SDLK_F, SDL_SCANCODE_F, true);
  pump_host_events();
  EXPECT_STREQ(osd_last_toast(), "FPS readout on");
  testing::internal::CaptureStderr();
  frame_stats_step(100);
  s_fake_counter += 1000;
  frame_stats_step(160);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[FPS] game: 60.0 fps"), std::string::npos) << err;
  EXPECT_EQ(osd_set_status_line("probe"), 5);  // a line can be set...
  osd_set_status_line(nullptr);
  frame_stats_step(160);
  s_fake_counter += 1000;
  frame_stats_step(210);
  EXPECT_EQ(osd_set_status_line(nullptr), 1);  // ...and the readout had set one
  frame_stats_step(210);
  s_fake_counter += 1000;
  frame_stats_step(260);
  push_key(SDLK_F, SDL_SCANCODE_F, false);
  push_key(SDLK_F, SDL_SCANCODE_F, true);
  pump_host_events();
  EXPECT_STREQ(osd_last_toast(), "FPS readout off");
  EXPECT_EQ(osd_set_status_line(nullptr), 0);  // the off press cleared it
  frame_stats_set_clock(nullptr, nullptr, nullptr);
  frame_stats_reset();
}

TEST_F(Host, KeyRepeatsRaiseTheVolumeButToggleTheFpsReadoutOnce) {
  set_volume_percent(50);
  push_key(SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, true);
  push_key(SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, true, true);
  push_key(SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, true, true);
  pump_host_events();
  EXPECT_EQ(get_volume_percent(), 65);
  set_volume_percent(100);
  // With PSX_FPS_TELEMETRY=1 the readout starts on, so the first press turns it off.
  setenv("PSX_FPS_TELEMETRY", "1", 1);
  g_fps_readout = -1;
  push_key(SDLK_F, SDL_SCANCODE_F, true);
  push_key(SDLK_F, SDL_SCANCODE_F, true, true);
  pump_host_events();
  EXPECT_EQ(g_fps_readout, 0);
  EXPECT_STREQ(osd_last_toast(), "FPS readout off");
  unsetenv("PSX_FPS_TELEMETRY");
  // Ctrl+C asks for a disc reinsert (outside netplay the lid opens and closes again); with no
  // disc in the drive there is nothing to reinsert. A modifier that is not Ctrl is not the reinsert.
  push_key(SDLK_C, SDL_SCANCODE_C, true, false, SDL_KMOD_LCTRL);
  pump_host_events();
  EXPECT_STREQ(osd_last_toast(), "No disc to reinsert");
  osd_show_toast("-", 100);
  push_key(SDLK_C, SDL_SCANCODE_C, true, false, SDL_KMOD_LSHIFT);
  pump_host_events();
  EXPECT_STREQ(osd_last_toast(), "-");
}

// F6 switches the presenter's scanlines through the host's switch (what the settings menu and the
// debug server read back), keeping their strength; a presenter without scanlines says so.
TEST_F(Host, F6SwitchesTheScanlinesOfTheOpenGlPresenter) {
  static int calls, last_on;
  static float last_strength;
  calls = 0;
  static const HostGlHooks gl = {.set_scanlines = [](int on, float strength) {
    ++calls;
    last_on = on;
    last_strength = strength;
  }};
  host_set_scanlines(0, 0.3f);
  host_gl_install(&gl);
  push_key(SDLK_F6, SDL_SCANCODE_F6, true);
  pump_host_events();
  EXPECT_STREQ(osd_last_toast(), "Scanlines on");
  float strength = 0;
  EXPECT_EQ(host_get_scanlines(&strength), 1);
  EXPECT_FLOAT_EQ(strength, 0.3f);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last_on, 1);
  EXPECT_FLOAT_EQ(last_strength, 0.3f);
  push_key(SDLK_F6, SDL_SCANCODE_F6, true);
  pump_host_events();
  EXPECT_STREQ(osd_last_toast(), "Scanlines off");
  EXPECT_EQ(host_get_scanlines(nullptr), 0);
  EXPECT_EQ(last_on, 0);
  host_gl_install(nullptr);
  push_key(SDLK_F6, SDL_SCANCODE_F6, true);
  pump_host_events();
  EXPECT_STREQ(osd_last_toast(), "Scanlines need the OpenGL renderer");
  EXPECT_EQ(host_get_scanlines(nullptr), 0);
}

TEST_F(Host, RemovingAGamepadNoSlotUsesChangesNothing) {
  VirtualGamepad used("Test Pad");
  open_player1(used);
  VirtualGamepad spare("Spare Pad");
  drain_sdl_events();
  spare.unplug();
  testing::internal::CaptureStdout();
  pump_host_events();
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("opened controller"), std::string::npos);
  EXPECT_EQ(g_pad_slots[0].instance, (int32_t)used.id);
  // Removing the used one closes and reassigns the slots: nothing is left for slot 1.
  used.unplug();
  pump_host_events();
  EXPECT_EQ(g_pad_slots[0].instance, -1);
  // Plugging in a gamepad gives it to the slot.
  VirtualGamepad again("Test Pad");
  pump_host_events();
  EXPECT_EQ(g_pad_slots[0].instance, (int32_t)again.id);
}

TEST_F(Host, SingleButtonChordNeedsBackUnlessItsActionIsEnabled) {
  VirtualGamepad pad("Test Pad");
  open_player1(pad);
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  EXPECT_FALSE(pad_hotkey_held(1, 1001));  // button 0 alone needs BACK
  pad.button(SDL_GAMEPAD_BUTTON_EAST, true);
  EXPECT_TRUE(pad_hotkey_held(1, 1003));  // buttons 0 and 1 do not
  pad.button(SDL_GAMEPAD_BUTTON_BACK, true);
  EXPECT_TRUE(pad_hotkey_held(1, 1001));
  EXPECT_TRUE(pad_hotkey_held(1, 2));     // BACK + button 1
  EXPECT_FALSE(pad_hotkey_held(1, 1000)); // names nothing
  EXPECT_FALSE(pad_hotkey_held(1, 50));
  pad.button(SDL_GAMEPAD_BUTTON_BACK, false);
  pad.axis(SDL_GAMEPAD_AXIS_RIGHTY, 20000);
  EXPECT_FALSE(pad_hotkey_held(1, 107));  // axis 3 positive, without BACK
  // The game's direct shortcut enables its action: the single button works alone and is kept
  // from the game's pad.
  uint32_t codes[4] = {1272, 2040, 1528, 0};
  ASSERT_TRUE(apply_direct_shortcut("save_state_menu", "a", codes));
  EXPECT_EQ(codes[1], 1001u);
  g_pad_hotkeys.code[1] = codes[1];
  EXPECT_TRUE(pad_hotkey_held(1, 1001));
  pad_hotkey_masks_step();
  EXPECT_EQ(g_pad_reserved_buttons, 1u);
  EXPECT_EQ(device_pad_buttons(g_pad_slots[0], 1, true) & 0x4000, 0x4000);  // A does not press cross
  testing::internal::CaptureStderr();
  EXPECT_FALSE(apply_direct_shortcut("turbo", "a", codes));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "corvael: [controller] direct_shortcut 'turbo' / button 'a' not recognised; ignored"),
            std::string::npos);
}

TEST_F(Host, PadHotkeyTogglesTheSaveStatesMenuOnItsPressEdge) {
  VirtualGamepad pad("Test Pad");
  open_player1(pad);
  g_pad_hotkeys.code[1] = 1003;  // A + B
  pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
  pad.button(SDL_GAMEPAD_BUTTON_EAST, true);
  pad_hotkeys_frame();
  EXPECT_EQ(g_savestate_menu.mode, 1);
  pad_hotkeys_frame();  // still held: no second toggle
  EXPECT_EQ(g_savestate_menu.mode, 1);
}

using Sent = std::vector<std::vector<uint32_t>>;
Sent s_sent;
bool record_send(SDL_Gamepad* pad, uint16_t low, uint16_t high, uint32_t ms) {
  s_sent.push_back({low, high, ms});
  return SDL_RumbleGamepad(pad, low, high, ms);
}

TEST_F(Host, LargeMotorRumblesEveryFrameAndStopsOnceOnRelease) {
  VirtualGamepad pad("Test Pad");
  open_player1(pad);
  s_sent.clear();
  rumble_set_sender(record_send);
  g_pad.port[0].large_motor = 128;
  for (int i = 0; i < 3; ++i) rumble_frame_step();
  g_pad.port[0].large_motor = 0;
  for (int i = 0; i < 3; ++i) rumble_frame_step();
  EXPECT_EQ(s_sent, (Sent{{32896, 0, 100}, {32896, 0, 100}, {32896, 0, 100}, {0, 0, 0}}));
  ASSERT_FALSE(pad.rumble.empty());
  EXPECT_EQ(pad.rumble.front(), (std::pair<uint16_t, uint16_t>{32896, 0}));
  EXPECT_EQ(pad.rumble.back(), (std::pair<uint16_t, uint16_t>{0, 0}));
}

TEST_F(Host, DebugPulseRumblesForEightFrames) {
  VirtualGamepad pad("Test Pad");
  open_player1(pad);
  s_sent.clear();
  rumble_set_sender(record_send);
  rumble_debug_pulse(0, 1, 64);
  for (int i = 0; i < 10; ++i) rumble_frame_step();
  ASSERT_EQ(s_sent.size(), 9u);  // 8 frames on, then one stop
  EXPECT_EQ(s_sent[0], (std::vector<uint32_t>{64 * 257, 0xFFFF, 100}));
  EXPECT_EQ(s_sent[8], (std::vector<uint32_t>{0, 0, 0}));
}

struct FfbCall {
  int16_t constant;
  int16_t spring;
  uint32_t ms;  // 0: stop
};
std::vector<FfbCall> s_ffb;
void rec_apply(WheelForceFeedback*, const int16_t v[2], uint32_t ms) { s_ffb.push_back({v[0], v[1], ms}); }
void rec_stop(WheelForceFeedback*) { s_ffb.push_back({0, 0, 0}); }
int rec_open(int, WheelForceFeedback* f, SDL_Gamepad*) {
  f->constant_effect = 0;
  f->spring_effect = 1;
  return 1;
}
void rec_sink(int, ForceFeedbackSink* s, WheelForceFeedback* f) { *s = ForceFeedbackSink{f, rec_apply, rec_stop}; }

TEST_F(Host, JogConMotorCommandsDriveTheWheelsConstantForceAndSpring) {
  VirtualGamepad wheel("Test Racing Wheel");
  open_player1(wheel);
  ASSERT_EQ(g_pad.port[0].type, kPadJogCon);
  static const WheelFfbBackend backend{rec_open, rec_sink};
  rumble_set_ffb_backend(&backend);
  set_jogcon_force_feedback(true);
  struct Case {
    uint8_t command, strength;
    bool reverse;
    FfbCall expect;
  };
  const Case cases[] = {
      {0x21, 0x0F, false, {32767, 0, 120}},  {0x22, 0x0F, false, {-32767, 0, 120}},
      {0x22, 0x0F, true, {32767, 0, 120}},   {0x03, 0x0F, false, {0, 32767, 120}},
      {0x21, 0x00, false, {0, 0, 0}},        {0x21, 0x05, false, {10922, 0, 120}},
  };
  for (const Case& c : cases) {
    rumble_set_reverse(c.reverse);
    g_pad.port[0].jog_cmd = c.command;
    g_pad.port[0].jog_strength = c.strength;
    s_ffb.clear();
    rumble_frame_step();
    ASSERT_EQ(s_ffb.size(), 1u) << int(c.command) << "/" << int(c.strength);
    EXPECT_EQ(s_ffb[0].constant, c.expect.constant) << int(c.command) << "/" << int(c.strength);
    EXPECT_EQ(s_ffb[0].spring, c.expect.spring) << int(c.command) << "/" << int(c.strength);
    EXPECT_EQ(s_ffb[0].ms, c.expect.ms) << int(c.command) << "/" << int(c.strength);
  }
  rumble_set_reverse(false);
}

// The menu's relaunch ends the run first (as a closed window does); the program starts again
// once the run is over, and a relaunch that cannot happen is status 1.
TEST_F(Host, FailedMenuRelaunchExitsWithStatusOne) {
  static char* no_args[] = {nullptr};
  char** argv = g_host_argv;
  const int argc = g_host_argc;
  g_host_argv = no_args;
  g_host_argc = 0;
  menu_request_exit(3);
  apply_menu_requests();
  EXPECT_TRUE(host_quit_requested()) << "the run ends first";
  testing::internal::CaptureStderr();
  EXPECT_EQ(finish_process_end(0), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("corvael: relaunch failed"), std::string::npos);
  EXPECT_EQ(finish_process_end(0), 0) << "asked once";
  host_quit_clear();
  g_host_argv = argv;
  g_host_argc = argc;
}

TEST_F(Host, HeldBackKeyIsKeptFromTheGameUntilReleased) {
  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.scancode = SDL_SCANCODE_X;
  EXPECT_FALSE(mouse_capture_event(&e));
  keybind_hold_back(1, SDL_SCANCODE_X);
  EXPECT_TRUE(mouse_capture_event(&e));
  e.type = SDL_EVENT_KEY_UP;
  EXPECT_TRUE(mouse_capture_event(&e));
  e.type = SDL_EVENT_KEY_DOWN;
  EXPECT_FALSE(mouse_capture_event(&e));
}

std::vector<double> s_waits;
void record_wait(double ms) { s_waits.push_back(ms); }

// Presented frames (as 'P') and skipped ones ('.') over a number of fast-forward frames.
std::string fast_forward_frames(const char* speed, int frames) {
  setenv("PSX_FAST_FORWARD_SPEED", speed, 1);
  fast_forward_reset();
  s_waits.clear();
  std::string seen;
  for (int i = 0; i < frames; ++i) {
    bool waited = false;
    seen += speedup_pacing_step(true, 16.8, &waited) ? '.' : 'P';
    EXPECT_TRUE(waited);
  }
  return seen;
}

TEST(FastForward, SpeedDecidesThePresentedFramesAndThePacing) {
  fast_forward_set_wait(record_wait);
  load_accel_configure(false, 1, 0);
  EXPECT_EQ(fast_forward_frames("3", 6), ".P.P.P");
  ASSERT_EQ(s_waits.size(), 6u);
  EXPECT_DOUBLE_EQ(s_waits[0], 16.8 / 3);
  EXPECT_EQ(fast_forward_frames("8", 8), "...P...P");
  EXPECT_DOUBLE_EQ(s_waits[0], 16.8 / 8);
  for (const char* fallback : {"1", "17", "x"}) {
    EXPECT_EQ(fast_forward_frames(fallback, 4), ".P.P") << fallback;
    EXPECT_DOUBLE_EQ(s_waits[0], 16.8 / 4) << fallback;
  }
  EXPECT_EQ(fast_forward_frames("max", 4), "...P");
  EXPECT_TRUE(s_waits.empty());
  unsetenv("PSX_FAST_FORWARD_SPEED");
  fast_forward_reset();
  fast_forward_set_wait(nullptr);
}

// The Assist Tools page's speed on its way to the game: the launcher's record, settings.toml's
// [assist] table, then the speed the fast-forward hotkey runs at (the environment still wins).
TEST(FastForward, AssistToolsSpeedReachesTheGame) {
  LauncherSettings ls{};
  ls.assist_enabled = 1;
  ls.fast_forward_speed = 8;
  LauncherStartState st{};
  launcher_start_from_settings(ls, &st);
  EXPECT_EQ(st.assist_enabled, 1);
  EXPECT_EQ(st.fast_forward_speed, 8);
  corvael_test::TempDir dir;
  UserSettings u = init_user_settings();
  u.assist_enabled = st.assist_enabled != 0;
  u.fast_forward_speed = st.fast_forward_speed;
  u.assist_enabled_set = u.fast_forward_speed_set = true;
  ASSERT_TRUE(write_user_settings(dir.file("settings.toml"), u));
  EXPECT_NE(corvael_test::read_text(dir.file("settings.toml")).find("[assist]\nenabled = true\nfast_forward_speed = 8\n"),
            std::string::npos);
  const UserSettings back = read_user_settings(dir.file("settings.toml"));
  ASSERT_TRUE(back.assist_enabled && back.fast_forward_speed_set);
  EXPECT_EQ(back.fast_forward_speed, 8);

  unsetenv("PSX_FAST_FORWARD_SPEED");
  fast_forward_set_configured_speed(back.fast_forward_speed);
  EXPECT_EQ(fast_forward_speed(), 8);
  setenv("PSX_FAST_FORWARD_SPEED", "2", 1);
  fast_forward_reset();
  EXPECT_EQ(fast_forward_speed(), 2);
  unsetenv("PSX_FAST_FORWARD_SPEED");
  fast_forward_set_configured_speed(0);
  EXPECT_EQ(fast_forward_speed(), 4);
}

TEST(FastForward, HeldHotkeyShowsItsToastOncePerHoldAndNotWhileToggled) {
  fast_forward_set_wait(record_wait);
  setenv("PSX_FAST_FORWARD_SPEED", "2", 1);
  fast_forward_reset();
  bool waited;
  osd_show_toast("-", 100);
  speedup_pacing_step(true, 16.8, &waited);
  EXPECT_STREQ(osd_last_toast(), "Fast forward: 2x");
  osd_show_toast("-", 100);
  speedup_pacing_step(true, 16.8, &waited);
  EXPECT_STREQ(osd_last_toast(), "-");
  fast_forward_toggle();
  EXPECT_STREQ(osd_last_toast(), "Fast forward: 2x (locked)");
  speedup_pacing_step(false, 16.8, &waited);
  osd_show_toast("-", 100);
  speedup_pacing_step(true, 16.8, &waited);
  EXPECT_STREQ(osd_last_toast(), "-");
  fast_forward_toggle();
  EXPECT_STREQ(osd_last_toast(), "Fast forward: off");
  unsetenv("PSX_FAST_FORWARD_SPEED");
  fast_forward_reset();
  fast_forward_set_wait(nullptr);
}

// Engaged frames over a run of loading frames followed by idle ones.
std::string load_accel_frames(int loading, int idle) {
  load_accel_configure(true, 2, 0);
  std::string seen;
  for (int i = 0; i < loading + idle; ++i) seen += load_accel_step(i < loading, true) ? 'E' : '.';
  return seen;
}

TEST(LoadAcceleration, EngagesAfterMoreThanThreeLoadingFramesAndLingersSix) {
  EXPECT_EQ(load_accel_frames(3, 8), "...........");
  EXPECT_EQ(load_accel_frames(4, 8), "...EEEEEEE..");
  load_accel_configure(true, 2, 0);
  for (int i = 0; i < 5; ++i) load_accel_step(true, true);
  EXPECT_FALSE(load_accel_step(true, false));  // netplay or a self-check replay
  // Engaged: paced at interval / divisor and only every 30th frame presented.
  fast_forward_set_wait(record_wait);
  s_waits.clear();
  load_accel_configure(true, 2, 0);
  for (int i = 0; i < 4; ++i) load_accel_step(true, true);
  int presented = 0;
  for (int i = 0; i < 60; ++i) {
    bool waited = false;
    presented += speedup_pacing_step(false, 16.8, &waited) ? 0 : 1;
    EXPECT_TRUE(waited);
  }
  EXPECT_EQ(presented, 2);
  EXPECT_DOUBLE_EQ(s_waits[0], 8.4);
  fast_forward_set_wait(nullptr);
  load_accel_configure(false, 1, 0);
}

// Acting frames ('A') over a run of frames with these MDEC decode counts.
std::string fmv_frames(const std::vector<uint32_t>& decodes, bool xa) {
  std::string seen;
  for (uint32_t n : decodes) seen += fmv_skip_step(n, xa, false) ? 'A' : '.';
  return seen;
}

TEST(FmvSkip, XaMovieHoldsFourFramesWritesTheEndValueAndFreezesTheAudio) {
  bus_reset_all();
  FmvSkipConfig c;
  c.enabled = true;
  c.table = 0x80100000;
  c.movie_id = 0x80100100;
  host_write16(c.movie_id, 2);  // movie 2
  fmv_skip_configure(c);
  g_audio_pump.mode = 0;
  EXPECT_EQ(fmv_frames({1, 2, 3, 3, 3, 3, 3, 3}, true), "AAAAAA..");
  EXPECT_EQ(bus_read16(c.table + 4), 3);
  EXPECT_EQ(bus_read16(c.table + 2), 0);
  EXPECT_EQ(g_audio_pump.mode, 1);  // frozen for 8 frames after the last acting frame
  fmv_frames({3, 3, 3, 3, 3, 3}, true);
  EXPECT_EQ(g_audio_pump.mode, 0);
  EXPECT_GT(g_audio_pump.fade_remaining, 0u);
  // Without XA and without fmv_skip_no_xa nothing is written.
  host_write16(c.table + 4, 0);
  fmv_skip_configure(c);
  EXPECT_EQ(fmv_frames({1, 2, 3, 3}, false), "....");
  EXPECT_EQ(bus_read16(c.table + 4), 0);
  // Without a table, START is held on pad 1.
  c.table = 0;
  fmv_skip_configure(c);
  pad_set_buttons(0, 0xFFFF);
  EXPECT_EQ(fmv_frames({1}, true), "A");
  EXPECT_EQ(g_pad.port[0].buttons, 0xFFF7);
  fmv_skip_configure(FmvSkipConfig{});
  g_audio_pump.mode = 0;
}

}  // namespace
