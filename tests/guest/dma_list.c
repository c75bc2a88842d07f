/* Builds an ordering table with DMA channel 6, links two VRAM-upload packets into it, sends the
 * list to the GPU with channel 2 in linked-list mode, and reads the pixels back with a channel-2
 * block transfer into RAM. The second packet overlaps the first, so the pixels read back show the
 * order in which the GPU saw the words. */
#include "guest.h"

#define DMA_MADR(n) MMIO32(0x1F801080u + 16u * (n))
#define DMA_BCR(n) MMIO32(0x1F801084u + 16u * (n))
#define DMA_CHCR(n) MMIO32(0x1F801088u + 16u * (n))
#define DPCR MMIO32(0x1F8010F0u)
#define GP0 MMIO32(0x1F801810u)

#define OT_LEN 4

/* Volatile: the DMA controller reads and writes these behind the compiler's back. */
static volatile u32 ot[OT_LEN];
static volatile u32 packet_a[8];
static volatile u32 packet_b[6];
static volatile u32 readback[6];

static void wait_idle(int ch) {
  while (DMA_CHCR(ch) & (1u << 24)) {
  }
}

static void link(int slot, volatile u32* packet, u32 words) {
  packet[0] = (words << 24) | (ot[slot] & 0xFFFFFFu);
  ot[slot] = (ot[slot] & 0xFF000000u) | ((u32)packet & 0xFFFFFFu);
}

int main(void) {
  DPCR |= 0x08000800u; /* channels 2 and 6 */

  DMA_MADR(6) = (u32)&ot[OT_LEN - 1] & 0xFFFFFFu;
  DMA_BCR(6) = OT_LEN;
  DMA_CHCR(6) = 0x11000002u;
  wait_idle(6);
  for (int i = 0; i < OT_LEN; ++i) GUEST_MAILBOX[8 + i] = ot[i];

  /* A: 4x2 pixels 1..8 at (0,0). B: 4x1 pixels 0x11..0x14 at (2,0). */
  packet_a[1] = 0xA0000000u;
  packet_a[2] = 0;
  packet_a[3] = (2u << 16) | 4u;
  packet_a[4] = 0x00020001u;
  packet_a[5] = 0x00040003u;
  packet_a[6] = 0x00060005u;
  packet_a[7] = 0x00080007u;
  packet_b[1] = 0xA0000000u;
  packet_b[2] = 2u;
  packet_b[3] = (1u << 16) | 4u;
  packet_b[4] = 0x00120011u;
  packet_b[5] = 0x00140013u;
  /* The walk starts at the last slot and runs down to slot 0: A is sent before B. */
  link(2, packet_a, 7);
  link(1, packet_b, 5);

  DMA_MADR(2) = (u32)&ot[OT_LEN - 1] & 0xFFFFFFu;
  DMA_BCR(2) = 0;
  DMA_CHCR(2) = 0x01000401u;
  GUEST_MAILBOX[6] = DMA_CHCR(2);
  GUEST_MAILBOX[7] = DMA_MADR(2);
  wait_idle(2);

  /* Read 6x2 pixels back through a block transfer to RAM. */
  GP0 = 0xC0000000u;
  GP0 = 0;
  GP0 = (2u << 16) | 6u;
  DMA_MADR(2) = (u32)readback & 0xFFFFFFu;
  DMA_BCR(2) = (1u << 16) | 6u;
  DMA_CHCR(2) = 0x01000200u;
  wait_idle(2);
  for (int i = 0; i < 6; ++i) GUEST_MAILBOX[i] = readback[i];
  return 0x600D;
}
