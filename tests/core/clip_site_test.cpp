// Clip-site analysis on our own guest routine of the x-clip shape (tests/guest/clip_site.S), and
// on copies that differ from it in one instruction.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/bus.h"
#include "core/clip_site.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "geometry/widescreen.h"

namespace {

// Masking the immediate keeps a negative offset out of the register fields: -40 arrives as
// 0xFFFFFFD8 and only 0xFFD8 goes into the word.
constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
// The opcode field stays 0 and nothing is masked, so each register number and shift amount must be
// in 0 to 31.
constexpr uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t fn) {
  return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(9, rs, rt, (uint32_t)imm); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(0xD, rs, rt, imm); }
constexpr uint32_t lh(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x21, rs, rt, (uint32_t)off); }
constexpr uint32_t lw(uint32_t rt, uint32_t rs, int32_t off) { return i_type(0x23, rs, rt, (uint32_t)off); }
constexpr uint32_t mult(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 0x18); }
constexpr uint32_t multu(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 0x19); }
constexpr uint32_t mflo(uint32_t rd) { return r_type(0, 0, rd, 0, 0x12); }
constexpr uint32_t sra(uint32_t rd, uint32_t rt, uint32_t sa) { return r_type(0, rt, rd, sa, 3); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x21); }
constexpr uint32_t bne(uint32_t rs, uint32_t rt, int32_t off) { return i_type(5, rs, rt, (uint32_t)off); }
// The field holds the target's word address cut to 26 bits, so 0x80010000 becomes 0x4000; the CPU
// takes the top four address bits from the PC.
constexpr uint32_t jal(uint32_t target) { return (3u << 26) | ((target >> 2) & 0x3FFFFFF); }

enum : uint32_t { T0 = 8, T1 = 9, T2 = 10, T3 = 11, T4 = 12, V0 = 2, V1 = 3 };
constexpr uint32_t kLower = 11, kUpper = 13;  // word indices of the bounds in the routine

// Fixture that runs the guest program, learns the routine's address from mailbox 0 and saves its
// first 16 words, so that a test can patch an instruction and put it back.
class ClipSite : public ::testing::Test {
 protected:
  void SetUp() override {
    GuestRun run;
    std::string error;
    ASSERT_TRUE(guest_run_exe(&ctx, "clip_site.exe", &run, &error)) << error;
    routine = guest_mailbox(0);
    ASSERT_NE(routine, 0u);
    // The mask drops the segment bits and leaves the offset into 2 MiB of RAM, e.g. 0x80010000
    // becomes 0x10000.
    std::memcpy(original, bus_ram_base() + (routine & 0x1FFFFF), sizeof original);
    // Reset after the guest run, because the tests compare site_count and analyses with exact
    // numbers.
    clip_site_reset();
  }
  uint32_t addr(uint32_t index) const { return routine + 4 * index; }
  void patch(uint32_t index, uint32_t word) { guest_poke_words(addr(index), &word, 1); }
  // The count must equal the number of words in original; it covers both bounds, the later one
  // being word 13.
  void restore() { guest_poke_words(routine, original, 16); }
  // Calls the analysis directly instead of xclip_site_lookup, so a patch is seen without touching
  // the code generation. The window has to be loaded first, since the analysis is given its start
  // and count. Returns 1 for the lower bound, 2 for the upper and 0 for no site.
  int kind_at(uint32_t index, int32_t* delta) {
    clip_window_load(addr(index));
    return analyse_xclip_site(g_clip.window_count, g_clip.window_start, addr(index), delta);
  }

  CpuContext ctx{};
  uint32_t routine = 0;
  uint32_t original[16];
};

