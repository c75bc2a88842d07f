/* A short "video": after a 15-bit lead-in the display turns to 24-bit for VIDEO_FRAMES frames, and
 * every one of them the MDEC decodes a row of colour macroblocks (fed and read through its ports)
 * whose 24-bit pixels are copied into VRAM under the display; then the display goes back to 15 bits
 * and a plain animated screen runs on for ever. Uses the BIOS only for printf, the VBlank
 * event and leaving the critical section it starts in. */
#include "guest.h"

int bios_printf(const char *fmt, ...);
u32 bios_open_event(u32 cls, u32 spec, u32 mode, void *func);
int bios_wait_event(u32 ev);
int bios_enable_event(u32 ev);
void exit_critical(void);

#define GP0 MMIO32(0x1F801810)
#define GP1 MMIO32(0x1F801814)
#define GPUSTAT MMIO32(0x1F801814)
#define MDEC0 MMIO32(0x1F801820)
#define MDEC1 MMIO32(0x1F801824)

#define LEAD_IN 30
#define VIDEO_FRAMES 120
#define BLOCKS 8 /* macroblocks per frame: a 128x16 strip */

static void gpu_wait(void) {
  for (u32 i = 0; i < 100000 && !(GPUSTAT & (1u << 26)); ++i) {}
}

static void mdec_wait_ready(void) {
  for (u32 i = 0; i < 100000 && (MDEC1 & (1u << 29)); ++i) {}
}

/* Flat quant tables and an identity-like scale table (the picture is the DC terms). */
static void mdec_setup(void) {
  MDEC1 = 0x80000000u; /* reset */
  MDEC0 = 0x40000001u; /* two quant tables, 128 bytes */
  for (u32 i = 0; i < 32; ++i) MDEC0 = 0x01010101u;
  MDEC0 = 0x60000000u; /* scale table, 64 halfwords */
  for (u32 i = 0; i < 32; ++i) MDEC0 = i == 0 ? 0x00005A82u : 0u;
  mdec_wait_ready();
}

static u32 pixels[BLOCKS * 192]; /* 16x16 pixels at 3 bytes each = 192 words per block */

/* One frame of blocks: six DC-only blocks each (Cr, Cb, Y1..Y4), a DC that moves with the frame. */
static void mdec_frame(u32 frame) {
  u32 words = BLOCKS * 6; /* 12 halfwords per macroblock */
  MDEC0 = 0x30000000u | words; /* decode, 24-bit output */
  for (u32 b = 0; b < BLOCKS; ++b) {
    u32 y = (frame * 4 + b * 24) & 0x1FF, c = (frame * 2 + b * 40) & 0x1FF;
    u32 dc[6] = {c, 0x200 - c, y, y + 8, y + 16, y + 24};
    for (u32 k = 0; k < 6; ++k) MDEC0 = (dc[k] & 0x3FF) | 0xFE000000u; /* DC, then end of block */
  }
  /* The port sends each macroblock as its 8x8 blocks Y1..Y4 (48 words each, 6 a row): put them
   * into the 16x16 picture (12 words a row) as DMA1 would. */
  for (u32 i = 0; i < BLOCKS * 192; ++i) {
    const u32 mb = i / 192, b = i % 192 / 48, r = i % 48 / 6, w = i % 6;
    pixels[mb * 192 + ((b >> 1) * 8 + r) * 12 + (b & 1) * 6 + w] = MDEC0;
  }
}

/* The decoded strip as 24-bit pixels: 128x16 pixels are 192x16 VRAM halfwords. */
static void upload_strip(u32 x, u32 y) {
  gpu_wait();
  GP0 = 0xA0000000u;
  GP0 = y << 16 | x;
  GP0 = 16u << 16 | 192u;
  for (u32 i = 0; i < BLOCKS * 192; ++i) GP0 = pixels[i];
}

static void fill(u32 colour, u32 y) {
  gpu_wait();
  GP0 = 0x02000000u | colour;
  GP0 = y << 16;
  GP0 = 240u << 16 | 320u;
}

int main(void) {
  exit_critical(); /* a program starts with interrupts off */
  bios_printf("fmv: start\n");
  GP1 = 0x00000000;
  GP1 = 0x08000001; /* 320x240, NTSC, 15-bit */
  GP1 = 0x06C60260;
  GP1 = 0x07040010;
  GP1 = 0x05000000;
  GP1 = 0x03000000;
  mdec_setup();
  u32 vsync = bios_open_event(0xF2000003u, 2, 0x2000, 0);
  bios_enable_event(vsync);
  for (u32 frame = 0;; ++frame) {
    const int video = frame >= LEAD_IN && frame < LEAD_IN + VIDEO_FRAMES;
    if (frame == LEAD_IN) {
      GP1 = 0x08000011; /* 24-bit display */
      bios_printf("fmv: video on\n");
    }
    if (frame == LEAD_IN + VIDEO_FRAMES) {
      GP1 = 0x08000001;
      bios_printf("fmv: video off\n");
    }
    if (video) {
      mdec_frame(frame);
      upload_strip(0, 16 + (frame % 8) * 16);
    } else {
      fill(0x100800 + (frame & 0x3F), 0);
    }
    bios_wait_event(vsync);
    if (frame % 60 == 0) bios_printf("fmv: frame %u\n", frame);
  }
  return 0;
}
