// CD-ROM drive: the four multiplexed ports, the parameter and response FIFOs, the interrupt flag
// and enable registers, the one-slot command queue, the lid, reset and the per-slice tick.
//
// A response is visible in the flag register at once but raises interrupt 2 only 5,000 cycles
// after it was posted, and only once. A command's first response is posted when the command is
// written, with its interrupt later by the controller's processing time: while that processing
// runs (until 5,000 cycles before the interrupt) the drive is busy and neither the flag register
// nor the response FIFO shows the response. Only while the flag is clear do the queued command, a
// due completion response, a held sector, the lid error and the data-end INT4 get their turn;
// each posts a response and so waits for the next acknowledge. A completion response that fell due
// meanwhile is posted a little after the acknowledge, in the loop's next pass.
#include "cdrom/cdrom_drive.h"

#include <cstring>

#include "cdrom/cdrom_cmd_log.h"
#include "clock/sched.h"
#include "clock/timers.h"
#include "core/function_entry.h"
#include "core/debug_slots.h"
#include "spu_sio/spu.h"

CdromDrive g_cdrom;

namespace {

constexpr uint8_t kLidError[2] = {0x11, 0x08};

uint32_t cap_delta(uint64_t due, uint64_t now) {
  if (due <= now) return 0;
  const uint64_t d = due - now;
  return d > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(d);
}

void post_lid_error() {
  g_cdrom.stat = 0x11;
  cdrom_post_response(5, kLidError, 2);
  g_cdrom.lid_error_pending = 0;
}

void lid_step() {
  CdromDrive& d = g_cdrom;
  if (d.lid_error_pending) {
    if (d.irq_flag) return;  // the lid stays open while its error waits
    post_lid_error();
  }
  if (d.lid_open && sched_now() >= d.lid_close_due) {
    d.lid_open = 0;
    d.lid_close_due = 0;
    d.stat = uint8_t((d.stat & 0x1E) | (d.disc ? 0x12 : 0x10));
    cdrom_trace_event('w', 0, d.disc != nullptr);
  }
}

// Moves the queued command into the parameter FIFO and runs it.
void run_queued_command() {
  CdromDrive& d = g_cdrom;
  int32_t n = d.queued_count < 0 ? 0 : (d.queued_count > 16 ? 16 : d.queued_count);
  d.param_count = n;
  std::memcpy(d.param_fifo, d.queued_params, sizeof d.param_fifo);
  d.queued = 0;
  d.queued_count = 0;
  cdrom_execute_command(d.queued_command);
}

void acknowledge(uint8_t value) {
  CdromDrive& d = g_cdrom;
  const uint8_t before = d.irq_flag;
  // A response still being prepared has no flag bits yet that the guest could clear.
  if (!cdrom_response_hidden()) d.irq_flag = uint8_t(d.irq_flag & ~(value & 0x1F));
  if ((before & 0x1F) && !(d.irq_flag & 0x1F)) {
    d.irq_raised = 0;
    if (d.lid_error_pending && d.irq_flag == 0) {
      post_lid_error();
      cdrom_try_raise_irq();
    }
  }
  if (value & 0x40) d.param_count = 0;
  if (d.held && d.held_due == 0) d.held_due = sched_now() + kCdHeldDeliveryDelay;
  // A completion response due now or soon comes in a later pass of the controller's loop.
  if (d.second_pending && d.second_due < sched_now() + kCdAckToNextResponse)
    d.second_due = sched_now() + kCdAckToNextResponse;
  if (d.queued && d.irq_flag == 0) run_queued_command();
}

void write_command(uint8_t value) {
  CdromDrive& d = g_cdrom;
  if (d.irq_flag) {
    d.queued_command = value;
    d.queued_count = d.param_count < 0 ? 0 : (d.param_count > 16 ? 16 : d.param_count);
    std::memcpy(d.queued_params, d.param_fifo, sizeof d.queued_params);
    d.queued = 1;
    d.param_count = 0;
    cdrom_command_log("QUEUE", value, d.queued_params, d.queued_count);
    cdrom_trace_event('Q', 0, value);
    cdrom_command_record('Q', value);
    return;
  }
  cdrom_execute_command(value);
}

uint8_t read_status() {
  const CdromDrive& d = g_cdrom;
  uint8_t s = d.index & 3;
  if (d.param_count == 0) s |= 0x08;
  if (d.param_count < 16) s |= 0x10;
  if (d.response_read < d.response_count && !cdrom_response_hidden()) s |= 0x20;
  if ((d.request & 0x80) && d.fifo.size > 0 && d.fifo.pos < d.fifo.size) s |= 0x40;
  if (d.queued || cdrom_response_hidden()) s |= 0x80;  // busy: a command waits or is processed
  return s;
}

}  // namespace

