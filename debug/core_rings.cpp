// Trace rings the running console fills: the thread-switch parity ring, the device-event trace,
// the interrupt/DMA event ring and the two memory-card stores, with their commands.
//
// The rings are allocated by the debug server's start entry; until then every writer returns
// after one test. Writers and commands all run on the emulation thread.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clock/sched.h"
#include "clock/timers.h"
#include "config/env_table.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "core/interp.h"
#include "debug/core_rings.h"
#include "debug/debug_internal.h"
#include "debug/debug_hooks.h"
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"
#include "overlay/native_exec.h"
#include "spu_sio/sio.h"

namespace {

// Recorders called through the debug slots write fixed-size records into static buffers, and the
// debug commands turn those buffers into JSON. The parity, device and event rings share one
// scheme: a running total is both the next sequence number and, masked by the ring size, the slot
// to fill, so old records are overwritten in place. Parity records also carry the last store to
// each watched word, noted by a separate store hook between switches. core_rings_start must have
// allocated a buffer before its recorder keeps anything, and the parity and device rings must be
// armed as well.
struct ParityRecord {
  uint64_t seq;
  uint32_t frame, kind;
  uint64_t cycle;
  uint32_t cur_tcb, pc, ra, sp, epc, state, target;
  uint32_t w[6], wwpc[6];
  uint64_t wwcy[6];
  uint32_t wwf[6], wwt[6];
};
struct ParityState {
  ParityRecord* ring;
  // Counts records since the last reset and does not wrap at the ring size; the slot is total &
  // (kParityRing - 1), which works because the capacity is a power of two.
  uint64_t total;
  // Both gate recording but are separate: disarming keeps the records, while frozen is set by the
  // trigger and cleared by a reset, not by arming again.
  uint32_t armed, frozen;
  // A zero tcb_filter records all threads but leaves epc and state at 0, because both are read
  // relative to the filter address. A zero trigger never freezes the ring.
  uint32_t tcb_filter, trigger, epc_offset, state_offset;
  uint32_t watch_count, watch[6];
  // The most recent store seen for each watch slot; every new parity record copies these, so a
  // record tells who last wrote the word as well as its value.
  uint32_t last_pc[6], last_frame[6], last_tcb[6];
  uint64_t last_cycle[6];
  // The thread found by the latest recorder call, kept even when the filter drops that call, so
  // that stores can be charged to a thread.
  uint32_t cur_tcb;
};
ParityState s_parity;

struct DevRecord {
  uint64_t seq, cycle;
  uint32_t frame, src, detail;
};
// armed may be 1 only while ring is allocated: the recorder tests armed alone before it writes
// through ring.
struct DevState {
  DevRecord* ring;
  uint64_t total;
  uint32_t armed;
};
DevState s_dev;

struct EventRecord {
  uint64_t seq, cycle;
  uint32_t pc, func, ovl, istat, imask, aux;
  uint16_t kind;
  uint8_t mode, detail;
};
// The pointer doubles as the on switch: this ring has no armed flag, so recording begins as soon
// as the allocation succeeds.
EventRecord* s_event_ring;
uint64_t s_event_total;

struct CardReadRecord {
  uint64_t seq, cyc;
  uint32_t current_func, last_store_pc;
  uint16_t sector;
  uint8_t slot, cmd, checksum, data_idx;
  uint32_t dest_ram;
  uint8_t data_peek[16];
};
// A list that fills once and then stops, keeping the earliest reads after a reset, unlike the
// rings, which keep the newest records.
struct CardReadState {
  CardReadRecord list[kCardReadSummaryCap];
  uint32_t held;
  uint64_t total;
};
CardReadState* s_card_read;

struct CardWriteRecord {
  uint64_t seq, cyc;
  uint32_t addr, store_pc, func, value;
  uint16_t mc_state;
  uint8_t mc_idx, width, slot;
};
// A one-shot trap and its ring: arming stores a byte and the card state around it, and the next
// store whose low byte matches becomes a record.
struct CardWriteState {
  CardWriteRecord ring[kCardDataWriteRing];
  uint64_t total;
  // Next slot to write, advanced modulo the ring size; the dump counts backwards from it.
  uint32_t index;
  uint32_t armed;
  uint8_t byte, mc_idx, slot;
  uint16_t mc_state;
};
CardWriteState* s_card_write;

// The index is the kind stored in the record. Kind 6, "trigger", is also what the recorder writes
// over the caller's kind when the ring freezes.
const char* parity_kind_name(uint32_t k) {
  static const char* const names[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
  return k < 7 ? names[k] : "?";
}
const char* dev_source_name(uint32_t s) {
  static const char* const names[] = {"vblank", "gpu", "cdrom", "dma", "timer0", "timer1",
                                      "timer2", "sio0", "sio1", "spu", "pio"};
  return s < 11 ? names[s] : "?";
}
const char* event_kind_name(uint32_t k) {
  static const char* const names[] = {"NONE", "IRQ_DELIVER", "IRQ_GATE", "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK",
                                      "DMA_DONE", "MODE", "DMA_SCHED", "ENQ", "DEQ"};
  return k <= 10 ? names[k] : "NONE";
}
// Decodes the mode chosen in event_ring_record_impl, which stores 1, 2 or 3.
const char* event_mode_name(uint32_t m) {
  return m == 1 ? "STATIC" : m == 2 ? "NATIVE_OVERLAY" : m == 3 ? "INTERP" : "UNKNOWN";
}

// Returns null when memory runs out, which callers treat as a ring that stays off. No constructor
// runs, so T must be a plain struct for which all-zero bytes are a valid empty state.
template <class T>
T* alloc_zeroed(size_t count) {
  return static_cast<T*>(std::calloc(count, sizeof(T)));
}

// Falls back to def when the key is absent or its text does not parse; def is returned explicitly
// because a failed parse may have touched v.
uint64_t u64_arg(const char* line, const char* key, uint64_t def) {
  char text[32];
  uint64_t v = def;
  if (arg_str(line, key, text, sizeof text) && parse_u64_auto(text, &v)) return v;
  return def;
}

// Shared by the tail reply and the file dump, so both give an event the same fields. It appends
// one object without a separator; the caller places the commas.
void event_entry(DebugText& t, const EventRecord& r) {
  JsonFields(t.s).raw("{").u64("seq", r.seq).u64("cycle", r.cycle).str("kind", event_kind_name(r.kind))
      .str("mode", event_mode_name(r.mode)).hex("pc", r.pc, 8).hex("func", r.func, 8).hex("ovl", r.ovl, 8)
      .hex("istat", r.istat, 8).hex("imask", r.imask, 8).u("detail", unsigned(r.detail)).hex("aux", r.aux, 8).raw("}");
}

}  // namespace

// ---- start --------------------------------------------------------------------------------------

void core_rings_start() {
  debug_install_slots();  // the rings' recorders are the slots the devices call
  // Each buffer is allocated only if still missing, so a repeated start keeps the existing
  // pointers and parity records.
  if (!s_parity.ring) s_parity.ring = alloc_zeroed<ParityRecord>(kParityRing);
  if (!s_dev.ring) s_dev.ring = alloc_zeroed<DevRecord>(kDevTraceRing);
  if (!s_event_ring) s_event_ring = alloc_zeroed<EventRecord>(kEventRing);
  if (!s_card_read) s_card_read = alloc_zeroed<CardReadState>(1);
  if (!s_card_write) s_card_write = alloc_zeroed<CardWriteState>(1);
  sio_trace_rings_start();
  // Dumps read no more than s_event_total records, so setting it to 0 is enough to hide older
  // contents without wiping the ring.
  s_event_total = 0;
  // Start-up arming from the environment.
  const char* trace = env_raw(EnvVar::PSX_PARITY_TRACE);
  // Unset, empty, or starting with '0' means off. Parity tracing also turns on the device trace
  // through dev_on.
  const bool parity_on = trace && trace[0] && trace[0] != '0';
  const bool dev_on = parity_on || env_flag(EnvVar::PSX_DEVTRACE);
  if (parity_on && s_parity.ring) {
    // An unset, empty or unparsable variable gives the default; a parsed value is cut to its low
    // 32 bits.
    auto env_u32 = [](EnvVar var, uint32_t def) {
      const char* v = env_raw(var);
      uint64_t n = 0;
      return (v && v[0] && parse_u64_auto(v, &n)) ? uint32_t(n) : def;
    };
    const uint32_t tcb = env_u32(EnvVar::PSX_PARITY_TCB, 0xA000E35Cu);
    const uint32_t trigger = env_u32(EnvVar::PSX_PARITY_TRIGGER, 0x800CD3F8u);
    uint32_t watches[6] = {0x801FEB78u, 0x8006D9ACu, 0x800CD3F8u, 0x800CD3FCu, 0x800CD404u, 0x800200F4u};
    int count = 6;
    if (const char* list = env_raw(EnvVar::PSX_PARITY_WATCH); list && list[0]) {
      // A given list replaces the default watches completely, even if nothing in it parses. Empty
      // or unreadable items take no slot: "0x80010000,,x,0x80010004" gives count 2. Parsing ends
      // after six addresses.
      count = 0;
      std::string text(list);
      size_t at = 0;
      while (at <= text.size() && count < 6) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(at, comma - at);
        uint64_t v = 0;
        if (!item.empty() && parse_u64_auto(item.c_str(), &v)) watches[count++] = uint32_t(v);
        // With no comma left, comma equals the text size, so this moves at past the end and stops
        // the loop.
        at = comma + 1;
      }
    }
    // Default addresses left beyond count in the array do no harm, since configure zeroes the
    // slots from count upward.
    parity_trace_configure(tcb, trigger, 136, 0, watches, count);
    parity_trace_set_armed(1);
    std::printf("corvael: parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", tcb, trigger, count);
  }
  if (dev_on && s_dev.ring) {
    s_dev.armed = 1;
    std::printf("corvael: device-event trace ARMED\n");
  }
  std::fflush(stdout);
}

