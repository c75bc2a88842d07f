// SPU registers, voices, ADPCM decoding, Gaussian interpolation, key-on/off and the IRQ check.
#include "spu_sio/spu.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "clock/dma.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "spu_sio/spu_internal.h"

SpuState g_spu;

namespace {

constexpr uint32_t kRegWindowStart = 0x1F801C00;
constexpr uint32_t kRegWindowEnd = 0x1F801E00;  // exclusive
constexpr uint32_t kCurVolWindowEnd = 0x1F801E60;

// ADPCM prediction filters (positive, negative); filters 5-15 predict nothing.
constexpr int32_t kFilterPos[16] = {0, 60, 115, 98, 122};
constexpr int32_t kFilterNeg[16] = {0, 0, -52, -55, -60};

inline uint16_t vreg(uint32_t n, uint32_t slot) { return g_spu.regs[n * 8 + slot]; }

// Registers that are not part of the map: writes are dropped, reads give 0.
bool unmapped_register(uint32_t index) {
  return index == 0x1A0 / 2 || index == 0x1BC / 2 || index == 0x1BE / 2;
}

void volume_write(SpuVolumeSweep& s, uint16_t value) {
  if (!(value & 0x8000)) s.level = spu_fixed_volume(value);
  s.counter = 0;
}

void recheck_transfer_irq() {
  spu_irq_touch(g_spu.regs[kRegControl], g_spu.transfer_addr, 2);
}

void key_off(uint32_t mask) {
  for (uint32_t n = 0; n < kSpuVoices; n++) {
    if (!(mask & (1u << n))) continue;
    SpuVoice& v = g_spu.voice[n];
    if (!v.active) continue;
    spu_log_event(kSpuEvKeyOff, n, v.cur_addr);
    v.env_phase = kEnvRelease;
    v.env_counter = 0;
  }
}

void fifo_write(uint16_t value) {
  const uint32_t a = g_spu.transfer_addr;
  spu_irq_touch(g_spu.regs[kRegControl], a, 2);
  if (a + 1 < kSpuRamSize) spu_ram_write16(a, value);
  g_spu.transfer_addr = (a + 2) & 0x7FFFF;
}

void write_half(uint32_t address, uint16_t value) {
  if (address < kRegWindowStart || address >= kRegWindowEnd) return;
  audio_event_log(kAudioEvReg, address, value);
  const uint32_t index = (address - kRegWindowStart) >> 1;
  if (unmapped_register(index)) return;
  g_spu.regs[index] = value;

  if (index < kSpuVoices * 8) {
    const uint32_t n = index >> 3;
    switch (index & 7) {
      case kVRegVolL: volume_write(g_spu.voice[n].sweep[0], value); break;
      case kVRegVolR: volume_write(g_spu.voice[n].sweep[1], value); break;
      case kVRegRepeat: g_spu.voice[n].repeat_addr = (uint32_t(value) * 8) & 0x7FFF0; break;
      default: break;  // pitch, start and ADSR are read when used
    }
    return;
  }
  switch (index) {
    case kRegMainVolL: volume_write(g_spu.main_sweep[0], value); break;
    case kRegMainVolR: volume_write(g_spu.main_sweep[1], value); break;
    case kRegKonLo:
      g_spu.kon = (g_spu.kon & 0xFF0000u) | value;
      spu_key_on(value);
      break;
    case kRegKonHi:
      g_spu.kon = (g_spu.kon & 0xFFFFu) | (uint32_t(value & 0xFF) << 16);
      spu_key_on(uint32_t(value) << 16);
      break;
    case kRegKoffLo:
      g_spu.koff = (g_spu.koff & 0xFF0000u) | value;
      key_off(value);
      break;
    case kRegKoffHi:
      g_spu.koff = (g_spu.koff & 0xFFFFu) | (uint32_t(value & 0xFF) << 16);
      key_off(uint32_t(value) << 16);
      break;
    case kRegReverbBase: g_spu.reverb_cur = uint32_t(value) * 8; break;
    case kRegIrqAddr: recheck_transfer_irq(); break;
    case kRegTransferAddr:
      g_spu.transfer_addr = uint32_t(value) * 8;
      recheck_transfer_irq();
      break;
    case kRegFifo: fifo_write(value); break;
    case kRegControl:
      if (!(value & kCtrlIrqEnable)) g_spu.irq_flag = 0;
      else recheck_transfer_irq();
      dma_spu_request_changed();  // bits 4-5 may now ask for a DMA transfer
      break;
    default: break;  // stored only
  }
}

}  // namespace

