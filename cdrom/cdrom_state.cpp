// The drive's part of a machine state: a packed little-endian blob of a base block, a "CDF2"
// block with the sector ring and a "CDF3" block with the pending Setloc flag, plus the catch-up
// window that shortens in-flight delays after a load.
//
// Deadlines travel as deltas from the clock at save time, so a state loads at any clock value.
// One walk over the fields serves the size count, the writer and the reader, so the three cannot
// disagree. A load decodes into a scratch copy of the drive, checks every count and index the
// blob carries against the array it will index, and only then replaces the live drive.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom_drive.h"
#include "clock/blob_io.h"
#include "clock/sched.h"
#include "config/env_table.h"

namespace {

constexpr uint32_t kBaseBytes = 4935;
constexpr uint32_t kCdf2Bytes = 20 + kCdSectorRingSlots * (kCdSlotBytes + 8);
constexpr uint32_t kCdf3Bytes = 5;
constexpr uint32_t kV1Bytes = kBaseBytes + kCdf2Bytes;
constexpr uint32_t kV2Bytes = kV1Bytes + kCdf3Bytes;
static_assert(kCdf2Bytes == 18804 && kV1Bytes == 23739 && kV2Bytes == 23744);

constexpr int32_t kClampCycles = 4096;
constexpr int32_t kBoostFrames = 180;

// Values the blob holds in place of absolute deadlines (and the ignored derived words).
struct Deltas {
  uint32_t irq_delay;
  int32_t fifo_unread;
  int32_t second_delay;
  int32_t held_code;
  int32_t last_frame_slot;
  uint8_t magic2[4];
  uint8_t magic3[4];
  uint8_t reserved[12];  // bytes 0-3: the pregap header GetlocL answers (0 in older states)
  int32_t reserved_word;  // the lead-out search of a read (0 in older states)
};

using blob_walk::Counter;
using blob_walk::Reader;
using blob_walk::Writer;

template <class C>
constexpr void walk_base(C& c, CdromDrive& d, Deltas& x) {
  c.u8(d.index);
  c.u8(d.stat);
  c.u8(d.request);
  c.u8(d.irq_enable);
  c.u8(d.irq_flag);
  c.i32(d.irq_raised);
  c.i32(d.response_seq);
  c.i32(d.raised_seq);
  c.u32(x.irq_delay);
  c.bytes(d.param_fifo, 16);
  c.i32(d.param_count);
  c.bytes(d.response_fifo, 16);
  c.i32(d.response_read);
  c.i32(d.response_count);
  c.bytes(d.fifo.data, kCdSlotBytes);
  c.i32(d.fifo.pos);
  c.i32(x.fifo_unread);
  c.i32(d.fifo.size);
  c.bytes(d.last_sector, kCdSlotBytes);
  c.i32(d.current_lba);
  c.i32(d.last_length);
  c.bytes(x.reserved, 12);
  c.i32(x.reserved_word);
  c.i32(x.last_frame_slot);
  c.u8(d.last_mode);
  c.u8(d.last_raw_valid);
  c.u8(d.last_header_mode);
  c.u8(d.last_file);
  c.u8(d.last_channel);
  c.u8(d.last_submode);
  c.u8(d.last_coding);
  c.u8(d.setloc_minute);
  c.u8(d.setloc_second);
  c.u8(d.setloc_frame);
  c.i32(d.setloc_lba);
  c.i32(d.far_seek);
  c.i32(d.reading);
  c.i32(d.pos_minute);
  c.i32(d.pos_second);
  c.i32(d.pos_frame);
  c.u8(d.mode);
  c.u8(d.read_command);
  c.i32(d.sector_countdown);
  c.u8(d.filter_file);
  c.u8(d.filter_channel);
  c.u8(d.mute);
  c.i32(d.cdda_active);
  c.i32(d.cdda_track);
  c.i32(d.cdda_lba);
  c.i32(d.cdda_countdown);
  c.i32(d.cdda_end_pending);
  c.i32(d.data_end_pending);
  c.u64(d.cdda_sectors);
  c.i32(d.xa_hist_left[0]);
  c.i32(d.xa_hist_left[1]);
  c.i32(d.xa_hist_right[0]);
  c.i32(d.xa_hist_right[1]);
  c.u8(d.xa_file);
  c.u8(d.xa_channel);
  c.u8(d.xa_coding);
  c.i32(d.xa_active);
  c.i32(d.speed_divisor);
  c.i32(d.base_divisor);
  c.i32(d.instant_rate);
  c.u8(d.second_command);
  c.i32(d.second_pending);
  c.i32(x.second_delay);
  c.i32(d.second_armed);
  c.u8(d.queued_command);
  c.bytes(d.queued_params, 16);
  c.i32(d.queued_count);
  c.i32(d.queued);
  c.u8(d.held);
  c.u8(d.held_stat);
}

template <class C>
constexpr void walk_cdf2(C& c, CdromDrive& d, Deltas& x) {
  c.bytes(x.magic2, 4);
  c.i32(d.read_slot);
  c.i32(d.write_slot);
  c.i32(d.held_slot);
  c.i32(x.held_code);
  for (CdSectorSlot& s : d.ring) {
    c.bytes(s.data, kCdSlotBytes);
    c.i32(s.delivered);
    c.i32(s.length);
  }
}

template <class C>
constexpr void walk_cdf3(C& c, CdromDrive& d, Deltas& x) {
  c.bytes(x.magic3, 4);
  // Bit 0: the Setloc is unprocessed; bit 1: the head waits on a sought target; bit 2: a Pause
  // ended a read before the position (the sector before it is the one read last).
  const int32_t pos = (d.pos_minute * 60 + d.pos_second) * 75 + d.pos_frame - 150;
  const bool paused_read = d.paused_read_lba >= 0 && d.paused_read_lba == pos - 1;
  uint8_t flags = uint8_t((d.setloc_pending ? 1 : 0) | (d.seek_settled ? 2 : 0) | (paused_read ? 4 : 0));
  c.u8(flags);
  d.setloc_pending = flags & 1;
  d.seek_settled = uint8_t((flags >> 1) & 1);
  d.paused_read_lba = (flags & 4) ? pos - 1 : -1;
}

constexpr uint32_t counted_size() {
  CdromDrive d{};
  Deltas x{};
  Counter c;
  walk_base(c, d, x);
  const uint32_t base = c.n;
  walk_cdf2(c, d, x);
  walk_cdf3(c, d, x);
  return base == kBaseBytes ? c.n : 0;
}
static_assert(counted_size() == kV2Bytes, "drive state blob layout");

uint32_t capped_delta(uint64_t due, uint64_t now) {
  if (due == 0 || due <= now) return 0;
  const uint64_t d = due - now;
  return d > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(d);
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Scratch copy for decoding (the record is large; one per process, emulation thread only).
CdromDrive s_scratch;
Deltas s_scratch_deltas;

// Decodes a blob into `out` (which starts as a copy of the live drive) and checks it. Nothing
// outside `out` and `x` is touched.
bool decode(const uint8_t* data, uint32_t length, CdromDrive& out, Deltas& x) {
  if (!data) return false;
  if (length != kBaseBytes && length != kV1Bytes && length != kV2Bytes) return false;
  Reader r{data};
  walk_base(r, out, x);
  // Counts and indices that address the FIFOs and buffers of the record.
  if (out.index > 3) return false;
  if (!in_range(out.param_count, 0, 16) || !in_range(out.response_count, 0, 16) ||
      !in_range(out.queued_count, 0, 16))
    return false;
  if (!in_range(out.response_read, 0, out.response_count)) return false;
  if (!in_range(out.last_length, 0, kCdSlotBytes)) return false;
  if (length == kBaseBytes) return true;
  walk_cdf2(r, out, x);
  if (std::memcmp(x.magic2, "CDF2", 4) != 0) return false;
  if (uint32_t(out.read_slot) > 7 || uint32_t(out.write_slot) > 7 || uint32_t(out.held_slot) > 7)
    return false;
  if (uint32_t(x.held_code) > kCdHeldDeliveryDelay + 1) return false;
  for (const CdSectorSlot& s : out.ring)
    if (s.delivered < 0 || s.delivered > s.length || s.length > kCdSlotBytes) return false;
  if (length == kV1Bytes) return true;
  walk_cdf3(r, out, x);
  if (std::memcmp(x.magic3, "CDF3", 4) != 0) return false;
  return data[kV1Bytes + 4] <= 7;
}

int32_t s_window;          // post-load frames left
int s_probe_log = -1;      // PSX_POST_LOAD_PROBE, read at each clamp

void clamp_delays(bool log) {
  CdromDrive& d = g_cdrom;
  const uint64_t now = sched_now();
  const uint64_t cap = now + kClampCycles;
  if (d.second_pending && d.second_due > cap) {
    if (log)
      std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n",
                   d.second_command, int(capped_delta(d.second_due, now)), kClampCycles);
    d.second_due = cap;
  }
  if (d.reading && !d.xa_active && d.sector_countdown > kClampCycles) {
    if (log)
      std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", d.sector_countdown,
                   kClampCycles);
    d.sector_countdown = kClampCycles;
    d.next_sector_due = cap;
  }
  if (d.irq_due > cap) d.irq_due = cap;
}

}  // namespace

