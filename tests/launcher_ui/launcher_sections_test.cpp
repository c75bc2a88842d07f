// The Dashboard, Settings and Controller sections in headless Dear ImGui frames over a real model
// and real binding files: layouts by width, what each row shows and stores, the card names, the
// duplicate-key warning and a right-click that rewrites keybinds.ini; plus the folder URLs.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../launcher/launcher_fixture.h"
#include "headless_frames.h"
#include "host/keybinds.h"
#include "host/launcher_host.h"
#include "launcher/launcher_bindings.h"
#include "launcher/launcher_browser.h"
#include "launcher/launcher_content.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_options.h"
#include "launcher/launcher_theme.h"
#include "launcher_ui/launcher_pages.h"
#include "launcher_ui/launcher_widgets.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using headless_frames::Seen;

// Draws the launcher's sections and pages frame by frame without a window and checks the labels,
// positions and disabled flags recorded for the drawn items. The fixture points the theme and item
// hook globals at its own state and builds a two-seat model over config.ini and keybinds.ini in
// the test folder. A test changes the model, draws through a lambda, looks items up by label,
// clicks them, then reads the result from the model or from disk. Two tests near the end call path
// helpers directly, without the fixture. Hook, theme and binding stores outlive a test, so
// TearDown resets them.
class Sections : public ::testing::Test, protected headless_frames::Frames {
 protected:
  launcher_test::Cwd cwd;
  LauncherTheme theme = build_launcher_theme("psx");
  ImGuiContext* ctx = nullptr;
  std::unique_ptr<LauncherModel> m;
  // Members are initialised in declaration order, so these must stay below cwd, whose at() builds
  // them. They cannot be locals of SetUp: the host config receives bare c_str() pointers, and the
  // text behind them has to stay in place and unchanged after SetUp returns.
  std::string config_ini = cwd.at("config.ini"), keybinds = cwd.at("keybinds.ini");

  void SetUp() override {
    ctx = headless_frames::create_context();
    current_launcher_theme = &theme;
    launcher_item_hook = headless_frames::on_item;
    LauncherHostConfig cfg = launcher_test::host_config(2);
    cfg.hotkey_map_path = config_ini.c_str();
    cfg.keybinds_path = keybinds.c_str();
    m = launcher_test::model_of(cfg);
    launcher_load_bindings(m.get(), config_ini.c_str(), keybinds.c_str());
  }
  // GoogleTest builds a new fixture for each test, so a global pointer to this one's theme would
  // dangle if it were left set. The model outlives the ImGui context here, because members are
  // destroyed after TearDown returns.
  void TearDown() override {
    launcher_item_hook = nullptr;
    current_launcher_theme = nullptr;
    ImGui::DestroyContext(ctx);
    psx_keybinds_unload();
    pad_stores_clear();
  }
};

TEST_F(Sections, HotkeysShowTheFamilyMaskInColumnsByWidth) {
  auto draw = [&] { draw_hotkeys_section(m.get(), theme); };
  const char* shown[] = {"Fullscreen", "Fast-forward", "Volume up", "Volume down",
                         "FPS readout", "Rewind", "Save states menu", "Fast-forward toggle"};
  const struct {
    float width;
    int columns;
  } cases[] = {{500, 1}, {760, 2}, {1000, 3}};
  for (const auto& c : cases) {
    width = c.width;
    // Dear ImGui carries some sizes over from the previous frame, so positions are read after the
    // layout has had three frames at the new width.
    frames(3, draw);
    // Columns are counted as distinct left edges: eight rows laid out in three columns leave three
    // different x0 values. The exact float comparison holds as long as the rows of one column
    // start at the same x.
    std::vector<float> xs;
    for (const char* name : shown) {
      const Seen* s = find(name);
      ASSERT_NE(s, nullptr) << name;
      if (std::find(xs.begin(), xs.end(), s->x0) == xs.end()) xs.push_back(s->x0);
    }
    EXPECT_EQ((int)xs.size(), c.columns) << c.width;
    for (const char* hidden : {"Reset", "Pause", "Open launcher", "Toggle renderer"}) EXPECT_FALSE(has(hidden)) << hidden;
  }
  // The defaults from config.ini's KeyMap (none written yet): Fullscreen is Alt+Return.
  EXPECT_STREQ(m->hotkey_texts[0], "Alt+Return");
  click("Fullscreen", draw);
  EXPECT_TRUE(m->hotkey_capture_active);
  // The capture index counts in the same table as hotkey_texts, where entry 0 is Fullscreen.
  EXPECT_EQ(m->hotkey_capture_index, 0);
}

