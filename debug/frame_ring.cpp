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
#include "config/env_table.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "debug/debug_internal.h"
#include "debug/debug_hooks.h"
#include "debug/host_timing.h"
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"
#include "debug/startup_env.h"
#include "geometry/display_geometry.h"
#include "netplay/netplay_entry.h"
#include "spu_sio/pad.h"
#include "spu_sio/sio.h"


namespace {

// set_snapshot keeps active equal to address != 0, so address 0 means an unused window and cannot
// itself be captured.
struct SnapshotWindow {
  uint32_t address;
  int active;
};
SnapshotWindow s_windows[4];

FrameRecord* s_frames;
uint64_t s_frame_count;  // newest recorded frame + 1

// The ring holds reads of one chosen frame in the order they happened. pc and ra are stored as 0
// by access_append, and cycle is the guest clock at the time of the append.
struct FrameAccessRecord {
  uint8_t kind;
  uint32_t addr, value, pc, ra;
  uint64_t cycle;
};
// This buffer is filled once and does not wrap; later accesses are counted as overflow. With the
// usual 8-byte alignment a record takes 32 bytes, so the buffer needs 12800000 bytes.
constexpr uint32_t kFrameAccessRing = 400000;
FrameAccessRecord* s_access;

int s_fmv_quiet;
// -1 means the variable has not been read yet; debug_fmv_quiet_set replaces it with 0 or 1 at its
// first call.
int s_fmv_quiet_env = -1;

uint32_t s_freeze_frame;

// The position in this table is the kind number stored in a record, so the order must not change.
// The recorders here use 3 and 4.
const char* const kAccessKinds[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Gives the lowest frame number that can still be in the ring. Frames not recorded inside that
// range are possible, so held_frame also checks the record itself.
uint64_t oldest_frame() { return s_frame_count > kFrameRing ? s_frame_count - kFrameRing : 0; }

// The record of frame f, or null when f is not held.
const FrameRecord* held_frame(uint64_t f) {
  // The range test alone is not enough. A frame skipped during quiet mode leaves an older record
  // in its slot, which the number comparison catches. An untouched slot has frame 0 from calloc
  // and would pass as frame 0, which the recorded flag prevents.
  if (!s_frames || f < oldest_frame() || f >= s_frame_count) return nullptr;
  const FrameRecord& r = s_frames[f % kFrameRing];
  return r.recorded && r.frame == uint32_t(f) ? &r : nullptr;
}

// Joins the three conditions into the one flag that frame_record_io_read tests. It must be called
// again after a change to the buffer, the read watch or the chosen frame, or the flag keeps its
// earlier value.
void refresh_armed() {
  const DebugStartSettings& s = g_debug_start;
  frame_record_armed = (s_access && s.read_watch_on && s.record_frame >= 0) ? 1u : 0u;
}

void access_append(uint8_t kind, uint32_t phys, uint32_t value) {
  DebugStartSettings& s = g_debug_start;
  // The watched range is half open: with limits 0x1000 and 0x1010, address 0x100F is recorded and
  // 0x1010 is not.
  if (phys < s.read_watch_lo || phys >= s.read_watch_hi) return;
  // The sign is tested first because the conversion to unsigned would turn -1 into a huge frame
  // number.
  if (s.record_frame < 0 || uint64_t(s.record_frame) != host_frame_counter()) return;
  // A full buffer keeps the earliest accesses of the frame and counts the rest, so a dump shows
  // both how much it has and how much was dropped.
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
  // Both ends are included, so a difference of 199 is 200 frames and the largest request. An end
  // before start passes this test and gives an empty list.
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
  // The error has been answered by then, so a second reply here would break the one-reply pattern
  // of the commands.
  if (!frame_window(id, line, &start, &end)) return;
  DebugText t(size);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).add(",\"%s\":[", key);
  for (int64_t f = start; f <= end; ++f) {
    // The element function writes something for a missing frame too, so the comma can depend on
    // the position alone. An element function that wrote nothing would leave a stray comma.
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

// A request for quiet mode takes effect only when PSX_DEBUG_FMV_QUIET was set at the first call. A
// flag of 0 ends quiet mode in either case.
void debug_fmv_quiet_set(int flag) {
  if (s_fmv_quiet_env < 0) {
    s_fmv_quiet_env = env_flag(EnvVar::PSX_DEBUG_FMV_QUIET) ? 1 : 0;
  }
  s_fmv_quiet = (flag && s_fmv_quiet_env) ? 1 : 0;
}
int debug_fmv_quiet_active() { return s_fmv_quiet; }

void debug_frame_record() {
  if (!s_frames) return;
  // Runs before the quiet check and the CPU context check, so pictures and fingerprints are still
  // recorded when no frame record is written.
  display_ring_record();
  const uint64_t counter = host_frame_counter();
  if (s_fmv_quiet) {
    // The count moves on although no record is written. The frame is then inside the range but
    // held_frame returns null for it, unless the slot really holds that number.
    s_frame_count = counter + 1;
    return;
  }
  const CpuContext* c = g_current_cpu_ctx;
  if (!c) return;
  FrameRecord& r = s_frames[counter % kFrameRing];
  // Clears what the frame before left in the reused slot. Without it an inactive window would keep
  // old snapshot bytes, and recorded would already be 1 while the new record is being filled.
  std::memset(&r, 0, sizeof r);
  r.frame = uint32_t(counter);
  // first_failure looks for 0, so -1 keeps a new record from counting as a failure.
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
  // The geometry is narrowed to 16 bits per value to fit the record.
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
    // The address is stored in the record because the window can be moved later. read_frame_ram
    // matches against this copy, so old bytes keep the address they were read from.
    r.snap_addr[w] = s_windows[w].address;
    if (!s_windows[w].active) continue;
    // Takes 128 bytes from the window's address at the end of the frame, one bus read per byte.
    // read_frame_ram relies on the same length.
    for (uint32_t i = 0; i < 128; ++i) r.snap[w][i] = bus_read8(s_windows[w].address + i);
  }
  r.recorded = 1;
  // Set last, to the newest number plus one, so held_frame does not accept this frame until its
  // record is complete.
  s_frame_count = counter + 1;
}

// May be called again: buffers that exist are kept, while the count and the windows are reset.
// calloc matters here, since held_frame reads recorded from slots that have not been written. If
// s_frames cannot be allocated, debug_frame_record does nothing.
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
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("frame", host_frame_counter()).raw("}"));
}

