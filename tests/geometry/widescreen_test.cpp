// Widescreen layer: site tables, packet site records and frame gates, modes and the per-frame
// decision, split view, perspective adjustments and the NCLIP latch.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clock/mdec.h"
#include "clock/sched.h"
#include "config/game_config.h"
#include "core/bus.h"
#include "geometry/widescreen.h"
#include "geometry/widescreen_perspective.h"
#include "geometry/widescreen_setup.h"
#include "geometry/widescreen_tags.h"
#include "core/cpu_context.h"
#include "geometry/pgxp.h"
#include "gpu/gpu.h"
#include "gpu/gpu_introspect.h"
#include "gpu/gpu_state.h"
#include "netplay/netplay_entry.h"

// Precise screen registers for the NCLIP tests: SXY record k holds (x16, y16) for the word.
void set_precise_sxy(int k, uint32_t word, int32_t x16, int32_t y16) {
  // Fields not set below stay zero. The record counts for a vertex only while `value` equals the
  // packed word in the SXY register: a caller that wants it passed over hands in another word, as
  // the NCLIP fallback case does with inner[0] + 1.
  PgxpValue v{};
  v.x16 = x16;
  v.y16 = y16;
  v.z = 500;
  v.flags = 3;
  v.value = word;
  // Stamped with the epoch of this moment, so a record has to be placed after any epoch change
  // that a test causes.
  v.epoch = pgxp_get_epoch();
  pgxp_set_sxy(uint32_t(k), v);
}

uint64_t nclip_disagreements() {
  // The counter runs on across calls and tests, so callers take a value before the step and
  // compare the difference.
  PgxpStats st;
  pgxp_get_stats(&st);
  return st.nclip_disagree;
}

namespace {

// Takes a physical byte offset, not a guest address: ram_word(0x1000) is the word that the guest
// and the configured tables call 0x80001000. The write goes straight to host memory and passes
// none of the bus handlers.
uint32_t* ram_word(uint32_t phys) { return reinterpret_cast<uint32_t*>(bus_ram_base() + phys); }

// The layer under test keeps its state in globals, so SetUp() puts back what the tests share.
// Switches outside that list, such as PGXP culling, geometry correction and the netplay probe, are
// put back by the test that changes them.
class Widescreen : public ::testing::Test {
 protected:
  // The machine is reset before the widescreen state, and the picture is set up last because
  // gpu_reset() comes first. Frame 5000 leaves room to step back to 4999, and lets a test tell
  // "marked in this frame" from a mark that was never set.
  void SetUp() override {
    bus_reset_all();
    gpu_reset(1);
    gpu_set_frame_number(5000);
    ws_sites_reset();
    ws_mode_reset();
    ws_frame_state_reset();
    gte_perspective_reset();
    display(320);
    // Precise vertices from an earlier test would otherwise still sit in the three SXY records and
    // answer an NCLIP.
    for (int k = 0; k < 3; ++k) pgxp_set_sxy(uint32_t(k), PgxpValue{});
  }
  // A 15-bit W x 240 NTSC picture at VRAM x 0.
  static void display(int w, uint32_t x = 0) {
    gpu_gp1_write(0x08000001u);  // 320-pixel clocking
    const uint32_t x1 = 512, x2 = x1 + 8u * (uint32_t)(w - 2);
    gpu_gp1_write(0x06000000u | x1 | (x2 << 12));
    gpu_gp1_write(0x07000000u | 16u | (256u << 10));
    gpu_gp1_write(0x05000000u | x);
    gpu_gp1_write(0x03000000u);  // display on
  }
  // The decision belongs to a frame, so tests move to a new number after changing the display or
  // decoder state and before they ask ws_decide() again.
  static void frame(uint32_t f) { gpu_set_frame_number(f); }
  // Gameplay by the configured state word (no full_2d shortcut): the activity test runs.
  static void gameplay() {
    *ram_word(0x1000) = 7;
    // The word at physical 0x1000 and the accepted value are both 7, so the state reads as
    // gameplay until a test writes something else there.
    const uint32_t v = 7;
    ws_set_gameplay_state(0x80001000u, &v, 1);
  }
};

// ---- site tables ------------------------------------------------------------------------------------
TEST_F(Widescreen, OverlongListWarnsOnceAndKeepsTheFirst256InFileOrder) {
  // Descending order tells "the first 256 given" from "the 256 lowest": a table sorted before it
  // was cut would lose sites[0]. The last one kept is sites[255] = 0x800FFC04, the first one
  // dropped 0x800FFC00.
  std::vector<uint32_t> sites;
  for (uint32_t i = 0; i < 300; ++i) sites.push_back(0x80100000u - 4 * i);  // descending
  testing::internal::CaptureStderr();
  EXPECT_EQ(ws_set_site_lists(sites.data(), 300, nullptr, 0, nullptr, 0), 256);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bias_sites: 300 sites exceed the interpreter cap of 256"), std::string::npos) << err;
  // The first line break is also the last character, so exactly one line was written for the 44
  // dropped sites.
  EXPECT_EQ(err.find('\n'), err.size() - 1);  // one line
  EXPECT_TRUE(ws_is_bias_site(sites[0]));
  EXPECT_TRUE(ws_is_bias_site(sites[255]));
  EXPECT_FALSE(ws_is_bias_site(sites[256]));
}

TEST_F(Widescreen, SegmentFormsOfOneAddressAreOneEntry) {
  // The first three differ in their segment bits alone and collapse into one entry. The fourth is
  // 2 bytes further on and is neither rounded down nor dropped, which makes 2.
  const uint32_t forms[] = {0x80012340u, 0x00012340u, 0xA0012340u, 0x80012342u};
  EXPECT_EQ(ws_set_site_lists(forms, 4, nullptr, 0, nullptr, 0), 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ws_is_bias_site(forms[i]));
  EXPECT_FALSE(ws_is_bias_site(0x80012344u));
  EXPECT_TRUE(ws_is_bias_site(0x00012342u));  // misaligned entries stay as given
  const uint32_t neg[] = {0x300, 0x100, 0x200};
  ws_set_negsub_sites(neg, 3);
  EXPECT_EQ(ws_find_negsub_site(0x80000200u).found, 1);
  // The position is the rank by address, not the configured index: 0x100, 0x200, 0x300 puts 0x200
  // at 1, though it was given as number 2.
  EXPECT_EQ(ws_find_negsub_site(0x80000200u).position, 1);
  EXPECT_EQ(ws_find_negsub_site(0x250).found, 0);
}

TEST_F(Widescreen, OverlongMaskedRejectTableIsRefusedAndTheRunGoesOn) {
  // a[0] gets an address of its own, so a lookup can show whether any part of the refused table
  // was installed.
  std::vector<uint32_t> a(257, 0x80010000u), e(257, 0x14400003u), m(257, 1);
  a[0] = 0x80020000u;
  testing::internal::CaptureStderr();
  // Unlike the plain site lists, which are cut to 256, this table is taken whole or not at all:
  // 257 and -1 both install nothing and return 0.
  EXPECT_EQ(ws_set_masked_reject_sites(a.data(), e.data(), m.data(), 257), 0);
  EXPECT_EQ(ws_set_masked_reject_sites(a.data(), e.data(), m.data(), -1), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("corvael: invalid masked reject site count 257"), std::string::npos) << err;
  EXPECT_NE(err.find("count -1"), std::string::npos) << err;
  EXPECT_EQ(ws_masked_reject_site(0x80020000u), nullptr);
  // 256 is the largest count accepted. The lookup after it uses the physical form of an address
  // configured in its 0x80000000 form.
  EXPECT_EQ(ws_set_masked_reject_sites(a.data(), e.data(), m.data(), 256), 256);
  ASSERT_NE(ws_masked_reject_site(0x00020000u), nullptr);
  EXPECT_EQ(ws_masked_reject_site(0x00020000u)->expected, 0x14400003u);
}

TEST_F(Widescreen, ClipEdgeWidthFallsBackToTheFirstScreenWidth) {
  const uint32_t list[] = {0x1000};
  // A width of 0 asks for the fallback: 320 while no width list is set, then the first entry of
  // that list. The sites are set again after the list changes, which is the order this test
  // vouches for. An explicit width such as 368 wins over both.
  ws_set_clip_edge_sites(list, 1, 0);
  EXPECT_EQ(ws_clip_edge_width(), 320);
  const uint32_t widths[] = {256};
  ws_set_screen_imms(widths, 1, nullptr, 0);
  ws_set_clip_edge_sites(list, 1, 0);
  EXPECT_EQ(ws_clip_edge_width(), 256);
  ws_set_clip_edge_sites(list, 1, 368);
  EXPECT_EQ(ws_clip_edge_width(), 368);
  // A null list leaves the built-in values alone, while a given list replaces them: the heights
  // still contain 224, the widths no longer contain 320.
  EXPECT_TRUE(ws_is_screen_height_imm(224));  // the height list kept its built-in values
  EXPECT_FALSE(ws_is_screen_width_imm(320));
}

TEST_F(Widescreen, StateAddressOutsideRamAndScratchpadIsRefusedAtSetUp) {
  GameConfig c;
  c.gameplay_state_addr = 0x1F801070u;  // an I/O register: reading it has side effects
  c.gameplay_state_values = {1};
  c.local_viewport_state_addr = 0x1F800010u;  // scratchpad: fine
  c.local_viewport_state_values = {2};
  c.cull_bias = {0x80012340u};
  testing::internal::CaptureStderr();
  // False reports that something was refused, not that nothing was applied. The bad address is
  // left out and reads back as 0, while the scratchpad address and the cull_bias entry of the same
  // config take effect.
  EXPECT_FALSE(ws_apply_game_config(c));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[widescreen] gameplay_state_addr 0x1F801070"), std::string::npos) << err;
  EXPECT_EQ(err.find("local_viewport_state_addr"), std::string::npos) << err;
  EXPECT_EQ(ws_gameplay_state_addr(), 0u);
  EXPECT_TRUE(ws_split_state_configured());
  EXPECT_TRUE(ws_is_bias_site(0x00012340u));
}

// ---- modes, margins and the decision -------------------------------------------------------------------
TEST_F(Widescreen, SquashRatioMarginAndExtraColumns) {
  // The squash is (4/3) / (a/b) = 4b / 3a in lowest terms: 36/48 = 3/4 for 16:9 and 36/63 = 4/7
  // for 21:9. The margin is half of what a 320-column picture gains at that aspect: 320 x 48 / 36
  // = 426, (426 - 320) / 2 = 53; at 21:9 (560 - 320) / 2 = 120. Mode 1 squashes and adds no
  // columns, mode 2 adds columns and does not squash.
  struct Case { int a, b, mode, num, den, margin, extra; } cases[] = {
      {16, 9, 1, 3, 4, 53, 0}, {21, 9, 1, 4, 7, 120, 0}, {4, 3, 1, 1, 1, 0, 0}, {16, 9, 2, 1, 1, 53, 53},
      {0, 0, 1, 1, 1, 0, 0},  {16, 9, 0, 1, 1, 0, 0},
  };
  // Without something that says gameplay the frame is decided native, and in mode 1 the margin
  // would then be 0 whatever the aspect.
  ws_set_full_2d(1);
  for (const Case& c : cases) {
    ws_set_mode(c.a, c.b, 0, 0, c.mode);
    EXPECT_EQ(ws_squash_num(), c.num) << c.a << ":" << c.b << " mode " << c.mode;
    EXPECT_EQ(ws_squash_den(), c.den) << c.a << ":" << c.b;
    EXPECT_EQ(ws_hud_margin(), c.margin) << c.a << ":" << c.b << " mode " << c.mode;
    EXPECT_EQ(ws_extra_columns(), c.extra) << c.a << ":" << c.b << " mode " << c.mode;
  }
  // The margin override, the guard pixels and the suspension.
  ws_set_mode(16, 9, 0, 0, 2);
  // Guard pixels are capped at 256 and added to the margin, so 300 gives 53 + 256 = 309.
  ws_set_guard_pixels(300);
  EXPECT_EQ(ws_hud_margin(), 53 + 256);
  ws_set_guard_pixels(0);
  // This guard widens the activation test alone: 53 + 4 = 57.
  ws_set_activation_guard_pixels(4);
  EXPECT_EQ(ws_hook_activation_margin(), 57);
  // The override replaces the computed 53. Suspending the sites brings even an overridden margin
  // to 0, and the render-pass switch lifts that suspension again.
  ws_set_margin_override(10);
  EXPECT_EQ(ws_hud_margin(), 10);
  ws_suspend_sites(1);
  EXPECT_EQ(ws_hud_margin(), 0);
  ws_set_render_pass_sites(1);
  EXPECT_EQ(ws_hud_margin(), 10);
}

TEST_F(Widescreen, ModeZeroDecidesNothingAndNativeFramesHaveNoMargin) {
  int calls = 0;
  // The lambda below captures nothing, so it reaches the local counter through a static pointer.
  // Its comma expression counts the call and then returns 0.
  static int* s_calls;
  s_calls = &calls;
  ws_set_decision_override([] { return ++*s_calls, 0; });
  // In mode 0 the answer is 0 without asking the override, which the untouched counter proves.
  EXPECT_EQ(ws_decide_if_enabled(), 0);
  EXPECT_EQ(calls, 0);
  ws_set_mode(16, 9, 0, 0, 1);
  // An override that returns 0 does not force widening. It is asked once, then the ordinary rules
  // go on and answer 1, native, as no gameplay source is set.
  EXPECT_EQ(ws_decide_if_enabled(), 1);  // nothing says gameplay
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ws_hud_margin(), 0);
}

