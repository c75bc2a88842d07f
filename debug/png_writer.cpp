// PNG writer of the debug server and the capture mark.
//
// The writer does no compression (stored deflate blocks), so the file size is predictable.
#include "debug/png_writer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "debug/debug_internal.h"
#include "debug/guest_profile.h"
#include "debug/host_timing.h"
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"
#include "geometry/display_geometry.h"
#include "geometry/widescreen_mode.h"
#include "gpu/renderer.h"
#include "host/screenshot.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_threaded.h"

namespace {

// The single capture mark. frozen decides whether a new mark may be taken; the other fields
// describe the latest mark and stay readable after a release. wide_path holds the plain file name,
// without the folder.
struct CaptureMarkState {
  int frozen;
  uint64_t mark_frame;
  uint64_t mark_count;
  char wide_path[512];
  int wide_ok;
};
CaptureMarkState s_mark;

}  // namespace

// An IHDR chunk's data is 13 bytes by the PNG standard, so the caller passes the fields already
// packed in file order.
void png_write_ihdr(FILE* f, const uint8_t header[13]) { png_write_chunk(f, "IHDR", header, 13); }
void png_write_iend(FILE* f) { png_write_chunk(f, "IEND", nullptr, 0); }

// The size test comes before the casts because the shared writer takes int: a larger value would
// turn negative.
bool png_write_rgb(FILE* f, const uint8_t* rgb, uint32_t width, uint32_t height) {
  // The same stored-block writer the host's screenshots use.
  if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return false;
  return png_write_rgb24(f, rgb, int(width), int(height));
}

// ---- capture marks ------------------------------------------------------------------------------

const char* capture_wide_png(const char* path, int* out_width, int* out_height) {
  const int extra = ws_wide_extra_width();
  if (extra <= 0) return "native-wide not engaged (extra=0; need a wide game frame)";
  DisplayGeometry g{};
  get_display_geometry(&g);
  if (g.disabled || g.width == 0 || g.height == 0) return "display disabled";
  const int scale = renderer_get_scale() > 0 ? renderer_get_scale() : 1;
  // In a split view the local player's widened half is the picture.
  const int split = ws_split_view_width();
  // Without a split view the extra columns are added to the native width: 320 + 108 is 428, or 856
  // output pixels at scale 2.
  const int width = split > 0 ? split : int(g.width) + extra;
  const int x0 = split > 0 ? ws_split_view_origin_x() : int(g.display_x);
  const int y0 = int(g.display_y);
  const int height = int(g.height);
  const size_t w = size_t(width) * size_t(scale), h = size_t(height) * size_t(scale);
  // This buffer is not cleared, so it may be read only after the render call below has reported
  // success.
  std::unique_ptr<uint32_t[]> px(new (std::nothrow) uint32_t[w * h]);
  if (!px) return "alloc failed";
  if (renderer_render_wide_display(px.get(), int(w * 4), x0, y0, height) <= 0) return "no wide surface for displayed buffer";
  std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[w * h * 3]);
  if (!rgb) return "alloc failed";
  for (size_t i = 0; i < w * h; ++i) {
    rgb[3 * i] = uint8_t(px[i] >> 16);
    rgb[3 * i + 1] = uint8_t(px[i] >> 8);
    rgb[3 * i + 2] = uint8_t(px[i]);
  }
  FILE* f = std::fopen(path, "wb");
  if (!f) return "cannot open file";
  const bool ok = png_write_rgb(f, rgb.get(), uint32_t(w), uint32_t(h));
  // Closed before the result is looked at, so the error return does not leak the stream.
  std::fclose(f);
  if (!ok) return "png encode failed";
  // The sizes are set only on success, and either pointer may be null, as capture_mark_take passes
  // them.
  if (out_width) *out_width = int(w);
  if (out_height) *out_height = int(h);
  return nullptr;
}

// Records the frame and saves the picture first, then freezes the rings. A failed picture only
// clears wide_ok; the mark is still taken and the freeze still happens.
void capture_mark_take() {
  s_mark.mark_frame = host_frame_counter();
  ++s_mark.mark_count;
  // The host frame names the file: frame 1200 gives capture_mark_1200_wide.png. Marking twice
  // within one frame therefore reuses the name.
  std::snprintf(s_mark.wide_path, sizeof s_mark.wide_path, "capture_mark_%llu_wide.png",
                (unsigned long long)s_mark.mark_frame);
  char path[1024];
  std::snprintf(path, sizeof path, "%s/%s", debug_output_dir(), s_mark.wide_path);
  sync_cpu();
  s_mark.wide_ok = renderer_has_wide_display() && capture_wide_png(path, nullptr, nullptr) == nullptr ? 1 : 0;
  s_mark.frozen = 1;
  gl_sync_named("capture_mark");
  present_image_ring_set_frozen(1);
  gpu_timeline_set_paused(1);
}

// While a mark is held this changes nothing, so repeated triggers keep the first mark until a
// release.
int capture_mark_if_released() {
  if (s_mark.frozen) return s_mark.frozen;
  capture_mark_take();
  return s_mark.frozen;
}

int capture_mark_frozen() { return s_mark.frozen; }

// Every accepted op ends in the same status reply, and a missing op counts as "status". A "mark"
// while frozen leaves the frame and the count alone.
void debug_cmd_capture_mark(int id, const char* line) {
  char op[16];
  if (!arg_str(line, "op", op, sizeof op)) std::strcpy(op, "status");
  if (!std::strcmp(op, "mark")) {
    if (!s_mark.frozen) capture_mark_take();
  } else if (!std::strcmp(op, "release")) {
    // Only the freeze is undone, on the flag and on both rings that capture_mark_take stopped;
    // they must be released together.
    s_mark.frozen = 0;
    present_image_ring_set_frozen(0);
    gpu_timeline_set_paused(0);
  } else if (std::strcmp(op, "status") != 0) {
    return reply_error(id, "op must be status|mark|release");
  }
  char path[600];
  json_escape_into(path, sizeof path, s_mark.wide_path);
  // The GP0 ring bounds are not kept by this build ([0,0]); the display ring's are its oldest and
  // newest recorded frames.
  uint32_t ring_lo = 0, ring_hi = 0;
  display_ring_range(&ring_lo, &ring_hi);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("frozen", s_mark.frozen)
      .u64("mark_frame", s_mark.mark_frame).u64("count", s_mark.mark_count).str("wide_path", path)
      .i("wide_ok", s_mark.wide_ok).uints("display_ring", {uint32_t(ring_lo), uint32_t(ring_hi)})
      .uints("gp0_ring", {uint32_t(0u), uint32_t(0u)}).u64("frame", host_frame_counter()).raw("}"));
}