// ---- parity ring --------------------------------------------------------------------------------

bool parity_trace_armed_impl() { return s_parity.armed != 0; }

// Replaces the filter, trigger and watch list but leaves the records, total and frozen state
// alone. A count outside 0 to 6 is clamped, and a null watches pointer gives zero addresses, which
// the recorders skip.
void parity_trace_configure(uint32_t tcb_filter, uint32_t trigger, uint32_t epc_offset, uint32_t state_offset,
                            const uint32_t* watches, int count) {
  s_parity.tcb_filter = tcb_filter;
  s_parity.trigger = trigger;
  s_parity.epc_offset = epc_offset;
  s_parity.state_offset = state_offset;
  count = count < 0 ? 0 : count > 6 ? 6 : count;
  s_parity.watch_count = uint32_t(count);
  for (int i = 0; i < 6; ++i) {
    s_parity.watch[i] = (i < count && watches) ? watches[i] : 0;
    // The remembered stores belong to the old addresses, so they are dropped; otherwise the next
    // record would credit them to the new watches.
    s_parity.last_pc[i] = s_parity.last_frame[i] = s_parity.last_tcb[i] = 0;
    s_parity.last_cycle[i] = 0;
  }
  // parity_watch_armed mirrors the three conditions the store hook tests, so it has to be
  // recomputed wherever one of them changes.
  parity_watch_armed = (s_parity.armed && !s_parity.frozen && s_parity.watch_count) ? 1 : 0;
}

