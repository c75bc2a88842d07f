// CD-ROM drive reading: the sector timer of ReadN/ReadS, sector classification (data, XA audio,
// end of file), the eight-slot sector ring, the data FIFO behind the request register, held
// sectors for a guest that has not acknowledged the previous one, and DMA channel 3's view.
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom_drive.h"
#include "clock/dma.h"
#include "clock/sched.h"
#include "core/function_entry.h"
#include "core/debug_slots.h"
#include "spu_sio/spu.h"

namespace {

// Turns elapsed cycles into sectors for the guest. cdrom_start_read sets a countdown,
// cdrom_sector_timer runs it down, and when it expires a sector is normally read into the ring and
// then announced, passed on without an interrupt, or held. Data goes from the disc to a ring slot,
// then to the FIFO while request bit 7 is set, and leaves as bytes or DMA words. write_slot is the
// newest stored sector and read_slot the one offered to the guest; they differ while a sector is
// held.
constexpr int32_t kRawBytes = 2352;
constexpr int32_t kUserBytes = 2048;

bool fifo_has_unread() { return g_cdrom.fifo.size > 0 && g_cdrom.fifo.pos < g_cdrom.fifo.size; }

// A slot goes from 0 delivered bytes to all of them in one step, since load_fifo_from copies it
// whole. Entering the FIFO counts as delivery, whether or not the guest reads the bytes.
bool slot_undelivered(const CdSectorSlot& s) { return s.length > 0 && s.delivered < s.length; }

void load_fifo_from(CdSectorSlot& s) {
  CdDataFifo& f = g_cdrom.fifo;
  std::memcpy(f.data, s.data, size_t(s.length));
  f.size = s.length;
  f.pos = 0;
  s.delivered = s.length;
}

// Two sector periods after the head is on the target, and a far seek's travel before that.
uint32_t first_sector_delay(uint32_t travel) {
  const CdromDrive& d = g_cdrom;
  const uint32_t base = ((d.mode & kModeSpeed) ? 2 * kCdSectorCycles2x : 2 * kCdSectorCycles1x) + travel;
  // XA and filtered reads keep the drive's real timing; the speed settings below apply to the
  // others only.
  if (d.xa_active || (d.mode & (kModeXa | kModeFilter))) return base;
  if (cdrom_warm_route_fast()) return cdrom_warm_route_period();
  uint32_t c;
  // A divisor shortens the travel along with the two periods. Divisor 0 selects instant_rate, in
  // sectors per video frame, and drops the travel; a rate below 1 counts as 1, which also avoids a
  // division by zero.
  if (d.speed_divisor != 0) c = base / uint32_t(d.speed_divisor);
  else c = kCdFrameCycles / uint32_t(d.instant_rate < 1 ? 1 : d.instant_rate);
  return c < kCdMinPeriod ? kCdMinPeriod : c;
}

// Makes the same choices as first_sector_delay, for one period and without travel. It is asked
// again after each sector, so a mode change takes effect from the next countdown.
uint32_t sector_period() {
  const CdromDrive& d = g_cdrom;
  const uint32_t base = (d.mode & kModeSpeed) ? kCdSectorCycles2x : kCdSectorCycles1x;
  if (d.xa_active || (d.mode & (kModeXa | kModeFilter))) return base;
  if (cdrom_warm_route_fast()) return cdrom_warm_route_period();
  uint32_t p;
  if (d.speed_divisor != 0) p = base / uint32_t(d.speed_divisor);
  else p = kCdFrameCycles / uint32_t(d.instant_rate < 1 ? 1 : d.instant_rate);
  return p < kCdMinPeriod ? kCdMinPeriod : p;
}

}  // namespace

// A pending interrupt does not count as behind while DMA is moving the data, but a held sector
// does even then.
bool cdrom_guest_behind() { return g_cdrom.held || (g_cdrom.irq_flag && !dma_cdrom_active()); }

