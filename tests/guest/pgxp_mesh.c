/* A small mesh projected with RTPT: each triangle's screen vertices go into a GP0 flat-triangle
 * packet (command 0x20), the first two stored with SWC2, the third moved with MFC2 and stored
 * with SW. Packets start at 0x80180000 (16 bytes each); the mailbox holds the count.
 * tests/geometry/pgxp_guest_test.cpp looks every packet vertex up in the precision shadow. */
#include "guest.h"

#define CTC2(v, r) __asm__ volatile("ctc2 %0, $" #r "\n\tnop" ::"r"(v))
#define MTC2(v, r) __asm__ volatile("mtc2 %0, $" #r "\n\tnop" ::"r"(v))
#define SWC2(r, p) __asm__ volatile("swc2 $" #r ", 0(%0)" ::"r"(p) : "memory")
#define RTPT() __asm__ volatile("nop\n\tnop\n\t.word 0x4A280030\n\tnop\n\tnop" ::: "memory")

static u32 pack(s32 x, s32 y) { return (u16)x | ((u32)(u16)y << 16); }

int main(void) {
  /* Rotation about Y by about 30 degrees, then a small tilt; translation (5, -3, 1800). */
  CTC2(pack(3547, 0), 0);    /* RT11 RT12 */
  CTC2(pack(2048, 205), 1);  /* RT13 RT21 */
  CTC2(pack(4091, -120), 2); /* RT22 RT23 */
  CTC2(pack(-2048, 100), 3); /* RT31 RT32 */
  CTC2(3547, 4);             /* RT33 */
  CTC2(5, 5);
  CTC2(-3, 6);
  CTC2(1800, 7);
  CTC2(300, 26);                   /* H */
  CTC2((160u << 16) | 0x1234, 24); /* OFX */
  CTC2((120u << 16) | 0x8765, 25); /* OFY */

  static const s16 grid[4][3] = {{-300, -200, 0}, {300, -200, 50}, {-300, 200, -60}, {300, 200, 120}};
  static const u8 tris[][3] = {{0, 1, 2}, {1, 3, 2}, {0, 3, 1}, {2, 3, 0}};
  volatile u32* out = (volatile u32*)0x80180000u;
  u32 n = 0;
  for (u32 t = 0; t < sizeof tris / sizeof tris[0]; ++t) {
    const s16* a = grid[tris[t][0]];
    const s16* b = grid[tris[t][1]];
    const s16* c = grid[tris[t][2]];
    MTC2(pack(a[0], a[1]), 0);
    MTC2(a[2], 1);
    MTC2(pack(b[0], b[1]), 2);
    MTC2(b[2], 3);
    MTC2(pack(c[0], c[1]), 4);
    MTC2(c[2], 5);
    RTPT();
    volatile u32* p = out + 4 * n;
    p[0] = 0x20808080u;
    SWC2(12, p + 1);
    SWC2(13, p + 2);
    u32 v;
    __asm__ volatile("mfc2 %0, $14\n\tnop" : "=r"(v));
    p[3] = v;
    ++n;
  }
  GUEST_MAILBOX[0] = n;
  return 0;
}
