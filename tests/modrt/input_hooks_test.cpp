// Controller sources, pad transforms and the pad pipeline with a host of recorded operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modrt/input_hooks.h"

namespace {

// What the fake source hands out, the value it returns and how often it was asked. Tests set the
// first two before a poll.
ControllerSourceState g_next;
int g_source_result;
int g_source_calls;
// Writes the state only when the result is nonzero, so a result of 0 leaves the caller's struct
// untouched.
int source(ControllerSourceState* out) {
  ++g_source_calls;
  if (g_source_result) *out = g_next;
  return g_source_result;
}

PadFrame g_frame;
int g_transform_result;
PadTransformInput g_seen_input;
// Keeps the input it was given even when it returns 0, so a test can inspect what arrived while
// leaving the frame as the caller prepared it.
int transform(const PadTransformInput* input, PadFrame* frame) {
  g_seen_input = *input;
  if (g_transform_result) *frame = g_frame;
  return g_transform_result;
}

class InputHooks : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Registrations are global to the process, so one test's leftovers would reach the next.
  // Clearing comes first because removal itself queues one neutral delivery per player, which the
  // loop then uses up for all four.
  static void reset() {
    clear_mod_controller_sources();
    clear_mod_pad_transforms();
    for (uint32_t p = 0; p < 4; ++p) {
      ControllerSourceState s;
      poll_mod_controller_source(p, &s, nullptr);  // drains the release of the clearing
      PadTransformInput in = {44, p, 0xFFFF, 128, 128, 128, 128, 0, 0, 0, 0};
      PadFrame f;
      apply_mod_pad_transform(p, &in, nullptr, &f);
    }
    // Polls within a frame repeat the first answer, so a new frame is opened after the draining
    // polls.
    begin_mod_controller_frame();
    g_source_result = 1;
    g_source_calls = 0;
    g_transform_result = 1;
  }
  // One frame's poll of player 0.
  static int poll(ControllerSourceState* out, int* neutral) {
    // Opening a frame here makes every call ask the source again; a test that wants the cached
    // answer calls poll_mod_controller_source directly.
    begin_mod_controller_frame();
    return poll_mod_controller_source(0, out, neutral);
  }
};

}  // namespace

TEST_F(InputHooks, SourceStatesAreCheckedAndCachedPerFrame) {
  ASSERT_EQ(set_mod_controller_source(0, source), 1);
  EXPECT_EQ(set_mod_controller_source(4, source), 0);
  EXPECT_TRUE(mod_controller_source_active(0));
  ControllerSourceState out;
  int neutral = 5;
  // A clear bit is a pressed button, so 0xFFFE holds down bit 0 alone. The leading 28 is the
  // struct size that the check expects.
  g_next = {28, 0xFFFE, 10, 20, 30, 40, 0};
  ASSERT_EQ(poll(&out, &neutral), 1);
  EXPECT_EQ(neutral, 0);
  EXPECT_EQ(out.buttons, 0xFFFEu);
  EXPECT_EQ(out.lx, 128u) << "analog 0: the sticks read centred";
  EXPECT_EQ(out.ry, 128u);
  // Changed without opening a frame, so the next poll must still give 0xFFFE; the new state shows
  // only in the poll after that.
  g_next = {28, 0x0000, 10, 20, 30, 40, 1};
  ASSERT_EQ(poll_mod_controller_source(0, &out, &neutral), 1);
  EXPECT_EQ(out.buttons, 0xFFFEu) << "the second poll of a frame repeats the first";
  EXPECT_EQ(g_source_calls, 1);
  ASSERT_EQ(poll(&out, &neutral), 1);
  EXPECT_EQ(out.lx, 10u);

  // A source with no state still counts as a delivery: the poll returns 1 with neutral left at 0,
  // which tells it apart from the release after a removal.
  g_source_result = 0;
  ASSERT_EQ(poll(&out, &neutral), 1);
  EXPECT_EQ(out.buttons, 0xFFFFu) << "no state: neutral";
  EXPECT_EQ(neutral, 0);

  // Removed: one neutral delivery with the release flag, then nothing.
  ASSERT_EQ(set_mod_controller_source(0, nullptr), 1);
  EXPECT_FALSE(has_mod_controller_source(0));
  ASSERT_EQ(poll(&out, &neutral), 1);
  EXPECT_EQ(neutral, 1);
  EXPECT_EQ(out.buttons, 0xFFFFu);
  EXPECT_EQ(poll(&out, &neutral), 0);
  EXPECT_EQ(enable_mod_controller_source(0, 1), 0) << "no source to enable";
}

