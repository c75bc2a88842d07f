// SPU state record and the helpers shared by the SPU source files (not for other folders).
#pragma once

#include <cstdint>

#include "spu_sio/spu.h"

constexpr uint32_t kSpuVoices = 24;
constexpr uint32_t kSpuModVoices = 24;  // the extra voice bank, numbered 24-47 in events

// Register file indices (halfword offset from 0x1F801C00).
constexpr uint32_t kRegMainVolL = 0x180 / 2;
constexpr uint32_t kRegMainVolR = 0x182 / 2;
constexpr uint32_t kRegReverbOutL = 0x184 / 2;
constexpr uint32_t kRegReverbOutR = 0x186 / 2;
constexpr uint32_t kRegKonLo = 0x188 / 2;
constexpr uint32_t kRegKonHi = 0x18A / 2;
constexpr uint32_t kRegKoffLo = 0x18C / 2;
constexpr uint32_t kRegKoffHi = 0x18E / 2;
constexpr uint32_t kRegPmonLo = 0x190 / 2;
constexpr uint32_t kRegPmonHi = 0x192 / 2;
constexpr uint32_t kRegNonLo = 0x194 / 2;
constexpr uint32_t kRegNonHi = 0x196 / 2;
constexpr uint32_t kRegEonLo = 0x198 / 2;
constexpr uint32_t kRegEonHi = 0x19A / 2;
constexpr uint32_t kRegEndxLo = 0x19C / 2;
constexpr uint32_t kRegEndxHi = 0x19E / 2;
constexpr uint32_t kRegReverbBase = 0x1A2 / 2;
constexpr uint32_t kRegIrqAddr = 0x1A4 / 2;
constexpr uint32_t kRegTransferAddr = 0x1A6 / 2;
constexpr uint32_t kRegFifo = 0x1A8 / 2;
constexpr uint32_t kRegControl = 0x1AA / 2;
constexpr uint32_t kRegTransferCtrl = 0x1AC / 2;
constexpr uint32_t kRegStatus = 0x1AE / 2;
constexpr uint32_t kRegCdVolL = 0x1B0 / 2;
constexpr uint32_t kRegCdVolR = 0x1B2 / 2;
constexpr uint32_t kRegCurMainL = 0x1B8 / 2;
constexpr uint32_t kRegCurMainR = 0x1BA / 2;
constexpr uint32_t kRegReverbFirst = 0x1C0 / 2;

// Per-voice register slots (halfword index within the voice's 8).
constexpr uint32_t kVRegVolL = 0, kVRegVolR = 1, kVRegPitch = 2, kVRegStart = 3, kVRegAdsrLo = 4,
                   kVRegAdsrHi = 5, kVRegEnv = 6, kVRegRepeat = 7;

// SPUCNT bits.
constexpr uint16_t kCtrlCdEnable = 1u << 0;
constexpr uint16_t kCtrlCdReverb = 1u << 2;
constexpr uint16_t kCtrlIrqEnable = 1u << 6;
constexpr uint16_t kCtrlReverbWrite = 1u << 7;
constexpr uint16_t kCtrlEnable = 1u << 15;

enum SpuEnvPhase : uint8_t { kEnvAttack = 0, kEnvDecay = 1, kEnvSustain = 2, kEnvRelease = 3 };

struct SpuVolumeSweep {
  int16_t level;  // current volume; what the mixer uses while the register has bit 15 set
  uint32_t counter;
};

struct SpuVoice {
  uint32_t active;
  uint32_t cur_addr;     // byte address of the next block to decode
  uint32_t repeat_addr;  // byte address taken after a block with the end flag
  uint32_t bank;         // 0 = sound RAM, 1-31 = a mod sample bank
  uint32_t pending_bank;
  // Samples of the playing block with the last three of the previous block in front:
  // buf[0..2] = history (previous samples 25-27), buf[3..30] = samples 0-27.
  int16_t buf[31];
  int32_t sample_idx;  // 0-27; 28-31 = fetch the next block and start at sample_idx - 28
  uint32_t phase;      // pitch counter, 12-bit fraction
  int16_t adpcm_s1, adpcm_s2;
  uint8_t flags;
  int16_t env;
  int32_t env_counter;
  uint8_t env_phase;
  SpuVolumeSweep sweep[2];  // left, right
};

