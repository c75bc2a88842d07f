// As a mod author: a ZIP whose main_exe patch swaps the demo's "CORVAEL DEMO" text in RAM for
// "CORAL MODDED" (letters of the demo's own font; the first one stays, since the demo's code holds
// it as an immediate) behind a guard of the stock bytes, installed and selected in the mods folder
// beside the program, then the demo booted through the real start-up (host_main, headless). The
// text rectangle of the drawn frame matches the patched golden picture; one wrong guard byte boots
// the stock picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/hash.h"
#include "host/startup.h"
#include "modrt/launcher_ops.h"
#include "modrt/mod_runtime.h"
#include "modrt/xlate.h"
#include "support/test_support.h"
#include "tests/host/demo_support.h"
#include "tests/modrt/modrt_fixture.h"

namespace {

using corvael_test::env;

// The text rectangle of the first drawing buffer ("CORVAEL DEMO" at 112, 208).
constexpr int kRectX = 104, kRectY = 200, kRectW = 112, kRectH = 24;

std::string hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02X", c);
    out += two;
  }
  return out;
}

struct DemoExe {
  uint32_t entry = 0;
  uint32_t text_address = 0;  // guest address of "CORVAEL DEMO"
};

DemoExe read_demo_exe() {
  std::vector<uint8_t> exe;
  EXPECT_TRUE(corvael_test::read_file(env("DEMO_EXE"), exe));
  DemoExe d;
  if (exe.size() < 0x800) return d;
  auto word = [&](size_t at) { return uint32_t(exe[at]) | exe[at + 1] << 8 | exe[at + 2] << 16 | uint32_t(exe[at + 3]) << 24; };
  d.entry = word(0x10);
  const uint32_t load = word(0x18);
  const std::string bytes(exe.begin(), exe.end());
  const size_t at = bytes.find("CORVAEL DEMO");
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.find("CORVAEL DEMO", at + 1), std::string::npos) << "one copy of the text";
  d.text_address = load + uint32_t(at - 0x800);
  return d;
}

struct DemoRun {
  int status = -1;
  std::string out, err;
  std::vector<uint8_t> rect;
  std::string fingerprint;
};

// The demo booted through host_main from the mods folder beside the program.
DemoRun run_demo(modrt_test::ModsDir& mods, uint32_t entry_pc, const std::string& extra_toml = "") {
  char entry[16];
  std::snprintf(entry, sizeof entry, "0x%08X", entry_pc);
  EXPECT_TRUE(corvael_test::write_file(mods.file("game.toml"), std::string("[game]\nname = \"demo\"\nexe = \"demo.exe\"\n"
                                                                           "load_address = \"0x80010000\"\nentry_pc = \"") +
                                                                   entry + "\"\ntext_size = \"0x1000\"\n"
                                                                           "stack_base = \"0x801FFFF0\"\n"
                                                                           "[recompiler]\nseeds = \"seeds.txt\"\n" +
                                                                   extra_toml));
  std::vector<std::string> args = {mods.file("corvael"), "--headless", "--bios", env("DEMO_BOOT_ROM"),
                                   "--game", mods.file("game.toml"), "--disc", env("DEMO_DISC_CUE")};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  DemoHookConfig config;
  config.stop_frame = 120;
  demo_hook_install(config);
  DemoRun r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.status = host_main(int(args.size()), argv.data());
  std::fflush(stdout);
  std::fflush(stderr);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  r.fingerprint = mod_runtime_state().active_plan.fingerprint;
  const std::vector<uint16_t>& vram = demo_hook_result().vram;
  if (vram.size() == 1024u * 512u) r.rect = demo_vram_rgb(vram.data(), kRectX, kRectY, kRectW, kRectH);
  return r;
}