namespace {

void deliver_held() {
  CdromDrive& d = g_cdrom;
  if (!d.held_due || sched_now() < d.held_due) return;
  // The due time is spent even if the next check turns the delivery away; the sector then stays
  // held until a new due time is set.
  d.held_due = 0;
  if (!d.held || d.irq_flag) return;
  const uint8_t s = d.held_stat;
  d.held = 0;
  // read_slot has to move first, because the FIFO load takes its sector from there.
  d.read_slot = d.held_slot;
  cdrom_load_fifo_if_wanted();
  cdrom_timing_mark(kCdTimingDelivered);
  cdrom_post_response(1, &s, 1);
  cdrom_try_raise_irq();
  d.delivered_count += 1;
}

}  // namespace

void cdrom_load_fifo_if_wanted() {
  CdromDrive& d = g_cdrom;
  // Unread bytes are not overwritten: the new sector stays in its slot, marked undelivered, and
  // cdrom_dma_ready can load it once the FIFO is drained.
  if (!(d.request & 0x80) || fifo_has_unread()) return;
  CdSectorSlot& s = d.ring[d.read_slot];
  if (slot_undelivered(s)) load_fifo_from(s);
}

void cdrom_write_request(uint8_t value) {
  CdromDrive& d = g_cdrom;
  d.request = value;
  // Dropping bit 7 empties the FIFO but leaves the ring slot alone. A guest that took 100 of 2048
  // bytes and writes 0x00, then 0x80, starts again at byte 0.
  if (!(value & 0x80)) {
    d.fifo.size = 0;
    d.fifo.pos = 0;
    return;
  }
  if (fifo_has_unread()) return;
  CdSectorSlot& s = d.ring[d.read_slot];
  if (s.length > 0) load_fifo_from(s);  // asking again re-reads the same sector
}

uint8_t cdrom_read_data_byte() {
  CdromDrive& d = g_cdrom;
  if ((d.request & 0x80) && fifo_has_unread()) return d.fifo.data[d.fifo.pos++];
  // Counts reads that find the FIFO empty although the ring already has a sector newer than
  // read_slot.
  if ((d.request & 0x80) && d.write_slot != d.read_slot) d.consumer_waits_fifo += 1;
  return 0;
}

void cdrom_reset_read_state() {
  CdromDrive& d = g_cdrom;
  std::memset(&d.fifo, 0, sizeof d.fifo);
  // Length 0 is enough to mark a slot empty, so the old bytes can stay. The first sector stored
  // after this goes to slot 1, because storing steps ahead before it writes.
  for (CdSectorSlot& s : d.ring) s.length = s.delivered = 0;
  d.read_slot = d.write_slot = 0;
}

void cdrom_start_read(uint8_t opcode) {
  CdromDrive& d = g_cdrom;
  cdrom_cdda_off();
  cdrom_reset_read_state();
  d.request &= 0x7F;  // the guest must ask for data again
  d.held = 0;
  d.held_due = 0;
  if (d.mode & kModeXa) {
    cdrom_xa_reset();
    spu_clear_cd_ring();
  }
  uint32_t travel = 0;
  // Without a pending Setloc the position is left alone, and the read goes on from where the last
  // one stopped.
  if (d.setloc_pending) {
    travel = cdrom_seek_travel(d.far_seek);
    d.far_seek = 0;
    d.pos_minute = d.setloc_minute;
    d.pos_second = d.setloc_second;
    d.pos_frame = d.setloc_frame;
    cdrom_forget_header();  // the read seeks first: no header until its first sector
  }
  d.seek_settled = 0;
  d.setloc_pending = 0;
  d.read_command = opcode;
  const uint32_t c = first_sector_delay(travel);
  d.read_start_count += 1;
  d.read_start_cycles += c;
  d.next_sector_due = sched_now() + c;
  // Every read starts with a seek (a resumed one finds its sector again): the Seek bit shows
  // alone until the first sector. Play stops.
  d.stat = uint8_t((d.stat & ~(kStatPlay | kStatSeek | kStatRead)) | kStatSeek);
  d.sector_countdown = int32_t(c);
  d.leadout_search = 0;
  d.throttle_acc = 0;
  d.reading = 1;
  event_ring_record(9, 18, c);
}

