#pragma once
// CD-ROM drive internals shared by the drive's own files: the state record, the response and
// interrupt helpers, the command set, sector reading and the audio paths. Other folders use
// cdrom/cdrom.h.
//
// IMPORTANT: emulation thread only. Every deadline is an absolute guest cycle (sched_now()).
#include <cstdint>

#include "cdrom/cdrom.h"

struct DiscImage;

constexpr int32_t kCdSectorRingSlots = 8;
constexpr int32_t kCdSlotBytes = 2340;
constexpr uint32_t kCdResponseDelay = 5000;          // response posted -> interrupt line
constexpr uint32_t kCdHeldDeliveryDelay = 500;       // acknowledge -> held sector delivered
// Acknowledge -> a due completion response posted: the controller's main loop takes it in a
// later pass, never inside the acknowledge, so a program reads the acknowledged response first
// (the console: its interrupt 1,000-6,000 cycles after the acknowledge).
constexpr uint32_t kCdAckToNextResponse = 800;
constexpr uint32_t kCdLidOpenCycles = 67737600;      // two seconds
constexpr uint32_t kCdSectorCycles1x = 451584;       // 75 sectors a second
constexpr uint32_t kCdSectorCycles2x = 225792;       // 150 sectors a second
// How many sector periods a read seeks for a data sector in the lead-out before the drive gives
// up with a seek error (a second at single speed).
constexpr int32_t kLeadoutSearchSectors = 75;
constexpr uint32_t kCdFrameCycles = 564480;          // one 60 Hz video frame
constexpr uint32_t kCdMinPeriod = 500;
constexpr int32_t kCdAudioFrames = 588;              // CD-DA frames in one 2352-byte sector
constexpr int32_t kCdXaMaxFrames = 9408;

// Status bits.
constexpr uint8_t kStatError = 0x01;
constexpr uint8_t kStatMotor = 0x02;
constexpr uint8_t kStatSeekError = 0x04;
constexpr uint8_t kStatIdError = 0x08;
constexpr uint8_t kStatShellOpen = 0x10;
constexpr uint8_t kStatRead = 0x20;
constexpr uint8_t kStatSeek = 0x40;
constexpr uint8_t kStatPlay = 0x80;

// Mode bits.
constexpr uint8_t kModeSpeed = 0x80;
constexpr uint8_t kModeXa = 0x40;
constexpr uint8_t kModeSize2340 = 0x20;
constexpr uint8_t kModeFilter = 0x08;
constexpr uint8_t kModeReport = 0x04;
constexpr uint8_t kModeAutoPause = 0x02;

struct CdSectorSlot {
  uint8_t data[kCdSlotBytes];
  int32_t length;     // 0 empty, 2048, 2060 or 2340
  int32_t delivered;  // == length once copied into the data FIFO
};

struct CdDataFifo {
  uint8_t data[kCdSlotBytes];
  int32_t size;
  int32_t pos;
};

struct CdromDrive {
  // Registers and mode.
  uint8_t index;
  uint8_t stat = kStatShellOpen;
  uint8_t request;     // bit 7: the guest wants sector data
  uint8_t irq_enable = 0x1F;  // 5 bits
  uint8_t irq_flag;    // type of the pending response, 0 none
  uint8_t mode;

  // FIFOs and interrupt bookkeeping.
  uint8_t param_fifo[16];
  int32_t param_count;
  uint8_t response_fifo[16];
  int32_t response_count;
  int32_t response_read;
  uint64_t irq_due;  // 0 none
  int32_t irq_raised;
  int32_t response_seq;
  int32_t raised_seq;
  int32_t lid_error_pending;

  // One-slot command queue.
  uint8_t queued_command;
  uint8_t queued_params[16];
  int32_t queued_count;
  int32_t queued;

  // Second (completion) response.
  uint8_t second_command;
  int32_t second_pending;
  int32_t second_armed;
  uint64_t second_due;

