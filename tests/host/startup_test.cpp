// Data paths, resolution helpers and small start-up utilities, plus whole-program start-up runs
// of the built program as a child process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/game_config.h"
#include "host/data_paths.h"
#include "host/fast_forward.h"
#include "host/game_run.h"
#include "host/keybinds.h"
#include "host/relaunch.h"
#include "host/startup.h"
#include "support/test_support.h"
#include "tests/debug/debug_client.h"

#include <thread>

using corvael_test::ChildRun;
using corvael_test::run_program;

namespace fs = std::filesystem;
using corvael_test::TempDir;

namespace {

// Sets or clears an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  bool had;
  std::string old;
  ScopedEnv(const char* n, const char* value) : name(n) {
    const char* o = std::getenv(n);
    had = o != nullptr;
    if (o) old = o;
    if (value) setenv(n, value, 1);
    else unsetenv(n);
  }
  ~ScopedEnv() {
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
  }
};

struct ScopedCwd {
  fs::path old = fs::current_path();
  explicit ScopedCwd(const fs::path& p) { fs::current_path(p); }
  ~ScopedCwd() { fs::current_path(old); }
};

TEST(DataPaths, ProgramFolderAppImageAndFallback) {
  {
    ScopedEnv env("APPIMAGE", "/opt/x/Corvael.AppImage");
    EXPECT_EQ(resolve_data_path("/tmp/.mount_abc/usr/bin/corvael"), fs::path("/opt/x"));
  }
  {
    ScopedEnv env("APPIMAGE", "");
    EXPECT_EQ(resolve_data_path("/usr/games/corvael/corvael"), fs::path("/usr/games/corvael"));
  }
  ScopedEnv env("APPIMAGE", nullptr);
  EXPECT_EQ(resolve_data_path("corvael"), fs::path("."));
  EXPECT_EQ(resolve_data_path(nullptr), fs::path("."));
  EXPECT_EQ(resolve_data_path("bin/corvael"), fs::current_path() / "bin");
  EXPECT_EQ(resolve_data_path("./corvael"), fs::current_path()) << "no trailing \"/.\"";
  EXPECT_EQ(program_file_path("/a/b/corvael", "bios.cfg"), fs::path("/a/b/bios.cfg"));
  EXPECT_EQ(build_path_string("/a/b/corvael", ""), fs::path());
  EXPECT_EQ(build_path_string("/a/b/corvael", "/x/y.bin"), fs::path("/x/y.bin"));
  EXPECT_EQ(build_path_string("/a/b/corvael", "bios/openbios.bin"), fs::path("/a/b/bios/openbios.bin"));
}

TEST(DataPaths, AbsolutePathSearchOrder) {
  ScopedEnv env("APPIMAGE", nullptr);
  TempDir t;
  const fs::path root = t.path();
  fs::create_directories(root / "proj/build/bin");
  fs::create_directories(root / "cwd");
  const std::string program = (root / "proj/build/bin/corvael").string();
  ScopedCwd cwd(root / "cwd");

  // Only in an ancestor of the program folder: that ancestor's copy, and resolve_relative_path
  // answers the folder that holds it.
  corvael_test::write_file((root / "proj/game.toml").string(), "x");
  EXPECT_EQ(resolve_absolute_path("game.toml", program.c_str()), root / "proj/game.toml");
  EXPECT_EQ(resolve_relative_path(root / "proj/build/bin", "game.toml"), root / "proj");
  // Beside the program wins over the ancestor.
  corvael_test::write_file((root / "proj/build/bin/game.toml").string(), "x");
  EXPECT_EQ(resolve_absolute_path("game.toml", program.c_str()), root / "proj/build/bin/game.toml");
  // The current directory wins over both.
  corvael_test::write_file((root / "cwd/game.toml").string(), "x");
  EXPECT_EQ(resolve_absolute_path("game.toml", program.c_str()), root / "cwd/game.toml");

  EXPECT_EQ(resolve_absolute_path("nothing.toml", program.c_str()), fs::path());
  EXPECT_EQ(resolve_absolute_path((root / "missing.toml").c_str(), program.c_str()), fs::path());
  EXPECT_EQ(resolve_absolute_path("", program.c_str()), fs::path());
  EXPECT_EQ(resolve_absolute_path(nullptr, program.c_str()), fs::path());
}

// keybinds.ini is read from the same file the binding paths name (the one the launcher saves),
// also when the program runs from an AppImage mount.
TEST(DataPaths, KeybindsLiveInTheDataFolder) {
  TempDir t;
  const std::string appimage = t.file("Corvael.AppImage");
  ScopedEnv env("APPIMAGE", appimage.c_str());
  set_binding_file_paths("/tmp/.mount_xyz/usr/bin/corvael");
  EXPECT_EQ(g_binding_file_paths.keybinds, t.file("keybinds.ini"));
  EXPECT_EQ(g_binding_file_paths.config_ini, t.file("config.ini"));
  load_program_keybinds("/tmp/.mount_xyz/usr/bin/corvael");
  EXPECT_EQ(g_keybinds.path, g_binding_file_paths.keybinds);
  EXPECT_TRUE(fs::exists(t.file("keybinds.ini")));  // defaults written where the launcher looks
}

