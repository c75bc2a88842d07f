// CD-ROM drive command set: what each opcode written to the command port does, its first
// response and the completion (second) response that follows after a delay.
#include <cstring>

#include "cdrom/cdrom_cmd_log.h"
#include "cdrom/cdrom_drive.h"
#include "clock/sched.h"
#include "core/debug_slots.h"
#include "spu_sio/spu.h"

namespace {

enum : uint8_t {
  kCmdGetStat = 0x01,
  kCmdSetloc = 0x02,
  kCmdPlay = 0x03,
  kCmdReadN = 0x06,
  kCmdMotorOn = 0x07,
  kCmdStop = 0x08,
  kCmdPause = 0x09,
  kCmdInit = 0x0A,
  kCmdMute = 0x0B,
  kCmdDemute = 0x0C,
  kCmdSetfilter = 0x0D,
  kCmdSetmode = 0x0E,
  kCmdGetparam = 0x0F,
  kCmdGetlocL = 0x10,
  kCmdGetlocP = 0x11,
  kCmdGetTN = 0x13,
  kCmdGetTD = 0x14,
  kCmdSeekL = 0x15,
  kCmdSeekP = 0x16,
  kCmdTest = 0x19,
  kCmdGetID = 0x1A,
  kCmdReadS = 0x1B,
  kCmdReadTOC = 0x1E,
};

constexpr uint32_t kMotorDelay = 30000;
// Stop's second response comes when the brakes have stopped the disc, the longer the faster it
// spun (the console, first response to second: 0D38ACAh cycles from single speed, 18A6076h from
// double speed, 1D7Bh when the motor was already off). A command sent meanwhile cancels it with
// the motor still on.
constexpr uint32_t kStopDelay1x = 0x0D38ACA, kStopDelay2x = 0x18A6076, kStopDelayStopped = 0x1D7B;
// A seek of 16 sectors or fewer takes 2,048 cycles; a farther one at least 1,806,336, more the
// farther it goes (cdrom_seek_travel).
constexpr uint32_t kNearSeekDelay = 2048;
constexpr uint32_t kFarSeekDelay = 1806336;
// Init's first response to its second, as consoles take (about 138,000 cycles or more).
constexpr uint32_t kInitSecondResponse = 138000;
constexpr uint32_t kGetIdDelay = 33868;
constexpr uint32_t kReadTocDelay = 30000000;
constexpr uint32_t kIdlePauseDelay = 5000;
constexpr int32_t kFarSeekSectors = 16;
constexpr int32_t kSettledBehind1x = 5;
// Parked on a sought target at double speed, the newest sector header the controller buffered
// is three sectors before the target (the console: GetlocL 40:00:13 after a seek to 40:00:16);
// so it is after a Pause that ends a read (40:00:13 after a one-sector read of 40:00:16 at single
// speed). In the pregap and the lead-out it is the sector before the target (00:00:29 after a
// seek to 00:00:30, 73:59:74 after one to 74:00:00), and GetlocP finds the head parked in the
// lead-out three sectors past the target (74:00:03).
constexpr int32_t kSettledHeaderBehind2x = 3;
constexpr int32_t kPausedHeaderBehind = 3;
constexpr int32_t kLeadoutParkedAhead = 3;
// Init parks the head in track 1's pregap. After power-on it has read no header yet (GetlocL
// fails, GetlocP 00:01:68); a later Init leaves the pregap header the parked head reads
// (GetlocL 00:01:72, GetlocP 00:01:67 on the console).
constexpr int32_t kInitParkedAbs = 1 * 75 + 68, kInitParkedAgainAbs = 1 * 75 + 67;
constexpr int32_t kInitHeaderAgainAbs = 1 * 75 + 72;

// Command write to first-response interrupt, as measured on consoles: the controller's main loop
// picks the command up and processes it (Init initialises the mechanics first). Fixed values
// inside the measured spans; the 5,000 cycles of kCdResponseDelay are part of them.
constexpr uint32_t kFirstResponseIdle = 25000;     // motor stopped (console: 18,500-37,900)
constexpr uint32_t kFirstResponseSpinning = 37000;  // motor on (console: 19,000-50,000)
constexpr uint32_t kFirstResponseSetlocRead = 40000;  // Setloc, ReadN, ReadS (34,000-50,000)
constexpr uint32_t kFirstResponsePause = 28000;
constexpr uint32_t kFirstResponseInit = 80000;  // 69,000-94,000

uint32_t first_response_delay(uint8_t opcode);

// Only one of Play, Seek and Read is set at a time: a seek (SeekL/SeekP, or the one that starts a
// read or a play) shows the Seek bit alone, and Read or Play comes on when it ends.
constexpr uint8_t kStatBusy = kStatPlay | kStatSeek | kStatRead;

void begin_seek_phase() { g_cdrom.stat = uint8_t((g_cdrom.stat & ~kStatBusy) | kStatSeek); }

// Commands that leave a running SeekL/SeekP alone (the head still arrives and sends INT2): the
// status and position queries a program polls with while it waits, and the ones that only store
// a value. Pause during a seek fails and leaves it running too.
bool keeps_seek(uint8_t opcode) {
  switch (opcode) {
    case kCmdGetStat:
    case kCmdSetloc:
    case kCmdMute:
    case kCmdDemute:
    case kCmdSetfilter:
    case kCmdSetmode:
    case kCmdGetparam:
    case kCmdGetlocL:
    case kCmdGetlocP:
    case kCmdGetTN:
    case kCmdGetTD:
    case kCmdTest:
    case kCmdPause: return true;
    default: return false;
  }
}

void ack() {
  const uint8_t s = g_cdrom.stat;
  cdrom_post_response(3, &s, 1);
}

void error1(uint8_t first) { cdrom_post_response(5, &first, 1); }

void error2(uint8_t first, uint8_t second) {
  const uint8_t b[2] = {first, second};
  cdrom_post_response(5, b, 2);
}

void respond3(const uint8_t* bytes, int32_t count) { cdrom_post_response(3, bytes, count); }

// Delay scaling of MotorOn, Stop and the seeks.
uint32_t scaled_delay(uint32_t base) {
  const CdromDrive& d = g_cdrom;
  if (d.xa_active) return base;
  uint32_t c;
  if (d.speed_divisor == 0) c = kCdFrameCycles / uint32_t(d.instant_rate < 1 ? 1 : d.instant_rate);
  else c = base / uint32_t(d.speed_divisor);
  return c < kCdMinPeriod ? kCdMinPeriod : c;
}

void schedule_second(uint8_t opcode, uint32_t delay) {
  CdromDrive& d = g_cdrom;
  d.second_command = opcode;
  d.second_pending = 1;
  d.second_armed = 1;
  d.second_due = sched_now() + delay;
}

void put_msf(uint8_t* out, int32_t a) {
  if (a < 0) a = 0;
  out[0] = cdrom_bcd(a / 4500);
  out[1] = cdrom_bcd((a % 4500) / 75);
  out[2] = cdrom_bcd(a % 75);
}

int32_t stored_setloc_lba() {
  const CdromDrive& d = g_cdrom;
  return (d.setloc_minute * 60 + d.setloc_second) * 75 + d.setloc_frame - 150;
}

bool valid_bcd(uint8_t v, uint8_t max) { return (v & 15) <= 9 && v <= max; }

void cmd_getstat() {
  CdromDrive& d = g_cdrom;
  uint8_t r;
  if (!d.disc || d.lid_open) {
    d.stat |= kStatShellOpen;
    r = d.stat;
    if (d.lid_open) {
      cdrom_post_response(3, &r, 1);
      return;
    }
  } else {
    r = uint8_t(d.stat | kStatMotor);
    d.stat = r;
  }
  cdrom_post_response(3, &r, 1);
  if (d.shell_latch) {
    d.stat &= uint8_t(~kStatShellOpen);
    d.shell_latch = 0;
  }
}

void cmd_setloc(const uint8_t* p, int32_t n) {
  CdromDrive& d = g_cdrom;
  if (n < 3) {
    ack();
    return;
  }
  if (!valid_bcd(p[0], 0x99) || !valid_bcd(p[1], 0x59) || !valid_bcd(p[2], 0x74)) {
    error2(uint8_t(d.stat | kStatError), 0x10);
    return;
  }
  // Parked on a sought target, the head is measured from the target (the header GetlocL answers
  // may lie a few sectors before it).
  const int32_t previous = d.seek_settled          ? cdrom_position_lba()
                           : d.current_lba >= 0 ? d.current_lba
                                                : stored_setloc_lba();
  d.setloc_minute = uint8_t(cdrom_from_bcd(p[0]));
  d.setloc_second = uint8_t(cdrom_from_bcd(p[1]));
  d.setloc_frame = uint8_t(cdrom_from_bcd(p[2]));
  d.setloc_pending = 1;
  const int32_t target = stored_setloc_lba();
  const int32_t distance = previous > target ? previous - target : target - previous;
  d.far_seek = distance > kFarSeekSectors ? distance : 0;
  d.setloc_lba = target;
  cdrom_warm_route_setloc(target);
  ack();
}

void play_tail(uint8_t busy) {
  CdromDrive& d = g_cdrom;
  d.cdda_end_pending = 0;
  d.stat = uint8_t((d.stat & 0x1D) | kStatMotor | busy);
  ack();
}

void start_cdda(int32_t lba, int32_t track) {
  CdromDrive& d = g_cdrom;
  d.seek_settled = 0;
  cdrom_stop_reading();
  spu_clear_cd_ring();
  d.cdda_active = 1;
  d.cdda_countdown = int32_t(kCdSectorCycles1x);
  d.cdda_lba = lba;
  d.cdda_track = track;
  play_tail(kStatSeek);  // the Play bit comes with the first audio sector
}

void cmd_play(const uint8_t* p, int32_t n) {
  CdromDrive& d = g_cdrom;
  d.seek_settled = 0;
  if (!cdrom_have_disc()) {
    error1(uint8_t(d.stat | kStatError));
    return;
  }
  const int32_t t = n >= 1 ? cdrom_from_bcd(p[0]) : 0;
  if (t != 0) {
    if (t <= cdrom_track_count(d.disc) && cdrom_track_is_audio(d.disc, t)) {
      start_cdda(cdrom_track_start(d.disc, t), t);
    } else {
      error2(uint8_t(d.stat | kStatError), 0x10);
    }
    return;
  }
  int32_t pos = d.setloc_lba >= 0 ? d.setloc_lba : stored_setloc_lba();
  if (pos < 0) pos = 0;
  const int32_t count = cdrom_track_count(d.disc);
  int32_t chosen = count;
  for (int32_t i = 1; i <= count; ++i) {
    if (cdrom_track_pregap_start(d.disc, i) > pos) {
      chosen = i - 1;
      break;
    }
  }
  if (chosen == 0 || !cdrom_track_is_audio(d.disc, chosen)) {
    cdrom_stop_reading();  // plays without audio
    play_tail(kStatPlay);
    return;
  }
  start_cdda(pos, chosen);
}

void cmd_read(uint8_t opcode) {
  CdromDrive& d = g_cdrom;
  if (!cdrom_have_disc()) {
    error1(uint8_t(d.stat | kStatError));
    return;
  }
  if (d.reading) {
    const int32_t setloc_abs = (d.setloc_minute * 60 + d.setloc_second) * 75 + d.setloc_frame;
    const int32_t pos_abs = (d.pos_minute * 60 + d.pos_second) * 75 + d.pos_frame;
    if (!d.setloc_pending || setloc_abs == pos_abs) {
      d.setloc_pending = 0;
      ack();  // the running read continues untouched
      return;
    }
  }
  cdrom_start_read(opcode);
  ack();
}

uint32_t pause_delay() {
  const CdromDrive& d = g_cdrom;
  int64_t p;
  if (d.reading) p = cdrom_position_lba();
  else if (d.stat & (kStatRead | kStatPlay)) p = d.current_lba;
  else return kIdlePauseDelay;
  if (p < 0) p = 0;
  uint64_t delay = 1124584u + uint64_t(p) * 42596u / 4500u;
  if (!(d.mode & kModeSpeed)) delay *= 2;
  return delay > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(delay);
}

void cmd_seek(uint8_t opcode) {
  CdromDrive& d = g_cdrom;
  if (!cdrom_have_disc()) {
    error1(uint8_t(d.stat | 0x05));
    return;
  }
  // From a spinning idle drive the first response still shows the status before the seek (the
  // Seek bit comes with the next one); a seek that ends a read or play answers with it.
  const bool idle_spinning = (d.stat & kStatMotor) && !(d.stat & kStatBusy);
  cdrom_stop_reading();
  cdrom_xa_reset();
  spu_clear_cd_ring();
  d.pos_minute = d.setloc_minute;
  d.pos_second = d.setloc_second;
  d.pos_frame = d.setloc_frame;
  cdrom_forget_header();  // no sector header read since the seek
  d.setloc_pending = 0;  // processed: a Setloc sent during the seek stays unprocessed
  cdrom_cdda_off();
  d.seek_settled = 0;
  const uint8_t before = d.stat;
  begin_seek_phase();  // a read or play that ran stops: its bit goes
  if (idle_spinning) cdrom_post_response(3, &before, 1);
  else ack();
  const uint32_t far = cdrom_seek_travel(d.far_seek) > kFarSeekDelay ? cdrom_seek_travel(d.far_seek) : kFarSeekDelay;
  const uint32_t delay = scaled_delay(d.far_seek ? far : kNearSeekDelay);
  d.far_seek = 0;
  d.seek_count += 1;
  d.seek_cycles += delay;
  schedule_second(opcode, delay);
}

void cmd_gettd(const uint8_t* p, int32_t n) {
  CdromDrive& d = g_cdrom;
  if (!cdrom_have_disc()) {
    error2(uint8_t(d.stat | kStatError), 0x80);
    return;
  }
  int32_t lba;
  if (n < 1 || p[0] == 0xAA || cdrom_from_bcd(p[0]) == 0) lba = cdrom_leadout(d.disc);
  else lba = cdrom_track_start(d.disc, cdrom_from_bcd(p[0]));
  int32_t a = lba + 150;
  if (a < 0) a = 0;
  const uint8_t r[3] = {d.stat, cdrom_bcd(a / 4500), cdrom_bcd((a % 4500) / 75)};
  respond3(r, 3);
}

void cmd_getlocl() {
  const CdromDrive& d = g_cdrom;
  // The console answers the newest sector header it read: there is none while a seek (or a
  // read's own seek) runs, none before the first since power-on, and audio sectors have none.
  if ((d.current_lba < 0 && !d.pregap_header) || d.cdda_active) {
    error2(uint8_t(d.stat | kStatError), 0x80);
    return;
  }
  const int32_t a = (d.current_lba >= 0 ? d.current_lba : d.pregap_header - 151) + 150;
  uint8_t r[8];
  put_msf(r, a);
  r[3] = d.last_header_mode ? d.last_header_mode : 2;
  r[4] = d.last_file;
  r[5] = d.last_channel;
  r[6] = d.last_submode;
  r[7] = d.last_coding;
  respond3(r, 8);
}

void cmd_getlocp() {
  const CdromDrive& d = g_cdrom;
  // A disc that does not spin (stopped, or after a failed seek) gives no subchannel.
  if (!(d.stat & kStatMotor)) {
    error2(uint8_t(d.stat | kStatError), 0x80);
    return;
  }
  int32_t p = cdrom_position_lba(), s = 0;
  uint8_t track = 0x01;
  // Paused after a read, the head waits on the sector it read last.
  if (cdrom_paused_on_read()) p = d.paused_read_lba;
  // Parked on a sought target, the head keeps reading the sectors just before it and jumps
  // back: at single speed the console reports five sectors short of the target, at double speed
  // the target itself.
  if (d.seek_settled && cdrom_in_leadout(p)) p += kLeadoutParkedAhead;
  else if (d.seek_settled && !(d.mode & kModeSpeed)) p -= kSettledBehind1x;
  if (d.cdda_active) {
    track = cdrom_bcd(d.cdda_track);
    p = d.cdda_lba;
    s = cdrom_track_start(d.disc, d.cdda_track);
  } else if (cdrom_in_leadout(p)) {
    track = 0xAA;  // the lead-out's own track number; its time runs from the lead-out's start
    s = cdrom_leadout(d.disc);
  }
  uint8_t r[8];
  r[0] = track;
  // In a track's pregap (index 0) the relative time counts down to 00:00:00 at its last sector,
  // the one before the track's start.
  r[1] = p < s ? 0x00 : 0x01;
  put_msf(r + 2, p < s ? s - p - 1 : p - s);
  put_msf(r + 5, p + 150);
  respond3(r, 8);
}

// The mode of track 1's data sectors (that of its first sector with a header; 2 when none has).
uint8_t first_track_mode() {
  uint8_t raw[2352];
  const int32_t start = cdrom_track_start(g_cdrom.disc, 1);
  if (cdrom_read_raw_sector(g_cdrom.disc, uint32_t(start > 0 ? start : 0), raw, sizeof raw) &&
      (raw[15] == 1 || raw[15] == 2))
    return raw[15];
  return 2;
}

// The header and subheader of a data sector the head passed (GetlocL's answer). Audio sectors
// and sectors without a sync pattern leave the last one in place (false). Track 1's pregap and
// the lead-out, which an image does not hold, carry headers of the first track's mode with an
// empty subheader.
bool take_header(int32_t lba) {
  CdromDrive& d = g_cdrom;
  if (!d.disc || lba < -150) return false;
  uint8_t raw[2352];
  static const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  const bool recorded = lba >= 0 && cdrom_read_raw_sector(d.disc, uint32_t(lba), raw, sizeof raw) &&
                        std::memcmp(raw, kSync, sizeof kSync) == 0 && (raw[15] == 1 || raw[15] == 2);
  if (!recorded) {
    if (lba >= 0 && !cdrom_in_leadout(lba)) return false;
    d.current_lba = lba >= 0 ? lba : -1;
    d.pregap_header = lba >= 0 ? 0 : lba + 151;
    d.last_header_mode = first_track_mode();
    d.last_file = d.last_channel = d.last_submode = d.last_coding = 0;
    return true;
  }
  d.current_lba = lba;
  d.pregap_header = 0;
  d.last_header_mode = raw[15];
  const bool mode2 = raw[15] == 2;
  d.last_file = mode2 ? raw[16] : 0;
  d.last_channel = mode2 ? raw[17] : 0;
  d.last_submode = mode2 ? raw[18] : 0;
  d.last_coding = mode2 ? raw[19] : 0;
  return true;
}

uint32_t first_response_delay(uint8_t opcode) {
  switch (opcode) {
    case kCmdSetloc:
    case kCmdReadN:
    case kCmdReadS: return kFirstResponseSetlocRead;
    case kCmdPause: return kFirstResponsePause;
    case kCmdInit: return kFirstResponseInit;
    default: return (g_cdrom.stat & kStatMotor) ? kFirstResponseSpinning : kFirstResponseIdle;
  }
}

}  // namespace

