// Every key docs/settings.md lists for settings.toml's tables and game.toml's tables, and every
// variable docs/environment.md lists, reaches the running program: the built program runs
// (headless, or in a window under Xvfb, some with the debug server) with the key set, and what it
// shows (a start line, or the debug server's answer to a request) differs from a run without it.
// A key that has no effect here says why in the table: mod-owned, shown by another test of the
// real program (named, and the name must be a test of the tree), only in conditions these runs do
// not have (a netplay match, native code, a widescreen mode, the launcher), or read and kept only
// so that files that set it still load.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/test_support.h"
#include "support/xvfb.h"
#include "tests/debug/debug_client.h"

namespace fs = std::filesystem;
using corvael_test::ChildRun;
using corvael_test::run_program;

namespace {

// Registered by a static initializer, so the test library knows the environment before the run
// starts: its set-up comes ahead of the first test and its tear-down after the last. The library
// takes ownership of the object, so the pointer must not be deleted; it exists to give the call a
// place at namespace scope. The second test reads XvfbEnvironment::display() and leaves the
// windowed cases out when it is empty.
const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new corvael_test::XvfbEnvironment);

// Decides how run_case hands a case to the program: kSettings writes its text under [table] in
// settings.toml, kGame puts it into a game.toml passed with --game, kEnv sets the key as a
// variable. It also decides the baseline: kGame cases are compared with a run on the bare fixture
// game.toml, while kSettings and kEnv cases share a run without one, since neither kind writes
// that file.
enum Where { kSettings, kGame, kEnv };
// kVerbose: headless with CORVAEL_VERBOSE, for the start lines that say what each part chose;
// kBare: the same without --bios and --disc (the settings name them; "@BUILD@" in a case's text is
// the build folder, and the case's folder holds a copy of the boot ROM as mine.bin).
// kDebugServer: kVerbose with the debug server on a port of its own (its rings read variables as
// they start).
enum RunMode { kHeadless, kWindow, kVerbose, kBare, kDebugServer };

// One row of the table, filled by position, so a new field belongs at the end with a default;
// anywhere else it would shift the values of the rows. A row needs `shows`, `why` or both. With
// `shows` the program is run and its output compared with a baseline; without it the row is a
// documented exception, and the first test still checks its name against the docs and the test
// names in its reason.
struct KeyCase {
  // Together with `table` and `key` this forms the name that case_name builds and that has to
  // equal an entry of listed_keys. The same key in two files is therefore two cases: "settings
  // video renderer" and "game video renderer" are checked apart, each against its own baseline.
  Where where;
  // Written as the TOML table header in front of `text`, except for three game.toml tables that
  // run_case treats on their own: "game" is merged into the fixture's table, "quality" becomes
  // [quality.high] and "load_accel" becomes [load_accel.vsync_query]. Keys of sub-tables are filed
  // under the outer name, which is also how listed_keys files them.
  const char* table;  // settings.toml or game.toml table ("" for a variable)
  // For a file case this names the case and nothing more: what reaches the file is `text`, so a
  // key left out of `text` is not set even though the case bears its name. For a kEnv case it is
  // the name of the variable that gets set.
  const char* key;
  // A variable's text may have further lines, each a NAME=VALUE pair that is set as well:
  // "6\nPSX_REWIND=1" gives the variable the value 6 and switches PSX_REWIND on. "@BUILD@" is
  // replaced in settings.toml cases and "@DIR@" in variable cases; in other kinds of case the
  // marker stays as it is. Rows whose `shows` is null are not run, so their text may be empty.
  const char* text;   // the lines of the table (the key and what it needs), or the variable's value
  // Searched as plain text in the whole output, so the ends of the string matter. "corvael:
  // fast-forward speed 8 " keeps its last space so that a speed of 80 would not pass, and a
  // closing \n pins the end of a line. It must not be empty: an empty string is found in the
  // baseline as well, and the case would fail.
  const char* shows;  // a start line (or part of one) the key brings ("!line": one it takes away); null: see `why`
  // Read by the first test, not just by people: each "Suite.Name" in it has to be a test in the
  // tree, so renaming a test means changing the reasons that name it. A row may hold both this and
  // `shows`; it is then run like the others, and the reason tells why the line is all there is to
  // see.
  const char* why;    // why the key shows nothing in these runs
  // Part of the baseline's key, so a case is compared with a run started in the same way;
  // otherwise the extra lines of a verbose or windowed start would count as the key's effect. A
  // kWindow case is left out where there is no display. One in [video] must name the renderer in
  // its own text, because run_case otherwise puts a second [video] table in front.
  RunMode run = kHeadless;
  // Needs kDebugServer, the one mode that passes --debug-port: run_and_ask sends the request to
  // that port. The baseline is sent the same request, and the answer is added to the output, so
  // `shows` is searched in it as in a start line. A kDebugServer case without a request is judged
  // by its start lines alone.
  const char* ask = nullptr;  // kDebugServer: a debug-server request whose answer shows the effect
};

// Shared by rows of both kinds. The [video] rows of settings.toml pair it with a `shows`, since
// the program prints a line as it drops the key; the game.toml rows use it alone, as their whole
// reason, and are not run.
constexpr const char* kModOwned = "mod-owned: read and dropped with its start line (a mod switches it on)";
// The porting tables' reasons.
constexpr const char* kNoEffect = "read and checked only: no part of the program consumes it";
// Names a test, so the first test looks for it in the sources under tests/. Because many
// [recompiler] rows and two [widescreen] rows share this one string, a renamed test is corrected
// here once, and until then each of those rows reports a failure.
constexpr const char* kCacheName =
    "names the native-code cache only (OverlayFingerprint.OrderDuplicatesAndAddressViews): no part of this version "
    "translates with it";
// The reason for the [recompiler] keys that belong to a program profile. The test it names must
// exist in the tree; the rest of the sentence is not checked by anything and has to be revised by
// hand when the program starts to read such profiles.
constexpr const char* kProfile = "a program profile's: read by the profile reader (ProgramProfileRead.FullProfileFillsEveryField), "
                                 "which the program does not call";
// Used by a single row, [netplay] content_negotiation. It is a constant like its neighbours so
// that the reasons for the porting tables stand in one place, ahead of the table.
constexpr const char* kContentDigest =
    "the content digest of a netplay match: LiveMatch.ContentNegotiationKeepsPeersOfOtherTimingApart";
// Covers the five [netplay] rows about the disc's cue sheet, tracks, lead-out and fingerprints. A
// headless run of one program has no peer to compare discs with, so these rows have no `shows` and
// rest on the launcher test named here.
constexpr const char* kNetplayDisc =
    "the disc every machine of a match must have: LauncherReport.NetplayGameReportsTheTocAndHandsItToTheLobby";
// Covers the local_viewport rows apart from the aspect row, which names a test of its own. A run
// here is one program without a match, so there is no second view that could be seen.
constexpr const char* kSplitView =
    "the split view of a netplay match on one screen: Widescreen.SplitViewGeometryAtSixteenByNine";
// The "psx.draw-distance" in this text is not mistaken for a test name: the pattern in the first
// test wants a capital letter at the start of both halves. The part after the colon does fit it
// and is looked up as (DemoMod, ADrawDistanceClampActsOnlyWhileItsFeatureIsOn).
constexpr const char* kClamp = "acts only while a mod's psx.draw-distance plug-in is on: DemoMod.ADrawDistanceClampActsOnlyWhileItsFeatureIsOn";
// Shared by the four [mod_immediate] rows. As in the constant before it, the plug-in's lower-case
// name is passed over and the DemoMod test is the part that gets looked up.
constexpr const char* kImmediate = "a level only a mod's psx.mod-immediates plug-in sets: DemoMod.AModChosenImmediateTintsTheTitleText";
// The reason of nearly the whole [widescreen] table. Two tests are named in the "Suite.Name" form
// and have to exist; "the Widescreen tests (tests/geometry)" has no dot between two capitalised
// words, so it is a hint for readers that nothing checks. The two rows with a `shows`,
// adaptive_view and offer_ultrawide, print a start line of their own instead.
constexpr const char* kWide =
    "acts only while a widescreen mode widens the picture (a mod, or [video] aspect_ratio with these tables): "
    "VideoFeatures.NativeWidescreenShowsTheSideObjectsTheWidenedBackdropAndTheMovedHud, "
    "WidescreenHost.ModeFollowsTheAspectAndTheTitleSwitches and the Widescreen tests (tests/geometry)";
// A macro and not a constant because rows extend it by literal concatenation: kVsyncQuery
// "\nevent_horizon_any = true" becomes one string at compile time, which a const char* could not
// do. It ends without a newline, so an added line has to begin with \n. Each address differs from
// the others, so a row's `shows` can tell which of the five reached the program.
#define kVsyncQuery                                                                                         \
  "func = \"0x80011000\"\ncounter_addr = \"0x80020000\"\ngpustat_ptr_addr = \"0x80020004\"\n"             \
  "timer1_ptr_addr = \"0x80020008\"\ntimer1_cache_addr = \"0x8002000C\""