void parity_trace_set_armed(uint32_t flag) {
  // Arming without a ring is refused, so the armed value in the command's reply shows whether the
  // request took effect.
  s_parity.armed = (flag && s_parity.ring) ? 1 : 0;
  parity_watch_armed = (s_parity.armed && !s_parity.frozen && s_parity.watch_count) ? 1 : 0;
}

// Empties the ring and lifts the freeze while keeping the armed flag and the configuration, so an
// armed trace starts recording again at once.
void parity_trace_reset() {
  s_parity.total = 0;
  s_parity.frozen = 0;
  if (s_parity.ring) std::memset(s_parity.ring, 0, sizeof(ParityRecord) * kParityRing);
  for (int i = 0; i < 6; ++i) {
    s_parity.last_pc[i] = s_parity.last_frame[i] = s_parity.last_tcb[i] = 0;
    s_parity.last_cycle[i] = 0;
  }
  s_parity.cur_tcb = 0;
  parity_watch_armed = (s_parity.armed && s_parity.watch_count) ? 1 : 0;
}

void parity_trace_record_impl(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         uint32_t (*read32)(CpuContext* ctx, uint32_t addr), CpuContext* ctx) {
  ParityState& p = s_parity;
  if (!p.armed || p.frozen || !read32 || !p.ring) return;
  // Two steps lead to the running thread: the word at 0x108 points to a block whose first word is
  // the TCB address. A zero pointer gives tcb 0 instead of a read through it.
  const uint32_t pcb = read32(ctx, 0x108);
  const uint32_t tcb = pcb ? read32(ctx, pcb) : 0;
  // Must come before the filter test: parity_watch_store_impl uses this value, and would otherwise
  // blame the last filtered thread for stores made by others.
  p.cur_tcb = tcb;
  if (p.tcb_filter && tcb != p.tcb_filter) return;
  ParityRecord& r = p.ring[p.total & (kParityRing - 1)];
  r.seq = p.total;
  r.frame = guest_frame_counter();
  r.kind = kind;
  r.cycle = sched_now();
  r.cur_tcb = tcb;
  r.pc = pc;
  r.ra = ra;
  r.sp = sp;
  // Reads from the filter address equal reads from the current thread here, because a set filter
  // has already rejected every other tcb.
  r.epc = p.tcb_filter ? read32(ctx, p.tcb_filter + p.epc_offset) : 0;
  r.state = p.tcb_filter ? read32(ctx, p.tcb_filter + p.state_offset) : 0;
  r.target = target;
  for (int i = 0; i < 6; ++i) {
    // w holds the watched word's value at this moment, while the four arrays after it describe the
    // last store seen before it.
    r.w[i] = (uint32_t(i) < p.watch_count && p.watch[i]) ? read32(ctx, p.watch[i]) : 0;
    r.wwpc[i] = p.last_pc[i];
    r.wwcy[i] = p.last_cycle[i];
    r.wwf[i] = p.last_frame[i];
    r.wwt[i] = p.last_tcb[i];
  }
  ++p.total;
  // The trigger record is counted before the freeze, so it stays as the newest entry with the
  // history that led to it behind it. A trigger reached by a filtered-out thread never gets this
  // far.
  if (p.trigger && target == p.trigger) {
    p.frozen = 1;
    r.kind = 6;
    parity_watch_armed = 0;
  }
}

