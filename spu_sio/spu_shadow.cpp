// The shadow mix: the voices rendered again from the mixer's per-sample capture with cubic
// (Catmull-Rom) interpolation in floating point instead of the console's Gaussian table. It
// replaces the canonical output only while a verifier finds that it tracks the canonical mix
// (correlation and loudness of their envelopes over windows of 65,536 samples); when it stops
// tracking, the canonical mix returns and the reason is printed once. Reverb and CD audio are not
// part of the shadow, so material that relies on them keeps the canonical mix.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env_table.h"
#include "spu_sio/spu_internal.h"

namespace {

// Each batch, a record per sample is filled through spu_shadow_capture_begin, and spu_shadow
// renders those records to floating-point stereo. Both mixes then pass through
// spu_shadow_monitor_feed, which thins them to envelope points and has analyse judge each full
// window. The verdicts move s_mon.active through good_window and bad_window, and that flag decides
// whether spu_shadow overwrites the batch. The state is static and unlocked. spu_shadow_reset has
// to run before the first batch, because a zeroed gain would render silence.
constexpr uint32_t kWindow = 1024;
constexpr uint32_t kDecimate = 64;
// One-pole smoothing: each sample moves an envelope 0.75% of the way to the new magnitude, a time
// constant of about 133 samples.
constexpr float kFollow = 0.0075f;

struct Monitor {
  float env[4];  // canonical left/right, shadow left/right
  uint32_t decimation;
  float canon[kWindow][2], shadow[kWindow][2];
  uint32_t fill;
  float gain;
  int calibrated;
  float ratios[3];
  uint32_t ratio_count;
  int active;
  int32_t misses;
  // Counts good windows while inactive; a bad window clears it, whereas a quiet or calibrating one
  // leaves it alone.
  int32_t good_windows;
  // Good windows required before the shadow takes over: 1 after a reset, then 2, 4, 8 and at most
  // 16 as degrades accumulate.
  uint32_t needed_good;
  uint64_t degrades;
  float last_corr, last_ratio;
  char reason[160];
};

Monitor s_mon;
SpuShadowStatus s_status;
SpuShadowRecord s_capture[kSpuBatchFrames];
uint32_t s_capture_count;
bool s_default_on;
int s_decision = -1;  // cached: -1 not decided

void monitor_reset() {
  std::memset(&s_mon, 0, sizeof s_mon);
  s_mon.gain = 1.0f;
  s_mon.needed_good = 1;
}

// Pearson correlation of canonical points 56..1023 with shadow points lag..lag+967 of one channel;
// false when either series has no variance.
bool pearson(uint32_t ch, uint32_t lag, double* r) {
  // Leaves room for the largest lag: 968 points starting at 56 end exactly at the window's last
  // point. Lag 56 pairs equal times, while lag 0 pairs each canonical point with a shadow point 56
  // earlier, which is 3,584 samples.
  constexpr uint32_t kPoints = kWindow - 56;
  double mc = 0, ms = 0;
  for (uint32_t i = 0; i < kPoints; ++i) {
    mc += s_mon.canon[56 + i][ch];
    ms += s_mon.shadow[lag + i][ch];
  }
  mc /= kPoints;
  ms /= kPoints;
  double sxy = 0, sxx = 0, syy = 0;
  for (uint32_t i = 0; i < kPoints; ++i) {
    const double x = s_mon.canon[56 + i][ch] - mc, y = s_mon.shadow[lag + i][ch] - ms;
    sxy += x * y;
    sxx += x * x;
    syy += y * y;
  }
  if (sxx <= 1e-12 || syy <= 1e-12) return false;
  *r = sxy / std::sqrt(sxx * syy);
  return true;
}

void good_window() {
  Monitor& m = s_mon;
  if (m.active) {
    // A good window forgives one earlier miss, so scattered bad windows do not add up to a
    // degrade.
    if (m.misses > 0) --m.misses;
  } else if (uint32_t(++m.good_windows) >= m.needed_good) {
    m.active = 1;
    m.misses = 0;
  }
}

void bad_window(float l, float u) {
  Monitor& m = s_mon;
  if (!m.active) {
    m.good_windows = 0;
    return;
  }
  // Two outstanding misses are tolerated; the next bad window switches the shadow off.
  if (m.misses >= 2) {
    std::snprintf(m.reason, sizeof m.reason,
                  "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported "
                  "feature)",
                  double(l), double(u));
    m.needed_good = m.needed_good * 2 > 16 ? 16 : m.needed_good * 2;
    m.active = 0;
    m.good_windows = 0;
    m.misses = 0;
    m.degrades += 1;
  } else {
    m.misses += 1;
  }
}

void analyse() {
  Monitor& m = s_mon;
  double c[2] = {0, 0}, s[2] = {0, 0};
  for (uint32_t i = 0; i < kWindow; ++i)
    for (uint32_t ch = 0; ch < 2; ++ch) {
      c[ch] += m.canon[i][ch];
      s[ch] += m.shadow[i][ch];
    }
  for (uint32_t ch = 0; ch < 2; ++ch) {
    c[ch] /= kWindow;
    s[ch] /= kWindow;
  }
  const double t = (c[0] + c[1]) / 2;
  // Returning here leaves the counters and the last reported figures as they were, and keeps the
  // division below away from zero.
  if (t < 0.002) return;  // quiet: no verdict
  const float u = float((s[0] + s[1]) / 2 / t);

  double flat = 0;
  for (uint32_t i = 0; i < kWindow; ++i)
    for (uint32_t ch = 0; ch < 2; ++ch) {
      const double dv = m.canon[i][ch] - c[ch];
      flat += dv * dv;
    }
  float l;
  bool counted = true;
  // A steady canonical envelope has no shape to correlate, so correlation counts as perfect and
  // the level ratio alone decides.
  if (flat / kWindow <= 1e-10) {
    l = 1.0f;
  } else {
    counted = false;
    double best = 0;
    // Tries 29 alignments and keeps the best, so a canonical mix that trails the shadow is not
    // mistaken for a mismatch.
    for (int32_t lag = 56; lag >= 0; lag -= 2) {
      double sum = 0;
      int n = 0;
      for (uint32_t ch = 0; ch < 2; ++ch) {
        double r;
        if (pearson(ch, uint32_t(lag), &r)) {
          sum += r;
          ++n;
        }
      }
      if (n == 0) continue;
      const double v = sum / n;
      if (!counted || v > best) best = v;
      counted = true;
    }
    l = counted ? float(best) : 0.0f;
  }
  m.last_corr = l;
  m.last_ratio = u;
  if (!counted) {
    bad_window(l, u);
    return;
  }

  // Until calibrated, a well-correlated window with the wrong loudness may correct the gain
  // instead of counting as a miss. At most six such ratios are collected; after that the ordinary
  // limits apply.
  if (!m.calibrated && l >= 0.7f) {
    if (u < 0.2f || u > 5.0f) return bad_window(l, u);
    if (u >= 0.85f && u <= 1.15f) return good_window();
    if (m.ratio_count < 6) {
      m.ratios[m.ratio_count % 3] = u;
      ++m.ratio_count;
      if (m.ratio_count >= 3) {
        const float mean = (m.ratios[0] + m.ratios[1] + m.ratios[2]) / 3;
        bool close = true;
        // The last three ratios must lie within 10% of their mean. For example, 0.48, 0.50 and
        // 0.52 average 0.50, so a gain of 1 becomes 2 and later windows should measure close to 1.
        for (float r : m.ratios) close &= std::fabs(r - mean) <= 0.1f * mean;
        if (close) {
          float g = m.gain / mean;
          m.gain = g < 0.25f ? 0.25f : (g > 4.0f ? 4.0f : g);
          m.calibrated = 1;
          m.misses = 0;
        }
      }
      return;
    }
    if (u < 0.55f) return bad_window(l, u);
    if (u <= 1.6f) return good_window();
    return bad_window(l, u);
  }
  if (u < 0.55f || u > 1.6f) return bad_window(l, u);
  if (l >= 0.5f) return good_window();
  bad_window(l, u);
}

}  // namespace