TEST_F(Widescreen, TwentyFourBitAndRecentMdecStayNative) {
  ws_set_mode(16, 9, 0, 0, 1);
  ws_set_full_2d(1);
  // ws_decide() answers 0 for a frame that is widened and 1 for one that stays native 4:3.
  EXPECT_EQ(ws_decide(), 0);
  frame(5001);
  gpu_gp1_write(0x08000011u);  // 24-bit display
  EXPECT_EQ(ws_decide(), 1);
  frame(5002);
  gpu_gp1_write(0x08000001u);
  EXPECT_EQ(ws_decide(), 0);
  frame(5003);
  mdec_note_colour_decode();
  EXPECT_EQ(ws_decide(), 1);
  // 30 frames and a half later the decoder is no longer recent.
  frame(5004);
  // The window is measured on the scheduler clock, not in frame numbers: the frame has advanced by
  // one while the clock moves 30 x 338688 + 169344 = 10329984 cycles. That exact distance still
  // counts as recent; one cycle more does not.
  g_sched.base += 30ull * 338688 + 169344;
  EXPECT_EQ(ws_decide(), 1) << "still inside the window";
  frame(5005);
  g_sched.base += 1;
  EXPECT_EQ(ws_decide(), 0);
}

TEST_F(Widescreen, TwentyFourBitIsNativeInsideAHoldAndResetsTheLatchedResult) {
  ws_set_mode(16, 9, 0, 0, 2);
  ws_set_full_2d(1);
  // Static because the callback captures nothing. It is set to 0 by assignment, since the initial
  // value of a static would not come back if the test were repeated in the same process.
  static int s_phase;
  s_phase = 0;
  ws_set_phase_callback([] { return s_phase; });
  EXPECT_EQ(ws_decide(), 0);  // decided wide outside a hold
  frame(5001);
  s_phase = 1;  // the hold begins and keeps the last result
  EXPECT_EQ(ws_decide(), 0);
  frame(5002);
  s_phase = 2;
  gpu_gp1_write(0x08000011u);
  // The 24-bit test outranks the hold: the held result is 0, wide, and the frame is native all the
  // same. That native answer then becomes the held one, which the next step checks.
  EXPECT_EQ(ws_decide(), 1);
  frame(5003);
  gpu_gp1_write(0x08000001u);
  s_phase = 1;
  EXPECT_EQ(ws_decide(), 1) << "a new hold keeps the result the 24-bit frame latched";
  frame(5004);
  s_phase = 0;
  // With the phase back at 0 nothing is held, and full_2d widens the 15-bit picture again.
  EXPECT_EQ(ws_decide(), 0);
}

TEST_F(Widescreen, ActivityLatchHoldsSixFramesAfterTheLastOverhang) {
  ws_set_mode(16, 9, 0, 0, 1);
  gameplay();
  // 48 vertices are enough for a 3D frame, so it is the missing overhang that keeps this frame
  // native.
  ws_count_gte_vertices(48);
  EXPECT_EQ(ws_decide(), 1) << "3D alone does not start widening";
  ws_note_overhang();
  frame(5001);
  // The overhang was noted in frame 5000 after that frame had been decided, so 5001 is the first
  // to widen. Frame 5007 is still wide, six frames after that, and 5008 is native.
  EXPECT_EQ(ws_decide(), 0);
  frame(5007);
  EXPECT_EQ(ws_decide(), 0);
  frame(5008);
  EXPECT_EQ(ws_decide(), 1);
  // Frames with 3D keep the latch alive.
  ws_note_overhang();
  // One overhang followed by 21 frames, far longer than the latch lasts by itself, so the vertices
  // counted before each decision are what renews it.
  for (uint32_t f = 5009; f < 5030; ++f) {
    frame(f);
    ws_count_gte_vertices(48);
    EXPECT_EQ(ws_decide(), 0) << f;
  }
  // The state word leaving its gameplay value ends it at once.
  *ram_word(0x1000) = 8;
  frame(5030);
  // The state word is checked ahead of the latch: frame 5029 was wide, and 5030 is native with no
  // frames of grace.
  EXPECT_EQ(ws_decide(), 1);
}

