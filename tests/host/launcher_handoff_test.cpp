// The launcher hand-off with a scripted launcher in place of the window: what the record shows,
// what each launcher result does to settings.toml, bios.cfg and disc.cfg in a temporary data
// folder, and the value conversions both ways.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/bios_setup.h"
#include "host/cmdline.h"
#include "host/launcher_handoff.h"
#include "host/launcher_host.h"
#include "host/quality_preset.h"
#include "config/game_config.h"
#include "host/startup.h"
#include "launcher/launcher_script.h"
#include "launcher/launcher_window.h"
#include "launcher/launcher_settings.h"
#include "lobby/lan_lobby.h"
#include "lobby/lobby_page_ops.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

struct Script {
  int result = -1;
  int calls = 0;
  std::string title;
  LauncherStartState seen{};
  std::function<void(LauncherStartState*, char*)> change;
  std::function<void(LauncherSettings*)> settings;  // what the pages left beside the record
  std::vector<std::string> languages;               // the language list the launcher was given
  int language_index = -1;                          // and the index it opened on
  int preset = -1;                                  // and the preset
  std::function<void(LauncherHostConfig*, LauncherSettings*)> pages;  // the pages, with the configuration
  std::string header = "(none)";                                      // the game title it was given
};
Script g_script;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The scripted launcher: records what it was shown (through the record conversion both ways),
// applies the script's changes, answers.
int run_window(const char* title, LauncherSettings* settings, LauncherHostConfig* cfg, const char*, char* out,
               size_t) {
  ++g_script.calls;
  g_script.languages.clear();
  for (int i = 0; cfg && i < cfg->language_count; ++i) g_script.languages.push_back(cfg->language_names[i]);
  g_script.language_index = settings->language_index;
  g_script.preset = settings->quality_preset;
  g_script.title = title;
  g_script.header = cfg && cfg->game_title ? cfg->game_title : "(none)";
  LauncherStartState st{};
  launcher_start_from_settings(*settings, &st);
  g_script.seen = st;
  if (g_script.change) g_script.change(&st, out);
  launcher_settings_from_start(st, settings);
  if (g_script.settings) g_script.settings(settings);
  if (g_script.pages) g_script.pages(cfg, settings);
  return g_script.result;
}