void cdrom_seek_failed() {
  CdromDrive& d = g_cdrom;
  d.seek_settled = 0;
  d.stat = uint8_t(d.stat & ~(kStatBusy | kStatMotor));
  error2(uint8_t(d.stat | kStatSeekError), 0x04);
  cdrom_try_raise_irq();
}

void cdrom_stop_reading() {
  CdromDrive& d = g_cdrom;
  d.reading = 0;
  d.read_command = 0;
  d.sector_countdown = 0;
  d.next_sector_due = 0;
  d.held = 0;
  d.held_due = 0;
}

void cdrom_cdda_off() {
  CdromDrive& d = g_cdrom;
  d.cdda_active = 0;
  d.cdda_track = 0;
  d.cdda_countdown = 0;
  d.cdda_end_pending = 0;
}

void cdrom_xa_reset() {
  CdromDrive& d = g_cdrom;
  d.xa_active = 0;
  d.xa_hist_left[0] = d.xa_hist_left[1] = 0;
  d.xa_hist_right[0] = d.xa_hist_right[1] = 0;
  d.xa_file = d.xa_channel = d.xa_coding = 0xFF;
  cdrom_xa_resampler_reset();
}

void cdrom_execute_command(uint8_t opcode) {
  CdromDrive& d = g_cdrom;
  event_ring_record(9, 0x11, opcode);
  cdrom_trace_event('C', 0, opcode);
  cdrom_command_record('C', opcode);
  if (opcode == kCmdInit && d.second_pending && d.second_command == kCmdInit) {
    // An Init whose completion is still due drops a new one without any response.
    d.param_count = 0;
    cdrom_command_log("DROP", opcode, nullptr, 0);
    return;
  }
  // A new command cancels a pending completion, except that a seek runs on under the queries.
  const bool seeking = d.second_pending &&
                       (d.second_command == kCmdSeekL || d.second_command == kCmdSeekP);
  if (d.second_pending && !(seeking && keeps_seek(opcode))) {
    d.second_pending = 0;
    // A seek whose INT2 another command cancels still ends: the Seek bit does not stay set.
    if (seeking) d.stat = uint8_t((d.stat & ~kStatSeek) | kStatMotor);
  }
  uint8_t p[16];
  std::memcpy(p, d.param_fifo, sizeof p);
  const int32_t n = d.param_count < 0 ? 0 : (d.param_count > 16 ? 16 : d.param_count);
  d.response_count = 0;
  d.response_read = 0;
  const uint32_t first_delay = first_response_delay(opcode);  // before the command's changes

  switch (opcode) {
    case kCmdGetStat: cmd_getstat(); break;
    case kCmdSetloc: cmd_setloc(p, n); break;
    case kCmdPlay: cmd_play(p, n); break;
    case kCmdReadN:
    case kCmdReadS: cmd_read(opcode); break;
    case kCmdMotorOn:
      if (d.stat & kStatMotor) {
        error2(uint8_t(d.stat | kStatError), 0x20);
      } else {
        ack();
        const uint32_t delay = scaled_delay(kMotorDelay);
        d.motor_count += 1;
        d.motor_cycles += delay;
        schedule_second(opcode, delay);
      }
      break;
    case kCmdStop: {
      const uint32_t brake = !(d.stat & kStatMotor)   ? kStopDelayStopped
                             : (d.mode & kModeSpeed) ? kStopDelay2x
                                                     : kStopDelay1x;
      // Counted from the first response's interrupt, which comes after the processing time.
      const uint32_t after_first = first_response_delay(opcode) - kCdResponseDelay + brake;
      d.seek_settled = 0;
      d.paused_read_lba = -1;
      d.stat &= 0x7F;
      cdrom_stop_reading();
      cdrom_cdda_off();
      cdrom_xa_reset();
      spu_clear_cd_ring();
      d.stat &= 0x1F;
      ack();
      const uint32_t delay = scaled_delay(after_first);
      d.stop_count += 1;
      d.stop_cycles += delay;
      schedule_second(opcode, delay);
      break;
    }
    case kCmdPause: {
      if (d.stat & kStatSeek) {
        // Pause fails while the drive seeks (SeekL/SeekP, or the seek of a read or a play).
        error2(uint8_t(d.stat | kStatError), 0x80);
        break;
      }
      const uint32_t delay = pause_delay();
      // The first response still shows the read (or play) that stops; the second has it clear.
      const uint8_t before = d.stat;
      if (d.reading && d.current_lba >= kPausedHeaderBehind) take_header(d.current_lba - kPausedHeaderBehind);
      // GetlocP then answers the sector the read took last (the console: absolute 40:00:16 after
      // a one-sector read of 40:00:16), while a ReadN resumes after it.
      d.paused_read_lba = d.reading ? cdrom_position_lba() - 1 : -1;
      d.stat &= 0x7F;
      cdrom_stop_reading();
      cdrom_cdda_off();
      cdrom_xa_reset();
      spu_clear_cd_ring();
      d.stat &= 0x5F;
      cdrom_post_response(3, &before, 1);
      d.pause_count += 1;
      d.pause_cycles += delay;
      schedule_second(opcode, delay);
      break;
    }
    case kCmdInit:
      d.stat &= 0x7F;
      cdrom_stop_reading();
      cdrom_cdda_off();
      spu_clear_cd_ring();
      cdrom_xa_reset();
      d.stat = (!d.disc || d.lid_open) ? kStatShellOpen : kStatMotor;
      d.mode = kModeSize2340;  // the console's Init sets mode 0x20
      // The mechanics start over: the head parks in track 1's pregap. Before the drive has read
      // any header since power-on GetlocL fails until a sector is read; later the parked head
      // leaves a pregap header.
      {
        const bool read_before = d.current_lba >= 0 || d.pregap_header != 0;
        const int32_t parked = read_before ? kInitParkedAgainAbs : kInitParkedAbs;
        d.pos_minute = 0;
        d.pos_second = parked / 75;
        d.pos_frame = parked % 75;
        cdrom_forget_header();
        if (read_before) take_header(kInitHeaderAgainAbs - 150);
      }
      d.seek_settled = 0;
      d.paused_read_lba = -1;
      d.setloc_pending = 0;
      ack();
      schedule_second(opcode, kFirstResponseInit + kInitSecondResponse);
      break;
    case kCmdMute: d.mute = 1; ack(); break;
    case kCmdDemute: d.mute = 0; ack(); break;
    case kCmdSetfilter:
      if (n >= 2) {
        cdrom_xa_reset();
        d.filter_file = p[0];
        d.filter_channel = p[1];
      }
      ack();
      break;
    case kCmdSetmode:
      if (n >= 1) {
        d.mode = p[0];
        if (!(d.mode & kModeXa)) {
          cdrom_xa_reset();
          spu_clear_cd_ring();
        }
      }
      ack();
      break;
    case kCmdGetparam: {
      const uint8_t r[5] = {d.stat, d.mode, 0x00, d.filter_file, d.filter_channel};
      respond3(r, 5);
      break;
    }
    case kCmdGetlocL: cmd_getlocl(); break;
    case kCmdGetlocP: cmd_getlocp(); break;
    case kCmdGetTN: {
      int32_t last = d.disc ? cdrom_track_count(d.disc) : 1;
      if (last < 1) last = 1;
      const uint8_t r[3] = {d.stat, 0x01, cdrom_bcd(last)};
      respond3(r, 3);
      break;
    }
    case kCmdGetTD: cmd_gettd(p, n); break;
    case kCmdSeekL:
    case kCmdSeekP: cmd_seek(opcode); break;
    case kCmdTest:
      if (n >= 1 && p[0] == 0x20) {
        const uint8_t r[4] = {0x94, 0x09, 0x19, 0xC0};  // controller date and version
        respond3(r, 4);
      } else {
        ack();
      }
      break;
    case kCmdGetID:
      ack();
      schedule_second(opcode, kGetIdDelay);
      break;
    case kCmdReadTOC:
      ack();
      schedule_second(opcode, kReadTocDelay);
      break;
    default: error2(uint8_t(d.stat | kStatError), 0x40); break;  // 0x40: invalid command
  }

  // Every opcode posts exactly one response here: the first response, late by the processing.
  if (d.irq_flag) d.irq_due = sched_now() + first_delay;
  d.param_count = 0;
  cdrom_try_raise_irq();
  cdrom_command_log("ISSUE", opcode, p, n);
}

