// CD audio into the SPU's CD input: CD-DA sectors from the test disc's audio track, and XA-ADPCM
// sectors built here (frame counts per coding, decoder history across sectors, the matrix).
#include <cstring>

#include "drive_test_util.h"

using namespace drive_test;

namespace {

AudioStats cd_tap() {
  AudioStats s;
  audio_get_stats(&s);
  return s;
}

// A raw XA audio sector (submode 0x64: real-time, audio, form 2) with given coding; every sound
// unit uses parameter `param` and nibble `nibble` (or a pseudo-random pattern when < 0).
std::vector<uint8_t> xa_sector(uint8_t file, uint8_t channel, uint8_t coding, uint8_t param,
                               int nibble) {
  std::vector<uint8_t> raw(2352, 0);
  raw[15] = 2;
  raw[16] = raw[20] = file;
  raw[17] = raw[21] = channel;
  raw[18] = raw[22] = 0x64;
  raw[19] = raw[23] = coding;
  uint32_t x = 12345;
  for (int g = 0; g < 18; ++g) {
    uint8_t* group = raw.data() + 24 + 128 * g;
    for (int k = 0; k < 16; ++k) group[k] = param;
    for (int k = 16; k < 128; ++k) {
      x = x * 1103515245u + 12345u;
      group[k] = nibble < 0 ? uint8_t(x >> 16) : uint8_t(nibble * 0x11);
    }
  }
  return raw;
}

// Feeds one sector to the drive's XA path as the sector reader does; returns the frames pushed.
uint64_t feed(const std::vector<uint8_t>& raw, int32_t lba = 100) {
  const uint64_t before = audio_tap_frames(kTapCdIn);
  CdSectorHeader h{raw[15], raw[16], raw[17], raw[18], raw[19]};
  EXPECT_TRUE(cdrom_decode_xa_sector(raw.data(), lba, &h));
  return audio_tap_frames(kTapCdIn) - before;
}

}  // namespace

TEST_F(DriveTest, CdDaReachesTheSpuAs588FramesPerSectorTime) {
  DiscImage img;
  disc_image_init(&img);
  ASSERT_TRUE(disc_image_open(&img, fixture("disc.cue")));
  const uint32_t start = disc_image_track_start(&img, 2);
  command(0x03, {0x02});
  const uint64_t t0 = sched_now();
  settle();
  EXPECT_EQ(irq_flag(), 3);
  EXPECT_EQ(response(), (std::vector<uint8_t>{0x42}));  // seeking to the track first
  ack();
  for (int k = 1; k <= 3; ++k) {
    run(t0 + uint64_t(k) * 451584 - 1 - sched_now());
    EXPECT_EQ(audio_tap_frames(kTapCdIn), uint64_t(k - 1) * 588) << k;
    run(1);
    EXPECT_EQ(audio_tap_frames(kTapCdIn), uint64_t(k) * 588) << k;
    EXPECT_EQ(g_cdrom.stat, 0x82) << k;  // the first sector ends the seek: playing
  }
  run(t0 + 20 * 451584ull - sched_now());
  EXPECT_EQ(audio_tap_frames(kTapCdIn), 20u * 588);
  EXPECT_EQ(g_cdrom.cdda_lba, int32_t(start + 20));

  // The pushed frames are the image's samples: same nonzero count and peak.
  uint64_t nonzero = 0;
  int32_t peak = 0;
  for (uint32_t s = 0; s < 20; ++s) {
    uint8_t raw[2352];
    ASSERT_TRUE(disc_image_read_raw(&img, start + s, raw));
    for (int i = 0; i < 588; ++i) {
      int32_t m = 0;
      for (int c = 0; c < 2; ++c) {
        int32_t v = int16_t(raw[4 * i + 2 * c] | raw[4 * i + 2 * c + 1] << 8);
        v = v < 0 ? -v : v;
        if (v > m) m = v;
      }
      nonzero += m > 0;
      if (m > peak) peak = m;
    }
  }
  const AudioStats st = cd_tap();
  EXPECT_GT(nonzero, 0u);
  EXPECT_EQ(st.tap[kTapCdIn].nonzero, nonzero);
  EXPECT_EQ(st.tap[kTapCdIn].peak, peak);
  disc_image_destroy(&img);

  // GetlocP while playing reports the track and the position inside it.
  EXPECT_EQ(exec(0x11), (std::vector<uint8_t>{0x02, 0x01, 0x00, 0x00, 0x20, cdrom_bcd((start + 170) / 4500),
                                             cdrom_bcd((start + 170) % 4500 / 75),
                                             cdrom_bcd((start + 170) % 75)}));
  // Audio sectors have no header: GetlocL fails while playing.
  uint8_t irq = 0;
  EXPECT_EQ(exec(0x10, {}, &irq), (std::vector<uint8_t>{0x83, 0x80}));
  EXPECT_EQ(irq, 5);
  exec(0x09);  // Pause stops the audio
  const uint64_t pushed = audio_tap_frames(kTapCdIn);
  run(451584 * 2);
  EXPECT_EQ(audio_tap_frames(kTapCdIn), pushed);
}

