// The example package of the mod author's guide (docs/examples/demo-colours), as a player meets
// it: its folder zipped into a .psxmod, installed through the launcher's table (what "Install
// .psxmod" calls), its feature ticked and committed for the demo disc (what PLAY does, writing
// mods/state.toml beside the program), then the program started headless on the boot ROM and the
// demo disc. The demo's first cube palette in RAM holds the guide's colours and the drawn frame
// differs from the stock one in the cube only; with the feature switched off the frame is the
// stock frame again.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bus.h"
#include "host/startup.h"
#include "modrt/launcher_ops.h"
#include "support/test_support.h"
#include "tests/host/demo_support.h"
#include "tests/modrt/modrt_fixture.h"

namespace {

namespace fs = std::filesystem;
using corvael_test::env;

// The stock first palette (red, green, blue as 0x00BBGGRR words) and the guide's replacement
// (orange, purple, teal).
const std::string kStock("\xFF\0\0\0\0\xFF\0\0\0\0\xFF\0", 12);
const std::string kGuide("\xFF\x80\0\0\x80\0\xFF\0\0\x80\x80\0", 12);

// The text rectangle of the first drawing buffer ("CORVAEL DEMO" at 112, 208).
constexpr int kRectX = 104, kRectY = 200, kRectW = 112, kRectH = 24;

// Guest address of the palette: the demo's load address plus its place in the EXE.
uint32_t palette_address() {
  std::vector<uint8_t> exe;
  EXPECT_TRUE(corvael_test::read_file(env("DEMO_EXE"), exe));
  if (exe.size() < 0x800) return 0;
  const uint32_t load = uint32_t(exe[0x18]) | exe[0x19] << 8 | exe[0x1A] << 16 | uint32_t(exe[0x1B]) << 24;
  const std::string bytes(exe.begin(), exe.end());
  const size_t at = bytes.find(kStock);
  EXPECT_NE(at, std::string::npos);
  return at == std::string::npos ? 0 : load + uint32_t(at - 0x800);
}

struct ProgramRun {
  int status = -1;
  std::string out, err;
  std::string palette;  // the 12 bytes at the palette address after the run
  std::string vram_sha256;
  std::vector<uint8_t> text_rect;
};

// build/corvael --headless --bios <boot ROM> --disc <demo disc>, as living in `dir`, for 149 frames: the
// boot ROM starts the demo at about frame 35, and at frame 149 the cube shows its shaded faces.
ProgramRun run_program(const fs::path& dir, uint32_t palette_at) {
  std::vector<std::string> args = {(dir / "corvael").string(), "--headless", "--bios", env("DEMO_BOOT_ROM"),
                                   "--disc", env("DEMO_DISC_CUE")};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  DemoHookConfig config;
  config.stop_frame = 149;
  demo_hook_install(config);
  ProgramRun r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.status = host_main(int(args.size()), argv.data());
  std::fflush(stdout);
  std::fflush(stderr);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  const uint8_t* ram = bus_ram_base() + (palette_at & 0x1FFFFF);
  r.palette.assign(reinterpret_cast<const char*>(ram), 12);
  const DemoHookResult& result = demo_hook_result();
  r.vram_sha256 = result.vram_sha256;
  if (result.vram.size() == 1024u * 512u) r.text_rect = demo_vram_rgb(result.vram.data(), kRectX, kRectY, kRectW, kRectH);
  return r;
}

// The example folder as a .psxmod: every file of it at the archive's top.
std::string build_example_archive(const fs::path& out) {
  const fs::path folder = fs::path(env("CORVAEL_TEST_SOURCE_DIR")) / "docs/examples/demo-colours";
  mods_test::ZipBuilder zip;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    std::vector<uint8_t> data;
    EXPECT_TRUE(corvael_test::read_file(e.path().string(), data)) << e.path();
    zip.add(e.path().filename().string(), std::string(data.begin(), data.end()));
  }
  EXPECT_TRUE(corvael_test::write_file(out.string(), zip.build()));
  return out.string();
}

