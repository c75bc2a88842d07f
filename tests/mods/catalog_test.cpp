// The package catalog on real folders: both roots, the folder-name check, version order, the
// removal of developer features and the move of the older "packages" folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "mods/package.h"
#include "mods_root_fixture.h"

namespace {

namespace fs = std::filesystem;
using CorvaelV4::ModPackage;
using CorvaelV4::ModPackageManager;
using mods_test::feature;
using mods_test::manifest;
using mods_test::ModsRoot;

// A root folder that does not exist is no error: the reload returns true and records no problem,
// so it looks the same as an empty catalog.
TEST(ModCatalog, EmptyOrMissingRootIsAnEmptyCatalog) {
  ModPackageManager m("/nonexistent/corvael-mods-root");
  std::string error;
  EXPECT_TRUE(m.reload_catalog(&error));
  EXPECT_TRUE(m.catalog.empty());
  EXPECT_TRUE(m.catalog_problems.empty());
}

TEST(ModCatalog, InstalledCopyWinsOverBundledAndOriginTells) {
  ModsRoot r;
  r.put("bundled", "x", "1.0.0", "");
  r.put("bundled", "y", "2.0.0", "");
  r.put("installed", "x", "1.0.0", "");
  ModPackageManager m = r.load();
  // The catalog is keyed by package id first, so the two copies of x make one entry and y the
  // other: size 2 from three manifests.
  ASSERT_EQ(m.catalog.size(), 2u);
  const ModPackage* x = m.find_package_version("x", "1.0.0");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->origin, CorvaelV4::kModOriginInstalled);
  EXPECT_EQ(x->directory, r.path("installed/x/1.0.0"));
  // An empty version asks for the newest one; y has only its bundled 2.0.0, so the bundled copy
  // shows through where no installed one covers it.
  EXPECT_EQ(m.find_package_version("y", "")->origin, CorvaelV4::kModOriginBundled);
  EXPECT_EQ(m.installed_catalog_dir(), r.path("installed"));
}

TEST(ModCatalog, SkipsWhatItCannotUseAndSaysWhy) {
  ModsRoot r;
  r.put_package("installed", "x", "1.0.0", manifest("x", "1.0.1", ""));  // version 1.0.1 in folder 1.0.0
  r.put_package("installed", "z", "1.0.0", manifest("other", "1.0.0", ""));
  r.put_package("installed", "bad", "1.0.0", "format_version = \n");
  fs::create_directories(r.path("installed/empty/1.0.0"));  // no manifest: ignored silently
  // Its only feature is a developer one. The package is left out of the catalog without adding a
  // problem, which the count of three below depends on.
  r.put("installed", "dev", "1.0.0", feature("d", "channel = \"developer\"\n"));
  r.write("installed/stray.txt", "not a package");
  ModPackageManager m(r.root());
  std::string error;
  ASSERT_TRUE(m.reload_catalog(&error)) << error;
  EXPECT_TRUE(m.catalog.empty());
  ASSERT_EQ(m.catalog_problems.size(), 3u);
  // Directory iteration has no set order, so the problems are sorted before they are compared by
  // index. Their paths are equal up to the id folder, which puts bad before x before z.
  std::sort(m.catalog_problems.begin(), m.catalog_problems.end());
  // Only the path prefix is compared for the broken manifest, since the rest of that problem is
  // the parser's own wording.
  const std::string bad = r.path("installed/bad/1.0.0/manifest.toml").string() + ": ";
  EXPECT_EQ(m.catalog_problems[0].compare(0, bad.size(), bad), 0) << m.catalog_problems[0];
  EXPECT_EQ(m.catalog_problems[1], r.path("installed/x/1.0.0/manifest.toml").string() +
                                       ": package path does not match manifest id/version");
  EXPECT_EQ(m.catalog_problems[2], r.path("installed/z/1.0.0/manifest.toml").string() +
                                       ": package path does not match manifest id/version");
}

