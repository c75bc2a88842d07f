// GTE register transfers, dispatch and command arithmetic, driven through the public entries the
// interpreter uses. Expected values are worked out from the command formulas in each case.
#include "geometry/gte.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/cpu_context.h"

namespace {

constexpr uint32_t kRTPS = 0x01, kNCLIP = 0x06, kOP = 0x0C, kDPCS = 0x10, kINTPL = 0x11,
                   kMVMVA = 0x12, kNCDS = 0x13, kCDP = 0x14, kNCDT = 0x16, kNCCS = 0x1B,
                   kCC = 0x1C, kNCS = 0x1E, kNCT = 0x20, kSQR = 0x28, kDCPL = 0x29, kDPCT = 0x2A,
                   kAVSZ3 = 0x2D, kAVSZ4 = 0x2E, kRTPT = 0x30, kGPF = 0x3D, kGPL = 0x3E,
                   kNCCT = 0x3F;

// Data register numbers.
enum { VXY0 = 0, VZ0 = 1, VXY1 = 2, VZ1 = 3, VXY2 = 4, VZ2 = 5, RGBC = 6, OTZ = 7, IR0 = 8,
       IR1 = 9, IR2 = 10, IR3 = 11, SXY0 = 12, SXY1 = 13, SXY2 = 14, SXYP = 15, SZ0 = 16,
       SZ1 = 17, SZ2 = 18, SZ3 = 19, RGB0 = 20, RGB1 = 21, RGB2 = 22, RES1 = 23, MAC0 = 24,
       MAC1 = 25, MAC2 = 26, MAC3 = 27, IRGB = 28, ORGB = 29, LZCS = 30, LZCR = 31 };
// Control register numbers.
enum { RT11RT12 = 0, RT13RT21 = 1, RT22RT23 = 2, RT31RT32 = 3, RT33 = 4, TRX = 5, TRY = 6,
       TRZ = 7, L11L12 = 8, L13L21 = 9, L22L23 = 10, L31L32 = 11, L33 = 12, RBK = 13, GBK = 14,
       BBK = 15, LR1LR2 = 16, LR3LG1 = 17, LG2LG3 = 18, LB1LB2 = 19, LB3 = 20, RFC = 21, GFC = 22,
       BFC = 23, OFX = 24, OFY = 25, H = 26, DQA = 27, DQB = 28, ZSF3 = 29, ZSF4 = 30, FLAG = 31 };

constexpr uint32_t kSf = 1u << 19;
constexpr uint32_t kLm = 1u << 10;

uint32_t pack(int lo, int hi) { return (uint16_t)lo | ((uint32_t)(uint16_t)hi << 16); }
int16_t sx(uint32_t v) { return (int16_t)(v & 0xFFFF); }
int16_t sy(uint32_t v) { return (int16_t)(v >> 16); }

// Summary bit over the error bits 13-18 and 23-30.
uint32_t with_summary(uint32_t f) { return (f & 0x7F87E000u) ? (f | 0x80000000u) : f; }

uint32_t mvmva(uint32_t mx, uint32_t v, uint32_t cv, uint32_t extra) {
  return kMVMVA | mx << 17 | v << 15 | cv << 13 | extra;
}

class Gte : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&ctx, 0, sizeof ctx);
    gte_transform_hook = nullptr;
  }
  void data(uint32_t n, uint32_t v) { gte_write_data(&ctx, n, v); }
  void ctrl(uint32_t n, uint32_t v) { gte_write_control(&ctx, n, v); }
  uint32_t rd(uint32_t n) { return gte_read_data(&ctx, n); }
  uint32_t rc(uint32_t n) { return gte_read_control(&ctx, n); }
  int32_t mac(int n) { return (int32_t)rd(MAC0 + n); }
  int32_t ir(int n) { return (int32_t)rd(IR0 + n); }
  uint32_t flag() { return rc(FLAG); }
  void run(uint32_t word) { gte_execute(&ctx, word, false); }
  // Diagonal matrix (d, d, d) into the five words starting at control register `base`.
  void diag(uint32_t base, int d) {
    ctrl(base + 0, pack(d, 0));
    ctrl(base + 1, 0);
    ctrl(base + 2, pack(d, 0));
    ctrl(base + 3, 0);
    ctrl(base + 4, (uint16_t)d);
  }
  void vertex(int i, int x, int y, int z) {
    data(2 * i, pack(x, y));
    data(2 * i + 1, (uint16_t)z);
  }
  CpuContext ctx;
};

// ---------------------------------------------------------------- transfers

TEST_F(Gte, FlagWriteKeepsBits12To30AndDerivesSummary) {
  struct { uint32_t in, out; } cases[] = {
      {0x00000FFF, 0x00000000}, {0x00001000, 0x00001000}, {0x00002000, 0x80002000},
      {0x00080000, 0x00080000}, {0x00400000, 0x00400000}, {0x00800000, 0x80800000},
      {0x80000000, 0x00000000}, {0xFFFFFFFF, 0xFFFFF000},
  };
  for (auto c : cases) {
    ctrl(FLAG, c.in);
    EXPECT_EQ(flag(), c.out) << std::hex << c.in;
  }
}

