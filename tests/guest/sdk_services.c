/* The kernel services a homebrew SDK's libraries use, called the way they call them
 * (kernelbios.md), run as the boot ROM's built-in program (sdk_services_rom.rom):
 * - start-up: the SDK's first calls (A(72h) _96_remove, A(05h) ioctl, InitHeap, malloc, free,
 *   printf);
 * - pads: InitPAD2/StartPAD2 buffers the kernel fills at each VBlank;
 * - start: a0 = 1 and a1 = 0 as Exec passes them, s0-s7 zero;
 * - root counters: init_timer's modes, and counter 2 at 4,233,600/560 counts of its 1/8 clock
 *   with an interrupt callback (an event), counted against 60 VBlank callbacks while a
 *   computation in registers runs through the interrupts; counter 2 and VBlank named by their
 *   event classes (F2000002h, F2000003h), as an SDK's SetRCnt, StartRCnt and GetRCnt name them;
 * - events: the bad-syscall event of SYSCALL(4), DeliverEvent/UnDeliverEvent of a user event;
 * - threads: OpenTh, ChangeTh to the thread and back (SYSCALL 3 through the TCBs), CloseTh;
 * - exceptions: address errors caught by the program's A(40h) and by its B(19h) exit hook, each
 *   moving the saved EPC on by 4 in the TCB reached from 0x108, and SYSCALL 1/2 with it in place.
 * Mailbox (words):
 *   0 SR at the program's first instruction      1 0xD0E0 at the end
 *   2 _96_remove's answer   3 ioctl(1) answer    4 heap check bits (0x1F: all held)
 *   10-13 pad 1 status, ID, buttons (halfword), 14-16 the same for pad 2
 *   20 counter 2 callbacks over 60 VBlanks   21 computation with interrupts ^ without (0)
 *   22-25 counter 1 modes written by init_timer for four flag words (low 10 bits)
 *   26 get_timer(3), init_timer(3), enable_timer_irq(2), enable_timer_irq(3) as 4 bytes
 *   27 counter 2's mode after init_timer(F2000002h) (low 10 bits)
 *   28 restart_timer(F2000002h), get_timer(F2000002h) < 64 after it, init_timer(F2000004h)
 *   29 I_MASK bits 6 and 0 after disable_timer_irq(F2000002h, F2000003h), then
 *      enable_timer_irq(F2000003h) and I_MASK bit 0 after it, as bytes
 *   30 bad-syscall callbacks   31 TestEvent of the marked bad-syscall event, twice (2 bits)
 *   32 user event: ready after DeliverEvent, busy after UnDeliverEvent, CloseEvent(bad) (3 bits)
 *   40 A(40h) catch: answer of fault_load (0x600D)   41 its CAUSE   42 its EPC
 *   43 hook catch: answer of fault_store (0x600D)    44 its CAUSE   45 calls of the A(40h) kept
 *   46 TCB status word   47 EPC the hook saw minus fault_store
 *   50 EnterCriticalSection twice (v0 << 4 | v0)   51 SR interrupt bits after Exit (0x401)
 *   60 OpenTh's handle   61 ChangeTh's answer back in the main thread   62 the thread's runs after
 *   one and 63 after two changes   64 runs after the third (the thread ended) << 4 | current TCB
 *   is TCB 0 again   65 CloseTh   66 OpenTh after CloseTh takes the same block (1)
 *   70, 71 a0 and a1 at the program's first instruction   72-79 s0-s7 there */
#include "guest.h"

