/* VBlank waits spinning in the kernel area, as the kernel's event wait does: wait loops copied
 * below 64 KiB (physical 0xE000) and called through a pointer, polling a word the interrupt handler
 * (kernel_wait_irq.S) writes. Every pass of a loop is a control transfer to a kernel-area address.
 * Loop A branches back to its own head; loop B stores into its own code on every pass (the first
 * store rewrites the word after its load); loop C goes through a second block; loop D waits two
 * VBlanks, and the handler rewrites its pass count's increment at the first. Each loop counts its
 * passes and leaves the count in the word 0x100 + 4 x its index. A to C poll the VBlank count,
 * D mailbox word 8 (the count, copied by the handler at every VBlank that rewrites nothing).
 * Loop E counts nothing, so that a pass leaves every register and the load-delay state as it found
 * them (the kernel's own event wait is such a loop): it waits two VBlanks with interrupts enabled,
 * then, with SR.IEc clear and I_MASK zero, for the host's frame routine to change mailbox word 9
 * (only when that routine has set word 10: a run without one skips the wait).
 *
 * Mailbox words: [4] VBlanks, [5] the sum of the counts A to C returned, [6] and [7] the address
 * and word the handler stores at the next VBlank, [8] the handler's copy of the count, [9] and
 * [10] the host frame routine's words. */
#include "irq_common.h"

#define KBASE 0x8000E000u

static const u32 wait_code[] = {
    /* A (0x00) */
    0x00004821, /* addu  t1, zero, zero */
    0x8C820000, /* lw    v0, 0(a0)        the VBlank count */
    0x25290001, /* addiu t1, t1, 1        in the load's shadow */
    0x1045FFFD, /* beq   v0, a1, -3       back while the count is the old one */
    0x00A01021, /* addu  v0, a1, zero     the value the load reads while waiting */
    0x03E00008, /* jr    ra */
    0xACC90100, /* sw    t1, 0x100(a2) */
    0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* B (0x40) */
    0x00004821, /* addu  t1, zero, zero */
    0x8C820000, /* lw    v0, 0(a0) */
    0x25290001, /* addiu t1, t1, 1        rewritten with a3 by the store below */
    0xACC70048, /* sw    a3, 0x48(a2) */
    0x1045FFFC, /* beq   v0, a1, -4 */
    0x00A01021, /* addu  v0, a1, zero */
    0x03E00008, /* jr    ra */
    0xACC90104, /* sw    t1, 0x104(a2) */
    0, 0, 0, 0, 0, 0, 0, 0,
    /* C (0x80) */
    0x00004821, /* addu  t1, zero, zero */
    0x8C820000, /* lw    v0, 0(a0) */
    0x08003828, /* j     KBASE + 0xA0 */
    0x25290001, /* addiu t1, t1, 1 */
    0, 0, 0, 0,
    0x1045FFF8, /* beq   v0, a1, -8       (KBASE + 0xA0) back to C's load */
    0x00A01021, /* addu  v0, a1, zero */
    0x03E00008, /* jr    ra */
    0xACC90108, /* sw    t1, 0x108(a2) */
    0, 0, 0, 0,
    /* D (0xC0) */
    0x00004821, /* addu  t1, zero, zero */
    0x8C820000, /* lw    v0, 0(a0)        mailbox word 8, 0 until the second VBlank */
    0x25290001, /* addiu t1, t1, 1        rewritten by the handler at the first */
    0x1040FFFD, /* beq   v0, zero, -3 */
    0x00001021, /* addu  v0, zero, zero   the value the load reads while waiting */
    0x03E00008, /* jr    ra */
    0xACC9010C, /* sw    t1, 0x10C(a2) */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* E (0x140) */
    0x8C820000, /* lw    v0, 0(a0) */
    0x00000000, /* nop */
    0x1045FFFD, /* beq   v0, a1, -3       back to E's load */
    0x00A01021, /* addu  v0, a1, zero     the value the load reads while waiting */
    0x03E00008, /* jr    ra */
    0x00000000, /* nop */
};

typedef u32 (*wait_fn)(volatile u32 *count, u32 old, volatile u32 *base, u32 word);

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  for (int i = 0; i < 8; i++) mb[i] = 0;
  mb[3] = 1;
  volatile u32 *k = (volatile u32 *)KBASE;
  for (u32 i = 0; i < sizeof wait_code / 4; i++) k[i] = wait_code[i];
  irq_install();
  MMIO32(0x1F801070) = 0; /* acknowledge everything */
  MMIO32(0x1F801074) = 1; /* VBlank only */
  set_sr(0x401);          /* IEc + IM2 */
  u32 sum = 0;
  for (int round = 0; round < 2; round++) {
    for (u32 off = 0; off < 0xC0; off += 0x40) {
      const wait_fn w = (wait_fn)(KBASE + off);
      sum += w(&mb[4], mb[4], k, 0x25290002u); /* a3: addiu t1, t1, 2 */
    }
  }
  const wait_fn e = (wait_fn)(KBASE + 0x140);
  for (int i = 0; i < 2; i++) e(&mb[4], mb[4], k, 0);
  mb[8] = 0;
  mb[7] = 0x25290003u; /* addiu t1, t1, 3 */
  mb[6] = KBASE + 0xC8;
  ((wait_fn)(KBASE + 0xC0))(&mb[8], 0, k, 0);
  set_sr(0);
  if (mb[10]) {
    MMIO32(0x1F801074) = 0;
    e(&mb[9], mb[9], k, 0);
  }
  mb[5] = sum;
  return (int)mb[4];
}
