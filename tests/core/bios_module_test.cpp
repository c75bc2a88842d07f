// Compiled BIOS modules: cache path, loader checks, the child build and its progress lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/bios_backend.h"
#include "core/bios_module.h"
#include "core/hash.h"
#include "core/overlay_slots.h"
#include "overlay/overlay_hooks.h"
#include "support/test_support.h"

using corvael_test::TempDir;

namespace {

std::string module_path(const char* name) {
  return corvael_test::build_dir() + "/tests/core/" + name + ".so";
}

void make_exec(const std::string& path, const std::string& text) {
  corvael_test::write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

struct Progress {
  std::vector<std::pair<std::string, double>> seen;
};
// Appends, so both order and repeats stay visible to the test. The text is copied into a
// std::string and need not outlive the call.
void on_progress(void* user, const char* text, double fraction) {
  static_cast<Progress*>(user)->seen.emplace_back(text, fraction);
}

}  // namespace

TEST(BiosModule, CachePathAndProfiles) {
  char path[1400];
  // The folder's 115b1739 is the value the test module returns as its codegen hash; the file name
  // joins the stem and the image CRC in hex.
  ASSERT_TRUE(bios_module_cache_path(path, sizeof path, "/data", "SCPH1001", 0x37157331));
  EXPECT_STREQ(path, "/data/cache/bios/linux-x64/bm2_115b1739_f0/SCPH1001_37157331.so");
  // A 1390-character root plus the fixed cache folders exceeds the 1400-byte buffer, so the call
  // answers false.
  EXPECT_FALSE(bios_module_cache_path(path, sizeof path, std::string(1390, 'r').c_str(), "S", 1));
  EXPECT_STREQ(bios_profile_name(0x37157331, 524288), "SCPH-1001");
  // Size and CRC must both match: one byte short finds no profile even with the known CRC.
  EXPECT_EQ(bios_profile_name(0x37157331, 524287), nullptr);
  EXPECT_EQ(bios_profile_name(0x01020304, 524288), nullptr);
}

TEST(BiosModule, LoaderChecks) {
  char err[256];
  EXPECT_EQ(bios_module_load("/nonexistent/module.so", err, sizeof err), nullptr);
  EXPECT_STREQ(err, "module file missing");
  EXPECT_EQ(bios_module_load(module_path("bios_test_module_abi3").c_str(), err, sizeof err), nullptr);
  EXPECT_STREQ(err, "ABI tag 00000003 != host 00000002");
  // Native code from a file others may write is refused before dlopen.
  TempDir dir;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(corvael_test::read_file(module_path("bios_test_module"), bytes));
  // Working on a copy lets the test change the mode without touching the built module. The same
  // bytes serve for every later load, so only the mode or the host table differs between them.
  const std::string copy = dir.file("m.so");
  corvael_test::write_file(copy, bytes.data(), bytes.size());
  ::chmod(copy.c_str(), 0666);
  EXPECT_EQ(bios_module_load(copy.c_str(), err, sizeof err), nullptr);
  EXPECT_NE(std::string(err).find("writable by others"), std::string::npos) << err;
  ::chmod(copy.c_str(), 0644);
  // Without the overlay pipeline's table the module has no host entry points: refused by name.
  const OverlaySlots saved = g_overlay_slots;
  g_overlay_slots = OverlaySlots{};
  EXPECT_EQ(bios_module_load(copy.c_str(), err, sizeof err), nullptr);
  EXPECT_NE(std::string(err).find("no host callback table"), std::string::npos) << err;
  // A refused module must leave no entry behind in the registry.
  EXPECT_EQ(bios_backend_find("TESTMOD"), nullptr);
  g_overlay_slots = saved;
  install_overlay_slots();  // as the host's start-up does
  const BiosBackend* b = bios_module_load(copy.c_str(), err, sizeof err);
  ASSERT_NE(b, nullptr) << err;
  EXPECT_STREQ(b->descriptor->image_id, "TESTMOD");
  EXPECT_EQ(bios_backend_find("TESTMOD"), b);
  EXPECT_TRUE(bios_backend_has_user());
  // The loaded module counts as a user back end, so the first bundled one is still the built-in.
  EXPECT_EQ(bios_backend_first_bundled(), bios_backend_builtin());
  // Registering twice keeps one entry.
  const uint32_t n = bios_backend_count();
  EXPECT_EQ(bios_backend_register(b), 1);
  EXPECT_EQ(bios_backend_count(), n);
}

TEST(BiosModule, RegistryHoldsEight) {
  // The registry outlives a single test. After the reset only the built-in entry remains, which
  // leaves seven of the eight places free.
  bios_backend_reset();
  // Static storage, because the registry hands back the pointers it was given and may be read
  // after this test ends.
  static psx_bios_image d{};
  static BiosBackend bs[8];
  for (int i = 0; i < 7; ++i) {
    bs[i].descriptor = &d;
    EXPECT_EQ(bios_backend_register(&bs[i]), 1);
  }
  bs[7].descriptor = &d;
  EXPECT_EQ(bios_backend_register(&bs[7]), 0);  // the built-in one is entry 0
  EXPECT_EQ(bios_backend_register(nullptr), 0);
}

TEST(BiosModule, BuildRunsTheScriptAndReportsItsExitStatus) {
  TempDir root;
  std::vector<uint8_t> image(524288, 0xA5);
  // Makes the filler image match a shipped profile by CRC, so no real BIOS is needed; the size of
  // 524288 already fits.
  corvael_test::forge_crc32(image, 0x37157331);
  ASSERT_EQ(crc32_buffer(image.data(), image.size()), 0x37157331u);
  const std::string bios = root.file("bios.bin");
  corvael_test::write_file(bios, image.data(), image.size());
  char err[256];
  // With 0 as the third argument a missing module is only reported; with 1 the call goes on to
  // look for a toolchain.
  EXPECT_EQ(bios_module_build(bios.c_str(), root.path().c_str(), 0, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "not built yet");
  EXPECT_EQ(bios_module_build(bios.c_str(), root.path().c_str(), 1, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "no overlay toolchain beside the executable (or no compiler)");

  const std::string tc = root.file("overlay_toolchain");
  ::mkdir(tc.c_str(), 0755);
  ::mkdir((tc + "/python").c_str(), 0755);
  ::mkdir((tc + "/python/bin").c_str(), 0755);
  ::mkdir((tc + "/tcc").c_str(), 0755);
  // This python3 hands its arguments to /bin/sh, so the .py file below is really a shell script
  // and no Python is needed.
  make_exec(tc + "/python/bin/python3", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
  make_exec(tc + "/bios_module_build.py",
            "echo 'dump: reading'\necho 'emit: x'\necho '  compile: y'\necho 'opcode 0x2F skipped'\n"
            "echo 'other line'\nexit 2\n");
  corvael_test::write_file(tc + "/corvael-bios", "");
  corvael_test::write_file(tc + "/tcc/tcc", "");
  BiosModuleToolchain found;
  EXPECT_EQ(bios_module_toolchain_find(root.path().c_str(), &found), 1);

  Progress p;
  bios_module_set_progress(on_progress, &p);
  testing::internal::CaptureStdout();
  EXPECT_EQ(bios_module_build(bios.c_str(), root.path().c_str(), 1, err, sizeof err), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  // The callback holds a pointer to the local p, so it is removed before p goes out of scope.
  bios_module_set_progress(nullptr, nullptr);
  EXPECT_STREQ(err, "bios_module_build.py exited 2 (see log above)");
  EXPECT_NE(out.find("\n  compile: y\n"), std::string::npos) << out;  // copied unchanged
  EXPECT_NE(out.find("\"--stem\" \"SCPH1001\""), std::string::npos) << out;
  // The starting entry comes before any script output. Of the five echoed lines, "dump:" passes
  // through as text, "emit:" and "compile:" become fixed phrases, the opcode line reports nothing,
  // and the unrecognised line carries -1.0 for no known fraction.
  const std::vector<std::pair<std::string, double>> want = {
      {"Starting the BIOS build\xE2\x80\xA6", 0.02},
      {"dump: reading", 0.05},
      {"Recompiling your BIOS image\xE2\x80\xA6", 0.15},
      {"Compiling the BIOS backend (this is the long step)\xE2\x80\xA6", 0.3},
      {"other line", -1.0}};
  EXPECT_EQ(p.seen, want);
  // The module folder was created for the build.
  struct stat st;
  EXPECT_EQ(::stat((root.path() + "/cache/bios/linux-x64/bm2_115b1739_f0").c_str(), &st), 0);
}

TEST(BiosModule, UnknownImageHasNoProfile) {
  TempDir root;
  std::vector<uint8_t> image(524288, 1);
  const std::string bios = root.file("bios.bin");
  corvael_test::write_file(bios, image.data(), image.size());
  char err[256];
  // The root has no toolchain either, yet the profile message comes back: the image is checked
  // first.
  EXPECT_EQ(bios_module_build(bios.c_str(), root.path().c_str(), 1, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "no shipped profile matches this image (size/CRC)");
  EXPECT_EQ(bios_module_cached(bios.c_str(), root.path().c_str()), 0);
}
