// The launcher's mod operations table as the launcher uses it: packages installed from ZIPs into a
// real mods folder, loaded at boot, then listed and changed only through the table's slots.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "host/hostops_services.h"
#include "lobby/lobby_client.h"
#include "modrt/launcher_ops.h"
#include "modrt/mod_runtime.h"
#include "tests/modrt/modrt_fixture.h"

using modrt_test::feature;
using modrt_test::manifest;

namespace {

std::string author_links(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i)
    out += "[[author_link]]\nname = \"Link " + std::to_string(i) + "\"\nurl = \"https://example.org/" + std::to_string(i) +
           "\"\n";
  return out;
}

std::string option(const std::string& feat, const std::string& id, const std::string& extra) {
  return "[[option]]\nfeature = \"" + feat + "\"\nid = \"" + id + "\"\nlabel = \"" + id + "\"\n" + extra;
}

std::string resource(const std::string& feat, const std::string& id, const std::string& extra) {
  return "[[resource]]\nfeature = \"" + feat + "\"\nid = \"" + id + "\"\nlabel = \"" + id + "\"\n" + extra;
}

class LauncherOps : public testing::Test {
 protected:
  void boot() {
    std::string error;
    ASSERT_TRUE(load_mod_selection_at_boot(mods_.root(), "tollivant", 0x80010000, "", &error)) << error;
  }
  const ModLauncherOps& ops() const { return *get_mod_launcher_ops(); }
  std::string last_error() const { return ops().mod_api_last_error(nullptr); }

  modrt_test::ModsDir mods_;
};

}  // namespace

TEST_F(LauncherOps, TableShapeAndEmptyCatalog) {
  const ModLauncherOps& t = ops();
  EXPECT_EQ(&t, get_mod_launcher_ops());
  EXPECT_EQ(t.commit_in_background, 0) << "the launcher commits on its own thread";
  EXPECT_EQ(t.package_file_extension, nullptr);
  EXPECT_EQ(t.mod_api_invalid_package_count, nullptr);
  EXPECT_EQ(t.check_background_commit, nullptr);
  EXPECT_EQ(t.background_commit_name, nullptr);
  set_mod_launcher_word(0x1FF);
  EXPECT_EQ(t.suppress_hidden_features, 0xFF);
  set_mod_launcher_word(0);

  boot();
  TamselLauncherCModPackage p;
  TamselLauncherCModFeature f;
  EXPECT_EQ(t.mod_api_package_count(nullptr), 0);
  EXPECT_EQ(t.mod_api_feature_count(nullptr), 0);
  EXPECT_EQ(t.mod_api_package_info(nullptr, 0, &p), 0);
  EXPECT_EQ(t.mod_api_feature_info(nullptr, 0, &f), 0);
  EXPECT_EQ(t.mod_api_version_count(nullptr, "none"), 0);
}