TEST_F(ClipSite, FindsBothBoundsOfTheAssembledPattern) {
  // The routine ran: the high word of (400 + 8) * 0x66666667 is 163, and 163 >> 5 = 5.
  EXPECT_EQ((int32_t)guest_mailbox(1), 5 - 40);
  EXPECT_EQ((int32_t)guest_mailbox(2), 5 + 40);
  // Starts at a value that no result here has, so the checks show that delta was really written.
  int32_t delta = -1;
  EXPECT_EQ(kind_at(kLower, &delta), 1);
  // The distance between the two bounds, 40 - (-40), reported the same from either one.
  EXPECT_EQ(delta, 80);
  EXPECT_EQ(kind_at(kUpper, &delta), 2);
  EXPECT_EQ(delta, 80);
  EXPECT_EQ(g_clip.site_count, 2u);
  // A word that is not a bound also writes delta, as 0.
  EXPECT_EQ(kind_at(4, &delta), 0);
  EXPECT_EQ(delta, 0);
}

TEST_F(ClipSite, VariantsThatStillMatch) {
  struct Case {
    const char* what;
    uint32_t index, word;
    // Kind expected at kLower after the patch. The smaller offset makes the lower bound, not the
    // earlier instruction: with +60 at word 11 and +40 at word 13, word 11 is the upper bound (2)
    // and delta is 60 - 40 = 20. A plain move counts as offset 0, giving 40 - 0 = 40.
    int lower_kind;
    int32_t delta;
  } cases[] = {
      {"operands of the MULT swapped", 5, mult(T2, T1), 1, 80},
      {"unsigned halfword load", 1, i_type(0x25, T0, T1, 0x176), 1, 80},
      {"left bound as a move of the quotient", kLower, addu(V0, T4, 0), 1, 40},
      {"bounds in the other order", kLower, addiu(V0, T4, 60), 2, 20},
  };
  for (const Case& c : cases) {
    restore();
    patch(c.index, c.word);
    int32_t delta = 0;
    EXPECT_EQ(kind_at(kLower, &delta), c.lower_kind) << c.what;
    EXPECT_EQ(delta, c.delta) << c.what;
  }
}

TEST_F(ClipSite, OneInstructionVariantsDoNotMatch) {
  // Each patch breaks one link of the chain from load to bounds. Equal immediates leave no lower
  // and upper to tell apart, the branch is refused although it compares t4 with itself and can't
  // be taken, and a callee may overwrite the temporary registers that hold the constant.
  struct Case {
    const char* what;
    uint32_t index, word;
  } cases[] = {
      {"constant 0x66666666", 3, ori(T2, T2, 0x6666)},
      {"position from 0x1F800174", 1, lh(T1, T0, 0x174)},
      {"position loaded as a word", 1, lw(T1, T0, 0x176)},
      {"MULTU in place of MULT", 5, multu(T1, T2)},
      {"MULT of a register by itself", 5, mult(T2, T2)},
      {"MFLO in place of MFHI", 7, mflo(T3)},
      {"shift by 4", 9, sra(T4, T3, 4)},
      {"equal immediates", kUpper, addiu(V1, T4, -40)},
      {"branch between the bounds", 12, bne(T4, T4, 1)},
      {"call between constant and MULT", 4, jal(0x80010000)},
  };
  for (const Case& c : cases) {
    restore();
    patch(c.index, c.word);
    int32_t delta = 0;
    EXPECT_EQ(kind_at(kLower, &delta), 0) << c.what;
    // The pair must be refused from both ends, also when only one of the two bounds was patched.
    EXPECT_EQ(kind_at(kUpper, &delta), 0) << c.what;
  }
}

TEST_F(ClipSite, CacheFollowsTheWordAndTheCodeGeneration) {
  int32_t delta;
  const uint32_t w = original[kLower];
  EXPECT_EQ(xclip_site_lookup(addr(kLower), w, &delta), 1);
  // Same address, word and generation: answered from the cache, so analyses stays at 1.
  EXPECT_EQ(xclip_site_lookup(addr(kLower), w, &delta), 1);
  EXPECT_EQ(g_clip.analyses, 1u);
  // Patch the constant: the word at the PC is unchanged, so the generation decides.
  patch(3, ori(T2, T2, 0x6666));
  g_mem.code_generation++;
  EXPECT_EQ(xclip_site_lookup(addr(kLower), w, &delta), 0);
  EXPECT_EQ(g_clip.analyses, 2u);
  // Another word at the PC analyses again.
  restore();
  // The restore above is needed for this match, as it also brings back the constant at word 3. The
  // generation is not raised here; the changed word alone has to cause the third analysis.
  const uint32_t moved = addu(V0, T4, 0);
  patch(kLower, moved);
  EXPECT_EQ(xclip_site_lookup(addr(kLower), moved, &delta), 1);
  EXPECT_EQ(delta, 40);
  EXPECT_EQ(g_clip.analyses, 3u);
}