// The Assist Tools page: the switch, the speed row only for a real range, the shortcut table with
// player 1 on the keyboard (the hint to choose a gamepad) and a key capture armed by a click.
TEST_F(Sections, AssistToolsPageShowsItsRowsAndArmsCaptures) {
  auto draw = [&] { draw_assist_tools_page(m.get(), theme); };
  m->fast_forward_min = 2;
  m->fast_forward_max = 16;
  m->fast_forward_default = 4;
  m->shortcuts_offered = 1;
  m->settings.port_kind[0] = 1;
  frame(draw);
  for (const char* row : {"Enable Assist Tools / Cheats", "FAST-FORWARD SPEED", "##assist_fast_forward_speed",
                          "HOST SHORTCUTS", "Rewind", "Fast-forward toggle", "Reset Host Shortcuts",
                          "Controller shortcuts hidden: set Player 1's input source to a gamepad."})
    EXPECT_TRUE(has(row)) << row;
  click("Enable Assist Tools / Cheats", draw);
  EXPECT_EQ(m->settings.assist_enabled, 1);
  // With the minimum at 2 as well, the range 2..2 holds a single speed, so there is nothing to
  // choose.
  m->fast_forward_max = 2;
  frame(draw);
  EXPECT_FALSE(has("FAST-FORWARD SPEED")) << "an empty range hides the row";
  // The keys shown are the [KeyMap] hotkeys the game plays them with; a click captures the first
  // row's hotkey (Rewind), which the hotkey capture writes into config.ini.
  std::vector<std::string> keys;
  // The hook reports key cells as "assist_key:" plus the key's text. Items are kept in drawing
  // order, so keys[0] belongs to the first shortcut row, Rewind.
  for (const Seen& s : items)
    if (s.label.rfind("assist_key:", 0) == 0) keys.push_back(s.label);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], "assist_key:F8");
  EXPECT_EQ(keys[1], "assist_key:F7");
  EXPECT_EQ(keys[2], "assist_key:Tab");
  EXPECT_EQ(keys[3], "assist_key:F9");
  click(keys[0].c_str(), draw);
  frames(2, draw);
  EXPECT_TRUE(m->hotkey_capture_active) << "the first row's key capture";
  // The row's place in this table is not its hotkey index: the first row arms entry 14 of the
  // hotkey list. capture_active is the separate state for controller bindings and must stay off,
  // or the next key press would have two takers.
  EXPECT_EQ(m->hotkey_capture_index, 14);
  EXPECT_FALSE(m->capture_active);
}

TEST_F(Sections, WindowScaleZeroShowsOneAndIsWrittenAsOne) {
  m->settings.window_scale = 0;
  // No click is sent: drawing the row is what turns the stored 0 into 1, so the setting and the
  // text agree from the first frame on.
  frame([&] { draw_window_scale_row(m.get(), theme); });
  EXPECT_TRUE(has("Window scale=1x"));
  EXPECT_EQ(m->settings.window_scale, 1);
  m->settings.fullscreen_mode = 3;
  frame([&] { draw_fullscreen_row(m.get(), theme); });
  EXPECT_TRUE(has("Fullscreen=")) << "an unknown mode shows an empty preview";
}

TEST_F(Sections, DisplayRowsShowAndStoreTheirValues) {
  auto draw = [&] { draw_display_controls(m.get(), theme); };
  LauncherSettings& s = m->settings;
  s.window_width = 1600;
  s.aspect_choice = 1;
  frame(draw);
  // The height is derived from the stored width and the aspect choice. 1600 * 9 / 16 is exactly
  // 900; the 685 expected below matches 21:9 cut to a whole number, since 1600 * 9 / 21 is 685.7.
  EXPECT_TRUE(has("Window size=1600 \xC3\x97 900"));
  s.aspect_choice = 2;
  frame(draw);
  EXPECT_TRUE(has("Window size=1600 \xC3\x97 685"));

  // 3 is neither of the switch's own two states. It still reads as On, and the click takes it
  // straight to 0 rather than to a neighbouring number.
  s.antialiasing = 3;
  frame(draw);
  EXPECT_TRUE(has("Antialiasing=On"));
  click("Antialiasing", draw);
  EXPECT_EQ(s.antialiasing, 0);
  const Seen* fmv = find("FMV filtering");
  ASSERT_NE(fmv, nullptr);
  EXPECT_TRUE(fmv->disabled) << "antialiasing off presents video with hard pixels";
  EXPECT_TRUE(has("FMV filtering=Nearest"));

  // Dynamic resolution: OpenGL above native only; the floor shows 720p for a value off the list.
  m->offers_dynamic_resolution = 1;
  // The row needs three things at once: the host's offer, renderer 1 and an internal resolution
  // above native. The steps below take away the renderer, restore it, then drop the resolution to
  // 1, so each condition is seen to hide the row by itself.
  s.renderer_index = 1;
  s.internal_resolution = 1080;
  s.dynamic_resolution = 1;
  s.dynamic_resolution_min = 900;
  frame(draw);
  EXPECT_TRUE(has("Dynamic resolution"));
  EXPECT_TRUE(has("Lowest resolution=720p"));
  EXPECT_EQ(s.dynamic_resolution_min, 900) << "shown, not changed";
  s.renderer_index = 0;
  frame(draw);
  EXPECT_FALSE(has("Dynamic resolution"));
  EXPECT_FALSE(has("Lowest resolution"));
  s.renderer_index = 1;
  s.internal_resolution = 1;
  frame(draw);
  EXPECT_FALSE(has("Dynamic resolution"));

  // Rewind off: buffer and interval disabled. The interval cycle reaches 30 and keeps it.
  s.rewind_enabled = 0;
  frame(draw);
  ASSERT_NE(find("Rewind interval"), nullptr);
  EXPECT_TRUE(find("Rewind interval")->disabled);
  s.rewind_enabled = 1;
  s.rewind_interval = 15;
  // The row was disabled in the last frame, so it is drawn once with rewind on before the click;
  // otherwise the click would meet a disabled item.
  frame(draw);
  click("Rewind interval", draw);
  EXPECT_EQ(s.rewind_interval, 30);
  EXPECT_TRUE(has("Rewind interval=30"));

  s.screen_model = 3;
  frame(draw);
  EXPECT_TRUE(has("Screen model=Aperture grille"));
  s.texture_filter = 3;
  frame(draw);
  EXPECT_TRUE(has("Texture filtering=Edge-smooth 2x"));
}

