// Picture commands: screenshots at native and internal resolution, the wide surfaces, a VRAM area
// dump, the on-screen text layer and the host's present shot; and VRAM peeks through the renderer
// and the OpenGL back end's coherence read-outs.
//
// Every file goes into the debug output folder under a plain name (debug_out_open). The OpenGL
// and Vulkan back ends run on the emulation thread, which is where these handlers run, so their
// read-backs (sync_cpu, vk_download_vram, the surface peek, the diff) are called directly.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "debug/debug_internal.h"
#include "debug/json_fields.h"
#include "debug/png_writer.h"
#include "debug/request.h"
#include "debug/server.h"
#include "geometry/display_geometry.h"
#include "geometry/widescreen_mode.h"
#include "gpu/display_profile.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "host/screenshot.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_pgxp.h"
#include "debug/vk_optional.h"
#include "savestate/osd.h"

namespace {

// The largest wide surface a capture reads, in pixels (one 1 GiB buffer).
constexpr uint64_t kWideCapMax = 268435455;

// The request's "path" (a plain name, `def` when absent) into name; false after answering the
// refusal.
bool picture_name(int id, const char* line, const char* def, char* name, size_t size) {
  // The default name goes through the same plain-name check as a supplied one. The refusal has
  // already been sent when this returns false, so callers return at once without a second reply.
  if (!arg_str(line, "path", name, size)) std::snprintf(name, size, "%s", def);
  if (debug_plain_file_name(name)) return true;
  reply_error(id, kDebugBadPathError);
  return false;
}

// Returns an owned string, so the c_str() taken from it inside a reply expression lives until that
// whole expression has finished.
std::string escaped(const char* text) {
  char buf[600];
  json_escape_into(buf, sizeof buf, text);
  return buf;
}

// Writes rgb (width x height) as `name` in the output folder; null on success, else the error.
const char* write_png(const char* name, const uint8_t* rgb, uint32_t width, uint32_t height) {
  // The result points at string literals, so callers may pass it straight to reply_error without
  // copying or freeing it. A failed encode and a failed commit give the same text.
  DebugOutFile out;
  if (!debug_out_open(name, &out)) return "cannot open file";
  const bool ok = png_write_rgb(out.f, rgb, width, height);
  // The commit runs after a failed encode too, and is told of the failure through ok.
  if (!debug_out_commit(&out, ok)) return "png encode failed";
  return nullptr;
}

// Pixels hold red in bits 16-23, green in 8-15 and blue in 0-7; the top byte is dropped. For
// example 0xFF336699 becomes the bytes 33 66 99. The destination needs 3 * n bytes.
void to_rgb(const uint32_t* px, size_t n, uint8_t* rgb) {
  for (size_t i = 0; i < n; ++i) {
    rgb[3 * i] = uint8_t(px[i] >> 16);
    rgb[3 * i + 1] = uint8_t(px[i] >> 8);
    rgb[3 * i + 2] = uint8_t(px[i]);
  }
}

template <class T>
std::unique_ptr<T[]> buffer(size_t n) {
  // The trailing () zero-fills the array, so pixels a back end leaves unwritten come out as 0
  // instead of stray memory. Failure gives null rather than an exception, and callers answer
  // "alloc failed".
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

// The GPU-side VRAM made visible to the CPU-side reads (each back end's read-back does nothing
// while it is not the active one).
void sync_vram() {
  sync_cpu();
  vk_download_vram();
}

// Native screenshot of the displayed picture (at most 640 x 512).
void screenshot_file(int id, const char* line) {
  DisplayGeometry g{};
  get_display_geometry(&g);
  if (g.disabled || g.width == 0 || g.height == 0) return reply_error(id, "display disabled");
  // The read-back has to come before the pixel loop, which reads the CPU-side shadow. A 24-bit
  // picture is taken from the shadow as it stands.
  if (!g.depth24) sync_vram();
  const uint32_t h = std::min(g.height, 512u), w = std::min(g.width, 640u);
  char name[512];
  if (!picture_name(id, line, "psx_screenshot.png", name, sizeof name)) return;
  auto rgb = buffer<uint8_t>(size_t(w) * h * 3);
  if (!rgb) return reply_error(id, "alloc failed");
  // The last member is the depth flag handed to the pixel reader: 1 for 24-bit scanout, 0
  // otherwise.
  const DisplayOrigin origin{int(g.display_x), int(g.display_y), g.depth24 ? 1 : 0};
  // p moves three bytes per pixel and is not reset between rows, so the rows are packed without
  // padding: 320 x 240 fills exactly 230,400 bytes.
  uint8_t* p = rgb.get();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x, p += 3) read_display_pixel_from(get_vram_shadow(), &origin, int(x), int(y), p, p + 1, p + 2);
  if (const char* err = write_png(name, rgb.get(), w, h)) return reply_error(id, err);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("path", escaped(name).c_str()).u("width", w)
      .u("height", h).raw("}"));
}

