/*
 * Filters 32-bit frames in place, either averaging each with the one before or damping sudden
 * changes of the average colour. Both filters keep a Stored copy whose valid flag says whether its
 * pixels may be used; a new size clears it, so the next frame passes unchanged. The blend stores
 * frames as they came in, while the limiter stores what it put out, so its steps build on the
 * picture last shown. Nothing here locks, so one filter object must not be used by two threads at
 * once.
 */
#include "savestate/frame_filter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Per-byte floor((a + b) / 2) on whole words.
inline uint32_t half(uint32_t a, uint32_t b) { return (a & b) + (((a ^ b) >> 1) & 0x7F7F7F7Fu); }

inline uint32_t* row_at(uint32_t* px, int stride, int y) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(px) + size_t(y) * size_t(stride));
}

// stride counts bytes and may exceed 4 * w for padded rows; a negative one (bottom-up rows) is
// refused.
bool frame_ok(const void* rec, const uint32_t* px, int w, int h, int stride) {
  return rec && px && w > 0 && h > 0 && stride >= 4 * w;
}

// The stored copy of the last frame; it only grows.
struct Stored {
  uint32_t* buf = nullptr;
  uint64_t capacity = 0;
  int width = 0, height = 0;
  uint32_t valid = 0;

  bool matches(int w, int h) const { return buf && w == width && h == height; }
  bool prepare(int w, int h) {
    const uint64_t need = uint64_t(w) * uint64_t(h);
    if (need > capacity) {
      // A failed realloc leaves the old block and the size fields as they were, so buf still owns
      // its memory.
      auto* nb = static_cast<uint32_t*>(std::realloc(buf, need * 4));
      if (!nb) return false;
      buf = nb;
      capacity = need;
    }
    // valid is cleared even when the block did not move, because the old pixels may be laid out
    // for another width.
    width = w, height = h, valid = 0;
    return true;
  }
};

// The stored copy takes the pixel from before blending, so a frame affects only its successor and
// leaves no longer trail. 255 over 0 gives 127.
void blend_rows(uint32_t* px, int w, int h, int stride, uint32_t* stored, bool store) {
  for (int y = 0; y < h; ++y) {
    uint32_t* r = row_at(px, stride, y);
    uint32_t* s = stored + size_t(y) * size_t(w);
    int x = 0;
    for (; x + 4 <= w; x += 4) {
      const uint32_t c0 = r[x], c1 = r[x + 1], c2 = r[x + 2], c3 = r[x + 3];
      r[x] = half(c0, s[x]), r[x + 1] = half(c1, s[x + 1]), r[x + 2] = half(c2, s[x + 2]), r[x + 3] = half(c3, s[x + 3]);
      if (store) s[x] = c0, s[x + 1] = c1, s[x + 2] = c2, s[x + 3] = c3;
    }
    for (; x < w; ++x) {
      const uint32_t c = r[x];
      r[x] = half(c, s[x]);
      if (store) s[x] = c;
    }
  }
}

void copy_in(uint32_t* stored, const uint32_t* px, int w, int h, int stride) {
  for (int y = 0; y < h; ++y)
    std::memcpy(stored + size_t(y) * size_t(w), row_at(const_cast<uint32_t*>(px), stride, y), size_t(w) * 4);
}

}  // namespace

struct FrameBlend {
  Stored st;
};

struct FlashLimiter {
  Stored st;
  uint32_t threshold = 12;
  int32_t out_avg[3] = {};
  int32_t in_avg[3] = {};
  int32_t consecutive = 0;
  uint32_t direction = 0;
  int32_t hold = 0;
  uint64_t analysed = 0, attenuated = 0, flashes = 0;
  int32_t largest = 0;
};

FrameBlend* frame_blend_create() { return new (std::nothrow) FrameBlend; }

void frame_blend_destroy(FrameBlend* b) {
  if (!b) return;
  std::free(b->st.buf);
  delete b;
}

void frame_blend_reset(FrameBlend* b) {
  if (b) b->st.valid = 0;
}

int frame_blend_apply(FrameBlend* b, uint32_t* px, int w, int h, int stride) {
  if (!frame_ok(b, px, w, h, stride)) return 0;
  if ((!b->st.matches(w, h) || !b->st.valid) && !b->st.prepare(w, h)) return 0;
  const int was = int(b->st.valid);
  if (was) blend_rows(px, w, h, stride, b->st.buf, true);
  else copy_in(b->st.buf, px, w, h, stride);
  b->st.valid = 1;
  return was;
}

// Blends without storing the frame, so repeated calls use the same predecessor; only
// frame_blend_apply makes it valid.
int frame_blend_with_previous(FrameBlend* b, uint32_t* px, int w, int h, int stride) {
  if (!frame_ok(b, px, w, h, stride)) return 0;
  if (b->st.matches(w, h) && b->st.valid) {
    blend_rows(px, w, h, stride, b->st.buf, false);
    return 1;
  }
  b->st.prepare(w, h);
  return 0;
}

FlashLimiter* flash_limiter_create() { return new (std::nothrow) FlashLimiter; }