  // Lid.
  uint8_t lid_open;
  uint8_t shell_latch;
  uint64_t lid_close_due;

  // Setloc and position.
  uint8_t setloc_minute, setloc_second, setloc_frame;  // plain numbers
  int32_t setloc_pending;
  int32_t setloc_lba = -1;  // -1 none
  int32_t far_seek;  // sectors from the head to a far Setloc target (0: near, 16 or fewer)
  int32_t pos_minute, pos_second, pos_frame;  // absolute time of the next sector to read
  int32_t current_lba = -1;                   // last sector read, -1 none
  int32_t pregap_header;  // 151 + the LBA (-150..-1) of the track-1 pregap sector whose header
                          // GetlocL answers (current_lba is -1 then), 0 none
  uint8_t seek_settled;  // idle on the target of a finished SeekL/SeekP
  // After a Pause that ended a read: the sector read last, whose subchannel GetlocP answers while
  // the head waits there (the read resumes at the next sector, the position above); -1 none.
  int32_t paused_read_lba = -1;
  uint8_t mute;
  uint8_t filter_file, filter_channel;
  uint64_t stop_count, stop_cycles, motor_count, motor_cycles;
  uint64_t seek_count, seek_cycles, pause_count, pause_cycles;

  // Reading.
  int32_t reading;
  uint8_t read_command;
  int32_t sector_countdown;  // may go negative
  int32_t leadout_search;    // sector periods a read has sought a data sector in the lead-out
  uint64_t next_sector_due;
  int32_t throttle_acc;
  CdSectorSlot ring[kCdSectorRingSlots];
  int32_t write_slot;
  int32_t read_slot;
  CdDataFifo fifo;
  uint8_t held;
  uint8_t held_stat;
  int32_t held_slot;
  uint64_t held_due;  // 0 none
  int32_t data_end_pending;
  uint8_t last_sector[kCdSlotBytes];
  int32_t last_length;
  int32_t last_frame;
  uint8_t last_mode, last_raw_valid, last_header_mode, last_file, last_channel, last_submode,
      last_coding;
  uint64_t ring_overwrites, consumer_waits_fifo, held_count, held_dropped, throttle_count,
      throttle_cycles, delivered_count, read_start_count, read_start_cycles;
  int32_t stored_any;        // a sector was stored since reset
  uint32_t last_store_frame; // guest frame of the last stored sector

  // CD audio and XA.
  int32_t xa_active;
  uint8_t xa_file = 0xFF, xa_channel = 0xFF, xa_coding = 0xFF;  // 0xFF none
  int32_t xa_hist_left[2];                  // [0] last sample, [1] the one before
  int32_t xa_hist_right[2];
  int32_t cdda_active;
  int32_t cdda_track;
  int32_t cdda_lba;
  int32_t cdda_countdown;
  int32_t cdda_end_pending;
  uint64_t cdda_sectors;

  // Kept across cdrom_init (static defaults).
  int32_t speed_divisor = 1;
  int32_t base_divisor = 1;
  int32_t instant_rate = 32;
  uint8_t drive_id[4] = {'S', 'C', 'E', 'A'};
  uint8_t volumes_applied[4] = {0x80, 0x00, 0x00, 0x80};  // LL, LR, RL, RR
  uint8_t volumes_pending[4] = {0x80, 0x00, 0x00, 0x80};

  // Host side, never saved.
  DiscImage* disc = nullptr;
};

extern CdromDrive g_cdrom;

// ---- Disc roster and warm routes (cdrom_routes.cpp) -----------------------------------------
// Kept outside the drive record: a reset keeps the roster, and neither is part of a state.
constexpr int32_t kCdRosterSize = 8;
constexpr int32_t kCdRoutes = 16;
constexpr int32_t kCdRouteEntries = 64;

struct CdromRoster {
  char paths[kCdRosterSize][kCdRosterPathMax];
  int32_t count;    // 0..8
  int32_t mounted;  // 1-based roster index of the disc in the drive, 0 unknown or none
};
extern CdromRoster g_cdrom_roster;