// `state_text`, when given, replaces the state.toml the selection wrote.
DemoRun boot_demo_with_mod(const std::string& expected_text, const std::string& state_text = "") {
  const DemoExe exe = read_demo_exe();
  modrt_test::ModsDir mods;
  char address[16];
  std::snprintf(address, sizeof address, "0x%08X", exe.text_address);
  mods.install_zip(modrt_test::manifest(
      "demo-title", "1.0.0",
      modrt_test::feature("title") + "[[patch]]\nfeature = \"title\"\ntarget = \"main_exe\"\naddress = " + address +
          "\nexpected = \"" + hex(expected_text) + "\"\nreplace = \"" + hex("CORAL MODDED") + "\"\n"));
  mods.select({{"demo-title", "title"}});
  if (!state_text.empty()) {
    EXPECT_TRUE(corvael_test::write_file((mods.root() / "state.toml").string(), state_text));
  }
  return run_demo(mods, exe.entry);
}

// As a mod author: the demo's game.toml names the ORI that makes the text's colour word
// (0x74808080, ori t5, t5, 0x8080) as a mod-immediate site of group 2 with one other value, and a
// package's "psx.mod-immediates" feature chooses the group's level.
DemoRun boot_demo_with_immediate_level(const std::string& level) {
  const DemoExe exe = read_demo_exe();
  modrt_test::ModsDir mods;
  mods.install_zip(modrt_test::manifest(
      "demo-tint", "1.0.0",
      modrt_test::feature("tint") + modrt_test::plugin("tint", "psx.mod-immediates") +
          "[[option]]\nfeature = \"tint\"\nid = \"group_2\"\nlabel = \"Tint\"\ntype = \"integer\"\nmin = 0\nmax = 15\n"
          "default = 0\n"));
  mods.select({{"demo-tint", "tint"}}, {{"demo-tint", "tint", "group_2", level}});
  return run_demo(mods, exe.entry,
                  "[[mod_immediate.sites]]\naddress = \"0x80010188\"\nexpected = \"0x35AD8080\"\ngroup = 2\n"
                  "values = [0x8020]\n");
}

// As a mod author: the same ORI named as a draw-distance clamp site of t5 (which holds 0x74800000
// there) with a bound of 0x74200000, and a package whose feature uses "psx.draw-distance"; the
// feature on or off.
DemoRun boot_demo_with_draw_distance(bool on) {
  const DemoExe exe = read_demo_exe();
  modrt_test::ModsDir mods;
  mods.install_zip(modrt_test::manifest("demo-far", "1.0.0",
                                        modrt_test::feature("far") + modrt_test::plugin("far", "psx.draw-distance")));
  mods.select(on ? std::vector<std::pair<std::string, std::string>>{{"demo-far", "far"}}
                 : std::vector<std::pair<std::string, std::string>>{});
  return run_demo(mods, exe.entry,
                  "[[draw_distance.clamp]]\naddress = \"0x80010188\"\nexpected = \"0x35AD8080\"\nreg = 13\n"
                  "max = 0x74200000\n");
}

// Where "CORVAEL DEMO" lies on the demo disc as user bytes (LBA x 2048 + offset in the sector).
uint64_t demo_text_disc_offset() {
  std::string cue = env("DEMO_DISC_CUE");
  const std::string bin = cue.substr(0, cue.size() - 4) + " (Track 1).bin";
  std::vector<uint8_t> raw;
  EXPECT_TRUE(corvael_test::read_file(bin, raw));
  const std::string bytes(raw.begin(), raw.end());
  const size_t at = bytes.find("CORVAEL DEMO");
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(bytes[at / 2352 * 2352 + 15], 2) << "a mode 2 sector";
  return uint64_t(at / 2352) * 2048 + (at % 2352 - 24);
}