TEST(Resolution, TargetNames) {
  struct Case {
    const char* text;
    int ok;
    int value;
  } cases[] = {{"4K", 1, 2160},  {"DISPLAY", 1, -1}, {"native", 1, 1}, {"1", 0, 0},     {"8640", 1, 8640},
               {"8641", 0, 0},   {"720 ", 0, 0},     {"+720", 0, 0},   {"", 0, 0},      {"2", 1, 2},
               {"1080p", 1, 1080}, {"abc", 0, 0}};
  for (const Case& c : cases) {
    int v = 12345;
    EXPECT_EQ(parse_resolution_target(c.text, &v), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    else EXPECT_EQ(v, 12345) << c.text;
  }
  EXPECT_EQ(parse_resolution_target(nullptr, nullptr), 0);
  EXPECT_STREQ(resolution_target_label(-1), "Match display");
  EXPECT_EQ(resolution_target_label(960), nullptr);
}

TEST(Resolution, ScaleFromTarget) {
  EXPECT_EQ(scale_for_resolution_target(960, 240, 0, 32, 1000), 4);  // 240 lines at 4x: 960
  EXPECT_EQ(scale_for_resolution_target(-1, 240, 1080, 32, 1000), 5);
  EXPECT_EQ(scale_for_resolution_target(-1, 240, 1080, 32, 2000), 9);
  EXPECT_EQ(scale_for_resolution_target(1080, 240, 0, 4, 1000), 4);  // clamped by the maximum
  EXPECT_EQ(scale_for_resolution_target(1080, 240, 0, 32, 2000), 9);
  EXPECT_EQ(scale_for_resolution_target(1, 240, 2160, 32, 1000), 1);
  EXPECT_EQ(scale_for_resolution_target(-1, 240, 0, 32, 2000), 1);
  EXPECT_EQ(scale_for_resolution_target(720, 0, 0, 32, 1000), 3);  // base <= 0 counts as 240
  EXPECT_EQ(scale_for_resolution_target(8640, 0, 0, 32, 4000), 32);
  EXPECT_EQ(scale_for_resolution_target(200, 240, 0, 32, 1000), 1);
}

TEST(Resolution, NominalTargetAndSetting) {
  const int scales[] = {1, 3, 4, 5, 6, 9, 12, 18, 40};
  const int lines[] = {1, 720, 960, 1080, 1440, 2160, 2880, 4320, 8640};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(nominal_target_for_scale(240, scales[i]), lines[i]) << scales[i];
  EXPECT_EQ(nominal_target_for_scale(4320, 2), 8640);

  auto same = [](ResolutionSetting r, int t, int s, int m) { return r.target == t && r.scale == s && r.menu_scale == m; };
  EXPECT_TRUE(same(resolve_resolution_setting(0, 1, 1, 240, 1080, 32), 1, 1, 1));
  EXPECT_TRUE(same(resolve_resolution_setting(0, 1, -1, 240, 1080, 32), -1, 5, 4));
  EXPECT_TRUE(same(resolve_resolution_setting(0, 1, 1440, 240, 1080, 32), 1440, 6, 4));
  EXPECT_TRUE(same(resolve_resolution_setting(720, 1, 0, 240, 1080, 32), 720, 3, 3));
  EXPECT_TRUE(same(resolve_resolution_setting(-1, 1, 0, 240, 2160, 4), -1, 4, 4));
  EXPECT_TRUE(same(resolve_resolution_setting(0, 4, 0, 240, 0, 32), 960, 4, 4));
  EXPECT_TRUE(same(resolve_resolution_setting(0, 1, 99999, 240, 0, 32), 1, 1, 1));
}

TEST(StartupUtil, RegionControllerRosterEndpoint) {
  EXPECT_EQ(region_label_from_serial("scus-94163"), "(USA)");
  EXPECT_EQ(region_label_from_serial("LSP-12345"), "(USA)");
  EXPECT_EQ(region_label_from_serial("SLES-00001"), "(Europe)");
  EXPECT_EQ(region_label_from_serial("SLPM-86000"), "(Japan)");
  EXPECT_EQ(region_label_from_serial("SLED-00001"), "");
  EXPECT_EQ(region_label_from_serial("SL"), "");

  const char kb[] = " Keyboard\n";
  EXPECT_EQ(parse_controller_source(kb, sizeof kb - 1), 1);
  EXPECT_EQ(parse_controller_source("", 0), 0);
  EXPECT_EQ(parse_controller_source("NONE", 4), 0);
  EXPECT_EQ(parse_controller_source("gamepad", 7), 2);

  const std::vector<std::string> roster = {"/d/Game (Disc 1).cue", "/d/game (disc 2).cue", "/d/"};
  EXPECT_EQ(find_roster_index_by_stem(roster, "/other/GAME (DISC 2).bin"), 1);
  EXPECT_EQ(find_roster_index_by_stem(roster, "/x/Game (Disc 3).cue"), -1);
  EXPECT_EQ(find_roster_index_by_stem(roster, ""), -1);

  sockaddr_in a{};
  ASSERT_EQ(parse_ipv4_endpoint(":7777", &a), 0);
  EXPECT_EQ(a.sin_addr.s_addr, 0u);
  EXPECT_EQ(ntohs(a.sin_port), 7777);
  ASSERT_EQ(parse_ipv4_endpoint("0.0.0.0:1", &a), 0);
  EXPECT_EQ(a.sin_addr.s_addr, 0u);
  ASSERT_EQ(parse_ipv4_endpoint("127.0.0.1:9000", &a), 0);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F000001u);
  EXPECT_EQ(parse_ipv4_endpoint("1.2.3.4:70000", &a), -1);
  EXPECT_EQ(parse_ipv4_endpoint("1.2.3.4:", &a), -1);
  EXPECT_EQ(parse_ipv4_endpoint("1.2.3.4", &a), -1);
  EXPECT_EQ(parse_ipv4_endpoint("1.2.3.4:12x", &a), -1);
}

TEST(StartupUtil, PadHotkeyCodes) {
  const int64_t kept[] = {0, 1, 26, 100, 111, 1001, 1272};
  for (int64_t c : kept) EXPECT_EQ(validate_pad_hotkey(0, c), (uint32_t)c) << c;
  EXPECT_EQ(validate_pad_hotkey(0, -1), 1272u);
  EXPECT_EQ(validate_pad_hotkey(1, 27), 2040u);
  EXPECT_EQ(validate_pad_hotkey(2, 112), 1528u);
  EXPECT_EQ(validate_pad_hotkey(3, 1000), 0u);
}

TEST(StartupUtil, BrokenSettingsMovedAside) {
  TempDir t;
  const fs::path settings = t.file("settings.toml");
  corvael_test::write_file(settings.string(), "[video\nrenderer = \n");
  corvael_test::write_file(t.file("settings.toml.bad"), "older broken file");
  const std::string text = settings_move_aside(settings);
  EXPECT_FALSE(fs::exists(settings));
  // The copy kept from the first breakage stays; the second goes beside it.
  EXPECT_EQ(corvael_test::read_text(t.file("settings.toml.bad")), "older broken file");
  EXPECT_EQ(corvael_test::read_text(t.file("settings.toml.bad.1")), "[video\nrenderer = \n");
  EXPECT_NE(text.find("The broken file was preserved as:\n" + t.file("settings.toml.bad.1")), std::string::npos);
  // Nothing to rename: the text says where the file was left.
  const std::string left = settings_move_aside(t.file("gone.toml"));
  EXPECT_NE(left.find("The broken file was left at:\n" + t.file("gone.toml")), std::string::npos);
}