TEST_F(Widescreen, DecisionOverrideWinsOverEverything) {
  ws_set_mode(16, 9, 0, 0, 2);
  ws_set_full_2d(1);
  // A gate callback that answers 1 leaves the frame widened. It is installed so that the override
  // below has to win over both the gate and full_2d.
  ws_set_gate_callback([] { return 1; });
  EXPECT_EQ(ws_decide(), 0);
  ws_set_decision_override([] { return 1; });
  EXPECT_EQ(ws_decide(), 1);
  // The mode-2 queries follow the decision: mode 2 is still set, but a frame decided native
  // reports no wide buffer and no extra columns.
  EXPECT_EQ(ws_native_wide_active(), 0);
  EXPECT_EQ(ws_wide_extra_width(), 0);
}

TEST_F(Widescreen, StatusRecordFollowsTheDecision) {
  ws_set_mode(16, 9, 0, 0, 2);
  ws_set_full_2d(1);
  WidescreenStatus st;
  ws_fill_status(&st);
  EXPECT_EQ(st.mode, 2);
  EXPECT_EQ(st.present_native_43, 0);
  // Both sides together, 2 x 53, whereas x_margin is one side. 320 + 106 gives the 426 columns of
  // the wide picture.
  EXPECT_EQ(st.nw_extra, 106);
  EXPECT_EQ(st.x_margin, 53);
  EXPECT_EQ(st.game_mode, 1);
  // A null record has to be accepted; the check is that the call returns.
  ws_fill_status(nullptr);
}

// ---- split view ----------------------------------------------------------------------------------------
TEST_F(Widescreen, SplitViewGeometryAtSixteenByNine) {
  ws_set_mode(16, 9, 0, 0, 2);
  ws_set_split_view(1, 1);
  // The ages of the left and the right half. Small values stand for halves drawn recently, and the
  // next test shows that 9 is too old.
  ws_set_view_ages(1, 2);
  // A picture that starts at VRAM x 64 shows that the origin is added to the position of the half.
  display(320, 64);
  int x = 0, half = 0, wide = 0, pad = 0;
  // Each player's half is 160 columns and is shown 426 wide, so it gains (426 - 160) / 2 = 133 on
  // either side. The second argument of ws_set_split_view() is 1 here and picks the right half: 64
  // + 160 = 224. With 0 the origin is 64.
  EXPECT_EQ(ws_split_view_geometry(&x, &half, &wide, &pad), 1);
  EXPECT_EQ(half, 160);
  EXPECT_EQ(pad, 133);
  EXPECT_EQ(wide, 426);
  EXPECT_EQ(x, 64 + 160);
  EXPECT_EQ(ws_split_view_origin_x(), 224);
  int rem = -1;
  EXPECT_EQ(ws_split_half_width_rem(&rem), 160);
  // The remainder of the rounded scaling to 16:9: 320 x 48 + 18 = 15378 = 427 x 36 + 6, so 6.
  EXPECT_EQ(rem, (320 * 16 * 3 + 18) % 36);
  EXPECT_EQ(ws_split_view_width(), 426);
  // While a split view is active the extra columns are its padding of 133, not the 53 of a full
  // picture.
  EXPECT_EQ(ws_extra_columns(), 133);
  ws_set_split_view(1, 0);
  EXPECT_EQ(ws_split_view_origin_x(), 64);
}

TEST_F(Widescreen, SplitViewNeverActivatesOnStaleHalvesOddWidthTwentyFourBitOrFourByThree) {
  ws_set_mode(16, 9, 0, 0, 2);
  ws_set_split_view(1, 1);
  // One stale half is enough to switch the view off, even with the other drawn a frame ago.
  ws_set_view_ages(9, 1);
  EXPECT_EQ(ws_split_view_width(), 0);
  ws_set_view_ages(1, 1);
  EXPECT_EQ(ws_split_view_width(), 426);
  // A configured state word that does not hold one of its values.
  const uint32_t values[2] = {3, 4};
  *ram_word(0x2000) = 5;
  // The word holds 5 and the list is {3, 4}. The word is read at each query: writing 4 into RAM
  // turns the view on again without another call to the setter.
  ws_set_split_state_values(0x80002000u, values, 2);
  EXPECT_EQ(ws_split_state_matches(), 0);
  EXPECT_EQ(ws_split_view_width(), 0);
  *ram_word(0x2000) = 4;
  EXPECT_EQ(ws_split_view_width(), 426);
  // 20 values: the first 16 are kept.
  uint32_t many[20];
  // The values are 100 to 119 and the first 16 end at 115, so 115 matches and 116 does not.
  for (uint32_t i = 0; i < 20; ++i) many[i] = 100 + i;
  ws_set_split_state_values(0x80002000u, many, 20);
  *ram_word(0x2000) = 115;
  EXPECT_EQ(ws_split_state_matches(), 1);
  *ram_word(0x2000) = 116;
  EXPECT_EQ(ws_split_state_matches(), 0);
  // With no address configured there is no condition to fail, so the state counts as matching.
  ws_set_split_state_values(0, nullptr, 0);
  EXPECT_EQ(ws_split_state_matches(), 1);
  // 24-bit, a disabled display and a 4:3 target.
  gpu_gp1_write(0x08000011u);
  EXPECT_EQ(ws_split_view_width(), 0);
  // Each condition is undone before the next is applied; otherwise a zero width could come from
  // the one before it.
  gpu_gp1_write(0x08000001u);
  gpu_gp1_write(0x03000001u);
  EXPECT_EQ(ws_split_view_width(), 0);
  gpu_gp1_write(0x03000000u);
  EXPECT_EQ(ws_split_view_width(), 426);
  ws_set_mode(4, 3, 0, 0, 2);
  EXPECT_EQ(ws_split_view_width(), 0);
  EXPECT_EQ(ws_split_view_active(), 0);
}

// ---- packets, records and gates ------------------------------------------------------------------------
TEST_F(Widescreen, PacketWordsAreReadOnlyForDrawingCommandsInsideRam) {
  uint32_t words[12], n = 0;
  *ram_word(0x3000) = 0x1F000000u;
  // The command is the top byte of the first word. 0x1F is not a drawing command, so the packet is
  // refused before any length is worked out.
  EXPECT_EQ(read_gpu_packet_words(0x80003000u, words, &n), 0);
  *ram_word(0x3000) = 0x2C808080u;  // textured quad: 9 words
  EXPECT_EQ(read_gpu_packet_words(0x80003000u, words, &n), 1);
  // One colour word, then a vertex and a texture word for each of four corners: 1 + 4 x 2 = 9.
  EXPECT_EQ(n, 9u);
  // A packet address must be word-aligned, even when the word it falls in holds a valid command.
  EXPECT_EQ(read_gpu_packet_words(0x80003002u, words, &n), 0);
  *ram_word(0x3000) = 0x48000000u;  // polyline
  // A polyline runs until a terminator word, so its command byte gives no fixed length to read.
  EXPECT_EQ(read_gpu_packet_words(0x80003000u, words, &n), 0);
  *ram_word(0x1FFFF8) = 0x2C808080u;  // runs past the end of RAM
  // RAM is 2 MiB and ends at 0x200000, which leaves 2 of the 9 words inside. A packet that does
  // not fit completely is refused, not shortened.
  EXPECT_EQ(read_gpu_packet_words(0x801FFFF8u, words, &n), 0);
  const uint32_t sprite[2] = {0x2C808080u, 0x00100010u};
  // Pins the exact hash of these two words; a change to the hash function has to show up here.
  EXPECT_EQ(ws_packet_hash(sprite, 2), 0x965135EF512D3BBFull);
}

TEST_F(Widescreen, SiteRecordIsFreshForTwoFramesAndGuardsItsWords) {
  const uint32_t pkt[4] = {0x20FF0000u, 0x00000000u, 0x00000010u, 0x00100000u};  // flat triangle
  std::memcpy(ram_word(0x4000), pkt, sizeof pkt);
  ASSERT_NE(ws_site_record_write(0x80004000u, 1), nullptr);
  // Poses as the GPU in the middle of a command: the source address, the word count and the
  // buffered words are what the record lookup compares. `first` can differ from the word in RAM to
  // stand for a packet rewritten at the same address.
  auto current = [&](uint32_t first) {
    g_gpu.gp0_cmd_source_addr = 0x80004000u;
    g_gpu.gp0_words_needed = 4;
    std::memcpy(g_gpu.gp0_cmd_buf, pkt, sizeof pkt);
    g_gpu.gp0_cmd_buf[0] = first;
  };
  // A value no record holds, so the 1 read back must come from the record.
  int side = -5;
  // Ages 0, 1 and 2 are fresh, which makes the three hits counted below; age 3 is stale.
  for (uint32_t f = 5000; f <= 5002; ++f) {
    frame(f);
    current(pkt[0]);
    EXPECT_EQ(ws_site_record(&side), 1) << f;
    EXPECT_EQ(side, 1);
  }
  frame(5003);
  current(pkt[0]);
  EXPECT_EQ(ws_site_record(&side), 0);
  EXPECT_EQ(ws_site_record_stats().stale, 1u);
  // A frame number below that of the record, as after loading an earlier state, must not pass for
  // a small age. It counts as stale too.
  frame(4999);  // a state from before the record
  EXPECT_EQ(ws_site_record(&side), 0);
  EXPECT_EQ(ws_site_record_stats().stale, 2u);
  frame(5001);
  // Frame 5001 is within the fresh window, so the changed first word is the one reason left for
  // the miss.
  current(0x20FF00FFu);
  EXPECT_EQ(ws_site_record(&side), 0);
  EXPECT_EQ(ws_site_record_stats().guard_mismatch, 1u);
  EXPECT_EQ(ws_site_record_stats().hit, 3u);
  // A GPU reset forgets the records; a render pass puts back what it saved.
  current(pkt[0]);
  // The snapshot has to come before the reset, as it is what gpu_pass_restore_ws() puts back. The
  // lookup in between proves that the reset really emptied the records.
  ws_snapshot_frame_state();
  ws_reset_frame_state(1);
  EXPECT_EQ(ws_site_record(&side), 0);
  gpu_pass_restore_ws();
  EXPECT_EQ(ws_site_record(&side), 1);
}

