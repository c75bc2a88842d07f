/* A busy loop as games wait in one: with the VBlank interrupt on, spins on a RAM word that only
 * the handler behind 0x80000080 changes (mailbox word 4, one per VBlank) until that word reaches
 * the count at mailbox word 100, or until mailbox word 101 becomes nonzero (the host ends it). */
#include "irq_common.h"

int main(void) {
  volatile u32 *mb = GUEST_MAILBOX;
  for (int i = 0; i < 8; i++) mb[i] = 0;
  mb[3] = 1;
  irq_install();
  MMIO32(0x1F801070) = 0;   /* acknowledge everything */
  MMIO32(0x1F801074) = 1;   /* VBlank only */
  set_sr(0x401);            /* IEc + IM2 */
  while (mb[4] < mb[100] && mb[101] == 0) {
  }
  set_sr(0);
  return (int)mb[4];
}