TEST_F(InputHooks, InvalidStatesAreReportedOncePer600) {
  ASSERT_EQ(set_mod_controller_source(1, source), 1);
  // Three faults at once: size 24 instead of 28, a button bit above the low 16, and an analog
  // value that is neither 0 nor 1.
  g_next = {24, 0x10000, 0, 0, 0, 0, 2};
  std::vector<int> reported;
  // Frame 1 is reported, the next 599 are silent, and frame 601 is reported again with the running
  // total in its text.
  for (int n = 1; n <= 601; ++n) {
    begin_mod_controller_frame();
    ControllerSourceState out;
    int neutral = 7;
    // Captured separately for each frame so that a message can be tied to the poll that caused it.
    testing::internal::CaptureStderr();
    ASSERT_EQ(poll_mod_controller_source(1, &out, &neutral), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.buttons, 0xFFFFu);
    EXPECT_EQ(neutral, 0);
    if (!err.empty()) {
      reported.push_back(n);
      if (n == 601) {
        EXPECT_EQ(err,
                  "corvael: mod controller source (player 1) returned an invalid state (struct_size 24, expected 28; "
                  "buttons 0x10000 lx 0 ly 0 rx 0 ry 0 analog 2); delivering neutral (601 so far)\n");
      }
    }
  }
  EXPECT_EQ(reported, (std::vector<int>{1, 601}));
}

TEST_F(InputHooks, TransformRegistrationAndFrames) {
  // The allowed types are a bit mask indexed by type: 0x2 permits type 1 only, so an initial type
  // of 0 is refused although the size and callback are good.
  const PadTransformDesc bad = {24, 0x2, 0, transform};
  testing::internal::CaptureStderr();
  EXPECT_EQ(set_mod_pad_transform(0, &bad), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "corvael: mod pad transform (player 0) rejected: struct_size 24 (expected 24), callback set, "
            "allowed_types 0x2, initial_type 0\n");
  // All ones means that no transform is registered; the refused one left nothing behind.
  EXPECT_EQ(mod_pad_transform_initial_type(0), 0xFFFFFFFFu);

  const PadTransformDesc digital = {24, 0x1, 0, transform};
  ASSERT_EQ(set_mod_pad_transform(0, &digital), 1);
  EXPECT_EQ(mod_pad_transform_initial_type(0), 0u);
  const PadTransformInput in = {44, 0, 0xFFF0, 1, 2, 3, 4, 0, 0, 0, 0};
  PadFrame out;
  g_frame = {40, 0x1234, 0, 9, 9, 9, 9, 0, 0, 0};
  ASSERT_EQ(apply_mod_pad_transform(0, &in, nullptr, &out), 1);
  EXPECT_EQ(out.buttons, 0x1234u);
  // Type 1 needs bit 1 of the mask, and 0x1 has only bit 0. The call still returns 1, but with a
  // neutral frame in place of the bad one.
  g_frame.type = 1;  // not allowed
  testing::internal::CaptureStderr();
  ASSERT_EQ(apply_mod_pad_transform(0, &in, nullptr, &out), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("returned an invalid frame (struct_size 40, type 1"), std::string::npos);
  EXPECT_EQ(out.buttons, 0xFFFFu);
  EXPECT_EQ(out.lx, 128u);
  // Declining is not an error. As no candidate is passed in, the frame is built from the input's
  // own buttons and sticks.
  g_transform_result = 0;
  ASSERT_EQ(apply_mod_pad_transform(0, &in, nullptr, &out), 1);
  EXPECT_EQ(out.buttons, 0xFFF0u) << "kept: the candidate built from the input";
  EXPECT_EQ(out.rx, 3u);

  ASSERT_EQ(set_mod_pad_transform(0, nullptr), 1);
  ASSERT_EQ(apply_mod_pad_transform(0, &in, nullptr, &out), 1) << "one neutral frame after the removal";
  EXPECT_EQ(out.buttons, 0xFFFFu);
  EXPECT_EQ(apply_mod_pad_transform(0, &in, nullptr, &out), 0);
}

