// The boot-time selection load (texture-pack folders, unusable entries, a broken state file), the
// six built-in enhancement plug-ins activated from installed packages with the host's real
// option setters behind them, and the netplay plan helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/game_config.h"
#include "config/mod_sites.h"
#include "debug/server.h"
#include "geometry/pgxp.h"
#include "geometry/widescreen_tags.h"
#include "host/mod_host_options.h"
#include "modrt/host_services.h"
#include "modrt/builtin_features.h"
#include "hdtex/session.h"
#include "modrt/mod_hooks.h"
#include "modrt/mod_runtime.h"
#include "modrt/mod_neighbours.h"
#include "modrt/netplay_plan.h"
#include "tests/modrt/modrt_fixture.h"

namespace {

namespace fs = std::filesystem;
using modrt_test::feature;
using modrt_test::manifest;
using modrt_test::plugin;

// Builds a manifest with one "hd" feature whose plug-in, "pack" resource and two options stay the
// same, while the caller varies the target and the resource format. The option defaults are dump
// off and replacements on, so a test that wants to prove committed values arrive has to flip both.
std::string hd_package(const std::string& id, const std::string& target, const std::string& format) {
  return manifest(id, "1.0.0",
                  feature("hd") + plugin("hd", "psx.hd-textures") +
                      "[[resource]]\nfeature = \"hd\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"" + format + "\"\n" +
                      "[[option]]\nfeature = \"hd\"\nid = \"dump\"\nlabel = \"Dump\"\ntype = \"boolean\"\n"
                      "default = \"false\"\n"
                      "[[option]]\nfeature = \"hd\"\nid = \"replacements\"\nlabel = \"R\"\ntype = \"boolean\"\n"
                      "default = \"true\"\n",
                  target);
}

TEST(BootSelection, TexturePackFoldersForSelectedHdPackages) {
  // Characters outside letters, digits, '-' and '_' become one '_' apiece: in "My Game!" the space
  // and the '!' are replaced, giving "My_Game_", while "a-b_c9" passes through unchanged.
  EXPECT_EQ(texture_pack_folder_name("My Game!"), "My_Game_");
  EXPECT_EQ(texture_pack_folder_name(""), "game");
  EXPECT_EQ(texture_pack_folder_name("a-b_c9"), "a-b_c9");
  modrt_test::ModsDir mods;
  mods.install_zip(hd_package("hd-any", "*", "directory"));
  mods.install_zip(hd_package("hd-other", "other-game", "folder"));
  mods.install_zip(hd_package("hd-file", "*", "file"));
  // All three packages are selected, so a path that comes back empty below can't be put down to a
  // package nobody chose.
  mods.select({{"hd-any", "hd"}, {"hd-other", "hd"}, {"hd-file", "hd"}});
  std::string error;
  ASSERT_TRUE(load_mod_selection_at_boot(mods.root(), "My Game!", 0x80010000, "", &error)) << error;
  const fs::path folder = mods.root() / "texture-packs" / "My_Game_";
  EXPECT_TRUE(fs::is_directory(folder / "replacements"));
  EXPECT_TRUE(fs::is_directory(folder / "dumps"));
  const ModRuntimeState& s = mod_runtime_state();
  EXPECT_TRUE(s.mods_active);
  // The load is given 0x80010000 and stores 0x00010000: the trigger address is kept without its
  // MIPS segment bits, so anything compared with it has to be in the physical form.
  EXPECT_EQ(s.boot_trigger_address, 0x00010000u);
  // The manager hands back the same folder the load has just created, which is how a plug-in later
  // finds its pack without knowing the game's name.
  EXPECT_EQ(CorvaelV4::resolve_feature_resource_path(s.manager, "hd-any", "hd", "pack"), folder);
  EXPECT_TRUE(CorvaelV4::resolve_feature_resource_path(s.manager, "hd-other", "hd", "pack").empty())
      << "another game's package gets no folder";
  EXPECT_TRUE(CorvaelV4::resolve_feature_resource_path(s.manager, "hd-file", "hd", "pack").empty())
      << "a file resource gets no generated folder";
}

TEST(BootSelection, SelectionsOfMissingPackagesStayAndAreReported) {
  modrt_test::ModsDir mods;
  mods.install_zip(manifest("zeta", "1.0.0", feature("f")));
  mods.install_zip(manifest("alpha", "1.0.0", feature("f")));
  mods.select({{"zeta", "f"}, {"alpha", "f"}});
  // Deleting the installed folders after the selection leaves the selection naming packages that
  // are no longer on disk.
  fs::remove_all(mods.root() / "installed" / "zeta");
  fs::remove_all(mods.root() / "installed" / "alpha");
  testing::internal::CaptureStdout();
  std::string error;
  // The result is kept and checked after the capture ends, because GoogleTest prints failures to
  // stdout and a message raised in between would be swallowed.
  const bool ok = load_mod_selection_at_boot(mods.root(), "tollivant", 0, "", &error);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok) << error;
  const std::string a = "corvael: mod selection kept but inactive: alpha is not in this build's mod catalog\n";
  const std::string z = "corvael: mod selection kept but inactive: zeta is not in this build's mod catalog\n";
  // zeta was installed and selected first, yet alpha is expected first. Searching for the two
  // lines joined together checks the order and also that nothing is printed between them.
  EXPECT_NE(out.find(a + z), std::string::npos) << out;
}

