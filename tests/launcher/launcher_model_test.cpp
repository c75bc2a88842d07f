// The launcher model over the real host configuration: start-up clamps and texts, pages and
// notifications, seats and multitap, binding capture and Map All, defaults, the setup wizard's
// first step, the settings rows and the theme.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "host/host_ops.h"
#include "host/launcher_host.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_options.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_theme.h"
#include "launcher_fixture.h"

namespace {

using launcher_test::Cwd;
using launcher_test::host_config;

// Swaps the argument order and passes the settings by address to the fixture's function of the
// same name. The qualified call is needed, since this wrapper shares that name.
std::unique_ptr<LauncherModel> model_of(const LauncherSettings& s, const LauncherHostConfig& cfg) {
  return launcher_test::model_of(cfg, &s);
}

// The baseline that the tests edit. Its four values count as legal choices, so a test that changes
// one field sees the effect of that field alone. Fields not listed start value-initialized.
LauncherSettings plain_settings() {
  LauncherSettings s{};
  s.rewind_buffer = 100;
  s.rewind_interval = 4;
  s.window_width = 1280;
  s.vsync_mode = 1;
  return s;
}

// A host callback that returns 100 characters, longer than the 63 the model keeps. The string is
// static so that the returned pointer stays valid after the call.
const char* long_name(void*) {
  static const std::string name(100, 'n');
  return name.c_str();
}

// Each row breaks one start-up rule and checks the value the model settles on. Out-of-range and
// unlisted values are replaced, not refused: building the model still succeeds.
TEST(LauncherModelInit, ClampsSettingsAndSeats) {
  Cwd cwd;
  // The set function runs before the model is built and check runs on the finished model. Both are
  // plain function pointers, so the lambdas in the table cannot capture anything.
  struct Case {
    const char* what;
    int players;
    void (*set)(LauncherSettings&);
    bool (*check)(const LauncherModel&);
  };
  // The replacement differs by field. Seats are held between 2 and 8. A buffer of 75 drops to 50
  // and a width of 1024 to 960, while intervals 2 and 16 both become 15. An unlisted frame rate
  // becomes 0. The dead zone is shared: player 1's 37 becomes 35 and also overwrites player 2's
  // 90, and 80 is capped at 50 for both.
  const Case cases[] = {
      {"players 0", 0, [](LauncherSettings&) {}, [](const LauncherModel& m) { return m.seat_count == 2; }},
      {"players 12", 12, [](LauncherSettings&) {}, [](const LauncherModel& m) { return m.seat_count == 8; }},
      {"rewind buffer 75", 1, [](LauncherSettings& s) { s.rewind_buffer = 75; },
       [](const LauncherModel& m) { return m.settings.rewind_buffer == 50; }},
      {"interval 2", 1, [](LauncherSettings& s) { s.rewind_interval = 2; },
       [](const LauncherModel& m) { return m.settings.rewind_interval == 15; }},
      {"interval 16", 1, [](LauncherSettings& s) { s.rewind_interval = 16; },
       [](const LauncherModel& m) { return m.settings.rewind_interval == 15; }},
      {"interval 30 is a choice the row offers", 1, [](LauncherSettings& s) { s.rewind_interval = 30; },
       [](const LauncherModel& m) { return m.settings.rewind_interval == 30; }},
      {"dead zone 37", 1, [](LauncherSettings& s) { s.deadzone[0] = 37; s.deadzone[1] = 90; },
       [](const LauncherModel& m) { return m.settings.deadzone[0] == 35 && m.settings.deadzone[1] == 35; }},
      {"dead zone 80 capped", 1, [](LauncherSettings& s) { s.deadzone[0] = 80; },
       [](const LauncherModel& m) { return m.settings.deadzone[0] == 50 && m.settings.deadzone[1] == 50; }},
      {"fps 100", 1, [](LauncherSettings& s) { s.presentation_target_fps = 100; },
       [](const LauncherModel& m) { return m.settings.presentation_target_fps == 0; }},
      {"fps 144 kept", 1, [](LauncherSettings& s) { s.presentation_target_fps = 144; },
       [](const LauncherModel& m) { return m.settings.presentation_target_fps == 144; }},
      {"width 1024", 1, [](LauncherSettings& s) { s.window_width = 1024; },
       [](const LauncherModel& m) { return m.settings.window_width == 960; }},
      {"supersampling 0", 1, [](LauncherSettings& s) { s.supersampling = 0; },
       [](const LauncherModel& m) { return m.settings.supersampling == 1; }},
      {"filter value 2 is not offered", 1, [](LauncherSettings& s) { s.texture_filter = 2; },
       [](const LauncherModel& m) { return m.settings.texture_filter == 0; }},
      {"fmv filter 9", 1, [](LauncherSettings& s) { s.fmv_filter = 9; },
       [](const LauncherModel& m) { return m.settings.fmv_filter == 4; }},
      {"vsync 0", 1, [](LauncherSettings& s) { s.vsync_mode = 0; },
       [](const LauncherModel& m) { return m.settings.vsync_mode == 1; }},
      {"resolution 999 not listed", 1, [](LauncherSettings& s) { s.internal_resolution = 999; },
       [](const LauncherModel& m) { return m.settings.internal_resolution == 1; }},
      {"netplay zeroed", 1, [](LauncherSettings& s) { s.netplay.enabled = 1; s.netplay.slot = 3; },
       [](const LauncherModel& m) { return m.settings.netplay.enabled == 0 && m.settings.netplay.slot == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row keeps one row's edit from reaching the next.
    LauncherSettings s = plain_settings();
    c.set(s);
    auto m = model_of(s, host_config(c.players));
    EXPECT_TRUE(c.check(*m));
  }
}

// Restoring takes two calls: the first only raises the confirmation flag, the second replaces the
// settings and clears it. The host's defaults pass through limits as well, so 60 becomes 50 and a
// run-ahead of 9 becomes 4, while an interval of 30 survives.
TEST(LauncherModelInit, RestoreDefaultsKeepsThirtyFrameInterval) {
  Cwd cwd;
  LauncherSettings defaults = plain_settings();
  defaults.rewind_interval = 30;
  defaults.rewind_buffer = 60;
  defaults.run_ahead_frames = 9;
  LauncherHostConfig cfg = host_config(1);
  // The config stores an address, so the defaults are declared before the model and outlive it.
  cfg.default_settings = &defaults;
  auto m = model_of(plain_settings(), cfg);
  ASSERT_TRUE(model_has_default_settings(m.get()));
  model_ask_restore_defaults(m.get());
  EXPECT_TRUE(m->confirm_restore_defaults);
  model_restore_default_settings(m.get());
  EXPECT_EQ(m->settings.rewind_interval, 30);
  EXPECT_EQ(m->settings.rewind_buffer, 50);
  EXPECT_EQ(m->settings.run_ahead_frames, 4);
  EXPECT_FALSE(m->confirm_restore_defaults);
}

// A host that supplies only the player name must still give a complete model. The name feeds three
// fields, and the other texts get their fixed start values.
TEST(LauncherModelInit, PlayerNameFromHostOpsAndFixedTexts) {
  Cwd cwd;
  LauncherHostConfig cfg = host_config(2);
  ASSERT_NE(cfg.host_ops, nullptr);
  HostOps ops{};  // every other slot null: skipped
  ops.player_name = long_name;
  cfg.host_ops = &ops;
  auto m = model_of(plain_settings(), cfg);
  // The 100 characters are cut to 63. The lobby name is made from the cut name and adds its
  // 8-character suffix without a second cut, 71 characters in all.
  EXPECT_EQ(std::string(m->settings.player_name), std::string(63, 'n'));
  EXPECT_EQ(std::string(m->player_name_edit), std::string(63, 'n'));
  EXPECT_EQ(std::string(m->host_form_lobby_name), std::string(63, 'n') + "'s Lobby");
  EXPECT_STREQ(m->lobby_url_edit, "");
  EXPECT_STREQ(m->advertised_ip, "Detecting...");
  EXPECT_STREQ(m->direct_host_edit, "127.0.0.1");
  EXPECT_EQ(m->lobby_delay, 3) << "a rollback room starts at the rollback floor";
  EXPECT_EQ(m->lobby_seat_count, 2);
  EXPECT_TRUE(m->lobby_enabled);
  EXPECT_STREQ(m->game_title, "Tollivant");
  // Compares addresses: the model points at the shared family object rather than at a copy of it.
  EXPECT_EQ(m->family, &kPlayStationFamily);
  EXPECT_STREQ(m->media_word, "Disc");
}

// The first index is the player and the second the row. Rows 16 to 19 show the same arrow keys as
// rows 0 to 3, and the last four rows start without a key.
TEST(LauncherModelInit, PlayerOneStartLabelsAreTheDefaultKeys) {
  Cwd cwd;
  auto m = model_of(plain_settings(), host_config(1));
  // Family rows: Up, Down, Left, Right, Triangle, Circle, Cross, Square, L1, L2, R1, R2, ...
  const char* expect[] = {"Up", "Down", "Left", "Right", "A", "S", "X", "Z", "Q", "E", "W", "R",
                          "T", "Y", "Return", "Right Shift", "Up", "Down", "Left", "Right",
                          "(unbound)", "(unbound)", "(unbound)", "(unbound)"};
  for (int r = 0; r < 24; ++r) EXPECT_STREQ(m->first_key_texts[0][r], expect[r]) << r;
  // Two different blanks: player 2 has rows without keys and shows "(unbound)", while the third
  // player's text is an empty string. The hotkey text checked below is empty too.
  EXPECT_STREQ(m->first_key_texts[1][0], "(unbound)");
  EXPECT_STREQ(m->pad_binding_texts[0][5], "(unbound)");
  EXPECT_STREQ(m->first_key_texts[2][0], "");
  EXPECT_STREQ(m->hotkey_texts[0], "");
}

// When the host reports that it is still in a lobby, the model opens on page 3 with the room
// restored from the config and the host callbacks, instead of with the usual lobby start values.
TEST(LauncherModelInit, ReopenedAfterAMatchStartsOnTheNetplayPage) {
  Cwd cwd;
  LauncherHostConfig cfg = host_config(2);
  cfg.lan_guest_return = 1;
  cfg.joined_lan_host = "10.0.0.5:7777";
  HostOps ops{};
  ops.in_lobby = [](void*) { return 1; };
  ops.rollback = [](void*) { return 0; };
  // The host reports a delay of 1, but with rollback off the lobby delay comes out as 6. A new
  // rollback room starts at 3, so the lowest delay depends on the mode.
  ops.input_delay = [](void*) { return 1; };
  cfg.host_ops = &ops;
  auto m = model_of(plain_settings(), cfg);
  EXPECT_EQ(m->page, 3);
  EXPECT_STREQ(m->room_address, "10.0.0.5:7777");
  EXPECT_TRUE(m->net.lan_mode);
  EXPECT_TRUE(m->net.room_is_lan);
  EXPECT_EQ(m->lobby_rollback, 0);
  EXPECT_EQ(m->lobby_delay, 6);
  EXPECT_TRUE(m->netplay_view_armed);
  // Moving to another page must disarm the netplay view.
  model_select_page(m.get(), 1);
  EXPECT_FALSE(m->netplay_view_armed);
}

// The codegen callbacks are captureless function pointers, so the current case reaches them
// through these globals. They must be set before the model is built, because the wizard's first
// step is settled by then.
int g_tools;
int g_update;
// Step 0 is chosen when the tools are absent or an update is waiting, and step 1 only when the
// tools are present and current. With no tools the update flag stays false.
TEST(LauncherModelInit, SetupWizardOpensOnTheToolchainStep) {
  Cwd cwd;
  struct Case {
    int tools, update;
    int step;
    bool update_flag;
  };
  const Case cases[] = {{0, 0, 0, false}, {1, 1, 0, true}, {1, 0, 1, false}};
  for (const Case& c : cases) {
    g_tools = c.tools;
    g_update = c.update;
    LauncherCodegenBlock g{};
    g.build_dir_found = 1;
    g.tools_present = [](void*) { return g_tools; };
    // The callback fills two buffers of 64 characters, terminator included, and its return value
    // says whether an update exists.
    g.check_toolchain_update = [](void*, char version[64], char notes[64]) {
      std::strcpy(version, "2.1");
      std::strcpy(notes, "faster");
      return g_update;
    };
    LauncherHostConfig cfg = host_config(1);
    cfg.codegen = &g;
    auto m = model_of(plain_settings(), cfg);  // no content: the wizard is shown
    // Folds the case into one number for failure messages: tools 1 with update 1 prints as 11.
    SCOPED_TRACE(c.tools * 10 + c.update);
    EXPECT_TRUE(m->show_setup_wizard);
    EXPECT_EQ(m->wizard_step, c.step);
    EXPECT_EQ(m->toolchain_update_available != 0, c.update_flag);
    EXPECT_EQ(m->tools_present_ok != 0, c.tools != 0);
  }
}

// Index 0 counts leaving the netplay views and index 1 counts entering them.
int g_notify_calls[2];
// The callback fires on a change between netplay and other pages, not on every selection: choosing
// page 8 twice counts one entry, and choosing page 0 twice counts one exit.
TEST(LauncherModelPages, NetplayViewsNotifyOnce) {
  Cwd cwd;
  auto m = model_of(plain_settings(), host_config(2));
  g_notify_calls[0] = g_notify_calls[1] = 0;
  m->action_notify = [](int entered) { ++g_notify_calls[entered ? 1 : 0]; };
  model_select_page(m.get(), 8);
  model_select_page(m.get(), 8);
  EXPECT_EQ(g_notify_calls[1], 1);
  model_select_page(m.get(), 0);
  model_select_page(m.get(), 0);
  EXPECT_EQ(g_notify_calls[0], 1);
  // A page number that is not accepted leaves the current page alone, here page 0.
  model_select_page(m.get(), 10);
  EXPECT_EQ(m->page, 0);
  EXPECT_STREQ(model_page_name(5), "Assist Tools");
  // Page 8 can be selected, as the entry count above shows, yet it has no name of its own, so the
  // lookup answers "?".
  EXPECT_STREQ(model_page_name(8), "?");
  // Index 11 ends on tab 7, the last tab when all eight seats exist, and the call also switches to
  // page 2.
  model_set_pending_index(m.get(), 11);
  EXPECT_EQ(m->page, 2);
  EXPECT_EQ(m->controller_player_tab, 7);
}

// Turning multitap off cuts the five seats to two, so a selected tab of 4 has to move to 1, the
// last seat left. A tab left at 4 would point at a seat that is no longer shown.
TEST(LauncherModelSeats, MultitapOffMovesTheTabBack) {
  Cwd cwd;
  LauncherSettings s = plain_settings();
  s.multitap = 1;
  auto m = model_of(s, host_config(5));
  EXPECT_EQ(model_seat_count(m.get()), 5);
  m->controller_player_tab = 4;
  model_toggle_multitap(m.get());
  EXPECT_FALSE(model_multitap_enabled(m.get()));
  EXPECT_EQ(m->controller_player_tab, 1);
  EXPECT_EQ(model_seat_count(m.get()), 2);
  // The lobby limit follows the game's five players and not the multitap switch, which is off by
  // now.
  EXPECT_EQ(model_lobby_max_seats(m.get(), 0), 5);
  // The seat queries accept a null model and answer with fixed fallbacks, 1 seat and 2 lobby
  // seats.
  EXPECT_EQ(model_seat_count(nullptr), 1);
  EXPECT_EQ(model_lobby_max_seats(nullptr, 0), 2);
  EXPECT_EQ(model_active_pad_count(m.get()), 0);  // the PlayStation host sets no port limit
}

// Follows one model through a keyboard walk, a gamepad walk, a refused row, a shortcut capture and
// a hotkey capture. The order matters, because each part starts from the state the previous one
// left.
TEST(LauncherModelCapture, PadCodeAndMapAllWalk) {
  Cwd cwd;
  auto m = model_of(plain_settings(), host_config(1, 1, 3));  // the game binds shortcut 2 to a button
  ASSERT_EQ(m->shortcut_count, 4);
  ASSERT_EQ(m->shortcut_chord_slot, 1);
  // The same index 4 gives 1016 or 5 depending on the second argument, and index 32 gives 0.
  EXPECT_EQ(model_pad_code(m.get(), 1, 4), 1016);
  EXPECT_EQ(model_pad_code(m.get(), 0, 4), 5);
  EXPECT_EQ(model_pad_code(m.get(), 0, 32), 0);
  EXPECT_EQ(m->settings.shortcut_pads[1], 1008);  // filled from the host's defaults
  EXPECT_EQ(m->settings.shortcut_pads[0], 1272);

  // The row captured at each step. The walk does not follow row numbers: after the first four rows
  // it jumps to 16 to 19, and it ends on row 13. Each of the 24 rows appears once.
  const int order[24] = {0, 1, 2, 3, 16, 17, 18, 19, 6, 5, 7, 4, 20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13};
  model_begin_map_all(m.get());
  for (int step = 0; step < 24; ++step) {
    ASSERT_TRUE(m->map_all_active) << step;
    EXPECT_EQ(m->capture_index, order[step]);
    EXPECT_FALSE(m->capture_pad);
    // Each step stores a different key, 100 plus the step, so the final table shows which step
    // wrote a row. Storing and advancing are separate calls, and the store must come first, while
    // capture_index still names the row.
    model_capture_store_key(m.get(), 100 + step);
    model_map_all_next(m.get());
  }
  // Advancing past the 24th row ends the walk: the capture flags are cleared, the step returns to
  // 0 and capture_armed is left set.
  EXPECT_FALSE(m->map_all_active);
  EXPECT_FALSE(m->capture_active);
  EXPECT_FALSE(m->capture_release_wait);
  EXPECT_FALSE(m->capture_pad);
  EXPECT_TRUE(m->capture_armed);
  EXPECT_EQ(m->map_all_step, 0);
  EXPECT_EQ(m->settings.key_codes[0][4], 111);  // Triangle was the twelfth row walked
  // Row 13 stands last in the order, at step 23, so it holds 100 + 23 = 123.
  EXPECT_EQ(m->settings.key_codes[0][13], 123);

  // A gamepad player walks with gamepad captures that wait for the pad to rest.
  model_set_input_device(m.get(), 0, 2, 7, "Pad", "usb-1");
  // A new walk starts again at row 0, which is why the pad code stored next lands in the first
  // slot.
  model_begin_map_all(m.get());
  EXPECT_TRUE(m->capture_pad);
  EXPECT_TRUE(m->capture_release_wait);
  model_capture_store_pad(m.get(), 12);
  EXPECT_EQ(m->settings.pad_codes[0][0], 12);
  // Ending a capture by hand works in the middle of a walk, with 23 rows still to go.
  model_end_capture(m.get());
  EXPECT_FALSE(m->capture_active);

  // Rows outside the family's 24 are refused; a shortcut capture stores into the shortcut words.
  model_begin_key_capture(m.get(), 24, 1);
  EXPECT_FALSE(m->capture_active);
  // The store call writes to whatever the current capture is for. After this request the key goes
  // to shortcut 3 and not to a controller row.
  launcher_set_pending_slot_action(m.get(), 3, 0);
  model_capture_store_key(m.get(), 44);
  EXPECT_EQ(m->settings.shortcut_keys[3], 44);
  model_begin_hotkey_capture(m.get(), 17);
  // Hotkey capture has a flag of its own and leaves capture_active false, so code that asks
  // whether any capture is running must test both.
  EXPECT_FALSE(m->capture_active);
  EXPECT_TRUE(m->hotkey_capture_active);
}

// The third argument is the source: 0 is none, 1 the keyboard and 2 a gamepad. Changing it also
// sets the pad type, so the order of the calls below matters.
TEST(LauncherModelDevices, LabelsAndPadTypes) {
  Cwd cwd;
  auto m = model_of(plain_settings(), host_config(2));
  // A gamepad player with no pad of its own takes any; player 1 keeps the keyboard with it.
  model_set_input_device(m.get(), 1, 2, 3, "Gamepad", nullptr);
  // Without a device id the label is "Any gamepad", even though a name was passed in.
  EXPECT_STREQ(launcher_port_device_label(m.get(), 1), "Any gamepad");
  model_set_input_device(m.get(), 0, 2, 0, nullptr, nullptr);
  EXPECT_STREQ(launcher_port_device_label(m.get(), 0), "Keyboard + any gamepad");
  model_set_input_device(m.get(), 1, 2, 3, nullptr, "xinput-0");
  EXPECT_STREQ(launcher_port_device_label(m.get(), 1), "xinput-0");
  // The instance is stored with one added, so 3 is kept as 4.
  EXPECT_EQ(m->settings.gamepad_instance_plus_one[1], 4);
  EXPECT_EQ(m->settings.pad_type[1], 1);
  model_set_input_device(m.get(), 1, 1, 0, nullptr, nullptr);
  EXPECT_STREQ(launcher_port_device_label(m.get(), 1), "Keyboard");
  EXPECT_EQ(m->settings.pad_type[1], 2);
  model_set_pad_type(m.get(), 1, 1);  // a keyboard player stays digital
  EXPECT_EQ(m->settings.pad_type[1], 2);
  model_set_input_device(m.get(), 1, 0, 0, nullptr, nullptr);
  EXPECT_STREQ(launcher_port_device_label(m.get(), 1), "None");
  EXPECT_STREQ(hotkey_display_name(17), "Fast-forward toggle");
  EXPECT_STREQ(hotkey_display_name(18), "?");
  // An unknown code gives a null pointer and not a default text, so callers must check before
  // using the result as a string.
  EXPECT_EQ(relay_start_error_text("nope", 0), nullptr);
  EXPECT_NE(std::strstr(relay_start_error_text("relay_unavailable", 1), "no connection"), nullptr);
}

// A game that fixes its pads: the mode as every player's pad type, the devices kept as they are.
TEST(LauncherModelDevices, AGameThatFixesItsPadsKeepsThem) {
  Cwd cwd;
  // Builds a four-player config in which the game may fix the pad modes, the devices, or both. The
  // mode number is what each player's pad type becomes when modes are fixed.
  auto config = [](bool modes, int mode, bool devices) {
    LauncherHostInputs in;
    in.game_title = "Tollivant";
    in.players = 4;
    in.pads_from_game = modes;
    in.game_number = mode;
    in.second_game_flag = devices;
    LauncherHostConfig cfg;
    build_launcher_host_config(&cfg, in);
    return cfg;
  };
  LauncherSettings s = plain_settings();
  // Player 1 starts on a gamepad and player 2 on the keyboard. The fixed-device block below
  // depends on these two sources.
  s.port_kind[0] = 2;
  s.port_kind[1] = 1;
  {  // modes fixed to digital: no pad-type choice, no multitap-analog switch
    auto m = model_of(s, config(true, 2, false));
    for (int p = 0; p < 4; ++p) EXPECT_EQ(m->settings.pad_type[p], 2) << p;
    model_set_pad_type(m.get(), 0, 1);
    EXPECT_EQ(m->settings.pad_type[0], 2);
    EXPECT_FALSE(model_uses_multitap(m.get()));
    model_set_input_device(m.get(), 1, 0, 0, nullptr, nullptr);  // devices stay free
    EXPECT_STREQ(launcher_port_device_label(m.get(), 1), "None");
  }
  {  // devices fixed: no change of source, but a gamepad player still picks the gamepad
    auto m = model_of(s, config(false, 0, true));
    // Each of these three calls asks for a source other than the player's own, so all are ignored:
    // player 2 stays on the keyboard, player 1 on the gamepad and player 3 on none.
    model_set_input_device(m.get(), 1, 2, 3, nullptr, "xinput-0");
    model_set_input_device(m.get(), 0, 1, 0, nullptr, nullptr);
    model_set_input_device(m.get(), 2, 1, 0, nullptr, nullptr);
    EXPECT_STREQ(launcher_port_device_label(m.get(), 1), "Keyboard");
    EXPECT_EQ(m->settings.port_kind[0], 2);
    EXPECT_STREQ(launcher_port_device_label(m.get(), 2), "None");
    // Asking for the source the player already has is accepted, so the particular gamepad can
    // still change. Instance 5 is stored as 6.
    model_set_input_device(m.get(), 0, 2, 5, nullptr, "xinput-1");
    EXPECT_STREQ(launcher_port_device_label(m.get(), 0), "xinput-1");
    EXPECT_EQ(m->settings.gamepad_instance_plus_one[0], 6);
    model_set_pad_type(m.get(), 0, 2);  // the mode stays the player's
    EXPECT_EQ(m->settings.pad_type[0], 2);
  }
}

// ---- settings rows ------------------------------------------------------------------------------

int g_preset_applied;
// Stands in for the host's preset code: it records which preset was asked for and changes one
// field, so the test can see both the call and its effect on the model's settings.
int apply_preset_stub(int preset, void* settings) {
  g_preset_applied = preset;
  static_cast<LauncherSettings*>(settings)->antialiasing = 4;
  return 1;
}

// Rows move to the next listed choice and wrap at the end. A stored value outside the list must
// still lead to a listed one, so several steps start from such values.
TEST(LauncherOptions, RowsCycleAndShowTheirTexts) {
  Cwd cwd;
  LauncherSettings s = plain_settings();
  s.renderer_index = 7;
  auto m = model_of(s, host_config(1));
  EXPECT_EQ(m->settings.renderer_index, 1);  // the first name containing "OpenGL"
  EXPECT_STREQ(model_renderer_name_current(m.get()), "OpenGL (Recommended)");

  m->settings.window_width = 1000;
  model_cycle_window_width(m.get());
  EXPECT_EQ(m->settings.window_width, 1280);
  m->settings.aspect_choice = 1;
  EXPECT_STREQ(model_window_size_text(m.get()), "1280 \xC3\x97 720");
  m->settings.aspect_choice = 2;
  // The height comes from the width and the aspect: 1280 * 9 / 16 = 720, and 1280 * 9 / 21 =
  // 548.57, shown as 548.
  EXPECT_STREQ(model_window_size_text(m.get()), "1280 \xC3\x97 548");

  m->settings.presentation_target_fps = 60;
  model_cycle_presentation_target(m.get());
  EXPECT_EQ(m->settings.presentation_target_fps, 90);
  EXPECT_STREQ(model_presentation_target_text(m.get()), "90 fps");
  // 240 is the last rate, so the next step wraps to 0, which stands for the display's own refresh
  // rate.
  m->settings.presentation_target_fps = 240;
  model_cycle_presentation_target(m.get());
  EXPECT_EQ(m->settings.presentation_target_fps, 0);
  EXPECT_STREQ(model_presentation_target_text(m.get()), "Display refresh");

  m->settings.rewind_interval = 30;
  model_cycle_rewind_interval(m.get());
  EXPECT_EQ(m->settings.rewind_interval, 1);
  // The text function maps an unlisted interval as start-up does, so 2 reads as "15".
  m->settings.rewind_interval = 2;
  EXPECT_STREQ(model_rewind_interval_text(m.get()), "15");
  EXPECT_STREQ(model_rewind_buffer_text(nullptr), "50");

  m->settings.audio_sample_rate = 22050;
  model_cycle_audio_rate(m.get());
  EXPECT_EQ(m->settings.audio_sample_rate, 32000);
  EXPECT_STREQ(model_sample_rate_text(m.get()), "32000 Hz");

  // Turning scanlines on at strength 0 would show nothing, so the toggle raises the strength to 50
  // as well.
  m->settings.scanline_strength = 0;
  model_toggle_scanlines(m.get());
  EXPECT_TRUE(m->settings.scanlines_on);
  EXPECT_EQ(m->settings.scanline_strength, 50);
  model_set_vsync_mode(m.get(), 4);
  EXPECT_EQ(m->settings.vsync_mode, 1);
  model_set_run_ahead(m.get(), 2);
  EXPECT_EQ(m->settings.run_ahead_frames, 0);

  m->settings.texture_filter = 1;
  model_cycle_texture_filter(m.get());
  EXPECT_STREQ(model_texture_filter_name(m.get()), "Edge-smooth 2x");
  model_cycle_texture_filter(m.get());
  EXPECT_EQ(m->settings.texture_filter, 0);
  m->settings.screen_model = 2;
  model_cycle_screen_model(m.get());
  EXPECT_STREQ(model_screen_model_name(m.get()), "Aperture grille");
  m->settings.supersampling = 9;
  model_cycle_supersampling(m.get());
  EXPECT_EQ(m->settings.supersampling, 1);
  EXPECT_STREQ(model_internal_resolution_name(m.get(), 7), "Match display");
  EXPECT_EQ(model_internal_resolution_index(m.get()), 0);
}

// A preset stays selected only while its fields are unchanged. Tracking right after applying keeps
// 3; after one antialiasing step it switches to 5, "Custom", and remembers 3 as the base. The
// change is noticed by the tracking call, which therefore has to follow each edit.
TEST(LauncherOptions, ChangedPresetFieldShowsCustom) {
  Cwd cwd;
  LauncherHostConfig cfg = host_config(1);
  cfg.presets_available = 0xF;
  cfg.apply_preset = apply_preset_stub;
  auto m = model_of(plain_settings(), cfg);
  ASSERT_TRUE(model_quality_presets_offered(m.get()));
  model_apply_quality_preset(m.get(), 3);
  EXPECT_EQ(g_preset_applied, 3);
  EXPECT_EQ(m->settings.antialiasing, 4);
  model_track_custom_preset(m.get());
  EXPECT_EQ(m->settings.quality_preset, 3);
  model_cycle_antialiasing(m.get());
  model_track_custom_preset(m.get());
  EXPECT_EQ(m->settings.quality_preset, 5);
  EXPECT_EQ(m->settings.quality_preset_base, 3);
  EXPECT_STREQ(model_quality_preset_name(m->settings.quality_preset), "Custom");

  LauncherSettings out{};
  launcher_finish_settings(m.get(), &out);
  // A byte comparison covers the whole structure, so a field added later is checked here without a
  // new line.
  EXPECT_EQ(std::memcmp(&out, &m->settings, sizeof out), 0);
}

// Pins sample values of the theme built for "psx". The float checks allow for rounding, so the
// literals need not match bit for bit.
TEST(LauncherTheme, PlayStationLook) {
  const LauncherTheme t = build_launcher_theme("psx");
  EXPECT_FLOAT_EQ(t.accent.g, 0.490f);
  EXPECT_FLOAT_EQ(t.shadow.a, 0.18f);
  EXPECT_FLOAT_EQ(t.space_l, 24.0f);
  EXPECT_FLOAT_EQ(t.font_size, 18.0f);
  EXPECT_FLOAT_EQ(t.focus_ring, 2.5f);
  EXPECT_EQ(t.scanline_overlay, 0);
}

}  // namespace
