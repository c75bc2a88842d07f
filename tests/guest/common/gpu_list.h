/* Ordering-table helpers of the guest programs that send display lists by DMA. */
#ifndef CORVAEL_GPU_LIST_H
#define CORVAEL_GPU_LIST_H

#include "guest.h"

#define DMA_MADR(n) MMIO32(0x1F801080u + 16u * (n))
#define DMA_BCR(n) MMIO32(0x1F801084u + 16u * (n))
#define DMA_CHCR(n) MMIO32(0x1F801088u + 16u * (n))
#define DPCR MMIO32(0x1F8010F0u)
#define GP0 MMIO32(0x1F801810u)
#define GP1 MMIO32(0x1F801814u)

static inline void wait_idle(int ch) {
  while (DMA_CHCR(ch) & (1u << 24)) {
  }
}

/* A packed GP0 vertex. */
static inline u32 xy(int x, int y) { return ((u32)(y & 0x7FF) << 16) | (u32)(x & 0x7FF); }

/* Puts the packet of `words` words (its header word at packet[0]) at the head of slot `slot`. */
static inline void link(volatile u32* ot, int slot, volatile u32* packet, u32 words) {
  packet[0] = (words << 24) | (ot[slot] & 0xFFFFFFu);
  ot[slot] = (ot[slot] & 0xFF000000u) | ((u32)packet & 0xFFFFFFu);
}

#endif
