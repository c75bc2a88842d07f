// settings.toml reader and writer, the controller-key rewrite and atomic publication.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "config/atomic_file.h"
#include "config/user_settings.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using corvael_test::read_text;
using corvael_test::TempDir;
using corvael_test::write_file;

namespace {

// The exact start of a file laid out afresh, up to and including the [video] heading. Tests join
// it with the expected remainder and compare whole files, so a change to the writer's wording or
// blank lines has to be made here as well. With no keys set, the text continues directly with a
// blank line and [audio].
const char* kHeader =
    "# corvael user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n\n[video]\n";

// Uses the same file name each time, so a loop can pass one folder for many cases, each replacing
// the text of the one before. Nothing is kept open between the cases.
UserSettings read_text_settings(TempDir& d, const std::string& text) {
  write_file(d.file("settings.toml"), text);
  return read_user_settings(d.file("settings.toml"));
}

}  // namespace

// A missing file is a normal first start and not an error, so parse_failed stays false. That
// separates it from a file which exists but cannot be used. An empty path is treated the same way.
// Index 0 of the pad arrays is player 1, who starts with the keyboard, while the last slot, index
// 4, starts with no device.
TEST(UserSettingsRead, NoFileGivesDefaults) {
  TempDir d;
  UserSettings s = read_user_settings(d.file("settings.toml"));
  EXPECT_EQ(s, UserSettings());
  EXPECT_FALSE(s.parse_failed);
  EXPECT_EQ(s.pad_device[0], "keyboard");
  EXPECT_EQ(s.pad_device[4], "none");
  EXPECT_EQ(read_user_settings(""), UserSettings());
}

TEST(UserSettingsRead, BrokenFileSetsParseFailedAndIsNeverWrittenBack) {
  TempDir d;
  // The third line lacks its closing bracket, while the renderer line before it is valid. A reader
  // that applied values as it went would return renderer = "vulkan" here.
  const std::string broken = "[video]\nrenderer = \"vulkan\"\n[audio\nfrequency = 48000\n";
  UserSettings s = read_text_settings(d, broken);
  EXPECT_TRUE(s.parse_failed);
  // The message is copied from the result because its wording is not the point of this test. With
  // that and the flag equal, the comparison demands defaults everywhere else.
  UserSettings expect;
  expect.parse_failed = true;
  expect.parse_error = s.parse_error;
  EXPECT_EQ(s, expect);  // nothing before the error is applied either
  std::string error;
  // The callback makes an ordinary change that would otherwise be saved. The update must fail and
  // name the file, because writing a record that holds only defaults plus player_name would
  // destroy the lines the user still has to repair. The comparison with `broken` proves that the
  // file is untouched.
  EXPECT_FALSE(update_user_settings(d.file("settings.toml"), [](UserSettings& u) {
    u.player_name = "x";
    u.player_name_set = true;
  }, &error));
  EXPECT_NE(error.find("settings.toml"), std::string::npos);
  EXPECT_EQ(read_text(d.file("settings.toml")), broken);

  // A folder where the file should be counts as broken too.
  fs::create_directory(d.file("dir.toml"));
  EXPECT_TRUE(read_user_settings(d.file("dir.toml")).parse_failed);
}

// A file that does not parse names where: the line, the column, the key (or table) and the
// TOML reader's problem; a value of a known key that cannot be used is named with its table, key,
// value and what the key accepts, and the key keeps its default.
TEST(UserSettingsRead, ParseErrorsAndIgnoredValuesAreNamed) {
  TempDir d;
  const struct {
    const char* text;
    const char* error;
  } broken[] = {
      {"[video]\nrenderer = \"opengl\"\nrenderer = \"software\"\n",
       "line 3, column 12, key [video] renderer: value (\"renderer\") already exists"},
      {"[video]\nwindow_width = 1280\nrenderer = \"x\xFF\"\n",
       "line 3, column 14, key [video] renderer: byte 0xFF is not UTF-8 text"},
      {"[video]\nwindow_width = \n", "line 2, column 16, key [video] window_width: missing value"},
      {"[video]\nrewind = true\n[video]\n", "line 3, column 1, table [video]: table (\"video\") already exists"},
  };
  // The columns count from 1 and point at the offending place: in renderer = "x\xFF" the quote is
  // column 12, x is 13 and the bad byte 14. For a repeated key it is the second value that is
  // pointed at, and for a missing value the end of the line.
  for (const auto& c : broken) {
    const UserSettings s = read_text_settings(d, c.text);
    EXPECT_TRUE(s.parse_failed) << c.text;
    // rfind with position 0 is a starts-with test, so the parser may add more text after the part
    // that is fixed here.
    EXPECT_EQ(s.parse_error.rfind(c.error, 0), 0u) << s.parse_error;
  }
  const struct {
    const char* text;
    const char* warning;
  } ignored[] = {
      {"[video]\nwindow_width = \"big\"", "settings.toml [video] window_width = \"big\" ignored (expects a whole number 640..7680)"},
      {"[video]\nwindow_width = 100", "settings.toml [video] window_width = 100 ignored (expects a whole number 640..7680)"},
      {"[video]\nrewind = \"yes\"", "settings.toml [video] rewind = \"yes\" ignored (expects true or false)"},
      {"[audio]\nfrequency = 12345", "settings.toml [audio] frequency = 12345 ignored (expects 32000, 32040, 44100 or 48000)"},
      {"[video]\nrenderer = \"vulcan\"",
       "settings.toml [video] renderer = \"vulcan\" ignored (expects \"software\", \"opengl\" or \"vulkan\")"},
      {"[video]\nscanline_strength = \"half\"", "settings.toml [video] scanline_strength = \"half\" ignored (expects a number)"},
      {"[video]\ninternal_resolution = \"9000\"", "settings.toml [video] internal_resolution = \"9000\" ignored (expects \"native\""},
      {"[assist]\nfast_forward_speed = 40", "settings.toml [assist] fast_forward_speed = 40 ignored (expects a whole number 2..16)"},
  };
  for (const auto& c : ignored) {
    const UserSettings s = read_text_settings(d, c.text);
    EXPECT_FALSE(s.parse_failed) << c.text;
    // Exactly one warning is required, so a value reported twice fails as well. ASSERT stops the
    // test before warnings[0] would be read from an empty list.
    ASSERT_EQ(s.warnings.size(), 1u) << c.text;
    EXPECT_EQ(s.warnings[0].rfind(c.warning, 0), 0u) << s.warnings[0];
  }
  // Accepted values name nothing.
  EXPECT_TRUE(read_text_settings(d, "[video]\nwindow_width = 1280\nrewind = true\n[audio]\nfrequency = 48000\n")
                  .warnings.empty());
}

