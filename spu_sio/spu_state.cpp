// The SPU's part of a machine state: the register file, the 24 voices, the global counters, the
// reverb and capture positions, the main sweeps, the extra voice bank when mods use it, and the
// phase inside the current 768-cycle sample. Sound RAM and the CD input ring are separate blobs.
//
// One walk over the fields serves the size count, the writer and the reader. A load decodes into a
// scratch copy, checks every bank number, mode, sample position and address against what it will
// select or index, and only then replaces the live state, so a refused blob changes nothing.
#include <cstring>
#include <type_traits>
#include <vector>

#include "clock/blob_io.h"
#include "clock/sched.h"
#include "core/hash.h"
#include "spu_sio/spu_internal.h"

namespace {

constexpr uint32_t kBaseBytes = 3312;    // fields without the bank and the sample phase
constexpr uint32_t kBankBytes = kSpuModVoices * 131;
constexpr uint32_t kPhaseBytes = 4;
constexpr uint32_t kMaxBank = 31;

using blob_walk::Counter;
using blob_walk::Reader;
using blob_walk::Writer;

template <class C>
constexpr void walk_voice(C& c, SpuVoice& v) {
  c.put(v.active);
  c.put(v.cur_addr);
  c.put(v.repeat_addr);
  c.put(v.bank);
  c.put(v.pending_bank);
  for (uint32_t i = 0; i < 28; ++i) c.put(v.buf[3 + i]);  // the samples of the block
  for (uint32_t i = 0; i < 3; ++i) c.put(v.buf[i]);       // then the history in front
  c.put(v.sample_idx);
  c.put(v.phase);
  c.put(v.adpcm_s1);
  c.put(v.adpcm_s2);
  c.put(v.flags);
  c.put(v.env);
  c.put(v.env_counter);
  c.put(v.env_phase);
  for (SpuVolumeSweep& s : v.sweep) {
    c.put(s.level);
    c.put(s.counter);
  }
}

template <class C>
constexpr void walk_base(C& c, SpuState& s) {
  c.halves(s.regs, 256);
  for (SpuVoice& v : s.voice) walk_voice(c, v);
  c.put(s.transfer_addr);
  c.put(s.key_on_count);
  c.put(s.endx);
  c.put(s.kon);
  c.put(s.koff);
  c.put(s.irq_flag);
  c.put(s.noise_lfsr);
  c.put(s.noise_counter);
  c.put(s.reverb_cur);
  c.put(s.reverb_phase);
  c.put(s.reverb_in_l);
  c.put(s.reverb_in_r);
  c.put(s.reverb_out_l);
  c.put(s.reverb_out_r);
  c.put(s.capture_pos);
  for (SpuVolumeSweep& m : s.main_sweep) {
    c.put(m.level);
    c.put(m.counter);
  }
}

template <class C>
constexpr void walk_bank(C& c, SpuState& s) {
  for (uint32_t n = 0; n < kSpuModVoices; ++n) {
    c.halves(s.mod_regs[n], 8);
    c.put(s.mod_mode[n]);
    walk_voice(c, s.mod_voice[n]);
  }
}

constexpr uint32_t voice_bytes() {
  Counter c;
  SpuVoice v{};
  walk_voice(c, v);
  return c.n;
}
static_assert(voice_bytes() == 114, "SPU voice record in states");

bool voice_ok(const SpuVoice& v) {
  return v.bank <= kMaxBank && v.pending_bank <= kMaxBank && v.sample_idx >= 0 &&
         v.sample_idx <= 31 && v.cur_addr < kSpuRamSize && v.repeat_addr < kSpuRamSize &&
         v.env_phase <= kEnvRelease;
}

// The live state is 0.5 MiB of sound RAM plus the rest; the scratch copy holds only the saved
// fields (sound RAM is its own section).
SpuState* s_scratch;
std::vector<uint8_t> s_digest;

void copy_saved_fields(SpuState& to, const SpuState& from) {
  std::memcpy(to.regs, from.regs, sizeof to.regs);
  std::memcpy(to.voice, from.voice, sizeof to.voice);
  std::memcpy(to.main_sweep, from.main_sweep, sizeof to.main_sweep);
  to.transfer_addr = from.transfer_addr;
  to.key_on_count = from.key_on_count;
  to.endx = from.endx;
  to.kon = from.kon;
  to.koff = from.koff;
  to.irq_flag = from.irq_flag;
  to.noise_lfsr = from.noise_lfsr;
  to.noise_counter = from.noise_counter;
  to.reverb_cur = from.reverb_cur;
  to.reverb_phase = from.reverb_phase;
  to.reverb_in_l = from.reverb_in_l;
  to.reverb_in_r = from.reverb_in_r;
  to.reverb_out_l = from.reverb_out_l;
  to.reverb_out_r = from.reverb_out_r;
  to.capture_pos = from.capture_pos;
  std::memcpy(to.mod_voice, from.mod_voice, sizeof to.mod_voice);
  std::memcpy(to.mod_regs, from.mod_regs, sizeof to.mod_regs);
  std::memcpy(to.mod_mode, from.mod_mode, sizeof to.mod_mode);
  to.extra_bank = from.extra_bank;
}

}  // namespace

