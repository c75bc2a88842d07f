/* corvael boot ROM kernel: exception handling, the A0h/B0h/C0h functions a simple program needs,
 * events, and the boot sequence (disc boot through the CD-ROM drive, else the built-in demo).
 * Runs from low RAM; the reset stub in reset.S copied it there. */
#include <stdarg.h>

#include "rom_defs.h"

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef unsigned char u8;

#define MMIO32(a) (*(volatile u32 *)(a))
#define MMIO16(a) (*(volatile u16 *)(a))
#define MMIO8(a) (*(volatile u8 *)(a))

#define I_STAT MMIO32(0x1F801070)
#define I_MASK MMIO32(0x1F801074)

/* ---- Saved registers of the interrupted code (reset.S fills and restores it) ---------------- */
/* Word layout: r0..r31 at 0..31 (k0/k1 unused), HI 32, LO 33, SR 34, CAUSE 35, EPC 36. */
u32 exception_frame[40];

void tty_putchar(int c);
void kernel_exec_program(u32 entry, u32 gp, u32 sp);

/* ---- Text output ------------------------------------------------------------------------- */

static int k_putchar(int c) { return c; } /* B0h:3Dh itself: the character leaves through the host's TTY */

static int k_puts(const char *s) {
  if (!s) s = "<NULL>";
  while (*s) tty_putchar(*s++);
  tty_putchar('\n');
  return 1;
}

/* printf as the console's kernel has it (kernelbios.md, A(3Fh)): the escapes c, s, d/i/D, u/U,
 * o/O, p/x/X and n, with the prefixes '+', ' ', width and .precision (digits or '*'), '-', '#',
 * '0', 'h', 'l' and 'L'. There are no floating-point escapes: the console's printf knows octal,
 * decimal and hex only, and prints any other escape letter as it stands. */
static u32 printed; /* characters written by the printf in progress, for %n */

static void out(int c) {
  tty_putchar(c);
  ++printed;
}

static void pad(int n, int c) {
  while (n-- > 0) out(c);
}

/* One field: prefix (sign or 0x), then the body of len characters, padded to width. */
static void field(const char *prefix, const char *body, int len, int width, int left, int zero) {
  int plen = 0;
  while (prefix[plen]) ++plen;
  const int fill = width - plen - len;
  if (!left && !zero) pad(fill, ' ');
  for (int i = 0; i < plen; ++i) out(prefix[i]);
  if (!left && zero) pad(fill, '0');
  for (int i = 0; i < len; ++i) out(body[i]);
  if (left) pad(fill, ' ');
}

static void k_vprintf(const char *fmt, va_list ap) {
  printed = 0;
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      out(*fmt);
      continue;
    }
    ++fmt;
    int left = 0, zero = 0, alt = 0, sign = 0, width = 0, prec = -1, half = 0;
    for (;; ++fmt) {
      if (*fmt == '-') left = 1;
      else if (*fmt == '0') zero = 1;
      else if (*fmt == '#') alt = 1;
      else if (*fmt == '+') sign = '+';
      else if (*fmt == ' ') { if (!sign) sign = ' '; }
      else break;
    }
    if (*fmt == '*') {
      width = va_arg(ap, int);
      if (width < 0) { left = 1; width = -width; } /* negative: ending spaces */
      ++fmt;
    } else {
      while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
    }
    if (*fmt == '.') {
      ++fmt;
      prec = 0;
      if (*fmt == '*') { prec = va_arg(ap, int); ++fmt; }
      else while (*fmt >= '0' && *fmt <= '9') prec = prec * 10 + (*fmt++ - '0');
    }
    for (;; ++fmt) {
      if (*fmt == 'h') half = 1;
      else if (*fmt == 'l' || *fmt == 'L') half = 0;
      else break;
    }
    if (left) zero = 0;
    char buf[16];
    const char *prefix = "";
    int n = 0;
    switch (*fmt) {
      case 'c':
        buf[0] = (char)va_arg(ap, int);
        field("", buf, 1, width, left, 0);
        break;
      case 's': {
        const char *str = va_arg(ap, const char *);
        if (!str) str = "<NULL>";
        int len = 0;
        while (str[len] && (prec < 0 || len < prec)) ++len;
        field("", str, len, width, left, 0);
        break;
      }
      case 'd': case 'i': case 'D': case 'u': case 'U': case 'o': case 'O': case 'x': case 'X':
      case 'p': {
        const char c = *fmt;
        u32 v = va_arg(ap, u32);
        /* 'h' sign-expands the halfword, also for the unsigned escapes. */
        if (half && c >= 'a') v = (u32)(s32)(short)v;
        const int is_signed = c == 'd' || c == 'i' || c == 'D';
        const u32 base = (c == 'o' || c == 'O') ? 8 : (c == 'x' || c == 'X' || c == 'p') ? 16 : 10;
        const char *digits = c == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        int neg = is_signed && (s32)v < 0;
        if (neg) v = (u32)-(s32)v;
        char rev[12];
        int m = 0;
        do {
          rev[m++] = digits[v % base];
          v /= base;
        } while (v);
        while (m < prec && m < 11) rev[m++] = '0';
        if (base == 8 && alt && rev[m - 1] != '0') rev[m++] = '0';
        while (m) buf[n++] = rev[--m];
        if (neg) prefix = "-";
        else if (is_signed && sign == '+') prefix = "+";
        else if (is_signed && sign == ' ') prefix = " ";
        else if (base == 16 && alt) prefix = c == 'X' ? "0X" : "0x";
        field(prefix, buf, n, width, left, zero && prec < 0);
        break;
      }
      case 'n':
        if (half) *va_arg(ap, short *) = (short)printed;
        else *va_arg(ap, u32 *) = printed;
        break;
      case '%': out('%'); break;
      case 0: return;
      default: out('%'); out(*fmt); break;
    }
  }
}