// The launcher's table on the mods folder beside the program, as the program opens it before
// the launcher shows: install, tick or untick the feature, commit for the demo disc.
void launcher_select(const fs::path& dir, const std::string* archive, bool on) {
  const ModLauncherOps& ops = *get_mod_launcher_ops();
  std::string error;
  ASSERT_TRUE(load_mod_selection_at_boot(dir / "mods", "", 0, env("DEMO_DISC_CUE"), &error)) << error;
  if (archive) {
    ASSERT_EQ(ops.install_mod_package(nullptr, archive->c_str()), 1) << ops.mod_api_last_error(nullptr);
  }
  ASSERT_EQ(ops.enable_mod_feature(nullptr, "demo-colours", "colours", on ? 1 : 0), 1) << ops.mod_api_last_error(nullptr);
  ASSERT_EQ(ops.mod_api_commit(nullptr, env("DEMO_DISC_CUE").c_str()), 1) << ops.mod_api_last_error(nullptr);
}

TEST(ExamplePackage, DemoColoursChangesTheCubeAndOnlyWhenSelected) {
  const uint32_t palette_at = palette_address();
  ASSERT_NE(palette_at, 0u);
  corvael_test::TempDir stock_dir, mod_dir;

  const ProgramRun stock = run_program(stock_dir.path(), palette_at);
  ASSERT_EQ(stock.status, 0) << stock.out << stock.err;
  ASSERT_EQ(stock.palette, kStock);
  ASSERT_EQ(stock.text_rect.size(), size_t(kRectW * kRectH * 3)) << "the run ended before the stop frame";

  const fs::path dir(mod_dir.path());
  const std::string archive = build_example_archive(dir / "demo-colours.psxmod");
  launcher_select(dir, &archive, true);
  EXPECT_TRUE(fs::is_regular_file(dir / "mods/installed/demo-colours/1.0.0/manifest.toml"));
  const std::string state = corvael_test::read_text((dir / "mods/state.toml").string());
  EXPECT_NE(state.find("[[feature]]\npackage_id = \"demo-colours\"\nid = \"colours\"\nenabled = true\n"), std::string::npos)
      << state;

  const ProgramRun modded = run_program(dir, palette_at);
  ASSERT_EQ(modded.status, 0) << modded.out << modded.err;
  EXPECT_EQ(modded.err.find("disc mod plan"), std::string::npos) << modded.err;
  EXPECT_EQ(modded.palette, kGuide);
  EXPECT_NE(modded.vram_sha256, stock.vram_sha256) << "the cube is drawn in other colours";
  EXPECT_EQ(modded.text_rect, stock.text_rect) << "the text is the demo's own";

  launcher_select(dir, nullptr, false);
  const ProgramRun off = run_program(dir, palette_at);
  ASSERT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_EQ(off.palette, kStock);
  EXPECT_EQ(off.vram_sha256, stock.vram_sha256);
}

// A patch of the executable in RAM ("main_exe") on the same disc: without a game.toml the
// program takes the entry from the disc's boot executable, writes the patch when the guest
// reaches it, and the cube's palette changes as with the disc patch.
TEST(ExamplePackage, ExecutablePatchesApplyWithoutAGameToml) {
  const uint32_t palette_at = palette_address();
  ASSERT_NE(palette_at, 0u);
  corvael_test::TempDir mod_dir;
  const fs::path dir(mod_dir.path());
  mods_test::ZipBuilder zip;
  zip.add("manifest.toml", std::string("format_version = 10\nid = \"demo-colours\"\nversion = \"1.0.0\"\n"
                                       "name = \"Demo colours in RAM\"\n[[target]]\ngame_id = \"*\"\n"
                                       "[[feature]]\nid = \"colours\"\nname = \"Colours\"\n"
                                       "[[patch]]\nfeature = \"colours\"\ntarget = \"main_exe\"\naddress = ") +
                               std::to_string(0x80000000u | palette_at) +
                               "\nexpected = \"FF000000 00FF0000 0000FF00\"\nreplace = \"FF800000 8000FF00 00808000\"\n");
  const std::string archive = (dir / "ram-colours.psxmod").string();
  ASSERT_TRUE(corvael_test::write_file(archive, zip.build()));
  launcher_select(dir, &archive, true);
  const ProgramRun modded = run_program(dir, palette_at);
  ASSERT_EQ(modded.status, 0) << modded.out << modded.err;
  EXPECT_EQ(modded.palette, kGuide) << modded.out << modded.err;
}

}  // namespace