// The model's callback is a plain function pointer and cannot capture, so the preset it was called
// with is recorded in this namespace variable.
int applied_preset = 0;
int apply_preset(int preset, void* settings) {
  applied_preset = preset;
  // Writing a known filter gives the preset something the user can later depart from: the test's
  // click moves the filter from 1 to 3, and that difference is what makes the preset Custom.
  static_cast<LauncherSettings*>(settings)->texture_filter = 1;
  return 1;
}

TEST_F(Sections, APresetWithAChangedFilterBecomesCustom) {
  auto draw = [&] { draw_display_controls(m.get(), theme); };
  m->preset_mask = 0xF;
  m->detected_preset = 3;
  m->preset_host_text = "Test GPU";
  m->apply_quality_preset = apply_preset;
  // Goes through the model rather than calling the callback itself, so that the model knows preset
  // 3 as the base. It needs that later, when the row reads Custom but the note still names High.
  model_apply_quality_preset(m.get(), 3);
  EXPECT_EQ(applied_preset, 3);
  frame(draw);
  EXPECT_TRUE(has("Graphics preset=High"));
  EXPECT_TRUE(find("Re-detect")->disabled) << "no re-detect callback";
  click("Texture filtering", draw);
  // The filter's cycle does not follow the stored numbers one by one: after 1 comes 3, the value
  // shown as "Edge-smooth 2x" in the display test.
  EXPECT_EQ(m->settings.texture_filter, 3);
  frame(draw);
  EXPECT_TRUE(has("Graphics preset=Custom"));
  EXPECT_TRUE(has("Custom, based on High"));
}

TEST_F(Sections, AudioVolumeClampsAndTheRateCycles) {
  auto draw = [&] { draw_audio_controls(m.get(), theme); };
  m->settings.volume = 98;
  m->settings.audio_sample_rate = 22050;
  frame(draw);
  // Starting at 98 and at 0 puts the clicks next to the limits: plus ends on 100, and minus at 0
  // leaves 0, so the volume neither passes 100 nor turns negative.
  click("Volume +", draw);
  EXPECT_EQ(m->settings.volume, 100);
  EXPECT_TRUE(has("100%"));
  click("Sample rate", draw);
  EXPECT_EQ(m->settings.audio_sample_rate, 32000);
  m->settings.volume = 0;
  frame(draw);
  click("Volume -", draw);
  EXPECT_EQ(m->settings.volume, 0);
  EXPECT_TRUE(has("High-quality SPU")) << "this host offers it";
  EXPECT_FALSE(has("Language")) << "no languages: no localisation block";
}

TEST_F(Sections, InputSectionOnlyForThreeSeats) {
  EXPECT_FALSE(input_section_visible(m.get())) << "two seats";
  // The number of seats comes from the host config, so the visible case needs a second model; the
  // fixture's has two seats and stays as the hidden case.
  LauncherHostConfig cfg = launcher_test::host_config(4);
  auto four = launcher_test::model_of(cfg);
  EXPECT_TRUE(input_section_visible(four.get()));
  frame([&] { draw_input_section(four.get(), theme); });
  EXPECT_TRUE(has("Multitap"));
  EXPECT_TRUE(has("Multitap analog (hack)"));
}

TEST_F(Sections, CardNamesAndBlocks) {
  // The name is what follows the last separator, and both slash and backslash count. "cards/" ends
  // in a separator and leaves no name, so like a null path it falls back to the slot's own text,
  // numbered from 1: slot 1 gives "Memory Card 2".
  const struct {
    const char* path;
    int slot;
    const char* name;
  } cases[] = {{"cards/first.mcd", 0, "first.mcd"}, {"C:\\cards\\a.mcd", 0, "a.mcd"},
               {"", 1, "Memory Card 2"},            {"", 0, "Memory Card 1"},
               {"cards/", 1, "Memory Card 2"},      {nullptr, 0, "Memory Card 1"}};
  for (const auto& c : cases) EXPECT_EQ(memcard_display_name(c.path, c.slot), c.name) << (c.path ? c.path : "null");
  const std::string fifty(50, 'n');
  // Names are cut to 39 characters; the 50 letters here lose their last 11.
  EXPECT_EQ(memcard_display_name(("/x/" + fifty).c_str(), 0), std::string(39, 'n'));
  // One bit stands for one block, and only the low 15 count. 0xFFFF therefore gives 15 and not 16,
  // and 0x8001 gives 1: bit 15 is ignored and bit 0 is counted.
  EXPECT_EQ(memcard_used_text(0xFFFF), "15 / 15");
  EXPECT_EQ(memcard_used_text(0x7FFF), "15 / 15");
  EXPECT_EQ(memcard_used_text(0x8001), "1 / 15");
  EXPECT_EQ(memcard_used_text(0), "0 / 15");
}

