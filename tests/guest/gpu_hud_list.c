/* Sends a display list the way a game draws a frame with a HUD: an ordering table of four slots
 * cleared by DMA channel 6, a full-screen backdrop rectangle in slot 2, a panel quad and a shaded
 * triangle in slot 1, three small HUD quads in slot 0 (the slot the walk reaches last, the front-most
 * layer), all sent to the GPU by DMA channel 2 in linked-list mode. The host reads the tables the
 * GPU built from the list before the transfer. Mailbox: 0 = DMA2 CHCR after the walk. */
#include "gpu_list.h"

#define OT_LEN 4

static volatile u32 ot[OT_LEN];
static volatile u32 hud[3][6];
static volatile u32 panel[6];
static volatile u32 tri[7];
static volatile u32 backdrop[4];

/* Flat quad 0x28: colour, then the corners top-left, top-right, bottom-left, bottom-right. */
static void quad(volatile u32* p, u32 colour, int x0, int y0, int x1, int y1) {
  p[1] = 0x28000000u | colour;
  p[2] = xy(x0, y0);
  p[3] = xy(x1, y0);
  p[4] = xy(x0, y1);
  p[5] = xy(x1, y1);
}

int main(void) {
  GP1 = 0x08000001u; /* 320 x 240 NTSC picture */
  GP1 = 0x06C60260u;
  GP1 = 0x07040010u;
  GP0 = 0xE3000000u; /* draw area over the picture, no offset */
  GP0 = 0xE4000000u | (239u << 10) | 319u;
  GP0 = 0xE5000000u;
  DPCR |= 0x08000800u; /* channels 2 and 6 */
  DMA_MADR(6) = (u32)&ot[OT_LEN - 1] & 0xFFFFFFu;
  DMA_BCR(6) = OT_LEN;
  DMA_CHCR(6) = 0x11000002u;
  wait_idle(6);

  backdrop[1] = 0x60102030u; /* flat variable rectangle over the whole picture */
  backdrop[2] = xy(0, 0);
  backdrop[3] = (240u << 16) | 320u;
  link(ot, 2, backdrop, 3);

  quad(panel, 0x000040u, 10, 190, 80, 224); /* holds the first HUD quad */
  link(ot, 1, panel, 5);
  tri[1] = 0x30FF0000u; /* shaded triangle of the 3D layer below the HUD */
  tri[2] = xy(100, 100);
  tri[3] = 0x0000FF00u;
  tri[4] = xy(140, 100);
  tri[5] = 0x000000FFu;
  tri[6] = xy(120, 130);
  link(ot, 1, tri, 6);

  quad(hud[0], 0x00FF00u, 20, 200, 40, 216);
  quad(hud[1], 0x00FF00u, 50, 200, 70, 216);
  quad(hud[2], 0xFFFFFFu, 260, 10, 300, 26);
  for (int i = 0; i < 3; ++i) link(ot, 0, hud[i], 5);

  DMA_MADR(2) = (u32)&ot[OT_LEN - 1] & 0xFFFFFFu;
  DMA_BCR(2) = 0;
  DMA_CHCR(2) = 0x01000401u;
  wait_idle(2);
  GUEST_MAILBOX[0] = DMA_CHCR(2);
  return 0x600D;
}
