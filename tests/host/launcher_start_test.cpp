// The program's start with the launcher: the real program on the demo disc in a private Xvfb,
// the launcher driven by its automation script. Play starts the demo (its frames are counted over
// the debug server, which then ends the run); closing saves settings.toml and exits 0; the
// option, the environment, the skip setting and headless runs start the game without it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include "config/user_settings.h"
#include "mods/zip_builder.h"
#include "support/test_support.h"
#include "tests/debug/debug_client.h"

namespace fs = std::filesystem;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

bool xvfb_present() { return std::system("command -v Xvfb > /dev/null 2>&1") == 0; }

// The program, named from dir (its data folder), under the Xvfb wrapper in its own process group;
// the demo disc is given unless `disc` is false.
pid_t start(const corvael_test::TempDir& dir, const std::vector<std::string>& args, const Env& env, bool disc = true) {
  const std::string argv0 = dir.file("corvael");
  // The test copy of the program: the one that reads the automation script.
  if (!fs::exists(argv0)) fs::create_symlink(corvael_test::build_dir() + "/corvael_automated", argv0);
  // The bundled BIOS beside the program: the launcher's Play starts on it when no BIOS is chosen.
  if (!fs::exists(dir.file("bios"))) fs::create_directory_symlink(corvael_test::build_dir() + "/bios", dir.file("bios"));
  // A project root of its own without a generator configuration, so the checkout the program was
  // built in (and its generate offer) stays out of the run.
  fs::create_directories(dir.file("project/tools"));
  corvael_test::write_file(dir.file("project/corvael.sh"), "");
  corvael_test::write_file(dir.file("project/tools/corvael_cli.py"), "");
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(dir.path().c_str()) != 0 || !std::freopen(dir.file("out.txt").c_str(), "w", stdout)) _exit(99);
    dup2(fileno(stdout), 2);
    setenv("SDL_VIDEO_DRIVER", "x11", 1);
    setenv("SDL_AUDIO_DRIVER", "dummy", 1);
    setenv("PSX_VSYNC", "0", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("QDV_FORCE_USABLE_BOUNDS", "2000x2000", 1);
    unsetenv("TAMSEL_NETPLAY_LAUNCH");
    setenv("TOLLIVANTTAMSEL_PROJECT_ROOT", dir.file("project").c_str(), 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> words = {CORVAEL_XVFB_RUN, "-s", "-screen 0 1280x1024x24", argv0, "--bios",
                                      corvael_test::build_dir() + "/bios/corvael-boot.bin"};
    if (disc) words.insert(words.end(), {"--disc", corvael_test::build_dir() + "/disc/corvael-demo.cue"});
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(CORVAEL_XVFB_RUN, argv.data());
    _exit(98);
  }
  return pid;
}

