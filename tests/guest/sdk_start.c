/* Starts the way programs built with a homebrew SDK do (kernelbios.md): the kernel's timer,
 * VBlank and pad handlers told to leave their interrupts alone (ChangeClearRCnt, ChangeClearPAD),
 * a custom exception exit (B(19h) HookEntryInt) that runs the program's own interrupt handler
 * with a VSync callback, and the CD-ROM drive initialised through that handler. Then its crash
 * handler, put in the A0h table's entry 40h (SystemErrorUnresolvedException), takes a BREAK, an
 * SWC0 and an instruction bus error.
 * Mailbox: 0 VSync callbacks seen, 1 CD interrupts taken, 2-4 the responses of Init (INT3, INT2)
 * and GetStat as irq << 8 | stat, 5-10 the crash handler's CAUSE (low byte) and EPC for each
 * fault, 11 0xD0E0 at the end. Runs as the boot ROM's built-in
 * program (sdk_start_rom.rom). */
#include "cd_drive.h"
#include "sdk_hook.h"

#define I_STAT MMIO32(0x1F801070)
#define I_MASK MMIO32(0x1F801074)

void return_from_exception(void);
u32 *reset_entry_int(void);
void enter_critical(void);
void exit_critical(void);
int fault_mark(u32 *buffer);
void fault_resume(u32 *buffer);
void crash_entry(void);

u32 fault_buffer[12];
static volatile u32 vsyncs, cd_irqs, cd_log[4], faults;

static void vsync_callback(void) { ++vsyncs; }

/* The exit hook: entered by the kernel with the interrupted registers saved. */
static void irq_handler(void) {
  const u32 pending = I_STAT & I_MASK;
  if (pending & 1) {
    I_STAT = ~1u;
    vsync_callback();
  }
  if (pending & 4) {
    CD_INDEX = 1;
    const u32 irq = CD_REG3 & 7;
    CD_INDEX = 0;
    const u32 stat = (CD_INDEX & 0x20) ? CD_REG1 : 0xFF;
    while (CD_INDEX & 0x20) (void)CD_REG1;
    CD_INDEX = 1;
    CD_REG3 = 0x07;
    I_STAT = ~4u;
    if (cd_irqs < 4) cd_log[cd_irqs] = irq << 8 | stat;
    ++cd_irqs;
  }
  return_from_exception();
}

/* The crash handler's record (crash_entry, the A0h table's entry 40h, calls it with the
 * exception in force). */
void crash_record(void) {
  u32 cause, epc;
  __asm__ volatile("mfc0 %0, $13\n\tnop" : "=r"(cause));
  __asm__ volatile("mfc0 %0, $14\n\tnop" : "=r"(epc));
  GUEST_MAILBOX[5 + 2 * faults] = cause & 0xFF;
  GUEST_MAILBOX[6 + 2 * faults] = epc;
  ++faults;
}

static void wait_cd(u32 count) {
  for (u32 i = 0; cd_irqs < count && i < 20000000u; ++i) {
  }
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  for (int i = 0; i < 12; ++i) mb[i] = 0;

  enter_critical();
  sdk_hook_interrupts(irq_handler);
  I_STAT = ~5u;
  I_MASK = 5; /* VBlank and CD-ROM */
  exit_critical();

  /* CdInit: Init, then GetStat, each answer taken by the interrupt handler. */
  CD_INDEX = 1;
  CD_REG2 = 0x1F; /* every drive interrupt enabled */
  CD_REG3 = 0x1F; /* nothing pending */
  CD_INDEX = 0;
  CD_REG1 = 0x0A;
  wait_cd(2);
  CD_INDEX = 0;
  CD_REG1 = 0x01;
  wait_cd(3);
  for (u32 i = 0; vsyncs < 10 && i < 20000000u; ++i) {
  }
  mb[0] = vsyncs;
  mb[1] = cd_irqs;
  mb[2] = cd_log[0];
  mb[3] = cd_log[1];
  mb[4] = cd_log[2];

  /* The faults run in main itself (no call left open when the handler jumps back): BREAK
   * 1C00h, SWC0 and a jump to I_STAT (an instruction bus error). */
  ((u32 *)0x80000200u)[0x40] = (u32)crash_entry;
  if (!fault_mark(fault_buffer)) __asm__ volatile("break 7" ::: "memory");
  if (!fault_mark(fault_buffer)) __asm__ volatile(".word 0xE3A00000" ::: "memory"); /* swc0 $0,0($sp) */
  if (!fault_mark(fault_buffer))
    __asm__ volatile("li $t0, 0xBF801070\n\tjr $t0\n\tnop" ::: "t0", "memory");
  /* As a program leaves: interrupts masked, the kernel's own exit back. */
  enter_critical();
  I_MASK = 0;
  reset_entry_int();
  exit_critical();
  mb[11] = 0xD0E0;
  return 0;
}