TEST_F(DriveTest, PlayOfTheDataTrackIsRefused) {
  uint8_t irq = 0;
  EXPECT_EQ(exec(0x03, {0x01}, &irq), (std::vector<uint8_t>{0x03, 0x10}));
  EXPECT_EQ(irq, 5);
  EXPECT_EQ(g_cdrom.cdda_active, 0);
}

TEST_F(DriveTest, XaFrameCountsPerCoding) {
  exec(0x0E, {0x40});
  struct Case {
    uint8_t coding;
    uint64_t frames;
  } cases[] = {{0x01, 2352}, {0x00, 4704}, {0x05, 4704}, {0x04, 9408}};
  for (const Case& c : cases)
    EXPECT_EQ(feed(xa_sector(1, c.coding, c.coding, 0x00, -1)), c.frames) << int(c.coding);
  // 8-bit samples and rate codes 2/3 are not consumed, nor is anything without mode bit 0x40.
  for (uint8_t coding : {0x10, 0x08, 0x0C}) {
    const std::vector<uint8_t> raw = xa_sector(1, 0, coding, 0, -1);
    CdSectorHeader h{2, 1, 0, 0x64, coding};
    EXPECT_FALSE(cdrom_decode_xa_sector(raw.data(), 0, &h)) << int(coding);
  }
  exec(0x0E, {0x00});
  const std::vector<uint8_t> raw = xa_sector(1, 0, 0x01, 0, -1);
  CdSectorHeader h{2, 1, 0, 0x64, 0x01};
  EXPECT_FALSE(cdrom_decode_xa_sector(raw.data(), 0, &h));
  EXPECT_FALSE(cdrom_xa_stream_active());
}

TEST_F(DriveTest, XaHistoryCarriesAcrossSectorsOfOneStream) {
  exec(0x0E, {0x40});
  // A loud sector, then one of zero nibbles with filter 1 (K0 = 60): carried history makes the
  // second sector decay from the first one's last samples instead of starting silent.
  const std::vector<uint8_t> loud = xa_sector(1, 0, 0x01, 0x00, 7);
  const std::vector<uint8_t> quiet = xa_sector(1, 0, 0x01, 0x10, 0);
  const std::vector<uint8_t> other = xa_sector(1, 1, 0x01, 0x10, 0);
  feed(loud);
  EXPECT_EQ(g_cdrom.xa_hist_left[0], 7 << 12);
  uint64_t nz = cd_tap().tap[kTapCdIn].nonzero;
  feed(quiet);
  EXPECT_GT(cd_tap().tap[kTapCdIn].nonzero - nz, 500u);
  EXPECT_GT(g_cdrom.xa_hist_left[0], 0);
  EXPECT_LT(g_cdrom.xa_hist_left[0], 7 << 12);

  // A sector of channel 1 in between restarts the stream: channel 0 then starts from zero.
  feed(loud);
  feed(other);
  EXPECT_EQ(g_cdrom.xa_channel, 1);
  nz = cd_tap().tap[kTapCdIn].nonzero;
  feed(quiet);
  EXPECT_EQ(cd_tap().tap[kTapCdIn].nonzero - nz, 0u);
  EXPECT_EQ(g_cdrom.xa_hist_left[0], 0);
}

