// Host probe on fixture trees, GPU classes, the recommendation and its caps, presets and their
// bookkeeping, game-mode detection and the sleeps.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/game_config.h"
#include "config/user_settings.h"
#include "framegen/game_mode.h"
#include "framegen/host_probe.h"
#include "framegen/quality_recommend.h"
#include "support/test_support.h"

using corvael_test::TempDir;

namespace {
HostProbe make_probe(const char* cpu, const char* renderer, int threads, uint64_t ram_mib, const char* pci = "") {
  HostProbe p;
  // Fields without an argument here, such as steam_deck, must start at zero. The strings are then
  // copied without a length check, so a test's text has to fit the probe's arrays.
  std::memset(&p, 0, sizeof p);
  std::strcpy(p.cpu_model, cpu);
  std::strcpy(p.gl_renderer, renderer);
  std::strcpy(p.pci_id, pci);
  p.cpu_threads = threads;
  p.ram_mib = ram_mib;
  return p;
}

std::string recommendation(const HostProbe& p, int* level) {
  char text[256];
  *level = probe_recommendation(&p, text, sizeof text);
  return text;
}

// The ASSERT inside needs a void function and leaves only this helper when it fails: the calling
// test runs on, with the failure recorded.
void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(corvael_test::write_file(path, text)) << path;
}

std::string fingerprint(const HostProbe& p) {
  // Sixteen digits and the terminator.
  char fp[17];
  probe_fingerprint(&p, fp);
  return fp;
}
}  // namespace

TEST(HostProbe, ClassifiesRendererAndCpuStrings) {
  // The texts are in lower case, as the classifier expects its input. Levels run from 0 (Low) to 3
  // (Ultra), and -1 means not recognised. Several rows are near twins that must part: "apple m1"
  // is 0 but "apple m1 pro" is 3, and the 780m is 0 but the 8060s is 3.
  struct Case {
    const char* text;
    int level;
    const char* label;
  } cases[] = {
      {"amd radeon 780m graphics", 0, "AMD integrated GPU"},
      {"amd radeon rx 7900 xtx", 3, "AMD Radeon GPU"},
      {"radeon rx vega 56", 3, "AMD Radeon GPU"},
      {"amd ryzen 7 5700g with radeon graphics", 0, "AMD integrated GPU"},
      {"amd radeon 8060s", 3, "AMD Strix Halo"},
      {"apple m1", 0, "Apple silicon"},
      {"apple m1 pro", 3, "Apple silicon"},
      {"apple m3", 3, "Apple silicon"},
      {"nvidia geforce gt 1030", 0, "NVIDIA GPU"},
      {"geforce mx450", 0, "NVIDIA GPU"},
      {"nvidia geforce rtx 4070", 3, "NVIDIA GPU"},
      {"mesa intel arc a770 graphics", 3, "Intel Arc GPU"},
      {"mesa intel uhd graphics 620", 0, "Intel integrated GPU"},
      {"llvmpipe (llvm 15.0.6, 256 bits)", 0, "software rendering"},
      {"amd custom gpu 0405", 0, "Steam Deck GPU"},
      {"mali-g78", 0, "mobile GPU"},
      {"matrox g200", -1, nullptr},
  };
  for (const Case& c : cases) {
    // Cleared for each case: an unrecognised text has to leave the label null, and a label from
    // the row before would hide a missing write.
    const char* label = nullptr;
    EXPECT_EQ(classify_gpu(c.text, &label), c.level) << c.text;
    if (c.label)
      EXPECT_STREQ(label, c.label) << c.text;
    else
      EXPECT_EQ(label, nullptr) << c.text;
  }
}