namespace {

// Stands in for the machine behind the pipeline. Only the neutral and pointer operations are
// logged, so comparing the whole list also proves which of them did not run.
struct Host {
  int blocked = 0;
  ModPadSample pad = {0xFFFF, 0x80, 0x80, 0x80, 0x80, 0, 0};
  std::vector<std::string> calls;
};

// The lambdas capture nothing and reach the host through the user pointer, so the host must
// outlive the returned operations.
PadPipelineOps host_ops(Host* h) {
  PadPipelineOps ops = {};
  ops.user = h;
  ops.input_blocked = [](void* u) { return static_cast<Host*>(u)->blocked; };
  ops.read_host_pad = [](void* u, uint32_t, int, ModPadSample* out) {
    *out = static_cast<Host*>(u)->pad;
    return 1;
  };
  // Forwards to the real registry, as pad_transform does below, so whatever a test registers takes
  // part in the pipeline.
  ops.poll_source = [](void*, uint32_t player, ControllerSourceState* out, int* neutral) {
    return poll_mod_controller_source(player, out, neutral);
  };
  ops.neutral_sample = [](void* u, uint32_t, ModPadSample* out) {
    static_cast<Host*>(u)->calls.push_back("neutral");
    *out = {0xFFFF, 0x80, 0x80, 0x80, 0x80, 0, 1};
  };
  // Copies the axes and type but leaves the buttons alone; combining those is left to the
  // pipeline.
  ops.merge_source = [](void*, uint32_t, const ControllerSourceState* s, ModPadSample* out) {
    out->lx = uint8_t(s->lx);
    out->ly = uint8_t(s->ly);
    out->rx = uint8_t(s->rx);
    out->ry = uint8_t(s->ry);
    out->type = s->analog ? 1 : 0;
    out->source_marker = 1;
  };
  ops.pointer_reset = [](void* u) { static_cast<Host*>(u)->calls.push_back("pointer_reset"); };
  ops.pointer_update = [](void* u, uint8_t, uint8_t, uint16_t buttons, uint8_t, uint8_t) {
    static_cast<Host*>(u)->calls.push_back("pointer_update " + std::to_string(buttons));
  };
  ops.pad_transform = [](void*, uint32_t player, const PadTransformInput* in, const PadFrame* c, PadFrame* out) {
    return apply_mod_pad_transform(player, in, c, out);
  };
  return ops;
}

}  // namespace

// A source's buttons AND the host pad's (pressed on either is pressed), its axes merged, and the
// transform told the sample came from a source.
TEST_F(InputHooks, PipelineMergesSourceAndHostAndTellsTheTransform) {
  Host h;
  h.pad.buttons = 0xFFFD;
  const PadPipelineOps ops = host_ops(&h);
  ASSERT_EQ(set_mod_controller_source(0, source), 1);
  g_next = {28, 0xFFFE, 200, 100, 50, 25, 1};
  const PadTransformDesc desc = {24, 0x3, 1, transform};
  ASSERT_EQ(set_mod_pad_transform(0, &desc), 1);
  // The transform declines, so the values checked below are those of the merged sample, while its
  // input is still recorded.
  g_transform_result = 0;
  ModPadSample s;
  begin_mod_controller_frame();
  ASSERT_EQ(run_pad_pipeline(&ops, 0, &s), 1);
  // 0xFFFE from the source AND 0xFFFD from the host pad gives 0xFFFC, both low buttons pressed.
  // The pointer gets the same merged value, 65532 in decimal.
  EXPECT_EQ(s.buttons, 0xFFFC);
  EXPECT_EQ(s.lx, 200);
  EXPECT_EQ(s.type, 1);
  EXPECT_EQ(g_seen_input.flags & 8, 8u);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"pointer_update 65532"}));
}

// With input blocked and a transform registered, player 0's pointer is reset and the game sees
// released buttons and centred sticks in the transform's type.
TEST_F(InputHooks, BlockedInputWithTransformGivesReleasedButtons) {
  Host h;
  h.blocked = 1;
  // Every button pressed and the sticks off centre, and the transform's frame below is just as
  // active, so the released, centred result can have come from neither.
  h.pad = {0x0000, 10, 20, 30, 40, 1, 0};
  const PadPipelineOps ops = host_ops(&h);
  const PadTransformDesc desc = {24, 0x2, 1, transform};
  ASSERT_EQ(set_mod_pad_transform(0, &desc), 1);
  g_frame = {40, 0x0000, 1, 0, 0, 0, 0, 0, 0, 0};
  ModPadSample s;
  ASSERT_EQ(run_pad_pipeline(&ops, 0, &s), 1);
  EXPECT_EQ(s.buttons, 0xFFFF);
  EXPECT_EQ(s.type, 1);
  EXPECT_EQ(s.lx, 128);
  EXPECT_EQ(s.ry, 128);
  // Neither a pointer update nor the host's neutral sample was asked for on this path.
  EXPECT_EQ(h.calls, (std::vector<std::string>{"pointer_reset"}));
  // The gate is clear only with all words zero; setting just the last of the eleven shows that the
  // check reaches the end of the array.
  const uint32_t clear[11] = {}, gated[11] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(input_gate_clear(clear));
  EXPECT_FALSE(input_gate_clear(gated));
}