// "New" never replaces a file: an existing card stays byte-identical and the slot unchanged.
TEST_F(Sections, NewOnAnExistingCardLeavesItWhole) {
  const std::string card = cwd.at("saves.mcd");
  // 131072 bytes is the full size of a card, so the file is refused for existing and not for a
  // wrong size. The 0x5A filling makes any rewritten byte show up in the comparison.
  std::vector<uint8_t> bytes(131072, 0x5A);
  ASSERT_TRUE(corvael_test::write_file(card, bytes.data(), bytes.size()));
  // The slot points at a third file first, so that a slot wrongly switched to saves.mcd can be
  // told from one left alone.
  model_set_card_path(m.get(), 0, cwd.at("other.mcd").c_str());
  EXPECT_EQ(model_create_card(m.get(), 0, card.c_str()), 1);
  std::vector<uint8_t> now;
  ASSERT_TRUE(corvael_test::read_file(card, now));
  EXPECT_EQ(now, bytes);
  EXPECT_STREQ(m->settings.card_path[0], cwd.at("other.mcd").c_str());
  // A check that follows links would find nothing behind this one and go on to create the card,
  // writing through the link to nowhere.mcd. The missing target afterwards shows that nothing was
  // written.
  fs::create_symlink(cwd.at("nowhere.mcd"), cwd.at("link.mcd"));
  EXPECT_EQ(model_create_card(m.get(), 0, cwd.at("link.mcd").c_str()), 1) << "a dangling link is something too";
  EXPECT_FALSE(fs::exists(cwd.at("nowhere.mcd")));
  EXPECT_EQ(model_create_card(m.get(), 0, cwd.at("fresh.mcd").c_str()), 0);
  EXPECT_EQ(fs::file_size(cwd.at("fresh.mcd")), 131072u);
  EXPECT_STREQ(m->settings.card_path[0], cwd.at("fresh.mcd").c_str());

  // Through the panel's New and the built-in browser: the refusal is shown under the slot.
  setenv("TAMSEL_UI_BUILTIN_FILE_PICKER", "1", 1);
  auto draw = [&] { draw_memcard_panel(m.get(), theme); };
  frames(2, draw);
  // Both slots draw a button labelled "New", so a lookup by label could not say which one is
  // meant. The matches are collected in drawing order and the first slot's button is clicked by
  // its position.
  std::vector<Seen> news;
  for (const Seen& it : items)
    if (it.label == "New") news.push_back(it);
  ASSERT_EQ(news.size(), 2u);
  const float x = (news[0].x0 + news[0].x1) / 2, y = (news[0].y0 + news[0].y1) / 2;
  // Move, press and release go into separate frames: Dear ImGui has to see the item hovered before
  // the press, and a button fires on the release.
  frame(draw, [&](ImGuiIO& io) { io.AddMousePosEvent(x, y); });
  frame(draw, [&](ImGuiIO& io) { io.AddMouseButtonEvent(0, true); });
  frame(draw, [&](ImGuiIO& io) { io.AddMouseButtonEvent(0, false); });
  unsetenv("TAMSEL_UI_BUILTIN_FILE_PICKER");
  ASSERT_TRUE(builtin_picker_state().active);
  EXPECT_STREQ(builtin_picker_state().title, "Create new memory card");
  // Hands the picker an existing card's path as if the user had chosen it, so the refusal comes
  // back through the panel's own handling of the result. The slot must still hold fresh.mcd from
  // the direct call above.
  finish_builtin_picker(card.c_str());
  frame(draw);
  EXPECT_TRUE(has("saves.mcd already exists: choose another name, or Browse to use it."));
  ASSERT_TRUE(corvael_test::read_file(card, now));
  EXPECT_EQ(now, bytes);
  EXPECT_STREQ(m->settings.card_path[0], cwd.at("fresh.mcd").c_str());
}

