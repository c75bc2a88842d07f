// Resolving a selection of packages read from real manifests into a content plan: which packages
// take part and in which order, how patches are built from option values, and the checks between
// patches, overlays and plug-ins of different packages.
#include <gtest/gtest.h>

#include "mods/builtin_registry.h"
#include "mods/content_plan.h"
#include "mods/package_files.h"
#include "mods_root_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace CorvaelV4;
using mods_test::feature;
using mods_test::ModsRoot;

// Writes manifests into a temporary mods root, loads them into a manager, edits its selection and
// resolves it into a plan, then compares packages, patches and errors. Loading comes first,
// because a manager knows the manifests as they were when its catalog was read; tests that rewrite
// a manifest load again. Payload and resource files are read when resolving, so changing them
// needs no reload. Error lists are compared whole, so their order and wording count. A failed plan
// carries errors and no packages or patches.
const std::string kExe(64, 'e');
const std::string kDisc(64, 'd');

// A feature that is on by default brings its package into the plan without any selection entry,
// which keeps most tests free of selections.
std::string on(const std::string& id) { return feature(id, "default_enabled = true\n"); }
// The executable is addressed by "address", the discs by "offset". `at` goes in unquoted, so hex
// and decimal both work, and `tail` supplies what is written: a literal, an option value or
// separate fields.
std::string patch(const std::string& feature, const std::string& target, const std::string& at,
                  const std::string& expected, const std::string& tail) {
  const std::string where = target == "main_exe" ? "address" : "offset";
  return "[[patch]]\nfeature = \"" + feature + "\"\ntarget = \"" + target + "\"\n" + where + " = " + at +
         "\nexpected = \"" + expected + "\"\n" + tail;
}
std::string replace(const std::string& bytes) { return "replace = \"" + bytes + "\"\n"; }
// The default goes in as a bare number, while selections hold values as text. The minimum is 0, so
// the valid range is 0 to `max`.
std::string int_option(const std::string& feature, const std::string& id, const std::string& def,
                       const std::string& max = "255") {
  return "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"L\"\ntype = \"integer\"\nmin = 0\n"
         "max = " + max + "\ndefault = " + def + "\n";
}
std::string dependency(const std::string& id, const std::string& range = "*") {
  return "[[dependency]]\nid = \"" + id + "\"\nversion = \"" + range + "\"\n";
}

// Uses the game id that the fixture's manifests target. `before` asks for the plan as it stands
// before media preparation.
ModContentPlan resolve(const ModPackageManager& m, bool before = false) {
  return m.resolve("tollivant", kExe, kDisc, before);
}
// Keeps the plan's order, since the tests check the order as well as the members.
std::vector<std::string> ids(const ModContentPlan& plan) {
  std::vector<std::string> out;
  for (const ModPackage* p : plan.packages) out.push_back(p->id);
  return out;
}
using Errors = std::vector<std::string>;

TEST(ModResolve, NoActivePackageGivesTheDiscLineOnly) {
  ModsRoot r;
  // Installed but with its feature off by default, so the package does not take part.
  r.put("installed", "idle", "1.0.0", feature("f"));
  const ModContentPlan plan = resolve(r.load());
  EXPECT_TRUE(plan.ok);
  EXPECT_TRUE(plan.packages.empty() && plan.patches.empty() && plan.errors.empty());
  const std::string text = "source_disc=" + kDisc + "\n";
  EXPECT_EQ(plan.fingerprint, sha256_hex(text.data(), text.size()));
}

