/* Narrow stores and loads on I/O (partialwordwrites.md, soundprocessingunitspu.md "SPU
 * Bus-Width", iomap.md expansion regions), the timers, the serial ports, DICR, the CD-ROM ports
 * and GPUSTAT. The stores are written in asm so that the source
 * register holds the whole word the test names, as a program's register would.
 * Mailbox: see the host test (interp_guest_test.cpp) for what each word must hold. */
#include "guest.h"

#define DPCR_ADDR 0x1F8010F0u
#define MADR2_ADDR 0x1F8010A0u
#define IMASK_ADDR 0x1F801074u
#define SPU_V0_START 0x1F801C06u
#define SPU_V0_PITCH 0x1F801C04u
#define T0_TARGET 0x1F801108u
#define JOY_MODE 0x1F801048u
#define JOY_CTRL 0x1F80104Au
#define SIO1_MODE 0x1F801058u
#define SIO1_BAUD 0x1F80105Eu
#define DICR_ADDR 0x1F8010F4u
#define CD_STATUS 0x1F801800u
#define GPUSTAT_ADDR 0x1F801814u

static void sb(u32 addr, u32 v) { __asm__ volatile("sb %0, 0(%1)" : : "r"(v), "r"(addr) : "memory"); }
static void sh(u32 addr, u32 v) { __asm__ volatile("sh %0, 0(%1)" : : "r"(v), "r"(addr) : "memory"); }
static void swl(u32 addr, u32 v) { __asm__ volatile("swl %0, 0(%1)" : : "r"(v), "r"(addr) : "memory"); }
static void swr(u32 addr, u32 v) { __asm__ volatile("swr %0, 0(%1)" : : "r"(v), "r"(addr) : "memory"); }

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  u32 k = 0;
  const u32 dpcr = MMIO32(DPCR_ADDR);

  /* On-die 32-bit register: every narrow store latches the shifted source word. */
  for (u32 n = 0; n < 4; ++n) {
    MMIO32(DPCR_ADDR) = 0x11223344u;
    sb(DPCR_ADDR + n, 0xAABBCCDDu);
    mb[k++] = MMIO32(DPCR_ADDR);
  }
  for (u32 n = 0; n < 4; n += 2) {
    MMIO32(DPCR_ADDR) = 0x11223344u;
    sh(DPCR_ADDR + n, 0xAABBCCDDu);
    mb[k++] = MMIO32(DPCR_ADDR);
  }
  /* SWL and SWR latch the shifted source word whole, the old contents play no part. */
  for (u32 n = 0; n < 4; ++n) {
    MMIO32(DPCR_ADDR) = 0x11223344u;
    swl(DPCR_ADDR + n, 0xAABBCCDDu);
    mb[k++] = MMIO32(DPCR_ADDR);
    MMIO32(DPCR_ADDR) = 0x11223344u;
    swr(DPCR_ADDR + n, 0xAABBCCDDu);
    mb[k++] = MMIO32(DPCR_ADDR);
  }
  /* Sub-word loads read the addressed lane. */
  MMIO32(DPCR_ADDR) = 0x11223344u;
  mb[k++] = MMIO8(DPCR_ADDR + 1);
  mb[k++] = MMIO16(DPCR_ADDR + 2);
  MMIO32(DPCR_ADDR) = dpcr;

  /* A DMA address register keeps 24 bits of the word. */
  MMIO32(MADR2_ADDR) = 0;
  sb(MADR2_ADDR, 0x12345678u);
  mb[k++] = MMIO32(MADR2_ADDR);
  sh(MADR2_ADDR + 2, 0x0000ABCDu);
  mb[k++] = MMIO32(MADR2_ADDR);

  /* I_MASK takes the mask bits of the whole word. */
  MMIO32(IMASK_ADDR) = 0;
  sb(IMASK_ADDR, 0x12345678u);
  mb[k++] = MMIO32(IMASK_ADDR) & 0x7FFu;
  sh(IMASK_ADDR, 0xFFFF0155u);
  mb[k++] = MMIO32(IMASK_ADDR) & 0x7FFu;
  MMIO32(IMASK_ADDR) = 0;

  /* Reading I_MASK and I_STAT: bits 11-15 read 0, bits 16-31 what the bus last carried (open
   * bus: here the word stored, then the word read); a write keeps bits 0-10 only. */
  MMIO32(0xBF801074u) = 0xFFFFFFFFu;
  mb[k++] = MMIO32(0xBF801074u);
  mb[k++] = MMIO32(0x9F801074u);
  mb[k++] = MMIO32(0x1F801074u);
  mb[k++] = MMIO16(0xBF801076u);
  MMIO32(IMASK_ADDR) = 0;
  mb[k++] = MMIO32(0xBF801070u) & 0xFFFFF800u;

  /* SPU (16-bit bus): an even byte store writes the source's low halfword, an odd one nothing. */
  MMIO16(SPU_V0_PITCH) = 0x2222u;
  MMIO16(SPU_V0_START) = 0x1111u;
  sb(SPU_V0_START, 0x12345678u);
  mb[k++] = MMIO16(SPU_V0_START);
  sb(SPU_V0_START + 1, 0x9ABCDEF0u);
  mb[k++] = MMIO16(SPU_V0_START);
  mb[k++] = MMIO8(SPU_V0_START + 1);
  mb[k++] = MMIO32(SPU_V0_START - 2);

  /* Expansion regions 2 and 3: open bus. */
  mb[k++] = MMIO32(0x1F802000u);
  mb[k++] = MMIO16(0x1F802040u);
  mb[k++] = MMIO8(0x1F802041u);
  mb[k++] = MMIO32(0x1FA00000u);
  mb[k++] = MMIO8(0x1FA00003u);
  /* Timers (on-die): a narrow store latches the whole shifted word, a byte read takes a lane. */
  sb(T0_TARGET, 0x12345678u);
  mb[k++] = MMIO16(T0_TARGET);
  sb(T0_TARGET + 1, 0x12345678u);
  mb[k++] = MMIO16(T0_TARGET);
  sh(T0_TARGET, 0x12345678u);
  mb[k++] = MMIO16(T0_TARGET);
  mb[k++] = MMIO8(T0_TARGET + 1);
  MMIO32(T0_TARGET) = 0;

  /* The controller port: JOY_MODE keeps its bits 0-5 and 8; a byte store and a byte read of
   * JOY_CTRL reach JOY_CTRL. */
  MMIO16(JOY_MODE) = 0xFFFFu;
  mb[k++] = MMIO16(JOY_MODE);
  MMIO16(JOY_MODE) = 0x000Du;
  sb(JOY_CTRL, 0x00001002u);
  mb[k++] = MMIO16(JOY_CTRL);
  mb[k++] = MMIO8(JOY_CTRL + 1);
  mb[k++] = MMIO16(JOY_MODE);
  MMIO16(JOY_CTRL) = 0;
  /* Serial port 1 keeps its mode and baud registers. */
  MMIO16(SIO1_MODE) = 0x004Eu;
  MMIO16(SIO1_BAUD) = 0x00DCu;
  mb[k++] = MMIO16(SIO1_MODE);
  mb[k++] = MMIO16(SIO1_BAUD);

  /* DICR bits 0-5 read back, bit 6 does not. */
  MMIO32(DICR_ADDR) = 0x78u;
  mb[k++] = MMIO32(DICR_ADDR) & 0x7Fu;
  MMIO32(DICR_ADDR) = 0;

  /* Halfword reads of the CD-ROM status port and of GPUSTAT. */
  {
    const u32 status = MMIO8(CD_STATUS);
    mb[k++] = (MMIO16(CD_STATUS) & 0xFFu) == status && status != 0;
    const u32 gpustat = MMIO32(GPUSTAT_ADDR);
    mb[k++] = MMIO16(GPUSTAT_ADDR) == (gpustat & 0xFFFFu);
    mb[k++] = (MMIO16(GPUSTAT_ADDR + 2) & 0x7FFFu) == ((gpustat >> 16) & 0x7FFFu);
  }
  mb[k] = 0xC0DE0000u | k;
  return 0x600D;
}
