// SPU tests, driven from the host through the register, DMA and CD-input entry points with the
// guest clock stepped by hand. Expected values are computed here from the hardware rules
// (envelope steps, pitch counter, ADPCM filters, Gaussian weights).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock/sched.h"
#include "clock/timers.h"
#include "spu_sio/spu.h"
#include "spu_sio/spu_internal.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kSpuBase = 0x1F801C00;
constexpr uint32_t kCtrl = 0x1F801DAA;
constexpr uint32_t kKonLo = 0x1F801D88;
constexpr uint32_t kKoffLo = 0x1F801D8C;
constexpr uint32_t kIrqAddr = 0x1F801DA4;
constexpr uint32_t kTransferAddr = 0x1F801DA6;
constexpr uint32_t kFifo = 0x1F801DA8;
constexpr uint32_t kMainL = 0x1F801D80, kMainR = 0x1F801D82;
constexpr uint32_t kCdVolL = 0x1F801DB0, kCdVolR = 0x1F801DB2;

uint32_t voice_reg(uint32_t v, uint32_t off) { return kSpuBase + 16 * v + off; }
void wr(uint32_t a, uint32_t v) { spu_write_register(a, v); }
uint16_t rd(uint32_t a) { return spu_read_register(a); }

// Advances the guest clock by n sample periods and brings the SPU up to date.
void run_samples(uint32_t n) {
  g_sched.base += uint64_t(n) * kSpuCyclesPerSample;
  spu_mix_to_now();
}

// ---- a small ADPCM model of our own ----------------------------------------------------------

struct Block {
  uint8_t header;  // shift | filter << 4
  uint8_t flags;
  int8_t nib[28];  // -8..7
};

const int kPos[5] = {0, 60, 115, 98, 122};
const int kNeg[5] = {0, 0, -52, -55, -60};

void pack(const Block& b, uint8_t out[16]) {
  out[0] = b.header;
  out[1] = b.flags;
  for (int i = 0; i < 14; i++)
    out[2 + i] = uint8_t((b.nib[2 * i] & 0xF) | ((b.nib[2 * i + 1] & 0xF) << 4));
}

// Decodes blocks by the filter rule: new = (nibble << 12 >> shift) + (pos*s1 + neg*s2 + 32) >> 6.
struct Decoder {
  int s1 = 0, s2 = 0;
  void block(const Block& b, int16_t out[28]) {
    int shift = b.header & 0xF;
    if (shift > 12) shift = 12;
    int filter = b.header >> 4;
    int pos = filter < 5 ? kPos[filter] : 0, neg = filter < 5 ? kNeg[filter] : 0;
    for (int i = 0; i < 28; i++) {
      int s = ((b.nib[i] * 4096) >> shift) + ((pos * s1 + neg * s2 + 32) >> 6);
      s = s < -32768 ? -32768 : (s > 32767 ? 32767 : s);
      out[i] = int16_t(s);
      s2 = s1;
      s1 = s;
    }
  }
};

// Encodes 28 samples: the filter/shift pair with the least squared error, predicted from the
// decoder state it will really have.
Block encode_block(const int16_t* pcm, Decoder& dec, int max_filter) {
  Block best{};
  double best_err = 1e300;
  Decoder best_dec;
  for (int f = 0; f <= max_filter; f++) {
    for (int sh = 0; sh <= 12; sh++) {
      Decoder d = dec;
      Block b{};
      b.header = uint8_t(sh | (f << 4));
      double err = 0;
      for (int i = 0; i < 28; i++) {
        const int pred = (kPos[f] * d.s1 + kNeg[f] * d.s2 + 32) >> 6;
        int best_n = 0;
        long best_e = -1;
        int best_s = 0;
        for (int n = -8; n <= 7; n++) {
          int s = ((n * 4096) >> sh) + pred;
          s = s < -32768 ? -32768 : (s > 32767 ? 32767 : s);
          const long e = long(s - pcm[i]) * (s - pcm[i]);
          if (best_e < 0 || e < best_e) best_e = e, best_n = n, best_s = s;
        }
        b.nib[i] = int8_t(best_n);
        err += double(best_e);
        d.s2 = d.s1;
        d.s1 = best_s;
      }
      if (err < best_err) best_err = err, best = b, best_dec = d;
    }
  }
  dec = best_dec;
  return best;
}

// Uploads bytes to sound RAM through the transfer-address register and the FIFO.
void upload_fifo(uint32_t byte_addr, const std::vector<uint8_t>& bytes) {
  wr(kTransferAddr, byte_addr / 8);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) wr(kFifo, bytes[i] | (bytes[i + 1] << 8));
}

std::vector<uint8_t> pack_all(const std::vector<Block>& blocks) {
  std::vector<uint8_t> out(blocks.size() * 16);
  for (size_t i = 0; i < blocks.size(); i++) pack(blocks[i], out.data() + 16 * i);
  return out;
}

Block const_block(int8_t nib, uint8_t flags, uint8_t header = 0x00) {
  Block b{};
  b.header = header;
  b.flags = flags;
  for (auto& n : b.nib) n = nib;
  return b;
}

Block ramp_block(uint8_t header, uint8_t flags) {
  Block b{};
  b.header = header;
  b.flags = flags;
  for (int i = 0; i < 28; i++) b.nib[i] = int8_t((i * 5) % 16 - 8);
  return b;
}

