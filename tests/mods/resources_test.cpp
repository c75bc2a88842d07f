// Feature resources on real package folders and disc images: which path a resource stands for,
// generated defaults, and donor media checked against their size and SHA-256.
#include <gtest/gtest.h>

#include <cstring>

#include "mods/feature_resources.h"
#include "mods/package_files.h"
#include "mods_root_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace CorvaelV4;
using mods_test::feature;
using mods_test::ModsRoot;

// Returns one manifest table for feature "f", with the id doubling as the label. The text in extra
// is appended as it stands, so it must end with its own newline, or the next table header would
// join its last line.
std::string resource(const std::string& id, const std::string& extra) {
  return "[[resource]]\nfeature = \"f\"\nid = \"" + id + "\"\nlabel = \"" + id + "\"\n" + extra;
}

// Package "tex": a folder default, a file default, a file where a folder is declared, a default
// that leaves the package by a symbolic link, and a resource without a default.
class ResourcePaths : public ::testing::Test {
 protected:
  // The manifest is written first because put returns the package directory that the later steps
  // fill. For "wrong", the folder format points at one.bin, which exists but is a file.
  void SetUp() override {
    pkg_dir = r.put("installed", "tex", "1.0.0",
                    feature("f") + resource("pack", "format = \"folder\"\ndefault = \"pack\"\n") +
                        resource("one", "default = \"one.bin\"\n") +
                        resource("wrong", "format = \"directory\"\ndefault = \"one.bin\"\n") +
                        resource("escape", "format = \"folder\"\ndefault = \"outside\"\n") +
                        resource("gen", "format = \"folder\"\n"));
    fs::create_directories(pkg_dir / "pack");
    r.write("installed/tex/1.0.0/one.bin", "1");
    fs::create_directories(r.path("elsewhere"));
    // The link itself sits inside the package while its target does not, so comparing path text
    // alone would accept "outside". Only following the link shows that it leaves.
    fs::create_directory_symlink(r.path("elsewhere"), pkg_dir / "outside");
    m = r.load();
  }
  ModsRoot r;
  fs::path pkg_dir;
  ModPackageManager m;
};

TEST_F(ResourcePaths, ChosenThenPackagedThenGenerated) {
  std::string error;
  // A generated default is registered for the resources with a packaged default too. The calls
  // succeed, so the expectations below show which source is used, not which one happens to exist.
  for (const char* id : {"pack", "one", "wrong", "escape", "gen"})
    ASSERT_TRUE(set_generated_resource_default(m, "tex", "f", id, fs::path("cache") / id, &error)) << error;
  EXPECT_EQ(resolve_feature_resource_path(m, "tex", "f", "pack"), pkg_dir / "pack");
  EXPECT_EQ(resolve_feature_resource_path(m, "tex", "f", "one"), pkg_dir / "one.bin");
  // A packaged default that is unusable gives nothing, not the generated default.
  EXPECT_EQ(resolve_feature_resource_path(m, "tex", "f", "wrong"), fs::path());
  EXPECT_EQ(resolve_feature_resource_path(m, "tex", "f", "escape"), fs::path());
  // The default was stored as the relative path cache/gen and comes back joined to the mods root.
  EXPECT_EQ(resolve_feature_resource_path(m, "tex", "f", "gen"), fs::absolute(r.path("cache/gen")));
  EXPECT_EQ(resolve_feature_resource_path(m, "tex", "f", "missing"), fs::path());
  // A chosen path wins; an empty choice counts as none.
  m.selection["tex"].features["f"].resources["pack"] = "/chosen";
  m.selection["tex"].features["f"].resources["gen"] = "";
  // Nothing here creates /chosen, and the path is still returned: resolving hands back the user's
  // choice without asking whether it exists.
  EXPECT_EQ(resolve_feature_resource_path(m, "tex", "f", "pack"), fs::path("/chosen"));
  EXPECT_EQ(resolve_feature_resource_path(m, "tex", "f", "gen"), fs::absolute(r.path("cache/gen")));
  // An unknown package or feature gives an empty path, just as the unknown resource id does above.
  EXPECT_EQ(resolve_feature_resource_path(m, "nobody", "f", "pack"), fs::path());
  EXPECT_EQ(resolve_feature_resource_path(m, "tex", "nofeature", "pack"), fs::path());
}