TEST_F(Sections, MemcardPanelShowsNamesCountsAndAcceptsClicksWhenDisabled) {
  m->settings.card_slot_enabled[0] = 1;
  m->settings.card_slot_enabled[1] = 0;
  m->card_info_valid[0] = 1;
  m->card_block_mask[0] = 0x7FFF;
  copy_text_bounded(m->settings.card_path[0], sizeof m->settings.card_path[0], "cards/first.mcd");
  m->settings.card_path[1][0] = 0;
  auto draw = [&] { draw_memcard_panel(m.get(), theme); };
  width = 700;
  frames(3, draw);
  ASSERT_TRUE(has("first.mcd"));
  ASSERT_TRUE(has("Memory Card 2"));
  EXPECT_TRUE(has("15 / 15"));
  EXPECT_TRUE(has("0 / 15"));
  const Seen* a = find("mcc0");
  const Seen* b = find("mcc1");
  ASSERT_TRUE(a && b);
  EXPECT_FLOAT_EQ(a->width(), 300);
  EXPECT_FLOAT_EQ(b->y0, a->y0) << "two columns in 700";
  width = 400;
  frames(3, draw);
  // The cards are looked up again after drawing, since the earlier results describe the 700-wide
  // layout. Stacked cards show as the second one starting below the first one's bottom edge.
  a = find("mcc0");
  b = find("mcc1");
  EXPECT_GT(b->y0, a->y1) << "one column in 400";
  // The disabled card's checkbox still works.
  std::vector<Seen> enabled;
  // Both cards label their checkbox "Enabled", so the second card's box is taken by drawing order.
  // It belongs to the slot switched off above: if the whole card were disabled, the user could not
  // switch it on again.
  for (const Seen& s : items)
    if (s.label == "Enabled") enabled.push_back(s);
  ASSERT_EQ(enabled.size(), 2u);
  const float x = (enabled[1].x0 + enabled[1].x1) / 2, y = (enabled[1].y0 + enabled[1].y1) / 2;
  frame(draw, [&](ImGuiIO& io) { io.AddMousePosEvent(x, y); });
  frame(draw, [&](ImGuiIO& io) { io.AddMouseButtonEvent(0, true); });
  frame(draw, [&](ImGuiIO& io) { io.AddMouseButtonEvent(0, false); });
  EXPECT_EQ(m->settings.card_slot_enabled[1], 1);
}

TEST_F(Sections, DiscPanelWithoutADiscAndATwoDiscSet) {
  auto draw = [&] { draw_disc_selection_panel(m.get(), theme, 380); };
  frame(draw);
  EXPECT_TRUE(has("No disc selected"));
  // The bytes are a UTF-8 em dash, shown for each value that needs a disc. Neither mark may
  // appear, because without a disc nothing has passed or failed.
  EXPECT_TRUE(has("Serial=\xE2\x80\x94"));
  EXPECT_TRUE(has("Region=\xE2\x80\x94"));
  EXPECT_TRUE(has("ISO header=\xE2\x80\x94"));
  EXPECT_FALSE(has("mark:ok"));
  EXPECT_FALSE(has("mark:cross"));
  EXPECT_FALSE(has("Disc Selection")) << "no set";

  // The model stores only the pointer and is destroyed after the test body returns, so the array
  // is static to outlive it.
  static const DiscSetEntry set[2] = {{1, "Disc 1", "one.cue"}, {2, "Disc 2", "two.cue"}};
  m->disc_set = set;
  m->disc_set_count = 2;
  m->selected_disc_index = 0;
  frame(draw);
  click("Disc Selection", draw);
  ASSERT_TRUE(has("Disc 2")) << "the open list";
  click("Disc 2", draw);
  // Disc indices count from 0 while the entries carry their printed number: choosing "Disc 2"
  // gives index 1.
  EXPECT_EQ(model_current_disc_index(m.get()), 1);
  EXPECT_STREQ(m->content_path, "two.cue") << "the chosen disc was identified";
}

// Dashboard layout by width, the tabs by seat count, Configure opening the Controller page.
TEST_F(Sections, DashboardColumnsAndTabs) {
  int w = 819;
  // w is captured by reference, so changing it below moves the same lambda across the 820
  // threshold while the frame itself stays 1100 wide.
  auto draw = [&] { draw_dashboard_page(m.get(), theme, w); };
  width = 1100;
  frames(3, draw);
  const Seen* browse = find("Browse");
  const Seen* configure = find("Configure");
  ASSERT_TRUE(browse && configure);
  EXPECT_GT(configure->y0, browse->y1) << "819 stacks";
  w = 820;
  frames(3, draw);
  browse = find("Browse");
  configure = find("Configure");
  ASSERT_TRUE(browse && configure);
  EXPECT_GT(configure->x0, browse->x1) << "820 has two columns";
  EXPECT_TRUE(has("tab:PLAYER 2")) << "two seats draw tabs";
  click("tab:PLAYER 2", draw);
  EXPECT_EQ(controller_tab, 1);
  click("Configure", draw);
  EXPECT_EQ(m->page, 2);
  // The tab click changes only the dashboard's controller_tab; Configure then carries it over to
  // the Controller page, which keeps its own tab in the model.
  EXPECT_EQ(m->controller_player_tab, 1);
  // controller_tab is not part of the model, so player 2's tab would stay chosen for the one-seat
  // model below and for later tests.
  controller_tab = 0;

  LauncherHostConfig cfg = launcher_test::host_config(1);
  auto one = launcher_test::model_of(cfg);
  frame([&] { draw_dashboard_page(one.get(), theme, 900); });
  EXPECT_FALSE(has("tab:PLAYER 1")) << "one seat draws no tabs";
  EXPECT_TRUE(has("PLAYER 1")) << "the panel of player 1";
  EXPECT_TRUE(has("File=(none)"));
  // No input device is set for this model, so the test accepts either status.
  EXPECT_TRUE(has("not assigned") || has("connected"));
}