// The drive's own record of a route. The configuration layer has a record of the same name (the
// route as game.toml states it); this one lives in a namespace of its own so that the two types
// stay distinct in a program that links both.
namespace cdrom_drive {
struct WarmCdRoute {
  int32_t arm_lba;
  int32_t lbas[kCdRouteEntries];  // lbas[0] activates the route
  int32_t count;                  // 1..64
  int32_t rate;                   // sectors per 60 Hz frame, 1..4096
};
}  // namespace cdrom_drive
using cdrom_drive::WarmCdRoute;

struct CdromWarmRoutes {
  WarmCdRoute routes[kCdRoutes];
  int32_t route_count;
  int32_t configured, enabled;
  int32_t armed;
  int32_t armed_lba = -1;
  int32_t active;
  int32_t active_route = -1;
  int32_t next_entry;
  int32_t last_lba = -1;
  uint64_t matches, mismatches, sectors, consumer_waits, consumer_wait_cycles;
};
extern CdromWarmRoutes g_cdrom_routes;

// Removes every route (drive reset).
void cdrom_warm_routes_clear();
// Bookkeeping of every valid Setloc with its target LBA.
void cdrom_warm_route_setloc(int32_t lba);
// A route is active and governs the read timing (no XA stream, mode without XA and filter).
bool cdrom_warm_route_fast();
// Sector period and first-sector delay while a route is active.
uint32_t cdrom_warm_route_period();
// Sectors per frame in effect for the load-burst records while a route is active.
int32_t cdrom_warm_route_rate();

// ---- Diagnostics (cdrom_diag.cpp) -----------------------------------------------------------
// One trace record of kind `kind` (an ASCII letter) with its two values and the extra byte.
void cdrom_trace_event(uint8_t kind, int32_t a, int32_t b, uint8_t extra = 0);
// Timing history: a record for each due sector (scheduled at next_sector_due), flags for it,
// and marks on the held or last delivered record.
constexpr uint8_t kCdTimingRead = 0x01, kCdTimingDmaBusy = 0x02, kCdTimingHeld = 0x04,
                  kCdTimingLost = 0x08, kCdTimingDelivered = 0x10, kCdTimingRaised = 0x20;
void cdrom_timing_sector(int32_t lba);
void cdrom_timing_flag(uint8_t flags);  // on the record just opened
// Delivered: the held record becomes the delivered one; Raised: the delivered record's INT1
// raised the line; Lost: the held record was replaced.
void cdrom_timing_mark(uint8_t what);
// One sector-history record for a sector read (preview: the first 128 bytes of `data`).
void cdrom_sector_record(int32_t lba, int32_t length, uint8_t header_mode, bool raw_valid,
                         uint8_t file, uint8_t channel, uint8_t submode, uint8_t coding,
                         bool stored, bool consumed, bool audio_route, const uint8_t* data);
// Extends or starts a load burst for a stored sector.
void cdrom_load_burst_sector();
// One command-history record: 'C' executed or 'Q' queued, with the parameters in the FIFO.
void cdrom_command_record(uint8_t kind, uint8_t opcode);