void wide_shot(int id, const char* line) {
  char name[512];
  if (!picture_name(id, line, "psx_wide.png", name, sizeof name)) return;
  sync_vram();
  if (!renderer_has_wide_display()) return reply_error(id, "active backend has no wide compositor");
  // The capture writes the file itself: the output folder is made first, as for every other file.
  std::error_code ec;
  // The error_code form does not throw. If the folder cannot be made, the failure shows up as
  // "cannot open file" from the capture below.
  std::filesystem::create_directories(debug_output_dir(), ec);
  char path[1200];
  // The joined path is for writing only; the reply gives the plain name back.
  std::snprintf(path, sizeof path, "%s/%s", debug_output_dir(), name);
  int w = 0, h = 0;
  if (const char* err = capture_wide_png(path, &w, &h)) return reply_error(id, err);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("path", escaped(name).c_str()).i("width", w)
      .i("height", h).raw("}"));
}

}  // namespace

// With no "path" given, the default file name follows the branch taken: psx_wide.png for a wide
// frame, psx_screenshot.png otherwise. An error in the wide branch is reported as it is, with no
// fall back to the native picture.
DEBUG_HANDLER(screenshot) {
  // A native-wide frame on a back end with a wide compositor is taken whole, as wide_shot takes it.
  if (renderer_has_wide_display() && ws_wide_extra_width() > 0) return wide_shot(id, line);
  screenshot_file(id, line);
}

// Skips the wide test made by the screenshot command, so it gives the native crop even while a
// wide frame is shown.
DEBUG_HANDLER(screenshot_file) { screenshot_file(id, line); }

// Tries the picture at the internal scale first and falls back to a native-size render in the same
// buffer. The reply's "scale" tells the client which one it got.
DEBUG_HANDLER(screenshot_hires) {
  DisplayGeometry g{};
  get_display_geometry(&g);
  if (g.disabled || g.width == 0 || g.height == 0) return reply_error(id, "display disabled");
  if (g.depth24) return reply_error(id, "24bpp scanout (unsupported)");
  char name[512];
  if (!picture_name(id, line, "psx_screenshot_hires.png", name, sizeof name)) return;
  // A scale below 1 is raised to 1, which keeps the buffer size and the pitch from becoming zero
  // or negative.
  const int s = std::max(1, renderer_get_scale());
  const int w = int(std::min(g.width, 640u)), h = int(std::min(g.height, 512u));
  // The buffer is sized for the scaled picture: at scale 4 a 640 x 480 display needs 16 * 307,200
  // = 4,915,200 pixels. As s is at least 1, the native fallback fits too.
  auto px = buffer<uint32_t>(size_t(s) * s * w * h);
  if (!px) return reply_error(id, "alloc failed");
  int out_w = s * w, out_h = s * h, scale = s;
  const int x = int(g.display_x), y = int(g.display_y);
  // The pitch is in bytes while the result is compared with a pixel count. Anything short of the
  // full picture counts as failure, so a partly filled image is not saved.
  if (renderer_render_display_hires(px.get(), s * w * 4, x, y, w, h) < s * w * s * h) {
    // Clears what a partial scaled render may have left before the native picture is drawn over
    // the start of the buffer.
    std::fill(px.get(), px.get() + size_t(s) * s * w * h, 0u);
    if (renderer_render_display(px.get(), w * 4, x, y, w, h) < w * h) return reply_error(id, "no display surface");
    out_w = w;
    out_h = h;
    scale = 1;
  }
  auto rgb = buffer<uint8_t>(size_t(out_w) * out_h * 3);
  if (!rgb) return reply_error(id, "alloc failed");
  // The fallback is packed at w pixels per row, so the first out_w * out_h pixels are the picture
  // in both cases.
  to_rgb(px.get(), size_t(out_w) * out_h, rgb.get());
  if (const char* err = write_png(name, rgb.get(), uint32_t(out_w), uint32_t(out_h))) return reply_error(id, err);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("path", escaped(name).c_str()).i("width", out_w)
      .i("height", out_h).i("scale", scale).raw("}"));
}