// Carries frames into seconds and seconds into minutes: 02:59:74 becomes 03:00:00.
void cdrom_advance_position() {
  CdromDrive& d = g_cdrom;
  if (++d.pos_frame >= 75) {
    d.pos_frame = 0;
    if (++d.pos_second >= 60) {
      d.pos_second = 0;
      d.pos_minute += 1;
    }
  }
}

bool cdrom_read_sector(int32_t minute, int32_t second, int32_t frame) {
  CdromDrive& d = g_cdrom;
  // Position 00:02:00 is LBA 0: (0 * 60 + 2) * 75 + 0 - 150. Earlier positions come out negative;
  // they are not looked up on the disc and read as zeros.
  const int32_t lba = (minute * 60 + second) * 75 + frame - 150;
  static uint8_t raw[kRawBytes];
  static uint8_t user[kUserBytes];
  bool raw_valid = false;
  CdSectorHeader h{};
  cdrom_trace_event('S', 0, lba);
  const uint64_t span_start = host_clock_us();
  // The raw form is tried first because it carries the header and subheader. If only user data can
  // be read, h stays zero and the end-of-file and real-time tests below cannot match.
  if (d.disc && lba >= 0 && cdrom_read_raw_sector(d.disc, uint32_t(lba), raw, sizeof raw)) {
    raw_valid = true;
    std::memcpy(user, raw + 24, kUserBytes);
    h.mode = raw[15];
    if (h.mode == 2) {
      h.file = raw[16];
      h.channel = raw[17];
      h.submode = raw[18];
      h.coding = raw[19];
    }
  } else if (!(d.disc && lba >= 0 &&
                 cdrom_read_user_sector(d.disc, uint32_t(lba), user, sizeof user))) {
    std::memset(user, 0, sizeof user);  // an unreadable sector reads as zeros
  }
  host_span_record(16, span_start, uint32_t(lba));  // "disc_read" in the debug server's host spans

  const bool consumed = raw_valid && cdrom_decode_xa_sector(raw, lba, &h);
  const bool mode2 = h.mode == 2;
  // Both bits must be set, end of file (0x80) and audio (0x04). A data sector with submode 0x80
  // does not end the read; 0xE4 passes this test and the real-time one.
  const bool eof_audio = mode2 && (h.submode & 0x84) == 0x84;
  const bool realtime_audio = mode2 && (h.submode & 0x44) == 0x44;
  const bool filter = (d.mode & kModeFilter) != 0;
  const bool match = h.file == d.filter_file && h.channel == d.filter_channel;
  // With the filter on, real-time audio stays out of the ring even when its file or channel does
  // not match. With it off, such a sector is stored as data unless the XA decoder took it.
  const bool store = !consumed && (!filter || !realtime_audio);
  // Under the filter, the end of another file or channel does not count as the end of this one.
  const bool data_end = eof_audio && (!filter || match);

  if (data_end) {
    d.data_end_pending = 1;
    if (d.mode & kModeAutoPause) cdrom_stop_reading();
  }

  if (store) {
    // write_slot changes only after the slot is filled. The ring wraps without waiting for the
    // guest; replacing a sector that never reached the FIFO is just counted.
    const int32_t slot = (d.write_slot + 1) % kCdSectorRingSlots;
    CdSectorSlot& s = d.ring[slot];
    if (slot_undelivered(s)) d.ring_overwrites += 1;
    std::memset(s.data, 0, sizeof s.data);
    if (d.mode & kModeSize2340) {
      if (raw_valid) {
        // The copy starts after the 12 sync bytes, so the guest gets the header and subheader too.
        std::memcpy(s.data, raw + 12, kCdSlotBytes);
        s.length = kCdSlotBytes;
      } else {
        // Without a raw sector the header is rebuilt from the position and mode 2. The 8 subheader
        // bytes keep the zeros from the memset, and the length is 4 + 8 + 2048 = 2060.
        s.data[0] = cdrom_bcd(minute);
        s.data[1] = cdrom_bcd(second);
        s.data[2] = cdrom_bcd(frame);
        s.data[3] = 0x02;
        std::memcpy(s.data + 12, user, kUserBytes);
        s.length = 2060;
      }
    } else {
      std::memcpy(s.data, user, kUserBytes);
      s.length = kUserBytes;
    }
    s.delivered = 0;
    d.write_slot = slot;
    std::memcpy(d.last_sector, s.data, size_t(s.length));
    d.last_length = s.length;
    d.stored_any = 1;
    d.last_store_frame = guest_frame_counter();
    if (g_cdrom_routes.active) g_cdrom_routes.sectors += 1;
    cdrom_load_burst_sector();
  } else {
    std::memset(d.last_sector, 0, sizeof d.last_sector);
    std::memcpy(d.last_sector, user, kUserBytes);
    d.last_length = kUserBytes;
  }
  d.current_lba = lba;
  d.pregap_header = 0;
  d.last_frame = int32_t(guest_frame_counter());
  d.last_mode = d.mode;
  d.last_raw_valid = raw_valid ? 1 : 0;
  d.last_header_mode = h.mode;
  d.last_file = h.file;
  d.last_channel = h.channel;
  d.last_submode = h.submode;
  d.last_coding = h.coding;
  if (!store)
    cdrom_trace_event('s', 0, (h.file << 24) | (h.channel << 16) | (h.submode << 8) | h.coding);
  cdrom_sector_record(lba, store ? d.last_length : int32_t(kUserBytes), h.mode, raw_valid, h.file,
                      h.channel, h.submode, h.coding, store, consumed,
                      consumed || (filter && realtime_audio),
                      store ? d.last_sector : user);
  return store;
}

