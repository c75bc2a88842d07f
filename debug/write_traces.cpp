// Byte watchpoints, the four write traces and the two read traces, their recorders on the bus's
// store and I/O paths, and their commands.
//
// The recorders run on the emulation thread inside a guest store or I/O read; they never allocate.
// The bus calls write_trace_store only while write_trace_armed is set (the server started), and
// the I/O hooks return after one test while the server is off.
#include "debug/write_traces.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "clock/dma.h"
#include "clock/timers.h"
#include "core/bus.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"
#include "debug/debug_internal.h"
#include "debug/debug_hooks.h"
#include "debug/json_fields.h"
#include "debug/request.h"
#include "debug/server.h"
#include "debug/startup_env.h"

// Records guest stores and I/O reads into preallocated buffers and serves them as JSON. A store
// goes through record_write, which feeds the unfiltered ring, the main ring by its own range
// table, and the boot and transition traces by a second, shared table. I/O reads go to an
// unfiltered log and, by a third table, to the read trace. The start functions must run before
// anything is recorded: they allocate, load the preset ranges and only then set the armed flags.
// Sequence numbers come from each trace's running total, which the dumps use to find the oldest
// and newest records.
TraceRing<WriteTraceRecord> g_wtrace;
TraceRing<AllWritesRecord> g_wtrace_all;

