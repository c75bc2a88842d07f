// The drive's records of what it did, for the debug server, rollback digests and the host: the
// event trace ring. Fixed-size preallocated slots; writing a record is a handful of stores.
// None of it changes the drive's behaviour.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cdrom/cdrom_drive.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/cpu_context.h"
#include "core/function_entry.h"

namespace {

// In the trace, command, sector and timing rings, record n lives in slot n % size and the counter
// holds the newest number. Numbers start at 1, so a zeroed slot reads as empty.
CdromTraceRecord s_trace[kCdTraceRecords];
uint64_t s_trace_count;
CdromCommandRecord s_commands[kCdCommandRecords];
uint64_t s_command_count;
CdromSectorRecord s_sectors[kCdSectorRecords];
uint64_t s_sector_count;

constexpr uint32_t kTiming = 4096;
CdromTimingRecord s_timing[kTiming];
uint64_t s_timing_count;
uint64_t s_timing_open;       // record number of the sector being handled, 0 none
uint64_t s_timing_held;       // record number of the held sector, 0 none
uint64_t s_timing_delivered;  // record number of the last delivered sector, 0 none
// Newest record number and clock at the last cdrom_timing_reset; the JSON report covers what came
// after.
uint64_t s_window_record, s_window_cycle;

// The record with number n while it is among the newest 4,096, else null.
CdromTimingRecord* live_timing(uint64_t n) {
  // With 5,000 records written, number 905 is still live (5000 - 905 = 4095) and 904 has been
  // overwritten by 5000.
  if (n == 0 || n > s_timing_count || s_timing_count - n >= kTiming) return nullptr;
  CdromTimingRecord& r = s_timing[n % kTiming];
  return r.number == n ? &r : nullptr;
}

// This ring counts from 0, unlike the numbered ones: the newest burst is in slot (s_burst_count -
// 1) % kBursts.
constexpr uint32_t kBursts = 128;
CdromLoadBurst s_bursts[kBursts];
uint32_t s_burst_count;

// The steady clock never steps back, so differences between two values are usable, but a value is
// not a time of day.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline uint8_t clamp_u8(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

// Snapshots the drive as it stands at the call, so the caller's order shows in the record.
// cdrom_post_response traces 'I' after filling the response FIFO but before setting irq_flag, so
// that record pairs the new response count with the old flag.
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
  // Cycles left until the second response, capped to fit int32_t. An overdue response also gives
  // 0, so second_pending is needed to tell it from none.
  r.second_cycles = d.second_pending && d.second_due > now
                        ? int32_t(d.second_due - now > 0x7FFFFFFF ? 0x7FFFFFFF : d.second_due - now)
                        : 0;
  r.sector_countdown = d.sector_countdown;
}

// Hands out the live ring, not a copy, and returns the total ever written since the last clear,
// which can exceed the ring's size. Null asks for the count alone.
uint64_t cdrom_trace_ring(const CdromTraceRecord** out) {
  if (out) *out = s_trace;
  return s_trace_count;
}

void cdrom_trace_clear() {
  std::memset(s_trace, 0, sizeof s_trace);
  s_trace_count = 0;
}

// Kind 'Q' takes its parameters from the queue slot, because write_command has already moved them
// there and emptied the parameter FIFO. Other kinds read the FIFO itself.
void cdrom_command_record(uint8_t kind, uint8_t opcode) {
  const CdromDrive& d = g_cdrom;
  const uint64_t n = ++s_command_count;
  CdromCommandRecord& r = s_commands[n % kCdCommandRecords];
  // Clears the slot's previous record, so bytes beyond a shorter parameter list or response read
  // as zero.
  std::memset(&r, 0, sizeof r);
  r.number = n;
  r.cycle = sched_now();
  r.frame = guest_frame_counter();
  r.function = current_function_pc;
  r.pc = guest_store_pc;
  r.i_stat = g_irq.i_stat;
  r.kind = kind;
  r.opcode = opcode;
  const int32_t pc = kind == 'Q' ? d.queued_count : d.param_count;
  r.param_count = uint8_t(pc < 0 ? 0 : (pc > 16 ? 16 : pc));
  std::memcpy(r.params, kind == 'Q' ? d.queued_params : d.param_fifo, r.param_count);
  r.stat = d.stat;
  r.request = d.request;
  r.irq_enable = d.irq_enable;
  r.irq_flag = d.irq_flag;
  r.mode = d.mode;
  r.setloc_minute = d.setloc_minute;
  r.setloc_second = d.setloc_second;
  r.setloc_frame = d.setloc_frame;
  r.position_minute = uint8_t(d.pos_minute);
  r.position_second = uint8_t(d.pos_second);
  r.position_frame = uint8_t(d.pos_frame);
  r.read_command = d.read_command;
  r.reading = d.reading != 0;
  r.second_command = d.second_command;
  r.second_pending = d.second_pending != 0;
  r.queued_command = d.queued_command;
  r.queued = d.queued != 0;
  // The response is copied from the start of the FIFO, whatever the guest has already read of it.
  const int32_t rc = d.response_count < 0 ? 0 : (d.response_count > 16 ? 16 : d.response_count);
  r.response_count = uint8_t(rc);
  std::memcpy(r.response, d.response_fifo, size_t(rc));
}