void cdrom_sector_timer(uint32_t n) {
  CdromDrive& d = g_cdrom;
  // Runs before the reading check, so a held sector still reaches the guest after the read has
  // stopped.
  deliver_held();
  if (!d.reading) return;

  if (cdrom_warm_route_fast() && cdrom_guest_behind()) {
    // A warm route never runs ahead of a guest that has not taken the previous sector.
    g_cdrom_routes.consumer_waits += 1;
    // The countdown is not touched, so the read resumes with the time it had left.
    g_cdrom_routes.consumer_wait_cycles += n;
    return;
  }
  const bool plain = !d.xa_active && !(d.mode & (kModeXa | kModeSize2340 | kModeFilter));
  if (plain && d.speed_divisor != 1 && cdrom_guest_behind()) {
    const int32_t real = int32_t((d.mode & kModeSpeed) ? kCdSectorCycles2x : kCdSectorCycles1x);
    // A guest that is behind slows an accelerated read, for up to one real sector period per
    // sector. With calls of a quarter period each, four are held back and the fifth reaches the
    // countdown.
    if (d.throttle_acc < real) {
      d.throttle_acc += int32_t(n);
      d.throttle_count += 1;
      d.throttle_cycles += n;
      return;
    }
  }

  d.sector_countdown -= int32_t(n);
  if (d.sector_countdown > 0) return;

  const int32_t at = cdrom_position_lba();
  if ((d.stat & kStatSeek) && cdrom_in_leadout(at) && d.leadout_search < kLeadoutSearchSectors) {
    // A read that seeks into the lead-out finds no data sector there and goes on seeking, until
    // the drive gives up (below: a seek error, as past the disc's end).
    d.leadout_search += 1;
    d.sector_countdown = int32_t((d.mode & kModeSpeed) ? kCdSectorCycles2x : kCdSectorCycles1x);
    return;
  }
  if (cdrom_past_end(at) || cdrom_in_leadout(at)) {
    // The head found no such sector: the read ends with a seek error (once the guest has taken
    // the response before).
    if (d.irq_flag) return;
    cdrom_stop_reading();
    cdrom_seek_failed();
    return;
  }
  if (d.stat & kStatSeek) d.stat = uint8_t((d.stat & ~kStatSeek) | kStatRead);  // on the target
  cdrom_timing_sector(cdrom_position_lba());
  // The flag decides the sector's fate: clear, it is announced at once; set during DMA, it is
  // passed on silently; set otherwise, it is held.
  if (d.irq_flag == 0) {
    const bool stored = cdrom_read_sector(d.pos_minute, d.pos_second, d.pos_frame);
    cdrom_advance_position();
    if (stored && !d.data_end_pending) cdrom_timing_flag(kCdTimingRead | kCdTimingDelivered);
    // Taken after the read, because cdrom_read_sector may have stopped the drive at an end of
    // file.
    const uint8_t s = d.stat;
    // The end of the data takes precedence: response 4 replaces response 1 even when the sector
    // was stored.
    if (d.data_end_pending) {
      cdrom_post_response(4, &s, 1);
      d.data_end_pending = 0;
      cdrom_try_raise_irq();
    } else if (stored) {
      d.read_slot = d.write_slot;
      cdrom_load_fifo_if_wanted();
      cdrom_post_response(1, &s, 1);
      cdrom_try_raise_irq();
      d.delivered_count += 1;
    }
  } else if (dma_cdrom_active()) {
    // The guest is still moving the previous sector: refill without an interrupt.
    if (cdrom_read_sector(d.pos_minute, d.pos_second, d.pos_frame)) {
      d.read_slot = d.write_slot;
      cdrom_load_fifo_if_wanted();
      cdrom_timing_flag(kCdTimingRead | kCdTimingDmaBusy);
    }
    cdrom_advance_position();
  } else {
    const bool stored = cdrom_read_sector(d.pos_minute, d.pos_second, d.pos_frame);
    cdrom_advance_position();
    if (stored) {
      // There is room for one held sector, so a newer one takes its place. Status and slot are
      // saved with it because both can change before delivery.
      if (d.held) {
        d.held_dropped += 1;  // the older held sector is lost
        cdrom_timing_mark(kCdTimingLost);
      }
      cdrom_timing_flag(kCdTimingRead | kCdTimingHeld);
      d.held_count += 1;
      d.held = 1;
      d.held_stat = d.stat;
      d.held_slot = d.write_slot;
    }
  }

  if (!d.reading) return;  // auto pause at the end of a file
  d.throttle_acc = 0;
  const int32_t p = int32_t(sector_period());
  // Adding the period keeps the overshoot: with a period of 1000, a countdown of -200 becomes 800.
  // At -1500 the sum is still negative, so a full period starts and missed sectors are not made
  // up.
  d.sector_countdown += p;
  if (d.sector_countdown < 1) d.sector_countdown = p;
  d.next_sector_due = sched_now() + uint32_t(d.sector_countdown);
}

