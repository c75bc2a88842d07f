// A guest program (tests/guest/spu_tone.c) drives the SPU through the bus: FIFO upload, voice
// set-up, key-on, envelope reads, interrupt polling. The host checks what it recorded and the
// sound it left in the output ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock/timers.h"
#include "core/cpu_context.h"
#include "core/guest_runner.h"
#include "core/interp.h"
#include "spu_sio/spu.h"

namespace {

void write_wav(const std::string& path, const int16_t* stereo, uint32_t frames) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  const uint32_t bytes = frames * 4;
  const uint32_t hdr[] = {0x46464952u, 36 + bytes, 0x45564157u, 0x20746D66u, 16,
                          0x00020001u, 44100,      44100 * 4,   0x00100004u, 0x61746164u, bytes};
  std::fwrite(hdr, 4, 11, f);
  std::fwrite(stereo, 4, frames, f);
  std::fclose(f);
}

TEST(SpuGuest, ToneProgramFromGuestCode) {
  spu_reset();
  CpuContext ctx{};
  GuestRun run{};
  std::string error;
  ASSERT_TRUE(guest_run_exe(&ctx, "spu_tone.exe", &run, &error)) << error;
  ASSERT_EQ(ctx.pc, 0u);
  ASSERT_EQ(g_interp.abort.count, 0u);
  ASSERT_EQ(guest_mailbox(0), 0x5EC0DE00u);

  // Attack at speed 0 (+14,336 per sample, clamped), then one decay step into sustain.
  const uint32_t env[] = {0, 14336, 28672, 32767, 16383};
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(guest_mailbox(1 + i), env[i]) << i;
  EXPECT_EQ(guest_mailbox(6), 1u);  // the IRQ address is hit on every pass, raised once
  EXPECT_EQ(guest_mailbox(7), 2u);  // and once more after the SPU acknowledge
  EXPECT_EQ(guest_mailbox(8) & 1, 1u);

  // The tone: 28 source samples per period at pitch 0x400 = 112 output samples (393.75 Hz).
  spu_mix_to_now();
  const uint32_t n = spu_output_available();
  ASSERT_GT(n, 10000u);
  std::vector<int16_t> out(2 * n);
  ASSERT_EQ(spu_read_output(out.data(), n), n);
  write_wav("spu_guest_tone.wav", out.data(), n);
  std::vector<double> crossings;
  for (uint32_t t = 200; t + 1 < n; t++) {
    const int a = out[2 * t], b = out[2 * (t + 1)];
    if (a < 0 && b >= 0) crossings.push_back(t + double(-a) / double(b - a));
  }
  ASSERT_GT(crossings.size(), 80u);
  const double f = 44100.0 * double(crossings.size() - 1) / (crossings.back() - crossings.front());
  EXPECT_NEAR(f, 393.75, 0.1);
  // No click at the loop seam (every 112 samples): a triangle step of 256 per source sample is
  // 64 per output sample, halved by the sustain level.
  int worst = 0;
  for (uint32_t t = 200; t + 1 < n; t++) worst = std::max(worst, std::abs(out[2 * (t + 1)] - out[2 * t]));
  EXPECT_LE(worst, 34);
  EXPECT_GT(worst, 20);
}

}  // namespace
