// Installing packages from ZIP archives built byte by byte, and removing installed versions.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "mods/content_plan.h"
#include "mods/package_archive.h"
#include "mods/package_files.h"
#include "mods_root_fixture.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace CorvaelV4;
using mods_test::ModsRoot;
using mods_test::ZipBuilder;
using mods_test::ZipItem;

// The defaults, pack 1.0.0, are also the name and version that replace_pack and the kill tests ask
// for; change one and the others must follow.
std::string good_manifest(const std::string& id = "pack", const std::string& version = "1.0.0",
                          const std::string& body = "") {
  return mods_test::manifest(id, version, mods_test::feature("f", "default_enabled = true\n") + body);
}

// One installation's outcome. The id and version stay empty when the caller passes null for them,
// as replace_pack does.
struct Install {
  bool ok = false;
  std::string error, id, version;
};

class ArchiveTest : public ::testing::Test {
 protected:
  // Writes the bytes to in.zip outside the mods root, so that staging() and the checks on
  // "installed" see only what the installer itself made. Each call overwrites the same file. Tests
  // that hold a path to in.zip rely on this name, and some expected errors begin with its full
  // path.
  Install install(const std::string& bytes) {
    const fs::path zip = fs::path(outside_.path()) / "in.zip";
    EXPECT_TRUE(corvael_test::write_file(zip.string(), bytes));
    Install r;
    r.ok = install_package_archive(m_, zip, &r.id, &r.version, &r.error);
    return r;
  }
  // The archive at `in` replacing the installed pack 1.0.0, on a file system with the folder swap
  // or (`without_swap`) without it.
  Install replace_pack(const fs::path& in, bool without_swap) {
    // The flag is global to the process, so it is put back before returning; left set, it would
    // send every later installation in this process down the path without the swap.
    package_install_without_exchange = without_swap;
    const ArchiveReplace which{"pack", "1.0.0"};
    Install r;
    r.ok = install_package_archive(m_, in, nullptr, nullptr, &r.error, &which);
    package_install_without_exchange = false;
    return r;
  }
  // What the staging root holds (nothing after any finished installation).
  std::vector<std::string> staging() const {
    // With an error code the iterator becomes the end iterator when .staging cannot be opened, so
    // a missing folder and an empty one both give an empty list. The names come in no fixed order,
    // and a test expecting several must sort them.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.path(".staging"), ec)) out.push_back(e.path().filename());
    return out;
  }
  // m_ is built from root_.root(), and members are initialised in the order they are declared, so
  // root_ has to stay above it.
  ModsRoot root_;
  corvael_test::TempDir outside_;
  ModPackageManager m_{root_.root()};
};

