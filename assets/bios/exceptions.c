/* corvael boot ROM: the exception handler's decisions (interrupts, SYSCALL, the rest), the
 * thread control blocks the interrupted registers are kept in, and the exit hook (B(18h)
 * ResetEntryInt, B(19h) HookEntryInt). reset.S saves the registers into the current TCB and
 * restores them from it (B(17h) ReturnFromException). */
#include "kernel.h"

/* ---- Thread and process control blocks --------------------------------------------------- */
/* The console's layout (kernelbios.md): the process control block holds the current TCB; a TCB
 * keeps r0-r31 (k0's word unused), EPC (where ReturnFromException goes), HI, LO, SR and CAUSE.
 * The boot ROM's thread is TCB 0; programs find both through the words at 0x108 and 0x110. */
#define TCB_COUNT 4
#define TCB_FREE 0x1000
#define TCB_IN_USE 0x4000

struct Tcb {
  u32 status, unused;
  u32 reg[32];
  u32 epc, hi, lo, sr, cause;
  u32 spare[9];
};
static struct Tcb tcbs[TCB_COUNT];
static struct Tcb *process_block[1];
static u32 exception_chains[8]; /* no chains of their own: the handler below decides */

void exceptions_init(void) {
  for (u32 i = 0; i < TCB_COUNT; ++i) tcbs[i].status = TCB_FREE;
  tcbs[0].status = TCB_IN_USE;
  process_block[0] = &tcbs[0];
  volatile u32 *tables = (volatile u32 *)0x80000100;
  tables[0] = (u32)exception_chains;
  tables[1] = sizeof exception_chains;
  tables[2] = (u32)process_block; /* 0x108 */
  tables[3] = sizeof process_block;
  tables[4] = (u32)tcbs; /* 0x110 */
  tables[5] = sizeof tcbs;
}

/* B(0Eh) OpenTh(pc, sp_fp, gp): a free TCB starts at pc with that stack and gp. As on the
 * console the other registers, SR among them, keep what the block held (zeros at first). */
u32 k_open_thread(u32 pc, u32 sp, u32 gp) {
  for (u32 i = 0; i < TCB_COUNT; ++i) {
    struct Tcb *t = &tcbs[i];
    if (t->status != TCB_FREE) continue;
    t->status = TCB_IN_USE;
    t->unused = 0x1000;
    t->epc = pc;
    t->reg[29] = t->reg[30] = sp;
    t->reg[28] = gp;
    return 0xFF000000u | i;
  }
  return 0xFFFFFFFFu;
}

/* B(0Fh) CloseTh(handle): answers 1 whatever the handle. B(10h) ChangeTh is in reset.S. */
int k_close_thread(u32 handle) {
  const u32 i = handle & 0xFFFF;
  if (i < TCB_COUNT) tcbs[i].status = TCB_FREE;
  return 1;
}

/* ---- The exit hook ----------------------------------------------------------------------- */
/* A setjmp buffer whose ra, sp, fp, s0-s7 and gp reset.S loads, with v0 = 1, once the handler
 * has run to its end (no kernel handler ended the exception). The default one returns from the
 * exception. */
struct ExitBuffer {
  u32 ra, sp, fp, s[8], gp;
};
void return_from_exception(void);
static struct ExitBuffer default_exit;
struct ExitBuffer *exit_hook; /* reset.S reads it after A(40h) */

struct ExitBuffer *k_reset_entry_int(void) {
  default_exit.ra = (u32)return_from_exception;
  default_exit.sp = EXCEPTION_STACK_TOP - 4;
  exit_hook = &default_exit;
  return &default_exit;
}

void k_hook_entry_int(struct ExitBuffer *buffer) { exit_hook = buffer; }

/* A(40h) SystemErrorUnresolvedException as the kernel installs it: reports the exception and
 * hangs. Programs put their own in the A0h table (at 0x200, entry 40h) to catch crashes; one
 * that returns goes on to the exit hook, so that with the default exit the exception returns to
 * the EPC the TCB holds then. */
void k_unresolved_exception(void) {
  u32 cause, epc;
  __asm__ volatile("mfc0 %0, $13\n\tnop" : "=r"(cause));
  __asm__ volatile("mfc0 %0, $14\n\tnop" : "=r"(epc));
  k_printf("boot ROM: unresolved exception %u (cause %08x) at EPC %08x\n", (cause >> 2) & 0x1F,
           cause, epc);
  for (;;) {}
}

/* SYSCALL: a0 = 0 does nothing, 1 and 2 enter and leave the critical section (SR bits 2 and
 * 10, taken back by the RFE), 3 changes to the TCB in a1, any other delivers the bad-syscall
 * event. Each returns after the SYSCALL. */
static void system_call(struct Tcb *t) {
  const u32 a0 = t->reg[4];
  t->epc += 4;
  if (a0 == 1) {
    t->reg[2] = (t->sr & 0x404) == 0x404;
    t->sr &= ~0x404u;
  } else if (a0 == 2) {
    t->sr |= 0x404;
  } else if (a0 == 3) {
    process_block[0] = (struct Tcb *)t->reg[5];
  } else if (a0 != 0) {
    k_deliver_event(EV_CLASS_EXCEPTION, EV_SPEC_SYSCALL);
  }
}

/* Called by reset.S with the current TCB filled: 0 returns from the exception at once, 1 runs
 * A(40h) and then the exit hook, else the exit to take. */
struct ExitBuffer *kernel_exception(struct Tcb *t) {
  const u32 code = (t->cause >> 2) & 0x1F;
  if (code == 0) {
    const u32 pending = I_STAT & I_MASK;
    if (counters_interrupt(pending) || pads_interrupt(pending)) return 0;
    /* Without a program's hook nobody else takes interrupts: the kernel acknowledges them. */
    if (exit_hook == &default_exit) {
      I_STAT = ~pending;
      return 0;
    }
    return exit_hook;
  }
  if (code == 8) {
    system_call(t);
    return 0;
  }
  /* Anything else: the unknown-exception event, then A(40h) (reset.S). */
  k_deliver_event(EV_CLASS_EXCEPTION, EV_SPEC_UNKNOWN);
  return (struct ExitBuffer *)1;
}
