// Display geometry from the GPU display registers.
#include "geometry/display_geometry.h"

#include <algorithm>

#include "gpu/gpu_state.h"

namespace {

// Indexed by horizontal resolution 1.
constexpr uint32_t kNominalWidth[4] = {256, 320, 512, 640};
constexpr uint32_t kClocksPerPixel[4] = {10, 8, 5, 4};
constexpr uint32_t kWidth368 = 368, kClocks368 = 7;
constexpr uint32_t kMaxWidth = 640;

struct VideoStandard {
  int32_t lo;           // first visible scanline
  int32_t hi;           // last visible scanline bound
  int32_t centre_sum;   // Y1 + Y2 of a centred picture
  uint32_t lines;       // frame lines
  uint32_t lines_480;   // frame lines in 480-line mode
};
constexpr VideoStandard kNtsc = {16, 256, 272, 240, 480};
constexpr VideoStandard kPal = {20, 308, 326, 288, 576};

uint32_t picture_width(const DisplayRegisters& r) {
  const uint32_t clocks = r.hres2 ? kClocks368 : kClocksPerPixel[r.hres1 & 3];
  const uint32_t nominal = r.hres2 ? kWidth368 : kNominalWidth[r.hres1 & 3];
  // An empty or reversed range has no width to measure, and the unsigned subtraction below would
  // wrap, so the mode's nominal width stands in.
  if (r.x1 >= r.x2) return std::min(nominal, kMaxWidth);
  // Rounds to the nearest multiple of 4, halves upward: 2560 clocks at 8 per pixel are 320 and
  // stay 320; 318 becomes 320 and 317 becomes 316.
  const uint32_t w = ((r.x2 - r.x1) / clocks + 2) & ~3u;
  return w == 0 ? 4 : std::min(w, kMaxWidth);
}

}  // namespace

void display_geometry_from_registers(const DisplayRegisters& r, DisplayGeometry* out) {
  out->display_x = r.display_x;
  out->display_y = r.display_y;
  out->depth24 = r.depth24 ? 1 : 0;
  out->disabled = r.disabled ? 1 : 0;
  out->width = picture_width(r);

  const VideoStandard& vs = r.pal ? kPal : kNtsc;
  const bool lines480 = r.vres != 0;
  uint32_t height, frame_lines, top = 0, cut = 0;
  int32_t offset = 0;
  bool usable = false;
  if (r.y1 >= r.y2) {
    // Unusable range: a standard NTSC-sized picture whatever the standard.
    height = 240;
    frame_lines = lines480 ? 480 : 240;
  } else {
    const int32_t y1 = (int32_t)r.y1, y2 = (int32_t)r.y2;
    // Both ends are clamped to the visible scanlines. NTSC 10 to 250 becomes 16 to 250: height
    // 234, top 0, cut 6 and offset (266 - 272) / 2 = -3.
    const int32_t y1c = std::min(std::max(y1, vs.lo), vs.hi);
    const int32_t y2c = std::min(std::max(y2, vs.lo), vs.hi);
    frame_lines = lines480 ? vs.lines_480 : vs.lines;
    // A range wholly above or below the visible lines collapses here; usable stays false, so the
    // offset is 0 too.
    if (y1c >= y2c) {
      height = 0;
    } else {
      height = (uint32_t)(y2c - y1c);
      top = (uint32_t)(y1c - vs.lo);
      cut = y1 < vs.lo ? (uint32_t)(vs.lo - y1) : 0;
      offset = (y1c + y2c - vs.centre_sum) / 2;  // truncates toward zero
      usable = true;
    }
  }
  if (lines480) {
    height *= 2;
    // Only the 24-bit branch below reads top and cut, so 15-bit pictures leave them undoubled.
    if (out->depth24) {
      top *= 2;
      cut *= 2;
    }
  }

  if (!out->depth24) {
    // A full PAL picture doubles to 576 lines, more than the 512 lines of VRAM.
    if (lines480 && height > 512) height = 512;
    out->height = out->frame_height = height;
    out->frame_top = 0;
    out->cut_top = 0;
  } else {
    // Capping top at frame_lines keeps the unsigned frame_lines - t below from wrapping.
    const uint32_t t = std::min(top, frame_lines);
    out->height = t >= frame_lines ? 0 : std::min(frame_lines - t, height);
    out->frame_height = frame_lines;
    out->frame_top = t;
    out->cut_top = cut;
  }
  out->screen_offset_y = usable ? (lines480 ? offset * 2 : offset) : 0;
}

void get_display_geometry(DisplayGeometry* out) {
  DisplayRegisters r;
  r.display_x = g_gpu.display_area_x;
  r.display_y = g_gpu.display_area_y;
  r.x1 = g_gpu.h_display_x1;
  r.x2 = g_gpu.h_display_x2;
  r.y1 = g_gpu.v_display_y1;
  r.y2 = g_gpu.v_display_y2;
  r.hres1 = g_gpu.hres1;
  r.hres2 = g_gpu.hres2;
  r.vres = g_gpu.vres;
  r.pal = g_gpu.video_mode;
  r.depth24 = g_gpu.display_depth;
  r.disabled = g_gpu.display_disabled;
  display_geometry_from_registers(r, out);
}
