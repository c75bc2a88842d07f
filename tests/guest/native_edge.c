/* Work for the hand-overs of translated code to the interpreter's step: loads and stores whose
 * base moves between main RAM and the scratchpad, stores into a page of executed code, device
 * reads of a running counter, multiplies and divides read back across many device deadlines
 * (also in a run that a step entered, and at set distances inside one run), code rewritten
 * between calls, a loop whose stores cross from a data page into a page of executed code, and
 * the same loops again with timer 2 interrupting them. The pass count is in mailbox word 0;
 * the results land in words 1-7, the interrupts taken in word 8. */
#include "guest.h"

#define I_STAT MMIO32(0x1F801070u)
#define I_MASK MMIO32(0x1F801074u)
#define T2_COUNT MMIO32(0x1F801120u)
#define T2_MODE MMIO32(0x1F801124u)
#define T2_TARGET MMIO32(0x1F801128u)

void ne_irq_entry(void);
void ne_set_sr(u32 v);
u32 ne_stall(u32 n, u32 x);
u32 ne_hilo(u32 n, u32 x);
/* Four words on a page of code, and the routine there that runs before each store to them: the
 * stores take the bus (the page holds executed code). */
extern volatile u32 ne_text_words[4];
void ne_touch(void);

static u32 ne_data[64] __attribute__((aligned(4096)));

/* The routine on a page of its own whose second word each round rewrites, then calls: the first
 * store finds the page plain data, every later one a page of executed code. */
u32 ne_patched(void);
static __attribute__((noinline)) u32 ne_selfmod(u32 n) {
  volatile u32 *words = (volatile u32 *)ne_patched;
  u32 acc = 0;
  for (u32 i = 0; i < n; ++i) {
    words[1] = 0x24020000u | (i & 0x7FFFu); /* addiu v0, zero, i */
    acc = acc * 3 + ne_patched();
  }
  return acc;
}

/* One loop copies fourteen words that cross from a page that never holds code into the page of
 * ne_walk_code, which ran before: inside one stretch of the loop its stores find the data page
 * first, then the executed code page, where each store must take the bus, which drops the
 * page's marks. The routine written there (two words) then runs, and only its words stay
 * marked. */
extern volatile u32 ne_walk_lead[], ne_walk_code[];
static u32 ne_walk_src[16];
static __attribute__((noinline)) u32 ne_walk(u32 r) {
  for (u32 i = 0; i < 14; ++i) ne_walk_src[i] = i < 6 ? r + i : 0;
  ne_walk_src[6] = 0x03E00008u;                 /* jr ra */
  ne_walk_src[7] = 0x24020000u | (r & 0x7FFFu); /* addiu v0, zero, r */
  volatile u32 *dst = ne_walk_lead;
  for (u32 i = 0; i < 14; ++i) dst[i] = ne_walk_src[i];
  return ((u32(*)(void))ne_walk_code)();
}

/* Every eighth round works on the scratchpad instead of RAM, every 32nd also stores into the
 * code page. */
static __attribute__((noinline)) u32 ne_mixed(u32 n, u32 seed) {
  u32 acc = seed;
  for (u32 i = 0; i < n; ++i) {
    volatile u8 *base = (i & 7) == 7 ? (volatile u8 *)0x1F800000u : (volatile u8 *)ne_data;
    volatile u32 *w = (volatile u32 *)base;
    volatile u16 *h = (volatile u16 *)(base + 128);
    w[i & 31] = acc;
    h[i & 15] = (u16)(acc >> 5);
    base[160 + (i & 15)] = (u8)acc;
    acc = acc * 5 + w[(i + 3) & 31] + h[(i + 1) & 15] + (u32)(s8)base[160 + ((i + 7) & 15)];
    if ((i & 31) == 31) {
      ne_touch();
      ne_text_words[i & 3] = acc;
    }
  }
  return acc ^ ne_text_words[1];
}