// ---- registers ------------------------------------------------------------------------------

void spu_write_register(uint32_t address, uint32_t value, uint32_t width) {
  spu_mix_to_now();
  address &= ~1u;
  write_half(address, uint16_t(value));
  if (width == 4) write_half(address + 2, uint16_t(value >> 16));
}

uint16_t spu_read_register(uint32_t address) {
  spu_mix_to_now();
  address &= ~1u;
  if (address >= kRegWindowEnd && address < kCurVolWindowEnd) {
    const uint32_t n = (address - kRegWindowEnd) >> 2;
    const uint32_t side = (address >> 1) & 1;
    return uint16_t(spu_current_volume(vreg(n, side), g_spu.voice[n].sweep[side]));
  }
  if (address < kRegWindowStart || address >= kRegWindowEnd) return 0;
  const uint32_t index = (address - kRegWindowStart) >> 1;
  if (unmapped_register(index)) return 0;
  const uint16_t stored = g_spu.regs[index];

  if (index < kSpuVoices * 8) {
    const SpuVoice& v = g_spu.voice[index >> 3];
    switch (index & 7) {
      case kVRegVolL: return (stored & 0x8000) ? uint16_t(v.sweep[0].level) : stored;
      case kVRegVolR: return (stored & 0x8000) ? uint16_t(v.sweep[1].level) : stored;
      case kVRegEnv: return uint16_t(v.env);
      default: return stored;
    }
  }
  switch (index) {
    case kRegMainVolL: return (stored & 0x8000) ? uint16_t(g_spu.main_sweep[0].level) : stored;
    case kRegMainVolR: return (stored & 0x8000) ? uint16_t(g_spu.main_sweep[1].level) : stored;
    case kRegEndxLo: return uint16_t(g_spu.endx);
    case kRegEndxHi: return uint16_t(g_spu.endx >> 16);
    case kRegStatus: {
      const uint16_t c = g_spu.regs[kRegControl];
      uint16_t s = c & 0x3F;
      if (g_spu.irq_flag) s |= 1u << 6;
      if (c & 0x20) s |= 1u << 7;
      if (g_spu.capture_pos & 0x200) s |= 1u << 11;
      return s;
    }
    case kRegCurMainL:
      return uint16_t(spu_current_volume(g_spu.regs[kRegMainVolL], g_spu.main_sweep[0]));
    case kRegCurMainR:
      return uint16_t(spu_current_volume(g_spu.regs[kRegMainVolR], g_spu.main_sweep[1]));
    default: return stored;
  }
}

uint16_t spu_get_control() { return g_spu.regs[kRegControl]; }
uint8_t* spu_get_ram() { return g_spu.ram; }
uint32_t spu_ram_size() { return kSpuRamSize; }

// ---- reset ----------------------------------------------------------------------------------

// Everything of the SPU goes back to its power-on state (the RAM, registers, voices, rings and the
// mod voices' banks) but for the count of output frames dropped and the mute callback the host
// set.
void spu_reset() {
  const uint64_t drops = g_spu.out_drops;
  int (*const mute)() = g_spu.mute_callback;
  std::memset(&g_spu, 0, sizeof g_spu);
  g_spu.out_drops = drops;
  g_spu.mute_callback = mute;
  spu_clear_events();
  spu_clear_cd_ring();
  spu_mod_free_banks();
  spu_shadow_reset();
}

// ---- held events of a block pass --------------------------------------------------------------

