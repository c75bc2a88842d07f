// SPU mixer: renders every whole 768-cycle sample up to the current guest cycle in batches of at
// most 2,048, drains the CD input ring one frame per sample, writes the capture buffers, runs
// noise and the half-rate reverb, and queues the frames in the output ring.
#include <cstring>

#include "clock/sched.h"
#include "spu_sio/spu_internal.h"

namespace {

int16_t s_cd_ring[kSpuCdRingFrames * 2];
uint32_t s_out_ring[kSpuOutputRingFrames];
int16_t s_batch[kSpuBatchFrames * 2];
int16_t s_voice_batch[kSpuBatchFrames * 2];
bool s_by_sample;  // every batch sample by sample (tests compare the two orders)
uint64_t s_order_counts[3];  // batches mixed by block, by sample, by sample after a block pass gave up

inline uint32_t eon_mask() {
  return uint32_t(g_spu.regs[kRegEonLo]) | (uint32_t(g_spu.regs[kRegEonHi]) << 16);
}

// Voice 0 has no previous voice: its modulation bit does nothing.
inline uint32_t pmon_mask() {
  return (uint32_t(g_spu.regs[kRegPmonLo]) | (uint32_t(g_spu.regs[kRegPmonHi]) << 16)) & 0xFFFFFEu;
}

inline int32_t abs_peak(int32_t v) { return v < 0 ? (v == -32768 ? 0x7FFF : -v) : v; }

// Half of a sum of two inputs, limited to 16 bits (the reverb runs at half the output rate).
inline int32_t half_sum(int32_t sum) {
  if (sum < -0x10000) return -0x8000;
  sum >>= 1;
  return sum > 0x7FFF ? 0x7FFF : sum;
}

// Main volume stage: (-0x8000 x -0x8000) >> 15 would be +0x8000 and saturates to +0x7FFF.
inline int32_t apply_main(int32_t sample, int32_t volume) {
  int32_t v = (spu_clamp16(sample) * volume) >> 15;
  return v > 0x7FFF ? 0x7FFF : v;
}

void queue_output(const int16_t* frames, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    if (g_spu.out_count == kSpuOutputRingFrames) {
      g_spu.out_read = (g_spu.out_read + 1) % kSpuOutputRingFrames;
      g_spu.out_count--;
      g_spu.out_drops++;
    }
    const uint32_t w = (g_spu.out_read + g_spu.out_count) % kSpuOutputRingFrames;
    s_out_ring[w] = uint16_t(frames[2 * i]) | (uint32_t(uint16_t(frames[2 * i + 1])) << 16);
    g_spu.out_count++;
  }
}

// The extra voice bank, after the guest voices: no pitch modulation, reverb feed from mode bit 1.
void mix_mod_voices(uint16_t ctrl, int32_t& dry_l, int32_t& dry_r, int32_t& rev_l,
                    int32_t& rev_r, SpuShadowRecord* rec) {
  for (uint32_t n = 0; n < kSpuModVoices; n++) {
    SpuVoice& v = g_spu.mod_voice[n];
    const uint16_t* r = g_spu.mod_regs[n];
    if (r[kVRegVolL] & 0x8000) spu_volume_sweep(v.sweep[0], r[kVRegVolL]);
    if (r[kVRegVolR] & 0x8000) spu_volume_sweep(v.sweep[1], r[kVRegVolR]);
    if (!v.active) continue;
    SpuShadowEntry* cap = rec ? &rec->voice[kSpuVoices + n] : nullptr;
    const int32_t s = spu_mod_voice_step(n, ctrl, spu_pitch_step(r[kVRegPitch], false, 0), cap);
    const int32_t vl = spu_current_volume(r[kVRegVolL], v.sweep[0]);
    const int32_t vr = spu_current_volume(r[kVRegVolR], v.sweep[1]);
    if (cap) {
      cap->vol_l = int16_t(vl >> 1);
      cap->vol_r = int16_t(vr >> 1);
    }
    const int32_t cl = (s * vl) >> 15;
    const int32_t cr = (s * vr) >> 15;
    dry_l += cl;
    dry_r += cr;
    if (g_spu.mod_mode[n] & 2) {
      rev_l += cl;
      rev_r += cr;
    }
  }
}