int ioctl(u32 fd, u32 cmd, u32 arg);
void *malloc(u32 size);
void free(void *p);
void init_heap(void *addr, u32 size);
int bios_printf(const char *fmt, ...);
int cd_remove(void);
int init_timer(u32 t, u32 reload, u32 flags);
u32 get_timer(u32 t);
int enable_timer_irq(u32 t);
int disable_timer_irq(u32 t);
int restart_timer(u32 t);
int deliver_event(u32 cls, u32 spec);
u32 bios_open_event(u32 cls, u32 spec, u32 mode, void *func);
int close_event(u32 h);
int test_event(u32 h);
int bios_enable_event(u32 h);
int undeliver_event(u32 cls, u32 spec);
u32 open_thread(u32 pc, u32 sp, u32 gp);
int close_thread(u32 h);
int change_thread(u32 h);
int init_pad2(u8 *b1, u32 s1, u8 *b2, u32 s2);
int start_pad2(void);
int stop_pad2(void);
void return_from_exception(void);
u32 *reset_entry_int(void);
void hook_entry_int(u32 *buffer);
int enter_critical(void);
void exit_critical(void);
void system_call(u32 n);
u32 fault_load(void);
u32 fault_store(void);

#define I_STAT MMIO32(0x1F801070)
#define I_MASK MMIO32(0x1F801074)
#define RCNT_CLASS(n) (0xF2000000u + (n)) /* a root counter as an SDK names it */
#define T1_MODE MMIO32(0x1F801114)
#define T2_MODE MMIO32(0x1F801124)
#define EV_MODE_CALL 0x1000
#define EV_MODE_MARK 0x2000

static volatile u32 *const mb = GUEST_MAILBOX;

static u32 sr(void) {
  u32 v;
  __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(v));
  return v;
}

/* The current TCB, through the process control block at 0x108 (word 34 EPC, 38 CAUSE). */
static volatile u32 *current_tcb(void) { return *(volatile u32 **)*(volatile u32 *)0x80000108; }

/* ---- Start-up ---------------------------------------------------------------------------- */

static u32 heap[1024];

static void start_up(void) {
  mb[2] = (u32)cd_remove();
  mb[3] = (u32)ioctl(1, 0, 0);
  init_heap(heap, sizeof heap);
  u8 *a = malloc(100), *b = malloc(200);
  u32 bits = 0;
  bits |= (a >= (u8 *)heap && a < (u8 *)(heap + 1024)) << 0;
  bits |= (b >= a + 100 && b < (u8 *)(heap + 1024)) << 1;
  bits |= (((u32)a | (u32)b) & 3) == 0 ? 4 : 0;
  free(a);
  bits |= (malloc(60) == a) << 3; /* the freed block is taken again */
  bits |= (malloc(8192) == 0) << 4;
  mb[4] = bits;
  bios_printf("sdk: started, heap at %08x\n", (u32)heap);
  exit_critical();
}

/* ---- Pads -------------------------------------------------------------------------------- */

static volatile u8 pad1[0x22], pad2[0x22];

static void pads(void) {
  init_pad2((u8 *)pad1, sizeof pad1, (u8 *)pad2, sizeof pad2);
  start_pad2();
  /* Until the first VBlank the buffers hold zeros (every button held): mark them, and wait for
   * the kernel to overwrite the marks twice. */
  for (u32 round = 0; round < 2; ++round) {
    pad1[0] = pad2[0] = 0x55;
    for (u32 i = 0; i < 20000000u && (pad1[0] == 0x55 || pad2[0] == 0x55); ++i) {}
  }
  stop_pad2();
  mb[10] = pad1[0];
  mb[11] = pad1[1];
  mb[12] = pad1[2] | pad1[3] << 8;
  mb[14] = pad2[0];
  mb[15] = pad2[1];
  mb[16] = pad2[2] | pad2[3] << 8;
}

/* ---- Root counters ----------------------------------------------------------------------- */

static volatile u32 counter_ticks, vblanks;
static void counter_callback(void) { ++counter_ticks; }
static void vblank_callback(void) { ++vblanks; }