namespace {

// Drops the top three address bits, so 0x80079EB0 and 0xA0079EB0 both become 0x00079EB0. Range
// tables hold masked addresses and are compared with physical ones.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;

// One watched byte. It is compared at each poll, not at each store, so a value changed and put
// back between two polls raises no event.
struct WatchSlot {
  uint32_t address;
  uint8_t last;
  uint32_t active;
};
// The size 8 is repeated in the watch command's loop and in its error text.
WatchSlot s_watch[8];

// Half open: lo is inside, hi is not, and equal ends match nothing.
struct AddressRange {
  uint32_t lo, hi;
};
// Entries below the count are live and stay packed, so a slot number is simply the current index.
AddressRange s_wranges[kWriteRangeMax];
int s_wrange_count;

// The boot trace keeps the first qualifying writes in arrival order.
struct BootTrace {
  WriteTraceRecord* records = nullptr;
  // Counts the qualifying writes that no longer fit too, so it can exceed stored.
  uint64_t total = 0;
  uint32_t stored = 0;
};
BootTrace s_boot;
// Range set of the boot and transition traces: the preset, then the environment's ranges.
AddressRange s_boot_ranges[kBootRangeMax];
// Drives two traces at once; a range added here affects both.
int s_boot_range_count;

// Has no head index: the slot is the sequence number masked by the capacity, which therefore must
// be a power of two.
struct TransitionRing {
  TransitionWriteRecord* records = nullptr;
  uint64_t total = 0;
};
TransitionRing s_trans;

// Filters s_rtrace only; s_mmio takes each I/O read the hook sees.
AddressRange s_rranges[kReadRangeMax];
int s_rrange_count;
TraceRing<ReadTraceRecord> s_rtrace;
TraceRing<ReadTraceRecord> s_mmio;

// Already physical, since they are copied into the table without masking. The count 22 is repeated
// in write_traces_start, and entry 0 also becomes the first boot range.
constexpr AddressRange kWritePresets[22] = {
    {0x79EB0, 0x79EC0},     {0x79DF0, 0x79E04},   {0xE044, 0xE054},     {0x66940, 0x66954},
    {0x1B6810, 0x1B6830},   {0x7514, 0x7518},     {0x7528, 0x7530},     {0x755A, 0x755C},
    {0x7520, 0x7524},       {0x74A4, 0x74A8},     {0x75C0, 0x75C8},     {0x74B8, 0x74C0},
    {0x72F0, 0x72F4},       {0xB9D0, 0xB9F0},     {0x66BC0, 0x66BD0},   {0x97420, 0x97430},
    {0xB4E2C, 0xB4E40},     {0xB4E50, 0xB4E68},   {0xB4ECC, 0xB4ED4},   {0xE3880, 0xE3888},
    {0x13AF50, 0x13AF60},   {0x7260, 0x7270},
};
constexpr AddressRange kReadPresets[2] = {{0x1F801800, 0x1F801804}, {0x1F801070, 0x1F801078}};

template <class T>
T* zeroed(size_t count) {
  // Runs no constructors, so T must be valid as all-zero bytes. A failed allocation yields null,
  // which the recorders and dumps test for before touching records.
  return static_cast<T*>(std::calloc(count, sizeof(T)));
}

template <class T>
void ring_clear(TraceRing<T>& r, uint32_t capacity) {
  // Sequence numbers are taken from total, so they start again at 0 after a clear.
  r.total = 0;
  r.head = 0;
  if (r.records) std::memset(r.records, 0, size_t(capacity) * sizeof(T));
}

bool in_ranges(const AddressRange* ranges, int count, uint32_t addr) {
  // Only the start address of an access is tested. For {0x7514, 0x7518}, 0x7517 matches and 0x7518
  // does not.
  for (int i = 0; i < count; ++i)
    if (addr >= ranges[i].lo && addr < ranges[i].hi) return true;
  return false;
}

// RAM word at a guest address without side effects (0 outside RAM).
uint32_t ram_peek32(uint32_t addr) {
  const uint8_t* ram = bus_ram_base();
  // Bits 23 to 28 must be clear, which limits this to the low 8 MiB of each segment; the top three
  // bits are ignored.
  if (!ram || (addr & 0x1F800000u) != 0) return 0;
  // Wraps mirrors onto the real RAM, which needs a power-of-two size, and rounds down to a word.
  // With 2 MiB, 0x80200012 reads offset 0x10.
  const uint32_t off = addr & kPhysMask & (bus_ram_size() - 1) & ~3u;
  uint32_t v;
  std::memcpy(&v, ram + off, 4);
  return v;
}

uint32_t ram_peek(uint32_t off, uint32_t width) {
  const uint8_t* ram = bus_ram_base();
  // Takes a RAM offset, not a guest address. The bound keeps all width bytes inside the backing
  // memory; width may be at most 4, the size of v.
  if (!ram || off > kRamBacking - width) return 0;
  uint32_t v = 0;
  std::memcpy(&v, ram + off, width);
  return v;
}

template <class T>
T& ring_append(TraceRing<T>& r, uint32_t capacity) {
  // Hands out the slot with its previous contents, so the caller has to set each remaining field.
  // The records pointer must be non-null.
  T& rec = r.records[r.head];
  // The first record gets 0, and total keeps growing while head wraps.
  rec.seq = r.total++;
  // The mask replaces a modulo and works only for a power-of-two capacity.
  r.head = (r.head + 1) & (capacity - 1);
  return rec;
}

// Snapshots the registers at the moment of the store. It leaves seq alone, because the main ring
// and the boot trace number their records differently.
void fill_write_record(WriteTraceRecord& r, uint32_t addr, uint32_t old_value, uint32_t value, uint32_t width) {
  const CpuContext* c = g_current_cpu_ctx;
  // Stands in for the register file when no CPU context is current, so the copies below need no
  // null test each.
  static const uint32_t kZero[32] = {};
  const uint32_t* g = c ? c->gpr : kZero;
  r.addr = addr;
  r.old_value = old_value;
  r.new_value = value;
  r.ra = g[31];
  r.func = current_function_pc;
  r.pc = guest_store_pc;
  r.cpu_pc = c ? c->pc : 0;
  r.sp = g[29];
  r.v0 = g[2];
  r.v1 = g[3];
  r.a0 = g[4];
  r.a1 = g[5];
  r.a2 = g[6];
  r.a3 = g[7];
  r.t0 = g[8];
  r.t1 = g[9];
  r.s0 = g[16];
  r.s1 = g[17];
  r.s2 = g[18];
  r.s3 = g[19];
  r.s4 = g[20];
  r.s5 = g[21];
  r.frame = guest_frame_counter();
  r.width = uint8_t(width);
  // The channel is meaningful only while a DMA is running; -1 marks a store made outside one.
  r.dma_ch = int8_t(dma_depth > 0 ? dma_current_channel : -1);
}

// One store at physical `addr` (RAM offsets for RAM), before it lands; old is the value it
// replaces (0 for I/O ports, whose reads have effects).
void record_write(uint32_t addr, uint32_t old_value, uint32_t value, uint32_t width) {
  const CpuContext* c = g_current_cpu_ctx;
  // No range test here: each store that reaches this function is kept, which is why this record
  // type is small.
  if (g_wtrace_all.records) {
    AllWritesRecord& a = ring_append(g_wtrace_all, kAllWritesRing);
    a.addr = addr;
    a.new_value = value;
    a.pc = guest_store_pc;
    a.ra = c ? c->gpr[31] : 0;
    a.frame = guest_frame_counter();
    a.width = uint8_t(width);
  }
  if (g_wtrace.records && in_ranges(s_wranges, s_wrange_count, addr))
    fill_write_record(ring_append(g_wtrace, kWriteTraceRing), addr, old_value, value, width);
  // Everything below uses the boot table, so arming or deleting ranges of the main trace has no
  // effect on it.
  if (!in_ranges(s_boot_ranges, s_boot_range_count, addr)) return;
  if (s_boot.records) {
    // Once full, nothing is overwritten: the earliest writes stay and later ones only raise total.
    if (s_boot.stored < kBootTraceCap) {
      WriteTraceRecord& r = s_boot.records[s_boot.stored++];
      // Taken before total is raised, so while there is room seq equals the record's index.
      r.seq = s_boot.total;
      fill_write_record(r, addr, old_value, value, width);
    }
    ++s_boot.total;
  }
  // The transition trace keeps the stores that change the value.
  if (s_trans.records && old_value != value) {
    // The slot is computed from total before the next line advances it, which keeps slot and seq
    // in step for the dump's lookup.
    TransitionWriteRecord& t = s_trans.records[s_trans.total & (kTransitionRing - 1)];
    t.seq = s_trans.total++;
    const uint32_t* g = c ? c->gpr : nullptr;
    t.addr = addr;
    t.old_value = old_value;
    t.new_value = value;
    t.pc = guest_store_pc;
    t.func = current_function_pc;
    t.ra = g ? g[31] : 0;
    t.sp = g ? g[29] : 0;
    t.s0 = g ? g[16] : 0;
    t.s1 = g ? g[17] : 0;
    t.s2 = g ? g[18] : 0;
    t.s3 = g ? g[19] : 0;
    // Two words from the guest stack, read without going through the bus. They become 0 when sp
    // points outside RAM.
    t.stk20 = g ? ram_peek32(g[29] + 0x20) : 0;
    t.stk40 = g ? ram_peek32(g[29] + 0x40) : 0;
    t.frame = guest_frame_counter();
    t.width = uint8_t(width);
  }
}

void record_read(TraceRing<ReadTraceRecord>& ring, uint32_t addr, uint32_t value, uint32_t width) {
  // Callers have already checked that the ring has records.
  ReadTraceRecord& r = ring_append(ring, kReadTraceRing);
  const CpuContext* c = g_current_cpu_ctx;
  r.addr = addr;
  r.val = value;
  r.func = current_function_pc;
  r.pc = 0;  // the load's own pc is not published
  r.cpu_pc = c ? c->pc : 0;
  r.ra = c ? c->gpr[31] : 0;
  r.sp = c ? c->gpr[29] : 0;
  r.a0 = c ? c->gpr[4] : 0;
  r.a1 = c ? c->gpr[5] : 0;
  r.a2 = c ? c->gpr[6] : 0;
  r.a3 = c ? c->gpr[7] : 0;
  r.sr = c ? c->cop0[kCop0Status] : 0;
  r.epc = c ? c->cop0[kCop0Epc] : 0;
  r.i_stat = g_irq.i_stat;
  r.i_mask = g_irq.i_mask;
  // Signed, because the dump compares it with bounds where a negative number means no bound.
  r.frame = int32_t(guest_frame_counter());
  r.width = uint8_t(width);
}

// ---- reply helpers ----------------------------------------------------------------------------

uint32_t available_of(uint64_t total, uint32_t capacity) {
  // With capacity 8 and total 11, 8 records are available, the oldest has seq 3 and the newest seq
  // 10.
  return total < capacity ? uint32_t(total) : capacity;
}
unsigned long long oldest_of(uint64_t total, uint32_t capacity) {
  return total >= capacity ? (unsigned long long)(total - capacity) : 0ull;
}
// An empty ring also gives 0, so a reader has to look at total to tell it from a single record.
unsigned long long newest_of(uint64_t total) { return total ? (unsigned long long)(total - 1) : 0ull; }

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Slot of the i-th visit of a head-indexed ring (newest-first or oldest-first).
uint32_t visit_slot(uint64_t total, uint32_t head, uint32_t capacity, bool newest, uint32_t i) {
  // head is the next slot to write, so the newest record sits just before it: capacity 8 and head
  // 3 visit 2, 1, 0, 7. Adding capacity first keeps the subtraction from going below zero.
  if (newest) return (head + capacity - 1 - (i & (capacity - 1))) & (capacity - 1);
  // Until the ring has filled once, the oldest record is in slot 0; afterwards it is the one head
  // will overwrite next.
  const uint32_t oldest = total < capacity ? 0 : head;
  return (oldest + i) & (capacity - 1);
}

// Address filter keys of the write-trace dumps, masked to physical when given.
void address_window(const char* line, uint32_t* lo, uint32_t* hi) {
  *lo = 0;
  *hi = 0xFFFFFFFFu;
  // The default upper end is left unmasked, above each physical address. The dumps treat hi as
  // exclusive.
  if (arg_hex(line, "addr_lo", 32, lo)) *lo &= kPhysMask;
  if (arg_hex(line, "addr_hi", 32, hi)) *hi &= kPhysMask;
}

// The object is written in two halves, and the raw comma at the end of the first joins them.
// Callers pass first = true for the first emitted entry, not the first visited one.
void add_write_entry(DebugText& t, const WriteTraceRecord& r, bool first, bool full) {
  JsonFields(t.s).add("%s{", first ? "" : ",").u64("seq", r.seq).hex("addr", r.addr, 8).hex("old", r.old_value, 8)
      .hex("new", r.new_value, 8).hex("ra", r.ra, 8).hex("func", r.func, 8).hex("pc", r.pc, 8)
      .hex("cpu_pc", r.cpu_pc, 8).hex("sp", r.sp, 8).hex("v0", r.v0, 8).hex("v1", r.v1, 8).hex("a0", r.a0, 8)
      .hex("a1", r.a1, 8).hex("a2", r.a2, 8).hex("a3", r.a3, 8).hex("t0", r.t0, 8).hex("t1", r.t1, 8).raw(",");
  // The boot dump uses the short form, without the saved registers and the DMA channel.
  if (full)
    JsonFields(t.s).hex("s0", r.s0, 8).hex("s1", r.s1, 8).hex("s2", r.s2, 8).hex("s3", r.s3, 8).hex("s4", r.s4, 8)
        .hex("s5", r.s5, 8).u("frame", r.frame).u("w", unsigned(r.width)).i("dma_ch", int(r.dma_ch)).raw("}");
  else
    JsonFields(t.s).u("frame", r.frame).u("w", unsigned(r.width)).raw("}");
}

void ranges_reply(int id, const AddressRange* ranges, int count) {
  // Collected in one text, so the reply goes out as a single piece and thus a single line.
  DebugText t(2048);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).i("count", count).list("ranges");
  for (int i = 0; i < count; ++i)
    JsonFields(t.s).add("%s{", i ? "," : "").i("slot", i).hex("lo", ranges[i].lo, 8).hex("hi", ranges[i].hi, 8)
        .raw("}");
  t.add("]}");
  reply_append(t.s.c_str());
}

