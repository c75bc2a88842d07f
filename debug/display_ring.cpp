// The display ring (the displayed picture of the last 64 frames, each with a full VRAM copy), the
// frame fingerprint ring, and the commands that read them and the two present rings.
//
// Both rings are filled by the per-frame recorder while the debug server runs; the display ring's
// 64 MiB of VRAM copies are allocated at its first recording.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "clock/sched.h"
#include "config/env_table.h"
#include "debug/debug_internal.h"
#include "debug/debug_hooks.h"
#include "debug/host_timing.h"
#include "debug/json_fields.h"
#include "debug/png_writer.h"
#include "debug/request.h"
#include "debug/server.h"
#include "geometry/display_geometry.h"
#include "gpu/display_profile.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "host/present.h"
#include "render_gl/gl_backend.h"
#include "render_gl/gl_coherence.h"
#include "render_gl/gl_pgxp.h"
#include "render_gl/gl_present.h"
#include "render_gl/gl_threaded.h"

namespace {

// The slot count and the fingerprint count must stay powers of two, because positions are wrapped
// with `& (count - 1)` instead of a division.
constexpr uint32_t kDisplaySlots = 64;
constexpr uint32_t kVramWords = 1024 * 512;
constexpr uint32_t kFingerprintRing = 32768;

// vram points into the ring's one shared block, so a slot does not own its copy. geometry and vram
// belong to frame only while valid is set; frame is written even when nothing was displayed.
struct DisplaySlot {
  uint32_t frame;
  uint8_t valid;
  DisplayGeometry geometry;
  uint16_t* vram;
};
struct DisplayRing {
  uint16_t* block = nullptr;  // 64 VRAM copies
  DisplaySlot slots[kDisplaySlots] = {};
  int env = -1;  // PSX_DISPLAY_RING: -1 not read, 0 off, 1 on
};
DisplayRing s_ring;

struct FingerprintRecord {
  uint32_t frame;
  uint64_t wr, pc, wc, ws, mmio, mc, sp, sc, qc, cyc;
};
// head is the next position to write. total keeps counting past the capacity, so head equals total
// modulo 32768 and a reader can work out where the oldest record is. frame_counter counts
// recordings and is not changed by a reset.
struct FingerprintRing {
  FingerprintRecord records[kFingerprintRing];
  uint32_t head;
  uint64_t total;
  uint32_t frame_counter;
  int reset_armed;
};
FingerprintRing s_fp;

// The variable is read at the first call and cached, so changing it later has no effect on the
// running process.
bool ring_enabled() {
  if (s_ring.env < 0) {
    s_ring.env = env_flag(EnvVar::PSX_DISPLAY_RING) ? 1 : 0;
  }
  return s_ring.env != 0;
}

// The checks of the two readers, in order; the slot, or null after answering the error.
const DisplaySlot* reader_slot(int id, const char* line, char* path, size_t size) {
  // The render thread fills the slots' VRAM copies from the peeks the recorder queued.
  gl_sync_named("display_ring");
  const int frame = arg_int(line, "frame", -1);
  if (frame < 0) return reply_error(id, "missing frame"), nullptr;
  if (!arg_str(line, "path", path, size) || !path[0]) return reply_error(id, "missing path"), nullptr;
  if (!debug_plain_file_name(path)) return reply_error(id, kDebugBadPathError), nullptr;
  if (!s_ring.block) return reply_error(id, "display ring not started"), nullptr;
  // Frames 64 apart share a slot: 66 and 130 both map to slot 2. The slot's own number is
  // therefore compared next, so an overwritten frame gives an error and not another frame's
  // picture.
  const DisplaySlot& s = s_ring.slots[uint32_t(frame) & (kDisplaySlots - 1)];
  if (!s.valid || s.frame != uint32_t(frame)) return reply_error(id, "frame not in display ring"), nullptr;
  return &s;
}

std::string escaped(const char* text) {
  char buf[600];
  json_escape_into(buf, sizeof buf, text);
  return buf;
}

}  // namespace

