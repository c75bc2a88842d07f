/* Runs as the boot ROM's built-in program (the bios_calls_rom image) and uses the calls a program
 * written against the BIOS makes (kernelbios.md): getchar, FlushCache, ChangeClearPAD,
 * ChangeClearRCnt, a VBlank event polled with TestEvent, and printf's escapes and prefixes.
 * Mailbox: see bios_image_test.cpp. The printf lines are checked on the TTY. */
#include "guest.h"

int bios_getchar(void);
int bios_printf(const char *fmt, ...);
void bios_flush_cache(void);
u32 bios_open_event(u32 cls, u32 spec, u32 mode, void *func);
int bios_close_event(u32 h);
int bios_test_event(u32 h);
int bios_enable_event(u32 h);
void bios_change_clear_pad(u32 flag);
u32 bios_change_clear_rcnt(u32 t, u32 flag);
void enter_critical(void);
void exit_critical(void);

static u32 bcc(void) { return MMIO32(0xFFFE0130u); }
static u32 sr(void) {
  u32 v;
  __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(v));
  return v;
}

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  mb[0] = (u32)bios_getchar();

  const u32 bcc0 = bcc(), sr0 = sr();
  bios_flush_cache();
  mb[1] = bcc() ^ bcc0; /* 0: BCC restored */
  mb[2] = sr() ^ sr0;   /* 0: SR restored */

  bios_change_clear_pad(0);
  mb[3] = bios_change_clear_rcnt(3, 0); /* 1: the power-on flag */
  mb[4] = bios_change_clear_rcnt(3, 1); /* 0: as just set */

  /* RCntCNT3 (VBlank), EvSpINT, EvMdNOINTR: TestEvent sees each VBlank once. */
  enter_critical();
  const u32 ev = bios_open_event(0xF2000003u, 2, 0x2000, 0);
  bios_enable_event(ev);
  exit_critical();
  u32 seen = 0;
  for (u32 i = 0; i < 4000000u && seen < 3; ++i) seen += bios_test_event(ev);
  mb[5] = seen;
  mb[6] = bios_close_event(ev);

  u32 count = 0;
  short half = 0;
  bios_printf("[%-10s|%10s|%.2s]\n", "left", "right", "clipped");
  bios_printf("[%#x|%#X|%#o|%x|%p]\n", 255u, 255u, 8u, 0xBEEFu, 0x1234u);
  bios_printf("[%5d|%-5d|%05d|%+d|% d|%d]\n", 42, 42, -42, 7, 7, -7);
  bios_printf("[%*d|%-*d|%.3d|%c]%n\n", 4, 1, 3, 2, 5, 'z', &count);
  bios_printf("[%hd|%u|%hn]\n", 0x12345678, 0xFFFFFFFFu, &half);
  bios_printf("[%f|%%]\n", 1);
  bios_printf("[%#x|%#X|%#x|%#.3x|%2-d|%4-x|%3+-d]\n", 0u, 0u, 0x1Fu, 0u, 5, 0xAu, 7);
  mb[7] = count;
  mb[8] = (u32)half;
  mb[9] = 0xC0DE0000u;
  return 0;
}
