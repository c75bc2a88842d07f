// SPU envelopes (ADSR), volume sweeps and the noise generator. All three share one rate rule: a
// 7-bit speed selects a step and a counter increment; the step is applied whenever the 15-bit
// counter overflows.
#include "spu_sio/spu_internal.h"

namespace {

struct RateParams {
  int32_t speed;
  int32_t basis;  // step basis: 7 - (s & 3) increasing, (s & 3) - 8 or -8 decreasing
  bool decrease;
  bool exponential;
  bool top_speed;  // the field's highest speed: the increment stays 0, the level never moves
};

// The step and the counter increment of the rate rule at magnitude m.
inline void rate_step(const RateParams& p, int32_t m, int32_t* step_out, uint32_t* inc_out) {
  const int32_t s = p.speed;
  int32_t step;
  uint32_t inc;
  if (s < 44) {
    step = p.basis * (1 << ((47 - s) / 4));
    inc = 0x8000;
  } else if (s <= 47) {
    step = p.basis;
    inc = 0x8000;
  } else {
    step = p.basis;
    inc = 0x8000u >> ((s - 44) / 4);
  }
  if (p.exponential) {
    if (p.decrease) {
      step = (step * m) >> 15;
    } else if ((m & 0x7FFF) >= 0x6000) {
      if (s < 40) {
        step >>= 2;
      } else if (s <= 43) {
        step >>= 1;
        inc >>= 1;
      } else {
        inc >>= 2;
      }
    }
  }
  if (inc == 0 && !p.top_speed) inc = 1;
  *step_out = step;
  *inc_out = inc;
}

// Applies the rate rule to magnitude m with its counter; returns true when a step was applied
// and leaves the new magnitude (0..0x7FFF) in *m.
bool rate_tick(const RateParams& p, int32_t* m, uint32_t* counter) {
  int32_t step;
  uint32_t inc;
  rate_step(p, *m, &step, &inc);
  *counter += inc;
  if (!(*counter & 0x8000)) return false;
  *counter = 0;
  int32_t level = *m + step;
  *m = level < 0 ? 0 : (level > 0x7FFF ? 0x7FFF : level);
  return true;
}

RateParams envelope_params(uint8_t phase, uint16_t lo, uint16_t hi) {
  RateParams p{};
  switch (phase) {
    case kEnvAttack:
      p.speed = (lo >> 8) & 0x7F;
      p.basis = 7 - (p.speed & 3);
      p.exponential = lo & 0x8000;
      p.top_speed = p.speed == 127;
      break;
    case kEnvDecay:
      p.speed = ((lo >> 4) & 0xF) * 4;
      p.basis = -8;
      p.decrease = true;
      p.exponential = true;
      break;
    case kEnvSustain:
      p.speed = (hi >> 6) & 0x7F;
      p.decrease = hi & 0x4000;
      p.basis = p.decrease ? (p.speed & 3) - 8 : 7 - (p.speed & 3);
      p.exponential = hi & 0x8000;
      p.top_speed = p.speed == 127;
      break;
    default:  // release
      p.speed = (hi & 0x1F) * 4;
      p.basis = -8;
      p.decrease = true;
      p.exponential = hi & 0x20;
      p.top_speed = p.speed > 123;
      break;
  }
  return p;
}

}  // namespace

namespace {

// One envelope tick with the rate parameters of its phase; returns them for the phase it ends in.
inline RateParams envelope_tick(SpuVoice& v, uint16_t lo, uint16_t hi) {
  if (v.env_phase == kEnvAttack && v.env == 0x7FFF) v.env_phase = kEnvDecay;
  RateParams p = envelope_params(v.env_phase, lo, hi);
  int32_t m = v.env;
  uint32_t counter = uint32_t(v.env_counter);
  const bool stepped = rate_tick(p, &m, &counter);
  v.env = int16_t(m);
  v.env_counter = int32_t(counter);
  if (v.env_phase == kEnvDecay) {
    const uint32_t sustain = ((lo & 0xFu) + 1) * 0x800;
    if (stepped && uint32_t(uint16_t(v.env)) < sustain) {
      v.env_phase = kEnvSustain;
      p = envelope_params(kEnvSustain, lo, hi);
    }
    return p;
  }
  if (v.env_phase == kEnvRelease && v.env == 0) v.active = 0;
  return p;
}

}  // namespace

void spu_envelope_tick(SpuVoice& v, uint16_t lo, uint16_t hi) { envelope_tick(v, lo, hi); }

SpuEnvelopeRate spu_envelope_tick_rate(SpuVoice& v, uint16_t lo, uint16_t hi) {
  const RateParams p = envelope_tick(v, lo, hi);
  SpuEnvelopeRate r{};
  if (v.env_phase == kEnvAttack && v.env == 0x7FFF) return r;
  rate_step(p, v.env, &r.step, &r.inc);
  r.known = true;
  r.linear = !p.exponential;
  return r;
}

void spu_volume_sweep(SpuVolumeSweep& s, uint16_t reg) {
  const bool negative = reg & 0x1000;
  int32_t m;
  if (!negative) m = s.level > 0 ? s.level : 0;
  else if (s.level > 0) m = 0;
  else if (s.level == -0x8000) m = 0x7FFF;
  else m = -s.level;

  RateParams p{};
  p.speed = reg & 0x7F;
  p.decrease = reg & 0x2000;
  p.exponential = reg & 0x4000;
  p.basis = p.decrease ? (p.speed & 3) - 8 : 7 - (p.speed & 3);
  p.top_speed = p.speed == 127;
  if (rate_tick(p, &m, &s.counter)) s.level = int16_t(negative ? -m : m);
}

void spu_noise_tick(uint16_t ctrl) {
  const int32_t step = ((ctrl >> 8) & 3) + 4;
  const int32_t reload = 0x20000 >> ((ctrl >> 10) & 0xF);
  g_spu.noise_counter -= step;
  if (g_spu.noise_counter >= 0) return;
  const uint16_t l = g_spu.noise_lfsr;
  const uint16_t bit = ~((l >> 15) ^ (l >> 12) ^ (l >> 11) ^ (l >> 10)) & 1;
  g_spu.noise_lfsr = uint16_t((l << 1) | bit);
  g_spu.noise_counter += reload;
  if (g_spu.noise_counter < 0) g_spu.noise_counter += reload;
}