// Scans the slots in storage order for the lowest and highest valid frame. The range can have
// gaps, since a frame without a display leaves its slot invalid. With no valid slot both outputs
// are 0, so a caller must look at the returned count.
uint32_t display_ring_range(uint32_t* oldest, uint32_t* newest) {
  gl_sync_named("display_ring");
  uint32_t valid = 0, lo = 0, hi = 0;
  if (s_ring.block)
    for (const DisplaySlot& slot : s_ring.slots) {
      if (!slot.valid) continue;
      // The test for valid == 0 lets the first valid slot set both limits; without it the starting
      // 0 would stay the minimum.
      if (valid == 0 || slot.frame < lo) lo = slot.frame;
      if (valid == 0 || slot.frame > hi) hi = slot.frame;
      ++valid;
    }
  *oldest = lo;
  *newest = hi;
  return valid;
}

void display_ring_record() {
  const uint32_t frame = uint32_t(host_frame_counter());
  if (ring_enabled() && !capture_mark_frozen()) {
    if (!s_ring.block) {
      // 64 slots of 524288 two-byte words make 67108864 bytes. If the allocation fails, block
      // stays null, no picture is stored and the next recording tries again.
      s_ring.block = static_cast<uint16_t*>(std::malloc(size_t(kDisplaySlots) * kVramWords * 2));
      if (s_ring.block)
        for (uint32_t i = 0; i < kDisplaySlots; ++i) s_ring.slots[i].vram = s_ring.block + size_t(i) * kVramWords;
    }
    if (s_ring.block) {
      DisplaySlot& s = s_ring.slots[frame & (kDisplaySlots - 1)];
      s.frame = frame;
      // Cleared before the display is examined, because the old picture no longer matches the new
      // frame number. A disabled or zero-sized display leaves the slot invalid, and the older
      // frame it held is gone too.
      s.valid = 0;
      DisplayGeometry g{};
      get_display_geometry(&g);
      if (!g.disabled && g.width && g.height) {
        // The origin is packed with y in the upper and x in the lower 16 bits: x 320 and y 240
        // give 0x00F00140.
        gpu_timeline_record(8, 0, (g.display_y << 16) | g.display_x);
        // The readers crop and decode with this saved geometry, since the live one may have
        // changed by then. A 24-bit picture is copied from the VRAM shadow, and so is a frame for
        // which fbo_peek returns false.
        s.geometry = g;
        // With the render thread running the read is queued; the readers synchronise first.
        if (g.depth24 || !fbo_peek(0, 0, 1024, 512, s.vram)) std::memcpy(s.vram, get_vram_shadow(), kVramWords * 2);
        s.valid = 1;
      }
    }
  }
  // Fingerprints: the per-frame digests of the core are not accumulated by this build; the
  // frame number and the guest cycle are recorded.
  FingerprintRecord& r = s_fp.records[s_fp.head];
  // A slot is reused after 32768 recordings, so it is cleared as a whole; fields not set below
  // would otherwise keep older values.
  r = FingerprintRecord{};
  // The first record gets number 1. This is the ring's own count of recordings, so it need not
  // equal the host frame number used by the display ring above.
  r.frame = ++s_fp.frame_counter;
  r.cyc = sched_now();
  ++s_fp.total;
  s_fp.head = (s_fp.head + 1) & (kFingerprintRing - 1);
}

// Empties the ring by zeroing head and total; the old records stay in memory but are no longer
// listed. One arming gives one reset, because the flag is cleared here.
void frame_fingerprint_reset_if_armed() {
  if (!s_fp.reset_armed) return;
  s_fp.reset_armed = 0;
  s_fp.head = 0;
  s_fp.total = 0;
}