// Sets up a voice: start/repeat (byte addresses), pitch, ADSR, fixed full volume.
void setup_voice(uint32_t v, uint32_t start, uint32_t pitch, uint16_t adsr_lo, uint16_t adsr_hi) {
  wr(voice_reg(v, 0x0), 0x3FFF);
  wr(voice_reg(v, 0x2), 0x3FFF);
  wr(voice_reg(v, 0x4), pitch);
  wr(voice_reg(v, 0x6), start / 8);
  wr(voice_reg(v, 0x8), adsr_lo);
  wr(voice_reg(v, 0xA), adsr_hi);
  wr(voice_reg(v, 0xE), start / 8);
}

void key_on(uint32_t mask) {
  wr(kKonLo, mask & 0xFFFF);
  if (mask >> 16) wr(kKonLo + 2, mask >> 16);
}

// Attack speed 0 linear, decay rate 0, sustain level 0x4000, sustain held (speed 127).
constexpr uint16_t kAdsrLo = 0x0007;
constexpr uint16_t kAdsrHi = 0x1FC0;
// The envelope that ADSR gives, per sample (the level the sample is multiplied by).
int32_t env_at(uint32_t n) {
  static const int32_t seq[] = {0, 14336, 28672, 32767};
  return n < 4 ? seq[n] : 16383;
}

int16_t capture(uint32_t region, uint32_t index) {
  const uint8_t* ram = spu_get_ram();
  const uint32_t a = region + 2 * (index & 511);
  return int16_t(ram[a] | (ram[a + 1] << 8));
}

std::vector<SpuEvent> events() {
  std::vector<SpuEvent> e(static_cast<size_t>(spu_event_count()));
  e.resize(spu_copy_events(e.data(), uint32_t(e.size())));
  return e;
}

int count_kind(const std::vector<SpuEvent>& e, uint8_t kind) {
  int n = 0;
  for (auto& x : e) n += x.kind == kind;
  return n;
}

class Spu : public ::testing::Test {
 protected:
  void SetUp() override {
    sched_clock_reset();
    g_irq.i_stat = 0;
    g_irq.i_mask = 0;
    spu_reset();
    audio_stats_reset();
    spu_mix_to_now();  // anchors the sample clock
  }
  void enable(uint16_t extra = 0) { wr(kCtrl, 0x8000 | extra); }
  void main_volume(uint16_t v) {
    wr(kMainL, v);
    wr(kMainR, v);
  }
};

// ---- envelopes, registers, voices -------------------------------------------------------------

TEST_F(Spu, AttackSpeedZeroThenDecayIntoSustain) {
  upload_fifo(0x1000, pack_all({const_block(0, 0x03)}));
  setup_voice(0, 0x1000, 0x1000, kAdsrLo, kAdsrHi);
  wr(voice_reg(0, 0xC), 0x1234);  // stored, no effect: reads give the envelope
  enable();
  key_on(1);
  EXPECT_EQ(rd(voice_reg(0, 0xC)), 0);
  const uint16_t expect[] = {14336, 28672, 32767, 16383, 16383};
  for (uint16_t e : expect) {
    run_samples(1);
    EXPECT_EQ(rd(voice_reg(0, 0xC)), e);
  }
  SpuVoiceDebug d;
  spu_get_voice_debug(0, &d);
  EXPECT_EQ(d.env_phase, kEnvSustain);
}

TEST_F(Spu, EnvelopeRateRuleCases) {
  struct Case {
    const char* what;
    uint16_t lo, hi;
    uint32_t samples;
    int32_t env;
    uint8_t phase;
    bool active;
  } cases[] = {
      // Attack speed 127 never moves.
      {"attack 127", 0x7F00, 0x1FC0, 200, 0, kEnvAttack, true},
      // Exponential attack at speed 40: linear below 0x6000 (step 7 << 1 = 14 every sample)...
      {"exp attack 40 low", 0xA800, 0x1FC0, 100, 1400, kEnvAttack, true},
      // Decay to sustain level 0x8000 lands below it after one step.
      {"sustain 0x8000", 0x000F, 0x1FC0, 4, 16383, kEnvSustain, true},
  };
  for (const Case& c : cases) {
    SetUp();
    upload_fifo(0x1000, pack_all({const_block(0, 0x03)}));
    setup_voice(0, 0x1000, 0x1000, c.lo, c.hi);
    enable();
    key_on(1);
    run_samples(c.samples);
    SpuVoiceDebug d;
    spu_get_voice_debug(0, &d);
    EXPECT_EQ(d.env, c.env) << c.what;
    EXPECT_EQ(d.env_phase, c.phase) << c.what;
    EXPECT_EQ(d.active != 0, c.active) << c.what;
  }
}

TEST_F(Spu, ExponentialAttackAboveThreeQuartersHalvesStepAndRate) {
  // Speed 40: step 7 << 1 = 14 per sample up to 0x6000, then 7 every second sample.
  upload_fifo(0x1000, pack_all({const_block(0, 0x03)}));
  setup_voice(0, 0x1000, 0x1000, 0xA800, 0x1FC0);
  enable();
  key_on(1);
  const uint32_t to_6000 = (0x6000 + 13) / 14;  // ticks until the level reaches 0x6000
  run_samples(to_6000);
  const int32_t at = int16_t(rd(voice_reg(0, 0xC)));
  ASSERT_GE(at, 0x6000);
  run_samples(20);
  EXPECT_EQ(int16_t(rd(voice_reg(0, 0xC))), at + 10 * 7);
}

