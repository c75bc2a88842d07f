// Screenshot PNG layout, frame pacer, pacing choice and resampler sizing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/audio_out.h"
#include "host/frame_pacer.h"
#include "host/frame_pacing.h"
#include "host/gl_hooks.h"
#include "host/screenshot.h"
#include "host/video_setup.h"
#include "support/test_support.h"

namespace {

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// The IDAT chunk's data of a PNG file.
std::vector<uint8_t> idat_of(const std::vector<uint8_t>& png) {
  size_t at = 8;
  while (at + 8 <= png.size()) {
    const uint32_t len = be32(&png[at]);
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) return {png.begin() + at + 8, png.begin() + at + 8 + len};
    at += 12 + len;
  }
  return {};
}

std::vector<uint8_t> write_png(int w, int h, const std::vector<uint8_t>& rgb) {
  corvael_test::TempDir dir;
  const std::string path = dir.file("shot.png");
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_TRUE(png_write_rgb24(f, rgb.data(), w, h));
  std::fclose(f);
  std::vector<uint8_t> png;
  corvael_test::read_file(path, png);
  return png;
}

TEST(Screenshot, OnePixelIdatIsOneStoredBlockWithAdler) {
  const std::vector<uint8_t> png = write_png(1, 1, {0x12, 0x34, 0x56});
  const std::vector<uint8_t> idat = idat_of(png);
  const uint32_t adler = png_adler32(std::vector<uint8_t>{0, 0x12, 0x34, 0x56}.data(), 4);
  const std::vector<uint8_t> want = {0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF, 0x00, 0x12, 0x34, 0x56,
                                     uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
  EXPECT_EQ(idat, want);
  // Adler-32 of {0, 0x12, 0x34, 0x56}: a runs 1, 0x13, 0x47, 0x9D and b sums those.
  EXPECT_EQ(adler, (uint32_t(1 + 0x13 + 0x47 + 0x9D) << 16) | 0x9D);
  // Signature, IHDR 1 x 1 RGB 8-bit, IEND last.
  ASSERT_GE(png.size(), 8u + 25u + 12u);
  EXPECT_EQ(be32(&png[16]), 1u);
  EXPECT_EQ(be32(&png[20]), 1u);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 2);
  EXPECT_EQ(std::memcmp(&png[png.size() - 8], "IEND", 4), 0);
}

TEST(Screenshot, VgaPictureIsFifteenStoredBlocks) {
  const std::vector<uint8_t> rgb(640 * 480 * 3, 0x7F);
  const std::vector<uint8_t> idat = idat_of(write_png(640, 480, rgb));
  ASSERT_EQ(idat.size(), png_zlib_size(640, 480));
  size_t at = 2, blocks = 0, total = 0;
  while (at < idat.size() - 4) {
    const uint8_t final_flag = idat[at];
    const uint32_t len = idat[at + 1] | (idat[at + 2] << 8);
    const uint32_t nlen = idat[at + 3] | (idat[at + 4] << 8);
    EXPECT_EQ(len ^ 0xFFFFu, nlen);
    ++blocks;
    total += len;
    at += 5 + len;
    EXPECT_EQ(final_flag, at < idat.size() - 4 ? 0 : 1);
    if (final_flag) EXPECT_EQ(len, 4590u);
    else EXPECT_EQ(len, 65535u);
  }
  EXPECT_EQ(blocks, 15u);
  EXPECT_EQ(total, 922080u);
}

TEST(Screenshot, SecondRequestReplacesFirstAndMissingFolderFails) {
  screenshot_reset();
  EXPECT_EQ(request_present_shot(""), 0);
  EXPECT_EQ(request_present_shot("/a.png"), 1);
  EXPECT_EQ(request_present_shot("/b.png"), 1);
  char path[16];
  EXPECT_EQ(take_present_shot_request(path, sizeof path), 1);
  EXPECT_STREQ(path, "/b.png");
  EXPECT_EQ(take_present_shot_request(path, sizeof path), 0);
  // Without a renderer the read-back fails: the counter advances with a false result.
  request_present_shot("/no/such/folder/x.png");
  write_pending_screenshot_png(nullptr);
  EXPECT_EQ(get_screenshot_seq(), 1u);
  EXPECT_EQ(last_present_shot_ok(), 0);
}

// A fake clock for the pacer: counter in ms at frequency 1000.
uint64_t s_now;
std::vector<uint32_t> s_sleeps;
uint64_t fake_counter() { return s_now++; }  // every read moves the clock one tick, so spins end
uint64_t fake_frequency() { return 1000; }
void fake_sleep(uint32_t ms) {
  s_sleeps.push_back(ms);
  s_now += ms;
}
const PacerClock kFake = {fake_counter, fake_frequency, fake_sleep};

