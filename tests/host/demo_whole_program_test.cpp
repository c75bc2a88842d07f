// The demo executable and the boot ROM's kernel translated ahead of time by the shard generator's
// whole-program mode, built into a library with their dispatch tables and run natively by the real
// program (the demo probe, which installs those tables): after 600 frames its VRAM equals an
// interpreted run's, and the kernel's translation runs only on the very image it was made from.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/hash.h"
#include "support/test_support.h"
#include "tools/shardgen/whole_program.h"

namespace {

using corvael_test::env;

struct ProbeRun {
  int status = -1;
  std::string out, vram;
  unsigned long long interpreted = 0;
  unsigned long long bios_calls = 0;  // calls of translated kernel functions
  int kernel_bound = -1;
};

ProbeRun probe(const std::string& dir, const std::string& vars, const std::string& rom = env("DEMO_BOOT_ROM")) {
  ProbeRun r;
  const std::string log = dir + "/run.log";
  const std::string command = "cd '" + dir + "' && SDL_VIDEO_DRIVER=dummy SDL_AUDIO_DRIVER=dummy " + vars + " '" +
                              env("DEMO_PROBE") + "' --headless --bios '" + rom + "' > '" + log +
                              "' 2>&1";
  const int rc = std::system(command.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = corvael_test::read_text(log);
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex("vram=([0-9a-f]+)"))) r.vram = m[1];
  if (std::regex_search(r.out, m, std::regex("interpreted dispatches=([0-9]+)"))) r.interpreted = std::stoull(m[1]);
  if (std::regex_search(r.out, m, std::regex("bios table calls=([0-9]+) kernel bound=([0-9])"))) {
    r.bios_calls = std::stoull(m[1]);
    r.kernel_bound = std::stoi(m[2]);
  }
  return r;
}

std::vector<uint8_t> exe_file(uint32_t pc0, uint32_t t_addr, uint32_t t_size, size_t body) {
  std::vector<uint8_t> f(2048 + body, 0);
  std::memcpy(f.data(), "PS-X EXE", 8);
  std::memcpy(f.data() + 0x10, &pc0, 4);
  std::memcpy(f.data() + 0x18, &t_addr, 4);
  std::memcpy(f.data() + 0x1C, &t_size, 4);
  return f;
}