// Keys differ in how they treat a value outside their range, and the cases pin that down.
// window_width = 639 is refused and stays unset, scanline_strength = 3 is clamped to 1.0,
// fullscreen = 7 counts as set with 0, and disc selected = 0 becomes 1. Letter case differs too:
// renderer "OpenGL" is refused, while "4K", "Display" and "Easy" are accepted.
TEST(UserSettingsRead, AcceptedRefusedSnappedAndClamped) {
  TempDir d;
  struct Case {
    std::string text;
    // The generic lambdas below take auto&, which becomes const UserSettings& through this
    // signature, so a check cannot change the record it looks at.
    std::function<void(const UserSettings&)> check;
  } cases[] = {
      {"[video]\nrenderer = \"OpenGL\"", [](auto& s) { EXPECT_FALSE(s.renderer_set); }},
      {"[video]\nrenderer = \"vulkan\"", [](auto& s) { EXPECT_EQ(s.renderer, 2); }},
      {"[video]\ninternal_resolution = \"4K\"", [](auto& s) { EXPECT_EQ(s.internal_resolution, 2160); }},
      {"[video]\ninternal_resolution = \"native\"", [](auto& s) { EXPECT_EQ(s.internal_resolution, 1); }},
      {"[video]\ninternal_resolution = \"Display\"", [](auto& s) { EXPECT_EQ(s.internal_resolution, -1); }},
      {"[video]\ninternal_resolution = 1", [](auto& s) { EXPECT_FALSE(s.internal_resolution_set); }},
      {"[video]\ninternal_resolution = \"1\"", [](auto& s) { EXPECT_FALSE(s.internal_resolution_set); }},
      {"[video]\ninternal_resolution = \"9000\"", [](auto& s) { EXPECT_FALSE(s.internal_resolution_set); }},
      {"[video]\ninternal_resolution = \"720px\"", [](auto& s) { EXPECT_FALSE(s.internal_resolution_set); }},
      {"[video]\nwindow_width = 639", [](auto& s) { EXPECT_FALSE(s.window_width_set); }},
      {"[video]\nwindow_width = 7680", [](auto& s) { EXPECT_EQ(s.window_width, 7680); }},
      {"[video]\nscanline_strength = 3", [](auto& s) { EXPECT_EQ(s.scanline_strength, 1.0); }},
      {"[video]\nscanline_strength = -0.2", [](auto& s) { EXPECT_EQ(s.scanline_strength, 0.0); }},
      {"[video]\nfullscreen = true", [](auto& s) { EXPECT_EQ(s.fullscreen, 1); }},
      {"[video]\nfullscreen = 7", [](auto& s) { EXPECT_TRUE(s.fullscreen_set && s.fullscreen == 0); }},
      {"[video]\nframe_interpolation_fps = 60", [](auto& s) { EXPECT_FALSE(s.frame_interpolation_fps_set); }},
      {"[video]\nframe_interpolation_fps = 120", [](auto& s) { EXPECT_EQ(s.frame_interpolation_fps, 120); }},
      {"[video]\naspect_ratio = \"32:9\"", [](auto& s) { EXPECT_EQ(s.aspect_num * 100 + s.aspect_den, 3209); }},
      {"[video]\naspect_ratio = \"33:9\"", [](auto& s) { EXPECT_FALSE(s.aspect_set); }},
      {"[video]\naspect_ratio = \"16:\"", [](auto& s) { EXPECT_FALSE(s.aspect_set); }},
      {"[video]\naspect_ratio = \"1:1\"", [](auto& s) { EXPECT_FALSE(s.aspect_set); }},
      {"[video]\nvsync = \"vrr\"\nturbo_loads = true", [](auto& s) {
         // turbo_loads is accepted inside [video], next to vsync. The writer never writes it, as
         // the write tests below show, so reading is the one direction checked for it.
         EXPECT_EQ(s.vsync, 2);
         EXPECT_TRUE(s.turbo_loads_set);
       }},
      {"[audio]\nfrequency = 22050", [](auto& s) { EXPECT_FALSE(s.frequency_set); }},
      {"[hotkeys]\nrewind_pad = 2098152\nfast_forward_pad = 2098151", [](auto& s) {
         // The two values are neighbours on either side of the upper limit: 2098151 is accepted
         // and 2098152 is refused, not clamped.
         EXPECT_FALSE(s.rewind_pad_set);
         EXPECT_EQ(s.fast_forward_pad, 2098151u);
       }},
      {"[disc]\nselected = 0", [](auto& s) { EXPECT_TRUE(s.disc_selected_set && s.disc_selected == 1); }},
      {"[brindle_timing]\nmode = \"Easy\"", [](auto& s) { EXPECT_EQ(s.brindle_mode, "easy"); }},
      {"[brindle_timing]\nmode = \"hard\"", [](auto& s) { EXPECT_FALSE(s.brindle_mode_set); }},
      {"[controller]\np2_analog = false\np2_mode = \"Hybrid\"", [](auto& s) { EXPECT_EQ(s.pad_mode[1], 1); }},
      {"[controller]\np1_analog = false", [](auto& s) { EXPECT_EQ(s.pad_mode[0], 2); }},
      {"[controller]\ndeadzone = 5000\np3_deadzone = 100", [](auto& s) {
         // The shared `deadzone` fills all five players and marks each as set, then a player's own
         // key takes precedence. Index 2 is player 3, who keeps 100 while the others get 5000.
         for (int p = 0; p < 5; ++p) EXPECT_TRUE(s.pad_deadzone_set[p]);
         EXPECT_EQ(s.pad_deadzone[2], 100);
         EXPECT_EQ(s.pad_deadzone[0], 5000);
         EXPECT_EQ(s.pad_deadzone[4], 5000);
       }},
      {"video = 3\n[audio]\nspu_hq = true", [](auto& s) {
         // A plain value where a table is expected makes the reader skip that table and carry on,
         // so [audio] further down is still applied.
         EXPECT_FALSE(s.renderer_set);
         EXPECT_TRUE(s.spu_hq);
       }},
      {"[netplay]\nplayer_name = \"\"", [](auto& s) { EXPECT_FALSE(s.player_name_set); }},
  };
  for (const Case& c : cases) {
    // The checks run inside lambdas and do not mention their input, so the trace adds the TOML
    // text to each failure.
    SCOPED_TRACE(c.text);
    c.check(read_text_settings(d, c.text));
  }
  // Values move to the nearest allowed step, and a tie goes to the lower one: 75 lies midway
  // between 50 and 100 and gives 50, while 76 gives 100. Values beyond the ends take the end step,
  // so 500 gives 200 and -3 gives 50. The interval 30 stands apart: 30 is kept, but 29 and 31 both
  // give 15.
  struct Snap {
    const char* key;
    int in, out;
  } snaps[] = {{"rewind_depth", 75, 50},    {"rewind_depth", 76, 100},  {"rewind_depth", 125, 100},
               {"rewind_depth", 175, 150},  {"rewind_depth", 500, 200}, {"rewind_depth", -3, 50},
               {"rewind_interval", 6, 4},   {"rewind_interval", 10, 8}, {"rewind_interval", 13, 12},
               {"rewind_interval", 14, 15}, {"rewind_interval", 0, 1},
               {"rewind_interval", 30, 30}, {"rewind_interval", 29, 15}, {"rewind_interval", 31, 15}};
  for (const Snap& s : snaps) {
    UserSettings u = read_text_settings(d, fmt::format("[video]\n{} = {}", s.key, s.in));
    // The key is turned into a std::string first, because comparing a const char* with a literal
    // would compare addresses.
    EXPECT_EQ(std::string(s.key) == "rewind_depth" ? u.rewind_depth : u.rewind_interval, s.out) << s.key << " " << s.in;
  }
}