TEST_F(Widescreen, GteVertexCountsMakeGameFramesAndThreeDFrames) {
  ws_set_gte_game_mode(1);
  // A single RTPT-sized count marks a game frame at once. The 3D mark needs 48 vertices: 3 here
  // and 15 x 3 in the loop.
  ws_count_gte_vertices(3);
  EXPECT_EQ(ws_last_gte_game_frame(), 5000u);
  EXPECT_NE(ws_last_3d_frame(), 5000u);
  for (int i = 0; i < 15; ++i) ws_count_gte_vertices(3);
  EXPECT_EQ(ws_last_3d_frame(), 5000u);
  frame(5001);
  for (int i = 0; i < 16; ++i) ws_count_gte_vertices(3);
  EXPECT_EQ(ws_last_3d_run_frame(), 5001u);
  // Read in frame 5001, this is the finished total of frame 5000, not the running count.
  EXPECT_EQ(ws_gte_vertices_previous_frame(), 48u);
  // The GTE-game mark keeps the gate open for 45 frames.
  frame(5001 + 45);
  // The bound is inclusive: 45 frames after the last mark is open, 46 is closed.
  EXPECT_EQ(ws_3d_gate(), 1);
  frame(5001 + 46);
  EXPECT_EQ(ws_3d_gate(), 0);
}

TEST_F(Widescreen, DrawAreaHalvesOfASplitPicture) {
  // A half counts when the area starts at the picture's edge or its middle and ends where that
  // half ends. The whole picture is neither half, nor is a window that starts at column 40.
  struct Case { uint32_t l, t, r, b; int left, right; } cases[] = {
      {0, 0, 159, 239, 1, 0}, {160, 0, 319, 239, 0, 1}, {0, 0, 319, 239, 0, 0}, {40, 0, 159, 239, 0, 0}};
  for (const Case& c : cases) {
    // Cleared for each case, so a flag raised by an earlier area cannot satisfy a later one.
    ws_clear_half_flags();
    g_gpu.draw_area_left = c.l;
    g_gpu.draw_area_top = c.t;
    g_gpu.draw_area_right = c.r;
    g_gpu.draw_area_bottom = c.b;
    gpu_note_draw_area();
    EXPECT_EQ(ws_left_half_drawn(), c.left) << c.l << ".." << c.r;
    EXPECT_EQ(ws_right_half_drawn(), c.right) << c.l << ".." << c.r;
  }
}

TEST_F(Widescreen, AxisAlignedQuadsAndTheSortedRangeLookup) {
  // Corners come in GPU strip order: top left, top right, bottom left, bottom right.
  const int xs[4] = {0, 10, 0, 10}, ys[4] = {0, 0, 5, 5};
  EXPECT_EQ(is_axis_aligned_quad(xs, ys), 1);
  // All corners on one line: a quad without height does not qualify.
  const int flat_y[4] = {0, 0, 0, 0};
  EXPECT_EQ(is_axis_aligned_quad(xs, flat_y), 0);
  // The last corner falls on the third, (0, 5), which leaves a triangle.
  const int three[4] = {0, 10, 0, 0};
  EXPECT_EQ(is_axis_aligned_quad(three, ys), 0);
  // Keys 30, 10, 10 are out of order and hold a duplicate. Key 10 must find rec[1], the earlier of
  // the two.
  g_ui_ranges.count = 3;
  g_ui_ranges.rec[0].key = 30;
  g_ui_ranges.rec[1].key = 10;
  g_ui_ranges.rec[2].key = 10;
  ++g_ui_ranges.version;
  EXPECT_EQ(ws_sorted_range_order(10), &g_ui_ranges.rec[1]);
  EXPECT_EQ(ws_sorted_range_order(30), &g_ui_ranges.rec[0]);
  EXPECT_EQ(ws_sorted_range_order(20), nullptr);
  g_ui_ranges.rec[0].key = 20;
  // Whoever edits the ranges in place raises the version as well, since the lookup works on an
  // ordering derived from the keys. After the bump rec[0] answers for its new key 20.
  ++g_ui_ranges.version;
  EXPECT_EQ(ws_sorted_range_order(20), &g_ui_ranges.rec[0]);
}

// ---- per-site hooks -------------------------------------------------------------------------------------
TEST_F(Widescreen, HooksMoveBoundsByTheMarginAndAreVanillaWithout) {
  struct Row { const char* what; uint32_t vanilla, widened; };
  // Evaluates the hooks under whatever margin is in force at the time of the call, so it runs once
  // before the mode is set and once after it.
  auto rows = [] {
    return std::vector<Row>{
        {"lt_neg_margin(-40)", (uint32_t)ws_bltz_taken((uint32_t)-40), 0},
        {"lt_neg_margin(-60)", (uint32_t)ws_bltz_taken((uint32_t)-60), 0},
        {"ge_neg_margin(-40)", (uint32_t)ws_bgez_taken((uint32_t)-40), 0},
        {"range16(-10, 320)", ws_sltiu_range((uint32_t)-10, 320), 0},
        {"lt_bound_plus(330, 320)", ws_slti_bound(330, 320), 0},
        {"lt_bound_minus(-60, 0)", ws_slti_lower((uint32_t)-60, 0), 0},
        {"lt_bound16(0x10000 + 330, 320)", ws_sltiu_bound(0x10000 + 330, 320), 0},
        {"push_out(-5)", (uint32_t)ws_fixed_immediate_value(-5), 0},
        {"push_out(0)", (uint32_t)ws_fixed_immediate_value(0), 0},
        {"scale_320(320 << 16)", ws_fixed_upper_value(320u << 16), 0},
        {"edge_bounds(0, 320)", ws_clip_edge_value(0, 320), 0},
        {"edge_bounds(320, 320)", ws_clip_edge_value(320, 320), 0},
        {"no_limit(100)", ws_xclip_load_value(100), 0},
        {"scale_aspect(320)", (uint32_t)ws_depth_bound(320), 0},
    };
  };
  const std::vector<Row> plain = rows();
  ws_set_mode(16, 9, 0, 0, 2);
  ws_set_full_2d(1);
  ASSERT_EQ(ws_hud_margin(), 53);
  const std::vector<Row> wide = rows();
  // The plain instruction results: -40 < 0, -60 < 0, not -40 >= 0, and -10 as unsigned is not
  // below 320. Values pass through unchanged, and the load hook returns its 100.
  const uint32_t want_plain[] = {1, 1, 0, 0, 0, 1, 0, (uint32_t)-5, 0, 320u << 16, 0, 320, 100, 320};
  // With M = 53: -40 is no longer below -53 but -60 is; 330 < 373; the 16-bit compare drops the
  // 0x10000. A negative immediate moves out, -5 to -58, while 0 stays. The width 320 becomes 426,
  // the edges 0 and 320 become -53 and 373, and the depth bound 320 x 4/3 = 426.7 becomes 427.
  const uint32_t want_wide[] = {0, 1, 1, 1, 1, 1, 1, (uint32_t)-58, 0, (426u << 16), (uint32_t)-53, 373,
                                0x7FFFFFFF, 427};
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i].vanilla, want_plain[i]) << plain[i].what << " at M = 0";
    EXPECT_EQ(wide[i].vanilla, want_wide[i]) << wide[i].what << " at M = 53";
  }
  // A mode-2 frame decided native keeps the margin; mode 1 drops it.
  ws_set_decision_override([] { return 1; });
  EXPECT_EQ(ws_hud_margin(), 53);
  // Same override, same native decision: the mode alone decides whether the margin survives it.
  ws_set_mode(16, 9, 0, 0, 1);
  EXPECT_EQ(ws_hud_margin(), 0);
}