// An absolute path, an empty path and an unknown resource share one message. The other rows are
// judged on the path's parts as written: "a/../b" would normalise to b and "./a" to a, yet both
// are refused, and "a/" ends in an empty part.
TEST_F(ResourcePaths, GeneratedDefaultRefusals) {
  struct Case {
    const char* resource;
    const char* path;
    const char* message;
  } cases[] = {
      {"gen", "/abs/path", "invalid generated resource default"},
      {"gen", "", "invalid generated resource default"},
      {"nope", "cache", "invalid generated resource default"},
      {"gen", "a/../b", "generated resource default must stay relative to mods root"},
      {"gen", "./a", "generated resource default must stay relative to mods root"},
      {"gen", "a/", "generated resource default must stay relative to mods root"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(set_generated_resource_default(m, "tex", "f", c.resource, c.path, &error)) << c.path;
    EXPECT_EQ(error, c.message) << c.path;
  }
  // None of the refused calls may leave an entry behind. The fixture is built anew for this test,
  // so defaults registered by the other one cannot show up here.
  EXPECT_TRUE(m.generated_resource_defaults.empty());
}

TEST(SharedSources, BindingWinsAndOnlySelectedPackagesAreAsked) {
  ModsRoot r;
  // The three packages declare the same resource and name the same source, so whatever answers for
  // "donor-disc" in one of them can serve the others.
  const std::string donor = feature("f") + resource("donor", "input_only = true\nshared_source = \"donor-disc\"\n");
  for (const char* id : {"a", "b", "c"}) r.put("installed", id, "1.0.0", donor, "prepare = \"maker\"\n");
  r.write("disc.bin", "disc");
  ModPackageManager m = r.load();
  std::string error;
  // Without a binding, the first selected package with a usable path for the source answers.
  m.selection["b"].features["f"].resources["donor"] = "/b-choice";
  // Package a has no choice of its own, and the answer comes from b's choice through the shared
  // source name.
  EXPECT_EQ(resolve_feature_resource_path(m, "a", "f", "donor"), fs::path("/b-choice"));
  // Package b stays in the catalog. Losing its selection entry is enough to stop it from answering
  // for a.
  m.selection.erase("b");
  EXPECT_EQ(resolve_feature_resource_path(m, "a", "f", "donor"), fs::path());

  // Choosing a file for a resource with a shared source stores a binding under the source's name,
  // not a choice under package c.
  ASSERT_TRUE(m.select_feature_resource("c", "f", "donor", r.path("disc.bin").string(), &error)) << error;
  EXPECT_EQ(m.source_bindings.at("donor-disc"), r.path("disc.bin"));
  // Either no entry for c or an entry without features is accepted. The count test comes first
  // because at() throws on a missing key.
  EXPECT_TRUE(m.selection.count("c") == 0 || m.selection.at("c").features.empty());
  // Package a now has a choice of its own, and the binding still comes first for it.
  m.selection["a"].features["f"].resources["donor"] = "/a-choice";
  EXPECT_EQ(resolve_feature_resource_path(m, "a", "f", "donor"), r.path("disc.bin"));
  EXPECT_EQ(resolve_feature_resource_path(m, "b", "f", "donor"), r.path("disc.bin"));
  // The path cache/x is relative and well formed, so the refusal is due to the resource, which is
  // input-only and tied to a shared source.
  EXPECT_FALSE(set_generated_resource_default(m, "a", "f", "donor", "cache/x", &error));
  EXPECT_EQ(error, "invalid generated resource default");
}

// ---- Donor media --------------------------------------------------------------------------------

std::vector<uint8_t> iso_volume(uint32_t sectors, uint32_t volume_size) {
  // The real length comes from sectors, while volume_size is only what the descriptor claims, so a
  // test can make the two disagree. At least 17 sectors are needed, since the descriptor is
  // written into sector 16 without a bounds check.
  std::vector<uint8_t> user(sectors * 2048u);
  // Adding i / 2048 makes the sectors differ: 7 * 2048 is a multiple of 256, so without it they
  // would all be the same. Sector 0 starts with 0 and sector 1 with 1, so swapped sectors change
  // the digest.
  for (size_t i = 0; i < user.size(); ++i) user[i] = static_cast<uint8_t>(i * 7 + i / 2048);
  // ISO 9660 puts the primary volume descriptor in sector 16, at byte 32768. The pattern is
  // cleared there so that the unset fields read as zero.
  uint8_t* pvd = user.data() + 16 * 2048;
  std::memset(pvd, 0, 2048);
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  // The volume size is stored twice, little-endian at 80 to 83 and big-endian at 84 to 87. For 20,
  // byte 80 and byte 87 hold 0x14 and the other six hold 0.
  for (int k = 0; k < 4; ++k) {
    pvd[80 + k] = static_cast<uint8_t>(volume_size >> (8 * k));
    pvd[87 - k] = static_cast<uint8_t>(volume_size >> (8 * k));
  }
  // The logical block size, 2048 or 0x0800, is also stored in both byte orders: 00 08, then 08 00.
  pvd[128] = 0x00, pvd[129] = 0x08, pvd[130] = 0x08, pvd[131] = 0x00;
  return user;
}

// Raw 2352-byte sectors (mode 2 form 1 layout) around the user bytes, then audio sectors.
std::vector<uint8_t> raw_image(const std::vector<uint8_t>& user, uint32_t audio_sectors, uint8_t mode = 2) {
  std::vector<uint8_t> out;
  for (size_t s = 0; s < user.size() / 2048; ++s) {
    uint8_t sector[2352] = {};
    // The sync pattern is a zero, ten 0xFF bytes and a zero. The sector address, subheader and
    // error-correction bytes stay zero, so these images suit only a reader that does not check
    // them.
    std::memset(sector + 1, 0xFF, 10);
    sector[15] = mode;
    // Mode 1 user data follows 12 sync and 4 header bytes. Mode 2 has 8 subheader bytes more,
    // hence 24, and a mode value other than 1, such as 0, gets that layout too.
    std::memcpy(sector + (mode == 1 ? 16 : 24), user.data() + s * 2048, 2048);
    out.insert(out.end(), sector, sector + 2352);
  }
  out.resize(out.size() + audio_sectors * 2352u, 0x55);
  return out;
}

std::string sha(const std::vector<uint8_t>& b) { return sha256_hex(b.data(), b.size()); }

// Folds the outcome into one string that a test can compare: "ok", the error text, or a complaint
// when buffer and result disagree.
std::string load(const fs::path& path, const std::string& format, uint64_t size, const std::string& digest,
                 ModResourceBuffer* kept = nullptr) {
  // The buffer starts non-null and the error starts as "stale", so a failing call that forgets to
  // reset the one or set the other is noticed.
  ModResourceBuffer out = std::make_shared<std::vector<uint8_t>>(1);
  std::string error = "stale";
  const bool ok = load_donor_media(path, format, size, digest, out, &error);
  if (ok != (out != nullptr)) return "buffer does not follow the result";
  if (kept) *kept = out;
  return ok ? "ok" : error;
}

TEST(DonorMedia, CookedIsoLoadsAndItsRefusals) {
  corvael_test::TempDir d;
  const std::vector<uint8_t> user = iso_volume(20, 20);
  ASSERT_TRUE(corvael_test::write_file(d.file("donor.iso"), user.data(), user.size()));
  ModResourceBuffer buf;
  EXPECT_EQ(load(d.file("donor.iso"), "psx-disc", user.size(), sha(user), &buf), "ok");
  EXPECT_EQ(*buf, user);
  // The file holds 20 * 2048 = 40960 bytes and 43008 are declared. The digest is right, so only
  // the size can be refused.
  EXPECT_EQ(load(d.file("donor.iso"), "psx-disc", user.size() + 2048, sha(user)),
            "donor data-track size does not match");
  EXPECT_EQ(load(d.file("donor.iso"), "psx-disc", user.size(), std::string(64, '0')),
            "donor SHA-256 does not match");
  EXPECT_EQ(load(d.file("absent.iso"), "psx-disc", user.size(), sha(user)), "cannot open donor disc");

  // The descriptor claims 19 * 2048 = 38912 bytes, while the file and the declared size both have
  // 40960.
  std::vector<uint8_t> small = iso_volume(20, 19);  // volume smaller than the track
  ASSERT_TRUE(corvael_test::write_file(d.file("small.iso"), small.data(), small.size()));
  EXPECT_EQ(load(d.file("small.iso"), "psx-disc", small.size(), sha(small)), "donor data-track size does not match");
  std::vector<uint8_t> not_iso = user;
  // Byte 130 is the high byte of the big-endian copy, which now reads 0x0400. The little-endian
  // copy still says 2048, so one wrong copy is enough for a refusal.
  not_iso[16 * 2048 + 130] = 0x04;  // 1024-byte blocks
  ASSERT_TRUE(corvael_test::write_file(d.file("blocks.iso"), not_iso.data(), not_iso.size()));
  EXPECT_EQ(load(d.file("blocks.iso"), "psx-disc", not_iso.size(), sha(not_iso)),
            "donor disc is not a 2048-byte ISO9660 volume");
}

TEST(DonorMedia, RawDataTrackBeforeAnAudioTrack) {
  corvael_test::TempDir d;
  const std::vector<uint8_t> user = iso_volume(20, 20);
  const std::vector<uint8_t> raw = raw_image(user, 160);
  ASSERT_TRUE(corvael_test::write_file(d.file("d.bin"), raw.data(), raw.size()));
  // Cue times are minutes, seconds and frames, with 75 frames to a second. Track 2 has its INDEX
  // 00 at sector 20 and its INDEX 01 at 2 * 75 + 20 = 170, so the data track must end at 20,
  // before the pregap.
  ASSERT_TRUE(corvael_test::write_file(d.file("d.cue"),
                                       "FILE \"d.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                       "  TRACK 02 AUDIO\n    INDEX 00 00:00:20\n    INDEX 01 00:02:20\n"));
  ModResourceBuffer buf;
  EXPECT_EQ(load(d.file("d.cue"), "psx-disc", user.size(), sha(user), &buf), "ok");
  EXPECT_EQ(*buf, user);
  // The image has 20 + 160 = 180 sectors, but audio sectors do not count towards the data-track
  // size.
  EXPECT_EQ(load(d.file("d.cue"), "psx-disc", 180 * 2048, sha(user)), "donor data-track size does not match");

  // User bytes, size and digest are those of the good volume. Only the mode byte, 0 in place of 1
  // or 2, causes the refusal.
  const std::vector<uint8_t> odd = raw_image(user, 0, 0);
  ASSERT_TRUE(corvael_test::write_file(d.file("mode0.bin"), odd.data(), odd.size()));
  EXPECT_EQ(load(d.file("mode0.bin"), "psx-disc", user.size(), sha(user)), "donor volume contains a non-data sector");
}

TEST(DonorMedia, PlainFilesAndDeclaredIdentity) {
  corvael_test::TempDir d;
  const std::vector<uint8_t> bytes(4000, 0x42);
  ASSERT_TRUE(corvael_test::write_file(d.file("f.bin"), bytes.data(), bytes.size()));
  std::vector<uint8_t> longer = bytes;
  // The first 4000 bytes still match the digest, so this shows that a longer file is refused and
  // not cut to the declared size.
  longer.push_back(0);
  ASSERT_TRUE(corvael_test::write_file(d.file("long.bin"), longer.data(), longer.size()));
  const std::string h = sha(bytes);
  // 536870913 is 512 MiB plus one byte. The digest of 64 'A's has the right length and consists of
  // hex digits, so its refusal shows that upper case is not accepted.
  struct Case {
    const char* file;
    const char* format;
    uint64_t size;
    std::string digest;
    std::string result;
  } cases[] = {
      {"f.bin", "file", 4000, h, "ok"},
      {"long.bin", "file", 4000, h, "donor file size does not match"},
      {"f.bin", "file", 0, h, "invalid donor size or SHA-256"},
      {"f.bin", "file", 536870913, h, "invalid donor size or SHA-256"},
      {"f.bin", "file", 4000, std::string(64, 'A'), "invalid donor size or SHA-256"},
      {"f.bin", "folder", 4000, h, "unsupported donor media format"},
      {"f.bin", "directory", 4000, h, "unsupported donor media format"},
  };
  for (const Case& c : cases) EXPECT_EQ(load(d.file(c.file), c.format, c.size, c.digest), c.result) << c.result;
  // A missing plain file reports the system's own text, unlike a missing disc. Building the
  // expected text from the error code keeps the test independent of the platform's wording.
  EXPECT_EQ(load(d.file("absent.bin"), "file", 4000, h),
            std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST(DonorMedia, VerifiedResourceCacheLoadsOnce) {
  ModsRoot r;
  const std::vector<uint8_t> bytes(3000, 0x17);
  r.put("installed", "v", "1.0.0",
        feature("f") + resource("donor", "size = 3000\nsha256 = \"" + sha(bytes) + "\"\n"));
  r.write("donor.bin", std::string(bytes.begin(), bytes.end()));
  ModPackageManager m = r.load();
  const ModPackage& p = *m.find_package_version("v", "");
  // This entry is never stored in the manager, so the donor path can only come from the entry
  // passed to the call.
  ModSelection entry;
  ModVerifiedResourceCache cache;
  ModResourceBuffer first, second;
  std::string error;
  EXPECT_FALSE(load_verified_resource(cache, p, entry, p.resources[0], first, &error));
  // A failed load must leave nothing in the cache, so that the same resource can be tried again
  // once a path is chosen.
  EXPECT_TRUE(cache.empty());
  entry.features["f"].resources["donor"] = r.path("donor.bin").string();
  ASSERT_TRUE(load_verified_resource(cache, p, entry, p.resources[0], first, &error)) << error;
  // With the file gone, the second load can succeed only from the cache.
  fs::remove(r.path("donor.bin"));
  ASSERT_TRUE(load_verified_resource(cache, p, entry, p.resources[0], second, &error)) << error;
  // Both callers hold the same buffer, not equal copies, so a change made through one would be
  // seen by the other.
  EXPECT_EQ(first.get(), second.get());
}

}  // namespace