TEST(ModCatalog, BundledAsAPlainFileStopsTheScan) {
  ModsRoot r;
  r.write("bundled", "plain file");
  r.put("installed", "x", "1.0.0", "");
  ModPackageManager m(r.root());
  std::string error;
  EXPECT_FALSE(m.reload_catalog(&error));
  // The system's text for the error is built here and not spelled out, because it can differ
  // between standard libraries.
  EXPECT_EQ(error, "cannot scan packages: " + std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_TRUE(m.catalog.empty());  // "installed" was not scanned
}

TEST(ModCatalog, NewestVersionByVersionOrderNotKeyOrder) {
  ModsRoot r;
  for (const char* v : {"1.0.0", "1.10.0", "1.9.0", "1.10.0-rc.1"}) r.put("installed", "x", v, "");
  ModPackageManager m = r.load();
  std::vector<std::string> keys;
  for (const auto& [k, p] : m.catalog.at("x")) keys.push_back(k);
  // The map sorts its keys as text: '1' comes before '9', so 1.10.0 stands ahead of 1.9.0 and the
  // last key is not the newest version.
  EXPECT_EQ(keys, (std::vector<std::string>{"1.0.0", "1.10.0", "1.10.0-rc.1", "1.9.0"}));
  // Version order compares 10 with 9 as numbers and ranks a release above its own rc.1, so 1.10.0
  // wins; taking the last key would give 1.9.0.
  EXPECT_EQ(m.find_package_version("x", "")->version, "1.10.0");
  EXPECT_EQ(m.find_package_version("x", "1.9.0")->version, "1.9.0");
  EXPECT_EQ(m.find_package_version("x", "2.0.0"), nullptr);
  EXPECT_EQ(m.find_package_version("nobody", ""), nullptr);
}

TEST(ModCatalog, DeveloperFeaturesAndWhatTheyOwnAreRemoved) {
  ModsRoot r;
  r.put("installed", "x", "1.0.0",
        feature("keep") + feature("dev", "channel = \"developer\"\n") +
            "[[option]]\nfeature = \"dev\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\ndefault = \"false\"\n"
            "[[option]]\nfeature = \"keep\"\nid = \"k\"\nlabel = \"K\"\ntype = \"boolean\"\ndefault = \"true\"\n"
            "[[plugin]]\nfeature = \"dev\"\nid = \"probe\"\n"
            "[[constraint]]\nfeature = \"keep\"\nkind = \"requires_feature\"\nrequires_feature = \"dev\"\n");
  ModPackageManager m = r.load();
  const ModPackage* p = m.find_package_version("x", "1.0.0");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->features.size(), 1u);
  EXPECT_EQ(p->features[0].id, "keep");
  // Ownership is decided by the entry's feature field: option o and plug-in probe belong to dev
  // and go with it, option k belongs to keep and stays.
  ASSERT_EQ(p->options.size(), 1u);
  EXPECT_EQ(p->options[0].id, "k");
  EXPECT_TRUE(p->plugins.empty());
  ASSERT_EQ(p->constraints.size(), 1u);  // owned by "keep": stays, even though it names "dev"
}

TEST(ModCatalog, OldCatalogMovesIntoInstalled) {
  ModsRoot r;
  r.put("packages", "x", "1.0.0", "");
  r.put("packages", "y", "1.0.0", "");
  r.put("bundled", "y", "1.0.0", "");  // already shipped: the old copy goes
  ModPackageManager m = r.load();
  EXPECT_FALSE(fs::exists(r.path("packages")));
  EXPECT_TRUE(fs::exists(r.path("installed/x/1.0.0/manifest.toml")));
  EXPECT_FALSE(fs::exists(r.path("installed/y")));
  ASSERT_NE(m.find_package_version("x", "1.0.0"), nullptr);
  EXPECT_EQ(m.find_package_version("x", "1.0.0")->origin, CorvaelV4::kModOriginInstalled);
  EXPECT_EQ(m.find_package_version("y", "")->directory, r.path("bundled/y/1.0.0"));
}

// "installed" lies on another file system, so the old version cannot be renamed there and is
// copied; the copy stops at a named pipe it cannot copy. What was copied so far must not stay
// behind looking like a migrated version.
TEST(ModCatalog, FailedMigrationCopyLeavesTheOldCatalogAndNoPartialVersion) {
  ModsRoot r;
  char other[] = "/dev/shm/corvael-installed-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so other has to be a writable array and not a
  // pointer to a literal.
  if (!fs::is_directory("/dev/shm") || !mkdtemp(other)) GTEST_SKIP() << "no second file system at /dev/shm";
  struct stat a {}, b {};
  stat(r.root().c_str(), &a);
  stat(other, &b);
  // On one file system a plain rename would do and the copy under test would not run, so the test
  // is skipped.
  if (a.st_dev == b.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "/dev/shm is the temporary folder's file system";
  }
  fs::create_symlink(other, r.path("installed"));
  r.put("packages", "x", "1.0.0", "");
  r.write("packages/x/1.0.0/a/first.bin", "copied before the failure");
  fs::create_directories(r.path("packages/x/1.0.0/z"));
  ASSERT_EQ(mkfifo(r.path("packages/x/1.0.0/z/pipe").c_str(), 0600), 0);
  ModPackageManager m(r.root());
  std::string error;
  // A failed migration is reported as a catalog problem and does not fail the reload.
  EXPECT_TRUE(m.reload_catalog(&error));
  ASSERT_EQ(m.catalog_problems.size(), 1u);
  EXPECT_EQ(m.catalog_problems[0], r.path("packages").string() + ": could not migrate 1 package version(s) to " +
                                       r.path("installed").string() + "; the old catalog was left in place");
  EXPECT_TRUE(fs::exists(r.path("packages/x/1.0.0/manifest.toml")));
  // The id folder may stay but must hold no version. fs::is_empty throws if the folder itself is
  // missing, so it has to exist here.
  EXPECT_TRUE(fs::is_empty(r.path("installed/x")));
  EXPECT_TRUE(m.catalog.empty());

  // Without the pipe the next rebuild copies the version whole and removes the old folder.
  fs::remove(r.path("packages/x/1.0.0/z/pipe"));
  ModPackageManager again(r.root());
  EXPECT_TRUE(again.reload_catalog(&error));
  EXPECT_TRUE(again.catalog_problems.empty());
  EXPECT_TRUE(fs::exists(r.path("installed/x/1.0.0/a/first.bin")));
  EXPECT_FALSE(fs::exists(r.path("packages")));
  EXPECT_NE(again.find_package_version("x", "1.0.0"), nullptr);
  // other lies outside the fixture's root, and remove_all does not follow symlinks, so clearing
  // the root would not clear it.
  fs::remove_all(other);
}

}  // namespace
