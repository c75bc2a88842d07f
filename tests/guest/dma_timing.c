/* DMA rules a program can measure: an SPU burst (sync mode 0) starts without the trigger bit
 * while SPUCNT asks for a DMA transfer, a GPU burst while GPUSTAT asks for one, a display list
 * that loops keeps channel 2 busy, raises no interrupt and slows the CPU down by sharing the bus,
 * and a GPU block transfer of 8 KiB takes
 * the controller's 0110h clocks per 100h words (stopwatch: timer 2 on the system clock), with
 * chopping adding the CPU windows and a bus handover each, and sync mode 1 a bus handover per
 * block; the same 8 KiB read back from VRAM takes as long as it took to write, a word a clock
 * with the same handovers (also in short blocks).
 *
 * Mailbox: see the host test (dma_guest_test.cpp) for what each word must hold. */
#include "guest.h"

#define DMA_MADR(n) MMIO32(0x1F801080u + 16u * (n))
#define DMA_BCR(n) MMIO32(0x1F801084u + 16u * (n))
#define DMA_CHCR(n) MMIO32(0x1F801088u + 16u * (n))
#define DPCR MMIO32(0x1F8010F0u)
#define DICR MMIO32(0x1F8010F4u)
#define I_STAT MMIO32(0x1F801070u)
#define I_MASK MMIO32(0x1F801074u)
#define GP0 MMIO32(0x1F801810u)
#define GP1 MMIO32(0x1F801814u)
#define SPU(off) MMIO16(0x1F801C00u + (off))
#define T_COUNT(n) MMIO32(0x1F801100u + 16u * (n))
#define T_MODE(n) MMIO32(0x1F801104u + 16u * (n))

#define WORDS 2048 /* 8 KiB */

static u32 block[WORDS];
static volatile u32 loop_node[2];
static volatile u32 end_node;

/* Polls CHCR until the start bit clears or the limit runs out; returns the polls left. */
static u32 wait_idle(int ch, u32 limit) {
  while ((DMA_CHCR(ch) & (1u << 24)) && limit) --limit;
  return limit;
}

static void spu_mode(u16 cnt) {
  SPU(0x1AA) = cnt;
  for (u32 i = 0; i < 1000 && (SPU(0x1AE) & 0x3Fu) != (cnt & 0x3Fu); ++i) {
  }
}

/* GP0(A0h) for 64 x 64 halfwords (2,048 words) at (0, 0), then the block by DMA with `chcr`. */
static u32 timed_vram_write(u32 bcr, u32 chcr, volatile u32 *mb) {
  GP0 = 0xA0000000u;
  GP0 = 0;
  GP0 = (64u << 16) | 64u;
  DMA_MADR(2) = (u32)block & 0xFFFFFFu;
  DMA_BCR(2) = bcr;
  const u32 t0 = T_COUNT(2) & 0xFFFFu;
  DMA_CHCR(2) = chcr;
  while (DMA_CHCR(2) & (1u << 24)) {
  }
  const u32 t1 = T_COUNT(2) & 0xFFFFu;
  mb[0] = DMA_MADR(2) - ((u32)block & 0xFFFFFFu);
  mb[1] = DMA_BCR(2);
  return (t1 - t0) & 0xFFFFu;
}

/* GP0(C0h) for `w` x `h` halfwords at (0, 0) of what timed_vram_write left there, then the block
 * to RAM by DMA in sync mode 1; mb[0] counts the words that differ from the written ones. */
static u32 timed_vram_read(u32 w, u32 h, u32 bcr, volatile u32 *mb) {
  GP0 = 0xC0000000u;
  GP0 = 0;
  GP0 = (h << 16) | w;
  GP1 = 0x04000003u;
  DMA_MADR(2) = (u32)block & 0xFFFFFFu;
  DMA_BCR(2) = bcr;
  const u32 t0 = T_COUNT(2) & 0xFFFFu;
  DMA_CHCR(2) = 0x01000200u;
  while (DMA_CHCR(2) & (1u << 24)) {
  }
  const u32 t1 = T_COUNT(2) & 0xFFFFu;
  GP1 = 0x04000002u;
  u32 wrong = 0;
  for (u32 r = 0; r < h; ++r)
    for (u32 j = 0; j < w / 2; ++j) wrong += block[r * (w / 2) + j] != (r * 32u + j) * 0x00010001u;
  mb[0] = wrong;
  return (t1 - t0) & 0xFFFFu;
}

