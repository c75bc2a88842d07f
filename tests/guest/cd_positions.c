/* Drive positions on a disc of full length: where the head reports itself after seeks near the
 * start and 40 minutes in, after Init and after an Init sent while one runs, the status around
 * the first seek (behind a Stop whose second response is not awaited) and a read start, seeks
 * and reads into the lead-out and past the disc's end, and the time a Pause takes. Logs every
 * interrupt into the mailbox as cd_cmds does: word 0 the number of records, then records of 6
 * words from word 4: [command | irq << 8 | length << 16, response bytes 0-3, 4-7, 8-11, 12-15,
 * cycles]. irq 0 means none came within the short wait. cycles is, for the Pause's INT2, the time
 * from the command write to it (root counter 2 at system clock / 8, its wraps counted); else 0. */
#include "cd_drive.h"

#define I_STAT MMIO32(0x1F801070)
#define T2_COUNT MMIO32(0x1F801120)
#define T2_MODE MMIO32(0x1F801124)

static void log_irq(u32 cmd, int irq, u32 cycles) { cd_log_record(cmd, irq, cycles); }

/* Sends a command and logs `irqs` interrupts. */
static void run(u8 cmd, const u8 *params, int count, int irqs) {
  cd_send(cmd, params, count);
  for (int n = 0; n < irqs; ++n) log_irq(cmd, cd_wait_irq(), 0);
}

/* The next interrupt within a short wait (a few million cycles), or none (-1). */
static int short_wait(void) {
  CD_INDEX = 1;
  for (u32 spins = 0; spins < 300000u; ++spins) {
    if (CD_REG3 & 7) return cd_wait_irq();
  }
  return -1;
}

static void setloc(u8 m, u8 s, u8 f) {
  const u8 p[3] = {m, s, f};
  run(0x02, p, 3, 1);
}

int main(void) {
  GUEST_MAILBOX[0] = 0;
  const u8 single = 0x00, dbl = 0x80;

  /* Stop, answered at once but braking for long after: the next command cancels its second
   * response and finds the motor still on. */
  run(0x08, 0, 0, 1);

  /* Near the start at single speed. */
  run(0x0E, &single, 1, 1);
  setloc(0x00, 0x02, 0x16);
  run(0x15, 0, 0, 2); /* SeekL: INT3, INT2 */
  run(0x10, 0, 0, 1); /* GetlocL */
  run(0x11, 0, 0, 1); /* GetlocP */

  /* Init, and a second one while the first runs: dropped without a response. */
  run(0x0A, 0, 0, 1);
  cd_send(0x0A, 0, 0);
  log_irq(0x0A, cd_wait_irq(), 0); /* the first Init's INT2 */
  log_irq(0x0A, short_wait(), 0);  /* nothing for the second */
  run(0x10, 0, 0, 1);
  run(0x11, 0, 0, 1);

  /* A read start at double speed: its seek shows in the status right after the first
   * response. */
  run(0x0E, &dbl, 1, 1);
  setloc(0x00, 0x02, 0x16);
  run(0x06, 0, 0, 1);
  run(0x01, 0, 0, 1);
  log_irq(0x06, cd_wait_irq(), 0); /* the first sector */

  /* Pause, timed from the command write to its completion. */
  I_STAT = ~4u;
  T2_MODE = 0x0200;
  u32 wraps = 0, last = 0;
  cd_send(0x09, 0, 0);
  log_irq(0x09, cd_wait_irq(), 0);
  CD_INDEX = 1;
  for (u32 spins = 0; !(CD_REG3 & 7) && spins < 50000000u; ++spins) {
    const u32 now = T2_COUNT & 0xFFFF;
    if (now < last) ++wraps;
    last = now;
  }
  const u32 now = T2_COUNT & 0xFFFF;
  if (now < last) ++wraps;
  const u32 cycles = (wraps * 65536u + now) * 8u;
  log_irq(0x09, cd_wait_irq(), cycles);

  /* At 40 minutes. */
  setloc(0x40, 0x00, 0x16);
  run(0x15, 0, 0, 2);
  run(0x11, 0, 0, 1);
  run(0x10, 0, 0, 1);

  /* Into the lead-out (70:25:16 on a 70-minute disc): the seek finds it, GetlocP names track
   * AAh; a read there keeps seeking for a data sector. */
  setloc(0x74, 0x00, 0x00);
  run(0x15, 0, 0, 2);
  run(0x11, 0, 0, 1);
  run(0x10, 0, 0, 1);
  run(0x06, 0, 0, 1);
  run(0x01, 0, 0, 1);

  /* Past the disc's end: the seek fails and the disc stops, so GetlocP fails too; a read there
   * fails the same way. */
  setloc(0x80, 0x00, 0x10);
  run(0x15, 0, 0, 2);
  run(0x11, 0, 0, 1);
  setloc(0x80, 0x00, 0x10);
  run(0x06, 0, 0, 2);
  return 0;
}