TEST(HostProbe, RecommendationCapsByThreadsAndMemory) {
  // The caps lower a level found first: the same card gives 3 with 8 threads and 0 with 4. Memory
  // of 0 means unknown and caps nothing, while 4096 MiB does. With no renderer string the PCI id
  // or the CPU model decides, and if those say nothing the level is 1, which 2 threads still cap
  // to 0.
  struct Case {
    HostProbe probe;
    int level;
    const char* text;
  } cases[] = {
      {make_probe("cpu", "NVIDIA GeForce RTX 4070", 4, 16384), 0, "NVIDIA GPU, capped by 4 CPU threads: Low"},
      {make_probe("cpu", "NVIDIA GeForce RTX 4070", 8, 4096), 0, "NVIDIA GPU, capped by under 6 GB of memory: Low"},
      {make_probe("cpu", "NVIDIA GeForce RTX 4070", 8, 0), 3, "NVIDIA GPU: Ultra"},
      {make_probe("Some CPU", "", 8, 16384), 1, "unknown GPU: Medium"},
      {make_probe("Some CPU", "", 2, 16384), 0, "unknown GPU, capped by fewer than 4 CPU threads: Low"},
      {make_probe("Some CPU", "", 8, 16384, "0x10de:0x2786"), 3, "NVIDIA GPU (PCI id): Ultra"},
      {make_probe("Some CPU", "", 8, 16384, "0x1002:0x163f"), 0, "Steam Deck GPU (PCI id): Low"},
      {make_probe("AMD Custom APU 0405", "", 8, 16384), 0, "Steam Deck: Low"},
      {make_probe("AMD Ryzen 7 7840U w/ Radeon 780M Graphics", "", 16, 32768), 0, "AMD integrated GPU: Low"},
  };
  for (const Case& c : cases) {
    int level = -2;
    EXPECT_EQ(recommendation(c.probe, &level), c.text) << c.probe.gl_renderer << c.probe.cpu_model;
    EXPECT_EQ(level, c.level) << c.text;
  }
  char text[64];
  // No probe at all is treated like an unknown GPU, with the same level and text.
  EXPECT_EQ(probe_recommendation(nullptr, text, sizeof text), 1);
  EXPECT_STREQ(text, "unknown GPU: Medium");
}

TEST(HostProbe, SummaryAndFingerprintOfTheTestMachine) {
  HostProbe p = make_probe("Test CPU", "llvmpipe (LLVM 15.0.6, 256 bits)", 8, 16384);
  int level = -2;
  EXPECT_EQ(recommendation(p, &level), "software rendering: Low");
  EXPECT_EQ(level, 0);
  char summary[256];
  probe_summary(&p, summary, sizeof summary);
  // The separator is the UTF-8 middle dot, written as bytes. 16384 MiB / 1024 gives the 16 GB.
  EXPECT_STREQ(summary, "llvmpipe (LLVM 15.0.6, 256 bits) \xC2\xB7 Test CPU \xC2\xB7 8 threads \xC2\xB7 16 GB");
  // A fixed value on purpose: the fingerprint is stored in the user's settings and compared at
  // later starts. If its calculation changed, saved presets would look like they came from another
  // machine and be detected again.
  EXPECT_EQ(fingerprint(p), "2ac2ebf17ca99e9b");
  // The renderer is part of the fingerprint, so the same machine with and without a renderer
  // string gives two values.
  p.gl_renderer[0] = 0;
  EXPECT_EQ(fingerprint(p), "d03b8311fe0ac99d");
  probe_summary(&p, summary, sizeof summary);
  EXPECT_STREQ(summary, "Test CPU \xC2\xB7 8 threads \xC2\xB7 16 GB");
  // Unknown memory drops out of the summary, whereas an empty CPU model is replaced by "Unknown
  // CPU".
  p.ram_mib = 0;
  p.cpu_model[0] = 0;
  probe_summary(&p, summary, sizeof summary);
  EXPECT_STREQ(summary, "Unknown CPU \xC2\xB7 8 threads");
}

TEST(HostProbe, ReadsAFixtureTree) {
  TempDir t;
  // The blanks around the model name must be trimmed, and the first of the two "model name" lines
  // wins.
  put(t.file("proc/cpuinfo"),
                           "processor\t: 0\nvendor_id\t: x\nmodel name\t:   Fixture CPU 9000  \nmodel name\t: second\n");
  put(t.file("sys/class/drm/card1/device/vendor"), "0x8086\n");
  put(t.file("sys/class/drm/card1/device/device"), "0x56a0\n");
  // The variable alone marks a Steam Deck, so one inherited from the tester's session would break
  // the steam_deck == 0 expected below.
  unsetenv("SteamDeck");
  HostProbe p;
  probe_host_system_at(&p, t.path().c_str(), 8, 16384);
  EXPECT_STREQ(p.cpu_model, "Fixture CPU 9000");
  EXPECT_STREQ(p.pci_id, "0x8086:0x56a0");
  EXPECT_EQ(p.steam_deck, 0);
  int level = -2;
  EXPECT_EQ(recommendation(p, &level), "Intel Arc GPU (PCI id): Ultra");

  put(t.file("sys/class/dmi/id/board_vendor"), "Valve\n");
  put(t.file("sys/class/dmi/id/product_name"), "Galileo\n");
  // The negative memory size must become 0, unknown, and not wrap to a huge unsigned number. The
  // board files alone now mark the Deck, with the variable still unset.
  probe_host_system_at(&p, t.path().c_str(), 8, -5);
  EXPECT_EQ(p.steam_deck, 1);
  EXPECT_EQ(p.ram_mib, 0u);
  TempDir empty;
  setenv("SteamDeck", "1", 1);
  // The same probe is filled again from a tree without files, so the empty CPU model checked below
  // shows that the earlier "Fixture CPU 9000" was cleared.
  probe_host_system_at(&p, empty.path().c_str(), 8, 16384);
  unsetenv("SteamDeck");
  EXPECT_EQ(p.cpu_model[0], 0);
  EXPECT_EQ(recommendation(p, &level), "Steam Deck: Low");
  EXPECT_EQ(fingerprint(p).size(), 16u);
}

