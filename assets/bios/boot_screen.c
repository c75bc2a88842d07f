/* corvael boot ROM: the screen shown in place of the built-in demo when the drive holds a disc
 * that cannot be started (a damaged file system, a read error, no boot file). The reason is the
 * first one the TTY lines gave, drawn with the ROM's own font straight into VRAM; the ROM then
 * waits for good (the player changes the disc or closes the program).
 *
 * Code, font and texts stay in ROM (the kernel's copy in RAM, and with it the time the reset
 * takes, is the same as without this screen): the kernel calls in with long calls, and this file
 * calls only kernel_printf. */
#define ROM_TEXT __attribute__((section(".rom.text")))
#define ROM_DATA __attribute__((section(".rom.rodata")))
#define BOOT_FONT_PLACE ROM_DATA
#include "boot_font.h"

typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

#define MMIO32(a) (*(volatile u32 *)(a))
#define GP0 MMIO32(0x1F801810)
#define GP1 MMIO32(0x1F801814)
#define GPUSTAT MMIO32(0x1F801814)

int kernel_printf(const char *fmt, ...) __attribute__((long_call));

static const char kDigits[] ROM_DATA = "0123456789abcdef";
static const char kTitle[] ROM_DATA = BOOT_SCREEN_TITLE;
static const char kLine[] ROM_DATA = "boot ROM: %s\n";
static const char kShown[] ROM_DATA = "boot ROM: the disc cannot be started; the reason is on the screen\n";

static char reason[BOOT_SCREEN_COLUMNS * BOOT_SCREEN_LINES + 1]; /* the first failure's */
static char text[sizeof reason];                                 /* the one being told */

/* ---- The line, formatted (%s, %u, %d and %x with a width of zeros; nothing else) ----------- */

ROM_TEXT static u32 put_char(u32 at, char c) {
  if (at + 1 < sizeof text) text[at++] = c;
  return at;
}

ROM_TEXT static u32 put_number(u32 at, u32 v, u32 base, int width) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = kDigits[v % base];
    v /= base;
  } while (v && n < 11);
  while (n < width && n < 11) digits[n++] = '0';
  while (n > 0) at = put_char(at, digits[--n]);
  return at;
}

ROM_TEXT void boot_disc_failure(const char *fmt, ...) {
  __builtin_va_list ap;
  __builtin_va_start(ap, fmt);
  u32 at = 0;
  for (const char *p = fmt; *p; ++p) {
    if (*p != '%') {
      at = put_char(at, *p);
      continue;
    }
    int width = 0;
    while (p[1] >= '0' && p[1] <= '9') width = width * 10 + (*++p - '0');
    const char k = *++p;
    if (k == 's') {
      for (const char *s = __builtin_va_arg(ap, const char *); *s; ++s) at = put_char(at, *s);
    } else if (k == 'u' || k == 'x') {
      at = put_number(at, __builtin_va_arg(ap, u32), k == 'x' ? 16 : 10, width);
    } else if (k == 'd') {
      const int v = __builtin_va_arg(ap, int);
      if (v < 0) at = put_char(at, '-');
      at = put_number(at, (u32)(v < 0 ? -v : v), 10, width);
    } else {
      break;
    }
  }
  text[at] = 0;
  __builtin_va_end(ap);
  kernel_printf(kLine, text);
  /* A read error is the reason; the "not found" that follows it is only its consequence. */
  if (!reason[0])
    for (u32 i = 0; i <= at; ++i) reason[i] = text[i];
}

/* ---- Drawing ----------------------------------------------------------------------------- */

ROM_TEXT static void wait_for(u32 bit) {
  for (u32 i = 0; i < 100000 && !(GPUSTAT & bit); ++i) {}
}

ROM_TEXT static const u8 *glyph(char c) {
  if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  const u8 *unknown = 0;
  for (u32 i = 0; i < BOOT_FONT_GLYPHS; ++i) {
    if (boot_font[i].c == c) return boot_font[i].rows;
    if (boot_font[i].c == '?') unknown = boot_font[i].rows;
  }
  return unknown;
}

/* One line of up to `count` characters at (x, y), each glyph one 8 x 8 copy into VRAM. */
ROM_TEXT static void draw_line(const char *s, u32 count, u32 x, u32 y) {
  for (u32 i = 0; i < count && s[i]; ++i, x += 8) {
    const u8 *rows = glyph(s[i]);
    wait_for(1u << 26);
    GP0 = 0xA0000000; /* copy from the CPU to VRAM */
    GP0 = y << 16 | x;
    GP0 = 8u << 16 | 8u;
    wait_for(1u << 28);
    for (u32 r = 0; r < 8; ++r)
      for (u32 px = 0; px < 8; px += 2) {
        const u32 lo = (rows[r] & (0x80 >> px)) ? BOOT_SCREEN_INK : BOOT_SCREEN_PAPER;
        const u32 hi = (rows[r] & (0x80 >> (px + 1))) ? BOOT_SCREEN_INK : BOOT_SCREEN_PAPER;
        GP0 = hi << 16 | lo;
      }
  }
}

/* Returns at once when no disc failed; else shows the screen and stays there. */
ROM_TEXT void boot_screen_show_failure(void) {
  if (!reason[0]) return;
  kernel_printf(kShown);
  GP1 = 0x00000000; /* reset */
  GP1 = 0x08000001; /* 320 x 240, NTSC, 15-bit */
  GP1 = 0x06C60260; /* horizontal display range */
  GP1 = 0x07040010; /* vertical display range: lines 16 to 256 */
  GP1 = 0x05000000; /* display area at (0, 0) */
  wait_for(1u << 26);
  GP0 = 0x02000000 | (BOOT_SCREEN_PAPER & 0x1F) << 3 | ((BOOT_SCREEN_PAPER >> 5) & 0x1F) << 11 |
        ((u32)(BOOT_SCREEN_PAPER >> 10) & 0x1F) << 19; /* fill, 24-bit colour */
  GP0 = 0;
  GP0 = 240u << 16 | 320u;
  draw_line(kTitle, BOOT_SCREEN_COLUMNS, BOOT_SCREEN_X, BOOT_SCREEN_TITLE_Y);
  /* The reason in lines of BOOT_SCREEN_COLUMNS characters, broken at a space where one is near. */
  const char *s = reason;
  for (u32 line = 0; line < BOOT_SCREEN_LINES && *s; ++line) {
    u32 n = 0;
    while (s[n] && n < BOOT_SCREEN_COLUMNS) ++n;
    if (s[n]) {
      u32 cut = n;
      while (cut > BOOT_SCREEN_COLUMNS / 2 && s[cut] != ' ') --cut;
      if (s[cut] == ' ') n = cut;
    }
    draw_line(s, n, BOOT_SCREEN_X, BOOT_SCREEN_REASON_Y + line * BOOT_SCREEN_LINE_STEP);
    s += n;
    while (*s == ' ') ++s;
  }
  GP1 = 0x03000000; /* display on */
  for (;;) {}
}