TEST(FramePacer, SleepRuleAndDeadlines) {
  struct Case {
    uint64_t now, deadline, freq, cap;
    uint32_t want;
  } cases[] = {
      {100, 101, 1000, 1000, 0},   // 1 ms left: spin only
      {100, 101, 0, 1000, 0},      // no frequency
      {100, 102, 1000, 1000, 1},   // 2 ms: sleep 1
      {100, 103, 1000, 1000, 2},   // 3 ms: sleep 2, spin about 1
      {100, 100, 1000, 1000, 0},   // on time
      {100, 200, 1000, 10, 9},     // capped to one period
  };
  for (const Case& c : cases) EXPECT_EQ(pacer_sleep_ms(c.now, c.deadline, c.freq, c.cap), c.want) << c.deadline;

  frame_pacer_set_clock(&kFake);
  FramePacer p{0};
  s_now = 1000;
  frame_pacer_wait(&p, 16.0);  // first call: no wait, deadline one period ahead
  EXPECT_EQ(p.deadline, 1000u + 16u);
  EXPECT_TRUE(s_sleeps.empty());
  frame_pacer_wait(&p, 16.0);  // waits until the deadline, then advances
  EXPECT_GE(s_now, 1017u);
  EXPECT_EQ(p.deadline, 1032u);
  EXPECT_FALSE(s_sleeps.empty());
  // A stall of 11 periods is made up without waiting; 12 or more resynchronise.
  s_now = p.deadline + 11 * 16;
  s_sleeps.clear();
  frame_pacer_wait(&p, 16.0);
  EXPECT_EQ(p.deadline, 1048u);
  EXPECT_TRUE(s_sleeps.empty());
  s_now = p.deadline + 12 * 16;
  const uint64_t at = s_now;
  frame_pacer_wait(&p, 16.0);
  EXPECT_EQ(p.deadline, at + 16);
  frame_pacer_set_clock(nullptr);
}

// Temporal blending paces the frames it presents: a frame after one it paced (its count moved) is
// not waited for again, and the pacer takes up one period from then, for a frame blending did not
// present (the count stands). Without blending the count is not asked.
TEST(FramePacing, TheOfflineWaitLeavesTheFramesBlendingPacedToIt) {
  static uint64_t paced = 0;
  HostGlHooks hooks;
  hooks.interpolation_paced = [] { return paced; };
  host_gl_install(&hooks);
  const HostPacing saved = g_pacing;
  frame_pacer_set_clock(&kFake);
  g_pacing.pacing_interval_ms = 16.0;
  g_pacing.frame_interpolation = 1;
  s_now = 5000;
  g_pacing.pacer.deadline = 5040;  // the pacer's own deadline, later than blending's clock
  s_sleeps.clear();
  paced = 7;
  pacing_wait_offline();
  EXPECT_TRUE(s_sleeps.empty());
  EXPECT_EQ(g_pacing.pacer.deadline, 5000u + 16u);
  pacing_wait_offline();
  EXPECT_FALSE(s_sleeps.empty());
  EXPECT_GE(s_now, 5016u);
  EXPECT_EQ(g_pacing.pacer.deadline, 5032u);
  g_pacing.frame_interpolation = 0;
  paced = 8;
  s_sleeps.clear();
  pacing_wait_offline();
  EXPECT_GE(s_now, 5032u) << "waited: blending is off";
  EXPECT_FALSE(s_sleeps.empty());
  frame_pacer_set_clock(nullptr);
  g_pacing = saved;
  host_gl_install(nullptr);
}

TEST(FramePacing, NtscIntervalAndPanelSync) {
  EXPECT_DOUBLE_EQ(kNtscFrameIntervalMs, 16.683350016683352);
  double interval = 0;
  EXPECT_EQ(pacing_choose(60.0, kNtscFrameIntervalMs, &interval), 2);
  EXPECT_NEAR(interval, 16.6667, 0.0001);
  EXPECT_EQ(pacing_choose(75.0, kNtscFrameIntervalMs, &interval), 3);
  EXPECT_DOUBLE_EQ(interval, kNtscFrameIntervalMs);
  EXPECT_EQ(pacing_choose(120.0, kNtscFrameIntervalMs, &interval), 3);
  EXPECT_EQ(pacing_choose(50.0, kPalFrameIntervalMs, &interval), 2);
  EXPECT_EQ(pacing_choose(0.0, kNtscFrameIntervalMs, &interval), 0);
}

TEST(FramePacing, SmoothingBlendsTheFrameAfterARepeat) {
  smooth60_set_enabled(1);
  smooth60_reset();
  const uint32_t a = 0xFF202020, b = 0xFF404040;
  std::vector<uint32_t> f(16, a);
  smooth60_filter(f.data(), 4, 4, 1);  // A stored
  smooth60_filter(f.data(), 4, 4, 1);  // A repeated
  std::vector<uint32_t> g(16, b);
  smooth60_filter(g.data(), 4, 4, 1);  // B after a repeat: blended
  EXPECT_EQ(g[0], 0xFF303030u);
  std::vector<uint32_t> h(16, b);
  smooth60_filter(h.data(), 4, 4, 1);  // B again: unchanged
  EXPECT_EQ(h[0], b);
  smooth60_set_enabled(0);
}