TEST_F(Spu, ReleaseToZeroIdlesVoiceAndKeyOffOfIdleVoiceDoesNothing) {
  upload_fifo(0x1000, pack_all({const_block(0, 0x03)}));
  // Release rate 0 linear: -8 << 11 = -16384 per sample.
  setup_voice(0, 0x1000, 0x1000, kAdsrLo, 0x1FC0);
  enable();
  key_on(1);
  run_samples(10);
  wr(kKoffLo, 1);
  run_samples(1);
  EXPECT_EQ(rd(voice_reg(0, 0xC)), 0);
  SpuVoiceDebug d;
  spu_get_voice_debug(0, &d);
  EXPECT_EQ(d.active, 0);
  const uint64_t before = spu_event_count();
  wr(kKoffLo, 1);  // idle voice: no event, no change
  EXPECT_EQ(spu_event_count(), before);
}

// Voices 1 and 3 land in the capture buffers (0x800, 0xC00), which shows their enveloped samples.
TEST_F(Spu, HeaderShiftAndFilterLimits) {
  struct Case {
    uint8_t a, b;
  } cases[] = {{0x0D, 0x0C}, {0x0E, 0x0C}, {0x0F, 0x0C}, {0x54, 0x04}, {0xF2, 0x02}};
  for (const Case& c : cases) {
    SetUp();
    upload_fifo(0x1000, pack_all({ramp_block(c.a, 0x03)}));
    upload_fifo(0x2000, pack_all({ramp_block(c.b, 0x03)}));
    setup_voice(1, 0x1000, 0x1000, kAdsrLo, kAdsrHi);
    setup_voice(3, 0x2000, 0x1000, kAdsrLo, kAdsrHi);
    enable();
    key_on((1 << 1) | (1 << 3));
    run_samples(60);
    bool any = false;
    for (uint32_t i = 0; i < 60; i++) {
      ASSERT_EQ(capture(0x800, i), capture(0xC00, i)) << std::hex << int(c.a) << " sample " << i;
      any |= capture(0x800, i) != 0;
    }
    EXPECT_TRUE(any);
  }
}

// The decoded sample stream of `blocks` played `reps` times (a looping sample), with the three
// zero history samples in front.
std::vector<int16_t> decoded_stream(const std::vector<Block>& blocks, int reps) {
  std::vector<int16_t> stream(3, 0);
  Decoder dec;
  for (int rep = 0; rep < reps; rep++) {
    for (const Block& b : blocks) {
      int16_t s[28];
      dec.block(b, s);
      stream.insert(stream.end(), s, s + 28);
    }
  }
  return stream;
}

// The enveloped output of a voice by the rules: Gaussian weights over the four newest samples at
// the pitch counter's position, the ADSR level of env_at, and one pitch counter whose bits 12 and
// up step through the stream (block ends included) by step(t, output) after every sample.
template <typename StepFn>
std::vector<int32_t> model_voice(const std::vector<int16_t>& stream, uint32_t n, StepFn step) {
  std::vector<int32_t> out(n);
  uint32_t counter = 0;
  for (uint32_t t = 0; t < n; t++) {
    const uint32_t i = (counter >> 4) & 0xFF;
    const int16_t* s = stream.data() + (counter >> 12);
    const int32_t raw = (kSpuGauss[255 - i] * s[0] + kSpuGauss[511 - i] * s[1] +
                         kSpuGauss[256 + i] * s[2] + kSpuGauss[i] * s[3]) >> 15;
    out[t] = (raw * env_at(t)) >> 15;
    counter += step(t);
  }
  return out;
}

// The console's pitch step: every value above 0x3FFF plays at 0x4000.
uint32_t clipped(uint32_t step) { return step > 0x3FFF ? 0x4000 : step; }

// Exact output of a voice against the rules: ADPCM filters, the pitch counter (its carry kept
// across block ends, pitches above 0x3FFF clipped), Gaussian weights, envelope and the two
// volume stages.
TEST_F(Spu, VoiceOutputMatchesRuleModel) {
  for (uint32_t pitch : {0x1000u, 0x0800u, 0x0555u, 0x2D00u, 0x3FFFu, 0x4000u, 0x7FFFu, 0xFFFFu}) {
    SetUp();
    std::vector<Block> blocks;
    for (int i = 0; i < 6; i++) blocks.push_back(ramp_block(uint8_t(0x06 | (i % 5) << 4), 0));
    blocks.back().flags = 0x03;
    upload_fifo(0x1000, pack_all(blocks));
    setup_voice(0, 0x1000, pitch, kAdsrLo, kAdsrHi);
    main_volume(0x3FFF);
    enable();
    key_on(1);
    const uint32_t n = 400;
    run_samples(n);
    std::vector<int16_t> out(2 * n);
    ASSERT_EQ(spu_read_output(out.data(), n), n);

    const std::vector<int32_t> model =
        model_voice(decoded_stream(blocks, 24), n, [&](uint32_t) { return clipped(pitch); });
    for (uint32_t t = 0; t < n; t++) {
      const int32_t voiced = (model[t] * 0x7FFE) >> 15;
      const int32_t expect = (voiced * 0x7FFE) >> 15;
      ASSERT_EQ(out[2 * t], expect) << "pitch " << std::hex << pitch << std::dec << " t " << t;
      ASSERT_EQ(out[2 * t + 1], expect);
    }
  }
}