TEST(ModResolve, WhichPackagesTakePart) {
  ModsRoot r;
  r.put("installed", "auto", "1.0.0", on("f"));                          // unselected, on by default
  // One matching target among several is enough.
  r.put("installed", "elsewhere", "1.0.0", on("f") + "[[target]]\ngame_id = \"other\"\n");
  // Written out in full because the fixture's `manifest` adds a target for the resolved game,
  // which this package must not have.
  r.put_package("installed", "foreign", "1.0.0",
                "format_version = 9\nid = \"foreign\"\nversion = \"1.0.0\"\nname = \"F\"\n"
                "[[target]]\ngame_id = \"other\"\n" + on("f"));
  r.put("installed", "gone", "1.0.0", feature("f"));
  r.put("installed", "off", "1.0.0", on("f"));
  r.put_package("installed", "exe", "1.0.0",
                "format_version = 9\nid = \"exe\"\nversion = \"1.0.0\"\nname = \"E\"\n"
                "[[target]]\ngame_id = \"*\"\nexe_sha256 = \"" + kExe + "\"\n" + on("f"));
  ModPackageManager m = r.load();
  // Asks for 9.9.9 where 1.0.0 is installed. This is reported even though the feature is off by
  // default.
  m.selection["gone"].version = "9.9.9";
  m.selection["off"].features["f"].enabled = ModFeatureState::kOff;
  const ModContentPlan plan = resolve(m);
  EXPECT_EQ(plan.errors, (Errors{"package does not target this game/image: foreign",
                                 "selected package/version is not installed: gone"}));
  EXPECT_FALSE(plan.ok);
  EXPECT_TRUE(plan.packages.empty());

  m.selection.erase("gone");
  // With its feature off the package leaves the plan, and its foreign target no longer matters.
  m.selection["foreign"].features["f"].enabled = ModFeatureState::kOff;
  const ModContentPlan good = resolve(m);
  // The streamed text is evaluated only when the check fails, so the empty error list of a good
  // plan is not read.
  EXPECT_TRUE(good.ok) << good.errors.front();
  EXPECT_EQ(ids(good), (std::vector<std::string>{"auto", "elsewhere", "exe"}));
  // The executable's digest must be given for an exe target to match.
  EXPECT_EQ(m.resolve("tollivant", "", kDisc, false).errors, Errors{"package does not target this game/image: exe"});
}

TEST(ModResolve, DependenciesConflictsAndOrder) {
  ModsRoot r;
  // 1.2.0 satisfies "^1.0.0", so z is accepted and has to come before a, although its id sorts
  // last.
  r.put("installed", "a", "1.0.0", on("f") + dependency("z", "^1.0.0"));
  r.put("installed", "c", "1.0.0", on("f"));
  r.put("installed", "z", "1.2.0", on("f"));
  ModContentPlan plan = resolve(r.load());
  ASSERT_TRUE(plan.ok);
  EXPECT_EQ(ids(plan), (std::vector<std::string>{"z", "a", "c"})) << "dependencies first, then ascending ids";

  // Breaks three rules at once: z is 1.2.0 and below 2.0.0, "missing" is not there, and c is
  // active. All three are reported in one pass.
  r.put("installed", "b", "1.0.0", on("f") + dependency("z", ">=2.0.0") + dependency("missing"),
        "conflicts = [\"c\"]\n");
  plan = resolve(r.load());
  EXPECT_FALSE(plan.ok);
  EXPECT_EQ(plan.errors, (Errors{"b requires z >=2.0.0", "b requires enabled package missing", "b conflicts with c"}));
  EXPECT_TRUE(plan.packages.empty());
}

// Each package needs the other, so no order exists. The cycle is reported once, and the patch of a
// is not built.
TEST(ModResolve, DependencyCycleBuildsNoContent) {
  ModsRoot r;
  r.put("installed", "a", "1.0.0", on("f") + dependency("b") + patch("f", "main_exe", "0x80010000", "00", replace("01")));
  r.put("installed", "b", "1.0.0", on("f") + dependency("a"));
  const ModContentPlan plan = resolve(r.load());
  EXPECT_FALSE(plan.ok);
  EXPECT_EQ(plan.errors, Errors{"dependency cycle includes a"});
  EXPECT_TRUE(plan.packages.empty() && plan.patches.empty());
}