void flash_limiter_destroy(FlashLimiter* f) {
  if (!f) return;
  std::free(f->st.buf);
  delete f;
}

void flash_limiter_set_threshold(FlashLimiter* f, int v) {
  if (f) f->threshold = uint32_t(std::clamp(v, 0, 255));
}

int flash_limiter_threshold(const FlashLimiter* f) { return f ? int(f->threshold) : 0; }

// Keeps the threshold, the counters and the averages; the averages have no effect until a new
// frame has set valid.
void flash_limiter_reset(FlashLimiter* f) {
  if (!f) return;
  f->st.valid = 0;
  f->consecutive = 0;
  f->direction = 0;
  f->hold = 0;
}

namespace {

// Channel averages over every fourth pixel of every second row.
void measure(const uint32_t* px, int w, int h, int stride, int32_t out[3]) {
  uint64_t sum[3] = {}, n = 0;
  for (int y = 0; y < h; y += 2) {
    const uint32_t* r = row_at(const_cast<uint32_t*>(px), stride, y);
    for (int x = 0; x < w; x += 4, ++n) {
      sum[0] += r[x] & 255, sum[1] += (r[x] >> 8) & 255, sum[2] += (r[x] >> 16) & 255;
    }
  }
  // n is at least 1, because frame_ok demands a positive size and pixel 0 of row 0 is sampled.
  for (int c = 0; c < 3; ++c) out[c] = int32_t(sum[c] / n);
}

}  // namespace

int flash_limiter_apply(FlashLimiter* f, uint32_t* px, int w, int h, int stride) {
  if (!frame_ok(f, px, w, h, stride) || f->threshold == 0) return 0;
  if (!f->st.matches(w, h)) {
    if (!f->st.prepare(w, h)) return 0;
    flash_limiter_reset(f);
  }
  ++f->analysed;
  int32_t c[3];
  measure(px, w, h, stride, c);
  const int32_t thr = int32_t(f->threshold);
  if (f->st.valid) {
    int32_t d[3], D = 0;
    for (int i = 0; i < 3; ++i) d[i] = c[i] - f->in_avg[i], D = std::max(D, std::abs(d[i]));
    f->largest = std::max(f->largest, D);
    const int32_t sum = d[0] + d[1] + d[2];
    // 1 is brighter, 255 darker, and 0 a change whose channels cancel, such as red +20 with green
    // -20, which sets no direction.
    const uint32_t dir = sum > 0 ? 1 : sum < 0 ? 255 : 0;
    bool restarted = false;
    if (dir && D >= thr) {
      // Only a large step against the last direction counts. During a hold it renews the hold
      // without adding to flashes, so one long flicker counts once.
      if (f->direction && f->direction != dir) {
        if (f->hold <= 0) ++f->flashes;
        f->hold = 44;
        restarted = true;
      }
      f->direction = dir;
    }
    if (!restarted && f->hold > 0) --f->hold;
  }
  // Taken from the untouched input, so the damping below cannot hide a flicker from the next
  // frame's test.
  std::memcpy(f->in_avg, c, sizeof c);

  int32_t G = 0;
  for (int i = 0; i < 3; ++i) G = std::max(G, std::abs(c[i] - f->out_avg[i]));
  // A single cut is damped for two frames at most and then shown as it is; during a hold, every
  // frame too far from the last output is damped.
  if (f->st.valid && G > thr && (f->consecutive < 2 || f->hold > 0)) {
    // The share of the step, in 256ths, that moves the average by about thr. With thr 12, black
    // before and grey 100 now, G is 100, wgt is 30 and a pixel becomes 0 + (100 * 30 >> 8) = 11;
    // the next frame reaches 22.
    const int32_t wgt = std::clamp(thr * 256 / G, 1, 255);
    for (int y = 0; y < h; ++y) {
      uint32_t* r = row_at(px, stride, y);
      uint32_t* s = f->st.buf + size_t(y) * size_t(w);
      for (int x = 0; x < w; ++x) {
        const uint32_t p = r[x], q = s[x];
        uint32_t o = p & 0xFF000000u;
        for (int sh = 0; sh < 24; sh += 8) {
          const int32_t sv = int32_t((q >> sh) & 255), cv = int32_t((p >> sh) & 255);
          o |= uint32_t((sv + (((cv - sv) * wgt) >> 8)) & 255) << sh;
        }
        r[x] = s[x] = o;
      }
    }
    ++f->consecutive;
    ++f->attenuated;
    measure(px, w, h, stride, f->out_avg);
    return 1;
  }
  f->consecutive = 0;
  copy_in(f->st.buf, px, w, h, stride);
  std::memcpy(f->out_avg, c, sizeof c);
  f->st.valid = 1;
  return 0;
}

void flash_limiter_stats(const FlashLimiter* f, FlashLimiterStats* st) {
  if (!st) return;
  *st = FlashLimiterStats{};
  if (!f) return;
  st->frames_analysed = f->analysed;
  st->frames_attenuated = f->attenuated;
  st->flashes_detected = f->flashes;
  st->largest_change = uint32_t(f->largest);
  st->hold_active = f->hold > 0;
}
