// SPU registers, voices, ADPCM decoding, Gaussian interpolation, key-on/off and the IRQ check.
#include "spu_sio/spu.h"

#include <cstring>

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

// ---- IRQ ------------------------------------------------------------------------------------

void spu_check_irq_range(uint32_t address, uint32_t length) {
  if (length == 0 || g_spu.irq_flag) return;
  const uint32_t a = address & 0x7FFFF;
  const uint32_t first = a / 8;
  const uint32_t last = (a + length - 1) / 8;
  const uint32_t unit = g_spu.regs[kRegIrqAddr];
  if (unit < first || unit > last) return;
  g_spu.irq_flag = 1;
  irq_raise(kIrqSpu, unit * 8);
  spu_log_event(kSpuEvIrq, 255, unit * 8);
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
      spu_log_event(kSpuEvEndLoop, n, v.repeat_addr);
    } else {
      spu_log_event(kSpuEvEndStop, n, v.cur_addr);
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
    block = g_spu.ram + a;
  } else {
    // A mod sample bank: no IRQ check; past its end, or an empty bank, plays a silent end block
    // that stops the voice.
    block = spu_mod_bank_block(v.bank, a);
    if (!block) block = kSilentBlock;
  }

  uint32_t shift = block[0] & 0x0F;
  if (shift > 12) shift = 12;
  const uint32_t filter = block[0] >> 4;
  const int32_t pos = kFilterPos[filter], neg = kFilterNeg[filter];
  const uint8_t flags = block[1];

  v.buf[0] = v.buf[28];
  v.buf[1] = v.buf[29];
  v.buf[2] = v.buf[30];
  int32_t s1 = v.adpcm_s1, s2 = v.adpcm_s2;
  for (uint32_t i = 0; i < 28; i++) {
    const uint32_t nib = (block[2 + (i >> 1)] >> ((i & 1) * 4)) & 0xF;
    const int32_t sn = int32_t(nib << 28) >> 28;  // signed 4-bit
    int32_t s = ((sn * 4096) >> shift) + ((pos * s1 + neg * s2 + 32) >> 6);
    s = spu_clamp16(s);
    v.buf[3 + i] = int16_t(s);
    s2 = s1;
    s1 = s;
  }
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