// What one batch reads once: SPUCNT and the registers the mixer does not change while it runs.
struct Batch {
  uint16_t ctrl;
  bool cd_on, cd_reverb;
  int32_t cd_vol_l, cd_vol_r;
  uint32_t eon, pmon;
  SpuReverbPlan reverb;
};

// The voice-independent rest of sample i: main volume, CD input, capture, the half-rate reverb
// and the output frame (the noise tick is the caller's). Returns the frame's peak.
inline int32_t finish_sample(const Batch& b, uint32_t i, int32_t dry_l, int32_t dry_r, int32_t rev_l,
                             int32_t rev_r, int32_t capture_v1, int32_t capture_v3, int32_t main_l,
                             int32_t main_r, bool noise_tick) {
  const uint16_t ctrl = b.ctrl;
  // CD input: a frame is consumed whenever the SPU runs, heard only with CD audio enabled.
  int32_t cd_l = 0, cd_r = 0;
  if (g_spu.cd_frames > 0) {
    cd_l = s_cd_ring[2 * g_spu.cd_read];
    cd_r = s_cd_ring[2 * g_spu.cd_read + 1];
    g_spu.cd_read = (g_spu.cd_read + 1) % kSpuCdRingFrames;
    g_spu.cd_frames--;
    if (b.cd_on) {
      const int32_t l = (cd_l * b.cd_vol_l) >> 15, r = (cd_r * b.cd_vol_r) >> 15;
      dry_l += l;
      dry_r += r;
      if (b.cd_reverb) {
        rev_l += l;
        rev_r += r;
      }
    }
  } else if (b.cd_on && g_spu.cd_push_frames != 0) {
    g_spu.cd_underflow_frames++;
  }

  // Capture buffers: CD left/right, voice 1, voice 3.
  const uint32_t cp = g_spu.capture_pos;
  spu_irq_touch(ctrl, 0x000 + cp, 2);
  spu_ram_write16(0x000 + cp, cd_l);
  spu_irq_touch(ctrl, 0x400 + cp, 2);
  spu_ram_write16(0x400 + cp, cd_r);
  spu_irq_touch(ctrl, 0x800 + cp, 2);
  spu_ram_write16(0x800 + cp, capture_v1);
  spu_irq_touch(ctrl, 0xC00 + cp, 2);
  spu_ram_write16(0xC00 + cp, capture_v3);
  g_spu.capture_pos = (cp + 2) & 0x3FF;

  if (noise_tick) spu_noise_tick(ctrl);

  int32_t rc_l, rc_r;
  if (g_spu.reverb_phase) {
    const int32_t in_l = half_sum(g_spu.reverb_in_l + rev_l);
    const int32_t in_r = half_sum(g_spu.reverb_in_r + rev_r);
    const int32_t prev_l = g_spu.reverb_out_l, prev_r = g_spu.reverb_out_r;
    spu_reverb_step(b.reverb, in_l, in_r, ctrl);
    rc_l = (prev_l + g_spu.reverb_out_l) >> 1;
    rc_r = (prev_r + g_spu.reverb_out_r) >> 1;
    g_spu.reverb_phase = 0;
  } else {
    g_spu.reverb_in_l = rev_l;
    g_spu.reverb_in_r = rev_r;
    rc_l = g_spu.reverb_out_l;
    rc_r = g_spu.reverb_out_r;
    g_spu.reverb_phase = 1;
  }

  const int32_t out_l = apply_main(dry_l + rc_l, main_l);
  const int32_t out_r = apply_main(dry_r + rc_r, main_r);
  int16_t* frame = s_batch + 2 * i;
  frame[0] = int16_t(out_l);
  frame[1] = int16_t(out_r);
  const int32_t al = abs_peak(out_l), ar = abs_peak(out_r);
  return al > ar ? al : ar;
}

// Main volume of a sample: the current levels, then the sweeps advance (left, then right).
inline void main_volumes(int32_t* main_l, int32_t* main_r) {
  const uint16_t main_reg_l = g_spu.regs[kRegMainVolL];
  const uint16_t main_reg_r = g_spu.regs[kRegMainVolR];
  *main_l = spu_current_volume(main_reg_l, g_spu.main_sweep[0]);
  *main_r = spu_current_volume(main_reg_r, g_spu.main_sweep[1]);
  if (main_reg_l & 0x8000) spu_volume_sweep(g_spu.main_sweep[0], main_reg_l);
  if (main_reg_r & 0x8000) spu_volume_sweep(g_spu.main_sweep[1], main_reg_r);
}