uint64_t cdrom_command_history(const CdromCommandRecord** out) {
  if (out) *out = s_commands;
  return s_command_count;
}

void cdrom_command_history_clear() {
  std::memset(s_commands, 0, sizeof s_commands);
  s_command_count = 0;
}

// Copies part of the last sector to dst and returns the byte count. If info is given it must hold
// 28 bytes, and it is filled even when nothing is copied.
uint32_t cdrom_sector_dump(int32_t offset, uint32_t size, uint8_t* dst, uint8_t* info) {
  const CdromDrive& d = g_cdrom;
  if (info) {
    const int32_t words[6] = {d.fifo.pos < d.fifo.size && d.fifo.size > 0, d.fifo.pos,
                              d.fifo.size, d.current_lba, d.last_length, d.last_frame};
    std::memcpy(info, words, sizeof words);
    // Mode in the low byte, raw-valid flag in the high byte: mode 2 with the flag at 1 packs to
    // 0x0102.
    const uint16_t m = uint16_t(d.last_mode | (d.last_raw_valid << 8));
    std::memcpy(info + 24, &m, 2);
    info[26] = info[27] = 0;
  }
  // Checking the offset first keeps the subtraction below positive. With 2,048 bytes held, offset
  // 2040 and size 100 yield 8 bytes.
  if (!dst || offset < 0 || offset >= d.last_length) return 0;
  const uint32_t left = uint32_t(d.last_length - offset);
  const uint32_t n = size < left ? size : left;
  std::memcpy(dst, d.last_sector + offset, n);
  return n;
}

uint64_t cdrom_delivered_count() { return g_cdrom.delivered_count; }

void cdrom_load_burst_sector() {
  const int64_t ms = now_ms();
  const int32_t frame = int32_t(guest_frame_counter());
  CdromLoadBurst* b = s_burst_count ? &s_bursts[(s_burst_count - 1) % kBursts] : nullptr;
  // A gap of up to 30 frames continues the burst: after frame 100, frame 130 still joins and 131
  // opens a new one. The sum is 64-bit so it cannot overflow. cdrom_loading_active uses the same
  // 30 frames.
  if (!b || int64_t(b->last_frame) + 30 < int64_t(frame)) {
    b = &s_bursts[s_burst_count % kBursts];
    *b = CdromLoadBurst{};
    b->first_frame = frame;
    b->first_ms = ms;
    ++s_burst_count;
  }
  b->sectors += 1;
  b->last_frame = frame;
  b->last_ms = ms;
  // Overwritten by each sector, so a burst reports the speed of its last one. Divisor 0 marks a
  // rate taken from a warm route.
  if (g_cdrom_routes.active) {
    b->rate = cdrom_warm_route_rate();
    b->divisor = 0;
  } else {
    b->rate = g_cdrom.instant_rate;
    b->divisor = g_cdrom.speed_divisor;
  }
}

// Fills out with the newest burst first. With 130 bursts counted, the slots are read in the order
// 1, 0, 127, 126 and so on.
int32_t cdrom_get_load_bursts(CdromLoadBurst* out, int32_t max) {
  if (!out || max <= 0) return 0;
  const uint32_t have = s_burst_count < kBursts ? s_burst_count : kBursts;
  int32_t n = 0;
  for (uint32_t i = 0; i < have && n < max; ++i, ++n)
    out[n] = s_bursts[(s_burst_count - 1 - i) % kBursts];
  return n;
}

uint32_t cdrom_load_burst_count() { return s_burst_count; }

// Opens the record that later cdrom_timing_flag calls add to, until the next sector opens its own.
// next_sector_due must still hold this sector's due time when this runs.
void cdrom_timing_sector(int32_t lba) {
  const uint64_t n = ++s_timing_count;
  CdromTimingRecord& r = s_timing[n % kTiming];
  std::memset(&r, 0, sizeof r);
  const uint64_t now = sched_now();
  r.number = n;
  r.read = now;
  // Without a due time the sector counts as exactly on schedule.
  r.scheduled = g_cdrom.next_sector_due ? g_cdrom.next_sector_due : now;
  r.frame = int32_t(guest_frame_counter());
  r.lba = lba;
  s_timing_open = n;
}