TEST_F(Sections, KeyboardPlayerGetsTheDigitalPadAndADisabledAnalogButton) {
  // Kind 1 is the keyboard, which has no name or GUID to pass. Gamepads use kind 2 and give both,
  // as the rename test does.
  model_set_input_device(m.get(), 0, 1, 0, nullptr, nullptr);
  frame([&] { draw_player_panel(m.get(), theme, 0, 400); });
  ASSERT_NE(find("Analog"), nullptr);
  EXPECT_TRUE(find("Analog")->disabled);
  EXPECT_FALSE(find("D-Pad")->disabled);
  EXPECT_TRUE(has("connected"));
}

// Two inputs on one key: both shown as duplicates, each listing the other; a right-click unbinds
// and keybinds.ini is rewritten at once.
TEST_F(Sections, DuplicateKeysAndARightClickThatRewritesKeybinds) {
  model_set_input_device(m.get(), 0, 1, 0, nullptr, nullptr);
  m->page = 2;
  const int32_t q = parse_key_name("K");  // no input's default
  // 0 stands for "unbound" in the key bindings, so a name that failed to parse would turn the two
  // calls below into unbinds.
  ASSERT_NE(q, 0);
  // Players count from 1 in this call but from 0 in also_bound_list, key_text_uses and
  // psx_keybind_get. The next two arguments are the input and the slot, 0 for the first key and 1
  // for the alternate.
  launcher_set_keybind(m.get(), 1, 0, 0, q);  // Up
  launcher_set_keybind(m.get(), 1, 6, 1, q);  // Cross, alternate
  auto draw = [&] { draw_controller_page(m.get(), theme); };
  width = 1400;
  frames(2, draw);
  EXPECT_TRUE(has("Up/0 dup"));
  EXPECT_TRUE(has("Cross/1 dup"));
  EXPECT_EQ(also_bound_list(m.get(), 0, 0, 0), "Cross");
  EXPECT_EQ(also_bound_list(m.get(), 0, 6, 1), "Up");
  // The stock layout gives the left stick the d-pad's arrows: that is no clash.
  EXPECT_TRUE(has("L-Stick Down/0") && !has("L-Stick Down/0 dup"));
  EXPECT_TRUE(has("Down/0") && !has("Down/0 dup"));
  // The stick's Down carries the same key, yet the count stays at 1: a d-pad key shared with the
  // left stick is not counted as a second use.
  EXPECT_EQ(key_text_uses(m.get(), 0, m->first_key_texts[0][1]), 1) << m->first_key_texts[0][1];

  click("Up/0 dup", draw, 1);
  EXPECT_EQ(std::string(m->first_key_texts[0][0]), "(unbound)");
  // The bindings in memory are dropped before the file is read again, so the values checked next
  // can only come from keybinds.ini.
  psx_keybinds_unload();
  read_psx_keybinds(keybinds.c_str());
  EXPECT_EQ(psx_keybind_get(keybinds.c_str(), 0, 0, 0), 0) << "keybinds.ini read back";
  EXPECT_EQ(psx_keybind_get(keybinds.c_str(), 0, 6, 1), q);
  EXPECT_FALSE(m->capture_active) << "a right-click arms nothing";

  // A key in both slots of one input is listed once, in input order.
  auto copy = std::make_unique<LauncherModel>(*m);
  LauncherModel& texts = *copy;
  copy_text_bounded(texts.first_key_texts[0][5], 32, "J");
  copy_text_bounded(texts.second_key_texts[0][5], 32, "J");
  copy_text_bounded(texts.first_key_texts[0][7], 32, "J");
  // J now sits in both slots of input 5, Circle, and in the first slot of input 7, Square. Asked
  // from Circle's first slot, the list still names Circle for its other slot; asked from Square,
  // it names Circle once. key_text_uses counts slots instead of inputs and so gives 3.
  EXPECT_EQ(also_bound_list(&texts, 0, 5, 0), "Circle, Square");
  EXPECT_EQ(also_bound_list(&texts, 0, 7, 0), "Circle");
  EXPECT_EQ(key_text_uses(&texts, 0, "J"), 3);

  // Right-clicking an unbound first slot does nothing.
  const std::string before = corvael_test::read_text(keybinds);
  click("Up/0", draw, 1);
  EXPECT_EQ(corvael_test::read_text(keybinds), before);

  click("Circle/0", draw);
  EXPECT_TRUE(m->capture_active);
  EXPECT_TRUE(has("Map a key to Circle (Esc cancels, Backspace unbinds)"));
}