// Reads the whole wide surface, then saves only the rows on display. Only the height is tested for
// zero, because the picture's width comes from the surface and not from the display.
DEBUG_HANDLER(screenshot_wide_hires) {
  DisplayGeometry g{};
  get_display_geometry(&g);
  if (g.disabled || g.height == 0) return reply_error(id, "display disabled");
  const int s = std::max(1, renderer_get_scale());
  const int base_x = arg_int(line, "base_x", int(g.display_x));
  char name[512];
  if (!picture_name(id, line, "psx_screenshot_wide_hires.png", name, sizeof name)) return;
  // This back-end entry may be null, so it is tested before a possibly very large buffer is
  // allocated.
  if (!renderer_current()->wide_dump_full) return reply_error(id, "no wide surface (native-wide not engaged?)");
  // The surface read is bounded by the picture it can hold: the displayed rows of a surface as
  // wide as VRAM, at the internal scale.
  const uint64_t cap = uint64_t(s) * s * (uint64_t(g.display_y) + g.height) * 1024u;
  // The limit also keeps cap within int, which the dump call below takes.
  if (cap > kWideCapMax) return reply_error(id, "wide surface too large for a capture");
  auto px = buffer<uint32_t>(size_t(cap));
  if (!px) return reply_error(id, "alloc failed");
  int W = 0, H = 0;
  if (renderer_wide_dump_full(px.get(), int(cap), &W, &H, base_x) <= 0 || W <= 0 || H <= 0 ||
      uint64_t(W) * uint64_t(H) > cap)
    return reply_error(id, "no wide surface (native-wide not engaged?)");
  // Display rows are turned into surface rows. At scale 2 with display_y 240 and height 240, top
  // is 480; a surface 900 rows high then leaves a band of 420 instead of 480. A surface ending at
  // or above top gives a band of 0 or less, which is refused.
  const int top = std::max(0, s * int(g.display_y));
  const int band = std::min(s * int(g.height), H - top);
  if (band <= 0) return reply_error(id, "display band outside the surface");
  auto rgb = buffer<uint8_t>(size_t(W) * band * 3);
  if (!rgb) return reply_error(id, "alloc failed");
  // Surface rows are W pixels long without padding, so top * W skips exactly the rows above the
  // band.
  to_rgb(px.get() + size_t(top) * W, size_t(W) * band, rgb.get());
  if (const char* err = write_png(name, rgb.get(), uint32_t(W), uint32_t(band))) return reply_error(id, err);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("path", escaped(name).c_str()).i("width", W)
      .i("height", band).i("scale", s).raw("}"));
}

DEBUG_HANDLER(wide_shot) { wide_shot(id, line); }

// Saves the surface from top to bottom, not just the displayed band, and base_x defaults to 0
// instead of the display's own x.
DEBUG_HANDLER(wide_full) {
  sync_vram();
  const int base_x = arg_int(line, "base_x", 0);
  const bool alpha = arg_int(line, "alpha", 0) != 0;
  char name[512];
  if (!picture_name(id, line, "psx_wide_full.png", name, sizeof name)) return;
  // The capacity is in pixels, 16 MiB of memory; a 2048 x 2048 surface just fits.
  constexpr int kCap = 4194304;
  auto px = buffer<uint32_t>(kCap);
  if (!px) return reply_error(id, "alloc failed");
  int W = 0, H = 0;
  if (renderer_wide_dump_full(px.get(), kCap, &W, &H, base_x) <= 0 || W <= 0 || H <= 0 ||
      int64_t(W) * H > kCap)
    return reply_error(id, "no wide surface (SW backend? native-wide engaged?)");
  auto rgb = buffer<uint8_t>(size_t(W) * H * 3);
  if (!rgb) return reply_error(id, "alloc failed");
  if (alpha) {
    // Alpha mode copies the top byte into all three channels, giving a grey picture: 0x80RRGGBB
    // becomes 80 80 80.
    for (size_t i = 0; i < size_t(W) * H; ++i) std::memset(rgb.get() + 3 * i, int(px[i] >> 24), 3);
  } else {
    to_rgb(px.get(), size_t(W) * H, rgb.get());
  }
  if (const char* err = write_png(name, rgb.get(), uint32_t(W), uint32_t(H))) return reply_error(id, err);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("path", escaped(name).c_str()).i("width", W)
      .i("height", H).raw("}"));
}

