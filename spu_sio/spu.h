// Sound processor (SPU): 512 KiB of sound RAM, 24 ADPCM voices with envelopes and stereo volume
// sweeps, a noise generator, the reverb unit, CD audio input, the capture buffers, the mixer that
// renders one stereo frame every 768 guest cycles into the output ring, the sound-RAM transfers
// (FIFO and DMA channel 4) with the IRQ-address interrupt, and the diagnostics rings.
//
// Everything is process-wide and touched only on the emulation thread. The device is brought up
// to date lazily: every register access, DMA word and CD push first renders every whole sample
// up to the current guest cycle (spu_mix_to_now).
#pragma once

#include <cstdint>

constexpr uint32_t kSpuRamSize = 0x80000;
constexpr uint32_t kSpuCyclesPerSample = 768;
constexpr uint32_t kSpuBatchFrames = 2048;
constexpr uint32_t kSpuOutputRingFrames = 16384;
constexpr uint32_t kSpuCdRingFrames = 352800;
constexpr uint32_t kSpuEventRingEntries = 1048576;
constexpr uint32_t kAudioEventRingEntries = 524288;

// Back to the power-on state, but for the dropped-frame count and the mute callback (spu.cpp).
void spu_reset();

// ---- Registers (0x1F801C00-0x1F801DFF, read-only window 0x1F801E00-0x1F801E5F) ----------------
// A width of 4 (word store) writes the low half at address and the high half at address + 2.
void spu_write_register(uint32_t address, uint32_t value, uint32_t width = 2);
uint16_t spu_read_register(uint32_t address);
void spu_key_on(uint32_t mask);
uint16_t spu_get_control();
uint8_t* spu_get_ram();
uint32_t spu_ram_size();
// IRQ-address check for a sound-RAM access of `length` bytes at byte address `address`; callers
// make it only while SPUCNT bit 6 is set. Raises interrupt 9 once until SPUCNT bit 6 is cleared.
void spu_check_irq_range(uint32_t address, uint32_t length);

// ---- Mixer, CD input ring, output ring -------------------------------------------------------
void spu_mix_to_now();
// Nonzero from the callback: samples are rendered (all state advances) but not queued.
void spu_set_mute_callback(int (*fn)());
// Renders every batch sample by sample, each voice stepped in every sample, instead of voice by
// voice in blocks (the same frames, state and events; tests compare the two).
void spu_set_mix_by_sample(bool on);
// Batches mixed voice by voice and sample by sample since the program started; `given_up` counts
// the batches of the second kind whose block pass met sound RAM written by the batch itself.
void spu_mix_order_counts(uint64_t* by_block, uint64_t* by_sample, uint64_t* given_up);
// 44,100 Hz interleaved stereo frames from the CD-ROM drive.
// ---- Shadow mix ------------------------------------------------------------------------------
// An optional finer rendering of the voices (cubic interpolation in floating point) that replaces
// the canonical output only while a built-in verifier finds it tracking the canonical mix.
// PSX_AUDIO_SHADOW decides when set (first character 1, o, O, t, T, y or Y: on; else off);
// otherwise the default from the settings. The decision is cached until the next default.
struct SpuShadowEntry {
  int16_t taps[4];  // s(k-1), s(k), s(k+1), s(k+2) of the voice's block (clamped to the block)
  float t;          // pitch phase fraction
  int16_t env;
  int16_t vol_l, vol_r;  // current volumes halved
  uint8_t valid;         // the voice was active in this sample
};
struct SpuShadowRecord {
  SpuShadowEntry voice[48];  // guest voices, then the extra voice bank
  int16_t main_l, main_r;    // main volumes halved
  int32_t enable;            // the SPU was enabled in this sample
};
struct SpuShadowStatus {
  uint32_t enabled;
  uint32_t active;
  uint64_t degrades;
  float correlation, level_ratio;
  float gain;
  char reason[160];
};
static_assert(sizeof(SpuShadowStatus) == 192);
void spu_set_shadow_default(bool on);
bool spu_shadow_enabled();
// Called by the mixer after every batch: verifies, and while verified replaces the batch.
void spu_shadow(int16_t* batch, uint32_t count);
void spu_shadow_reset();
void spu_shadow_get_status(SpuShadowStatus* out);
const SpuShadowRecord* spu_shadow_capture_buffer();
uint32_t spu_shadow_capture_count();