void parity_watch_store_impl(uint32_t address, uint32_t size, uint32_t pc) {
  ParityState& p = s_parity;
  if (!p.armed || p.frozen || !p.watch_count) return;
  // Dropping the top three bits makes the cached and uncached mirrors of an address compare equal;
  // the watch addresses get the same mask.
  const uint32_t a = address & 0x1FFFFFFFu;
  const uint32_t end = a + (size ? size : 1);
  for (uint32_t i = 0; i < p.watch_count; ++i) {
    if (!p.watch[i]) continue;
    const uint32_t w = p.watch[i] & 0x1FFFFFFFu;
    // Overlap test between the stored bytes and the four-byte word. For a watch at 0x1FEB78, a
    // byte store at 0x1FEB7B hits, since 7B is below 7C and its end 7C is above 78; a halfword at
    // 0x1FEB76 ends at 78 and misses.
    if (a < w + 4 && w < end) {
      p.last_pc[i] = pc;
      p.last_cycle[i] = guest_cycle_now();
      p.last_frame[i] = guest_frame_counter();
      p.last_tcb[i] = p.cur_tcb;
    }
  }
}

uint64_t parity_trace_total() { return s_parity.total; }

// ---- device-event trace -------------------------------------------------------------------------

void devtrace_record_impl(uint32_t source, uint32_t detail) {
  // No ring test is needed here because both places that set armed check the ring first.
  if (!s_dev.armed) return;
  DevRecord& r = s_dev.ring[s_dev.total & (kDevTraceRing - 1)];
  r.seq = s_dev.total;
  r.cycle = guest_cycle_now();
  r.frame = guest_frame_counter();
  r.src = source;
  r.detail = detail;
  ++s_dev.total;
}
// Without a ring the flag stays 0, which devtrace_record_impl relies on.
void devtrace_set_armed(uint32_t flag) { s_dev.armed = (flag && s_dev.ring) ? 1 : 0; }
void devtrace_reset() {
  s_dev.total = 0;
  if (s_dev.ring) std::memset(s_dev.ring, 0, sizeof(DevRecord) * kDevTraceRing);
}
bool devtrace_armed() { return s_dev.armed != 0; }
uint64_t devtrace_total() { return s_dev.total; }

