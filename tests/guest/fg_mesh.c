/* One frame of a turning camera over a bumpy grid, drawn as a game draws it: every triangle's three
 * vertices projected with RTPT and sent to the GPU port as a flat triangle (command 0x20) into the
 * buffer at x = mailbox[0] (draw area and offset there). The camera turns about the vertical axis
 * by the angle whose cosine and sine (4.12) the host put in mailbox[1] and [2]; the grid sits 500
 * units in front of it, projected with H = 256 about the centre of a 320 x 240 picture.
 * The picture then shows that buffer; with mailbox[4] = "HUD!" a 100 x 40 panel is drawn over its top
 * left at (8, 4) after the grid. Mailbox out: 3 = triangles sent. */
#include "gpu_list.h"

#define CTC2(v, r) __asm__ volatile("ctc2 %0, $" #r "\n\tnop" ::"r"(v))
#define MTC2(v, r) __asm__ volatile("mtc2 %0, $" #r "\n\tnop" ::"r"(v))
#define MFC2(v, r) __asm__ volatile("mfc2 %0, $" #r "\n\tnop" : "=r"(v))
#define RTPT() __asm__ volatile("nop\n\tnop\n\t.word 0x4A280030\n\tnop\n\tnop" ::: "memory")

#define COLS 16
#define ROWS 12
#define GPUSTAT MMIO32(0x1F801814u)

static u32 pack(s32 lo, s32 hi) { return (u16)lo | ((u32)(u16)hi << 16); }

/* Model-space corner (c, r) of the grid: 25 units apart, its depth rippled by up to 32. */
static void corner(int c, int r, u32* xy_word, u32* z_word) {
  const s32 x = -200 + 25 * c, y = -150 + 25 * r, z = ((c * 7 + r * 5) % 9 - 4) * 8;
  *xy_word = pack(x, y);
  *z_word = (u32)(u16)z;
}

static void wait_ready(void) {
  for (int i = 0; i < 100000 && !(GPUSTAT & (1u << 26)); ++i) {
  }
}

int main(void) {
  const u32 base = GUEST_MAILBOX[0];
  const s32 c = (s32)GUEST_MAILBOX[1], s = (s32)GUEST_MAILBOX[2];
  GP0 = 0xE3000000u | base;                         /* draw area base..base + 319 x 0..239 */
  GP0 = 0xE4000000u | (239u << 10) | (base + 319u);
  GP0 = 0xE5000000u | base;                         /* draw offset (base, 0) */
  GP1 = 0x05000000u | base;                         /* and the picture shows that buffer */

  CTC2(pack(c, 0), 0); /* RT11 RT12 */
  CTC2(pack(s, 0), 1); /* RT13 RT21 */
  CTC2(pack(4096, 0), 2);
  CTC2(pack(-s, 0), 3);
  CTC2(c, 4);
  CTC2(0, 5);
  CTC2(0, 6);
  CTC2(500, 7);
  CTC2(256, 26);        /* H */
  CTC2(160u << 16, 24); /* OFX */
  CTC2(120u << 16, 25); /* OFY */

  u32 sent = 0;
  for (int r = 0; r < ROWS; ++r)
    for (int col = 0; col < COLS; ++col)
      for (int half = 0; half < 2; ++half) {
        /* Cell (col, r) as two triangles: a b d and b e d. */
        const int cs[2][3] = {{col, col + 1, col}, {col + 1, col + 1, col}};
        const int rs[2][3] = {{r, r, r + 1}, {r, r + 1, r + 1}};
        u32 xy0, z0, xy1, z1, xy2, z2;
        corner(cs[half][0], rs[half][0], &xy0, &z0);
        corner(cs[half][1], rs[half][1], &xy1, &z1);
        corner(cs[half][2], rs[half][2], &xy2, &z2);
        MTC2(xy0, 0);
        MTC2(z0, 1);
        MTC2(xy1, 2);
        MTC2(z1, 3);
        MTC2(xy2, 4);
        MTC2(z2, 5);
        RTPT();
        u32 s0, s1, s2;
        MFC2(s0, 12);
        MFC2(s1, 13);
        MFC2(s2, 14);
        wait_ready();
        GP0 = 0x20000000u | ((0x40u + 6u * (u32)(r + col)) & 0xFFu) << 8 | 0x30u;
        GP0 = s0;
        GP0 = s1;
        GP0 = s2;
        ++sent;
      }
  if (GUEST_MAILBOX[4] == 0x48554421u) { /* "HUD!": a 100 x 40 panel over the picture's top left */
    wait_ready();
    GP0 = 0x60F0F0F0u;
    GP0 = pack(8, 4);
    GP0 = pack(100, 40);
  }
  GUEST_MAILBOX[3] = sent;
  return 0;
}