TEST(QualityPresets, NamesMasksAndNearestLevels) {
  EXPECT_EQ(preset_parse("ULTRA"), 3);
  EXPECT_EQ(preset_parse("Custom"), 4);
  EXPECT_EQ(preset_parse(""), -1);
  EXPECT_EQ(preset_parse("max"), -1);
  EXPECT_EQ(preset_parse(nullptr), -1);
  EXPECT_EQ(preset_name(5), nullptr);
  // One bit per level: Medium is 1 << 1 and High is 1 << 2, together 0x6. Custom and unknown names
  // add no bit.
  const uint32_t mid = preset_allowed_mask({"medium", "high", "custom", "bogus"});
  EXPECT_EQ(mid, 0x6u);
  EXPECT_EQ(preset_nearest_allowed(3, mid), 2);
  EXPECT_EQ(preset_nearest_allowed(0, mid), 1);
  const uint32_t ends = preset_allowed_mask({"low", "ultra"});
  // The mask is 0x9, levels 0 and 3. Level 1 is one step from 0 and two from 3, so it goes down,
  // and level 2 goes up for the same reason.
  EXPECT_EQ(preset_nearest_allowed(1, ends), 0);
  EXPECT_EQ(preset_nearest_allowed(2, ends), 3);
  EXPECT_EQ(preset_nearest_allowed(2, 0), -1);
}

namespace {
bool fake_renderer(char* dst, size_t len) {
  std::snprintf(dst, len, "llvmpipe (LLVM 15.0.6, 256 bits)");
  return true;
}
}  // namespace

TEST(QualityPresets, StartUpChoice) {
  const HostProbe probe = make_probe("Test CPU", "", 8, 16384);
  const std::string fp = fingerprint(probe);
  UserSettings none;
  QualityChoice c;

  // First start: detection with the probed renderer, to be saved.
  recommend_quality(&c, 0xF, none, nullptr, false, fake_renderer, probe, false);
  EXPECT_EQ(c.preset, 0);
  EXPECT_TRUE(c.detected_now && c.renderer_probed && c.save_choice);
  EXPECT_EQ(c.detection_text, "software rendering: Low");
  // The expected value was taken from a probe without a renderer, so the probed string is not
  // mixed in. A later start can therefore compare fingerprints before it probes anything.
  EXPECT_EQ(c.fingerprint, fp);

  UserSettings high;
  high.quality_preset_set = high.quality_hardware_set = true;
  high.quality_preset = "high";
  high.quality_hardware = fp;
  int probed = 0;
  // A static pointer can be used without a capture, so the counting lambda can stand where the
  // plain function fake_renderer does. It points at a local, so the lambda must not be called
  // after this test.
  static int* s_probed;
  s_probed = &probed;
  auto counting = [](char* dst, size_t len) {
    ++*s_probed;
    return fake_renderer(dst, len);
  };
  recommend_quality(&c, 0xF, high, nullptr, false, counting, probe, false);
  EXPECT_EQ(c.preset, 2);
  EXPECT_FALSE(c.detected_now);
  // The stored fingerprint matches, so the saved preset is taken without the cost of a GL probe.
  EXPECT_EQ(probed, 0);

  high.quality_hardware = "0000000000000000";  // another machine: detect again
  recommend_quality(&c, 0xF, high, nullptr, false, counting, probe, false);
  EXPECT_TRUE(c.detected_now);
  EXPECT_EQ(c.preset, 0);

  UserSettings custom = high;
  custom.quality_preset = "custom";
  custom.quality_detected_set = true;
  custom.quality_detected = "medium";
  // The copied settings still carry the foreign fingerprint. Custom is kept all the same and only
  // flagged with hardware_changed, while its base comes from the detected "medium", level 1.
  recommend_quality(&c, 0xF, custom, nullptr, false, counting, probe, false);
  EXPECT_EQ(c.preset, 4);
  EXPECT_EQ(c.base, 1);
  EXPECT_TRUE(c.hardware_changed);
  custom.quality_detected_set = false;
  // With no detected level to go by, the base starts from 3. The mask 0x6 allows only 1 and 2, so
  // it becomes 2.
  recommend_quality(&c, 0x6, custom, nullptr, false, counting, probe, false);
  EXPECT_EQ(c.base, 2);  // Ultra, nearest allowed

  // The last argument switches detection off: with nothing saved either, no preset is chosen.
  recommend_quality(&c, 0xF, none, nullptr, false, counting, probe, true);
  EXPECT_EQ(c.preset, -1);
  EXPECT_TRUE(c.no_detection);

  // The command line wins over the saved "high" and its foreign fingerprint, and holds for this
  // run only, so nothing is to be saved.
  recommend_quality(&c, 0xF, high, "low", false, counting, probe, false);
  EXPECT_EQ(c.preset, 0);
  EXPECT_TRUE(c.from_command_line);
  EXPECT_FALSE(c.save_choice);
}