uint32_t cdrom_state_size() { return kV2Bytes; }

void cdrom_state_save(uint8_t* buffer) {
  if (!buffer) return;
  CdromDrive& d = g_cdrom;
  const uint64_t now = sched_now();
  Deltas x{};
  x.irq_delay = capped_delta(d.irq_due, now);
  x.fifo_unread = (d.fifo.size > 0 && d.fifo.pos < d.fifo.size) ? 1 : 0;
  x.second_delay = d.second_pending ? int32_t(capped_delta(d.second_due, now)) : 0;
  if (d.held_due == 0) {
    x.held_code = 0;
  } else if (d.held_due <= now) {
    x.held_code = 1;
  } else {
    const uint64_t k = d.held_due - now + 1;
    x.held_code = k > 0x7FFFFFFFu ? int32_t(0x80000000u) : int32_t(k);
  }
  x.reserved_word = d.leadout_search;
  std::memcpy(x.reserved, &d.pregap_header, 4);
  std::memcpy(x.magic2, "CDF2", 4);
  std::memcpy(x.magic3, "CDF3", 4);
  Writer w{buffer};
  walk_base(w, d, x);
  walk_cdf2(w, d, x);
  walk_cdf3(w, d, x);
}

bool cdrom_state_validate(const uint8_t* data, uint32_t length) {
  s_scratch = g_cdrom;
  return decode(data, length, s_scratch, s_scratch_deltas);
}