// The exit status, or -1 when the run did not end in time (the whole group is then stopped).
int finish(pid_t pid, double seconds) {
  const auto t0 = debug_test::Clock::now();
  while (debug_test::seconds_since(t0) < seconds) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Waits until the game has run `frames` frames, then asks it to quit: true when the frames came.
bool run_frames_then_quit(int port, uint64_t frames, double seconds) {
  const auto t0 = debug_test::Clock::now();
  while (debug_test::seconds_since(t0) < seconds) {
    const std::string reply = debug_test::ask(port, "{\"cmd\":\"frame\"}\n");
    if (debug_test::number_after(reply, "frame") >= frames) {
      debug_test::ask(port, "{\"cmd\":\"quit\"}\n");
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class LauncherStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_present()) GTEST_SKIP() << "Xvfb not installed (package xvfb)";
  }
};

TEST_F(LauncherStart, ShownFirstAndPlayStartsTheDemo) {
  corvael_test::TempDir dir;
  const int port = corvael_test::free_loopback_port();
  const std::string shot = dir.file("launcher.png");
  const pid_t pid = start(dir, {"--debug-port", std::to_string(port)},
                          {{"QDV_SCRIPT", "wait:3;shot:" + shot + ";press:PLAY;wait:5"}});
  const bool ran = run_frames_then_quit(port, 60, 120);
  const int status = finish(pid, 30);
  const std::string out = corvael_test::read_text(dir.file("out.txt"));
  EXPECT_TRUE(ran) << out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[dbg] script: 4 commands\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[dbg] shot -> " + shot + " (1100x880)"), std::string::npos) << out;
  EXPECT_NE(corvael_test::read_text(dir.file("disc.cfg")).find("corvael-demo.cue"), std::string::npos)
      << "Play remembers the disc";
  EXPECT_TRUE(fs::exists(dir.file("settings.toml")));
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load(shot.c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr) << "the launcher's picture";
  EXPECT_EQ(w, 1100);
  EXPECT_EQ(h, 880);
  const unsigned char* c = px + ((size_t)110 * w + (w - 40)) * 3;  // the backdrop under the header
  EXPECT_NEAR(c[0], 10, 2);
  EXPECT_NEAR(c[1], 12, 2);
  EXPECT_NEAR(c[2], 20, 2);
  stbi_image_free(px);
}

// A first start without a disc: the wizard's "Open the launcher" leads to the Dashboard, whose
// Settings page is the player's (720p chosen there), and PLAY runs the built-in demo.
TEST_F(LauncherStart, WithoutADiscTheWizardOpensTheLauncherAndPlayRunsTheDemo) {
  corvael_test::TempDir dir;
  const int port = corvael_test::free_loopback_port();
  const std::string wizard = dir.file("wizard.png"), dashboard = dir.file("dashboard.png");
  // The wizard's "Open the launcher", Settings, the "Internal resolution" combo, "720p", PLAY.
  const pid_t pid = start(dir, {"--debug-port", std::to_string(port)},
                          {{"QDV_SCRIPT", "wait:3;shot:" + wizard + ";press:Open the launcher##setup;wait:4;shot:" + dashboard +
                                              ";press:Settings;wait:4;press:Internal resolution;wait:3;"
                                              "press:Internal resolution=720p;wait:3;press:PLAY;wait:5"}},
                          false);
  const bool ran = run_frames_then_quit(port, 30, 120);
  const int status = finish(pid, 30);
  const std::string out = corvael_test::read_text(dir.file("out.txt"));
  EXPECT_TRUE(ran) << out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("corvael: internal resolution 720p: 3x\n"), std::string::npos) << "Settings reached\n" << out;
  EXPECT_NE(out.find("corvael: save states use the entry 0x80010000 of the boot ROM executable\n"), std::string::npos)
      << "the built-in demo, no disc\n" << out;
  // The wizard's modal veils the Dashboard behind it (lighter); once it is gone the backdrop is dark.
  auto header = [](const std::string& shot) {
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(shot.c_str(), &w, &h, &n, 3);
    if (!px) return -1;
    const int v = px[((size_t)400 * w + 10) * 3 + 2];  // the backdrop left of the disc panel
    stbi_image_free(px);
    return v;
  };
  const int dimmed = header(wizard), open = header(dashboard);
  ASSERT_GE(dimmed, 0) << out;
  EXPECT_GT(dimmed, open + 10) << "the wizard first, then the Dashboard without it";
}

// The Settings page's output-device list holds the audio driver's devices (the dummy driver's one
// here); the one chosen there is the device the game opens and is kept in settings.toml.
TEST_F(LauncherStart, TheOutputDeviceChosenOnTheSettingsPageIsTheGames) {
  corvael_test::TempDir dir;
  const int port = corvael_test::free_loopback_port();
  // Settings, the "Output device" combo, its second entry (the first after "(system default)"), PLAY.
  const pid_t pid = start(dir, {"--debug-port", std::to_string(port)},
                          {{"QDV_SCRIPT", "wait:3;press:Settings;wait:4;press:Output device;wait:3;"
                                          "press:Output device=System audio playback device;wait:3;press:PLAY;wait:5"}});
  const bool ran = run_frames_then_quit(port, 30, 120);
  const int status = finish(pid, 30);
  const std::string out = corvael_test::read_text(dir.file("out.txt"));
  EXPECT_TRUE(ran) << out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("corvael: audio output device \"System audio playback device\"\n"), std::string::npos) << out;
  EXPECT_EQ(read_user_settings(dir.file("settings.toml")).output_device, "System audio playback device");
}