TEST(WholeProgram, ExeHeaderIsCheckedBeforeAnythingIsTranslated) {
  struct Case {
    std::vector<uint8_t> file;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {exe_file(0x80010000, 0x80010000, 0x800, 0x800), nullptr},
      {std::vector<uint8_t>(100, 0), "not a PS-X EXE"},
      {exe_file(0x80010000, 0x80010000, 0x800, 0x7FC), "shorter than its text"},
      {exe_file(0x80020000, 0x80010000, 0x800, 0x800), "entry point outside"},
      {exe_file(0x80010000, 0x80010000, 0, 0), "out of range"},
      {exe_file(0x807FF800, 0x807FF800, 0x1000, 0x1000), "does not fit"},
  };
  for (const Case& c : cases) {
    shardgen::ExeImage exe;
    std::string error;
    EXPECT_EQ(shardgen::parse_psx_exe(c.file, &exe, &error), c.error == nullptr) << error;
    if (c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// A boot ROM without our kernel layout record (a retail image, say) is refused by name; a record
// whose addresses leave the image is refused too.
TEST(WholeProgram, KernelLayoutIsReadOnlyFromOurBootRom) {
  std::vector<uint8_t> rom;
  ASSERT_TRUE(corvael_test::read_file(env("DEMO_BOOT_ROM"), rom));
  shardgen::KernelImage kernel;
  std::string error;
  ASSERT_TRUE(shardgen::parse_kernel_layout(rom, &kernel, &error)) << error;
  EXPECT_EQ(kernel.vma, 0x80000000u);
  EXPECT_GT(kernel.entries.size(), 20u);  // the three vectors and the call tables' functions
  struct Case {
    uint32_t at, value;
    const char* error;
  } cases[] = {
      {0x1A0, 0, "no kernel layout record"},
      {0x1A4, 2, "version 2"},
      {0x1B0, 0x80020000u, "out of range"},          // kernel end past 64 KiB
      {0x1A8, 0xBFC7FFF0u, "out of range"},          // the image runs past the ROM
      {0x1B4, 0x80100000u, "outside the kernel image"},  // the A0h table
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = rom;
    std::memcpy(bad.data() + c.at, &c.value, 4);
    EXPECT_FALSE(shardgen::parse_kernel_layout(bad, &kernel, &error)) << c.error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  rom.pop_back();
  EXPECT_FALSE(shardgen::parse_kernel_layout(rom, &kernel, &error));
  EXPECT_NE(error.find("524288 bytes"), std::string::npos) << error;
}

TEST(WholeProgram, TranslatedDemoAndKernelDrawWhatTheInterpreterDraws) {
  corvael_test::TempDir dir;
  std::vector<uint8_t> bytes, rom;
  ASSERT_TRUE(corvael_test::read_file(env("DEMO_EXE"), bytes));
  ASSERT_TRUE(corvael_test::read_file(env("DEMO_BOOT_ROM"), rom));
  shardgen::ExeImage exe;
  shardgen::KernelImage kernel;
  std::string error;
  ASSERT_TRUE(shardgen::parse_psx_exe(bytes, &exe, &error)) << error;
  ASSERT_TRUE(shardgen::parse_kernel_layout(rom, &kernel, &error)) << error;
  shardgen::WholeProgramResult result;
  ASSERT_TRUE(shardgen::generate_whole_program(exe, dir.path(), 3, &result, &error, &kernel)) << error;
  EXPECT_GT(result.functions, 0u);
  EXPECT_EQ(result.skipped, 0u);
  EXPECT_GT(result.bios_functions, 10u);
  // Only the kernel's wait loop (WaitEvent's) is left to the interpreter, whose idle skip serves it.
  EXPECT_EQ(result.bios_skipped, result.messages.size());
  EXPECT_GE(result.messages.size(), 1u);
  for (const std::string& m : result.messages) EXPECT_NE(m.find("a wait loop at 0x"), std::string::npos) << m;
  const std::string tables = corvael_test::read_text(dir.file("dispatch_tables.cpp"));
  EXPECT_NE(tables.find("0x80010000u, 0x00000000u"), std::string::npos);  // the entry point, at its start
  EXPECT_NE(tables.find("{0x000000A0u, 0, bios_800000A0}"), std::string::npos);  // the A0h vector
  std::vector<std::string> sources{tables};
  for (uint32_t i = 0; i < result.units; ++i)
    sources.push_back(corvael_test::read_text(dir.file("game_functions_" + std::to_string(i) + ".cpp")));
  for (uint32_t i = 0; i < result.bios_units; ++i)
    sources.push_back(corvael_test::read_text(dir.file("bios_functions_" + std::to_string(i) + ".cpp")));
  shardgen::Toolchain tc;
  tc.optimise = "-O1";
  tc.include_dirs = {CORVAEL_SOURCE_DIR, CORVAEL_GENERATED_INCLUDE_DIR};
  ASSERT_TRUE(shardgen::compile_shard(tc, sources, dir.file("tables.so"), &error)) << error;

  const std::string vars = "DEMO_STOP_FRAME=600 DEMO_TABLES_SO='" + dir.file("tables.so") + "' DEMO_TEXT_EXE='" +
                           env("DEMO_EXE") + "'";
  const ProbeRun native = probe(dir.path(), vars);
  const ProbeRun interp = probe(dir.path(), "DEMO_STOP_FRAME=600");
  // Another image (one byte of the ROM's padding changed: the same kernel, another CRC-32) must
  // not run the translation made from ours.
  std::vector<uint8_t> other = rom;
  other.back() ^= 0x5A;
  ASSERT_TRUE(corvael_test::write_file(dir.file("other.bin"), other.data(), other.size()));
  const ProbeRun foreign = probe(dir.path(), vars, dir.file("other.bin"));
  ASSERT_EQ(native.status, 0) << native.out;
  ASSERT_EQ(interp.status, 0) << interp.out;
  ASSERT_EQ(foreign.status, 0) << foreign.out;
  EXPECT_NE(native.out.find("translated tables game="), std::string::npos) << native.out;
  EXPECT_LT(native.interpreted, interp.interpreted);  // the translated functions ran in their place
  EXPECT_EQ(native.kernel_bound, 1) << native.out;
  EXPECT_GT(native.bios_calls, 100u) << native.out;  // printf, the events, the vectors...
  EXPECT_EQ(foreign.kernel_bound, 0) << foreign.out;
  EXPECT_EQ(foreign.bios_calls, 0u) << foreign.out;
  // The start-up says which: the player sees whether the BIOS runs translated.
  EXPECT_NE(native.out.find("translated BIOS: " + std::to_string(result.bios_functions) + " kernel functions"),
            std::string::npos) << native.out;
  // It names the loaded image's CRC-32 first, then the one the translation was made from.
  const size_t bios_bytes = std::min<size_t>(rom.size(), 524288);  // what the program loads
  char off_line[160];
  std::snprintf(off_line, sizeof off_line,
                "translated BIOS: off (this BIOS is not the boot ROM it was made from: CRC-32 %08X, not %08X;",
                crc32_buffer(other.data(), bios_bytes), crc32_buffer(rom.data(), bios_bytes));
  EXPECT_NE(foreign.out.find(off_line), std::string::npos) << foreign.out;
  ASSERT_FALSE(interp.vram.empty()) << interp.out;
  EXPECT_EQ(native.vram, interp.vram);
  EXPECT_EQ(foreign.vram, interp.vram);
}

}  // namespace