TEST(BootSelection, BrokenStateFileLeavesModsUnavailable) {
  modrt_test::ModsDir mods;
  mods.install_zip(hd_package("hd-any", "*", "directory"));
  fs::create_directories(mods.root());
  // The package installed above would get a texture-pack folder from a good load, so the broken
  // text here is what makes the difference in the checks that follow.
  ASSERT_TRUE(corvael_test::write_file((mods.root() / "state.toml").string(), "[[[ not toml"));
  std::string error;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_mod_selection_at_boot(mods.root(), "g", 0x80010000, "", &error));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(mod_runtime_state().mods_active);
  // A trigger address was passed in, but a failed load must not arm it, or the boot would stop for
  // mods that were never loaded.
  EXPECT_EQ(mod_boot_trigger_armed, 0u);
  // Folders for packs are not created when the state can't be read, even with a matching package
  // installed.
  EXPECT_FALSE(fs::exists(mods.root() / "texture-packs"));
  // Nothing then reads as available.
  char value[16];
  // The manifest declares this option with a default, yet the lookup returns 0: after a failed
  // load even defaults are withheld.
  EXPECT_EQ(get_builtin_option_value("hd-any", "hd", "dump", value, sizeof value), 0);
  std::string commit_error;
  EXPECT_TRUE(check_selected_content("", &commit_error, true)) << "content preparation skips mods";
}

// Package targets name the executable by its SHA-256: the runtime hands resolve the digest the
// host computed, never a disc fingerprint in its place.
TEST(BootSelection, ExeTargetedPackageMatchesTheExecutableDigest) {
  // 64 hex digits, the length of a SHA-256 in text form. The value only has to equal the one in
  // the manifest; no file is hashed here.
  const std::string exe(64, 'a');
  modrt_test::ModsDir mods;
  // The manifest is written out by hand so that its target table can hold exe_sha256 next to
  // game_id.
  mods.install_zip("format_version = 9\nid = \"exe-mod\"\nversion = \"1.0.0\"\nname = \"x\"\n[[target]]\n"
                   "game_id = \"tollivant\"\nexe_sha256 = \"" + exe + "\"\n" + feature("f"));
  mods.select({{"exe-mod", "f"}});
  std::string error;
  // The digest goes in with the load, and the content check then resolves the plan against it, so
  // the load has to come first.
  ASSERT_TRUE(load_mod_selection_at_boot(mods.root(), "tollivant", 0x80010000, "", &error, exe)) << error;
  ASSERT_TRUE(check_selected_content("", &error, true)) << error;
  EXPECT_EQ(mod_runtime_state().active_plan.packages.size(), 1u);
  // Same selection, other digest: the load itself still succeeds, and the mismatch comes to light
  // in the content check. A caller that looks at the load's result alone would miss it.
  ASSERT_TRUE(load_mod_selection_at_boot(mods.root(), "tollivant", 0x80010000, "", &error, std::string(64, 'b')));
  EXPECT_FALSE(check_selected_content("", &error, true));
  EXPECT_NE(error.find("does not target this game"), std::string::npos) << error;
}