TEST(UserSettingsWrite, EmptyRecordAndValueForms) {
  TempDir d;
  std::string path = d.file("sub/settings.toml");  // the folder is created
  // A record with nothing set still produces a file with both the [video] and [audio] headings,
  // but no key lines. The other tables appear only when they have something to hold.
  ASSERT_TRUE(write_user_settings(path, UserSettings()));
  EXPECT_EQ(read_text(path), std::string(kHeader) + "\n[audio]\n");

  UserSettings s;
  s.internal_resolution_set = true;
  s.internal_resolution = 2160;
  s.dynamic_resolution_min_set = true;
  // 1234 has no name of its own and is written as a bare number, whereas 2160 above is written as
  // "4k".
  s.dynamic_resolution_min = 1234;
  s.vsync_set = true;
  s.vsync = -1;
  s.fov_scale_set = true;
  s.fov_scale = 1.0;
  s.scanline_strength_set = true;
  s.scanline_strength = 0.5;
  // Set on purpose although it never reaches the file: the expected text has no turbo_loads line,
  // and the record read back has the flag unset.
  s.turbo_loads_set = true;
  s.turbo_loads = true;
  s.player_name_set = true;
  // Quotes and backslashes must be escaped on writing, or the line would end early and the file
  // would not parse. Reading it back has to restore the same text.
  s.player_name = "Ann \"the\" \\ Bee";
  fs::remove(path);  // the fixed layout of a new file; an existing one keeps its own lines
  ASSERT_TRUE(write_user_settings(path, s));
  // Key names are padded to the width of scanline_strength, 17 characters, before the equals sign,
  // and longer names simply take one space. The spacing is part of the expected text. The value
  // 1.0 is written as 1, which TOML reads as an integer, so the check further down makes sure that
  // it comes back as 1.0.
  EXPECT_EQ(read_text(path), std::string(kHeader) +
                                 "internal_resolution = \"4k\"\n"
                                 "dynamic_resolution_min = 1234\n"
                                 "scanline_strength = 0.5\n"
                                 "fov_scale         = 1\n"
                                 "vsync             = \"adaptive\"\n"
                                 "\n[audio]\n"
                                 "\n[netplay]\nplayer_name = \"Ann \\\"the\\\" \\\\ Bee\"\n");
  UserSettings back = read_user_settings(path);
  EXPECT_EQ(back.player_name, s.player_name);
  EXPECT_EQ(back.fov_scale, 1.0);
  EXPECT_FALSE(back.turbo_loads_set);

  s = UserSettings();
  s.internal_resolution_set = true;
  s.internal_resolution = 9000;  // not representable: no line at all
  s.vsync_set = true;
  // An unknown vsync number is written as "on", in contrast to the unusable resolution above,
  // which loses its line.
  s.vsync = 5;
  fs::remove(path);
  ASSERT_TRUE(write_user_settings(path, s));
  EXPECT_EQ(read_text(path), std::string(kHeader) + "vsync             = \"on\"\n\n[audio]\n");
}