DEBUG_HANDLER(get_frame) {
  const int f = arg_int(line, "frame", -1);
  if (f < 0) return reply_error(id, "missing frame");
  if (!s_frames || uint64_t(f) < oldest_frame() || uint64_t(f) >= s_frame_count)
    return reply_error(id, "frame not in buffer");
  // The number is inside the range here, so null means that the slot holds no record of this
  // frame, for example after quiet mode. That gets its own message, apart from a frame that is too
  // old or not yet reached.
  const FrameRecord* r = held_frame(uint64_t(f));
  if (!r) return reply_error(id, "frame record mismatch");
  char func[80];
  json_escape_into(func, sizeof func, r->last_func);
  DebugText t(8192);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u("frame", r->frame).i("verify_pass", r->verify)
      .i("diff_count", r->diff_count).hex("cop0_sr", r->sr, 8).hex("cop0_cause", r->cause, 8).hex("cop0_epc", r->epc, 8)
      .hex("i_stat", r->i_stat, 8).hex("i_mask", r->i_mask, 8).object("display").i("x", r->disp_x).i("y", r->disp_y)
      .i("w", r->disp_w).i("h", r->disp_h).i("disabled", r->disp_off).raw("}").hex("pad_buttons", r->pad, 4)
      .hex("sio_stat", r->sio_stat, 4).hex("sio_ctrl", r->sio_ctrl, 4).u("dispatch_count", r->dispatch_count)
      .u64("total_dispatches", r->total_dispatches).str("last_func", func).list("gpr");
  for (int i = 0; i < 32; ++i) t.add("%s\"0x%08X\"", i ? "," : "", r->gpr[i]);
  t.add("]}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(frame_range) {
  // 51456 is 256 characters for each of the 200 frames allowed, plus 256 for the rest of the
  // reply. A missing frame stays in the list as available false, so positions still match start.
  frame_listing(id, line, "frames", 51456, [](DebugText& t, const FrameRecord* r, int64_t f) {
    if (r)
      JsonFields(t.s).raw("{").u("frame", r->frame).i("verify", r->verify).hex("sr", r->sr, 8)
          .hex("i_stat", r->i_stat, 8).hex("pad", r->pad, 4).raw("}");
    else
      JsonFields(t.s).raw("{").i64("frame", f).flag("available", false).raw("}");
  });
}

DEBUG_HANDLER(frame_timeseries) {
  // 64256 is 200 frames of 320 characters plus 256. A missing frame becomes null, so the element
  // at position i is frame start + i.
  frame_listing(id, line, "ts", 64256, [](DebugText& t, const FrameRecord* r, int64_t) {
    if (r)
      JsonFields(t.s).raw("{").u("f", r->frame).i("v", r->verify).hex("sr", r->sr, 8).hex("ist", r->i_stat, 8)
          .hex("imk", r->i_mask, 8).hex("pad", r->pad, 4).u("dc", r->dispatch_count).raw("}");
    else
      t.add("null");
  });
}

DEBUG_HANDLER(get_snapshots) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).list("snapshots").raw("{").i("slot", 0)
      .hex("addr", s_windows[0].address, 8).i("active", s_windows[0].active).raw("},{").i("slot", 1)
      .hex("addr", s_windows[1].address, 8).i("active", s_windows[1].active).raw("},{").i("slot", 2)
      .hex("addr", s_windows[2].address, 8).i("active", s_windows[2].active).raw("},{").i("slot", 3)
      .hex("addr", s_windows[3].address, 8).i("active", s_windows[3].active).raw("}]}"));
}