// All cases run against one mods root and one manager. A refused archive that left something
// behind would therefore show up in its own checks and could also disturb the cases after it.
TEST_F(ArchiveTest, RefusedArchivesLeaveNothingBehind) {
  const std::string manifest = good_manifest();
  // A good manifest goes in first, so the added entry is the only thing the installer can object
  // to.
  auto with = [&](ZipItem item) { return ZipBuilder().add("manifest.toml", manifest).add(std::move(item)).build(); };
  // A ZIP end record is 22 bytes plus a comment whose length is a 16-bit field. The record can
  // thus start at most 22 + 65535 = 65557 bytes before the end of the file. The first archive sits
  // exactly on that limit and is read on to the manifest check; the second is one byte past it,
  // and its record is not found.
  ZipBuilder long_comment;
  long_comment.comment = std::string(65535, 'c');
  ZipBuilder too_long_comment;
  too_long_comment.comment = std::string(65536, 'c');
  // These builders change only the count stored in the end record; no entries are added. With 4096
  // the count is accepted and the failure comes from reading the first record, which is not there.
  // With 4097 the count itself is refused, and the different error text shows which check fired.
  // 0xFFFF is the value ZIP reserves to say that the real count is in a ZIP64 record.
  ZipBuilder many, max_count, zip64;
  many.entry_count = 4097;
  max_count.entry_count = 4096;
  zip64.entry_count = 0xFFFF;
  // The same text as in the deflate cases below, 17 bytes long. Their declared sizes of 18 and 16
  // miss it by one on either side, and the cut-short case drops the last two bytes of this stream
  // while the declared size stays right.
  const std::string deflated = mods_test::raw_deflate("hello hello hello");
  const std::string zip_path = (fs::path(outside_.path()) / "in.zip").string();

  struct Case {
    const char* name;
    // A std::string, since archives hold zero bytes. For the same reason the "NUL in name" case
    // gives its lengths: 3 for the name, and 17 characters of message plus those 3, which makes
    // 20, for the error.
    std::string bytes;
    // The exact message expected, or "*" when only its beginning is checked. Paths appear in it
    // with backslashes already turned into slashes: a\..\..\b is reported as a/../../b, which goes
    // one folder down and two up, and so ends outside the package.
    std::string error;
  } cases[] = {
      {"21 bytes", std::string(21, '\0'), "not a ZIP archive"},
      {"empty end record", ZipBuilder().build(), "archive root does not contain manifest.toml"},
      {"largest comment", long_comment.build(), "archive root does not contain manifest.toml"},
      {"comment a byte too long", too_long_comment.build(), "ZIP end record is missing"},
      {"4096 entries pass the count", max_count.build(), "ZIP entry record is invalid"},
      {"4097 entries", many.build(), "ZIP central directory is invalid"},
      {"ZIP64 count", zip64.build(), "ZIP central directory is invalid"},
      {"climbs out", with({.name = "../x", .data = "x"}), "unsafe ZIP path: ../x"},
      {"absolute", with({.name = "/a", .data = "x"}), "unsafe ZIP path: /a"},
      {"drive", with({.name = "C:a", .data = "x"}), "unsafe ZIP path: C:a"},
      {"backslashes climb out", with({.name = "a\\..\\..\\b", .data = "x"}), "unsafe ZIP path: a/../../b"},
      {"empty name", with({.name = "", .data = "x"}), "unsafe ZIP path: "},
      {"NUL in name", with({.name = std::string("a\0b", 3), .data = "x"}), std::string("unsafe ZIP path: a\0b", 20)},
      {"encrypted", with({.name = "a", .data = "x", .method = 0, .flags = 1}), "encrypted ZIP entries are not supported"},
      {"method 12", with({.name = "a", .data = "x", .method = 12}), "ZIP compression method is not supported"},
      {"manifest only in a folder", ZipBuilder().add("sub\\manifest.toml", manifest).build(),
       "archive root does not contain manifest.toml"},
      {"manifest as a folder", ZipBuilder().add("manifest.toml/", "").build(),
       "archive root does not contain manifest.toml"},
      {"bad checksum", with({.name = "a.bin", .data = "data", .crc = 0x1234}), "ZIP entry checksum failed: a.bin"},
      {"stored sizes differ", with({.name = "a.bin", .data = "data", .method = 0, .uncompressed = 3}), "stored ZIP entry has inconsistent size"},
      {"deflate short of its size", with({.name = "a.bin", .data = "hello hello hello", .uncompressed = 18}),
       "cannot inflate ZIP entry: a.bin"},
      {"deflate past its size", with({.name = "a.bin", .data = "hello hello hello", .uncompressed = 16}),
       "cannot inflate ZIP entry: a.bin"},
      {"deflate cut short", with({.name = "a.bin", .data = "hello hello hello", .payload = deflated.substr(0, deflated.size() - 2)}),
       "cannot inflate ZIP entry: a.bin"},
      {"bad manifest", ZipBuilder().add("manifest.toml", "id = 3\n").build(), "*"},
      {"two manifests", ZipBuilder().add("manifest.toml", manifest).add("manifest.toml", good_manifest("other")).build(),
       zip_path + ": the archive holds manifest.toml more than once"},
      {"a file twice", ZipBuilder().add("manifest.toml", manifest).add("d/a.bin", "1").add("d/a.bin", "2").build(),
       zip_path + ": the archive holds d/a.bin more than once"},
      {"developer only", ZipBuilder().add("manifest.toml",
                                          mods_test::manifest("dev", "1.0.0", mods_test::feature("f", "channel = \"developer\"\n")))
                             .build(),
       "this package contains only developer-channel features, which are not available in this build"},
  };
  for (const Case& c : cases) {
    const Install r = install(c.bytes);
    EXPECT_FALSE(r.ok) << c.name;
    if (c.error == "*") {
      // Named by the archive: the staging folder it was read from is gone by now.
      EXPECT_EQ(r.error.rfind(zip_path + ": manifest.toml: ", 0), 0u) << c.name << ": " << r.error;
      EXPECT_EQ(r.error.find(".staging"), std::string::npos) << c.name << ": " << r.error;
    } else {
      EXPECT_EQ(r.error, c.error) << c.name;
    }
    EXPECT_EQ(staging(), std::vector<std::string>{}) << c.name;
    // The "installed" folder itself must be absent, so the installer may not create it before the
    // archive has passed every check.
    EXPECT_FALSE(fs::exists(root_.path("installed"))) << c.name;
  }
  EXPECT_TRUE(m_.catalog.empty());
}