void spu_shadow_monitor_feed(float cl, float cr, float sl, float sr) {
  Monitor& m = s_mon;
  const float x[4] = {cl, cr, sl, sr};
  for (int i = 0; i < 4; ++i) m.env[i] += (std::fabs(x[i]) - m.env[i]) * kFollow;
  if (++m.decimation < kDecimate) return;
  m.decimation = 0;
  m.canon[m.fill][0] = m.env[0];
  m.canon[m.fill][1] = m.env[1];
  m.shadow[m.fill][0] = m.env[2];
  m.shadow[m.fill][1] = m.env[3];
  // The window is judged before fill returns to zero; without that reset the next point would land
  // past the arrays.
  if (++m.fill == kWindow) {
    analyse();
    m.fill = 0;
  }
}

void spu_set_shadow_default(bool on) {
  s_default_on = on;
  // Drops the cached decision so the next query reads the environment again, which still takes
  // precedence over this default.
  s_decision = -1;
}

bool spu_shadow_enabled() {
  if (s_decision < 0) {
    const char* e = env_raw(EnvVar::PSX_AUDIO_SHADOW);
    // The e[0] test is needed because strchr also finds the terminating zero, which would turn an
    // empty value into a yes.
    if (e) s_decision = e[0] && std::strchr("1oOtTyY", e[0]) ? 1 : 0;
    else s_decision = s_default_on ? 1 : 0;
  }
  return s_decision == 1;
}