DEBUG_HANDLER(dump_buffer) {
  sync_vram();
  const int y0 = arg_int(line, "y", 0);
  char name[512];
  if (!picture_name(id, line, "psx_buffer.png", name, sizeof name)) return;
  auto rgb = buffer<uint8_t>(512 * 240 * 3);
  if (!rgb) return reply_error(id, "alloc failed");
  // The mask keeps the start row within 0-511, so 512 reads from row 0 and -1 from row 511. The
  // reply's "y" is the value as requested, before masking.
  const DisplayOrigin origin{0, y0 & 0x1FF, 0};
  uint8_t* p = rgb.get();
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 512; ++x, p += 3) read_display_pixel_from(get_vram_shadow(), &origin, x, y, p, p + 1, p + 2);
  if (const char* err = write_png(name, rgb.get(), 512, 240))
    return reply_error(id, std::strcmp(err, "cannot open file") == 0 ? err : "png encode failed");
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("path", escaped(name).c_str()).i("y", y0).raw("}"));
}

// Unlike the other picture commands this one has no default name: an absent or empty "path" is an
// error.
DEBUG_HANDLER(host_osd_shot) {
  char name[512];
  if (!arg_str(line, "path", name, sizeof name) || !name[0]) return reply_error(id, "need path");
  if (!debug_plain_file_name(name)) return reply_error(id, kDebugBadPathError);
  // The composed image is only borrowed: it is read here and not freed.
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  osd_compose_status(&px, &w, &h);
  if (!px || w <= 0 || h <= 0) return reply_error(id, "no host OSD text image");
  auto rgb = buffer<uint8_t>(size_t(w) * h * 3);
  if (!rgb) return reply_error(id, "alloc failed");
  to_rgb(px, size_t(w) * h, rgb.get());
  if (write_png(name, rgb.get(), uint32_t(w), uint32_t(h))) return reply_error(id, "png write failed");
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("width", w).i("height", h).raw("}"));
}

DEBUG_HANDLER(present_shot) {
  char name[512];
  if (!picture_name(id, line, "psx_present_shot.png", name, sizeof name)) return;
  // The number is read before the request is made, so a change seen later through present_shot_seq
  // happened after this point. The reply says "staged" because the command does not wait for the
  // file.
  const uint32_t seq = get_screenshot_seq();
  char path[1200];
  std::snprintf(path, sizeof path, "%s/%s", debug_output_dir(), name);
  if (!request_present_shot(path))
    return reply_error(id, "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("path", escaped(name).c_str()).flag("staged", true)
      .u("seq", seq).raw("}"));
}

DEBUG_HANDLER(present_shot_seq) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("seq", get_screenshot_seq())
      .i("wrote", last_present_shot_ok()).raw("}"));
}

// ---- VRAM peeks and OpenGL coherence ---------------------------------------------------------------

namespace {

// Only the size is clamped, to 1-128 each way, so w=500 becomes 128. x and y pass through
// unchecked: vram_peek prints zeros for outside pixels, while gl_fbo_peek refuses the rectangle.
void peek_rect(const char* line, int* x, int* y, int* w, int* h) {
  *x = arg_int(line, "x", 0);
  *y = arg_int(line, "y", 0);
  *w = std::clamp(arg_int(line, "w", 8), 1, 128);
  *h = std::clamp(arg_int(line, "h", 1), 1, 128);
}

// One VRAM pixel through the active renderer; 0 outside VRAM.
uint16_t peek_vram_pixel(int x, int y) {
  if (x < 0 || y < 0 || x > 1023 || y > 511) return 0;
  return renderer_vram_read(x, y);
}

}  // namespace