/* Register-heavy work whose result does not depend on when interrupts come. */
static u32 work(u32 rounds) {
  u32 a = 1, b = 2, c = 3, d = 4, e = 5, f = 6, g = 7, h = 8;
  for (u32 i = 0; i < rounds; ++i) {
    a = a * 1664525u + 1013904223u;
    b ^= a >> 7;
    c += b * 3;
    d = (d << 5) ^ c;
    e -= d >> 3;
    f += e ^ a;
    g = (g >> 1) | (f << 31);
    h += g + (a >> 13);
  }
  return a ^ b ^ c ^ d ^ e ^ f ^ g ^ h;
}

static void counters(void) {
  static const u32 flags[4] = {0x1000, 0x1001, 0x0010, 0x0000};
  for (u32 i = 0; i < 4; ++i) {
    init_timer(1, 100, flags[i]);
    mb[22 + i] = T1_MODE & 0x3FF;
  }
  T1_MODE = 0;
  mb[26] = get_timer(3) | (u32)init_timer(3, 1, 0) << 8 | (u32)enable_timer_irq(2) << 16 |
           (u32)enable_timer_irq(3) << 24;
  disable_timer_irq(2);

  const u32 quiet = work(20000);
  enter_critical();
  const u32 counter_ev = bios_open_event(RCNT_CLASS(2), 2, EV_MODE_CALL, counter_callback);
  const u32 vblank_ev = bios_open_event(RCNT_CLASS(3), 2, EV_MODE_CALL, vblank_callback);
  bios_enable_event(counter_ev);
  bios_enable_event(vblank_ev);
  /* SetRCnt(RCntCNT2, 4233600 / 560, RCntMdINTR) as an SDK's library makes it, the counter
   * named by its event class; then the 1/8 system clock on the counter's mode register, and
   * StartRCnt. */
  init_timer(RCNT_CLASS(2), 4233600 / 560, 0x1000);
  mb[27] = T2_MODE & 0x3FF;
  T2_MODE |= 0x200;
  enable_timer_irq(RCNT_CLASS(2));
  exit_critical();
  for (u32 i = 0; i < 40000000u && vblanks < 10; ++i) {}
  const u32 from = counter_ticks;
  u32 busy = 0;
  for (u32 i = 0; i < 4000000u && vblanks < 70; ++i) busy ^= work(64);
  mb[20] = counter_ticks - from;
  mb[21] = work(20000) ^ quiet;
  (void)busy;
  /* GetRCnt just after ResetRCnt; a class past the counters; VBlank's enable bit by class. */
  mb[28] = (u32)restart_timer(RCNT_CLASS(2)) | (u32)(get_timer(RCNT_CLASS(2)) < 64) << 8 |
           (u32)init_timer(RCNT_CLASS(4), 1, 0x1000) << 16;
  disable_timer_irq(RCNT_CLASS(2));
  disable_timer_irq(RCNT_CLASS(3));
  const u32 masked = I_MASK & 0x41;
  mb[29] = masked | (u32)enable_timer_irq(RCNT_CLASS(3)) << 8 | (I_MASK & 1) << 16;
  T2_MODE = 0;
  close_event(counter_ev);
  close_event(vblank_ev);
}

/* ---- Events ------------------------------------------------------------------------------ */

static volatile u32 bad_syscalls;
static void bad_syscall_callback(void) { ++bad_syscalls; }

static void events(void) {
  const u32 call = bios_open_event(0xF0000010u, 0x4000, EV_MODE_CALL, bad_syscall_callback);
  const u32 mark = bios_open_event(0xF0000010u, 0x4000, EV_MODE_MARK, 0);
  bios_enable_event(call);
  bios_enable_event(mark);
  system_call(4);
  mb[30] = bad_syscalls;
  mb[31] = (u32)test_event(mark) | (u32)test_event(mark) << 1;
  close_event(call);
  close_event(mark);

  const u32 user = bios_open_event(0xF3000001u, 0x20, EV_MODE_MARK, 0);
  bios_enable_event(user);
  deliver_event(0xF3000001u, 0x20);
  deliver_event(0xF3000001u, 0x40); /* another spec: not this event's */
  u32 bits = (u32)test_event(user);
  deliver_event(0xF3000001u, 0x20);
  undeliver_event(0xF3000001u, 0x20);
  bits |= (u32)!test_event(user) << 1;
  close_event(user);
  bits |= (u32)close_event(0x12345678u) << 2;
  mb[32] = bits;
}