TEST_F(Spu, PitchesAbove3FFFPlayAtTheFastestRate) {
  std::vector<Block> blocks;
  for (int i = 0; i < 20; i++) blocks.push_back(ramp_block(uint8_t(0x04 | (i % 4) << 4), 0));
  blocks.back().flags = 0x01;
  upload_fifo(0x1000, pack_all(blocks));
  setup_voice(1, 0x1000, 0x4000, kAdsrLo, kAdsrHi);
  setup_voice(3, 0x1000, 0x7FFF, kAdsrLo, kAdsrHi);
  enable();
  key_on((1 << 1) | (1 << 3));
  run_samples(100);
  for (uint32_t i = 0; i < 100; i++) ASSERT_EQ(capture(0x800, i), capture(0xC00, i)) << i;
  // Four samples per output sample: 400 positions are block 14, sample 8.
  for (uint32_t v : {1u, 3u}) {
    SpuVoiceDebug d;
    spu_get_voice_debug(v, &d);
    EXPECT_EQ(d.cur_addr, 0x1000u + 15 * 16) << v;
    EXPECT_EQ(d.sample_idx, 8) << v;
  }
}

// Pitch modulation: voice 3's step is its pitch register scaled by voice 2's output of the same
// sample (factor = output + 0x8000, over 0x8000), with the register taken as signed, the low 16
// bits kept and the result clipped to 0x4000. Voice 3's captured output is compared with the rule
// model driven by the modelled output of voice 2.
TEST_F(Spu, PitchModulationByThePreviousVoice) {
  for (uint32_t pitch : {0x1000u, 0x3000u, 0x6000u, 0x9000u}) {
    SetUp();
    std::vector<Block> wave, carrier;
    for (int i = 0; i < 8; i++) wave.push_back(ramp_block(0x00, 0));  // full-scale ramps
    wave.back().flags = 0x03;
    for (int i = 0; i < 6; i++) carrier.push_back(ramp_block(uint8_t(0x05 | (i % 4) << 4), 0));
    carrier.back().flags = 0x03;
    upload_fifo(0x1000, pack_all(wave));
    upload_fifo(0x2000, pack_all(carrier));
    setup_voice(2, 0x1000, 0x0900, kAdsrLo, kAdsrHi);
    setup_voice(3, 0x2000, pitch, kAdsrLo, kAdsrHi);
    wr(0x1F801D90, (1 << 3) | 1);  // voice 3 modulated by voice 2; bit 0 has no voice before it
    enable();
    key_on((1 << 2) | (1 << 3));
    const uint32_t n = 400;
    run_samples(n);

    const std::vector<int32_t> mod =
        model_voice(decoded_stream(wave, 8), n, [](uint32_t) { return 0x0900u; });
    const auto modulated = [&](uint32_t t) {
      const int32_t factor = mod[t] + 0x8000;
      return clipped(uint32_t((int32_t(int16_t(pitch)) * factor) >> 15) & 0xFFFF);
    };
    const std::vector<int32_t> expect = model_voice(decoded_stream(carrier, 64), n, modulated);
    bool varied = false;
    for (uint32_t t = 0; t < n; t++) {
      ASSERT_EQ(capture(0xC00, t), expect[t])
          << "pitch " << std::hex << pitch << std::dec << " t " << t;
      varied |= mod[t] < -8000;
    }
    EXPECT_TRUE(varied) << "the modulator swings far enough to slow the carrier";
  }
}

TEST_F(Spu, EndFlags) {
  struct Case {
    uint8_t flags;
    bool active_after;
    uint8_t end_event;
  } cases[] = {{0x03, true, kSpuEvEndLoop}, {0x01, false, kSpuEvEndStop}};
  for (const Case& c : cases) {
    SetUp();
    upload_fifo(0x1000, pack_all({ramp_block(0x04, 0x00), ramp_block(0x04, c.flags)}));
    setup_voice(0, 0x1000, 0x1000, kAdsrLo, kAdsrHi);
    enable();
    key_on(1);
    run_samples(28);
    EXPECT_EQ(rd(0x1F801D9C) & 1, 0);
    run_samples(1);  // the second block is decoded: ENDX is set before it plays
    EXPECT_EQ(rd(0x1F801D9C) & 1, 1);
    run_samples(27);
    SpuVoiceDebug d;
    spu_get_voice_debug(0, &d);
    EXPECT_EQ(d.active, 1);
    run_samples(1);  // past its 28th sample
    spu_get_voice_debug(0, &d);
    EXPECT_EQ(d.active != 0, c.active_after) << int(c.flags);
    auto e = events();
    EXPECT_EQ(count_kind(e, c.end_event), 1);
    EXPECT_EQ(e.back().addr, 0x1000u);
    if (c.active_after) {
      EXPECT_EQ(d.cur_addr, 0x1010u);  // continued at the repeat block
    }
    // Key-on again restarts at level 0 and clears ENDX.
    key_on(1);
    EXPECT_EQ(rd(0x1F801D9C) & 1, 0);
    EXPECT_EQ(rd(voice_reg(0, 0xC)), 0);
  }
}