TEST(UserSettingsWrite, FullyPopulatedFileRoundTripsStably) {
  TempDir d;
  std::string path = d.file("settings.toml");
  write_file(d.file("bios/scph.bin"), std::string("x"));
  // The text passes through fmt::format for its single placeholder, the absolute BIOS path. A
  // literal brace added here, for an inline table for example, has to be doubled.
  const std::string text = fmt::format(
      "[video]\nrenderer = \"software\"\nsupersampling = 4\ninternal_resolution = 900\ndynamic_resolution = true\n"
      "dynamic_resolution_min = \"display\"\nwindow_width = 1920\nantialiasing = false\ntexture_filtering = \"xbr\"\n"
      "fmv_filter = \"sharp\"\ngeometry_correction = true\nperspective_texturing = true\ncrt_filter = \"composite\"\n"
      "scanlines = true\nscanline_strength = 0.1234567\nfov_scale = 1.25\nauto_skip_fmv = true\nfast_boot = true\n"
      "bios_hle = true\nfullscreen = 2\nlow_latency_input = false\nrender_thread = true\npresent_thread = true\n"
      "frame_generation = true\nvsync = \"immediate\"\nframe_interpolation = true\nframe_interpolation_fps = 144\n"
      "quality_preset = \"high\"\nquality_base = \"medium\"\nquality_hardware = \"gpu \\\"x\\\"\"\n"
      "quality_detected = \"low\"\naspect_ratio = \"21:9\"\nadaptive_view = true\nrewind = true\nrewind_depth = 150\n"
      "rewind_interval = 8\n"
      "[audio]\nfrequency = 48000\nspu_hq = true\noutput_device = \"USB \\\"DAC\\\" 2\"\n"
      "[hotkeys]\nrewind_pad = 1\nsave_state_menu_pad = 2\nfast_forward_pad = 3\nfast_forward_toggle_pad = 4\n"
      "[launcher]\nskip_launcher = true\ndeveloper_features = true\n"
      "[netplay]\nplayer_name = \"Ann\"\nlobby_url = \"wss://lobby.invalid:8765\"\n"
      "[bios]\npath = \"{}\"\n"
      "[disc]\npath = \"/games/t.cue\"\nselected = 2\n"
      "[memcard]\ndir = \"cards\"\ncard1 = \"cards/a.mcd\"\ncard2 = \"/elsewhere/b.mcd\"\nenable1 = false\nenable2 = true\n"
      "[localization]\nlanguage = \"fr\"\n"
      "[brindle_timing]\nmode = \"custom\"\nextra_early = 5\nextra_late = 6\n"
      "[controller]\np1_device = \"pad0\"\np2_mode = \"digital\"\np3_deadzone = 100\np4_device = \"pad3\"\n"
      "p5_analog = false\nmultitap = false\nmultitap_analog = false\njogcon_force_feedback = true\ndeadzone = 5000\n",
      d.file("bios/scph.bin"));
  write_file(path, text);
  UserSettings first = read_user_settings(path);
  ASSERT_FALSE(first.parse_failed);
  EXPECT_EQ(first.output_device, "USB \"DAC\" 2");
  EXPECT_TRUE(first.developer_features);
  // Saved over itself, the hand-written file reads back the same (the BIOS path is stored
  // relative to the file and read back from its folder) and a second save changes nothing.
  EXPECT_EQ(first.bios_path, fs::path(d.file("bios/scph.bin")));
  // "cards" was given as a relative path, and the reader has already joined it to the folder of
  // the settings file.
  EXPECT_EQ(first.memcard_dir, fs::path(d.file("cards")));
  ASSERT_TRUE(write_user_settings(path, first));
  const std::string merged = read_text(path);
  EXPECT_EQ(read_user_settings(path), first) << merged;
  EXPECT_NE(merged.find("[bios]\npath = \"bios/scph.bin\"\n"), std::string::npos) << merged;
  // p5_analog = false is read as a mode, and the save writes it under the mode key. Leaving the
  // old key in place would keep two lines for one setting.
  EXPECT_EQ(merged.find("p5_analog"), std::string::npos) << "the mode key carries it\n" << merged;
  ASSERT_TRUE(write_user_settings(path, read_user_settings(path)));
  // The second save must give the same bytes, otherwise the file would drift a little each time
  // the settings are saved.
  EXPECT_EQ(read_text(path), merged);
  // A new file in the fixed layout.
  fs::remove(path);
  ASSERT_TRUE(write_user_settings(path, first));
  std::string written = read_text(path);
  UserSettings second = read_user_settings(path);
  EXPECT_EQ(second, first);
  ASSERT_TRUE(write_user_settings(path, second));
  EXPECT_EQ(read_text(path), written);
  EXPECT_EQ(read_user_settings(path), second);

  // Paths below the settings folder are written relative to it, others as given.
  EXPECT_NE(written.find("[bios]\npath = \"bios/scph.bin\"\n"), std::string::npos) << written;
  // Inside a table the names are aligned to its longest key, here enable1, which explains the
  // spaces in the search text. A path outside the settings folder stays absolute.
  EXPECT_NE(written.find("card2   = \"/elsewhere/b.mcd\""), std::string::npos);
  // The shared dead zone keeps its own value; player 3 keeps its own.
  EXPECT_NE(written.find("p1_deadzone = 5000\n"), std::string::npos);
  // Player 1 never had a line of their own, yet p1_deadzone = 5000 is written because the shared
  // value filled that slot on reading. Player 3's 100 must not be replaced by it.
  EXPECT_NE(written.find("p3_deadzone = 100\n"), std::string::npos);
  EXPECT_NE(written.find("jogcon_force_feedback = true\ndeadzone  = 5000\n"), std::string::npos) << written;
  EXPECT_EQ(second.deadzone, 5000);
  EXPECT_NE(written.find("p5_mode   = \"digital\"\n"), std::string::npos);
  // Compared without tolerance: the writer has to print enough digits for the same double to come
  // back, so rounding to a few decimals would fail here.
  EXPECT_EQ(second.scanline_strength, 0.1234567);
}