namespace {

constexpr uint32_t kNoKey = 0xFFFFFFFFu;

struct HeldEvent {
  uint32_t key;  // sample x 64 + slot
  uint8_t kind;
  uint8_t voice;
  uint32_t addr;
};

struct Deferral {
  bool on;
  bool reverb_written;
  bool conflict;
  uint32_t capture_pos;  // at the batch's first sample
  uint32_t key;      // place of what runs now
  uint32_t irq_key;  // earliest place whose access hit the IRQ address
  std::vector<HeldEvent> events;
};
Deferral s_defer;

// Whether the 16-byte block at `a` holds capture bytes written in the batch's samples before the
// current one: in each of the four buffers those are the ring offsets from the first sample's
// capture position on, two bytes a sample.
bool captured_before(uint32_t a) {
  if (a >= 0x1000) return false;
  const uint32_t sample = s_defer.key / 64;
  const uint32_t written = sample >= 512 ? 0x400 : 2 * sample;
  const uint32_t block = a & 0x3FF;
  // Two ring ranges [x, x + n) and [y, y + m) meet when one starts inside the other.
  return written != 0 &&
         (((block - s_defer.capture_pos) & 0x3FF) < written || ((s_defer.capture_pos - block) & 0x3FF) < 16);
}

inline void voice_event(uint32_t kind, uint32_t voice, uint32_t addr) {
  if (s_defer.on) s_defer.events.push_back({s_defer.key, uint8_t(kind), uint8_t(voice), addr});
  else spu_log_event(kind, voice, addr);
}

void raise_irq(uint32_t unit) {
  g_spu.irq_flag = 1;
  irq_raise(kIrqSpu, unit * 8);
  spu_log_event(kSpuEvIrq, 255, unit * 8);
}

}  // namespace

void spu_defer_begin(bool reverb_written, uint32_t capture_pos) {
  s_defer.on = true;
  s_defer.reverb_written = reverb_written;
  s_defer.capture_pos = capture_pos;
  s_defer.conflict = false;
  s_defer.key = 0;
  s_defer.irq_key = kNoKey;
  s_defer.events.clear();
}

void spu_defer_at(uint32_t sample, uint32_t slot) { s_defer.key = sample * 64 + slot; }

void spu_defer_end(bool keep) {
  s_defer.on = false;
  if (!keep) {
    s_defer.events.clear();
    return;
  }
  // A voice's pass runs over the whole batch before the next voice's: order by place. Within one
  // place (one block fetch) the end event comes before the IRQ of that fetch.
  std::stable_sort(s_defer.events.begin(), s_defer.events.end(),
                   [](const HeldEvent& a, const HeldEvent& b) { return a.key < b.key; });
  bool irq = s_defer.irq_key != kNoKey;
  for (const HeldEvent& e : s_defer.events) {
    if (irq && s_defer.irq_key < e.key) {
      raise_irq(g_spu.regs[kRegIrqAddr]);
      irq = false;
    }
    spu_log_event(e.kind, e.voice, e.addr);
  }
  if (irq) raise_irq(g_spu.regs[kRegIrqAddr]);
  s_defer.events.clear();
}

// ---- IRQ ------------------------------------------------------------------------------------

void spu_check_irq_range(uint32_t address, uint32_t length) {
  if (length == 0 || g_spu.irq_flag) return;
  const uint32_t a = address & 0x7FFFF;
  const uint32_t first = a / 8;
  const uint32_t last = (a + length - 1) / 8;
  const uint32_t unit = g_spu.regs[kRegIrqAddr];
  if (unit < first || unit > last) return;
  if (s_defer.on) {
    if (s_defer.key < s_defer.irq_key) s_defer.irq_key = s_defer.key;
    return;
  }
  raise_irq(unit);
}

// ---- voices ---------------------------------------------------------------------------------

