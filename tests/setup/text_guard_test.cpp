// The game-text reference: boot names from SYSTEM.CNF texts, the local EXE and the disc's boot
// executable (the demo disc's DEMO.EXE) handed to the guard. (The built program arming it from
// the demo disc is part of the disc selection tests.)
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cdrom/disc_image.h"
#include "core/bios_image.h"
#include "setup/text_guard.h"
#include "tests/setup/setup_test_util.h"

namespace fs = std::filesystem;
using corvael_test::TempDir;

namespace {

TEST(TextGuard, BootNameFromSystemCnf) {
  struct Case {
    std::string text, name;
  } cases[] = {
      {"BOOT = cdrom:\\GAME_001.23;1\r\nTCB = 4\r\n", "GAME_001.23"},
      {"BOOT=cdrom:/GAME/MAIN.EXE", "MAIN.EXE"},
      {"BOOT = CDROM:\\\\/SLUS_000.01;1", "SLUS_000.01"},
      {"BOOT = cdrom:DIR\\SUB\\X.EXE\tTCB", "X.EXE"},
      {"BOOT = cdrom:\\" + std::string(70, 'A'), std::string(65, 'A')},
      // The cut comes first: the 65th character is a separator, so nothing is left after it.
      {"BOOT = cdrom:" + std::string(64, 'D') + "/NAME.EXE", ""},
      {"BOOT = cdrom:\\", ""},
      {"BOOT = host:\\X.EXE", ""},
      {std::string("BOOT = cdrom:\\A\0B.EXE", 21), "A"},
  };
  for (const Case& c : cases) EXPECT_EQ(system_cnf_boot_name(c.text.data(), c.text.size()), c.name) << c.text;
  // The text ends at its first NUL, even before the key.
  const char early[] = "X\0BOOT = cdrom:\\Y.EXE";
  EXPECT_EQ(system_cnf_boot_name(early, sizeof early - 1), "");
}

struct Armed {
  std::string out;
  std::vector<uint8_t> bytes;
  uint32_t start = 0, end = 0;
  bool armed = false;
};

Armed arm(const std::string& local, const std::string& disc) {
  g_text_image = TextImageRecord{};
  testing::internal::CaptureStdout();
  arm_text_image_guard(local, 0x80010000u, disc);
  Armed a;
  a.out = testing::internal::GetCapturedStdout();
  a.armed = g_text_image.armed;
  a.start = g_text_image.start;
  a.end = g_text_image.end;
  if (a.armed) a.bytes.assign(g_text_image.bytes, g_text_image.bytes + (a.end - a.start));
  return a;
}

// DEMO.EXE as the disc stores it.
std::vector<uint8_t> demo_exe(const std::string& cue) {
  DiscImage img;
  disc_image_init(&img);
  std::vector<uint8_t> bytes;
  if (disc_image_open(&img, cue)) {
    bytes.resize(iso9660_file_size(&img, "DEMO.EXE"));
    bytes.resize(iso9660_read_file(&img, "DEMO.EXE", bytes.data(), (uint32_t)bytes.size()));
  }
  disc_image_destroy(&img);
  return bytes;
}

std::string range(uint32_t lo, uint32_t hi) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08X..0x%08X", lo, hi);
  return buf;
}

// Save states of a run without game.toml are named by the booting executable's entry: the disc's
// boot file, else the executable the built-in ROM carries; neither gives 0.
TEST(BootExeEntry, DiscBootFileThenRomCopyElseNone) {
  TempDir t;
  std::string source;
  EXPECT_EQ(boot_exe_entry(setup_test::env("DEMO_DISC_CUE"), nullptr, 0, &source), 0x80010000u);
  EXPECT_EQ(source, "disc DEMO.EXE");
  std::vector<uint8_t> rom;
  ASSERT_TRUE(corvael_test::read_file(setup_test::env("DEMO_BOOT_ROM"), rom));
  ASSERT_EQ(rom.size(), size_t(kBiosImageSize));
  EXPECT_EQ(boot_exe_entry("", rom.data(), rom.size(), &source), 0x80010000u);
  EXPECT_EQ(source, "boot ROM");
  // A disc whose boot file is not a PS-X EXE, a missing disc and a ROM without one give none.
  EXPECT_EQ(boot_exe_entry(setup_test::fixture("disc.cue"), nullptr, 0, nullptr), 0u);
  EXPECT_EQ(boot_exe_entry(t.file("missing.cue"), rom.data(), rom.size(), nullptr), 0u);
  const std::vector<uint8_t> zeros(4096, 0);
  EXPECT_EQ(boot_exe_entry("", zeros.data(), zeros.size(), nullptr), 0u);
}

TEST(TextGuard, LocalExeThenDiscBootExeThenWarning) {
  TempDir t;
  const std::string demo = setup_test::env("DEMO_DISC_CUE");
  const std::vector<uint8_t> exe = demo_exe(demo);
  ASSERT_GT(exe.size(), 2048u);
  const std::vector<uint8_t> text(exe.begin() + 2048, exe.end());

  // A local EXE larger than its header is the reference.
  std::vector<uint8_t> local(4096);
  for (size_t i = 0; i < local.size(); ++i) local[i] = uint8_t(i * 7);
  corvael_test::write_file(t.file("GAME.EXE"), local.data(), local.size());
  Armed a = arm(t.file("GAME.EXE"), demo);
  EXPECT_EQ(a.out, "corvael: text image guard armed (" + range(0x80010000, 0x80010800) + ", local EXE)\n");
  EXPECT_EQ(a.start, 0x10000u);
  EXPECT_EQ(a.bytes, std::vector<uint8_t>(local.begin() + 2048, local.end()));

  // Exactly 2048 bytes is only a header: the disc's boot EXE (from SYSTEM.CNF) is used.
  local.resize(2048);
  corvael_test::write_file(t.file("GAME.EXE"), local.data(), local.size());
  a = arm(t.file("GAME.EXE"), demo);
  const std::string from_disc =
      "corvael: text image guard armed (" + range(0x80010000, 0x80010000 + (uint32_t)text.size()) + ", disc DEMO.EXE)\n";
  EXPECT_EQ(a.out, from_disc);
  EXPECT_EQ(a.bytes, text);

  // A missing local file, or a folder, whose name the disc has: the disc copy.
  a = arm(t.file("nowhere/DEMO.EXE"), demo);
  EXPECT_EQ(a.out, from_disc);
  fs::create_directories(t.file("DEMO.EXE"));
  EXPECT_EQ(arm(t.file("DEMO.EXE"), demo).out, from_disc);

  const std::string warning =
      "corvael: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) — native text dispatch will be "
      "conservative\n";
  EXPECT_EQ(arm("", "").out, warning);
  EXPECT_FALSE(arm("", t.file("gone.cue")).armed);
  EXPECT_EQ(arm("", t.file("gone.cue")).out, warning);
}

}  // namespace