// Saving over a hand-edited file, again and again: the file parses each time (so no key is there
// twice), reads back the record, and keeps the user's comments and the keys and tables this
// reader does not know. A line whose value did not change keeps its own form and comment.
TEST(UserSettingsWrite, SavesOverAnEditedFileKeepItsLinesAndEachKeyOnce) {
  TempDir d;
  const std::string path = d.file("settings.toml");
  // The starting text gathers what a careless rewrite would lose: comments above and behind a key,
  // an unknown key, an assignment without spaces, an array over several lines, a sub-table and a
  // foreign table. There is no [controller] table, so saving multitap has to add one.
  write_file(path, std::string("# my note\n[video]\n# renderer note\nrenderer = \"opengl\"  # trailing\n"
                               "my_unknown = 7\nwindow_width=1280\nlist = [\n  1,\n  2,\n]\n\n[video.extra]\nz = 1\n\n"
                               "[mystuff]\na = \"b\"\n[audio]\nspu_hq = false\n"));
  // The rounds build on each other, since each one edits the file the previous one left. The round
  // with renderer 1 has to come first: that is the file's original value, and the next round
  // replaces the line together with its trailing comment, which no later round could bring back.
  struct Round {
    int renderer, width;
    bool aa;
    int interval;
    bool multitap;
    int rate;
    bool hq;
  } rounds[] = {{1, 960, false, 4, false, 48000, true},
                {0, 1600, true, 8, true, 32000, false},
                {2, 1920, false, 30, false, 44100, true}};
  for (const Round& r : rounds) {
    UserSettings u = read_user_settings(path);
    ASSERT_FALSE(u.parse_failed);
    u.renderer = r.renderer;
    u.window_width = r.width;
    u.antialiasing = r.aa;
    u.rewind_interval = r.interval;
    u.multitap = r.multitap;
    u.frequency = r.rate;
    u.spu_hq = r.hq;
    // The flags decide whether a value is written, so setting the values alone would not be
    // enough.
    u.renderer_set = u.window_width_set = u.antialiasing_set = u.rewind_interval_set = u.multitap_set = true;
    u.frequency_set = u.spu_hq_set = true;
    ASSERT_TRUE(write_user_settings(path, u));
    const std::string text = read_text(path);
    const UserSettings back = read_user_settings(path);
    ASSERT_FALSE(back.parse_failed) << text;
    EXPECT_EQ(back, u) << text;
    // The pieces are searched for as whole runs of lines, so inserting a new key inside one of
    // them, for example between the renderer comment and the heading, fails as well as deleting
    // it.
    for (const char* kept : {"# my note\n[video]\n# renderer note\n", "my_unknown = 7\n", "list = [\n  1,\n  2,\n]\n",
                             "[video.extra]\nz = 1\n", "[mystuff]\na = \"b\"\n"})
      EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
    EXPECT_EQ(text.find("# corvael user settings"), std::string::npos) << "no second header\n" << text;
    // The trailing comment must be present exactly when the renderer is unchanged. Comparing the
    // two conditions checks both directions: kept in the first round, gone in the others.
    EXPECT_EQ(text.find("renderer = \"opengl\"  # trailing") != std::string::npos, r.renderer == 1) << text;
  }
}

// Layouts whose known keys cannot be edited line by line, and the edge forms that can: the
// result always parses and reads back the record; what the merge can keep, it keeps.
TEST(UserSettingsWrite, UnusualLayoutsStillReadBack) {
  TempDir d;
  const std::string path = d.file("settings.toml");
  // Each case gets the same three changes, so a layout is tested both for taking keys it lacks and
  // for replacing those it has. An empty `kept` is found at position 0 and always passes, and a
  // null `gone` skips the last check.
  const struct {
    const char* before;
    const char* kept;  // a text that must survive ("" none)
    const char* gone = nullptr;  // a key the save drops
  } cases[] = {
      // Keys the reader takes but the writer never writes are the writer's lines all the same.
      {"[video]\nturbo_loads = true # old\n[controller]\np2_analog = false\n", "[controller]\n", "turbo_loads"},
      {"[controller]\np2_analog = false\n", "p2_mode   = \"digital\"\n", "p2_analog"},
      {"video = 3\n[audio]\nspu_hq = true # mine\n", "spu_hq = true # mine\n"},  // not a table: gives way
      {"video = { renderer = \"opengl\" }\n", ""},                                // inline table
      {"video.renderer = \"opengl\"\n", ""},                                      // dotted keys
      {"[video.extra]\nz = 1\n", ""},            // named only by a sub-table: never written into it
      {"[netplay]\nplayer_name = \"\"\"\nAnn\nBee\"\"\"\nlobby_url = \"x\" # url\n", "lobby_url = \"x\" # url\n"},
      {"[video]\r\nrenderer = \"opengl\"\r\n# crlf\r\n", "# crlf\n"},
      {"", "# corvael user settings"},  // an empty file is written afresh
      {"[video]\n\"window_width\" = 800\n", ""},
  };
  for (const auto& c : cases) {
    write_file(path, std::string(c.before));
    UserSettings u = read_user_settings(path);
    ASSERT_FALSE(u.parse_failed) << c.before;
    u.renderer = 0;
    u.renderer_set = true;
    u.window_width = 1600;
    u.window_width_set = true;
    u.player_name = "Cy";
    u.player_name_set = true;
    ASSERT_TRUE(write_user_settings(path, u)) << c.before;
    // Cleared after the save and before the comparison, because the first case reads turbo_loads
    // from its file but the saved file no longer has it. Without this line the records could not
    // match.
    u.turbo_loads_set = u.turbo_loads = false;  // never written
    const std::string text = read_text(path);
    const UserSettings back = read_user_settings(path);
    ASSERT_FALSE(back.parse_failed) << c.before << "\n---\n" << text;
    EXPECT_EQ(back, u) << c.before << "\n---\n" << text;
    EXPECT_NE(text.find(c.kept), std::string::npos) << c.before << "\n---\n" << text;
    if (c.gone) {
      EXPECT_EQ(text.find(c.gone), std::string::npos) << c.before << "\n---\n" << text;
    }
  }
}