// ---- interrupt/DMA event ring -------------------------------------------------------------------

void event_ring_record_impl(uint32_t kind, uint32_t detail, uint32_t aux) {
  EventRecord* ring = s_event_ring;
  // Until the start has allocated the ring, this is the whole cost of an event.
  if (!ring) [[likely]] return;
  EventRecord& r = ring[s_event_total & (kEventRing - 1)];
  r.seq = s_event_total;
  r.cycle = sched_now();
  r.pc = guest_store_pc;
  r.func = current_function_pc;
  r.ovl = in_native_overlay();
  r.istat = g_irq.i_stat;
  r.imask = g_irq.i_mask;
  r.aux = aux;
  r.kind = uint16_t(kind);
  // A native overlay takes precedence over the interpreter flag, so mode 3 means interpreting with
  // ovl equal to 0, and mode 1 means neither applies.
  r.mode = r.ovl ? 2 : interp_active ? 3 : 1;
  r.detail = uint8_t(detail);
  ++s_event_total;
}
void event_ring_clear() {
  s_event_total = 0;
  if (s_event_ring) std::memset(s_event_ring, 0, sizeof(EventRecord) * kEventRing);
}

// ---- memory-card stores -------------------------------------------------------------------------

void card_read_summary_record_impl(uint32_t slot, uint32_t cmd, uint32_t sector, uint32_t checksum, uint32_t data_idx,
                              const uint8_t* data) {
  CardReadState* s = s_card_read;
  // Once the list is full, further reads are dropped without being counted, so total stops with
  // held and seq equals the position in the list.
  if (!s || s->held >= kCardReadSummaryCap) return;
  CardReadRecord& r = s->list[s->held++];
  std::memset(&r, 0, sizeof r);
  r.seq = s->total++;
  r.cyc = sched_now();
  r.current_func = current_function_pc;
  r.last_store_pc = guest_store_pc;
  r.sector = uint16_t(sector);
  r.slot = uint8_t(slot);
  r.cmd = uint8_t(cmd);
  r.checksum = uint8_t(checksum);
  r.data_idx = uint8_t(data_idx);
  // A non-null data pointer must have at least 16 readable bytes; with null, the peek stays zero
  // from the memset.
  if (data) std::memcpy(r.data_peek, data, 16);
}

// Arming again before a match replaces the pending byte and its state, so at most one store is
// awaited at a time.
void card_data_write_arm_impl(uint32_t byte, uint32_t mc_state, uint32_t mc_idx, uint32_t slot) {
  CardWriteState* s = s_card_write;
  if (!s) return;
  s->byte = uint8_t(byte);
  s->mc_state = uint16_t(mc_state);
  s->mc_idx = uint8_t(mc_idx);
  s->slot = uint8_t(slot);
  s->armed = 1;
  // The global flag follows s->armed and is raised last, once the byte and state to match are in
  // place.
  card_data_record_armed = 1;
}

void card_data_write_record_impl(uint32_t address, uint32_t value, uint32_t width) {
  CardWriteState* s = s_card_write;
  // Only the low byte is compared, so a word store of 0x1234 matches an armed byte 0x34. A
  // mismatch leaves the trap armed for later stores.
  if (!s || !s->armed || (value & 0xFF) != s->byte) return;
  CardWriteRecord& r = s->ring[s->index];
  r.seq = s->total++;
  r.cyc = sched_now();
  r.addr = address;
  r.store_pc = guest_store_pc;
  r.func = current_function_pc;
  r.value = value;
  // The card state, index and slot are those saved when the trap was armed, not the ones current
  // at the store.
  r.mc_state = s->mc_state;
  r.mc_idx = s->mc_idx;
  r.width = uint8_t(width);
  r.slot = s->slot;
  s->armed = 0;
  card_data_record_armed = 0;
  s->index = (s->index + 1) % kCardDataWriteRing;
}

// ---- commands -----------------------------------------------------------------------------------