void spu_key_on(uint32_t mask) {
  for (uint32_t n = 0; n < kSpuVoices; n++) {
    if (!(mask & (1u << n))) continue;
    SpuVoice& v = g_spu.voice[n];
    const uint32_t bank = v.pending_bank;
    const SpuVolumeSweep sweep_l = v.sweep[0], sweep_r = v.sweep[1];
    std::memset(&v, 0, sizeof v);
    // The volume sweeps belong to the volume registers, not to the note: they survive key-on.
    v.sweep[0] = sweep_l;
    v.sweep[1] = sweep_r;
    v.bank = bank;
    v.active = 1;
    v.cur_addr = (uint32_t(vreg(n, kVRegStart)) * 8) & 0x7FFF0;
    v.repeat_addr = (uint32_t(vreg(n, kVRegRepeat)) * 8) & 0x7FFF0;
    v.sample_idx = 28;
    v.env_phase = kEnvAttack;
    g_spu.endx &= ~(1u << n);
    g_spu.key_on_count++;
    spu_log_event(kSpuEvKeyOn, n, v.cur_addr);
  }
}

namespace {

// Decodes the block at the voice's current address (the block fetch of a voice step). `n` is the
// voice number of events; only guest voices (n < 24) set ENDX and rewrite their repeat register.
void fetch_block(uint32_t n, SpuVoice& v, uint16_t ctrl) {
  const bool guest = n < kSpuVoices;
  if (v.flags & 0x01) {
    v.cur_addr = v.repeat_addr & 0x7FFFF;
    if (v.flags & 0x02) {
      voice_event(kSpuEvEndLoop, n, v.repeat_addr);
    } else {
      voice_event(kSpuEvEndStop, n, v.cur_addr);
      v.env_phase = kEnvRelease;
      v.env_counter = 0;
      v.env = 0;
    }
  }
  uint32_t a = v.cur_addr & 0x7FFFF;
  uint32_t next;
  if (a > 0x7FFF0) {
    a = 0;
    next = 16;
  } else {
    next = (v.cur_addr + 16) & 0x7FFFF;
  }

  static const uint8_t kSilentBlock[16] = {0x00, 0x01};
  const uint8_t* block;
  if (v.bank == 0) {
    spu_irq_touch(ctrl, a, 16);
    // A block pass renders this voice ahead of the capture writes and the reverb of the batch:
    // a block that those wrote in earlier samples is left to the sample-by-sample mix.
    if (s_defer.on && (captured_before(a) || (s_defer.reverb_written && a + 16 > g_spu.regs[kRegReverbBase] * 8u)))
      s_defer.conflict = true;
    block = g_spu.ram + a;
  } else {
    // A mod sample bank: no IRQ check; past its end, or an empty bank, plays a silent end block
    // that stops the voice.
    block = spu_mod_bank_block(v.bank, a);
    if (!block) block = kSilentBlock;
  }

  // Decoded from a copy of the block into a buffer of its own: the sound-RAM bytes could otherwise
  // alias every sample stored.
  uint8_t b[16];
  std::memcpy(b, block, sizeof b);
  uint32_t shift = b[0] & 0x0F;
  if (shift > 12) shift = 12;
  const uint32_t filter = b[0] >> 4;
  const int32_t pos = kFilterPos[filter], neg = kFilterNeg[filter];
  const uint8_t flags = b[1];

  int16_t decoded[31];
  decoded[0] = v.buf[28];
  decoded[1] = v.buf[29];
  decoded[2] = v.buf[30];
  // The signed 4-bit values scaled: (nibble x 4096) >> shift, the same as the nibble at the top of
  // a 16-bit lane shifted down arithmetically by `shift` (at most 12).
  alignas(16) int16_t scaled[32];
#if defined(__SSE2__)
  {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i count = _mm_cvtsi32_si128(int(shift));
    const __m128i zero = _mm_setzero_si128();
    // Bytes 2-15 in 16-bit lanes (bytes 0-1, the header, shifted out).
    const __m128i lo8 = _mm_unpacklo_epi8(_mm_srli_si128(bytes, 2), zero);
    const __m128i hi8 = _mm_unpackhi_epi8(_mm_srli_si128(bytes, 2), zero);
    const __m128i mask = _mm_set1_epi16(0xF0);
    for (int half = 0; half < 2; ++half) {
      const __m128i w = half ? hi8 : lo8;
      const __m128i low = _mm_slli_epi16(w, 12);                      // low nibble at the top
      const __m128i high = _mm_slli_epi16(_mm_and_si128(w, mask), 8);  // high nibble at the top
      _mm_store_si128(reinterpret_cast<__m128i*>(scaled + 16 * half),
                      _mm_sra_epi16(_mm_unpacklo_epi16(low, high), count));
      _mm_store_si128(reinterpret_cast<__m128i*>(scaled + 16 * half + 8),
                      _mm_sra_epi16(_mm_unpackhi_epi16(low, high), count));
    }
  }
#else
  for (uint32_t j = 0; j < 14; j++) {
    const uint32_t byte = b[2 + j];
    scaled[2 * j] = int16_t(int32_t(byte << 28) >> (16 + shift));
    scaled[2 * j + 1] = int16_t(int32_t((byte & 0xF0) << 24) >> (16 + shift));
  }
#endif
  int32_t s1 = v.adpcm_s1, s2 = v.adpcm_s2;
  if (pos == 0 && neg == 0) {
    // No prediction: the values are the samples ((0 + 32) >> 6 adds nothing, and a scaled nibble
    // lies within 16 bits).
    std::memcpy(decoded + 3, scaled, 28 * sizeof(int16_t));
    s1 = scaled[27];
    s2 = scaled[26];
  } else {
    for (uint32_t i = 0; i < 28; i += 2) {
      int32_t s = scaled[i] + ((pos * s1 + neg * s2 + 32) >> 6);
      s = std::min(std::max(s, -32768), 32767);
      int32_t t = scaled[i + 1] + ((pos * s + neg * s1 + 32) >> 6);
      t = std::min(std::max(t, -32768), 32767);
      decoded[3 + i] = int16_t(s);
      decoded[4 + i] = int16_t(t);
      s2 = s;
      s1 = t;
    }
  }
  static_assert(sizeof decoded == sizeof v.buf);
  std::memcpy(v.buf, decoded, sizeof decoded);
  v.adpcm_s1 = int16_t(s1);
  v.adpcm_s2 = int16_t(s2);

  if (flags & 0x04) {
    v.repeat_addr = a;
    if (guest) g_spu.regs[n * 8 + kVRegRepeat] = uint16_t(a / 8);
  }
  // Positions stepped past the end of the finished block carry into this one (at most three: a
  // step is at most four samples).
  v.sample_idx = v.sample_idx >= 28 && v.sample_idx <= 31 ? v.sample_idx - 28 : 0;
  v.flags = flags;
  v.cur_addr = next;
  if ((flags & 0x01) && guest) g_spu.endx |= 1u << n;
}

// One sample of a voice: `n` numbers it in events (24-47 for mod voices), `regs` are its eight
// registers, `noise` whether it plays the noise generator.
inline int32_t voice_step(uint32_t n, SpuVoice& v, const uint16_t* regs, bool noise,
                          uint16_t ctrl, uint32_t step, SpuShadowEntry* cap) {
  if (v.sample_idx > 27) fetch_block(n, v, ctrl);
  if (cap) {
    for (int32_t j = 0; j < 4; ++j) {
      int32_t k = v.sample_idx - 1 + j;
      k = k < 0 ? 0 : (k > 27 ? 27 : k);
      cap->taps[j] = v.buf[3 + k];
    }
    cap->t = float(v.phase) / 4096.0f;
    cap->env = v.env;
    cap->valid = 1;
  }
  int32_t raw;
  if (noise) {
    raw = int16_t(g_spu.noise_lfsr);
  } else {
    const uint32_t i = (v.phase >> 4) & 0xFF;
    const int16_t* s = v.buf + v.sample_idx;  // s[0] = s(k-3) ... s[3] = s(k)
    raw = (kSpuGauss[255 - i] * s[0] + kSpuGauss[511 - i] * s[1] + kSpuGauss[256 + i] * s[2] +
           kSpuGauss[i] * s[3]) >> 15;
  }
  const int32_t out = spu_clamp16((raw * v.env) >> 15);

  spu_envelope_tick(v, regs[kVRegAdsrLo], regs[kVRegAdsrHi]);

  // One pitch counter: bits 12 and up advance the sample position, across block ends too.
  v.phase += step;
  v.sample_idx += int32_t(v.phase >> 12);
  v.phase &= 0xFFF;
  return out;
}

}  // namespace