// ---- Built-in features ----

std::string cd_speed_package() {
  // The multiplier's default "8x" is a valid choice in the manifest but not a whole number, so it
  // exercises the plug-in's fallback, while "2" parses. "8x" also serves the buffer-size test
  // further down.
  return manifest("psx.enhancement.cd-speed", "1.0.0",
                  feature("cd-speed") + plugin("cd-speed", "psx.cd-speed") +
                      "[[option]]\nfeature = \"cd-speed\"\nid = \"instant\"\nlabel = \"I\"\ntype = \"boolean\"\n"
                      "default = \"false\"\n"
                      "[[option]]\nfeature = \"cd-speed\"\nid = \"instant_budget\"\nlabel = \"B\"\ntype = \"integer\"\n"
                      "min = 0\nmax = 1000\ndefault = 0\n"
                      "[[option]]\nfeature = \"cd-speed\"\nid = \"multiplier\"\nlabel = \"M\"\ntype = \"choice\"\n"
                      "default = \"8x\"\nchoice = [{value = \"8x\", label = \"8x\"}, {value = \"2\", label = \"2\"}]\n");
}

// Tests here commit a selection, call rebuild_mod_hooks to run the plug-ins, then read the calls
// they made from the log behind mod_neighbour_calls. That log is shared and keeps growing, so a
// test that rebuilds more than once must clear it wherever it wants to see just the latest calls.
class BuiltinFeatures : public ::testing::Test {
 protected:
  void SetUp() override {
    set_mod_host_setters({host_set_disc_speed, host_set_load_acceleration, host_set_bezel_artwork});
    mod_neighbour_calls().clear();
  }
  // Setters outlive the fixture object, so they are replaced by an empty set to keep later tests
  // from reaching the real host options.
  void TearDown() override { set_mod_host_setters({}); }
  // The calls a plan activation made to one setter.
  std::vector<std::string> calls(const std::string& prefix) {
    // rfind with start position 0 can match at the very beginning only, which makes it a prefix
    // test. Calls to other setters are dropped and the logged order is kept.
    std::vector<std::string> out;
    for (const std::string& c : mod_neighbour_calls())
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  // GoogleTest builds a new fixture object for each test, so packages and selections don't carry
  // over from one test to the next.
  modrt_test::ModsDir mods_;
};

TEST_F(BuiltinFeatures, CdSpeedFromTheCommittedOptions) {
  mods_.install_zip(cd_speed_package());
  // The call's two numbers are the divisor and the instant budget. With instant on, the divisor is
  // 0 and a budget of 0 turns into 32, while 300 is passed on and then refused, so that call is
  // logged too. With instant off, the budget is 0 and the multiplier becomes the divisor: "2"
  // gives 2, "8x" falls back to 4. The first two rows also hold "8x" but expect no complaint,
  // since the multiplier plays no part there.
  const struct {
    const char* instant;
    const char* budget;
    const char* multiplier;
    const char* call;
    bool refused;
    bool named;  // the multiplier is named as not a number, with the default it falls back to
  } cases[] = {{"true", "0", "8x", "set_mod_disc_speed 0 32", false, false},
               {"true", "300", "8x", "set_mod_disc_speed 0 300", true, false},
               {"false", "0", "8x", "set_mod_disc_speed 4 0", false, true},
               {"false", "0", "2", "set_mod_disc_speed 2 0", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string pkg = "psx.enhancement.cd-speed";
    mods_.select({{pkg, "cd-speed"}}, {{pkg, "cd-speed", "instant", c.instant},
                                       {pkg, "cd-speed", "instant_budget", c.budget},
                                       {pkg, "cd-speed", "multiplier", c.multiplier}});
    mods_.boot_and_commit();
    // Clears what the previous row logged; the comparison below wants exactly one call.
    mod_neighbour_calls().clear();
    testing::internal::CaptureStderr();
    rebuild_mod_hooks();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls("set_mod_disc_speed"), std::vector<std::string>{c.call});
    // Comparing the search result with the row's flag checks both ways: the line must appear in
    // the refused row and must be absent from the others.
    EXPECT_EQ(err.find("corvael: mod rejected disc speed (divisor 0, instant budget 300)") != std::string::npos,
              c.refused)
        << err;
    EXPECT_EQ(err.find("corvael: mod psx.enhancement.cd-speed, feature cd-speed: option multiplier is \"8x\", not a "
                       "whole number from 1 to 1024; using the default 4\n") != std::string::npos,
              c.named)
        << err;
  }
}

TEST_F(BuiltinFeatures, OverrideWinsUntilTheNextCommit) {
  const std::string pkg = "psx.enhancement.fast-loading";
  mods_.install_zip(manifest(pkg, "1.0.0",
                             feature("fast-loading") + plugin("fast-loading", "psx.fast-loading") +
                                 "[[option]]\nfeature = \"fast-loading\"\nid = \"uncapped\"\nlabel = \"U\"\n"
                                 "type = \"boolean\"\ndefault = \"false\"\n"));
  mods_.select({{pkg, "fast-loading"}});
  mods_.boot_and_commit();
  // The key is package, feature and option joined by the byte 0x1f. That byte stays a separate
  // char literal on purpose: inside one string, "\x1ffast" would take the following "fa" as
  // further hex digits.
  mod_runtime_state().option_overrides[pkg + '\x1f' + "fast-loading" + '\x1f' + "uncapped"] = "true";
  rebuild_mod_hooks();
  EXPECT_EQ(calls("set_mod_load_acceleration"), std::vector<std::string>{"set_mod_load_acceleration 0 0"});
  // A new commit discards the override, so "uncapped" is back at its default "false" and the
  // expected call changes from "0 0" to "4 0".
  mods_.boot_and_commit();
  mod_neighbour_calls().clear();
  rebuild_mod_hooks();
  EXPECT_EQ(calls("set_mod_load_acceleration"), std::vector<std::string>{"set_mod_load_acceleration 4 0"});
}

TEST_F(BuiltinFeatures, HdTexturesOpenTheProvisionedPackForDumpingOnly) {
  mods_.install_zip(hd_package("hd-any", "*", "directory"));
  // Both options are set against their manifest defaults, so the session flags below can't come
  // out right unless the committed values reached the plug-in.
  mods_.select({{"hd-any", "hd"}}, {{"hd-any", "hd", "dump", "true"}, {"hd-any", "hd", "replacements", "false"}});
  mods_.boot_and_commit("My Game!");
  testing::internal::CaptureStdout();
  rebuild_mod_hooks();
  const std::string out = testing::internal::GetCapturedStdout();
  const TexturePackSession* r = hd_current_session();
  // Fatal on purpose, as the pointer is dereferenced in the next checks.
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->replace_on);
  EXPECT_TRUE(r->dump_on);
  EXPECT_EQ(fs::path(r->root), mods_.root() / "texture-packs" / "My_Game_");
  EXPECT_NE(out.find("(replacements off, dumping on)"), std::string::npos) << out;
}