TEST_F(Sections, ControllerPageDeadZoneRangesAndSavedLine) {
  auto draw = [&] { draw_controller_page(m.get(), theme); };
  // 80 does not fit the usual 0..50 slider, so the range widens to 0..100; at 40 it returns to
  // 0..50.
  m->settings.deadzone[0] = 80;
  frame(draw);
  EXPECT_TRUE(has("Deadzone 0..100"));
  model_set_deadzone(m.get(), 0, 40);
  frame(draw);
  EXPECT_TRUE(has("Deadzone 0..50"));
  EXPECT_TRUE(find("Rename Gamepad")->disabled) << "a keyboard player has no gamepad to rename";
  EXPECT_TRUE(find("Delete Gamepad")->disabled);

  click("Save Profile", draw);
  EXPECT_TRUE(has("Input Profile Saved!"));
  // The third argument is the time the frame takes. 2.0 s stays inside the 2.5 s the line is
  // shown; another 0.6 s makes 2.6 s and passes it.
  frame(draw, nullptr, 2.0f);
  EXPECT_TRUE(has("Input Profile Saved!"));
  frame(draw, nullptr, 0.6f);
  EXPECT_FALSE(has("Input Profile Saved!")) << "gone after 2.5 s";
}

TEST_F(Sections, NoGamepadListsNoneKeyboardAndADisabledLine) {
  auto draw = [&] { draw_controller_page(m.get(), theme); };
  frame(draw);
  click("Input source", draw);
  EXPECT_TRUE(has("None"));
  EXPECT_TRUE(has("Keyboard"));
  ASSERT_NE(find("(no gamepad connected)"), nullptr);
  EXPECT_TRUE(find("(no gamepad connected)")->disabled);
}

TEST_F(Sections, GamepadNamesRefuseLineBreaksBracketsAndEquals) {
  for (const char* bad : {"a\rb", "a\nb", "[pad]", "a=b", ""}) EXPECT_FALSE(gamepad_name_allowed(bad)) << bad;
  EXPECT_TRUE(gamepad_name_allowed("Living room pad"));
  // A refused rename leaves input.ini and the label alone.
  model_set_input_device(m.get(), 0, 2, 7, "Pad", "03000000feed0000beef000001000000");
  launcher_rename_gamepad(m.get(), 1, "Good name");
  EXPECT_STREQ(m->gamepad_label[0], "Good name");
  // Written as it stands, this name would end its line in input.ini and begin a new one with
  // "[x]", which a reader of the file takes for a section. The search below looks for exactly that
  // text.
  launcher_rename_gamepad(m.get(), 1, "bad\n[x]=y");
  EXPECT_STREQ(m->gamepad_label[0], "Good name");
  const std::string ini = corvael_test::read_text(cwd.at("input.ini"));
  EXPECT_EQ(ini.find("[x]"), std::string::npos) << ini;
}

TEST_F(Sections, SettingsSectionRegistry) {
  const FamilyDescriptor* f = m->family;
  ASSERT_NE(f, nullptr);
  // A null result covers two cases: a section missing from the registry and one that is registered
  // but not visible for this model. That is why the model is passed along.
  EXPECT_NE(find_visible_section(f->settings_sections, f->settings_section_count, "video", m.get()), nullptr);
  EXPECT_EQ(find_visible_section(f->settings_sections, f->settings_section_count, "game", m.get()), nullptr)
      << "in the registry but not on the page";
  EXPECT_EQ(find_visible_section(f->settings_sections, f->settings_section_count, "input", m.get()), nullptr)
      << "two seats: no multitap";
  EXPECT_EQ(find_visible_section(f->dashboard_sections, f->dashboard_section_count, "identity", m.get()), nullptr);
}

// ---- paths -------------------------------------------------------------------------------------