DEBUG_HANDLER(display_ring_stats) {
  (void)line;
  uint32_t lo = 0, hi = 0;
  const uint32_t valid = display_ring_range(&lo, &hi);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("capacity", kDisplaySlots).u("valid", valid)
      .u("oldest_frame", lo).u("newest_frame", hi).raw("}"));
}

DEBUG_HANDLER(display_ring_get) {
  char name[512];
  const DisplaySlot* s = reader_slot(id, line, name, sizeof name);
  if (!s) return;
  // The caps limit the RGB buffer to 640 * 512 * 3 = 983040 bytes, whatever geometry was recorded.
  const uint32_t w = std::min(s->geometry.width, 640u), h = std::min(s->geometry.height, 512u);
  // The nothrow form turns a failed allocation into an error reply instead of an exception that
  // leaves the handler.
  std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[size_t(w) * h * 3]);
  if (!rgb) return reply_error(id, "alloc failed");
  const DisplayOrigin origin{int(s->geometry.display_x), int(s->geometry.display_y), s->geometry.depth24 ? 1 : 0};
  uint8_t* p = rgb.get();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x, p += 3) read_display_pixel_from(s->vram, &origin, int(x), int(y), p, p + 1, p + 2);
  DebugOutFile out;
  if (!debug_out_open(name, &out)) return reply_error(id, "cannot open file");
  // The encoder's result is passed on to debug_out_commit even when it is false, so an opened
  // output file always reaches its commit call.
  const bool ok = png_write_rgb(out.f, rgb.get(), w, h);
  if (!debug_out_commit(&out, ok)) return reply_error(id, "png encode failed");
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("frame", s->frame).str("path", escaped(name).c_str())
      .u("width", w).u("height", h).u("depth24", s->geometry.depth24 ? 1u : 0u).raw("}"));
}

DEBUG_HANDLER(display_ring_aux) {
  char name[512];
  const DisplaySlot* s = reader_slot(id, line, name, sizeof name);
  if (!s) return;
  DebugOutFile out;
  if (!debug_out_open(name, &out)) return reply_error(id, "cannot open file");
  // The whole copy is written without cropping, in the host's byte order; a complete file has
  // 1048576 bytes. A short write is handed to the commit as a failure.
  const size_t words = std::fwrite(s->vram, 2, kVramWords, out.f);
  if (!debug_out_commit(&out, words == kVramWords)) return reply_error(id, "cannot open file");
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("frame", s->frame).str("path", escaped(name).c_str())
      .u64("vram_words", words).raw("}"));
}