inline void note_peak(int32_t m, int32_t* batch_peak) {
  if (m > 0) {
    g_spu.nonzero_frames++;
    if (m > *batch_peak) *batch_peak = m;
  }
}

// The batch sample by sample, every voice stepped in each sample: the mixer's reference order,
// and the one the shadow capture records. Returns the batch peak.
int32_t mix_by_sample(const Batch& b, uint32_t count, bool enabled, bool has_voices, SpuShadowRecord* capture) {
  const uint16_t ctrl = b.ctrl;
  int32_t batch_peak = 0;
  for (uint32_t i = 0; i < count; i++) {
    SpuShadowRecord* const rec = capture ? capture + i : nullptr;
    int16_t* vframe = s_voice_batch + 2 * i;
    if (!enabled) {
      s_batch[2 * i] = s_batch[2 * i + 1] = 0;
      vframe[0] = vframe[1] = 0;
      continue;
    }
    int32_t main_l, main_r;
    main_volumes(&main_l, &main_r);
    if (rec) {
      rec->main_l = int16_t(main_l >> 1);
      rec->main_r = int16_t(main_r >> 1);
      rec->enable = 1;
    }

    int32_t dry_l = 0, dry_r = 0, rev_l = 0, rev_r = 0;
    int32_t capture_v1 = 0, capture_v3 = 0;
    if (has_voices) {
      for (uint32_t n = 0; n < kSpuVoices; n++) {
        const uint16_t rl = g_spu.regs[n * 8 + kVRegVolL];
        const uint16_t rr = g_spu.regs[n * 8 + kVRegVolR];
        if (rl & 0x8000) spu_volume_sweep(g_spu.voice[n].sweep[0], rl);
        if (rr & 0x8000) spu_volume_sweep(g_spu.voice[n].sweep[1], rr);
      }
      int32_t prev_out = 0;  // output of the previous voice in this sample (0 when idle)
      for (uint32_t n = 0; n < kSpuVoices; n++) {
        SpuVoice& v = g_spu.voice[n];
        const int32_t modulator = prev_out;
        prev_out = 0;
        if (!v.active) continue;
        const uint32_t step =
            spu_pitch_step(g_spu.regs[n * 8 + kVRegPitch], (b.pmon >> n) & 1, modulator);
        SpuShadowEntry* const cap = rec ? &rec->voice[n] : nullptr;
        const int32_t s = spu_voice_step(n, ctrl, step, cap);
        prev_out = s;
        if (n == 1) capture_v1 = s;
        if (n == 3) capture_v3 = s;
        const int32_t vl = spu_current_volume(g_spu.regs[n * 8 + kVRegVolL], v.sweep[0]);
        const int32_t vr = spu_current_volume(g_spu.regs[n * 8 + kVRegVolR], v.sweep[1]);
        if (cap) {
          cap->vol_l = int16_t(vl >> 1);
          cap->vol_r = int16_t(vr >> 1);
        }
        const int32_t cl = (s * vl) >> 15, cr = (s * vr) >> 15;
        dry_l += cl;
        dry_r += cr;
        if (b.eon & (1u << n)) {
          rev_l += cl;
          rev_r += cr;
        }
      }
    }
    if (g_spu.extra_bank) mix_mod_voices(ctrl, dry_l, dry_r, rev_l, rev_r, rec);
    vframe[0] = int16_t(spu_clamp16(dry_l));
    vframe[1] = int16_t(spu_clamp16(dry_r));
    note_peak(finish_sample(b, i, dry_l, dry_r, rev_l, rev_r, capture_v1, capture_v3, main_l, main_r, true),
              &batch_peak);
  }
  return batch_peak;
}

// Batches this short go sample by sample (a block pass first saves the voices).
constexpr uint32_t kBlockMinSamples = 16;

// What a block pass changes before it knows it can finish: put back when it cannot.
struct VoiceSave {
  SpuVoice voice[kSpuVoices];
  SpuVoice mod_voice[kSpuModVoices];
  uint16_t regs[256];
  uint32_t endx;
};
VoiceSave s_save;

int32_t s_sums[kSpuBatchFrames][4];  // dry left, dry right, reverb left, reverb right
int32_t s_voice_out[2][kSpuBatchFrames];
int32_t s_capture_v1[kSpuBatchFrames], s_capture_v3[kSpuBatchFrames];
int16_t s_noise[kSpuBatchFrames];
const int32_t s_silence[kSpuBatchFrames] = {};