// ---- whole-program runs ----------------------------------------------------------------------

struct ProgramDir {
  TempDir dir;
  std::string program = dir.file("corvael");
  std::string bios = corvael_test::build_dir() + "/bios/corvael-boot.bin";
  ProgramDir() { fs::create_symlink(corvael_test::build_dir() + "/corvael", program); }
};

constexpr const char* kExecuting = "corvael runtime: executing from PC=0xBFC00000\n";

// A plain start says what runs in one line after the first two; --verbose (or CORVAEL_VERBOSE,
// which the tests set) adds what each part chose, and the player's start keeps to the three lines.
TEST(ProgramStart, HeadlessLinesInOrder) {
  ProgramDir p;
  ASSERT_TRUE(fs::exists(p.bios)) << p.bios;
  const std::string runs = "corvael: built-in boot ROM, built-in demo, software renderer, headless\n";
  // The plain start: exactly these lines before the guest's own.
  ChildRun r = run_program(p.program, {"--headless", "--bios", p.bios}, "tty: ", {{"CORVAEL_VERBOSE", "0"}});
  EXPECT_EQ(r.output.substr(0, r.output.find("tty: ")),
            "corvael: main() entered\ncorvael: execution=ENHANCED identity=" + std::string(host_build_identity()) +
                "\n" + runs)
      << r.output;
  r = run_program(p.program, {"--headless", "--verbose", "--bios", p.bios}, kExecuting, {{"CORVAEL_VERBOSE", "0"}});
  const std::vector<std::string> lines = {
      "corvael: main() entered\n",
      "corvael: execution=ENHANCED identity=",
      "corvael runtime: loading BIOS from " + p.bios + "\n",
      "corvael: renderer backend requested: software (headless)\n",
      "corvael: headless frontend enabled\n",
      runs,
      kExecuting,
  };
  size_t at = 0;
  for (const std::string& l : lines) {
    const size_t found = r.output.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\n--- output ---\n" << r.output;
    at = found + l.size();
  }
  // The kernel-call tier's notice names the boot ROM, not the back end's registry id.
  EXPECT_NE(r.output.find("corvael: bios_hle kernel-call tier unavailable on the corvael boot ROM "),
            std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("OPENBIOS"), std::string::npos) << r.output;
  // The identity is 64 hexadecimal digits.
  const size_t id = r.output.find("identity=") + 9;
  const std::string digest = r.output.substr(id, r.output.find('\n', id) - id);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Diagnostic lines tell the truth: the high-quality SPU that PSX_AUDIO_SHADOW turns on is on, and
// the internal resolution is the scale the renderer takes (OpenGL takes it when its context comes
// up, after the line).
TEST(ProgramStart, DiagnosticLinesSayWhatTheRunDoes) {
  const bool xvfb = std::system("command -v Xvfb > /dev/null 2>&1") == 0;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> lines;
    bool opengl;
  } cases[] = {
      {"PSX_AUDIO_SHADOW=1",
       {"--headless"},
       {{"PSX_AUDIO_SHADOW", "1"}},
       {"corvael: audio output 44100 Hz, high-quality SPU on (PSX_AUDIO_SHADOW)\n"},
       false},
      {"720p on the software renderer",
       {"--headless"},
       {{"PSX_INTERNAL_RESOLUTION", "720p"}},
       {"corvael: internal resolution 720p: 3x\n"},
       false},
      {"720p on OpenGL",
       {"--headless-opengl"},
       {{"PSX_INTERNAL_RESOLUTION", "720p"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}},
       {"corvael: internal resolution 720p: 3x\n", "corvael: GL GPU pipeline ready (internal scale 3x",
        "corvael: built-in boot ROM, built-in demo, OpenGL renderer, headless\n"},
       true},
  };
  for (const auto& c : cases) {
    if (c.opengl && !xvfb) continue;  // no X server for the hidden OpenGL context
    ProgramDir p;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--bios", p.bios});
    std::string program = p.program;
    if (c.opengl) {
      args.insert(args.begin(), {"-s", "-screen 0 1280x1024x24", p.program});
      program = CORVAEL_XVFB_RUN;
    }
    const ChildRun r = run_program(program, args, kExecuting, c.env, 60);
    for (const std::string& l : c.lines)
      EXPECT_NE(r.output.find(l), std::string::npos) << c.name << ": " << l << "\n" << r.output;
  }
}

