/* Dithering (GP0(E1h) bit 9) as guest code draws it: a Gouraud-shaded quad whose colour runs from
 * black to a mid grey across 256 pixels, a modulated textured quad over a flat 15-bit texture and
 * a flat quad (never dithered), each 8 lines tall; the host test reads VRAM. */
#include "guest.h"

#define GP0 MMIO32(0x1F801810u)
#define GP1 MMIO32(0x1F801814u)
#define GPUSTAT MMIO32(0x1F801814u)

static void wait_ready(void) {
  for (u32 n = 0; !(GPUSTAT & (1u << 26)) && n < 1000000u; ++n) {
  }
}

int main(void) {
  GP1 = 0x00000000u;
  GP0 = 0xE3000000u;
  GP0 = 0xE4000000u | (511u << 10) | 1023u;
  GP0 = 0xE5000000u;
  GP0 = 0xE1000200u; /* dither on */
  /* Gouraud: (0, 0)-(256, 8), black on the left, 0x606060 on the right. */
  GP0 = 0x38000000u;
  GP0 = 0;
  GP0 = 0x00606060u;
  GP0 = 256u;
  GP0 = 0x00000000u;
  GP0 = 8u << 16;
  GP0 = 0x00606060u;
  GP0 = (8u << 16) | 256u;
  wait_ready();
  /* Texture: 16 x 16 of 0x4210 (each channel 16) at (512, 0); a modulated textured quad at
   * (0, 16)-(256, 24) with colour 0x707070 (each channel 16 x 112 / 16 = 112: 14 in 5 bits). */
  GP0 = 0x02808080u;
  GP0 = 512u;
  GP0 = (16u << 16) | 16u;
  wait_ready();
  GP0 = 0x2C707070u;
  GP0 = 16u << 16;
  GP0 = 0;
  GP0 = (16u << 16) | 256u;
  GP0 = (0x0108u << 16) | 15u; /* page (512, 0), 15-bit */
  GP0 = 24u << 16;
  GP0 = 15u << 8;
  GP0 = (24u << 16) | 256u;
  GP0 = (15u << 8) | 15u;
  wait_ready();
  GP0 = 0xE1000200u;
  /* Flat quad: (0, 32)-(256, 40) in 0x646464 (100: no dither, 12 in 5 bits). */
  GP0 = 0x28646464u;
  GP0 = 32u << 16;
  GP0 = (32u << 16) | 256u;
  GP0 = 40u << 16;
  GP0 = (40u << 16) | 256u;
  wait_ready();
  return 0x600D;
}
