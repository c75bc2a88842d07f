/* Root counters in their synchronisation modes, the dot clock at each horizontal resolution and
 * one-shot interrupts, read at points the program finds itself: an HBlank start is where timer 1,
 * counting HBlanks, changes; a VBlank start is where I_STAT bit 0 rises. Timer 2 on the system
 * clock is the stopwatch. Interrupts stay disabled; the flags are polled.
 *
 * Mailbox: see the host test (timer_guest_test.cpp) for what each word must hold. */
#include "guest.h"

#define T_COUNT(n) MMIO32(0x1F801100u + 16u * (n))
#define T_MODE(n) MMIO32(0x1F801104u + 16u * (n))
#define T_TARGET(n) MMIO32(0x1F801108u + 16u * (n))
#define I_STAT MMIO32(0x1F801070u)
#define GP1 MMIO32(0x1F801814u)

static u32 count(int n) { return T_COUNT(n) & 0xFFFFu; }

/* Returns just after the next VBlank start. */
static void wait_vblank(void) {
  I_STAT = ~1u;
  while (!(I_STAT & 1u)) {
  }
}

/* Returns just after the next HBlank start (timer 1 must count HBlanks). */
static void wait_hblank(void) {
  const u32 c = count(1);
  while (count(1) == c) {
  }
}

/* Spins for at least `cycles` system-clock cycles (below 0x10000) by timer 2. */
static void spin(u32 cycles) {
  const u32 s = count(2);
  while (((count(2) - s) & 0xFFFFu) < cycles) {
  }
}

