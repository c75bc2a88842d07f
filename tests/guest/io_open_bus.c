/* The 8-bit drive ports at 16 and 32 bits, serial port 1's mode, reset and internal register,
 * and what the bus keeps: the upper halves of the 16-bit timer and interrupt registers read as
 * words: a root counter's the instruction word fetched after the load (the console's figure:
 * 3C045678h from T0_TARGET after a word store of 12345678h, with a LUI $a0 after the load), the
 * interrupt registers' and the empty expansion region 3 the last data the bus carried
 * (FF785678h from expansion 3 then).
 *
 * Mailbox: 0-2 the drive's status port read 8, 16 and 32 bits wide; 3 its index after a
 * halfword store of 0201h, 4 after a word store of 00000102h; 5 SIO1_MODE after 5678h, 6
 * SIO1_CTRL after 0022h, 7-9 SIO1_MODE, SIO1_CTRL and SIO1_BAUD after a control write of 0040h;
 * 10 T0_TARGET read as a word after a word store of 12345678h (a LUI $a0 after the load), 11
 * expansion 3 read as a word then, 12 I_MASK read as a word after a word store of 3C040000h; 13
 * expansion 3 read as a word after a word store of 12345678h to it, 14 and 15 read as a halfword
 * after a byte and a halfword store of it; 16 and 17 SIO1_CTRL read as a word (LWR at 1F80105Ah,
 * LWL at +3: SIO1_MISC in the upper half) after a byte and a halfword store of 12345678h; 18 the
 * OR of 64 reads of T0_TARGET with a LUI $a0 after each and 19 the AND of 64 with a LUI $a1, the
 * two taking turns in a loop; 20 T0_TARGET read by a load in a taken branch's delay slot (a LUI
 * $a2 at the target). */
#include "guest.h"

#define CD_STATUS 0x1F801800u
#define SIO1_MODE 0x1F801058u
#define SIO1_CTRL 0x1F80105Au
#define SIO1_BAUD 0x1F80105Eu
#define T0_TARGET 0x1F801108u
#define IMASK_ADDR 0x1F801074u
#define EXP3 0x1FA00000u

/* A word load with the instruction after it fixed: LUI $a0 (3C04xxxxh), LUI $a1 (3C05xxxxh). */
static u32 lw_then_lui_a0(u32 addr) {
  u32 v;
  __asm__ volatile(".set push\n\t.set noreorder\n\tlw %0, 0(%1)\n\tlui $4, 0x1F80\n\tnop\n\t.set pop"
                   : "=r"(v) : "r"(addr) : "$4", "memory");
  return v;
}
static u32 lw_then_lui_a1(u32 addr) {
  u32 v;
  __asm__ volatile(".set push\n\t.set noreorder\n\tlw %0, 0(%1)\n\tlui $5, 0x1F80\n\tnop\n\t.set pop"
                   : "=r"(v) : "r"(addr) : "$5", "memory");
  return v;
}
/* The load in a taken branch's delay slot: the next instruction fetched is the target's LUI $a2. */
static u32 lw_in_slot_then_lui_a2(u32 addr) {
  u32 v;
  __asm__ volatile(".set push\n\t.set noreorder\n\tb 1f\n\tlw %0, 0(%1)\n\tlui $4, 0x1F80\n"
                   "1:\tlui $6, 0x1F80\n\tnop\n\t.set pop"
                   : "=r"(v) : "r"(addr) : "$4", "$6", "memory");
  return v;
}
/* A word read at a halfword address, the way an unaligned word is read: LWR, then LWL at +3. */
static u32 lw_unaligned(u32 addr) {
  u32 v = 0;
  __asm__ volatile(".set push\n\t.set noreorder\n\tlwr %0, 0(%1)\n\tlwl %0, 3(%1)\n\tnop\n\t.set pop"
                   : "+r"(v) : "r"(addr) : "memory");
  return v;
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;

  mb[0] = MMIO8(CD_STATUS);
  mb[1] = MMIO16(CD_STATUS);
  mb[2] = MMIO32(CD_STATUS);
  MMIO16(CD_STATUS) = 0x0201u;
  mb[3] = MMIO8(CD_STATUS) & 3u;
  MMIO32(CD_STATUS) = 0x00000102u;
  mb[4] = MMIO8(CD_STATUS) & 3u;

  MMIO16(SIO1_BAUD) = 0x00DCu;
  MMIO16(SIO1_MODE) = 0x5678u;
  mb[5] = MMIO16(SIO1_MODE);
  MMIO16(SIO1_CTRL) = 0x0022u;
  mb[6] = MMIO16(SIO1_CTRL);
  MMIO16(SIO1_CTRL) = 0x0040u;
  mb[7] = MMIO16(SIO1_MODE);
  mb[8] = MMIO16(SIO1_CTRL);
  mb[9] = MMIO16(SIO1_BAUD);

  MMIO32(T0_TARGET) = 0x12345678u;
  mb[10] = lw_then_lui_a0(T0_TARGET);
  mb[11] = MMIO32(EXP3);

  /* The same read again and again (decoded and grouped), and from a delay slot. */
  u32 or_a0 = 0, and_a1 = ~0u;
  for (int i = 0; i < 64; ++i) {
    or_a0 |= lw_then_lui_a0(T0_TARGET);
    and_a1 &= lw_then_lui_a1(T0_TARGET);
  }
  mb[18] = or_a0;
  mb[19] = and_a1;
  mb[20] = lw_in_slot_then_lui_a2(T0_TARGET);
  MMIO32(T0_TARGET) = 0;

  MMIO32(IMASK_ADDR) = 0x3C040000u;
  mb[12] = MMIO32(IMASK_ADDR);
  MMIO32(IMASK_ADDR) = 0;

  /* Serial port 1's control after a store that resets the port, read as an unaligned word: its
   * internal register (1F80105Ch) in the upper half. */
  volatile u32 word = 0x12345678u;
  MMIO8(SIO1_CTRL) = (u8)word;
  mb[16] = lw_unaligned(SIO1_CTRL);
  MMIO16(SIO1_CTRL) = (u16)word;
  mb[17] = lw_unaligned(SIO1_CTRL);

  /* Expansion 3 read after a store of 12345678h to it: as a word, a byte, a halfword. */
  volatile u32 value = 0x12345678u;
  MMIO32(EXP3) = value;
  mb[13] = MMIO32(EXP3);
  MMIO8(EXP3) = (u8)value;
  mb[14] = MMIO16(EXP3);
  MMIO16(EXP3) = (u16)value;
  mb[15] = MMIO16(EXP3);
  return 0x600D;
}
