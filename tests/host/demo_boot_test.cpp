// The boot ROM booted in-process through the real start-up (host_main, headless), with and without
// the demo disc: the boot's TTY lines in order, and VRAM after 120 frames against golden hashes.
// A mismatch writes the VRAM as a PNG into the test's output folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bios_image.h"
#include "host/frame_callback.h"
#include "host/startup.h"
#include "support/test_support.h"
#include "tests/host/demo_support.h"

namespace {

using corvael_test::env;

struct Boot {
  int status = -1;
  std::string tty;
  std::string vram_sha256;
  std::vector<uint16_t> vram;
};

// Where the boot ROM comes from: --bios, or a copy beside the program found by the start-up.
// UserImageBeside: a user's image under a usual name (the boot ROM with its last padding byte
// changed), run on the user back end.
enum class RomAt { Option, BootRomBeside, OpenBiosBeside, UserImageBeside };

Boot boot(bool with_disc, RomAt rom = RomAt::Option) {
  corvael_test::TempDir dir;
  std::vector<std::string> args = {dir.file("corvael"), "--headless"};
  if (rom == RomAt::Option) {
    args.insert(args.end(), {"--bios", env("DEMO_BOOT_ROM")});
  } else {
    std::vector<uint8_t> bytes;
    corvael_test::read_file(env("DEMO_BOOT_ROM"), bytes);
    std::filesystem::create_directories(dir.file("bios"));
    if (rom == RomAt::UserImageBeside) bytes.back() ^= 0xFF;
    const char* name = rom == RomAt::BootRomBeside    ? "bios/corvael-boot.bin"
                       : rom == RomAt::OpenBiosBeside ? "bios/openbios.bin"
                                                      : "bios/SCPH1001.BIN";
    corvael_test::write_file(dir.file(name), bytes.data(), bytes.size());
  }
  if (with_disc) args.insert(args.end(), {"--disc", env("DEMO_DISC_CUE")});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  DemoHookConfig config;
  config.stop_frame = 120;
  demo_hook_install(config);
  // Each run starts as in a fresh process: the TTY ring empty, no disc left mounted by an earlier
  // run (the drive reset keeps the mounted disc when it is given none), PSX_HOLD_PADS not read yet.
  bios_tty_reset();
  demo_unmount_disc();
  g_host_frame.hold_ports = -1;
  Boot b;
  b.status = host_main(int(args.size()), argv.data());
  static char tail[16384];
  uint64_t total = 0;
  const size_t n = bios_tty_tail(tail, sizeof tail, &total);
  b.tty.assign(tail, n);
  b.vram_sha256 = demo_hook_result().vram_sha256;
  b.vram = demo_hook_result().vram;
  return b;
}

// Each expected line appears after the previous one.
void expect_lines_in_order(const std::string& tty, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = tty.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing (in order): \"" << line << "\"\n--- TTY ---\n" << tty;
    at = found + line.size();
  }
}

void expect_vram(const Boot& b, const char* golden, const char* name) {
  ASSERT_EQ(b.vram.size(), 1024u * 512u) << "the run ended before frame 120";
  if (b.vram_sha256 == golden) return;
  const std::string out = (env("DEMO_OUT_DIR").empty() ? std::string(".") : env("DEMO_OUT_DIR")) + "/" + name;
  demo_png_write(out, demo_vram_rgb(b.vram.data(), 0, 0, 1024, 512), 1024, 512);
  ADD_FAILURE() << "VRAM after 120 frames differs: " << b.vram_sha256 << " (golden " << golden
                << "); the actual VRAM is in " << out;
}

TEST(DemoBoot, WithoutDiscRunsTheDemoStoredInTheRom) {
  const Boot b = boot(false);
  EXPECT_EQ(b.status, 0);
  expect_lines_in_order(b.tty, {"corvael boot ROM", "boot ROM: no disc", "boot ROM: running the built-in demo",
                                "boot ROM: starting program at 80010000 (sp 801ffff0)", "demo: start",
                                "demo: frame 0", "demo: frame 60"});
  expect_vram(b, "07613274d819a1264166ddfefac79423c224d6fda102659ad390252020116fef", "demo_boot_rom_vram.png");
}

TEST(DemoBoot, WithTheDemoDiscBootsDemoExeThroughSystemCnf) {
  const Boot b = boot(true);
  EXPECT_EQ(b.status, 0);
  expect_lines_in_order(b.tty, {"corvael boot ROM", "boot ROM: booting cdrom:\\DEMO.EXE",
                                "boot ROM: starting program at 80010000 (sp 801ffff0)", "demo: start",
                                "demo: frame 0", "demo: frame 60"});
  EXPECT_EQ(b.tty.find("built-in demo"), std::string::npos) << b.tty;
  expect_vram(b, "35dbbe16fa0ac3d2e44210706b52c3b86e9da6e6f0f13c36849b9c7e19a09d75", "demo_boot_disc_vram.png");
}

// Pad 1 polled through SIO0: Cross held from the start switches the palette once.
TEST(DemoBoot, CrossOnPadOneSwitchesTheColours) {
  setenv("PSX_HOLD_PADS", "BFFF", 1);  // active-low buttons: bit 14 is Cross
  const Boot b = boot(false);
  EXPECT_EQ(b.status, 0);
  unsetenv("PSX_HOLD_PADS");
  expect_vram(b, "afdf7b8e9f93956e9679e4f18715bd1db5c6215a3daf0d5ee5e32413519be87e", "demo_boot_cross_vram.png");
}

// Without --bios the start-up runs the image beside the program: the open-source build when it
// is there, else the boot ROM; a user's image under a usual name is adopted and boots the same.
TEST(DemoBoot, WithoutBiosOptionTheImageBesideTheProgramBootsTheDisc) {
  for (RomAt at : {RomAt::BootRomBeside, RomAt::OpenBiosBeside, RomAt::UserImageBeside}) {
    const std::string file = at == RomAt::BootRomBeside    ? "/bios/corvael-boot.bin"
                             : at == RomAt::OpenBiosBeside ? "/bios/openbios.bin"
                                                           : "/bios/SCPH1001.BIN";
    SCOPED_TRACE(file);
    testing::internal::CaptureStdout();
    const Boot b = boot(true, at);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.status, 0);
    const size_t at_line = out.find("corvael runtime: loading BIOS from ");
    ASSERT_NE(at_line, std::string::npos) << out;
    const std::string line = out.substr(at_line, out.find('\n', at_line) - at_line);
    EXPECT_NE(line.find(file), std::string::npos) << line;  // a later run in this process says " (rematch)"
    expect_lines_in_order(b.tty, {"corvael boot ROM", "boot ROM: booting cdrom:\\DEMO.EXE", "demo: start",
                                  "demo: frame 60"});
  }
}

}  // namespace