struct SpuState {
  // Sound RAM and registers.
  uint8_t ram[kSpuRamSize];
  uint16_t regs[256];
  SpuVoice voice[kSpuVoices];
  SpuVolumeSweep main_sweep[2];
  uint32_t endx;
  uint32_t kon, koff;
  uint32_t key_on_count;
  uint8_t irq_flag;
  uint32_t transfer_addr;  // byte address

  // Noise.
  uint16_t noise_lfsr;
  int32_t noise_counter;

  // Reverb.
  uint32_t reverb_cur;
  int32_t reverb_out_l, reverb_out_r;
  uint8_t reverb_phase;
  int32_t reverb_in_l, reverb_in_r;

  // Capture buffers.
  uint32_t capture_pos;

  // Mixer timing.
  uint64_t last_boundary;
  uint8_t started;
  uint8_t mixing;

  // The extra voice bank of mods: a second set of voices playing from sample banks outside sound
  // RAM, each with its own register record (guest voice order) and mode (bit 0 noise, bit 1 into
  // the reverb). Set by the first mod key-on; from then on states carry the bank.
  SpuVoice mod_voice[kSpuModVoices];
  uint16_t mod_regs[kSpuModVoices][8];
  uint8_t mod_mode[kSpuModVoices];
  uint8_t extra_bank;

  // CD input ring.
  uint32_t cd_frames, cd_write, cd_read;
  uint8_t cd_ring_restored;  // set by a ring load; the rollback snapshot loader reads and clears it
  uint64_t cd_push_frames, cd_overflow_frames, cd_underflow_frames;

  // Statistics.
  uint64_t render_frames, nonzero_frames;
  int32_t last_peak, peak;

  // ---- never saved: host side ----
  uint32_t out_count, out_read;
  uint64_t out_drops;
  int (*mute_callback)();
};

extern SpuState g_spu;
extern const int16_t kSpuGauss[512];

// Sound RAM as little-endian 16-bit samples (addresses are even byte addresses).
inline int16_t spu_ram_read16(uint32_t a) {
  return int16_t(uint16_t(g_spu.ram[a] | (g_spu.ram[a + 1] << 8)));
}
inline void spu_ram_write16(uint32_t a, int32_t v) {
  g_spu.ram[a] = uint8_t(v);
  g_spu.ram[a + 1] = uint8_t(uint32_t(v) >> 8);
}
inline int32_t spu_clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }
// A fixed volume register is a 15-bit signed value: register x 2 truncated to 16 bits.
inline int16_t spu_fixed_volume(uint16_t reg) { return int16_t(uint16_t(reg << 1)); }
// Current volume of a volume register with its sweep.
inline int16_t spu_current_volume(uint16_t reg, const SpuVolumeSweep& s) {
  return (reg & 0x8000) ? s.level : spu_fixed_volume(reg);
}
inline void spu_irq_touch(uint16_t ctrl, uint32_t address, uint32_t length) {
  if ((ctrl & kCtrlIrqEnable) && !g_spu.irq_flag) spu_check_irq_range(address, length);
}

// Envelope, sweep and noise (spu_env.cpp).
void spu_envelope_tick(SpuVoice& v, uint16_t adsr_lo, uint16_t adsr_hi);
// The same, then what the next tick does at the phase and level it leaves: it adds `inc` to the
// counter and, when that reaches 0x8000, sets the counter to 0 and moves the level by `step`
// (limited to 0..0x7FFF); not `known` when that tick first turns a full attack into decay. While
// the counter stays below 0x8000 a tick changes nothing else, so a caller may add it itself; a
// `linear` rate (attack, sustain or release without the exponential bit) keeps its step and
// increment at every level, so a caller may step the level too, leaving the phase changes (a full
// attack, a release reaching 0: the voice stops) to be made as the tick makes them.
struct SpuEnvelopeRate {
  uint32_t inc;
  int32_t step;
  bool known;
  bool linear;
};
SpuEnvelopeRate spu_envelope_tick_rate(SpuVoice& v, uint16_t adsr_lo, uint16_t adsr_hi);
void spu_volume_sweep(SpuVolumeSweep& s, uint16_t reg);
void spu_noise_tick(uint16_t ctrl);