DEBUG_HANDLER(vram_peek) {
  int x, y, w, h;
  peek_rect(line, &x, &y, &w, &h);
  // Each pixel takes four hex digits and the 128 covers the text around them, so the largest peek,
  // 128 x 128, asks for 65,664 bytes.
  DebugText t(size_t(w) * h * 4 + 128);
  t.add("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"hex\":\"", id, x, y, w, h);
  // The sums are made in 64 bits because x and y may be near the int limit, where an int addition
  // would overflow.
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) t.add("%04x", peek_vram_pixel(int(int64_t(x) + i), int(int64_t(y) + j)));
  t.add("\"}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(gl_fbo_peek) {
  int x, y, w, h;
  peek_rect(line, &x, &y, &w, &h);
  std::vector<uint16_t> px(size_t(w) * h);
  // The rectangle is tested first, so the framebuffer read runs only for one lying wholly inside
  // 1024 x 512. The 64-bit sums keep a huge x or y from overflowing past the test.
  if (x < 0 || y < 0 || int64_t(x) + w > 1024 || int64_t(y) + h > 512 || !gl_fbo_peek_exec(x, y, w, h, px.data()))
    return reply_error(id, "GL pipeline inactive or rect out of range");
  const GlCoherence& c = g_glc;
  int pending[4] = {0, 0, 0, 0};
  // Merges the queued rectangles into one bounding box: {0,0,16,16} and {32,8,64,24} give
  // {0,0,64,24}. The second bound keeps the index within the queue's capacity whatever the count
  // says.
  for (int i = 0; i < c.queue_count && i < kGlCpuQueueMax; ++i) {
    const int* q = c.queue[i];
    // The first rectangle seeds the box; starting from the zeros would hold both minimums at 0.
    if (i == 0) {
      std::memcpy(pending, q, sizeof pending);
      continue;
    }
    pending[0] = std::min(pending[0], q[0]);
    pending[1] = std::min(pending[1], q[1]);
    pending[2] = std::max(pending[2], q[2]);
    pending[3] = std::max(pending[3], q[3]);
  }
  DebugText t(size_t(w) * h * 4 + 256);
  // "pending" carries the queue count and then the merged box, which is all zeros for an empty
  // queue. "pack" carries the stale flag and then its four values.
  t.add("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"gpu_dirty\":%d,\"pending\":[%d,%d,%d,%d,%d],"
        "\"pack\":[%d,%d,%d,%d,%d],\"hex\":\"",
        id, x, y, w, h, c.readback_pending, c.queue_count, pending[0], pending[1], pending[2], pending[3], c.raw_stale,
        c.raw[0], c.raw[1], c.raw[2], c.raw[3]);
  for (uint16_t v : px) t.add("%04x", v);
  t.add("\"}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(gl_vram_diff) {
  (void)line;
  // The box starts inverted, its minimums above its maximums, which is the usual form of an empty
  // box.
  int count = 0, box[4] = {1024, 512, -1, -1}, positions[16] = {};
  uint32_t values[8] = {};
  const int r = vram_diff(&count, box, positions, values);
  if (r <= 0) return reply_error(id, "GL pipeline inactive");
  DebugText t(1024);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).i("mismatches", count)
      .ints("bbox", {int32_t(box[0]), int32_t(box[1]), int32_t(box[2]), int32_t(box[3])})
      .i("gpu_dirty", g_glc.readback_pending).list("samples_xy_fbo_cpu");
  // r is one more than the number of samples: 1 means none and 4 means three. The limit of 8
  // matches the two arrays, which hold eight x,y pairs and eight values. The low half of each
  // value is printed first, so 0x7FFF001F gives "0x001F","0x7FFF".
  for (int i = 0; i < r - 1 && i < 8; ++i)
    t.add("%s[%d,%d,\"0x%04X\",\"0x%04X\"]", i ? "," : "", positions[2 * i], positions[2 * i + 1], values[i] & 0xFFFF,
          values[i] >> 16);
  t.add("]}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(gl_coh_ring) {
  const int n = std::clamp(arg_int(line, "n", 200), 1, 8192);
  const int frame_min = arg_int(line, "frame_min", -1);
  const uint64_t total = coh_total();
  // Budgets 64 bytes for each event plus one share for the surrounding text: n=200 gives 12,864.
  // The loop also stops once the text reports itself full, so the list may end before the newest
  // event.
  const size_t size = size_t(n + 1) * 64;
  DebugText t(size, size - 128);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", total).list("events");
  bool first = true;
  // Starts n events before the end: with n=200, a total of 1000 starts at 800 and a total of 50 at
  // 0. Comparing first avoids an unsigned wrap.
  for (uint64_t i = total > uint64_t(n) ? total - uint64_t(n) : 0; i < total && !t.full(); ++i) {
    GlCohEvent e{};
    // Events that can no longer be fetched are skipped, so the printed indices may have gaps and
    // the comma depends on first, not on i.
    if (!coh_get(i, &e)) continue;
    // The sign test must come first: -1 means no filter, and cast to unsigned it would reject
    // nearly every frame. The filter works within the last n events and does not search further
    // back for replacements.
    if (frame_min >= 0 && e.frame < uint32_t(frame_min)) continue;
    t.add("%s[%llu,%u,\"%s\",%d,%d,%d,%d]", first ? "" : ",", (unsigned long long)i, e.frame, gl_coh_kind_name(e.kind),
          e.x0, e.y0, e.x1, e.y1);
    first = false;
  }
  t.add("]}");
  reply_append(t.s.c_str());
}