TEST_F(Spu, LoopStartBlockRewritesRepeatRegister) {
  upload_fifo(0x3000, pack_all({ramp_block(0x04, 0x00), ramp_block(0x04, 0x04),
                                ramp_block(0x04, 0x03)}));
  setup_voice(0, 0x3000, 0x1000, kAdsrLo, kAdsrHi);
  enable();
  key_on(1);
  run_samples(30);
  EXPECT_EQ(rd(voice_reg(0, 0xE)), 0x3010 / 8);
  run_samples(56);  // after the end block the voice continues at the loop-start block
  SpuVoiceDebug d;
  spu_get_voice_debug(0, &d);
  EXPECT_EQ(d.cur_addr, 0x3020u);
}

TEST_F(Spu, VolumeRegistersAndSweeps) {
  wr(voice_reg(2, 0x0), 0x3FFF);
  EXPECT_EQ(rd(0x1F801E00 + 8), 0x7FFE);
  wr(voice_reg(2, 0x0), 0x4000);
  EXPECT_EQ(int16_t(rd(0x1F801E00 + 8)), -0x8000);
  // Sweep mode: linear increase, speed 0 on the main volume: +7 << 11 per sample up to 0x7FFF.
  wr(kMainL, 0x0000);
  wr(kMainL, 0x8000);
  EXPECT_EQ(rd(kMainL), 0);  // level kept from the fixed value 0
  enable();
  for (int32_t expect : {14336, 28672, 32767, 32767}) {
    run_samples(1);
    EXPECT_EQ(rd(kMainL), expect);
    EXPECT_EQ(rd(0x1F801DB8), expect);
  }
  // Negative phase, linear decrease from -0x8000 (magnitude 0x7FFF).
  wr(kMainR, 0x4000);
  wr(kMainR, 0x8000 | 0x1000 | 0x2000);
  run_samples(1);
  EXPECT_EQ(int16_t(rd(kMainR)), -(0x7FFF - 16384));
}

TEST_F(Spu, NoiseGenerator) {
  // Shift 15 and step 7: the generator clocks every sample.
  wr(kCtrl, 0x8000 | (3 << 8) | (15 << 10));
  uint16_t lfsr = 0;
  for (int i = 0; i < 40; i++) {
    run_samples(1);
    const uint16_t bit = ~((lfsr >> 15) ^ (lfsr >> 12) ^ (lfsr >> 11) ^ (lfsr >> 10)) & 1;
    lfsr = uint16_t((lfsr << 1) | bit);
    SpuDebugStatus s;
    spu_get_debug_status(&s);
    ASSERT_EQ(s.noise_lfsr, lfsr) << i;
  }
  // Defaults (step 4, reload 0x20000): the first sample clocks it, then once per 32,768 samples.
  SetUp();
  enable();
  SpuDebugStatus s;
  run_samples(1);
  spu_get_debug_status(&s);
  EXPECT_EQ(s.noise_lfsr, 1);
  run_samples(32767);
  spu_get_debug_status(&s);
  EXPECT_EQ(s.noise_lfsr, 1);
  run_samples(1);
  spu_get_debug_status(&s);
  EXPECT_EQ(s.noise_lfsr, 3);
}

// ---- IRQ and transfers -----------------------------------------------------------------------

TEST_F(Spu, IrqFiresOnceAtIrqAddressUntilAcknowledged) {
  upload_fifo(0x1000, pack_all({ramp_block(0x04, 0x00), ramp_block(0x04, 0x03)}));
  setup_voice(0, 0x1000, 0x1000, kAdsrLo, kAdsrHi);
  wr(voice_reg(0, 0xE), 0x1000 / 8);
  wr(kIrqAddr, 0x1010 / 8);
  wr(kTransferAddr, 0x8000 / 8);
  enable(0x40);
  key_on(1);
  run_samples(28);
  EXPECT_EQ(g_irq.i_stat & (1u << 9), 0u);
  run_samples(1);  // fetch of the block at 0x1010
  EXPECT_NE(g_irq.i_stat & (1u << 9), 0u);
  EXPECT_NE(rd(0x1F801DAE) & 0x40, 0);
  g_irq.i_stat = 0;
  run_samples(56 * 3);  // the loop passes the block three more times
  EXPECT_EQ(g_irq.i_stat, 0u);
  EXPECT_EQ(count_kind(events(), kSpuEvIrq), 1);
  // Acknowledge: clear bit 6 (flag cleared), set it again; the next pass fires again.
  enable();
  EXPECT_EQ(rd(0x1F801DAE) & 0x40, 0);
  enable(0x40);
  run_samples(56);
  EXPECT_NE(g_irq.i_stat & (1u << 9), 0u);
  EXPECT_EQ(count_kind(events(), kSpuEvIrq), 2);
}