TEST_F(BuiltinFeatures, PgxpBezelAndRamSwitches) {
  mods_.install_zip(manifest("psx.enhancement.pgxp", "1.0.0",
                             feature("pgxp") + plugin("pgxp", "psx.pgxp") +
                                 "[[option]]\nfeature = \"pgxp\"\nid = \"culling\"\nlabel = \"C\"\ntype = \"boolean\"\n"
                                 "default = \"true\"\n"));
  // This package has neither an option nor a resource, so the plug-in has no image to hand over.
  // It is expected to print a line and leave the artwork setter alone.
  mods_.install_zip(manifest("bezel", "1.0.0", feature("frame") + plugin("frame", "psx.bezel")));
  mods_.select({{"psx.enhancement.pgxp", "pgxp"}, {"bezel", "frame"}});
  mods_.boot_and_commit();
  testing::internal::CaptureStdout();
  rebuild_mod_hooks();
  const std::string out = testing::internal::GetCapturedStdout();
  // The tracker itself is switched on with the mod's culling and without CPU mode, and the
  // debug command shows it.
  EXPECT_EQ(pgxp_get_enabled(), 1);
  EXPECT_EQ(get_geometry_correction(), 1);
  EXPECT_EQ(pgxp_get_culling(), 1);
  EXPECT_EQ(pgxp_get_cpu_mode(), 0);
  EXPECT_EQ(pgxp_peek_feature().requested, 1);
  debug_dispatch_line(R"({"cmd":"pgxp"})");
  EXPECT_EQ(std::string(debug_last_reply()).rfind(R"({"id":0,"ok":true,"enabled":1,"cpu_mode":0,)", 0), 0u)
      << debug_last_reply();
  // Without the mod the reset drops its request.
  mods_.select({{"bezel", "frame"}});
  // The bezel stays selected, so plug-ins still run in this rebuild; what goes is the pgxp
  // package, and its earlier request must not survive.
  mods_.boot_and_commit();
  rebuild_mod_hooks();
  EXPECT_EQ(pgxp_peek_feature().requested, 0);
  // The check above covers the request alone. Geometry correction is read after this explicit
  // all-zero selection, which also leaves the tracker off for later tests.
  pgxp_apply_mod_selection(0, 0, 0);
  EXPECT_EQ(get_geometry_correction(), 0);
  EXPECT_NE(out.find("corvael: bezel artwork enabled with no image selected\n"), std::string::npos);
  // The log was not cleared between the two rebuilds, so this covers both of them.
  EXPECT_TRUE(calls("set_mod_bezel_artwork").empty());
}

