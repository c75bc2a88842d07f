// The frame ring (one record per host frame), its four snapshot windows, the frame access ring
// (guest reads during one chosen frame), and the register, guest memory and frame history
// commands.
//
// The host's frame handler calls debug_frame_record once per frame after it advanced the host
// frame counter; the recorder numbers the record with that counter and never advances it.
#include "debug/frame_ring.h"

#include <cstdlib>
#include <cstring>

#include "clock/sched.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "debug/debug_internal.h"
#include "debug/debug_hooks.h"
#include "debug/host_timing.h"
#include "debug/request.h"
#include "debug/server.h"
#include "debug/startup_env.h"
#include "geometry/display_geometry.h"
#include "netplay/netplay_entry.h"
#include "spu_sio/pad.h"
#include "spu_sio/sio.h"


namespace {

struct SnapshotWindow {
  uint32_t address;
  int active;
};
SnapshotWindow s_windows[4];

FrameRecord* s_frames;
uint64_t s_frame_count;  // newest recorded frame + 1

struct FrameAccessRecord {
  uint8_t kind;
  uint32_t addr, value, pc, ra;
  uint64_t cycle;
};
constexpr uint32_t kFrameAccessRing = 400000;
FrameAccessRecord* s_access;

int s_fmv_quiet;
int s_fmv_quiet_env = -1;

uint32_t s_freeze_frame;

const char* const kAccessKinds[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

uint64_t oldest_frame() { return s_frame_count > kFrameRing ? s_frame_count - kFrameRing : 0; }

// The record of frame f, or null when f is not held.
const FrameRecord* held_frame(uint64_t f) {
  if (!s_frames || f < oldest_frame() || f >= s_frame_count) return nullptr;
  const FrameRecord& r = s_frames[f % kFrameRing];
  return r.recorded && r.frame == uint32_t(f) ? &r : nullptr;
}

void refresh_armed() {
  const DebugStartSettings& s = g_debug_start;
  frame_record_armed = (s_access && s.read_watch_on && s.record_frame >= 0) ? 1u : 0u;
}

void access_append(uint8_t kind, uint32_t phys, uint32_t value) {
  DebugStartSettings& s = g_debug_start;
  if (phys < s.read_watch_lo || phys >= s.read_watch_hi) return;
  if (s.record_frame < 0 || uint64_t(s.record_frame) != host_frame_counter()) return;
  if (s.record_count >= kFrameAccessRing) {
    ++s.record_overflow;
    return;
  }
  FrameAccessRecord& r = s_access[s.record_count++];
  r.kind = kind;
  r.addr = phys;
  r.value = value;
  r.pc = 0;
  r.ra = 0;
  r.cycle = sched_now();
}

// The start and end keys of the frame-range commands; false after answering an error.
bool frame_window(int id, const char* line, int* start, int* end) {
  *start = arg_int(line, "start", -1);
  *end = arg_int(line, "end", -1);
  if (*start < 0 || *end < 0) {
    reply_error(id, "missing start/end");
    return false;
  }
  if (int64_t(*end) - *start >= 200) {
    reply_error(id, "max 200 frames per request");
    return false;
  }
  return true;
}

// One element per frame from start to end: `element` gets the held record or null.
void frame_listing(int id, const char* line, const char* key, size_t size,
                   void (*element)(DebugText& t, const FrameRecord* r, int64_t frame)) {
  int start, end;
  if (!frame_window(id, line, &start, &end)) return;
  DebugText t(size);
  t.add("{\"id\":%d,\"ok\":true,\"%s\":[", id, key);
  for (int64_t f = start; f <= end; ++f) {
    if (f != start) t.add(",");
    element(t, held_frame(uint64_t(f)), f);
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

}  // namespace

// ---- recorders ------------------------------------------------------------------------------------

void frame_record_read_impl(uint32_t phys, uint32_t value) {
  if (s_access) access_append(4, phys, value);
}

void frame_record_io_read(uint32_t phys, uint32_t value) {
  if (frame_record_armed) access_append(3, phys, value);
}

void debug_fmv_quiet_set(int flag) {
  if (s_fmv_quiet_env < 0) {
    const char* e = std::getenv("PSX_DEBUG_FMV_QUIET");
    s_fmv_quiet_env = (e && e[0] == '0') ? 0 : 1;
  }
  s_fmv_quiet = (flag && s_fmv_quiet_env) ? 1 : 0;
}
int debug_fmv_quiet_active() { return s_fmv_quiet; }

void debug_frame_record() {
  if (!s_frames) return;
  display_ring_record();
  const uint64_t counter = host_frame_counter();
  if (s_fmv_quiet) {
    s_frame_count = counter + 1;
    return;
  }
  const CpuContext* c = g_current_cpu_ctx;
  if (!c) return;
  FrameRecord& r = s_frames[counter % kFrameRing];
  std::memset(&r, 0, sizeof r);
  r.frame = uint32_t(counter);
  r.verify = -1;
  r.diff_count = 0;
  std::memcpy(r.gpr, c->gpr, sizeof r.gpr);
  r.hi = c->hi;
  r.lo = c->lo;
  r.sr = c->cop0[kCop0Status];
  r.cause = c->cop0[kCop0Cause];
  r.epc = c->cop0[kCop0Epc];
  r.i_stat = g_irq.i_stat;
  r.i_mask = g_irq.i_mask;
  DisplayGeometry g{};
  get_display_geometry(&g);
  r.disp_x = uint16_t(g.display_x);
  r.disp_y = uint16_t(g.display_y);
  r.disp_w = uint16_t(g.width);
  r.disp_h = uint16_t(g.height);
  r.disp_off = uint8_t(g.disabled ? 1 : 0);
  r.pad = pad_get_buttons0();
  r.sio_stat = sio_get_status();
  r.sio_ctrl = sio_get_control();
  r.dispatch_count = 0;
  r.total_dispatches = counter;
  std::snprintf(r.last_func, sizeof r.last_func, "%s", "(no tracking)");
  for (int w = 0; w < 4; ++w) {
    r.snap_addr[w] = s_windows[w].address;
    if (!s_windows[w].active) continue;
    for (uint32_t i = 0; i < 128; ++i) r.snap[w][i] = bus_read8(s_windows[w].address + i);
  }
  r.recorded = 1;
  s_frame_count = counter + 1;
}

void frame_ring_start() {
  if (!s_frames) s_frames = static_cast<FrameRecord*>(std::calloc(kFrameRing, sizeof(FrameRecord)));
  if (!s_access) s_access = static_cast<FrameAccessRecord*>(std::calloc(kFrameAccessRing, sizeof(FrameAccessRecord)));
  s_frame_count = 0;
  std::memset(s_windows, 0, sizeof s_windows);
  refresh_armed();
}

uint64_t frame_ring_count() { return s_frames ? s_frame_count : 0; }
const FrameRecord* frame_ring_get(uint64_t frame) { return held_frame(frame); }

// ---- frame-control commands -----------------------------------------------------------------------

DEBUG_HANDLER(pause) {
  (void)line;
  reply_error(id, "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead "
                  "of synthesizing a snapshot");
}
DEBUG_HANDLER(continue) {
  (void)line;
  reply_error(id, "continue is removed (pause is removed; nothing to resume)");
}
DEBUG_HANDLER(step) {
  (void)line;
  reply_error(id, "step is removed; query a ring buffer over the window of interest instead of advancing N frames "
                  "synchronously");
}
DEBUG_HANDLER(run_to_frame) {
  (void)line;
  reply_error(id, "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer instead");
}

DEBUG_HANDLER(frame) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id, (unsigned long long)host_frame_counter());
}

DEBUG_HANDLER(get_frame) {
  const int f = arg_int(line, "frame", -1);
  if (f < 0) return reply_error(id, "missing frame");
  if (!s_frames || uint64_t(f) < oldest_frame() || uint64_t(f) >= s_frame_count)
    return reply_error(id, "frame not in buffer");
  const FrameRecord* r = held_frame(uint64_t(f));
  if (!r) return reply_error(id, "frame record mismatch");
  char func[80];
  json_escape_into(func, sizeof func, r->last_func);
  DebugText t(8192);
  t.add("{\"id\":%d,\"ok\":true,\"frame\":%u,\"verify_pass\":%d,\"diff_count\":%d,\"cop0_sr\":\"0x%08X\","
        "\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
        "\"display\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"disabled\":%d},\"pad_buttons\":\"0x%04X\","
        "\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
        "\"last_func\":\"%s\",\"gpr\":[",
        id, r->frame, r->verify, r->diff_count, r->sr, r->cause, r->epc, r->i_stat, r->i_mask, r->disp_x, r->disp_y,
        r->disp_w, r->disp_h, r->disp_off, r->pad, r->sio_stat, r->sio_ctrl, r->dispatch_count,
        (unsigned long long)r->total_dispatches, func);
  for (int i = 0; i < 32; ++i) t.add("%s\"0x%08X\"", i ? "," : "", r->gpr[i]);
  t.add("]}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(frame_range) {
  frame_listing(id, line, "frames", 51456, [](DebugText& t, const FrameRecord* r, int64_t f) {
    if (r)
      t.add("{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"pad\":\"0x%04X\"}", r->frame,
            r->verify, r->sr, r->i_stat, r->pad);
    else
      t.add("{\"frame\":%lld,\"available\":false}", (long long)f);
  });
}

DEBUG_HANDLER(frame_timeseries) {
  frame_listing(id, line, "ts", 64256, [](DebugText& t, const FrameRecord* r, int64_t) {
    if (r)
      t.add("{\"f\":%u,\"v\":%d,\"sr\":\"0x%08X\",\"ist\":\"0x%08X\",\"imk\":\"0x%08X\",\"pad\":\"0x%04X\",\"dc\":%u}",
            r->frame, r->verify, r->sr, r->i_stat, r->i_mask, r->pad, r->dispatch_count);
    else
      t.add("null");
  });
}

DEBUG_HANDLER(get_snapshots) {
  (void)line;
  reply_printf("{\"id\":%d,\"ok\":true,\"snapshots\":[{\"slot\":0,\"addr\":\"0x%08X\",\"active\":%d},{\"slot\":1,"
               "\"addr\":\"0x%08X\",\"active\":%d},{\"slot\":2,\"addr\":\"0x%08X\",\"active\":%d},{\"slot\":3,"
               "\"addr\":\"0x%08X\",\"active\":%d}]}",
               id, s_windows[0].address, s_windows[0].active, s_windows[1].address, s_windows[1].active,
               s_windows[2].address, s_windows[2].active, s_windows[3].address, s_windows[3].active);
}

DEBUG_HANDLER(set_snapshot) {
  const int slot = arg_int(line, "slot", -1);
  if (slot < 0 || slot > 3) return reply_error(id, "invalid slot (0-3)");
  uint32_t addr = 0;
  if (!arg_hex(line, "addr", 40, &addr)) return reply_error(id, "missing addr");
  s_windows[slot].address = addr;
  s_windows[slot].active = addr != 0;
  reply_printf("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, slot, addr);
}

DEBUG_HANDLER(record_frame) {
  DebugStartSettings& s = g_debug_start;
  const int f = arg_int(line, "frame", -1);
  s.record_frame = f < 0 ? -1 : f;
  s.record_count = 0;
  s.record_overflow = 0;
  refresh_armed();
  reply_printf("{\"id\":%d,\"ok\":true,\"armed_frame\":%lld,\"cur_frame\":%llu}", id, (long long)s.record_frame,
               (unsigned long long)host_frame_counter());
}

DEBUG_HANDLER(record_frame_dump) {
  const DebugStartSettings& s = g_debug_start;
  int offset = arg_int(line, "offset", 0);
  if (offset < 0) offset = 0;
  const int count = clamp_int(arg_int(line, "count", 1500), 1, 4000);
  const int kind = arg_int(line, "kind", -1);
  const uint64_t total = s_access ? s.record_count : 0;
  DebugText t(size_t(count) * 160 + 512);
  t.add("{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"overflow\":%u,\"offset\":%d,\"entries\":[", id,
        (long long)s.record_frame, uint32_t(total), uint32_t(s.record_overflow), offset);
  int listed = 0;
  for (uint64_t i = uint64_t(offset); i < total && listed < count; ++i) {
    const FrameAccessRecord& r = s_access[i];
    if (kind >= 0 && r.kind != kind) continue;
    t.add("%s{\"i\":%d,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
          "\"cyc\":%llu}",
          listed ? "," : "", int(i), r.kind <= 4 ? kAccessKinds[r.kind] : "?", r.addr, r.value, r.pc, r.ra,
          (unsigned long long)r.cycle);
    ++listed;
  }
  t.add("]}\n");
  reply_append(t.s.c_str());
}

// Reads of the frame access ring, I/O ports (kind 3) and RAM (kind 4) alike.
DEBUG_HANDLER(record_reads_dump) {
  const DebugStartSettings& s = g_debug_start;
  int offset = arg_int(line, "offset", 0);
  if (offset < 0) offset = 0;
  const int count = clamp_int(arg_int(line, "count", 1500), 1, 4000);
  const uint64_t total = s_access ? s.record_count : 0;
  DebugText t(size_t(count) * 112 + 512);
  t.add("{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"offset\":%d,\"entries\":[", id, (long long)s.record_frame,
        uint32_t(total), offset);
  int seen = 0, listed = 0;
  for (uint64_t i = 0; i < total && listed < count; ++i) {
    const FrameAccessRecord& r = s_access[i];
    if (r.kind != 3 && r.kind != 4) continue;
    if (seen++ < offset) continue;
    t.add("%s{\"i\":%d,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\"}", listed ? "," : "", int(i), r.addr,
          r.value, r.pc);
    ++listed;
  }
  t.add("]}\n");
  reply_append(t.s.c_str());
}

// ---- registers, guest memory, frame history ---------------------------------------------------------

DEBUG_HANDLER(get_registers) {
  (void)line;
  const CpuContext* c = g_current_cpu_ctx;
  if (!c) return reply_error(id, "no cpu");
  DebugText t(4096);
  t.add("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"gpr\":[", id, (unsigned long long)guest_frame_counter());
  for (int i = 0; i < 32; ++i) t.add("%s\"0x%08X\"", i ? "," : "", c->gpr[i]);
  t.add("],\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\","
        "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
        c->hi, c->lo, c->cop0[kCop0Status], c->cop0[kCop0Cause], c->cop0[kCop0Epc], g_irq.i_stat, g_irq.i_mask, c->pc);
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(read_ram) {
  uint32_t addr = 0;
  if (!arg_hex(line, "addr", 32, &addr)) return reply_error(id, "missing addr");
  const int len = clamp_int(arg_int(line, "len", 1), 1, int(bus_ram_size()));
  static const char kHex[] = "0123456789abcdef";
  DebugText t(size_t(len) * 2 + 256);
  t.add("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", id, addr, len);
  for (int i = 0; i < len; ++i) {
    const uint8_t b = bus_read8(addr + uint32_t(i));
    t.s.push_back(kHex[b >> 4]);
    t.s.push_back(kHex[b & 15]);
  }
  t.s += "\"}";
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(write_ram) {
  uint32_t addr = 0, val = 0;
  if (!arg_hex(line, "addr", 32, &addr)) return reply_error(id, "missing addr");
  if (!arg_hex(line, "val", 32, &val)) return reply_error(id, "missing val");
  // One peer's store would make the two machines of a match differ.
  if (netplay_active()) return reply_error(id, "refused during a netplay match");
  host_write8(addr, val & 0xFF);
  reply_printf("{\"id\":%d,\"ok\":true}", id);
}

DEBUG_HANDLER(mem_words) {
  uint32_t addr = 0;
  if (!arg_hex(line, "addr", 32, &addr)) return reply_error(id, "missing addr");
  const int count = clamp_int(arg_int(line, "count", 16), 1, 256);
  DebugText t(size_t(count + 8) * 32);
  t.add("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"words\":[", id, addr);
  for (int i = 0; i < count; ++i) t.add("%s\"0x%08X\"", i ? "," : "", bus_read32(addr + uint32_t(i) * 4));
  t.add("]}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(read_frame_ram) {
  const int f = arg_int(line, "frame", -1);
  if (f < 0) return reply_error(id, "missing frame");
  if (!s_frames) return reply_error(id, "ring buffer not allocated");
  uint32_t addr = 0;
  if (!arg_hex(line, "addr", 32, &addr)) return reply_error(id, "missing addr");
  const int len = clamp_int(arg_int(line, "len", 1), 1, 128);
  const FrameRecord* r = held_frame(uint64_t(f));
  if (!r) return reply_error(id, "frame not in buffer");
  for (int w = 0; w < 4; ++w) {
    const uint32_t base = r->snap_addr[w];
    if (!base || base > addr || uint64_t(addr) + uint32_t(len) > uint64_t(base) + 128) continue;
    char hex[260];
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < len; ++i) {
      const uint8_t b = r->snap[w][addr - base + uint32_t(i)];
      hex[2 * i] = kHex[b >> 4];
      hex[2 * i + 1] = kHex[b & 15];
    }
    hex[2 * len] = 0;
    reply_printf("{\"id\":%d,\"ok\":true,\"frame\":%d,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"%s\"}", id, f, addr, len,
                 hex);
    return;
  }
  reply_error(id, "address not in any snapshot region for this frame");
}

DEBUG_HANDLER(history) {
  (void)line;
  const uint64_t count = frame_ring_count();
  reply_printf("{\"id\":%d,\"ok\":true,\"count\":%llu,\"oldest\":%llu,\"newest\":%llu}", id, (unsigned long long)count,
               (unsigned long long)oldest_frame(), (unsigned long long)(count ? count - 1 : 0));
}

DEBUG_HANDLER(first_failure) {
  (void)line;
  for (uint64_t f = oldest_frame(); f < frame_ring_count(); ++f) {
    const FrameRecord* r = held_frame(f);
    if (r && r->verify == 0) {
      reply_printf("{\"id\":%d,\"ok\":true,\"frame\":%u,\"diff_count\":%d}", id, r->frame, r->diff_count);
      return;
    }
  }
  reply_printf("{\"id\":%d,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}", id);
}

DEBUG_HANDLER(capture_freeze) {
  const int f = arg_int(line, "frame", -1);
  if (f >= 0) s_freeze_frame = uint32_t(f);
  const uint32_t now = guest_frame_counter();
  reply_printf("{\"id\":%d,\"ok\":true,\"freeze_frame\":%u,\"cur_frame\":%u,\"frozen\":%d}", id, s_freeze_frame, now,
               (s_freeze_frame != 0 && now >= s_freeze_frame) ? 1 : 0);
}

DEBUG_HANDLER(d44_ring) {
  (void)line;
  uint64_t total = 0;
  const FixedWordWriteRecord* ring = bus_fixed_word_ring(&total);
  DebugText t(8192, 7936);
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  const uint64_t first = total - (total < 32 ? total : 32);
  for (uint64_t s = first; s < total && !t.full(); ++s) {
    const FixedWordWriteRecord& r = ring[s & 31];
    t.add("%s{\"seq\":%llu,\"frame\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"store_pc\":\"0x%08X\",\"dma_depth\":%d,"
          "\"dma_ch\":%d,\"dma_madr\":\"0x%08X\",\"dma_bcr\":\"0x%08X\"}",
          s == first ? "" : ",", (unsigned long long)r.seq, r.frame, r.old_value, r.new_value, r.store_pc, r.dma_depth,
          r.dma_channel, r.dma_madr, r.dma_bcr);
  }
  t.add("]}");
  reply_append(t.s.c_str());
}
