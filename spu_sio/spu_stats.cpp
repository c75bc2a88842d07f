// SPU and audio-path diagnostics: the SPU voice event ring, the audio event ring, per-tap level
// statistics and snapshot records for the debug server. Logging is always on; the rings
// overwrite their oldest entries. The debug server's threads may read while the emulation thread
// writes: totals are whole 64-bit words, and a reader may see an entry being overwritten.
#include <cstring>

#include "spu_sio/spu_internal.h"

namespace {

SpuEvent s_spu_events[kSpuEventRingEntries];
// The writer picks its slot from s_spu_event_write, while spu_copy_events derives slots from
// s_spu_event_total. The two must therefore advance and be cleared together, or copies would start
// at the wrong entry.
uint64_t s_spu_event_total;
uint32_t s_spu_event_write;

AudioEvent s_audio_events[kAudioEventRingEntries];
uint64_t s_audio_event_total;
// Stamped into the entries of both rings. It keeps its value until the next audio_set_event_frame
// or audio_stats_reset.
uint32_t s_event_frame;

struct AudioCounters {
  uint64_t pump_calls, pump_skips, underruns, mutes, unmutes;
  uint32_t queue_hiwater;
  uint32_t queue_lowater;  // 0xFFFFFFFF until the first RENDER event
};
// The low-water mark starts at the largest value, so the first RENDER event replaces it with a
// plain minimum test. audio_get_stats turns an untouched mark into 0.
AudioCounters s_counters = {0, 0, 0, 0, 0, 0, 0xFFFFFFFFu};

AudioTapStats s_taps[4] = {{0, 0, 0, 0, 44100}, {0, 0, 0, 0, 44100}, {0, 0, 0, 0, 44100},
                           {0, 0, 0, 0, 44100}};

// Bit n stands for voice n: with voices 0 and 5 active the result is 0x21.
uint32_t active_mask() {
  uint32_t m = 0;
  for (uint32_t n = 0; n < kSpuVoices; n++)
    if (g_spu.voice[n].active) m |= 1u << n;
  return m;
}

// Joins two neighbouring 16-bit registers, low half first: 0x5678 at lo and 0x0012 at lo + 1 give
// 0x00125678.
uint32_t reg_pair(uint32_t lo) { return uint32_t(g_spu.regs[lo]) | (uint32_t(g_spu.regs[lo + 1]) << 16); }

// Main volume as the statistics report it: the sweep level halved, or the 15-bit fixed value.
int16_t main_volume_report(uint32_t side) {
  const uint16_t r = g_spu.regs[kRegMainVolL + side];
  // Bit 15 selects sweep mode. The register then holds sweep settings rather than a level, so the
  // running level is reported.
  if (r & 0x8000) return int16_t(g_spu.main_sweep[side].level >> 1);
  // Shifting left drops bit 15 and moves bit 14 into the sign position; the signed shift back then
  // extends it. 0x3FFF gives 16383, 0x4000 gives -16384 and 0x7FFF gives -1.
  return int16_t(int16_t(uint16_t(r << 1)) >> 1);
}

// The newest min(n, total, cap) entries of a ring of cap entries that `total` writes filled,
// oldest first; returns their count.
template <class Event>
uint32_t copy_newest(const Event* ring, uint64_t cap, uint64_t total, Event* out, uint32_t n) {
  if (!out || n == 0) return 0;
  uint64_t k = total < n ? total : n;
  if (k > cap) k = cap;
  // With cap 4, total 10 and n 8, k becomes 4 and first 6, so slots 2, 3, 0 and 1 are copied in
  // that order. Entries older than first have already been overwritten.
  const uint64_t first = total - k;
  for (uint64_t i = 0; i < k; i++) out[i] = ring[(first + i) % cap];
  return uint32_t(k);
}

}  // namespace

// ---- SPU event ring -------------------------------------------------------------------------

void spu_log_event(uint32_t kind, uint32_t voice, uint32_t addr) {
  SpuEvent& e = s_spu_events[s_spu_event_write % kSpuEventRingEntries];
  // The slot may hold an older event. Clearing it keeps that event's pitch, ADSR and volumes from
  // showing up in one that names no voice.
  e = SpuEvent{};
  e.seq = s_spu_event_total;
  e.frame = s_event_frame;
  e.kind = uint8_t(kind);
  e.v = uint8_t(voice);
  e.addr = addr;
  // A number of kSpuVoices or more marks an event without voice registers, and the test also keeps
  // the register index in range. The values are those at the time of logging, so later register
  // writes don't alter the record.
  if (voice < kSpuVoices) {
    const uint16_t* r = g_spu.regs + voice * 8;
    e.pitch = r[kVRegPitch];
    e.adsr = uint32_t(r[kVRegAdsrLo]) | (uint32_t(r[kVRegAdsrHi]) << 16);
    e.vol_l = r[kVRegVolL];
    e.vol_r = r[kVRegVolR];
  }
  s_spu_event_write++;
  s_spu_event_total++;
}

uint64_t spu_event_count() { return s_spu_event_total; }