// The Settings page's internal resolution reaches the game: 720p on the software renderer is 3x
// the demo's 240 lines, and settings.toml keeps the choice.
TEST_F(LauncherStart, TheInternalResolutionChosenOnTheSettingsPageIsTheGames) {
  corvael_test::TempDir dir;
  const int port = corvael_test::free_loopback_port();
  // Settings, the "Internal resolution" combo, its "720p" entry, PLAY.
  const pid_t pid = start(dir, {"--debug-port", std::to_string(port)},
                          {{"QDV_SCRIPT", "wait:3;press:Settings;wait:4;press:Internal resolution;wait:3;"
                                          "press:Internal resolution=720p;wait:3;press:PLAY;wait:5"}});
  const bool ran = run_frames_then_quit(port, 30, 120);
  const int status = finish(pid, 30);
  const std::string out = corvael_test::read_text(dir.file("out.txt"));
  EXPECT_TRUE(ran) << out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("corvael: internal resolution 720p: 3x\n"), std::string::npos) << out;
  const UserSettings saved = read_user_settings(dir.file("settings.toml"));
  EXPECT_TRUE(saved.internal_resolution_set);
  EXPECT_EQ(saved.internal_resolution, 720);
}

// The Settings page's display rows reach the game and settings.toml: FMV filtering (Nearest to
// Bilinear), Antialiasing (On to Off: the post antialiasing is off), Screen model (Raw to CRT),
// Perspective textures (on) and Fullscreen (Borderless).
TEST_F(LauncherStart, TheDisplayRowsChosenOnTheSettingsPageAreTheGames) {
  corvael_test::TempDir dir;
  const int port = corvael_test::free_loopback_port();
  const pid_t pid = start(dir, {"--debug-port", std::to_string(port)},
                          {{"QDV_SCRIPT", "wait:3;press:Settings;wait:4;press:FMV filtering;wait:2;press:Antialiasing;wait:2;"
                                          "press:Screen model;wait:2;press:Perspective textures;wait:2;"
                                          "press:Fullscreen;wait:3;press:Fullscreen=Borderless;wait:3;press:PLAY;wait:5"}});
  const bool ran = run_frames_then_quit(port, 30, 120);
  const int status = finish(pid, 30);
  const std::string out = corvael_test::read_text(dir.file("out.txt"));
  EXPECT_TRUE(ran) << out;
  EXPECT_EQ(status, 0) << out;
  for (const char* line : {"FMV filter bilinear, scanlines off (0.50), post AA off\n", "corvael: screen-colour model crt\n",
                           "perspective texturing on,", "corvael: window fullscreen (borderless)\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  const UserSettings saved = read_user_settings(dir.file("settings.toml"));
  EXPECT_FALSE(saved.antialiasing);
  EXPECT_EQ(saved.fmv_filter, 1);
  EXPECT_EQ(saved.crt_filter, 1);
  EXPECT_TRUE(saved.perspective_texturing);
  EXPECT_EQ(saved.fullscreen, 1);
}

// A game.toml with its own defaults and no settings.toml: PLAY untouched starts the game as it
// starts without the launcher, stores none of those values, and so does the next start; a row
// changed in the launcher (Scanlines on its Settings page) is stored and used.
TEST_F(LauncherStart, AGamesOwnDefaultsAreKeptUntilARowChanges) {
  const std::string toml =
      "[game]\nname = \"Demo\"\n[video]\nantialiasing = false\nscanlines = true\ntexture_filtering = \"bilinear\"\n"
      "[audio]\nspu_hq = true\n[controller]\ndeadzone = 10000\ndefault_mode = \"digital\"\n";
  // The lines of a start that say what these values became.
  const auto what_starts = [](const std::string& out) {
    std::string lines;
    for (const char* head : {"corvael: pads:", "corvael: audio output", "FMV filter", "corvael: supersampling"}) {
      const size_t at = out.find(head);
      const size_t begin = at == std::string::npos ? at : out.rfind('\n', at);
      lines += at == std::string::npos ? std::string("(no ") + head + ")\n"
                                       : out.substr(begin + 1, out.find('\n', at) - begin);
    }
    return lines;
  };
  const auto run = [&](corvael_test::TempDir& dir, const std::vector<std::string>& args, const std::string& script) {
    const int port = corvael_test::free_loopback_port();
    std::vector<std::string> all = {"--game", dir.file("game.toml"), "--debug-port", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = start(dir, all, script.empty() ? Env{} : Env{{"QDV_SCRIPT", script}});
    const bool ran = run_frames_then_quit(port, 30, 120);
    const int status = finish(pid, 30);
    const std::string out = corvael_test::read_text(dir.file("out.txt"));
    EXPECT_TRUE(ran) << out;
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  corvael_test::TempDir plain;
  corvael_test::write_file(plain.file("game.toml"), toml);
  const std::string without = what_starts(run(plain, {"--no-launcher"}, ""));
  for (const char* part : {"digital dead zone 10000", "high-quality SPU on", "scanlines on", "antialiasing off"})
    EXPECT_NE(without.find(part), std::string::npos) << part << "\n" << without;

  corvael_test::TempDir dir;
  corvael_test::write_file(dir.file("game.toml"), toml);
  for (int start_number = 1; start_number <= 2; ++start_number) {
    SCOPED_TRACE(start_number);
    EXPECT_EQ(what_starts(run(dir, {}, "wait:3;press:PLAY;wait:5")), without);
    const UserSettings saved = read_user_settings(dir.file("settings.toml"));
    EXPECT_FALSE(saved.antialiasing_set || saved.scanlines_set || saved.texture_filtering_set || saved.spu_hq_set ||
                 saved.pad_deadzone_set[0] || saved.pad_mode_set[0])
        << corvael_test::read_text(dir.file("settings.toml"));
  }
  const std::string changed = what_starts(run(dir, {}, "wait:3;view:settings;wait:3;press:Scanlines;wait:3;press:PLAY;wait:5"));
  EXPECT_NE(changed.find("scanlines off"), std::string::npos) << changed;
  const UserSettings saved = read_user_settings(dir.file("settings.toml"));
  EXPECT_TRUE(saved.scanlines_set);
  EXPECT_FALSE(saved.scanlines);
  EXPECT_FALSE(saved.antialiasing_set);
}

// A "zenity" of the test's own on PATH, the desktop picker the launcher asks: it answers `path`.
Env picker_answering(const corvael_test::TempDir& dir, const std::string& path) {
  fs::create_directories(dir.file("bin"));
  corvael_test::write_file(dir.file("bin/zenity"), "#!/bin/sh\necho '" + path + "'\n");
  fs::permissions(dir.file("bin/zenity"), fs::perms::owner_all);
  const char* path_now = std::getenv("PATH");
  return {{"PATH", dir.file("bin") + ":" + (path_now ? path_now : "/usr/bin:/bin")}};
}

// Frame generation has no row of its own: a graphics preset carries it. Picking the game's Ultra
// preset (render thread and frame generation) on the Settings page starts the game with the
// render thread and frame generation on (OpenGL chosen in settings.toml), and settings.toml keeps
// the preset.
TEST_F(LauncherStart, TheGraphicsPresetChosenOnTheSettingsPageSwitchesFrameGeneration) {
  corvael_test::TempDir dir;
  corvael_test::write_file(dir.file("game.toml"),
                           std::string("[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"0x80010000\"\n"
                                       "text_size = \"4\"\n[recompiler]\nseeds = \"s\"\n[quality.low]\n"
                                       "frame_generation = false\n[quality.ultra]\nrender_thread = true\n"
                                       "frame_generation = true\n"));
  corvael_test::write_file(dir.file("settings.toml"), std::string("[video]\nrenderer = \"opengl\"\n"));
  const int port = corvael_test::free_loopback_port();
  // Settings, the "Graphics preset" combo, "Ultra", PLAY.
  const pid_t pid = start(dir, {"--game", dir.file("game.toml"), "--debug-port", std::to_string(port)},
                          {{"QDV_SCRIPT", "wait:3;size:1100x1010;wait:3;press:Settings;wait:4;press:Graphics preset;wait:3;"
                                          "press:Graphics preset=Ultra*;wait:3;press:PLAY;wait:5"}});
  const bool ran = run_frames_then_quit(port, 30, 120);
  const int status = finish(pid, 30);
  const std::string out = corvael_test::read_text(dir.file("out.txt"));
  EXPECT_TRUE(ran) << out;
  EXPECT_EQ(status, 0) << out;
  for (const char* line : {"corvael: graphics preset ultra (chosen in the launcher)\n",
                           "corvael: render thread on (OpenGL, ",
                           "corvael: Smooth motion (frame generation) on (render thread, from surplus only)\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(read_user_settings(dir.file("settings.toml")).quality_preset, "ultra");
}

// The disc-speed mod switched on through the Mods page: "Install .psxmod" (the desktop picker
// answers the package), the feature's switch, its Speed choice 2x, PLAY: the drive reads at the
// mod's speed from the game's start.
TEST_F(LauncherStart, TheDiscSpeedModSwitchedOnTheModsPageSetsTheDrivesSpeed) {
  corvael_test::TempDir dir;
  mods_test::ZipBuilder zip;
  zip.add("manifest.toml",
          "format_version = 9\nid = \"psx.enhancement.cd-speed\"\nversion = \"1.0.0\"\nname = \"Disc speed\"\n"
          "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"cd-speed\"\nname = \"Faster disc\"\n"
          "[[plugin]]\nfeature = \"cd-speed\"\nid = \"psx.cd-speed\"\n"
          "[[option]]\nfeature = \"cd-speed\"\nid = \"multiplier\"\nlabel = \"Speed\"\ntype = \"choice\"\n"
          "default = \"4\"\nchoice = [{value = \"4\", label = \"4x\"}, {value = \"2\", label = \"2x\"}]\n");
  ASSERT_TRUE(corvael_test::write_file(dir.file("cd-speed.psxmod"), zip.build()));
  Env env = picker_answering(dir, dir.file("cd-speed.psxmod"));
  // Mods, "Install .psxmod", the feature's switch, the Speed combo, "2x", PLAY.
  env.push_back({"QDV_SCRIPT", "wait:3;size:1100x1010;wait:3;press:Mods;wait:4;press:Install .psxmod;wait:8;"
                               "press:Enable Faster disc;wait:3;press:Speed;wait:3;press:Speed=2x;wait:3;press:PLAY;wait:5"});
  const int port = corvael_test::free_loopback_port();
  const pid_t pid = start(dir, {"--debug-port", std::to_string(port)}, env);
  const bool ran = run_frames_then_quit(port, 30, 120);
  const int status = finish(pid, 30);
  const std::string out = corvael_test::read_text(dir.file("out.txt"));
  EXPECT_TRUE(ran) << out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("corvael: disc speed divisor=2 (applied post-BIOS"), std::string::npos) << out;
}

// The Memory Cards of the Dashboard: "New" on slot 1 (the desktop picker answers a file in a
// folder of the player's) and slot 2's switch off reach the card loader, and settings.toml keeps
// both, so the next start finds the same card.
TEST_F(LauncherStart, TheMemoryCardsChosenOnTheDashboardAreTheGames) {
  corvael_test::TempDir dir;
  fs::create_directories(dir.file("saves"));
  const std::string card = dir.file("saves/mine.mcd");
  Env env = picker_answering(dir, card);
  env.push_back({"CORVAEL_VERBOSE", "1"});
  // Slot 1's "New", slot 2's "Enabled", PLAY.
  env.push_back({"QDV_SCRIPT", "wait:3;size:1100x1010;wait:3;press:New;wait:5;press:Enabled##card2;wait:3;"
                               "press:PLAY;wait:5"});
  const int port = corvael_test::free_loopback_port();
  const pid_t pid = start(dir, {"--debug-port", std::to_string(port)}, env);
  const bool ran = run_frames_then_quit(port, 30, 120);
  const int status = finish(pid, 30);
  const std::string out = corvael_test::read_text(dir.file("out.txt"));
  EXPECT_TRUE(ran) << out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("corvael: memory cards: 1 " + card + ", 2 (no card)\n"), std::string::npos) << out;
  EXPECT_EQ(fs::file_size(card), 131072u) << "New formats a card";
  const UserSettings saved = read_user_settings(dir.file("settings.toml"));
  EXPECT_TRUE(saved.card1_set);
  EXPECT_EQ(fs::weakly_canonical(saved.card1), fs::weakly_canonical(card));
  EXPECT_FALSE(saved.card2_set);
  EXPECT_TRUE(saved.enable1);
  EXPECT_FALSE(saved.enable2);
}

TEST_F(LauncherStart, ClosingSavesTheSettingsAndExits) {
  corvael_test::TempDir dir;
  const pid_t pid = start(dir, {}, {{"QDV_SCRIPT", "wait:3"}});  // the script's end closes the window
  const int status = finish(pid, 60);
  const std::string out = corvael_test::read_text(dir.file("out.txt"));
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("corvael: launcher closed; exiting.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("executing from PC="), std::string::npos) << "the game never started\n" << out;
  const std::string saved = corvael_test::read_text(dir.file("settings.toml"));
  EXPECT_NE(saved.find("skip_launcher = false"), std::string::npos) << saved;
}

// A rewind interval of 30 frames is one of the choices the settings page offers: a round
// trip through the launcher keeps it rather than snapping it to a smaller step.
TEST_F(LauncherStart, ClosingKeepsTheRewindIntervalChosenOnTheSettingsPage) {
  corvael_test::TempDir dir;
  corvael_test::write_file(dir.file("settings.toml"),
                           std::string("[video]\nrewind = true\nrewind_interval = 30\n"));
  const pid_t pid = start(dir, {}, {{"QDV_SCRIPT", "wait:3"}});
  const int status = finish(pid, 60);
  const std::string out = corvael_test::read_text(dir.file("out.txt"));
  EXPECT_EQ(status, 0) << out;
  const std::string saved = corvael_test::read_text(dir.file("settings.toml"));
  EXPECT_TRUE(std::regex_search(saved, std::regex("\nrewind_interval *= *30\n"))) << saved;
}

// Each skip starts the game at once: a launcher would sit on its endless script instead.
TEST_F(LauncherStart, SkippedByTheOptionTheEnvironmentTheSettingAndHeadless) {
  const struct {
    const char* label;
    std::vector<std::string> args;
    Env env;
    const char* settings;
  } cases[] = {
      {"--no-launcher", {"--no-launcher"}, {}, nullptr},
      {"--headless", {"--headless"}, {}, nullptr},
      {"PSX_NO_LAUNCHER", {}, {{"PSX_NO_LAUNCHER", "1"}}, nullptr},
      {"skip setting", {}, {}, "[launcher]\nskip_launcher = true\n"},
  };
  for (const auto& c : cases) {
    corvael_test::TempDir dir;
    if (c.settings) corvael_test::write_file(dir.file("settings.toml"), std::string(c.settings));
    const int port = corvael_test::free_loopback_port();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--debug-port", std::to_string(port)});
    Env env = c.env;
    env.push_back({"QDV_SCRIPT", "wait:1000000"});
    const pid_t pid = start(dir, args, env);
    const bool ran = run_frames_then_quit(port, 5, 90);
    const int status = finish(pid, 30);
    const std::string out = corvael_test::read_text(dir.file("out.txt"));
    EXPECT_TRUE(ran) << c.label << "\n" << out;
    EXPECT_EQ(status, 0) << c.label << "\n" << out;
    EXPECT_EQ(out.find("[dbg] script:"), std::string::npos) << c.label << ": no launcher\n" << out;
  }
}

// Three starts in one folder, each changing the settings page's rows by clicks and pressing Play
// (the window at 1100 x 1010 shows every row; a four-player game offers the multitap). Each
// cycle row and switch only reaches the value asked when it started from the one the previous
// start saved, so the rows show what the file holds; after each start the file parses (every key
// once), keeps the hand-written comment and unknown key, and the game's start-up lines name the
// renderer and audio rate chosen.
TEST_F(LauncherStart, ThreeStartsKeepEveryChangedSetting) {
  corvael_test::TempDir dir;
  corvael_test::write_file(dir.file("settings.toml"),
                           std::string("# written by hand\n[video]\nmy_unknown = 5\n\n[mine]\nx = \"y\"\n"));
  corvael_test::write_file(dir.file("game.toml"),
                           std::string("[game]\nname = \"Four\"\nplayers = 4\nexe = \"a.exe\"\n"
                                       "load_address = \"0x80010000\"\ntext_size = \"4\"\n[recompiler]\nseeds = \"s\"\n"));
  const struct {
    const char* renderer_press;
    const char* renderer;
    int width;
    bool aa;
    int interval;
    bool multitap;
    int rate;
    bool hq;
    const char* extra;  // the rewind switch on the first start
  } starts[] = {
      {"press:Renderer=OpenGL*", "opengl", 1600, false, 30, false, 48000, true, "press:Rewind;wait:2;"},
      {"press:Renderer=Vulkan*", "vulkan", 1920, true, 1, true, 32040, false, ""},
      {"press:Renderer=Software*", "software", 960, false, 4, false, 32000, true, ""},
  };
  for (const auto& c : starts) {
    const int port = corvael_test::free_loopback_port();
    const std::string script = std::string("wait:3;size:1100x1010;view:settings;wait:5;") + c.extra +
                               "press:Renderer;wait:3;" + c.renderer_press + ";wait:2;press:Window size;wait:2;"
                               "press:Antialiasing;wait:2;press:Rewind interval;wait:2;press:Multitap;wait:2;"
                               "press:Sample rate;wait:2;press:High-quality SPU;wait:3;press:PLAY;wait:5";
    const pid_t pid =
        start(dir, {"--game", dir.file("game.toml"), "--debug-port", std::to_string(port)}, {{"QDV_SCRIPT", script}});
    const bool ran = run_frames_then_quit(port, 30, 120);
    const int status = finish(pid, 30);
    const std::string out = corvael_test::read_text(dir.file("out.txt"));
    EXPECT_TRUE(ran) << c.renderer << "\n" << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(std::string("corvael: renderer backend requested: ") + c.renderer), std::string::npos)
        << c.renderer << "\n" << out;
    EXPECT_NE(out.find("corvael: audio output " + std::to_string(c.rate) + " Hz, high-quality SPU " +
                       (c.hq ? "on" : "off")),
              std::string::npos)
        << out;
    const std::string text = corvael_test::read_text(dir.file("settings.toml"));
    const UserSettings u = read_user_settings(dir.file("settings.toml"));
    ASSERT_FALSE(u.parse_failed) << text;
    EXPECT_EQ(u.renderer, std::string(c.renderer) == "software" ? 0 : std::string(c.renderer) == "opengl" ? 1 : 2)
        << text;
    EXPECT_EQ(u.window_width, c.width) << text;
    EXPECT_EQ(u.antialiasing, c.aa) << text;
    EXPECT_TRUE(u.rewind) << text;
    EXPECT_EQ(u.rewind_interval, c.interval) << text;
    EXPECT_EQ(u.multitap, c.multitap) << text;
    EXPECT_EQ(u.frequency, c.rate) << text;
    EXPECT_EQ(u.spu_hq, c.hq) << text;
    EXPECT_EQ(text.rfind("# written by hand\n[video]\n", 0), 0u) << text;
    EXPECT_NE(text.find("my_unknown = 5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[mine]\nx = \"y\"\n"), std::string::npos) << text;
  }
}

// The Controller page's "Input source" set to None: the game's keyboard stays when the game fixes
// its devices (game.toml lock_device) and gives way without that.
TEST_F(LauncherStart, AGameThatFixesItsDevicesKeepsThemOnTheControllerPage) {
  for (const bool locked : {true, false}) {
    corvael_test::TempDir dir;
    corvael_test::write_file(dir.file("game.toml"),
                             std::string("[game]\nname = \"Fixed\"\nexe = \"a.exe\"\nload_address = \"0x80010000\"\n"
                                         "text_size = \"4\"\n[recompiler]\nseeds = \"s\"\n[controller]\n"
                                         "p1_device = \"keyboard\"\n") +
                                 (locked ? "lock_device = true\n" : ""));
    const int port = corvael_test::free_loopback_port();
    const std::string script = "wait:3;size:1100x1010;view:controller;wait:5;press:Input source;wait:3;press:None;wait:3;"
                               "view:dashboard;wait:3;press:PLAY;wait:5";
    const pid_t pid = start(dir, {"--game", dir.file("game.toml"), "--debug-port", std::to_string(port)},
                            {{"QDV_SCRIPT", script}, {"CORVAEL_VERBOSE", "1"}});
    const bool ran = run_frames_then_quit(port, 30, 120);
    const int status = finish(pid, 30);
    const std::string out = corvael_test::read_text(dir.file("out.txt"));
    EXPECT_TRUE(ran) << locked << "\n" << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(locked ? "corvael: pads: 1=keyboard " : "corvael: pads: 1=none "), std::string::npos)
        << locked << "\n" << out;
  }
}

// A start without a chosen renderer on a machine whose OpenGL is llvmpipe (the test's Xvfb) runs
// on the software renderer and says so in one line; a renderer given is obeyed.
TEST_F(LauncherStart, SoftwareRasterizerStartsTheSoftwareRendererUnlessOneIsChosen) {
  for (const bool chosen : {false, true}) {
    corvael_test::TempDir dir;
    const int port = corvael_test::free_loopback_port();
    std::vector<std::string> args = {"--no-launcher", "--debug-port", std::to_string(port)};
    if (chosen) args.insert(args.end(), {"--renderer", "opengl"});
    const pid_t pid = start(dir, args, {});
    const bool ran = run_frames_then_quit(port, 5, 90);
    const int status = finish(pid, 30);
    const std::string out = corvael_test::read_text(dir.file("out.txt"));
    EXPECT_TRUE(ran) << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("OpenGL here is a software rasterizer") != std::string::npos, !chosen) << out;
    EXPECT_NE(out.find(std::string("corvael: renderer backend requested: ") + (chosen ? "opengl" : "software")),
              std::string::npos)
        << out;
  }
}

// The command line names what it does not know, with the accepted values, and exits 2.
// --help and --version print their text alone and exit 0.
TEST(CommandLineErrors, NameTheWordAndExitTwo) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> named;
  } cases[] = {
      {{"--renderer", "vulcan"}, {"\"vulcan\"", "software, opengl, vulkan"}},
      {{"--rendrer", "x"}, {"--rendrer"}},
  };
  for (const auto& c : cases) {
    const corvael_test::ChildRun run = corvael_test::run_program(corvael_test::build_dir() + "/corvael", c.args, "");
    EXPECT_EQ(run.status, 2) << run.output;
    for (const std::string& n : c.named) EXPECT_NE(run.output.find(n), std::string::npos) << n << "\n" << run.output;
  }
  // --help and --version answer alone, even beside a word that is not known.
  for (const char* asked : {"--help", "--version"}) {
    const corvael_test::ChildRun run =
        corvael_test::run_program(corvael_test::build_dir() + "/corvael", {"--rendrer", asked}, "");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.rfind(std::string(asked) == "--help" ? "Usage: corvael " : "corvael ", 0), 0u) << run.output;
  }
}

}  // namespace