// As a player through the launcher's table: install a ZIP with a disc_user patch of the EXE's text
// on the disc, switch the feature on, commit for the demo disc, then start the game.
DemoRun boot_demo_with_disc_mod(const std::string& expected_text, uint64_t* offset_out) {
  const DemoExe exe = read_demo_exe();
  const uint64_t offset = demo_text_disc_offset();
  *offset_out = offset;
  modrt_test::ModsDir mods;
  const std::string zip = mods.file("disc-title.zip");
  mods_test::ZipBuilder b;
  b.add("manifest.toml",
        modrt_test::manifest("disc-title", "1.0.0",
                             modrt_test::feature("title") + "[[patch]]\nfeature = \"title\"\ntarget = \"disc_user\"\noffset = " +
                                 std::to_string(offset) + "\nexpected = \"" + hex(expected_text) + "\"\nreplace = \"" +
                                 hex("CORAL MODDED") + "\"\n"));
  EXPECT_TRUE(corvael_test::write_file(zip, b.build()));
  std::string error;
  EXPECT_TRUE(load_mod_selection_at_boot(mods.root(), "demo", exe.entry, env("DEMO_DISC_CUE"), &error)) << error;
  const ModLauncherOps& ops = *get_mod_launcher_ops();
  EXPECT_EQ(ops.install_mod_package(nullptr, zip.c_str()), 1) << ops.mod_api_last_error(nullptr);
  EXPECT_EQ(ops.enable_mod_feature(nullptr, "disc-title", "title", 1), 1) << ops.mod_api_last_error(nullptr);
  EXPECT_EQ(ops.mod_api_commit(nullptr, env("DEMO_DISC_CUE").c_str()), 1) << ops.mod_api_last_error(nullptr);
  EXPECT_STREQ(ops.mod_api_last_error(nullptr), "");
  return run_demo(mods, exe.entry);
}

std::string golden(const char* name) { return env("CORVAEL_TEST_SOURCE_DIR") + "/tests/modrt/golden/" + name; }

void expect_rect(const DemoRun& r, const char* name) {
  ASSERT_EQ(r.rect.size(), size_t(kRectW * kRectH * 3)) << "the run ended before the stop frame";
  const std::string path = golden(name);
  if (!env("CORVAEL_UPDATE_GOLDEN").empty()) {
    ASSERT_TRUE(demo_png_write(path, r.rect, kRectW, kRectH));
  }
  std::vector<uint8_t> want;
  int w = 0, h = 0;
  ASSERT_TRUE(demo_png_read(path, &want, &w, &h)) << path;
  ASSERT_EQ(w, kRectW);
  ASSERT_EQ(h, kRectH);
  if (want != r.rect) {
    const std::string actual = env("DEMO_OUT_DIR") + "/" + name;
    demo_png_write(actual, r.rect, kRectW, kRectH);
    FAIL() << "text rectangle differs from " << path << " (actual: " << actual << ")";
  }
}

TEST(DemoMod, MainExePatchSwapsTheTitleText) {
  const DemoRun r = boot_demo_with_mod("CORVAEL DEMO");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(r.fingerprint.size(), 64u);
  EXPECT_NE(r.out.find("corvael: applied mod plan " + r.fingerprint + "\n"), std::string::npos) << r.out << r.err;
  expect_rect(r, "demo_title_patched.png");
}

TEST(DemoMod, WrongGuardByteBootsTheStockPicture) {
  const DemoExe exe = read_demo_exe();
  const DemoRun r = boot_demo_with_mod("CORVAEL DEMP");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  char line[256];
  std::snprintf(line, sizeof line,
                "corvael: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                r.fingerprint.c_str(), exe.text_address + 11);
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("applied mod plan"), std::string::npos);
  expect_rect(r, "demo_title_stock.png");
}

// Level 1 of the group gives the ORI its other immediate: the text is drawn with red 0x20 in place
// of 0x80; level 0 leaves the game's own instruction.
TEST(DemoMod, AModChosenImmediateTintsTheTitleText) {
  const DemoRun tinted = boot_demo_with_immediate_level("1");
  ASSERT_EQ(tinted.status, 0) << tinted.out << tinted.err;
  ASSERT_EQ(tinted.rect.size(), size_t(kRectW * kRectH * 3));
  const DemoRun plain = boot_demo_with_immediate_level("0");
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  expect_rect(plain, "demo_title_stock.png");
  ASSERT_EQ(plain.rect.size(), tinted.rect.size());
  uint64_t red_plain = 0, red_tinted = 0, green_plain = 0, green_tinted = 0;
  for (size_t i = 0; i < plain.rect.size(); i += 3) {
    red_plain += plain.rect[i];
    red_tinted += tinted.rect[i];
    green_plain += plain.rect[i + 1];
    green_tinted += tinted.rect[i + 1];
  }
  EXPECT_LT(red_tinted, red_plain) << "the letters' red dims";
  EXPECT_EQ(green_tinted, green_plain) << "green keeps the game's 0x80";
}