TEST_F(Widescreen, SiteTableHooksNeedTheirInstructionWord) {
  const uint32_t slt = 0x0085102Au;  // slt v0, a0, a1
  const uint32_t addr = 0x80010000u, keep_result = 1, half = 100;
  const int32_t operand_rt = 1;
  ws_set_keep_sites(&addr, &slt, &keep_result, 1);
  // A value no compare can produce, so a hook that claimed the site without writing the result
  // would be noticed.
  uint32_t out = 7;
  EXPECT_EQ(ws_site_compare_result(addr, slt, 0, &out), 1);
  EXPECT_EQ(out, 0u) << "vanilla at M = 0";
  // The word is part of the match: code loaded over a listed address must run as it is, so the
  // hook declines and returns 0.
  EXPECT_EQ(ws_site_compare_result(addr, slt + 1, 0, &out), 0) << "another word at the address";
  ws_set_mode(16, 9, 0, 0, 2);
  ws_set_full_2d(1);
  EXPECT_EQ(ws_site_compare_result(addr, slt, 0, &out), 1);
  // The game's own result, passed in as 0, is replaced by the configured keep_result once there is
  // a margin.
  EXPECT_EQ(out, 1u);
  // Scale site: rt = 100 becomes 100 x (100 + 53) / 100 = 153, so 120 < rt now holds.
  const uint32_t scale_addr = 0x80010010u;
  ws_set_scale_sites(&scale_addr, &slt, &operand_rt, reinterpret_cast<const int32_t*>(&half), 1);
  // Without the scaling 120 < 100 is false, so the 1 shows that rt was the operand widened.
  EXPECT_EQ(ws_site_slt_override(scale_addr, slt, 120, 100, &out), 1);
  EXPECT_EQ(out, 1u);
  // Masked reject at a BNE: only the masked reasons count while M > 0.
  const uint32_t bne = 0x14800003u, mask = 0x4, bne_addr = 0x80010020u;
  ws_set_masked_reject_sites(&bne_addr, &bne, &mask, 1);
  // The register holds reject reasons. 0x3 & 0x4 = 0, so the branch the game would take is not
  // taken; 0x5 & 0x4 is nonzero and the branch stays taken.
  EXPECT_EQ(ws_branch_bne(bne_addr, bne, 0x3, 1), 0);
  EXPECT_EQ(ws_branch_bne(bne_addr, bne, 0x5, 1), 1);
  EXPECT_EQ(ws_branch_bne(bne_addr + 4, bne, 0x3, 1), 1) << "not listed: the branch as decided";
}

// The address tables are searched by address whatever their order; of two entries for one
// address the first configured answers.
TEST_F(Widescreen, AddressTablesFindTheFirstConfiguredEntryInAnyOrder) {
  // Out of order, in three segment forms, and with 0x80010100 twice. The duplicate is stored, so
  // the setter reports 5, but the lookup must return word 2 and never word 4.
  const uint32_t addrs[5] = {0x80010300u, 0x80010100u, 0xA0010200u, 0x80010100u, 0x00010000u};
  const uint32_t words[5] = {1, 2, 3, 4, 5}, results[5] = {0, 1, 0, 0, 1};
  ASSERT_EQ(ws_set_keep_sites(addrs, words, results, 5), 5);
  struct Row { uint32_t address, word; };
  const Row rows[] = {{0x80010300u, 1}, {0x00010100u, 2}, {0x80010200u, 3}, {0x80010000u, 5}};
  for (const Row& r : rows) {
    const WsKeepSite* k = ws_keep_site(r.address);
    ASSERT_NE(k, nullptr) << std::hex << r.address;
    EXPECT_EQ(k->expected, r.word) << std::hex << r.address;
  }
  // One miss between two entries and one above the highest, the places where a search by address
  // could run to the wrong neighbour or past the end.
  EXPECT_EQ(ws_keep_site(0x80010104u), nullptr);
  EXPECT_EQ(ws_keep_site(0x80010400u), nullptr);
}

TEST_F(Widescreen, TerrainAngleWidensOnlyWithAMarginAndCountsItsCalls) {
  const uint32_t addiu = 0x24020400u;  // addiu v0, zero, 1024
  const uint32_t addr = 0x80010040u;
  ws_set_angle_sites(&addr, &addiu, 1);
  uint32_t out = 0;
  // With no margin the angle passes through, but the call is counted all the same.
  EXPECT_EQ(ws_hook_terrain_angle(1024), 1024) << "M = 0";
  ASSERT_EQ(ws_terrain_angle_site(addr, addiu, &out), 1);
  EXPECT_EQ(out, 1024u);
  // A word that does not match returns before the counters: only the two direct calls and the two
  // matching sites appear in the total of 4.
  EXPECT_EQ(ws_terrain_angle_site(addr, addiu + 1, &out), 0) << "another word at the address";
  ws_set_mode(16, 9, 0, 0, 2);
  ws_set_full_2d(1);
  // The widened angle is capped at 1023, just short of a quarter turn of 1024, so an angle already
  // there comes out one lower.
  EXPECT_EQ(ws_hook_terrain_angle(1024), 1023);
  ASSERT_EQ(ws_terrain_angle_site(addr, addiu, &out), 1);
  EXPECT_EQ(out, 1023u);
  const WsTerrainAngleStats st = ws_terrain_angle_stats();
  EXPECT_EQ(st.calls, 4u);
  // The two calls made while M was 0. They passed 1024 through unchanged, which is also why
  // max_widened is 1024 and not the capped 1023.
  EXPECT_EQ(st.identity_43, 2u);
  EXPECT_EQ(st.max_vanilla, 1024);
  EXPECT_EQ(st.max_widened, 1024);
}

// Backdrop edges: ceil(|magnitude| M / W) outward, only under auto_backdrop in a widened mode-2
// frame with the computed edge rule; the interpreter's one-shot flag keeps its call out of the log.
TEST_F(Widescreen, SignedXBoundMovesBackdropEdgesByTheScaledMargin) {
  EXPECT_EQ(ws_signed_x_bound(100, 1, 320), 100u) << "widescreen off";
  ws_set_auto_sites(0, 1);
  ws_set_backdrop_edge(1);
  ws_set_full_2d(1);
  ws_set_mode(16, 9, 0, 0, 2);
  ASSERT_EQ(ws_hud_margin(), 53);
  // Taken after the first call above, so the difference covers exactly the seven rows below.
  const uint32_t logged = ws_signed_x_log_count();
  struct Row { uint32_t value; int right; int32_t magnitude; uint32_t want; };
  // The shift is |magnitude| x 53 / 320, rounded up: 320 gives 53 and -160 gives 27, its sign
  // being dropped. A right edge moves up (100 to 153), a left edge down (100 to 47). INT32_MIN has
  // no positive counterpart and is handled like 0: the bound stays.
  const Row rows[] = {
      {100, 1, 320, 153}, {100, 0, 320, 47}, {100, 1, -160, 127},  // 160 x 53 / 320 = 26.5, up
      {10, 0, 320, 0},                                               // clamped at 0
      {0x7FF0, 1, 320, 0x7FFF},                                      // and at 0x7FFF
      {100, 1, 0, 100}, {100, 1, INT32_MIN, 100},                    // no magnitude
  };
  for (const Row& r : rows)
    EXPECT_EQ(ws_signed_x_bound(r.value, r.right, r.magnitude), r.want) << r.value << " " << r.magnitude;
  // Rows whose bound did not move are logged too.
  EXPECT_EQ(ws_signed_x_log_count(), logged + 7);
  // The flag is raised by the caller and consumed by ws_xclip_adjust(), so it covers one call. The
  // value is computed as before: 100 + 53.
  ws_xclip_adjust_flag = true;
  EXPECT_EQ(ws_xclip_adjust(100, 1, 320), 153u);
  EXPECT_FALSE(ws_xclip_adjust_flag);
  EXPECT_EQ(ws_signed_x_log_count(), logged + 7) << "the interpreter's call is not logged";
  ws_set_backdrop_edge(0);
  EXPECT_EQ(ws_signed_x_bound(100, 1, 320), 100u) << "edge rule off";
}