TEST_F(Gte, IrgbWriteSetsIrAndReadsBack) {
  data(IRGB, 0xFFFF7FFF);
  EXPECT_EQ(rd(IR1), 0xF80u);
  EXPECT_EQ(rd(IR2), 0xF80u);
  EXPECT_EQ(rd(IR3), 0xF80u);
  EXPECT_EQ(rd(IRGB), 0x7FFFu);
  EXPECT_EQ(rd(ORGB), 0x7FFFu);
  data(IRGB, 0x0421);  // 1, 1, 1
  EXPECT_EQ(rd(IR1), 0x80u);
  EXPECT_EQ(rd(IR3), 0x80u);
}

TEST_F(Gte, IrgbConversionClampsPerComponent) {
  struct { uint32_t ir1, ir2, ir3, rgb; } cases[] = {
      {0xFFFFFFFF, 0, 0, 0},                       // negative -> 0
      {0x1000, 0, 0, 31},                          // 0x1000 >> 7 = 32, capped at 31
      {0x7F, 0x80, 0x17F, 0 | 1 << 5 | 2 << 10},   // plain shifts
      {0x8000, 0x7FFF, 0, 0 | 31 << 5},            // 0x8000 is -32768 as IR
  };
  for (auto c : cases) {
    data(IR1, c.ir1);
    data(IR2, c.ir2);
    data(IR3, c.ir3);
    EXPECT_EQ(rd(IRGB), c.rgb);
    EXPECT_EQ(rd(ORGB), c.rgb);
  }
  data(ORGB, 0x1234);  // ignored: still the conversion
  EXPECT_EQ(rd(ORGB), 0u | 31 << 5);
}

TEST_F(Gte, LeadingCount) {
  struct { uint32_t in, out; } cases[] = {
      {0, 32}, {0xFFFFFFFF, 32}, {1, 31}, {0x80000000, 1}, {0x7FFFFFFF, 1},
      {0x00FF0000, 8}, {0xFF00FFFF, 8}, {0xFFFFFFFE, 31},
  };
  for (auto c : cases) {
    data(LZCS, c.in);
    EXPECT_EQ(rd(LZCR), c.out) << std::hex << c.in;
    EXPECT_EQ(rd(LZCS), c.in);
  }
  data(LZCR, 5);  // ignored
  EXPECT_EQ(rd(LZCR), 31u);
}

TEST_F(Gte, DataRegisterExtensions) {
  struct { uint32_t n, in, out; } cases[] = {
      {VZ0, 0x00008000, 0xFFFF8000}, {VZ2, 0xABCD1234, 0x00001234}, {OTZ, 0xFFFF8000, 0x8000},
      {IR0, 0x0000FFFF, 0xFFFFFFFF}, {SZ0, 0xFFFFFFFF, 0xFFFF},     {SZ3, 0x12348001, 0x8001},
      {VXY0, 0x80007FFF, 0x80007FFF}, {RGBC, 0xDEADBEEF, 0xDEADBEEF}, {MAC0, 0x80000000, 0x80000000},
      {RES1, 0x12345678, 0x12345678},
  };
  for (auto c : cases) {
    data(c.n, c.in);
    EXPECT_EQ(rd(c.n), c.out) << "reg " << c.n;
    EXPECT_EQ(ctx.gte_data[c.n], c.out) << "stored reg " << c.n;
  }
}

TEST_F(Gte, ControlRegisterExtensions) {
  // The 16-bit controls read back sign-extended, H included although commands use it unsigned.
  for (uint32_t n : {RT33, L33, LB3, H, DQA, ZSF3, ZSF4}) {
    ctrl(n, 0x0000FFFF);
    EXPECT_EQ(rc(n), 0xFFFFFFFFu) << n;
    ctrl(n, 0x12347FFF);
    EXPECT_EQ(rc(n), 0x7FFFu) << n;
  }
  for (uint32_t n : {RT11RT12, TRX, RBK, RFC, OFX, DQB}) {
    ctrl(n, 0x8000FFFF);
    EXPECT_EQ(rc(n), 0x8000FFFFu) << n;
  }
}

TEST_F(Gte, ScreenFifoWrites) {
  data(SXY0, 1);
  data(SXY1, 2);
  data(SXY2, 3);
  EXPECT_EQ(rd(SXYP), 3u);
  data(SXYP, 0x00440055);
  EXPECT_EQ(rd(SXY0), 2u);
  EXPECT_EQ(rd(SXY1), 3u);
  EXPECT_EQ(rd(SXY2), 0x00440055u);
  EXPECT_EQ(rd(SXYP), 0x00440055u);
}

TEST_F(Gte, IndexAbove31ReadsZeroAndIsNotWritten) {
  data(IR1, 5);
  CpuContext before = ctx;
  gte_write_data(&ctx, 32, 0xFFFFFFFF);
  gte_write_control(&ctx, 40, 0xFFFFFFFF);
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
  EXPECT_EQ(gte_read_data(&ctx, 32), 0u);
  EXPECT_EQ(gte_read_control(&ctx, 63), 0u);
}