/* A RAM load, then in the same straight run a load whose base is the scratchpad every eighth
 * round (picked without a branch): the second load hands over to the step after the first one
 * changed the load-delay words. */
static __attribute__((noinline)) u32 ne_loadbail(u32 n) {
  u32 acc = 0;
  const u32 ram = (u32)(ne_data + 32), pad = 0x1F800040u;
  for (u32 i = 0; i < n; ++i) {
    const u32 a = ne_data[i & 15];
    const u32 m = 0u - (u32)((i & 7) == 7);
    const volatile u32 *p = (const volatile u32 *)(ram ^ (m & (ram ^ pad)));
    acc = (acc << 1) + a + p[i & 7] + i;
  }
  return acc;
}

/* Timer 2 read in a loop: each read is the step's, at the exact cycle. */
static __attribute__((noinline)) u32 ne_device(u32 n) {
  u32 acc = 0;
  for (u32 i = 0; i < n; ++i) acc = (acc << 1) + (T2_COUNT & 0xFFFFu) + i;
  return acc;
}

/* Bounded waits on a timer 2 bit, the shape of a device poll: each pass steps only the read
 * and the word that waits for its value; the loop's branch is the run's. */
static __attribute__((noinline)) u32 ne_poll(u32 n) {
  u32 seen = 0;
  for (u32 i = 0; i < n; ++i) {
    u32 k = 400;
    while ((T2_COUNT & 0x40u) == 0 && --k) {
    }
    seen += k;
    while ((T2_COUNT & 0x40u) != 0 && --k) {
    }
    seen = (seen << 1) + k;
  }
  return seen;
}

/* Multiplies read back at once and a divide read in the next round, over many deadlines. */
static __attribute__((noinline)) u32 ne_muldiv(u32 n, u32 x) {
  u32 acc = x, q = 1;
  for (u32 i = 0; i < n; ++i) {
    acc = acc * 0x9E3779B1u + q;
    q = (acc >> 3) / ((i & 255) | 3);
  }
  return acc + q;
}

static u32 ne_round(u32 passes, u32 seed) {
  u32 r = ne_mixed(passes * 40, seed);
  r ^= ne_device(passes * 8);
  r += ne_loadbail(passes * 40);
  r ^= ne_poll(passes * 6);
  r += ne_muldiv(passes * 300, r);
  r -= ne_hilo(passes * 60, r);
  return r ^ ne_stall(passes * 300, r);
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  const u32 passes = mb[0];
  for (int i = 1; i < 9; ++i) mb[i] = 0;
  T2_MODE = 0; /* system clock, free running */
  mb[1] = ne_round(passes, 0x1234567u);
  mb[2] = ne_round(passes, 0x7654321u);

  /* The same with timer 2 interrupting every 1,500 cycles. */
  const u32 a = (u32)ne_irq_entry;
  volatile u32 *vec = (volatile u32 *)0x80000080u;
  vec[0] = 0x3C1A0000u | ((a + 0x8000u) >> 16); /* lui k0, hi */
  vec[1] = 0x275A0000u | (a & 0xFFFFu);         /* addiu k0, k0, lo */
  vec[2] = 0x03400008u;                         /* jr k0 */
  vec[3] = 0;
  I_STAT = 0;
  I_MASK = 1u << 6;
  T2_TARGET = 1500;
  T2_MODE = 0x0058u; /* reset at target, interrupt at target, repeated */
  ne_set_sr(0x401);
  mb[3] = ne_round(passes, 0x2468ACEu);
  ne_set_sr(0);
  T2_MODE = 0;
  I_MASK = 0;
  mb[4] = ne_text_words[0] + ne_text_words[2];
  mb[5] = ne_data[3] + ((volatile u32 *)0x1F800000u)[5];
  mb[6] = ne_selfmod(passes * 4);
  mb[7] = ((u32(*)(void))ne_walk_code)();
  mb[7] += ne_walk(passes + 11);
  return 0;
}