uint32_t spu_copy_events(SpuEvent* out, uint32_t n) {
  return copy_newest(s_spu_events, kSpuEventRingEntries, s_spu_event_total, out, n);
}

void spu_clear_events() {
  // Only entries that were ever written can be non-zero.
  const uint64_t used = s_spu_event_total < kSpuEventRingEntries ? s_spu_event_total : kSpuEventRingEntries;
  std::memset(s_spu_events, 0, size_t(used) * sizeof(SpuEvent));
  s_spu_event_total = 0;
  s_spu_event_write = 0;
}

// ---- audio event ring -----------------------------------------------------------------------

void audio_event_log(uint32_t kind, uint32_t value, uint32_t extra) {
  // This ring needs no separate cursor, since the total gives the slot. The slot is filled field
  // by field without being cleared, so a field added to AudioEvent has to be set here too.
  AudioEvent& e = s_audio_events[s_audio_event_total % kAudioEventRingEntries];
  e.seq = s_audio_event_total;
  // The SPU output frame count places the event in the audio stream more finely than the frame
  // number does.
  e.tap0_frames = s_taps[kTapSpuOut].frames;
  e.frame = s_event_frame;
  e.kind = uint16_t(kind);
  e.zero = 0;
  e.value = int32_t(value);
  e.extra = extra;
  s_audio_event_total++;
  // For a RENDER event, extra is the queue level that moves the high and low marks. Kinds without
  // a case are kept in the ring but change no counter.
  switch (kind) {
    case kAudioEvRender:
      s_counters.pump_calls++;
      if (extra > s_counters.queue_hiwater) s_counters.queue_hiwater = extra;
      if (extra < s_counters.queue_lowater) s_counters.queue_lowater = extra;
      break;
    case kAudioEvSkip: s_counters.pump_skips++; break;
    case kAudioEvUnderrun: s_counters.underruns++; break;
    case kAudioEvMute: s_counters.mutes++; break;
    case kAudioEvUnmute: s_counters.unmutes++; break;
    default: break;
  }
}

uint64_t audio_event_count() { return s_audio_event_total; }

uint32_t audio_copy_events(AudioEvent* out, uint32_t n) {
  return copy_newest(s_audio_events, kAudioEventRingEntries, s_audio_event_total, out, n);
}

void audio_set_event_frame(uint32_t frame) { s_event_frame = frame; }

// ---- taps -----------------------------------------------------------------------------------

void audio_tap_record(uint32_t tap, const int16_t* frames, uint32_t count) {
  if (tap > 3 || !frames || count == 0) return;
  AudioTapStats& t = s_taps[tap];
  uint64_t nonzero = 0, audible = 0;
  int32_t peak = t.peak;
  for (uint32_t i = 0; i < count; i++) {
    // Samples are interleaved left and right. Widening to 32 bits before negating lets -32768
    // become 32768, which 16 bits can't hold.
    int32_t l = frames[2 * i], r = frames[2 * i + 1];
    l = l < 0 ? -l : l;
    r = r < 0 ? -r : r;
    const int32_t m = l > r ? l : r;
    // A frame is judged by its louder channel: (-300, 10) counts as nonzero and audible, while (0,
    // 256) is nonzero only.
    nonzero += m > 0;
    audible += m > 256;
    if (m > peak) peak = m;
  }
  t.nonzero += nonzero;
  t.audible += audible;
  t.peak = peak;
  t.frames += count;
}

void audio_set_tap_rate(uint32_t tap, uint32_t rate) {
  // A zero rate or an unknown tap leaves the stored rates as they are.
  if (tap <= 3 && rate != 0) s_taps[tap].rate = rate;
}

uint32_t audio_tap_rate(uint32_t tap) { return tap <= 3 ? s_taps[tap].rate : 44100; }
uint64_t audio_tap_frames(uint32_t tap) { return tap <= 3 ? s_taps[tap].frames : 0; }

// Tap rates survive the reset, and the SPU event ring is left alone. Old audio entries stay in
// memory, but with a total of 0 audio_copy_events returns none of them, and sequence numbers start
// again at 0.
void audio_stats_reset() {
  for (AudioTapStats& t : s_taps) {
    t.frames = t.nonzero = t.audible = 0;
    t.peak = 0;
  }
  s_audio_event_total = 0;
  s_event_frame = 0;
  s_counters = AudioCounters{0, 0, 0, 0, 0, 0, 0xFFFFFFFFu};
}

void audio_get_stats(AudioStats* out) {
  if (!out) return;
  *out = AudioStats{};
  for (uint32_t i = 0; i < 4; i++) {
    out->tap[i].frames = s_taps[i].frames;
    out->tap[i].nonzero = s_taps[i].nonzero;
    out->tap[i].audible = s_taps[i].audible;
    out->tap[i].peak = s_taps[i].peak;
  }
  out->pump_calls = s_counters.pump_calls;
  out->pump_skips = s_counters.pump_skips;
  out->underruns = s_counters.underruns;
  out->queue_hiwater = s_counters.queue_hiwater;
  // A result of 0 means either that no RENDER event came or that the queue really ran down to 0;
  // pump_calls tells the two apart.
  out->queue_lowater = s_counters.queue_lowater == 0xFFFFFFFFu ? 0 : s_counters.queue_lowater;
  out->mutes = s_counters.mutes;
  out->unmutes = s_counters.unmutes;
  out->event_total = s_audio_event_total;
}