TEST_F(ArchiveTest, ExpansionAndLocalHeaderLimits) {
  // Declared sizes summing to exactly 256 MiB pass the directory walk; the first entry's local
  // header then fails before anything is inflated.
  auto declared = [](uint32_t a, uint32_t b) {
    // The sizes are only declared; a.bin and b.bin carry no data, so the archive stays tiny. The
    // limit therefore has to be applied to the sizes in the directory, before anything is
    // unpacked.
    std::string zip = ZipBuilder()
                          .add({.name = "a.bin", .method = 0, .uncompressed = a})
                          .add({.name = "b.bin", .method = 0, .uncompressed = b})
                          .add("manifest.toml", "x", 0)
                          .build();
    zip[0] = 'X';  // break the first local header
    return zip;
  };
  // The one-byte manifest counts too.
  EXPECT_EQ(install(declared(134217728, 134217727)).error, "ZIP local entry is invalid");
  // 134217728 is 128 MiB, so two of them and the one-byte manifest come to 256 MiB plus one byte.
  // The case above declares one byte less and lands exactly on the limit.
  EXPECT_EQ(install(declared(134217728, 134217728)).error, "expanded archive exceeds the size limit");
  EXPECT_EQ(staging(), std::vector<std::string>{});
}

// Follows one package through its whole life: installed from an archive, listed, resolved into a
// content plan, refused a second time, and removed.
TEST_F(ArchiveTest, GoodArchiveInstallsListsResolvesAndRemoves) {
  // The manifest carries the hash of these exact bytes, computed below, so the payload can be
  // changed without touching the manifest.
  const std::string payload = "overlay payload";
  const std::string body =
      "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 4096\nfile = \"data/pay.bin\"\nsha256 = \"" +
      sha256_hex(payload.data(), payload.size()) + "\"\n";
  const std::string manifest =
      "format_version = 10\nid = \"pack\"\nversion = \"1.2.0\"\nname = \"P\"\n[[target]]\ngame_id = \"tollivant\"\n"
      "disc_sha256 = \"" + std::string(64, 'd') + "\"\n" + mods_test::feature("f", "default_enabled = true\n") + body;
  // The manifest comes last, after a folder entry, a name with a backslash and a name whose ".."
  // cancels out, so neither entry order nor these spellings may matter. Unlike the refused "../x",
  // x/../top.txt stays inside the package and becomes top.txt.
  std::string zip = ZipBuilder()
                        .add("data/", "", 0)
                        .add("data\\pay.bin", payload, 0)
                        .add("x/../top.txt", "top", 8)
                        .add("manifest.toml", manifest)
                        .build();
  // The end record is now not the last thing in the file, so the installation works only if the
  // record is searched for rather than read at a fixed distance from the end.
  zip += "trailing bytes after the end record are a comment";
  const Install r = install(zip);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.id + "@" + r.version, "pack@1.2.0");
  const fs::path dir = root_.path("installed/pack/1.2.0");
  EXPECT_TRUE(fs::is_regular_file(dir / "data/pay.bin"));
  EXPECT_TRUE(fs::is_regular_file(dir / "top.txt")) << "a cancelled '..' lands at its normalised place";
  EXPECT_EQ(staging(), std::vector<std::string>{});
  ASSERT_EQ(m_.catalog.at("pack").count("1.2.0"), 1u);
  EXPECT_EQ(m_.catalog.at("pack").at("1.2.0").directory, dir);

  // The installed record names the published files, not the staging folder.
  const ModContentPlan plan = m_.resolve("tollivant", "", std::string(64, 'd'), false);
  ASSERT_TRUE(plan.ok) << plan.errors.front();
  ASSERT_EQ(plan.overlays.size(), 1u);

  // A second manager knows only what it reads from disk, so this shows that the installation was
  // really written and is not just an entry in m_'s memory.
  ModPackageManager listed(root_.root());
  ASSERT_TRUE(listed.reload_catalog(nullptr));
  EXPECT_EQ(listed.catalog.count("pack"), 1u);

  EXPECT_EQ(install(zip).error, "package version is already installed");
  EXPECT_EQ(staging(), std::vector<std::string>{});

  std::string error;
  // The feature is on by default, which makes this version active, and an active version cannot be
  // removed. Turning it off first is what lets the removal through.
  m_.selection["pack"].features["f"].enabled = ModFeatureState::kOff;
  ASSERT_TRUE(m_.remove_package_version("pack", "1.2.0", &error)) << error;
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(root_.path("installed/pack"))) << "the last version takes the id's folder with it";
  EXPECT_EQ(m_.catalog.count("pack"), 0u) << "the last version takes the id with it";
}