DEBUG_HANDLER(set_snapshot) {
  const int slot = arg_int(line, "slot", -1);
  if (slot < 0 || slot > 3) return reply_error(id, "invalid slot (0-3)");
  uint32_t addr = 0;
  if (!arg_hex(line, "addr", 40, &addr)) return reply_error(id, "missing addr");
  // Takes effect from the next recorded frame. Records already in the ring keep the address and
  // bytes they were captured with.
  s_windows[slot].address = addr;
  s_windows[slot].active = addr != 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("slot", slot).hex("addr", addr, 8).raw("}"));
}

DEBUG_HANDLER(record_frame) {
  DebugStartSettings& s = g_debug_start;
  const int f = arg_int(line, "frame", -1);
  // A negative or missing frame disarms recording. Either way the two counters are cleared, so the
  // accesses of an earlier recording can no longer be dumped.
  s.record_frame = f < 0 ? -1 : f;
  s.record_count = 0;
  s.record_overflow = 0;
  // Must follow the new frame number, because the armed flag is derived from it. The read watch
  // has to be on as well; choosing a frame does not switch it on.
  refresh_armed();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i64("armed_frame", s.record_frame)
      .u64("cur_frame", host_frame_counter()).raw("}"));
}

DEBUG_HANDLER(record_frame_dump) {
  const DebugStartSettings& s = g_debug_start;
  int offset = arg_int(line, "offset", 0);
  if (offset < 0) offset = 0;
  const int count = clamp_int(arg_int(line, "count", 1500), 1, 4000);
  const int kind = arg_int(line, "kind", -1);
  const uint64_t total = s_access ? s.record_count : 0;
  DebugText t(size_t(count) * 160 + 512);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).i64("frame", s.record_frame).u("total", uint32_t(total))
      .u("overflow", uint32_t(s.record_overflow)).i("offset", offset).list("entries");
  int listed = 0;
  // offset is a position in the ring before the kind filter is applied. To continue a filtered
  // listing, a client passes the last `i` it received plus 1.
  for (uint64_t i = uint64_t(offset); i < total && listed < count; ++i) {
    const FrameAccessRecord& r = s_access[i];
    if (kind >= 0 && r.kind != kind) continue;
    JsonFields(t.s).add("%s{", listed ? "," : "").i("i", int(i)).str("kind", r.kind <= 4 ? kAccessKinds[r.kind] : "?")
        .hex("addr", r.addr, 8).hex("val", r.value, 8).hex("pc", r.pc, 8).hex("ra", r.ra, 8).u64("cyc", r.cycle)
        .raw("}");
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
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).i64("frame", s.record_frame).u("total", uint32_t(total))
      .i("offset", offset).list("entries");
  int seen = 0, listed = 0;
  for (uint64_t i = 0; i < total && listed < count; ++i) {
    const FrameAccessRecord& r = s_access[i];
    if (r.kind != 3 && r.kind != 4) continue;
    // Here offset counts matching reads, unlike in record_frame_dump. With offset 2 and reads at
    // positions 0, 3 and 5, the first entry is the one at 5, and its `i` still gives the ring
    // position.
    if (seen++ < offset) continue;
    JsonFields(t.s).add("%s{", listed ? "," : "").i("i", int(i)).hex("addr", r.addr, 8).hex("val", r.value, 8)
        .hex("pc", r.pc, 8).raw("}");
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
  // These are the live values at the time of the command, not those of a recorded frame. The frame
  // number comes from the guest counter, whereas the ring is numbered by the host counter.
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("frame", guest_frame_counter()).list("gpr");
  for (int i = 0; i < 32; ++i) t.add("%s\"0x%08X\"", i ? "," : "", c->gpr[i]);
  JsonFields(t.s).raw("]").hex("hi", c->hi, 8).hex("lo", c->lo, 8).hex("cop0_sr", c->cop0[kCop0Status], 8)
      .hex("cop0_cause", c->cop0[kCop0Cause], 8).hex("cop0_epc", c->cop0[kCop0Epc], 8).hex("i_stat", g_irq.i_stat, 8)
      .hex("i_mask", g_irq.i_mask, 8).hex("pc", c->pc, 8).raw("}");
  reply_append(t.s.c_str());
}

