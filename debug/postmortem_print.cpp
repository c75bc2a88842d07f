// Freeze-dump printers over the debug server's trace rings, and the dispatch-miss records.
//
// IMPORTANT: the printers may run inside a fatal-signal handler: they format with the post-mortem
// text helpers into a static buffer and write it with write(2).
#include "debug/postmortem_print.h"

#include <unistd.h>

#include "core/function_entry.h"
#include "core/postmortem.h"
#include "debug/frame_ring.h"
#include "debug/write_traces.h"

namespace {

// One static buffer serves all the printers, which spares the signal handler's stack and avoids
// allocation. Only one Out may be in use at a time, and each printer flushes before it returns.
char s_out[1 << 16];

// A text buffer flushed to fd whenever it nears the end.
struct Out {
  int fd;
  PmText t{s_out, sizeof s_out, 0};
  explicit Out(int f) : fd(f) {}
  // write may accept only part of the data, so the loop goes on from where it stopped. A result of
  // 0 or less drops the rest, and the length is reset either way so that printing can continue.
  void flush() {
    const char* p = t.buf;
    size_t left = t.len;
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w <= 0) break;
      p += w;
      left -= size_t(w);
    }
    t.len = 0;
  }
  // Called once before each record, it leaves at least 1024 bytes free: with 65,536 bytes it
  // flushes once more than 64,512 are used. One record's text has to fit in that space.
  void room() {
    if (t.len + 1024 > t.cap) flush();
  }
  void str(const char* s) { pm_str(&t, s); }
  void hex(const char* key, uint32_t v) {  // ,"key":"0x%08X" (key text carries its comma)
    pm_str(&t, key);
    pm_str(&t, "\"");
    pm_hex8(&t, v);
    pm_str(&t, "\"");
  }
  // The key text brings its own punctuation, so it can also open an object, as in {"seq": for a
  // first record.
  void dec(const char* key, uint64_t v) {
    pm_str(&t, key);
    pm_dec(&t, v);
  }
};

void empty(int fd) {
  if (fd < 0) return;
  Out o(fd);
  o.str("[]");
  o.flush();
}

// The narrowing loses nothing as long as one argument fits in 32 bits, as the cap and the capacity
// here do.
uint32_t min_u64(uint64_t a, uint64_t b) { return uint32_t(a < b ? a : b); }

// First slot printed from a head-indexed ring that holds n of the newest records.
uint32_t first_slot(uint64_t total, uint32_t head, uint32_t capacity, uint32_t n) {
  // In a full ring, head is the slot after the newest record, so stepping back n finds the first
  // one. With capacity 8, head 4 and n 3, (4 + 8 - 3) & 7 is 1, and slots 1, 2 and 3 are printed.
  // Before the ring has filled, records start at slot 0, so total 5 and n 3 start at 2. The mask
  // needs a power-of-two capacity.
  if (total >= capacity) return (head + capacity - n) & (capacity - 1);
  return uint32_t(total - n);
}

DispatchMissRecord s_miss[kDispatchMissRing];
uint64_t s_miss_total;
struct MissSlot {
  uint32_t phys;
  uint64_t count;
};
// Open-addressed table with linear probing. Entries are not removed, which is why a search may
// stop at the first empty slot.
MissSlot s_miss_table[kDispatchMissTable];
uint32_t s_miss_unique;

}  // namespace

namespace {

// The newest min(cap, held) records of a head-indexed ring, oldest first, each through `entry`
// (which writes the fields after "seq").
template <class T, class Entry>
void print_ring(int fd, const TraceRing<T>& r, uint32_t capacity, uint32_t cap, Entry entry) {
  if (fd < 0) return;
  // A missing ring still prints [], so the surrounding JSON stays well formed.
  if (!r.records || !r.total) return empty(fd);
  const uint32_t n = min_u64(cap, min_u64(r.total, capacity));
  const uint32_t first = first_slot(r.total, r.head, capacity, n);
  Out o(fd);
  o.str("[");
  for (uint32_t i = 0; i < n; ++i) {
    const T& rec = r.records[(first + i) & (capacity - 1)];
    o.room();
    o.dec(i ? ",{\"seq\":" : "{\"seq\":", rec.seq);
    entry(o, rec);
    o.str("}");
  }
  o.str("]");
  o.flush();
}

}  // namespace

