/* Work for native runs of translated code: the interpreter benchmark's workload plus routines
 * that exercise calls, unaligned loads and stores (LWL/LWR/SWL/SWR), every load and store width,
 * multiplies and divides read back at once (the HI/LO interlock), branches of every kind with
 * work in their delay slots, the geometry coprocessor and device registers. The pass count is in
 * mailbox word 0; the results land in mailbox words 1-11. The program's data starts on a page of its own, so the
 * code pages are never written. */
#include "guest.h"
#include "interp_bench_work.h"

static volatile u32 nw_first_data __attribute__((aligned(4096), section(".data"))) = 1;

typedef struct {
  u8 pad;
  u32 value;
} __attribute__((packed)) Unaligned;

static u8 nw_bytes[64] __attribute__((aligned(4)));

static __attribute__((noinline)) u32 nw_unaligned(u32 seed) {
  Unaligned *u = (Unaligned *)(nw_bytes + 1);
  u32 acc = 0;
  for (u32 i = 0; i < 8; ++i) {
    u[i & 3].value = seed * (i + 3);
    acc += u[(i + 1) & 3].value;
    acc ^= (u32)(s8)nw_bytes[i * 5 & 63] + (u32)(s16)((u16)nw_bytes[i] << 8);
  }
  return acc;
}

static __attribute__((noinline)) u32 nw_muldiv(u32 a, u32 b) {
  s32 q = (s32)a / (s32)(b | 1);
  u32 r = a % (b | 3);
  long long p = (long long)(s32)a * (s32)b;
  unsigned long long up = (unsigned long long)a * b;
  return (u32)q + r + (u32)(p >> 32) + (u32)up + (u32)(up >> 32);
}

static __attribute__((noinline)) u32 nw_branches(u32 n) {
  u32 acc = 0;
  for (s32 i = -(s32)n; i < (s32)n; ++i) {
    if (i < 0) acc += 3;
    if (i >= 0) acc ^= (u32)i;
    if (i > 2) acc -= 1;
    if (i <= -2) acc += (u32)i << 2;
    if (i == 5) acc *= 7;
    if (i != 5) acc += 1;
  }
  return acc;
}

static __attribute__((noinline)) u32 nw_gte(u32 x) {
  u32 out;
  /* Square of an 8.4 vector through the GTE's SQR command, then read back MAC1. */
  __asm__ volatile(
      "mtc2 %1, $9\n\t"
      "mtc2 %1, $10\n\t"
      "mtc2 %1, $11\n\t"
      "nop\n\t"
      "nop\n\t"
      ".word 0x4A000428\n\t" /* SQR */
      "mfc2 %0, $25\n\t"
      "nop\n\t"
      : "=r"(out)
      : "r"(x & 0x7FF));
  return out;
}

static __attribute__((noinline)) u32 nw_call_chain(u32 depth, u32 v) {
  if (depth == 0) return v + 1;
  return nw_call_chain(depth - 1, v * 3) ^ depth;
}

/* Device registers: timer 2's counter moves with the clock, its target is written and read back. */
static __attribute__((noinline)) u32 nw_device(u32 v) {
  volatile u32 *timer2 = (volatile u32 *)0x1F801120;
  u32 before = timer2[0];
  timer2[2] = v & 0xFFFF;
  u32 target = timer2[2];
  return (timer2[0] - before) + target;
}

/* Bounded waits on a bit of timer 2's counter, the shape of a device poll (the read, its delay
 * slot, the word that waits for the value, the loop's branch), a word read and a halfword one.
 * The register's address comes from RAM, so this routine holds no "lui 0x1F80". */
static volatile u32 *volatile nw_timer2 = (volatile u32 *)0x1F801120;
static __attribute__((noinline)) u32 nw_poll(u32 n) {
  volatile u32 *count = nw_timer2;
  volatile u16 *half = (volatile u16 *)count;
  u32 seen = 0;
  for (u32 i = 0; i < n; ++i) {
    u32 k = 300;
    while ((count[0] & 0x20u) == 0 && --k) {
    }
    seen += k;
    while ((half[0] & 0x20u) != 0 && --k) {
    }
    seen = (seen << 1) + k;
  }
  return seen;
}

/* A RAM word read back by each pass right after the pass before stored it: the load waits for the
 * write queue to write the word. Timed by timer 2 (system clock). */
static volatile u32 nw_queued_word;
static __attribute__((noinline)) u32 nw_queued(u32 n) {
  volatile u32 *timer2 = nw_timer2;
  const u32 before = timer2[0];
  for (u32 i = 0; i < n; ++i) nw_queued_word = nw_queued_word + i;
  return (timer2[0] - before) & 0xFFFFu;
}

int main(void) {
  const u32 passes = GUEST_MAILBOX[0];
  GUEST_MAILBOX[1] = ib_run(passes);
  GUEST_MAILBOX[2] = nw_unaligned(passes + 0x1234567);
  GUEST_MAILBOX[3] = nw_muldiv(0x87654321u + passes, 12345);
  GUEST_MAILBOX[4] = nw_branches(passes + 7);
  GUEST_MAILBOX[5] = nw_gte(passes + 100);
  GUEST_MAILBOX[6] = nw_call_chain(6, passes);
  GUEST_MAILBOX[7] = nw_first_data;
  GUEST_MAILBOX[8] = nw_device(passes * 77);
  GUEST_MAILBOX[9] = nw_queued(200 + passes);
  GUEST_MAILBOX[10] = nw_queued_word;
  GUEST_MAILBOX[11] = nw_poll(4);
  return 0;
}