namespace {

class Handoff : public ::testing::Test {
 protected:
  fs::path dir;
  std::string program;
  char* argv[2] = {};
  HostStartup s;
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvael-handoff-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    program = (dir / "corvael").string();
    argv[0] = program.data();
    g_host_argc = 1;
    g_host_argv = argv;
    s.argc = 1;
    s.argv = argv;
    s.data_dir = dir;
    s.settings_path = dir / "settings.toml";
    s.state_dir = dir;
    g_script = Script{};
  }
  void TearDown() override {
    g_host_argc = 0;
    g_host_argv = nullptr;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST_F(Handoff, ClosingSavesTheSettingsKeepingUnknownKeysAndExitsZero) {
  std::ofstream(s.settings_path) << "[custom]\nkeep = 1\n\n[video]\nwindow_width = 1920\n";
  s.settings.window_width = 640;
  s.pad_hotkey[0] = 50;
  s.pad_hotkey[1] = 1001;
  s.game_name = "Demo";
  g_script.result = 1;
  testing::internal::CaptureStdout();
  const int code = launcher_handoff(s);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("corvael: launcher closed; exiting.\n"), std::string::npos) << out;
  EXPECT_EQ(g_script.calls, 1);
  EXPECT_EQ(g_script.title, "Demo - Launcher");
  EXPECT_EQ(g_script.seen.window_scale, 2);
  EXPECT_EQ(g_script.seen.window_width, 640);
  EXPECT_EQ(g_script.seen.pad_hotkey[0], 1272) << "50 is not a pad code: the default";
  EXPECT_EQ(g_script.seen.pad_hotkey[1], 1001);
  EXPECT_EQ(g_script.seen.deadzone_percent[0], 10);
  const std::string text = read_text(s.settings_path);
  EXPECT_NE(text.find("[custom]\nkeep = 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("1920"), std::string::npos) << text;
  EXPECT_EQ(read_user_settings(s.settings_path).window_width, 640);
}

TEST_F(Handoff, PlayWithoutBiosClearsTheChoiceAndTakesTheLauncherValues) {
  std::ofstream(dir / "bios.cfg") << "old/SCPH1001.BIN\n";
  std::ofstream(dir / "game.cue") << "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
  g_script.result = 0;
  g_script.change = [this](LauncherStartState* st, char* relaunch) {
    st->bios_path[0] = 0;
    st->pad_hotkey[0] = 50;
    st->pad_hotkey[3] = 1001;
    st->deadzone_percent[0] = 20;
    st->window_width = 960;
    st->aspect = 1;
    std::snprintf(relaunch, 1024, "%s", (dir / "game.cue").c_str());
  };
  EXPECT_EQ(launcher_handoff(s), -1) << "the game start follows";
  EXPECT_FALSE(fs::exists(dir / "bios.cfg")) << "the built-in BIOS removes the choice, as the launcher does";
  EXPECT_EQ(s.options.bios_path, "bios/openbios.bin");
  EXPECT_FALSE(s.options.bios_given);
  EXPECT_EQ(s.pad_hotkey[0], 1272u);
  EXPECT_EQ(s.pad_hotkey[3], 1001u);
  EXPECT_EQ(s.pad_deadzone[0], 6553);
  EXPECT_EQ(s.settings.window_width, 960);
  EXPECT_EQ(s.settings.aspect_num, 16);
  EXPECT_EQ(read_text(dir / "disc.cfg"), "game.cue\n");
  EXPECT_TRUE(s.options.has_disc_path);
  EXPECT_EQ(read_user_settings(s.settings_path).window_width, 960);
}

// The Fullscreen, Screen model, FMV filtering and Perspective textures rows: the launcher opens on
// the value in force (the player's, else the game's default) and a changed row is stored in
// settings.toml and handed to the game; a row left at the game's default stores nothing.
TEST_F(Handoff, TheDisplayRowsReachSettingsAndTheGame) {
  s.has_game = true;
  s.game.project_root = dir;
  s.game.runtime.crt_filter = 1;
  s.game.runtime.fmv_filter = 2;
  s.game.runtime.perspective_texturing = true;
  g_script.result = 0;
  EXPECT_EQ(launcher_handoff(s), -1);
  EXPECT_EQ(g_script.seen.screen_model, 1);
  EXPECT_EQ(g_script.seen.fmv_filter, 3) << "sharp, in the launcher's coding";
  EXPECT_EQ(g_script.seen.perspective_textures, 1);
  EXPECT_EQ(g_script.seen.fullscreen, 0);
  UserSettings stored = read_user_settings(s.settings_path);
  EXPECT_FALSE(stored.crt_filter_set);
  EXPECT_FALSE(stored.fmv_filter_set);
  EXPECT_FALSE(stored.perspective_texturing_set);

  g_script.settings = [](LauncherSettings* ls) {
    ls->fullscreen_mode = 2;
    ls->screen_model = 3;
    ls->fmv_filter = 4;
    ls->perspective_textures = 0;
  };
  EXPECT_EQ(launcher_handoff(s), -1);
  stored = read_user_settings(s.settings_path);
  EXPECT_EQ(stored.fullscreen, 2);
  EXPECT_EQ(stored.crt_filter, 3);
  EXPECT_EQ(stored.fmv_filter, 3) << "bicubic";
  EXPECT_TRUE(stored.perspective_texturing_set);
  EXPECT_FALSE(stored.perspective_texturing);
  EXPECT_EQ(s.settings.fullscreen, 2);
  EXPECT_EQ(s.settings.crt_filter, 3);
  EXPECT_EQ(s.settings.fmv_filter, 3);
}

// A game's own defaults (game.toml) with no settings.toml: the launcher shows them, PLAY left
// alone stores none of them (the game keeps following game.toml) and starts with them; a row the
// player changes is stored and handed to the game.
TEST_F(Handoff, TheGamesOwnDefaultsAreShownAndKeptUntilARowChanges) {
  s.has_game = true;
  s.game.project_root = dir;
  RuntimeOptions& rt = s.game.runtime;
  rt.antialiasing = false;
  rt.scanlines = true;
  rt.texture_filtering = 1;
  rt.spu_hq = true;
  for (int p = 0; p < 4; ++p) {
    s.pad_deadzone[p] = 10000;
    s.pad_mode[p] = 2;
  }
  g_script.result = 0;
  EXPECT_EQ(launcher_handoff(s), -1);
  EXPECT_EQ(g_script.seen.antialiasing, 0);
  EXPECT_EQ(g_script.seen.scanlines, 1);
  EXPECT_EQ(g_script.seen.texture_filter, 1) << "bilinear";
  EXPECT_EQ(g_script.seen.spu_hq, 1);
  EXPECT_EQ(g_script.seen.deadzone_percent[0], 31);
  EXPECT_EQ(g_script.seen.pad_mode[0], 2) << "digital";
  UserSettings stored = read_user_settings(s.settings_path);
  EXPECT_FALSE(stored.antialiasing_set || stored.scanlines_set || stored.texture_filtering_set || stored.spu_hq_set ||
               stored.pad_deadzone_set[0] || stored.pad_mode_set[0]);
  EXPECT_EQ(s.pad_deadzone[0], 10000) << "the dead zone shown as a percentage is kept exactly";
  EXPECT_EQ(s.pad_mode[0], 2);

  g_script.settings = [](LauncherSettings* ls) {
    ls->scanlines_on = 0;
    ls->pad_type[1] = 1;
  };
  EXPECT_EQ(launcher_handoff(s), -1);
  stored = read_user_settings(s.settings_path);
  EXPECT_TRUE(stored.scanlines_set);
  EXPECT_FALSE(stored.scanlines);
  EXPECT_TRUE(stored.pad_mode_set[1]);
  EXPECT_EQ(stored.pad_mode[1], 1);
  EXPECT_EQ(s.pad_mode[1], 1) << "analog for player 2 from now on";
  EXPECT_FALSE(stored.antialiasing_set || stored.pad_mode_set[0]);
}

// The built-in demo's header names it; another disc without a game.toml has no title (the
// launcher's own fallback says so).
TEST_F(Handoff, TheDemoHasItsTitleAndAnUnknownDiscNone) {
  g_script.result = 1;
  EXPECT_EQ(launcher_handoff(s), 0);
  EXPECT_EQ(g_script.header, "Corvael Demo");
  s.disc_path = (dir / "corvael-demo.cue").string();
  EXPECT_EQ(launcher_handoff(s), 0);
  EXPECT_EQ(g_script.header, "Corvael Demo");
  s.disc_path = (dir / "game.cue").string();
  EXPECT_EQ(launcher_handoff(s), 0);
  EXPECT_EQ(g_script.header, "(none)");
}

// A game's languages: game.toml's list by label, then the codes its translation files carry; the
// launcher opens on the language in force, and its choice (with the output device) is the game's
// and is stored in settings.toml.
TEST_F(Handoff, TheGamesLanguagesAndTheOutputDeviceReachTheGame) {
  s.has_game = true;
  s.game.project_root = dir;
  s.game.runtime.languages = {{"en", "English"}, {"fr", "Fran\xC3\xA7" "ais"}};
  s.language = "fr";
  fs::create_directories(dir / "translations");
  std::ofstream(dir / "translations" / "a.toml")
      << "[[entry]]\nsrc_hex = \"82A0\"\nen = \"A\"\nde = \"A\"\nterm = \"nul\"\n"
         "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"3412\"\nes_hex = \"0000\"\n";
  std::ofstream(dir / "translations" / "b.toml") << "this is = = not toml\n";
  g_script.result = 0;
  g_script.settings = [](LauncherSettings* ls) {
    ls->language_index = 2;
    std::snprintf(ls->audio_output_device, sizeof ls->audio_output_device, "%s", "Desk speakers");
  };
  EXPECT_EQ(launcher_handoff(s), -1);
  EXPECT_EQ(g_script.languages, (std::vector<std::string>{"English", "Fran\xC3\xA7" "ais", "de", "es"}));
  EXPECT_EQ(g_script.language_index, 1) << "the language in force";
  EXPECT_EQ(s.language, "de");
  const UserSettings stored = read_user_settings(s.settings_path);
  EXPECT_EQ(stored.language, "de");
  EXPECT_EQ(stored.output_device, "Desk speakers");
  EXPECT_EQ(s.settings.output_device, "Desk speakers");

  // Without a game there is no list, and the language is left as it is.
  s.has_game = false;
  g_script.settings = nullptr;
  EXPECT_EQ(launcher_handoff(s), -1);
  EXPECT_TRUE(g_script.languages.empty());
  EXPECT_EQ(s.language, "de");
}

// The game's graphics presets in the launcher's preset block: the presets it has, the detected
// one, a pick that sets the rows and becomes the game's (its values and settings.toml's preset).
TEST_F(Handoff, APresetPickedInTheLauncherIsTheGames) {
  s.has_game = true;
  HostPresetState& st = g_host_presets;
  st = HostPresetState{};
  GameQualityPreset low, high;
  low.name = "low";
  low.options.texture_filtering = 0;
  low.options.fmv_filter = 0;
  low.keys = {"texture_filtering", "fmv_filter"};
  high.name = "high";
  high.options.texture_filtering = 3;
  high.options.fmv_filter = 3;
  high.keys = {"texture_filtering", "fmv_filter"};
  st.presets = {low, high};
  st.governed_keys = {"texture_filtering", "fmv_filter"};
  st.available = true;
  st.current = st.decision.preset = st.decision.base = 0;
  st.detected = st.decision.detected = 2;
  st.decision.summary = "4 cores, llvmpipe";
  int mask = -1, recommended = -1;
  std::string summary;
  g_script.result = 0;
  g_script.pages = [&](LauncherHostConfig* cfg, LauncherSettings* ls) {
    mask = cfg->presets_available;
    recommended = cfg->recommended_preset;
    summary = cfg->host_summary ? cfg->host_summary : "";
    ASSERT_NE(cfg->apply_preset, nullptr);
    EXPECT_EQ(cfg->apply_preset(2, ls), 0) << "no medium preset";
    ASSERT_EQ(cfg->apply_preset(3, ls), 1);
    EXPECT_EQ(ls->texture_filter, 3);
    EXPECT_EQ(ls->fmv_filter, 4);
    ls->quality_preset = ls->quality_preset_base = 3;
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(launcher_handoff(s), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(mask, 0b101);
  EXPECT_EQ(recommended, 3);
  EXPECT_EQ(summary, "4 cores, llvmpipe");
  EXPECT_EQ(g_script.preset, 1) << "the preset in force, low";
  EXPECT_NE(out.find("corvael: graphics preset high (chosen in the launcher)"), std::string::npos) << out;
  EXPECT_EQ(s.game.runtime.texture_filtering, 3);
  EXPECT_EQ(s.game.runtime.fmv_filter, 3);
  EXPECT_EQ(read_user_settings(s.settings_path).quality_preset, "high");
  st = HostPresetState{};
}

TEST_F(Handoff, OtherResultsChangeNothing) {
  std::ofstream(dir / "bios.cfg") << "keep.bin\n";
  // 2: the launcher could not open (it said why, naming --no-launcher): the program ends with 2.
  for (int result : {2, -1, 7}) {
    g_script.result = result;
    g_script.change = [](LauncherStartState* st, char*) { st->window_width = 300; };
    EXPECT_EQ(launcher_handoff(s), result == 2 ? 2 : -1);
    EXPECT_FALSE(fs::exists(s.settings_path)) << result;
    EXPECT_EQ(read_text(dir / "bios.cfg"), "keep.bin\n");
    EXPECT_EQ(s.settings.window_width, 1280);
  }
  // Shown again after a match, they end the program as a close does (no game start).
  launcher_shown_after_match = true;
  for (int result : {2, -1, 7}) EXPECT_EQ(launcher_handoff(s), 0) << result;
  launcher_shown_after_match = false;
  EXPECT_FALSE(fs::exists(s.settings_path));
}

TEST_F(Handoff, LobbyLaunchTakesTheMatchAndItsSessionBios) {
  std::ofstream(dir / "bios.cfg") << "mine.bin\n";
  // The pages take the lobby's launch into the settings and reset the lobby's copy before the
  // launcher closes: the hand-off sees only what the settings carry.
  static NetplayLaunchSettings p;
  std::memset(&p, 0, sizeof p);
  p.active = 1;
  p.local_slot = 1;
  p.seats = 1;
  p.slot_count = 1;  // both seat counts below 2: the game's players
  p.occupied_mask = 3;
  p.session_id = 9;
  p.force_input_relay = 1;
  p.from_lobby = 1;
  const int32_t table[9] = {1, 0, -1, -1, -1, -1, -1, -1, -1};
  std::memcpy(p.slot_seats, table, sizeof table);
  std::snprintf(p.bind, sizeof p.bind, "0.0.0.0:0");
  std::snprintf(p.peer, sizeof p.peer, "10.0.0.2:7790");
  g_script.settings = [](LauncherSettings* out) { netplay_settings_from_launch(p, &out->netplay); };
  std::memset(&pending_lan_launch(), 0, sizeof(NetplayLaunchSettings));
  s.players = 4;
  g_script.result = 0;
  // A retail session BIOS that this machine cannot supply stops the launch before anything is saved.
  lan_set_session_bios("scph1001", 0x1234abcd);
  testing::internal::CaptureStderr();
  EXPECT_EQ(launcher_handoff(s), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("corvael: session BIOS scph1001 (crc 1234abcd) required but no validated dump found"),
            std::string::npos)
      << err;
  EXPECT_STREQ(lan_session_bios_name(), "");
  EXPECT_FALSE(fs::exists(s.settings_path));
  EXPECT_EQ(s.options.netplay.enabled, 0);

  lan_set_session_bios("openbios", 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(launcher_handoff(s), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("corvael: netplay session BIOS = the open-source BIOS (match only; preference unchanged)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("corvael: launcher netplay slot=1 slots=4 mask=0x3 bind=0.0.0.0:0 peer=10.0.0.2:7790 "
                     "session=9\n"),
            std::string::npos)
      << out;
  const NetplaySettings& n = s.options.netplay;
  EXPECT_EQ(n.enabled, 1);
  EXPECT_EQ(n.force_input_relay, 1);
  EXPECT_EQ(n.has_port_map, 1);
  EXPECT_EQ(n.port_map[0], 1) << "slot 0 drives the pad of the seat it was given";
  EXPECT_EQ(n.port_map[1], 0);
  EXPECT_EQ(n.port_map[2], -1);
  EXPECT_EQ(s.options.bios_path, "bios/openbios.bin");
  lan_set_session_bios("", 0);
  g_script.settings = nullptr;
}

// Shown again after a match that ran on a session BIOS (the BIOS option of that match alone): the
// launcher offers the player's own choice from bios.cfg, and a close keeps what the in-game menu
// wrote to settings.toml during the match.
TEST_F(Handoff, AfterAMatchTheLauncherOffersTheOwnBiosAndKeepsTheMenusSettings) {
  const fs::path own = dir / "own.bin", session = dir / "session.bin";
  const std::string image = read_text(corvael_test::build_dir() + "/bios/corvael-boot.bin");
  ASSERT_FALSE(image.empty());
  std::ofstream(own, std::ios::binary) << image;
  std::ofstream(session, std::ios::binary) << image;
  std::ofstream(dir / "bios.cfg") << own.string() << "\n";
  s.options.bios_path = session.string();
  s.options.bios_given = true;
  s.settings.scanlines = false;
  s.settings.scanlines_set = true;
  std::ofstream(s.settings_path) << "[video]\nscanlines = true\n";  // the in-game menu's save
  g_script.result = 1;
  launcher_shown_after_match = true;
  testing::internal::CaptureStdout();
  const int code = launcher_handoff(s);
  testing::internal::GetCapturedStdout();
  launcher_shown_after_match = false;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fs::path(g_script.seen.bios_path), fs::weakly_canonical(own));
  EXPECT_TRUE(g_script.seen.scanlines);
  EXPECT_TRUE(read_user_settings(s.settings_path).scanlines);
  EXPECT_EQ(read_text(dir / "bios.cfg"), own.string() + "\n");
}

// A netplay hand-off start, then two more starts, over a hand-edited file: each save leaves a
// file that parses (so every key is there once), keeps the comment and the unknown key, and
// carries the renderer, audio rate and high-quality switch the pages chose into the next start.
TEST_F(Handoff, NetplayStartThenTwoMoreKeepTheFileWhole) {
  std::ofstream(s.settings_path) << "# my own note\n[video]\nrenderer = \"opengl\"\nmine = 3\n[audio]\nfrequency = 32000\n";
  static NetplayLaunchSettings p;
  std::memset(&p, 0, sizeof p);
  p.active = 1;
  p.local_slot = 0;
  p.seats = 2;
  p.slot_count = 2;
  p.session_id = 5;
  p.from_lobby = 1;
  std::snprintf(p.bind, sizeof p.bind, "0.0.0.0:0");
  std::snprintf(p.peer, sizeof p.peer, "127.0.0.1:7790");
  lan_set_session_bios("openbios", 0);
  const struct {
    bool netplay;
    int renderer_index, rate, hq;
  } starts[] = {{true, 2, 48000, 1}, {false, 0, 32040, 0}, {false, 1, 44100, 1}};
  int shown_rate = 32000, shown_renderer = 1, shown_hq = 0;
  for (const auto& st : starts) {
    s.settings = read_user_settings(s.settings_path);
    ASSERT_FALSE(s.settings.parse_failed);
    s.renderer = s.settings.renderer_set ? s.settings.renderer : 1;
    s.options = StartupOptions{};
    std::memset(&pending_lan_launch(), 0, sizeof(NetplayLaunchSettings));
    g_script = Script{};
    g_script.result = 0;
    g_script.settings = [&](LauncherSettings* out) {
      EXPECT_EQ(out->renderer_index, shown_renderer);
      EXPECT_EQ(out->audio_sample_rate, shown_rate);
      EXPECT_EQ(out->spu_high_quality, shown_hq);
      out->renderer_index = st.renderer_index;
      out->audio_sample_rate = st.rate;
      out->spu_high_quality = st.hq;
      if (st.netplay) netplay_settings_from_launch(p, &out->netplay);
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(launcher_handoff(s), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.options.netplay.enabled, st.netplay ? 1 : 0);
    EXPECT_EQ(s.options.renderer, st.renderer_index) << "the chosen renderer is the one the game starts with";
    const std::string text = read_text(s.settings_path);
    const UserSettings back = read_user_settings(s.settings_path);
    ASSERT_FALSE(back.parse_failed) << text;
    EXPECT_EQ(back.renderer, st.renderer_index) << text;
    EXPECT_EQ(back.frequency, st.rate) << text;
    EXPECT_EQ(back.spu_hq, st.hq != 0) << text;
    EXPECT_NE(text.find("# my own note\n[video]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mine = 3\n"), std::string::npos) << text;
    shown_renderer = st.renderer_index;
    shown_rate = st.rate;
    shown_hq = st.hq;
  }
  lan_set_session_bios("", 0);
}

TEST(LauncherConversions, BothWays) {
  const struct {
    int width, scale;
  } sizes[] = {{1280, 4}, {2560, 4}, {640, 2}, {960, 3}, {300, 1}, {639, 1}, {0, 1}};
  for (const auto& c : sizes) EXPECT_EQ(launcher_window_scale(c.width), c.scale) << c.width;

  EXPECT_EQ(launcher_aspect(21, 9), 2);
  EXPECT_EQ(launcher_aspect(16, 9), 1);
  EXPECT_EQ(launcher_aspect(4, 3), 0);
  int num = 0, den = 0;
  launcher_aspect_back(2, &num, &den);
  EXPECT_EQ(num * 100 + den, 2109);
  launcher_aspect_back(7, &num, &den);
  EXPECT_EQ(num * 100 + den, 403);

  const struct {
    int mode, shown;
  } vs[] = {{0, 2}, {-1, 3}, {1, 1}, {2, 1}};
  for (const auto& c : vs) EXPECT_EQ(launcher_vsync(c.mode), c.shown) << c.mode;
  EXPECT_EQ(launcher_vsync_back(2, 1), 0);
  EXPECT_EQ(launcher_vsync_back(3, 1), -1);
  EXPECT_EQ(launcher_vsync_back(1, 2), 2) << "variable refresh stays";
  EXPECT_EQ(launcher_vsync_back(1, 0), 1);
  EXPECT_EQ(launcher_vsync_back(9, -1), -1);

  EXPECT_EQ(launcher_deadzone_percent(3277), 10);
  EXPECT_EQ(launcher_deadzone_back(10), 3276);

  char name[40];
  EXPECT_EQ(launcher_device_kind("none", name), 0);
  EXPECT_EQ(launcher_device_kind("keyboard", name), 1);
  EXPECT_EQ(launcher_device_kind("auto", name), 2);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(launcher_device_kind(std::string(60, 'p'), name), 2);
  EXPECT_EQ(std::string(name), std::string(39, 'p'));
  EXPECT_EQ(launcher_device_back(2, "", "keyboard"), "gamepad");
  EXPECT_EQ(launcher_device_back(2, "", "Pad X"), "Pad X");
  EXPECT_EQ(launcher_device_back(2, "Pad Y", "none"), "Pad Y");
  EXPECT_EQ(launcher_device_back(0, "Pad Y", "Pad X"), "none");
}

}  // namespace