// Appends the physical range of "lo" and "hi" to a range table (the full test first).
void arm_range(int id, const char* line, AddressRange* ranges, int* count, int max, const char* full) {
  // Each error returns before the count changes, so a refused request uses up no slot.
  if (*count >= max) return reply_error(id, full);
  uint32_t lo = 0, hi = 0;
  if (!arg_hex(line, "lo", 32, &lo)) return reply_error(id, "missing lo");
  if (!arg_hex(line, "hi", 32, &hi)) return reply_error(id, "missing hi");
  const int slot = (*count)++;
  // Masked on entry, so a client may give cached, uncached or physical addresses alike.
  ranges[slot] = {lo & kPhysMask, hi & kPhysMask};
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("slot", slot).hex("lo", ranges[slot].lo, 8)
      .hex("hi", ranges[slot].hi, 8).raw("}"));
}

// Both callers pass 200 bytes for a source text of at most 95 characters.
void env_error_json(char* out, size_t size) { json_escape_into(out, size, g_debug_start.wtrace_env_error); }

// The read-trace and MMIO dumps (one walk over either ring).
void read_dump(int id, const char* line, const TraceRing<ReadTraceRecord>& ring, const char* absent) {
  if (!ring.records) return reply_error(id, absent);
  uint32_t addr = 0;
  // Compared as given, without masking, so the filter has to be a physical address.
  const bool by_addr = arg_hex(line, "addr", 32, &addr);
  // -1 means no bound on that side; both frame bounds are inclusive.
  const int frame_lo = arg_int(line, "frame_lo", -1);
  const int frame_hi = arg_int(line, "frame_hi", -1);
  // Limits the entries written, not the records visited: filtered-out records do not use up the
  // count.
  const int count = clamp_int(arg_int(line, "count", 65536), 1, int(kReadTraceRing));
  const bool newest = arg_int(line, "newest", 0) != 0;
  // count x 512 bytes would pass the reply limit for large counts: the walk stops at the limit
  // and says so.
  size_t size = size_t(count) * 512 + 256;
  const size_t cap = kDebugReplyMax - 4096;
  if (size > cap) size = cap;
  // The second argument holds back 256 bytes, leaving space for the closing fields.
  DebugText t(size, size - 256);
  const uint32_t avail = available_of(ring.total, kReadTraceRing);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", ring.total).u("available", avail).list("entries");
  int emitted = 0;
  bool truncated = false;
  for (uint32_t i = 0; i < avail && emitted < count; ++i) {
    // Tested inside the loop rather than in its condition, so that running out of space can be
    // told apart from reaching the end.
    if (t.full()) {
      truncated = true;
      break;
    }
    const ReadTraceRecord& r = ring.records[visit_slot(ring.total, ring.head, kReadTraceRing, newest, i)];
    if (by_addr && r.addr != addr) continue;
    if (frame_lo >= 0 && r.frame < frame_lo) continue;
    if (frame_hi >= 0 && r.frame > frame_hi) continue;
    // The comma depends on emitted, not on i, because the first visited records may have been
    // filtered out.
    JsonFields(t.s).add("%s{", emitted ? "," : "").u64("seq", r.seq).hex("addr", r.addr, 8).hex("val", r.val, 8)
        .hex("func", r.func, 8).hex("pc", r.pc, 8).hex("cpu_pc", r.cpu_pc, 8).hex("ra", r.ra, 8).hex("sp", r.sp, 8)
        .hex("a0", r.a0, 8).hex("a1", r.a1, 8).hex("a2", r.a2, 8).hex("a3", r.a3, 8).hex("sr", r.sr, 8)
        .hex("epc", r.epc, 8).hex("i_stat", r.i_stat, 8).hex("i_mask", r.i_mask, 8).u("frame", uint32_t(r.frame))
        .u("w", unsigned(r.width)).raw("}");
    ++emitted;
  }
  JsonFields(t.s).raw("]").i("emitted", emitted).add("%s}", truncated ? ",\"truncated\":true" : "");
  reply_append(t.s.c_str());
}

}  // namespace