TEST_F(Gte, RawWordsFromASaveStateAreCanonicalised) {
  ctx.gte_data[VZ0] = 0x1234FFFE;
  ctx.gte_data[IR1] = 0xABCD0100;
  ctx.gte_data[SXY2] = 0x00070008;
  ctx.gte_data[SXYP] = 0;
  ctx.gte_data[SZ1] = 0xFFFF0010;
  ctx.gte_data[LZCS] = 0x0000FFFF;
  ctx.gte_data[LZCR] = 0;
  ctx.gte_ctrl[H] = 0x00018000;
  gte_state_loaded(&ctx);
  EXPECT_EQ(ctx.gte_data[VZ0], 0xFFFFFFFEu);
  EXPECT_EQ(ctx.gte_data[IR1], 0x100u);
  EXPECT_EQ(ctx.gte_data[SXYP], 0x00070008u);
  EXPECT_EQ(ctx.gte_data[SZ1], 0x10u);
  EXPECT_EQ(ctx.gte_data[IRGB], 2u);
  EXPECT_EQ(ctx.gte_data[LZCR], 16u);
  EXPECT_EQ(ctx.gte_ctrl[H], 0xFFFF8000u);
}

TEST(GteTable, ReciprocalTable) {
  const uint8_t* unr = gte_unr_table();
  EXPECT_EQ(unr[0], 0xFF);
  EXPECT_EQ(unr[1], 0xFD);
  EXPECT_EQ(unr[255], 0);
  EXPECT_EQ(unr[256], 0);
  for (int i = 0; i < 257; i++) {
    int v = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
    EXPECT_EQ(unr[i], v < 0 ? 0 : v) << i;
  }
}

// Function numbers without a command do nothing (as on the console): every data and control
// register, FLAG included, keeps its value.
TEST_F(Gte, UnassignedFunctionsChangeNothing) {
  for (uint32_t n = 0; n < 32; ++n) {
    data(n, 0x01230000u + n * 0x111u);
    ctrl(n, 0x04560000u + n * 0x222u);
  }
  CpuContext before = ctx;
  for (uint32_t f : {0x00u, 0x04u | kSf, 0x1Au, 0x15u, 0x3Bu}) {
    run(f);
    for (uint32_t n = 0; n < 32; ++n) {
      EXPECT_EQ(rd(n), gte_read_data(&before, n)) << "function " << f << " data " << n;
      EXPECT_EQ(rc(n), gte_read_control(&before, n)) << "function " << f << " control " << n;
    }
  }
}

// ---------------------------------------------------------------- perspective transformation

TEST_F(Gte, RtpsDivideOverflowSetsBit17) {
  ctrl(H, 0x100);
  ctrl(TRZ, 0x80);  // SZ3 = 0x80, H is not below 2 x SZ3
  run(kRTPS | kSf);
  EXPECT_EQ(rd(SZ3), 0x80u);
  EXPECT_EQ(flag(), 0x80020000u);
  EXPECT_EQ(rd(SXY2), 0u);
}

TEST_F(Gte, RtpsProjectsAVertex) {
  diag(RT11RT12, 0x1000);  // identity
  ctrl(TRX, 10);
  ctrl(TRY, -20);
  ctrl(TRZ, 0x100);
  ctrl(H, 0x80);           // q = H / SZ3 = 0.5 -> 0x8000
  ctrl(OFX, 160 << 16);
  ctrl(OFY, 120 << 16);
  ctrl(DQA, (uint16_t)-0x100);
  ctrl(DQB, 0x01000000);
  vertex(0, 100, 50, 0);
  data(SZ3, 7);
  data(SXY2, 0x11112222);
  run(kRTPS | kSf);
  EXPECT_EQ(mac(1), 110);
  EXPECT_EQ(mac(2), 30);
  EXPECT_EQ(mac(3), 0x100);
  EXPECT_EQ(ir(1), 110);
  EXPECT_EQ(ir(3), 0x100);
  EXPECT_EQ(rd(SZ2), 7u);  // FIFO shifted
  EXPECT_EQ(rd(SZ3), 0x100u);
  // X = 0x8000 * 110 + OFX -> 55 + 160; Y = 15 + 120.
  EXPECT_EQ(rd(SXY1), 0x11112222u);
  EXPECT_EQ(sx(rd(SXY2)), 215);
  EXPECT_EQ(sy(rd(SXY2)), 135);
  // Depth cue: s = 0x8000 * -0x100 + 0x01000000 = 0x00800000 -> IR0 = 0x800.
  EXPECT_EQ(mac(0), 0x00800000);
  EXPECT_EQ(ir(0), 0x800);
  EXPECT_EQ(flag(), 0u);
}

TEST_F(Gte, DivisionTracksTheTrueQuotient) {
  // The table division stays within two units of H * 0x10000 / SZ3 over the whole valid range
  // (one Newton step on the table estimate; a wrong shift or table index is far off).
  ctrl(OFX, 0);
  diag(RT11RT12, 0);
  int worst = 0;
  for (uint32_t sz3 = 1; sz3 <= 0xFFFF; sz3 += 97) {
    for (uint32_t h : {1u, 0x55u, 0x155u, 0x3FFu, 0x1234u, 0x8000u, 0xFFFFu}) {
      if (h >= 2 * sz3) continue;
      ctrl(H, h);
      ctrl(TRZ, sz3);
      data(IR1, 0);
      // q x IR1 with IR1 = 0x7FFF would saturate the screen; instead read q back through the
      // depth cue: MAC0 = q x DQA + DQB with DQA = 1.
      ctrl(DQA, 1);
      ctrl(DQB, 0);
      run(kRTPS | kSf);
      const double exact = (double)h * 65536.0 / sz3;
      const int err = (int)std::lround(std::fabs(mac(0) - exact));
      worst = std::max(worst, err);
    }
  }
  EXPECT_LE(worst, 2);
}