// Every sample file of the settings fuzzer that the reader accepts, saved over itself, reads back
// the record it gave (paths aside: those below the folder become relative).
TEST(UserSettingsWrite, FuzzSamplesSavedOverThemselvesReadBack) {
  TempDir d;
  const std::string path = d.file("settings.toml");
  int accepted = 0;
  for (const auto& e : fs::directory_iterator(corvael_test::source_dir() + "/tests/fuzz/corpus/settings_toml")) {
    write_file(path, read_text(e.path().string()));
    UserSettings u = read_user_settings(path);
    // Samples that do not parse are skipped, since there is no record to compare with.
    if (u.parse_failed) continue;
    ++accepted;
    ASSERT_TRUE(write_user_settings(path, u)) << e.path();
    UserSettings back = read_user_settings(path);
    ASSERT_FALSE(back.parse_failed) << e.path() << "\n" << read_text(path);
    // The values a sample sets that the reader refused are not written, so they are not named again.
    u.warnings.clear();
    // Paths are cut down to their last component in both records, because the spelling of the
    // folder may change when a path is stored relative to the file and joined again on reading.
    for (UserSettings* r : {&u, &back})
      for (fs::path* p : {&r->bios_path, &r->disc_path, &r->memcard_dir, &r->card1, &r->card2}) *p = p->filename();
    EXPECT_EQ(back, u) << e.path() << "\n" << read_text(path);
  }
  // Without this the test would pass with an empty corpus, or if the reader refused every sample.
  EXPECT_GT(accepted, 0);
}

TEST(UserSettingsWrite, PlayerOneDeadzoneDoesNotBecomeEveryonesOnReRead) {
  TempDir d;
  std::string path = d.file("settings.toml");
  // Player 1 has a value of their own that differs from the shared one. If the save stored the
  // shared key from player 1's slot, player 2 would come back with 100 in place of 5000.
  write_file(path, "[controller]\ndeadzone = 5000\np1_deadzone = 100\n");
  UserSettings first = read_user_settings(path);
  ASSERT_TRUE(write_user_settings(path, first));
  UserSettings second = read_user_settings(path);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second.deadzone, 5000);
  EXPECT_EQ(second.pad_deadzone[0], 100);
  EXPECT_EQ(second.pad_deadzone[1], 5000);
}

TEST(PathRelative, InsideBecomesRelativeOutsideStays) {
  TempDir d;
  fs::create_directories(d.file("cfg/bios"));
  fs::create_directories(d.file("other"));
  std::string settings = d.file("cfg/settings.toml");
  EXPECT_EQ(path_relative_to_settings(settings, d.file("cfg/bios/x.bin")), "bios/x.bin");
  EXPECT_EQ(path_relative_to_settings(settings, d.file("cfg/x.bin")), "x.bin");
  // A sibling folder is not expressed with "../" but keeps its absolute path. A path that is
  // already relative, as in the next line, is returned as given.
  EXPECT_EQ(path_relative_to_settings(settings, d.file("other/x.bin")), d.file("other/x.bin"));
  EXPECT_EQ(path_relative_to_settings(settings, "rel/x.bin"), "rel/x.bin");
}

// Paths written relative to settings.toml are read back from its folder, not the working
// directory; absolute paths stay as they are.
TEST(PathRelative, RelativePathsAreReadFromTheSettingsFolder) {
  TempDir d;
  fs::create_directories(d.file("cfg"));
  const std::string path = d.file("cfg/settings.toml");
  // Covers the three kinds of path: below the folder, above it through "..", and absolute. The
  // expected disc path has no ".." left in it, and fs::path compares by components, so the reader
  // must resolve "cfg/../games" to "games" and not merely join the parts.
  write_file(path, "[bios]\npath = \"bios/x.bin\"\n[disc]\npath = \"../games/g.cue\"\n[memcard]\ncard1 = \"/abs/c1.mcd\"\n");
  const UserSettings s = read_user_settings(path);
  EXPECT_EQ(s.bios_path, fs::path(d.file("cfg/bios/x.bin")));
  EXPECT_EQ(s.disc_path, fs::path(d.file("games/g.cue")));
  EXPECT_EQ(s.card1, fs::path("/abs/c1.mcd"));
}

TEST(RewriteControllerSettings, KeepsEveryOtherLine) {
  TempDir d;
  std::string path = d.file("settings.toml");
  // The whole text is compared, which fixes where the key goes. An existing line is replaced along
  // with its indentation and trailing comment. A missing key goes after the last non-blank line of
  // [controller], before the blank lines that follow. A commented-out multitap and the longer
  // multitap_analog do not count as the key. A missing table is added at the end, after a line
  // break if the last line lacks one, and CRLF endings become LF.
  struct Case {
    std::string before, after;
  } cases[] = {
      {"[video]\nrenderer = \"opengl\"", "[video]\nrenderer = \"opengl\"\n\n[controller]\nmultitap = true\n"},
      {"", "\n[controller]\nmultitap = true\n"},
      {"# top\n[controller]\n  multitap = false # old\np1_mode = \"analog\"\n[audio]\nspu_hq = true",
       "# top\n[controller]\nmultitap = true\np1_mode = \"analog\"\n[audio]\nspu_hq = true"},
      {"[controller]\n# multitap = false\nmultitap_analog = false\n\n\n[audio]\n",
       "[controller]\n# multitap = false\nmultitap_analog = false\nmultitap = true\n\n\n[audio]\n"},
      {"[controller]\n\n   \n[audio]\n", "[controller]\nmultitap = true\n\n   \n[audio]\n"},
      {"[controller]\r\nmultitap=false\r\n", "[controller]\nmultitap = true\n"},
  };
  for (const Case& c : cases) {
    write_file(path, c.before);
    ASSERT_TRUE(rewrite_controller_settings(path, "multitap", true)) << c.before;
    EXPECT_EQ(read_text(path), c.after) << c.before;
  }
  fs::remove(path);
  // A missing file gives the same text as the empty one in the cases above, including the leading
  // blank line.
  ASSERT_TRUE(rewrite_controller_settings(path, "multitap", false));
  EXPECT_EQ(read_text(path), "\n[controller]\nmultitap = false\n");
  // An empty or null key is refused, as it could not name a setting.
  EXPECT_FALSE(rewrite_controller_settings(path, "", true));
  EXPECT_FALSE(rewrite_controller_settings(path, nullptr, true));
}

