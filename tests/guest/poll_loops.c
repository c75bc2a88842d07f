/* Polling loops of the shapes games wait in, one per run: the host picks the loop by the word at
 * mailbox 100 before the run and reads what it counted afterwards.
 *
 * 1 GPUSTAT bit wait: a 640x480 fill, then polls until bit 26 (ready for a command) comes back,
 *   counting the polls up (101).
 * 2 bounded GPUSTAT wait: the same fill, polled at most 700 times, counting down; the count runs
 *   out before the fill ends (101 what was left, 102 the status then).
 * 3 root counter wait: timer 2 at the system clock, polled until it passes 0x6000 (101 polls,
 *   102 the count seen).
 * 4 a loop with a store: the bit-26 wait writing its count to RAM at every poll (101).
 * 5 an interrupt mid-loop: with the VBlank interrupt on, polls GPUSTAT (idle) until the handler
 *   behind 0x80000080 has counted two VBlanks (101 polls; the handler's words 0-4).
 * 6 two waits in a row, the second at a drawing that ends while the loop polls: a small fill
 *   (101 and 102 the two poll counts).
 * 7 the GPUSTAT bit wait of 1 with interrupts enabled (SR.IEc set, nothing in I_MASK), so that
 *   every safe point of the loop runs the full check (101).
 * 8 the bounded wait of 2 with interrupts enabled as in 7 (101 what was left, 102 the status).
 * 9 with interrupts enabled as in 7, one GPUSTAT read, then an idle loop counting a register down
 *   from 200,000 for the idle skipper (101 the status read).
 * 10 timer 1 counting HBlanks, its count read as a halfword until 40 lines have passed (101 polls,
 *   102 the count seen).
 * 11 a bounded wait with interrupts enabled as in 7 on timer 2 at an eighth of the system clock,
 *   reset at its target 0x800, from 0x400 until the count has come round below 0x10 or 30,000
 *   polls run out (101 what was left, 102 the count seen).
 * 12 the VBlank interrupt arriving mid-wait as in 5, the loop reading timer 2 (at an eighth of the
 *   system clock) beside the handler's count (101 polls, 102 the last count, the handler's words
 *   0-4).
 * 13 the drive's interrupt waits as a boot ROM makes them (the flag register polled as a byte, a
 *   spin count bounding it): GetStat, then GetID's acknowledge and its second response (101-103
 *   the interrupt numbers). */
#include "irq_common.h"
#include "cd_drive.h"

#define GP0 MMIO32(0x1F801810u)
#define GP1 MMIO32(0x1F801814u)
#define GPUSTAT MMIO32(0x1F801814u)
#define I_STAT MMIO32(0x1F801070u)
#define I_MASK MMIO32(0x1F801074u)
#define T2_COUNT MMIO32(0x1F801120u)
#define T2_MODE MMIO32(0x1F801124u)
#define T2_TARGET MMIO32(0x1F801128u)
#define T1_MODE MMIO32(0x1F801114u)
#define T1_COUNT16 (*(volatile unsigned short *)0x1F801110u)

#define READY (1u << 26)

static void fill(u32 w, u32 h) {
  GP0 = 0x02FFFFFFu;
  GP0 = 0;
  GP0 = (h << 16) | w;
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  const u32 which = mb[100];
  u32 n = 0;
  I_MASK = 0;
  I_STAT = 0;
  GP1 = 0x00000000u;
  switch (which) {
    case 1:
      fill(640, 480);
      while (!(GPUSTAT & READY)) ++n;
      mb[101] = n;
      break;
    case 2: {
      u32 left = 700;
      fill(640, 480);
      while (left && !(GPUSTAT & READY)) --left;
      mb[101] = left;
      mb[102] = GPUSTAT;
      break;
    }
    case 3: {
      u32 c;
      T2_MODE = 0;
      while ((c = T2_COUNT & 0xFFFFu) < 0x6000u) ++n;
      mb[101] = n;
      mb[102] = c;
      break;
    }
    case 4:
      fill(640, 480);
      while (!(GPUSTAT & READY)) mb[101] = ++n;
      break;
    case 5:
      for (u32 i = 0; i < 8; i++) mb[i] = 0;
      mb[3] = 1;
      irq_install();
      I_STAT = 0;
      I_MASK = 1;
      set_sr(0x401);
      while (mb[4] < 2 && (GPUSTAT & READY)) ++n;
      set_sr(0);
      I_MASK = 0;
      mb[101] = n;
      break;
    case 6: {
      u32 m = 0;
      fill(64, 32);
      while (!(GPUSTAT & READY)) ++n;
      fill(256, 128);
      while (!(GPUSTAT & READY)) ++m;
      mb[101] = n;
      mb[102] = m;
      break;
    }
    case 7:
      fill(640, 480);
      set_sr(0x401);
      while (!(GPUSTAT & READY)) ++n;
      set_sr(0);
      mb[101] = n;
      break;
    case 8: {
      u32 left = 700;
      fill(640, 480);
      set_sr(0x401);
      while (left && !(GPUSTAT & READY)) --left;
      set_sr(0);
      mb[101] = left;
      mb[102] = GPUSTAT;
      break;
    }
    case 9: {
      u32 i = 200000;
      set_sr(0x401);
      n = GPUSTAT;
      do {
        __asm__ volatile("nop\n\tnop");
      } while (--i);
      set_sr(0);
      mb[101] = n;
      break;
    }
    case 10: {
      u32 c;
      GP1 = 0x03000000u; /* display on */
      T1_MODE = 0x100;   /* HBlank source */
      while ((c = T1_COUNT16) < 40u) ++n;
      mb[101] = n;
      mb[102] = c;
      break;
    }
    case 11: {
      u32 left = 30000, c;
      T2_TARGET = 0x800;
      T2_MODE = 0x208; /* system clock / 8, reset at the target */
      T2_COUNT = 0x400;
      set_sr(0x401);
      while ((c = T2_COUNT & 0xFFFFu) >= 0x10u && left) --left;
      set_sr(0);
      mb[101] = left;
      mb[102] = c;
      break;
    }
    case 12: {
      u32 c = 0;
      for (u32 i = 0; i < 8; i++) mb[i] = 0;
      mb[3] = 1;
      T2_MODE = 0x200; /* system clock / 8 */
      irq_install();
      I_STAT = 0;
      I_MASK = 1;
      set_sr(0x401);
      /* (a word read's upper half is open bus: only the count's 16 bits are looked at) */
      while (mb[4] < 2) {
        c = T2_COUNT & 0xFFFFu;
        ++n;
      }
      set_sr(0);
      I_MASK = 0;
      mb[101] = n;
      mb[102] = c;
      break;
    }
    case 13: {
      CD_INDEX = 0;
      CD_REG1 = 0x01; /* GetStat */
      mb[101] = (u32)cd_wait_irq();
      CD_INDEX = 0;
      CD_REG1 = 0x1A; /* GetID */
      mb[102] = (u32)cd_wait_irq();
      mb[103] = (u32)cd_wait_irq();
      break;
    }
    default:
      return 0;
  }
  return (int)which;
}