static_assert(kBaseBytes == 512 + kSpuVoices * 114 + 64, "SPU state fields 1-17");

uint32_t spu_state_size() {
  return kBaseBytes + (g_spu.extra_bank ? kBankBytes : 0) + kPhaseBytes;
}

bool spu_state_size_valid(uint32_t size) {
  const uint32_t s = size & ~4u;
  return s == kBaseBytes || s == kBaseBytes + kBankBytes;
}

void spu_save_state(uint8_t* dst) {
  spu_mix_to_now();
  if (!dst) return;
  Writer w{dst};
  walk_base(w, g_spu);
  if (g_spu.extra_bank) walk_bank(w, g_spu);
  uint32_t phase = uint32_t(sched_now() - g_spu.last_boundary);
  w.put(phase);
}

bool spu_load_state(const uint8_t* src, uint32_t length) {
  if (!src || !spu_state_size_valid(length)) return false;
  const bool bank = (length & ~4u) != kBaseBytes;
  const bool has_phase = (length & 4u) != 0;
  if (!s_scratch) s_scratch = new SpuState;
  SpuState& c = *s_scratch;
  copy_saved_fields(c, g_spu);
  Reader r{src};
  walk_base(r, c);
  if (bank) {
    walk_bank(r, c);
  } else {
    std::memset(c.mod_voice, 0, sizeof c.mod_voice);
    std::memset(c.mod_regs, 0, sizeof c.mod_regs);
    std::memset(c.mod_mode, 0, sizeof c.mod_mode);
  }
  c.extra_bank = bank ? 1 : 0;
  uint32_t phase = 0;
  if (has_phase) r.put(phase);

  // Every number that selects a bank, a mode, a sample or a sound-RAM address, checked before
  // anything of the live SPU changes.
  for (const SpuVoice& v : c.voice)
    if (!voice_ok(v)) return false;
  if (bank) {
    for (uint32_t n = 0; n < kSpuModVoices; ++n)
      if (!voice_ok(c.mod_voice[n]) || c.mod_mode[n] > 3) return false;
  }
  if (c.capture_pos > 0x3FE || c.transfer_addr >= kSpuRamSize || c.reverb_cur >= kSpuRamSize)
    return false;

  copy_saved_fields(g_spu, c);
  const uint64_t now = sched_now();
  const uint64_t into = has_phase ? phase % kSpuCyclesPerSample : 0;
  g_spu.last_boundary = now >= into ? now - into : now;
  g_spu.started = 1;
  g_spu.out_count = 0;
  g_spu.out_read = 0;
  return true;
}

void spu_state_digest(uint32_t out[3]) {
  if (!out) return;
  out[0] = out[1] = out[2] = 0;
  const uint32_t size = spu_state_size();
  if (s_digest.size() < size) s_digest.resize(size);
  spu_save_state(s_digest.data());
  const uint8_t* b = s_digest.data();
  out[0] = ~crc32_update(0xFFFFFFFFu, b, 512);
  out[1] = ~crc32_update(0xFFFFFFFFu, b + 512, kSpuVoices * 114);
  out[2] = ~crc32_update(0xFFFFFFFFu, b + 512 + kSpuVoices * 114, size - 512 - kSpuVoices * 114);
}
