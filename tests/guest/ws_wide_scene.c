/* A frame of a widened scene, sent as a game sends it: an ordering table cleared by DMA channel 6,
 * a full-screen backdrop rectangle in the back slot, 16 x 16 objects at screen x -30, 150, 340 and
 * 400 in the middle slot, each drawn only when the game's own clip test (ws_wide_cull.S) keeps
 * it, and a HUD rectangle at x 10 in the front slot, all sent by DMA channel 2 in linked-list
 * mode onto a 320 x 240 picture at VRAM 0. Mailbox: 0 = the HUD packet's first command word,
 * 1 and 2 = the clip test's BLTZ and SLTI, 3 = the objects drawn. */
#include "gpu_list.h"

#define OT_LEN 3
#define OBJECTS 4

int cull_visible(int x, int y);
extern char cull_bltz[], cull_slti[];

static volatile u32 ot[OT_LEN];
static volatile u32 backdrop[4];
static volatile u32 hud[4];
static volatile u32 objects[OBJECTS][4];
static const int object_x[OBJECTS] = {-30, 150, 340, 400};

/* Flat variable rectangle 0x60. */
static void rect(volatile u32* p, u32 colour, int x, int y, int w, int h) {
  p[1] = 0x60000000u | colour;
  p[2] = xy(x, y);
  p[3] = ((u32)h << 16) | (u32)w;
}

int main(void) {
  GP1 = 0x08000001u; /* 320 x 240 NTSC picture at VRAM 0 */
  GP1 = 0x06C60260u;
  GP1 = 0x07040010u;
  GP1 = 0x05000000u;
  GP1 = 0x03000000u;
  GP0 = 0xE3000000u; /* draw area 0..319 x 0..239, offset 0 */
  GP0 = 0xE4000000u | (239u << 10) | 319u;
  GP0 = 0xE5000000u;
  DPCR |= 0x08000800u;
  DMA_MADR(6) = (u32)&ot[OT_LEN - 1] & 0xFFFFFFu;
  DMA_BCR(6) = OT_LEN;
  DMA_CHCR(6) = 0x11000002u;
  wait_idle(6);

  rect(backdrop, 0x102040u, 0, 0, 320, 240);
  link(ot, 2, backdrop, 3);
  u32 drawn = 0;
  for (int i = 0; i < OBJECTS; ++i) {
    if (!cull_visible(object_x[i], 100)) continue;
    rect(objects[i], 0x00FF00u, object_x[i] - 8, 100, 16, 16);
    link(ot, 1, objects[i], 3);
    ++drawn;
  }
  rect(hud, 0xFFFFFFu, 10, 200, 20, 16);
  link(ot, 0, hud, 3);

  GUEST_MAILBOX[0] = (u32)&hud[1];
  GUEST_MAILBOX[1] = (u32)cull_bltz;
  GUEST_MAILBOX[2] = (u32)cull_slti;
  GUEST_MAILBOX[3] = drawn;
  DMA_MADR(2) = (u32)&ot[OT_LEN - 1] & 0xFFFFFFu;
  DMA_BCR(2) = 0;
  DMA_CHCR(2) = 0x01000401u;
  wait_idle(2);
  return 0x600D;
}