TEST_F(Gte, RtpsH0xFFFFDividesUnsigned) {
  ctrl(H, 0xFFFF);
  EXPECT_EQ(rc(H), 0xFFFFFFFFu);
  ctrl(TRZ, 0xFFFF);  // H / SZ3 = 1.0 -> q about 0x10000
  ctrl(DQA, 1);
  run(kRTPS | kSf);
  EXPECT_NEAR(mac(0), 0x10000, 1);
  EXPECT_EQ(flag() & (1u << 17), 0u);
}

TEST_F(Gte, RtpsIr3FlagFollowsSum3Shifted) {
  ctrl(TRZ, 0x10);  // sum3 = 0x10000; with sf = 0 MAC3 = 0x10000
  run(kRTPS);
  EXPECT_EQ(mac(3), 0x10000);
  EXPECT_EQ(ir(3), 0x7FFF);
  EXPECT_EQ(flag() & (1u << 22), 0u);
  // sum3 >> 12 out of range does set it (and SZ3 saturates too).
  ctrl(TRZ, 0x8000000);
  run(kRTPS | kSf);
  EXPECT_EQ(ir(3), 0x7FFF);
  EXPECT_NE(flag() & (1u << 22), 0u);
  EXPECT_NE(flag() & (1u << 18), 0u);
  EXPECT_EQ(rd(SZ3), 0xFFFFu);
}

TEST_F(Gte, RtpsSaturations) {
  struct Case {
    const char* what;
    int trx, try_, trz, ofx, ofy;
    uint32_t extra;
    int ir1, ir2, sx2, sy2, sz3;
    uint32_t flag;
  } cases[] = {
      // Screen X beyond 0x3FF, Y below -0x400 (q = 0x8000, H = 0x100, SZ3 = 0x200).
      {"screen", 0x1000, -0x1000, 0x200, 0, 0, 0, 0x1000, -0x1000, 0x3FF, -0x400, 0x200,
       (1u << 14) | (1u << 13)},
      // lm clamps negative IR1/IR2 to 0.
      {"lm", -5, -6, 0x200, 0, 0, kLm, 0, 0, 0, 0, 0x200, (1u << 24) | (1u << 23)},
      // IR1 above 0x7FFF.
      {"ir", 0x8000, 0, 0x200, 0, 0, 0, 0x7FFF, 0, 0x3FF, 0, 0x200, (1u << 24) | (1u << 14)},
      // Negative depth: SZ3 = 0, bit 18, and the division overflows (H >= 0).
      {"behind", 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, (1u << 18) | (1u << 17)},
      // Screen sum beyond 31 bits: OFX = 0x7FFFFFFF plus q x IR1.
      {"mac0", 1, 0, 0x200, 0x7FFFFFFF, 0, 0, 1, 0, 0x3FF, 0, 0x200, (1u << 16) | (1u << 14)},
  };
  for (const Case& c : cases) {
    std::memset(&ctx, 0, sizeof ctx);
    diag(RT11RT12, 0);
    ctrl(H, 0x100);
    ctrl(TRX, c.trx);
    ctrl(TRY, c.try_);
    ctrl(TRZ, c.trz);
    ctrl(OFX, c.ofx);
    ctrl(OFY, c.ofy);
    run(kRTPS | kSf | c.extra);
    EXPECT_EQ(ir(1), c.ir1) << c.what;
    EXPECT_EQ(ir(2), c.ir2) << c.what;
    EXPECT_EQ(sx(rd(SXY2)), c.sx2) << c.what;
    EXPECT_EQ(sy(rd(SXY2)), c.sy2) << c.what;
    EXPECT_EQ((int)rd(SZ3), c.sz3) << c.what;
    EXPECT_EQ(flag(), with_summary(c.flag)) << c.what;
  }
}

TEST_F(Gte, MacOverflowFlagsAndWrapsTo44Bits) {
  ctrl(TRX, 0x7FFFFFFF);
  ctrl(RT11RT12, pack(0x7FFF, 0));
  vertex(0, 0x7FFF, 0, 0);
  ctrl(TRZ, 0x200);
  ctrl(H, 0x100);
  run(kRTPS | kSf);
  const int64_t sum = (int64_t)0x7FFFFFFF * 0x1000 + 0x7FFF * 0x7FFF;  // above 2^43 - 1
  const int64_t wrapped = (int64_t)((uint64_t)sum << 20) >> 20;
  EXPECT_EQ(mac(1), (int32_t)(wrapped >> 12));
  EXPECT_NE(flag() & (1u << 30), 0u);
  EXPECT_EQ(ir(1), -0x8000);  // the wrapped sum is negative
}