// The window normally spans 128 words before the address, the word itself and 128 after it: (512 +
// 516) / 4 = 257. At 0x80000100 only 256 bytes lie below, so the start is held at 0x80000000 and
// the count is (256 + 516) / 4 = 193.
TEST_F(ClipSite, WindowBelow512StartsAtZero) {
  clip_window_load(0x80000100);
  EXPECT_EQ(g_clip.window_start, 0x80000000u);
  EXPECT_EQ(g_clip.window_count, (0x100u + 516) / 4);
  clip_window_load(addr(kLower));
  EXPECT_EQ(g_clip.window_start, addr(kLower) - 512);
  EXPECT_EQ(g_clip.window_count, 257u);
}

TEST_F(ClipSite, InterpreterConsultationWritesTheBoundAndTheBoundPair) {
  // Stands in for the quotient the routine would have computed, so the upper bound becomes 5 + 40
  // = 45.
  ctx.gpr[T4] = 5;
  ctx.gpr[23] = 2;
  ctx.gpr[20] = 0x80150000;
  const uint32_t pair_word = 0x300;
  guest_poke_words(0x80150008, &pair_word, 1);
  ws_xclip_bounds[0] = ws_xclip_bounds[1] = 0;
  // A result of 1 means the step has already written the destination register, so the caller must
  // not execute the instruction as well.
  EXPECT_EQ(xclip_site_step(&ctx, addr(kUpper), original[kUpper]), 1);
  EXPECT_EQ(ctx.gpr[V1], 45u);  // ws_xclip_adjust widens it once wide-screen mode is on
  EXPECT_EQ(ws_xclip_bounds[0], 0x80150000u);
  // Base plus the word stored at 0x80150008 plus 1024, here 0x80150700.
  EXPECT_EQ(ws_xclip_bounds[1], 0x80150000u + 0x300 + 1024);
  // Not a site: executed normally by the caller.
  EXPECT_EQ(xclip_site_step(&ctx, addr(4), original[4]), 0);
}

// The routine's own width compare is caught by the automatic screen-x detection when the
// interpreter runs it: 348 < 320 is false on the console and true with the 53 extra columns of
// 16:9 (its height compare sits beside it); widescreen off keeps the console's answer.
TEST(ClipSiteRun, InterpreterWidensTheRoutinesWidthCompare) {
  // The wide-screen settings are global, so the first run needs them cleared to give the console's
  // answer.
  ws_sites_reset();
  ws_mode_reset();
  clip_site_reset();
  CpuContext ctx{};
  GuestRun run;
  std::string error;
  ASSERT_TRUE(guest_run_exe(&ctx, "clip_site.exe", &run, &error)) << error;
  EXPECT_EQ(guest_mailbox(3), 0u) << "widescreen off";
  EXPECT_EQ(guest_mailbox(1), (uint32_t)-35);

  ws_set_auto_sites(1, 0);
  ws_set_full_2d(1);
  ws_set_mode(16, 9, 0, 0, 2);
  ASSERT_TRUE(guest_run_exe(&ctx, "clip_site.exe", &run, &error)) << error;
  EXPECT_EQ(guest_mailbox(3), 1u) << "348 < 320 + 53";
  EXPECT_EQ(clip_compare_window(guest_mailbox(4)), 1);
  EXPECT_EQ(guest_mailbox(1), (uint32_t)-35) << "the bounds are only widened as backdrop edges";
  ws_sites_reset();
  ws_mode_reset();
}

}  // namespace