// Install from a ZIP, switch a feature on and commit: the plan becomes active and the last error
// is empty. Argument checks answer 0 without touching the last error; refusals store the
// manager's text and leave the launcher plan alone.
TEST_F(LauncherOps, InstallEnableCommitAndRefusals) {
  boot();
  const ModLauncherOps& t = ops();
  const std::string zip = mods_.file("cam.zip");
  {
    mods_test::ZipBuilder b;
    b.add("manifest.toml", manifest("cam-mod", "1.2.0", feature("cam") + feature("hud")));
    ASSERT_TRUE(corvael_test::write_file(zip, b.build()));
  }
  ASSERT_EQ(t.install_mod_package(nullptr, zip.c_str()), 1) << last_error();
  EXPECT_EQ(t.mod_api_package_count(nullptr), 1);
  ASSERT_EQ(t.enable_mod_feature(nullptr, "cam-mod", "cam", 1), 1) << last_error();
  TamselLauncherCModFeature f;
  ASSERT_EQ(t.mod_api_feature_info(nullptr, 0, &f), 1);
  EXPECT_STREQ(f.id, "cam");
  EXPECT_EQ(f.enabled, 1);
  ASSERT_EQ(t.mod_api_feature_info(nullptr, 1, &f), 1);
  EXPECT_EQ(f.enabled, 0);
  EXPECT_EQ(mod_runtime_state().active_plan.ok, false) << "a change does not commit";

  ASSERT_EQ(t.mod_api_commit(nullptr, nullptr), 1) << last_error();
  EXPECT_EQ(last_error(), "");
  EXPECT_TRUE(mod_runtime_state().active_plan.ok);
  ASSERT_EQ(mod_runtime_state().active_plan.effective_selection.count("cam-mod"), 1u);

  // A refused change: the manager's message, and the launcher plan stays.
  mod_runtime_state().launcher_plan.fingerprint = "kept";
  EXPECT_EQ(t.enable_mod_feature(nullptr, "cam-mod", "nope", 1), 0);
  EXPECT_EQ(last_error(), "unknown package feature");
  EXPECT_EQ(mod_runtime_state().launcher_plan.fingerprint, "kept");
  EXPECT_EQ(t.install_mod_package(nullptr, mods_.file("missing.zip").c_str()), 0);
  EXPECT_NE(last_error(), "");
  // Argument checks leave the last error as it was.
  const std::string before = last_error();
  TamselLauncherCModOption o;
  EXPECT_EQ(t.enable_mod_feature(nullptr, nullptr, "cam", 1), 0);
  EXPECT_EQ(t.mod_api_feature_option(nullptr, "cam-mod", "cam", -1, &o), 0);
  EXPECT_EQ(t.mod_api_package_info(nullptr, 0, nullptr), 0);
  EXPECT_EQ(last_error(), before);
  // A change with no disc selected leaves an empty launcher plan.
  EXPECT_EQ(t.enable_mod_feature(nullptr, "cam-mod", "hud", 1), 1);
  EXPECT_EQ(last_error(), "");
  EXPECT_TRUE(mod_runtime_state().launcher_plan.fingerprint.empty());
}

// Versions list in byte-wise order while the default selection is the newest by version order;
// the package record keeps eight author links of nine; a selection naming an uninstalled version
// counts the package but answers nothing for it.
TEST_F(LauncherOps, VersionsLinksAndUninstalledSelections) {
  mods_.install_zip(manifest("multi", "1.9.0", feature("f")));
  mods_.install_zip(manifest("multi", "1.10.0", author_links(9) + feature("f")));
  mods_.install_zip(manifest("ghost", "1.0.0", feature("g")));
  ASSERT_TRUE(corvael_test::write_file((mods_.root() / "state.toml").string(),
                                       "format_version = 2\n[[package]]\nid = \"ghost\"\nversion = \"9.9.9\"\n"));
  boot();
  const ModLauncherOps& t = ops();
  ASSERT_EQ(t.mod_api_package_count(nullptr), 2);
  TamselLauncherCModPackage p;
  EXPECT_EQ(t.mod_api_package_info(nullptr, 0, &p), 0) << "ghost: its selected version is not installed";
  ASSERT_EQ(t.mod_api_package_info(nullptr, 1, &p), 1);
  EXPECT_STREQ(p.id, "multi");
  EXPECT_STREQ(p.version, "1.10.0");
  EXPECT_EQ(p.author_link_count, 8);
  EXPECT_STREQ(p.author_links[7].name, "Link 8");
  EXPECT_EQ(p.removable, 1);
  EXPECT_EQ(t.mod_api_feature_count(nullptr), 1) << "ghost adds no features";

  ASSERT_EQ(t.mod_api_version_count(nullptr, "multi"), 2);
  TamselLauncherCModVersion v;
  ASSERT_EQ(t.mod_api_version_info(nullptr, "multi", 0, &v), 1);
  EXPECT_STREQ(v.version, "1.10.0");
  EXPECT_EQ(v.selected, 1);
  ASSERT_EQ(t.mod_api_version_info(nullptr, "multi", 1, &v), 1);
  EXPECT_STREQ(v.version, "1.9.0");
  EXPECT_EQ(v.selected, 0);
  EXPECT_EQ(t.mod_api_version_info(nullptr, "multi", 2, &v), 0);

  // Enabled, the selected version cannot be removed; the other one can.
  ASSERT_EQ(t.enable_mod_feature(nullptr, "multi", "f", 1), 1) << last_error();
  ASSERT_EQ(t.mod_api_version_info(nullptr, "multi", 0, &v), 1);
  EXPECT_EQ(v.removable, 0);
  ASSERT_EQ(t.mod_api_version_info(nullptr, "multi", 1, &v), 1);
  EXPECT_EQ(v.removable, 1);
  ASSERT_EQ(t.mod_api_package_info(nullptr, 1, &p), 1);
  EXPECT_EQ(p.enabled, 1);
  EXPECT_EQ(p.removable, 0);
}