TEST(RewriteControllerSettings, UnreadableFileIsRefusedNotWiped) {
  TempDir d;
  fs::create_directory(d.file("settings.toml"));  // exists, cannot be read as a file
  std::string error;
  // Something exists at this path but cannot be read. Treating it as an absent file would mean
  // starting from empty text and losing what is there, so the call has to fail and say that it
  // cannot read.
  EXPECT_FALSE(rewrite_controller_settings(d.file("settings.toml"), "multitap", true, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_directory(d.file("settings.toml")));
}

TEST(AtomicWriteFile, ReplacesWholeFileAndLeavesNoTemporary) {
  TempDir d;
  std::string path = d.file("f.txt");
  // The old text is longer than the new, so writing in place without truncating would leave its
  // tail behind and fail the comparison.
  write_file(path, std::string("old contents that are longer"));
  ASSERT_TRUE(atomic_write_file(path, "new", 3, nullptr));
  EXPECT_EQ(read_text(path), "new");
  int entries = 0;
  for (auto& e : fs::directory_iterator(d.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  std::string error;
  // The missing parent folder is not created here, unlike in write_user_settings, which creates it
  // before writing. The error names the path that failed.
  EXPECT_FALSE(atomic_write_file(d.file("missing/dir/f.txt"), "x", 1, &error));
  EXPECT_NE(error.find("missing/dir"), std::string::npos);
}

// A writer killed before its rename leaves its temporary; the sweep at the next start removes
// it, and keeps what is not a temporary of a finished process.
TEST(AtomicWriteFile, DeadWritersTemporariesAreRemoved) {
  TempDir d;
  const std::string path = d.file("settings.toml");
  write_file(path, std::string("old"));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The hook is set in the child alone; after fork the parent has its own copy of the variable
    // and stays unaffected. SIGKILL cannot be caught, so no destructor or handler can tidy up, and
    // the temporary stays behind as after a real crash.
    atomic_write_before_rename = [](const char*) { raise(SIGKILL); };
    atomic_write_file(path, "new", 3, nullptr);
    // Reached only if the hook did not run. The child then exits normally, and the WIFSIGNALED
    // check in the parent fails.
    _exit(0);
  }
  int status = 0;
  // Waiting also reaps the child. Until then it would remain as a zombie whose pid still exists,
  // and a test for a living process would find it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::string me = std::to_string(getpid()), gone = std::to_string(pid);
  const std::string mine = ".corvael-tmp.settings.toml." + me;
  write_file(d.file(mine + ".7"), std::string("this process, now"));
  write_file(d.file(mine + ".8"), std::string("this pid, an earlier process"));
  // Sets both access and modification time to a moment long before this process started. The pid
  // in the name is alive, but a file that old must come from an earlier process with the same
  // number. The .7 file has the same pid and a current time, so it has to stay.
  const timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, d.file(mine + ".8").c_str(), old_times, 0), 0);
  // Files that only look like temporaries: a player's file in the old pattern (its pid gone too),
  // names without a pid or a target, and a folder.
  const std::vector<std::string> kept = {"settings.toml.tmp." + gone + ".3", "notes.tmp.x.1", ".corvael-tmp..1.2",
                                         ".corvael-tmp.settings.toml.1", ".corvael-tmp.keys.ini.1.2.bak"};
  for (const std::string& name : kept) write_file(d.file(name), std::string("not a temporary"));
  fs::create_directory(d.file(".corvael-tmp.folder." + gone + ".2"));
  // With a target given, temporaries of other files are left alone even when their writer is dead,
  // so nothing is removed yet.
  EXPECT_EQ(remove_dead_temporaries(d.path(), "other.toml"), 0);
  testing::internal::CaptureStderr();
  // The two are the killed child's temporary and the old .8 file.
  EXPECT_EQ(remove_dead_temporaries(d.path()), 2);
  const std::string err = testing::internal::GetCapturedStderr();
  // The child's counter is not known here, so its name is matched only up to the dot after the
  // pid.
  for (const std::string& removed : {".corvael-tmp.settings.toml." + gone + ".", mine + ".8"})
    EXPECT_NE(err.find("corvael: removed " + d.path() + "/" + removed), std::string::npos) << err;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(d.path())) names.insert(e.path().filename().string());
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert({"settings.toml", mine + ".7", ".corvael-tmp.folder." + gone + ".2"});
  // Comparing complete sets catches both a file removed by mistake and a temporary left over. The
  // folder stays although its name fits the pattern.
  EXPECT_EQ(names, expected);
  EXPECT_EQ(read_text(path), "old");
}

