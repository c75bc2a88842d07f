// The selection file "state.toml" on real files: the writer's exact bytes, what reads back, the
// refusals (a broken file is set aside, nothing of it applied) and a save killed midway.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "mods/package.h"
#include "mods_root_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using CorvaelV4::ModFeatureState;
using CorvaelV4::ModPackageManager;
using CorvaelV4::ModSelection;
using mods_test::feature;
using mods_test::ModsRoot;

// These options stand at the top level, outside any feature, which makes this a legacy package:
// its switch and values are saved on the package entry itself.
const char* kLegacyBody =
    "[[option]]\nid = \"lang\"\nlabel = \"Language\"\ntype = \"choice\"\ndefault = \"en\"\n"
    "choice = [{value = \"en\", label = \"E\"}, {value = \"fr\", label = \"F\"}]\n";

// Installs one package of each kind. Both features of "feat" are on by default, so an "enabled =
// false" in a saved file can only come from the selection, and an "enabled = true" may come from
// the default alone.
void put_catalog(const ModsRoot& r) {
  r.put("installed", "old", "1.0.0", kLegacyBody);
  r.put("installed", "feat", "1.0.0",
        feature("f", "default_enabled = true\n") + feature("g", "default_enabled = true\n"));
}

// The whole file is compared as one string, which fixes the order (sources, packages, features),
// the blank lines and the escaping. Packages come out by id: "feat" precedes "old" although "old"
// is filled in first.
TEST(ModStateFile, WriterBytesMatchTheFormat) {
  ModsRoot r;
  put_catalog(r);
  ModPackageManager m = r.load();
  m.source_bindings["donor-disc"] = "/discs/a \"b\".bin";
  m.selection["old"].enabled = true;
  // Option values are held as text, so "-2" must come out quoted and not as a TOML integer.
  m.selection["old"].values = {{"lang", "fr"}, {"n", "-2"}};
  ModSelection& feat = m.selection["feat"];
  feat.version = "1.0.0";
  feat.enabled = true;  // not a legacy package: not written
  // A value set on the package itself has no place in a package made of features; the expected
  // text has no [package.values] under "feat".
  feat.values["stray"] = "x";
  feat.features["f"].values["o"] = "x";  // state unset: its default (on) is written
  feat.features["f"].resources["tex"] = "C:\\tex";
  feat.features["g"].enabled = ModFeatureState::kOff;
  std::string error;
  ASSERT_TRUE(m.write_mod_state(&error)) << error;
  // An empty version is left out, which is why "old" has no version line. For "feat" the package
  // entry carries only id and version, since its switches live in the feature entries.
  EXPECT_EQ(corvael_test::read_text(r.path("state.toml").string()),
            "format_version = 2\n"
            "\n[sources]\n\"donor-disc\" = \"/discs/a \\\"b\\\".bin\"\n"
            "\n[[package]]\nid = \"feat\"\nversion = \"1.0.0\"\n"
            "\n[[package]]\nid = \"old\"\nenabled = true\n[package.values]\n\"lang\" = \"fr\"\n\"n\" = \"-2\"\n"
            "\n[[feature]]\npackage_id = \"feat\"\nid = \"f\"\nenabled = true\n[feature.values]\n\"o\" = \"x\"\n"
            "[feature.resources]\n\"tex\" = \"C:\\\\tex\"\n"
            "\n[[feature]]\npackage_id = \"feat\"\nid = \"g\"\nenabled = false\n");
  // A finished save must not leave its temporary file beside the real one.
  EXPECT_FALSE(fs::exists(r.path("state.toml.tmp")));
}

TEST(ModStateFile, RoundTripKeepsAwkwardTextAndPackagesTheCatalogLacks) {
  ModsRoot r;
  put_catalog(r);
  ModPackageManager m = r.load();
  // Covers what a quoted TOML string has to escape (quote, backslash, line breaks, control bytes
  // 0x01 and 0x7f) along with a tab and a two-byte UTF-8 letter that must pass through unharmed.
  const std::string awkward = "a \"quoted\" \\path\\ with\ttab\nline\r\x01\x7f and \xc3\xa9";
  m.source_bindings["donor-disc"] = awkward;
  // A legacy package whose version is not installed (a partial scan, a removed version): the
  // catalog cannot tell what kind it is, so its switch and values must survive the save.
  m.selection["gone"].enabled = true;
  m.selection["gone"].version = "2.0.0";
  m.selection["gone"].values["lang"] = awkward;
  // The same unknown package also gets a feature entry, so the save has to keep both forms side by
  // side instead of choosing one.
  m.selection["gone"].features["f"].enabled = ModFeatureState::kOn;
  m.selection["feat"].features["f"].resources["tex"] = awkward;
  std::string error;
  ASSERT_TRUE(m.write_mod_state(&error)) << error;

  // A second manager does the reading, so the values checked below can only have come from the
  // file and not from what is still in memory in the first one.
  ModPackageManager back(r.root());
  ASSERT_TRUE(back.reload_catalog(&error));
  ASSERT_TRUE(back.read_mod_state(&error)) << error;
  EXPECT_EQ(back.source_bindings.at("donor-disc"), awkward);
  const ModSelection& gone = back.selection.at("gone");
  EXPECT_TRUE(gone.enabled);
  EXPECT_EQ(gone.version, "2.0.0");
  EXPECT_EQ(gone.values.at("lang"), awkward);
  EXPECT_EQ(gone.features.at("f").enabled, ModFeatureState::kOn);
  EXPECT_EQ(back.selection.at("feat").features.at("f").resources.at("tex"), awkward);
  EXPECT_EQ(back.selection.at("feat").features.at("f").enabled, ModFeatureState::kOn);  // default, now explicit
}