TEST(CdromXaDecode, UnitOrderSignAndShift) {
  std::vector<uint8_t> raw(2352, 0);
  uint8_t* g = raw.data() + 24;
  g[4 + 0] = 0x00;  // unit 0: shift 12
  g[4 + 1] = 0x04;  // unit 1: shift 8
  g[16] = 0x81;     // sample 0: unit 0 nibble 1, unit 1 nibble -8
  int32_t hl[2] = {0, 0}, hr[2] = {0, 0};
  int16_t out[4032 * 2];
  ASSERT_EQ(cdrom_xa_decode_groups(raw.data(), true, hl, hr, out), 2016);
  EXPECT_EQ(out[0], 4096);   // left from unit 0
  EXPECT_EQ(out[1], -2048);  // right from unit 1
  EXPECT_EQ(out[2], 0);
  ASSERT_EQ(cdrom_xa_decode_groups(raw.data(), false, hl, hr, out), 4032);
  EXPECT_EQ(out[0], 4096);
  EXPECT_EQ(out[1], 4096);   // mono: both sides equal
  EXPECT_EQ(out[56], -2048); // unit 1 follows unit 0's 28 samples
  EXPECT_EQ(hl[0], hr[0]);
}

TEST_F(DriveTest, VolumeMatrixAppliesOnlyWhenWritten) {
  cd_w(0, 2);
  cd_w(2, 0xFF);  // left-to-left pending
  cd_w(0, 3);
  cd_w(3, 0x20);  // apply
  cd_w(0, 0);
  int16_t f[4] = {20000, 100, -20000, 0};
  cdrom_apply_volume(f, 2);
  EXPECT_EQ(f[0], 32767);  // nearly doubled, clamped
  EXPECT_EQ(f[1], 100);
  EXPECT_EQ(f[2], -32768);
  g_cdrom.volumes_applied[0] = 0x80;
  g_cdrom.volumes_pending[0] = 0x80;
}

TEST_F(DriveTest, PlayFromSetlocEndsWithInt4AtTheLeadOut) {
  DiscImage img;
  disc_image_init(&img);
  ASSERT_TRUE(disc_image_open(&img, fixture("disc.cue")));
  const uint32_t end = disc_image_leadout(&img) + 150 - 3;  // three sectors before the end
  disc_image_destroy(&img);
  exec(0x0E, {0x02});
  exec(0x02, {cdrom_bcd(end / 4500), cdrom_bcd(end % 4500 / 75), cdrom_bcd(end % 75)});
  command(0x03);
  const uint64_t t0 = sched_now();
  settle();
  ack();
  EXPECT_EQ(g_cdrom.cdda_track, 2);
  EXPECT_EQ(wait_flag(4 * 451584, 1024), 4);
  EXPECT_EQ(g_cdrom.irq_due - kCdResponseDelay - t0, 3 * 451584ull);  // posted on the cycle
  EXPECT_EQ(response(), (std::vector<uint8_t>{0x02}));
  EXPECT_EQ(audio_tap_frames(kTapCdIn), 3u * 588);
  ack();

  // A Setloc inside the data track plays without audio.
  exec(0x02, {0x00, 0x02, 0x20});
  EXPECT_EQ(exec(0x03), (std::vector<uint8_t>{0x82}));
  run(3 * 451584);
  EXPECT_EQ(audio_tap_frames(kTapCdIn), 3u * 588);
}

