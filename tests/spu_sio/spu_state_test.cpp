// The SPU's state blobs: a mix resumed from a state and sound RAM continues sample for sample,
// the sample phase, the extra voice bank, crafted blobs refused with the SPU unchanged, and the
// CD input ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "clock/sched.h"
#include "spu_sio/spu.h"
#include "spu_sio/spu_internal.h"

namespace {

using Blob = std::vector<uint8_t>;

constexpr uint32_t kSpuBase = 0x1F801C00;
void wr(uint32_t a, uint32_t v) { spu_write_register(a, v); }
// Each voice owns 16 bytes of registers, so voice 1's pitch at offset 4 is 0x1F801C14.
uint32_t voice_reg(uint32_t v, uint32_t off) { return kSpuBase + 16 * v + off; }

// Moves the clock by hand, then mixes up to it. Cycles that do not fill a whole sample stay behind
// as the sample phase, which the state tests rely on.
void run_cycles(uint64_t n) {
  g_sched.base += n;
  spu_mix_to_now();
}

Blob save() {
  Blob b(spu_state_size());
  spu_save_state(b.data());
  return b;
}

// Returns interleaved left and right values, two per frame. The vector is cut to what the ring
// really delivered, so a shortfall shows up as a size mismatch instead of trailing zeros.
std::vector<int16_t> take(uint32_t samples) {
  run_cycles(uint64_t(samples) * kSpuCyclesPerSample);
  std::vector<int16_t> out(2 * size_t(samples));
  out.resize(2 * size_t(spu_read_output(out.data(), samples)));
  return out;
}

// Writes little-endian at any offset, aligned or not: 800 (0x320) becomes the bytes 20 03 00 00.
void put32(Blob& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Blob offsets are fixed by hand, so a change of the state layout must be followed here. The 24
// voice records fill 512 to 3248 (24 * 114 = 2736). With the extra bank, 24 mod records of 131
// bytes start at 3312, each being 17 bytes of its own and then a 114-byte voice record. The sample
// phase is the last four bytes: 3312 + 4 = 3316 without the bank, 3312 + 3144 + 4 = 6460 with it.
constexpr size_t kVoice0 = 512;
constexpr size_t kVoiceBytes = 114;
constexpr size_t kMod0 = 3312;  // first mod voice in a blob with the extra bank

// Eight random looping ADPCM blocks at `addr`.
std::vector<uint8_t> loop_blocks(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(8 * 16);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(rng());
  // The random header and flag bytes are overwritten to make a valid loop: block 0 marks the loop
  // start, block 7 ends and repeats, so a voice cycles through all eight blocks until it is
  // released.
  for (int k = 0; k < 8; ++k) {
    b[16 * k] = uint8_t(0x02 | (k % 4) << 4);  // shift 2, filters 0-3
    b[16 * k + 1] = k == 0 ? 0x04 : (k == 7 ? 0x03 : 0x00);
  }
  return b;
}

// Starts each test with three voices already sounding, so that a state holds moving envelopes, a
// volume sweep, noise and fractional pitch positions rather than idle defaults.
class SpuStateBlob : public ::testing::Test {
 protected:
  void SetUp() override {
    spu_reset();
    spu_mix_to_now();
    const std::vector<uint8_t> tone = loop_blocks(7);
    std::memcpy(spu_get_ram() + 0x2000, tone.data(), tone.size());
    wr(0x1F801D80, 0x3FFF);
    wr(0x1F801D82, 0x3FFF);
    const uint16_t pitches[3] = {0x1000, 0x0E31, 0x3FFF};
    for (uint32_t v = 0; v < 3; ++v) {
      wr(voice_reg(v, 0), 0x2000);
      wr(voice_reg(v, 2), 0x1000 + v * 0x300);
      wr(voice_reg(v, 4), pitches[v]);
      wr(voice_reg(v, 6), 0x2000 / 8);
      wr(voice_reg(v, 8), 0x8A0F);  // exponential attack, slow decay
      wr(voice_reg(v, 10), 0x5FC0);
    }
    // Must follow the loop, which gave voice 1 a fixed left volume.
    wr(voice_reg(1, 0), 0xC020);  // a sweeping left volume
    wr(0x1F801D94, 0x0004);       // voice 2 plays noise
    wr(0x1F801DAA, 0xC000 | 0x0400);
    wr(0x1F801D88, 0x0007);
    // Gets the voices under way and drains their frames, so that a later take() does not begin
    // with set-up output.
    take(300);
  }
};

}  // namespace

// Takes a state and a copy of sound RAM, records what follows, then disturbs the SPU and resumes.
// Equal output shows that the two together hold all that the mix depends on here.
TEST_F(SpuStateBlob, ResumedMixContinuesSampleForSample) {
  run_cycles(500);  // mid-sample
  const Blob b = save();
  ASSERT_EQ(b.size(), 3316u);
  const std::vector<uint8_t> ram(spu_get_ram(), spu_get_ram() + spu_ram_size());
  const std::vector<int16_t> first = take(1500);
  ASSERT_EQ(first.size(), 3000u);

  spu_reset();
  // 12,345 cycles are 16 samples and 57 cycles, so the SPU has other frames and another phase to
  // discard when the state is loaded.
  run_cycles(12345);
  // Sound RAM is not part of the blob and has to be put back separately, or the voices would
  // decode other data.
  std::memcpy(spu_get_ram(), ram.data(), ram.size());
  ASSERT_TRUE(spu_load_state(b.data(), uint32_t(b.size())));
  EXPECT_EQ(save(), b);
  EXPECT_EQ(take(1500), first);
}

TEST_F(SpuStateBlob, SamplePhaseAnchorsTheNextBoundary) {
  Blob b = save();
  // A sample lasts 768 cycles, so a stored phase of 800 is reduced to 32.
  put32(b, 3312, 800);
  ASSERT_TRUE(spu_load_state(b.data(), uint32_t(b.size())));
  EXPECT_EQ(sched_now() - g_spu.last_boundary, 32u);
  EXPECT_EQ(spu_output_available(), 0u);
  b.resize(3312);  // older writer: the next sample boundary starts at the load
  run_cycles(100);
  ASSERT_TRUE(spu_load_state(b.data(), uint32_t(b.size())));
  EXPECT_EQ(g_spu.last_boundary, sched_now());
}

// Damages one field of a good blob at a time. The state is saved again after each refusal, so a
// loader that copies fields before it has checked them all would be caught.
TEST_F(SpuStateBlob, CraftedBlobsAreRefusedWithTheSpuUnchanged) {
  const uint16_t regs[8] = {0x3FFF, 0x3FFF, 0x1000, 0, 0x00FF, 0x0000, 0, 0};
  const std::vector<uint8_t> bank = loop_blocks(3);
  ASSERT_TRUE(spu_mod_load_bank(2, bank.data(), uint32_t(bank.size())));
  ASSERT_TRUE(spu_mod_key_on(4, 2, regs, 2));
  const Blob good = save();
  ASSERT_EQ(good.size(), 6460u);
  struct Case {
    const char* what;
    std::function<void(Blob&)> edit;
  };
  // Voice 5's record starts at 512 + 5 * 114 = 1082 and mod voice 4's at 3312 + 4 * 131 = 3836.
  // Inside a mod record, the voice fields are 17 bytes further on.
  const size_t v5 = kVoice0 + 5 * kVoiceBytes;
  const size_t mod4 = kMod0 + 4 * 131;
  const Case cases[] = {
      {"size 3,315", [](Blob& b) { b.resize(3315); }},
      {"size 6,461", [](Blob& b) { b.push_back(0); }},
      {"bank 32", [&](Blob& b) { put32(b, v5 + 12, 32); }},
      {"pending_bank 32", [&](Blob& b) { put32(b, v5 + 16, 32); }},
      {"sample_idx 32", [&](Blob& b) { put32(b, v5 + 82, 32); }},
      {"sample_idx -1", [&](Blob& b) { put32(b, v5 + 82, 0xFFFFFFFFu); }},
      {"cur_addr past sound RAM", [&](Blob& b) { put32(b, v5 + 4, 0x80000); }},
      {"repeat_addr past sound RAM", [&](Blob& b) { put32(b, v5 + 8, 0x80000); }},
      {"envelope phase 4", [&](Blob& b) { b[v5 + 101] = 4; }},
      {"transfer address past sound RAM", [](Blob& b) { put32(b, 3248, 0x80000); }},
      {"reverb address past sound RAM", [](Blob& b) { put32(b, 3275, 0x80000); }},
      {"capture_pos 0x3FF", [](Blob& b) { put32(b, 3296, 0x3FF); }},
      {"mod mode 4", [&](Blob& b) { b[mod4 + 16] = 4; }},
      {"mod voice bank 32", [&](Blob& b) { put32(b, mod4 + 17 + 12, 32); }},
      {"mod voice sample_idx 40", [&](Blob& b) { put32(b, mod4 + 17 + 82, 40); }},
  };
  for (const Case& c : cases) {
    Blob bad = good;
    c.edit(bad);
    EXPECT_FALSE(spu_load_state(bad.data(), uint32_t(bad.size()))) << c.what;
    EXPECT_EQ(save(), good) << c.what;
  }
  EXPECT_FALSE(spu_load_state(nullptr, 3316));
  // The largest values still accepted, one step below the refused ones. Bank 31 passes although
  // only bank 2 is loaded, so the loader checks the range of a bank number and not its presence.
  Blob edge = good;
  put32(edge, v5 + 12, 31);
  put32(edge, v5 + 82, 31);  // stepped past a block end: the next step fetches
  put32(edge, 3296, 0x3FE);
  EXPECT_TRUE(spu_load_state(edge.data(), uint32_t(edge.size())));
}

// The blob's size tells the loader whether mod records are present, and the size to save grows
// once a mod voice has been keyed on.
TEST_F(SpuStateBlob, ExtraBankTravelsWithTheStateOnceUsed) {
  const uint16_t regs[8] = {0x3FFF, 0x3FFF, 0x1000, 0, 0x00FF, 0x0000, 0, 0};
  const std::vector<uint8_t> bank = loop_blocks(3);
  EXPECT_EQ(spu_state_size(), 3316u);
  ASSERT_TRUE(spu_mod_load_bank(3, bank.data(), uint32_t(bank.size())));
  ASSERT_TRUE(spu_mod_key_on(0, 3, regs, 0));
  EXPECT_EQ(spu_state_size(), 6460u);
  // The argument is a mask, so 1 releases mod voice 0.
  spu_mod_key_off(1);
  take(2000);  // released and idle: the bank still travels
  EXPECT_EQ(spu_mod_active_mask(), 0u);
  const Blob with = save();
  ASSERT_EQ(with.size(), 6460u);

  // Cutting out the 24 mod records leaves the phase as the last four bytes, a valid blob of 3,316
  // bytes. Loading it must also clear the mod registers, here the pitch in slot 2.
  Blob without = with;
  without.erase(without.begin() + kMod0, without.begin() + kMod0 + 24 * 131);
  ASSERT_TRUE(spu_load_state(without.data(), uint32_t(without.size())));
  EXPECT_EQ(spu_state_size(), 3316u);
  EXPECT_EQ(g_spu.mod_regs[0][2], 0);
  ASSERT_TRUE(spu_load_state(with.data(), uint32_t(with.size())));
  EXPECT_EQ(spu_state_size(), 6460u);
  EXPECT_EQ(g_spu.mod_regs[0][2], 0x1000);
}

TEST_F(SpuStateBlob, CdInputRingBlob) {
  const int16_t frames[6] = {1, -1, 2, -2, 3, -3};
  spu_push_cd_audio(frames, 3);
  Blob r(spu_cd_ring_state_size());
  // A four-byte count, then four bytes per stereo frame: 4 + 3 * 4 = 16.
  ASSERT_EQ(r.size(), 16u);
  spu_cd_ring_save(r.data());
  spu_clear_cd_ring();
  ASSERT_TRUE(spu_cd_ring_load(r.data(), uint32_t(r.size())));
  EXPECT_EQ(g_spu.cd_frames, 3u);
  Blob again(spu_cd_ring_state_size());
  spu_cd_ring_save(again.data());
  EXPECT_EQ(again, r);

  Blob bad = {2, 0, 0, 0, 1, 0, 0xFF, 0xFF};  // count 2 in 8 bytes
  EXPECT_FALSE(spu_cd_ring_load(bad.data(), uint32_t(bad.size())));
  // The size agrees with the count, so that the ring's capacity is the one thing left to refuse.
  Blob huge(4);
  put32(huge, 0, kSpuCdRingFrames + 1);
  huge.resize(4 + 4 * size_t(kSpuCdRingFrames + 1));
  EXPECT_FALSE(spu_cd_ring_load(huge.data(), uint32_t(huge.size())));
  EXPECT_FALSE(spu_cd_ring_load(r.data(), 3));
  // The refused loads left the three frames in place.
  EXPECT_EQ(g_spu.cd_frames, 3u);
}

// Loading the same bytes into a bank again succeeds, while other contents or another length are
// refused until a reset. Banks run from 1 to 31, voices from 0 to 23 and modes from 0 to 3.
TEST_F(SpuStateBlob, ModBanksAreKeptOnceLoaded) {
  const std::vector<uint8_t> a(4096, 0x11), b(4096, 0x22);
  EXPECT_TRUE(spu_mod_load_bank(3, a.data(), 4096));
  EXPECT_TRUE(spu_mod_load_bank(3, a.data(), 4096));
  EXPECT_FALSE(spu_mod_load_bank(3, b.data(), 4096));
  EXPECT_FALSE(spu_mod_load_bank(3, a.data(), 4080));
  // Sixteen bytes longer than the largest bank, so the refused length 0x80001 still lies inside
  // the buffer. 17 is refused because it is no multiple of the 16-byte block.
  const std::vector<uint8_t> big(0x80010, 0);
  EXPECT_FALSE(spu_mod_load_bank(4, big.data(), 0x80001));
  EXPECT_FALSE(spu_mod_load_bank(4, big.data(), 17));
  EXPECT_FALSE(spu_mod_load_bank(0, a.data(), 16));
  EXPECT_FALSE(spu_mod_load_bank(32, a.data(), 16));
  EXPECT_TRUE(spu_mod_load_bank(31, big.data(), 0x80000));
  EXPECT_FALSE(spu_mod_set_voice_bank(5, 2));  // not loaded
  EXPECT_TRUE(spu_mod_set_voice_bank(5, 3));
  EXPECT_FALSE(spu_mod_set_voice_bank(24, 3));
  const uint16_t regs[8] = {};
  EXPECT_FALSE(spu_mod_key_on(0, 2, regs, 0));
  EXPECT_FALSE(spu_mod_key_on(0, 3, regs, 4));
  EXPECT_FALSE(spu_mod_key_on(24, 3, regs, 0));
  EXPECT_FALSE(spu_mod_key_on(0, 3, nullptr, 0));
  spu_reset();  // frees the banks
  EXPECT_TRUE(spu_mod_load_bank(3, b.data(), 4096));
}

TEST_F(SpuStateBlob, BankVoicesPlayFromTheirBanks) {
  auto loud = [](const std::vector<int16_t>& out) {
    int32_t m = 0;
    // The sample is widened to int before it is negated, so -32768 gives 32768 without overflow.
    for (int16_t s : out) m = std::max<int32_t>(m, s < 0 ? -s : s);
    return m;
  };
  wr(0x1F801D8C, 0x0007);  // the fixture's voices off
  // Lets the releases run out; the silence checked next makes later loudness attributable to the
  // bank voices.
  take(3000);
  ASSERT_EQ(loud(take(100)), 0);
  const std::vector<uint8_t> bank = loop_blocks(11);
  ASSERT_TRUE(spu_mod_load_bank(2, bank.data(), uint32_t(bank.size())));

  // A guest voice takes the bank at its next key-on only (its start address then points into the
  // bank); sound RAM at 0 holds silent capture data.
  wr(voice_reg(5, 0), 0x3FFF);
  wr(voice_reg(5, 2), 0x3FFF);
  wr(voice_reg(5, 4), 0x1000);
  wr(voice_reg(5, 6), 0);
  wr(voice_reg(5, 8), 0x000F);
  wr(voice_reg(5, 10), 0x0000);
  ASSERT_TRUE(spu_mod_set_voice_bank(5, 2));
  wr(0x1F801D88, 1u << 5);
  EXPECT_GT(loud(take(500)), 1000);
  EXPECT_EQ(g_spu.voice[5].bank, 2u);
  // Keyed on again without a new spu_mod_set_voice_bank, the voice falls back to bank 0, which is
  // sound RAM. The bank choice lasts for one key-on.
  wr(0x1F801D88, 1u << 5);
  take(2);
  EXPECT_EQ(g_spu.voice[5].bank, 0u);
  EXPECT_EQ(loud(take(500)), 0);
  wr(0x1F801D8C, 1u << 5);
  take(3000);

  // A mod voice: audible, its events numbered 24 and up, no ENDX bits; a start past the bank's
  // end plays a silent end block and stops.
  const uint16_t regs[8] = {0x3FFF, 0x3FFF, 0x1000, 0, 0x000F, 0x0000, 0, 0};
  ASSERT_TRUE(spu_mod_key_on(7, 2, regs, 0));
  EXPECT_GT(loud(take(500)), 1000);
  EXPECT_EQ(g_spu.endx & 0xFFFFFF, g_spu.endx);
  // Start 0x100 counts units of 8 bytes, so it is byte 0x800, far past the 128-byte bank.
  uint16_t past[8] = {0x3FFF, 0x3FFF, 0x1000, 0x100, 0x000F, 0x0000, 0, 0};
  spu_mod_key_off(1u << 7);
  take(5000);
  ASSERT_TRUE(spu_mod_key_on(8, 2, past, 0));
  take(200);
  EXPECT_EQ(spu_mod_active_mask() & (1u << 8), 0u);
}

// The digest has three words: registers, voice records and the rest. Flipping one bit in one group
// must change that word and leave the words checked beside it alone.
TEST_F(SpuStateBlob, DigestSeparatesRegistersVoicesAndTheRest) {
  uint32_t a[3], b[3];
  spu_state_digest(a);
  spu_state_digest(b);
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
  g_spu.voice[3].env ^= 1;  // inside the voice records only
  spu_state_digest(b);
  EXPECT_EQ(b[0], a[0]);
  EXPECT_NE(b[1], a[1]);
  EXPECT_EQ(b[2], a[2]);
  // Undoes the first flip, so that the next digest differs from the original by capture_pos alone.
  g_spu.voice[3].env ^= 1;
  g_spu.capture_pos ^= 2;
  spu_state_digest(b);
  EXPECT_EQ(b[1], a[1]);
  EXPECT_NE(b[2], a[2]);
}