inline uint8_t cdrom_bcd(int32_t v) { return uint8_t((v / 10) * 16 + v % 10); }
inline int32_t cdrom_from_bcd(uint8_t v) { return (v >> 4) * 10 + (v & 15); }
inline bool cdrom_have_disc() { return g_cdrom.disc != nullptr && !g_cdrom.lid_open; }
// The controller is still processing the command whose first response is posted: the flag
// register and the response FIFO do not show it yet.
bool cdrom_response_hidden();
// No sector header since a seek, a read start or a reset: GetlocL fails.
inline void cdrom_forget_header() {
  g_cdrom.current_lba = -1;
  g_cdrom.pregap_header = 0;
}
// Cycles a seek over `sectors` sectors takes the head beyond a near one: it grows with the
// distance (the console still seeks 4.9 million cycles after a read start 40 minutes away).
constexpr uint32_t kCdSeekCyclesPerSector = 32;
inline uint32_t cdrom_seek_travel(int32_t sectors) {
  return sectors > 0 ? uint32_t(sectors) * kCdSeekCyclesPerSector : 0;
}
inline int32_t cdrom_position_lba() {
  return (g_cdrom.pos_minute * 60 + g_cdrom.pos_second) * 75 + g_cdrom.pos_frame - 150;
}
// The head waits where a Pause ended a read (nothing sought, read or played since, the position
// the sector after the one it read last).
inline bool cdrom_paused_on_read() {
  const CdromDrive& d = g_cdrom;
  return d.paused_read_lba >= 0 && d.paused_read_lba == cdrom_position_lba() - 1 && !d.reading &&
         !d.seek_settled && !d.cdda_active;
}
// The lead-out area: past the last track, where the head still finds the disc's track (seeks
// there succeed, GetlocP names track AAh) but no data sector.
bool cdrom_in_leadout(int32_t lba);
// Beyond the lead-out area, off the disc's recorded surface: seeks and reads there fail.
bool cdrom_past_end(int32_t lba);
// A seek (SeekL/SeekP or a read's) off the disc: INT5 with the seek-error bit and 04h, and the
// disc stops spinning (consoles answer 04h 04h and fail GetlocP until it spins again).
void cdrom_seek_failed();

// ---- Responses and interrupts (cdrom_drive.cpp) ---------------------------------------------
void cdrom_post_response(uint8_t type, const uint8_t* bytes, int32_t count);
void cdrom_try_raise_irq();
void cdrom_poll_irq();
// Tells the clock that a drive deadline may have moved closer (outside its catch-up only).
void cdrom_reschedule();

// ---- Commands (cdrom_drive_cmd.cpp) ---------------------------------------------------------
void cdrom_execute_command(uint8_t opcode);
void cdrom_second_response();
void cdrom_stop_reading();
void cdrom_cdda_off();
void cdrom_xa_reset();

// ---- Reading (cdrom_drive_read.cpp) ---------------------------------------------------------
void cdrom_start_read(uint8_t opcode);
bool cdrom_read_sector(int32_t minute, int32_t second, int32_t frame);
void cdrom_advance_position();
void cdrom_sector_timer(uint32_t n);
// The guest has not taken the previous sector yet (one is held, or an interrupt waits while
// DMA channel 3 is idle).
bool cdrom_guest_behind();
void cdrom_load_fifo_if_wanted();
void cdrom_write_request(uint8_t value);
uint8_t cdrom_read_data_byte();
void cdrom_reset_read_state();

// ---- Audio (cdrom_xa.cpp) -------------------------------------------------------------------
struct CdSectorHeader {
  uint8_t mode, file, channel, submode, coding;
};
bool cdrom_decode_xa_sector(const uint8_t* raw, int32_t lba, const CdSectorHeader* header);
void cdrom_play_cdda(uint32_t n);
// ADPCM decoding of the 18 sound groups of a raw XA sector into interleaved stereo frames at
// the stream's own rate (2,016 frames stereo, 4,032 mono); the histories carry in and out.
int32_t cdrom_xa_decode_groups(const uint8_t* raw, bool stereo, int32_t hist_left[2],
                               int32_t hist_right[2], int16_t* out);
// Resampling of `count` stereo frames at `rate` Hz (37,800 or 18,900) to 44,100 Hz with the
// console's zigzag filter, at most 9,408 frames; the filter's input rings carry across calls.
int32_t cdrom_xa_resample(const int16_t* in, int32_t count, int32_t rate, int16_t* out);
// Empties the resampler's rings (part of the XA reset).
void cdrom_xa_resampler_reset();
// The 2x2 volume matrix (volumes_applied) over interleaved stereo frames, in place.
void cdrom_apply_volume(int16_t* frames, int32_t count);
