/*
 * Formats the drive's state as one key=value line on standard error when a caller reports a
 * command step. The installed window callback is asked first, so a closed window costs one call
 * and no formatting. Parameters come from the caller and the tick from the window, while the drive
 * fields are read from g_cdrom at that moment, so the line shows the state as of the call.
 */
#include "cdrom/cdrom_cmd_log.h"

#include <cstdio>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_drive.h"
#include "cdrom/disc_image.h"
#include "clock/sched.h"
#include "clock/timers.h"

namespace {

CdromCommandLogWindow s_window;

constexpr uint8_t kGetTN = 0x13, kGetTD = 0x14;

// Bytes as two-digit hex joined by commas, "-" for none; at most 16 bytes and 50 characters.
void hex_list(const uint8_t* b, int n, char* out, size_t size) {
  if (!b || n <= 0) {
    std::snprintf(out, size, "-");
    return;
  }
  size_t at = 0;
  out[0] = 0;
  // Sixteen bytes take 2 + 15 * 3 = 47 characters, inside both limits.
  for (int i = 0; i < n && i < 16 && at + 3 < size && at + 3 <= 50; ++i)
    at += size_t(std::snprintf(out + at, size - at, i ? ",%02x" : "%02x", b[i]));
}

}  // namespace

void cdrom_set_command_log(CdromCommandLogWindow window) { s_window = window; }

void cdrom_command_log(const char* stage, uint8_t command, const uint8_t* params, int count) {
  uint32_t tick = 0;
  int resim = 0;
  if (!s_window || !s_window(&tick, &resim)) return;
  const CdromDrive& d = g_cdrom;
  char ps[56], rs[56];
  hex_list(params, count, ps, sizeof ps);
  hex_list(d.response_fifo, d.response_count, rs, sizeof rs);
  const uint64_t now = sched_now();
  // Clamped at 0 because the unsigned difference would wrap once the due time has passed.
  const long long due = d.second_pending && d.second_due > now ? static_cast<long long>(d.second_due - now) : 0;
  // td stays -1 when no track was asked for, which keeps it apart from the 0 of an empty drive.
  int tracks = 0, td = -1;
  if (command == kGetTN && d.disc) tracks = cdrom_track_count(d.disc);
  if (command == kGetTD && count >= 1) {
    if (!d.disc) td = 0;
    else if (params[0] == 0xAA || params[0] == 0) td = int(disc_image_leadout(d.disc));
    else td = int(disc_image_track_start(d.disc, cdrom_from_bcd(params[0])));
  }
  // 00:02:00 gives 150 - 150 = 0, and 00:00:00 gives -150.
  const int lba = d.setloc_minute * 60 * 75 + d.setloc_second * 75 + d.setloc_frame - 150;
  std::fprintf(stderr,
               "corvael: rb cd-cmd %s sim=%u cyc=%llu csv=%u cmd=%02x n=%d params=%s stat=%02x rn=%d resp=%s "
               "irq_f=%02x mode=%02x reading=%d pend=%d/%lld pend_cmd=%02x seek=%02d:%02d:%02d lba=%d "
               "rMSF=%02d:%02d:%02d tracks=%d td_lba=%d resim=%d\n",
               stage, tick, (unsigned long long)now, vblank_get_accumulator(), command, count < 0 ? 0 : count, ps,
               d.stat, d.response_count, rs, d.irq_flag, d.mode, d.reading, d.second_pending, due,
               d.second_pending ? d.second_command : 0, d.setloc_minute, d.setloc_second, d.setloc_frame, lba,
               d.pos_minute, d.pos_second, d.pos_frame, tracks, td, resim);
  std::fflush(stderr);
}