// With the feature on the clamp bounds t5 before the ORI, so the letters' colour word carries blue
// 0x20; off, the game.toml site alone changes nothing.
TEST(DemoMod, ADrawDistanceClampActsOnlyWhileItsFeatureIsOn) {
  const DemoRun on = boot_demo_with_draw_distance(true);
  ASSERT_EQ(on.status, 0) << on.out << on.err;
  EXPECT_NE(on.out.find("corvael: mod selected draw-distance clamps (1 site)\n"), std::string::npos) << on.out;
  const DemoRun off = boot_demo_with_draw_distance(false);
  ASSERT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_EQ(off.out.find("draw-distance"), std::string::npos) << off.out;
  expect_rect(off, "demo_title_stock.png");
  ASSERT_EQ(on.rect.size(), off.rect.size());
  uint64_t sum_on[3] = {}, sum_off[3] = {};
  for (size_t i = 0; i < off.rect.size(); ++i) {
    sum_on[i % 3] += on.rect[i];
    sum_off[i % 3] += off.rect[i];
  }
  EXPECT_LT(sum_on[2], sum_off[2]) << "the letters' blue dims";
  EXPECT_EQ(sum_on[0], sum_off[0]) << "red keeps the game's 0x80";
  EXPECT_EQ(sum_on[1], sum_off[1]) << "green keeps the game's 0x80";
}

// A state.toml that cannot be read: the game runs, without mods.
TEST(DemoMod, BrokenSelectionFileRunsTheGameWithoutMods) {
  const DemoRun r = boot_demo_with_mod("CORVAEL DEMO", "[[[ not toml");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("corvael: mods unavailable: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("applied mod plan"), std::string::npos);
  expect_rect(r, "demo_title_stock.png");
}

}  // namespace

TEST(DemoMod, DiscUserPatchIsAppliedByTheDrive) {
  uint64_t offset = 0;
  const DemoRun r = boot_demo_with_disc_mod("CORVAEL DEMO", &offset);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("disc mod plan"), std::string::npos) << r.err;
  expect_rect(r, "demo_title_patched.png");
}

TEST(DemoMod, WrongDiscGuardRunsTheDemoUnpatched) {
  uint64_t offset = 0;
  const DemoRun r = boot_demo_with_disc_mod("CORVAEL DEMP", &offset);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string line = "corvael: disc mod plan " + r.fingerprint + " rejected at LBA " + std::to_string(offset / 2048) +
                           "+" + std::to_string(offset % 2048 + 11) + " (expected-byte guard failed; disc overlay disabled)\n";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  expect_rect(r, "demo_title_stock.png");
}

