/* DMA start rules seen from guest code: a block transfer (sync mode 0) waits for the trigger bit,
 * the ordering-table channel keeps only its writable CHCR bits, and a display list ends at a
 * header whose next address has bit 23 set.
 *
 * Mailbox: see the host test (dma_guest_test.cpp) for what each word must hold. */
#include "guest.h"

#define DMA_MADR(n) MMIO32(0x1F801080u + 16u * (n))
#define DMA_BCR(n) MMIO32(0x1F801084u + 16u * (n))
#define DMA_CHCR(n) MMIO32(0x1F801088u + 16u * (n))
#define DPCR MMIO32(0x1F8010F0u)
#define GPUSTAT MMIO32(0x1F801814u)

#define OT_LEN 4

static volatile u32 ot[OT_LEN];
static volatile u32 list[2];

static void wait_idle(int ch) {
  while (DMA_CHCR(ch) & (1u << 24)) {
  }
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  DPCR |= 0x08000800u; /* channels 2 and 6 */

  /* Start without the trigger: the channel waits, busy, and RAM stays as it was. */
  for (int i = 0; i < OT_LEN; ++i) ot[i] = 0xDEADBEEFu;
  DMA_MADR(6) = (u32)&ot[OT_LEN - 1] & 0xFFFFFFu;
  DMA_BCR(6) = OT_LEN;
  DMA_CHCR(6) = 0x01000002u;
  mb[0] = DMA_CHCR(6);
  for (volatile int i = 0; i < 200; ++i) {
  }
  mb[1] = ot[OT_LEN - 1];
  mb[2] = ot[0];
  DMA_CHCR(6) = 0x11000002u; /* now with the trigger */
  wait_idle(6);
  mb[3] = ot[OT_LEN - 1] - ((u32)&ot[OT_LEN - 2] & 0xFFFFFFu); /* 0: links to the slot below */
  mb[4] = ot[0];
  mb[5] = DMA_CHCR(6);

  /* Channel 6 keeps bits 24, 28 and 30 only; bit 1 always reads 1. */
  DMA_CHCR(6) = 0x5EFFFFFDu; /* everything but start, bit 1 and bits 29, 31 */
  mb[6] = DMA_CHCR(6);
  DMA_CHCR(6) = 0;
  mb[7] = DMA_CHCR(6);

  /* A one-node list whose next address has bit 23 set. That address mirrors a decoy node in the
   * mailbox, which would set another texture page if the walk went on. */
  const u32 decoy = GUEST_MAILBOX_ADDR + 0x100u;
  MMIO32(decoy) = (1u << 24) | 0xFFFFFFu;
  MMIO32(decoy + 4) = 0xE100000Au;
  const u32 end = 0x800000u | (decoy & 0x7FFFFFu);
  list[0] = (1u << 24) | end;
  list[1] = 0xE1000005u; /* texture page 5 */
  DMA_MADR(2) = (u32)list & 0xFFFFFFu;
  DMA_BCR(2) = 0;
  DMA_CHCR(2) = 0x01000401u;
  wait_idle(2);
  mb[8] = GPUSTAT & 0xFu;
  mb[9] = DMA_MADR(2) ^ end; /* 0: the end marker is left in MADR */
  mb[10] = DMA_CHCR(2);
  return 0x600D;
}
