/* CD-ROM responses read the way a homebrew SDK's CD library reads them: it acknowledges the
 * interrupt first and then empties the response FIFO. The sequence: Init after power-on, a near
 * SeekL (the time from its INT3's acknowledge to INT2's interrupt line), a later Init, a seek
 * into track 1's pregap, a far ReadN at single speed (GetStat while its seek still runs), the
 * Pause that ends it after one sector, a ReadN that resumes it for one more sector and its
 * Pause, a seek into the lead-out and one past the disc's end.
 *
 * Mailbox: word 0 the number of records, then records of 6 words from word 4: [command | irq << 8
 * | length << 16, response bytes 0-3, 4-7, 8-11, 12-15, cycles]; cycles is for a SeekL's INT2 the
 * time from the acknowledge of its INT3 to the interrupt line (I_STAT bit 2), for the GetStat
 * the time since the ReadN's INT3 (root counter 2 at system clock / 8, wraps counted); else 0. */
#include "cd_drive.h"

#define I_STAT MMIO32(0x1F801070)
#define T2_COUNT MMIO32(0x1F801120)
#define T2_MODE MMIO32(0x1F801124)

static u32 wraps, last;

static u32 clock_now(void) {
  const u32 now = T2_COUNT & 0xFFFF;
  if (now < last) ++wraps;
  last = now;
  return (wraps * 65536u + now) * 8u;
}

static u32 acked_at;

/* The library's way: wait for the flag, acknowledge, then read what the FIFO holds. */
static void log_next(u32 cmd, u32 cycles_from) {
  int flags;
  CD_INDEX = 1;
  for (u32 spins = 0; ((flags = CD_REG3) & 7) == 0; ++spins) {
    clock_now();
    if (spins > 50000000u) {
      flags = 0;
      break;
    }
  }
  u32 cycles = 0;
  if (cycles_from) {
    while (!(I_STAT & 4u)) clock_now();
    cycles = clock_now() - cycles_from;
  }
  CD_INDEX = 1;
  CD_REG3 = 0x07;
  acked_at = clock_now();
  I_STAT = ~4u;
  cd_response_len = 0;
  CD_INDEX = 0;
  while ((CD_INDEX & 0x20) && cd_response_len < 16) cd_response[cd_response_len++] = CD_REG1;
  cd_log_record(cmd, flags & 7, cycles);
}

static void run(u8 cmd, const u8 *params, int count, int irqs) {
  cd_send(cmd, params, count);
  for (int n = 0; n < irqs; ++n) log_next(cmd, 0);
}

static void setloc(u8 m, u8 s, u8 f) {
  const u8 p[3] = {m, s, f};
  run(0x02, p, 3, 1);
}

/* GetlocL and GetlocP. */
static void getlocs(void) {
  run(0x10, 0, 0, 1);
  run(0x11, 0, 0, 1);
}

/* SeekL: INT3, then INT2 timed from INT3's acknowledge. */
static void seekl(void) {
  cd_send(0x15, 0, 0);
  log_next(0x15, 0);
  log_next(0x15, acked_at);
}

int main(void) {
  GUEST_MAILBOX[0] = 0;
  T2_MODE = 0x0200;
  I_STAT = ~4u;
  const u8 single = 0x00;

  /* Init after power-on: no header read yet. */
  run(0x0A, 0, 0, 2);
  getlocs();

  /* A near seek: its INT2 comes after INT3 is acknowledged, with a status of its own. */
  run(0x0E, &single, 1, 1);
  setloc(0x00, 0x02, 0x16);
  seekl();
  setloc(0x00, 0x02, 0x20);
  seekl();

  /* A later Init, then a seek into track 1's pregap. */
  run(0x0A, 0, 0, 2);
  getlocs();
  setloc(0x00, 0x00, 0x30);
  seekl();
  run(0x10, 0, 0, 1);

  /* A far read at single speed: still seeking some four million cycles after its start; one
   * sector, then the Pause that ends it. */
  setloc(0x00, 0x02, 0x16);
  seekl();
  setloc(0x40, 0x00, 0x16);
  cd_send(0x06, 0, 0);
  log_next(0x06, 0);
  const u32 started = acked_at;
  while (clock_now() - started < 4000000u) {
  }
  cd_send(0x01, 0, 0);
  log_next(0x01, 0);
  GUEST_MAILBOX[4 + 6 * (GUEST_MAILBOX[0] - 1) + 5] = clock_now() - started;
  log_next(0x06, 0); /* the sector */
  run(0x09, 0, 0, 2);
  getlocs();
  /* The read resumes after the sector it read: one more, its header, and the Pause again. */
  cd_send(0x06, 0, 0);
  log_next(0x06, 0);
  log_next(0x06, 0);
  run(0x10, 0, 0, 1);
  run(0x09, 0, 0, 2);

  /* The lead-out, and past the disc's end. */
  setloc(0x74, 0x00, 0x00);
  seekl();
  getlocs();
  setloc(0x74, 0x30, 0x00);
  cd_send(0x15, 0, 0);
  log_next(0x15, 0);
  log_next(0x15, 0);
  return 0;
}