DEBUG_HANDLER(frame_fingerprint) {
  // Arming answers at once and lists nothing. The records stay until
  // frame_fingerprint_reset_if_armed runs.
  if (arg_int(line, "reset_on_load", 0) != 0) {
    s_fp.reset_armed = 1;
    return reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("armed", 1).raw("}"));
  }
  const int count = std::clamp(arg_int(line, "count", 1024), 1, int(kFingerprintRing));
  const int frame_lo = arg_int(line, "frame_lo", -1);
  const int frame_hi = arg_int(line, "frame_hi", -1);
  const uint64_t avail = std::min<uint64_t>(s_fp.total, kFingerprintRing);
  // Once the ring is full, head is the oldest record, being the next to be overwritten. With total
  // 40000, head is 7232 and the listing starts there; before that the oldest is at 0.
  const uint32_t oldest = s_fp.total > kFingerprintRing - 1 ? s_fp.head : 0;
  DebugText t(size_t(count) * 320 + 512);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", s_fp.total).u64("available", avail)
      .list("entries");
  int listed = 0;
  for (uint64_t i = 0; i < avail && listed < count; ++i) {
    const FingerprintRecord& r = s_fp.records[(oldest + i) & (kFingerprintRing - 1)];
    // Both limits are inclusive, and a negative one is open. The scan runs from the oldest record,
    // so when more match than count allows, the newest are left out.
    if (frame_lo >= 0 && (r.frame < uint32_t(frame_lo) || (frame_hi >= 0 && r.frame > uint32_t(frame_hi)))) continue;
    if (frame_lo < 0 && frame_hi >= 0 && r.frame > uint32_t(frame_hi)) continue;
    JsonFields(t.s).add("%s{", listed ? "," : "").u("frame", r.frame).hex64_lower_0x("wr", (unsigned long long)r.wr, 16)
        .hex64_lower_0x("pc", (unsigned long long)r.pc, 16).u64("wc", r.wc)
        .hex64_lower_0x("ws", (unsigned long long)r.ws, 16).hex64_lower_0x("mmio", (unsigned long long)r.mmio, 16)
        .u64("mc", r.mc).hex64_lower_0x("sp", (unsigned long long)r.sp, 16).u64("sc", r.sc).u64("qc", r.qc)
        .u64("cyc", r.cyc).raw("}");
    ++listed;
  }
  t.add("]}\n");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(present_ring) {
  const int n = std::clamp(arg_int(line, "n", 300), 1, int(kHostPresentRing));
  const uint64_t total = present_ring_total();
  const size_t size = size_t(n) * 128 + 96;
  DebugText t(size);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", total).list("events");
  static const char* const kKinds[] = {"blank", "native43", "wide", "canonical"};
  bool first = true;
  // Begins at the last n records: total 1000 and n 300 start at index 700. The loop also ends when
  // fewer than 128 characters of the planned size remain.
  for (uint64_t i = total > uint64_t(n) ? total - uint64_t(n) : 0; i < total && size - t.s.size() >= 128; ++i) {
    HostPresentRecord r{};
    if (!present_ring_get(i, &r)) continue;
    // Entries are positional, so the field order is part of the reply format; the constant 0 holds
    // a place between native43 and frames_since_tag.
    t.add("%s[%llu,%u,\"%s\",%u,%u,%u,%u,%u,0,%d,%u,%u,%u,%u]", first ? "" : ",", (unsigned long long)i, r.frame,
          r.kind < 4 ? kKinds[r.kind] : "?", unsigned(r.out_w), unsigned(r.src_w), unsigned(r.src_h),
          unsigned(r.game_mode), unsigned(r.native43), r.frames_since_tag, unsigned(r.nw_extra), unsigned(r.gte_verts),
          unsigned(r.ovh_prims), unsigned(r.backdrop_veto));
    first = false;
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

// The OpenGL back end's present ring: one record per final present (the pixel probes only with
// PSX_GL_PRESENT_PROBE=1).
DEBUG_HANDLER(gl_present_ring) {
  const int n = std::clamp(arg_int(line, "n", 300), 1, int(kGlPresentProbeRing));
  const uint64_t total = pres_total();
  const size_t size = size_t(n) * 112 + 96;
  DebugText t(size);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", total)
      .u64("now_ms", (unsigned long long)(host_clock_us() / 1000)).list("events");
  // The comma depends on what was written and not on i, because a record that pres_get refuses is
  // skipped.
  bool first = true;
  for (uint64_t i = total > uint64_t(n) ? total - uint64_t(n) : 0; i < total && size - t.s.size() >= 160; ++i) {
    GlPresentProbe r{};
    if (!pres_get(i, &r)) continue;
    t.add("%s[%llu,%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%u,[%u,%u,%u,%u]]", first ? "" : ",",
          (unsigned long long)i, r.frame, gl_present_kind_name(r.kind), r.time_ms, r.src[0], r.src[1], r.src[2],
          r.src[3], r.viewport[0], r.viewport[1], r.viewport[2], r.viewport[3], unsigned(r.window_rgb[0]),
          unsigned(r.window_rgb[1]), unsigned(r.window_rgb[2]), unsigned(r.gl_error), unsigned(r.vram_rgb[0]),
          unsigned(r.vram_rgb[1]), unsigned(r.vram_rgb[2]), unsigned(r.vram_sampled));
    first = false;
  }
  t.add("]}");
  reply_append(t.s.c_str());
}