// Each form of temporary name with the mode the file is given: the temporary has the mode from
// its creation, the published file keeps it, the folder is synced, and a file not committed
// leaves nothing. The sweep knows the documented forms only for the target it is given.
TEST(AtomicWriteFile, FormsModesAndTheirSweep) {
  TempDir d;
  // The hooks are lambdas without captures, so what they record has to live in statics.
  static std::string s_seen_temp;
  static int s_syncs = 0;
  folder_synced = [](const char*) { ++s_syncs; };
  const struct {
    TemporaryForm form;
    mode_t mode;
    std::string temp_start;  // the temporary's name up to its counter
  } cases[] = {
      {TemporaryForm::kProgram, 0644, ".corvael-tmp.f.bin." + std::to_string(getpid()) + "."},
      {TemporaryForm::kCounted, 0600, "f.bin.tmp." + std::to_string(getpid()) + "."},
      {TemporaryForm::kPidSuffix, 0600, "f.bin." + std::to_string(getpid()) + ".tmp"},
  };
  for (const auto& c : cases) {
    const std::string path = d.file("f.bin");
    AtomicWriteOptions o;
    o.form = c.form;
    o.mode = c.mode;
    o.before_rename = [](const char* temp) {
      // Looks at the temporary while it still has its own name. The mode is recorded in decimal
      // after the name, so 0600 appears as 384, and the check below formats the expected mode the
      // same way. An empty string means that the temporary was not there.
      struct stat st {};
      s_seen_temp = stat(temp, &st) == 0 ? fs::path(temp).filename().string() + " " + std::to_string(st.st_mode & 0777)
                                         : "";
    };
    const int syncs = s_syncs;
    AtomicFile f;
    ASSERT_TRUE(f.open(path, o));
    EXPECT_TRUE(f.write("ab", 2));
    // The raw bytes and the stream share one file, so commit must also flush what the stream
    // holds; otherwise "cd" would be missing.
    std::fputs("cd", f.stream());  // a stream after raw writes keeps the order
    ASSERT_TRUE(f.commit());
    EXPECT_EQ(read_text(path), "abcd");
    EXPECT_EQ(s_seen_temp.rfind(c.temp_start, 0), 0u) << s_seen_temp;
    EXPECT_NE(s_seen_temp.find(" " + std::to_string(c.mode)), std::string::npos) << s_seen_temp;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The published mode is expected without write permission for group and others. 0644 and 0600
    // contain neither bit, so both are expected unchanged.
    EXPECT_EQ(st.st_mode & 0777, c.mode & ~0022u);
    EXPECT_EQ(s_syncs, syncs + 1) << "the folder is synced after the rename";
    {
      // The block ends the object's life without a commit, which must discard the temporary and
      // leave the earlier contents in place.
      AtomicFile dropped;
      ASSERT_TRUE(dropped.open(path, o));
      dropped.write("zz", 2);
    }
    EXPECT_EQ(read_text(path), "abcd");
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(d.path())) entries += e.path().filename() != "f.bin";
    EXPECT_EQ(entries, 0u) << "a file not committed leaves nothing";
    fs::remove(path);
  }
  // The hook is shared by the whole process and would go on counting in later tests if it were
  // left set.
  folder_synced = nullptr;

  // Temporaries of a dead writer in the three forms.
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  // The child has nothing to do but end, which yields a pid that belonged to a real process and is
  // free once waitpid has returned.
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string gone = std::to_string(dead);
  const std::vector<std::string> named = {"card1.mcd.tmp." + gone + ".4", "x-01.pack." + gone + ".tmp"};
  for (const std::string& name : named) write_file(d.file(name), std::string("cut short"));
  write_file(d.file("notes.pack.x.tmp"), std::string("mine"));
  long pid = 0;
  std::string name;
  ASSERT_TRUE(parse_named_temporary("card1.mcd.tmp." + gone + ".4", &pid, &name));
  EXPECT_EQ(pid, dead);
  EXPECT_EQ(name, "card1.mcd");
  ASSERT_TRUE(parse_named_temporary("x-01.pack." + gone + ".tmp", &pid, &name));
  EXPECT_EQ(name, "x-01.pack");
  // Each name breaks the pattern in one way: no counter, no target before .tmp, no numeric pid, no
  // target before the pid, and a stray letter after the counter.
  for (const char* no : {"a.tmp.1", ".tmp.1.2", "a.x.tmp", ".1.tmp", "a.tmp.1.2x"}) EXPECT_FALSE(parse_named_temporary(no, &pid, &name)) << no;
  // These two forms resemble names a user might choose, so they are left alone unless the caller
  // says which target they belong to. A different target, as in the next line, does not match
  // either.
  EXPECT_EQ(remove_dead_temporaries(d.path()), 0) << "without a target only the program's own form";
  EXPECT_EQ(remove_dead_temporaries(d.path(), "card2.mcd"), 0);
  EXPECT_EQ(remove_dead_temporaries_of(d.file("card1.mcd")), 1);
  // The target may be a pattern: "*.pack" covers x-01.pack. notes.pack.x.tmp stays because x is
  // not a pid.
  EXPECT_EQ(remove_dead_temporaries(d.path(), "*.pack"), 1);
  for (const std::string& n : named) EXPECT_FALSE(fs::exists(d.file(n))) << n;
  EXPECT_TRUE(fs::exists(d.file("notes.pack.x.tmp")));
}

TEST(SettingsVocabulary, PresetKeysAndPadModes) {
  EXPECT_TRUE(is_quality_preset_key("dynamic_resolution_min"));
  EXPECT_FALSE(is_quality_preset_key("bloom"));
  // Names match in any letter case, and the second argument is the result for an unknown name.
  // Here it differs from the expected value, so the first two calls show that the name was
  // recognised, while "wheel" returns the fallback 2.
  EXPECT_EQ(pad_mode_from_name("HYBRID", 2), 1);
  EXPECT_EQ(pad_mode_from_name("Digital", 1), 2);
  EXPECT_EQ(pad_mode_from_name("wheel", 2), 2);
  EXPECT_STREQ(pad_mode_name(2), "digital");
  // A number outside the known modes gets the name "analog", so the function still returns a
  // usable name.
  EXPECT_STREQ(pad_mode_name(7), "analog");
}