// ---- recorders ------------------------------------------------------------------------------------

void write_trace_store_impl(uint32_t off, uint32_t value, uint32_t width) {
  // Has to run before the store reaches RAM: the old value is read from there, and afterwards old
  // and new would be equal.
  record_write(off, ram_peek(off, width), value, width);
}

void io_write_trace_hook_impl(uint32_t phys, uint32_t value, uint32_t width) {
  if (!write_trace_armed) return;
  // The fixed old value 0 means a port write inside a boot range enters the transition ring only
  // when the value written is not 0.
  record_write(phys, 0, value, width);
}

uint32_t io_read_trace_hook_impl(uint32_t phys, uint32_t value, uint32_t width) {
  // The value is passed through unchanged on each path, so the caller can use the result as the
  // loaded value.
  if (!read_trace_armed) return value;
  if (s_mmio.records) record_read(s_mmio, phys, value, width);
  // A read inside an armed range is recorded twice, once in each ring, with separate sequence
  // numbers.
  if (s_rtrace.records && in_ranges(s_rranges, s_rrange_count, phys)) record_read(s_rtrace, phys, value, width);
  frame_record_io_read(phys, value);
  return value;
}

void watchpoint_poll() {
  // While the socket is closed the stored bytes are not refreshed, so a change made meanwhile is
  // reported at the first poll after it opens.
  if (!debug_event_socket_open()) return;
  for (WatchSlot& w : s_watch) {
    if (!w.active) continue;
    const uint8_t now = bus_read8(w.address);
    if (now == w.last) continue;
    reply_json(JsonFields().raw("{").str("event", "watchpoint").hex("addr", w.address, 8)
        .hex("old", unsigned(w.last), 2).hex("new", unsigned(now), 2).u64("frame", guest_frame_counter()).raw("}"));
    // Updated only after the event is built, which needs the old byte; the next poll then stays
    // quiet until another change.
    w.last = now;
  }
}

// ---- start-up -----------------------------------------------------------------------------------

void write_traces_start() {
  // Allocated once and reused by later starts. A buffer whose allocation failed is tried again at
  // the next start.
  if (!g_wtrace.records) g_wtrace.records = zeroed<WriteTraceRecord>(kWriteTraceRing);
  if (!s_boot.records) s_boot.records = zeroed<WriteTraceRecord>(kBootTraceCap);
  if (!g_wtrace_all.records) g_wtrace_all.records = zeroed<AllWritesRecord>(kAllWritesRing);
  if (!s_trans.records) s_trans.records = zeroed<TransitionWriteRecord>(kTransitionRing);
  // Old records stay in memory but can't be reached: the dumps work from total, which is 0 again.
  g_wtrace.total = g_wtrace.head = 0;
  g_wtrace_all.total = g_wtrace_all.head = 0;
  s_boot.total = s_boot.stored = 0;
  s_trans.total = 0;
  // Overwrites the table from slot 0, and the count below drops whatever ranges clients had armed
  // before.
  std::memcpy(s_wranges, kWritePresets, sizeof kWritePresets);
  s_wrange_count = 22;
  // The boot and transition traces begin with one preset only; the environment's ranges are
  // appended after it.
  s_boot_ranges[0] = kWritePresets[0];
  s_boot_range_count = 1;
  // Set last, when buffers and range tables are ready for the first store.
  write_trace_armed = 1;
}

void write_traces_add_env_ranges(const uint32_t (*pairs)[2], int count) {
  for (int i = 0; i < count; ++i) {
    const AddressRange r{pairs[i][0] & kPhysMask, pairs[i][1] & kPhysMask};
    // Each table is filled independently, and a range that finds its table full is dropped without
    // a message. Callers must run write_traces_start first, since it resets both counts.
    if (s_wrange_count < kWriteRangeMax) s_wranges[s_wrange_count++] = r;
    if (s_boot_range_count < kBootRangeMax) s_boot_ranges[s_boot_range_count++] = r;
  }
}