TEST(ModResolve, PackageChecksCollectEveryProblem) {
  ModsRoot r;
  r.put("installed", "opts", "1.0.0", on("f") + int_option("f", "lo", "10") + int_option("f", "hi", "50") +
                                          int_option("f", "x", "1") +
                                          "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\n"
                                          "direction = \"nondecreasing\"\noptions = [\"lo\", \"hi\"]\n");
  r.put("installed", "res", "1.0.0", on("f"), "resolver = \"builtin:engine\"\n");
  ModPackageManager m = r.load();
  // lo = 60 exceeds the default 50 of hi, which breaks the nondecreasing order, and x = 999
  // exceeds its maximum of 255.
  m.selection["opts"].features["f"].values = {{"lo", "60"}, {"x", "999"}};
  const ModContentPlan plan = resolve(m);
  ASSERT_EQ(plan.errors.size(), 3u);
  // The first eight characters are "opts/f: "; the rest is not compared.
  EXPECT_EQ(plan.errors[0].substr(0, 8), "opts/f: ") << "the constraint's own reason follows";
  EXPECT_EQ(plan.errors[1], "opts/f: invalid value for x");
  EXPECT_EQ(plan.errors[2], "res: built-in resolver is unavailable: engine");
}

TEST(ModResolve, GuardAndWriteChecksBetweenPackages) {
  ModsRoot r;
  // p comes after q (it depends on it): p's guard differs from q's on the sector's last byte.
  r.put("installed", "p", "1.0.0", on("f") + dependency("q") + patch("f", "disc_user", "2047", "01", replace("02")));
  r.put("installed", "q", "1.0.0", on("g") + patch("g", "disc_user", "2046", "0000", replace("0303")));
  ModContentPlan plan = resolve(r.load());
  // q expects 0 at offset 2047 and p expects 1. The package placed later is named first in the
  // message.
  EXPECT_EQ(plan.errors, Errors{"p/f has an incompatible guard at disc_user:0x7ff-0x800 with q/g"});
  ASSERT_EQ(plan.problems.size(), 1u);
  EXPECT_EQ(plan.problems[0].code, "disc_user:0x7ff-0x800");
  // The structured problem holds both ids, here p and the q it clashes with.
  EXPECT_EQ(plan.problems[0].package + plan.problems[0].required_package, "pq");

  // Same guards: an identical patch is dropped, a different write collides, an agreeing one stays.
  r.put("installed", "p", "1.0.0", on("f") + dependency("q") + patch("f", "disc_user", "2046", "0000", replace("0303")) +
                                       patch("f", "main_exe", "0x80010000", "00000000", replace("00110022")));
  r.put("installed", "q", "1.0.0", on("g") + patch("g", "disc_user", "2046", "0000", replace("0303")) +
                                       patch("g", "main_exe", "0x80010000", "00000000", "fields = [{offset = 1, replace = \"11\"}]\n") +
                                       patch("g", "main_exe", "0x80010002", "0000", replace("0022")));
  plan = resolve(r.load());
  EXPECT_TRUE(plan.ok) << plan.errors.front();
  // Five patches are declared and one repeats another exactly, which leaves four.
  EXPECT_EQ(plan.patches.size(), 4u) << "the second identical disc patch is dropped";

  // The last byte is now 99 where q writes 22, so the clash is placed at 0x80010003 and not at the
  // start of the patch.
  r.put("installed", "p", "1.0.0", on("f") + dependency("q") + patch("f", "main_exe", "0x80010000", "00000000", replace("00110099")));
  plan = resolve(r.load());
  EXPECT_EQ(plan.errors, Errors{"p/f collides at main_exe:0x80010003-0x80010004 with q/g"});
  EXPECT_TRUE(plan.patches.empty()) << "a failed plan keeps no content";
}