// Whether a voice starts the batch playing where the batch writes sound RAM; the block pass would
// most likely find that out at a fetch and start over sample by sample.
bool voice_in_written_ram(const SpuVoice& v, bool reverb_written, uint32_t work_base) {
  if (!v.active || v.bank != 0) return false;
  const uint32_t a = v.cur_addr & 0x7FFFF;
  return a < 0x1000 || (reverb_written && a + 16 > work_base);
}

// The batch voice by voice: each voice renders all its samples in one pass (the previous voice's
// outputs at hand for pitch modulation, the noise generator's outputs worked out first), then the
// rest of each sample runs in order. The same frames, state and events as mix_by_sample; false
// when a voice fetched a block from sound RAM the batch writes (everything is put back).
bool mix_by_block(const Batch& b, uint32_t count, bool has_voices, int32_t* batch_peak) {
  const uint16_t ctrl = b.ctrl;
  const bool reverb_written = ctrl & kCtrlReverbWrite;
  const uint32_t work_base = uint32_t(g_spu.regs[kRegReverbBase]) * 8;
  const bool extra = g_spu.extra_bank;
  for (uint32_t n = 0; n < kSpuVoices; n++)
    if (has_voices && voice_in_written_ram(g_spu.voice[n], reverb_written, work_base)) return false;
  if (extra)
    for (uint32_t n = 0; n < kSpuModVoices; n++)
      if (voice_in_written_ram(g_spu.mod_voice[n], reverb_written, work_base)) return false;

  std::memcpy(s_save.voice, g_spu.voice, sizeof s_save.voice);
  if (extra) std::memcpy(s_save.mod_voice, g_spu.mod_voice, sizeof s_save.mod_voice);
  std::memcpy(s_save.regs, g_spu.regs, sizeof s_save.regs);
  s_save.endx = g_spu.endx;
  const uint16_t noise_lfsr = g_spu.noise_lfsr;
  const int32_t noise_counter = g_spu.noise_counter;

  // The noise generator's output that each sample's voices hear, and its state after the batch.
  for (uint32_t i = 0; i < count; i++) {
    s_noise[i] = int16_t(g_spu.noise_lfsr);
    spu_noise_tick(ctrl);
  }
  std::memset(s_sums, 0, sizeof s_sums[0] * count);
  std::memset(s_capture_v1, 0, sizeof(int32_t) * count);
  std::memset(s_capture_v3, 0, sizeof(int32_t) * count);

  spu_defer_begin(reverb_written, g_spu.capture_pos);
  bool ok = true;
  const uint32_t non = uint32_t(g_spu.regs[kRegNonLo]) | (uint32_t(g_spu.regs[kRegNonHi]) << 16);
  if (has_voices) {
    const int32_t* prev = s_silence;
    for (uint32_t n = 0; n < kSpuVoices && ok; n++) {
      SpuVoice& v = g_spu.voice[n];
      const bool sweeps = (g_spu.regs[n * 8 + kVRegVolL] | g_spu.regs[n * 8 + kVRegVolR]) & 0x8000;
      if (!v.active && !sweeps) {
        prev = s_silence;
        continue;
      }
      // Outputs are kept for the capture buffers and for a next voice modulated by this one.
      int32_t* out = n == 1   ? s_capture_v1
                     : n == 3 ? s_capture_v3
                     : (b.pmon >> (n + 1)) & 1 ? s_voice_out[n & 1]
                                               : nullptr;
      const SpuBlockIo io{(b.pmon >> n) & 1 ? prev : nullptr, (non >> n) & 1 ? s_noise : nullptr, out, s_sums,
                          (b.eon & (1u << n)) != 0};
      ok = spu_voice_block(n, ctrl, count, io);
      prev = out ? out : s_silence;
    }
  }
  if (ok && extra) {
    for (uint32_t n = 0; n < kSpuModVoices && ok; n++) {
      const SpuBlockIo io{nullptr, (g_spu.mod_mode[n] & 1) ? s_noise : nullptr, nullptr, s_sums,
                          (g_spu.mod_mode[n] & 2) != 0};
      ok = spu_voice_block(kSpuVoices + n, ctrl, count, io);
    }
  }
  if (!ok) {
    s_order_counts[2]++;
    spu_defer_end(false);
    std::memcpy(g_spu.voice, s_save.voice, sizeof s_save.voice);
    if (extra) std::memcpy(g_spu.mod_voice, s_save.mod_voice, sizeof s_save.mod_voice);
    std::memcpy(g_spu.regs, s_save.regs, sizeof s_save.regs);
    g_spu.endx = s_save.endx;
    g_spu.noise_lfsr = noise_lfsr;
    g_spu.noise_counter = noise_counter;
    return false;
  }

  int32_t peak = 0;
  for (uint32_t i = 0; i < count; i++) {
    int32_t main_l, main_r;
    main_volumes(&main_l, &main_r);
    const int32_t dry_l = s_sums[i][0], dry_r = s_sums[i][1];
    s_voice_batch[2 * i] = int16_t(spu_clamp16(dry_l));
    s_voice_batch[2 * i + 1] = int16_t(spu_clamp16(dry_r));
    spu_defer_at(i, kSpuSlotCapture);  // the reverb's accesses follow in the same sample
    note_peak(finish_sample(b, i, dry_l, dry_r, s_sums[i][2], s_sums[i][3], s_capture_v1[i], s_capture_v3[i],
                            main_l, main_r, false),
              &peak);
  }
  spu_defer_end(true);
  *batch_peak = peak;
  s_order_counts[0]++;
  return true;
}