/* Work on a RAM global timed by timer 2: 1,000 loads, adds and stores. */
static volatile u32 work_word;
static u32 ram_work(void) {
  const u32 t0 = T_COUNT(2) & 0xFFFFu;
  for (u32 i = 0; i < 1000; ++i) work_word = work_word + i;
  return ((T_COUNT(2) & 0xFFFFu) - t0) & 0xFFFFu;
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  I_MASK = 0;
  DPCR |= 0x00080800u; /* channels 2 and 4 */
  for (u32 i = 0; i < WORDS; ++i) block[i] = i * 0x00010001u;

  /* SPU burst without the trigger: waits while the SPU is stopped, starts once SPUCNT asks for a
   * DMA write. */
  spu_mode(0x8000);
  SPU(0x1A6) = 0x1000 / 8;
  SPU(0x1AC) = 0x0004;
  DMA_MADR(4) = (u32)block & 0xFFFFFFu;
  DMA_BCR(4) = 16;
  DMA_CHCR(4) = 0x01000001u;
  mb[0] = wait_idle(4, 200) == 0; /* still waiting */
  mb[1] = DMA_CHCR(4);
  spu_mode(0x8020); /* the request rises: the waiting burst runs */
  mb[2] = wait_idle(4, 100000) != 0;
  mb[3] = DMA_CHCR(4);
  mb[4] = DMA_MADR(4) - ((u32)block & 0xFFFFFFu); /* sync mode 0: MADR stays */
  spu_mode(0x8000);

  /* A node that links to itself: channel 2 stays busy, no DICR flag, no IRQ 3. */
  GP1 = 0x04000002u;
  DICR = 0x00840000u; /* master enable, channel 2 */
  I_STAT = ~8u;
  loop_node[0] = (u32)loop_node & 0xFFFFFFu;
  DMA_MADR(2) = (u32)loop_node & 0xFFFFFFu;
  DMA_BCR(2) = 0;
  DMA_CHCR(2) = 0x01000401u;
  mb[5] = wait_idle(2, 2000) == 0;
  mb[6] = DMA_CHCR(2);
  mb[7] = DICR;
  mb[8] = I_STAT & 8u;
  T_MODE(2) = 0;
  mb[30] = ram_work(); /* the CPU shares the bus with the looping list */
  DMA_CHCR(2) = 0x00000401u; /* stopped by the program */
  mb[9] = DMA_CHCR(2);
  mb[10] = DICR;
  /* The channel still works: a one-node list ends and flags. */
  end_node = 0x00FFFFFFu;
  DMA_MADR(2) = (u32)&end_node & 0xFFFFFFu;
  DMA_CHCR(2) = 0x01000401u;
  mb[11] = wait_idle(2, 100000) != 0;
  mb[12] = DICR;
  mb[13] = I_STAT & 8u;
  DICR = 0x7F000000u;
  I_STAT = ~8u;

  /* 8 KiB to VRAM: sync mode 1 in 16-word blocks, sync mode 0 with the trigger, sync mode 0
   * chopped into 16-word DMA windows with 32-cycle CPU windows. */
  T_MODE(2) = 0;
  mb[14] = timed_vram_write((128u << 16) | 16u, 0x01000201u, mb + 15);
  mb[17] = timed_vram_write(WORDS, 0x11000001u, mb + 18);
  mb[20] = timed_vram_write(WORDS, 0x11540101u, mb + 21);
  mb[23] = timed_vram_write((2048u << 16) | 1u, 0x01000201u, mb + 24); /* 1-word blocks */
  /* Chopped into 1-word and 8-word DMA windows with 1-cycle CPU windows. */
  mb[32] = timed_vram_write(WORDS, 0x11000101u, mb + 33);
  mb[35] = timed_vram_write(WORDS, 0x11030101u, mb + 36);
  /* 1-word DMA windows with 2-cycle CPU windows, 2-word ones with 1-cycle CPU windows. */
  mb[44] = timed_vram_write(WORDS, 0x11100101u, mb + 45);
  mb[47] = timed_vram_write(WORDS, 0x11010101u, mb + 48);
  /* Read back in 16-word and 1-word blocks. */
  mb[38] = timed_vram_read(64, 64, (128u << 16) | 16u, mb + 39);
  mb[40] = timed_vram_read(64, 64, (2048u << 16) | 1u, mb + 41);
  /* 8 x 61 halfwords, a 4-word block a row: short blocks, where the bus handovers weigh. */
  mb[42] = timed_vram_read(8, 61, (61u << 16) | 4u, mb + 43);
  mb[31] = ram_work(); /* the same work with the bus to itself */

  /* A GPU burst without the trigger starts on the GPU's DMA request (GPUSTAT bit 25): none while
   * GP1(04h) selects no direction, there once it selects CPU to GP0. */
  GP1 = 0x04000000u;
  GP0 = 0xA0000000u;
  GP0 = 0;
  GP0 = (8u << 16) | 4u;
  DMA_MADR(2) = (u32)block & 0xFFFFFFu;
  DMA_BCR(2) = 16;
  DMA_CHCR(2) = 0x01000001u;
  mb[26] = wait_idle(2, 200) == 0;
  mb[27] = DMA_CHCR(2);
  GP1 = 0x04000002u;
  mb[28] = wait_idle(2, 100000) != 0;
  mb[29] = DMA_CHCR(2);
  GP1 = 0x04000000u;
  return 0x600D;
}