TEST(ModStateFile, TextThatIsNotUtf8IsRefusedAndTheOldFileStays) {
  ModsRoot r;
  r.write("state.toml", "format_version = 2\n");
  ModPackageManager m(r.root());
  // The byte 0xff can never occur in UTF-8. TOML text must be UTF-8, so writing it would produce a
  // file that the next read has to refuse.
  m.selection["x"].values["o"] = "\xff";
  std::string error;
  EXPECT_FALSE(m.write_mod_state(&error));
  EXPECT_NE(error.find("not UTF-8"), std::string::npos) << error;
  // The refusal has to come before the old file is replaced; the bytes on disk are still the ones
  // written at the start.
  EXPECT_EQ(corvael_test::read_text(r.path("state.toml").string()), "format_version = 2\n");
}

TEST(ModStateFile, ReadsScalarsAndLenientKeys) {
  ModsRoot r;
  r.write("state.toml",
          "format_version = 2\nunknown = 1\n"
          "[[package]]\nid = \"a\"\nenabled = \"yes\"\nversion = 3\n[package.values]\nb = true\ni = -2\ns = \"01\"\n"
          "[[package]]\nid = \"c\"\nenabled = true\n"
          "[[feature]]\npackage_id = \"new\"\nid = \"f\"\nenabled = false\n[feature.values]\nv = 7\n");
  // No catalog is loaded here: reading the state does not depend on the packages being installed.
  ModPackageManager m(r.root());
  std::string error;
  ASSERT_TRUE(m.read_mod_state(&error)) << error;
  const ModSelection& a = m.selection.at("a");
  // A package switch or version of the wrong type is skipped and keeps its default: "yes" leaves
  // the switch off and 3 leaves the version empty. A feature's switch is stricter, and the same
  // "yes" there makes the whole file broken.
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.version, "");
  // Booleans and integers are turned into text, while a string is kept as it stands, so "01" does
  // not lose its zero.
  EXPECT_EQ(a.values, (std::map<std::string, std::string>{{"b", "true"}, {"i", "-2"}, {"s", "01"}}));
  EXPECT_TRUE(m.selection.at("c").enabled);
  // A feature entry is enough to create the selection of its package; "new" has no package entry
  // in this file.
  EXPECT_EQ(m.selection.at("new").features.at("f").enabled, ModFeatureState::kOff);
  EXPECT_EQ(m.selection.at("new").features.at("f").values.at("v"), "7");

  // Format 1 carries no feature entries: an array of them is ignored, even a broken one.
  r.write("state.toml", "format_version = 1\n[[package]]\nid = \"a\"\n[[feature]]\nid = 5\n");
  ASSERT_TRUE(m.read_mod_state(&error)) << error;
  // Reading replaces the selection and does not merge into it: "c" and "new" from the previous
  // read are gone.
  EXPECT_EQ(m.selection.size(), 1u);
  EXPECT_TRUE(m.selection.at("a").features.empty());

  fs::remove(r.path("state.toml"));
  m.selection["stale"] = {};
  // A missing file is a success that means nothing is selected, so the stale entry has to
  // disappear as well.
  EXPECT_TRUE(m.read_mod_state(&error));
  EXPECT_TRUE(m.selection.empty());
}