void render_batch(uint32_t count, bool output_on) {
  Batch b;
  b.ctrl = g_spu.regs[kRegControl];
  const bool enabled = b.ctrl & kCtrlEnable;
  b.cd_on = b.ctrl & kCtrlCdEnable;
  b.cd_reverb = (b.ctrl & kCtrlCdEnable) && (b.ctrl & kCtrlCdReverb);
  b.cd_vol_l = int16_t(g_spu.regs[kRegCdVolL]);
  b.cd_vol_r = int16_t(g_spu.regs[kRegCdVolR]);
  b.eon = eon_mask();
  b.pmon = pmon_mask();
  spu_reverb_prepare(&b.reverb);

  bool has_voices = false;
  if (enabled) {
    for (uint32_t n = 0; n < kSpuVoices; n++) has_voices |= g_spu.voice[n].active != 0;
  }

  SpuShadowRecord* const capture = spu_shadow_capture_begin(count);
  int32_t batch_peak = 0;
  const bool blocks = enabled && !capture && !s_by_sample && count >= kBlockMinSamples;
  if (!blocks || !mix_by_block(b, count, has_voices, &batch_peak)) {
    batch_peak = mix_by_sample(b, count, enabled, has_voices, capture);
    s_order_counts[1]++;
  }

  g_spu.render_frames += count;
  g_spu.last_peak = batch_peak;
  if (batch_peak > g_spu.peak) g_spu.peak = batch_peak;
  if (capture) spu_shadow(s_batch, count);
  audio_tap_record(kTapSpuOut, s_batch, count);
  audio_tap_record(kTapVoices, s_voice_batch, count);
  if (output_on) queue_output(s_batch, count);
}

}  // namespace

void spu_mix_to_now() {
  const uint64_t now = sched_now();
  if (!g_spu.started) {
    g_spu.last_boundary = now;
    g_spu.started = 1;
    return;
  }
  if (now < g_spu.last_boundary) {
    g_spu.last_boundary = now;
    return;
  }
  const uint64_t elapsed = now - g_spu.last_boundary;
  if (elapsed < kSpuCyclesPerSample || g_spu.mixing) return;
  g_spu.mixing = 1;
  uint64_t n = elapsed / kSpuCyclesPerSample;
  g_spu.last_boundary += n * kSpuCyclesPerSample;
  const bool output_on = !g_spu.mute_callback || g_spu.mute_callback() == 0;
  while (n > 0) {
    const uint32_t c = n < kSpuBatchFrames ? uint32_t(n) : kSpuBatchFrames;
    render_batch(c, output_on);
    n -= c;
  }
  g_spu.mixing = 0;
}

void spu_set_mute_callback(int (*fn)()) { g_spu.mute_callback = fn; }

void spu_set_mix_by_sample(bool on) { s_by_sample = on; }