// The 37,800 -> 44,100 Hz zigzag resampler against hand-computed outputs for an impulse of
// 0x4000 (left) and -0x4000 (right): after every sixth input sample seven outputs, output k of a
// group weighing the sample i places back (i = 1 the newest) with row i of phase table k of the
// console's table, each product divided by 0x8000 toward zero. At 18,900 Hz every input sample
// enters twice. The filter's input carries from one sector to the next.
TEST(CdromXaResample, ZigzagImpulseResponse) {
  std::vector<int16_t> in(2 * 2016, 0), out(2 * kCdXaMaxFrames);
  in[0] = 0x4000;
  in[1] = -0x4000;
  cdrom_xa_resampler_reset();
  ASSERT_EQ(cdrom_xa_resample(in.data(), 2016, 37800, out.data()), 2352);
  const int16_t want37[28] = {-1,    1,    -2,   2,    5,     13,    -34,     // row 6
                              4,     153,  -463, 1244, -3008, 10736, 10736,   // row 12
                              -3008, 1244, -463, 153,  4,     -34,   13,      // row 18
                              5,     2,    -2,   1,    0,     0,     0};      // row 24
  for (int m = 0; m < 28; ++m) {
    EXPECT_EQ(out[2 * m], want37[m]) << m;
    EXPECT_EQ(out[2 * m + 1], -want37[m]) << m;
  }
  for (int m = 28; m < 2352; ++m) ASSERT_EQ(out[2 * m], 0) << m;

  // 18,900 Hz: the impulse fills two places; the first group weighs rows 5 and 6.
  cdrom_xa_resampler_reset();
  ASSERT_EQ(cdrom_xa_resample(in.data(), 2016, 18900, out.data()), 4704);
  const int16_t want18[7] = {-1, 1, -3, 5, -3, 34, -45};
  for (int m = 0; m < 7; ++m) EXPECT_EQ(out[2 * m], want18[m]) << m;

  // An impulse in the last frame of one sector: row 1 in its last group, row 7 in the next
  // sector's first group; after the XA reset nothing is left.
  cdrom_xa_resampler_reset();
  std::fill(in.begin(), in.end(), int16_t(0));
  in[2 * 2015] = 0x4000;
  ASSERT_EQ(cdrom_xa_resample(in.data(), 2016, 37800, out.data()), 2352);
  EXPECT_EQ(out[2 * 2350], 1);
  EXPECT_EQ(out[2 * 2351], -2);
  in[2 * 2015] = 0;
  ASSERT_EQ(cdrom_xa_resample(in.data(), 2016, 37800, out.data()), 2352);
  const int16_t want_next[7] = {5, -9, 15, -13, 53, -117, 173};
  for (int m = 0; m < 7; ++m) EXPECT_EQ(out[2 * m], want_next[m]) << m;
  for (int m = 28; m < 2352; ++m) ASSERT_EQ(out[2 * m], 0) << m;  // 29 taps: rows 7 to 25
  in[2 * 2015] = 0x4000;
  cdrom_xa_resample(in.data(), 2016, 37800, out.data());
  cdrom_xa_resampler_reset();
  in[2 * 2015] = 0;
  cdrom_xa_resample(in.data(), 2016, 37800, out.data());
  for (int m = 0; m < 2352; ++m) ASSERT_EQ(out[2 * m], 0) << m;
}

// Play reaches the end while the Play command's INT3 is still unacknowledged: the INT4 waits for
// the acknowledge and is posted after it.
TEST_F(DriveTest, Int4OfThePlayEndFollowsTheAcknowledgeOfAPendingInterrupt) {
  DiscImage img;
  disc_image_init(&img);
  ASSERT_TRUE(disc_image_open(&img, fixture("disc.cue")));
  const uint32_t end = disc_image_leadout(&img) + 150 - 3;
  disc_image_destroy(&img);
  exec(0x0E, {0x02});
  exec(0x02, {cdrom_bcd(end / 4500), cdrom_bcd(end % 4500 / 75), cdrom_bcd(end % 75)});
  command(0x03);
  settle();
  EXPECT_EQ(irq_flag(), 3);
  run(4 * 451584);
  EXPECT_EQ(g_cdrom.cdda_active, 0);
  EXPECT_EQ(irq_flag(), 3);  // still the Play response
  ack();
  EXPECT_EQ(wait_flag(451584, 64), 4);
  EXPECT_EQ(response(), (std::vector<uint8_t>{0x02}));
  ack();
  run(451584);
  EXPECT_EQ(irq_flag(), 0);  // posted once
}