// Environment values the program cannot use are named once each (PSX_VSYNC has three readers) and
// the run goes on; the fast-forward speed falls back to its default.
TEST(ProgramStart, UnusableEnvironmentValuesAreNamedOnce) {
  ProgramDir p;
  const ChildRun r = run_program(p.program, {"--headless", "--bios", p.bios}, kExecuting,
                                 {{"PSX_LOAD_SLOT", "99"}, {"PSX_VSYNC", "on"}, {"PSX_TEXTURE_FILTER", "smooth"}});
  const struct {
    const char* line;
  } named[] = {
      {"corvael: PSX_LOAD_SLOT=99 ignored: expected a whole number from 0 to 11\n"},
      {"corvael: PSX_VSYNC=on ignored: expected a whole number\n"},
      {"corvael: PSX_TEXTURE_FILTER=smooth ignored: expected a whole number\n"},
  };
  for (const auto& n : named) {
    const size_t at = r.output.find(n.line);
    EXPECT_NE(at, std::string::npos) << n.line << r.output;
    EXPECT_EQ(r.output.find(n.line, at + 1), std::string::npos) << "once: " << n.line << r.output;
  }
  EXPECT_NE(r.output.find(kExecuting), std::string::npos) << r.output;

  ScopedEnv speed("PSX_FAST_FORWARD_SPEED", "abc");
  fast_forward_set_configured_speed(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(fast_forward_speed(), 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "corvael: PSX_FAST_FORWARD_SPEED=abc ignored: expected a factor from 2 to 16, or \"max\" (or 0) for "
            "unthrottled\n");
}

// A program folder the player cannot write to (an installed copy, another user's build): the data
// and the settings go to the XDG folders, the start says so, and the demo runs. Root writes
// everywhere, so as root the run is made as the unprivileged user "nobody"; the build tree may lie
// where nobody cannot read (a clone in root's home folder), so the runs get copies of the program,
// its lib/ folder and the boot ROM in a folder of its own. The copy's shard generator (in its
// tools folder) is the one its native code uses, with the folder read-only and with the data
// folder elsewhere (CORVAEL_DATA_DIR), not the build tree's.
TEST(ProgramStart, ReadOnlyProgramFolderKeepsDataInTheXdgFolders) {
  ProgramDir p;
  TempDir xdg;
  const std::string data = xdg.file("data"), config = xdg.file("config");
  std::string program = p.program;
  std::vector<std::string> args = {"--headless", "--bios", p.bios};
  const bool root = geteuid() == 0;
  if (root && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to run as another user";
  fs::remove(p.program);
  fs::copy_file(corvael_test::build_dir() + "/corvael", p.program);
  fs::copy(corvael_test::build_dir() + "/lib", p.dir.file("lib"), fs::copy_options::recursive);
  fs::copy_file(p.bios, p.dir.file("corvael-boot.bin"));
  args.back() = p.dir.file("corvael-boot.bin");
  const std::string generator = p.dir.file("tools/corvael_shardgen");
  fs::create_directories(p.dir.file("tools"));
  ASSERT_TRUE(corvael_test::write_file(generator, "#!/bin/sh\nexit 0\n"));
  const std::string uses_generator = "corvael: gcc tier using the shard generator " + generator + "\n";
  const std::vector<std::pair<std::string, std::string>> native = {{"PSX_OVERLAY_CACHE", "1"},
                                                                   {"PSX_OVERLAY_AUTOCOMPILE_OFF", "1"}};
  if (root) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(p.dir.path()))
      fs::permissions(e.path(),
                      fs::perms::group_read | fs::perms::others_read |
                          (e.is_directory() ? fs::perms::group_exec | fs::perms::others_exec : fs::perms::none),
                      fs::perm_options::add);
    fs::permissions(p.dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(xdg.path(), fs::perms::all);
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", p.program});
    program = "/usr/bin/setpriv";
  } else {
    fs::permissions(p.dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  fs::permissions(generator, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  std::vector<std::pair<std::string, std::string>> vars = {
      {"XDG_DATA_HOME", data}, {"XDG_CONFIG_HOME", config}, {"HOME", xdg.path()}};
  vars.insert(vars.end(), native.begin(), native.end());
  const ChildRun r = run_program(program, args, kExecuting, vars);
  fs::permissions(p.dir.path(), fs::perms::owner_all);
  EXPECT_NE(r.output.find(uses_generator), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("corvael: the program folder " + p.dir.path() + " is not writable; data is kept in " + data +
                          "/corvael and settings in " + config + "/corvael\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(kExecuting), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(data + "/corvael/card1.mcd")) << r.output;
  EXPECT_FALSE(fs::exists(p.dir.file("card1.mcd")));

  // No XDG folders and a home folder that refuses writes: the message names the folder it tried.
  const std::string home = xdg.file("home");
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(p.dir.path(), root ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec
                                     : fs::perms::owner_read | fs::perms::owner_exec);
  const ChildRun locked =
      run_program(program, args, kExecuting, {{"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"HOME", home}});
  fs::permissions(p.dir.path(), fs::perms::owner_all);
  fs::permissions(home, fs::perms::owner_all);
  EXPECT_NE(locked.output.find("corvael: the program folder " + p.dir.path() +
                               " is not writable and no data folder could be made: " + home +
                               "/.local/share/corvael: Permission denied; set CORVAEL_DATA_DIR to a writable folder\n"),
            std::string::npos)
      << locked.output;
  // Nothing the start must keep (no mod is selected) ends it: the demo runs.
  EXPECT_NE(locked.output.find(kExecuting), std::string::npos) << locked.output;
  EXPECT_NE(locked.status, 1) << locked.output;

  // The data folder elsewhere, the program's own folder writable.
  TempDir elsewhere;
  vars = {{"CORVAEL_DATA_DIR", elsewhere.path()}};
  vars.insert(vars.end(), native.begin(), native.end());
  const ChildRun own = run_program(p.program, {"--headless", "--bios", p.dir.file("corvael-boot.bin")}, kExecuting, vars);
  EXPECT_NE(own.output.find(uses_generator), std::string::npos) << own.output;
  EXPECT_TRUE(fs::exists(elsewhere.file("card1.mcd"))) << own.output;
}

// A CORVAEL_DATA_DIR the program refuses: the line says why and which folder is used instead.
TEST(ProgramStart, ARefusedDataFolderNamesTheOneUsed) {
  ProgramDir p;
  const ChildRun r = run_program(p.program, {"--headless", "--bios", p.bios}, kExecuting,
                                 {{"CORVAEL_DATA_DIR", "relative/data"}});
  EXPECT_NE(r.output.find("corvael: CORVAEL_DATA_DIR=relative/data ignored: not an absolute path; files are kept in " +
                          p.dir.path() + "\n"),
            std::string::npos)
      << r.output;
  EXPECT_TRUE(fs::exists(p.dir.file("card1.mcd"))) << r.output;
}

// A headless run keeps the console's frame rate: the demo's line for its 120th frame cannot come
// before two seconds of NTSC frames have passed (a busy machine only makes it later). --fast (the
// tests' PSX_FAST) lifts the pacing.
TEST(ProgramStart, HeadlessRunIsPacedToTheConsoleFrameRate) {
  ProgramDir p;
  const auto t0 = std::chrono::steady_clock::now();
  const ChildRun r = run_program(p.program, {"--headless", "--bios", p.bios}, "demo: frame 120\n", {{"PSX_FAST", "0"}});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_NE(r.output.find("demo: frame 120\n"), std::string::npos) << r.output;
  EXPECT_GE(seconds, 119 / 59.94 - 0.1) << r.output;
  EXPECT_EQ(r.output.find("demo: frame 180"), std::string::npos);
}

// A broken file (a syntax error, a key set twice, a byte that is not UTF-8) is kept byte for byte as
// settings.toml.bad; standard error and the box name the line, the column and the key.
TEST(ProgramStart, BrokenSettingsFileIsMovedAsideAndTheRunGoesOn) {
  const struct {
    std::string text;
    std::string where;
  } cases[] = {
      {"[video\nrenderer = \"software\"\n", "line 1, column 1, table [video"},
      {"[video]\nrenderer = \"software\"\nrenderer = \"opengl\"\n", "line 3, column 12, key [video] renderer: "},
      {"[audio]\nspu_hq = true\noutput_device = \"Desk \xC3\x28\"\n", "line 3, column 23, key [audio] output_device: "
                                                                           "byte 0xC3 is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    ProgramDir p;
    corvael_test::write_file(p.dir.file("settings.toml"), c.text);
    const ChildRun r = run_program(p.program, {"--headless", "--bios", p.bios}, kExecuting);
    EXPECT_NE(r.output.find("Settings file ignored: settings.toml has a TOML syntax error"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("corvael: " + p.dir.file("settings.toml") + ": " + c.where), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("The error: " + c.where), std::string::npos) << "the box names it too:\n" << r.output;
    EXPECT_NE(r.output.find("The broken file was preserved as:\n" + p.dir.file("settings.toml.bad")), std::string::npos);
    EXPECT_NE(r.output.find(kExecuting), std::string::npos) << r.output;
    // Defaults: the renderer setting is OpenGL, so the headless note says the software raster
    // replaced it.
    EXPECT_NE(r.output.find("renderer backend requested: software (headless)"), std::string::npos);
    EXPECT_FALSE(fs::exists(p.dir.file("settings.toml")));
    EXPECT_EQ(corvael_test::read_text(p.dir.file("settings.toml.bad")), c.text);
  }
  // Values of the wrong type or out of range: each is named, the rest of the file is used.
  ProgramDir p;
  corvael_test::write_file(p.dir.file("settings.toml"),
                           "[video]\nwindow_width = \"big\"\nrewind = \"yes\"\nrenderer = \"vulcan\"\n"
                           "[audio]\nfrequency = 12345\nspu_hq = true\n");
  const ChildRun r = run_program(p.program, {"--headless", "--bios", p.bios}, kExecuting);
  for (const char* line : {"corvael: settings.toml [video] window_width = \"big\" ignored (expects a whole number 640..7680)\n",
                           "corvael: settings.toml [video] rewind = \"yes\" ignored (expects true or false)\n",
                           "corvael: settings.toml [video] renderer = \"vulcan\" ignored (expects \"software\", \"opengl\" or "
                           "\"vulkan\")\n",
                           "corvael: settings.toml [audio] frequency = 12345 ignored (expects 32000, 32040, 44100 or 48000)\n",
                           "high-quality SPU on"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
  EXPECT_TRUE(fs::exists(p.dir.file("settings.toml")));
}

// A PAL disc of our own (the demo under a European serial) starts the console in the PAL video
// standard before the boot ROM runs; the demo disc (no serial) stays NTSC. The game itself may
// choose its standard afterwards (the demo sets NTSC, and the pacer follows).
TEST(ProgramStart, APalDiscStartsInThePalVideoStandard) {
  ProgramDir p;
  const std::string pal = corvael_test::build_dir() + "/disc/corvael-pal.cue";
  ChildRun r = run_program(p.program, {"--headless", "--disc", pal, "--bios", p.bios}, "tty: demo: start\n");
  const size_t region = r.output.find("corvael: disc region PAL (serial SLES-90001)\n");
  const size_t standard = r.output.find("corvael: guest video standard PAL: pacing 50.00 Hz\n");
  const size_t boot = r.output.find("tty: corvael boot ROM");
  ASSERT_NE(region, std::string::npos) << r.output;
  ASSERT_NE(standard, std::string::npos) << r.output;
  ASSERT_NE(boot, std::string::npos) << r.output;
  EXPECT_LT(standard, boot) << r.output;
  r = run_program(p.program, {"--headless", "--disc", corvael_test::build_dir() + "/disc/corvael-demo.cue", "--bios", p.bios},
                  "tty: demo: start\n");
  EXPECT_NE(r.output.find("tty: demo: start"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("video standard PAL"), std::string::npos) << r.output;
}

// The options a game keeps in its own memory (game_options.toml) are written at the end of the run:
// the value file holds what guest RAM holds then (here the first byte of the demo's code).
TEST(ProgramStart, GameOptionsAreSavedAtTheEnd) {
  ProgramDir p;
  corvael_test::write_file(p.dir.file("game.toml"),
                           "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"0x80010000\"\n"
                           "text_size = \"4\"\n[recompiler]\nseeds = \"s\"\n");
  corvael_test::write_file(p.dir.file("game_options.toml"),
                           "[[option]]\nname = \"code\"\naddr = \"0x80010000\"\nsize = 1\nmin = 0\nmax = 255\n");
  const int port = corvael_test::free_loopback_port();
  ChildRun r;
  std::thread child([&] {
    r = run_program(p.program,
                    {"--headless", "--game", p.dir.file("game.toml"), "--disc",
                     corvael_test::build_dir() + "/disc/corvael-demo.cue", "--bios", p.bios, "--debug-port",
                     std::to_string(port)},
                    "", {}, 120, p.dir.path());
  });
  // Once the demo is loaded its code is in RAM: then the run is ended as a player ends it.
  std::string byte;
  const auto t0 = debug_test::Clock::now();
  while (debug_test::seconds_since(t0) < 90) {
    const std::string reply = debug_test::ask(port, "{\"cmd\":\"read_ram\",\"addr\":\"0x80010000\"}\n");
    const size_t at = reply.find("\"hex\":\"");
    if (at != std::string::npos && reply.compare(at + 7, 2, "00") != 0) {
      byte = reply.substr(at + 7, 2);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(byte.empty()) << "the demo never loaded";
  debug_test::ask(port, "{\"cmd\":\"quit\"}\n");
  child.join();
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string saved = corvael_test::read_text(p.dir.file("game.options"));
  EXPECT_NE(saved.find("format_version=1\n"), std::string::npos) << r.output;
  EXPECT_NE(saved.find("code=" + std::to_string(std::stoi(byte, nullptr, 16)) + "\n"), std::string::npos) << saved;
}

// A run that ends (a boot ROM whose program returns) leaves its run report in the working folder,
// and the report is JSON (python3's json module reads it), the boundary probe's blocks included.
TEST(ProgramStart, TheRunReportOfARealRunIsJson) {
  ProgramDir p;
  const std::string rom = corvael_test::build_dir() + "/tests/guest/gamerun_draw.rom";
  const ChildRun r = run_program(p.program, {"--headless", "--bios", rom}, "", {}, 120, p.dir.path());
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_NE(r.output.find("corvael runtime: execution completed"), std::string::npos) << r.output;
  const std::string report = p.dir.file("psx_last_run_report.json");
  const std::string text = corvael_test::read_text(report);
  ASSERT_NE(text.find("\"reentry_interp_8001A954\""), std::string::npos) << text;
  ASSERT_NE(text.find("\"xprobe\""), std::string::npos) << text;
  const std::string check = "python3 -c 'import json, sys; json.load(open(sys.argv[1]))' '" + report + "' 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0) << text;
}

// The native-code floor is for a game with translated code: without any, every address above
// 64 KiB runs interpreted whatever the variable says (it once sent the disc's program to the
// dispatcher, which found nothing and ended the run).
TEST(ProgramStart, AnOverlayFloorWithoutTranslatedCodeStillRunsTheGame) {
  for (const char* floor : {"0x100000", "1"}) {
    SCOPED_TRACE(floor);
    ProgramDir p;
    const ChildRun r = run_program(p.program,
                                   {"--headless", "--bios", p.bios, "--disc",
                                    corvael_test::build_dir() + "/disc/corvael-demo.cue"},
                                   "tty: demo: frame 0\n", {{"PSX_OVERLAY_REGION_FLOOR", floor}}, 60, p.dir.path());
    EXPECT_NE(r.output.find("tty: demo: frame 0\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("FATAL"), std::string::npos) << r.output;
  }
}

// A game.toml's discs come before a remembered disc: a disc.cfg and a settings.toml left beside the
// program by a run of another disc never replace the game's first disc; a remembered disc that is
// one of the game's own (the player changed to it) is where the game goes on.
TEST(ProgramStart, TheGamesDiscsComeBeforeARememberedDisc) {
  const std::string demo = corvael_test::build_dir() + "/disc/corvael-demo.cue";
  const struct {
    const char* name;
    std::string settings_disc;  // [disc] path of settings.toml; "own:2" names the game's disc 2
    const char* booted;
  } cases[] = {
      {"a stray disc in disc.cfg and settings.toml", demo, "corvael: 2 discs, disc 1 mounted\n"},
      {"the game's own disc 2 remembered", "own:2", "corvael: 2 discs, disc 2 mounted\n"},
  };
  for (const auto& c : cases) {
    ProgramDir p;
    const std::string game = p.dir.file("game");
    fs::create_directories(game);
    for (const char* f : {"two-disc-1.cue", "two-disc-1.bin", "two-disc-2.cue", "two-disc-2.bin"})
      fs::copy_file(corvael_test::build_dir() + "/disc/" + f, game + "/" + f);
    corvael_test::write_file(game + "/game.toml",
                             "[game]\nname = \"Two\"\ndiscs = [\"two-disc-1.cue\", \"two-disc-2.cue\"]\n");
    corvael_test::write_file(p.dir.file("disc.cfg"), demo + "\n");
    const std::string remembered = c.settings_disc == "own:2" ? game + "/two-disc-2.cue" : c.settings_disc;
    corvael_test::write_file(p.dir.file("settings.toml"), "[disc]\npath = \"" + remembered + "\"\n");
    const ChildRun r =
        run_program(p.program, {"--headless", "--game", game + "/game.toml", "--bios", p.bios}, "tty: disc ");
    EXPECT_NE(r.output.find(c.booted), std::string::npos) << c.name << "\n" << r.output;
    EXPECT_EQ(r.output.find("demo: "), std::string::npos) << c.name << "\n" << r.output;
  }
}

TEST(ProgramStart, FatalStartFailuresExitWithOne) {
  ProgramDir p;
  corvael_test::write_file(p.dir.file("bad_game.toml"), "[game\nname = 1\n");
  ChildRun r = run_program(p.program, {"--headless", "--game", p.dir.file("bad_game.toml"), "--bios", p.bios}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("corvael: failed to load --game " + p.dir.file("bad_game.toml") + ": "), std::string::npos)
      << r.output;

  // A --memcard-dir below a regular file cannot be created.
  corvael_test::write_file(p.dir.file("plain"), "x");
  r = run_program(p.program, {"--headless", "--memcard-dir", p.dir.file("plain") + "/cards", "--bios", p.bios}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("corvael: cannot create --memcard-dir " + p.dir.file("plain") + "/cards: "), std::string::npos)
      << r.output;
}

}  // namespace

namespace {

TEST(ProcessEnd, AFailedRelaunchIsNotSuccess) {
  char* empty[] = {nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(host_relaunch_or_fail(empty), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("corvael: relaunch failed ("), std::string::npos);
}

// Without --bios the program runs the boot ROM beside it; a --bios it cannot run is told (file and
// size) before the run goes on there.
TEST(ProgramStart, BiosBesideTheProgramAndRefusedEntries) {
  ProgramDir p;
  std::vector<uint8_t> rom;
  ASSERT_TRUE(corvael_test::read_file(p.bios, rom));
  fs::create_directories(p.dir.file("bios"));
  corvael_test::write_file(p.dir.file("bios/corvael-boot.bin"), rom.data(), rom.size());
  const std::string loading = "corvael runtime: loading BIOS from " + p.dir.file("bios/corvael-boot.bin") + "\n";

  ChildRun r = run_program(p.program, {"--headless"}, kExecuting);
  EXPECT_NE(r.output.find(loading), std::string::npos) << r.output;

  corvael_test::write_file(p.dir.file("short.bin"), rom.data(), 524287);
  r = run_program(p.program, {"--headless", "--bios", p.dir.file("short.bin")}, kExecuting);
  EXPECT_NE(r.output.find("BIOS Mismatch: That BIOS (" + p.dir.file("short.bin") + ", 524287 bytes, CRC32 "),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(loading), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(kExecuting), std::string::npos) << r.output;

  r = run_program(p.program, {"--headless", "--bios", p.dir.file("gone.bin")}, kExecuting);
  EXPECT_NE(r.output.find("BIOS Not Found: The BIOS file " + p.dir.file("gone.bin") + " does not exist."),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(loading), std::string::npos) << r.output;

  // A user image under a usual name (the boot ROM with its last padding byte changed) is adopted
  // as the remembered choice and runs on the user back end.
  rom.back() ^= 0xFF;
  corvael_test::write_file(p.dir.file("bios/SCPH1001.BIN"), rom.data(), rom.size());
  r = run_program(p.program, {"--headless"}, kExecuting);
  EXPECT_NE(r.output.find("corvael: setup adopted retail BIOS " + p.dir.file("bios/SCPH1001.BIN") + "\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("corvael runtime: loading BIOS from " + p.dir.file("bios/SCPH1001.BIN") + "\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(corvael_test::read_text(p.dir.file("bios.cfg")), "bios/SCPH1001.BIN\n");

  // game.toml "openbios = false": a --bios that does not exist ends the start with status 1.
  corvael_test::write_file(p.dir.file("game.toml"),
                           "[game]\nname = \"x\"\nexe = \"a.exe\"\nload_address = \"0x80010000\"\ntext_size = \"4\"\n"
                           "[recompiler]\nseeds = \"s\"\n[runtime]\nopenbios = false\n");
  r = run_program(p.program,
                  {"--headless", "--game", p.dir.file("game.toml"), "--disc",
                   corvael_test::build_dir() + "/disc/corvael-demo.cue", "--bios", p.dir.file("gone.bin")},
                  "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("BIOS Not Found: The BIOS file " + p.dir.file("gone.bin") + " does not exist.\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("corvael: no BIOS selected; exiting.\n"), std::string::npos) << r.output;
}

// The title's clock ratio reaches the clock at start-up; PSX_GUEST_CYCLE_SCALE replaces it, a RAM gate
// is named in the report, and ratio 1 says nothing.
TEST(ProgramStart, GuestClockRatioFromTheTitleAndTheEnvironment) {
  ProgramDir p;
  const std::string disc = corvael_test::build_dir() + "/disc/corvael-demo.cue";
  const std::string head =
      "[game]\nname = \"x\"\nexe = \"a.exe\"\nload_address = \"0x80010000\"\ntext_size = \"4\"\n"
      "[recompiler]\nseeds = \"s\"\n";
  struct Case {
    const char* timing;
    const char* env;
    const char* line;  // nullptr: no [timing] line at all
  } cases[] = {
      {"", nullptr, nullptr},
      {"[timing]\nguest_cycle_scale = 2\n", nullptr,
       "[timing] guest_cycle_scale 2 (instructions charge 1/2 of their guest cycles; VBlank/timers/CD/SPU/DMA "
       "unchanged)\n"},
      {"[timing]\nguest_cycle_scale = 2\nguest_cycle_scale_gated = true\n"
       "guest_cycle_scale_gate = [{ addr = 0x1000, value = 7 }]\n",
       "3", "[timing] guest_cycle_scale 3, mod gate, RAM gate (instructions charge 1/3 of"},
      {"[timing]\nguest_cycle_scale = 4\n", "0", "[timing] guest_cycle_scale 4 ("},
  };
  for (const Case& c : cases) {
    corvael_test::write_file(p.dir.file("game.toml"), head + c.timing);
    std::vector<std::pair<std::string, std::string>> env;
    if (c.env) env.push_back({"PSX_GUEST_CYCLE_SCALE", c.env});
    const ChildRun r =
        run_program(p.program, {"--headless", "--game", p.dir.file("game.toml"), "--disc", disc, "--bios", p.bios},
                    kExecuting, env);
    ASSERT_NE(r.output.find(kExecuting), std::string::npos) << r.output;
    if (c.line)
      EXPECT_NE(r.output.find(c.line), std::string::npos) << c.timing << "\n" << r.output;
    else
      EXPECT_EQ(r.output.find("[timing] guest_cycle_scale"), std::string::npos) << r.output;
  }
}

// A start after a killed save: the dead writer's temporaries in the data folder are gone (the
// files they would have replaced stay), and a disc whose ISO9660 root directory is damaged is
// named as such, not only as the boot ROM's missing SYSTEM.CNF.
TEST(ProgramStart, DeadTemporariesRemovedAndDamagedDiscNamed) {
  ProgramDir p;
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string tag = "." + std::to_string(dead) + ".3";
  for (const char* name : {"settings.toml", "card1.mcd", "keybinds.ini"})
    corvael_test::write_file(p.dir.file(".corvael-tmp." + std::string(name) + tag), "cut short");
  // A player's file that only ends like a temporary of the old pattern stays.
  corvael_test::write_file(p.dir.file("notes.txt.tmp" + tag), "mine");
  corvael_test::write_file(p.dir.file("settings.toml"), "[video]\nrenderer = \"software\"\n");

  // The demo's data track with a root directory that claims 2 GiB (PVD at sector 16, raw
  // 2352-byte sectors, user data at byte 24, the root record's length at byte 166).
  std::vector<uint8_t> track;
  ASSERT_TRUE(corvael_test::read_file(corvael_test::build_dir() + "/disc/corvael-demo (Track 1).bin", track));
  ASSERT_GT(track.size(), 17u * 2352);
  track[16 * 2352 + 24 + 166 + 3] = 0x7F;
  ASSERT_TRUE(corvael_test::write_file(p.dir.file("bad.bin"), track.data(), track.size()));
  corvael_test::write_file(p.dir.file("bad.cue"), "FILE \"bad.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");

  const ChildRun r = run_program(p.program, {"--headless", "--disc", p.dir.file("bad.cue"), "--bios", p.bios}, kExecuting);
  ASSERT_NE(r.output.find(kExecuting), std::string::npos) << r.output;
  for (const char* name : {"settings.toml", "card1.mcd", "keybinds.ini"}) {
    const std::string temporary = p.dir.file(".corvael-tmp." + std::string(name) + tag);
    EXPECT_FALSE(fs::exists(temporary)) << name;
    EXPECT_NE(r.output.find("corvael: removed " + temporary), std::string::npos) << r.output;
  }
  EXPECT_TRUE(fs::exists(p.dir.file("notes.txt.tmp" + tag)));
  EXPECT_TRUE(fs::exists(p.dir.file("settings.toml")));
  EXPECT_NE(r.output.find("corvael: disc " + p.dir.file("bad.cue") + ": The disc's ISO9660 directory at LBA "),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("the image is damaged"), std::string::npos) << r.output;
}

// The overlay worker runs and is joined before the game, and a forced graphics preset is for this
// run only.
TEST(ProgramStart, OverlayWorkerAndForcedPresetAtStart) {
  ProgramDir p;
  const std::string disc = corvael_test::build_dir() + "/disc/corvael-demo.cue";
  corvael_test::write_file(p.dir.file("game.toml"),
                           "[game]\nname = \"x\"\nid = \"SLUS-00001\"\nexe = \"a.exe\"\n"
                           "load_address = \"0x80010000\"\ntext_size = \"4\"\n[recompiler]\nseeds = \"s\"\n"
                           "[runtime]\noverlay_cache = true\noverlay_native_block = [\"0x80100000\"]\n"
                           "[quality.high]\nrender_thread = false\n[quality.low]\nsupersample = 1\n");
  const std::string caps = p.dir.file("caps"), shards = p.dir.file("shards");
  const ChildRun r =
      run_program(p.program, {"--headless", "--game", p.dir.file("game.toml"), "--disc", disc, "--bios", p.bios},
                  kExecuting,
                  {{"PSX_OVERLAY_CAPTURE_ROOT", caps}, {"PSX_QUALITY", "high"}, {"PSX_OVERLAY_CACHE_DIR", shards}});
  ASSERT_NE(r.output.find(kExecuting), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("corvael: shard cache folder " + shards + " (PSX_OVERLAY_CACHE_DIR)\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("corvael: additive overlay capture store = " + caps + "/SLUS-00001/overlay_captures.json"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("corvael: overlay native blocklist seeded with 1 entry\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("corvael: graphics preset high (PSX_QUALITY, this run only)\n"), std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(p.dir.file("settings.toml")));
}

}  // namespace

namespace {

// The roster of a multi-disc game: game.toml's list, else an .m3u beside the disc naming it.
TEST(DiscRoster, FromTheGameListOrAPlaylistBesideTheDisc) {
  corvael_test::TempDir dir;
  GameConfig two;
  two.project_root = dir.path();
  two.discs = {"a/One.cue", "/abs/Two.cue"};
  EXPECT_EQ(game_disc_roster(&two, ""), (std::vector<std::string>{dir.file("a/One.cue"), "/abs/Two.cue"}));

  corvael_test::write_file(dir.file("Game.m3u"), std::string("# discs\nGame (Disc 1).cue\r\n\nGame (Disc 2).cue\n"));
  corvael_test::write_file(dir.file("Other.m3u"), std::string("X (Disc 1).cue\nX (Disc 2).cue\n"));
  const std::string d1 = dir.file("Game (Disc 1).cue");
  GameConfig one;
  one.discs = {d1};
  EXPECT_EQ(game_disc_roster(&one, d1), (std::vector<std::string>{d1, dir.file("Game (Disc 2).cue")}));
  EXPECT_EQ(game_disc_roster(nullptr, d1).size(), 2u);
  // A disc no playlist names, or a playlist of one disc: a single-disc game.
  EXPECT_TRUE(game_disc_roster(nullptr, dir.file("Lone.cue")).empty());
  corvael_test::write_file(dir.file("Game.m3u"), std::string("Game (Disc 1).cue\n"));
  EXPECT_TRUE(game_disc_roster(&one, d1).empty());
  EXPECT_TRUE(game_disc_roster(nullptr, "").empty());
  // A line longer than a path may be is skipped whole, never cut into two entries.
  const std::string long_name(5000, 'x');
  corvael_test::write_file(dir.file("Game.m3u"), "Game (Disc 1).cue\n" + long_name + "\nGame (Disc 2).cue\n");
  EXPECT_EQ(game_disc_roster(&one, d1), (std::vector<std::string>{d1, dir.file("Game (Disc 2).cue")}));
  bool names = false;
  EXPECT_EQ(parse_m3u_playlist(std::string(1200, 'y') + "\n", "/d", "y", &names),
            (std::vector<std::string>{"/d/" + std::string(1200, 'y')}));

  // Entries the drive skips for their length are named with their line: a playlist line of 1,100
  // bytes (joined, past the drive's 1,023), one over 4,095, and a game.toml entry.
  const std::string long_entry(1100, 'y');
  corvael_test::write_file(dir.file("Game.m3u"),
                           "Game (Disc 1).cue\n" + long_name + "\n\n" + long_entry + "\nGame (Disc 2).cue\n");
  std::vector<std::string> too_long;
  EXPECT_EQ(game_disc_roster(&one, d1, &too_long).size(), 3u);
  const std::string tail = " bytes, over the 1023 the drive takes; the disc is skipped and later discs move up";
  EXPECT_EQ(too_long, (std::vector<std::string>{
                          "Game.m3u line 2: the disc path is 5000" + tail,
                          "Game.m3u line 4: the disc path is " + std::to_string(dir.file(long_entry).size()) + tail}));
  GameConfig listed;
  listed.discs = {"One.cue", "/" + long_entry};
  listed.disc_lines = {4, 5};
  too_long.clear();
  EXPECT_EQ(game_disc_roster(&listed, "", &too_long).size(), 2u);
  EXPECT_EQ(too_long, (std::vector<std::string>{"game.toml line 5: the disc path is 1101" + tail}));
}

}  // namespace