void read_traces_start() {
  if (!s_mmio.records) s_mmio.records = zeroed<ReadTraceRecord>(kReadTraceRing);
  if (!s_rtrace.records) s_rtrace.records = zeroed<ReadTraceRecord>(kReadTraceRing);
  s_mmio.total = s_mmio.head = 0;
  s_rtrace.total = s_rtrace.head = 0;
  // The watchpoints have no start function of their own, so a new start drops them here.
  std::memset(s_watch, 0, sizeof s_watch);
  // Restores the two preset ranges and forgets those armed by clients, as the write side does.
  std::memcpy(s_rranges, kReadPresets, sizeof kReadPresets);
  s_rrange_count = 2;
  // Opens the I/O read hook, so it follows the allocations and range set-up.
  read_trace_armed = 1;
}

// ---- watchpoints ----------------------------------------------------------------------------------

DEBUG_HANDLER(watch) {
  uint32_t addr = 0;
  if (!arg_hex(line, "addr", 32, &addr)) return reply_error(id, "missing addr");
  for (int i = 0; i < 8; ++i) {
    if (s_watch[i].active) continue;
    // Stored as the client typed it, without masking, unlike the trace ranges.
    s_watch[i].address = addr;
    // Takes the current byte as the baseline, so the first event reports a real change rather than
    // the value already there.
    s_watch[i].last = bus_read8(addr);
    s_watch[i].active = 1;
    reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("slot", i).hex("addr", addr, 8).raw("}"));
    return;
  }
  reply_error(id, "all watchpoint slots full (max 8)");
}

DEBUG_HANDLER(unwatch) {
  uint32_t addr = 0;
  if (!arg_hex(line, "addr", 32, &addr)) return reply_error(id, "missing addr");
  for (WatchSlot& w : s_watch) {
    // The address must have the same form as when it was set: 0x80010000 does not match a watch on
    // 0x00010000.
    if (w.active && w.address == addr) {
      // Only the flag is cleared, so the other watchpoints keep their slot numbers.
      w.active = 0;
      reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
      return;
    }
  }
  reply_error(id, "watchpoint not found");
}

// ---- main write trace -----------------------------------------------------------------------------

DEBUG_HANDLER(wtrace_arm) {
  arm_range(id, line, s_wranges, &s_wrange_count, kWriteRangeMax, "range table full (max 64)");
}

DEBUG_HANDLER(wtrace_range) {
  uint32_t lo = 0, hi = 0;
  if (!arg_hex(line, "lo", 32, &lo)) return reply_error(id, "missing lo");
  if (!arg_hex(line, "hi", 32, &hi)) return reply_error(id, "missing hi");
  // Replaces the whole set instead of adding to it: slot 0 is rewritten and the count hides the
  // rest, the presets included.
  s_wranges[0] = {lo & kPhysMask, hi & kPhysMask};
  // Equal ends leave the table empty, so lo=0 with hi=0 turns the main trace off.
  s_wrange_count = s_wranges[0].lo != s_wranges[0].hi ? 1 : 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).hex("lo", s_wranges[0].lo, 8)
      .hex("hi", s_wranges[0].hi, 8).raw("}"));
}

DEBUG_HANDLER(wtrace_ranges) {
  (void)line;
  ranges_reply(id, s_wranges, s_wrange_count);
}