TEST(QualityPresets, MergeForSaveNeverWritesAPresetsValues) {
  QualityChoice c;
  c.preset = c.base = 2;
  c.fingerprint = "abc";
  UserSettings disk, live;
  disk.quality_preset_set = true;
  disk.quality_preset = "high";
  live = disk;
  live.texture_filtering_set = true;
  live.texture_filtering = 3;
  const std::vector<std::string> keys = {"texture_filtering", "internal_resolution"};
  UserSettings out = live;
  // The filter value is in the live settings but not on disk, and its key is governed by the
  // preset. Writing it would turn a preset's value into one the user seems to have set.
  EXPECT_FALSE(quality_merge_for_save(&out, disk, &c, 0, -1, keys));
  EXPECT_FALSE(out.texture_filtering_set);  // the preset's value, not written

  out = live;
  // This call changes c as well: its preset becomes 4, and the base 2 is written out as "high".
  EXPECT_TRUE(quality_merge_for_save(&out, disk, &c, 1, -1, keys));
  EXPECT_EQ(c.preset, 4);
  EXPECT_TRUE(out.texture_filtering_set);  // Custom values are kept
  EXPECT_EQ(out.quality_preset, "custom");
  EXPECT_EQ(out.quality_base, "high");

  out = live;
  // Picking level 0 leaves Custom again, so the governed value is dropped once more.
  EXPECT_TRUE(quality_merge_for_save(&out, disk, &c, 2, 0, keys));
  EXPECT_EQ(out.quality_preset, "low");
  EXPECT_FALSE(out.texture_filtering_set);

  c.from_command_line = true;
  out = live;
  out.quality_preset = "ultra";
  // With a preset from the command line even a change to Custom is not saved: "ultra" in the
  // output gives way to the "high" on disk.
  EXPECT_FALSE(quality_merge_for_save(&out, disk, &c, 1, -1, keys));
  EXPECT_EQ(out.quality_preset, "high");

  GameQualityPreset a, b;
  a.keys = {"fmv_filter", "antialiasing"};
  b.keys = {"antialiasing", "render_thread"};
  // The union keeps the order of first appearance, and antialiasing, named by both, comes once.
  EXPECT_EQ(quality_governed_keys({a, b}), (std::vector<std::string>{"fmv_filter", "antialiasing", "render_thread"}));
}