// Options with their values and `disabled_by`, choices, a legacy package switched through its
// implicit feature, and resources: hidden ones unlisted, statuses by what the path names.
TEST_F(LauncherOps, OptionsChoicesLegacyFeatureAndResources) {
  const std::string body =
      feature("f") +
      option("f", "boost", "type = \"boolean\"\ndefault = \"false\"\n") +
      option("f", "speed", "type = \"choice\"\ndefault = \"slow\"\ndisabled_by = \"boost\"\n"
                           "choice = [{value = \"fast\", label = \"Fast\"}, {value = \"slow\", label = \"Slow\"}]\n") +
      resource("f", "pack", "format = \"folder\"\n") + resource("f", "secret", "hidden = true\n") +
      resource("f", "image", "format = \"file\"\n");
  mods_.install_zip(manifest("opts", "1.0.0", body));
  mods_.install_zip(manifest("old", "1.0.0", option("legacy", "x", "type = \"boolean\"\ndefault = \"false\"\n")));
  boot();
  const ModLauncherOps& t = ops();

  TamselLauncherCModOption o;
  ASSERT_EQ(t.mod_api_feature_option(nullptr, "opts", "f", 1, &o), 1);
  EXPECT_STREQ(o.id, "speed");
  EXPECT_STREQ(o.value, "slow");
  EXPECT_EQ(o.choice_count, 2);
  EXPECT_EQ(o.disabled, 0);
  ASSERT_EQ(t.set_mod_feature_option(nullptr, "opts", "f", "boost", "true"), 1) << last_error();
  ASSERT_EQ(t.mod_api_feature_option(nullptr, "opts", "f", 1, &o), 1);
  EXPECT_EQ(o.disabled, 1);
  EXPECT_EQ(t.mod_api_feature_option(nullptr, "opts", "f", 2, &o), 0);
  // Only exactly "true" disables: a hand-edited "True" does not.
  mod_runtime_state().manager.selection["opts"].features["f"].values["boost"] = "True";
  ASSERT_EQ(t.mod_api_feature_option(nullptr, "opts", "f", 1, &o), 1);
  EXPECT_EQ(o.disabled, 0);
  TamselLauncherCModChoice c;
  ASSERT_EQ(t.mod_api_feature_option_choice(nullptr, "opts", "f", "speed", 0, &c), 1);
  EXPECT_STREQ(c.label, "Fast");
  EXPECT_EQ(t.mod_api_feature_option_choice(nullptr, "opts", "f", "speed", 2, &c), 0);
  ASSERT_EQ(t.mod_api_package_option_choice(nullptr, "opts", "speed", 1, &c), 1);
  EXPECT_STREQ(c.value, "slow");

  // The legacy package's implicit feature switches the package, like enable_mod_package.
  TamselLauncherCModPackage p;
  ASSERT_EQ(t.enable_mod_feature(nullptr, "old", "legacy", 1), 1) << last_error();
  ASSERT_EQ(t.mod_api_package_info(nullptr, 0, &p), 1);
  EXPECT_STREQ(p.id, "old");
  EXPECT_EQ(p.enabled, 1);
  EXPECT_TRUE(mod_runtime_state().manager.selection["old"].enabled);
  ASSERT_EQ(t.set_mod_package_option(nullptr, "old", "x", "true"), 1) << last_error();
  ASSERT_EQ(t.mod_api_package_option(nullptr, "old", 0, &o), 1);
  EXPECT_STREQ(o.value, "true");

  EXPECT_EQ(t.mod_api_feature_resource_count(nullptr, "opts", "f"), 2) << "the hidden one is not listed";
  TamselLauncherCModResource r;
  ASSERT_EQ(t.mod_api_feature_resource(nullptr, "opts", "f", 1, &r), 1);
  EXPECT_STREQ(r.id, "image") << "numbered among the listed ones";
  EXPECT_STREQ(r.status, "Not selected");
  EXPECT_EQ(r.path_valid, 0);
  const std::string file = mods_.file("art.png");
  ASSERT_TRUE(corvael_test::write_file(file, "png"));
  ASSERT_EQ(t.pick_mod_feature_resource_path(nullptr, "opts", "f", "image", file.c_str()), 1) << last_error();
  ASSERT_EQ(t.mod_api_feature_resource(nullptr, "opts", "f", 1, &r), 1);
  EXPECT_STREQ(r.status, "Selected");
  EXPECT_STREQ(r.path, file.c_str());
  // A folder resource whose chosen path names a file: the path no longer passes.
  mod_runtime_state().manager.selection["opts"].features["f"].resources["pack"] = file;
  ASSERT_EQ(t.mod_api_feature_resource(nullptr, "opts", "f", 0, &r), 1);
  EXPECT_STREQ(r.status, "Selected path is missing");
  EXPECT_EQ(r.path_valid, 0);
}

