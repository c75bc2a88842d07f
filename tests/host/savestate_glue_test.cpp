// Save-state host glue: slot toasts and the post-load probe's line schedule and stall report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "host/savestate_glue.h"
#include "savestate/osd.h"

namespace {
// Checks the texts that saving and loading a state leave for the player and for the log: the toast
// for a slot's result and the lines of the post-load probe on stderr. The probe tests share a
// runner that arms the probe, plays frames while feeding the GPU and returns the captured text,
// which is split into lines where the schedule matters. The probe's state and its environment
// switch are process-wide, so the fixture resets the probe around each test.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

TEST(SavestateGlue, SlotResultToasts) {
  struct Case {
    // Slots count from 0 in the code and from 1 on the screen, so slot 11 reads "slot 12".
    int is_load, slot, ok;
    const char* text;
  } cases[] = {{0, 0, 1, "Saved slot 1"}, {1, 11, 1, "Loaded slot 12"}, {1, 3, 0, "Load failed slot 4"},
               {0, 2, 0, "Save failed slot 3"}};
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    host_slot_result_toast(c.is_load, c.slot, c.ok);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(osd_last_toast(), c.text);
    EXPECT_EQ(osd_last_toast_duration(), 2000);
  }
}

class PostLoadProbe : public ::testing::Test {
 protected:
  void SetUp() override { post_load_probe_reset(); }
  void TearDown() override {
    unsetenv("PSX_POST_LOAD_PROBE");
    post_load_probe_reset();
  }
  // Arms the probe and runs `frames` frames; feeds the GPU except on the frames `stall` names.
  static std::string run(int frames, int stall_from = 0, int stall_to = 0) {
    testing::internal::CaptureStderr();
    after_savestate_load();
    for (int i = 1; i <= frames; ++i) {
      // Frames count from 1, so the default range 0 to 0 stalls none of them.
      if (i < stall_from || i > stall_to) gpu_gp0_write(0);  // a GP0 no-op
      post_load_probe(0, 1);
    }
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(PostLoadProbe, OffUnlessTheSwitchStartsWithOne) {
  setenv("PSX_POST_LOAD_PROBE", "0", 1);
  EXPECT_EQ(run(10), "");
  // The second run must not go on with what the first one left in the probe.
  post_load_probe_reset();
  unsetenv("PSX_POST_LOAD_PROBE");
  EXPECT_EQ(run(10), "");
}

TEST_F(PostLoadProbe, MainLinesOneToThirtyTwoThenEveryFifteenthAndTheLast) {
  setenv("PSX_POST_LOAD_PROBE", "1", 1);
  // Runs 20 frames past the probe's 300 to show that it stops by itself.
  const std::vector<std::string> lines = lines_of(run(320));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)");
  std::vector<int> numbers;
  for (const std::string& l : lines) {
    int n = 0;
    if (std::sscanf(l.c_str(), "post_load_probe #%d:", &n) == 1) numbers.push_back(n);
  }
  std::vector<int> want;
  for (int n = 1; n <= 300; ++n)
    if (n <= 32 || n % 15 == 0 || n == 300) want.push_back(n);
  EXPECT_EQ(numbers, want);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(lines.back().rfind("post_load_probe DONE: n=300 ", 0), 0u) << lines.back();
  // One GPU word was written per frame, hence 300.
  EXPECT_NE(lines.back().find("gp0_tot=300"), std::string::npos) << lines.back();
}

TEST_F(PostLoadProbe, AStallOfFiveFramesEndsWithItsCount) {
  setenv("PSX_POST_LOAD_PROBE", "1", 1);
  // Frames 40 to 44 get no GPU word, which makes five; frame 45 is the first one fed again and
  // ends the stall.
  const std::string err = run(50, 40, 44);
  EXPECT_NE(err.find("post_load_probe STALL_END at #45 after 5 vblanks"), std::string::npos) << err;
  // Stalled frames print their main line; frame 45 (a multiple of 15) prints its own after the
  // stall report.
  EXPECT_NE(err.find("post_load_probe #44:"), std::string::npos);
  EXPECT_LT(err.find("STALL_END at #45"), err.find("post_load_probe #45:"));
}
}  // namespace