TEST(FolderUrls, EncodingAndChecks) {
  // "." and ".." are resolved in the text alone, so /a/./b/../c gives /a/c without touching the
  // disk. A drive keeps its colon only when a separator follows: "C:/games" does, while "C:x" is
  // an ordinary name and gets %3A. A relative path is given a leading slash.
  const struct {
    const char* path;
    const char* url;
  } cases[] = {
      {"/home/u/My Mods", "file:///home/u/My%20Mods"}, {"C:x", "file:///C%3Ax"},
      {"C:/games", "file:///C:/games"},                 {"/a/./b/../c", "file:///a/c"},
      {"/x/\xC3\x9C", "file:///x/%C3%9C"},              {"/a#b\\c", "file:///a%23b%5Cc"},
      {"mods/x", "file:///mods/x"},                     {"", "file:///"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_url_from_path(c.path), c.url) << c.path;

  corvael_test::TempDir dir;
  const std::string folder = dir.file("My Mods");
  fs::create_directories(folder);
  std::string url, error;
  EXPECT_TRUE(folder_file_url(folder.c_str(), &url, &error));
  EXPECT_EQ(url, file_url_from_path(folder));
  EXPECT_NE(url.find("My%20Mods"), std::string::npos);
  EXPECT_TRUE(error.empty());
  corvael_test::write_file(dir.file("plain.txt"), std::string("x"));
  EXPECT_FALSE(folder_file_url(dir.file("plain.txt").c_str(), &url, &error));
  EXPECT_EQ(error, "The selected folder does not exist.");
  // url still held the address from the successful call above, so this shows that a failure clears
  // the output instead of leaving the old one.
  EXPECT_TRUE(url.empty());
  EXPECT_FALSE(folder_file_url(dir.file("missing").c_str(), &url, &error));
  EXPECT_EQ(error, "The selected folder does not exist.");
  EXPECT_FALSE(folder_file_url("", &url, &error));
  EXPECT_EQ(error, "No folder selected.");
  EXPECT_FALSE(folder_file_url(nullptr, &url, &error));
}

// The audio box from the host's own configuration: the output devices SDL's driver reports (the
// dummy driver's one here), a choice stored by name, and the language row only with languages.
TEST_F(Sections, AudioOffersTheDriversDevicesAndTheGamesLanguages) {
  // Has to come before the first device query, since SDL chooses its audio driver when audio is
  // initialised.
  setenv("SDL_AUDIO_DRIVER", "dummy", 1);
  std::vector<std::string> devices;
  launcher_audio_device_names(&devices);
  ASSERT_FALSE(devices.empty()) << "the dummy driver reports a playback device";
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the "a"
  // of "ais" would become part of \xA7.
  const char* const languages[] = {"English", "Fran\xC3\xA7" "ais", "de"};
  LauncherHostInputs in;
  in.players = 1;
  in.language_names = languages;
  in.language_count = 3;
  std::vector<const char*> names;
  // names holds pointers into the strings of devices, so devices must neither change nor go away
  // while the config is in use.
  for (const std::string& d : devices) names.push_back(d.c_str());
  in.audio_device_names = names.data();
  in.audio_device_count = (int)names.size();
  LauncherHostConfig cfg;
  build_launcher_host_config(&cfg, in);
  ASSERT_EQ(cfg.audio_device_count, (int)devices.size());
  // Replaces the fixture's model. The draw lambda reads m at each call, so it follows this change
  // and the one at the end of the test.
  m = launcher_test::model_of(cfg);
  auto draw = [&] { draw_audio_section(m.get(), theme); };
  frames(2, draw);
  ASSERT_TRUE(has("Output device"));
  EXPECT_STREQ(model_audio_device_label(m.get()), "(system default)");
  click("Output device", draw);
  frames(2, draw);
  // While the list is open its entries are reported as "Output device=" plus the name, which sets
  // them apart from the row itself.
  ASSERT_TRUE(has("Output device=" + devices[0]));
  click("Output device=" + devices[0], draw);
  EXPECT_EQ(std::string(m->settings.audio_output_device), devices[0]);
  click("Output device", draw);
  frames(2, draw);
  click("Output device=(system default)", draw);
  EXPECT_STREQ(m->settings.audio_output_device, "");

  EXPECT_TRUE(has("Language=English"));
  // Each click moves one language on: index 0 to 1, then to 2, "de". The third click below passes
  // the last of the three and returns to 0.
  click("Language", draw);
  click("Language", draw);
  frames(1, draw);
  EXPECT_EQ(m->settings.language_index, 2);
  EXPECT_TRUE(has("Language=de"));
  click("Language", draw);
  EXPECT_EQ(m->settings.language_index, 0) << "the cycle wraps";

  // Without a list neither row is drawn.
  LauncherHostConfig none = cfg;
  none.audio_device_names = nullptr;
  none.audio_device_count = 0;
  none.language_names = nullptr;
  none.language_count = 0;
  m = launcher_test::model_of(none);
  frames(2, draw);
  EXPECT_FALSE(has("Output device"));
  EXPECT_FALSE(has("Language"));
  EXPECT_FALSE(has("LOCALIZATION"));
}

TEST(LauncherPaths, ResolveAndSameFile) {
  EXPECT_EQ(launcher_resolve_path("/abs/x"), "/abs/x");
  EXPECT_EQ(launcher_resolve_path("C:\\games\\x"), "C:/games/x");
  // Only the end of the result is compared, because the folder a relative path is resolved against
  // depends on where the test runs.
  const std::string rel = launcher_resolve_path("assets\\img\\pad.tga");
  EXPECT_EQ(rel.substr(rel.size() - std::strlen("/assets/img/pad.tga")), "/assets/img/pad.tga");
  corvael_test::TempDir dir;
  corvael_test::write_file(dir.file("a.bin"), std::string("x"));
  // The two spellings differ as text but name one file, so a comparison of strings alone would
  // fail here.
  EXPECT_TRUE(launcher_same_file(dir.file("a.bin"), dir.file("./a.bin").c_str()));
  EXPECT_FALSE(launcher_same_file(dir.file("a.bin"), dir.file("b.bin").c_str()));
  EXPECT_FALSE(launcher_same_file(dir.file("a.bin"), ""));
}

}  // namespace