DEBUG_HANDLER(wtrace_del) {
  // A missing slot reads as -1 and is refused by the next test.
  const int slot = arg_int(line, "slot", -1);
  if (slot < 0 || slot >= s_wrange_count) return reply_error(id, "invalid slot");
  // Closes the gap to keep the table packed, so higher slots are renumbered: after slot 2 is
  // deleted, the old slot 3 answers to 2. Deleting several is simplest from the highest down.
  for (int i = slot; i + 1 < s_wrange_count; ++i) s_wranges[i] = s_wranges[i + 1];
  --s_wrange_count;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

DEBUG_HANDLER(wtrace_disarm_all) {
  (void)line;
  // Stops the main trace only. The all-writes ring and the boot and transition traces go on
  // recording.
  s_wrange_count = 0;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

DEBUG_HANDLER(wtrace_reset) {
  (void)line;
  // The armed ranges are kept, so recording resumes with the next matching store.
  ring_clear(g_wtrace, kWriteTraceRing);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

DEBUG_HANDLER(wtrace_stats) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", g_wtrace.total)
      .u("capacity", kWriteTraceRing).u64("oldest_seq", oldest_of(g_wtrace.total, kWriteTraceRing))
      .u64("newest_seq", newest_of(g_wtrace.total)).i("ranges", s_wrange_count).raw("}"));
}

DEBUG_HANDLER(wtrace_dump) {
  if (!g_wtrace.records) return reply_error(id, "trace not initialized");
  uint32_t addr_lo, addr_hi;
  address_window(line, &addr_lo, &addr_hi);
  uint32_t pc_lo = 0, pc_hi = 0xFFFFFFFFu;
  // arg_hex's result is kept for each end, so one bound may be given alone and the other stays
  // open.
  const bool has_lo = arg_hex(line, "pc_lo", 32, &pc_lo);
  const bool has_hi = arg_hex(line, "pc_hi", 32, &pc_hi);
  const bool by_pc = has_lo || has_hi;
  const uint32_t pc_lo_phys = has_lo ? pc_lo & kPhysMask : 0;
  // One past the largest masked address, so without pc_hi each masked PC lies below it.
  const uint32_t pc_hi_phys = has_hi ? pc_hi & kPhysMask : 0x20000000u;
  const int frame_lo = arg_int(line, "frame_lo", -1);
  const int frame_hi = arg_int(line, "frame_hi", -1);
  const int count = clamp_int(arg_int(line, "count", 256), 1, 2048);
  const bool newest = arg_int(line, "newest", 0) != 0;
  // Sized by 512 bytes an entry: the maximum count of 2048 gives 1,048,832 bytes. The last 256 are
  // held back for the head and tail of the reply.
  DebugText t(size_t(count) * 512 + 256, size_t(count) * 512);
  const uint32_t avail = available_of(g_wtrace.total, kWriteTraceRing);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", g_wtrace.total).u("available", avail)
      .hex("pc_lo", pc_lo, 8).hex("pc_hi", pc_hi, 8).list("entries");
  int emitted = 0;
  for (uint32_t i = 0; i < avail && emitted < count && !t.full(); ++i) {
    const WriteTraceRecord& r = g_wtrace.records[visit_slot(g_wtrace.total, g_wtrace.head, kWriteTraceRing, newest, i)];
    if (r.addr < addr_lo || r.addr >= addr_hi) continue;
    // With a PC filter, records without a store PC are left out, since 0 would otherwise pass a
    // filter that sets only pc_hi.
    if (by_pc && (r.pc == 0 || (r.pc & kPhysMask) < pc_lo_phys || (r.pc & kPhysMask) >= pc_hi_phys)) continue;
    // Widened to a signed 64-bit value before the comparison with the signed bound.
    if (frame_lo >= 0 && int64_t(r.frame) < frame_lo) continue;
    if (frame_hi >= 0 && int64_t(r.frame) > frame_hi) continue;
    add_write_entry(t, r, emitted == 0, true);
    ++emitted;
  }
  JsonFields(t.s).raw("]").i("emitted", emitted).raw("}");
  reply_append(t.s.c_str());
}

// ---- boot write trace -----------------------------------------------------------------------------

DEBUG_HANDLER(wtrace_boot_reset) {
  (void)line;
  // Besides emptying the trace this restarts the capture, so the next qualifying writes are again
  // the ones kept.
  s_boot.total = 0;
  s_boot.stored = 0;
  if (s_boot.records) std::memset(s_boot.records, 0, size_t(kBootTraceCap) * sizeof(WriteTraceRecord));
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

DEBUG_HANDLER(wtrace_boot_stats) {
  (void)line;
  char err[200];
  env_error_json(err, sizeof err);
  // newest_seq follows total, so once the trace is full it names a write later than the last
  // stored one.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", s_boot.total).u("stored", s_boot.stored)
      .u("capacity", kBootTraceCap).u64("newest_seq", newest_of(s_boot.total)).i("ranges", s_boot_range_count)
      .json("full", s_boot.stored == kBootTraceCap ? "true" : "false").i("env_ranges", g_debug_start.wtrace_env_ranges)
      .str("env_error", err).raw("}"));
}

DEBUG_HANDLER(wtrace_boot_dump) {
  if (!s_boot.records) return reply_error(id, "boot trace not initialized");
  uint32_t addr_lo, addr_hi;
  address_window(line, &addr_lo, &addr_hi);
  const int count = clamp_int(arg_int(line, "count", 256), 1, 1024);
  const bool newest = arg_int(line, "newest", 0) != 0;
  DebugText t(size_t(count) * 512 + 256, size_t(count) * 512);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", s_boot.total).u("stored", s_boot.stored)
      .list("entries");
  int emitted = 0;
  for (uint32_t i = 0; i < s_boot.stored && emitted < count && !t.full(); ++i) {
    // A plain array that never wraps, so the index runs straight up or down without visit_slot.
    const WriteTraceRecord& r = s_boot.records[newest ? s_boot.stored - 1 - i : i];
    if (r.addr < addr_lo || r.addr >= addr_hi) continue;
    add_write_entry(t, r, emitted == 0, false);
    ++emitted;
  }
  JsonFields(t.s).raw("]").i("emitted", emitted).raw("}");
  reply_append(t.s.c_str());
}

namespace {

// What the boot trace saw at one address, gathered in a single pass from the oldest record to the
// newest.
struct BootWriteSummary {
  uint32_t addr;
  uint64_t writes;
  uint64_t first_seq, last_seq;
  uint32_t first_new, last_new, first_pc, last_pc, first_ra, last_ra, first_func, last_func;
  uint32_t first_frame, last_frame, first_w, last_w;
  uint64_t nonzero_writes;
  uint32_t min_new, max_new, or_new;
  // True when a write had exactly this value; 0x12FF sets neither flag.
  bool has_ff, has_ffff;
  // This and the three fields below mean something only when nonzero_writes is above 0, and the
  // reply leaves them out otherwise.
  uint64_t first_nonzero_seq;
  uint32_t first_nonzero_new, first_nonzero_pc, first_nonzero_frame;
  // The first eight distinct steps of the value, while transition_count goes on counting beyond
  // them.
  uint32_t transitions[8];
  uint32_t transition_count;
};

}  // namespace

DEBUG_HANDLER(wtrace_boot_summary) {
  if (!s_boot.records) return reply_error(id, "boot trace not initialized");
  uint32_t addr_lo, addr_hi;
  address_window(line, &addr_lo, &addr_hi);
  const int max_addrs = clamp_int(arg_int(line, "max_addrs", 256), 1, 1024);
  // The vector zero-initializes its elements, so the flags and nonzero_writes start right without
  // being set for a new address.
  std::vector<BootWriteSummary> acc(static_cast<size_t>(max_addrs));
  int distinct = 0;
  bool overflow = false;
  for (uint32_t i = 0; i < s_boot.stored; ++i) {
    const WriteTraceRecord& r = s_boot.records[i];
    if (r.addr < addr_lo || r.addr >= addr_hi) continue;
    BootWriteSummary* s = nullptr;
    // A linear search through the addresses found so far; max_addrs, at most 1024, bounds its cost
    // per record.
    for (int k = 0; k < distinct; ++k)
      if (acc[size_t(k)].addr == r.addr) {
        s = &acc[size_t(k)];
        break;
      }
    const uint32_t v = r.new_value;
    if (!s) {
      if (distinct >= max_addrs) {
        // Only new addresses are turned away. Those already in the table keep collecting, so their
        // figures cover the whole stored trace.
        overflow = true;
        continue;
      }
      s = &acc[size_t(distinct++)];
      s->addr = r.addr;
      s->writes = 1;
      s->first_seq = s->last_seq = r.seq;
      s->first_new = s->last_new = v;
      s->first_pc = s->last_pc = r.pc;
      s->first_ra = s->last_ra = r.ra;
      s->first_func = s->last_func = r.func;
      s->first_frame = s->last_frame = r.frame;
      s->first_w = s->last_w = r.width;
      s->min_new = s->max_new = s->or_new = v;
      // The first write counts as a transition: values 0, 0, 5, 0 give the list 0, 5, 0 and a
      // count of 3.
      s->transitions[0] = v;
      s->transition_count = 1;
    } else {
      // Has to be compared before last_new is updated below.
      if (v != s->last_new) {
        if (s->transition_count < 8) s->transitions[s->transition_count] = v;
        ++s->transition_count;
      }
      ++s->writes;
      s->last_seq = r.seq;
      s->last_new = v;
      s->last_pc = r.pc;
      s->last_ra = r.ra;
      s->last_func = r.func;
      s->last_frame = r.frame;
      s->last_w = r.width;
      if (v < s->min_new) s->min_new = v;
      if (v > s->max_new) s->max_new = v;
      s->or_new |= v;
    }
    // From here on the code is shared by new and known addresses, so the first write is included
    // as well.
    if (v == 0xFF) s->has_ff = true;
    if (v == 0xFFFF) s->has_ffff = true;
    if (v != 0) {
      // The post-increment is 0 only for the first non-zero write, whose details are then kept.
      if (s->nonzero_writes++ == 0) {
        s->first_nonzero_seq = r.seq;
        s->first_nonzero_new = v;
        s->first_nonzero_pc = r.pc;
        s->first_nonzero_frame = r.frame;
      }
    }
  }
  // Allows 768 bytes an address. The loop starts no entry past this point, so fewer entries than
  // "distinct" may appear.
  const size_t stop = size_t(distinct) * 768;
  DebugText t(stop + 512);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", s_boot.total).u("stored", s_boot.stored)
      .i("distinct", distinct).json("overflow", overflow ? "true" : "false").list("entries");
  for (int k = 0; k < distinct && t.s.size() < stop; ++k) {
    const BootWriteSummary& s = acc[size_t(k)];
    JsonFields(t.s).add("%s{", k ? "," : "").hex("addr", s.addr, 8).u64("writes", s.writes)
        .u64("first_seq", s.first_seq).u64("last_seq", s.last_seq).hex("first_new", s.first_new, 8)
        .hex("last_new", s.last_new, 8).hex("first_pc", s.first_pc, 8).hex("last_pc", s.last_pc, 8)
        .hex("first_ra", s.first_ra, 8).hex("last_ra", s.last_ra, 8).hex("first_func", s.first_func, 8)
        .hex("last_func", s.last_func, 8).u("first_frame", s.first_frame).u("last_frame", s.last_frame)
        .u("first_w", s.first_w).u("last_w", s.last_w).u64("nonzero_writes", s.nonzero_writes)
        .hex("min_new", s.min_new, 8).hex("max_new", s.max_new, 8).hex("or_new", s.or_new, 8)
        .json("has_ff", s.has_ff ? "true" : "false").json("has_ffff", s.has_ffff ? "true" : "false");
    if (s.nonzero_writes > 0)
      JsonFields(t.s).u64("first_nonzero_seq", s.first_nonzero_seq).hex("first_nonzero_new", s.first_nonzero_new, 8)
          .hex("first_nonzero_pc", s.first_nonzero_pc, 8).u("first_nonzero_frame", s.first_nonzero_frame);
    JsonFields(t.s).list("transitions");
    // transition_count may exceed the array, so the number shown is limited to its eight elements.
    const uint32_t shown = s.transition_count < 8 ? s.transition_count : 8;
    for (uint32_t j = 0; j < shown && t.s.size() < stop + 448; ++j) t.add("%s\"0x%08X\"", j ? "," : "", s.transitions[j]);
    JsonFields(t.s).raw("]").u("transition_count", s.transition_count).raw("}");
  }
  t.add("]}");
  reply_append(t.s.c_str());
}

// ---- all-writes ring ------------------------------------------------------------------------------

DEBUG_HANDLER(wtrace_all_reset) {
  (void)line;
  ring_clear(g_wtrace_all, kAllWritesRing);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

DEBUG_HANDLER(wtrace_all_stats) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", g_wtrace_all.total)
      .u("capacity", kAllWritesRing).u64("oldest_seq", oldest_of(g_wtrace_all.total, kAllWritesRing))
      .u64("newest_seq", newest_of(g_wtrace_all.total)).raw("}"));
}