TEST(ModStateFile, BrokenFileIsSetAsideAndNothingOfItApplied) {
  // A valid entry placed ahead of the broken one. If entries were applied as they are read, "a"
  // would show up in the selection after the failure.
  const std::string good_package = "[[package]]\nid = \"a\"\nenabled = true\n";
  struct Case {
    std::string text;
    std::string reason;  // empty: any text from the TOML reader
  } cases[] = {
      {"format_version = 3\n" + good_package, "unsupported state format_version"},
      {"format_version = 2\n[sources]\n\"Bad Id\" = \"/x\"\n", "invalid shared source binding"},
      {"format_version = 2\n[sources]\ndisc = 1\n", "invalid shared source binding"},
      {"format_version = 2\n[[package]]\nid = \".a\"\n", "invalid state package id"},
      {"format_version = 2\n" + good_package + "[[package]]\nid = \"b\"\n[package.values]\nx = 3.5\n",
       "state option values must be scalar"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"F\"\nenabled = true\n",
       "invalid state feature identity"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n[feature.values]\nx = []\n",
       "state feature option values must be scalar"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n[feature.resources]\n"
       "\"A\" = \"/x\"\n",
       "invalid state feature resource id"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n[feature.resources]\n"
       "r = 1\n",
       "state feature resource paths must be strings"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = \"yes\"\n", ""},
      {"format_version = 2\n" + good_package + "[[package]]\nenabled = true\n", ""},
      {"format_version = 2\nsources = 4\n", ""},
      {"format_version = \"2\"\n", ""},
      {"format_version = 2\n[[package]\n", ""},
      {"format_version = 2\nx = \"\xff\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ModsRoot r;
    r.write("state.toml", c.text);
    ModPackageManager m(r.root());
    // Set before the read to show that a failed read also clears what the manager held, and not
    // only what the file would have added.
    m.source_bindings["kept"] = "/old";
    std::string error;
    EXPECT_FALSE(m.read_mod_state(&error));
    const std::string file = r.path("state.toml").string(), bad = r.path("state.toml.bad").string();
    // The two extra characters are the colon and the blank after the path, so each message starts
    // by naming the file.
    EXPECT_EQ(error.compare(0, file.size() + 2, file + ": "), 0) << error;
    // Only the manager's own reasons are compared word for word. For the other cases the check is
    // limited to the path in front and the name of the kept copy.
    if (!c.reason.empty()) {
      EXPECT_EQ(error, file + ": " + c.reason + " (kept as " + bad + ")");
    }
    EXPECT_NE(error.find(bad), std::string::npos) << error;
    EXPECT_TRUE(m.selection.empty());
    EXPECT_TRUE(m.source_bindings.empty());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(corvael_test::read_text(bad), c.text);

    // The next save starts a fresh file and leaves the broken one alone.
    ASSERT_TRUE(m.write_mod_state(&error)) << error;
    EXPECT_EQ(corvael_test::read_text(bad), c.text);
  }
}

// A second breakage keeps the first one's copy: the new copy takes the next free name.
TEST(ModStateFile, SecondBrokenFileIsKeptBesideTheFirst) {
  ModsRoot r;
  const std::string file = r.path("state.toml").string();
  std::string error;
  // Each round uses a new manager, so the free name has to be found from the files on disk. The
  // error text left after the loop is the second round's.
  for (const char* text : {"first = [\n", "second = [\n"}) {
    r.write("state.toml", text);
    ModPackageManager m(r.root());
    EXPECT_FALSE(m.read_mod_state(&error));
  }
  EXPECT_EQ(corvael_test::read_text(file + ".bad"), "first = [\n");
  EXPECT_EQ(corvael_test::read_text(file + ".bad.1"), "second = [\n");
  EXPECT_NE(error.find("(kept as " + file + ".bad.1)"), std::string::npos) << error;
}

// A writer killed at any moment leaves either the old file or a complete new one.
TEST(ModStateFile, KilledSaveKeepsAReadableFile) {
  ModsRoot r;
  ModPackageManager m(r.root());
  // The values alone come to 2000 × 64 = 128000 bytes, so a save takes long enough for a kill to
  // land inside it.
  for (int i = 0; i < 2000; ++i) m.selection["package-" + std::to_string(i)].values["o"] = std::string(64, 'v');
  std::string error;
  ASSERT_TRUE(m.write_mod_state(&error)) << error;
  for (int round = 0; round < 5; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only the signal ends this loop, so the child never returns into the test and never removes
      // the folder it shares with the parent.
      for (;;) m.write_mod_state(nullptr);
    }
    // The delay grows from 20 ms to 48 ms over the five rounds, so the kill hits a different point
    // of the save each time.
    usleep(20000 + round * 7000);
    kill(child, SIGKILL);
    int status = 0;
    // The child must be gone before the file is read, or the check could race with a writer that
    // is still running.
    waitpid(child, &status, 0);
    ModPackageManager back(r.root());
    ASSERT_TRUE(back.read_mod_state(&error)) << error;
    // The old and the new file hold the same 2000 packages, so any other count means a partly
    // written file was read.
    EXPECT_EQ(back.selection.size(), 2000u);
  }
}

}  // namespace
