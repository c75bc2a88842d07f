/* GPUSTAT bits 26 and 28 around drawing fed by the CPU and by a display list, and the texture
 * pages of the upper VRAM half: GP0(E1h) bit 11 (and the texpage attribute's bit 11) is kept only
 * while GP1(09h) bit 0 is set, and then a textured primitive with it leaves no pixels on a 1 MiB
 * console. GP1(00h) keeps the GP1(09h) setting.
 *
 * Mailbox: see the host test (gpu_guest_test.cpp) for what each word must hold. */
#include "guest.h"

#define GP0 MMIO32(0x1F801810u)
#define GPUREAD MMIO32(0x1F801810u)
#define GP1 MMIO32(0x1F801814u)
#define GPUSTAT MMIO32(0x1F801814u)
#define DMA_MADR(n) MMIO32(0x1F801080u + 16u * (n))
#define DMA_BCR(n) MMIO32(0x1F801084u + 16u * (n))
#define DMA_CHCR(n) MMIO32(0x1F801088u + 16u * (n))
#define DPCR MMIO32(0x1F8010F0u)

static volatile u32 list[6];

/* Polls bit 26; returns the polls it took (bounded). */
static u32 wait_cmd_ready(void) {
  u32 n = 0;
  while (!(GPUSTAT & (1u << 26)) && n < 1000000u) ++n;
  return n;
}

static void big_quad(void) {
  GP0 = 0x28204060u;
  GP0 = 0;
  GP0 = 320u;
  GP0 = 240u << 16;
  GP0 = (240u << 16) | 320u;
}

/* A 16 x 16 raw-textured rectangle from texture page (64, 0) drawn at (x, 300). */
static void tex_rect(u32 x) {
  GP0 = 0x65000000u;
  GP0 = (300u << 16) | x;
  GP0 = 0;
  GP0 = (16u << 16) | 16u;
  wait_cmd_ready();
}

/* A raw-textured quad with texpage attribute `page` drawn at (x, 300), 16 x 16. */
static void tex_quad(u32 x, u32 page) {
  GP0 = 0x2D000000u;
  GP0 = (300u << 16) | x;
  GP0 = 0;
  GP0 = (300u << 16) | (x + 16);
  GP0 = (page << 16) | 16u;
  GP0 = (316u << 16) | x;
  GP0 = 16u << 8;
  GP0 = (316u << 16) | (x + 16);
  GP0 = (16u << 8) | 16u;
  wait_cmd_ready();
}

/* The halfword at (x, 304) through GPUREAD. */
static u32 pixel(u32 x) {
  GP0 = 0xC0000000u;
  GP0 = (304u << 16) | x;
  GP0 = (1u << 16) | 2u;
  for (u32 i = 0; i < 10000 && !(GPUSTAT & (1u << 27)); ++i) {
  }
  return GPUREAD & 0xFFFFu;
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  GP1 = 0x00000000u;
  GP1 = 0x09000000u;
  GP0 = 0xE3000000u;
  GP0 = 0xE4000000u | (511u << 10) | 1023u;
  GP0 = 0xE5000000u;

  /* A CPU-fed 320 x 240 quad: not ready for the next command until it is drawn. */
  big_quad();
  mb[0] = GPUSTAT & (1u << 26);
  mb[1] = wait_cmd_ready();
  mb[2] = GPUSTAT & (1u << 26);

  /* The same quad through a display list: bit 26 clear right after the list is sent. */
  list[0] = (5u << 24) | 0xFFFFFFu;
  list[1] = 0x28204060u;
  list[2] = 0;
  list[3] = 320u;
  list[4] = 240u << 16;
  list[5] = (240u << 16) | 320u;
  DPCR |= 0x800u;
  GP1 = 0x04000002u;
  DMA_MADR(2) = (u32)list & 0xFFFFFFu;
  DMA_BCR(2) = 0;
  DMA_CHCR(2) = 0x01000401u;
  while (DMA_CHCR(2) & (1u << 24)) {
  }
  mb[3] = GPUSTAT & (1u << 26);
  mb[4] = wait_cmd_ready();
  GP1 = 0x04000000u;

  /* Texture: 16 x 16 of 0x7C1F at (64, 0) (page 1, 15-bit); the targets cleared. */
  GP0 = 0x02FF00FFu;
  GP0 = 64u;
  GP0 = (16u << 16) | 16u;
  wait_cmd_ready();
  GP0 = 0x02000000u;
  GP0 = 300u << 16;
  GP0 = (16u << 16) | 512u;
  wait_cmd_ready();

  GP0 = 0xE1000901u; /* page 1, 15-bit, bit 11 */
  mb[5] = (GPUSTAT >> 15) & 1u;
  tex_rect(16); /* GP1(09h) bit 0 clear: bit 11 dropped, drawn */
  GP1 = 0x09000001u;
  mb[13] = (GPUSTAT >> 15) & 1u; /* still dropped */
  GP0 = 0xE1000901u;
  mb[14] = (GPUSTAT >> 15) & 1u;
  tex_rect(48); /* upper half selected: nothing */
  GP1 = 0x00000000u;
  GP0 = 0xE4000000u | (511u << 10) | 1023u;
  GP0 = 0xE1000901u;
  tex_rect(80); /* GP1(00h) kept GP1(09h): still nothing */
  tex_quad(112, 0x0901u); /* the attribute's bit 11 does the same */
  tex_quad(144, 0x0101u); /* without it the quad is drawn */
  mb[6] = (GPUSTAT >> 15) & 1u;
  GP1 = 0x09000000u;
  tex_quad(176, 0x0901u);
  mb[7] = pixel(16 + 4);
  mb[8] = pixel(48 + 4);
  mb[9] = pixel(80 + 4);
  mb[10] = pixel(112 + 4);
  mb[11] = pixel(144 + 4);
  mb[12] = pixel(176 + 4);

  /* GP0(E1h) with every low bit: GPUSTAT bits 0-10 follow, bit 15 not (GP1(09h) bit 0 clear). */
  GP0 = 0xE1000FFFu;
  mb[15] = GPUSTAT & 0x87FFu;
  GP0 = 0xE1000000u;

  /* A CPU-fed 320 x 240 rectangle: ready neither for a command nor for a DMA block while it
   * draws. */
  GP0 = 0x60204060u;
  GP0 = 0;
  GP0 = (240u << 16) | 320u;
  mb[16] = GPUSTAT & ((1u << 26) | (1u << 28));
  mb[17] = wait_cmd_ready();
  return 0x600D;
}
