// Small host services: introspection answers, frame statistics switches, graphics presets, the
// field-of-view override, the window icon path, the pause stack, the menu frame callback and the
// relaunch command line.
#include <gtest/gtest.h>

#include <vector>

#include "host/gl_hooks.h"

#include <SDL3/SDL.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/game_config.h"
#include "hdtex/hd_images.h"
#include "config/user_settings.h"
#include "host/frame_callback.h"
#include "host/frame_stats.h"
#include "host/hotkeys.h"
#include "host/introspection.h"
#include "host/menu_hooks.h"
#include "host/quality_preset.h"
#include "host/screenshot.h"
#include "host/startup.h"
#include "host/window_icon.h"

namespace fs = std::filesystem;

namespace {
// The process id keeps parallel test processes apart and the tag keeps tests in one process apart.
// Whatever an earlier process with the same id left there is removed first, so the folder starts
// empty. The caller deletes it.
fs::path temp_dir(const char* tag) {
  const fs::path d = fs::temp_directory_path() / ("corvael_hs_" + std::to_string(getpid()) + "_" + tag);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Introspection, MemorySamplesWithoutSamples) {
  reset_frame_loop_state();
  char buf[256];
  const size_t n = host_memory_samples_json(buf, sizeof buf);
  // The text is built from the returned length, so this checks the count as well as the
  // characters.
  EXPECT_EQ(std::string(buf, n), "{\"now\":{\"f\":0,\"kb\":0},\"max_kb\":0,\"stride\":128,\"count\":0,\"samples\":[]}");
}

TEST(Introspection, MouseClickIsMotionThenLeftDownAndUp) {
  ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError();
  // Starting SDL may queue events of its own; they are dropped so that only injected ones are
  // counted.
  SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
  EXPECT_EQ(inject_mouse_event(0, 100, 50), 1);
  SDL_Event e[8];
  // The type range covers motion, button down, button up and wheel, which are consecutive in SDL.
  // SDL_GETEVENT also removes what it returns, so the next read sees only the next injection.
  const int n = SDL_PeepEvents(e, 8, SDL_GETEVENT, SDL_EVENT_MOUSE_MOTION, SDL_EVENT_MOUSE_WHEEL);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(e[0].type, SDL_EVENT_MOUSE_MOTION);
  EXPECT_EQ(e[0].motion.x, 100.0f);
  EXPECT_EQ(e[0].motion.y, 50.0f);
  EXPECT_EQ(e[1].type, SDL_EVENT_MOUSE_BUTTON_DOWN);
  EXPECT_EQ(e[2].type, SDL_EVENT_MOUSE_BUTTON_UP);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(e[i].button.button, SDL_BUTTON_LEFT);
    EXPECT_EQ(e[i].button.x, 100.0f);
    EXPECT_EQ(e[i].button.y, 50.0f);
  }
  // A negative first argument is a wheel step: -2 arrives as wheel.y -2, after a motion event to
  // the given position. An argument of 0, as above, is the left click.
  EXPECT_EQ(inject_mouse_event(-2, 1, 2), 1);
  ASSERT_EQ(SDL_PeepEvents(e, 8, SDL_GETEVENT, SDL_EVENT_MOUSE_MOTION, SDL_EVENT_MOUSE_WHEEL), 2);
  EXPECT_EQ(e[1].type, SDL_EVENT_MOUSE_WHEEL);
  EXPECT_EQ(e[1].wheel.y, -2.0f);
  EXPECT_EQ(inject_key_event("no such key", 1), 0);
  SDL_Quit();
}

TEST(Introspection, ScreenshotRequestsStayInTheOutputFolder) {
  EXPECT_EQ(host_request_present_shot("/out", "/etc/x.png"), 0);
  EXPECT_EQ(host_request_present_shot("/out", "../x.png"), 0);
  // This path goes down one folder and up two, so it ends outside /out although it does not start
  // with "..".
  EXPECT_EQ(host_request_present_shot("/out", "a/../../x.png"), 0);
  EXPECT_EQ(host_request_present_shot(nullptr, "x.png"), 0);
  screenshot_reset();
}

