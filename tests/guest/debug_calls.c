/* Debug-probe test program: known call targets and self-modified code.
 *   - writes a two-instruction function (jr ra / addiu v0, a0, imm) into low RAM at 0x8000F000
 *     and calls it through a register 5 times with imm 1, then rewrites the immediate to 0x100
 *     and calls it 3 more times: a jump into the kernel area ends every interpreted run, so each
 *     call reaches the dispatcher;
 *   - calls twice() through a register 4 times (a JALR from the program's own text).
 * Mailbox: [0] the patched function's address, [1] the sum of the 8 patched calls (5 x (n + 1)
 * and 3 x (n + 0x100) for n = 0..7), [2] twice()'s address, [3] the sum of its 4 calls. */
#include "guest.h"

#define PATCHED ((volatile u32 *)0x8000F000u)

typedef u32 (*Fn)(u32);

__attribute__((noinline)) static u32 twice(u32 x) { return x * 2; }

static void write_function(u32 imm) {
  PATCHED[0] = 0x03E00008u;         /* jr ra */
  PATCHED[1] = 0x24820000u | imm;   /* addiu v0, a0, imm (delay slot) */
}

int main(void) {
  volatile Fn patched = (Fn)0x8000F000u;
  volatile Fn call = twice;
  u32 sum = 0, n = 0;
  write_function(1);
  for (; n < 5; ++n) sum += patched(n);
  write_function(0x100);
  for (; n < 8; ++n) sum += patched(n);
  u32 doubled = 0;
  for (u32 i = 1; i <= 4; ++i) doubled += call(i);
  GUEST_MAILBOX[0] = 0x8000F000u;
  GUEST_MAILBOX[1] = sum;
  GUEST_MAILBOX[2] = (u32)twice;
  GUEST_MAILBOX[3] = doubled;
  return 0;
}