int32_t spu_voice_step(uint32_t n, uint16_t ctrl, uint32_t step, SpuShadowEntry* cap) {
  const uint32_t non = uint32_t(g_spu.regs[kRegNonLo]) | (uint32_t(g_spu.regs[kRegNonHi]) << 16);
  return voice_step(n, g_spu.voice[n], g_spu.regs + n * 8, (non >> n) & 1, ctrl, step, cap);
}

int32_t spu_mod_voice_step(uint32_t n, uint16_t ctrl, uint32_t step, SpuShadowEntry* cap) {
  return voice_step(kSpuVoices + n, g_spu.mod_voice[n], g_spu.mod_regs[n], g_spu.mod_mode[n] & 1,
                    ctrl, step, cap);
}

namespace {

// The four interpolation weights of each phase index side by side, in the order of the four
// samples they weigh: g[255-i], g[511-i], g[256+i], g[i].
struct GaussRows {
  alignas(8) int16_t w[256][4];
  GaussRows() {
    for (uint32_t i = 0; i < 256; ++i) {
      w[i][0] = kSpuGauss[255 - i];
      w[i][1] = kSpuGauss[511 - i];
      w[i][2] = kSpuGauss[256 + i];
      w[i][3] = kSpuGauss[i];
    }
  }
};
const GaussRows s_gauss;

// The weighted sum of four samples. Every product and partial sum fits 32 bits (the weights'
// magnitudes add up to under 2^15), so the paired multiply-adds give the same sum.
inline int32_t gauss_sum(const int16_t* s, const int16_t* w) {
#if defined(__SSE2__)
  const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w));
  const __m128i p = _mm_madd_epi16(a, b);
  return _mm_cvtsi128_si32(_mm_add_epi32(p, _mm_srli_si128(p, 4)));