// ---- Responses and interrupts -----------------------------------------------------------------

bool cdrom_response_hidden() {
  const CdromDrive& d = g_cdrom;
  return d.irq_flag != 0 && d.irq_due > sched_now() + kCdResponseDelay;
}

uint64_t cdrom_flag_read_same_until() {
  const CdromDrive& d = g_cdrom;
  if (!(d.index & 1) || !cdrom_response_hidden()) return UINT64_MAX;
  return d.irq_due - kCdResponseDelay;
}

void cdrom_post_response(uint8_t type, const uint8_t* bytes, int32_t count) {
  CdromDrive& d = g_cdrom;
  if (count < 0) count = 0;
  if (count > 16) count = 16;
  std::memset(d.response_fifo, 0, sizeof d.response_fifo);
  if (count) std::memcpy(d.response_fifo, bytes, size_t(count));
  d.response_count = count;
  d.response_read = 0;
  d.response_seq += 1;
  cdrom_trace_event('I', 0, type);
  d.irq_due = sched_now() + kCdResponseDelay;
  d.irq_flag = type;
  d.irq_raised = 0;
  event_ring_record(10, 0x13, type);
}

static bool irq_may_raise() {
  const CdromDrive& d = g_cdrom;
  if (d.irq_flag == 0 || (d.irq_flag & d.irq_enable & 7) == 0) return false;
  if (d.irq_due != 0 && sched_now() < d.irq_due) return false;
  return d.irq_raised == 0;
}

void cdrom_poll_irq() {
  if (!irq_may_raise()) return;
  CdromDrive& d = g_cdrom;
  irq_raise(kIrqCdrom, d.irq_flag);
  if (d.irq_flag == 1) cdrom_timing_mark(kCdTimingRaised);
  d.irq_raised = 1;
  d.raised_seq = d.response_seq;
  event_ring_record_istat(3, d.irq_flag);
}

void cdrom_try_raise_irq() { cdrom_poll_irq(); }

void cdrom_reschedule() {
  if (!g_sched.in_catch_up && !g_sched.budget.active) sched_next_deadline();
}

// ---- Reset and lid ----------------------------------------------------------------------------

void cdrom_init(const char* path) {
  CdromDrive& d = g_cdrom;
  const int32_t base_divisor = d.base_divisor;
  const int32_t instant_rate = d.instant_rate;
  uint8_t drive_id[4], applied[4], pending[4];
  std::memcpy(drive_id, d.drive_id, 4);
  std::memcpy(applied, d.volumes_applied, 4);
  std::memcpy(pending, d.volumes_pending, 4);
  DiscImage* disc = d.disc;
  if (path) {
    cdrom_close_image(disc);
    disc = cdrom_open_image(path);
  }
  static const CdromDrive kFresh{};
  d = kFresh;
  d.base_divisor = base_divisor;
  d.instant_rate = instant_rate;
  std::memcpy(d.drive_id, drive_id, 4);
  std::memcpy(d.volumes_applied, applied, 4);
  std::memcpy(d.volumes_pending, pending, 4);
  d.disc = disc;
  d.irq_enable = 0x1F;
  cdrom_forget_header();
  d.setloc_lba = -1;
  d.speed_divisor = 1;
  d.xa_file = d.xa_channel = d.xa_coding = 0xFF;
  d.stat = disc ? kStatMotor : kStatShellOpen;
  cdrom_xa_resampler_reset();
  cdrom_warm_routes_clear();
  spu_clear_cd_ring();
  cdrom_trace_event('N', 0, disc != nullptr);
}

void cdrom_eject() {
  CdromDrive& d = g_cdrom;
  cdrom_stop_reading();
  cdrom_cdda_off();
  cdrom_xa_reset();
  spu_clear_cd_ring();
  d.stat = 0x11;
  d.lid_open = 1;
  d.shell_latch = 1;
  d.lid_close_due = sched_now() + kCdLidOpenCycles;
  d.lid_error_pending = 1;
  cdrom_trace_event('O', 0, int32_t(kCdLidOpenCycles));
  if (d.irq_flag == 0) {
    post_lid_error();
    cdrom_try_raise_irq();
  }
  cdrom_reschedule();
}