void spu_mix_order_counts(uint64_t* by_block, uint64_t* by_sample, uint64_t* given_up) {
  if (by_block) *by_block = s_order_counts[0];
  if (by_sample) *by_sample = s_order_counts[1];
  if (given_up) *given_up = s_order_counts[2];
}

// ---- CD input ring --------------------------------------------------------------------------

void spu_push_cd_audio(const int16_t* frames, int32_t count) {
  spu_mix_to_now();
  if (!frames || count < 1) return;
  uint32_t n = uint32_t(count);
  if (n > kSpuCdRingFrames) {
    g_spu.cd_overflow_frames += n - kSpuCdRingFrames;
    frames += 2 * size_t(n - kSpuCdRingFrames);
    n = kSpuCdRingFrames;
  }
  if (g_spu.cd_frames + n > kSpuCdRingFrames) {
    const uint32_t excess = g_spu.cd_frames + n - kSpuCdRingFrames;
    g_spu.cd_overflow_frames += excess;
    g_spu.cd_read = (g_spu.cd_read + excess) % kSpuCdRingFrames;
    g_spu.cd_frames = kSpuCdRingFrames;
  } else {
    g_spu.cd_frames += n;
  }
  uint32_t w = g_spu.cd_write;
  for (uint32_t i = 0; i < n; i++) {
    s_cd_ring[2 * w] = frames[2 * i];
    s_cd_ring[2 * w + 1] = frames[2 * i + 1];
    w = w + 1 == kSpuCdRingFrames ? 0 : w + 1;
  }
  g_spu.cd_write = w;
  g_spu.cd_push_frames += n;
  audio_tap_record(kTapCdIn, frames, n);
  audio_event_log(kAudioEvCdPush, uint32_t(sched_now()), g_spu.cd_frames);
}

void spu_clear_cd_ring() {
  g_spu.cd_frames = g_spu.cd_write = g_spu.cd_read = 0;
  g_spu.cd_push_frames = g_spu.cd_overflow_frames = g_spu.cd_underflow_frames = 0;
}

uint32_t spu_cd_ring_state_size() { return 4 + 4 * g_spu.cd_frames; }

void spu_cd_ring_save(uint8_t* dst) {
  if (!dst) return;
  const uint32_t n = g_spu.cd_frames;
  std::memcpy(dst, &n, 4);  // little-endian host
  uint32_t r = g_spu.cd_read;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t f =
        uint16_t(s_cd_ring[2 * r]) | (uint32_t(uint16_t(s_cd_ring[2 * r + 1])) << 16);
    std::memcpy(dst + 4 + 4 * size_t(i), &f, 4);
    r = r + 1 == kSpuCdRingFrames ? 0 : r + 1;
  }
}

bool spu_cd_ring_load(const uint8_t* src, uint32_t length) {
  if (!src || length < 4) return false;
  uint32_t n;
  std::memcpy(&n, src, 4);
  if (n > kSpuCdRingFrames || uint64_t(length) != 4 + 4 * uint64_t(n)) return false;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t f;
    std::memcpy(&f, src + 4 + 4 * size_t(i), 4);
    s_cd_ring[2 * i] = int16_t(uint16_t(f));
    s_cd_ring[2 * i + 1] = int16_t(uint16_t(f >> 16));
  }
  g_spu.cd_read = 0;
  g_spu.cd_write = n % kSpuCdRingFrames;
  g_spu.cd_frames = n;
  g_spu.cd_ring_restored = 1;
  return true;
}

// ---- output ring ----------------------------------------------------------------------------

uint32_t spu_output_available() { return g_spu.out_count; }

uint32_t spu_read_output(int16_t* dst, uint32_t n) {
  if (!dst) return 0;
  if (n > g_spu.out_count) n = g_spu.out_count;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t f = s_out_ring[(g_spu.out_read + i) % kSpuOutputRingFrames];
    dst[2 * i] = int16_t(uint16_t(f));
    dst[2 * i + 1] = int16_t(uint16_t(f >> 16));
  }
  spu_discard_output(n);
  return n;
}

void spu_discard_output(uint32_t n) {
  if (n > g_spu.out_count) n = g_spu.out_count;
  g_spu.out_read = (g_spu.out_read + n) % kSpuOutputRingFrames;
  g_spu.out_count -= n;
}

void spu_clear_output() {
  g_spu.out_count = 0;
  g_spu.out_read = 0;
}

uint64_t spu_output_drops() { return g_spu.out_drops; }