// Flags the open sector. Its number is also remembered when it is delivered or held, since the
// interrupt or the late delivery may come after another sector has been opened.
void cdrom_timing_flag(uint8_t flags) {
  CdromTimingRecord* r = live_timing(s_timing_open);
  if (!r) return;
  r->flags |= flags;
  if (flags & kCdTimingDelivered) {
    r->delivered = sched_now();
    s_timing_delivered = s_timing_open;
  }
  if (flags & kCdTimingHeld) s_timing_held = s_timing_open;
}

// Takes one exact value, not a mask. Delivered and lost apply to the held sector, raised to the
// last delivered one.
void cdrom_timing_mark(uint8_t what) {
  const uint64_t now = sched_now();
  if (what == kCdTimingDelivered) {
    if (CdromTimingRecord* r = live_timing(s_timing_held)) {
      r->flags |= kCdTimingDelivered;
      r->delivered = now;
      s_timing_delivered = s_timing_held;
    }
    // Forgotten even if its record has been overwritten, so a later mark cannot reach this sector
    // again.
    s_timing_held = 0;
  } else if (what == kCdTimingRaised) {
    CdromTimingRecord* r = live_timing(s_timing_delivered);
    // Only the first raise sets the time; s_timing_delivered stays set, so a further raise can
    // find the same record.
    if (r && !(r->flags & kCdTimingRaised)) {
      r->flags |= kCdTimingRaised;
      r->raised = now;
    }
  } else if (what == kCdTimingLost) {
    if (CdromTimingRecord* r = live_timing(s_timing_held)) r->flags |= kCdTimingLost;
    s_timing_held = 0;
  }
}

uint64_t cdrom_timing_count() { return s_timing_count; }

// The index is a record number from 1 up, not a slot. False means it was overwritten, never
// written, or out is null.
bool cdrom_timing_record(uint64_t index, CdromTimingRecord* out) {
  const CdromTimingRecord* r = live_timing(index);
  if (!r || !out) return false;
  *out = *r;
  return true;
}

// Starts a new report window without erasing records, so the held and delivered numbers stay
// valid. The latency totals live in the drive itself and are zeroed there.
void cdrom_timing_reset() {
  CdromDrive& d = g_cdrom;
  s_window_record = s_timing_count;
  s_window_cycle = sched_now();
  d.read_start_count = d.read_start_cycles = 0;
  d.pause_count = d.pause_cycles = d.seek_count = d.seek_cycles = 0;
  d.motor_count = d.motor_cycles = d.stop_count = d.stop_cycles = 0;
}

