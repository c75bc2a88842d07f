// The boot ROM booted in-process through the real start-up (host_main, headless), with and without
// the demo disc: the boot's TTY lines in order, and VRAM after 120 frames against golden hashes.
// A mismatch writes the VRAM as a PNG into the test's output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "assets/bios/boot_font.h"
#include "core/bios_image.h"
#include "host/frame_callback.h"
#include "host/startup.h"
#include "savestate/osd.h"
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

Boot boot(bool with_disc, RomAt rom = RomAt::Option, const std::string& disc = "",
          const std::vector<std::string>& more = {}) {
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
  if (with_disc) args.insert(args.end(), {"--disc", disc.empty() ? env("DEMO_DISC_CUE") : disc});
  args.insert(args.end(), more.begin(), more.end());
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

// Text the boot ROM drew with its font: the characters of the line at (x, y) in VRAM, trailing
// blanks dropped; the first cell that is no glyph ends it.
std::string screen_line(const std::vector<uint16_t>& vram, int x, int y) {
  std::string out;
  for (int c = 0; c < BOOT_SCREEN_COLUMNS; ++c) {
    unsigned char rows[8] = {};
    for (int r = 0; r < 8; ++r)
      for (int px = 0; px < 8; ++px)
        if (vram[size_t(y + r) * 1024 + size_t(x + c * 8 + px)] == BOOT_SCREEN_INK) rows[r] |= uint8_t(0x80 >> px);
    const BootGlyph* g = std::find_if(std::begin(boot_font), std::end(boot_font),
                                      [&](const BootGlyph& f) { return std::memcmp(f.rows, rows, 8) == 0; });
    if (g == std::end(boot_font)) break;
    out += g->c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The demo disc's data track as a plain 2048-byte-sector image (the user data of each raw Mode 2
// Form 1 sector), which the damaged copies below change.
std::vector<uint8_t> demo_disc_iso() {
  const std::string bin =
      (std::filesystem::path(env("DEMO_DISC_CUE")).parent_path() / "corvael-demo (Track 1).bin").string();
  std::vector<uint8_t> raw, iso;
  corvael_test::read_file(bin, raw);
  for (size_t at = 0; at + 2352 <= raw.size(); at += 2352) iso.insert(iso.end(), &raw[at + 24], &raw[at + 24 + 2048]);
  return iso;
}

// Damaged discs start as the console would run them (the boot ROM tries), but the start names
// the disc and the reason in one line, and the boot ROM shows its reason on the screen in place
// of the built-in demo, which is for an empty drive.
TEST(DemoBoot, ADamagedDiscIsNamedAtStartAndItsReasonShownInPlaceOfTheDemo) {
  const std::vector<uint8_t> good = demo_disc_iso();
  ASSERT_GT(good.size(), 24u * 2048);
  const size_t root = corvael_test::iso_root_offset(good), cnf = corvael_test::iso_root_record(good, "SYSTEM.CNF");
  ASSERT_NE(cnf, 0u);
  const size_t cnf_extent = cnf + 2;
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    const char* line;    // what the start says of the disc, after "corvael: disc <file>: "
    const char* screen;  // the boot ROM's reason on the screen
  };
  const Case cases[] = {
      {"a root \".\" record of 240 bytes", root, {0xF0}, "has a \".\" entry of the wrong length",
       "THE ROOT DIRECTORY IS DAMAGED: ITS . ENTRY HAS THE WRONG LENGTH"},
      {"SYSTEM.CNF past the image's end", cnf_extent, {0xA0, 0x86, 0x01, 0x00},
       "The disc's file SYSTEM.CNF lies at LBA 100000, past the image's end", "DISC READ ERROR AT LBA 100000 (INT5)"},
      {"a root directory of 0xFF bytes", root, std::vector<uint8_t>(2048, 0xFF),
       "does not begin with its own \".\" entry", "THE ROOT DIRECTORY IS DAMAGED: IT DOES NOT BEGIN WITH ITS OWN . ENTRY"},
  };
  corvael_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> iso = good;
    std::copy(c.bytes.begin(), c.bytes.end(), iso.begin() + long(c.at));
    const std::string path = dir.file("damaged.iso");
    ASSERT_TRUE(corvael_test::write_file(path, iso.data(), iso.size()));
    testing::internal::CaptureStderr();
    const Boot b = boot(true, RomAt::Option, path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b.status, 0);
    const size_t at = err.find("corvael: disc " + path + ": ");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(line.find(c.line), std::string::npos) << line;
    EXPECT_NE(line.find("the image is damaged"), std::string::npos) << line;
    expect_lines_in_order(b.tty, {"corvael boot ROM", "boot ROM: the disc cannot be started; the reason is on the screen"});
    EXPECT_EQ(b.tty.find("built-in demo"), std::string::npos) << b.tty;
    ASSERT_EQ(b.vram.size(), 1024u * 512u) << "the run ended before frame 120";
    EXPECT_EQ(screen_line(b.vram, BOOT_SCREEN_X, BOOT_SCREEN_TITLE_Y), BOOT_SCREEN_TITLE);
    std::string shown;
    for (int n = 0; n < BOOT_SCREEN_LINES; ++n) {
      const std::string part = screen_line(b.vram, BOOT_SCREEN_X, BOOT_SCREEN_REASON_Y + n * BOOT_SCREEN_LINE_STEP);
      if (!part.empty()) shown += (shown.empty() ? "" : " ") + part;
    }
    EXPECT_EQ(shown, c.screen) << b.tty;
    // The screen says what the TTY line says.
    std::string upper = b.tty;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
    EXPECT_NE(upper.find("BOOT ROM: " + shown + "\n"), std::string::npos) << b.tty;
  }
}

// A card file that is not a card leaves the card unplugged, and a player in a window learns it
// from the on-screen layer, not only from the terminal: the toast names the slot and the reason.
TEST(DemoBoot, ARefusedCardFileIsToldOnScreen) {
  corvael_test::TempDir cards;
  ASSERT_TRUE(corvael_test::write_file(cards.file("card1.mcd"), std::string(131072, 'x')));
  testing::internal::CaptureStdout();
  const Boot b = boot(false, RomAt::Option, "", {"--memcard-dir", cards.path()});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(b.status, 0);
  EXPECT_NE(out.find("corvael osd: Memory card 1 unplugged: not a memory-card image\n"), std::string::npos) << out;
  EXPECT_STREQ(osd_last_toast(), "Memory card 1 unplugged: not a memory-card image");
  EXPECT_EQ(corvael_test::read_text(cards.file("card1.mcd")), std::string(131072, 'x')) << "the file is left as it is";
}

// A playlist entry too long for the drive (a joined path of 1,024 bytes or more) is skipped by
// the drive without a word; the start names it, with the playlist's line, on the terminal and in
// a toast, and the game starts from the disc in the drive.
TEST(DemoBoot, AnOverLongPlaylistEntryIsNamedWithItsLine) {
  const std::vector<uint8_t> iso = demo_disc_iso();
  corvael_test::TempDir dir;
  const std::string disc = dir.file("Game (Disc 1).iso");
  ASSERT_TRUE(corvael_test::write_file(disc, iso.data(), iso.size()));
  const std::string long_entry = std::string(1100, 'x') + ".iso";
  ASSERT_TRUE(corvael_test::write_file(dir.file("Game.m3u"),
                                       "# the discs\nGame (Disc 1).iso\n" + long_entry + "\nGame (Disc 2).iso\n"));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Boot b = boot(true, RomAt::Option, disc);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(b.status, 0);
  const size_t joined = (std::filesystem::path(dir.path()) / long_entry).string().size();
  EXPECT_NE(err.find("corvael: Game.m3u line 3: the disc path is " + std::to_string(joined) +
                     " bytes, over the 1023 the drive takes; the disc is skipped and later discs move up\n"),
            std::string::npos)
      << err;
  EXPECT_NE(out.find("corvael osd: Disc path too long: Game.m3u line 3\n"), std::string::npos) << out;
  expect_lines_in_order(b.tty, {"corvael boot ROM", "boot ROM: booting cdrom:\\DEMO.EXE", "demo: start"});
}

}  // namespace