void cdrom_open_lid() { cdrom_eject(); }

bool cdrom_disc_present() { return cdrom_have_disc(); }
bool cdrom_disc_mounted() { return g_cdrom.disc != nullptr; }

void cdrom_set_drive_id(const uint8_t id[4]) {
  if (id) std::memcpy(g_cdrom.drive_id, id, 4);
}

// ---- Ports ------------------------------------------------------------------------------------

namespace {

uint8_t read_register(uint32_t address) {
  CdromDrive& d = g_cdrom;
  switch (address & 0x1FFFFFFF) {
    case 0x1F801800:
      return read_status();
    case 0x1F801801:
      if (d.response_read < d.response_count && !cdrom_response_hidden())
        return d.response_fifo[d.response_read++];
      return 0;
    case 0x1F801802:
      return cdrom_read_data_byte();
    case 0x1F801803:
      if (!(d.index & 1)) return d.irq_enable;
      return uint8_t((cdrom_response_hidden() ? 0 : d.irq_flag) | 0xE0);
    default:
      return 0;
  }
}

}  // namespace

uint8_t cdrom_read_register(uint32_t address) {
  const uint8_t v = read_register(address);
  cdrom_trace_event('R', int32_t(address), v, 1);
  return v;
}

void cdrom_write_register(uint32_t address, uint32_t value, int width) {
  cdrom_trace_event('W', int32_t(address), int32_t(value), uint8_t(width));
  CdromDrive& d = g_cdrom;
  const uint8_t v = uint8_t(value);
  const uint32_t a = address & 0x1FFFFFFF;
  if (a == 0x1F801800) {
    d.index = v & 3;
    return;
  }
  switch ((a - 0x1F801800) * 4 + d.index) {
    case 1 * 4 + 0: write_command(v); break;
    case 1 * 4 + 3: d.volumes_pending[3] = v; break;
    case 2 * 4 + 0:
      if (d.param_count < 16) d.param_fifo[d.param_count++] = v;
      break;
    case 2 * 4 + 1: d.irq_enable = v & 0x1F; break;
    case 2 * 4 + 2: d.volumes_pending[0] = v; break;
    case 2 * 4 + 3: d.volumes_pending[2] = v; break;
    case 3 * 4 + 0: cdrom_write_request(v); break;
    case 3 * 4 + 1: acknowledge(v); break;
    case 3 * 4 + 2: d.volumes_pending[1] = v; break;
    case 3 * 4 + 3:
      if (v & 0x20) std::memcpy(d.volumes_applied, d.volumes_pending, 4);
      break;
    default: return;  // index 1 and 2 of the command port, other addresses
  }
  cdrom_reschedule();
}

// ---- Clock ------------------------------------------------------------------------------------

void cdrom_tick(uint32_t n) {
  CdromDrive& d = g_cdrom;
  lid_step();
  cdrom_poll_irq();
  bool run_queue = true;
  if (d.second_pending && sched_now() >= d.second_due) {
    if (d.irq_flag == 0) cdrom_second_response();
    else run_queue = false;
  }
  if (run_queue && d.queued && d.irq_flag == 0) run_queued_command();
  cdrom_sector_timer(n);
  cdrom_play_cdda(n);
  if (d.data_end_pending && d.irq_flag == 0) {
    const uint8_t s = d.stat;
    cdrom_post_response(4, &s, 1);
    d.data_end_pending = 0;
    cdrom_try_raise_irq();
  }
  lid_step();
  cdrom_poll_irq();
}

uint32_t cdrom_cycles_to_next_event(uint32_t mask) {
  if (!(mask & 4)) return 0xFFFFFFFFu;
  const CdromDrive& d = g_cdrom;
  const uint64_t now = sched_now();
  uint32_t r = 0xFFFFFFFFu;
  // Once the line has been raised for this response nothing more is due until the acknowledge.
  if ((d.irq_flag & d.irq_enable & 7) && !d.irq_raised) r = cap_delta(d.irq_due, now);
  if (d.second_pending) {
    if (now < d.second_due) {
      const uint32_t c = cap_delta(d.second_due, now);
      if (c < r) r = c;
    } else if (d.irq_flag == 0) {
      r = 0;
    }
  }
  if (d.held_due) {
    const uint32_t c = cap_delta(d.held_due, now);
    if (c < r) r = c;
  }
  if (d.lid_open && d.lid_close_due) {
    const uint32_t c = cap_delta(d.lid_close_due, now);
    if (c < r) r = c;
  }
  // While a warm route waits for the guest to take its sector the countdown is frozen.
  const bool route_waits = cdrom_warm_route_fast() && cdrom_guest_behind();
  if (d.reading && !route_waits && d.sector_countdown > 0 && uint32_t(d.sector_countdown) < r)
    r = uint32_t(d.sector_countdown);
  if (d.cdda_active && d.cdda_countdown > 0 && uint32_t(d.cdda_countdown) < r)
    r = uint32_t(d.cdda_countdown);
  return r;
}

