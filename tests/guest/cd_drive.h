/* CD-ROM drive access for guest tests: commands through the ports and interrupts found by
 * polling the flag register (interrupt 2 stays masked), as a boot ROM does it. */
#ifndef CORVAEL_CD_DRIVE_H
#define CORVAEL_CD_DRIVE_H

#include "guest.h"

#define CD_INDEX MMIO8(0x1F801800)
#define CD_REG1 MMIO8(0x1F801801)
#define CD_REG2 MMIO8(0x1F801802)
#define CD_REG3 MMIO8(0x1F801803)

static u8 cd_response[16];
static int cd_response_len;

/* Waits for the next drive interrupt, reads its response and acknowledges it. Returns the
 * interrupt number (1-5), or -1 when none comes. */
static inline int cd_wait_irq(void) {
  int flags;
  u32 spins = 0;
  CD_INDEX = 1;
  while (((flags = CD_REG3) & 7) == 0) {
    if (++spins > 50000000u) return -1;
  }
  flags &= 7;
  cd_response_len = 0;
  CD_INDEX = 0;
  while ((CD_INDEX & 0x20) && cd_response_len < 16) {
    cd_response[cd_response_len++] = CD_REG1;
  }
  CD_INDEX = 1;
  CD_REG3 = 0x07;
  return flags;
}

static inline int cd_command(u8 cmd, const u8 *params, int count) {
  CD_INDEX = 0;
  for (int i = 0; i < count; ++i) CD_REG2 = params[i];
  CD_REG1 = cmd;
  return cd_wait_irq();
}

static inline u8 cd_bcd(u32 v) { return (u8)(((v / 10) << 4) | (v % 10)); }

static inline int cd_setloc(u32 lba) {
  u32 a = lba + 150;
  u8 p[3];
  p[0] = cd_bcd(a / 4500);
  p[1] = cd_bcd((a / 75) % 60);
  p[2] = cd_bcd(a % 75);
  return cd_command(0x02, p, 3);
}

#endif