// clang-format off
const KeyCase kCases[] = {
    // ---- settings.toml [video] ----
    {kSettings, "video", "renderer", "renderer = \"software\"", "corvael: renderer backend requested: software\n", nullptr},
    {kSettings, "video", "supersampling", "supersampling = 3", "corvael: supersampling 3x (", nullptr},
    {kSettings, "video", "internal_resolution", "internal_resolution = \"720p\"", "corvael: internal resolution 720p: 3x", nullptr},
    {kSettings, "video", "dynamic_resolution", "dynamic_resolution = true", nullptr,
     "OpenGL only: VideoFeatures.DynamicResolutionStepsDownUnderLoadAndBackUp switches it from this key"},
    {kSettings, "video", "dynamic_resolution_min", "dynamic_resolution_min = \"720p\"", nullptr,
     "OpenGL only: the floor of dynamic resolution (tests/host/dynres_test.cpp reads it from settings.toml)"},
    {kSettings, "video", "window_width", "renderer = \"software\"\nwindow_width = 1280", "corvael: game window 1280x960\n", nullptr, kWindow},
    {kSettings, "video", "antialiasing", "antialiasing = false", "post AA off\n", nullptr},
    {kSettings, "video", "texture_filtering", "texture_filtering = \"bilinear\"", "texture filter bilinear)", nullptr},
    {kSettings, "video", "fmv_filter", "fmv_filter = \"sharp\"", "FMV filter sharp,", nullptr},
    {kSettings, "video", "geometry_correction", "geometry_correction = true", "corvael: geometry correction on,", nullptr},
    {kSettings, "video", "perspective_texturing", "perspective_texturing = true", "perspective texturing on,", nullptr},
    {kSettings, "video", "crt_filter", "crt_filter = \"composite\"", "corvael: screen-colour model composite\n", nullptr},
    {kSettings, "video", "scanlines", "scanlines = true", "scanlines on (", nullptr},
    {kSettings, "video", "scanline_strength", "scanline_strength = 0.7", "scanlines off (0.70)", nullptr},
    {kSettings, "video", "fov_scale", "fov_scale = 1.5", nullptr,
     "the GTE's field of view: StartupValues.FovScaleOverride and the widescreen tests read it from settings.toml"},
    {kSettings, "video", "auto_skip_fmv", "auto_skip_fmv = true", "corvael: Skip FMVs is mod-owned on PSX", kModOwned},
    {kSettings, "video", "turbo_loads", "turbo_loads = true", "turbo_loads = true is DEPRECATED and ignored", "retired"},
    {kSettings, "video", "fast_boot", "fast_boot = true", "corvael: BIOS boot-skip unavailable on the corvael boot ROM", nullptr},
    {kSettings, "video", "bios_hle", "bios_hle = false", "!corvael: bios_hle kernel-call tier unavailable on the corvael boot ROM", nullptr},
    {kSettings, "video", "fullscreen", "renderer = \"software\"\nfullscreen = 1", "corvael: window fullscreen (borderless)\n", nullptr, kWindow},
    {kSettings, "video", "low_latency_input", "low_latency_input = false", "corvael: low-latency input off", nullptr},
    {kSettings, "video", "render_thread", "render_thread = true", "corvael: render thread requested but not started", nullptr},
    {kSettings, "video", "present_thread", "present_thread = true", nullptr,
     "OpenGL only, with the render thread: FrameGenStart tests start it"},
    {kSettings, "video", "frame_generation", "frame_generation = true",
     "corvael: Smooth motion (frame generation) needs the render thread; off", nullptr},
    {kSettings, "video", "vsync", "renderer = \"software\"\nvsync = \"off\"",
     "corvael: present cadence: wall-clock pacer (16.6834 ms/frame)\n", nullptr, kWindow},
    {kSettings, "video", "frame_interpolation", "frame_interpolation = true", "corvael: Frame interpolation is mod-owned", kModOwned},
    {kSettings, "video", "frame_interpolation_fps", "frame_interpolation_fps = 120", "corvael: Frame interpolation is mod-owned", kModOwned},
    {kSettings, "video", "quality_preset", "quality_preset = \"high\"", nullptr,
     "only for a game with graphics presets: ProgramStart.OverlayWorkerAndForcedPresetAtStart and the QualityPreset tests"},
    {kSettings, "video", "quality_base", "quality_base = \"high\"", nullptr, "written by the preset detection and read back by it (QualityPreset tests)"},
    {kSettings, "video", "quality_hardware", "quality_hardware = \"x\"", nullptr, "written by the preset detection and read back by it (QualityPreset tests)"},
    {kSettings, "video", "quality_detected", "quality_detected = \"high\"", nullptr, "written by the preset detection and read back by it (QualityPreset tests)"},
    {kSettings, "video", "aspect_ratio", "aspect_ratio = \"16:9\"", "corvael: widescreen is mod-owned on PSX; clamping display aspect 16:9 -> 4:3", kModOwned},
    {kSettings, "video", "adaptive_view", "adaptive_view = true", nullptr,
     "narrows only a game's own [widescreen] adaptive_view (widescreen host tests)"},
    {kSettings, "video", "rewind", "rewind = true", "corvael: rewind on (", nullptr},
    {kSettings, "video", "rewind_depth", "rewind = true\nrewind_depth = 100", "depth=100", nullptr},
    {kSettings, "video", "rewind_interval", "rewind = true\nrewind_interval = 4", "interval=4 ", nullptr},
    // ---- settings.toml [audio] ----
    {kSettings, "audio", "frequency", "frequency = 48000", "corvael: audio output 48000 Hz", nullptr},
    {kSettings, "audio", "spu_hq", "spu_hq = true", "high-quality SPU on", nullptr},
    {kSettings, "audio", "output_device", "output_device = \"Nothing here\"",
     "the audio output device \"Nothing here\" is not present; using the system default", nullptr, kWindow},
    // ---- settings.toml [hotkeys] ----
    {kSettings, "hotkeys", "rewind_pad", "rewind_pad = 5", "; hotkeys 5 2040 1528 0\n", nullptr, kVerbose},
    {kSettings, "hotkeys", "save_state_menu_pad", "save_state_menu_pad = 6", "; hotkeys 1272 6 1528 0\n", nullptr, kVerbose},
    {kSettings, "hotkeys", "fast_forward_pad", "fast_forward_pad = 7", "; hotkeys 1272 2040 7 0\n", nullptr, kVerbose},
    {kSettings, "hotkeys", "fast_forward_toggle_pad", "fast_forward_toggle_pad = 8", "; hotkeys 1272 2040 1528 8\n", nullptr,
     kVerbose},
    // ---- settings.toml [launcher] ----
    {kSettings, "launcher", "skip_launcher", "skip_launcher = true", nullptr,
     "a launcher start: LauncherStart.SkippedByTheOptionTheEnvironmentTheSettingAndHeadless"},
    {kSettings, "launcher", "developer_features", "developer_features = true", ", developer features listed\n", nullptr,
     kVerbose},
    // ---- settings.toml [assist] ----
    {kSettings, "assist", "enabled", "enabled = true\nfast_forward_speed = 8", "corvael: fast-forward speed 8 ", nullptr,
     kVerbose},
    {kSettings, "assist", "fast_forward_speed", "enabled = true\nfast_forward_speed = 12", "corvael: fast-forward speed 12 ",
     nullptr, kVerbose},
    // ---- settings.toml [netplay] ----
    {kSettings, "netplay", "player_name", "player_name = \"Zed\"", nullptr,
     "the name the lobbies show: HostOpsOffline.NameAndUrlAreSavedKeepingTheRestOfTheFile"},
    {kSettings, "netplay", "lobby_url", "lobby_url = \"ws://127.0.0.1:9999/\"", "corvael: lobby server ws://127.0.0.1:9999/,",
     nullptr, kVerbose},
    {kSettings, "netplay", "public_ip_echo", "public_ip_echo = \"echo.test:8080\"", ", public address echo echo.test:8080,",
     nullptr, kVerbose},
    // ---- settings.toml [bios] and [disc] ----
    {kSettings, "bios", "path", "path = \"mine.bin\"", "/mine.bin\n", nullptr, kBare},
    {kSettings, "disc", "path", "path = \"@BUILD@/disc/corvael-demo.cue\"", ", disc corvael-demo.cue,", nullptr, kBare},
    {kSettings, "disc", "selected", "selected = 2", nullptr,
     "written beside the remembered disc's path, which is what the next start mounts: "
     "GameMenu.AChangedDiscIsRememberedAndShown"},
    // ---- settings.toml [memcard] ----
    {kSettings, "memcard", "dir", "dir = \"cards\"", "/cards/card1.mcd, 2 ", nullptr, kVerbose},
    {kSettings, "memcard", "card1", "card1 = \"mine.mcd\"", "/mine.mcd, 2 ", nullptr, kVerbose},
    {kSettings, "memcard", "card2", "card2 = \"theirs.mcd\"", "/theirs.mcd\n", nullptr, kVerbose},
    {kSettings, "memcard", "enable1", "enable1 = false", "corvael: memory cards: 1 (no card), ", nullptr, kVerbose},
    {kSettings, "memcard", "enable2", "enable2 = false", ", 2 (no card)\n", nullptr, kVerbose},
    // ---- settings.toml [localization] ----
    {kSettings, "localization", "language", "language = \"jp\"", "corvael: translation language \"jp\"\n", nullptr, kVerbose},
    // ---- settings.toml [brindle_timing] ----
    {kSettings, "brindle_timing", "mode", "mode = \"easy\"", nullptr, "read and kept only: no part of the program consumes it"},
    {kSettings, "brindle_timing", "extra_early", "mode = \"custom\"\nextra_early = 5", nullptr,
     "read and kept only: no part of the program consumes it"},
    {kSettings, "brindle_timing", "extra_late", "mode = \"custom\"\nextra_late = 5", nullptr,
     "read and kept only: no part of the program consumes it"},
    // ---- settings.toml [controller] ----
    {kSettings, "controller", "p1_device", "p1_device = \"none\"", "corvael: pads: 1=none analog", nullptr, kVerbose},
    {kSettings, "controller", "p2_device", "p2_device = \"keyboard\"", ", 2=keyboard analog", nullptr, kVerbose},
    {kSettings, "controller", "p3_device", "p3_device = \"keyboard\"", ", 3=keyboard analog", nullptr, kVerbose},
    {kSettings, "controller", "p4_device", "p4_device = \"keyboard\"", ", 4=keyboard analog", nullptr, kVerbose},
    {kSettings, "controller", "p5_device", "p5_device = \"keyboard\"", nullptr, "read and kept: the console has four ports"},
    {kSettings, "controller", "p1_mode", "p1_mode = \"digital\"", "corvael: pads: 1=auto digital", nullptr, kVerbose},
    {kSettings, "controller", "p2_mode", "p2_mode = \"digital\"", ", 2=none digital", nullptr, kVerbose},
    {kSettings, "controller", "p3_mode", "p3_mode = \"digital\"", ", 3=none digital", nullptr, kVerbose},
    {kSettings, "controller", "p4_mode", "p4_mode = \"digital\"", ", 4=none digital", nullptr, kVerbose},
    {kSettings, "controller", "p5_mode", "p5_mode = \"digital\"", nullptr, "read and kept: the console has four ports"},
    {kSettings, "controller", "p1_analog", "p1_analog = false", "corvael: pads: 1=auto digital", nullptr, kVerbose},
    {kSettings, "controller", "p2_analog", "p2_analog = false", ", 2=none digital", nullptr, kVerbose},
    {kSettings, "controller", "p3_analog", "p3_analog = false", ", 3=none digital", nullptr, kVerbose},
    {kSettings, "controller", "p4_analog", "p4_analog = false", ", 4=none digital", nullptr, kVerbose},
    {kSettings, "controller", "p5_analog", "p5_analog = false", nullptr, "read and kept: the console has four ports"},
    {kSettings, "controller", "p1_deadzone", "p1_deadzone = 9000", "1=auto analog dead zone 9000,", nullptr, kVerbose},
    {kSettings, "controller", "p2_deadzone", "p2_deadzone = 9000", "2=none analog dead zone 9000,", nullptr, kVerbose},
    {kSettings, "controller", "p3_deadzone", "p3_deadzone = 9000", "3=none analog dead zone 9000,", nullptr, kVerbose},
    {kSettings, "controller", "p4_deadzone", "p4_deadzone = 9000", "4=none analog dead zone 9000;", nullptr, kVerbose},
    {kSettings, "controller", "p5_deadzone", "p5_deadzone = 9000", nullptr, "read and kept: the console has four ports"},
    {kSettings, "controller", "deadzone", "p2_deadzone = 100\ndeadzone = 9000",
     "1=auto analog dead zone 9000, 2=none analog dead zone 100, 3=none analog dead zone 9000", nullptr, kVerbose},
    {kSettings, "controller", "multitap", "multitap = false", "; 1 port(s); hotkeys", nullptr, kVerbose},
    {kSettings, "controller", "multitap_analog", "multitap_analog = false", nullptr,
     "a match rule the lobby carries: LobbySettings.TheHelpNamesNoInternalSectionsAndTheMultitapSwitchReachesTheRoom"},
    {kSettings, "controller", "jogcon_force_feedback", "jogcon_force_feedback = true",
     "corvael: EXPERIMENTAL JogCon wheel force feedback on (player setting)\n", nullptr},
    // ---- game.toml [video] ----
    {kGame, "video", "renderer", "renderer = \"software\"", "corvael: renderer backend requested: software\n", nullptr},
    {kGame, "video", "supersampling", "supersampling = 3", "corvael: supersampling 3x (", nullptr},
    {kGame, "video", "internal_resolution", "internal_resolution = \"720p\"", "corvael: internal resolution 720p: 3x", nullptr},
    {kGame, "video", "depth24_trailing_margin", "depth24_trailing_margin = 4", nullptr,
     "read and checked only: no part of the program consumes it"},
    {kGame, "video", "dynamic_resolution", "dynamic_resolution = true", nullptr, "OpenGL only: the dynamic-resolution tests"},
    {kGame, "video", "dynamic_resolution_min", "dynamic_resolution_min = \"720p\"", nullptr, "OpenGL only: the dynamic-resolution tests"},
    {kGame, "video", "resolution_reference_lines", "internal_resolution = \"720p\"\nresolution_reference_lines = 480",
     "corvael: internal resolution 720p: 2x", nullptr},
    {kGame, "video", "window_width", "renderer = \"software\"\nwindow_width = 1280", "corvael: game window 1280x960\n", nullptr, kWindow},
    {kGame, "video", "antialiasing", "antialiasing = false", "post AA off\n", nullptr},
    {kGame, "video", "antialiasing_mode", "antialiasing_mode = \"fxaa_hq\"", "post AA fxaa_hq\n", nullptr},
    {kGame, "video", "bloom", "bloom = 0.5", nullptr, "OpenGL only: the post-effect tests (tests/render_gl)"},
    {kGame, "video", "post_shader", "post_shader = \"x.pfx\"", nullptr, "OpenGL only: the post-effect tests (tests/render_gl)"},
    {kGame, "video", "supersample", "supersample = 2.0", "corvael: supersample 2x on the internal-resolution target", nullptr},
    {kGame, "video", "geometry_correction", "geometry_correction = true", "corvael: geometry correction on,", nullptr},
    {kGame, "video", "perspective_texturing", "perspective_texturing = true", "perspective texturing on,", nullptr},
    {kGame, "video", "pgxp_cpu_mode", "pgxp_cpu_mode = true", "PGXP CPU mode on", nullptr},
    {kGame, "video", "pgxp_tolerance", "pgxp_tolerance = 1.5", nullptr, "the precision tracker's tolerance (tests/geometry)"},
    {kGame, "video", "pgxp_position_fallback", "pgxp_position_fallback = false", nullptr, "the precision tracker (tests/geometry)"},
    {kGame, "video", "pgxp_preserve_projection", "pgxp_preserve_projection = true", nullptr, "the precision tracker (tests/geometry)"},
    {kGame, "video", "pgxp_depth_buffer", "pgxp_depth_buffer = true", "PGXP depth on", nullptr},
    {kGame, "video", "pgxp_color_correction", "pgxp_color_correction = true", "PGXP colour on", nullptr},
    {kGame, "video", "pgxp_seam", "pgxp_seam = \"wide\"", "PGXP seams wide", nullptr},
    {kGame, "video", "pgxp_depth_threshold", "pgxp_depth_threshold = 100.0", "(clear threshold 100)", nullptr},
    {kGame, "video", "pgxp_mod_only", "pgxp_mod_only = true", nullptr, "precise geometry waits for a mod (tests/geometry)"},
    {kGame, "video", "fmv_chroma_smoothing", "fmv_chroma_smoothing = true", "FMV chroma smoothing on", nullptr},
    {kGame, "video", "texture_lod", "texture_lod = \"mipmap\"", "texture LOD on", nullptr},
    {kGame, "video", "anisotropic_filtering", "anisotropic_filtering = 8", "(anisotropy 8x)", nullptr},
    {kGame, "video", "accurate_blending", "accurate_blending = false", "accurate blending off", nullptr},
    {kGame, "video", "dithering", "dithering = \"fine\"", "dithering fine,", nullptr},
    {kGame, "video", "texture_filtering", "texture_filtering = \"bilinear\"", "texture filter bilinear)", nullptr},
    {kGame, "video", "fmv_filter", "fmv_filter = \"bicubic\"", "FMV filter bicubic,", nullptr},
    {kGame, "video", "crt_filter", "crt_filter = \"trinitron\"", "corvael: screen-colour model trinitron\n", nullptr},
    {kGame, "video", "vsync", "renderer = \"software\"\nvsync = \"off\"", "corvael: present cadence: wall-clock pacer (16.6834 ms/frame)\n",
     nullptr, kWindow},
    {kGame, "video", "offer_vulkan", "offer_vulkan = true", nullptr, "a launcher choice (the launcher tests)"},
    {kGame, "video", "texture_window_batching", "texture_window_batching = true", "texture-window batching on", nullptr},
    {kGame, "video", "render_thread", "render_thread = true", "corvael: render thread requested but not started", nullptr},
    {kGame, "video", "frame_generation", "frame_generation = true",
     "corvael: Smooth motion (frame generation) needs the render thread; off", nullptr},
    {kGame, "video", "frame_generation_method", "frame_generation_method = \"reprojection\"", nullptr,
     "with frame generation on the render thread: FrameGenStart tests"},
    {kGame, "video", "present_thread", "present_thread = true", nullptr, "OpenGL only, with the render thread: FrameGenStart tests"},
    {kGame, "video", "low_latency_input", "low_latency_input = false", "corvael: low-latency input off", nullptr},
    {kGame, "video", "frame_interpolation", "frame_interpolation = true", nullptr, kModOwned},
    {kGame, "video", "frame_interpolation_fps", "frame_interpolation_fps = 120", nullptr, kModOwned},
    {kGame, "video", "offer_frame_interpolation", "offer_frame_interpolation = false", nullptr, "a launcher row (the launcher tests)"},
    {kGame, "video", "scanlines", "scanlines = true", "scanlines on (", nullptr},
    {kGame, "video", "scanline_strength", "scanline_strength = 0.25", "scanlines off (0.25)", nullptr},
    {kGame, "video", "auto_skip_fmv", "auto_skip_fmv = true", nullptr, "the skip-FMV tables a mod drives (tests/host fast-forward tests)"},
    {kGame, "video", "offer_skip_fmv", "offer_skip_fmv = false", nullptr, "a launcher row (the launcher tests)"},
    {kGame, "video", "fmv_skip_total_table", "fmv_skip_total_table = 1", nullptr, "the skip-FMV tables a mod drives"},
    {kGame, "video", "fmv_skip_movie_id", "fmv_skip_movie_id = 1", nullptr, "the skip-FMV tables a mod drives"},
    {kGame, "video", "fmv_skip_end_total", "fmv_skip_end_total = 1", nullptr, "the skip-FMV tables a mod drives"},
    {kGame, "video", "fmv_skip_no_xa", "fmv_skip_no_xa = true", nullptr, "the skip-FMV tables a mod drives"},
    {kGame, "video", "fmv_skip_no_xa_hold", "fmv_skip_no_xa_hold = 5", nullptr, "the skip-FMV tables a mod drives"},
    {kGame, "video", "aspect_ratio", "aspect_ratio = \"16:9\"", nullptr,
     "the game's own widescreen: VideoFeatures.NativeWidescreenShowsTheSideObjectsTheWidenedBackdropAndTheMovedHud"},
    // ---- game.toml [runtime]: the drive's read speed ----
    {kGame, "runtime", "disc_speed", "disc_speed = \"4x\"", "corvael: disc speed divisor=4 (applied post-BIOS, instant budget 32/frame)\n",
     nullptr},
    {kGame, "runtime", "instant_max_per_frame", "disc_speed = \"instant\"\ninstant_max_per_frame = 64",
     "corvael: disc speed divisor=0 (applied post-BIOS, instant budget 64/frame)\n", nullptr},
    // ---- game.toml [runtime] and [controller]: the keys the start once read and dropped ----
    {kGame, "runtime", "hle_scheduler", "hle_scheduler = false", "corvael: thread scheduler = LLE (host fibers)", nullptr},
    {kGame, "runtime", "warm_cd_routes", "warm_cd_routes = [{ arm_lba = 20, lbas = [21, 22], instant_max_per_frame = 8 }]",
     "corvael: warm CD route armed at LBA 20 (2 entries, 8 sectors/frame)\n", nullptr},
    {kGame, "runtime", "fast_boot", "fast_boot = true", "corvael: BIOS boot-skip unavailable on the corvael boot ROM", nullptr},
    {kGame, "controller", "lock_mode", "p1_mode = \"digital\"\nlock_mode = true",
     "corvael: this game fixes its controller modes (digital, analog)\n", nullptr},
    {kGame, "controller", "lock_device", "p1_device = \"none\"\np2_device = \"keyboard\"\nlock_device = true",
     "corvael: this game fixes its controller devices (none, keyboard)\n", nullptr},
    {kGame, "controller", "multitap_port", "multitap_port = 2",
     "corvael: the game's multitap is on port 2 (serial port option on)\n", nullptr, kVerbose},
    {kGame, "controller", "legacy_pad_config", "legacy_pad_config = false", nullptr,
     "read and checked only: no part of the program consumes it"},
    // ---- game.toml [game] (a key the fixture's own [game] table holds replaces its line) ----
    {kGame, "game", "name", "name = \"Other\"", "corvael: built-in boot ROM, Other (corvael-demo.cue),", nullptr, kVerbose},
    {kGame, "game", "id", "id = \"SLUS_000.01\"", "/SLUS_000.01.options\n", nullptr, kVerbose},
    {kGame, "game", "region", "region = \"PAL\"", nullptr, "the video standard of a PAL disc: ProgramStart.APalDiscStartsInThePalVideoStandard"},
    {kGame, "game", "players", "players = 2", "; 2 port(s) with a multitap;", nullptr, kVerbose},
    {kGame, "game", "exe", "exe = \"NONE.EXE\"", nullptr,
     "the executable Generate & rebuild translates; a run takes the disc's own boot executable when it is missing"},
    {kGame, "game", "rom", "rom = \"x.rom\"", nullptr, "a program run from a ROM image: BiosImage.TestRomBootsThroughTheInterpreter"},
    {kGame, "game", "load_address", "load_address = \"0x80020000\"", "text_image_lo = 0x20000\n", nullptr, kVerbose},
    {kGame, "game", "entry_pc", "entry_pc = \"0x80010100\"", "corvael: save states named after the entry 0x80010100 and the game ", nullptr, kVerbose},
    {kGame, "game", "text_size", "text_size = \"0x90000\"", "corvael: overlay_region_floor = 0xA0000 ", nullptr, kVerbose},
    {kGame, "game", "stack_base", "stack_base = \"0x801FFF00\"", nullptr,
     "the generator's start state for translated code: ShardGen.NativeRunMatchesTheInterpreter"},
    {kGame, "game", "discs", "discs = [\"a.cue\", \"b.cue\"]", nullptr, "a multi-disc game: DebugServerDiscs.TwoDiscGameSwapsToDiscTwo"},
    {kGame, "game", "disc", "disc = \"a.cue\"", nullptr, "the disc the launcher starts: GameConfig.GameTableValuesAndPaths"},
    {kGame, "game", "disc_serials", "disc_serials = [\"SLUS_000.99\"]", nullptr,
     "the launcher's disc check: DiscSelection.PerDiscSerialsKeyOnTheExtension"},
    {kGame, "game", "disc_crc", "disc_crc = \"0x12345678\"", nullptr,
     "the launcher's disc check: LauncherReport.CrcMismatchWarnsAndFailuresAreThree"},
    {kGame, "game", "disc_sha1", "disc_sha1 = \"00\"", nullptr, "read and checked only: no part of the program consumes it"},
    // ---- game.toml [runtime] ----
    {kGame, "runtime", "language", "language = \"jp\"", "corvael: translation language \"jp\"\n", nullptr, kVerbose},
    {kGame, "runtime", "debug_port", "debug_port = 47999", "corvael: debug server LISTENING on 127.0.0.1:47999\n", nullptr, kVerbose},
    {kGame, "runtime", "window_title", "window_title = \"Mine\"", nullptr,
     "the game window's title (windowed runs); --window-title's own test: CommandLine.ValuesAndFlags"},
    {kGame, "runtime", "controller", "controller = \"digital\"", nullptr, "read and checked only: no part of the program consumes it"},
    {kGame, "runtime", "memcard_dir", "memcard_dir = \"gcards\"", "/gcards/card1.mcd, 2 ", nullptr, kVerbose},
    {kGame, "runtime", "openbios", "openbios = false", nullptr,
     "refuses the built-in fallback when --bios fails: ProgramStart.BiosBesideTheProgramAndRefusedEntries"},
    {kGame, "runtime", "bios_hle", "bios_hle = false", "!corvael: bios_hle kernel-call tier unavailable on the corvael boot ROM", nullptr,
     kVerbose},
    {kGame, "runtime", "bios_hle_keep_intro", "bios_hle_keep_intro = true", nullptr,
     "only with a BIOS that offers the high-level anchors (the boot ROM offers none)"},
    {kGame, "runtime", "hide_hidden_mod_features", "hide_hidden_mod_features = true", nullptr,
     "with the player's developer_features on: the developer features stay hidden (the [launcher] case's line)"},
    {kGame, "runtime", "overlay_cache", "overlay_cache = true", "corvael: additive overlay capture store = ", nullptr, kVerbose},
    {kGame, "runtime", "overlay_capture_history", "overlay_cache = true\noverlay_capture_history = true",
     "corvael: overlay capture history on\n", nullptr, kVerbose},
    {kGame, "runtime", "overlay_capture_persist_dir",
     "overlay_cache = true\noverlay_capture_history = true\noverlay_capture_persist_dir = \"caps\"", "/caps\n", nullptr, kVerbose},
    {kGame, "runtime", "overlay_autocompile_cmd", "overlay_cache = true\noverlay_autocompile_cmd = \"true\"",
     "corvael: overlay autocompile runs a user-written shell command: true\n", nullptr, kVerbose},
    {kGame, "runtime", "overlay_autocompile_cmd_tcc", "overlay_cache = true\noverlay_backend = \"tcc\"\noverlay_autocompile_cmd_tcc = \"true\"",
     "corvael: overlay autocompile runs a user-written shell command: true\n", nullptr, kVerbose},
    {kGame, "runtime", "overlay_backend", "overlay_cache = true\noverlay_backend = \"tcc\"", "corvael: tcc tier active", nullptr, kVerbose},
    {kGame, "runtime", "overlay_native_block", "overlay_cache = true\noverlay_native_block = [\"0x80100000\"]",
     "corvael: overlay native blocklist seeded with 1 entry\n", nullptr, kVerbose},
    {kGame, "runtime", "overlay_region_floor", "overlay_region_floor = \"0x100000\"", "corvael: overlay_region_floor = 0x100000 ", nullptr,
     kVerbose},
    {kGame, "runtime", "turbo_loads", "turbo_loads = true", "corvael: game.toml [runtime] turbo_loads is DEPRECATED and ignored", "retired"},
    {kGame, "runtime", "offer_turbo_loads", "offer_turbo_loads = false", "corvael: game.toml [runtime] offer_turbo_loads is DEPRECATED",
     "retired"},
    {kGame, "runtime", "turbo_audio_sink", "turbo_audio_sink = true", "corvael: turbo_audio_sink enabled (opt-in)\n", nullptr},
    {kGame, "runtime", "idle_skip", "idle_skip = true", "corvael: idle_skip enabled\n", nullptr, kVerbose},
    {kGame, "runtime", "idle_skip_store_counters", "idle_skip = true\nidle_skip_store_counters = true", nullptr,
     "how the idle skipper counts stores in a wait: IdleSkip.SkipEndsOnTheEventWhileTheDevicesLag"},
    {kGame, "runtime", "idle_skip_store_counter_sites", "idle_skip = true\nidle_skip_store_counter_sites = [\"0x80010000\"]", nullptr,
     "how the idle skipper counts stores in a wait: IdleSkip.SkipEndsOnTheEventWhileTheDevicesLag"},
    {kGame, "runtime", "warm_cd_route", "warm_cd_route = { arm_lba = 20, lbas = [21] }",
     "corvael: warm CD route armed at LBA 20 (1 entries, 32 sectors/frame)\n", nullptr},
    {kGame, "runtime", "arm_lba", "warm_cd_routes = [{ arm_lba = 30, lbas = [31] }]", "corvael: warm CD route armed at LBA 30 ", nullptr},
    {kGame, "runtime", "lbas", "warm_cd_routes = [{ arm_lba = 20, lbas = [21, 22, 23] }]", " (3 entries, ", nullptr},
    // ---- game.toml [audio] ----
    {kGame, "audio", "buffer_ms", "buffer_ms = 100", nullptr, "the sound device's buffer (windowed runs with sound)"},
    {kGame, "audio", "spu_hq", "spu_hq = true", "high-quality SPU on", nullptr, kVerbose},
    // ---- game.toml [controller] ----
    {kGame, "controller", "default_analog", "default_analog = false",
     "1=auto digital dead zone 3277, 2=none digital dead zone 3277, 3=none digital dead zone 3277", nullptr, kVerbose},
    // Player 1's mode is player 1's only: pads 3 and 4 keep theirs.
    {kGame, "controller", "p1_analog", "p1_analog = false", "1=auto digital dead zone 3277, 2=none analog dead zone 3277, 3=none analog"
     " dead zone 3277",
     nullptr, kVerbose},
    {kGame, "controller", "p2_analog", "p2_analog = false", ", 2=none digital", nullptr, kVerbose},
    {kGame, "controller", "default_mode", "default_mode = \"digital\"", "corvael: pads: 1=auto digital", nullptr, kVerbose},
    {kGame, "controller", "p1_mode", "p1_mode = \"digital\"", "corvael: pads: 1=auto digital", nullptr, kVerbose},
    {kGame, "controller", "p2_mode", "p2_mode = \"digital\"", ", 2=none digital", nullptr, kVerbose},
    {kGame, "controller", "p1_device", "p1_device = \"none\"", "corvael: pads: 1=none ", nullptr, kVerbose},
    {kGame, "controller", "p2_device", "p2_device = \"keyboard\"", ", 2=keyboard ", nullptr, kVerbose},
    {kGame, "controller", "deadzone", "deadzone = 9000", "1=auto analog dead zone 9000,", nullptr, kVerbose},
    {kGame, "controller", "anti_deadzone", "anti_deadzone = 1000", "; anti dead zone 1000;", nullptr, kVerbose},
    {kGame, "controller", "multitap", "multitap = false", "; 1 port(s); hotkeys", nullptr, kVerbose},
    {kGame, "controller", "multitap_analog", "multitap_analog = false",
     "corvael: the game's multitap analog choice is off (serial port option flag off)\n", nullptr, kVerbose},
    {kGame, "controller", "direct_shortcut", "direct_shortcut = \"save_state_menu\"\ndirect_shortcut_button = \"a\"",
     "; hotkeys 1272 1001 1528 0\n", nullptr, kVerbose},
    {kGame, "controller", "direct_shortcut_button", "direct_shortcut = \"save_state_menu\"\ndirect_shortcut_button = \"b\"",
     "; hotkeys 1272 1002 1528 0\n", nullptr, kVerbose},
    {kGame, "controller", "experimental_jogcon_force_feedback", "experimental_jogcon_force_feedback = true",
     "corvael: EXPERIMENTAL JogCon force feedback on by the title's default", nullptr},
    {kGame, "controller", "experimental_jogcon_force_feedback_invert", "experimental_jogcon_force_feedback_invert = true", nullptr,
     "reverses a wheel's force (wheels only): Host.JogConMotorCommandsDriveTheWheelsConstantForceAndSpring"},
    // ---- game.toml [localization] ----
    {kGame, "localization", "language", "language = \"jp\"", "corvael: translation language \"jp\"\n", nullptr, kVerbose},
    {kGame, "localization", "default", "default = \"jp\"", "corvael: translation language \"jp\"\n", nullptr, kVerbose},
    {kGame, "localization", "languages", "languages = [{ code = \"jp\", label = \"Japanese\" }]", nullptr,
     "what the launcher offers: Handoff.TheGamesLanguagesAndTheOutputDeviceReachTheGame"},
    {kGame, "localization", "code", "languages = [{ code = \"jp\", label = \"Japanese\" }]", nullptr, "of `languages`"},
    {kGame, "localization", "label", "languages = [{ code = \"jp\", label = \"Japanese\" }]", nullptr, "of `languages`"},
    // ---- game.toml [timing] ----
    {kGame, "timing", "guest_cycle_scale", "guest_cycle_scale = 2", "[timing] guest_cycle_scale 2 (", nullptr},
    {kGame, "timing", "guest_cycle_scale_gated", "guest_cycle_scale = 2\nguest_cycle_scale_gated = true", "[timing] guest_cycle_scale 2, mod gate",
     nullptr},
    {kGame, "timing", "guest_cycle_scale_batch", "guest_cycle_scale = 2\nguest_cycle_scale_batch = true", nullptr,
     "charges the scaled cycles in batches: ProgramStart.GuestClockRatioFromTheTitleAndTheEnvironment"},
    {kGame, "timing", "guest_cycle_scale_gate",
     "guest_cycle_scale = 2\nguest_cycle_scale_gate = [{ addr = 0x80000000, size = 1, mask = 1, value = 0 }]",
     "[timing] guest_cycle_scale 2, RAM gate", nullptr},
    {kGame, "timing", "addr", "guest_cycle_scale = 2\nguest_cycle_scale_gate = [{ addr = 0x80000000, size = 1, mask = 1, value = 0 }]",
     nullptr, "of `guest_cycle_scale_gate`"},
    {kGame, "timing", "size", "guest_cycle_scale = 2", nullptr, "of `guest_cycle_scale_gate`"},
    {kGame, "timing", "mask", "guest_cycle_scale = 2", nullptr, "of `guest_cycle_scale_gate`"},
    {kGame, "timing", "value", "guest_cycle_scale = 2", nullptr, "of `guest_cycle_scale_gate`"},
    // ---- game.toml [brindle_timing] ----
    {kGame, "brindle_timing", "mode", "mode = \"easy\"", nullptr, "read and checked only: no part of the program consumes it"},
    {kGame, "brindle_timing", "extra_early", "extra_early = 5", nullptr, "read and checked only: no part of the program consumes it"},
    {kGame, "brindle_timing", "extra_late", "extra_late = 5", nullptr, "read and checked only: no part of the program consumes it"},
    // ---- game.toml [quality.*]: the case's key in [quality.high], chosen with PSX_QUALITY=high ----
    {kGame, "quality", "bloom", "bloom = 0.5", nullptr, "OpenGL only: the post-effect tests (tests/render_gl)"},
    {kGame, "quality", "dithering", "dithering = \"fine\"", "dithering fine,", nullptr},
    {kGame, "quality", "pgxp_seam", "pgxp_seam = \"wide\"", "PGXP seams wide", nullptr},
    {kGame, "quality", "fmv_filter", "fmv_filter = \"bicubic\"", "FMV filter bicubic,", nullptr},
    {kGame, "quality", "supersample", "supersample = 2.0", "corvael: supersample 2x on the internal-resolution target", nullptr},
    {kGame, "quality", "texture_lod", "texture_lod = \"mipmap\"", "texture LOD on", nullptr},
    {kGame, "quality", "antialiasing", "antialiasing = false", "post AA off\n", nullptr},
    {kGame, "quality", "render_thread", "render_thread = true", "corvael: render thread requested but not started", nullptr},
    {kGame, "quality", "present_thread", "present_thread = true", nullptr,
     "OpenGL only, with the render thread: FrameGenStart tests"},
    {kGame, "quality", "frame_generation", "frame_generation = true",
     "corvael: Smooth motion (frame generation) needs the render thread; off", nullptr},
    {kGame, "quality", "texture_filtering", "texture_filtering = \"bilinear\"", "texture filter bilinear)", nullptr},
    {kGame, "quality", "pgxp_depth_buffer", "pgxp_depth_buffer = true", "PGXP depth on", nullptr},
    {kGame, "quality", "dynamic_resolution", "dynamic_resolution = true", nullptr, "OpenGL only: the dynamic-resolution tests"},
    {kGame, "quality", "geometry_correction", "geometry_correction = true", "corvael: geometry correction on,", nullptr},
    {kGame, "quality", "frame_interpolation", "frame_interpolation = true", nullptr, kModOwned},
    {kGame, "quality", "fmv_chroma_smoothing", "fmv_chroma_smoothing = true", "FMV chroma smoothing on", nullptr},
    {kGame, "quality", "perspective_texturing", "perspective_texturing = true", "perspective texturing on,", nullptr},
    {kGame, "quality", "anisotropic_filtering", "anisotropic_filtering = 8", "(anisotropy 8x)", nullptr},
    {kGame, "quality", "pgxp_color_correction", "pgxp_color_correction = true", "PGXP colour on", nullptr},
    {kGame, "quality", "dynamic_resolution_min", "dynamic_resolution_min = \"720p\"", nullptr,
     "OpenGL only: the dynamic-resolution tests"},
    {kGame, "quality", "frame_interpolation_fps", "frame_interpolation_fps = 120", nullptr, kModOwned},
    // ---- game.toml [netplay] ----
    {kGame, "netplay", "content_negotiation", "", nullptr, kContentDigest},
    {kGame, "netplay", "require_cue", "", nullptr, kNetplayDisc},
    {kGame, "netplay", "required_tracks", "", nullptr, kNetplayDisc},
    {kGame, "netplay", "required_leadout_lba", "", nullptr, kNetplayDisc},
    {kGame, "netplay", "required_disc_fp", "", nullptr, kNetplayDisc},
    {kGame, "netplay", "required_disc_fps", "", nullptr, kNetplayDisc},
    {kGame, "netplay", "local_viewport", "", nullptr, kSplitView},
    {kGame, "netplay", "local_viewport_aspect", "", nullptr,
     "a match's display aspect with the game's split view: ModHostOptions.TheGamesSplitViewAspectIsTheMatchsDisplayAspect"},
    {kGame, "netplay", "local_viewport_width_sites", "", nullptr, kSplitView},
    {kGame, "netplay", "local_viewport_renderer", "", nullptr, kSplitView},
    {kGame, "netplay", "local_viewport_state_addr", "", nullptr, kSplitView},
    {kGame, "netplay", "local_viewport_state_values", "", nullptr, kSplitView},
    // ---- game.toml [recompiler] ----
    {kGame, "recompiler", "seeds", "", nullptr,
     "the fixture's own game.toml sets it; without the table the start says native code is off: "
     "GameConfig.AGameOfDiscsAloneNeedsNoExecutableOrRecompilerBlock"},
    {kGame, "recompiler", "bios_thunks", "", nullptr, kNoEffect},
    {kGame, "recompiler", "bios_config", "", nullptr, kNoEffect},
    {kGame, "recompiler", "out_dir", "", nullptr, kNoEffect},
    {kGame, "recompiler", "strict", "", nullptr, kNoEffect},
    {kGame, "recompiler", "discovery", "", nullptr, kNoEffect},
    {kGame, "recompiler", "out_stem", "", nullptr, kNoEffect},
    {kGame, "recompiler", "patch", "", nullptr, kCacheName},
    {kGame, "recompiler", "id", "", nullptr, kCacheName},
    {kGame, "recompiler", "address", "", nullptr, kCacheName},
    {kGame, "recompiler", "expected", "", nullptr, kCacheName},
    {kGame, "recompiler", "replacement", "", nullptr, kCacheName},
    {kGame, "recompiler", "note", "", nullptr, kNoEffect},
    {kGame, "recompiler", "mod_instruction_sites", "", nullptr, kCacheName},
    {kGame, "recompiler", "mod_function_entry_funcs", "", nullptr, kCacheName},
    {kGame, "recompiler", "hot_funcs", "", nullptr, "the default of load_charge_batch_funcs; otherwise no effect in this version"},
    {kGame, "recompiler", "load_charge_batch", "", nullptr, kCacheName},
    {kGame, "recompiler", "load_charge_batch_funcs", "", nullptr, kCacheName},
    {kGame, "recompiler", "bios_vectors", "", nullptr, kProfile},
    {kGame, "recompiler", "table_ram_addr", "", nullptr, kProfile},
    {kGame, "recompiler", "bios_aliases", "", nullptr, kProfile},
    {kGame, "recompiler", "address_model", "", nullptr, kProfile},
    {kGame, "recompiler", "normalize_mask", "", nullptr, kProfile},
    {kGame, "recompiler", "copy", "", nullptr, kProfile},
    {kGame, "recompiler", "dispatch_key", "", nullptr, kProfile},
    {kGame, "recompiler", "kernel_bless", "", nullptr, kProfile},
    {kGame, "recompiler", "install_slots", "", nullptr, kProfile},
    {kGame, "recompiler", "len", "", nullptr, kProfile},
    {kGame, "recompiler", "resume", "", nullptr, kProfile},
    {kGame, "recompiler", "runtime_exports", "", nullptr, kProfile},
    {kGame, "recompiler", "shell_entry_phys", "", nullptr, kProfile},
    {kGame, "recompiler", "deliver_event_ret", "", nullptr, kProfile},
    {kGame, "recompiler", "image", "", nullptr, kProfile},
    {kGame, "recompiler", "sha256", "", nullptr, kProfile},
    {kGame, "recompiler", "redistributable", "", nullptr, kProfile},
    // ---- game.toml [data_shards] and [load_accel.vsync_query] (the five addresses go together) ----
    {kGame, "data_shards", "funcs", "", nullptr, kNoEffect},
    {kGame, "load_accel", "func", kVsyncQuery, "corvael: vsync query at 0x80011000 (", nullptr, kVerbose},
    {kGame, "load_accel", "counter_addr", kVsyncQuery, "(counter 0x80020000,", nullptr, kVerbose},
    {kGame, "load_accel", "gpustat_ptr_addr", kVsyncQuery, "GPUSTAT pointer 0x80020004,", nullptr, kVerbose},
    {kGame, "load_accel", "timer1_ptr_addr", kVsyncQuery, "timer 1 pointer 0x80020008,", nullptr, kVerbose},
    {kGame, "load_accel", "timer1_cache_addr", kVsyncQuery, "cache 0x8002000C);", nullptr, kVerbose},
    {kGame, "load_accel", "event_horizon_sites", kVsyncQuery "\nevent_horizon_sites = [\"0x80012000\", \"0x80012004\"]",
     "; horizon sites 2 + 0", nullptr, kVerbose},
    {kGame, "load_accel", "event_horizon_extra_sites", kVsyncQuery "\nevent_horizon_extra_sites = [\"0x80013000\"]",
     "; horizon sites 0 + 1", nullptr, kVerbose},
    {kGame, "load_accel", "event_horizon_any", kVsyncQuery "\nevent_horizon_any = true", "; horizon sites 0 + 0, any call\n",
     nullptr, kVerbose},
    // ---- game.toml [[draw_distance.clamp]] and [[mod_immediate.sites]]: only a mod's plug-in acts on them ----
    {kGame, "draw_distance", "address", "", nullptr, kClamp},
    {kGame, "draw_distance", "expected", "", nullptr, kClamp},
    {kGame, "draw_distance", "reg", "", nullptr, kClamp},
    {kGame, "draw_distance", "max", "", nullptr, kClamp},
    {kGame, "mod_immediate", "address", "", nullptr, kImmediate},
    {kGame, "mod_immediate", "expected", "", nullptr, kImmediate},
    {kGame, "mod_immediate", "group", "", nullptr, kImmediate},
    {kGame, "mod_immediate", "values", "", nullptr, kImmediate},
    // ---- game.toml [widescreen] and its sub-tables ----
    {kGame, "widescreen", "activation_guard_pixels", "", nullptr, kWide},
    {kGame, "widescreen", "adaptive_view", "adaptive_view = true",
     "corvael: the view follows the window's aspect up to 16:9\n", nullptr, kVerbose},
    {kGame, "widescreen", "address", "", nullptr, kWide},
    {kGame, "widescreen", "angle", "", nullptr, kWide},
    {kGame, "widescreen", "aspect_cone", "", nullptr, kWide},
    {kGame, "widescreen", "auto_backdrop", "", nullptr, kWide},
    {kGame, "widescreen", "auto_screen_x", "", nullptr, kWide},
    {kGame, "widescreen", "auto_ui_anchor", "", nullptr, kWide},
    {kGame, "widescreen", "auto_ui_size", "", nullptr, kWide},
    {kGame, "widescreen", "auto_ui_squash", "", nullptr, kWide},
    {kGame, "widescreen", "backdrop", "", nullptr, kWide},
    {kGame, "widescreen", "bg2d", "", nullptr, kWide},
    {kGame, "widescreen", "clear_reveal", "", nullptr, kWide},
    {kGame, "widescreen", "clip_edge_width", "", nullptr, kWide},
    {kGame, "widescreen", "cull", "", nullptr, kWide},
    {kGame, "widescreen", "dome", "", nullptr, kWide},
    {kGame, "widescreen", "expected", "", nullptr, kWide},
    {kGame, "widescreen", "forward_addr", "", nullptr, kWide},
    {kGame, "widescreen", "full_2d", "", nullptr, kWide},
    {kGame, "widescreen", "gameplay_state_addr", "", nullptr, kWide},
    {kGame, "widescreen", "gameplay_state_values", "", nullptr, kWide},
    {kGame, "widescreen", "gte_game_mode", "", nullptr, kWide},
    {kGame, "widescreen", "guard_pixels", "", nullptr, kWide},
    {kGame, "widescreen", "half_extent", "", nullptr, kWide},
    {kGame, "widescreen", "hud_sprt_squash", "", nullptr, kWide},
    {kGame, "widescreen", "keep", "", nullptr, kWide},
    {kGame, "widescreen", "layer_base", "", nullptr, kWide},
    {kGame, "widescreen", "layer_stride_addr", "", nullptr, kWide},
    {kGame, "widescreen", "map_size_addr", "", nullptr, kWide},
    {kGame, "widescreen", "masked_reject", "", nullptr, kWide},
    {kGame, "widescreen", "native_wide", "", nullptr, kWide},
    {kGame, "widescreen", "nw_backdrop", "", nullptr, kWide},
    {kGame, "widescreen", "nw_flat_backdrop", "", nullptr, kWide},
    {kGame, "widescreen", "nw_full_mirror", "", nullptr, kNoEffect},
    {kGame, "widescreen", "nw_hud_corners", "", nullptr, kWide},
    {kGame, "widescreen", "nw_left_hud_packet_hi", "", nullptr, kWide},
    {kGame, "widescreen", "nw_left_hud_packet_lo", "", nullptr, kWide},
    {kGame, "widescreen", "nw_phase_backdrop", "", nullptr, kWide},
    {kGame, "widescreen", "nw_textured_edge_scale", "", nullptr, kWide},
    {kGame, "widescreen", "nw_textured_edges", "", nullptr, kWide},
    {kGame, "widescreen", "object_reg", "", nullptr, kWide},
    {kGame, "widescreen", "object_type_offset", "", nullptr, kWide},
    {kGame, "widescreen", "offer", "", nullptr, kWide},
    {kGame, "widescreen", "offer_ultrawide", "adaptive_view = true\noffer_ultrawide = true",
     "corvael: the view follows the window's aspect up to 21:9\n", nullptr, kVerbose},
    {kGame, "widescreen", "operand", "", nullptr, kWide},
    {kGame, "widescreen", "precise_nclip", "", nullptr, kWide},
    {kGame, "widescreen", "queue_capacities", "", nullptr, kWide},
    {kGame, "widescreen", "queue_guard", "", nullptr, kWide},
    {kGame, "widescreen", "reject_mask", "", nullptr, kWide},
    {kGame, "widescreen", "result", "", nullptr, kWide},
    {kGame, "widescreen", "ring_base", "", nullptr, kWide},
    {kGame, "widescreen", "scale", "", nullptr, kWide},
    {kGame, "widescreen", "screen_h_imms", "", nullptr, kWide},
    {kGame, "widescreen", "screen_w_imms", "", nullptr, kWide},
    {kGame, "widescreen", "signed_x_bound", "", nullptr, kWide},
    {kGame, "widescreen", "sites", "", nullptr, kWide},
    {kGame, "widescreen", "sprite_anchor_addr", "", nullptr, kWide},
    {kGame, "widescreen", "sprite_tag_funcs", "", nullptr, kCacheName},
    {kGame, "widescreen", "unsquash_funcs", "", nullptr, kCacheName},
    {kGame, "widescreen", "x_sites", "", nullptr, kWide},
    {kGame, "widescreen", "call_sites", "", nullptr, kWide},
    {kGame, "widescreen", "x_reg", "", nullptr, kWide},
    {kGame, "widescreen", "y_reg", "", nullptr, kWide},
    {kGame, "widescreen", "z_reg", "", nullptr, kWide},
    // ---- environment: the renderer's options ----
    {kEnv, "", "PSX_AA_MODE", "fxaa_hq", "post AA fxaa_hq\n", nullptr},
    {kEnv, "", "PSX_DITHERING", "0", "dithering off,", nullptr},
    {kEnv, "", "PSX_TEXTURE_LOD", "1", "texture LOD on", nullptr},
    {kEnv, "", "PSX_ANISO", "4", "(anisotropy 4x)", nullptr},
    {kEnv, "", "PSX_ACCURATE_BLENDING", "0", "accurate blending off", nullptr},
    {kEnv, "", "PSX_FMV_CHROMA", "1", "FMV chroma smoothing on", nullptr},
    {kEnv, "", "PSX_PGXP_DEPTH", "1", "PGXP depth on", nullptr},
    {kEnv, "", "PSX_PGXP_COLOR", "1", "PGXP colour on", nullptr},
    {kEnv, "", "PSX_PGXP_SEAM", "1", "PGXP seams fine", nullptr},
    {kEnv, "", "PSX_PGXP_DEPTH_THRESHOLD", "250", "(clear threshold 250)", nullptr},
    {kEnv, "", "PSX_GL_TEXWIN_BATCH", "1", "texture-window batching on", nullptr},
    {kEnv, "", "PSX_SCANLINES", "1", "scanlines on (", nullptr},
    {kEnv, "", "PSX_SCANLINE_STRENGTH", "0.3", "scanlines off (0.30)", nullptr},
    {kEnv, "", "PSX_INTERNAL_RESOLUTION", "720p", "corvael: internal resolution 720p: 3x", nullptr},
    {kEnv, "", "PSX_SUPERSAMPLE", "2", "corvael: supersample 2x on the internal-resolution target", nullptr},
    {kEnv, "", "PSX_TEXTURE_FILTER", "1", "texture filter bilinear)", nullptr},
    {kEnv, "", "PSX_VSYNC", "0", "corvael: present cadence: wall-clock pacer (16.6834 ms/frame)\n", nullptr, kWindow},
    {kEnv, "", "PSX_SMOOTH_60FPS", "1", nullptr,
     "blends the software present path's frames on a display faster than the game: the picture changes, not the start lines"},
    {kEnv, "", "PSX_FRAME_INTERPOLATION", "1", "corvael: present cadence: wall-clock pacer (16.6834 ms/frame)\n", nullptr, kWindow},
    {kEnv, "", "PSX_FRAME_INTERPOLATION_FPS", "120\nPSX_FRAME_INTERPOLATION=1", nullptr,
     "the rate temporal blending aims at (OpenGL): VideoFeatures.NativeWidescreenShowsTheSideObjectsTheWidenedBackdropAndTheMovedHud"},
    {kEnv, "", "PSX_FRAME_BLEND", "1", nullptr, "blends each presented frame with the previous one: the picture changes, not the start lines"},
    {kEnv, "", "PSX_LOW_LATENCY_INPUT", "0", "corvael: low-latency input off", nullptr},
    {kEnv, "", "PSX_TRUST_DRIVER_VSYNC", "1", nullptr, "only where the driver's VSync is known to be unreliable (WSL), which these runs are not"},
    {kEnv, "", "PSX_HOST_REFRESH_HZ", "120", "corvael: present cadence: wall-clock pacer (16.6834 ms/frame); synchronized swaps on 120 Hz panel",
     nullptr, kWindow},
    {kEnv, "", "PSX_HOST_REFRESH_MAX_HZ", "100\nPSX_HOST_REFRESH_HZ=120", nullptr,
     "the display rate frame generation aims at with PSX_VSYNC=2 (OpenGL, the render thread); no test sets it"},
    {kEnv, "", "PSX_POST_SHADER", "/nowhere", nullptr, "OpenGL only (these runs draw in software): GlWindow.AUserEffectFileIsLoadedAndABrokenOneLeavesThePicture"},
    {kEnv, "", "PSX_BLOOM", "0.5", nullptr, "OpenGL only (these runs draw in software): GlPresent.BloomBrightensAdditivePixelsAndLeavesOpaqueOnesAlone"},
    {kEnv, "", "PSX_GL_MAX_DIM", "2048", nullptr, "OpenGL only (these runs draw in software): GlScale.SizingTable"},
    {kEnv, "", "PSX_GL_VRAM_BUDGET_MB", "64", nullptr, "OpenGL only (these runs draw in software): the scale's sizing (GlScale.SizingTable; fuzz_gl_scale_env)"},
    {kEnv, "", "PSX_GL_HIRES_WINDOW", "1", nullptr, "OpenGL only (these runs draw in software): FrameGenStart.AGivenRefreshRateShowsGeneratedFramesOnTheDemoDisc"},
    {kEnv, "", "PSX_GL_WIDE_STENCIL_FULL", "1", nullptr, "OpenGL only (these runs draw in software): a native-wide frame above scale 1 (debugging); no test sets it"},
    {kEnv, "", "PSX_GL_PRESENT_PROBE", "1", nullptr, "OpenGL only (these runs draw in software): GlPresent.DisplayAreaIsLetterboxedFromTheVramSurfaceAtScales1And4"},
    {kEnv, "", "PSX_GL_INTERP_DIAG", "1", nullptr, "OpenGL only (these runs draw in software): prints while temporal blending runs; no test sets it"},
    {kEnv, "", "PSX_DYNRES", "1", nullptr, "OpenGL only (these runs draw in software): VideoFeatures.DynamicResolutionStepsDownUnderLoadAndBackUp"},
    {kEnv, "", "PSX_DYNRES_MIN", "720p", nullptr, "OpenGL only (these runs draw in software): VideoFeatures.DynamicResolutionStepsDownUnderLoadAndBackUp"},
    {kEnv, "", "PSX_DYNRES_FORCE", "2", nullptr, "OpenGL only (these runs draw in software): the dynamic-resolution tests (tests/host/dynres_test.cpp)"},
    {kEnv, "", "PSX_DYNRES_TRACE", "/nowhere", nullptr, "OpenGL only (these runs draw in software): VideoFeatures.DynamicResolutionStepsDownUnderLoadAndBackUp"},
    {kEnv, "", "PSX_DYNRES_TIMING", "1", nullptr, "OpenGL only (these runs draw in software): prints at each change of the scale; no test sets it"},
    {kEnv, "", "PSX_DYNRES_GPU_TIMER", "0", nullptr, "OpenGL only (these runs draw in software): GlFrameGenGl.WithoutTheGpuTimerFramesCountAtTheirMarker"},
    {kEnv, "", "PSX_GL_SWAP_PACE_HZ", "8", nullptr, "OpenGL only (these runs draw in software): GlFrameGenGl.ASwapThatWaitsForTheDisplayIsNoPartOfTheFramesGpuTime"},
    {kEnv, "", "PSX_RENDER_THREAD", "1", "corvael: render thread requested but not started", nullptr},
    {kEnv, "", "PSX_RENDER_THREAD_FRAMES", "3", nullptr, "with the render thread on OpenGL: FrameGenStart tests"},
    {kEnv, "", "PSX_PRESENT_THREAD", "1", nullptr, "with the render thread on OpenGL: FrameGenStart tests"},
    {kEnv, "", "PSX_PRESENT_THREAD_SLOTS", "4", nullptr, "with the render thread on OpenGL: FrameGenStart tests"},
    {kEnv, "", "PSX_FRAME_GEN", "1", "corvael: Smooth motion (frame generation) needs the render thread; off", nullptr},
    {kEnv, "", "PSX_FRAME_GEN_METHOD", "sideways", "corvael: PSX_FRAME_GEN_METHOD=sideways ignored (redraw|reprojection)", nullptr},
    {kEnv, "", "PSX_FRAME_GEN_FORCE", "1", nullptr, "OpenGL only (these runs draw in software): FrameGenStart.AGivenRefreshRateShowsGeneratedFramesOnTheDemoDisc"},
    {kEnv, "", "PSX_RP_DEBUG", "1", nullptr, "OpenGL only (these runs draw in software): GlFgReproject.TheTagDebugViewColoursWhatMovesAndWhatStays"},
    {kEnv, "", "PSX_RP_NOPREV", "1", nullptr, "OpenGL only (these runs draw in software): GlFgReproject.AMovingSpriteShowsTheOtherFramesPictureUnlessThatIsSwitchedOff"},
    {kEnv, "", "PSX_PRESENT_SHOT_BURST", "2", nullptr, "OpenGL only (these runs draw in software): FrameGenStart.AGivenRefreshRateShowsGeneratedFramesOnTheDemoDisc"},
    {kEnv, "", "PSX_PRESENT_SHOT_GENERATED", "1", nullptr, "OpenGL only (these runs draw in software): with PSX_PRESENT_SHOT_BURST and frame generation; no test sets it"},
    {kEnv, "", "PSX_PRESENT_IMAGE_RING", "0", nullptr, "a ring of presented images the debug server reads: switched off, no start line changes; no test sets it"},
    {kEnv, "", "PSX_DISPLAY_RING", "0", nullptr, "the debug server's display ring: DebugPictures.DisplayRingReadersCheckInOrder"},
    {kEnv, "", "PSX_GEOMETRY_CORRECTION", "1", "corvael: geometry correction on,", nullptr},
    {kEnv, "", "PSX_PERSPECTIVE_TEXTURING", "1", "perspective texturing on,", nullptr},
    {kEnv, "", "PSX_PGXP_CPU_MODE", "1", "PGXP CPU mode on,", nullptr},
    {kEnv, "", "PSX_PGXP_CULLING", "1\nPSX_GEOMETRY_CORRECTION=1", "precise culling on\n", nullptr},
    {kEnv, "", "PSX_PGXP_SEAM_PX", "1.5", nullptr, "OpenGL only (these runs draw in software): the width of the seams PSX_PGXP_SEAM closes; no test sets it"},
    {kEnv, "", "PSX_PGXP_DEPTH_TOL", "0.01", nullptr, "OpenGL only (these runs draw in software): the precise depth test's tolerance; no test sets it"},
    {kEnv, "", "PSX_PGXP_DEPTH_NEAR", "0.01", nullptr, "OpenGL only (these runs draw in software): the precise depth test's near tolerance; no test sets it"},
    {kEnv, "", "PSX_PGXP_TRI_LOG", "/nowhere", nullptr, "OpenGL only (these runs draw in software): GlDepthRules.TriangleLogFollowsItsSwitchFile"},
    {kEnv, "", "PSX_GTE_FOV_SCALE", "0", "corvael: PSX_GTE_FOV_SCALE=\"0\" ignored", nullptr},
    {kEnv, "", "PSX_WS_FORCE_2D", "1", nullptr, "only for a game with widescreen (a mod or its [widescreen]); no test sets it"},
    {kEnv, "", "PSX_RENDER_PASS_BUDGET", "0.5", nullptr, "only for a game whose mod asks for render passes (fuzz_gl_pass_env)"},
    {kEnv, "", "PSX_RENDER_PASS_REFUSE", "1", nullptr, "OpenGL only (these runs draw in software): prints when a mod first asks for a render pass; no test sets it"},
    {kEnv, "", "PSX_RENDER_PASS_VERIFY", "1", nullptr, "a mod's render passes: RenderPassRunner.VerifyModeFindsTheStateUnchanged"},
    {kEnv, "", "PSX_RENDER_PASS_WATCHDOG", "5000", nullptr, "a mod's render passes: RenderPassRunner.WatchdogEndsASpinningFunctionAndRollsBack"},
    {kEnv, "", "PSX_VR_DESKTOP_MIRROR", "1", nullptr, "only for a stereo pair a mod draws (fuzz_gl_pass_env)"},
    // ---- environment: starting and the window ----
    {kEnv, "", "PSX_HEADLESS", "1", "corvael: headless frontend enabled\n", nullptr, kWindow},
    {kEnv, "", "PSX_FAST", "0", nullptr,
     "the tests' runs are unpaced (PSX_FAST=1); a paced run prints the same: ProgramStart.HeadlessRunIsPacedToTheConsoleFrameRate"},
    {kEnv, "", "PSX_HIDDEN_WINDOW", "1", nullptr,
     "the game window is created hidden (and message boxes go to standard error only): the start prints the same lines"},
    {kEnv, "", "PSX_NO_LAUNCHER", "1", nullptr, "a launcher start: LauncherStart.SkippedByTheOptionTheEnvironmentTheSettingAndHeadless"},
    {kEnv, "", "CORVAEL_VERBOSE", "0", "!corvael: audio output 44100 Hz", nullptr},
    {kEnv, "", "CORVAEL_DATA_DIR", "@DIR@/mine", "/mine/card1.mcd, 2 ", nullptr},
    {kEnv, "", "PSX_GAME_MODE", "1", "corvael: game mode (PSX_GAME_MODE): fullscreen, no launcher\n", nullptr, kWindow},
    {kEnv, "", "PSX_SCREEN", "trinitron", "corvael: screen-colour model trinitron\n", nullptr},
    {kEnv, "", "PSX_QUALITY", "high", nullptr,
     "only for a game with graphics presets: ProgramStart.OverlayWorkerAndForcedPresetAtStart"},
    {kEnv, "", "PSX_QUALITY_REDETECT", "1", nullptr,
     "only for a game with graphics presets, whose detection it repeats (the QualityPreset tests' recommend_quality)"},
    {kEnv, "", "PSX_LANG", "jp", "corvael: translation language \"jp\"\n", nullptr},
    {kEnv, "", "PSX_FAST_FORWARD_SPEED", "max", "corvael: fast-forward speed -1 ", nullptr},
    {kEnv, "", "PSX_OVERLAY", "0", "!corvael: in-game menu ready", nullptr, kWindow},
    {kEnv, "", "PSX_LOAD_SLOT", "3", "corvael: PSX_LOAD_SLOT=3 staged", nullptr},
    {kEnv, "", "PSX_DEV_INPUT", "1", nullptr,
     "feeds pad 1 from the keyboard only where no device is chosen; the demo's pad 1 is already \"auto\" in these runs"},
    {kEnv, "", "PSX_HOLD_PADS", "BFFF", "corvael: PSX_HOLD_PADS 1 port(s)", nullptr},
    {kEnv, "", "PSX_DEBUG_INITIAL_PAD_TYPE", "1", nullptr, "the pad plugged in at power-on: DebugStartEnv.SwitchesArmFromTheEnvironment"},
    {kEnv, "", "TAMSEL_LAUNCHER_PREGAME", "1", nullptr, "set by --launcher for its own start: CommandLine.LauncherAndHandoff"},
    {kEnv, "", "TAMSEL_NETPLAY_LAUNCH", "/nowhere", nullptr,
     "read by the launcher's netplay hand-off: Handoff.AcceptedRecordFillsTheMatchAndAnswersOk"},
    {kEnv, "", "TAMSEL_UI_BUILTIN_FILE_PICKER", "1", nullptr, "the launcher's file browser: BrowserWindow.SwitchChoosesTheBrowser"},
    {kEnv, "", "TAMSEL_UI_PICKER_SELFTEST", "1", nullptr, "Pickers.SelfTestWithoutAndWithADialogProgram"},
    {kEnv, "", "TAMSEL_DISC_HINT", "/tmp", nullptr, "the launcher's disc browser: Browser.StartPath"},
    {kEnv, "", "TAMSEL_APPIMAGE_PATH", "/tmp/x.AppImage", nullptr, "the launcher's disc browser: Browser.StartPath"},
    {kEnv, "", "TAMSEL_HOST_LD_LIBRARY_PATH", "/tmp", nullptr, "programs started from an AppImage: Opener.ImageLibraryPathsStayOut"},
    {kEnv, "", "QDV_SCRIPT", "/nowhere", nullptr, "drives the launcher window: LauncherStart.ShownFirstAndPlayStartsTheDemo"},
    {kEnv, "", "QDV_SCRIPT_AGAIN", "/nowhere", nullptr,
     "drives the launcher shown again after a match: LauncherRematch.HostLeavesThroughTheMenuAndBothPlayAgain"},
    {kEnv, "", "QDV_TEST_HIDDEN", "1", nullptr, "the launcher window with a script: LauncherWindowSize.InitialSizeFitsTheRoom"},
    {kEnv, "", "QDV_SMOKE_FRAMES", "5", nullptr, "the launcher window: SetupEndToEnd.NewUserGoesFromTheWizardToPlayOnTheDemoDisc"},
    {kEnv, "", "QDV_FORCE_SCALE", "2", nullptr, "the launcher window: Window.PlacementAndForcedScale"},
    {kEnv, "", "QDV_FORCE_USABLE_BOUNDS", "800x600", nullptr, "the launcher window: LauncherWindowSize.InitialSizeFitsTheRoom"},
    {kEnv, "", "QDV_NAV_ALWAYS", "1", nullptr,
     "the launcher window's gamepad cursor (drawn, not printed); a game run opens no launcher"},
    {kEnv, "", "PSX_LAUNCHER_BOOT_TIMING", "1", nullptr, "marks of the launcher's own start; a game run opens no launcher"},
    {kEnv, "", "QDV_BOOT_TIMING", "1", nullptr, "marks of the launcher's own start; a game run opens no launcher"},
    // ---- environment: sound and pads ----
    {kEnv, "", "CORVAEL_AUDIO_LEGACY", "1", nullptr,
     "the older output path of the sound pump: needs a run with sound (a window and an audio device), which prints nothing of it"},
    {kEnv, "", "PSX_AUDIO_SHADOW", "1", "high-quality SPU on (PSX_AUDIO_SHADOW)", nullptr},
    {kEnv, "", "PSX_SPU_SAMPLE_EVENTS", "0", nullptr,
     "the console's timing model (the SPU stepped with the other devices): the guest runs alike and the start prints nothing; "
     "a netplay match forces it to 1"},
    {kEnv, "", "PSX_SIO_PAD_SYNC_RX", "1", nullptr,
     "the pad port's timing model (the reply byte in step with the transfer): the demo reads its pad alike; a netplay match unsets it"},
    {kEnv, "", "PSX_RUMBLE_TRACE", "1", "corvael rumble: slot=1 small=0 large=0 host=none\n", nullptr},
    // ---- environment: save states and rewind ----
    {kEnv, "", "PSX_REWIND", "1", "corvael: rewind on (interval=15 ", nullptr},
    {kEnv, "", "PSX_REWIND_INTERVAL", "6\nPSX_REWIND=1", "corvael: rewind on (interval=4 ", nullptr},
    {kEnv, "", "PSX_REWIND_FMV_INTERVAL", "8\nPSX_REWIND=1", " fmv=8 ", nullptr},
    {kEnv, "", "PSX_REWIND_DEPTH", "125\nPSX_REWIND=1", " depth=100 ", nullptr},
    {kEnv, "", "PSX_POST_LOAD_PROBE", "1", nullptr, "prints after a state load: PostLoadProbe.OffUnlessTheSwitchStartsWithOne"},
    {kEnv, "", "PSX_SAME_THREAD_RESTORE", "0", nullptr,
     "which thread a state restore runs on (debugging): only a restore uses it, with the same result"},
    // ---- environment: the console model and the interpreter ----
    {kEnv, "", "PSX_ICACHE", "0", nullptr, "the console's timing model: the demo runs alike and the start prints nothing; a match forces it on (MatchDeterminism.GuestTimingSwitchesAreForced)"},
    {kEnv, "", "PSX_LOAD_DELAY", "0", nullptr, "the console's timing model: the demo runs alike and the start prints nothing; SlowLoadTest.LoadDelayOffLeavesContextAndClockAlone"},
    {kEnv, "", "PSX_MMIO_WAIT", "0", nullptr, "the console's timing model: the demo runs alike and the start prints nothing; SlowLoadTest.MmioWaitOffChargesFlatTwo"},
    {kEnv, "", "PSX_INTERP_BLOCKS", "0", nullptr,
     "how the interpreter runs (steps or decoded blocks): the same guest result, nothing printed; no test sets it"},
    {kEnv, "", "PSX_IDLE_SKIP", "1", nullptr, "the console's timing model: the demo runs alike and the start prints nothing; RunLoopFixture.IdleSkipKeepsTheMailboxAndSkips"},
    {kEnv, "", "PSX_IDLE_SKIP_EXT", "1", nullptr, "the console's timing model: the demo runs alike and the start prints nothing; only with PSX_IDLE_SKIP, for the store-counting wait; a match forces it off"},
    {kEnv, "", "PSX_POLL_PROOF", "100", nullptr, "the console's timing model: the demo runs alike and the start prints nothing; SlowLoadTest.PollProofChargesRamLoadsOnly"},
    {kEnv, "", "PSX_POLL_FF", "0", nullptr, "the console's timing model: the demo runs alike and the start prints nothing; the same guest result cycle for cycle, slower (a benchmark switch)"},
    {kEnv, "", "PSX_POLLHACK_VBLANK", "1", nullptr, "the console's timing model: the demo runs alike and the start prints nothing; a match unsets it (MatchDeterminism.GuestTimingSwitchesAreForced)"},
    {kEnv, "", "PSX_EVENT_STEP_CONSERVATIVE", "1", nullptr, "the console's timing model: the demo runs alike and the start prints nothing; a match unsets it (MatchDeterminism.GuestTimingSwitchesAreForced)"},
    {kEnv, "", "PSX_DEFER_SWITCH", "0", nullptr, "a thread switch in a handler: Threads.HandlerSwitchesImmediatelyOrDeferred"},
    {kEnv, "", "PSX_EXC_CLEAR_RESUME_LATCH", "0", nullptr,
     "the resume rule of a thread switched from an exception (debugging): nothing printed; no test sets it"},
    {kEnv, "", "PSX_GCS_BATCH", "1", nullptr,
     "batches the scaled cycles, only with a guest cycle scale: ProgramStart.GuestClockRatioFromTheTitleAndTheEnvironment"},
    {kEnv, "", "PSX_GUEST_CYCLE_SCALE", "2", nullptr,
     "the guest clock ratio, counted in frames: ProgramStart.GuestClockRatioFromTheTitleAndTheEnvironment"},
    {kEnv, "", "PSX_PRECISE_ALWAYS", "1", nullptr, "the console's timing model: the demo runs alike and the start prints nothing; a match unsets it (MatchDeterminism.GuestTimingSwitchesAreForced)"},
    {kEnv, "", "PSX_PRECISE_MARGIN", "100", nullptr, "the console's timing model: the demo runs alike and the start prints nothing; a match unsets it (MatchDeterminism.GuestTimingSwitchesAreForced)"},
    {kEnv, "", "PSX_PRECISE_SLICE", "100", nullptr, "the console's timing model: the demo runs alike and the start prints nothing; a match unsets it (MatchDeterminism.GuestTimingSwitchesAreForced)"},
    {kEnv, "", "PSX_RECURSION_LIMIT", "8", nullptr, "the dispatcher's nesting limit: InterpRecursionLimit.SmallValuesBecome32"},
    {kEnv, "", "PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", nullptr,
     "only for native code that meets an unknown target (a game with translated code); the demo meets none"},
    {kEnv, "", "PSX_DIRTY_ENTRY_POLL", "0", nullptr,
     "only for native code whose entry points the game rewrites (a game with translated code)"},
    {kEnv, "", "PSX_EXIT_HALT", "1", nullptr, "only when the guest returns from its top level, which the demo never does"},
    {kEnv, "", "PSX_FORCE_INTERP", "1", nullptr,
     "only where generated code exists: ShellWindowTest.GameTextOverTheShellGoesToTheFallbackWhileItsPageIsValid"},
    {kEnv, "", "PSX_SHELLWIN_INTERP", "1", nullptr,
     "a retail BIOS's shell window: ShellWindowTest.GameTextOverTheShellGoesToTheFallbackWhileItsPageIsValid"},
    {kEnv, "", "PSX_KERNEL_BLESS", "0", nullptr, "a retail BIOS's copied kernel: KernelBlessTest.SwitchedOffOrWithoutAWindowEverythingIsRefused"},
    {kEnv, "", "PSX_KERNEL_PATCH_RANGES", "0", nullptr, "a retail BIOS's kernel: KernelBlessTest.PatchRangesAreSkippedUnlessSwitchedOff"},
    {kEnv, "", "PSX_KELV_CARD_EVCB_PROTECT", "1", nullptr,
     "only the retail kernel's memory-card event store, which the built-in boot ROM does not make; no test sets it"},
    {kEnv, "", "PSX_HLE_SCHEDULER", "0", "corvael: thread scheduler = LLE (host fibers)", nullptr},
    {kEnv, "", "PSX_FIBER_STACK_KB", "64", nullptr, "the BIOS threads' fibers (with PSX_HLE_SCHEDULER=0): Threads.FiberStackSizeFromTheEnvironment"},
    {kEnv, "", "PSX_BIOS_HLE", "0", "!corvael: bios_hle kernel-call tier unavailable on the corvael boot ROM", nullptr},
    {kEnv, "", "PSX_BIOS_HLE_KEEP_INTRO", "1", nullptr,
     "the intro skip of high-level BIOS emulation, which needs a retail BIOS's anchors: BiosHlePlan.Table"},
    // ---- environment: native code ----
    {kEnv, "", "PSX_OVERLAY_CACHE", "1", "corvael: overlay autocompile enabled (gcc); cache=", nullptr},
    {kEnv, "", "PSX_OVERLAY_CACHE_DIR", "@DIR@/shards\nPSX_OVERLAY_CACHE=1", "/shards (PSX_OVERLAY_CACHE_DIR)\n", nullptr},
    {kEnv, "", "PSX_OVERLAY_CAPTURES", "@DIR@/caps.json\nPSX_OVERLAY_CACHE=1", "corvael: additive overlay capture store = ", nullptr},
    {kEnv, "", "PSX_OVERLAY_CAPTURE_ROOT", "@DIR@/root\nPSX_OVERLAY_CACHE=1", "/root/CORVAEL-DEMO/overlay_captures.json (+ .d history)", nullptr},
    {kEnv, "", "PSX_OVERLAY_NATIVE_OFF", "1\nPSX_OVERLAY_CACHE=1", "native code: off (PSX_OVERLAY_NATIVE_OFF is set)\n", nullptr},
    {kEnv, "", "PSX_OVERLAY_AUTOCOMPILE_OFF", "1\nPSX_OVERLAY_CACHE=1", "corvael: overlay autocompile disabled by environment\n", nullptr},
    {kEnv, "", "PSX_OVERLAY_AUTOCOMPILE_CMD", "/bin/true\nPSX_OVERLAY_CACHE=1", "corvael: overlay autocompile runs a user-written shell command: /bin/true\n",
     nullptr},
    {kEnv, "", "PSX_OVERLAY_AUTOCOMPILE_CWD", "/tmp\nPSX_OVERLAY_CACHE=1", nullptr,
     "the folder the compile child runs in, which prints nothing of it at the start; no test sets it"},
    {kEnv, "", "PSX_OVERLAY_BACKEND", "gcc\nPSX_OVERLAY_CACHE=1", nullptr, "the compile back end by name: OverlayBackend.ResolutionAndTheEnvironmentOverride"},
    {kEnv, "", "PSX_OVERLAY_ALLOW_STALE_TOOLCHAIN", "1\nPSX_OVERLAY_CACHE=1", nullptr,
     "only with a toolchain folder whose generator hash differs from the program's (a build run has no toolchain folder); no test sets it"},
    {kEnv, "", "PSX_OVERLAY_DIFF", "1", nullptr, "only where native code runs (compiled code in the cache for this game): DemoNative.AutocompiledDemoRunsNativelyAndDrawsWhatTheInterpreterDraws"},
    {kEnv, "", "PSX_OVERLAY_DIFF_ADDR", "0x80010000", nullptr, "only where native code runs (compiled code in the cache for this game): DemoNative.AutocompiledDemoRunsNativelyAndDrawsWhatTheInterpreterDraws"},
    {kEnv, "", "PSX_OVERLAY_REGION_FLOOR", "0x80010000", nullptr,
     "only for a game with translated code: ProgramStart.AnOverlayFloorWithoutTranslatedCodeStillRunsTheGame"},
    {kEnv, "", "PSX_OVERLAY_CACHE_INVENTORY", "1\nPSX_OVERLAY_CACHE=1", "overlay cache scan: 0 shared library file(s) indexed", nullptr},
    {kEnv, "", "PSX_OVERLAY_FP_LOG", "1", nullptr, "only where native code runs (compiled code in the cache for this game): NativeExec.RegisterLogKeepsEachNativeCallsRegisters"},
    {kEnv, "", "PSX_OVERLAY_IRQ_BUDGET", "1000", nullptr, "only where native code runs (compiled code in the cache for this game): no test sets it (debugging)"},
    {kEnv, "", "PSX_OVERLAY_IRQ_DEFER_CDROM", "1", nullptr, "only where native code runs (compiled code in the cache for this game): no test sets it (debugging)"},
    {kEnv, "", "PSX_OVERLAY_IRQ_NO_CDROM", "1", nullptr, "only where native code runs (compiled code in the cache for this game): no test sets it (debugging)"},
    {kEnv, "", "PSX_OVERLAY_IRQ_POST_PUMP", "1", nullptr, "only where native code runs (compiled code in the cache for this game): no test sets it (debugging)"},
    {kEnv, "", "PSX_OVERLAY_IRQ_RATELIMIT", "4", nullptr, "only where native code runs (compiled code in the cache for this game): no test sets it (debugging)"},
    {kEnv, "", "PSX_OVERLAY_IRQ_SUPPRESS", "1", nullptr, "only where native code runs (compiled code in the cache for this game): no test sets it (debugging)"},
    {kEnv, "", "PSX_OVERLAY_UNIT_DEFER", "0", nullptr, "only where native code runs (compiled code in the cache for this game): no test sets it"},
    {kEnv, "", "PSX_OVERLAY_UNIT_IRQ_DEFER", "0", nullptr, "only where native code runs (compiled code in the cache for this game): no test sets it"},
    {kEnv, "", "PSX_OVERLAY_LIVE_AUTOCOMPILE", "1", nullptr, "set by the program for its compile child: Autocompile.PathsReachTheCommandOnlyThroughItsEnvironment"},
    {kEnv, "", "PSX_OVERLAY_FLAVOR", "x", nullptr, "set by the program for its compile child: Autocompile.PathsReachTheCommandOnlyThroughItsEnvironment"},
    {kEnv, "", "PSX_OVERLAY_ARCH_ABI", "x", nullptr, "set by the program for its compile child: Autocompile.PathsReachTheCommandOnlyThroughItsEnvironment"},
    {kEnv, "", "PSX_NATIVE_BLOCK", "0x80010000", nullptr, "only where native code runs (compiled code in the cache for this game): NativeSwitches.BlockListSeededFromTheEnvironment"},
    {kEnv, "", "PSX_RUNTIME_PERF_DIAG", "1", "corvael: runtime perf diagnostics enabled: interval=5000 ms", nullptr},
    {kEnv, "", "PSX_RUNTIME_PERF_DIAG_MS", "2000\nPSX_RUNTIME_PERF_DIAG=1", "corvael: runtime perf diagnostics enabled: interval=2000 ms", nullptr},
    {kEnv, "", "PSX_SHARDGEN_CXX", "cc", nullptr, "read by the code generator (corvael_shardgen), the compile child; no test sets it"},
    {kEnv, "", "PSX_SHARDGEN_OPT", "-O2", nullptr,
     "read by the code generator, the compile child: DemoNative.AutocompiledDemoRunsNativelyAndDrawsWhatTheInterpreterDraws"},
    {kEnv, "", "PSX_SHARDGEN_JOBS", "2", nullptr, "read by the code generator (corvael_shardgen), the compile child; no test sets it"},
    {kEnv, "", "PSX_SHARDGEN_SOURCE_DIR", "/nowhere", nullptr,
     "read by the code generator: ShardGenBroken.AWrongGeneratedLoadIsCaughtByTheComparisonAndDisabled"},
    {kEnv, "", "PSX_SHARDGEN_STEPS_ONLY", "1", nullptr, "read by the code generator (diagnosis); no test sets it"},
    {kEnv, "", "PSX_SHARDGEN_SLOW_KINDS", "1", nullptr, "read by the code generator (diagnosis); no test sets it"},
    {kEnv, "", "CORVAEL_PROJECT_ROOT", "/nowhere", nullptr, "the launcher's Generate & rebuild; a game run opens no launcher"},
    {kEnv, "", "CORVAEL_BUILD_DIR", "/nowhere", nullptr, "the launcher's Generate & rebuild; a game run opens no launcher"},
    {kEnv, "", "CORVAEL_FORCE_SETUP", "1", nullptr, "the launcher's code-generator setup; a game run opens no launcher"},
    {kEnv, "", "TOLLIVANTTAMSEL_PROJECT_ROOT", "/nowhere", nullptr, "the launcher's Generate & rebuild: CodegenSetup.RootsAreFoundUpwardAndInTheReleasesLayout"},
    {kEnv, "", "TOLLIVANTTAMSEL_BUILD_DIR", "elsewhere", nullptr,
     "the launcher's Generate & rebuild: CodegenSetup.BuildDirectoryIsAbsoluteAndTheNameFileGivesAPlainName"},
    {kEnv, "", "TOLLIVANTTAMSEL_FORCE_SETUP", "1", nullptr, "the launcher's code-generator setup: CodegenSetup.ForcingFollowsTheFirstCharacter"},
    {kEnv, "", "CORVAEL_TOOLCHAIN_DIR", "/nowhere", nullptr,
     "the launcher's compile children: CodegenChild.AReportedToolchainReachesLaterChildrenOnly"},
    {kEnv, "", "QUELLON_TOOLCHAIN_DIR", "/nowhere", nullptr, "the launcher's toolchain search; a game run opens no launcher"},
    {kEnv, "", "QUELLON_TOOLCHAIN_CACHE", "/nowhere", nullptr, "the launcher's toolchain search; a game run opens no launcher"},
    {kEnv, "", "QUELLON_DATA_HOME", "/nowhere", nullptr, "the launcher's toolchain search; a game run opens no launcher"},
    {kEnv, "", "QUELLON_TOOLCHAIN_MIN_VERSION", "0", nullptr, "the launcher's toolchain check; a game run opens no launcher"},
    {kEnv, "", "QUELLON_PYTHON", "/nowhere", nullptr, "the launcher's scripts; a game run opens no launcher"},
    // ---- environment: content ----
    {kEnv, "", "CORVAEL_HD_TEXTURE_ROOT", "/nowhere", nullptr, "a pack given by hash: HashesPack.FolderRulesAndFailures"},
    {kEnv, "", "CORVAEL_XDELTA3", "/nowhere", nullptr,
     "the decoder of a content check's patch: ContentTest.DerivedDiscBuiltOnceWithTheTrustedDecoder"},
    {kEnv, "", "PSX_RESIDENT_CACHE", "/nowhere", nullptr, "a game with resident content: ResidentTest.CacheFolderAndPruning"},
    {kEnv, "", "PSX_XLATE_CAPTURE", "1", nullptr, "a game with a translation: XlateGuest.CaptureRules"},
    {kEnv, "", "PSX_XLATE_ALLOW_NUL", "1", nullptr,
     "a game with a translation whose text holds control codes (the copy keeps them); no test sets it"},
    {kEnv, "", "PSX_XLATE_LE", "1", nullptr,
     "a game with two-byte text codes: XlateGuest.GuestProgramReceivesOneCopyPerTranslatedRegister"},
    {kEnv, "", "PSX_GAME_FILTER_OFFLINE_PROBE", "1", nullptr, "a mod with a game filter: ModFilterHooks.OfflineProbeNeedsExactlyOne"},
    // ---- environment: netplay ----
    {kEnv, "", "PSX_NETPLAY", "1", "corvael: netplay needs the match secret every player shares", nullptr},
    {kEnv, "", "PSX_NET_SLOT", "1", nullptr, "a netplay match: Matches.EveryMachineStaysEqual"},
    {kEnv, "", "PSX_NET_SLOTS", "2", nullptr, "a netplay match: Matches.EveryMachineStaysEqual"},
    {kEnv, "", "PSX_NET_BIND", "127.0.0.1:7777", nullptr, "a netplay match: Matches.EveryMachineStaysEqual"},
    {kEnv, "", "PSX_NET_PEER", "127.0.0.1:7778", nullptr, "a netplay match: Matches.EveryMachineStaysEqual"},
    {kEnv, "", "PSX_NET_SECRET", "a-long-passphrase", nullptr, "a netplay match: Matches.EveryMachineStaysEqual"},
    {kEnv, "", "PSX_NET_SESSION_ID", "42", nullptr, "a netplay match: Matches.EveryMachineStaysEqual"},
    {kEnv, "", "PSX_NET_MODE", "delay", nullptr, "a netplay match: LiveMatch.NetplayStatusReportsTheRunningDelayMatch"},
    {kEnv, "", "PSX_NET_DELAY", "6", nullptr, "a netplay match: Matches.EveryMachineStaysEqual"},
    {kEnv, "", "PSX_NET_PREDICTION", "4", nullptr, "the match settings' environment layer (tests/netplay/netplay_settings_test.cpp)"},
    {kEnv, "", "PSX_NET_INPUT_PLAYER", "2", nullptr, "the match settings' environment layer (tests/netplay/netplay_settings_test.cpp)"},
    {kEnv, "", "PSX_NET_TRANSPORT", "lan", nullptr, "the match settings: NetplaySettingsTest.EnvironmentLayer"},
    {kEnv, "", "PSX_NET_FORCE_TURN", "1", nullptr, "a netplay match: Match.IceStartsItsLinkOrRefusesWithTheReason"},
    {kEnv, "", "PSX_NET_TURN_HOST", "127.0.0.1", nullptr, "a netplay match: Match.IceStartsItsLinkOrRefusesWithTheReason"},
    {kEnv, "", "PSX_NET_TURN_USER", "u", nullptr, "a netplay match: Match.IceStartsItsLinkOrRefusesWithTheReason"},
    {kEnv, "", "PSX_NET_TURN_PASS", "p", nullptr, "a netplay match: Match.IceStartsItsLinkOrRefusesWithTheReason"},
    {kEnv, "", "PSX_NET_TURN_PORT", "3479", nullptr, "only in a netplay match; an ICE match with a TURN server; no test sets it"},
    {kEnv, "", "PSX_NET_STUN_HOST", "127.0.0.1", nullptr, "only in a netplay match; an ICE match; no test sets it"},
    {kEnv, "", "PSX_NET_STUN_PORT", "3479", nullptr, "only in a netplay match; an ICE match; no test sets it"},
    {kEnv, "", "PSX_NET_ALLOW_STUN_ONLY", "1", nullptr, "a netplay match: Match.IceStartsItsLinkOrRefusesWithTheReason"},
    {kEnv, "", "PSX_NET_GUEST_MEMCARD", "1", nullptr, "the match settings: NetplaySettingsTest.UnknownWordsLeaveValuesAndFlagsFollowTheirRules"},
    {kEnv, "", "PSX_NET_HOST_SPECTATES", "1", nullptr, "the match settings' environment layer (tests/netplay/netplay_settings_test.cpp)"},
    {kEnv, "", "PSX_NET_LOBBY_URL", "ws://127.0.0.1:9998/", "corvael: lobby server ws://127.0.0.1:9998/,", nullptr},
    {kEnv, "", "PSX_NET_LOBBY_TRACE", "1", nullptr, "prints the LAN lobby's messages, which a game run sends none of (tests/lobby/lan_handlers_test.cpp)"},
    {kEnv, "", "PSX_NET_LIVENESS_MS", "5000", nullptr, "only in a netplay match; no test sets it"},
    {kEnv, "", "PSX_NET_ADMIT_STALL_MS", "5000", nullptr, "a netplay match: RollbackMatch.PeerWithoutATickZeroDigestEndsAtTheAdmitStallLimit"},
    {kEnv, "", "PSX_NET_DIAG", "1", nullptr, "only in a netplay match; its file is written per interval of a match (tests/netplay/netplay_status_test.cpp)"},
    {kEnv, "", "PSX_NET_DIAG_HZ", "4", nullptr, "a netplay match: Status.TwoInstancesWriteTwoFilesAndEachMatchStartsItsOwn"},
    {kEnv, "", "PSX_NET_DELAY_SYNC_DIAG", "1", nullptr, "only in a netplay match; a delay-sync match's admission; no test sets it"},
    {kEnv, "", "PSX_NET_STARVATION_DIAG", "1", nullptr, "only in a netplay match; a delay-sync match's admission; no test sets it"},
    {kEnv, "", "PSX_NET_STARVATION_ENTER_FRAMES", "4", nullptr, "a netplay match: Match.StarvationLatchesAfterFourFailuresAndClearsAfterThreeLeads"},
    {kEnv, "", "PSX_NET_STARVATION_EXIT_FRAMES", "3", nullptr, "only in a netplay match; a delay-sync match; no test sets it"},
    {kEnv, "", "PSX_NET_STARVATION_EXIT_HR_LEAD", "2", nullptr, "only in a netplay match; a delay-sync match; no test sets it"},
    {kEnv, "", "PSX_NET_STARVATION_RECOVERY_BURST", "2", nullptr, "only in a netplay match; a delay-sync match; no test sets it"},
    {kEnv, "", "PSX_NET_CATCHUP_CAP", "2", nullptr, "only in a netplay match; a delay-sync match; no test sets it"},
    {kEnv, "", "PSX_NET_SNAP_INTERVAL", "8", nullptr, "rollback snapshots: Snapshots.ScheduleKeepsIntervalTicksAndTheLastDenseOnes"},
    {kEnv, "", "PSX_NET_SNAP_DENSE", "4", nullptr, "rollback snapshots: Snapshots.ScheduleKeepsIntervalTicksAndTheLastDenseOnes"},
    {kEnv, "", "PSX_NET_FMV_SNAP_INTERVAL", "4", nullptr, "only in a netplay match; a rollback match while a video plays; no test sets it"},
    {kEnv, "", "PSX_NET_FMV_MEDIA_KF", "0", nullptr, "a rollback match while a video plays: Media.WithKeyframesOffEveryRewindDuringMediaIsRefused"},
    {kEnv, "", "PSX_NET_LOCAL_VIEW_SHED", "0", nullptr, "only in a netplay match; no test sets it"},
    {kEnv, "", "PSX_NET_VRAM_DIRTY_VERIFY", "1", nullptr, "read once by the rollback's VRAM tracking: VramDirty.VerifySwitchIsReadOnce"},
    {kEnv, "", "PSX_NET_TEST_PADS", "7", nullptr, "a netplay match: Matches.EveryMachineStaysEqual"},
    {kEnv, "", "PSX_NET_TEST_SAVE", "100", nullptr, "a netplay match: SaveLoadBarrier.AStateTheGuestCannotValidateIsRefusedAndARefusedLoadEndsTheMatch"},
    {kEnv, "", "PSX_NET_TEST_LOAD", "200", nullptr, "a netplay match: SaveLoadBarrier.AStateTheGuestCannotValidateIsRefusedAndARefusedLoadEndsTheMatch"},
    {kEnv, "", "PSX_NET_TEST_DIVERGE", "100", nullptr, "a netplay match: RollbackMatch.ADivergenceAfterTheVideoIsHealedFromTheHostsKeyframe"},
    {kEnv, "", "PSX_NET_TEST_REALIGN", "300", nullptr, "a rollback match: RollbackMatch.TheTicksARealignPlaysAgainAreNotShown"},
    {kEnv, "", "PSX_NET_TEST_TRACE", "1", nullptr, "a netplay match: Matches.EveryMachineStaysEqual"},
    {kEnv, "", "PSX_NETPLAY_TIMING", "1", nullptr, "a netplay match: NetplayTiming.TheFpsLineCarriesGuestAdmitReplayAndPresentGaps, and a windowed match's line: WindowedLag.RollbackAndDelayModeSideBySide"},
    {kEnv, "", "PSX_NETPLAY_CROSS_OS_PACING_DIAG", "1", nullptr, "a netplay match: Scheduler.InventBurstsAndCrossOsLineAreRateLimited"},
    {kEnv, "", "PSX_RB_SELFCHECK", "1", "corvael: selfcheck enabled interval=600 ", nullptr},
    {kEnv, "", "PSX_RB_SELFCHECK_INTERVAL", "900\nPSX_RB_SELFCHECK=1", "interval=900 ", nullptr},
    {kEnv, "", "PSX_RB_SELFCHECK_SPAN", "16\nPSX_RB_SELFCHECK=1", " span=16 ", nullptr},
    {kEnv, "", "PSX_RB_SELFCHECK_PRIME", "0\nPSX_RB_SELFCHECK=1", " prime=0 ", nullptr},
    {kEnv, "", "PSX_RB_SELFCHECK_FAULT", "1\nPSX_RB_SELFCHECK=1", " fault=1 ", nullptr},
    {kEnv, "", "PSX_RB_SELFCHECK_MASH", "1\nPSX_RB_SELFCHECK=1", " mash=1 ", nullptr},
    {kEnv, "", "PSX_RB_SELFCHECK_MASH_RATE", "50\nPSX_RB_SELFCHECK=1", " rate=50 ", nullptr},
    {kEnv, "", "PSX_RB_SELFCHECK_MASH_SEED", "7\nPSX_RB_SELFCHECK=1", " seed=7\n", nullptr},
    {kEnv, "", "PSX_RB_TRACE_CLOCK", "1", nullptr, "a rollback match's episode lines: RollbackMatch.AWindowedMatchAtTenPercentLossKeepsItsCheckpointsWithoutAFreeze"},
    {kEnv, "", "PSX_RB_DET_SELFTEST", "10", nullptr, "only in a netplay match; no test sets it"},
    {kEnv, "", "PSX_RB_CHAIN_MIN_AHEAD", "4", nullptr, "only in a netplay match; a rollback match's ownership chain; no test sets it"},
    {kEnv, "", "PSX_RB_CHAIN_MAX_HOPS", "4", nullptr, "only in a netplay match; a rollback match's ownership chain; no test sets it"},
    {kEnv, "", "PSX_RB_CHAIN_MAX_TICKS", "4", nullptr, "only in a netplay match; a rollback match's ownership chain; no test sets it"},
    {kEnv, "", "PSX_RB_CHAIN_SUPPRESS_TICKS", "4", nullptr, "only in a netplay match; a rollback match's ownership chain; no test sets it"},
    {kEnv, "", "PSX_RB_CHAIN_SUPPRESS_MS", "4", nullptr, "only in a netplay match; a rollback match's ownership chain; no test sets it"},
    {kEnv, "", "PSX_RB_HC_SILENT", "0", nullptr, "only in a netplay match; a rollback match's hold checks; no test sets it"},
    {kEnv, "", "PSX_RB_PAD_LOG", "1", nullptr, "only in a netplay match; pad traces of a match; no test sets it"},
    {kEnv, "", "PSX_RB_PAD_TRACE", "1", nullptr, "only in a netplay match; pad traces of a match; no test sets it"},
    {kEnv, "", "PSX_START_CONSUMER", "1", nullptr, "only in a netplay match; pad traces of a match; no test sets it"},
    {kEnv, "", "PSX_RB_CD_BISECT", "10-20", nullptr, "only in a netplay match; CD traces of a rollback match; no test sets it"},
    {kEnv, "", "PSX_RB_CD_BISECT_ARM", "4", nullptr, "only in a netplay match; with PSX_RB_CD_BISECT; no test sets it"},
    {kEnv, "", "PSX_START_BISECT", "1", nullptr, "only in a netplay match; a match's start-up admission (bisecting); no test sets it"},
    {kEnv, "", "PSX_START_BISECT_SPIN", "1", nullptr, "only in a netplay match; a match's start-up admission (bisecting); no test sets it"},
    {kEnv, "", "PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT", "1", nullptr, "only in a netplay match; a match's start-up admission (bisecting); no test sets it"},
    {kEnv, "", "PSX_START_BISECT_NO_TIPHOLD_CAPTURE", "1", nullptr, "only in a netplay match; a match's start-up admission (bisecting); no test sets it"},
    {kEnv, "", "PSX_START_BISECT_NO_REPLAY_PRODUCE", "1", nullptr, "only in a netplay match; a match's start-up admission (bisecting); no test sets it"},
    {kEnv, "", "PSX_START_BISECT_NO_CATCHUP", "1", nullptr, "only in a netplay match; a match's start-up admission (bisecting); no test sets it"},
    {kEnv, "", "PSX_RB_SPU_PARTS", "1", nullptr, "SPU digests of a match: Status.SpuPartDigestsBehindTheirSwitch"},
    {kEnv, "", "PSX_RB_SPU_DIG_REGS_ONLY", "1", nullptr, "SPU digests of a match: Digests.SpuRegistersOnlySwitch"},
    {kEnv, "", "PSX_RB_SNAP_AUDIT", "/nowhere", nullptr, "rollback snapshots: Snapshots.AuditWritesOneLinePerSnapshot"},
    {kEnv, "", "PSX_RB_", "1", nullptr, "a prefix, not a variable: Scheduler.SwitchesReadWithFallbackAndDefaults"},
    {kEnv, "", "TVO_RB_", "1", nullptr, "a prefix, not a variable: Scheduler.SwitchesReadWithFallbackAndDefaults"},
    {kEnv, "", "TVO_CROSS_OS_PACING_DIAG", "1", nullptr, "only in a netplay match; cross-system pacing diagnostics; no test sets it"},
    // ---- environment: debugging and tracing ----
    {kEnv, "", "PSX_FPS_TELEMETRY", "1", nullptr,
     "the FPS readout from the start; its first line comes after a second of frames, not at a frame: Host.KeyRepeatsRaiseTheVolumeButToggleTheFpsReadoutOnce"},
    {kEnv, "", "PSX_FRAME_REPORT_MS", "1000", "corvael: frame report every 1000 ms\n", nullptr},
    {kEnv, "", "PSX_BENCH_WINDOW", "5-10", nullptr,
     "prints at the window's end frame: FrameStats.InvalidIntervalLineAndOneBenchLineAtTheWindowEnd"},
    {kEnv, "", "PSX_DEBUG_FMV_QUIET", "0", nullptr, "the debug rings while a video plays: the demo plays none (and the rings need --debug-server)"},
    {kEnv, "", "PSX_DEVTRACE", "1", nullptr, "read when the debug server starts (--debug-server): DebugStartEnv.SwitchesArmFromTheEnvironment"},
    {kEnv, "", "PSX_PARITY_TRACE", "1", "corvael: parity trace ARMED tcb=0xA000E35C trigger=0x800CD3F8 (6 watch)\n", nullptr,
     kDebugServer},
    {kEnv, "", "PSX_PARITY_TCB", "0xA000E000\nPSX_PARITY_TRACE=1", "corvael: parity trace ARMED tcb=0xA000E000 ", nullptr,
     kDebugServer},
    {kEnv, "", "PSX_PARITY_TRIGGER", "0x80010000\nPSX_PARITY_TRACE=1", " trigger=0x80010000 (6 watch)\n", nullptr, kDebugServer},
    {kEnv, "", "PSX_PARITY_WATCH", "0x80010000,0x80010004\nPSX_PARITY_TRACE=1", " trigger=0x800CD3F8 (2 watch)\n", nullptr,
     kDebugServer},
    {kEnv, "", "PSX_CYC_WATCH", "0x80010000", nullptr, "read when the debug server starts (--debug-server): DebugStartEnv.SwitchesArmFromTheEnvironment"},
    {kEnv, "", "PSX_CYC_WATCH_N", "4", nullptr, "read when the debug server starts (--debug-server): DebugStartEnv.SwitchesArmFromTheEnvironment"},
    {kEnv, "", "PSX_PC_PROBE", "0x80010000", nullptr, "read when the debug server starts (--debug-server): DebugProbeGuest.CallTargetsAndPatchedCodeReachTheProbes"},
    {kEnv, "", "PSX_QY_INTRO_PROBE", "1", "corvael: pc_probe armed (", nullptr, kDebugServer},
    {kEnv, "", "PSX_FNTRACE_ARM", "0x80010000", nullptr, "read when the debug server starts (--debug-server): DebugProbeGuest.CallTargetsAndPatchedCodeReachTheProbes"},
    {kEnv, "", "PSX_FNTRACE_ALL", "1", nullptr, "with the debug server's function-entry trace (PSX_FNTRACE_ARM); no test sets it"},
    {kEnv, "", "PSX_FN_FILTER", "0x80010000-0x80020000", nullptr, "read when the debug server starts (--debug-server): no test sets it"},
    {kEnv, "", "PSX_READ_WATCH", "0x80010000-0x80010010", nullptr, "read when the debug server starts (--debug-server): DebugStartEnv.SwitchesArmFromTheEnvironment"},
    {kEnv, "", "PSX_WTRACE_BOOT_RANGES", "0x80010000-0x80010010", nullptr, "read when the debug server starts (--debug-server): DebugStartEnv.SwitchesArmFromTheEnvironment"},
    {kEnv, "", "PSX_RECORD_FRAME", "5", "\"frame\":5,", nullptr, kDebugServer, "{\"cmd\":\"record_frame_dump\"}"},
    {kEnv, "", "PSX_GCP_PERIOD", "0", nullptr, "read when the debug server starts (--debug-server): DebugStartEnv.CycleProfilePeriodZeroLeavesTheProfileEmpty"},
    {kEnv, "", "PSX_XPROBE_FRAME_TRIP", "5", nullptr, "the dispatcher's crossing probe of native code (a game with translated code); no test sets it"},
    {kEnv, "", "PSX_XPROBE_STK_KB", "64", nullptr, "the dispatcher's crossing probe of native code (a game with translated code); no test sets it"},
    {kEnv, "", "PSX_XPROBE_WARMUP", "5", nullptr, "the dispatcher's crossing probe of native code (a game with translated code); no test sets it"},
    {kEnv, "", "PSX_XPROBE_WATCH", "0x80010000", nullptr, "the dispatcher's crossing probe of native code (a game with translated code); no test sets it"},
    // ---- environment: tools and benchmarks ----
    {kEnv, "", "CORVAEL_LOBBYD_TURN_SECRET", "x", nullptr, "read by corvael-lobbyd, not by the game (its TURN shared secret)"},
    {kEnv, "", "CORVAEL_NATIVE_DEMO_CHILD", "1", nullptr, "native_demo_bench sets it for its own child run of the program"},
    {kEnv, "", "CORVAEL_NATIVE_DEMO_SECONDS", "1", nullptr, "native_demo_bench sets it for its own child run of the program"},
    {kEnv, "", "CORVAEL_NATIVE_DEMO_CAPTURE", "1", nullptr, "native_demo_bench sets it for its own child run of the program"},
};
// clang-format on