TEST_F(Spu, DmaTransfersAndIrq) {
  // A DMA upload across the IRQ unit raises the interrupt once.
  wr(kIrqAddr, 0x2008 / 8);
  wr(kTransferAddr, 0x2000 / 8);
  enable(0x40);
  for (uint32_t i = 0; i < 8; i++) spu_dma_write(0x11223344u + i);
  EXPECT_NE(g_irq.i_stat & (1u << 9), 0u);
  EXPECT_EQ(count_kind(events(), kSpuEvIrq), 1);
  // Acknowledge and re-enable with the transfer address on the unit: fires at the SPUCNT write.
  wr(kTransferAddr, 0x2008 / 8);
  enable();
  EXPECT_EQ(count_kind(events(), kSpuEvIrq), 1);
  enable(0x40);
  EXPECT_EQ(count_kind(events(), kSpuEvIrq), 2);
  enable();

  // Read back through the transfer address.
  wr(kTransferAddr, 0x2000 / 8);
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(spu_dma_read(), 0x11223344u + i);

  // A word at 0x7FFFC is stored and the address wraps to 0.
  wr(kTransferAddr, 0xFFFF);  // 0x7FFF8
  spu_dma_write(0xAAAAAAAA);
  spu_dma_write(0xDEADBEEF);
  const uint8_t* ram = spu_get_ram();
  EXPECT_EQ(ram[0x7FFFC], 0xEF);
  EXPECT_EQ(ram[0x7FFFF], 0xDE);
  spu_dma_write(0x01020304);
  EXPECT_EQ(ram[0], 0x04);
  EXPECT_EQ(ram[3], 0x01);

  uint8_t copy[8];
  EXPECT_EQ(spu_copy_ram(0x7FFFC, copy, 8), 4u);
  EXPECT_EQ(copy[0], 0xEF);
  EXPECT_EQ(spu_copy_ram(0x80000, copy, 8), 0u);
}

// ---- mixer -----------------------------------------------------------------------------------

// Voice volume sweeps advance only in batches that start with an active voice, which makes the
// batch boundaries visible: with 10,000 samples pending the batches start at 0, 2,048, 4,096,
// 6,144 and 8,192.
TEST_F(Spu, BatchesOf2048) {
  struct Case {
    uint32_t blocks;       // lifetime of voice 0 in blocks of 28 samples
    uint32_t sweep_ticks;  // samples in batches that started with voice 0 active
  } cases[] = {{4, 2048}, {100, 4096}, {179, 6144}, {300, 10000}};
  for (const Case& c : cases) {
    SetUp();
    std::vector<Block> blocks(c.blocks, ramp_block(0x08, 0));
    blocks.back().flags = 0x01;
    upload_fifo(0x1000, pack_all(blocks));
    setup_voice(0, 0x1000, 0x1000, kAdsrLo, kAdsrHi);
    // Voice 5 never plays; its left volume sweeps: linear increase, speed 72 (one +7 step per
    // 128 ticks).
    wr(voice_reg(5, 0x0), 0x8000 | 72);
    enable();
    key_on(1);
    run_samples(10000);
    EXPECT_EQ(int16_t(rd(0x1F801E00 + 4 * 5)), int32_t(c.sweep_ticks / 128) * 7) << c.blocks;
    SpuStats st;
    spu_get_stats(&st);
    EXPECT_EQ(st.render_frames, 10000u);
    EXPECT_EQ(spu_output_available(), 10000u);
  }
}

TEST_F(Spu, MixerTimingAndOutputRing) {
  enable();
  // Two writes inside one sample period render nothing between them.
  g_sched.base += 100;
  wr(kMainL, 0x3FFF);
  g_sched.base += 100;
  wr(kMainR, 0x3FFF);
  EXPECT_EQ(spu_output_available(), 0u);
  g_sched.base += 568;
  spu_mix_to_now();
  EXPECT_EQ(spu_output_available(), 1u);
  // The clock going backwards re-anchors without rendering.
  run_samples(100);
  EXPECT_EQ(spu_output_available(), 101u);
  g_sched.base -= 5000;
  spu_mix_to_now();
  g_sched.base += 767;
  spu_mix_to_now();
  EXPECT_EQ(spu_output_available(), 101u);
  // 20,000 samples with no reader keep the newest 16,384.
  spu_clear_output();
  const uint64_t drops = spu_output_drops();
  run_samples(20000);
  EXPECT_EQ(spu_output_available(), 16384u);
  EXPECT_EQ(spu_output_drops() - drops, 3616u);
  // Muted: rendered but not queued.
  spu_clear_output();
  spu_set_mute_callback([] { return 1; });
  run_samples(10);
  spu_set_mute_callback(nullptr);
  EXPECT_EQ(spu_output_available(), 0u);
  SpuStats st;
  spu_get_stats(&st);
  EXPECT_EQ(st.render_frames, 20111u);
}

TEST_F(Spu, CdInputRing) {
  std::vector<int16_t> frames(2 * 400000);
  for (uint32_t i = 0; i < 400000; i++) {
    frames[2 * i] = int16_t(i & 0x7FFF);
    frames[2 * i + 1] = int16_t(-int32_t(i & 0x7FFF));
  }
  // SPU disabled: pushed frames accumulate, nothing is consumed.
  spu_push_cd_audio(frames.data(), 400000);
  run_samples(100);
  SpuStats st;
  spu_get_stats(&st);
  EXPECT_EQ(st.cd_frames, 352800u);
  EXPECT_EQ(st.cd_overflow_frames, 47200u);
  EXPECT_EQ(st.cd_push_frames, 352800u);
  // Enabled, CD audio off: consumed into the capture buffers, not heard, no underflow.
  main_volume(0x3FFF);
  wr(kCdVolL, 0x7FFF);
  wr(kCdVolR, 0x7FFF);
  enable();
  run_samples(2);
  EXPECT_EQ(capture(0x000, 0), int16_t(47200 & 0x7FFF));  // the oldest kept frame
  EXPECT_EQ(capture(0x400, 1), int16_t(-int32_t(47201 & 0x7FFF)));
  int16_t out[4];
  ASSERT_EQ(spu_read_output(out, 2), 2u);
  EXPECT_EQ(out[0], 0);
  // CD audio on: heard at (frame x volume) >> 15, then the main volume.
  spu_clear_output();  // the disabled samples queued silence
  enable(0x01);
  run_samples(1);
  ASSERT_EQ(spu_read_output(out, 1), 1u);
  const int32_t l = ((47202 & 0x7FFF) * 0x7FFF) >> 15;
  EXPECT_EQ(out[0], (l * 0x7FFE) >> 15);
  // Underflow counts only once the ring is empty with CD audio enabled.
  spu_clear_cd_ring();
  const int16_t one[2] = {5, 5};
  spu_push_cd_audio(one, 1);
  run_samples(4);
  spu_get_stats(&st);
  EXPECT_EQ(st.cd_underflow_frames, 3u);
}