void debug_cmd_parity_ctl(int id, const char* line) {
  // Reset runs before arm, so one request can clear a frozen ring and start it again. Without
  // either key, or with an arm value other than 0 and 1, the command just reports the state.
  if (arg_int(line, "reset", 0)) parity_trace_reset();
  const int arm = arg_int(line, "arm", -1);
  if (arm == 0 || arm == 1) parity_trace_set_armed(uint32_t(arm));
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("armed", int(s_parity.armed))
      .i("frozen", int(s_parity.frozen)).u64("total", s_parity.total).raw("}"));
}

void debug_cmd_parity_dump(int id, const char* line) {
  int count = arg_int(line, "count", int(kParityRing));
  count = count < 1 ? 1 : count > int(kParityRing) ? int(kParityRing) : count;
  const bool transitions = arg_int(line, "transitions", 0) != 0;
  const ParityState& p = s_parity;
  uint64_t n = p.ring ? p.total : 0;
  if (n > kParityRing) n = kParityRing;
  if (n > uint64_t(count)) n = uint64_t(count);
  try {
    // The newest n records are copied oldest first. A full ring comes to about 25 MiB at 200 bytes
    // a record, so the allocation can fail and is answered with "oom".
    std::vector<ParityRecord> copy(n);
    for (uint64_t i = 0; i < n; ++i) copy[i] = p.ring[(p.total - n + i) & (kParityRing - 1)];
    DebugText t(1 << 16, 12580864);
    JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", p.total).i("armed", int(p.armed))
        .i("frozen", int(p.frozen)).u("count", unsigned(n)).list("entries");
    unsigned emitted = 0;
    // Only dispatch records (kind 0) with equal epc, state and watched values merge; thread
    // switches and the trigger record keep entries of their own.
    auto same_run = [](const ParityRecord& a, const ParityRecord& b) {
      return a.kind == 0 && b.kind == 0 && a.epc == b.epc && a.state == b.state && std::memcmp(a.w, b.w, sizeof a.w) == 0;
    };
    for (uint64_t i = 0; i < n && !t.full(); ++i) {
      uint32_t reps = 1;
      // Advancing i leaves it on the last record of the run, which is the one printed. Three alike
      // records with seq 10, 11 and 12 become one entry with seq 12 and reps 3.
      if (transitions)
        while (i + 1 < n && same_run(copy[i], copy[i + 1])) {
          ++i;
          ++reps;
        }
      const ParityRecord& r = copy[i];
      JsonFields(t.s).add("%s{", emitted ? "," : "").u64("seq", r.seq).u("frame", r.frame).u64("cycle", r.cycle)
          .u("reps", reps).str("kind", parity_kind_name(r.kind)).hex("cur_tcb", r.cur_tcb, 8).hex("pc", r.pc, 8)
          .hex("ra", r.ra, 8).hex("sp", r.sp, 8).hex("epc", r.epc, 8).hex("state", r.state, 8)
          .hex("target", r.target, 8).list("w");
      for (int k = 0; k < 6; ++k) t.add("%s\"0x%08X\"", k ? "," : "", r.w[k]);
      JsonFields(t.s).raw("]").list("wwpc");
      for (int k = 0; k < 6; ++k) t.add("%s\"0x%08X\"", k ? "," : "", r.wwpc[k]);
      JsonFields(t.s).raw("]").list("wwcy");
      for (int k = 0; k < 6; ++k) t.add("%s%llu", k ? "," : "", (unsigned long long)r.wwcy[k]);
      JsonFields(t.s).raw("]").list("wwf");
      for (int k = 0; k < 6; ++k) t.add("%s%u", k ? "," : "", r.wwf[k]);
      JsonFields(t.s).raw("]").list("wwt");
      for (int k = 0; k < 6; ++k) t.add("%s\"0x%08X\"", k ? "," : "", r.wwt[k]);
      t.add("]}");
      // May end below count, through merged runs or the size limit, so the reply gives both
      // numbers.
      ++emitted;
    }
    JsonFields(t.s).raw("]").u("emitted", emitted).raw("}\n");
    reply_append(t.s.c_str());
  } catch (const std::bad_alloc&) {
    reply_error(id, "oom");
  }
}

void debug_cmd_devtrace_ctl(int id, const char* line) {
  if (arg_int(line, "reset", 0)) devtrace_reset();
  const int arm = arg_int(line, "arm", -1);
  if (arm == 0 || arm == 1) devtrace_set_armed(uint32_t(arm));
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("armed", int(s_dev.armed)).u64("total", s_dev.total)
      .raw("}"));
}

