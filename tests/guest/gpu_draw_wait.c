/* Drawing time a program waits for: 400 one-primitive display lists, each sent once GPUSTAT says
 * the GPU is ready for a DMA block (bit 28: nothing waits behind the one drawing), timed by timer
 * 2 on the system clock / 8 until the GPU is ready for a command again. Then the ready bits while
 * a command waits behind one still drawing, and while one draws alone.
 *
 * Mailbox: see the host test (gpu_guest_test.cpp) for what each word must hold. */
#include "gpu_list.h"

#define GPUSTAT MMIO32(0x1F801814u)
#define T_COUNT(n) MMIO32(0x1F801100u + 16u * (n))
#define T_MODE(n) MMIO32(0x1F801104u + 16u * (n))

#define ROUNDS 400u
#define DMA_READY (1u << 28)

static volatile u32 node[8];

static void wait_dma_ready(void) {
  while (!(GPUSTAT & DMA_READY)) {
  }
}

static void wait_cmd_ready(void) {
  while (!(GPUSTAT & (1u << 26))) {
  }
}

/* Timer 2 ticks (system clock / 8) for ROUNDS lists of the packet's `words` words. */
static u32 timed_lists(const u32 *packet, u32 words) {
  node[0] = (words << 24) | 0xFFFFFFu;
  for (u32 i = 0; i < words; ++i) node[1 + i] = packet[i];
  wait_cmd_ready();
  u32 last = T_COUNT(2) & 0xFFFFu, ticks = 0;
  for (u32 n = 0; n < ROUNDS; ++n) {
    wait_dma_ready();
    DMA_MADR(2) = (u32)node & 0xFFFFFFu;
    DMA_BCR(2) = 0;
    DMA_CHCR(2) = 0x01000401u;
    wait_idle(2);
    const u32 t = T_COUNT(2) & 0xFFFFu;
    ticks += (t - last) & 0xFFFFu;
    last = t;
  }
  wait_cmd_ready();
  ticks += ((T_COUNT(2) & 0xFFFFu) - last) & 0xFFFFu;
  return ticks;
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  GP1 = 0x00000000u;
  GP1 = 0x08000001u; /* 320 x 240 */
  GP1 = 0x04000002u; /* CPU to GP0: bit 25 follows bit 28 */
  GP0 = 0xE3000000u;
  GP0 = 0xE4000000u | (239u << 10) | 319u;
  GP0 = 0xE5000000u;
  DPCR |= 0x800u;
  T_MODE(2) = 0x200u;

  const u32 quad[5] = {0x28204060u, xy(0, 0), xy(320, 0), xy(0, 240), xy(320, 240)};
  const u32 skew[5] = {0x28204060u, xy(0, 0), xy(321, 0), xy(0, 240), xy(320, 240)};
  const u32 rect[3] = {0x60204060u, xy(0, 0), (240u << 16) | 320u};
  const u32 off[5] = {0x28204060u, xy(-80, 0), xy(240, 0), xy(-80, 240), xy(240, 240)};
  mb[0] = timed_lists(quad, 5);
  mb[1] = timed_lists(skew, 5);
  mb[2] = timed_lists(rect, 3);
  mb[3] = timed_lists(off, 5);

  /* The CPU sends a full-screen quad, then a rectangle that waits behind it: neither ready bit
   * nor the request is set while it waits; bit 28 comes back when it starts, bit 26 when it is
   * done. */
  const u32 t0 = T_COUNT(2) & 0xFFFFu;
  for (u32 i = 0; i < 5; ++i) GP0 = quad[i];
  for (u32 i = 0; i < 3; ++i) GP0 = rect[i];
  mb[4] = GPUSTAT & ((1u << 25) | (1u << 26) | DMA_READY);
  wait_dma_ready();
  mb[7] = ((T_COUNT(2) & 0xFFFFu) - t0) & 0xFFFFu;
  wait_cmd_ready();
  mb[8] = ((T_COUNT(2) & 0xFFFFu) - t0) & 0xFFFFu;
  mb[5] = GPUSTAT & ((1u << 25) | (1u << 26) | DMA_READY);
  /* A rectangle alone keeps bit 28 and the request. */
  for (u32 i = 0; i < 3; ++i) GP0 = rect[i];
  mb[6] = GPUSTAT & ((1u << 25) | (1u << 26) | DMA_READY);
  wait_cmd_ready();
  GP1 = 0x04000000u;
  return 0x600D;
}