#else
  return w[0] * s[0] + w[1] * s[1] + w[2] * s[2] + w[3] * s[3];
#endif
}

// A voice's four contributions to a sample's sums: (output x volume) >> 15 for dry left, dry
// right, reverb left and reverb right; a volume of 0 stands for a voice not sent to the reverb,
// whose contribution is then 0. Output and volumes are 16-bit, the products exact in 32 bits.
struct Contribution {
#if defined(__SSE2__)
  __m128i vol;  // the four volumes in the low four 16-bit lanes
  void set(int32_t vl, int32_t vr, bool reverb) {
    vol = _mm_setr_epi16(int16_t(vl), int16_t(vr), int16_t(reverb ? vl : 0), int16_t(reverb ? vr : 0), 0, 0, 0, 0);
  }
  void add(int32_t* sums, int32_t out) const {
    const __m128i o = _mm_set1_epi16(int16_t(out));
    const __m128i lo = _mm_mullo_epi16(o, vol), hi = _mm_mulhi_epi16(o, vol);
    const __m128i prod = _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 15);
    __m128i* p = reinterpret_cast<__m128i*>(sums);
    _mm_storeu_si128(p, _mm_add_epi32(_mm_loadu_si128(p), prod));
  }
#else
  int32_t vol[4];
  void set(int32_t vl, int32_t vr, bool reverb) {
    vol[0] = vl;
    vol[1] = vr;
    vol[2] = reverb ? vl : 0;
    vol[3] = reverb ? vr : 0;
  }
  void add(int32_t* sums, int32_t out) const {
    for (int k = 0; k < 4; ++k) sums[k] += (out * vol[k]) >> 15;
  }
#endif
};