// The aspect cone keeps an object the game culls while it lies within the view cone widened by
// M; objects rejected at M > 0 keep no hysteresis once M falls to 0 and the cache is cleared.
TEST_F(Widescreen, AspectConeKeepsObjectsInTheWidenedConeAndAnswersVanillaWithoutAMargin) {
  // Forward vector (4096, 0, 0) at scratchpad 0x1F800010.
  const uint32_t fwd_words[2] = {0x00001000u, 0};
  // Written through the bus because the scratchpad is not part of the RAM array that ram_word()
  // reaches. Each component is a halfword: x = 0x1000 in the low half of the first word, then y
  // and z as 0.
  for (int i = 0; i < 2; ++i) bus_write32(0x1F800010u + 4u * (uint32_t)i, fwd_words[i]);
  WsAspectConeSite site{};
  site.address = 0x80010080u;
  site.cos_threshold = 724;  // 45 degrees
  // Register numbers, not values: register 4 identifies the object, and 5 to 7 hold its offset
  // from the viewer in x, y and z.
  const int32_t regs[4] = {4, 5, 6, 7};
  WsAspectConeTable table{};
  table.forward_addr = 0x1F800010u;
  ASSERT_EQ(ws_set_aspect_cone_sites(&site, regs, 1, &table), 1);
  CpuContext ctx{};
  ctx.gpr[4] = 0x80100000u;
  // Passes 1 as the game's own result, so each query starts from a reject: an answer of 0 means
  // the hook kept the object, 1 that the reject stands.
  auto at = [&](int32_t x, int32_t y) {
    ctx.gpr[5] = (uint32_t)x;
    ctx.gpr[6] = (uint32_t)y;
    ctx.gpr[7] = 0;
    uint32_t out = 7;
    EXPECT_EQ(ws_aspect_cone_site(&ctx, site.address, 0, 1, &out), 1);
    return out;
  };
  EXPECT_EQ(at(643, 766), 1u) << "M = 0: the game's own reject";
  ws_set_mode(16, 9, 0, 0, 2);
  ws_set_full_2d(1);
  EXPECT_EQ(at(1000, 0), 0u) << "straight ahead";
  // The 45-degree cone widens by (160 + 53) / 160 = 1.33, and atan(1.33) is about 53 degrees. The
  // offset (643, 766) lies 50 degrees off the axis, between the two limits.
  EXPECT_EQ(at(643, 766), 0u) << "50 degrees off: inside the widened cone";
  EXPECT_EQ(at(0, 1000), 1u) << "90 degrees off";
  uint32_t out = 0;
  EXPECT_EQ(ws_aspect_cone_site(&ctx, site.address + 4, 0, 1, &out), 0) << "not a listed site";
  WsAspectConeStats st = ws_aspect_cone_stats();
  // The two counters are summed, as a kept object may be booked under either reason. The query for
  // the unlisted address adds to none of the counters checked here.
  EXPECT_EQ(st.visible_keep + st.guard_keep, 2u);
  EXPECT_EQ(st.outside_reject, 1u);
  EXPECT_EQ(st.identity_43, 1u);
  // A forward vector outside RAM: nothing read, the game's answer.
  WsAspectConeTable far = table;
  far.forward_addr = 0x1F801810u;  // GPU port
  ASSERT_EQ(ws_set_aspect_cone_sites(&site, regs, 1, &far), 1);
  // Straight ahead was kept a moment ago, so the 1 shows that the cone was not evaluated without a
  // readable forward vector.
  EXPECT_EQ(at(1000, 0), 1u);
  ws_hooks_reset();
}

// ---- automatic clip-site detection -----------------------------------------------------------------------
constexpr uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  // The immediate is masked to 16 bits so that a negative or oversized value cannot spill into the
  // rt field.
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
constexpr uint32_t rtype(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t fn) {
  // The opcode and shift fields stay 0, which is right for ADDU and SUBU.
  return (rs << 21) | (rt << 16) | (rd << 11) | fn;
}

TEST_F(Widescreen, ClipPairNeedsAWidthAndAHeightCompare) {
  const uint32_t w320 = itype(0x0A, 8, 2, 320), h224 = itype(0x0B, 9, 3, 224), w100 = itype(0x0A, 8, 2, 100);
  const uint32_t pair[] = {w320, 0, h224};
  const uint32_t width_only[] = {w320, 0, w100};
  const uint32_t addiu_224[] = {w320, itype(0x09, 9, 3, 224)};
  EXPECT_EQ(ws_interp_check_store_site(pair, 3), 1);
  // Same words, but the count stops before the height compare, which must then not be seen.
  EXPECT_EQ(ws_interp_check_store_site(pair, 2), 0);
  EXPECT_EQ(ws_interp_check_store_site(width_only, 3), 0);
  EXPECT_EQ(ws_interp_check_store_site(addiu_224, 2), 0) << "only SLTI and SLTIU compare";
  // BLTZ and BGEZ share opcode 1 and differ only in the rt field, so a detector that looked at the
  // opcode alone would take both.
  const uint32_t bltz = itype(1, 8, 0, 4), bgez = itype(1, 8, 1, 4);
  const uint32_t direct[] = {bltz, w320};
  const uint32_t far_compare[] = {bltz, w100};
  const uint32_t not_bltz[] = {bgez, w320};
  // The last argument is the index of the branch inside the window.
  EXPECT_EQ(ws_bltz_window_test(direct, 2, 0), 1);
  EXPECT_EQ(ws_bltz_window_test(far_compare, 2, 0), 0);
  EXPECT_EQ(ws_bltz_window_test(not_bltz, 2, 0), 0);
  // x + w < 0 tested, then x - w against the width: ADDU t0, a0, a1; BLTZ t0; ...; SUBU t1, a0, a1.
  const uint32_t addu = rtype(4, 5, 8, 0x21), subu = rtype(4, 5, 9, 0x23), subu_other = rtype(5, 4, 9, 0x23);
  const uint32_t sum_diff[] = {addu, bltz, 0, 0, subu, itype(0x0A, 9, 2, 320)};
  // The sum a0 + a1 pairs with the difference a0 - a1. This one computes a1 - a0, so it is no
  // partner even though its result goes to the same width compare.
  const uint32_t swapped[] = {addu, bltz, 0, 0, subu_other, itype(0x0A, 9, 2, 320)};
  EXPECT_EQ(ws_bltz_window_test(sum_diff, 6, 1), 1);
  EXPECT_EQ(ws_bltz_window_test(swapped, 6, 1), 0);
  // Index 7 lies beyond the six words and must be answered with 0.
  EXPECT_EQ(ws_bltz_window_test(sum_diff, 6, 7), 0);
}

// ---- sprite tags ------------------------------------------------------------------------------------------
class WidescreenTags : public Widescreen {
 protected:
  void SetUp() override {
    // The base SetUp() resets the mode, so the anchor address has to be set after it. The hook
    // reads guest memory through ctx.read32, which is wired to the bus here.
    Widescreen::SetUp();
    ctx.read32 = [](uint32_t a) { return bus_read32(a); };
    *ram_word(0x100) = 0xFFFF0123u;  // anchor word: low half 0x0123
    ws_set_mode(16, 9, 0x80000100u, 0, 1);
  }
  void tag(uint32_t packet) {
    // The hook takes the packet address from register 4, the first argument register.
    ctx.gpr[4] = packet;
    ws_sprite_tag_hook(&ctx);
  }
  static int current_is_tagged(uint32_t source) {
    // Poses as the GPU executing a command fetched from `source`; no packet needs to be in RAM for
    // the tag lookup.
    g_gpu.gp0_cmd_source_addr = source;
    g_gpu.gp0_words_needed = 4;
    return ws_draw_from_tagged_site();
  }
  CpuContext ctx{};
};

TEST_F(WidescreenTags, TagIsFoundForTwoFramesByThePacketOrItsHeaderWord) {
  tag(0x80005004u);
  EXPECT_EQ(ws_last_sprite_tag_frame(), 5000u);
  EXPECT_EQ(ws_3d_gate(), 1) << "a fresh tag counts as gameplay";
  for (uint32_t f = 5000; f <= 5002; ++f) {
    frame(f);
    EXPECT_EQ(current_is_tagged(0x80005004u), 1) << f;
    // The lookup also accepts a tag one word below the command. Two words away, at 0x8000500C, is
    // no match, even in a fresh frame.
    EXPECT_EQ(current_is_tagged(0x80005008u), 1) << "header word in front of the packet, frame " << f;
  }
  frame(5003);
  EXPECT_EQ(current_is_tagged(0x80005004u), 0);
  frame(5001);
  EXPECT_EQ(current_is_tagged(0x8000500Cu), 0);
  ws_set_full_2d(1);
  int32_t anchor = 0;
  g_gpu.gp0_cmd_source_addr = 0x80005004u;
  EXPECT_EQ(ws_site_anchor(&anchor), 1);
  // The anchor is the low halfword of 0xFFFF0123; the upper half must not leak into it.
  EXPECT_EQ(anchor, 0x0123);
  ws_set_mode(16, 9, 0x80000100u, 0, 0);
  EXPECT_EQ(current_is_tagged(0x80005004u), 0) << "mode 0";
}

TEST_F(WidescreenTags, NothingIsRecordedOutsideRamOrWithoutAnAnchorAddress) {
  tag(0x1F801070u);
  EXPECT_NE(ws_last_sprite_tag_frame(), 5000u);
  WsTagCounters sprites;
  ws_tag_stats(nullptr, &sprites);
  // A refused packet still counts as a call, so the two counters tell "hook never ran" from "hook
  // ran and refused".
  EXPECT_EQ(sprites.calls, 1u);
  EXPECT_EQ(sprites.rejected, 1u);
  ws_set_mode(16, 9, 0, 0, 1);
  // Tagged while no anchor address is set. The address is given again before the lookup, so a tag
  // recorded in spite of that would be found.
  tag(0x80005004u);
  ws_set_mode(16, 9, 0x80000100u, 0, 1);
  EXPECT_EQ(current_is_tagged(0x80005004u), 0);
}