// ---- Machine state ---------------------------------------------------------------------------
// The SPU state blob: 3,316 bytes, 6,460 once a mod has used the extra voice bank; blobs of 3,312
// and 6,456 bytes (without the sample phase) load too. A refused blob (wrong size, a bank above
// 31, a mode above 3, a sample position, capture position or address out of range) changes
// nothing. Sound RAM (spu_get_ram) and the CD input ring are separate blobs.
uint32_t spu_state_size();
bool spu_state_size_valid(uint32_t size);
void spu_save_state(uint8_t* dst);  // mixes to now first; dst holds spu_state_size() bytes
bool spu_load_state(const uint8_t* src, uint32_t length);
// CD input ring: uint32 count, then count frames (left in the low half), oldest first.
uint32_t spu_cd_ring_state_size();
void spu_cd_ring_save(uint8_t* dst);
bool spu_cd_ring_load(const uint8_t* src, uint32_t length);
// CRC-32 of the registers, of the 24 voices and of the rest of the blob.
void spu_state_digest(uint32_t out[3]);

// ---- Mod voice bank --------------------------------------------------------------------------
// Sample banks 1-31 outside sound RAM (a multiple of 16 bytes, at most 0x80000); an occupied slot
// accepts only the identical bank again. Mod voices 0-23 (24-47 in events) play from them.
bool spu_mod_load_bank(uint32_t slot, const uint8_t* src, uint32_t length);
// Guest voice `voice` takes its samples from `bank` (0 = sound RAM) at its next key-on.
bool spu_mod_set_voice_bank(uint32_t voice, uint32_t bank);
// regs: volume left, volume right, pitch, start, ADSR low, ADSR high, unused, repeat.
// mode bit 0: noise instead of samples; bit 1: into the reverb.
bool spu_mod_key_on(uint32_t n, uint32_t bank, const uint16_t* regs, uint32_t mode);
void spu_mod_key_off(uint32_t mask);
bool spu_mod_set_volume(uint32_t n, int32_t left, int32_t right);
uint32_t spu_mod_active_mask();

void spu_push_cd_audio(const int16_t* frames, int32_t count);
void spu_clear_cd_ring();
uint32_t spu_output_available();
// Copies min(n, available) frames, oldest first, as left/right pairs; returns the count.
uint32_t spu_read_output(int16_t* dst, uint32_t n);
void spu_discard_output(uint32_t n);
void spu_clear_output();
uint64_t spu_output_drops();

// ---- Sound-RAM transfers (DMA channel 4 and debugging) ---------------------------------------
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read();
uint32_t spu_dma_ready();
uint32_t spu_copy_ram(uint32_t offset, void* dst, uint32_t length);

// ---- Statistics and event rings --------------------------------------------------------------
enum SpuEventKind : uint8_t {
  kSpuEvUnknown = 0,
  kSpuEvKeyOn = 1,
  kSpuEvKeyOff = 2,
  kSpuEvEndStop = 3,
  kSpuEvEndLoop = 4,
  kSpuEvIrq = 5,
};

struct SpuEvent {
  uint64_t seq;
  uint32_t frame;
  uint8_t kind;
  uint8_t v;  // voice 0-47, 255 for IRQ
  uint16_t pitch;
  uint32_t addr;
  uint32_t adsr;  // low word = ADSR low register, high word = ADSR high register
  uint16_t vol_l;
  uint16_t vol_r;
};
static_assert(sizeof(SpuEvent) == 32);

