// PNG writer of the debug server and the capture mark.
//
// The writer does no compression (stored deflate blocks), so the file size is predictable.
#include "debug/png_writer.h"

#include <cstdlib>
#include <cstring>

#include "debug/debug_internal.h"
#include "debug/guest_profile.h"
#include "debug/host_timing.h"
#include "debug/request.h"
#include "debug/server.h"
#include "host/screenshot.h"

namespace {

struct CaptureMarkState {
  int frozen;
  uint64_t mark_frame;
  uint64_t mark_count;
  char wide_path[512];
  int wide_ok;
};
CaptureMarkState s_mark;

}  // namespace

void png_write_ihdr(FILE* f, const uint8_t header[13]) { png_write_chunk(f, "IHDR", header, 13); }
void png_write_iend(FILE* f) { png_write_chunk(f, "IEND", nullptr, 0); }

bool png_write_rgb(FILE* f, const uint8_t* rgb, uint32_t width, uint32_t height) {
  // The same stored-block writer the host's screenshots use.
  if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return false;
  return png_write_rgb24(f, rgb, int(width), int(height));
}

// ---- capture marks ------------------------------------------------------------------------------

const char* capture_wide_png(const char*, int*, int*) {
  // The widened picture comes from the renderer's wide surfaces, which this build does not have.
  return "native-wide not engaged (extra=0; need a wide game frame)";
}

void capture_mark_take() {
  s_mark.mark_frame = host_frame_counter();
  ++s_mark.mark_count;
  std::snprintf(s_mark.wide_path, sizeof s_mark.wide_path, "capture_mark_%llu_wide.png",
                (unsigned long long)s_mark.mark_frame);
  char path[1024];
  std::snprintf(path, sizeof path, "%s/%s", debug_output_dir(), s_mark.wide_path);
  s_mark.wide_ok = capture_wide_png(path, nullptr, nullptr) == nullptr ? 1 : 0;
  s_mark.frozen = 1;
  present_image_ring_set_frozen(1);
  gpu_timeline_set_paused(1);
}

int capture_mark_if_released() {
  if (s_mark.frozen) return s_mark.frozen;
  capture_mark_take();
  return s_mark.frozen;
}

int capture_mark_frozen() { return s_mark.frozen; }

void debug_cmd_capture_mark(int id, const char* line) {
  char op[16];
  if (!arg_str(line, "op", op, sizeof op)) std::strcpy(op, "status");
  if (!std::strcmp(op, "mark")) {
    if (!s_mark.frozen) capture_mark_take();
  } else if (!std::strcmp(op, "release")) {
    s_mark.frozen = 0;
    present_image_ring_set_frozen(0);
    gpu_timeline_set_paused(0);
  } else if (std::strcmp(op, "status") != 0) {
    return reply_error(id, "op must be status|mark|release");
  }
  char path[600];
  json_escape_into(path, sizeof path, s_mark.wide_path);
  // The display ring and the GP0 ring bounds are not kept by this build: both ranges are [0,0].
  reply_printf("{\"id\":%d,\"ok\":true,\"frozen\":%d,\"mark_frame\":%llu,\"count\":%llu,\"wide_path\":\"%s\","
               "\"wide_ok\":%d,\"display_ring\":[%u,%u],\"gp0_ring\":[%u,%u],\"frame\":%llu}",
               id, s_mark.frozen, (unsigned long long)s_mark.mark_frame, (unsigned long long)s_mark.mark_count, path,
               s_mark.wide_ok, 0u, 0u, 0u, 0u, (unsigned long long)host_frame_counter());
}
