// A new user end to end: the launcher in a hidden window over an empty data folder opens the
// first-run setup wizard, whose BIOS row reads the built-in BIOS as OK; the disc is picked in the
// built-in file browser inside the wizard, "Continue to launcher" closes it and PLAY hands the demo
// disc back; the real program then boots that disc headless on the boot ROM.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "launcher/launcher_browser.h"
#include "launcher/launcher_codegen.h"
#include "launcher/launcher_model.h"
#include "launcher_harness.h"
#include "netplay_window.h"
#include "render_gl/gl_display.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace nw = netplay_window;

namespace {

std::string demo_disc() { return corvael_test::build_dir() + "/disc/corvael-demo.cue"; }

struct Seen {
  bool wizard = false, bios_ok = false, picked = false, continued = false, played = false;
  bool continue_was_disabled = false;
};
Seen seen;
LauncherCodegenBlock setup_block;  // setup mode without a code generator: nothing to build

TEST(SetupEndToEnd, NewUserGoesFromTheWizardToPlayOnTheDemoDisc) {
  GL_TEST_REQUIRE_DISPLAY();
  ASSERT_TRUE(fs::exists(demo_disc())) << demo_disc();
  launcher_test::Cwd cwd;
  ASSERT_TRUE(fs::is_empty(cwd.dir.path() + "/prog"));
  setenv("TAMSEL_UI_BUILTIN_FILE_PICKER", "1", 1);
  seen = Seen{};
  launcher_harness::Options o;
  o.content = "";
  o.smoke_frames = 600;
  o.config = [](LauncherHostConfig* c) {
    setup_block = LauncherCodegenBlock{};
    c->codegen = &setup_block;
    c->compiled_bios_present = 1;  // this build offers the BIOS row
  };
  o.setup = [](LauncherModel*) { nw::watch(); };
  o.each_frame = [](LauncherModel* m, int frame) {
    nw::frame_done();
    if (frame < 2) return;
    if (!seen.wizard) {
      seen.wizard = nw::find("First-run setup") != nullptr;
      seen.bios_ok = nw::find("mark:OK", "First-run setup") && nw::find("bios:built-in BIOS", "First-run setup");
      const nw::Seen* go = nw::find("Continue to launcher", "First-run setup");
      seen.continue_was_disabled = go && go->disabled;
      if (!seen.wizard) return;
    }
    const BuiltinPickerState& b = builtin_picker_state();
    if (!seen.picked) {
      if (b.active && b.is_inline) {
        // The user's row click and "Use selected file" in the built-in browser.
        builtin_picker_click(BrowserEntry{demo_disc(), false});
        std::string path;
        if (builtin_picker_confirm(&path)) {
          finish_builtin_picker(path.c_str());
          seen.picked = true;
        }
      } else if (frame % 10 == 0) {
        nw::click("Browse Disc##setup", "First-run setup");
      }
      return;
    }
    if (!seen.continued) {
      if (frame % 10 == 0) seen.continued = nw::click("Continue to launcher", "First-run setup");
      return;
    }
    if (!m->show_setup_wizard && frame % 10 == 0 && !seen.played) seen.played = nw::click("PLAY");
  };
  const launcher_harness::Run r = launcher_harness::run(cwd, o);
  unsetenv("TAMSEL_UI_BUILTIN_FILE_PICKER");
  EXPECT_TRUE(seen.wizard) << r.err;
  EXPECT_TRUE(seen.bios_ok) << "the BIOS row: the built-in BIOS, OK";
  EXPECT_TRUE(seen.continue_was_disabled) << "no disc yet";
  EXPECT_TRUE(seen.picked);
  EXPECT_TRUE(seen.continued);
  EXPECT_TRUE(seen.played);
  ASSERT_EQ(r.result, 0) << r.err;
  ASSERT_EQ(fs::canonical(r.out), fs::canonical(demo_disc()));

  // The chosen disc boots headless on the boot ROM.
  corvael_test::TempDir run_dir;
  const std::string program = run_dir.file("corvael");
  fs::create_symlink(corvael_test::build_dir() + "/corvael", program);
  const std::string rom = corvael_test::build_dir() + "/bios/corvael-boot.bin";
  const std::string executing = "corvael runtime: executing from PC=0xBFC00000\n";
  const corvael_test::ChildRun boot =
      corvael_test::run_program(program, {"--headless", "--bios", rom, "--disc", r.out}, executing);
  EXPECT_NE(boot.output.find("corvael runtime: loading BIOS from " + rom + "\n"), std::string::npos) << boot.output;
  EXPECT_NE(boot.output.find(executing), std::string::npos) << boot.output;
  EXPECT_NE(boot.output.find("corvael-demo.cue"), std::string::npos) << "the disc is the demo's\n" << boot.output;
}

// A program without a game of its own: a new user without a disc takes the wizard's way to the
// built-in demo, which hands back PLAY with no disc (the host then boots the boot ROM's demo).
TEST(SetupEndToEnd, NewUserWithoutADiscPlaysTheBuiltInDemo) {
  GL_TEST_REQUIRE_DISPLAY();
  launcher_test::Cwd cwd;
  static bool offered, clicked;
  offered = clicked = false;
  launcher_harness::Options o;
  o.content = "";
  o.smoke_frames = 300;
  o.config = [](LauncherHostConfig* c) {
    setup_block = LauncherCodegenBlock{};
    c->codegen = &setup_block;
    c->builtin_demo = 1;
  };
  o.setup = [](LauncherModel*) { nw::watch(); };
  o.each_frame = [](LauncherModel*, int frame) {
    nw::frame_done();
    if (frame < 2 || clicked) return;
    offered = offered || nw::find("Play the built-in demo##setup", "First-run setup") != nullptr;
    if (offered && frame % 10 == 0) clicked = nw::click("Play the built-in demo##setup", "First-run setup");
  };
  const launcher_harness::Run r = launcher_harness::run(cwd, o);
  EXPECT_TRUE(offered) << r.err;
  EXPECT_TRUE(clicked);
  EXPECT_EQ(r.result, 0) << "PLAY" << r.err;
  EXPECT_EQ(r.out, "") << "no disc: the demo";
}

}  // namespace
