// The disc menu of a two-disc game in the real program (a private Xvfb, the software renderer):
// keys typed through the X server open it and insert disc 2; the drive then holds disc 2 and the
// disc tray log names the menu as the origin.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

bool on_path(const char* tool) {
  return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

TEST(DiscMenuWindow, TwoDiscGameChangesToDiscTwoFromTheMenu) {
  if (!on_path("Xvfb") || !on_path("xdotool")) {
    if (std::getenv("CI")) FAIL() << "Xvfb and xdotool are needed";
    GTEST_SKIP() << "Xvfb / xdotool not installed";
  }
  corvael_test::TempDir dir;
  const std::string disc = corvael_test::build_dir() + "/disc";
  for (const char* d : {"d1", "d2"}) {
    std::filesystem::create_directories(dir.file(d));
    for (const char* f : {"corvael-demo.cue", "corvael-demo (Track 1).bin", "corvael-demo (Track 2).bin"})
      std::filesystem::copy_file(disc + "/" + f, dir.file(std::string(d) + "/" + f));
  }
  corvael_test::write_file(dir.file("game.toml"),
                           std::string("[game]\nname = \"Two\"\nexe = \"a.exe\"\nload_address = \"0x80010000\"\n"
                                       "text_size = \"4\"\ndiscs = [\"d1/corvael-demo.cue\", \"d2/corvael-demo.cue\"]\n"
                                       "[recompiler]\nseeds = \"s\"\n"));
  const std::string log = dir.file("run.log");
  const std::string command = "cd '" + dir.path() + "' && SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy PSX_VSYNC=0 '" +
                              std::string(CORVAEL_XVFB_RUN) + "' '" + DISC_MENU_WINDOW_SCRIPT + "' '" +
                              corvael_test::build_dir() + "/corvael' '" + corvael_test::build_dir() +
                              "/bios/corvael-boot.bin' " + std::to_string(corvael_test::free_loopback_port()) +
                              " > '" + log + "' 2>&1";
  const int rc = std::system(command.c_str());
  const std::string out = corvael_test::read_text(log);
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
  EXPECT_NE(out.find("corvael: 2 discs, disc 1 mounted"), std::string::npos) << out;
  EXPECT_NE(out.find("before: {\"id\":0,\"ok\":true,\"count\":2,\"selected\":1,"), std::string::npos) << out;
  EXPECT_NE(out.find("after: {\"id\":0,\"ok\":true,\"count\":2,\"selected\":2,"), std::string::npos) << out;
  EXPECT_NE(out.find("\"origin\":\"menu\",\"requested\":2,\"from\":1,\"to\":2,\"result\":\"ok\""), std::string::npos)
      << out;
}

}  // namespace