// ---- Speed and queries ------------------------------------------------------------------------

void cdrom_set_base_speed_divisor(int32_t divisor) { g_cdrom.base_divisor = divisor < 0 ? 1 : divisor; }
void cdrom_restore_speed_divisor() { g_cdrom.speed_divisor = g_cdrom.base_divisor; }
void cdrom_set_instant_rate(int32_t rate) {
  g_cdrom.instant_rate = rate < 1 ? 1 : (rate > 4096 ? 4096 : rate);
}
int32_t cdrom_get_instant_rate() { return g_cdrom.instant_rate; }
int32_t cdrom_get_seek_target() { return g_cdrom.setloc_lba; }
bool cdrom_xa_stream_active() { return g_cdrom.xa_active != 0; }
bool cdrom_media_streaming() {
  return g_cdrom.xa_active || (g_cdrom.reading && (g_cdrom.mode & (kModeXa | kModeSize2340 | kModeFilter)));
}
bool cdrom_data_read_active() { return g_cdrom.reading && !g_cdrom.xa_active; }

int cdrom_loading_active() {
  const CdromDrive& d = g_cdrom;
  if (d.xa_active) return 0;
  if (d.reading) return 1;
  CdromLoadBurst b;
  return cdrom_get_load_bursts(&b, 1) == 1 &&
         int64_t(b.last_frame) + 30 >= int64_t(guest_frame_counter());
}


void cdrom_fill_debug_state(CdromSnapshot* out) {
  if (!out) return;
  const CdromDrive& d = g_cdrom;
  const uint64_t now = sched_now();
  std::memset(out, 0, sizeof *out);
  out->trace_count = cdrom_trace_ring(nullptr);
  out->index = d.index;
  out->stat = d.stat;
  out->request = d.request;
  out->irq_enable = d.irq_enable;
  out->irq_flag = d.irq_flag;
  out->mode = d.mode;
  out->setloc_minute = d.setloc_minute;
  out->setloc_second = d.setloc_second;
  out->setloc_frame = d.setloc_frame;
  out->second_command = d.second_command;
  out->queued_command = d.queued_command;
  out->queued = uint8_t(d.queued);
  out->queued_count = uint8_t(d.queued_count);
  out->disc_present = cdrom_have_disc() ? 1 : 0;
  out->param_count = d.param_count;
  out->response_read = d.response_read;
  out->response_count = d.response_count;
  out->fifo_pos = d.fifo.pos;
  out->fifo_has_unread = (d.fifo.pos > 0 ? d.fifo.pos : 0) < d.fifo.size;
  out->fifo_size = d.fifo.size;
  out->reading = d.reading;
  out->position_minute = d.pos_minute;
  out->position_second = d.pos_second;
  out->position_frame = d.pos_frame;
  out->read_command = d.read_command;
  out->filter_file = d.filter_file;
  out->filter_channel = d.filter_channel;
  out->mute = d.mute;
  out->sector_countdown = d.sector_countdown;
  out->irq_due_cycles = d.irq_due ? int32_t(cap_delta(d.irq_due, now)) : 0;
  out->second_pending = d.second_pending;
  out->second_due_cycles = d.second_pending ? int32_t(cap_delta(d.second_due, now)) : 0;
  out->second_armed = d.second_armed;
  out->speed_divisor = d.speed_divisor;
  out->i_stat = g_irq.i_stat;
  out->current_lba = d.current_lba;
  out->last_length = d.last_length;
  out->last_frame = d.last_frame;
  out->last_mode = d.last_mode;
  out->last_raw_valid = d.last_raw_valid;
  out->held_count = d.held_count;
  out->held_dropped = d.held_dropped;
  out->consumer_waits_fifo = d.consumer_waits_fifo;
  out->ring_overwrites = d.ring_overwrites;
  out->throttle_count = d.throttle_count;
  out->throttle_cycles = d.throttle_cycles;
  out->held = d.held;
}