TEST_F(Gte, DepthCueSaturation) {
  struct { int dqa; int32_t dqb; int ir0; uint32_t flag; } cases[] = {
      {0, 0x7FFFFFFF, 0x1000, (1u << 12)},                  // t above 0x1000
      {0x7FFF, 0x7FFFFFFF, 0x1000, (1u << 16) | (1u << 12)},  // s above 31 bits
      {-0x8000, (int32_t)0x80000000, 0, (1u << 15) | (1u << 12)},
      {0, -1, 0, (1u << 12)},                               // t below 0
      {0, 0x1000000, 0x1000, 0},                            // exactly 0x1000
  };
  for (auto c : cases) {
    std::memset(&ctx, 0, sizeof ctx);
    ctrl(H, 0x100);
    ctrl(TRZ, 0x200);  // q = 0x8000
    ctrl(DQA, (uint16_t)c.dqa);
    ctrl(DQB, (uint32_t)c.dqb);
    run(kRTPS | kSf);
    EXPECT_EQ(ir(0), c.ir0) << c.dqa << " " << c.dqb;
    EXPECT_EQ(mac(0), (int32_t)((int64_t)0x8000 * c.dqa + c.dqb));
    EXPECT_EQ(flag(), with_summary(c.flag)) << c.dqa << " " << c.dqb;
  }
}

TEST_F(Gte, RtptProjectsThreeVerticesAndCuesTheLast) {
  diag(RT11RT12, 0x1000);
  ctrl(H, 0x100);
  ctrl(DQA, 1);
  vertex(0, 2, 4, 0x200);    // q = 0x8000
  vertex(1, 8, 8, 0x400);    // q = 0x4000
  vertex(2, 64, -64, 0x800); // q = 0x2000
  run(kRTPT | kSf);
  EXPECT_EQ(rd(SXY0), pack(1, 2));
  EXPECT_EQ(rd(SXY1), pack(2, 2));
  EXPECT_EQ(rd(SXY2), pack(8, -8));
  EXPECT_EQ(rd(SZ1), 0x200u);
  EXPECT_EQ(rd(SZ2), 0x400u);
  EXPECT_EQ(rd(SZ3), 0x800u);
  EXPECT_EQ(mac(0), 0x2000);  // depth cue of V2
  EXPECT_EQ(mac(1), 64);
  EXPECT_EQ(flag(), 0u);
}

int g_hook_calls;
int replace_rt_hook(CpuContext* ctx, uint32_t) {
  g_hook_calls++;
  ctx->gte_ctrl[TRX] = 100;  // hook-supplied translation for this command only
  return 1;
}

TEST_F(Gte, TransformHookReplacesRtTrForOneCommand) {
  g_hook_calls = 0;
  gte_transform_hook = replace_rt_hook;
  ctrl(TRX, 7);
  ctrl(RT11RT12, pack(0x1000, 3));
  ctrl(H, 0x100);
  ctrl(TRZ, 0x200);
  run(kRTPT | kSf);
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_EQ(mac(1), 100);        // computed with the hook's TR
  EXPECT_EQ(rc(TRX), 7u);        // restored afterwards
  EXPECT_EQ(rc(RT11RT12), pack(0x1000, 3));
  run(kNCLIP);                   // not offered to the hook
  EXPECT_EQ(g_hook_calls, 1);
  gte_transform_hook = nullptr;
}

// ---------------------------------------------------------------- other commands

TEST_F(Gte, Nclip) {
  struct { int x0, y0, x1, y1, x2, y2; int64_t expect; uint32_t flag; } cases[] = {
      {0, 0, 10, 10, 20, 20, 0, 0},                        // collinear
      {0, 0, 10, 0, 0, 10, 100, 0},
      {0, 0, 0, 10, 10, 0, -100, 0},
      {-1024, -1024, 1023, -1024, -1024, 1023, 2047LL * 2047, 0},
      {-32768, -32768, 32767, -32768, -32768, 32767, 65535LL * 65535, 1u << 16},
      {-32768, -32768, -32768, 32767, 32767, -32768, -65535LL * 65535, 1u << 15},
  };
  for (auto c : cases) {
    data(SXY0, pack(c.x0, c.y0));
    data(SXY1, pack(c.x1, c.y1));
    data(SXY2, pack(c.x2, c.y2));
    run(kNCLIP);
    EXPECT_EQ(mac(0), (int32_t)c.expect);
    EXPECT_EQ(flag(), with_summary(c.flag));
  }
}

TEST_F(Gte, OuterProduct) {
  diag(RT11RT12, 0x1000);
  data(IR1, 3);
  data(IR2, 5);
  data(IR3, -7);
  // (IR3 D2 - IR2 D3, IR1 D3 - IR3 D1, IR2 D1 - IR1 D2) >> 12 with D = 0x1000.
  run(kOP | kSf);
  EXPECT_EQ(mac(1), -7 - 5);
  EXPECT_EQ(mac(2), 3 + 7);
  EXPECT_EQ(mac(3), 5 - 3);
  run(kOP | kSf | kLm);  // from (-12, 10, 2): (-8, -14, 22), lm clamps IR1 and IR2
  EXPECT_EQ(mac(1), -8);
  EXPECT_EQ(mac(3), 22);
  EXPECT_EQ(ir(1), 0);
  EXPECT_EQ(ir(2), 0);
  EXPECT_EQ(ir(3), 22);
  EXPECT_EQ(flag(), with_summary((1u << 24) | (1u << 23)));
}