// As a mod author of a whole-disc conversion: a package whose VCDIFF patch (made with xdelta3
// from the demo's data track) turns "CORVAEL DEMO" on the disc into "CORAL MODDED". The start
// builds the private copy with the trusted decoder, leaves the stock disc alone and mounts the
// copy: the demo boots from it and draws the patched title.
TEST(DemoMod, ADerivedDiscIsMountedInPlaceOfTheStockDisc) {
  if (std::system("command -v xdelta3 > /dev/null 2>&1") != 0) GTEST_SKIP() << "xdelta3 not installed";
  const DemoExe exe = read_demo_exe();
  const std::string cue = env("DEMO_DISC_CUE");
  const std::string stock = cue.substr(0, cue.size() - 4) + " (Track 1).bin";
  std::vector<uint8_t> raw;
  ASSERT_TRUE(corvael_test::read_file(stock, raw));
  const std::vector<uint8_t> before = raw;
  std::string bytes(raw.begin(), raw.end());
  const size_t at = bytes.find("CORVAEL DEMO");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 12, "CORAL MODDED");
  modrt_test::ModsDir mods;
  const std::string target = mods.file("target.bin"), patch = mods.file("d.vcdiff");
  ASSERT_TRUE(corvael_test::write_file(target, bytes));
  ASSERT_EQ(std::system(("xdelta3 -e -f -s '" + stock + "' '" + target + "' '" + patch + "'").c_str()), 0);
  std::vector<uint8_t> delta;
  ASSERT_TRUE(corvael_test::read_file(patch, delta));
  auto sha = [](const void* p, size_t n) {
    uint8_t d[32];
    sha256_digest(p, n, d);
    char h[65];
    for (int i = 0; i < 32; ++i) std::snprintf(h + 2 * i, 3, "%02x", d[i]);
    return std::string(h, 64);
  };
  mods.install_zip("format_version = 9\nid = \"demo-conversion\"\nversion = \"1.0.0\"\nname = \"Demo conversion\"\n"
                   "[[target]]\ngame_id = \"*\"\n[[derived_disc]]\nkind = \"vcdiff\"\npatch = \"d.vcdiff\"\n"
                   "patch_sha256 = \"" + sha(delta.data(), delta.size()) + "\"\noutput_sha256 = \"" +
                       sha(bytes.data(), bytes.size()) + "\"\noutput_size = " + std::to_string(bytes.size()) + "\n",
                   {{"d.vcdiff", std::string(delta.begin(), delta.end())}});
  {
    CorvaelV4::ModPackageManager m(mods.root());
    std::string error;
    ASSERT_TRUE(m.reload_catalog(&error)) << error;
    ASSERT_TRUE(m.set_package_enabled("demo-conversion", true, &error)) << error;
    ASSERT_TRUE(m.write_mod_state(&error)) << error;
  }
  const DemoRun r = run_demo(mods, exe.entry);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string cache = mod_runtime_private_disc_path();
  ASSERT_FALSE(cache.empty()) << r.out << r.err;
  EXPECT_NE(r.out.find("corvael: stock disc remains " + cue + "; mounting private mod cache " + cache + "\n"),
            std::string::npos)
      << r.out;
  expect_rect(r, "demo_title_patched.png");
  std::vector<uint8_t> after;
  ASSERT_TRUE(corvael_test::read_file(stock, after));
  EXPECT_TRUE(after == before) << "the stock disc is left as it was";
}

// As a translator: three files in "translations" beside game.toml, one of them with a separator
// list that is not a table. The demo starts through the real start-up, the broken file is named and
// skipped, the others load, and the hook running on the demo's function entries writes the
// in-place message over the demo's title text in RAM.
TEST(DemoMod, TranslationFilesLoadAtGameLoadAndABrokenOneIsSkipped) {
  const DemoExe exe = read_demo_exe();
  reset_translation();
  modrt_test::ModsDir mods;
  const std::string dir = mods.file("translations");
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  char address[16];
  std::snprintf(address, sizeof address, "0x%08X", exe.text_address);
  ASSERT_TRUE(corvael_test::write_file(dir + "/title.toml",
                                       "[[entry]]\nsrc_hex = \"" + hex("CORVAEL DEMO") + "\"\nen = \"CORAL\"\n"
                                       "term = \"none\"\nram_addr = " + address + "\n"
                                       "[[glyph_label]]\naddr = 0x80180000\nsrc_hex = \"82A0\"\nen = \"A\"\n"));
  ASSERT_TRUE(corvael_test::write_file(dir + "/pictures.toml",
                                       "[[entry]]\nsrc_hex = \"82A082A2\"\nen = \"Hi\"\n"
                                       "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"3412\"\nen_hex = \"0000\"\n"));
  ASSERT_TRUE(corvael_test::write_file(dir + "/broken.toml", "msg_sep = [1, 2]\n"));
  const DemoRun r = run_demo(mods, exe.entry);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("[xlate] " + dir + "/broken.toml: msg_sep: element 1 is an integer, not a table; file skipped\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[xlate] loaded 2 entries + 1 glyph-labels + 1 vram-patches + 1 msg-inplace from 2 file(s) in " +
                       dir + " (lang=en apply=on)\n"),
            std::string::npos)
      << r.err;
  EXPECT_GT(translation_table().calls.load(), 0u) << "the hook ran on the demo's function entries";
  std::vector<uint8_t> ram(bus_ram_base() + (exe.text_address & 0x1FFFFF), bus_ram_base() + (exe.text_address & 0x1FFFFF) + 12);
  EXPECT_EQ(hex(std::string(ram.begin(), ram.end())), "62826E8271826082" "6B82" + hex("MO"));
  reset_translation();
}