DEBUG_HANDLER(wtrace_all_dump) {
  if (!g_wtrace_all.records) return reply_error(id, "wtrace_all not initialized");
  uint32_t addr_lo, addr_hi;
  address_window(line, &addr_lo, &addr_hi);
  const int count = clamp_int(arg_int(line, "count", 256), 1, 2048);
  const bool newest = arg_int(line, "newest", 0) != 0;
  // These records carry fewer fields, so 200 bytes an entry are enough where the main dump plans
  // 512.
  DebugText t(size_t(count) * 200 + 256, size_t(count) * 200);
  const uint32_t avail = available_of(g_wtrace_all.total, kAllWritesRing);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", g_wtrace_all.total).u("available", avail)
      .list("entries");
  int emitted = 0;
  for (uint32_t i = 0; i < avail && emitted < count && !t.full(); ++i) {
    // The walk is the same as in the main trace, but this ring holds unfiltered stores and
    // therefore reaches less far back for the same number of slots.
    const AllWritesRecord& r =
        g_wtrace_all.records[visit_slot(g_wtrace_all.total, g_wtrace_all.head, kAllWritesRing, newest, i)];
    if (r.addr < addr_lo || r.addr >= addr_hi) continue;
    JsonFields(t.s).add("%s{", emitted ? "," : "").u64("seq", r.seq).hex("addr", r.addr, 8).hex("new", r.new_value, 8)
        .hex("pc", r.pc, 8).hex("ra", r.ra, 8).u("frame", r.frame).u("w", unsigned(r.width)).raw("}");
    ++emitted;
  }
  JsonFields(t.s).raw("]").i("emitted", emitted).raw("}");
  reply_append(t.s.c_str());
}