void freeze_print_wtrace_all_impl(int fd, uint32_t cap) {
  print_ring(fd, g_wtrace_all, kAllWritesRing, cap, [](Out& o, const AllWritesRecord& a) {
    o.hex(",\"addr\":", a.addr);
    o.hex(",\"new\":", a.new_value);
    o.hex(",\"pc\":", a.pc);
    o.hex(",\"ra\":", a.ra);
    o.dec(",\"frame\":", a.frame);
    o.dec(",\"w\":", a.width);
  });
}

void freeze_print_wtrace_impl(int fd, uint32_t cap) {
  print_ring(fd, g_wtrace, kWriteTraceRing, cap, [](Out& o, const WriteTraceRecord& w) {
    o.hex(",\"addr\":", w.addr);
    o.hex(",\"old\":", w.old_value);
    o.hex(",\"new\":", w.new_value);
    o.hex(",\"ra\":", w.ra);
    o.hex(",\"func\":", w.func);
    o.hex(",\"pc\":", w.pc);
    o.hex(",\"cpu_pc\":", w.cpu_pc);
    o.hex(",\"sp\":", w.sp);
    o.hex(",\"v0\":", w.v0);
    o.hex(",\"v1\":", w.v1);
    o.hex(",\"a0\":", w.a0);
    o.hex(",\"a1\":", w.a1);
    o.hex(",\"a2\":", w.a2);
    o.hex(",\"a3\":", w.a3);
    o.hex(",\"t0\":", w.t0);
    o.hex(",\"t1\":", w.t1);
    o.dec(",\"frame\":", w.frame);
    o.dec(",\"w\":", w.width);
  });
}

void freeze_print_frame_history_impl(int fd, uint32_t cap) {
  if (fd < 0) return;
  const uint64_t total = frame_ring_count();
  uint64_t from = total > cap ? total - cap : 0;
  // Raises the start to the oldest frame the ring can still hold when cap asks for more than that.
  if (total > kFrameRing && total - kFrameRing > from) from = total - kFrameRing;
  Out o(fd);
  o.str("[");
  bool first = true;
  for (uint64_t f = from; f < total; ++f) {
    const FrameRecord* r = frame_ring_get(f);
    // A frame may be gone, so the comma follows first and not the loop index.
    if (!r) continue;
    o.room();
    o.dec(first ? "{\"frame\":" : ",{\"frame\":", r->frame);
    first = false;
    o.str(",\"verify\":");
    pm_sdec(&o.t, r->verify);
    o.hex(",\"sr\":", r->sr);
    o.hex(",\"cause\":", r->cause);
    o.hex(",\"epc\":", r->epc);
    o.hex(",\"i_stat\":", r->i_stat);
    o.hex(",\"i_mask\":", r->i_mask);
    o.str(",\"pad\":\"0x");
    pm_hex(&o.t, r->pad, 4);
    o.str("\",\"sio_stat\":\"0x");
    pm_hex(&o.t, r->sio_stat, 4);
    o.str("\",\"sio_ctrl\":\"0x");
    pm_hex(&o.t, r->sio_ctrl, 4);
    o.str("\"");
    o.dec(",\"dispatch_count\":", r->dispatch_count);
    o.dec(",\"total_dispatches\":", r->total_dispatches);
    // Opens the nested "disp" object, which the text before "last_func" closes.
    o.dec(",\"disp\":{\"x\":", r->disp_x);
    o.dec(",\"y\":", r->disp_y);
    o.dec(",\"w\":", r->disp_w);
    o.dec(",\"h\":", r->disp_h);
    o.dec(",\"off\":", r->disp_off);
    o.str("},\"last_func\":\"");
    // The recorder writes only plain text here; anything else is left out.
    char func[33];
    size_t k = 0;
    // The bound on the field's size covers a name that fills it without a terminator. Leaving out
    // quotes, backslashes and control characters keeps the JSON valid without escaping.
    for (size_t j = 0; j < sizeof r->last_func && r->last_func[j]; ++j) {
      const char c = r->last_func[j];
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') func[k++] = c;
    }
    func[k] = 0;
    o.str(func);
    o.str("\"}");
  }
  o.str("]");
  o.flush();
}

// The rings below are not kept by this build.
void freeze_print_sio_pc_trace_impl(int fd, uint32_t) { empty(fd); }
void freeze_print_thread_trace_impl(int fd, uint32_t) { empty(fd); }
void freeze_print_restore_trace_impl(int fd, uint32_t) { empty(fd); }
void freeze_print_dirty_block_impl(int fd, uint32_t) { empty(fd); }