// The "psx.mod-immediates" plug-in chooses group levels from its options while the plug-ins
// apply; outside that window a choice is refused, a bad option is named, and a plan without the
// plug-in leaves every group at level 0.
TEST_F(BuiltinFeatures, ModImmediatesChooseLevelsOnlyWhileThePluginsApply) {
  // One site in group 3 with two values: level 0 keeps the original instruction, level 1 puts in
  // 10 and level 2 puts in 20.
  std::vector<ModImmediateSite> sites(1);
  sites[0].address = 0x80010000;
  sites[0].expected = 0x24020001;  // addiu v0, zero, 1
  sites[0].group = 3;
  sites[0].values = {10, 20};
  ASSERT_EQ(load_mod_immediate_sites(sites.data(), 1), 1);
  mod_levels_reset(false);
  // Offers "0" and the given value as the allowed choices. That makes "16" and "x" legal in the
  // manifest, so it is left to the plug-in to turn them down.
  auto option = [](const char* id, const char* value) {
    return std::string("[[option]]\nfeature = \"imm\"\nid = \"") + id +
           "\"\nlabel = \"L\"\ntype = \"choice\"\ndefault = \"0\"\nchoice = [{value = \"0\", label = \"0\"}, " +
           "{value = \"" + value + "\", label = \"v\"}]\n";
  };
  mods_.install_zip(manifest("imm", "1.0.0",
                             feature("imm") + plugin("imm", "psx.mod-immediates") + option("group_3", "2") +
                                 option("group_5", "16") + option("group_6", "x")));
  mods_.select({{"imm", "imm"}}, {{"imm", "imm", "group_3", "2"}, {"imm", "imm", "group_5", "16"},
                                  {"imm", "imm", "group_6", "x"}});
  mods_.boot_and_commit();
  testing::internal::CaptureStderr();
  rebuild_mod_hooks();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mod_level_get(3), 2);
  // Level 2 picks the second value, 20 or 0x14, which replaces the low 16 bits: 0x24020001 becomes
  // 0x24020014. The lookup takes the original word along with the address.
  EXPECT_EQ(mod_immediate_lookup(0x80010000, 0x24020001), 0x24020014u) << "the interpreter's word";
  EXPECT_TRUE(mod_immediate_active);
  // One bad option doesn't spoil the rest: group 5 stays at 0 while group 3 above has its level.
  EXPECT_EQ(mod_level_get(5), 0);
  EXPECT_NE(err.find("corvael: mod immediates: option group_5 is \"16\", not a level from 0 to 15; ignored\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("option group_6 is \"x\""), std::string::npos) << err;
  // Level 1 exists for this group, so the refusal comes from the timing and not from the value;
  // the level must still be 2 afterwards.
  EXPECT_EQ(mod_select_immediate(3, 1), 0) << "the window is closed";
  EXPECT_EQ(mod_level_get(3), 2);

  mods_.select({});
  mods_.boot_and_commit();
  rebuild_mod_hooks();
  EXPECT_EQ(mod_level_get(3), 0);
  EXPECT_FALSE(mod_immediate_active);
  // Empties the site table, which outlives the test, so later tests don't find this site.
  load_mod_immediate_sites(nullptr, 0);
}