namespace {
void deliver_second_response();
}  // namespace

void cdrom_second_response() {
  deliver_second_response();
  cdrom_command_log("DONE", g_cdrom.second_command, nullptr, 0);
}

namespace {
void deliver_second_response() {
  CdromDrive& d = g_cdrom;
  d.second_pending = 0;
  d.second_due = 0;
  d.response_count = 0;
  d.response_read = 0;
  uint8_t s;
  switch (d.second_command) {
    case kCmdMotorOn: d.stat |= kStatMotor; break;
    case kCmdStop: d.stat &= 0x1D; break;
    case kCmdPause: d.stat &= 0xDF; break;
    case kCmdInit:
    case kCmdReadTOC: break;
    case kCmdSeekL:
    case kCmdSeekP: {
      // The drive stays idle on the target: motor on (a seek spins it up), neither seeking nor
      // reading nor playing.
      const int32_t target = cdrom_position_lba();
      if (cdrom_past_end(target)) {
        cdrom_seek_failed();
        return;
      }
      d.stat = uint8_t((d.stat & ~kStatBusy) | kStatMotor);
      d.seek_settled = 1;
      // GetlocL answers the newest header the seek buffered: the target's at single speed, one
      // a little before it at double speed (the target's when that sector has none).
      if (target < 0 || cdrom_in_leadout(target)) take_header(target - 1);
      else if (!(d.mode & kModeSpeed) || !take_header(target - kSettledHeaderBehind2x))
        take_header(target);
      break;
    }
    case kCmdGetID:
      if (!cdrom_have_disc()) {
        error2(uint8_t(d.stat | kStatIdError), 0x80);
      } else {
        // Flags 0x00 (licensed), disc type 0x20 (mode 2), then the region bytes.
        const uint8_t r[8] = {d.stat, 0x00, 0x20, 0x00,
                              d.drive_id[0], d.drive_id[1], d.drive_id[2], d.drive_id[3]};
        cdrom_post_response(2, r, 8);
      }
      cdrom_try_raise_irq();
      return;
    case kCmdReadN:
    case kCmdReadS:
      // Only a restored state carries a read as its completion: deliver one timed sector.
      if (d.reading && cdrom_read_sector(d.pos_minute, d.pos_second, d.pos_frame)) {
        cdrom_advance_position();
        s = d.stat;
        d.read_slot = d.write_slot;
        cdrom_load_fifo_if_wanted();
        cdrom_post_response(1, &s, 1);
        cdrom_try_raise_irq();
      } else if (d.reading) {
        cdrom_advance_position();
      }
      return;
    default: return;
  }
  s = d.stat;
  cdrom_post_response(2, &s, 1);
  cdrom_try_raise_irq();
}
}  // namespace