// ---- DMA channel 3 ----------------------------------------------------------------------------

bool cdrom_dma_ready() {
  CdromDrive& d = g_cdrom;
  if (!(d.request & 0x80)) return false;
  CdDataFifo& f = d.fifo;
  if (dma_cdrom_active()) {
    // A whole word must remain: of 2048 bytes, position 2044 passes and 2045 does not. During a
    // transfer, an emptied FIFO is refilled from read_slot, so DMA can run on into the next
    // sector.
    if (fifo_has_unread()) return f.pos + 3 < f.size;
    CdSectorSlot& s = d.ring[d.read_slot];
    if (slot_undelivered(s)) {
      load_fifo_from(s);
      return f.pos + 3 < f.size;
    }
  } else if (f.pos + 3 < f.size) {
    return true;
  }
  if (d.write_slot != d.read_slot) d.consumer_waits_fifo += 1;
  return false;
}

uint32_t cdrom_dma_read_word() {
  CdDataFifo& f = g_cdrom.fifo;
  if (!(g_cdrom.request & 0x80) || f.size <= 0 || f.pos + 3 >= f.size) return 0;
  const uint8_t* p = f.data + f.pos;
  f.pos += 4;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Gives the loaded sector's full length, not what is left of it, rounded up to words: 2060 bytes
// are 515. An empty FIFO reports the size the mode calls for, 2340 or 2048 bytes.
uint32_t cdrom_dma_length_words() {
  const CdDataFifo& f = g_cdrom.fifo;
  if (f.size <= 0) return (g_cdrom.mode & kModeSize2340) ? 585 : 512;
  return uint32_t(f.size + 3) / 4;
}