// A match start applies the plan's host options with the netplay flag: the immediate selectors
// are locked at level 0, so a plug-in that raises a level fails the application (the run ends)
// and leaves every group at 0, while a plan that keeps level 0 still runs. Offline the same plan
// applies.
TEST_F(BuiltinFeatures, AMatchStartLocksTheImmediateSelectorsAtLevelZero) {
  std::vector<ModImmediateSite> sites(1);
  sites[0].address = 0x80010000;
  sites[0].expected = 0x24020001;  // addiu v0, zero, 1
  sites[0].group = 3;
  sites[0].values = {10, 20};
  ASSERT_EQ(load_mod_immediate_sites(sites.data(), 1), 1);
  mods_.install_zip(manifest("imm", "1.0.0",
                             feature("imm") + plugin("imm", "psx.mod-immediates") +
                                 "[[option]]\nfeature = \"imm\"\nid = \"group_3\"\nlabel = \"L\"\ntype = \"integer\"\n"
                                 "min = 0\nmax = 15\ndefault = 0\n"));
  // apply_mod_host_options reaches the plug-ins through this hook, so without it no plug-in would
  // run and no level would be tried.
  set_mod_host_option_hooks(rebuild_mod_hooks);
  int modes[4] = {1, 1, 1, 1};
  // Level "2" in a match fails and ends at 0, level "0" in a match succeeds, and level "2" offline
  // succeeds and stays at 2. The offline row comes last, so it also shows that the lock from the
  // match rows doesn't linger.
  struct Case {
    const char* level;
    bool netplay;
    int result, level_after;
  } cases[] = {{"2", true, 0, 0}, {"0", true, 1, 0}, {"2", false, 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("level ") + c.level + (c.netplay ? " in a match" : " offline"));
    mods_.select({{"imm", "imm"}}, {{"imm", "imm", "group_3", c.level}});
    mods_.boot_and_commit();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int r = apply_mod_host_options(modes, c.netplay);
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.result) << err;
    EXPECT_EQ(mod_level_get(3), c.level_after);
    // At level 0 the lookup must return the original word untouched; at level 2 it returns the one
    // carrying 20 (0x14).
    EXPECT_EQ(mod_immediate_lookup(0x80010000, 0x24020001), c.level_after ? 0x24020014u : 0x24020001u);
    // Both messages belong to the failed application, so they are expected exactly when the result
    // is 0.
    const bool refused = c.result == 0;
    EXPECT_EQ(err.find("corvael: mod immediates: level 2 of group 3 refused\n") != std::string::npos, refused) << err;
    EXPECT_EQ(err.find("corvael: immediate-selector enhancements are offline-only\n") != std::string::npos, refused)
        << err;
    EXPECT_EQ(mod_select_immediate(3, 1), 0) << "outside the plug-ins' window";
  }
  // The hook, the sites and the levels all outlive the fixture, and the last row leaves group 3 at
  // level 2, so they are put back by hand.
  set_mod_host_option_hooks(nullptr);
  load_mod_immediate_sites(nullptr, 0);
  mod_levels_reset(false);
}