TEST(ModResolve, PatchesFromOptionValues) {
  // LUI $8, 0x0012 / ORI $8, $8, 0x3456.
  const std::string lui_ori = "1200083C 56340835";
  ModsRoot r;
  // The default of n is 0x1234, and k = 5 is chosen to equal a guard, a default and the limit of a
  // condition, so three of the six patches fall away until k changes.
  r.put("installed", "v", "1.0.0",
        on("f") + int_option("f", "n", "4660", "4294967295") + int_option("f", "k", "5", "200") +
            patch("f", "main_exe", "0x80010000", lui_ori,
                  "replace_from = {option = \"n\", encoding = \"mips_lui_ori_u32\"}\n") +
            patch("f", "main_exe", "0x80020000", "0500", "replace_from = {option = \"k\", encoding = \"u16le\"}\n") +
            patch("f", "main_exe", "0x80030000", "0000",
                  "replace_from = {option = \"k\", encoding = \"u8\", omit_when_default = true}\n") +
            patch("f", "main_exe", "0x80040000", "00000000",
                  "fields = [{offset = 0, option = \"k\", encoding = \"u8\"}, {offset = 2, replace = \"0000\"}]\n") +
            patch("f", "main_exe", "0x80050000", "00000000",
                  "fields = [{offset = 3, replace = \"aa\"}, {offset = 0, option = \"k\", encoding = \"u8\", addend = 1}]\n"
                  "order = -1\n") +
            patch("f", "main_exe", "0x80060000", "00", replace("01") +
                  "when_integer = {option = \"k\", op = \"gt\", value = 5}\n"));
  ModPackageManager m = r.load();
  // The upper half 0x1234 goes into the LUI and the lower half 0x5678 into the ORI, while the
  // opcode and register bytes of the guard stay.
  m.selection["v"].features["f"].values["n"] = "305419896";  // 0x12345678
  ModContentPlan plan = resolve(m);
  ASSERT_TRUE(plan.ok) << plan.errors.front();
  ASSERT_EQ(plan.patches.size(), 3u);
  // Order -1 first; the equal-to-guard u16 value and the default omit_when_default are dropped.
  EXPECT_EQ(plan.patches[0].address, 0x80050000u);
  // The manifest lists offset 3 before offset 0; the plan holds the writes by ascending offset.
  // The value at 0 is k plus the addend, 5 + 1 = 6.
  ASSERT_EQ(plan.patches[0].owned.size(), 2u);
  EXPECT_EQ(plan.patches[0].owned[0], (ModOwnedWrite{0, {6}}));
  EXPECT_EQ(plan.patches[0].owned[1], (ModOwnedWrite{3, {0xAA}}));
  EXPECT_EQ(plan.patches[1].replacement, (std::vector<uint8_t>{0x34, 0x12, 0x08, 0x3C, 0x78, 0x56, 0x08, 0x35}));
  EXPECT_EQ(plan.patches[2].address, 0x80040000u);
  EXPECT_EQ(plan.patches[2].owned, (std::vector<ModOwnedWrite>{{0, {5}}})) << "the literal equal to the guard is left out";

  // With k = 7 the value differs from the guard and from the default, and 7 > 5 holds, so all six
  // patches appear: order -1 first, the others as the manifest lists them.
  m.selection["v"].features["f"].values["k"] = "7";
  plan = resolve(m);
  ASSERT_TRUE(plan.ok);
  std::vector<uint64_t> addresses;
  for (const ModPlanPatch& p : plan.patches) addresses.push_back(p.address);
  EXPECT_EQ(addresses, (std::vector<uint64_t>{0x80050000, 0x80010000, 0x80020000, 0x80030000, 0x80040000, 0x80060000}));
  // One encoded byte in a two-byte guard gives 07 00, so the replacement keeps the guard's length.
  EXPECT_EQ(plan.patches[3].replacement, (std::vector<uint8_t>{7, 0}));
}

// A package whose target names the disc, as overlays need, with one feature "f" on by default.
fs::path disc_package(const ModsRoot& r, const std::string& id, const std::string& body, const std::string& top = "") {
  // `top` is placed before the first table header, because TOML would read later keys as part of
  // that table.
  return r.put_package("installed", id, "1.0.0",
                       "format_version = 10\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"N\"\n" + top +
                           "[[target]]\ngame_id = \"tollivant\"\ndisc_sha256 = \"" + kDisc + "\"\n" + on("f") + body);
}
// The digest is taken from the text "PAYLOAD!", so the named file must hold exactly these eight
// bytes. An empty `expected` leaves the key out of the manifest.
std::string overlay(const std::string& file, const std::string& offset, const std::string& expected = "") {
  const std::string bytes = "PAYLOAD!";
  return "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = " + offset + "\nfile = \"" + file +
         "\"\nsha256 = \"" + sha256_hex(bytes.data(), bytes.size()) + "\"\n" +
         (expected.empty() ? "" : "expected_sha256 = \"" + expected + "\"\n");
}