// Voices (spu.cpp): one output sample of a voice, the enveloped sample; `step` is the pitch
// counter increment of this sample (spu_pitch_step).
// With `cap` (shadow mix on) the voice's taps, phase and envelope of this sample go there too.
int32_t spu_voice_step(uint32_t n, uint16_t ctrl, uint32_t step, SpuShadowEntry* cap = nullptr);
// The same for mod voice n (0-23): its own registers, noise from mode bit 0, blocks from its bank.
int32_t spu_mod_voice_step(uint32_t n, uint16_t ctrl, uint32_t step,
                           SpuShadowEntry* cap = nullptr);

// Pitch counter increment of a voice for one sample. With pitch modulation the previous voice's
// output of the same sample (-0x8000..0x7FFF) scales the pitch by 0.0-1.99; the console takes the
// register as a signed value there (so 0x8000 and up misbehave) and keeps the low 16 bits. Every
// step above 0x3FFF is clipped to 0x4000, four samples per output sample.
inline uint32_t spu_pitch_step(uint16_t pitch, bool modulated, int32_t modulator) {
  uint32_t step = pitch;
  if (modulated) {
    const int32_t factor = modulator + 0x8000;
    step = uint32_t((int32_t(int16_t(pitch)) * factor) >> 15) & 0xFFFF;
  }
  return step > 0x3FFF ? 0x4000 : step;
}

// Block rendering (spu.cpp): one voice over the samples of a batch while it stays active, its
// volume sweeps included, adding its contributions into the batch's per-sample sums. The voice
// events and the IRQ check of a block pass are held back (spu_defer_begin) and put out in the
// console's order at the end of the batch: by sample, and within a sample voices 0-47, then the
// capture writes and the reverb.
struct SpuBlockIo {
  const int32_t* modulator;  // the previous voice's outputs (pitch modulation), or null
  const int16_t* noise;      // the noise generator's output per sample, or null (samples)
  int32_t* out;              // this voice's enveloped output per sample (0 where idle), or null
  int32_t (*sums)[4];        // per sample: dry left, dry right, reverb left, reverb right
  bool reverb;               // the voice's contributions go into the reverb sums too
};
constexpr uint32_t kSpuSlotCapture = 48;  // the capture writes and the reverb of a sample
// `n` is 0-23 for guest voices, 24-47 for the extra bank. False when a block the voice fetched
// holds bytes that the batch's earlier samples wrote (capture writes) or may have written (the
// reverb work area while written): in the console's order the voice would read those writes, so
// the caller renders the batch sample by sample instead.
bool spu_voice_block(uint32_t n, uint16_t ctrl, uint32_t count, const SpuBlockIo& io);
// `reverb_written`: SPUCNT bit 7 of the batch (the work area from mBASE x 8 up is written);
// `capture_pos`: the capture position at the batch's first sample.
void spu_defer_begin(bool reverb_written, uint32_t capture_pos);
void spu_defer_at(uint32_t sample, uint32_t slot);
// Puts the held events and the first IRQ hit out in order (`keep`), or drops them; ends holding.
void spu_defer_end(bool keep);

// Reverb (spu_reverb.cpp): the work-area cells' offsets for the registers of a batch, then one
// step at half rate.
constexpr uint32_t kSpuReverbAccesses = 28;
struct SpuReverbPlan {
  uint32_t base, size;
  uint32_t off[kSpuReverbAccesses];  // (register x 8 + byte offset) modulo size
};
void spu_reverb_prepare(SpuReverbPlan* plan);
void spu_reverb_step(const SpuReverbPlan& plan, int32_t in_l, int32_t in_r, uint16_t ctrl);

// Mod sample banks (spu_mod.cpp): the 16-byte block at `address` of a loaded bank, null past its
// end or for an empty bank; spu_reset frees them all.
const uint8_t* spu_mod_bank_block(uint32_t bank, uint32_t address);
void spu_mod_free_banks();

// Shadow mix (spu_shadow.cpp): the capture records of the batch about to be rendered (zeroed),
// null while the shadow is off; one monitor sample (canonical and shadow, full scale 1.0).
SpuShadowRecord* spu_shadow_capture_begin(uint32_t count);
void spu_shadow_monitor_feed(float canon_l, float canon_r, float shadow_l, float shadow_r);