void debug_cmd_devtrace_dump(int id, const char* line) {
  int count = arg_int(line, "count", 65536);
  count = count < 1 ? 1 : count > int(kDevTraceRing) ? int(kDevTraceRing) : count;
  const uint64_t lo = u64_arg(line, "cyc_lo", 0);
  const uint64_t hi = u64_arg(line, "cyc_hi", ~0ull);
  const int src = arg_int(line, "src", -1);
  uint64_t n = s_dev.ring ? s_dev.total : 0;
  if (n > kDevTraceRing) n = kDevTraceRing;
  // The count is applied before the filters: it limits how many of the newest records are
  // examined. With count 100 and src 2, the reply holds just the cdrom events among the last 100.
  if (n > uint64_t(count)) n = uint64_t(count);
  try {
    DebugText t(1 << 16, 12582656);
    JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", s_dev.total).i("armed", int(s_dev.armed))
        .u("count", unsigned(n)).list("events");
    unsigned emitted = 0;
    for (uint64_t i = 0; i < n && !t.full(); ++i) {
      const DevRecord& r = s_dev.ring[(s_dev.total - n + i) & (kDevTraceRing - 1)];
      // The cycle range is half open: cyc_lo is included and cyc_hi is not, so adjoining ranges do
      // not repeat an event.
      if (r.cycle < lo || r.cycle >= hi) continue;
      if (src >= 0 && r.src != uint32_t(src)) continue;
      // The comma depends on emitted rather than i, because filtered records before the first
      // match would otherwise leave a leading comma.
      JsonFields(t.s).add("%s{", emitted ? "," : "").u64("seq", r.seq).u64("cycle", r.cycle).u("frame", r.frame)
          .u("srcn", r.src).str("src", dev_source_name(r.src)).u("detail", r.detail).raw("}");
      ++emitted;
    }
    JsonFields(t.s).raw("]").u("emitted", emitted).raw("}\n");
    reply_append(t.s.c_str());
  } catch (const std::bad_alloc&) {
    reply_error(id, "oom");
  }
}

void debug_cmd_event_ring_clear(int id, const char*) {
  event_ring_clear();
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).flag("cleared", true).raw("}"));
}

void debug_cmd_event_ring_tail(int id, const char* line) {
  int want = arg_int(line, "n", 64);
  want = want < 1 ? 1 : want > 4000 ? 4000 : want;
  uint64_t n = s_event_ring ? s_event_total : 0;
  if (n > kEventRing) n = kEventRing;
  if (n > uint64_t(want)) n = uint64_t(want);
  try {
    const size_t cap = (size_t(want) + 2) * 256;
    DebugText t(cap);
    JsonFields(t.s).raw("{").i("id", id).flag("ok", true).object("ring").u64("total", s_event_total).list("events");
    for (uint64_t i = 0; i < n; ++i) {
      // Stops with less than 600 bytes of the budget left, which leaves room for an entry and the
      // closing brackets. The default n of 64 gives (64 + 2) * 256 = 16896 bytes, so adding ends
      // once the text passes 16296.
      if (cap - t.s.size() < 600 && t.s.size() < cap) break;
      if (i) t.s.push_back(',');
      event_entry(t, s_event_ring[(s_event_total - n + i) & (kEventRing - 1)]);
    }
    t.add("]}}");
    reply_append(t.s.c_str());
  } catch (const std::bad_alloc&) {
    reply_error(id, "alloc failed");
  }
}

void debug_cmd_event_ring_dump(int id, const char* line) {
  char name[256];
  if (!arg_str(line, "path", name, sizeof name)) std::strcpy(name, "event_ring.json");
  // The name comes from the request, so it is checked before any file is opened.
  if (!debug_plain_file_name(name)) return reply_error(id, kDebugBadPathError);
  uint64_t n = s_event_ring ? s_event_total : 0;
  if (n > kEventRing) n = kEventRing;
  DebugOutFile out;
  if (!debug_out_open(name, &out)) return reply_error(id, "event_ring file open failed");
  DebugText t(1 << 16);
  t.s.push_back('[');
  for (uint64_t i = 0; i < n; ++i) {
    if (i) t.s.append(",\n");
    event_entry(t, s_event_ring[(s_event_total - n + i) & (kEventRing - 1)]);
    // Text is written out in pieces of about 1 MiB to bound memory use. Separators go in front of
    // entries, so a piece can end anywhere between two entries and the JSON still joins up.
    if (t.s.size() > (1u << 20)) {
      std::fwrite(t.s.data(), 1, t.s.size(), out.f);
      t.s.clear();
    }
  }
  t.s.append("]\n");
  std::fwrite(t.s.data(), 1, t.s.size(), out.f);
  if (!debug_out_commit(&out, true)) return reply_error(id, "event_ring file open failed");
  char esc[600];
  json_escape_into(esc, sizeof esc, name);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).str("file", esc).i("entries", int(n)).raw("}"));
}

