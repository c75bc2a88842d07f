#pragma once
// CD-ROM drive services used by the bus, the clock, the DMA controller, the SPU and the host:
// the drive's ports at 0x1F801800-0x1F801803, interrupt 2, DMA channel 3, CD audio and XA into
// the SPU's CD input, and the sector access layer through which the drive reads its disc.
// IMPORTANT: emulation thread only.
#include <cstddef>
#include <cstdint>

struct DiscImage;

// Drive state record for debug queries and the rollback digest. Zero-filled before it is
// filled; two drives in the same state must produce the same bytes.
struct CdromSnapshot {
  uint64_t trace_count;
  uint8_t index, stat, request, irq_enable, irq_flag, mode, setloc_minute, setloc_second;
  uint8_t setloc_frame, second_command, queued_command, queued;
  uint8_t queued_count;
  uint8_t pad0[3];
  int32_t disc_present;     // mounted and lid closed
  int32_t param_count;
  int32_t response_read;
  int32_t response_count;
  int32_t fifo_pos;
  uint8_t fifo_has_unread;  // max(pos, 0) < size
  uint8_t pad1[3];
  int32_t fifo_size;
  int32_t reading;
  int32_t position_minute, position_second, position_frame;
  uint8_t read_command, filter_file, filter_channel, mute;
  int32_t sector_countdown;
  int32_t irq_due_cycles;     // 0 when none or past, at most 0x7FFFFFFF
  int32_t second_pending;
  int32_t second_due_cycles;  // same rule as irq_due_cycles
  int32_t second_armed;
  int32_t speed_divisor;
  uint32_t i_stat;
  int32_t current_lba;
  int32_t last_length;
  int32_t last_frame;
  uint8_t last_mode, last_raw_valid;
  uint8_t pad2[22];
  uint64_t held_count, held_dropped, consumer_waits_fifo, ring_overwrites, throttle_count,
      throttle_cycles;
  uint8_t held;
  uint8_t pad3[7];
};
static_assert(sizeof(CdromSnapshot) == 192, "CdromSnapshot layout is digested by rollback");
static_assert(__builtin_offsetof(CdromSnapshot, fifo_size) == 48);
static_assert(__builtin_offsetof(CdromSnapshot, held_count) == 136);

// One event of the drive's trace ring (64 bytes). Record n (counted from 1) lives in slot
// n mod 65,536 and starts with its number, so a reader tells live records from overwritten ones.
struct CdromTraceRecord {
  uint64_t number;
  int32_t a, b;          // kind-specific
  uint32_t function, pc; // running guest function, guest program counter
  uint32_t frame, i_stat;
  uint8_t kind;          // 'W' register write, 'R' register read, 'M' disc inserted, ...
  uint8_t extra;         // access width or extra value
  uint8_t index, stat, irq_enable, irq_flag, param_count, response_read;
  uint8_t response_count, fifo_unread, request, mode, second_command, second_pending, reading,
      read_command;
  int32_t fifo_pos, fifo_size;
  int32_t second_cycles;  // until the second response, 0 when none or due, at most 0x7FFFFFFF
  int32_t sector_countdown;
};
static_assert(sizeof(CdromTraceRecord) == 64);
constexpr uint32_t kCdTraceRecords = 65536;
// The trace array through out (when not null) and the number of records written.
uint64_t cdrom_trace_ring(const CdromTraceRecord** out);
void cdrom_trace_clear();