bool cdrom_state_load(const uint8_t* data, uint32_t length) {
  CdromDrive& c = s_scratch;
  Deltas& x = s_scratch_deltas;
  c = g_cdrom;
  x = Deltas{};
  if (!decode(data, length, c, x)) return false;

  const uint64_t now = sched_now();
  c.last_frame = x.last_frame_slot;
  c.leadout_search = x.reserved_word > 0 && x.reserved_word <= kLeadoutSearchSectors ? x.reserved_word : 0;
  std::memcpy(&c.pregap_header, x.reserved, 4);  // 0 in older states
  if (c.pregap_header < 0 || c.pregap_header > 150 || c.current_lba >= 0) c.pregap_header = 0;
  if (c.fifo.size > kCdSlotBytes || c.fifo.size < 0) c.fifo.size = 0;
  if (c.fifo.pos < 0 || c.fifo.pos > c.fifo.size) c.fifo.pos = 0;

  if (length == kBaseBytes) {
    // An older state resumes with the FIFO's sector in slot 0 of an otherwise empty ring.
    for (CdSectorSlot& s : c.ring) std::memset(&s, 0, sizeof s);
    std::memcpy(c.ring[0].data, c.fifo.data, kCdSlotBytes);
    c.ring[0].length = c.fifo.size;
    c.ring[0].delivered = c.fifo.pos;
    c.read_slot = c.write_slot = c.held_slot = 0;
    c.held_due = 0;
  } else {
    c.held_due = x.held_code > 0 ? now + uint64_t(x.held_code) - 1 : 0;
  }
  if (length != kV2Bytes) {
    c.setloc_pending = c.seek_settled = 0;
    c.paused_read_lba = -1;
  }

  c.irq_due = x.irq_delay > 0 ? now + x.irq_delay : 0;
  c.second_due = c.second_pending ? now + uint64_t(x.second_delay > 0 ? x.second_delay : 0) : 0;
  if (!c.reading) c.next_sector_due = 0;
  else if (c.sector_countdown > 0) c.next_sector_due = now + uint64_t(c.sector_countdown);

  // The lid, rebuilt from the status byte (only a mounted disc can have had its lid open).
  c.lid_close_due = 0;
  c.lid_open = 0;
  c.shell_latch = 0;
  c.lid_error_pending = 0;
  if (c.disc) {
    if ((c.stat & 0x11) == 0x11) {
      c.lid_open = 1;
      c.shell_latch = 1;
      c.lid_close_due = now + kCdLidOpenCycles;
    } else if (c.stat & kStatShellOpen) {
      c.shell_latch = 1;
    }
  }

  // Everything that is not part of the state stays: the disc, the volumes, the drive id and the
  // diagnostics (all outside the walked fields), so committing the copy is enough.
  g_cdrom = c;
  // The XA resampler's input rings are not in the layout: a resumed stream starts them empty.
  cdrom_xa_resampler_reset();
  cdrom_reschedule();
  return true;
}

void cdrom_post_load_clamp() {
  s_probe_log = env_flag(EnvVar::PSX_POST_LOAD_PROBE) ? 1 : 0;
  s_window = kBoostFrames;
  clamp_delays(s_probe_log == 1);
  if (s_probe_log == 1)
    std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n",
                 kBoostFrames, kClampCycles);
  cdrom_reschedule();
}

int32_t cdrom_post_load_frame() {
  if (s_window > 0) {
    clamp_delays(false);
    --s_window;
    cdrom_reschedule();
  }
  return s_window;
}

bool cdrom_post_load_boost_active() {
  const CdromDrive& d = g_cdrom;
  if (s_window < 1) return false;
  return (d.second_pending && d.second_due > sched_now()) || (d.reading && !d.xa_active);
}

int32_t cdrom_post_load_frames_left() { return s_window; }

void cdrom_rollback_rearm() {
  // Only the sector deadline is derived from the clock here: the lid state a load rebuilt from
  // the status byte stays, or a snapshot taken with the lid open would never close it again.
  CdromDrive& d = g_cdrom;
  if (!d.reading) d.next_sector_due = 0;
  else if (d.sector_countdown > 0) d.next_sector_due = sched_now() + uint64_t(d.sector_countdown);
  cdrom_reschedule();
}