// The block pass of one voice, specialised for noise, pitch modulation, whether its outputs are
// kept and whether a volume sweeps.
template <bool kNoise, bool kModulated, bool kOut, bool kSweep>
bool voice_block(uint32_t n, SpuVoice& v, const uint16_t* regs, uint16_t ctrl, uint32_t count,
                 const SpuBlockIo& io) {
  const uint16_t reg_l = regs[kVRegVolL], reg_r = regs[kVRegVolR];
  const bool sweep_l = kSweep && (reg_l & 0x8000), sweep_r = kSweep && (reg_r & 0x8000);
  const uint16_t lo = regs[kVRegAdsrLo], hi = regs[kVRegAdsrHi];
  const uint16_t pitch = regs[kVRegPitch];
  const uint32_t plain_step = spu_pitch_step(pitch, false, 0);
  const bool reverb = io.reverb;
  Contribution contribution;
  contribution.set(spu_current_volume(reg_l, v.sweep[0]), spu_current_volume(reg_r, v.sweep[1]), reverb);
  const int16_t* const noise = io.noise;
  const int32_t* const modulator = io.modulator;
  int32_t* const out = io.out;
  int32_t(*const sums)[4] = io.sums;

  // The voice's pitch counter, position and envelope live here between the calls that read or
  // change them (the block fetch, the envelope ticks that step).
  uint32_t phase = v.phase;
  int32_t idx = v.sample_idx;
  uint32_t counter = uint32_t(v.env_counter);
  int32_t env = v.env;
  // Envelope ticks still to come that only add `inc` to the counter (0: the next tick goes
  // through spu_envelope_tick).
  uint32_t inc = 0, quiet_ticks = 0;
  // With `linear`, the tick after the quiet ones steps the level by `linear_step` (see
  // spu_envelope_tick_rate).
  bool linear = false;
  int32_t linear_step = 0;
  uint32_t i = 0;
  for (const uint32_t end = v.active ? count : 0; i < end; ++i) {
    if constexpr (!kModulated && !kSweep) {
      // A run of samples that neither fetch a block nor step the envelope: the position stays
      // within the block for the k samples whose pitch steps leave it short of 28 x 4096.
      if (idx <= 27 && phase <= 0xFFF && quiet_ticks != 0) {
        const uint32_t need = uint32_t(28 - idx) * 4096 - phase;
        const uint32_t k = plain_step == 0 ? 0xFFFFFFFFu : (need + plain_step - 1) / plain_step;
        const uint32_t run = std::min({k, quiet_ticks, end - i});
        for (uint32_t j = 0; j < run; ++j, ++i) {
          int32_t raw;
          if constexpr (kNoise) raw = noise[i];
          else raw = gauss_sum(v.buf + idx, s_gauss.w[(phase >> 4) & 0xFF]) >> 15;
          const int32_t o = spu_clamp16((raw * env) >> 15);
          phase += plain_step;
          idx += int32_t(phase >> 12);
          phase &= 0xFFF;
          if constexpr (kOut) out[i] = o;
          contribution.add(sums[i], o);
        }
        quiet_ticks -= run;
        counter += run * inc;
        if (i == end) break;
      }
    }
    if constexpr (kSweep) {
      if (sweep_l) spu_volume_sweep(v.sweep[0], reg_l);
      if (sweep_r) spu_volume_sweep(v.sweep[1], reg_r);
      contribution.set(spu_current_volume(reg_l, v.sweep[0]), spu_current_volume(reg_r, v.sweep[1]), reverb);
    }
    if (idx > 27) {
      v.sample_idx = idx;
      v.env_counter = int32_t(counter);
      spu_defer_at(i, n);
      const uint8_t env_phase = v.env_phase;
      fetch_block(n, v, ctrl);
      if (s_defer.conflict) return false;
      idx = v.sample_idx;
      counter = uint32_t(v.env_counter);
      // An end without a loop releases the voice at level 0.
      if (v.env != env || v.env_phase != env_phase) {
        env = v.env;
        quiet_ticks = 0;
        linear = false;
      }
    }
    int32_t raw;
    if constexpr (kNoise) {
      raw = noise[i];
    } else {
      // v.buf[idx..idx+3] = s(k-3) ... s(k)
      raw = gauss_sum(v.buf + idx, s_gauss.w[(phase >> 4) & 0xFF]) >> 15;
    }
    const int32_t o = spu_clamp16((raw * env) >> 15);

    bool active = true;
    if (quiet_ticks != 0) {
      --quiet_ticks;
      counter += inc;
    } else if (linear) {
      // The tick that reaches 0x8000 at a linear rate: the counter starts again, the level steps.
      counter = 0;
      env = std::min(std::max(env + linear_step, 0), 0x7FFF);
      v.env = int16_t(env);
      const uint8_t env_phase = v.env_phase;
      if (env_phase == kEnvRelease && env == 0) {
        v.active = 0;
        active = false;
      }
      if (env_phase == kEnvAttack && env == 0x7FFF) linear = false;  // the next tick turns to decay
      else quiet_ticks = inc == 0 ? 0xFFFFFFFFu : 0x7FFF / inc;
    } else {
      v.env_counter = int32_t(counter);
      const SpuEnvelopeRate rate = spu_envelope_tick_rate(v, lo, hi);
      counter = uint32_t(v.env_counter);
      env = v.env;
      active = v.active != 0;
      // The ticks before the counter reaches 0x8000 change nothing but the counter (a counter
      // already past it, which only a loaded state can hold, steps at every tick).
      if (rate.known && counter < 0x8000) {
        inc = rate.inc;
        quiet_ticks = inc == 0 ? 0xFFFFFFFFu : (0x7FFF - counter) / inc;
        linear = rate.linear;
        linear_step = rate.step;
      }
    }

    if constexpr (kModulated) phase += spu_pitch_step(pitch, true, modulator[i]);
    else phase += plain_step;
    idx += int32_t(phase >> 12);
    phase &= 0xFFF;

    if constexpr (kOut) out[i] = o;
    contribution.add(sums[i], o);
    if (!active) {
      ++i;
      break;
    }
  }
  // Past the voice's end (or from the start, for an idle voice) only the sweeps move.
  v.phase = phase;
  v.sample_idx = idx;
  v.env_counter = int32_t(counter);
  if (sweep_l || sweep_r) {
    for (uint32_t k = i; k < count; ++k) {
      if (sweep_l) spu_volume_sweep(v.sweep[0], reg_l);
      if (sweep_r) spu_volume_sweep(v.sweep[1], reg_r);
    }
  }
  if constexpr (kOut) std::memset(out + i, 0, sizeof(int32_t) * (count - i));
  return true;
}