// Replacing one installed version: a damaged copy is swapped whole for the archive's (files the
// old copy had and the archive lacks go with it); an archive of another version or package is
// refused with the installed copy untouched, and a version folder that is a file is left alone.
TEST_F(ArchiveTest, ANamedInstalledVersionIsReplacedWholeAndNothingElse) {
  const std::string zip = ZipBuilder().add("manifest.toml", good_manifest()).add("data/a.bin", "fresh").build();
  ASSERT_TRUE(install(zip).ok);
  const fs::path dir = root_.path("installed/pack/1.0.0");
  // Two kinds of damage: a file the archive also has, which must be overwritten, and one it lacks,
  // which must disappear. Copying the archive's files over the old folder would pass the first
  // check and fail the second.
  root_.write("installed/pack/1.0.0/data/a.bin", "damaged");
  root_.write("installed/pack/1.0.0/stray.txt", "left by hand");
  const fs::path in = fs::path(outside_.path()) / "in.zip";
  auto replace = [&](const std::string& bytes, const ArchiveReplace& which) {
    EXPECT_TRUE(corvael_test::write_file(in.string(), bytes));
    Install r;
    r.ok = install_package_archive(m_, in, &r.id, &r.version, &r.error, &which);
    return r;
  };
  const std::string other_version = ZipBuilder().add("manifest.toml", good_manifest("pack", "2.0.0")).build();
  const std::string other_pack = ZipBuilder().add("manifest.toml", good_manifest("other", "1.0.0")).build();
  // The third field is what the error calls the archive; left out, as in the next case, the
  // message says "the archive".
  EXPECT_EQ(replace(other_version, {"pack", "1.0.0", "the host's archive"}).error,
            "the host's archive holds pack 2.0.0, not pack 1.0.0");
  EXPECT_EQ(replace(other_pack, {"pack", "1.0.0"}).error, "the archive holds other 1.0.0, not pack 1.0.0");
  EXPECT_FALSE(fs::exists(root_.path("installed/pack/2.0.0")));
  EXPECT_FALSE(fs::exists(root_.path("installed/other")));
  EXPECT_EQ(corvael_test::read_text((dir / "data/a.bin").string()), "damaged")
      << "a refused archive leaves the installed copy as it was";

  const Install r = replace(zip, {"pack", "1.0.0"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(corvael_test::read_text((dir / "data/a.bin").string()), "fresh");
  EXPECT_FALSE(fs::exists(dir / "stray.txt"));
  EXPECT_EQ(staging(), std::vector<std::string>{}) << "the old copy is gone, not kept aside";
  EXPECT_EQ(m_.catalog.at("pack").at("1.0.0").directory, dir);

  // Only the disk changes here: m_ still lists pack 1.0.0 with this path as its folder. The
  // refusal must therefore come from looking at the path itself.
  fs::remove_all(dir);
  root_.write("installed/pack/1.0.0", "a file where the folder was");
  EXPECT_EQ(replace(zip, {"pack", "1.0.0"}).error, dir.string() + " is not a package folder; it was left as it is");
  EXPECT_TRUE(fs::is_regular_file(dir));
  EXPECT_EQ(staging(), std::vector<std::string>{});
}

// An install killed between any two of its steps: nothing half-written is published, the next
// start (or the retry itself) removes the dead process's staging folder with a line, and the
// retry succeeds. A replacement killed anywhere leaves the old copy or the new one, whole.
TEST_F(ArchiveTest, KilledInstallsNeverBlockARetry) {
  const std::string zip = ZipBuilder().add("manifest.toml", good_manifest()).add("data/a.bin", "fresh").build();
  const fs::path in = fs::path(outside_.path()) / "in.zip";
  ASSERT_TRUE(corvael_test::write_file(in.string(), zip));
  const fs::path dir = root_.path("installed/pack/1.0.0");
  // Static, so that the step hook can read it without capturing anything. The child gets the value
  // through fork.
  static int s_kill_at;
  // Runs one installation in a forked child that kills itself when it reaches step `at`, and
  // returns the child's process id. The child works on its own copy of m_, so the parent sees its
  // work only on disk.
  auto killed_install = [&](int at, bool replacing) {
    s_kill_at = at;
    const pid_t child = fork();
    if (child == 0) {
      package_install_step = [](int n) {
        // SIGKILL cannot be caught, so no destructor or cleanup code runs, just as in a crash or a
        // forced stop.
        if (n == s_kill_at) raise(SIGKILL);
      };
      const ArchiveReplace which{"pack", "1.0.0"};
      install_package_archive(m_, in, nullptr, nullptr, nullptr, replacing ? &which : nullptr);
      // Reached only if step `at` never came; the parent then sees a normal exit and the
      // WIFSIGNALED check fails. _exit also keeps the child from running the test program's exit
      // handlers or flushing buffers copied from the parent.
      _exit(0);
    }
    int status = 0;
    // The child must be reaped before any sweep: until then it is a zombie that still holds its
    // process id, and the sweep leaves folders whose process is running.
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << "step " << at;
    return child;
  };
  for (const bool via_start : {true, false})
    for (int at = 1; at <= 5; ++at) {
      SCOPED_TRACE(testing::Message() << "killed at step " << at << (via_start ? ", then a start" : ", then a retry"));
      const pid_t child = killed_install(at, false);
      // Step 5 comes after publishing. Killed at steps 1 to 4, the child leaves one staging folder
      // and no version; killed at 5, it leaves the complete version and nothing for the sweep to
      // count.
      EXPECT_EQ(fs::exists(dir), at == 5);
      if (at == 5) {
        EXPECT_EQ(corvael_test::read_text((dir / "data/a.bin").string()), "fresh");
      } else {
        EXPECT_EQ(staging().size(), 1u);
      }
      if (via_start) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(sweep_install_staging(root_.root()), at < 5 ? 1 : 0);
        const std::string err = testing::internal::GetCapturedStderr();
        if (at < 5) {
          EXPECT_NE(err.find("an unfinished package install left by process " + std::to_string(child)),
                    std::string::npos)
              << err;
        }
        EXPECT_EQ(staging(), std::vector<std::string>{});
      }
      // When no start was simulated, the dead child's folder is still there and this call has to
      // clear it itself; the empty staging root checked below proves that it did.
      const Install retry = install(zip);
      if (at < 5) {
        EXPECT_TRUE(retry.ok) << retry.error;
      } else {
        // m_ has not loaded the child's installation yet, so this answer rests on what is on disk.
        EXPECT_EQ(retry.error, "package version is already installed");
      }
      EXPECT_EQ(staging(), std::vector<std::string>{});
      ASSERT_TRUE(m_.reload_catalog(nullptr));  // the killed child's install is not in this catalog
      // Removal refuses an active version, and this feature is on by default. Removing the package
      // gives the next round an empty start.
      m_.selection["pack"].features["f"].enabled = ModFeatureState::kOff;
      std::string error;
      ASSERT_TRUE(m_.remove_package_version("pack", "1.0.0", &error)) << error;
    }

  ASSERT_TRUE(install(zip).ok);
  // A replacement by swap, and one on a file system without the swap (the old copy moved aside,
  // then the new one renamed in), killed between each pair of its steps: the next start (or the
  // retry, which sweeps first) finds the old or the new version whole, in the catalog, and no
  // set-aside folder outlives it.
  auto version_text = [&] { return corvael_test::read_text((dir / "data/a.bin").string()); };
  for (const bool without_swap : {false, true}) {
    // Without the swap the replacement passes through further steps, 6 to 9, where the old copy is
    // set aside and later removed, so these are tried as well.
    const std::vector<int> steps = without_swap ? std::vector<int>{1, 2, 3, 4, 6, 7, 8, 9, 5} : std::vector<int>{1, 2, 3, 4, 5};
    for (const bool via_start : {true, false})
      for (const int at : steps) {
        SCOPED_TRACE(testing::Message() << "replacement" << (without_swap ? " without the swap" : "")
                                        << " killed at step " << at << (via_start ? ", then a start" : ", then a retry"));
        // The round before ended with a successful retry, so the file reads "fresh"; writing "old"
        // again makes the two copies distinguishable.
        root_.write("installed/pack/1.0.0/data/a.bin", "old");
        // Set before the fork so that the child inherits it, then cleared in the parent, where
        // replace_pack sets it again for the retry.
        package_install_without_exchange = without_swap;
        killed_install(at, true);
        package_install_without_exchange = false;
        // The three steps at which the new copy already stands in the version's place. At any
        // other step the old one must still be there, or be put back by the sweep.
        const bool new_in = at == kInstallSwappedIn || at == kInstallAsideCopyRemoved || at == kInstallPublished;
        // At this step the old copy has been moved away and the new one is not in yet, so there is
        // no file to read until a sweep has run.
        if (at != kInstallMovedAside) {
          EXPECT_EQ(version_text(), new_in ? "fresh" : "old");
        }
        if (via_start) {
          testing::internal::CaptureStderr();
          sweep_install_staging(root_.root());
          const std::string err = testing::internal::GetCapturedStderr();
          EXPECT_EQ(version_text(), new_in ? "fresh" : "old") << err;
          // Compares two truths, so it checks both directions: the line about putting the folder
          // back must appear after a kill at this step and must not appear after any other.
          EXPECT_EQ(err.find("put " + dir.string() + " back") != std::string::npos, at == kInstallMovedAside) << err;
          EXPECT_EQ(staging(), std::vector<std::string>{});
          ModPackageManager started(root_.root());
          ASSERT_TRUE(started.reload_catalog(nullptr));
          EXPECT_EQ(started.catalog["pack"].count("1.0.0"), 1u) << "the catalog keeps the package";
        }
        // Without a simulated start this call meets the leftovers directly, including the case
        // where the version's folder is missing, and must still succeed.
        const Install retry = replace_pack(in, without_swap);
        EXPECT_TRUE(retry.ok) << retry.error;
        EXPECT_EQ(version_text(), "fresh");
        EXPECT_EQ(staging(), std::vector<std::string>{});
      }
  }
}

// Set-aside folders a kill left: a copy an earlier build set aside (the folder itself, without a
// note) goes back by its manifest; folders that hold neither a copy nor a manifest (empty, an
// empty note, part of a copy whose removal was cut short) are removed with a line, and a note
// whose copy was partly removed goes with it while its version is installed.
TEST_F(ArchiveTest, SetAsideFoldersGoBackByTheirManifestOrGoWhenTheyHoldNoCopy) {
  // The last number in the name is a process id. 999999999 is far above what Linux hands out, so
  // no running process can make the sweep spare these folders. This one holds a whole copy with
  // its manifest, whose id and version give the place to return to: installed/pack/1.0.0.
  root_.write(".staging/install-5-999999999.replaced/manifest.toml", good_manifest());
  root_.write(".staging/install-5-999999999.replaced/data/a.bin", "old");
  // Files without a manifest: nothing says which package they belonged to, so they cannot be put
  // back.
  root_.write(".staging/install-6-999999999.replaced/data/a.bin", "part of a copy");
  fs::create_directories(root_.path(".staging/install-7-999999999.replaced"));
  root_.write(".staging/install-8-999999999.replaced/.corvael-place", "");
  root_.write("installed/pack/0.9.0/manifest.toml", good_manifest("pack", "0.9.0"));
  // The form with a note: the note names the version's place relative to the mods root, and the
  // copy lies beside it in "copy". Here that copy has lost its manifest while 0.9.0 is installed,
  // so the remains are dropped and the installed version stays.
  root_.write(".staging/install-9-999999999.replaced/.corvael-place", "installed/pack/0.9.0\n");
  root_.write(".staging/install-9-999999999.replaced/copy/data/b.bin", "the rest of a removed copy");
  testing::internal::CaptureStderr();
  // All five count, the one put back as well as the four removed.
  EXPECT_EQ(sweep_install_staging(root_.root()), 5);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(corvael_test::read_text(root_.path("installed/pack/1.0.0/data/a.bin").string()), "old");
  // Folder 9 is left out because it does hold part of a copy, next to a note that names its place;
  // this message is checked only for the three without one.
  for (const char* name : {"install-6-999999999.replaced", "install-7-999999999.replaced", "install-8-999999999.replaced"})
    EXPECT_NE(err.find("removed " + root_.path(".staging").string() + "/" + name +
                       ", a folder set aside by a replacement that did not finish: it holds no package copy"),
              std::string::npos)
        << name << "\n" << err;
  EXPECT_EQ(err.find("kept"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(root_.path("installed/pack/0.9.0/manifest.toml")));
  EXPECT_EQ(staging(), std::vector<std::string>{});
}

// Replacements on a file system without the swap, each killed at a random moment after one of
// its steps (during the removal of the set-aside copy among them): after the next start the
// version is installed whole, old or new, no set-aside folder is left, and the retry succeeds.
TEST_F(ArchiveTest, RandomlyKilledReplacementsWithoutTheSwapLoseNoVersion) {
  ZipBuilder fresh;
  fresh.add("manifest.toml", good_manifest()).add("data/a.bin", "fresh");
  const fs::path in = fs::path(outside_.path()) / "in.zip";
  ASSERT_TRUE(corvael_test::write_file(in.string(), fresh.build()));
  const fs::path dir = root_.path("installed/pack/1.0.0");
  ASSERT_TRUE(install(fresh.build()).ok);
  // Static for the hook, which captures nothing. The pipe is made anew each round and tells the
  // parent that the child has reached the chosen step.
  static int s_signal_at, s_pipe[2];
  // A fixed seed repeats the same steps and delays on each run. The exact point of the kill still
  // varies with scheduling.
  std::mt19937 random(165);
  const int steps[] = {kInstallBeforePublish, kInstallAsideNoted, kInstallMovedAside, kInstallSwappedIn,
                       kInstallAsideCopyRemoved};
  int killed = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    // An old copy of many files, so that its removal takes a while.
    root_.write("installed/pack/1.0.0/data/a.bin", "old");
    // Written again every round, since the retry that ends a round replaces the whole folder and
    // takes these files with it.
    for (int f = 0; f < 64; ++f) root_.write("installed/pack/1.0.0/old/" + std::to_string(f) + ".bin", "x");
    s_signal_at = steps[random() % 5];
    const int delay_us = int(random() % 400);
    ASSERT_EQ(pipe(s_pipe), 0);
    const pid_t child = fork();
    if (child == 0) {
      // Set only in the child, so the parent has nothing to put back.
      package_install_without_exchange = true;
      package_install_step = [](int n) {
        // The child reports the step and runs on, unlike in the test above, where it dies on the
        // spot. The kill thus lands up to 399 microseconds later, possibly in the middle of a
        // step.
        if (n == s_signal_at && write(s_pipe[1], "!", 1) != 1) _exit(3);
      };
      const ArchiveReplace which{"pack", "1.0.0"};
      install_package_archive(m_, in, nullptr, nullptr, nullptr, &which);
      _exit(0);
    }
    // The parent must close its own writing end. Otherwise the read below would wait forever if
    // the child ended without reporting, because the pipe would still have an open writer.
    close(s_pipe[1]);
    char c = 0;
    if (read(s_pipe[0], &c, 1) == 1) {
      usleep(useconds_t(delay_us));
      // The child may have finished already. It has not been reaped yet, so its process id cannot
      // have passed to another process, and the signal then has no effect.
      kill(child, SIGKILL);
    }
    close(s_pipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Adds 1 only if the signal ended the child; one that finished first adds 0, and its round
    // must still pass the checks below.
    killed += WIFSIGNALED(status);
    testing::internal::CaptureStderr();
    sweep_install_staging(root_.root());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string text = corvael_test::read_text((dir / "data/a.bin").string());
    // Which copy survives depends on the moment of the kill, so both are accepted, but a missing
    // or partly written file is not.
    EXPECT_TRUE(text == "old" || text == "fresh") << text << "\n" << err;
    EXPECT_TRUE(fs::is_regular_file(dir / "manifest.toml")) << err;
    EXPECT_EQ(staging(), std::vector<std::string>{}) << err;
    EXPECT_EQ(err.find("kept"), std::string::npos) << err;
    const Install retry = replace_pack(in, true);
    ASSERT_TRUE(retry.ok) << retry.error;
    EXPECT_EQ(corvael_test::read_text((dir / "data/a.bin").string()), "fresh");
    EXPECT_EQ(staging(), std::vector<std::string>{});
  }
  // Only recorded in the test report, not checked, as the number depends on timing.
  RecordProperty("killed", killed);
}

// Staging folders the sweep leaves: one whose process still runs (this one, made now), and
// anything not named like one. A folder in the old form, without a process id, is taken.
TEST_F(ArchiveTest, SweepTakesOnlyDeadInstallsStagingFolders) {
  const std::string live = "install-7-" + std::to_string(getpid());
  // "install-x-1" resembles a staging folder but has a letter where the number belongs, so it must
  // stay, as must "notes". Only "install-8" goes, which gives the count of 1 below.
  for (const std::string& name : {live, std::string("install-8"), std::string("notes"), std::string("install-x-1")})
    root_.write(".staging/" + name + "/keep", "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(sweep_install_staging(root_.root()), 1);
  // Ends the capture that was started above and drops the text; the capture has to be closed
  // before another can begin.
  testing::internal::GetCapturedStderr();
  std::vector<std::string> left = staging();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{live, "install-x-1", "notes"}));
}

TEST_F(ArchiveTest, VersionFoldersThatLeaveTheRootAreRefused) {
  // Stands for somebody else's folder outside the mods root. Its "keep" file shows at the end
  // whether any removal reached it.
  const fs::path victim = fs::path(outside_.path()) / "victim";
  fs::create_directories(victim / "1.0.0");
  corvael_test::write_file((victim / "1.0.0" / "keep").string(), "keep");

  // A traversal label in the manifest's version.
  Install r = install(ZipBuilder().add("manifest.toml", good_manifest("pack", "1.0.0-x/../../../../y")).build());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(staging(), std::vector<std::string>{});
  // Counted from installed/pack/1.0.0-x, the four ".." lead to pack, installed, the mods root and
  // then its parent, so y would land beside the root. Both places are checked.
  EXPECT_FALSE(fs::exists(root_.path("y")) || fs::exists(root_.root().parent_path() / "y"));

  // An id folder that is a link to somewhere else.
  fs::create_directories(root_.path("installed"));
  fs::create_directory_symlink(victim, root_.path("installed/pack"));
  r = install(ZipBuilder().add("manifest.toml", good_manifest("pack", "2.0.0")).build());
  // installed/pack/2.0.0 looks right as text, but the link leads it to victim/2.0.0, so the check
  // has to follow links before comparing paths.
  EXPECT_EQ(r.error, "package path escapes the mods root");
  EXPECT_FALSE(fs::exists(victim / "2.0.0"));
  EXPECT_EQ(staging(), std::vector<std::string>{});

  // Removal of a catalog record whose folder is not installed/<id>/<version>.
  ModPackage stray;
  stray.id = "stray";
  stray.version = "1.0.0";
  stray.origin = kModOriginInstalled;
  stray.directory = victim / "1.0.0";
  m_.catalog["stray"]["1.0.0"] = stray;
  // Starts as a copy of the stray record, then gets its own id and folder. That folder has exactly
  // the expected form installed/<id>/<version>, and only the link made above takes it to
  // victim/1.0.0, so comparing names alone would let the removal delete "keep".
  m_.catalog["pack"]["1.0.0"] = stray;
  m_.catalog["pack"]["1.0.0"].id = "pack";
  m_.catalog["pack"]["1.0.0"].directory = root_.path("installed/pack/1.0.0");  // through the link
  std::string error;
  EXPECT_FALSE(m_.remove_package_version("stray", "1.0.0", &error));
  EXPECT_EQ(error, "package path escapes the mods root");
  EXPECT_FALSE(m_.remove_package_version("pack", "1.0.0", &error));
  EXPECT_EQ(error, "package path escapes the mods root");
  EXPECT_TRUE(fs::exists(victim / "1.0.0" / "keep"));
  // A refused removal must also leave the catalog record in place.
  EXPECT_EQ(m_.catalog.count("stray"), 1u);
}

// Each package stands for one reason to refuse or allow a removal. "user" is on and needs lib
// ^1.0.0, which 2.0.0 does not satisfy, so lib 1.0.0 is held although 2.0.0 is the selected
// version. "req" holds "dep" through a requirement of its feature f, and the message then names
// that feature too, as req/f.
TEST(ModRemoval, RefusesWhatTheSelectionStillUses) {
  ModsRoot r;
  r.put("bundled", "base", "1.0.0", mods_test::feature("f"));
  r.put("installed", "lib", "1.0.0", mods_test::feature("f"));
  r.put("installed", "lib", "2.0.0", mods_test::feature("f"));
  r.put("installed", "user", "1.0.0",
        mods_test::feature("f", "default_enabled = true\n") + "[[dependency]]\nid = \"lib\"\nversion = \"^1.0.0\"\n");
  // Accepts only lib 2.0.0, but its feature is not turned on, so it must not stand in the way when
  // that version is removed at the end.
  r.put("installed", "idle", "1.0.0", mods_test::feature("f") + "[[dependency]]\nid = \"lib\"\nversion = \"^2.0.0\"\n");
  r.put("installed", "req", "1.0.0",
        mods_test::feature("f", "default_enabled = true\n") +
            "[[requirement]]\nfeature = \"f\"\npackage = \"dep\"\nrequires_feature = \"g\"\n");
  r.put("installed", "dep", "1.0.0", mods_test::feature("g"));
  ModPackageManager m = r.load();
  // Makes lib 2.0.0 the active version: it is selected and has a feature on.
  m.selection["lib"].version = "2.0.0";
  m.selection["lib"].features["f"].enabled = ModFeatureState::kOn;
  struct Case {
    const char* id;
    const char* version;
    std::string error;
  } cases[] = {
      {"lib", "2.0.0", "cannot remove an active package version"},
      {"lib", "1.0.0", "cannot remove a version required by user"},
      {"dep", "1.0.0", "cannot remove a version required by req/f"},
      {"base", "1.0.0", "cannot remove a bundled package; it ships with the game"},
      {"lib", "3.0.0", "package version is not installed"},
      {"nothing", "1.0.0", "package version is not installed"},
  };
  // Every removal here is refused and so must change nothing, which lets the cases share one
  // manager in any order.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(m.remove_package_version(c.id, c.version, &error)) << c.id << "@" << c.version;
    EXPECT_EQ(error, c.error) << c.id << "@" << c.version;
  }
  EXPECT_TRUE(fs::exists(r.path("installed/lib/1.0.0/manifest.toml")));
  // A package with no feature on blocks nothing: "idle" accepts lib 2.0.0 but is off.
  m.selection["lib"].features["f"].enabled = ModFeatureState::kOff;
  std::string error;
  EXPECT_TRUE(m.remove_package_version("lib", "2.0.0", &error)) << error;
  // at() would throw if the id were gone, so this also checks that lib stays in the catalog with
  // its other version.
  EXPECT_EQ(m.catalog.at("lib").count("2.0.0"), 0u);
  EXPECT_TRUE(fs::exists(r.path("installed/lib/1.0.0/manifest.toml"))) << "the other version keeps the folder";
}

}  // namespace