// Findings of the launcher plan: each names both parties, and each party sees the other.
TEST_F(LauncherOps, FindingsNameTheOtherParty) {
  mods_.install_zip(manifest("needs", "1.0.0",
                             feature("f") + "[[requirement]]\nfeature = \"f\"\npackage = \"dep\"\nversion = \">=2.0.0\"\n"
                                            "requires_feature = \"g\"\n"));
  mods_.install_zip(manifest("dep", "1.0.0", feature("g")));
  mods_.select({{"needs", "f"}});
  boot();
  mod_runtime_state().fingerprinted_path = mods_.file("disc.cue");  // a disc is selected
  const ModLauncherOps& t = ops();
  ASSERT_EQ(t.enable_mod_feature(nullptr, "needs", "f", 1), 1) << last_error();
  ASSERT_EQ(t.mod_api_feature_issue_count(nullptr, "needs", "f"), 1);
  ASSERT_EQ(t.mod_api_feature_issue_count(nullptr, "dep", "g"), 1);
  TamselLauncherCModIssue i;
  ASSERT_EQ(t.mod_api_feature_issue(nullptr, "needs", "f", 0, &i), 1);
  EXPECT_EQ(i.severity, 2);
  EXPECT_STREQ(i.subject, "requirement:dep/g");
  EXPECT_STREQ(i.package_id, "dep");
  EXPECT_STREQ(i.feature_id, "g");
  EXPECT_EQ(std::string(i.message).rfind("needs/f requires dep/g, but ", 0), 0u) << i.message;
  ASSERT_EQ(t.mod_api_feature_issue(nullptr, "dep", "g", 0, &i), 1);
  EXPECT_STREQ(i.package_id, "needs");
  EXPECT_STREQ(i.feature_id, "f");
  EXPECT_EQ(t.mod_api_feature_issue(nullptr, "dep", "g", 1, &i), 0);
  TamselLauncherCModFeature f;
  ASSERT_EQ(t.mod_api_feature_info(nullptr, 1, &f), 1);
  EXPECT_STREQ(f.id, "f");
  EXPECT_EQ(f.has_issue, 1);
  EXPECT_STREQ(f.issue_text, i.message);
}