using VoiceBlockFn = bool (*)(uint32_t, SpuVoice&, const uint16_t*, uint16_t, uint32_t, const SpuBlockIo&);

template <uint32_t kKind>
constexpr VoiceBlockFn block_fn() {
  return voice_block<(kKind & 8) != 0, (kKind & 4) != 0, (kKind & 2) != 0, (kKind & 1) != 0>;
}
template <uint32_t... kKinds>
constexpr std::array<VoiceBlockFn, sizeof...(kKinds)> block_fns(std::integer_sequence<uint32_t, kKinds...>) {
  return {block_fn<kKinds>()...};
}
// Indexed by noise x 8 + modulated x 4 + outputs kept x 2 + sweeping.
constexpr auto kVoiceBlock = block_fns(std::make_integer_sequence<uint32_t, 16>{});

}  // namespace

bool spu_voice_block(uint32_t n, uint16_t ctrl, uint32_t count, const SpuBlockIo& io) {
  const bool guest = n < kSpuVoices;
  SpuVoice& v = guest ? g_spu.voice[n] : g_spu.mod_voice[n - kSpuVoices];
  const uint16_t* regs = guest ? g_spu.regs + n * 8 : g_spu.mod_regs[n - kSpuVoices];
  const bool sweeps = (regs[kVRegVolL] | regs[kVRegVolR]) & 0x8000;
  const uint32_t kind = (io.noise ? 8 : 0) | (io.modulator ? 4 : 0) | (io.out ? 2 : 0) | (sweeps ? 1 : 0);
  return kVoiceBlock[kind](n, v, regs, ctrl, count, io);
}
