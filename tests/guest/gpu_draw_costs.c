/* What drawing costs the GPU, as the console's timing test measures it: 400 primitives of each
 * kind covering a 320 x 240 picture, each sent by the CPU once the GPU is ready for a command,
 * timed by root counter 1 counting HBlanks (NTSC). Then 400 reads of a 320 x 240 VRAM rectangle
 * to RAM by DMA (16-word blocks), 400 writes of it the other way and 400 VRAM-to-VRAM copies.
 *
 * Mailbox: one HBlank count a row, in the order of the rows in main. */
#include "gpu_list.h"

#define GPUSTAT MMIO32(0x1F801814u)
#define T_COUNT(n) MMIO32(0x1F801100u + 16u * (n))
#define T_MODE(n) MMIO32(0x1F801104u + 16u * (n))

#define ROUNDS 400u
#define CMD_READY (1u << 26)

static u32 pixels[320u * 240u / 2u];

static void wait_cmd_ready(void) {
  while (!(GPUSTAT & CMD_READY)) {
  }
}

static u32 hblanks(void) { return T_COUNT(1) & 0xFFFFu; }

/* HBlanks for ROUNDS of the packet of `words` words, each written once bit 26 is set. */
static u32 timed(const u32 *packet, u32 words) {
  wait_cmd_ready();
  const u32 t0 = hblanks();
  for (u32 n = 0; n < ROUNDS; ++n) {
    wait_cmd_ready();
    for (u32 i = 0; i < words; ++i) GP0 = packet[i];
  }
  wait_cmd_ready();
  return (hblanks() - t0) & 0xFFFFu;
}

/* HBlanks for ROUNDS transfers of 320 x 240 between VRAM and RAM by DMA in 16-word blocks. */
static u32 timed_dma(int to_ram) {
  GP1 = to_ram ? 0x04000003u : 0x04000002u;
  wait_cmd_ready();
  const u32 t0 = hblanks();
  for (u32 n = 0; n < ROUNDS; ++n) {
    wait_cmd_ready();
    GP0 = to_ram ? 0xC0000000u : 0xA0000000u;
    GP0 = xy(0, 256);
    GP0 = (240u << 16) | 320u;
    DMA_MADR(2) = (u32)pixels & 0xFFFFFFu;
    DMA_BCR(2) = (2400u << 16) | 16u;
    DMA_CHCR(2) = to_ram ? 0x01000200u : 0x01000201u;
    wait_idle(2);
  }
  wait_cmd_ready();
  GP1 = 0x04000000u;
  return (hblanks() - t0) & 0xFFFFu;
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  GP1 = 0x00000000u;
  GP1 = 0x08000001u; /* 320 x 240, NTSC */
  GP0 = 0xE3000000u;
  GP0 = 0xE4000000u | (239u << 10) | 319u;
  GP0 = 0xE5000000u;
  DPCR |= 0x800u;
  T_MODE(1) = 0x0100u; /* HBlanks */

  const u32 page4 = 0u, page15 = 2u << 7; /* texture page at 0,0: 4-bit CLUT, 15-bit */
  const u32 clut = (u32)(0u | (480u << 6)) << 16;
  const u32 rect[3] = {0x60204060u, xy(0, 0), (240u << 16) | 320u};
  const u32 rect_semi[3] = {0x62204060u, xy(0, 0), (240u << 16) | 320u};
  const u32 tex_rect[4] = {0x65808080u, xy(0, 0), clut, (240u << 16) | 320u};
  const u32 tex_rect_semi[4] = {0x67808080u, xy(0, 0), clut, (240u << 16) | 320u};
  const u32 quad[5] = {0x28204060u, xy(0, 0), xy(320, 0), xy(0, 240), xy(320, 240)};
  const u32 quad_semi[5] = {0x2A204060u, xy(0, 0), xy(320, 0), xy(0, 240), xy(320, 240)};
  const u32 tex_quad[9] = {0x2D808080u, xy(0, 0),   0x0000u,           xy(320, 0), (page15 << 16) | 0x00FFu,
                           xy(0, 240),  0xFF00u,     xy(320, 240),      0xFFFFu};
  const u32 tex_quad_semi[9] = {0x2F808080u, xy(0, 0), 0x0000u,       xy(320, 0), (page15 << 16) | 0x00FFu,
                                xy(0, 240),  0xFF00u,   xy(320, 240),  0xFFFFu};
  const u32 fill[3] = {0x02204060u, xy(0, 0), (240u << 16) | 320u};
  const u32 copy[4] = {0x80000000u, xy(0, 0), xy(320, 256), (240u << 16) | 320u};

  GP0 = 0xE1000000u | page4;
  mb[0] = timed(rect, 3);
  mb[1] = timed(rect_semi, 3);
  mb[2] = timed(tex_rect, 4);
  mb[3] = timed(tex_rect_semi, 4);
  mb[4] = timed(quad, 5);
  mb[5] = timed(quad_semi, 5);
  mb[6] = timed(tex_quad, 9);
  mb[7] = timed(tex_quad_semi, 9);
  mb[8] = timed(fill, 3);
  mb[9] = timed_dma(1);
  mb[10] = timed_dma(0);
  mb[11] = timed(copy, 4);
  return 0x600D;
}
