/* Calls whose callee leaves for kernel code, as a game's calls of kernel functions do: a routine of
 * the program's own (called by a call, so that its translated form runs as a nested call) calls a
 * stub that jumps through t2 into a routine copied below 64 KiB (the kernel's area, which stays
 * interpreted); that routine returns through ra to the caller. The stub is called directly (JAL)
 * and through a pointer (JALR), in a loop whose work lives across the calls in callee-saved
 * registers. Kernel code calls the routine (a second routine below 64 KiB, called by main, as the
 * boot ROM calls a program), so that a call the routine's native form left in the middle would
 * end that kernel call as if it had returned. The pass count is in mailbox word 0; the results land in words 1 and 2, and words 3-5
 * name main, the caller and the stub (the addresses a longer run's dispatcher would record). */
#include "guest.h"

#define KROUTINE 0x8000E000u

/* The program's data starts on a page of its own, so its code pages are never written. */
static volatile u32 nc_first_data __attribute__((aligned(4096), section(".data"))) = 1;

static const u32 kernel_routine[] = {
    0x00851021, /* addu  v0, a0, a1 */
    0x00021040, /* sll   v0, v0, 1 */
    0x03E00008, /* jr    ra */
    0x24420003, /* addiu v0, v0, 3 */
};

/* u32 kcall(u32 n, fn, u32 (*routine)(u32, fn)): calls routine(n, fn) with JALR and returns its result. */
#define KCALL 0x8000E100u
static const u32 kernel_call[] = {
    0x27BDFFE8, /* addiu sp, sp, -24 */
    0xAFBF0010, /* sw    ra, 16(sp) */
    0x00C0F809, /* jalr  a2 */
    0x00000000, /* nop */
    0x8FBF0010, /* lw    ra, 16(sp) */
    0x00000000, /* nop */
    0x03E00008, /* jr    ra */
    0x27BD0018, /* addiu sp, sp, 24 */
};

/* u32 nc_stub(u32 a, u32 b): the kernel call stub's shape (jr t2, a function number in the slot). */
__asm__(".text\n.set push\n.set noreorder\n.globl nc_stub\nnc_stub:\n"
        "  lui   $t2, 0x8000\n  ori   $t2, $t2, 0xE000\n  jr    $t2\n  li    $t1, 0x3F\n.set pop\n");
u32 nc_stub(u32 a, u32 b);

static __attribute__((noinline)) u32 nc_caller(u32 n, u32 (*fn)(u32, u32)) {
  u32 acc = 0x1234;
  for (u32 i = 0; i < n; ++i) {
    acc = nc_stub(acc, i) ^ (acc >> 3);
    acc += fn(i, acc);
  }
  return acc;
}

int main(void) {
  const u32 passes = GUEST_MAILBOX[0];
  for (u32 i = 0; i < sizeof kernel_routine / 4; ++i) ((volatile u32 *)KROUTINE)[i] = kernel_routine[i];
  for (u32 i = 0; i < sizeof kernel_call / 4; ++i) ((volatile u32 *)KCALL)[i] = kernel_call[i];
  u32 (*volatile fp)(u32, u32) = nc_stub;
  u32 (*kcall)(u32, u32 (*)(u32, u32), u32 (*)(u32, u32 (*)(u32, u32))) = (void *)KCALL;
  GUEST_MAILBOX[1] = kcall(passes * 8, fp, nc_caller);
  GUEST_MAILBOX[2] = kcall(passes + 1, fp, nc_caller);
  GUEST_MAILBOX[3] = (u32)main;
  GUEST_MAILBOX[4] = (u32)nc_caller;
  GUEST_MAILBOX[5] = (u32)nc_stub;
  GUEST_MAILBOX[6] = nc_first_data;
  return 0;
}