TEST_F(Gte, AverageZ) {
  struct { uint32_t f; int zsf; uint32_t sz0, sz; uint32_t otz; uint32_t flag; } cases[] = {
      {kAVSZ3, 0x7FFF, 0, 0xFFFF, 0xFFFF, 0x80050000},
      {kAVSZ3, -1, 0, 100, 0, 0x80040000},
      {kAVSZ3, -0x8000, 0, 0xFFFF, 0, 0x80048000},
      {kAVSZ3, 0x555, 0, 300, (0x555u * 900) >> 12, 0},
      {kAVSZ3, 0x555, 0xFFFF, 300, (0x555u * 900) >> 12, 0},   // SZ0 not used
      {kAVSZ4, 0x400, 100, 300, (0x400u * 1000) >> 12, 0},
      {kAVSZ4, 0x1000, 0xFFFF, 0xFFFF, 0xFFFF, 0x80040000},   // s >> 12 above 0xFFFF
  };
  for (auto c : cases) {
    ctrl(ZSF3, (uint16_t)c.zsf);
    ctrl(ZSF4, (uint16_t)c.zsf);
    data(SZ0, c.sz0);
    data(SZ1, c.sz);
    data(SZ2, c.sz);
    data(SZ3, c.sz);
    run(c.f);
    const int64_t n = c.f == kAVSZ3 ? 3 * (int64_t)c.sz : 3 * (int64_t)c.sz + c.sz0;
    EXPECT_EQ(mac(0), (int32_t)(c.zsf * n));
    EXPECT_EQ(rd(OTZ), c.otz);
    EXPECT_EQ(flag(), c.flag);
  }
}

TEST_F(Gte, MvmvaSelections) {
  // RT = rows (1,2,3),(4,5,6),(7,8,9) x 0x1000; L = 2 x identity; LC = rows of 0x1000.
  ctrl(RT11RT12, pack(0x1000, 0x2000));
  ctrl(RT13RT21, pack(0x3000, 0x4000));
  ctrl(RT22RT23, pack(0x5000, 0x6000));
  ctrl(RT31RT32, pack(0x7000, 0x8000 - 1));  // RT32 = 0x7FFF
  ctrl(RT33, 0x1000);
  diag(L11L12, 0x2000);
  ctrl(TRX, 1); ctrl(TRY, 2); ctrl(TRZ, 3);
  ctrl(RBK, 10); ctrl(GBK, 20); ctrl(BBK, 30);
  vertex(0, 1, 2, 3);
  vertex(1, -4, 0, 0);
  // RT x V0 + TR.
  run(mvmva(0, 0, 0, kSf));
  EXPECT_EQ(mac(1), 1 + 1 * 1 + 2 * 2 + 3 * 3);
  EXPECT_EQ(mac(2), 2 + 4 * 1 + 5 * 2 + 6 * 3);
  EXPECT_EQ(mac(3), 3 + ((7 * 0x1000 * 1 + 0x7FFF * 2 + 0x1000 * 3) >> 12));
  // L x V1 + BK, lm clamps the negative row.
  run(mvmva(1, 1, 1, kSf | kLm));
  EXPECT_EQ(mac(1), 10 - 8);
  EXPECT_EQ(mac(2), 20);
  EXPECT_EQ(ir(1), 2);
  run(mvmva(1, 1, 3, kSf | kLm));
  EXPECT_EQ(mac(1), -8);
  EXPECT_EQ(ir(1), 0);
  EXPECT_EQ(flag(), with_summary(1u << 24));
  // IR vector (v = 3), no translation, sf = 0: L x (IR) unshifted.
  data(IR1, 3); data(IR2, -2); data(IR3, 1);
  run(mvmva(1, 3, 3, 0));
  EXPECT_EQ(mac(1), 0x2000 * 3);
  EXPECT_EQ(mac(2), 0x2000 * -2);
  EXPECT_EQ(ir(1), 0x6000);
  // Garbage matrix (mx = 3): rows (-R<<4, R<<4, IR0), (RT13 x3), (RT22 x3).
  data(RGBC, 0x00000010);
  data(IR0, 0x100);
  data(IR1, 1); data(IR2, 2); data(IR3, 3);
  run(mvmva(3, 3, 3, 0));
  EXPECT_EQ(mac(1), -0x100 * 1 + 0x100 * 2 + 0x100 * 3);
  EXPECT_EQ(mac(2), 0x3000 * 6);
  EXPECT_EQ(mac(3), 0x5000 * 6);
}

TEST_F(Gte, MvmvaFarColorTranslationFault) {
  ctrl(RT11RT12, pack(0x7FFF, 0x1000));
  ctrl(RT13RT21, pack(0, 0x7FFF));
  ctrl(RT22RT23, 0);
  ctrl(RFC, 0x7FFFFFFF);
  ctrl(GFC, 0x1000);
  vertex(0, 0x7FFF, 0, 0);
  run(mvmva(0, 0, 2, kSf));
  EXPECT_EQ(mac(1), 0);
  EXPECT_EQ(mac(2), 0);
  EXPECT_EQ(mac(3), 0);
  // Row 1's dropped partial overflowed 44 bits; row 2's partial (0x1000 x 0x1000 + 0x7FFF x
  // 0x7FFF) >> 12 saturated IR2 although the result is 0.
  EXPECT_EQ(flag(), with_summary((1u << 30) | (1u << 24) | (1u << 23)));
  // Vy and Vz still count.
  vertex(0, 0x7FFF, 0x100, 0);
  run(mvmva(0, 0, 2, kSf));
  EXPECT_EQ(mac(1), (0x1000 * 0x100) >> 12);
}