// The host's lobby mod checks see the packages installed through the table.
TEST_F(LauncherOps, LobbyModChecksListTheInstalledPackages) {
  boot();
  const std::string zip = mods_.file("cam.zip");
  {
    mods_test::ZipBuilder b;
    b.add("manifest.toml", manifest("cam-mod", "1.2.0", feature("cam")));
    ASSERT_TRUE(corvael_test::write_file(zip, b.build()));
  }
  ASSERT_EQ(ops().install_mod_package(nullptr, zip.c_str()), 1) << last_error();
  hostops_set_mod_packages(launcher_mod_packages());
  HostModPackage p{};
  ASSERT_EQ(find_installed_mod_package("cam-mod", &p), 0);
  EXPECT_STREQ(p.version, "1.2.0");
  LobbyModEntry wanted{};
  make_lobby_mod_entry(&wanted, p);
  char reason[128] = {};
  EXPECT_EQ(check_lobby_mod(&wanted, reason, sizeof reason), 1) << reason;
  std::strcpy(wanted.ver, "9.9.0");
  EXPECT_EQ(check_lobby_mod(&wanted, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "version mismatch");
  std::strcpy(wanted.id, "other-mod");
  EXPECT_EQ(check_lobby_mod(&wanted, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "not installed");
  // Off the owning thread the unlocked record is not read: nothing is listed.
  int listed = -2;
  std::thread other([&] { listed = find_installed_mod_package("cam-mod", nullptr); });
  other.join();
  EXPECT_EQ(listed, -1);
  hostops_set_mod_packages(nullptr);
}

// The files the lobby's usable mods still need on this machine: each required resource without
// a valid path, with the feature that needs it; the feature text's option values do not count.
TEST_F(LauncherOps, TheLobbysModsNameTheFilesTheyStillNeedHere) {
  mods_.install_zip(manifest("cam-mod", "1.2.0",
                             feature("cam") + resource("cam", "art", "format = \"file\"\nrequired = true\n") +
                                 resource("cam", "extra", "format = \"file\"\n")));
  boot();
  hostops_set_mod_packages(launcher_mod_packages());
  LobbyMatchCaps caps{};
  lobby_caps_defaults(&caps);
  caps.present = 1;
  caps.mod_count = 2;
  std::strcpy(caps.mods[0].id, "cam-mod");
  std::strcpy(caps.mods[0].ver, "1.2.0");
  std::strcpy(caps.mods[0].feats, "cam=zoom~2");
  std::strcpy(caps.mods[1].id, "absent-mod");  // not usable here: its files are not asked for
  std::strcpy(caps.mods[1].feats, "x");
  lobby_set_view(&caps);
  std::string refs;
  EXPECT_EQ(hostops_lobby_needed_files(&refs), 1);
  EXPECT_EQ(refs, "cam-mod/cam");
  const std::string file = mods_.file("art.png");
  ASSERT_TRUE(corvael_test::write_file(file, "png"));
  ASSERT_EQ(ops().pick_mod_feature_resource_path(nullptr, "cam-mod", "cam", "art", file.c_str()), 1) << last_error();
  EXPECT_EQ(hostops_lobby_needed_files(&refs), 0);
  EXPECT_EQ(refs, "");
  lobby_set_view(nullptr);
  EXPECT_EQ(hostops_lobby_needed_files(&refs), 0) << "no lobby, nothing needed";
  hostops_set_mod_packages(nullptr);
}

// The table has one owning thread: another thread's call stops the program.
TEST_F(LauncherOps, CallFromAnotherThreadStops) {
  boot();
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        // The dying process ran the test afresh up to here; it removes its own folder first.
        std::error_code ec;
        std::filesystem::remove_all(mods_.root().parent_path(), ec);
        std::thread other([] { get_mod_launcher_ops()->mod_api_package_count(nullptr); });
        other.join();
      },
      "mod runtime used off its owning thread");
  EXPECT_TRUE(on_mod_table_thread());
}
