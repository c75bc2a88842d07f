/* Game-run test ROM: draws a red screen with a blue square and a green bar into VRAM, shows a
 * 320 x 240 NTSC display of it, then waits a number of VBlanks (polling I_STAT bit 0) so the host
 * presents several frames, and returns. Built with REDRAW_EACH_FRAME it redraws the whole frame
 * before every VBlank (the frame-loop benchmark). */
#include "guest.h"

#define GP0 MMIO32(0x1F801810)
#define GP1 MMIO32(0x1F801814)
#define I_STAT MMIO32(0x1F801070)

#ifndef FRAMES
#define FRAMES 40
#endif

static void fill(u32 bgr, u32 x, u32 y, u32 w, u32 h) {
  GP0 = 0x02000000u | bgr;
  GP0 = (y << 16) | x;
  GP0 = (h << 16) | w;
}

int main(void) {
  GP1 = 0x00000000u;                                  /* reset */
  GP1 = 0x08000001u;                                  /* 320 x 240, NTSC, 15-bit */
  GP1 = 0x05000000u;                                  /* display start (0, 0) */
  GP1 = 0x06000000u | 0x260u | ((0x260u + 320u * 8u) << 12); /* horizontal range */
  GP1 = 0x07000000u | 16u | ((16u + 240u) << 10);     /* vertical range */
  fill(0x0000FFu, 0, 0, 320, 240);                    /* red */
  fill(0xFF0000u, 64, 64, 64, 64);                    /* blue square */
  fill(0x00FF00u, 0, 200, 320, 32);                   /* green bar */
  GP1 = 0x03000000u;                                  /* display on */
  for (int n = 0; n < FRAMES; ++n) {
#ifdef REDRAW_EACH_FRAME
    fill(0x0000FFu, 0, 0, 320, 240);
    fill(0xFF0000u, (u32)(n & 127) * 2, 64, 64, 64);
    fill(0x00FF00u, 0, 200, 320, 32);
#endif
    while (!(I_STAT & 1)) {
    }
    I_STAT = ~1u;                                     /* acknowledge VBlank */
  }
  return 0;
}
