/* The two programs of a two-disc test game. Disc 1's program says it runs, then watches the
 * drive's status: once the lid has opened (the shell-open bit, latched until read) and the drive
 * answers with it closed again, a new disc is in, and it restarts the console through the reset
 * vector so that the boot ROM boots the new disc's SYSTEM.CNF, as a game's "insert disc 2" loop
 * hands over to the next disc. Disc 2's program says it runs and stays. Built with DISC=1 or 2. */
#include "cd_drive.h"
#include "guest.h"

int bios_printf(const char *fmt, ...);

#if DISC == 1
/* GetStat: the status byte, with bit 8 set for the error answer a drive gives while its lid is
 * open or until a new disc has spun up; -1 without an answer. */
static int drive_status(void) {
  const int irq = cd_command(0x01, 0, 0);
  if ((irq != 3 && irq != 5) || cd_response_len == 0) return -1;
  return cd_response[0] | (irq == 5 ? 0x100 : 0);
}
#endif

static void pause_a_while(void) {
  for (volatile u32 i = 0; i < 20000; ++i) {}
}

int main(void) {
#if DISC == 1
  bios_printf("disc 1: running; waiting for disc 2\n");
  int opened = 0;
  for (;;) {
    const int st = drive_status();
    if (st >= 0 && (st & 0x110)) opened = 1;
    else if (opened && st >= 0 && (st & 0x02)) break; /* a plain answer with the motor on */
    pause_a_while();
  }
  /* Nothing of this program's may wait in the drive for the boot ROM's first command. */
  for (int i = 0; i < 200; ++i) {
    CD_INDEX = 1;
    if (CD_REG3 & 7) CD_REG3 = 0x07;
    pause_a_while();
  }
  bios_printf("disc 1: a new disc is in; restarting\n");
  ((void (*)(void))0xBFC00000)();
#else
  bios_printf("disc 2: running\n");
  for (;;) pause_a_while();
#endif
  return 0;
}