void spu_shadow_reset() {
  monitor_reset();
  std::memset(&s_status, 0, sizeof s_status);
  s_status.enabled = spu_shadow_enabled() ? 1 : 0;
  s_status.gain = 1.0f;
  s_capture_count = 0;
}

SpuShadowRecord* spu_shadow_capture_begin(uint32_t count) {
  if (!spu_shadow_enabled()) {
    // Clearing the count makes spu_shadow leave the batch alone instead of rendering stale
    // records.
    s_capture_count = 0;
    return nullptr;
  }
  if (count > kSpuBatchFrames) count = kSpuBatchFrames;
  // Zeroed records have enable and valid clear, so entries the caller does not fill render as
  // silence.
  std::memset(s_capture, 0, sizeof(SpuShadowRecord) * count);
  s_capture_count = count;
  return s_capture;
}

const SpuShadowRecord* spu_shadow_capture_buffer() { return s_capture; }
uint32_t spu_shadow_capture_count() { return s_capture_count; }

void spu_shadow(int16_t* batch, uint32_t count) {
  if (!spu_shadow_enabled() || !batch || count == 0 || s_capture_count == 0) return;
  // Samples beyond the captured count keep the canonical mix.
  const uint32_t n = s_capture_count < count ? s_capture_count : count;
  static float shadow[kSpuBatchFrames][2];
  for (uint32_t i = 0; i < n; ++i) {
    const SpuShadowRecord& rec = s_capture[i];
    if (!rec.enable) {
      shadow[i][0] = shadow[i][1] = 0;
    } else {
      float left = 0, right = 0;
      for (const SpuShadowEntry& e : rec.voice) {
        if (!e.valid) continue;
        const float p0 = e.taps[0], p1 = e.taps[1], p2 = e.taps[2], p3 = e.taps[3], t = e.t;
        // The curve passes through p1 at t = 0 and p2 at t = 1; taps 0, 100, 200, 300 at t = 0.5
        // give 150.
        const float c =
            p1 + t * (0.5f * (p2 - p0) +
                      t * ((p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3) +
                           t * (1.5f * p1 - 0.5f * p0 - 1.5f * p2 + 0.5f * p3)));
        const float v = (c / 32768.0f) * (float(e.env) / 32768.0f);
        left += v * (float(e.vol_l) / 16384.0f);
        right += v * (float(e.vol_r) / 16384.0f);
      }
      shadow[i][0] = (float(rec.main_l) / 16384.0f) * left * s_mon.gain;
      shadow[i][1] = (float(rec.main_r) / 16384.0f) * right * s_mon.gain;
    }
  }
  const int was_active = s_mon.active;
  // The monitor must see the batch before it is overwritten below, or the shadow would be compared
  // with itself.
  for (uint32_t i = 0; i < n; ++i)
    spu_shadow_monitor_feed(batch[2 * i] / 32768.0f, batch[2 * i + 1] / 32768.0f, shadow[i][0],
                            shadow[i][1]);
  s_status.enabled = 1;
  s_status.active = uint32_t(s_mon.active);
  s_status.degrades = s_mon.degrades;
  s_status.correlation = s_mon.last_corr;
  s_status.level_ratio = s_mon.last_ratio;
  s_status.gain = s_mon.gain;
  if (was_active && !s_mon.active && s_mon.reason[0]) {
    std::memcpy(s_status.reason, s_mon.reason, sizeof s_status.reason);
    std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 %s\n",
                 s_mon.reason);
    s_mon.reason[0] = '\0';
  }
  // Uses the state after feeding, so a verdict reached partway through applies to the whole batch,
  // including its earlier samples.
  if (!s_mon.active) return;
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t ch = 0; ch < 2; ++ch) {
      float v = shadow[i][ch] * 32768.0f;
      // Summed voices and gain can exceed full scale, and converting an out-of-range float to
      // int16_t is undefined.
      v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
      batch[2 * i + ch] = int16_t(v);
    }
}

void spu_shadow_get_status(SpuShadowStatus* out) {
  if (out) *out = s_status;
}
