// The shadow mix: the switch, the verifier's windows (activation, misses, the degrade line and
// the doubled requirement), silence, and a real voice tracked by its shadow.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock/sched.h"
#include "spu_sio/spu.h"
#include "spu_sio/spu_internal.h"

namespace {

constexpr uint32_t kWindowSamples = 65536;

class SpuShadow : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PSX_AUDIO_SHADOW", "1", 1);
    spu_set_shadow_default(false);
    spu_reset();
  }
  void TearDown() override {
    unsetenv("PSX_AUDIO_SHADOW");
    spu_set_shadow_default(false);
    spu_reset();
  }
  // One verifier window of batches whose canonical frames swing at up to `level` with a slowly
  // changing loudness; the shadow either tracks it (one voice entry holding the same sample) or
  // is silent.
  void window(int16_t level, bool tracking) {
    std::vector<int16_t> batch(2 * kSpuBatchFrames);
    for (uint32_t done = 0; done < kWindowSamples; done += kSpuBatchFrames) {
      SpuShadowRecord* cap = spu_shadow_capture_begin(kSpuBatchFrames);
      ASSERT_NE(cap, nullptr);
      for (uint32_t i = 0; i < kSpuBatchFrames; ++i) {
        const double loud = 0.6 + 0.4 * std::sin(2 * 3.14159265358979 * (done + i) / 16384.0);
        const int16_t mag = int16_t(level * loud);
        const int16_t v = (i & 1) ? mag : int16_t(-mag);
        batch[2 * i] = batch[2 * i + 1] = v;
        cap[i].enable = 1;
        cap[i].main_l = cap[i].main_r = 16384;
        SpuShadowEntry& e = cap[i].voice[0];
        for (int16_t& t : e.taps) t = v;
        e.env = 32767;
        e.vol_l = e.vol_r = 16384;
        e.valid = tracking ? 1 : 0;
      }
      spu_shadow(batch.data(), kSpuBatchFrames);
    }
  }
  SpuShadowStatus status() {
    SpuShadowStatus s;
    spu_shadow_get_status(&s);
    return s;
  }
};

}  // namespace

TEST_F(SpuShadow, EnvironmentDecidesOverTheDefault) {
  struct Case {
    const char* env;
    bool def, on;
  };
  const Case cases[] = {{"0", true, false}, {"yes", false, true}, {"On", false, true},
                        {"t", false, true}, {"no", true, false}, {"", true, false},
                        {nullptr, true, true}, {nullptr, false, false}};
  for (const Case& c : cases) {
    if (c.env) setenv("PSX_AUDIO_SHADOW", c.env, 1);
    else unsetenv("PSX_AUDIO_SHADOW");
    spu_set_shadow_default(c.def);
    EXPECT_EQ(spu_shadow_enabled(), c.on) << (c.env ? c.env : "(unset)") << " default " << c.def;
  }
  setenv("PSX_AUDIO_SHADOW", "1", 1);
  EXPECT_FALSE(spu_shadow_enabled());  // cached until the next default
}

TEST_F(SpuShadow, VerifierActivatesThenDegradesOnTheThirdBadWindow) {
  window(0, true);  // silence: no verdict
  EXPECT_EQ(status().active, 0u);
  window(16000, true);
  EXPECT_EQ(status().active, 1u);

  testing::internal::CaptureStderr();
  window(16000, false);
  window(16000, false);
  EXPECT_EQ(status().active, 1u);  // two misses are tolerated
  window(16000, false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status().active, 0u);
  EXPECT_EQ(status().degrades, 1u);
  const std::string line = "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 shadow/canon";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos);  // once
  EXPECT_NE(std::string(status().reason).find("level ratio 0.00"), std::string::npos);

  // Twice the good windows are needed now.
  window(16000, true);
  EXPECT_EQ(status().active, 0u);
  window(16000, true);
  EXPECT_EQ(status().active, 1u);
}

TEST_F(SpuShadow, RealVoiceIsTrackedByItsShadow) {
  // A looping tone on voice 0; the shadow follows it within a few windows.
  uint8_t* ram = spu_get_ram();
  for (int b = 0; b < 8; ++b) {
    uint8_t* blk = ram + 0x2000 + 16 * b;
    blk[0] = 0x04;
    blk[1] = b == 0 ? 0x04 : (b == 7 ? 0x03 : 0x00);
    for (int i = 2; i < 16; ++i) blk[i] = uint8_t((b * 16 + i) * 37 % 256);
  }
  spu_mix_to_now();
  const uint32_t base = 0x1F801C00;
  spu_write_register(base + 0, 0x3000);
  spu_write_register(base + 2, 0x3000);
  spu_write_register(base + 4, 0x0800);
  spu_write_register(base + 6, 0x2000 / 8);
  spu_write_register(base + 8, 0x000F);
  spu_write_register(base + 10, 0x0000);
  spu_write_register(0x1F801D80, 0x3FFF);
  spu_write_register(0x1F801D82, 0x3FFF);
  spu_write_register(0x1F801DAA, 0x8000);
  spu_write_register(0x1F801D88, 1);
  std::vector<int16_t> drain(2 * 16384);
  for (int w = 0; w < 4; ++w) {
    for (uint32_t s = 0; s < kWindowSamples; s += 8192) {
      g_sched.base += uint64_t(8192) * kSpuCyclesPerSample;
      spu_mix_to_now();
      spu_read_output(drain.data(), 8192);
    }
  }
  const SpuShadowStatus st = status();
  EXPECT_EQ(st.active, 1u);
  EXPECT_GT(st.correlation, 0.9f);
  EXPECT_GT(st.level_ratio, 0.85f);
  EXPECT_LT(st.level_ratio, 1.15f);
  EXPECT_EQ(spu_shadow_capture_count(), kSpuBatchFrames);
}