TEST(QualityPresets, LauncherCustomRowComparesWithTheBaseBundle) {
  QualitySnapshot high;
  high.v[kQsFmvFilter] = 1;
  high.v[kQsAntialiasing] = 1;
  auto fill = [&](int level, QualitySnapshot* out) {
    // Only level 2 has a bundle here, so a request for another level tests the path without one.
    if (level != 2) return false;
    *out = high;
    return true;
  };
  const psxq::Rows rows = {"fmv_filter", "antialiasing", "internal_resolution"};
  psxq::LauncherClass r;
  // The launcher's rows count one above the levels: 5 is Custom (4) and 3 is High (2). The values
  // equal High's bundle, so the result is kind 2 with level 2.
  psxq::classify_launcher(&r, 5, 3, high, 3, -1, rows, fill);
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.level, 2);

  QualitySnapshot aa = high;
  // Antialiasing is compared only as on or off, so 2 against the bundle's 1 is no difference. The
  // video filter below is compared by value, where the same change makes the row truly Custom.
  aa.v[kQsAntialiasing] = 2;  // on either way
  psxq::classify_launcher(&r, 5, 3, aa, 3, -1, rows, fill);
  EXPECT_EQ(r.kind, 2);

  QualitySnapshot fmv = high;
  fmv.v[kQsFmvFilter] = 2;
  psxq::classify_launcher(&r, 5, 3, fmv, 3, -1, rows, fill);
  EXPECT_EQ(r.kind, 1);
  EXPECT_TRUE(r.remember && r.base_changed);
  EXPECT_EQ(r.remembered_base, 2);

  psxq::classify_launcher(&r, 5, 1, high, 3, -1, rows, fill);  // no bundle for Low here
  EXPECT_EQ(r.kind, 1);
  // Rows other than Custom give kind 0 without a comparison mattering, both the valid row 2 and
  // the 9 beyond the list.
  psxq::classify_launcher(&r, 2, 0, high, 1, -1, rows, fill);
  EXPECT_EQ(r.kind, 0);
  psxq::classify_launcher(&r, 9, 0, high, 1, -1, rows, fill);
  EXPECT_EQ(r.kind, 0);
}

TEST(GameMode, SourcesInOrder) {
  // The rows pin the order: the command line beats the variable, and the variable beats the
  // desktop. Only the exact text "0" switches off, so "00" and "no" switch on, and an empty
  // variable counts as unset. The desktop is searched as a colon-separated list, but the gamepad
  // value must be "1" exactly, not "10".
  struct Case {
    const char* env;
    const char* desktop;
    const char* gamepad_ui;
    int cli;
    bool on;
    const char* reason;
  } cases[] = {
      {"0", "gamescope", nullptr, -1, false, "PSX_GAME_MODE"},
      {"00", nullptr, nullptr, -1, true, "PSX_GAME_MODE"},
      {"no", nullptr, nullptr, -1, true, "PSX_GAME_MODE"},
      {"1", nullptr, nullptr, 0, false, "--no-game-mode"},
      {"", "KDE:gamescope", nullptr, -1, true, "gamescope session"},
      {nullptr, nullptr, "10", -1, false, "desktop"},
      {nullptr, nullptr, "1", -1, true, "Steam gamepad session"},
      {nullptr, nullptr, nullptr, 1, true, "--game-mode"},
  };
  for (const Case& c : cases) {
    GameModeInputs in;
    in.env_game_mode = c.env;
    in.env_desktop = c.desktop;
    in.env_gamepad_ui = c.gamepad_ui;
    in.cli_game_mode = c.cli;
    const char* reason = nullptr;
    EXPECT_EQ(detect_game_mode(&in, &reason), c.on) << (c.env ? c.env : "-");
    EXPECT_STREQ(reason, c.reason);
  }
  const char* reason = nullptr;
  EXPECT_FALSE(detect_game_mode(nullptr, &reason));
  EXPECT_STREQ(reason, "no environment");
}

TEST(TimeHelpers, SleepsSurviveSignals) {
  struct sigaction sa {};
  // An empty handler is needed, since the default action of SIGALRM would end the test program.
  sa.sa_handler = [](int) {};
  sa.sa_flags = 0;  // no SA_RESTART: the sleep is interrupted
  struct sigaction old {};
  sigaction(SIGALRM, &sa, &old);
  itimerval tv{};
  // The first alarm comes at 50 ms and then every 30 ms, so the 200 ms sleep is broken at about
  // 50, 80, 110, 140 and 170 ms. It has to go on with the time left: giving up would return at 50
  // ms, and starting over with the full 200 ms would never finish.
  tv.it_value.tv_usec = 50000;
  tv.it_interval.tv_usec = 30000;
  setitimer(ITIMER_REAL, &tv, nullptr);
  const uint64_t t0 = now_ms();
  const auto w0 = std::chrono::steady_clock::now();
  sleep_ms(200);
  const auto took = std::chrono::steady_clock::now() - w0;
  itimerval off{};
  // The timer stops before the old handler returns. In the other order a last alarm could meet the
  // default action and kill the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 200);
  EXPECT_GE(now_ms() - t0, 200u);
  const auto z = std::chrono::steady_clock::now();
  // A zero sleep must return at once. The limit of 500 ms is wide so that a busy machine does not
  // fail it.
  sleep_ms(0);
  sleep_us(0);
  EXPECT_LT(std::chrono::steady_clock::now() - z, std::chrono::milliseconds(500));
}