TEST_F(WidescreenTags, NinthTagSharingAHomeSlotTakesTheLastOldSlot) {
  // Keys 0x4000 apart share the home slot (key >> 2) & 0xFFF.
  for (uint32_t i = 0; i < 8; ++i) tag(0x80010000u + 0x4000u * i);
  frame(5003);
  tag(0x80010000u + 0x4000u * 2);  // refreshes its own slot
  // Tag 2 was refreshed and is live, the other seven have expired. Of those the last probe is
  // taken, which held tag 7.
  tag(0x80010000u + 0x4000u * 8);  // all others are 3 frames old: the last of the seven probes
  EXPECT_EQ(current_is_tagged(0x80010000u + 0x4000u * 8), 1);
  EXPECT_EQ(current_is_tagged(0x80010000u + 0x4000u * 2), 1);
  // Going back to 5002 makes the tags of frame 5000 two frames old and valid again, so the lookup
  // can show which ones are still stored.
  frame(5002);
  EXPECT_EQ(current_is_tagged(0x80010000u + 0x4000u * 7), 0) << "its slot was taken";
  EXPECT_EQ(current_is_tagged(0x80010000u + 0x4000u * 6), 1);
  // Nine live tags: the ninth goes to the home slot.
  ws_frame_state_reset();
  frame(6000);
  // All in one frame, so none has expired and there is no slot to reuse. The ninth overwrites tag
  // 0 and leaves the other probes alone.
  for (uint32_t i = 0; i < 9; ++i) tag(0x80010000u + 0x4000u * i);
  EXPECT_EQ(current_is_tagged(0x80010000u + 0x4000u * 8), 1);
  EXPECT_EQ(current_is_tagged(0x80010000u), 0) << "the home slot's tag is gone";
  EXPECT_EQ(current_is_tagged(0x80010000u + 0x4000u), 1);
}

TEST_F(Widescreen, BackdropRingJsonIsCutToItsBufferAndAlwaysClosed) {
  // 600 entries go into a ring that keeps 512. The numbers 0 to 87 are lost and 88 is the oldest
  // left.
  for (uint32_t i = 0; i < 600; ++i) ws_backdrop_log(0x80010000u + 4 * i, 1, 3, i, i + 53, 0, 0, 0, 0, 0);
  for (size_t size : {size_t(5), size_t(64), size_t(250), size_t(4096), size_t(1 << 20)}) {
    // 16 marker bytes follow the space the function is told about; a write past `size` changes one
    // of them.
    std::vector<char> buf(size + 16, '#');
    const int n = ws_backdrop_ring_json(buf.data(), size);
    // Strictly less, which leaves room for the terminator that the strlen() check relies on.
    ASSERT_LT(static_cast<size_t>(n), size) << size;
    EXPECT_EQ(std::strlen(buf.data()), static_cast<size_t>(n)) << size;
    for (size_t k = size; k < size + 16; ++k) ASSERT_EQ(buf[k], '#') << "written past the buffer, size " << size;
    // A buffer too small for the opening text yields an empty string, which has no head or closing
    // bracket to check.
    if (n == 0) continue;
    const std::string j(buf.data(), static_cast<size_t>(n));
    // rfind() from position 0 tests for a prefix. The head reports all 600 logged and 512 kept
    // even when the entries after it are cut short.
    EXPECT_EQ(j.rfind("\"seq\":600,\"n\":512,\"ents\":[", 0), 0u) << j.substr(0, 40);
    EXPECT_EQ(j.back(), ']') << size;
  }
  std::vector<char> big(1 << 20);
  ws_backdrop_ring_json(big.data(), big.size());
  const std::string j(big.data());
  EXPECT_NE(j.find("[{\"f\":"), std::string::npos);
  // Entry 88: pc 0x80010000 + 4 x 88 = 0x80010160 and final value 88 + 53 = 141.
  EXPECT_NE(j.find("\"pc\":\"80010160\",\"k\":1,\"wc\":3,\"o\":88,\"fin\":141"), std::string::npos)
      << "the oldest kept entry is the 89th";
  EXPECT_EQ(j.find("\"o\":87,"), std::string::npos);
}

// ---- perspective adjustments ---------------------------------------------------------------------------
TEST_F(Widescreen, SquashRatiosOfTheGte) {
  // 4b : 3a in lowest terms, as for the widescreen modes. A zero term gives 1:1 instead of a zero
  // factor.
  struct Case { int a, b, num, den; } cases[] = {{16, 9, 3, 4}, {4, 3, 1, 1}, {21, 9, 4, 7}, {0, 9, 1, 1}};
  for (const Case& c : cases) {
    gte_set_squash_ratio(c.a, c.b);
    int num = 0, den = 0;
    gte_get_squash_ratio(&num, &den);
    EXPECT_EQ(num, c.num) << c.a << ":" << c.b;
    EXPECT_EQ(den, c.den) << c.a << ":" << c.b;
  }
}

TEST_F(Widescreen, XTermIsSquashedOnlyInFramesTheDecisionWidens) {
  EXPECT_EQ(gte_scale_x_term(-7, 100, nullptr, nullptr), -7) << "ratio 1:1";
  gte_set_squash_ratio(16, 9);
  ws_set_mode(16, 9, 0, 0, 1);
  EXPECT_EQ(gte_scale_x_term(-7, 100, nullptr, nullptr), -7) << "a frame the decision keeps native";
  ws_set_full_2d(1);
  int32_t kn = 0, kd = 0;
  // -7 x 3 / 4 = -5.25 is cut toward zero to -5; rounding down would give -6. The two pointers
  // receive the ratio that was applied, and may be null.
  EXPECT_EQ(gte_scale_x_term(-7, 100, &kn, &kd), -5);
  EXPECT_EQ(gte_scale_x_term(1000, 100, nullptr, nullptr), 750);
  EXPECT_EQ(kn, 3);
  EXPECT_EQ(kd, 4);
  // Far vertices with the far threshold stay wide and are counted.
  gte_set_far_threshold_on(1);
  // Depth 900 already counts as far and keeps its full offset, 899 is still squashed to 750.
  EXPECT_EQ(gte_scale_x_term(1000, 900, nullptr, nullptr), 1000);
  EXPECT_EQ(gte_scale_x_term(1000, 899, nullptr, nullptr), 750);
  int32_t lo, hi;
  uint32_t n, far;
  gte_take_depth_stats(&lo, &hi, &n, &far);
  // The earlier calls at depth 100 came before the threshold was switched on and are not in these
  // figures.
  EXPECT_EQ(lo, 899);
  EXPECT_EQ(hi, 900);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(far, 1u);
}

TEST_F(Widescreen, FieldOfViewRatioAndNetplay) {
  EXPECT_EQ(gte_effective_h(0x200), 0x200u);
  gte_set_fov_ratio(1000, 1250);
  // 512 x 1000 / 1250 = 409.6, cut to 409. H = 1 would become 0 and is held at 1, while an H of 0
  // stays 0.
  EXPECT_EQ(gte_effective_h(0x200), 409u);
  EXPECT_EQ(gte_effective_h(1), 1u);
  EXPECT_EQ(gte_effective_h(0), 0u);
  // A ratio with a zero term is not used, and H comes back unchanged.
  gte_set_fov_ratio(0, 5);
  EXPECT_EQ(gte_effective_h(0x200), 0x200u);
  gte_set_fov_ratio(1000, 1250);
  // Stands in for a running session. The probe is a global that SetUp() does not touch, so the
  // real function is put back below.
  gte_netplay_probe = [] { return 1; };
  testing::internal::CaptureStderr();
  EXPECT_EQ(gte_effective_h(0x200), 0x200u);
  // Asked twice on purpose: the captured text must hold the message once.
  EXPECT_EQ(gte_effective_h(0x200), 0x200u);
  const std::string err = testing::internal::GetCapturedStderr();
  gte_netplay_probe = netplay_active;
  EXPECT_EQ(err, "corvael: fov_scale ignored while netplay is active\n");
}

TEST_F(Widescreen, FovScaleSettingIsReadAndCheckedWithTheMessage) {
  const std::filesystem::path p = std::filesystem::path(testing::TempDir()) / "ws_fov_settings.toml";
  // A null reason means a silent result. An empty reason still demands the message but accepts any
  // wording inside it, as the parser's own text is not pinned. The upper limit 8 is included, and
  // every refused value falls back to 1.0.
  struct Case { const char* text; double want; const char* reason; } cases[] = {
      {"[video]\nfov_scale = 8\n", 8.0, nullptr},
      {"[video]\nfov_scale = 1.25\n", 1.25, nullptr},
      {"[video]\nfov_scale = 8.0001\n", 1.0, "must be > 0 and <= 8"},
      {"[video]\nfov_scale = 0\n", 1.0, "must be > 0 and <= 8"},
      {"[video]\nfov_scale = -1\n", 1.0, "must be > 0 and <= 8"},
      {"[video]\nfov_scale = \"wide\"\n", 1.0, "must be a number"},
      {"[video]\nvsync = 1\n", 1.0, nullptr},
      {"[video\n", 1.0, ""},
      // Not UTF-8 (a byte 0x9A in a literal key): refused before the parser, which would read past
      // its buffer reporting it.
      {"o_.'/games/gam\x9As'%\n", 1.0, "is not UTF-8 text, which TOML files must be"},
  };
  for (const Case& c : cases) {
    // The stream is a temporary, closed and flushed at the end of this statement, before the file
    // is read.
    std::ofstream(p) << c.text;
    testing::internal::CaptureStderr();
    EXPECT_DOUBLE_EQ(read_fov_scale(p), c.want) << c.text;
    const std::string err = testing::internal::GetCapturedStderr();
    if (!c.reason) {
      EXPECT_EQ(err, "") << c.text;
    } else {
      EXPECT_EQ(err.rfind("corvael: [video] fov_scale ignored (", 0), 0u) << err;
      EXPECT_NE(err.find(std::string(c.reason) + "); using 1.0 (faithful)\n"), std::string::npos) << err;
    }
  }
  std::filesystem::remove(p);
  EXPECT_DOUBLE_EQ(read_fov_scale(p), 1.0) << "missing file";
}