// The "psx.draw-distance" plug-in switches the title's clamp sites on while its plan runs; the
// next plan without it switches them off, and a title without sites is named.
TEST_F(BuiltinFeatures, DrawDistanceClampsFollowThePlan) {
  std::vector<DrawDistanceClamp> clamps = {{0x80010000, 0x24840001, 4, 100}};  // addiu a0, a0, 1
  ASSERT_EQ(load_draw_distance_sites(clamps.data(), 1), 1);
  mods_.install_zip(manifest("far", "1.0.0", feature("far") + plugin("far", "psx.draw-distance")));
  mods_.select({{"far", "far"}});
  mods_.boot_and_commit();
  testing::internal::CaptureStdout();
  rebuild_mod_hooks();
  // Compared as a whole, so an extra line from the rebuild would fail the test. The singular
  // "site" follows from the one-entry table.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "corvael: mod selected draw-distance clamps (1 site)\n");
  EXPECT_TRUE(draw_distance_active);

  mods_.select({});
  mods_.boot_and_commit();
  rebuild_mod_hooks();
  EXPECT_FALSE(draw_distance_active);
  EXPECT_FALSE(draw_distance_enabled());

  // The table is emptied while the package gets selected again, so the plug-in runs with nothing
  // to switch on and has to say so.
  load_draw_distance_sites(nullptr, 0);
  mods_.select({{"far", "far"}});
  mods_.boot_and_commit();
  testing::internal::CaptureStderr();
  rebuild_mod_hooks();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("game.toml lists no [[draw_distance.clamp]]"), std::string::npos);
  EXPECT_FALSE(draw_distance_active);
  // Switches the setting off explicitly, so nothing the last plan selected carries over into later
  // tests.
  draw_distance_enable(false);
}

TEST(BuiltinOptions, LookupsAndRenderLines) {
  EXPECT_EQ(set_mod_render_lines(119), 0);
  EXPECT_EQ(set_mod_render_lines(8193), 0);
  EXPECT_EQ(set_mod_render_lines(720), 1);
  EXPECT_EQ(get_mod_render_lines(), 720u);
  // 0 is accepted although 119 is refused as too small: it clears the setting and is not the low
  // end of the range.
  EXPECT_EQ(set_mod_render_lines(0), 1);
  EXPECT_EQ(get_mod_render_lines(), 0u);

  modrt_test::ModsDir mods;
  mods.install_zip(cd_speed_package());
  mods.select({{"psx.enhancement.cd-speed", "cd-speed"}});
  mods.boot_and_commit();
  // Exactly "8x" plus its terminator. The buffer starts uninitialised, so the empty string
  // expected after the call with size 2 proves that a failed lookup still writes a terminator.
  char buf[3];
  EXPECT_EQ(get_builtin_option_value("psx.enhancement.cd-speed", "cd-speed", "multiplier", buf, 2), 0)
      << "\"8x\" needs three bytes";
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(get_builtin_option_value("psx.enhancement.cd-speed", "cd-speed", "multiplier", buf, 3), 1);
  EXPECT_STREQ(buf, "8x");
  // This lookup names no package or feature; it depends on a plug-in being in the middle of its
  // run. Here the options are committed but no rebuild is under way.
  EXPECT_EQ(get_running_feature_option("multiplier", buf, 3), 0) << "no plug-in runs";
}

}  // namespace

