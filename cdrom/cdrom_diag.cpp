// The drive's records of what it did, for the debug server, rollback digests and the host: the
// event trace ring. Fixed-size preallocated slots; writing a record is a handful of stores.
// None of it changes the drive's behaviour.
#include <cstring>

#include "cdrom/cdrom_drive.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"

namespace {

CdromTraceRecord s_trace[kCdTraceRecords];
uint64_t s_trace_count;

inline uint8_t clamp_u8(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

void cdrom_trace_event(uint8_t kind, int32_t a, int32_t b, uint8_t extra) {
  const CdromDrive& d = g_cdrom;
  const uint64_t n = ++s_trace_count;  // record numbers start at 1
  CdromTraceRecord& r = s_trace[n % kCdTraceRecords];
  r.number = n;
  r.a = a;
  r.b = b;
  r.function = current_function_pc;
  r.pc = guest_store_pc;
  r.frame = guest_frame_counter();
  r.i_stat = g_irq.i_stat;
  r.kind = kind;
  r.extra = extra;
  r.index = d.index;
  r.stat = d.stat;
  r.irq_enable = d.irq_enable;
  r.irq_flag = d.irq_flag;
  r.param_count = clamp_u8(d.param_count);
  r.response_read = clamp_u8(d.response_read);
  r.response_count = clamp_u8(d.response_count);
  r.fifo_unread = d.fifo.size > 0 && d.fifo.pos < d.fifo.size;
  r.request = d.request;
  r.mode = d.mode;
  r.second_command = d.second_command;
  r.second_pending = d.second_pending != 0;
  r.reading = d.reading != 0;
  r.read_command = d.read_command;
  r.fifo_pos = d.fifo.pos;
  r.fifo_size = d.fifo.size;
  const uint64_t now = sched_now();
  r.second_cycles = d.second_pending && d.second_due > now
                        ? int32_t(d.second_due - now > 0x7FFFFFFF ? 0x7FFFFFFF : d.second_due - now)
                        : 0;
  r.sector_countdown = d.sector_countdown;
}

uint64_t cdrom_trace_ring(const CdromTraceRecord** out) {
  if (out) *out = s_trace;
  return s_trace_count;
}

void cdrom_trace_clear() {
  std::memset(s_trace, 0, sizeof s_trace);
  s_trace_count = 0;
}