static int k_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  k_vprintf(fmt, ap);
  va_end(ap);
  return (int)printed;
}

/* ---- Memory and strings ------------------------------------------------------------------ */

static void *k_memcpy(void *dst, const void *src, u32 n) {
  u8 *d = dst;
  const u8 *s = src;
  if (!d || !s) return 0;
  while (n--) *d++ = *s++;
  return dst;
}

static void *k_memset(void *dst, int c, u32 n) {
  u8 *d = dst;
  if (!d) return 0;
  while (n--) *d++ = (u8)c;
  return dst;
}

static int k_memcmp(const void *a, const void *b, u32 n) {
  const u8 *x = a, *y = b;
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x - *y;
  return 0;
}

static u32 k_strlen(const char *s) {
  u32 n = 0;
  if (!s) return 0;
  while (s[n]) ++n;
  return n;
}

static int k_strcmp(const char *a, const char *b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  while (*a && *a == *b) ++a, ++b;
  return (u8)*a - (u8)*b;
}

static int k_strncmp(const char *a, const char *b, u32 n) {
  for (; n; --n, ++a, ++b) {
    if (*a != *b) return (u8)*a - (u8)*b;
    if (!*a) return 0;
  }
  return 0;
}

static char *k_strcpy(char *d, const char *s) {
  char *r = d;
  if (!d || !s) return 0;
  while ((*d++ = *s++)) {}
  return r;
}

/* ---- Events ------------------------------------------------------------------------------ */
/* Status words as the console's kernel keeps them: 0x1000 disabled, 0x2000 enabled and waiting,
 * 0x4000 occurred. Mode 0x1000 calls the function at delivery, 0x2000 only marks the event. */

#define EVENT_COUNT 16
#define EV_FREE 0
#define EV_DISABLED 0x1000
#define EV_ENABLED 0x2000
#define EV_READY 0x4000
#define EV_CLASS_VBLANK 0xF2000003u

struct Event {
  u32 cls, spec, mode, status;
  void (*func)(void);
};
static struct Event events[EVENT_COUNT];
static volatile u32 vblank_count;

static u32 event_index(u32 handle) {
  if ((handle & 0xFFFF0000u) != 0xF1000000u) return EVENT_COUNT;
  u32 i = handle & 0xFFFF;
  return i < EVENT_COUNT && events[i].status != EV_FREE ? i : EVENT_COUNT;
}

static u32 k_open_event(u32 cls, u32 spec, u32 mode, void (*func)(void)) {
  for (u32 i = 0; i < EVENT_COUNT; ++i) {
    if (events[i].status == EV_FREE) {
      events[i].cls = cls;
      events[i].spec = spec;
      events[i].mode = mode;
      events[i].func = func;
      events[i].status = EV_DISABLED;
      return 0xF1000000u | i;
    }
  }
  return 0xFFFFFFFFu;
}

static int k_close_event(u32 h) {
  u32 i = event_index(h);
  if (i == EVENT_COUNT) return 0;
  events[i].status = EV_FREE;
  return 1;
}

static int k_enable_event(u32 h) {
  u32 i = event_index(h);
  if (i == EVENT_COUNT) return 0;
  if (events[i].status == EV_DISABLED) events[i].status = EV_ENABLED;
  return 1;
}

static int k_disable_event(u32 h) {
  u32 i = event_index(h);
  if (i == EVENT_COUNT) return 0;
  events[i].status = EV_DISABLED;
  return 1;
}