int audio_tap_dump_wav(uint32_t, const char*) { return -1; }

// ---- snapshot records -----------------------------------------------------------------------

void spu_get_stats(SpuStats* out) {
  if (!out) return;
  *out = SpuStats{};
  out->ctrl = g_spu.regs[kRegControl];
  out->active_mask = active_mask();
  out->main_l = main_volume_report(0);
  out->main_r = main_volume_report(1);
  out->cd_l = int16_t(g_spu.regs[kRegCdVolL]);
  out->cd_r = int16_t(g_spu.regs[kRegCdVolR]);
  out->key_on_count = g_spu.key_on_count;
  out->render_frames = g_spu.render_frames;
  out->nonzero_frames = g_spu.nonzero_frames;
  out->last_peak = uint32_t(g_spu.last_peak);
  out->peak = uint32_t(g_spu.peak);
  out->cd_frames = g_spu.cd_frames;
  out->cd_push_frames = g_spu.cd_push_frames;
  out->cd_overflow_frames = g_spu.cd_overflow_frames;
  out->cd_underflow_frames = g_spu.cd_underflow_frames;
}

void spu_get_debug_status(SpuDebugStatus* out) {
  if (!out) return;
  *out = SpuDebugStatus{};
  out->ctrl = g_spu.regs[kRegControl];
  out->main_vol_l = g_spu.regs[kRegMainVolL];
  out->main_vol_r = g_spu.regs[kRegMainVolR];
  // One bit per voice, so only the low 24 bits are passed on.
  out->kon = g_spu.kon & 0xFFFFFF;
  out->koff = g_spu.koff & 0xFFFFFF;
  out->pmon = reg_pair(kRegPmonLo);
  out->non = reg_pair(kRegNonLo);
  out->eon = reg_pair(kRegEonLo);
  out->endx = g_spu.endx & 0xFFFFFF;
  out->active_mask = active_mask();
  out->irq_flag = g_spu.irq_flag;
  out->reverb_on = (g_spu.regs[kRegControl] & kCtrlReverbWrite) ? 1 : 0;
  // The address registers count in units of 8 bytes: 0x0200 becomes 0x1000, and the highest value,
  // 0xFFFF, becomes 0x7FFF8. reverb_cur is copied without scaling.
  out->irq_addr = uint32_t(g_spu.regs[kRegIrqAddr]) * 8;
  out->reverb_mbase = uint32_t(g_spu.regs[kRegReverbBase]) * 8;
  out->reverb_cur = g_spu.reverb_cur;
  out->capture_pos = g_spu.capture_pos;
  out->noise_lfsr = g_spu.noise_lfsr;
  for (uint32_t n = 0; n < kSpuVoices; n++) {
    // The masks are built with |=, which relies on the record having been zeroed above.
    if (g_spu.regs[n * 8 + kVRegVolL] & 0x8000) out->sweep_l_mask |= 1u << n;
    if (g_spu.regs[n * 8 + kVRegVolR] & 0x8000) out->sweep_r_mask |= 1u << n;
  }
  // Bit 0 is the left side, bit 1 the right.
  if (g_spu.regs[kRegMainVolL] & 0x8000) out->sweep_main |= 1;
  if (g_spu.regs[kRegMainVolR] & 0x8000) out->sweep_main |= 2;
}

void spu_get_voice_debug(uint32_t voice, SpuVoiceDebug* out) {
  if (!out) return;
  *out = SpuVoiceDebug{};
  // An unknown voice still gives the caller a fully zeroed record.
  if (voice >= kSpuVoices) return;
  const SpuVoice& v = g_spu.voice[voice];
  const uint16_t* r = g_spu.regs + voice * 8;
  out->active = int32_t(v.active);
  out->vol_l = r[kVRegVolL];
  out->vol_r = r[kVRegVolR];
  out->pitch = r[kVRegPitch];
  // start and loop are raw register values, whereas cur_addr and repeat_addr come from the voice's
  // running state and can differ from them.
  out->start = r[kVRegStart];
  out->adsr_lo = r[kVRegAdsrLo];
  out->adsr_hi = r[kVRegAdsrHi];
  out->loop = r[kVRegRepeat];
  out->cur_addr = v.cur_addr;
  out->repeat_addr = v.repeat_addr;
  out->flags = v.flags;
  out->sample_idx = uint8_t(v.sample_idx);
  out->phase = uint16_t(v.phase);
  out->env = v.env;
  out->env_phase = v.env_phase;
  // Combines the register with the sweep state, so the volume in effect can be compared with the
  // raw vol_l and vol_r.
  out->vol_cur_l = spu_current_volume(r[kVRegVolL], v.sweep[0]);
  out->vol_cur_r = spu_current_volume(r[kVRegVolR], v.sweep[1]);
}
