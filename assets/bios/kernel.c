/* corvael boot ROM kernel: the call tables, text output, memory and strings, and the boot
 * sequence (disc boot through the CD-ROM drive, else the built-in demo). The other service
 * groups have a file each: events.c (events, root counters), pads.c, exceptions.c, files.c,
 * heap.c. Runs from low RAM; the reset stub in reset.S copied it there. */
#include <stdarg.h>

#include "kernel.h"

void tty_putchar(int c);
void kernel_exec_program(u32 entry, u32 gp, u32 sp);

/* ---- Text output ------------------------------------------------------------------------- */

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
    /* The console takes the prefixes in any order: "%2-d" is "%-2d". A run of digits that
     * starts with 1-9 is the width (after '.', the precision); a '0' before it is the flag. */
    for (;; ++fmt) {
      const char c = *fmt;
      if (c == '-') left = 1;
      else if (c == '0') zero = 1;
      else if (c == '#') alt = 1;
      else if (c == '+') sign = '+';
      else if (c == ' ') { if (!sign) sign = ' '; }
      else if (c == 'h') half = 1;
      else if (c == 'l' || c == 'L') half = 0;
      else if (c == '*') {
        width = va_arg(ap, int);
        if (width < 0) { left = 1; width = -width; } /* negative: ending spaces */
      } else if (c >= '1' && c <= '9') {
        for (width = 0; fmt[0] >= '0' && fmt[0] <= '9'; ++fmt) width = width * 10 + (*fmt - '0');
        --fmt; /* the loop steps past the last digit */
      } else if (c == '.') {
        prec = 0;
        if (fmt[1] == '*') {
          prec = va_arg(ap, int);
          ++fmt;
        } else {
          for (; fmt[1] >= '0' && fmt[1] <= '9'; ++fmt) prec = prec * 10 + (fmt[1] - '0');
        }
      } else {
        break;
      }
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
        const int zero_value = v == 0;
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
        else if (base == 16 && alt && !zero_value) prefix = c == 'X' ? "0X" : "0x"; /* not for 0 */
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

int k_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  k_vprintf(fmt, ap);
  va_end(ap);
  return (int)printed;
}

/* ---- Memory and strings ------------------------------------------------------------------ */

void *k_memcpy(void *dst, const void *src, u32 n) {
  u8 *d = dst;
  const u8 *s = src;
  if (!d || !s) return 0;
  while (n--) *d++ = *s++;
  return dst;
}

void *k_memset(void *dst, int c, u32 n) {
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

/* ---- Call tables ------------------------------------------------------------------------- */

static void k_enter_critical_stub(void) {}

/* A(44h) FlushCache (reset.S): invalidates the instruction cache. */
void k_flush_cache(void);

/* The other service groups' calls (their files give the arguments). */
void return_from_exception(), k_reset_entry_int(), k_hook_entry_int(), k_unresolved_exception(),
    k_open_thread(), k_close_thread(), k_change_thread();
void k_open_event(), k_close_event(), k_wait_event(), k_test_event(), k_enable_event(),
    k_disable_event(), k_undeliver_event();
void k_init_timer(), k_get_timer(), k_enable_timer_irq(), k_disable_timer_irq(),
    k_restart_timer(), k_change_clear_rcnt();
void k_init_pad2(), k_start_pad2(), k_stop_pad2(), k_change_clear_pad();
void k_open(), k_close(), k_read(), k_write(), k_ioctl(), k_isatty(), k_getchar(), k_putchar(),
    k_add_drv(), k_del_drv(), k_get_errno(), k_cd_fs_nothing();
void k_init_heap(), k_malloc(), k_free(), k_calloc(), k_realloc();

/* The A0h table sits at 0x200, where programs find and patch it (reset.S places the section). */
void *a0_table[A0_COUNT] __attribute__((section(".kernel.a0table"))) = {
    [0x00] = k_open,   [0x02] = k_read,   [0x03] = k_write,  [0x04] = k_close,
    [0x05] = k_ioctl,  [0x07] = k_isatty,
    [0x17] = k_strcmp, [0x18] = k_strncmp, [0x19] = k_strcpy, [0x1B] = k_strlen,
    [0x2A] = k_memcpy, [0x2B] = k_memset, [0x2D] = k_memcmp,
    [0x33] = k_malloc, [0x34] = k_free,   [0x37] = k_calloc, [0x38] = k_realloc,
    [0x39] = k_init_heap,
    [0x3B] = k_getchar, [0x3C] = k_putchar, [0x3E] = k_puts,   [0x3F] = k_printf,
    [0x40] = k_unresolved_exception, [0x44] = k_flush_cache,
    [0x54] = k_cd_fs_nothing, [0x56] = k_cd_fs_nothing,
    [0x71] = k_cd_fs_nothing, [0x72] = k_cd_fs_nothing,
};

void *b0_table[B0_COUNT] = {
    [0x02] = k_init_timer,   [0x03] = k_get_timer,   [0x04] = k_enable_timer_irq,
    [0x05] = k_disable_timer_irq, [0x06] = k_restart_timer, [0x07] = k_deliver_event,
    [0x08] = k_open_event,   [0x09] = k_close_event, [0x0A] = k_wait_event,
    [0x0B] = k_test_event,   [0x0C] = k_enable_event, [0x0D] = k_disable_event,
    [0x0E] = k_open_thread,  [0x0F] = k_close_thread, [0x10] = k_change_thread,
    [0x12] = k_init_pad2,    [0x13] = k_start_pad2,  [0x14] = k_stop_pad2,
    [0x17] = return_from_exception, [0x18] = k_reset_entry_int, [0x19] = k_hook_entry_int,
    [0x20] = k_undeliver_event,
    [0x32] = k_open,         [0x34] = k_read,        [0x35] = k_write,  [0x36] = k_close,
    [0x37] = k_ioctl,        [0x39] = k_isatty,
    [0x3C] = k_getchar,      [0x3D] = k_putchar,     [0x3F] = k_puts,
    [0x47] = k_add_drv,      [0x48] = k_del_drv,
    [0x54] = k_get_errno,    [0x5B] = k_change_clear_pad,
};

void *c0_table[C0_COUNT] = {
    [0x0A] = k_change_clear_rcnt, [0x1F] = k_enter_critical_stub,
};

/* An A0h/B0h/C0h number the ROM does not serve (reset.S): report it and answer -1. */
int kernel_unserved(void **table, u32 number) {
  const char *t = table == a0_table ? "A0" : table == b0_table ? "B0" : "C0";
  k_printf("boot ROM: unserved call %s:%02X\n", t, number);
  return -1;
}

/* ---- Boot -------------------------------------------------------------------------------- */

int cd_boot(void);           /* boot_cd.c: 1 when a program from the disc was started */
void run_builtin_demo(void); /* boot_cd.c */

void boot_main(void) {
  extern u32 __kbss_start[], __kbss_end[];
  for (u32 *p = __kbss_start; p < __kbss_end; ++p) *p = 0;
  exceptions_init();
  events_init();
  files_init();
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