static int k_test_event(u32 h) {
  u32 i = event_index(h);
  if (i == EVENT_COUNT) return 0;
  if (events[i].status == EV_READY) {
    events[i].status = EV_ENABLED;
    return 1;
  }
  return 0;
}

static int k_wait_event(u32 h) {
  u32 i = event_index(h);
  if (i == EVENT_COUNT) return 0;
  volatile u32 *st = &events[i].status;
  if (*st != EV_ENABLED && *st != EV_READY) return 0;
  while (*st != EV_READY) {}
  *st = EV_ENABLED;
  return 1;
}

static void deliver_events(u32 cls) {
  for (u32 i = 0; i < EVENT_COUNT; ++i) {
    struct Event *e = &events[i];
    if (e->cls != cls || e->status != EV_ENABLED) continue;
    if (e->mode == 0x1000 && e->func) e->func();
    else e->status = EV_READY;
  }
}

/* ---- Exceptions -------------------------------------------------------------------------- */

/* The exit of an exception (B(18h) ResetEntryInt, B(19h) HookEntryInt): a setjmp buffer whose
 * ra, sp, fp, s0-s7 and gp the handler loads, with v0 = 1, once it has run to its end. The
 * default one returns from the exception (ReturnFromException, reset.S). */
struct ExitBuffer {
  u32 ra, sp, fp, s[8], gp;
};
void return_from_exception(void);
static struct ExitBuffer default_exit;
static struct ExitBuffer *exit_hook;

static struct ExitBuffer *k_reset_entry_int(void) {
  default_exit.ra = (u32)return_from_exception;
  default_exit.sp = EXCEPTION_STACK_TOP - 4;
  exit_hook = &default_exit;
  return &default_exit;
}

static void k_hook_entry_int(struct ExitBuffer *buffer) { exit_hook = buffer; }

/* B(5Bh) ChangeClearPAD(int) and C(0Ah) ChangeClearRCnt(t, flag): whether the kernel's pad and
 * card, timer and VBlank handlers acknowledge their interrupts and return from the exception
 * themselves (1, the power-on setting), or leave them to the program's exit hook (0).
 * ChangeClearRCnt answers the previous flag of t = 0..3 (timers, 3 = VBlank). */
static u32 clear_pad_flag = 1;
static u32 clear_rcnt_flag[4] = {1, 1, 1, 1};

static void k_change_clear_pad(u32 flag) { clear_pad_flag = flag; }

static u32 k_change_clear_rcnt(u32 t, u32 flag) {
  if (t > 3) return 0;
  const u32 old = clear_rcnt_flag[t];
  clear_rcnt_flag[t] = flag;
  return old;
}

/* A(40h) SystemErrorUnresolvedException as the kernel installs it: reports the exception and
 * hangs. Programs put their own in the A0h table (at 0x200, entry 40h) to catch crashes. */
static void k_unresolved_exception(void) {
  u32 cause, epc;
  __asm__ volatile("mfc0 %0, $13\n\tnop" : "=r"(cause));
  __asm__ volatile("mfc0 %0, $14\n\tnop" : "=r"(epc));
  k_printf("boot ROM: unresolved exception %u (cause %08x) at EPC %08x\n", (cause >> 2) & 0x1F,
           cause, epc);
  for (;;) {}
}

/* An interrupt with a program's exit hook installed: the kernel's VBlank, timer and pad
 * handlers run first and, where their ChangeClear flag is set, acknowledge and return from the
 * exception; what they leave goes to the hook. */
static __attribute__((noinline)) struct ExitBuffer *hooked_interrupt(u32 pending) {
  if (pending & 1) {
    ++vblank_count;
    deliver_events(EV_CLASS_VBLANK);
    if (clear_rcnt_flag[3]) {
      I_STAT = ~1u;
      return 0;
    }
  }
  for (u32 t = 0; t < 3; ++t) {
    if ((pending & (0x10u << t)) && clear_rcnt_flag[t]) {
      I_STAT = ~(0x10u << t);
      return 0;
    }
  }
  if ((pending & 0x80) && clear_pad_flag) {
    I_STAT = ~0x80u;
    return 0;
  }
  return exit_hook;
}

/* The exception's handling: 0 returns from it at once, else the exit to take (the hook, or
 * A(40h) for an exception no handler takes). */