// One command of the drive's command history (88 bytes, zeroed before it is filled); 8,192
// records, record n in slot n mod 8,192.
struct CdromCommandRecord {
  uint64_t number;
  uint64_t cycle;
  uint32_t frame, function, pc, i_stat;
  uint8_t kind;  // 'C' executed, 'Q' queued
  uint8_t opcode;
  uint8_t param_count;
  uint8_t params[16];
  uint8_t stat, request, irq_enable, irq_flag, mode, setloc_minute, setloc_second, setloc_frame;
  uint8_t position_minute, position_second, position_frame, read_command, reading, second_command,
      second_pending, queued_command;
  uint8_t queued;
  uint8_t response_count;
  uint8_t response[16];
};
static_assert(sizeof(CdromCommandRecord) == 88);
constexpr uint32_t kCdCommandRecords = 8192;
uint64_t cdrom_command_history(const CdromCommandRecord** out);
void cdrom_command_history_clear();
// info (28 bytes, when not null): FIFO has unread bytes, FIFO pos, FIFO size, current_lba,
// last_length, last_frame, last_mode | last_raw_valid << 8, 2 zero bytes. With dst, copies up to
// `size` bytes of the last sector read from `offset` and returns their number.
uint32_t cdrom_sector_dump(int32_t offset, uint32_t size, uint8_t* dst, uint8_t* info);
// Load bursts: runs of stored sectors no more than 30 guest frames apart (128 kept, newest
// first); times from the host's monotonic clock in milliseconds.
struct CdromLoadBurst {
  int32_t first_frame, last_frame;
  int64_t first_ms, last_ms;
  int32_t sectors;
  int32_t rate;     // sectors per frame in effect
  int32_t divisor;  // speed divisor, 0 while a warm route is active
};
static_assert(sizeof(CdromLoadBurst) == 40);
int32_t cdrom_get_load_bursts(CdromLoadBurst* out, int32_t max);
uint32_t cdrom_load_burst_count();
// Sector history: 8,192 records of 160 bytes (packed), one per sector read.
struct __attribute__((packed)) CdromSectorRecord {
  uint64_t number;
  int32_t lba;
  int32_t length;  // stored length, 2048 when not stored
  int32_t frame;
  uint64_t packing;  // from the low byte: mode, raw valid, header mode, file, channel, submode,
                     // coding, stored
  uint8_t consumed_by_xa;
  uint8_t audio_route;
  uint16_t preview_length;  // 128
  uint8_t preview[128];
};
static_assert(sizeof(CdromSectorRecord) == 160);
constexpr uint32_t kCdSectorRecords = 8192;
uint64_t cdrom_sector_history(const CdromSectorRecord** out);
void cdrom_sector_history_clear();
// Sector timing history: 4,096 records of 56 bytes, one per due sector.
struct CdromTimingRecord {
  uint64_t number;
  uint64_t scheduled, read, delivered, raised;  // guest cycles
  int32_t frame;
  int32_t lba;
  uint8_t flags;  // 0x01 read, 0x02 DMA busy, 0x04 held, 0x08 lost, 0x10 delivered, 0x20 raised
  uint8_t pad[7];
};
static_assert(sizeof(CdromTimingRecord) == 56);
uint64_t cdrom_timing_count();
bool cdrom_timing_record(uint64_t index, CdromTimingRecord* out);  // false unless live
// A new report window: records and command counts and sums start again from now.
void cdrom_timing_reset();
// The report as JSON members without braces (snprintf semantics).
void cdrom_timing_json(char* buffer, int32_t size);
// INT1 data deliveries since reset.
uint64_t cdrom_delivered_count();

// ---- Drive services -------------------------------------------------------------------------

// Byte read of 0x1F801800-0x1F801803 (status, response FIFO, data FIFO, IRQ enable/flags
// selected by the index register). Used for 8-bit and 32-bit reads.
uint8_t cdrom_read_register(uint32_t address);
// The interrupt flag and enable register (index 1 and 3: the flags, 0 and 2: the enable bits).
constexpr uint32_t kCdFlagPhys = 0x1F801803;
// The clock up to which a read of that register gives what it gives now while no drive event
// falls (UINT64_MAX: any time): a response posted ahead of its interrupt shows in the flags
// kCdResponseDelay cycles before the interrupt is due, a moment that is no event of its own.
uint64_t cdrom_flag_read_same_until();
// Store to 0x1F801800-0x1F801803; width 1 for byte stores, 4 for word stores.
void cdrom_write_register(uint32_t address, uint32_t value, int width);
// Restores the read-speed divisor to the configured base value (game-entry action).
void cdrom_restore_speed_divisor();
// Cycles until the drive's next due event; 0xFFFFFFFF when none. A mask without bit 2
// excludes events that only raise the CD-ROM interrupt.
uint32_t cdrom_cycles_to_next_event(uint32_t irq_mask);
// Advances the drive by `cycles`, raising its interrupts through irq_raise.
void cdrom_tick(uint32_t cycles);
// False while an XA stream plays; true while reading, or while the newest load burst ended no
// more than 30 guest frames ago.
int cdrom_loading_active();
// Words a DMA request can take when channel 3's BCR low half is 0.
uint32_t cdrom_dma_length_words();
// Whether the data FIFO can serve the next DMA word now.
bool cdrom_dma_ready();
// Next 4 data FIFO bytes as a little-endian word; 0 when no request or fewer than 4 bytes.
uint32_t cdrom_dma_read_word();
// Current seek target (id of overlay-load records); negative when none.
int32_t cdrom_get_seek_target();
// Fills *out (zeroed first); a null pointer does nothing.
void cdrom_fill_debug_state(CdromSnapshot* out);
// Adds one warm CD route: a Setloc to arm_lba arms it, a following Setloc to lbas[0] activates
// it, and while the guest follows lbas in order its reads run at sectors_per_frame (clamped to
// 1..4096). Ignored for count outside 1..64, null lbas, a negative arm_lba or a 17th route.
void cdrom_add_warm_route(int32_t arm_lba, const int32_t* lbas, int32_t count,
                          int32_t sectors_per_frame);
// Disabling also drops the route in progress; the routes stay.
void cdrom_enable_warm_routes(int flag);
// The routes' state as JSON members without braces (snprintf semantics).
void cdrom_warm_route_json(char* buffer, int32_t size);