// The core's function-entry trace (frame, function, ra, a0-a3 per entry); t1 is not kept there.
void freeze_print_fn_entry_impl(int fd, uint32_t cap) {
  if (fd < 0) return;
  const FunctionEntryState& s = g_fn_entry;
  // A trace that was never allocated counts as empty, so the loop does not touch the null pointer
  // and [] is printed.
  const uint64_t total = s.trace ? s.trace_seq : 0;
  uint64_t from = total > cap ? total - cap : 0;
  if (total > kFnTraceRing && total - kFnTraceRing > from) from = total - kFnTraceRing;
  Out o(fd);
  o.str("[");
  for (uint64_t q = from; q < total; ++q) {
    // The sequence number itself picks the slot, so no head is needed. No record is skipped here,
    // which is why q == from is enough to place the commas.
    const FnTraceRecord& r = s.trace[q & (kFnTraceRing - 1)];
    o.room();
    o.dec(q == from ? "{\"seq\":" : ",{\"seq\":", q);
    o.hex(",\"func\":", r.addr);
    o.hex(",\"ra\":", r.ra);
    o.hex(",\"a0\":", r.a0);
    o.hex(",\"a1\":", r.a1);
    o.hex(",\"a2\":", r.a2);
    o.hex(",\"a3\":", r.a3);
    o.hex(",\"t1\":", 0);
    o.dec(",\"frame\":", r.frame);
    o.str("}");
  }
  o.str("]");
  o.flush();
}

// Returns string literals without formatting or allocation. The numbering has gaps, so 14, for
// example, gives "unknown".
const char* thread_event_name(uint32_t kind) {
  switch (kind) {
    case 1: return "save";
    case 2: return "restore";
    case 3: return "change_enter";
    case 4: return "invalid";
    case 5: return "same";
    case 6: return "inactive_current";
    case 7: return "target_missing";
    case 8: return "switch_to";
    case 9: return "switch_back";
    case 10: return "fiber_entry";
    case 11: return "fiber_done";
    case 12: return "fiber_return_restore";
    case 13: return "fiber_dispatch_exit";
    case 20: return "syscall3_enter";
    case 24: return "syscall3_enter_in_exc";
    case 26: return "fiber_dispatch_exit_in_exc";
    case 30: return "inexc_switch_escape";
    case 31: return "inexc_switch_defer";
    case 32: return "deferred_switch_escape";
    case 33: return "deferred_switch_stale";
    default: return "unknown";
  }
}

// Records each miss twice: in a ring holding the newest ones in full, and in a table counting
// misses per physical address.
void dispatch_miss_record_impl(uint32_t target, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1) {
  const uint64_t index = s_miss_total++;
  s_miss[index & (kDispatchMissRing - 1)] = DispatchMissRecord{index, target, phys, ra, a0, a1, guest_frame_counter()};
  // The two low bits are dropped so that neighbouring words get neighbouring slots: phys 0x80010
  // starts at slot 4.
  uint32_t slot = (phys >> 2) & (kDispatchMissTable - 1);
  // Probes each slot at most once. When the table is full, a new address still reaches the total
  // and the ring but is not counted as unique.
  for (uint32_t probe = 0; probe < kDispatchMissTable; ++probe, slot = (slot + 1) & (kDispatchMissTable - 1)) {
    MissSlot& m = s_miss_table[slot];
    // The count is tested along with the address because an empty slot also holds phys 0.
    if (m.count && m.phys == phys) {
      ++m.count;
      return;
    }
    if (!m.count) {
      m.phys = phys;
      m.count = 1;
      ++s_miss_unique;
      return;
    }
  }
}

uint64_t dispatch_miss_total() { return s_miss_total; }
uint32_t dispatch_miss_unique() { return s_miss_unique; }
// An old i gives the record that replaced it: after 70,000 misses, asking for 0 returns record
// 65,536. Comparing the returned index with i shows this.
void dispatch_miss_entry(DispatchMissRecord* out, uint64_t i) {
  if (out) *out = s_miss[i & (kDispatchMissRing - 1)];
}
// The outputs are left untouched when the slot is out of range.
bool dispatch_miss_table_entry(uint32_t i, uint32_t* phys, uint64_t* count) {
  if (i >= kDispatchMissTable) return false;
  *phys = s_miss_table[i].phys;
  *count = s_miss_table[i].count;
  return true;
}