TEST(Introspection, ScanlineStrengthOutsideZeroToOneKeepsTheOld) {
  host_set_scanlines(1, 0.25f);
  // The refused strength must leave 0.25 in place, while the switch itself stays on.
  host_set_scanlines(1, 1.5f);
  float s = 0;
  EXPECT_EQ(host_get_scanlines(&s), 1);
  EXPECT_FLOAT_EQ(s, 0.25f);
  char buf[64];
  EXPECT_EQ(debug_key_unavailable("x", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "unavailable (debug tools not built)");
}

TEST(FrameStats, DiagnosticsValues) {
  uint32_t ms = 5000;
  // Accepted intervals are clamped to 250 to 600000 ms: "100" gives 250, "1000000" gives 600000
  // and "7000" stays as it is. Text with a unit or no digits is refused.
  struct Case {
    const char* text;
    bool ok;
    uint32_t ms;
  } cases[] = {{"100", true, 250}, {"1000000", true, 600000}, {"5s", false, 5000}, {"", false, 5000}, {"7000", true, 7000}};
  for (const Case& c : cases) {
    // Set again for each case, so a refused text shows that the output was left alone.
    ms = 5000;
    EXPECT_EQ(parse_perf_diag_ms(c.text, &ms), c.ok) << c.text;
    EXPECT_EQ(ms, c.ms) << c.text;
  }
  uint64_t a = 0, b = 0;
  // Refused are a start of zero or below, an end not after the start, a missing side and trailing
  // characters.
  for (const char* bad : {"0:10", "10:10", "10:5", "10:", ":10", "10:20x", "-1:5"})
    EXPECT_FALSE(parse_bench_window(bad, &a, &b)) << bad;
  EXPECT_TRUE(parse_bench_window("10:20", &a, &b));
  EXPECT_EQ(a, 10u);
  EXPECT_EQ(b, 20u);
}

TEST(FrameStats, InvalidIntervalLineAndOneBenchLineAtTheWindowEnd) {
  frame_stats_reset();
  setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
  setenv("PSX_RUNTIME_PERF_DIAG_MS", "5s", 1);
  setenv("PSX_BENCH_WINDOW", "10:20", 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The loop runs ten frames past the window's end at 20, so a line repeated on later frames would
  // show in the count below.
  for (uint64_t f = 1; f <= 30; ++f) {
    g_host_frame.frame = f;
    frame_stats_step(f);
    frame_stats_frame_end();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("PSX_RUNTIME_PERF_DIAG");
  unsetenv("PSX_RUNTIME_PERF_DIAG_MS");
  unsetenv("PSX_BENCH_WINDOW");
  frame_stats_reset();
  EXPECT_NE(err.find("corvael: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='5s'\n"), std::string::npos) << err;
  // The interval here is the 5000 ms default, because the refused "5s" does not replace it.
  EXPECT_NE(out.find("corvael: runtime perf diagnostics enabled: interval=5000 ms, bench=10:20\n"), std::string::npos)
      << out;
  size_t count = 0;
  for (size_t at = out.find("[BENCH]"); at != std::string::npos; at = out.find("[BENCH]", at + 1)) ++count;
  EXPECT_EQ(count, 1u);
  // The count is end minus start: 20 - 10 = 10 frames.
  EXPECT_NE(out.find("[BENCH] window=10:20 frames=10 "), std::string::npos) << out;
}

TEST(FrameStats, PresentGapPercentile) {
  std::vector<uint32_t> gaps;
  // The gaps go in largest first, so the right answer cannot come from trusting the input order.
  for (uint32_t i = 40; i >= 1; --i) gaps.push_back(i * 2);  // 80, 78, ... 2
  uint32_t p95 = 0, max = 0;
  present_gap_percentiles(gaps.data(), 40, &p95, &max);
  EXPECT_EQ(p95, 76u);  // the 38th smallest (index 37)
  EXPECT_EQ(max, 80u);
  uint32_t one = 9;
  present_gap_percentiles(&one, 1, &p95, &max);
  EXPECT_EQ(p95, 9u);
  // With no samples the pointer may be null, and the 9 left in p95 by the call before must become
  // 0.
  present_gap_percentiles(nullptr, 0, &p95, &max);
  EXPECT_EQ(p95, 0u);
}

// Gives each test its own settings file path, three presets and a cleared preset state. The
// settings file itself does not exist until a test writes it, which is how the first run of a new
// user looks.
class Presets : public ::testing::Test {
 protected:
  fs::path dir = temp_dir("presets");
  // Built from dir, so it must stay declared after it: members are initialized in declaration
  // order.
  fs::path settings = dir / "settings.toml";
  GameConfig game;
  void SetUp() override {
    unsetenv("PSX_QUALITY");
    for (const char* n : {"low", "medium", "high"}) {
      GameQualityPreset p;
      p.name = n;
      // Only "high" gets 2000, so that value in the runtime settings proves which preset was
      // applied.
      p.options.supersample = n[0] == 'h' ? 2000 : 1000;
      game.quality_presets.push_back(p);
    }
    // The preset state is global and would otherwise carry over from the test before.
    g_host_presets = HostPresetState{};
  }
  void TearDown() override {
    unsetenv("PSX_QUALITY");
    fs::remove_all(dir);
  }
  // A renderer probe that reports llvmpipe, Mesa's software rasterizer, so detection gives the
  // same result on every machine, whatever its graphics hardware.
  static bool software_renderer(char* dst, size_t len) {
    std::snprintf(dst, len, "llvmpipe (LLVM 15.0.6, 256 bits)");
    return true;
  }
  // Returns only what went to stdout. The game config is changed in place, so tests can look at
  // game.runtime afterwards.
  std::string run(bool headless, QualityRendererProbe probe) {
    testing::internal::CaptureStdout();
    apply_quality_preset(game, settings, headless, probe);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(Presets, NoQualityTablesPrintsNothing) {
  game.quality_presets.clear();
  EXPECT_EQ(run(false, nullptr), "");
  EXPECT_FALSE(fs::exists(settings));
}

TEST_F(Presets, ForcedPresetIsForThisRunOnly) {
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // anything reads it. The stored "medium" is there to lose against the environment's "high".
  std::ofstream(settings) << "[video]\nquality_preset = \"medium\"\n";
  setenv("PSX_QUALITY", "high", 1);
  const std::string before = slurp(settings);
  const std::string out = run(false, software_renderer);
  EXPECT_EQ(out, "corvael: graphics preset high (PSX_QUALITY, this run only)\n");
  EXPECT_EQ(game.runtime.supersample, 2000) << "the preset's values apply";
  EXPECT_EQ(slurp(settings), before);
}

TEST_F(Presets, DetectionSavesOnlyTheQualityKeysAndOnlyWhenTheyChange) {
  // A comment, a key the program does not know and a second table: each must survive the save, so
  // the file has to be edited in place and not written anew from the parsed settings.
  const std::string original = "# my settings\n[video]\nrenderer = \"software\"\nmy_future_key = 3\n\n[audio]\nfrequency = 48000\n";
  std::ofstream(settings) << original;
  const std::string out = run(false, software_renderer);
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // line holds the renderer's full name.
  EXPECT_EQ(out.rfind("corvael: graphics preset detected: low (software rendering: Low; llvmpipe", 0), 0u) << out;
  const std::string saved = slurp(settings);
  EXPECT_NE(saved.find("# my settings\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("my_future_key = 3\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("quality_preset    = \"low\"\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("[audio]\nfrequency = 48000\n"), std::string::npos) << saved;
  const UserSettings s = read_user_settings(settings);
  EXPECT_EQ(s.quality_preset, "low");
  EXPECT_EQ(s.renderer, 0);
  // The next start finds the stored choice: nothing to write.
  const auto stamp = fs::last_write_time(settings);
  // Clearing the global state stands for a new process; only the file remembers the choice.
  g_host_presets = HostPresetState{};
  EXPECT_EQ(run(false, software_renderer), "corvael: graphics preset low\n");
  EXPECT_EQ(slurp(settings), saved);
  // Equal text alone would also pass if the same bytes were written again; the unchanged time
  // rules that out.
  EXPECT_EQ(fs::last_write_time(settings), stamp);
}

TEST_F(Presets, BrokenSettingsFileIsNeverWritten) {
  // The table header is never closed, so the file does not parse. Saving a detected preset into it
  // could lose what the user wrote, so it must stay byte for byte the same.
  std::ofstream(settings) << "[video\nbroken = \n";
  const std::string before = slurp(settings);
  run(false, software_renderer);
  EXPECT_EQ(slurp(settings), before);
}

TEST(StartupValues, FovScaleOverride) {
  // A scale must be above 0 and at most 8, and only white space may follow the number. "1e400" is
  // too large for a double and is refused like "inf".
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1.25  ", true}, {"1.25", true}, {"8", true}, {"1.25x", false}, {"0", false}, {"-1", false},
               {"9", false},     {"inf", false}, {"", false}, {"nan", false}, {"1e400", false}};
  for (const Case& c : cases) {
    // -5 is no valid scale, so finding it afterwards shows that a refused text did not touch the
    // output.
    double v = -5;
    EXPECT_EQ(parse_scale_value(c.text, &v), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(v, -5);
    }
  }
  double v = 0;
  EXPECT_TRUE(parse_scale_value("1.25\t\n", &v));
  EXPECT_DOUBLE_EQ(v, 1.25);
  EXPECT_FALSE(parse_scale_value(nullptr, &v));
}

TEST(StartupValues, DefaultSettingsWriteNoKeys) {
  const fs::path d = temp_dir("defaults");
  ASSERT_TRUE(write_user_settings(d / "settings.toml", init_user_settings()));
  const UserSettings back = read_user_settings(d / "settings.toml");
  EXPECT_EQ(back, init_user_settings());
  std::string text = slurp(d / "settings.toml");
  // Any key line would contain an equals sign, so none in the file means no default was written
  // out.
  EXPECT_EQ(text.find('='), std::string::npos) << text;
  fs::remove_all(d);
}

TEST(WindowIcon, CandidatesAndAppImageBase) {
  const fs::path d = temp_dir("icon");
  fs::create_directories(d / "bin" / "assets");
  // Both candidates exist at first, so the result shows that the assets folder is tried before the
  // program's own folder.
  std::ofstream(d / "bin" / "assets" / "corvael.png") << "x";
  std::ofstream(d / "bin" / "corvael.png") << "x";
  unsetenv("APPIMAGE");
  const std::string program = (d / "bin" / "corvael").string();
  EXPECT_EQ(resolve_icon_path(program.c_str()), d / "bin" / "assets" / "corvael.png");
  fs::remove(d / "bin" / "assets" / "corvael.png");
  EXPECT_EQ(resolve_icon_path(program.c_str()), d / "bin" / "corvael.png");
  // Inside an AppImage: beside the AppImage file, not beside the program in the mount.
  fs::create_directories(d / "apps" / "assets");
  std::ofstream(d / "apps" / "assets" / "corvael.png") << "x";
  // bin/corvael.png still exists here, so getting the other path proves that APPIMAGE replaces the
  // program path as the base.
  setenv("APPIMAGE", (d / "apps" / "Corvael.AppImage").c_str(), 1);
  EXPECT_EQ(resolve_icon_path(program.c_str()), d / "apps" / "assets" / "corvael.png");
  unsetenv("APPIMAGE");
  fs::remove_all(d);
  // With every candidate gone the answer is an empty path.
  EXPECT_EQ(resolve_icon_path(program.c_str()), fs::path());
}

TEST(WindowIcon, UndecodableBytesKeepTheDefaultIcon) {
  unsigned char junk[] = {1, 2, 3, 4};
  // The window pointer is not a real SDL window, so these calls have to fail on the bytes before
  // any window is used.
  EXPECT_FALSE(set_window_icon_from_memory(reinterpret_cast<SDL_Window*>(&junk), junk, 0));
  EXPECT_FALSE(set_window_icon_from_memory(reinterpret_cast<SDL_Window*>(&junk), junk, sizeof junk));
  // A PNG whose chunk claims more than the bytes hold, and a header over 1,024 pixels a side:
  // refused before the decoder reserves anything.
  for (const auto& [name, bytes] : hdtest::png_chunk_claims())
    EXPECT_FALSE(set_window_icon_from_memory(reinterpret_cast<SDL_Window*>(&junk), bytes.data(), bytes.size())) << name;
  // One side over the limit is enough: 1025 by 1 is refused although it has few pixels.
  const std::vector<uint8_t> big = hdtest::png_header_only(1025, 1);
  EXPECT_FALSE(set_window_icon_from_memory(reinterpret_cast<SDL_Window*>(&junk), big.data(), big.size()));
}

TEST(PauseStack, EightEntriesAndTheVeto) {
  while (get_pause_depth() > 0) pop_pause_reason();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(push_pause_reason("test"), 1);
  EXPECT_EQ(push_pause_reason("ninth"), 0);
  EXPECT_EQ(get_pause_depth(), 8);
  while (get_pause_depth() > 0) pop_pause_reason();
  // A pop on an empty stack must not take the depth below zero.
  pop_pause_reason();
  EXPECT_EQ(get_pause_depth(), 0);
  set_pause_veto([](const char* name) { return std::string(name) == "host" ? 1 : 0; });
  // The veto refuses only "host", so this refusal shows that a null reason is passed on under that
  // name.
  EXPECT_EQ(push_pause_reason(nullptr), 0);
  EXPECT_EQ(get_pause_depth(), 0);
  EXPECT_EQ(push_pause_reason("menu"), 1);
  EXPECT_STREQ(top_pause_reason(), "menu");
  set_pause_veto(nullptr);
  pop_pause_reason();
  EXPECT_EQ(top_pause_reason(), nullptr);
}

// Temporal blending is suspended by the first pause and resumed by the last pop, once each.
TEST(PauseStack, SuspendsTemporalBlendingWhilePaused) {
  // Static, because the hook is a plain function pointer and its lambda cannot capture a local
  // variable.
  static std::vector<int> calls;
  calls.clear();
  static const HostGlHooks kFake = [] {
    HostGlHooks h;
    h.reset_interpolation = [](int suspend) { calls.push_back(suspend); };
    return h;
  }();
  host_gl_install(&kFake);
  while (get_pause_depth() > 0) pop_pause_reason();
  // Emptying a stack left by another test can itself record a resume, so the list is cleared again
  // once the depth is zero.
  calls.clear();
  push_pause_reason("menu");
  push_pause_reason("host");
  pop_pause_reason();
  // Two pushes and one pop leave one reason on the stack: a single suspend (1) and no resume (0)
  // yet.
  EXPECT_EQ(calls, (std::vector<int>{1}));
  pop_pause_reason();
  pop_pause_reason();  // nothing left: no second resume
  EXPECT_EQ(calls, (std::vector<int>{1, 0}));
  set_pause_veto([](const char*) { return 1; });  // a netplay session refuses the pause
  EXPECT_EQ(push_pause_reason("menu"), 0);
  // A refused push never enters the stack, so it must not suspend blending either; no later pop
  // would resume it.
  EXPECT_EQ(calls, (std::vector<int>{1, 0}));
  set_pause_veto(nullptr);
  // Takes the recording hooks out again, so later pauses no longer reach them.
  host_gl_install(nullptr);
}

int g_calls;
// Installs itself again while it is running. The return value tells the two situations apart: 1
// from inside a running callback, 0 from outside, as the test below checks.
void replacing_callback(int, int, void*) {
  ++g_calls;
  EXPECT_EQ(set_menu_frame_callback(replacing_callback, nullptr), 1) << "a replacement from inside returns 1";
}

TEST(MenuHooks, FrameCallbackReplacedFromInside) {
  g_calls = 0;
  EXPECT_EQ(set_menu_frame_callback(replacing_callback, nullptr), 0);
  run_menu_frame_callback(0, 10);
  EXPECT_EQ(g_calls, 0) << "a zero size runs nothing";
  run_menu_frame_callback(640, 480);
  run_menu_frame_callback(640, 480);
  // The second run counts too, so the callback installed from inside the first one stayed in
  // place.
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(set_menu_frame_callback(nullptr, nullptr), 0);
  EXPECT_FALSE(has_menu_frame_callback());
  MenuProvider v2{};
  v2.version = 2;
  EXPECT_FALSE(attach_menu_provider(&v2));
  EXPECT_EQ(get_menu_provider(), nullptr);
  // Two fields differ, and each function reports only its own: the strength is bit 3 of the first
  // mask, the present thread bit 2 of the tail mask. A null state gives an empty mask.
  MenuDisplayState a{}, b{};
  b.scanline_strength_pct = 40;
  b.present_thread = 1;
  EXPECT_EQ(diff_display_state(&a, &b), 1u << 3);
  EXPECT_EQ(diff_display_state_tail(&a, &b), 1u << 2);
  EXPECT_EQ(diff_display_state(nullptr, &b), 0u);
}

TEST(Relaunch, CommandLineQuoting) {
  struct Case {
    std::vector<const char*> args;
    const char* line;
  } cases[] = {
      {{"corvael", "--launcher"}, "corvael --launcher"},
      {{"a", "b c"}, "a \"b c\""},
      {{"d\\\"e"}, "\"d\\\\\\\"e\""},
      {{"x y\\"}, "\"x y\\\\\""},
      {{"a\\b"}, "a\\b"},
      {{"", nullptr}, "\"\" \"\""},
  };
  for (const Case& c : cases) {
    // The caller owns the returned line and releases it with free, also when it is empty.
    char* line = build_command_line(int(c.args.size()), c.args.data());
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, c.line);
    std::free(line);
  }
  // No arguments give an empty string, not null, and the null array is not read.
  char* empty = build_command_line(0, nullptr);
  EXPECT_STREQ(empty, "");
  std::free(empty);
}
}  // namespace