DEBUG_HANDLER(read_ram) {
  uint32_t addr = 0;
  if (!arg_hex(line, "addr", 32, &addr)) return reply_error(id, "missing addr");
  // The length is limited to the size of RAM, so the reply has at most two characters per RAM byte
  // plus the 256 for its header.
  const int len = clamp_int(arg_int(line, "len", 1), 1, int(bus_ram_size()));
  static const char kHex[] = "0123456789abcdef";
  DebugText t(size_t(len) * 2 + 256);
  t.add("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", id, addr, len);
  for (int i = 0; i < len; ++i) {
    // Read through the bus one byte at a time, so the address needs no alignment. The hex text is
    // in address order, not in the order of a 32-bit value.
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
  // One byte is stored per command; higher bits of val are dropped, so 0x1234 writes 0x34.
  host_write8(addr, val & 0xFF);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

DEBUG_HANDLER(mem_words) {
  uint32_t addr = 0;
  if (!arg_hex(line, "addr", 32, &addr)) return reply_error(id, "missing addr");
  const int count = clamp_int(arg_int(line, "count", 16), 1, 256);
  DebugText t(size_t(count + 8) * 32);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).hex("addr", addr, 8).list("words");
  // Words are 4 bytes apart, so the limit of 256 words covers 1024 bytes.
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
    // The whole request must lie inside one window. For a window at 0x1000, address 0x1070 with
    // length 16 ends at 0x1080 and fits, while length 17 does not. The sum uses 64 bits so that an
    // address near the top of the range cannot wrap round and pass.
    if (!base || base > addr || uint64_t(addr) + uint32_t(len) > uint64_t(base) + 128) continue;
    // 128 bytes give 256 hex digits, and one more place is needed for the closing zero.
    char hex[260];
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < len; ++i) {
      const uint8_t b = r->snap[w][addr - base + uint32_t(i)];
      hex[2 * i] = kHex[b >> 4];
      hex[2 * i + 1] = kHex[b & 15];
    }
    hex[2 * len] = 0;
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("frame", f).hex("addr", addr, 8).i("len", len)
        .str("hex", hex).raw("}"));
    return;
  }
  reply_error(id, "address not in any snapshot region for this frame");
}

DEBUG_HANDLER(history) {
  (void)line;
  // This is the newest frame number plus one, not the number of records held. It stays 0 until
  // something is recorded, and newest is then given as 0 too.
  const uint64_t count = frame_ring_count();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("count", count).u64("oldest", oldest_frame())
      .u64("newest", (unsigned long long)(count ? count - 1 : 0)).raw("}"));
}

DEBUG_HANDLER(first_failure) {
  (void)line;
  // Goes from the oldest frame upwards, so the first match is the earliest one still held. Frames
  // without a record give null and are passed over.
  for (uint64_t f = oldest_frame(); f < frame_ring_count(); ++f) {
    const FrameRecord* r = held_frame(f);
    if (r && r->verify == 0) {
      reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("frame", r->frame).i("diff_count", r->diff_count)
          .raw("}"));
      return;
    }
  }
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("frame", -1).str("message", "no failures found")
      .raw("}"));
}

DEBUG_HANDLER(capture_freeze) {
  const int f = arg_int(line, "frame", -1);
  // A missing or negative frame leaves the mark as it was, so the command can also be used to ask
  // for the state. Frame 0 removes the mark, because the test below takes 0 as none.
  if (f >= 0) s_freeze_frame = uint32_t(f);
  const uint32_t now = guest_frame_counter();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u("freeze_frame", s_freeze_frame).u("cur_frame", now)
      .i("frozen", (s_freeze_frame != 0 && now >= s_freeze_frame) ? 1 : 0).raw("}"));
}

DEBUG_HANDLER(d44_ring) {
  (void)line;
  uint64_t total = 0;
  const FixedWordWriteRecord* ring = bus_fixed_word_ring(&total);
  DebugText t(8192, 7936);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", total).list("entries");
  // Lists the last 32 writes, oldest first. With total 40 it starts at 8 and reads ring position
  // 8, then wraps from 31 to 0 at sequence 32; with total 5 it starts at 0. The list also ends
  // early once the text is full.
  const uint64_t first = total - (total < 32 ? total : 32);
  for (uint64_t s = first; s < total && !t.full(); ++s) {
    const FixedWordWriteRecord& r = ring[s & 31];
    JsonFields(t.s).add("%s{", s == first ? "" : ",").u64("seq", r.seq).u("frame", r.frame).hex("old", r.old_value, 8)
        .hex("new", r.new_value, 8).hex("store_pc", r.store_pc, 8).i("dma_depth", r.dma_depth)
        .i("dma_ch", r.dma_channel).hex("dma_madr", r.dma_madr, 8).hex("dma_bcr", r.dma_bcr, 8).raw("}");
  }
  t.add("]}");
  reply_append(t.s.c_str());
}