// Writes bare JSON members with no enclosing braces, which the caller has to supply. Output longer
// than size is cut off but still terminated.
void cdrom_timing_json(char* buffer, int32_t size) {
  if (!buffer || size <= 0) return;
  const CdromDrive& d = g_cdrom;
  const uint64_t records = s_timing_count - s_window_record;
  // Records of the window that the ring no longer holds. If 5,000 were written since a reset at 0,
  // 904 are dropped and the scan starts at number 905.
  const uint64_t dropped = records > kTiming ? records - kTiming : 0;
  uint64_t data = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[5] = {};
  uint64_t armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, exp_sum = 0, exp_max = 0,
           exp_over = 0, pended = 0, lost = 0, refills = 0;
  uint64_t lo = UINT64_MAX, hi = 0;
  const uint64_t first = s_timing_count - (records - dropped) + 1;
  for (uint64_t n = first; n <= s_timing_count && records; ++n) {
    const CdromTimingRecord* r = live_timing(n);
    if (!r) continue;
    if (r->scheduled < lo) lo = r->scheduled;
    if (r->read > hi) hi = r->read;
    if (r->flags & kCdTimingRead) {
      ++data;
      // Early reads are counted apart and stay out of the bins, as the unsigned lateness below
      // would wrap.
      if (r->read < r->scheduled) {
        ++early;
      } else {
        const uint64_t dl = r->read - r->scheduled;
        if (dl == 0) ++exact;
        else ++late;
        late_sum += dl;
        if (dl > late_max) late_max = dl;
        // Bins are 0, 1 to 64, 65 to 1,024, 1,025 to 5,000 and above, in cycles; a lateness of 900
        // lands in the third.
        bins[dl == 0 ? 0 : dl <= 64 ? 1 : dl <= 1024 ? 2 : dl <= 5000 ? 3 : 4] += 1;
      }
    }
    if (r->flags & kCdTimingDelivered) {
      // Measured from the read, so for a held sector this includes the time it was held.
      const uint64_t a = r->delivered - r->read;
      ++armed;
      arm_sum += a;
      if (a > arm_max) arm_max = a;
    }
    if (r->flags & kCdTimingRaised) {
      const uint64_t e = r->raised - r->read;
      ++exposed;
      exp_sum += e;
      if (e > exp_max) exp_max = e;
      if (e > kCdSectorCycles1x) ++exp_over;
    }
    if (r->flags & kCdTimingHeld) ++pended;
    if (r->flags & kCdTimingLost) ++lost;
    if (r->flags & kCdTimingDmaBusy) ++refills;
  }
  // From the earliest scheduled time to the latest read. It is 0 when no record was scanned, as lo
  // then keeps its starting value.
  const uint64_t span = hi >= lo && lo != UINT64_MAX ? hi - lo : 0;
  const uint64_t latency =
      d.read_start_cycles + d.pause_cycles + d.seek_cycles + d.motor_cycles + d.stop_cycles;
  // Values are matched to the format by position alone, so a new member needs its argument at the
  // same place in the list. Averages give 0 when their count is 0.
  std::snprintf(
      buffer, size_t(size),
      "\"stream_starts\":%" PRIu64 ",\"records\":%" PRIu64 ",\"dropped\":%" PRIu64
      ",\"data_sectors\":%" PRIu64 ",\"schedule_exact\":%" PRIu64 ",\"schedule_early\":%" PRIu64
      ",\"schedule_late\":%" PRIu64 ",\"late_cycles_avg\":%" PRIu64 ",\"late_cycles_max\":%" PRIu64
      ",\"late_bins\":[%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64
      "],\"irq_armed\":%" PRIu64 ",\"arm_delay_avg\":%" PRIu64 ",\"arm_delay_max\":%" PRIu64
      ",\"intc_exposed\":%" PRIu64 ",\"exposure_delay_avg\":%" PRIu64
      ",\"exposure_delay_max\":%" PRIu64 ",\"exposure_over_1x_sector\":%" PRIu64
      ",\"pended\":%" PRIu64 ",\"lost\":%" PRIu64 ",\"dma_refills\":%" PRIu64
      ",\"data_span_cycles\":%" PRIu64 ",\"window_cycles\":%" PRIu64
      ",\"read_start_count\":%" PRIu64 ",\"read_start_cycles\":%" PRIu64
      ",\"pause_count\":%" PRIu64 ",\"pause_cycles\":%" PRIu64 ",\"seek_count\":%" PRIu64
      ",\"seek_cycles\":%" PRIu64 ",\"motor_count\":%" PRIu64 ",\"motor_cycles\":%" PRIu64
      ",\"stop_count\":%" PRIu64 ",\"stop_cycles\":%" PRIu64 ",\"latency_upper_cycles\":%" PRIu64,
      d.read_start_count, records, dropped, data, exact, early, late, late ? late_sum / late : 0,
      late_max, bins[0], bins[1], bins[2], bins[3], bins[4], armed, armed ? arm_sum / armed : 0,
      arm_max, exposed, exposed ? exp_sum / exposed : 0, exp_max, exp_over, pended, lost, refills,
      span, sched_now() - s_window_cycle, d.read_start_count, d.read_start_cycles, d.pause_count,
      d.pause_cycles, d.seek_count, d.seek_cycles, d.motor_count, d.motor_cycles, d.stop_count,
      d.stop_cycles, latency);
}

// Data must have 128 readable bytes whatever length says, because the preview copy has a fixed
// size.
void cdrom_sector_record(int32_t lba, int32_t length, uint8_t header_mode, bool raw_valid,
                         uint8_t file, uint8_t channel, uint8_t submode, uint8_t coding,
                         bool stored, bool consumed, bool audio_route, const uint8_t* data) {
  const uint64_t n = ++s_sector_count;
  CdromSectorRecord& r = s_sectors[n % kCdSectorRecords];
  r.number = n;
  r.lba = lba;
  r.length = length;
  r.frame = int32_t(guest_frame_counter());
  const uint8_t bytes[8] = {g_cdrom.mode, uint8_t(raw_valid), header_mode, file, channel,
                            submode, coding, uint8_t(stored)};
  uint64_t packing = 0;
  // Runs from the last byte down so that bytes[0], the drive mode, ends up lowest and the stored
  // flag highest. Mode 0x80 with raw_valid 1 and the rest zero gives 0x0180.
  for (int i = 7; i >= 0; --i) packing = (packing << 8) | bytes[i];
  r.packing = packing;
  r.consumed_by_xa = consumed;
  r.audio_route = audio_route;
  r.preview_length = 128;
  std::memcpy(r.preview, data, 128);
}

uint64_t cdrom_sector_history(const CdromSectorRecord** out) {
  if (out) *out = s_sectors;
  return s_sector_count;
}

// Numbering starts again at 1, so a reader that remembers an older count has to start over too.
void cdrom_sector_history_clear() {
  std::memset(s_sectors, 0, sizeof s_sectors);
  s_sector_count = 0;
}