enum AudioEventKind : uint16_t {
  kAudioEvUnknown = 0,
  kAudioEvReg = 1,
  kAudioEvRender = 2,
  kAudioEvSkip = 3,
  kAudioEvUnderrun = 4,
  kAudioEvMute = 5,
  kAudioEvUnmute = 6,
  kAudioEvCdPush = 7,
  kAudioEvDma = 8,
  kAudioEvXaZero = 9,
  kAudioEvSinkDrop = 10,
  kAudioEvDmaRead = 11,  // logged by the DMA controller for SPU read blocks; has no name
};

struct AudioEvent {
  uint64_t seq;
  uint64_t tap0_frames;  // tap 0 frame total at the time
  uint32_t frame;        // the value last set with audio_set_event_frame
  uint16_t kind;
  uint16_t zero;
  int32_t value;
  uint32_t extra;
};
static_assert(sizeof(AudioEvent) == 32);

enum AudioTap : uint32_t { kTapSpuOut = 0, kTapCdIn = 1, kTapHost = 2, kTapVoices = 3 };

struct AudioTapStats {
  uint64_t frames;
  uint64_t nonzero;
  uint64_t audible;  // frames whose larger side exceeds 256
  int32_t peak;
  uint32_t rate;
};

struct AudioStats {
  struct {
    uint64_t frames;
    uint64_t nonzero;
    uint64_t audible;
    int32_t peak;
  } tap[4];
  uint64_t pump_calls;
  uint64_t pump_skips;
  uint64_t underruns;
  uint32_t queue_hiwater;
  uint32_t queue_lowater;  // 0 until a RENDER event set it
  uint64_t mutes;
  uint64_t unmutes;
  uint64_t event_total;
};

struct SpuStats {
  uint32_t ctrl;
  uint32_t active_mask;
  int16_t main_l, main_r;
  int16_t cd_l, cd_r;
  uint32_t key_on_count;
  uint64_t render_frames;
  uint64_t nonzero_frames;
  uint32_t last_peak;
  uint32_t peak;
  uint32_t cd_frames;
  uint64_t cd_push_frames;
  uint64_t cd_overflow_frames;
  uint64_t cd_underflow_frames;
};

struct SpuDebugStatus {
  uint16_t ctrl;
  uint16_t main_vol_l, main_vol_r;
  uint32_t kon, koff;
  uint32_t pmon, non, eon;
  uint32_t endx;
  uint32_t active_mask;
  uint8_t irq_flag;
  uint8_t reverb_on;
  uint32_t irq_addr;
  uint32_t reverb_mbase;
  uint32_t reverb_cur;
  uint32_t capture_pos;
  uint16_t noise_lfsr;
  uint32_t sweep_l_mask, sweep_r_mask;
  uint32_t sweep_main;
};

struct SpuVoiceDebug {
  int32_t active;
  uint16_t vol_l, vol_r, pitch, start, adsr_lo, adsr_hi, loop;
  uint32_t cur_addr, repeat_addr;
  uint8_t flags;
  uint8_t sample_idx;
  uint16_t phase;
  int16_t env;
  uint8_t env_phase;
  int16_t vol_cur_l, vol_cur_r;
};

void spu_log_event(uint32_t kind, uint32_t voice, uint32_t addr);
uint64_t spu_event_count();
uint32_t spu_copy_events(SpuEvent* out, uint32_t n);
void spu_clear_events();

void audio_event_log(uint32_t kind, uint32_t value, uint32_t extra);
uint64_t audio_event_count();
uint32_t audio_copy_events(AudioEvent* out, uint32_t n);
void audio_set_event_frame(uint32_t frame);

void audio_tap_record(uint32_t tap, const int16_t* frames, uint32_t count);
void audio_set_tap_rate(uint32_t tap, uint32_t rate);
uint32_t audio_tap_rate(uint32_t tap);
uint64_t audio_tap_frames(uint32_t tap);
void audio_stats_reset();
void audio_get_stats(AudioStats* out);
// Dumping a tap to a WAV file is not available: always -1.
int audio_tap_dump_wav(uint32_t tap, const char* path);

void spu_get_stats(SpuStats* out);
void spu_get_debug_status(SpuDebugStatus* out);
void spu_get_voice_debug(uint32_t voice, SpuVoiceDebug* out);