TEST(ModResolve, OverlaysAgainstPatchesAndEachOther) {
  ModsRoot r;
  for (const char* id : {"o1", "o2", "o3", "o4"}) r.write(std::string("installed/") + id + "/1.0.0/pay.bin", "PAYLOAD!");
  disc_package(r, "o1", overlay("pay.bin", "4096"));
  // The same overlay again is dropped; with another expected digest it stays beside the first.
  disc_package(r, "o2", overlay("pay.bin", "4096") + overlay("pay.bin", "4096", std::string(64, 'f')));
  // Offset 4100 is the fifth payload byte. "O" agrees there and "D" against "A" does not, so the
  // clash is placed at 0x1005.
  disc_package(r, "o3", patch("f", "disc_user", "4100", "0000", replace("4f44")));  // "OD" where the payload has "OA"
  // The same payload moved by one byte: at 0x1001 it has "P" where o1 has "A".
  disc_package(r, "o4", overlay("pay.bin", "4097"));
  ModPackageManager m = r.load();
  // o3 and o4 start switched off and are switched on one at a time, so each clash is seen alone.
  m.selection["o3"].features["f"].enabled = ModFeatureState::kOff;
  m.selection["o4"].features["f"].enabled = ModFeatureState::kOff;
  ModContentPlan plan = resolve(m);
  ASSERT_TRUE(plan.ok) << plan.errors.front();
  ASSERT_EQ(plan.overlays.size(), 2u);
  EXPECT_EQ(plan.overlays[0].payload, (std::vector<uint8_t>{'P', 'A', 'Y', 'L', 'O', 'A', 'D', '!'}));
  EXPECT_EQ(plan.overlays[1].expected_sha256, std::string(64, 'f'));

  m.selection["o3"].features["f"].enabled = ModFeatureState::kOn;
  const std::string with_o3 = " collides at disc_user:0x1005-0x1006 with o3/f";
  // o2 is named twice because both of its overlays are checked against the patch, even the one
  // that a good plan drops as a repeat.
  EXPECT_EQ(resolve(m).errors, (Errors{"o1/f" + with_o3, "o2/f" + with_o3, "o2/f" + with_o3}));

  m.selection["o3"].features["f"].enabled = ModFeatureState::kOff;
  m.selection["o4"].features["f"].enabled = ModFeatureState::kOn;
  EXPECT_EQ(resolve(m).errors, Errors{"o4/f collides at disc_user:0x1001-0x1002 with o1/f"});

  m.selection["o4"].features["f"].enabled = ModFeatureState::kOff;
  // Same length but another last byte, so the digest has to notice it. The manager is not
  // reloaded.
  r.write("installed/o1/1.0.0/pay.bin", "PAYLOAD?");
  EXPECT_EQ(resolve(m).errors, Errors{"o1/f: overlay payload changed after installation"});
}