// ---- Netplay plan helpers ----
namespace {

TEST(NetplayPlanHelpers, KeyValueItemsAndFeatureLists) {
  const struct {
    const char* item;
    const char* key;
    const char* value;
  } items[] = {{"a=b=c", "a", "b=c"}, {"abc", "abc", ""}, {"=x", "", "x"}};
  for (const auto& c : items) {
    // Both outputs start with a stale value, so the rows show that they are overwritten even when
    // the item has no key or no value.
    std::string key = "old", value = "old";
    // The split is at the first '=', so "a=b=c" keeps "b=c" as its value; an item without '=' is
    // all key.
    split_key_value(c.item, key, value);
    EXPECT_EQ(key, c.key) << c.item;
    EXPECT_EQ(value, c.value) << c.item;
  }
  CorvaelV4::ModFeature cam, hud, empty, other;
  cam.id = "cam";
  hud.id = "hud";
  other.id = "other";
  // The list is cut at commas and the part of an item before '=' is compared with the feature's
  // id, so "cam=1" lists cam whatever its value.
  EXPECT_TRUE(feature_listed("cam=1,hud", cam));
  EXPECT_TRUE(feature_listed("cam=1,hud", hud));
  EXPECT_FALSE(feature_listed("cam=1,hud", other));
  EXPECT_FALSE(feature_listed(" cam", cam)) << "nothing is trimmed";
  // An empty list admits any feature, but "," is not an empty list: it holds items with empty
  // names, which match a feature without an id and not cam.
  EXPECT_TRUE(feature_listed("", other));
  EXPECT_TRUE(feature_listed(",", empty));
  EXPECT_FALSE(feature_listed(",", cam));
}

TEST(NetplayPlanHelpers, UnverifiedResourceRefusesThePlan) {
  CorvaelV4::ModContentPlan plan;
  std::string error = "untouched";
  // A plan without resources has nothing to verify and passes, and success leaves the error text
  // as it was.
  EXPECT_TRUE(require_verified_plan_resources(plan, &error));
  EXPECT_EQ(error, "untouched");
  CorvaelV4::ModPlanResource r;
  r.package = "p";
  r.feature = "f";
  r.resource = "donor";
  // One digit short of a SHA-256 in hex, with data present, so the digest's length is the sole
  // reason for the refusal.
  r.sha256 = std::string(63, 'a');
  r.data = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1});
  plan.resources.push_back(r);
  EXPECT_FALSE(require_verified_plan_resources(plan, &error));
  EXPECT_EQ(error, "p/f: netplay requires a verified size and SHA-256 for resource donor");
  // With 64 digits the same resource passes. The helper doesn't hash the data here: 64 times 'a'
  // is not the digest of the single byte 1.
  plan.resources[0].sha256 = std::string(64, 'a');
  EXPECT_TRUE(require_verified_plan_resources(plan, nullptr));
  // A well-formed digest isn't enough once the bytes are gone. The null error pointer shows that a
  // caller may skip the message on failure too.
  plan.resources[0].data.reset();
  EXPECT_FALSE(require_verified_plan_resources(plan, nullptr));
}

}  // namespace

namespace {

// A plug-in's widescreen tag calls reach the widescreen tag table: each is counted there, and
// without a widescreen mode every tag is refused.
TEST(PluginWidescreenTags, ReachTheTagTable) {
  // The counters are shared by the whole process, so the test compares readings from before and
  // after instead of expecting absolute numbers.
  WsTagCounters before{}, after{};
  ws_tag_stats(&before, nullptr);
  EXPECT_EQ(mod_ws_tag_packet(0x80100000u, 3), 0);
  EXPECT_EQ(mod_ws_tag_flat_quad(0x80100010u, 1), 0);
  EXPECT_EQ(mod_ws_tag_sprite(0x80100020u, 2), 0);
  EXPECT_EQ(mod_ws_tag_packet_value(0x80100030u, -5), 0);
  EXPECT_EQ(mod_ws_tag_packet_flag(0x80100041u, 7), 0);
  ws_tag_stats(&after, nullptr);
  // Five calls, one through each tag function, all returning 0: a refused tag raises both
  // counters, so both differences are 5.
  EXPECT_EQ(after.calls - before.calls, 5u);
  EXPECT_EQ(after.rejected - before.rejected, 5u);
}

}  // namespace
