/* SPU guest test: uploads one looping ADPCM block through the transfer FIFO, plays it on voice 0
 * with a known envelope, records the envelope levels it reads back, counts the SPU interrupts
 * seen in I_STAT, and keeps the tone running for about a quarter of a second.
 *
 * Mailbox: [0] = 0x5EC0DE00 when done, [1..5] = the first five distinct envelope levels,
 * [6] = interrupts seen before the SPU acknowledge, [7] = interrupts after it, [8] = ENDX after
 * the first pass, [9] = capture half-cycles waited. */
#include "common/guest.h"

#define SPU(off) MMIO16(0x1F801C00u + (off))
#define I_STAT MMIO32(0x1F801070u)

/* One period of a triangle, 28 nibbles, played at shift 4 (nibble x 256). */
static const s8 tri[28] = {0, 1, 2, 3, 4, 5, 6, 7, 6, 5, 4, 3, 2, 1,
                           0, -1, -2, -3, -4, -5, -6, -7, -6, -5, -4, -3, -2, -1};

static u32 irqs;

static void poll_irq(void) {
  if (I_STAT & 0x200u) {
    irqs++;
    I_STAT = ~0x200u; /* acknowledge at the interrupt controller only */
  }
}

int main(void) {
  u32 i, n, last, toggles, prev;
  SPU(0x1AA) = 0;           /* SPU off while uploading */
  SPU(0x1A6) = 0x1000 / 8;  /* transfer address */
  SPU(0x1A8) = 0x0004 | (0x07 << 8); /* shift 4, filter 0; flags: loop start, end, repeat */
  for (i = 0; i < 28; i += 4) {
    SPU(0x1A8) = (u16)((tri[i] & 15) | ((tri[i + 1] & 15) << 4) | ((tri[i + 2] & 15) << 8) |
                       ((tri[i + 3] & 15) << 12));
  }
  SPU(0x000) = 0x3FFF;      /* voice 0 volume left, right */
  SPU(0x002) = 0x3FFF;
  SPU(0x004) = 0x0400;      /* pitch: one sample every 4 output samples */
  SPU(0x006) = 0x1000 / 8;  /* start */
  SPU(0x008) = 0x0007;      /* attack speed 0, decay 0, sustain level 0x4000 */
  SPU(0x00A) = 0x1FC0;      /* sustain held, release 0 */
  SPU(0x180) = 0x3FFF;      /* main volume */
  SPU(0x182) = 0x3FFF;
  SPU(0x1A4) = 0x1000 / 8;  /* IRQ address: the block itself */
  SPU(0x1A6) = 0x2000 / 8;  /* park the transfer address elsewhere */
  I_STAT = ~0x200u;
  SPU(0x1AA) = 0x8040;      /* enable, IRQ enable */
  SPU(0x188) = 1;           /* key on voice 0 */

  n = 1;
  last = 0xFFFFFFFFu;
  for (i = 0; i < 200000 && n <= 5; i++) {
    u32 e = SPU(0x00C);
    if (e != last) {
      GUEST_MAILBOX[n++] = e;
      last = e;
    }
  }

  /* Let the block play through several loop passes. */
  toggles = 0;
  prev = SPU(0x1AE) & 0x800u;
  while (toggles < 4) {
    u32 s = SPU(0x1AE) & 0x800u;
    if (s != prev) toggles++;
    prev = s;
    poll_irq();
  }
  GUEST_MAILBOX[6] = irqs;
  GUEST_MAILBOX[8] = SPU(0x19C);

  /* Acknowledge at the SPU: the next pass over the block interrupts again. */
  SPU(0x1AA) = 0x8000;
  SPU(0x1AA) = 0x8040;
  while (toggles < 44) { /* about 11,000 samples in all */
    u32 s = SPU(0x1AE) & 0x800u;
    if (s != prev) toggles++;
    prev = s;
    poll_irq();
  }
  GUEST_MAILBOX[7] = irqs;
  GUEST_MAILBOX[9] = toggles;
  GUEST_MAILBOX[0] = 0x5EC0DE00u;
  return 0;
}
