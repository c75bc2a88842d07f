// The extra voice bank of mods: up to 31 ADPCM sample banks held outside sound RAM, and 24 more
// voices that play from them after the guest voices. A guest voice can also take its samples
// from a bank at its next key-on.
#include <cstdlib>
#include <cstring>

#include "spu_sio/spu_internal.h"

namespace {

constexpr uint32_t kBanks = 32;  // slot 0 stands for sound RAM

struct ModBank {
  uint8_t* data;
  uint32_t length;
};
ModBank s_banks[kBanks];

bool bank_loaded(uint32_t bank) { return bank >= 1 && bank < kBanks && s_banks[bank].data; }

void set_side(SpuVolumeSweep& s, uint16_t value) {
  if (!(value & 0x8000)) s.level = int16_t(uint16_t(value * 2));
  s.counter = 0;
}

}  // namespace

bool spu_mod_load_bank(uint32_t slot, const uint8_t* src, uint32_t length) {
  if (slot < 1 || slot >= kBanks || !src || length < 1 || length > kSpuRamSize || length % 16)
    return false;
  ModBank& b = s_banks[slot];
  // An occupied slot is never replaced: loading the same bank again is fine, other data is not.
  if (b.data) return b.length == length && std::memcmp(b.data, src, length) == 0;
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(length));
  if (!copy) return false;
  std::memcpy(copy, src, length);
  b.data = copy;
  b.length = length;
  return true;
}

bool spu_mod_set_voice_bank(uint32_t voice, uint32_t bank) {
  if (voice >= kSpuVoices || bank >= kBanks) return false;
  if (bank != 0 && !bank_loaded(bank)) return false;
  g_spu.voice[voice].pending_bank = bank;
  return true;
}

bool spu_mod_key_on(uint32_t n, uint32_t bank, const uint16_t* regs, uint32_t mode) {
  if (n >= kSpuModVoices || !bank_loaded(bank) || !regs || mode > 3) return false;
  spu_mix_to_now();
  g_spu.extra_bank = 1;
  std::memcpy(g_spu.mod_regs[n], regs, sizeof g_spu.mod_regs[n]);
  g_spu.mod_mode[n] = uint8_t(mode);
  SpuVoice& v = g_spu.mod_voice[n];
  std::memset(&v, 0, sizeof v);
  v.bank = bank;
  v.active = 1;
  v.cur_addr = (uint32_t(regs[kVRegStart]) * 8) & 0x7FFF0;
  v.repeat_addr = (uint32_t(regs[kVRegRepeat]) * 8) & 0x7FFF0;
  v.sample_idx = 28;
  v.env_phase = kEnvAttack;
  set_side(v.sweep[0], regs[kVRegVolL]);
  set_side(v.sweep[1], regs[kVRegVolR]);
  g_spu.key_on_count++;
  spu_log_event(kSpuEvKeyOn, kSpuVoices + n, v.cur_addr);
  return true;
}

void spu_mod_key_off(uint32_t mask) {
  spu_mix_to_now();
  for (uint32_t n = 0; n < kSpuModVoices; n++) {
    SpuVoice& v = g_spu.mod_voice[n];
    if (!(mask & (1u << n)) || !v.active) continue;
    spu_log_event(kSpuEvKeyOff, kSpuVoices + n, v.cur_addr);
    v.env_phase = kEnvRelease;
    v.env_counter = 0;
  }
}

bool spu_mod_set_volume(uint32_t n, int32_t left, int32_t right) {
  if (n >= kSpuModVoices) return false;
  spu_mix_to_now();
  g_spu.mod_regs[n][kVRegVolL] = uint16_t(left);
  g_spu.mod_regs[n][kVRegVolR] = uint16_t(right);
  set_side(g_spu.mod_voice[n].sweep[0], uint16_t(left));
  set_side(g_spu.mod_voice[n].sweep[1], uint16_t(right));
  return true;
}

uint32_t spu_mod_active_mask() {
  uint32_t m = 0;
  for (uint32_t n = 0; n < kSpuModVoices; n++)
    if (g_spu.mod_voice[n].active) m |= 1u << n;
  return m;
}

const uint8_t* spu_mod_bank_block(uint32_t bank, uint32_t address) {
  if (!bank_loaded(bank)) return nullptr;
  const ModBank& b = s_banks[bank];
  if (uint64_t(address) + 16 > b.length) return nullptr;
  return b.data + address;
}

void spu_mod_free_banks() {
  for (ModBank& b : s_banks) {
    std::free(b.data);
    b = ModBank{};
  }
}