void debug_cmd_card_read_summary(int id, const char*) {
  const CardReadState* s = s_card_read;
  const uint32_t held = s ? s->held : 0;
  DebugText t(16384, 15872);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u("count", held).i("cap", int(kCardReadSummaryCap))
      .list("entries");
  for (uint32_t i = 0; i < held && !t.full(); ++i) {
    const CardReadRecord& r = s->list[i];
    // Sixteen bytes take 32 hex digits plus the final zero; each snprintf overwrites the
    // terminator left by the one before.
    char peek[33];
    for (int k = 0; k < 16; ++k) std::snprintf(peek + 2 * k, 3, "%02X", r.data_peek[k]);
    JsonFields(t.s).add("%s{", i ? "," : "").u64("seq", r.seq).u64("cyc", r.cyc).u("slot", unsigned(r.slot))
        .hex("cmd", unsigned(r.cmd), 2).u("sector", unsigned(r.sector)).hex("checksum", unsigned(r.checksum), 2)
        .u("data_idx", unsigned(r.data_idx)).hex("current_func", r.current_func, 8)
        .hex("last_store_pc", r.last_store_pc, 8).hex("dest_ram", r.dest_ram, 8).str("data_peek", peek).raw("}");
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

void debug_cmd_card_read_summary_reset(int id, const char*) {
  // Clearing held reopens the list, and the next 32 reads are kept.
  if (s_card_read) std::memset(s_card_read, 0, sizeof *s_card_read);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

void debug_cmd_card_data_writes(int id, const char* line) {
  int count = arg_int(line, "count", 256);
  count = count < 1 ? 1 : count > int(kCardDataWriteRing) ? int(kCardDataWriteRing) : count;
  const CardWriteState* s = s_card_write;
  const uint64_t total = s ? s->total : 0;
  const uint32_t avail = total < kCardDataWriteRing ? uint32_t(total) : kCardDataWriteRing;
  const uint32_t n = uint32_t(count) < avail ? uint32_t(count) : avail;
  DebugText t(65536, 65024);
  std::string body;
  int printed = 0;
  // Entries are built apart from the head because the head comes first and already states how many
  // were printed.
  DebugText e(65536);
  for (uint32_t i = 0; i < n; ++i) {
    if (e.s.size() >= 65024 - 128) break;
    // Adding the ring size keeps the unsigned subtraction from going below zero. With index 2 and
    // n 5 the start is 2 + 4096 - 5 = 4093, so the slots read are 4093, 4094, 4095, 0 and 1.
    const CardWriteRecord& r = s->ring[(s->index + kCardDataWriteRing - n + i) % kCardDataWriteRing];
    JsonFields(e.s).add("%s{", printed ? "," : "").u64("seq", r.seq).u64("cyc", r.cyc).hex("addr", r.addr, 8)
        .hex("value", r.value, 8).u("width", unsigned(r.width)).u("mc_state", unsigned(r.mc_state))
        .u("mc_idx", unsigned(r.mc_idx)).u("slot", unsigned(r.slot)).hex("store_pc", r.store_pc, 8)
        .hex("func", r.func, 8).raw("}");
    ++printed;
  }
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total_seq", total).u("avail", avail).i("count", printed)
      .list("entries");
  t.s += e.s;
  t.add("]}");
  reply_append(t.s.c_str());
}

void debug_cmd_card_data_writes_reset(int id, const char*) {
  if (s_card_write) std::memset(s_card_write, 0, sizeof *s_card_write);
  // The memset also cancels a pending trap, so the global flag must drop with it.
  card_data_record_armed = 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}