std::string read_doc(const char* name) { return corvael_test::read_text(corvael_test::source_dir() + "/docs/" + name); }

// The backticked names of a text: `name` or `[table]` entries at the start of table rows and in
// lists; `PSX_...` for variables.
std::set<std::string> names_in(const std::string& text, const std::regex& pattern) {
  // Collects capture group 1 of each match, so a pattern passed in must have one group around the
  // name it wants. The result is a set of copies: duplicates fold into one, the order is
  // alphabetical, and nothing in it refers back to the text or the pattern, which lets callers
  // pass a temporary regex.
  std::set<std::string> out;
  // A default-made iterator is the end mark for the search. The iterator keeps a pointer to the
  // pattern and positions in the text, so both have to live until the loop is over; as parameters
  // bound for the whole call, they do. Matches do not overlap: the next search starts where the
  // last match ended.
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// Cuts a slice that begins with `from` itself and stops just before `to`. For example,
// between("a[b]c", "[", "]") finds 1 and 3 and returns "[b". Keeping the start marker matters to
// callers that put the first key into it, such as "`[recompiler]` `seeds`": seeds is still in the
// slice and gets listed.
std::string between(const std::string& doc, const std::string& from, const std::string& to) {
  const size_t a = doc.find(from);
  // A start marker that is not in the doc gives an empty slice, not an error. The keys of that
  // table are then missing from listed_keys, and the first test reports the table's cases as not
  // listed by the docs. That is the sign that a heading or a phrase of the doc was reworded.
  if (a == std::string::npos) return {};
  // The search starts behind the start marker, so a `to` that could match inside `from` does not
  // end the slice at once. With "\n### " as the end, the section's own heading is passed over and
  // the next one stops it.
  const size_t b = doc.find(to, a + from.size());
  // Without an end marker the slice runs to the end of the text. This is what the last section of
  // a file needs, having no heading after it. It also means that a reworded end phrase makes a
  // slice longer, not empty: names from the following text then turn up as keys that have no case.
  return doc.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// What the docs list, as "where table key" names.
std::set<std::string> listed_keys() {
  // Filled from settings.md first and from environment.md at the end. The names have the very form
  // case_name gives, "settings <table> <key>", "game <table> <key>" or "env  <variable>", because
  // the first test compares the two sets as strings.
  std::set<std::string> keys;
  const std::string settings = read_doc("settings.md");
  // The two halves of the doc have to be cut apart first: tables such as [video], [audio] and
  // [controller] occur in both files, and a search over the whole text could take the section of
  // the wrong one.
  const std::string user = between(settings, "## settings.toml", "## game.toml");
  // Every table of settings.toml; a row may name several keys in its first cell
  // ("`card1`, `card2`"): each is listed.
  const std::regex table("\\n### `\\[([a-z_]+)\\]`");
  // Takes a row's first cell if it consists of backticked names and nothing else; the header row,
  // the dashes under it and cells with other text do not match. The match ends at the bar after
  // the cell and does not take the newline that ends the row, so the next row can still match from
  // its own newline.
  const std::regex first_cell("\\n\\| ((?:`[a-z0-9_]+`(?:, )?)+) \\|");
  // The table names come from the headings themselves, so a new table in the settings.toml part of
  // the doc is picked up without a change here, and its keys are demanded of kCases at once. A
  // heading contributes the name that directly follows "### ".
  for (const std::string& t : names_in(user, table)) {
    // The section stops at the next heading of the same level. Without this cut the rows of later
    // tables would be listed under this table's name too.
    const std::string section = between(user, "### `[" + t + "]`", "\n### ");
    // Two passes, because a repeated group in a regex keeps just its last repetition. The first
    // pass gives a whole cell, "`card1`, `card2`"; the second splits it, so that "settings memcard
    // card1" and "settings memcard card2" are both listed.
    for (const std::string& cell : names_in(section, first_cell))
      for (const std::string& k : names_in(cell, std::regex("`([a-z0-9_]+)`"))) keys.insert("settings " + t + " " + k);
  }
  // Here the doc is running text and not a table. The inner call cuts the section that three
  // tables share, the outer one the part of it about [video]. The phrases have to stand in the doc
  // exactly so, spaces included: "; in `[audio]`" with a line break inside would not be found, and
  // the audio keys would then count as video keys.
  const std::string game_video =
      between(between(settings, "### `[video]`, `[audio]`, `[controller]`", "\n### "), "in `[video]`", "; in `[audio]`");
  // Each lower-case name in backticks counts as a key, whatever it means in its sentence. A value
  // or a word of prose set in backticks inside this slice would therefore be demanded as a case
  // too.
  for (const std::string& k : names_in(game_video, std::regex("`([a-z0-9_]+)`"))) keys.insert("game video " + k);
  // Takes out the table's own name, should the slice hold it in backticks without brackets; it is
  // no key. Erasing an entry that is not there does nothing, so this also holds for a text that
  // does not mention it.
  keys.erase("game video video");
  // game.toml's other tables a player or a porter sets: every backticked key of the table's text.
  const std::string game_doc = between(settings, "## game.toml", "## game_options.toml");
  // Stricter than the pattern for [video]: a name must begin with a letter, so a backticked number
  // such as `0` or a value like `4x` in the prose is not taken for a key. A lower-case word such
  // as `true` would be, so the slices below are cut to end before sentences that explain values.
  const std::regex key("`([a-z][a-z0-9_]*)`");
  // Adds the backticked names of a slice under one table's name. It holds `keys` and `key` by
  // reference, so it must not be used after this function returns. An empty slice adds nothing and
  // reports nothing; the gap shows later, as cases without an entry in the docs.
  auto game_keys = [&](const std::string& table, const std::string& text) {
    for (const std::string& k : names_in(text, key)) keys.insert("game " + table + " " + k);
  };
  // These tables have a section of their own with one name in the heading. The substr drops that
  // heading: "### `[" is six characters and "]`" two, so for "timing" it cuts 6 + 8 = 14 and
  // leaves the text from the heading's newline on. The 8 has to follow if the form of the heading
  // in the search string changes.
  for (const char* t : {"runtime", "localization", "timing", "brindle_timing"})
    game_keys(t, between(game_doc, std::string("### `[") + t + "]`\n", "\n### ").substr(std::strlen(t) + 8));
  // The heading must match in full, with the second name in brackets and the newline. The slice
  // ends at the paragraph that begins with "A game of discs", so names backticked from there on do
  // not count as [game] keys; a key that is to be listed has to stand before that paragraph.
  game_keys("game", between(game_doc, "### `[game]` (or `[program]`)\n", "\nA game of discs"));
  // The same section the [video] names came from, cut here from the game.toml half of the doc. The
  // two tables below are told apart by phrases inside it.
  const std::string shared = between(game_doc, "### `[video]`, `[audio]`, `[controller]`", "\n### ");
  // The end phrase has a line break in it, because the doc wraps its line at that point.
  // Rewrapping that paragraph is enough to lose the match: the slice would then run to the end of
  // the section and list the controller's keys under "game audio".
  game_keys("audio", between(shared, "in `[audio]`", "; in\n`[controller]`"));
  // The start phrase includes the first key, so default_analog itself is counted. The slice stops
  // where a sentence explaining lock_mode begins, so the names in that explanation and after it
  // are not read as a list of keys.
  game_keys("controller", between(shared, "`[controller]` `default_analog`", ". `lock_mode` = true"));
  // The porting tables: each section's text, split where one section names several tables.
  auto section = [&](const std::string& title) { return between(game_doc, "### " + title + "\n", "\n### "); };
  // The title lists the four presets and has to equal the doc's heading to the letter. Their keys
  // are listed once, under "quality", since the presets share one list of keys; run_case tries
  // them in [quality.high] alone.
  const std::string quality = section("`[quality.low]`, `[quality.medium]`, `[quality.high]`, `[quality.ultra]`");
  // Limited to the list between the two phrases. What follows "; any other key" says what happens
  // to keys outside the list, and names in it would otherwise be demanded as cases.
  game_keys("quality", between(quality, "each holds", "; any other key"));
  // The whole section is read, without phrases to narrow it. Any lower-case name put in backticks
  // anywhere in the [netplay] section thus becomes a key that kCases must have.
  game_keys("netplay", section("`[netplay]`"));
  // One section for three tables; the next three calls cut it at the table names. Their markers
  // have to stay in step: the end of one slice is the start of the table after it.
  const std::string native = section("`[recompiler]`, `[data_shards]`, `[load_accel]`");
  // The end marker is the first mention of [data_shards] after a semicolon. The sub-tables in
  // between, with keys such as `address`, `expected` or `sha256`, are all listed as "game
  // recompiler", which is why kCases files them under that name.
  game_keys("recompiler", between(native, "`[recompiler]` `seeds`", "; `[data_shards]`"));
  // The start phrase holds the table's one key, so `funcs` is in the slice even though nothing
  // else may follow it before the semicolon.
  game_keys("data_shards", between(native, "`[data_shards]` `funcs`", "; `[load_accel.vsync_query]`"));
  // Ends at the first blank line, so the paragraph must not be split in the middle of the keys:
  // those behind the split would drop out, and their cases would be reported as not listed.
  game_keys("load_accel", between(native, "`[load_accel.vsync_query]`", "\n\n"));
  // The two tables of this section give their keys in round brackets after the table's name, so
  // each slice below stops at the first closing bracket. A bracketed remark inside the list would
  // cut it short.
  const std::string sites = section("`[draw_distance]`, `[mod_immediate]`");
  // The doubled square brackets belong to the marker: they are TOML's way to write an array of
  // tables. The round bracket that opens the list is part of the marker as well, so an earlier
  // mention of the table without a list is not taken for it.
  game_keys("draw_distance", between(sites, "`[[draw_distance.clamp]]` (", ")"));
  // Gives "game mod_immediate address" and its neighbours. `address` and `expected` also occur in
  // [draw_distance]; the table's name in the entry keeps the two apart, and each needs a case.
  game_keys("mod_immediate", between(sites, "`[[mod_immediate.sites]]` (", ")"));
  // Ends at a heading of two signs, not three. "\n## " does not match "\n### ", so headings of
  // sub-tables stay inside the slice and their keys are listed under "widescreen" too. Where no
  // such heading follows, the slice runs to the end of the game.toml part.
  game_keys("widescreen", between(game_doc, "### `[widescreen]`\n", "\n## "));
  const std::string env = read_doc("environment.md");
  // Whole sections: the backticked names of each row's first cell.
  const std::regex env_cell("\\n\\| ((?:`[A-Z][A-Z0-9_]*`(?:, )?)+) \\|");
  // The sections are named here one by one, unlike the tables of settings.toml. A new section in
  // environment.md is not looked at until its title is added, and a retitled one gives an empty
  // slice, so that its variables' cases fail as not listed.
  for (const char* title : {"Starting and the window", "Video", "Sound and pads", "Save states and rewind",
                            "The console model and the interpreter",
                            "Native code (overlay capture and compile)", "Content", "Netplay", "Debugging and tracing",
                            "Tools and benchmarks"}) {
    // The newline at the front and the one after the title make sure that a whole heading is
    // meant: "Video" does not match a longer title that begins with the word, nor a heading of a
    // lower level. The slice keeps the newline before the first row, which the cell pattern needs.
    const std::string section = between(env, std::string("\n## ") + title + "\n", "\n## ");
    // Split in two passes as for settings.toml. The second pattern allows an underscore at the end
    // of a name, so a row for a prefix such as `PSX_RB_` is listed like a variable; kCases has
    // rows for these with the reason that they are prefixes. The two spaces after "env" stand
    // around the empty table name.
    for (const std::string& cell : names_in(section, env_cell))
      for (const std::string& k : names_in(cell, std::regex("`([A-Z][A-Z0-9_]*)`"))) keys.insert("env  " + k);
  }
  // Returned by value with no check of its own. The first test refuses a set that is too small,
  // and compares it with the cases in both directions.
  return keys;
}

// Builds the name that is compared with listed_keys and printed in failures: {kGame, "audio",
// "spu_hq"} gives "game audio spu_hq". A variable has an empty table, which leaves two spaces, as
// in "env  PSX_LANG". A change to the form has to be made in listed_keys as well, or no case
// matches any more.
std::string case_name(const KeyCase& c) {
  return std::string(c.where == kSettings ? "settings " : c.where == kGame ? "game " : "env ") + c.table + " " + c.key;
}

// The game.toml of the kGame baselines, and the ground each kGame case adds to. run_case relies on
// its form: it starts with "[game]\n", each entry is a line of its own written "key = value", and
// [recompiler] comes second. The last table is closed by any header added after it, so a case's
// table can simply be appended.
constexpr const char* kGameHead =
    "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"0x80010000\"\ntext_size = \"4\"\n"
    "[recompiler]\nseeds = \"s\"\n";

// One run of the program in a folder of its own, with the case's key (or nothing, for the baseline).
// The program with the debug server on `port`: once the demo has drawn, the answer to `ask`
// follows its output; then it is asked to quit (and stopped if it does not).
ChildRun run_and_ask(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env, const std::string& dir, int port,
                     const std::string& ask) {
  // Filled in at the end with the same two things run_program gives, output and status, so the
  // checks need not know which of the two ways a run took.
  ChildRun r;
  // The output goes to a file and not a pipe: it can be read again from the start at each poll
  // while the program is still writing, and the program cannot block on a full pipe that nobody
  // empties. The name is unique through the case's own folder.
  const std::string out = dir + "/out.txt";
  // Both processes go on from here. The child sets itself up and becomes the program, or leaves
  // with a code of its own; it must not return into the test, which would then run twice. The
  // parent keeps the pid to wait for the program and, if need be, to stop it.
  const pid_t pid = fork();
  if (pid == 0) {
    // The working folder comes first, so that the program finds the case's settings.toml and
    // relative paths such as "cards" point into the folder. If either step fails the child leaves
    // with 99. It uses _exit, not exit: exit would run the test process's own exit handlers and
    // write out its buffered output a second time.
    if (chdir(dir.c_str()) != 0 || !std::freopen(out.c_str(), "w", stdout)) _exit(99);
    // Sends standard error to the same open file. Sharing one descriptor means sharing the write
    // position, so the two streams follow each other and do not overwrite one another. Both are
    // needed because `shows` may be a line from either.
    dup2(fileno(stdout), 2);
    // The 1 lets a value replace one inherited from the test's own environment. The pairs are set
    // in order, so the later of two pairs with the same name holds, and run_case appends the
    // case's own after the common ones. Just the child is changed; the test process and the other
    // runs keep their environment.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // Copies of the arguments that can be written to, since execv takes char* and not const char*.
    // The program's path comes first, as its argv[0]. The list is complete before any pointer into
    // it is taken; adding a word later could move the strings and leave argv pointing at old
    // memory.
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // execv finds the end of the list by this null pointer; it is given no count.
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached just when execv fails, since on success the program has taken the child's place. The
    // code 98 tells a program that could not be started from a folder or output file that could
    // not be used, which gives 99.
    _exit(98);
  }
  // Stays empty if the demo does not draw in time. The output then ends with a bare "[answer] ",
  // and the case fails on its missing text with the program's output beside it, not with a hang.
  std::string answer;
  // Looks at the output file ten times a second for up to 60 seconds. The request has to wait for
  // the first drawn frame: asked earlier, the server might not be listening yet, or the thing
  // asked about might not exist. The loop watches the text alone, so a program that ends early is
  // noticed by the waiting below.
  for (const auto t0 = debug_test::Clock::now(); debug_test::seconds_since(t0) < 60;) {
    if (corvael_test::read_text(out).find("tty: demo: frame 0") != std::string::npos) {
      // The newline ends the request; the rows write it without one. It is sent once, straight
      // after the first frame has been seen, so the key's effect has to be something the server
      // can already report, or wait for, at that point.
      answer = debug_test::ask(port, ask + "\n");
      // Has to come after the answer is in hand, as the program goes away on it. Its own reply is
      // dropped; whether it worked is seen from the process ending.
      debug_test::ask(port, "{\"cmd\":\"quit\"}\n");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Written by waitpid when the child has ended. It means nothing until then, which is why `ended`
  // is looked at before it further down.
  int status = 0;
  bool ended = false;
  // Up to 300 waits of 100 ms, so about 30 seconds for the program to leave by itself. This part
  // also runs when the demo was not seen drawing and no quit was sent; the program is then given
  // the same time.
  for (int i = 0; i < 300 && !ended; ++i) {
    // With WNOHANG the call returns at once: 0 while the child runs, its pid once it has ended.
    // Only the pid counts as ended, and that call also collects the child, so it must not be
    // waited for again.
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    // Sent to this child alone, when it did not leave in time. SIGKILL cannot be caught or
    // ignored, so the waitpid after it, which does block, comes back; it collects the process so
    // that none is left behind as a zombie for the rest of the test run.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // Read once more now that the process is gone, so that lines written while it was quitting are
  // in as well. The answer goes behind the output under a mark of its own, and the one text search
  // in the second test covers both: the PSX_RECORD_FRAME case finds its "\"frame\":5," there.
  r.output = corvael_test::read_text(out) + "\n[answer] " + answer;
  // The exit code has a meaning only for a process that ended by itself, hence the WIFEXITED test.
  // A program that was killed here, or that died from a signal, gives -1, which no exit code from
  // 0 to 255 can be mistaken for.
  r.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Builds one run from nothing and waits for it. A null `c` makes a baseline: the same folder,
// arguments and environment without the key. `where`, `mode` and `ask` are passed beside the case
// for that reason, since a baseline has no case to read them from, and both sides of a comparison
// must agree in them. The result holds text and a status, nothing that refers to the folder.
ChildRun run_case(const KeyCase* c, Where where, RunMode mode, const char* ask) {
  // A folder for this run alone. Three runs go at a time and write files of the same names,
  // settings.toml, game.toml and out.txt, so they must not share one; nor may memory cards or
  // settings that one run saves be seen by the next.
  corvael_test::TempDir dir;
  const std::string program = dir.file("corvael");
  // The program is started through a link inside the case's folder. settings.toml is not named on
  // the command line, so the program has to find it from where it is started; with the link and
  // the working folder both here, that is the case's file and not one in the build folder. A link
  // also spares copying the program for each run.
  fs::create_symlink(corvael_test::build_dir() + "/corvael", program);
  const std::string disc = corvael_test::build_dir() + "/disc/corvael-demo.cue";
  const std::string rom = corvael_test::build_dir() + "/bios/corvael-boot.bin";
  // A windowed run has to pass --no-launcher, as it would otherwise open the launcher and wait for
  // a player. The modes other than kWindow run headless.
  std::vector<std::string> args = {mode == kWindow ? "--no-launcher" : "--headless"};
  // kBare leaves both out because it tests the settings that name them: with --bios and --disc
  // given, the output could show the paths of the command line and not those of the [bios] and
  // [disc] tables.
  if (mode != kBare) args.insert(args.end(), {"--bios", rom, "--disc", disc});
  // SDL's dummy driver plays into nothing, so runs need no sound device and behave alike on
  // machines with and without one. It is in the list first, ahead of the case's own variables.
  std::vector<std::pair<std::string, std::string>> env = {{"SDL_AUDIO_DRIVER", "dummy"}};
  // The three modes whose cases look for the start lines that come with this variable. Their
  // baselines get it too, so the added lines cancel out in the comparison.
  if (mode == kVerbose || mode == kBare || mode == kDebugServer) env.push_back({"CORVAEL_VERBOSE", "1"});
  // Asked for anew in each run, since several servers may be up at the same time and two cannot
  // listen on one port. It is passed on only with kDebugServer; the other modes leave it unused.
  const int port = corvael_test::free_loopback_port();
  if (mode == kDebugServer) args.insert(args.end(), {"--debug-port", std::to_string(port)});
  // Gives the [bios] path case a file that exists: it sets path = "mine.bin" and expects
  // "/mine.bin" in the output. The kBare baseline has the same copy in its folder, so its mere
  // presence cannot be what makes the line appear.
  if (mode == kBare) fs::copy_file(rom, dir.file("mine.bin"));
  // Starts as the plain fixture. For a baseline it stays so, which makes the case's own lines the
  // one difference between the two game.toml files. For cases that are not kGame it is built but
  // not written.
  std::string game = kGameHead;
  std::string settings;
  // The case's table becomes the whole of settings.toml. A baseline leaves `settings` empty, and
  // for a headless run no file is written at all, so these cases are compared with a player who
  // has not saved any settings.
  if (c && c->where == kSettings) {
    std::string text = c->text;
    // Replaces the marker until none is left; 7 is the length of "@BUILD@". The [disc] case needs
    // it, because the build folder is not known when the table is compiled.
    for (size_t at; (at = text.find("@BUILD@")) != std::string::npos;) text.replace(at, 7, corvael_test::build_dir());
    settings = std::string("[") + c->table + "]\n" + text + "\n";
  }
  // A table may be opened once in a TOML file and a key set once in a table, so a [game] case
  // cannot be appended like the others and has to be merged. `table` is made a std::string for the
  // comparison; == on two const char* would compare addresses.
  if (c && c->where == kGame && std::string(c->table) == "game") {
    // The case's [game] keys go into the fixture's own table, in place of a line of the same key.
    std::string head = "[game]\n" + std::string(c->text) + "\n";
    // The fixture's entries without their header: 7 skips "[game]\n", and the length is what lies
    // between there and "[recompiler]". That leaves the four lines name, exe, load_address and
    // text_size, each with its newline.
    const std::string own = game.substr(7, game.find("[recompiler]") - 7);
    // Goes through the fixture's lines and keeps those whose key the case does not set. For the
    // case "name" the table becomes the case's name line followed by exe, load_address and
    // text_size; for "id", which the fixture lacks, all four are kept behind it.
    for (size_t at = 0; at < own.size();) {
      // Found for each line, because the fixture ends its last entry with a newline as well. The
      // line is taken with that newline, so it can be added to the new table unchanged.
      const size_t end = own.find('\n', at);
      const std::string line = own.substr(at, end - at + 1);
      // Compares whole keys at the start of a line. From "name = ..." it takes "name " and looks
      // for "\nname " in the case's text, which gets a newline in front so that its first line can
      // match too. The space keeps a longer key from matching: "exe_path" would not count as
      // "exe".
      if (std::string("\n" + std::string(c->text)).find("\n" + line.substr(0, line.find(' ') + 1)) == std::string::npos)
        head += line;
      // Steps over the newline to the next line; after the last one it equals the size of the
      // slice, and the loop ends.
      at = end + 1;
    }
    // Puts the rest of the fixture, from [recompiler] on, behind the merged table. `game` is still
    // the old text on the right-hand side, as the whole sum is made before it is assigned.
    game = head + game.substr(game.find("[recompiler]"));
  } else if (c && c->where == kGame && std::string(c->table) == "quality") {
    // A graphics preset of the game's, chosen for this run.
    game += std::string("[quality.high]\n") + c->text + "\n";
    // The preset has to be chosen as well as written: without this the table would be just an
    // offer, and its keys would not be applied. The kGame baseline does not have the variable,
    // having no preset to choose.
    env.push_back({"PSX_QUALITY", "high"});
  } else if (c && c->where == kGame && std::string(c->table) == "load_accel") {
    // The outer name is what the docs' list and case_name use, but the keys belong to the
    // sub-table. The text is the full set of addresses, at times with one more key, so each of
    // these cases writes a complete table.
    game += std::string("[load_accel.vsync_query]\n") + c->text + "\n";
  } else if (c && c->where == kGame) {
    // The usual case: a new table behind the fixture's. It suits tables the fixture does not have;
    // one named "recompiler" would open that table twice, and the rows of that name have no
    // `shows` and are not run.
    game += std::string("[") + c->table + "]\n" + c->text + "\n";
  }
  // Variables need no file, so these runs have neither a game.toml nor, unless they are windowed,
  // a settings.toml. This is why they can share the baselines of the settings.toml cases.
  if (c && c->where == kEnv) {
    // The variable's value, then the NAME=VALUE lines of the variables it needs ("@DIR@": the
    // case's folder).
    std::string text = c->text;
    // 5 is the length of "@DIR@". The folder is made for the run, so a row can only name it by the
    // marker; `shows` then looks for the part behind it, as "/mine/card1.mcd, 2 " does for
    // CORVAEL_DATA_DIR.
    for (size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir.path());
    // Takes the value up to the first newline, or the whole text when it has one line, since
    // substr with npos as length goes to the end.
    env.push_back({c->key, text.substr(0, text.find('\n'))});
    // `at` stands on the newline before the line to be read. For "6\nPSX_REWIND=1" it starts at 1,
    // no further newline is found, the line is "PSX_REWIND=1", and the loop ends as `at` becomes
    // npos. A text of one line does not enter the loop.
    for (size_t at = text.find('\n'); at != std::string::npos;) {
      const size_t end = text.find('\n', at + 1);
      // The length leaves out both newlines: from at + 1 up to end there are end - at - 1
      // characters. For the last line npos is passed on as it is, because subtracting from it
      // would give a number without meaning.
      const std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      // Split at the first '=', so a value may itself contain one. The line has to have the form
      // NAME=VALUE.
      env.push_back({line.substr(0, line.find('=')), line.substr(line.find('=') + 1)});
      at = end;
    }
  }
  // A windowed run draws in software: the window keys do not need OpenGL.
  if (mode == kWindow && settings.find("renderer") == std::string::npos && game.find("renderer") == std::string::npos)
    settings = "[video]\nrenderer = \"software\"\n" + settings;
  // A headless baseline gets here with nothing to write and has no settings.toml. A windowed run
  // does have one, its baseline included, as the software renderer has been put in front; the test
  // for "renderer" above skips that where the case names one itself, in either file.
  if (!settings.empty()) corvael_test::write_file(dir.file("settings.toml"), settings);
  // Asks the parameter and not the case, because a kGame baseline has no case but still needs the
  // fixture's game.toml. Without it the two runs would differ in having a game file at all, and
  // its many start lines would pass for the key's effect.
  if (where == kGame) {
    corvael_test::write_file(dir.file("game.toml"), game);
    // Goes at the end of the arguments, whatever the mode added before. The path is the full one
    // in the case's folder.
    args.insert(args.end(), {"--game", dir.file("game.toml")});
  }
  // The first frame's lines (threads, smooth motion) follow the start: run until the guest draws.
  if (ask) return run_and_ask(program, args, env, dir.path(), port, ask);
  // Both ways of running wait for the same line of the demo, so a case with a request and one
  // without have seen the same part of the start. The output returned here is what the checks
  // search for `shows`.
  return run_program(program, args, "tty: demo: frame 0\n", env, 60, dir.path());
}

// Keeps the docs and kCases equal without starting the program, so it runs fast and fails first
// when a key is added in one place only. It compares the two sets of names both ways, demands an
// effect or a reason from each row, and makes sure that the tests named in reasons exist. It uses
// EXPECT in its loops to report all the gaps in one go.
TEST(SettingsReach, EveryListedKeyHasItsCaseAndEveryCaseIsListed) {
  const std::set<std::string> listed = listed_keys();
  // Stops here when the headings or phrases listed_keys looks for are no longer in the docs. With
  // next to nothing listed, the loop over the docs would pass without checking anything, and the
  // one over the cases would print a failure for almost each row and hide the cause.
  ASSERT_GT(listed.size(), 60u) << "the docs' tables were not found";
  // The names of the rows, as a set for quick lookups. Two rows of the same name count as one, so
  // a key may be tried with more than one text.
  std::set<std::string> cases;
  for (const KeyCase& c : kCases) {
    // Done for each row, with or without an effect: a key that cannot be shown here still has to
    // be in the table together with its reason.
    cases.insert(case_name(c));
    // An empty reason would pass, as the pointer is what is tested. In rows that are run, `why` is
    // normally null.
    EXPECT_TRUE(c.shows || c.why) << case_name(c) << ": neither an effect nor a reason";
  }
  // From the docs to the table: a newly documented key fails here until it has a row. The message
  // gives the name in the form case_name uses, so table and key can be read off it.
  for (const std::string& k : listed) EXPECT_TRUE(cases.count(k)) << k << " is in the docs but has no case here";
  // From the table to the docs: a row whose key was renamed or taken out of the docs fails here,
  // and so does a key that the program reads but the docs leave out once it has a row.
  for (const KeyCase& c : kCases)
    EXPECT_TRUE(listed.count(case_name(c))) << case_name(c) << " has a case but the docs do not list it";
  // A reason that names a test ("Suite.Name") names one of the tree's tests.
  std::string sources;
  // Reads the sources under tests/ into one string, once, so that looking up a name is a plain
  // search. Headers are not read, so a test defined in a .h would not be found. This file is in it
  // as well, but its reasons write names with a dot and the search looks for brackets, so a reason
  // cannot prove itself.
  for (const auto& e : fs::recursive_directory_iterator(corvael_test::source_dir() + "/tests"))
    if (e.path().extension() == ".cpp") sources += corvael_test::read_text(e.path().string());
  // Two words joined by a dot, both starting with a capital letter and at least two characters
  // long. "GlScale.SizingTable" fits; "settings.toml", "game.toml" and
  // "tests/host/dynres_test.cpp" do not. A suite name may not contain an underscore here, while a
  // test name may. A sentence that ends in a capitalised word needs a space after its full stop,
  // or it looks like a test.
  const std::regex test_name("\\b([A-Z][A-Za-z0-9]+)\\.([A-Z][A-Za-z0-9_]+)\\b");
  for (const KeyCase& c : kCases) {
    // Must come before the string is made: building a std::string from a null pointer is undefined
    // behaviour. Most rows that are run have no reason.
    if (!c.why) continue;
    // A copy that outlives the loop below: the regex iterator keeps positions in it and must not
    // be given a temporary.
    const std::string why = c.why;
    // A reason may name several tests, as kWide does with two; each is looked up and reported by
    // itself.
    for (std::sregex_iterator it(why.begin(), why.end(), test_name), end; it != end; ++it) {
      // Turns the dotted name into the way a test is written: "GlScale.SizingTable" becomes
      // "(GlScale, SizingTable)". The search is to the letter, so the macro has to stand on one
      // line with one space after the comma.
      const std::string args = "(" + (*it)[1].str() + ", " + (*it)[2].str() + ")";
      bool found = false;
      // The three macros the names are looked for with; a test written with another macro would
      // need to be added here. The opening bracket comes from `args`, so "TEST" does not match the
      // beginning of "TEST_F".
      for (const char* kind : {"TEST", "TEST_F", "TEST_P"}) found = found || sources.find(kind + args) != std::string::npos;
      // Shows the row and the name as it stands in the reason; (*it)[0] is the whole match with
      // its dot. The usual cause is a test that was renamed or moved to another suite.
      EXPECT_TRUE(found) << case_name(c) << ": no test " << (*it)[0];
    }
  }
  // The keys that have no effect on purpose say so in docs/settings.md too.
  const std::string settings = read_doc("settings.md");
  // Presence is all that is checked here: each of the three has to occur in backticks somewhere in
  // settings.md, in whichever part. The two phrases after the loop are what stands for "no effect"
  // and "mod-owned".
  for (const char* k : {"depth24_trailing_margin", "frame_interpolation", "aspect_ratio"})
    EXPECT_NE(settings.find("`" + std::string(k) + "`"), std::string::npos) << k;
  // The exact wording counts. If the docs say the same in other words, the string here has to be
  // changed with them; likewise for the next one.
  EXPECT_NE(settings.find("with no effect in this version"), std::string::npos);
  EXPECT_NE(settings.find("widescreen is mod-owned"), std::string::npos);
}

// Each case with an effect: its line is in the run with the key and not in the run without it.
// The runs (each case's and the baselines) go three at a time; the checks follow in table order.
TEST(SettingsReach, EachKeyShowsItsEffectInTheRunningProgram) {
  // Asked once before any run, so that the choice of cases does not change on the way. Without a
  // display the windowed cases are passed over, not failed, and their baselines are not run
  // either.
  const bool window = !corvael_test::XvfbEnvironment::display().empty();
  // One start of the program, as a piece of work for the threads. The first four fields are set
  // while the list is built; `result` is written later by the one worker that draws this entry,
  // and is read after the workers have been joined.
  struct Run {
    const KeyCase* c;  // null: a baseline
    // Kept apart from `c`, since a baseline has no case but must still know whether to write the
    // fixture's game.toml.
    Where where;
    RunMode mode;
    // For a baseline this is the request of the case that first asked for it. The request is part
    // of the key, so the cases that share the baseline have the same one.
    const char* ask;
    ChildRun result;
  };
  // The list grows only while the loop below builds it, before the threads start. Positions are
  // kept in `baseline` and `checks` and not pointers, as a growing vector may move its entries.
  std::vector<Run> runs;
  using Key = std::tuple<int, int, std::string>;
  // From the kind of start to the position of its baseline in `runs`. Sharing baselines is what
  // keeps the test short: many rows differ from the same plain start, which is run once.
  std::map<Key, size_t> baseline;
  // Says which cases may share a baseline: same file kind, same mode, same request. The vsync row
  // of settings.toml and PSX_VSYNC both give {0, kWindow, ""} and share one; the vsync row of
  // game.toml gives {1, kWindow, ""} and has another. A missing request becomes "", since a
  // std::string cannot be made from null. Anything new that changes how a run starts belongs in
  // this key.
  auto key_of = [](const KeyCase& c) { return Key{c.where == kGame ? 1 : 0, c.run, c.ask ? c.ask : ""}; };
  // Pairs each case that is run with the position of its run, in table order, so that failures
  // come out in that order whichever run ended first.
  std::vector<std::pair<const KeyCase*, size_t>> checks;
  for (const KeyCase& c : kCases) {
    // Rows without an effect have nothing to compare. Being skipped before the baseline is looked
    // up, they do not cause a baseline to be run for nothing.
    if (!c.shows || (c.run == kWindow && !window)) continue;
    const Key k = key_of(c);
    // The first case of its kind adds the baseline, the others find it there. It is queued just
    // ahead of that case, but nothing depends on the order of the runs.
    if (!baseline.count(k)) {
      // Has to be noted before push_back: the size at this moment is the position the new entry
      // will get.
      baseline[k] = runs.size();
      // A null case, so run_case writes no key. A baseline for kEnv cases is marked kSettings;
      // with no case to apply, the two would be started alike, and neither gets a game.toml.
      runs.push_back({nullptr, c.where == kGame ? kGame : kSettings, c.run, c.ask, {}});
    }
    // The size before the case's own entry is added, hence its position; if a baseline was queued
    // just now, it is already counted.
    checks.push_back({&c, runs.size()});
    runs.push_back({&c, c.where, c.run, c.ask, {}});
  }
  // The one thing the workers share and change: the position of the next run to take. Being
  // atomic, it gives out each position once without a lock.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  // Three at a time, a bound on how many copies of the program run side by side. Nearly all the
  // time goes into waiting for them, so the threads themselves cost little.
  for (int i = 0; i < 3; ++i)
    workers.emplace_back([&] {
      // Takes a number and then checks it, so two workers cannot get the same one. Past the end
      // each worker draws one number too many and stops: with 10 runs they draw 10, 11 and 12
      // there, which are not used as positions.
      for (size_t at; (at = next++) < runs.size();) {
        // The reference stays good because the list no longer grows once the threads have started.
        // Workers touch different entries, so writing the results needs no lock.
        Run& r = runs[at];
        // Waits here until the program has been run and its output collected. Nothing is judged in
        // the threads; that is left to the main thread, which has the results side by side.
        r.result = run_case(r.c, r.where, r.mode, r.ask);
      }
    });
  // The results may be read only after this: join makes sure the runs have ended and their writes
  // are seen here. A std::thread destroyed without it would end the whole test program.
  for (std::thread& t : workers) t.join();
  // The baselines are checked first, and a bad one stops the test. If a baseline had not come as
  // far as the first frame, lines would be missing from it for that reason, and "not shown without
  // the key" would hold for cases that prove nothing. The message is the output of the baseline,
  // to show where it stopped.
  for (const auto& [k, at] : baseline)
    ASSERT_NE(runs[at].result.output.find("tty: demo: frame 0"), std::string::npos) << runs[at].result.output;
  // From here on it is text comparison alone. Each case gets two checks, and a failure in one does
  // not keep the others from being reported.
  for (const auto& [cp, at] : checks) {
    const KeyCase& c = *cp;
    // The entry exists, since the loop that queued this case has made it for the same key; the
    // lookup therefore adds nothing to the map.
    const ChildRun& without = runs[baseline[key_of(c)]].result;
    // The '!' turns both checks round: the line has to be in the plain run and gone from the run
    // with the key. PSX_OVERLAY=0 is such a case: the in-game menu line is in the baseline and
    // must disappear.
    const bool takes = c.shows[0] == '!';
    // Steps over the '!' so that it is not searched for; it is a mark of the table and no part of
    // what the program prints.
    const std::string line = takes ? c.shows + 1 : c.shows;
    // "Found" must equal `takes`. For an ordinary case that means absent from the baseline, so a
    // line that the program prints anyway cannot pass as an effect. For a '!' case it means
    // present, since a line that was not there could not be taken away.
    EXPECT_EQ(without.output.find(line) != std::string::npos, takes)
        << case_name(c) << (takes ? ": not shown without the key" : ": shown without the key too");
    // The run with the key set, at the position noted when it was queued.
    const ChildRun& with = runs[at].result;
    // The reverse of the check before: "not found" must equal `takes`. An ordinary case passes
    // when its line is in this output, a '!' case when it is not. The message gives the case's
    // text and the whole output, as the reason is often a line in which the program refuses the
    // value.
    EXPECT_EQ(with.output.find(line) == std::string::npos, takes)
        << case_name(c) << " (" << c.text << ") does not " << (takes ? "take away" : "show") << " \"" << line << "\":\n"
        << with.output;
  }
  // Guards against a test that passes because it ran hardly anything, for instance after an edit
  // that empties `shows` in many rows. The headless cases alone are more than 60, so it also holds
  // where there is no display and the windowed ones are left out.
  EXPECT_GT(checks.size(), 60u);
}

}  // namespace
