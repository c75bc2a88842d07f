// The GL probe in a hidden window and the graphics preset of a first and a later start, through
// the real program in an X server of its own (Mesa's software renderer).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "framegen/host_probe.h"
#include "host/video_setup.h"
#include "support/test_support.h"
#include "support/xvfb.h"

namespace fs = std::filesystem;
using corvael_test::ChildRun;
using corvael_test::run_program;
using corvael_test::TempDir;

namespace {
const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new corvael_test::XvfbEnvironment);
// Printed after the preset decision and its save (the disc warning that follows waits for a click).
constexpr const char* kAfterPreset = "corvael: game options persistence armed";

std::string read_text(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!corvael_test::read_file(path, bytes)) return {};
  return std::string(bytes.begin(), bytes.end());
}
}  // namespace

TEST(GpuProbe, HiddenWindowNamesTheSoftwareRenderer) {
  if (corvael_test::XvfbEnvironment::display().empty()) GTEST_SKIP() << "no Xvfb";
  char renderer[128];
  ASSERT_TRUE(probe_gl_renderer(renderer, sizeof renderer));
  EXPECT_NE(std::string(renderer).find("llvmpipe"), std::string::npos) << renderer;
  const char* label = nullptr;
  std::string lower(renderer);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(classify_gpu(lower.c_str(), &label), 0);
  EXPECT_STREQ(label, "software rendering");
  EXPECT_FALSE(probe_gl_renderer(nullptr, 0));
}

// The OpenGL driver's libraries mapped into this process (Mesa's drivers and LLVM).
std::vector<std::string> gl_driver_mappings() {
  std::vector<std::string> found;
  FILE* f = std::fopen("/proc/self/maps", "r");
  if (!f) return found;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    const std::string l = line;
    for (const char* name : {"libgallium", "swrast_dri", "_dri.so", "libLLVM", "libGLX_mesa", "libEGL_mesa"})
      if (l.find(name) != std::string::npos) found.push_back(l.substr(l.find('/')));
  }
  std::fclose(f);
  return found;
}

// The start-up's probe runs in a process of its own: the same answer, and the caller keeps none
// of the driver (the test may have mapped it already through the probe above: nothing is added).
TEST(GpuProbe, AProbeProcessAnswersAndTakesTheDriverWithIt) {
  if (corvael_test::XvfbEnvironment::display().empty()) GTEST_SKIP() << "no Xvfb";
  const std::vector<std::string> before = gl_driver_mappings();
  char renderer[128];
  ASSERT_TRUE(video_probe_gl_renderer_apart((corvael_test::build_dir() + "/corvael").c_str(), renderer,
                                            sizeof renderer));
  EXPECT_NE(std::string(renderer).find("llvmpipe"), std::string::npos) << renderer;
  EXPECT_EQ(gl_driver_mappings(), before);
  // A program that does not answer (here one that exits at once) gives no renderer.
  EXPECT_FALSE(video_probe_gl_renderer_apart("/bin/false", renderer, sizeof renderer));
  EXPECT_STREQ(renderer, "");
}

TEST(ProgramStartPreset, DetectedOnceThenKeptAndNeverSavedFromTheEnvironment) {
  if (corvael_test::XvfbEnvironment::display().empty()) GTEST_SKIP() << "no Xvfb";
  TempDir dir;
  const std::string program = dir.file("corvael");
  fs::create_symlink(corvael_test::build_dir() + "/corvael", program);
  const std::string bios = corvael_test::build_dir() + "/bios/corvael-boot.bin";
  const std::string disc = corvael_test::build_dir() + "/disc/corvael-demo.cue";
  const std::string toml = dir.file("game.toml");
  corvael_test::write_file(toml,
                           "[game]\nname = \"x\"\nid = \"SLUS-00001\"\nexe = \"a.exe\"\n"
                           "load_address = \"0x80010000\"\ntext_size = \"4\"\n[recompiler]\nseeds = \"s\"\n"
                           "[quality.low]\nrender_thread = false\n[quality.medium]\nrender_thread = false\n"
                           "[quality.high]\nrender_thread = false\n[quality.ultra]\nrender_thread = false\n");
  const std::vector<std::string> args = {"--game", toml, "--disc", disc, "--bios", bios};
  const std::vector<std::pair<std::string, std::string>> env = {{"LIBGL_ALWAYS_SOFTWARE", "1"},
                                                                {"SDL_AUDIO_DRIVER", "dummy"}};
  const std::string settings = dir.file("settings.toml");

  const ChildRun first = run_program(program, args, kAfterPreset, env);
  ASSERT_NE(first.output.find("corvael: graphics preset detected: low (software rendering: Low; llvmpipe"),
            std::string::npos)
      << first.output;
  const std::string saved = read_text(settings);
  // The writer pads keys to line up their values: compare with the padding taken out.
  const std::string keys = std::regex_replace(saved, std::regex(" +="), " =");
  EXPECT_NE(keys.find("quality_preset = \"low\""), std::string::npos) << saved;
  EXPECT_NE(keys.find("quality_hardware = \""), std::string::npos) << saved;

  const ChildRun second = run_program(program, args, kAfterPreset, env);
  EXPECT_NE(second.output.find("corvael: graphics preset low\n"), std::string::npos) << second.output;

  auto forced_env = env;
  forced_env.push_back({"PSX_QUALITY", "high"});
  const ChildRun forced = run_program(program, args, kAfterPreset, forced_env);
  EXPECT_NE(forced.output.find("corvael: graphics preset high (PSX_QUALITY, this run only)\n"), std::string::npos)
      << forced.output;
  EXPECT_EQ(read_text(settings), saved);
}