TEST_F(Spu, MainVolumeProductSaturates) {
  // Voice with full negative samples plus a CD frame of -0x8000: the sum clamps to -0x8000 and
  // the main volume -0x8000 (register 0x4000) makes +0x8000, which saturates to +0x7FFF.
  upload_fifo(0x1000, pack_all({const_block(-8, 0x03)}));
  setup_voice(0, 0x1000, 0x1000, kAdsrLo, kAdsrHi);
  std::vector<int16_t> cd(2 * 16, -32768);
  spu_push_cd_audio(cd.data(), 16);
  wr(kCdVolL, 0x7FFF);
  wr(kCdVolR, 0x7FFF);
  main_volume(0x4000);
  enable(0x01);
  key_on(1);
  run_samples(8);
  int16_t out[16];
  ASSERT_EQ(spu_read_output(out, 8), 8u);
  for (int i = 3; i < 8; i++) EXPECT_EQ(out[2 * i], 0x7FFF) << i;
}

TEST_F(Spu, CaptureBuffersAndStatusBit11) {
  enable();
  run_samples(255);
  EXPECT_EQ(rd(0x1F801DAE) & 0x800, 0);
  run_samples(1);
  EXPECT_NE(rd(0x1F801DAE) & 0x800, 0);
  run_samples(256);
  EXPECT_EQ(rd(0x1F801DAE) & 0x800, 0);  // wrapped after 512 samples
  // An IRQ address in the capture area fires within one capture cycle.
  wr(kIrqAddr, 0x0C08 / 8);
  enable(0x40);
  run_samples(512);
  EXPECT_EQ(count_kind(events(), kSpuEvIrq), 1);
}

TEST_F(Spu, ReverbWritesOnlyWithBit7AndChecksIrqAlways) {
  // A small work area at the top of sound RAM with both all-pass delays and one voice feeding it.
  upload_fifo(0x1000, pack_all({ramp_block(0x02, 0x03)}));
  setup_voice(0, 0x1000, 0x1000, kAdsrLo, kAdsrHi);
  wr(0x1F801D98, 1);            // EON voice 0
  wr(0x1F801DA2, 0x7000);       // mBASE: 0x38000
  const uint16_t cfg[32] = {0x10, 0x08, 0x7000, 0x4000, 0x3000, 0x2000, 0x1000, 0x6000,
                            0x5000, 0x4000, 0x200, 0x180, 0x120, 0x110, 0x100, 0xF0,
                            0x1F0, 0x170, 0x160, 0x150, 0xE0, 0xD0, 0xC0, 0xB0,
                            0x100, 0x90, 0x80, 0x70, 0x60, 0x50, 0x7FFF, 0x7FFF};
  for (uint32_t i = 0; i < 32; i++) wr(0x1F801DC0 + 2 * i, cfg[i]);
  wr(0x1F801D84, 0x7FFF);
  wr(0x1F801D86, 0x7FFF);
  main_volume(0x3FFF);
  std::vector<uint8_t> before(spu_get_ram() + 0x38000, spu_get_ram() + 0x80000);
  enable();  // writes disabled
  key_on(1);
  run_samples(400);
  EXPECT_TRUE(std::memcmp(before.data(), spu_get_ram() + 0x38000, before.size()) == 0);
  // Writes enabled: the work area fills and the reverb output is heard after the voice stops.
  enable(0x80);
  run_samples(2000);
  EXPECT_FALSE(std::memcmp(before.data(), spu_get_ram() + 0x38000, before.size()) == 0);
  wr(kKoffLo, 1);
  run_samples(10);
  spu_clear_output();
  run_samples(64);
  std::vector<int16_t> out(128);
  spu_read_output(out.data(), 64);
  bool heard = false;
  for (int16_t s : out) heard |= s != 0;
  EXPECT_TRUE(heard);
  // Writes off again: reads still make the IRQ check inside the work area.
  SpuDebugStatus st;
  spu_get_debug_status(&st);
  // dLSAME (0x1F0) is read every step, 2 bytes further each time.
  wr(kIrqAddr, ((st.reverb_cur + 0x1F0 * 8 + 4) & 0x7FFF8) / 8);
  enable(0x40);
  run_samples(8);
  EXPECT_EQ(count_kind(events(), kSpuEvIrq), 1);
}

// ---- a one-second tone -----------------------------------------------------------------------

void write_wav(const std::string& path, const std::vector<int16_t>& stereo) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
  const uint32_t bytes = uint32_t(stereo.size() * 2);
  std::fwrite("RIFF", 1, 4, f);
  u32(36 + bytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);
  u16(2);
  u32(44100);
  u32(44100 * 4);
  u16(4);
  u16(16);
  std::fwrite("data", 1, 4, f);
  u32(bytes);
  std::fwrite(stereo.data(), 2, stereo.size(), f);
  std::fclose(f);
}