TEST(VideoSetup, SupersampleScaleAndWindowWidth) {
  int v = 0;
  for (const char* ok : {"2", "2.0x", "1.5", "4.000"}) EXPECT_TRUE(parse_supersample(ok, &v)) << ok;
  for (const char* bad : {"0.5", "4.1", "2.0y", ""}) EXPECT_FALSE(parse_supersample(bad, &v)) << bad;
  EXPECT_EQ(compute_internal_scale(1080, 1000, 1, 0, 240, 1), 5);
  EXPECT_EQ(compute_internal_scale(1080, 1000, 0, 0, 240, 1), 4);
  EXPECT_EQ(compute_internal_scale(1080, 2000, 1, 0, 240, 1), 9);
  EXPECT_EQ(compute_internal_scale(-1, 1000, 1, 2160, 240, 1), 9);
  EXPECT_EQ(compute_window_width(300, 0, 0, 4, 3), 640);
  // {setting, usable width, usable height, aspect} -> window width x height: a default window holds
  // whole multiples of 240 lines in every aspect; a window capped by the desktop stays inside it.
  struct Case {
    int setting, uw, uh, an, ad, w, h;
  };
  for (const Case& c : {Case{0, 2560, 1400, 16, 9, 1280, 720}, Case{0, 1920, 700, 16, 9, 854, 480},
                        Case{0, 0, 0, 16, 9, 854, 480}, Case{0, 0, 0, 4, 3, 640, 480}, Case{0, 1920, 1080, 4, 3, 960, 720},
                        Case{0, 3840, 2160, 21, 9, 3360, 1440}, Case{1000, 0, 0, 16, 9, 1000, 563},
                        Case{0, 800, 600, 16, 9, 800, 450}, Case{0, 3000, 470, 16, 9, 835, 470}}) {
    const int w = compute_window_width(c.setting, c.uw, c.uh, c.an, c.ad);
    EXPECT_EQ(w, c.w) << c.setting << " " << c.uw << "x" << c.uh << " " << c.an << ":" << c.ad;
    EXPECT_EQ(compute_window_height(w, c.an, c.ad), c.h) << c.an << ":" << c.ad;
  }
}

TEST(AudioResampler, RingSizeErrorsAndZeroTarget) {
  AudioResamplerConfig c = {2, 44100, 48000, 32, 512, 60, 280, 0.02, 0, 0.005, 75, 0.75, 1.0};
  EXPECT_EQ(audio_resampler_ring_frames(&c), 12382u);
  AudioResampler r{};
  ASSERT_EQ(audio_resampler_init(&r, &c), 0);
  EXPECT_EQ(r.ring_frames, 12382u);
  audio_resampler_free(&r);
  struct Bad {
    AudioResamplerConfig cfg;
    int code;
  } bad[] = {
      {{3, 44100, 48000, 32, 512, 60, 280, 0.02, 0, 0.005, 75, 0.75, 1.0}, 2},
      {{2, 44100, 48000, 31, 512, 60, 280, 0.02, 0, 0.005, 75, 0.75, 1.0}, 3},
      {{2, 44100, 48000, 32, 8, 60, 280, 0.02, 0, 0.005, 75, 0.75, 1.0}, 4},
      {{2, 44100, 0, 32, 512, 60, 280, 0.02, 0, 0.005, 75, 0.75, 1.0}, 5},
      {{2, 44100, 48000, 32, 512, 0, 280, 0.02, 0, 0.005, 75, 0.75, 1.0}, 8},  // buffer_ms 0
  };
  for (const Bad& b : bad) EXPECT_EQ(audio_resampler_init(&r, &b.cfg), b.code);
  EXPECT_EQ(audio_resampler_init(nullptr, &c), 1);
}

TEST(AudioResampler, SilentUntilTargetThenTracksInput) {
  AudioResamplerConfig c = {2, 44100, 44100, 32, 512, 20, 280, 0.02, 0, 0.005, 75, 0.75, 1.0};
  AudioResampler r{};
  ASSERT_EQ(audio_resampler_init(&r, &c), 0);
  std::vector<int16_t> in(2 * 4410, 8000);  // 100 ms of a constant
  std::vector<int16_t> out(2 * 441);
  audio_resampler_push(&r, in.data(), 100);  // below the 20 ms target: not started
  audio_resampler_pull(&r, out.data(), 441);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(r.started, 0);
  audio_resampler_push(&r, in.data(), 4410);
  for (int i = 0; i < 3; ++i) audio_resampler_pull(&r, out.data(), 441);
  EXPECT_EQ(r.started, 1);
  EXPECT_NEAR(out[2 * 440], 8000, 40);  // the fade-in (3 ms) is long over
  EXPECT_LE(std::abs(r.correction), 0.005);
  audio_resampler_free(&r);
}

}  // namespace