/* One frame, VBlank to VBlank, in counts of timer 2 at the system clock / 8 (its wraps counted). */
static u32 frame_counts(void) {
  T_MODE(2) = 0x0200u;
  wait_vblank();
  I_STAT = ~1u;
  const u32 t0 = count(2);
  u32 prev = t0, wraps = 0;
  while (!(I_STAT & 1u)) {
    const u32 c = count(2);
    if (c < prev) ++wraps;
    prev = c;
  }
  const u32 n = wraps * 0x10000u + count(2) - t0;
  T_MODE(2) = 0;
  return n;
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  for (int i = 0; i < 64; i++) mb[i] = 0xFFFFFFFFu;

  GP1 = 0x06000000u | (0xC60u << 12) | 0x260u; /* 2,560 video cycles of picture per line */
  GP1 = 0x07000000u | (256u << 10) | 16u;      /* lines 16-256 */
  GP1 = 0x08000001u;                           /* 320 pixels, NTSC */
  T_MODE(2) = 0;                               /* stopwatch */
  T_MODE(1) = 0x0100u;                         /* HBlank counter */

  /* Timer 0 against HBlank, each test a few lines after a VBlank (clear of the frame's last,
   * longer line). */
  wait_vblank();
  wait_hblank();
  T_MODE(0) = 0x0001u; /* paused during HBlank */
  wait_hblank();
  mb[0] = count(0);

  wait_vblank();
  wait_hblank();
  T_MODE(0) = 0x0005u; /* reset at HBlank, paused outside it */
  wait_hblank();
  spin(700);
  mb[1] = count(0);

  wait_vblank();
  wait_hblank();
  T_MODE(0) = 0x0003u; /* reset at HBlank */
  spin(1000);
  mb[2] = count(0);
  wait_hblank();
  mb[3] = count(0);

  wait_vblank();
  wait_hblank();
  T_MODE(0) = 0x0007u; /* paused until an HBlank, then free */
  spin(1000);
  mb[4] = count(0);
  wait_hblank();
  spin(1000);
  mb[5] = count(0);
  wait_hblank();
  mb[6] = count(0);

  /* Timer 1 against VBlank, on the system clock. */
  T_MODE(1) = 0x0003u; /* reset at VBlank */
  wait_vblank();
  mb[7] = count(1);
  spin(20000);
  mb[8] = count(1);

  T_MODE(1) = 0x0005u; /* reset at VBlank, paused outside it */
  wait_vblank();
  spin(60000);
  mb[9] = count(1);

  wait_vblank();
  T_MODE(1) = 0x0001u; /* paused during VBlank */
  spin(40000);
  mb[10] = count(1);
  spin(20000);
  mb[11] = count(1);

  T_MODE(1) = 0x0007u; /* paused until a VBlank, then free */
  spin(10000);
  mb[12] = count(1);
  wait_vblank();
  spin(10000);
  mb[13] = count(1);

  /* Timer 1 counting HBlanks, reset at VBlank: the last count before a VBlank is the frame's
   * number of lines. */
  wait_vblank();
  T_MODE(1) = 0x0103u;
  I_STAT = ~1u;
  u32 last = 0;
  for (;;) {
    const u32 c = count(1);
    if (I_STAT & 1u) break;
    last = c;
  }
  mb[14] = last;
  mb[15] = count(1);

  /* Dot clock over 20,000 stopwatch cycles at 256, 320, 368, 512 and 640 pixels. */
  static const u32 res[5] = {0u, 1u, 0x40u, 2u, 3u};
  for (int i = 0; i < 5; i++) {
    GP1 = 0x08000000u | res[i];
    T_MODE(0) = 0x0100u;
    const u32 s2 = count(2), s0 = count(0);
    spin(20000);
    const u32 e2 = count(2), e0 = count(0);
    mb[16 + 2 * i] = (e0 - s0) & 0xFFFFu;
    mb[17 + 2 * i] = (e2 - s2) & 0xFFFFu;
  }
  GP1 = 0x08000001u;

  /* One-shot at target on the dot clock: the enable bits stay, one interrupt only. */
  T_TARGET(0) = 100;
  I_STAT = ~0x10u;
  T_MODE(0) = 0x0118u;
  mb[26] = T_MODE(0) & 0xFFFFu;
  while (!(I_STAT & 0x10u)) {
  }
  mb[27] = T_MODE(0) & 0xFFFFu;
  I_STAT = ~0x10u;
  spin(5000);
  mb[28] = I_STAT & 0x10u;
  mb[29] = T_MODE(0) & 0xFFFFu;
  T_MODE(0) = 0x0118u; /* a mode write re-arms it */
  spin(1000);
  mb[30] = I_STAT & 0x10u;

  /* Timer 2: sync modes 0 and 3 stop it, 1 and 2 run free (timer 1 is the stopwatch now). */
  T_MODE(1) = 0;
  static const u32 t2_modes[4] = {0x0001u, 0x0007u, 0x0003u, 0x0005u};
  for (int i = 0; i < 4; i++) {
    T_MODE(2) = t2_modes[i];
    T_COUNT(2) = 0x1234u;
    const u32 s = count(1);
    while (((count(1) - s) & 0xFFFFu) < 3000u) {
    }
    mb[31 + i] = count(2);
  }

  /* Timer 0 on the system clock, reset at target 999: the stopwatch time of 40 periods, each
   * end found where the count falls back. */
  T_MODE(2) = 0;
  T_TARGET(0) = 999;
  T_MODE(0) = 0x0008u;
  u32 start = 0;
  for (int p = 0; p <= 40; p++) {
    u32 prev = count(0);
    for (;;) {
      const u32 c = count(0);
      if (c < prev) break;
      prev = c;
    }
    if (p == 0) start = count(2);
  }
  mb[35] = (count(2) - start) & 0xFFFFu;

  /* The NTSC frame, then the PAL one (GP1(08h) bit 3), from the second VBlank after the switch. */
  T_MODE(0) = 0;
  mb[36] = frame_counts();
  GP1 = 0x08000009u; /* 320 pixels, PAL */
  wait_vblank();
  mb[37] = frame_counts();
  GP1 = 0x08000001u;
  return 0x600D;
}