TEST_F(Spu, OneSecondToneHasItsFrequencyAndNoClicksAtLoopPoints) {
  // 16 blocks (448 samples) holding 8 periods of a sine; the first block is a loop start, the
  // last loops back. The filters predict across the seam, so the loop is encoded starting from
  // the decoder state its own end leaves (a few rounds until that state settles).
  constexpr int kLen = 448;
  std::vector<int16_t> pcm(kLen);
  for (int i = 0; i < kLen; i++) pcm[i] = int16_t(std::lround(20000 * std::sin(2 * kPi * i / 56.0)));
  std::vector<Block> blocks;
  Decoder seam;
  for (int round = 0; round < 6; round++) {
    blocks.clear();
    Decoder enc = seam;
    for (int b = 0; b < kLen / 28; b++) blocks.push_back(encode_block(&pcm[28 * b], enc, 4));
    seam = enc;
  }
  blocks.front().flags = 0x04;
  blocks.back().flags = 0x03;
  upload_fifo(0x4000, pack_all(blocks));

  const uint32_t pitch = 0x08F0;  // 44,100 x 0x8F0 / 4096 / 56 = 439.9 Hz
  setup_voice(0, 0x4000, pitch, kAdsrLo, kAdsrHi);
  main_volume(0x3FFF);
  enable();
  key_on(1);
  std::vector<int16_t> out(2 * 44100);
  for (uint32_t done = 0; done < 44100; done += 2000) {
    const uint32_t n = std::min(2000u, 44100 - done);
    run_samples(n);
    ASSERT_EQ(spu_read_output(out.data() + 2 * done, n), n);
  }
  write_wav("spu_tone_440.wav", out);

  // Frequency from the positive zero crossings, with linear interpolation between samples.
  std::vector<double> crossings;
  for (uint32_t t = 8; t + 1 < 44100; t++) {
    const int a = out[2 * t], b = out[2 * (t + 1)];
    if (a < 0 && b >= 0) crossings.push_back(t + double(-a) / double(b - a));
  }
  ASSERT_GT(crossings.size(), 400u);
  const double measured = 44100.0 * double(crossings.size() - 1) / (crossings.back() - crossings.front());
  const double expected = 44100.0 * pitch / 4096.0 / 56.0;
  EXPECT_NEAR(measured, expected, 0.1);

  // No clicks: after the attack, no step between neighbouring samples is larger than the
  // sine's own steepest slope allows (amplitude 20,000 x 0.5 envelope x volumes), with a little
  // room for ADPCM noise; the loop seam comes by about every 802 samples.
  const double amplitude = 20000.0 * 0.5 * (0x7FFE / 32768.0) * (0x7FFE / 32768.0);
  const double max_step = amplitude * 2 * kPi * expected / 44100.0;
  // The first pass starts from a cleared decoder (the note's attack), so look from the second.
  int worst = 0;
  uint32_t worst_at = 0;
  for (uint32_t t = 810; t + 1 < 44100; t++) {
    const int d = std::abs(out[2 * (t + 1)] - out[2 * t]);
    if (d > worst) worst = d, worst_at = t;
  }
  EXPECT_LT(worst, max_step * 1.1 + 24) << "at sample " << worst_at;
  // Level as expected once the envelope holds (a damaged loop would show up here too).
  int peak = 0;
  for (uint32_t t = 810; t < 44100; t++) peak = std::max(peak, std::abs(int(out[2 * t])));
  EXPECT_NEAR(double(peak), amplitude, amplitude * 0.03);
}

TEST_F(Spu, EventAndTapDiagnostics) {
  audio_set_event_frame(7);
  wr(kMainL, 0x1234);
  AudioEvent e[4];
  ASSERT_EQ(audio_copy_events(e, 4), 1u);
  EXPECT_EQ(e[0].kind, kAudioEvReg);
  EXPECT_EQ(uint32_t(e[0].value), kMainL);
  EXPECT_EQ(e[0].extra, 0x1234u);
  EXPECT_EQ(e[0].frame, 7u);
  const int16_t frames[6] = {0, 0, -32768, 5, 300, -2};
  audio_tap_record(kTapHost, frames, 3);
  audio_event_log(kAudioEvRender, 100, 50);
  audio_event_log(kAudioEvRender, 100, 20);
  AudioStats s;
  audio_get_stats(&s);
  EXPECT_EQ(s.tap[2].frames, 3u);
  EXPECT_EQ(s.tap[2].nonzero, 2u);
  EXPECT_EQ(s.tap[2].audible, 2u);
  EXPECT_EQ(s.tap[2].peak, 32768);
  EXPECT_EQ(s.pump_calls, 2u);
  EXPECT_EQ(s.queue_hiwater, 50u);
  EXPECT_EQ(s.queue_lowater, 20u);
  audio_stats_reset();
  audio_get_stats(&s);
  EXPECT_EQ(s.queue_lowater, 0u);
  EXPECT_EQ(s.event_total, 0u);
  EXPECT_EQ(audio_tap_rate(9), 44100u);
  EXPECT_EQ(audio_tap_dump_wav(0, "x.wav"), -1);
}

}  // namespace
