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

/* Logs one interrupt into the mailbox (word 0 the number of records, then records of 6 words
 * from word 4: [command | irq << 8 | length << 16, response bytes 0-3, 4-7, 8-11, 12-15, cycles];
 * irq -1 logs as 0 with no bytes) and clears the response. */
static inline void cd_log_record(u32 cmd, int irq, u32 cycles) {
  volatile u32 *rec = GUEST_MAILBOX + 4 + 6 * GUEST_MAILBOX[0];
  rec[0] = cmd | ((u32)(irq < 0 ? 0 : irq) << 8) | ((u32)(irq < 0 ? 0 : cd_response_len) << 16);
  for (int w = 0; w < 4; ++w) {
    u32 v = 0;
    for (int b = 0; b < 4; ++b) v |= (u32)cd_response[4 * w + b] << (8 * b);
    rec[1 + w] = v;
  }
  rec[5] = cycles;
  GUEST_MAILBOX[0] += 1;
  for (int k = 0; k < 16; ++k) cd_response[k] = 0;
}

/* Writes the parameters and the command. */
static inline void cd_send(u8 cmd, const u8 *params, int count) {
  CD_INDEX = 0;
  for (int i = 0; i < count; ++i) CD_REG2 = params[i];
  CD_REG1 = cmd;
}

static inline int cd_command(u8 cmd, const u8 *params, int count) {
  cd_send(cmd, params, count);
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
