/* Two guest threads that hand control back and forth through ChangeThread (SYSCALL a0=3), with
 * the kernel's thread structures built by the program itself. The mailbox logs the order. */
#include "irq_common.h"

#define PCB 0x80000200u
#define TCB_BASE 0x80000300u
#define TCB(n) (TCB_BASE + 192u * (n))
#define W(a) (*(volatile u32 *)(a))

static u32 stack_b[512];

static void log_word(u32 v) {
  volatile u32 *mb = GUEST_MAILBOX;
  mb[1 + mb[0]] = v;
  mb[0] = mb[0] + 1;
}

static void thread_b(void) {
  for (u32 i = 0; i < 3; i++) {
    log_word(0xB0 + i);
    if (i < 2) change_thread(TCB(0));
  }
  /* Returning ends this thread: its r31 is 0. */
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  for (int i = 0; i < 16; i++) mb[i] = 0;
  for (u32 a = TCB_BASE; a < TCB(4); a += 4) W(a) = 0;
  W(0x80000108) = PCB;
  W(0x80000110) = TCB_BASE;
  W(0x80000114) = 4 * 192;
  W(TCB(0)) = 0x4000;
  W(TCB(1)) = 0x4000;
  W(TCB(2)) = 0x1000;
  W(TCB(1) + 0x0C + 4 * 28) = (u32)&stack_b[508];   /* r29 */
  W(TCB(1) + 0x0C + 4 * 30) = 0;                    /* r31 */
  W(TCB(1) + 0x88) = (u32)thread_b;                 /* resume PC */
  W(PCB) = TCB(0);

  change_thread(TCB(0));   /* to itself: a no-op */
  for (u32 i = 0; i < 3; i++) {
    log_word(0xA0 + i);
    change_thread(TCB(1));
  }
  log_word(0xEE);
  return (int)mb[0];
}