// ---- Disc roster --------------------------------------------------------------------------
// Up to eight image paths of one game (null entries and paths of kCdRosterPathMax bytes or more
// skipped, later ones moving up); `initial` is the roster index of the disc already mounted with
// cdrom_init. Mounts nothing.
constexpr size_t kCdRosterPathMax = 1024;
void cdrom_set_disc_roster(const char* const* paths, int32_t n, int32_t initial);
int32_t cdrom_get_roster_count();
int32_t cdrom_get_mounted_disc();
const char* cdrom_get_roster_path(int32_t n);  // 1-based; null out of range
// Puts roster disc n into the drive as a player would: the lid opens, the disc is swapped and the
// lid closes by itself two seconds later. False for a bad index, or when the image cannot be
// opened (the drive is then empty).
bool cdrom_insert_disc(int32_t n);
int32_t cdrom_mounted_track_count();
int32_t cdrom_mounted_leadout();
// ---- Machine state ------------------------------------------------------------------------
// The drive's state blob: 23,744 bytes written; 4,935- and 23,739-byte blobs of older writers
// load too. Validation and loading check every count and index the blob carries; a refused blob
// leaves the drive untouched. The mounted disc, the volumes, the drive id, the warm routes and the
// diagnostics are not part of it.
uint32_t cdrom_state_size();
void cdrom_state_save(uint8_t* buffer);  // buffer holds cdrom_state_size() bytes
bool cdrom_state_validate(const uint8_t* data, uint32_t length);
bool cdrom_state_load(const uint8_t* data, uint32_t length);
// After a whole machine was restored: delays in flight shrink to at most 4,096 cycles, and stay
// that short for 180 frames (cdrom_post_load_frame, once per host frame, returns the frames left).
void cdrom_post_load_clamp();
int32_t cdrom_post_load_frame();
bool cdrom_post_load_boost_active();
int32_t cdrom_post_load_frames_left();
// After a rollback snapshot was restored: re-derives the sector deadline from the countdown.
void cdrom_rollback_rearm();

// Sets the configured read-speed divisor (0 = instant).
void cdrom_set_base_speed_divisor(int32_t divisor);

// Resets the drive; with a path, closes the mounted disc and mounts that image (a failed open
// leaves no disc); with null, the mounted disc stays.
void cdrom_init(const char* path);
// A disc is mounted and the lid is closed.
bool cdrom_disc_present();
// A disc image is mounted (the lid may be open).
bool cdrom_disc_mounted();
// Opens the lid for two seconds (reading and CD audio stop; INT5 0x11 0x08 when allowed).
void cdrom_open_lid();
void cdrom_eject();
// The last four identification bytes of a GetID answer (chosen from the disc region).
void cdrom_set_drive_id(const uint8_t id[4]);
bool cdrom_xa_stream_active();
// An XA stream plays, or a read runs with XA, 2340-byte sectors or the filter on.
bool cdrom_media_streaming();
// Reading data with no XA stream active.
bool cdrom_data_read_active();
// Sectors per 60 Hz frame while the divisor is 0, clamped to 1..4096.
void cdrom_set_instant_rate(int32_t rate);
int32_t cdrom_get_instant_rate();

// ---- Sector access ------------------------------------------------------------------------
// Every sector and track query of the drive passes here, so that the active mod plan can append
// sectors, bring its own audio track list and patch sectors after they are read. Track numbers
// and the lead-out are as the drive sees them (after the plan's changes).
DiscImage* cdrom_open_image(const char* path);  // null when it cannot be opened
void cdrom_close_image(DiscImage* disc);         // null is ignored
bool cdrom_read_user_sector(DiscImage* disc, uint32_t lba, uint8_t* buffer, uint32_t size);
bool cdrom_read_raw_sector(DiscImage* disc, uint32_t lba, uint8_t* buffer, uint32_t size);
bool cdrom_read_audio_sector(DiscImage* disc, uint32_t lba, uint8_t* buffer, uint32_t size);
int32_t cdrom_track_count(DiscImage* disc);
int32_t cdrom_track_start(DiscImage* disc, int32_t n);
int32_t cdrom_track_pregap_start(DiscImage* disc, int32_t n);
bool cdrom_track_is_audio(DiscImage* disc, int32_t n);
int32_t cdrom_leadout(DiscImage* disc);
// The image's own lead-out and track count, ignoring a plan track list (no disc: 0 and 1).
int32_t cdrom_image_leadout(DiscImage* disc);
int32_t cdrom_image_track_count(DiscImage* disc);

// ---- Disc images ----------------------------------------------------------------------------
// Cue sheets, single images and CHD files; ISO9660 lookup; path resolution, identification,
// TOC fingerprint and netplay checks.
#include "cdrom/disc_image.h"
#include "cdrom/disc_probe.h"