/* ---- Exceptions -------------------------------------------------------------------------- */

static volatile u32 unresolved_calls, hook_epc;

/* The program's A(40h): records the exception and moves the saved EPC past the fault. */
static void catch_unresolved(void) {
  volatile u32 *t = current_tcb();
  mb[41] = t[38] & 0xFF;
  mb[42] = t[34];
  t[34] += 4;
}

/* An A(40h) that only counts: the exit hook takes the exception. */
static void count_unresolved(void) { ++unresolved_calls; }

static u32 exit_buffer[12];
static u32 hook_stack[256];

/* The exit hook: entered with v0 = 1 and the exception in force, left by ReturnFromException. */
static void hook_entry(void) {
  volatile u32 *t = current_tcb();
  const u32 code = (t[38] >> 2) & 0x1F;
  if (code == 0) {
    I_STAT = 0; /* nothing of the program's is interrupting */
  } else {
    mb[44] = t[38] & 0xFF;
    hook_epc = t[34];
    t[34] += 4;
  }
  return_from_exception();
}

static void exceptions(void) {
  void **a0 = (void **)0x80000200u;
  void *kernel_a40 = a0[0x40];
  a0[0x40] = catch_unresolved;
  mb[40] = fault_load();

  a0[0x40] = count_unresolved;
  u32 gp;
  __asm__ volatile("move %0, $gp" : "=r"(gp));
  exit_buffer[0] = (u32)hook_entry;
  exit_buffer[1] = (u32)&hook_stack[254];
  exit_buffer[11] = gp;
  enter_critical();
  hook_entry_int(exit_buffer);
  exit_critical();
  mb[43] = fault_store();
  enter_critical();
  reset_entry_int();
  exit_critical();
  a0[0x40] = kernel_a40;
  mb[45] = unresolved_calls;
  mb[46] = current_tcb()[0];
  mb[47] = hook_epc - (u32)fault_store;

  const u32 first = (u32)enter_critical();
  const u32 second = (u32)enter_critical();
  mb[50] = first << 4 | second;
  exit_critical();
  mb[51] = sr() & 0x401;
}

/* ---- Threads ----------------------------------------------------------------------------- */

static volatile u32 thread_runs;
static u32 thread_stack[256];

/* Runs three times; the third run returns, which ends the thread on this machine (its r31 is
 * 0), and the run loop goes back to the thread that changed to it. */
static void thread_body(void) {
  for (u32 i = 0; i < 2; ++i) {
    ++thread_runs;
    change_thread(0xFF000000u); /* back to the program's first thread */
  }
  ++thread_runs;
}

static void threads(void) {
  u32 gp;
  __asm__ volatile("move %0, $gp" : "=r"(gp));
  const u32 th = open_thread((u32)thread_body, (u32)&thread_stack[254], gp);
  mb[60] = th;
  mb[61] = (u32)change_thread(th);
  mb[62] = thread_runs;
  change_thread(th);
  mb[63] = thread_runs;
  change_thread(th);
  mb[64] = ((u32)current_tcb() == *(volatile u32 *)0x80000110) | thread_runs << 4;
  mb[65] = (u32)close_thread(th);
  const u32 again = open_thread((u32)thread_body, (u32)&thread_stack[254], gp);
  mb[66] = again == th;
  close_thread(again);
}

int main(void) {
  start_up();
  pads();
  counters();
  events();
  exceptions();
  threads();
  mb[1] = 0xD0E0;
  return 0;
}