struct ExitBuffer *kernel_exception(u32 *frame) {
  u32 cause = frame[35];
  u32 code = (cause >> 2) & 0x1F;
  if (code == 0) { /* interrupt */
    u32 pending = I_STAT & I_MASK;
    if (exit_hook != &default_exit) return hooked_interrupt(pending);
    /* No program takes interrupts: the kernel acknowledges every source. */
    if (pending & 1) {
      ++vblank_count;
      I_STAT = ~1u;
      deliver_events(EV_CLASS_VBLANK);
    }
    if (pending & ~1u) I_STAT = ~(pending & ~1u);
    return 0;
  }
  if (code == 8) { /* SYSCALL: a0 = 1 enter, 2 leave the critical section */
    u32 a0 = frame[4];
    frame[36] += 4;
    if (a0 == 1) {
      frame[2] = (frame[34] & 0x4) ? 1 : 0; /* were interrupts enabled? */
      frame[34] &= ~0x404u;
    } else if (a0 == 2) {
      frame[34] |= 0x404u;
    }
    return 0;
  }
  /* Any other exception leaves for A(40h) through the table, so that a program's own handler
   * runs (on the exception stack, with the interrupted code's gp, the exception in force). */
  extern void *a0_table[];
  static struct ExitBuffer unresolved_exit;
  unresolved_exit.ra = (u32)a0_table[0x40];
  unresolved_exit.sp = EXCEPTION_STACK_TOP - 4;
  unresolved_exit.gp = frame[28];
  return &unresolved_exit;
}

/* An A0h/B0h/C0h number the ROM does not serve: report it and answer -1. */
extern void *a0_table[], *b0_table[], *c0_table[];
int kernel_unserved(void **table, u32 number) {
  const char *t = table == a0_table ? "A0" : table == b0_table ? "B0" : "C0";
  k_printf("boot ROM: unserved call %s:%02X\n", t, number);
  return -1;
}

/* ---- Call tables ------------------------------------------------------------------------- */

static void k_enter_critical_stub(void) {}

/* A(3Bh) getchar: read(0, buf, 1) on the TTY, ANDed with 7Fh (kernelbios.md). The machine has
 * no TTY input, so the read delivers no byte and the answer is the empty buffer's 0. */
static int k_getchar(void) { return 0; }

/* A(44h) FlushCache (reset.S): invalidates the instruction cache. */
void k_flush_cache(void);

/* The A0h table sits at 0x200, where programs find and patch it (reset.S places the section). */
void *a0_table[A0_COUNT] __attribute__((section(".kernel.a0table"))) = {
    [0x17] = k_strcmp, [0x18] = k_strncmp, [0x19] = k_strcpy, [0x1B] = k_strlen,
    [0x25] = 0,        [0x2A] = k_memcpy,  [0x2B] = k_memset, [0x2D] = k_memcmp,
    [0x3B] = k_getchar, [0x3C] = k_putchar, [0x3E] = k_puts,   [0x3F] = k_printf,
    [0x40] = k_unresolved_exception, [0x44] = k_flush_cache,
};

void *b0_table[B0_COUNT] = {
    [0x08] = k_open_event,   [0x09] = k_close_event, [0x0A] = k_wait_event,
    [0x17] = return_from_exception, [0x18] = k_reset_entry_int, [0x19] = k_hook_entry_int,
    [0x0B] = k_test_event,   [0x0C] = k_enable_event, [0x0D] = k_disable_event,
    [0x3C] = k_getchar,      [0x3D] = k_putchar,     [0x3F] = k_puts,
    [0x5B] = k_change_clear_pad,
};

void *c0_table[C0_COUNT] = {
    [0x0A] = k_change_clear_rcnt, [0x1F] = k_enter_critical_stub,
};

/* ---- Boot -------------------------------------------------------------------------------- */

int cd_boot(void);           /* boot_cd.c: 1 when a program from the disc was started */
void run_builtin_demo(void); /* boot_cd.c */

void boot_main(void) {
  extern u32 __kbss_start[], __kbss_end[];
  for (u32 *p = __kbss_start; p < __kbss_end; ++p) *p = 0;
  k_reset_entry_int();
  k_puts("corvael boot ROM");
  I_STAT = 0;
  I_MASK = 1; /* VBlank */
  /* Interrupts on: IEc with the hardware line IM2. */
  u32 sr;
  __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(sr));
  sr |= 0x401;
  __asm__ volatile("mtc0 %0, $12" ::"r"(sr));
  if (!cd_boot()) run_builtin_demo();
  k_puts("boot ROM: program returned; halted");
  for (;;) {}
}

/* Shared with boot_cd.c. */
int kernel_printf(const char *fmt, ...) __attribute__((alias("k_printf")));
void *kernel_memset(void *d, int c, u32 n) __attribute__((alias("k_memset")));
void *kernel_memcpy(void *d, const void *s, u32 n) __attribute__((alias("k_memcpy")));
int kernel_strncmp(const char *a, const char *b, u32 n) __attribute__((alias("k_strncmp")));