// ---- transition ring ------------------------------------------------------------------------------

DEBUG_HANDLER(wtrace_trans_reset) {
  (void)line;
  // Also resets the write position, because the slot is derived from total.
  s_trans.total = 0;
  if (s_trans.records) std::memset(s_trans.records, 0, size_t(kTransitionRing) * sizeof(TransitionWriteRecord));
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

DEBUG_HANDLER(wtrace_trans_stats) {
  (void)line;
  char err[200];
  env_error_json(err, sizeof err);
  // The range count and the environment fields are the same as in the boot statistics, since both
  // traces share that table.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", s_trans.total)
      .u("capacity", kTransitionRing).u64("oldest_seq", oldest_of(s_trans.total, kTransitionRing))
      .u64("newest_seq", newest_of(s_trans.total)).i("ranges", s_boot_range_count)
      .i("env_ranges", g_debug_start.wtrace_env_ranges).str("env_error", err).raw("}"));
}

DEBUG_HANDLER(wtrace_trans_dump) {
  if (!s_trans.records) return reply_error(id, "wtrace_trans not initialized");
  uint32_t addr_lo, addr_hi;
  address_window(line, &addr_lo, &addr_hi);
  const int count = clamp_int(arg_int(line, "count", 256), 1, 2048);
  const bool newest = arg_int(line, "newest", 0) != 0;
  const uint64_t total = s_trans.total;
  // With a capacity of 8 and a total of 20, records 12 to 19 are still held, so this is 12.
  const uint64_t oldest = total - available_of(total, kTransitionRing);
  uint64_t seq = oldest;
  char text[32];
  uint64_t given = 0;
  // seq_lo lets a client continue where it left off. In that example 5 is raised to 12, and 30 is
  // lowered to 20, which gives an empty list. Text that doesn't parse leaves the start at the
  // oldest record.
  if (arg_str(line, "seq_lo", text, sizeof text) && parse_u64_auto(text, &given))
    seq = given < oldest ? oldest : given > total ? total : given;
  DebugText t(size_t(count) * 448 + 256, size_t(count) * 448 - 192);
  JsonFields(t.s).raw("{").i("id", id).flag("ok", true).u64("total", total)
      .u("available", available_of(total, kTransitionRing)).list("entries");
  int emitted = 0;
  // seq_lo applies to the oldest-first walk; newest-first covers all records still held.
  const uint64_t span = newest ? total - oldest : total - seq;
  for (uint64_t i = 0; i < span && emitted < count && !t.full(); ++i) {
    const uint64_t s = newest ? total - 1 - i : seq + i;
    // The same mask as in record_write turns a sequence number back into its slot.
    const TransitionWriteRecord& r = s_trans.records[s & (kTransitionRing - 1)];
    if (r.addr < addr_lo || r.addr >= addr_hi) continue;
    JsonFields(t.s).add("%s{", emitted ? "," : "").u64("seq", r.seq).hex("addr", r.addr, 8).hex("old", r.old_value, 8)
        .hex("new", r.new_value, 8).hex("pc", r.pc, 8).hex("func", r.func, 8).hex("ra", r.ra, 8).hex("sp", r.sp, 8)
        .hex("s0", r.s0, 8).hex("s1", r.s1, 8).hex("s2", r.s2, 8).hex("s3", r.s3, 8).hex("stk20", r.stk20, 8)
        .hex("stk40", r.stk40, 8).u("frame", r.frame).u("w", unsigned(r.width)).raw("}");
    ++emitted;
  }
  JsonFields(t.s).raw("]").i("emitted", emitted).raw("}");
  reply_append(t.s.c_str());
}

// ---- read trace and MMIO log ----------------------------------------------------------------------

DEBUG_HANDLER(rtrace_arm) { arm_range(id, line, s_rranges, &s_rrange_count, kReadRangeMax, "max ranges reached"); }

DEBUG_HANDLER(rtrace_ranges) {
  (void)line;
  // Sent in several pieces, each on its own line; JSON allows line breaks between elements, so the
  // pieces still form one object.
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).i("count", s_rrange_count).list("ranges"));
  for (int i = 0; i < s_rrange_count; ++i) {
    if (i) reply_printf(",");
    reply_json(JsonFields().raw("{").i("slot", i).hex("lo", s_rranges[i].lo, 8).hex("hi", s_rranges[i].hi, 8).raw("}"));
  }
  reply_printf("]}");
}

DEBUG_HANDLER(rtrace_stats) {
  (void)line;
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).u64("total", s_rtrace.total)
      .u("capacity", kReadTraceRing).u64("oldest_seq", oldest_of(s_rtrace.total, kReadTraceRing))
      .u64("newest_seq", newest_of(s_rtrace.total)).i("ranges", s_rrange_count).raw("}"));
}

DEBUG_HANDLER(rtrace_clear) {
  (void)line;
  // Clears the records only; the armed read ranges stay.
  ring_clear(s_rtrace, kReadTraceRing);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}

DEBUG_HANDLER(rtrace_dump) { read_dump(id, line, s_rtrace, "rtrace not initialized"); }
// Shares the walk and the filters with rtrace_dump, so a change in read_dump alters both replies.
DEBUG_HANDLER(mmio_dump) { read_dump(id, line, s_mmio, "mmio trace not initialized"); }

DEBUG_HANDLER(mmio_clear) {
  (void)line;
  // Independent of the read trace: a read held in both rings stays in the other one.
  ring_clear(s_mmio, kReadTraceRing);
  reply_json(JsonFields().raw("{").i("id", id).flag("ok", true).raw("}"));
}