TEST_F(Widescreen, AngleHelpersAndTheDomeRatio) {
  // 512 is 45 degrees, 4096 being a full turn. A margin of 160 doubles the half width of 160, and
  // atan(2 x tan 45) = 63.4 degrees = 722. Results stop at 1023, and a margin of 0 returns the
  // angle as given.
  EXPECT_EQ(fov_widen_angle(512, 160), 722);
  EXPECT_EQ(fov_widen_angle(1024, 10), 1023);
  EXPECT_EQ(fov_widen_angle(-5, 10), 1023);  // taken as unsigned
  EXPECT_EQ(fov_widen_angle(300, 0), 300);
  // Offset, forward vector, cosine threshold, margin. 724 / 1024 = 0.707 is the cosine of 45
  // degrees.
  EXPECT_EQ(fov_cone_test(1000, 0, 0, 4096, 0, 0, 724, 0), 1);
  EXPECT_EQ(fov_cone_test(0, 1000, 0, 4096, 0, 0, 724, 0), 0);
  // 60 degrees off the axis: outside a 45-degree cone, inside once the width doubles.
  EXPECT_EQ(fov_cone_test(500, 866, 0, 4096, 0, 0, 724, 0), 0);
  // Doubling the width opens the cone from 45 to 63.4 degrees, so the point at 60 degrees falls
  // inside.
  EXPECT_EQ(fov_cone_test(500, 866, 0, 4096, 0, 0, 724, 160), 1);
  int num, den;
  gte_set_dome(1, 4, 3);
  gte_get_dome(&num, &den);
  EXPECT_EQ(num, 1);
  EXPECT_EQ(den, 1);
  gte_set_dome(1, 16, 9);
  gte_get_dome(&num, &den);
  // The dome ratio is the inverse of the squash, 3a : 4b, and stays unreduced: 3 x 16 = 48 over 4
  // x 9 = 36. At 4:3 it is 1:1.
  EXPECT_EQ(num, 48);
  EXPECT_EQ(den, 36);
}

// ---- NCLIP ---------------------------------------------------------------------------------------------
TEST_F(Widescreen, NclipLatchesOnlyWithAMarginAndOnTheClampEdge) {
  // SX0 = 1023 at the clamp, precisely at 1100.5; (16, 0) and (0, 16) exact.
  const uint32_t sxy[3] = {0x000003FFu, 0x00000010u, 0x00100000u};
  const uint16_t sz[4] = {0, 500, 500, 500};
  // The precise X lies beyond the clamp, so the 1023 on screen is not where the vertex really is.
  set_precise_sxy(0, sxy[0], (int32_t)(1100.5 * 65536), 0);
  set_precise_sxy(1, sxy[1], 16 << 16, 0);
  set_precise_sxy(2, sxy[2], 0, 16 << 16);
  int sign = 0;
  // MAC0 is passed as 5, positive, while the precise product is (16 - 1100.5) x 16, negative. The
  // sign that comes back therefore tells which of the two was used.
  EXPECT_EQ(gte_nclip_finish(sxy, sz, 0x100, 5), 5);
  EXPECT_FALSE(nclip_latched_sign(5, &sign)) << "no margin, no latch";
  // With nothing latched the culling hook answers with the sign of MAC0. This call is the plain
  // answer counted for site 0x1234 further down.
  EXPECT_EQ(nclip_culling_sign(5, 0x1234), 1);
  // Native wide with precise culling: the margin is active.
  ws_set_mode(16, 9, 0, 0, 2);
  ws_set_full_2d(1);
  ws_set_precise_nclip(1);
  ASSERT_EQ(ws_margin_active(), 1);
  gte_nclip_finish(sxy, sz, 0x100, 5);
  ASSERT_TRUE(nclip_latched_sign(5, &sign));
  EXPECT_EQ(sign, -1);  // (x1 - x0)(y2 - y0) - (x2 - x0)(y1 - y0) < 0
  // The latch belongs to the MAC0 it was taken with, so another value must not pick up its sign.
  EXPECT_FALSE(nclip_latched_sign(6, &sign));
  EXPECT_EQ(nclip_culling_sign(5, 0x1234), -1);
  NclipSiteRecord rec[4];
  ASSERT_EQ(nclip_read_hook_sites(rec, 4), 1);
  EXPECT_EQ(rec[0].site, 0x1234u);
  EXPECT_EQ(rec[0].count, 2u);
  EXPECT_EQ(rec[0].third, 1u);   // one override
  EXPECT_EQ(rec[0].fourth, 1u);  // one plain answer
  // The same triangle well inside the screen latches but is not usable.
  const uint32_t inner[3] = {0x00000064u, 0x00000010u, 0x00100000u};
  set_precise_sxy(0, inner[0], 100 << 16, 0);
  gte_nclip_finish(inner, sz, 0x100, 5);
  // No vertex sits at the clamp edge, so MAC0 can be relied on here and the latch does not offer
  // its sign.
  EXPECT_FALSE(nclip_latched_sign(5, &sign));
  EXPECT_EQ(nclip_culling_sign(5, 0x1234), -1) << "the culling hook does not ask for usable";
  // Missing precise positions count a fallback.
  set_precise_sxy(0, inner[0] + 1, 100 << 16, 0);  // the record belongs to another word
  gte_nclip_finish(inner, sz, 0x100, 5);
  uint64_t hits, fallbacks, dis;
  nclip_get_counters(&hits, &fallbacks, &dis);
  // The two margin-active calls with precise positions. The first call, made without a margin, is
  // not counted, and both hits disagree with the positive MAC0.
  EXPECT_EQ(hits, 2u);
  EXPECT_EQ(fallbacks, 1u);
  EXPECT_EQ(dis, 2u);
}

TEST_F(Widescreen, PgxpCullingReplacesADisagreeingMac0) {
  // (0,0), (3,0), (0,-1) on screen; precisely (0,0), (3,0), (0,-0.5): a product of -1.5 pixels.
  const uint32_t sxy[3] = {0x00000000u, 0x00000003u, 0xFFFF0000u};
  const uint16_t sz[4] = {0, 500, 500, 500};
  // Replacement needs the shadow, geometry correction and culling switched on together.
  pgxp_alloc_shadow(1);
  set_geometry_correction(1);
  pgxp_set_culling(1);
  pgxp_set_tolerance(0.5f);
  ASSERT_TRUE(pgxp_get_active() && get_geometry_correction());
  // Only the second X and the third Y vary; the packed words stay the same, so the records keep
  // matching the registers.
  auto place = [&](int32_t x1, int32_t y2) {
    set_precise_sxy(0, sxy[0], 0, 0);
    set_precise_sxy(1, sxy[1], x1, 0);
    set_precise_sxy(2, sxy[2], 0, y2);
  };
  place(3 << 16, -(1 << 15));
  const uint64_t before = nclip_disagreements();
  // 3 x -0.5 = -1.5 is rounded to -2 and replaces the 3, whose sign is the opposite.
  EXPECT_EQ(gte_nclip_finish(sxy, sz, 0x100, 3), -2);
  EXPECT_EQ(nclip_disagreements(), before + 1);
  pgxp_set_culling(0);
  EXPECT_EQ(gte_nclip_finish(sxy, sz, 0x100, 3), 3);
  EXPECT_EQ(nclip_disagreements(), before + 2) << "the disagreement is still counted";
  pgxp_set_culling(1);
  // The first and the third vertex coincide, so the area is zero and there is no sign to prefer
  // over MAC0.
  const uint32_t flat[3] = {0x00000000u, 0x00000001u, 0x00000000u};
  set_precise_sxy(0, flat[0], 0, 0);
  set_precise_sxy(1, flat[1], 1 << 16, 0);
  set_precise_sxy(2, flat[2], 0, 0);
  EXPECT_EQ(gte_nclip_finish(flat, sz, 0x100, 3), 3) << "a precise product of 0 never replaces MAC0";
  set_precise_sxy(2, flat[2], 0, 1);  // 1/65536 of a pixel: rounds to 0, taken as 1
  // The sign must survive the rounding, since a result of 0 would read as a degenerate triangle: 1
  // x 1/65536 is positive and becomes 1 in place of -3.
  EXPECT_EQ(gte_nclip_finish(flat, sz, 0x100, -3), 1);
  // SetUp() leaves these three switches alone, so they are turned off here for the tests that
  // follow.
  pgxp_set_culling(0);
  set_geometry_correction(0);
  pgxp_alloc_shadow(0);
}

}  // namespace
