/* GPUSTAT as a program sees it through the ports: the word after a GPU reset, the ready bits
 * while a large fill is still being drawn, bit 25 for each DMA direction, the GPU interrupt that
 * GP0(1Fh) requests and GP1(02h) acknowledges, and GP1 commands a console takes without effect.
 *
 * Mailbox: 0 status after GP1(00h); 1 status right after a 640x480 fill; 2 polls until bit 26
 * came back; 3 status then; 4 I_STAT bit 1 before GP0(1Fh); 5 status after it; 6 I_STAT bit 1
 * after it; 7 status after GP1(02h); 8 I_STAT bit 1 after a second GP0(1Fh) while bit 24 was
 * still set (no new edge); 9 status after GP1(09h), GP1(0Bh), GP1(20h) and GP1(3Fh);
 * 10 status right after a fill with DMA direction 2; 11 status with direction 3; 12 with
 * direction 1; 13 polls the direction-2 fill kept bit 28 clear. */
#include "guest.h"

#define GP0 MMIO32(0x1F801810u)
#define GP1 MMIO32(0x1F801814u)
#define GPUSTAT MMIO32(0x1F801814u)
#define I_STAT MMIO32(0x1F801070u)
#define I_MASK MMIO32(0x1F801074u)

static void big_fill(void) {
  GP0 = 0x02FFFFFFu;
  GP0 = 0;
  GP0 = (480u << 16) | 640u;
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  u32 n;
  I_MASK = 0;
  GP1 = 0x00000000u;
  mb[0] = GPUSTAT;

  big_fill();
  mb[1] = GPUSTAT;
  n = 0;
  while (!(GPUSTAT & (1u << 26))) ++n;
  mb[2] = n;
  mb[3] = GPUSTAT;

  I_STAT = ~2u;
  mb[4] = I_STAT & 2u;
  GP0 = 0x1F000000u;
  mb[5] = GPUSTAT;
  mb[6] = I_STAT & 2u;
  I_STAT = ~2u;
  GP0 = 0x1F000000u; /* bit 24 still set: no new request */
  mb[8] = I_STAT & 2u;
  GP1 = 0x02000000u;
  mb[7] = GPUSTAT;

  GP1 = 0x09000001u;
  GP1 = 0x0B000000u;
  GP1 = 0x20000504u;
  GP1 = 0x3F000000u;
  mb[9] = GPUSTAT;

  GP1 = 0x04000002u;
  big_fill();
  mb[10] = GPUSTAT;
  n = 0;
  while (!(GPUSTAT & (1u << 28))) ++n;
  mb[13] = n;
  GP1 = 0x04000003u;
  mb[11] = GPUSTAT;
  GP1 = 0x04000001u;
  mb[12] = GPUSTAT;
  return 0x600D;
}