TEST_F(Gte, SqrGpfGpl) {
  data(IR1, (uint16_t)-0x200);
  data(IR2, 0x10);
  data(IR3, 0);
  run(kSQR | kSf);
  EXPECT_EQ(mac(1), 0x40);
  EXPECT_EQ(mac(2), 0);
  run(kSQR);  // sf = 0: 0x40^2 = 0x1000 fits, 0 stays
  data(IR1, 0x200);
  run(kSQR);
  EXPECT_EQ(mac(1), 0x40000);
  EXPECT_EQ(ir(1), 0x7FFF);
  EXPECT_EQ(flag(), with_summary(1u << 24));

  // GPF: IR0 x IR, pushed as colour.
  data(RGBC, 0xAB000000);
  data(IR0, 0x800);
  data(IR1, 0x200); data(IR2, 0x400); data(IR3, 0x1000);
  run(kGPF | kSf);
  EXPECT_EQ(mac(1), 0x100);
  EXPECT_EQ(mac(3), 0x800);
  EXPECT_EQ(rd(RGB2), 0xAB000000u | 0x10 | 0x20 << 8 | 0x80 << 16);

  // GPL wraps in 32 bits and never flags MAC overflow.
  data(MAC1, 0x7FFFFFFF);
  data(MAC2, 0);
  data(MAC3, 0);
  data(IR0, 0x1000);
  data(IR1, 0x1000); data(IR2, 0); data(IR3, 0);
  run(kGPL | kSf);
  EXPECT_EQ((uint32_t)mac(1), 0x80000FFFu);
  EXPECT_EQ(ir(1), -0x8000);
  EXPECT_EQ(flag(), with_summary((1u << 24) | (1u << 21)));
  data(MAC1, 0x7FFFFFFF);
  data(IR1, 0x1000);
  run(kGPL | kSf | kLm);
  EXPECT_EQ(ir(1), 0);
  EXPECT_EQ(flag() & 0x7E000000u, 0u);
}

TEST_F(Gte, LightingChain) {
  // L and LC = identity (0x1000), BK = (0x10, 0x20, 0x30), FC = (0x100, 0x200, 0x300).
  diag(L11L12, 0x1000);
  diag(LR1LR2, 0x1000);
  ctrl(RBK, 0x10); ctrl(GBK, 0x20); ctrl(BBK, 0x30);
  ctrl(RFC, 0x100); ctrl(GFC, 0x200); ctrl(BFC, 0x300);
  data(RGBC, 0x5A804020);  // R 0x20, G 0x40, B 0x80, code 0x5A
  vertex(0, 0x800, 0x400, -0x100);
  vertex(1, 0x100, 0x100, 0x100);
  vertex(2, 0, 0, 0);

  // NCS: LV gives (0x800, 0x400, -0x100) -> IR3 0 with lm; BK adds: (0x810, 0x420, 0x30).
  run(kNCS | kSf | kLm);
  EXPECT_EQ(mac(1), 0x810);
  EXPECT_EQ(mac(3), 0x30);
  EXPECT_EQ(rd(RGB2), 0x5A000000u | 0x81 | 0x42 << 8 | 0x03 << 16);
  EXPECT_EQ(flag(), 1u << 22);  // IR3 saturation is outside the summary

  // NCCS: ... then CP (colour x IR << 4) and SH (>> 12).
  run(kNCCS | kSf | kLm);
  EXPECT_EQ(mac(1), (0x20 * 0x810 << 4) >> 12);
  EXPECT_EQ(mac(2), (0x40 * 0x420 << 4) >> 12);
  EXPECT_EQ(mac(3), (0x80 * 0x30 << 4) >> 12);
  const int i1 = ir(1), i2 = ir(2), i3 = ir(3);
  run(kCC | kSf);
  // CC on the IR left by NCCS: BK gives BK + IR (LC is the identity), then CP and SH.
  EXPECT_EQ(mac(1), (0x20 * (0x10 + i1) << 4) >> 12);
  EXPECT_EQ(mac(2), (0x40 * (0x20 + i2) << 4) >> 12);
  EXPECT_EQ(mac(3), (0x80 * (0x30 + i3) << 4) >> 12);

  // NCDS with IR0 = 0: FC leaves the colour product (shifted by sf) unchanged.
  data(IR0, 0);
  run(kNCDS | kSf | kLm);
  EXPECT_EQ(mac(1), (0x20 * 0x810 << 4) >> 12);
  // With IR0 = 0x1000 the result is the far colour.
  data(IR0, 0x1000);
  run(kNCDS | kSf | kLm);
  EXPECT_EQ(mac(1), 0x100);
  EXPECT_EQ(mac(2), 0x200);
  EXPECT_EQ(mac(3), 0x300);
  EXPECT_EQ(rd(RGB2), 0x5A000000u | 0x10 | 0x20 << 8 | 0x30 << 16);

  // NCT / NCDT / NCCT push one colour per vertex.
  data(IR0, 0);
  run(kNCT | kSf);
  EXPECT_EQ(rd(RGB0), 0x5A000000u | 0x81 | 0x42 << 8 | 0x00 << 16);  // B = (0x30 - 0x100) < 0
  EXPECT_EQ(rd(RGB1), 0x5A000000u | 0x11 | 0x12 << 8 | 0x13 << 16);
  EXPECT_EQ(rd(RGB2), 0x5A000000u | 0x01 | 0x02 << 8 | 0x03 << 16);
  EXPECT_EQ(flag(), 1u << 19);  // colour B saturated on V0
  run(kNCCT | kSf);
  EXPECT_EQ(rd(RGB2) & 0xFFFFFF, (uint32_t)(((0x20 * 0x10 << 4) >> 12 >> 4) |
                                             (((0x40 * 0x20 << 4) >> 12 >> 4) << 8) |
                                             (((0x80 * 0x30 << 4) >> 12 >> 4) << 16)));
  data(IR0, 0x1000);
  run(kNCDT | kSf);
  for (uint32_t n : {RGB0, RGB1, RGB2}) EXPECT_EQ(rd(n), 0x5A302010u) << n;
}