TEST(ModResolve, PluginsResolversAndDerivedDiscs) {
  // The unary plus turns the lambda into a plain function pointer. Without this registration the
  // plug-in would be reported as unavailable.
  register_feature_apply_callback("resolve-test-view", +[] {});
  ModsRoot r;
  const std::string plugin = "[[plugin]]\nfeature = \"f\"\nid = \"resolve-test-view\"\nnetplay = \"local_view\"\n";
  // Naming the same plug-in twice inside one package is no collision; only g2 clashes with g1 over
  // it.
  r.put("installed", "g1", "1.0.0", on("f") + plugin + plugin, "");
  r.put("installed", "g2", "1.0.0", on("f") + plugin + "[[plugin]]\nfeature = \"f\"\nid = \"absent\"\n");
  ModContentPlan plan = resolve(r.load());
  EXPECT_EQ(plan.errors, (Errors{"g2/f: trusted plugin is unavailable: absent",
                                 "g2/f collides at plugin:resolve-test-view with g1/f"}));
  // The unavailable plug-in gives an error text but no problem record, so the collision is the
  // only one.
  ASSERT_EQ(plan.problems.size(), 1u);
  EXPECT_EQ(plan.problems[0].code, "plugin:resolve-test-view");

  ModsRoot d;
  for (const char* id : {"l1", "l2"}) {
    d.write(std::string("installed/") + id + "/1.0.0/p.vcdiff", "VCD");
    // These packages have no feature that could be on by default, so they take part only once the
    // package itself is enabled below.
    d.put("installed", id, "1.0.0",
          "[[derived_disc]]\npatch = \"p.vcdiff\"\npatch_sha256 = \"" + std::string(64, '1') +
              "\"\noutput_sha256 = \"" + std::string(64, '2') + "\"\noutput_size = 4096\n");
  }
  ModPackageManager m = d.load();
  m.selection["l1"].enabled = true;
  plan = resolve(m);
  ASSERT_TRUE(plan.ok) << plan.errors.front();
  ASSERT_EQ(plan.derived_discs.size(), 1u);
  // The relative patch name from the manifest has been joined to the package's own folder.
  EXPECT_EQ(plan.derived_discs[0].patch_path, d.path("installed/l1/1.0.0/p.vcdiff"));
  m.selection["l2"].enabled = true;
  // A plan can have one derived disc, so a second provider is an error that names both packages.
  EXPECT_EQ(resolve(m).errors, Errors{"more than one derived-disc provider is active: l1, l2"});
}

TEST(ModResolve, ResourcesAndMediaPreparers) {
  ModsRoot r;
  const std::string bytes = "donor bytes";
  r.write("donor.bin", bytes);
  // Size and digest come from the bytes just written, so the file passes until it is changed
  // below.
  const std::string donor = "[[resource]]\nfeature = \"f\"\nid = \"donor\"\nlabel = \"D\"\nrequired = true\nsize = " +
                            std::to_string(bytes.size()) + "\nsha256 = \"" + sha256_hex(bytes.data(), bytes.size()) +
                            "\"\n";
  r.put("installed", "made", "1.0.0", on("f") + donor, "prepare = \"maker\"\n");
  ModPackageManager m = r.load();
  // A required resource without a chosen file blocks the plan.
  EXPECT_EQ(resolve(m).errors, Errors{"made/f: required resource not selected: donor"});
  EXPECT_TRUE(resolve(m, true).ok) << "before preparation a prepared package brings no resources";

  m.selection["made"].features["f"].resources["donor"] = r.path("donor.bin").string();
  const ModContentPlan plan = resolve(m);
  ASSERT_TRUE(plan.ok) << plan.errors.front();
  ASSERT_EQ(plan.resources.size(), 1u);
  // The plan carries the file's bytes, so the pointer must be set before its size is read.
  ASSERT_TRUE(plan.resources[0].data);
  EXPECT_EQ(plan.resources[0].data->size(), bytes.size());

  // One letter changes and the length stays, so the size check passes and the digest check gives
  // the error.
  r.write("donor.bin", "donor bytez");
  const ModContentPlan changed = resolve(m);
  ASSERT_EQ(changed.errors.size(), 1u);
  EXPECT_EQ(changed.errors[0], "made/f: donor: donor SHA-256 does not match");
}

TEST(ModResolve, OptionValueOfThePlan) {
  ModsRoot r;
  r.put("installed", "v", "1.0.0", on("f") + int_option("f", "k", "5"));
  ModPackageManager m = r.load();
  m.selection["v"].features["f"].values["k"] = "9";
  const ModContentPlan plan = resolve(m);
  ASSERT_TRUE(plan.ok);
  // The plan was resolved with this selection, so the chosen 9 is returned and not the default.
  EXPECT_EQ(get_option_value_for(m, plan, "v", "f", "k"), "9");
  // The manager's selection still says 9, but without the package in the plan it is not used.
  EXPECT_EQ(get_option_value_for(m, ModContentPlan{}, "v", "f", "k"), "5") << "no plan entry: the default";
}

}  // namespace