TEST_F(Gte, ColorInterpolationCommands) {
  ctrl(RFC, 0x300); ctrl(GFC, 0x300); ctrl(BFC, 0x300);
  // INTPL: IR = 0x100, IR0 = 0.5: halfway to FC = 0x200.
  data(IR0, 0x800);
  data(IR1, 0x100); data(IR2, 0x100); data(IR3, 0x100);
  data(RGBC, 0x01000000);
  run(kINTPL | kSf);
  EXPECT_EQ(mac(1), 0x200);
  EXPECT_EQ(rd(RGB2), 0x01202020u);

  // DPCS from RGBC: IR0 = 0 keeps the colour, so R << 4 in MAC.
  data(RGBC, 0x02302010);
  data(IR0, 0);
  run(kDPCS | kSf);
  EXPECT_EQ(mac(1), 0x100);
  EXPECT_EQ(mac(3), 0x300);
  EXPECT_EQ(rd(RGB2), 0x02302010u);

  // FC saturates the difference as if lm were 0, then lm applies to the result: FC far below.
  ctrl(RFC, -0x10000);
  data(IR0, 0x1000);
  run(kDPCS | kSf | kLm);
  EXPECT_EQ(mac(1), 0x100 - 0x8000);
  EXPECT_EQ(ir(1), 0);
  EXPECT_EQ(flag(), with_summary((1u << 24) | (1u << 21)));
  ctrl(RFC, 0x300);

  // DPCT works three times on RGB0 of the moment.
  data(RGB0, 0x00000010);
  data(RGB1, 0x00000020);
  data(RGB2, 0x00000030);
  data(RGBC, 0x77000000);
  data(IR0, 0);
  run(kDPCT | kSf);
  EXPECT_EQ(rd(RGB0), 0x77000010u);
  EXPECT_EQ(rd(RGB1), 0x77000020u);
  EXPECT_EQ(rd(RGB2), 0x77000030u);

  // DCPL: colour product then interpolation; IR0 = 0 keeps R x IR << 4 >> 12.
  data(RGBC, 0x00808080);
  data(IR1, 0x1000); data(IR2, 0x800); data(IR3, 0);
  run(kDCPL | kSf);
  EXPECT_EQ(mac(1), (0x80 * 0x1000 << 4) >> 12);
  EXPECT_EQ(mac(2), (0x80 * 0x800 << 4) >> 12);
  EXPECT_EQ(mac(3), 0);

  // CDP: BK + LC x IR, then as DCPL. LC = 0, BK = 0x40 -> IR = 0x40.
  ctrl(RBK, 0x40); ctrl(GBK, 0x40); ctrl(BBK, 0x40);
  run(kCDP | kSf);
  EXPECT_EQ(mac(1), (0x80 * 0x40 << 4) >> 12);
}

// The far-colour difference saturates into IR from its 32-bit value: here (FC << 12) - colour
// exceeds 32 bits for red and green and wraps negative, so IR goes to -0x8000 (then 0 with lm),
// with no flag for the cut; a console gives exactly these words.
TEST_F(Gte, FarColorDifferenceSaturatesFromThe32BitValue) {
  data(RGBC, 0x000023C6);
  data(IR0, 0x1000);
  ctrl(RFC, 0x625896E9);
  ctrl(GFC, 0x7FFFFFFF);
  ctrl(BFC, 0x46F2);
  run(0x0000C410);  // DPCS, sf 0, lm 1
  EXPECT_EQ(rd(MAC1), 0xF8C60000u);
  EXPECT_EQ(rd(MAC2), 0xF8230000u);
  EXPECT_EQ(rd(MAC3), 0x07FFF000u);
  EXPECT_EQ(ir(1), 0);
  EXPECT_EQ(ir(2), 0);
  EXPECT_EQ(ir(3), 0x7FFF);
  EXPECT_EQ(flag(), 0x81F80000u);
}

TEST_F(Gte, EveryCommandClearsFlagFirst) {
  for (uint32_t f : {kRTPS, kNCLIP, kOP, kDPCS, kINTPL, kMVMVA, kNCDS, kCDP, kNCDT, kNCCS, kCC,
                     kNCS, kNCT, kSQR, kDCPL, kDPCT, kAVSZ3, kAVSZ4, kRTPT, kGPF, kGPL, kNCCT}) {
    std::memset(&ctx, 0, sizeof ctx);
    ctrl(H, 0x100);
    ctrl(TRZ, 0x200);
    ctrl(FLAG, 0x7FFFF000);
    run(f | kSf);
    EXPECT_EQ(flag(), 0u) << f;
  }
}

}  // namespace
